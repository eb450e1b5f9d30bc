// SPDX-License-Identifier: MIT
// Command-line parsing and the --help text.
#include "Options.h"

#include "Camera.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ostream>

namespace acquire {

namespace {

int ParseCount(const std::string& sOption, const std::string& sText, long lMax) {
    errno = 0;
    char* pEnd = nullptr;
    const long lValue = std::strtol(sText.c_str(), &pEnd, 10);
    if (sText.empty() || *pEnd != '\0' || errno != 0 || lValue < 1 || lValue > lMax) {
        throw UsageError(sOption + " takes a whole number from 1 to " + std::to_string(lMax) +
                         ", not '" + sText + "'");
    }
    return static_cast<int>(lValue);
}

} // namespace

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string sArg = argv[i];
        std::string sValue;
        bool bInlineValue = false;
        if (sArg.rfind("--", 0) == 0) {
            const std::size_t eq = sArg.find('=');
            if (eq != std::string::npos) {
                sValue = sArg.substr(eq + 1);
                sArg.resize(eq);
                bInlineValue = true;
            }
        }
        // Returns the option's value, from "--name=value" or from the next argument.
        auto value = [&]() -> std::string {
            if (bInlineValue) {
                return sValue;
            }
            if (i + 1 >= argc) {
                throw UsageError(sArg + " needs a value");
            }
            return argv[++i];
        };
        auto flag = [&]() {
            if (bInlineValue) {
                throw UsageError(sArg + " takes no value");
            }
        };

        if (sArg == "-h" || sArg == "--help") {
            flag();
            options.bHelp = true;
        } else if (sArg == "-a" || sArg == "--algorithm") {
            options.sAlgorithm = value();
        } else if (sArg == "--camera") {
            options.sCamera = value();
        } else if (sArg == "-r" || sArg == "--rows") {
            options.dRows = ParseCount(sArg, value(), 65536);
        } else if (sArg == "-c" || sArg == "--cols") {
            options.dCols = ParseCount(sArg, value(), 65536);
        } else if (sArg == "-n" || sArg == "--frames") {
            options.dFrames = ParseCount(sArg, value(), 100000);
        } else if (sArg == "--channels") {
            options.dChannels = ParseCount(sArg, value(), 65536);
        } else if (sArg == "-o" || sArg == "--output") {
            options.sOutput = value();
            if (options.sOutput.empty()) {
                throw UsageError(sArg + " needs a file name");
            }
        } else if (sArg == "-p" || sArg == "--plugins") {
            options.sPluginDir = value();
            if (options.sPluginDir.empty()) {
                throw UsageError(sArg + " needs a directory");
            }
        } else if (sArg == "--png") {
            flag();
#if !defined(ACQUIRE_PNG)
            throw UsageError(sArg + " needs libpng, which this build goes without");
#endif
            options.bPng = true;
        } else if (sArg.size() > 1 && sArg[0] == '-') {
            throw UsageError("unknown option '" + sArg + "'");
        } else {
            throw UsageError("unexpected argument '" + sArg + "'");
        }
    }
    if (static_cast<long long>(options.dRows) * options.dCols > INT_MAX) {
        throw UsageError("a frame of " + std::to_string(options.dRows) + " x " +
                         std::to_string(options.dCols) +
                         " pixels is beyond the 2147483647 pixels that CUnweave handles");
    }
    return options;
}

void PrintUsage(std::ostream& rOut) {
    rOut << "Usage: acquire [options]\n"
            "\n"
            "Plays a camera and its client: makes a test scene, delivers it in the readout\n"
            "order of a multi-amplifier detector, puts every frame back into image order\n"
            "with CUnweave, writes the frames to a FITS data cube with CStarPlate, reads\n"
            "them back and checks them against the scene. Exits with 0 when every frame\n"
            "matches, 1 when one does not or a library call fails, 2 for a bad command line.\n"
            "\n"
            "Options:\n"
            "  -a, --algorithm NAME  reordering to run (default "
         << kDefaultAlgorithm
         << "): a built-in one\n"
            "                        below, or a custom one from --plugins\n"
            "      --camera NAME     readout the camera delivers (default: the one that\n"
            "                        --algorithm undoes); a mismatch makes the check fail\n"
            "  -r, --rows N          rows of a frame (default 2048)\n"
            "  -c, --cols N          columns of a frame (default 2048)\n"
            "  -n, --frames N        frames to acquire (default 10)\n"
            "      --channels N      readout channels of hawaii-rg (default 4); passed to a\n"
            "                        custom algorithm as its argument (default 0)\n"
            "  -o, --output FILE     FITS file to write (default\n"
            "                        "
         << kDefaultFolder
         << "/<algorithm>.fits); missing\n"
            "                        folders are created, an old file is replaced\n"
            "  -p, --plugins DIR     load the first plug-in library in DIR and list its\n"
            "                        algorithms; without --algorithm, stop after the list\n"
            "      --png             also write FILE-raw.png and FILE-reordered.png: frame 0\n"
            "                        as the camera delivered it and as CUnweave reordered it\n"
            "  -h, --help            show this text\n"
            "\n"
            "Built-in algorithms:\n";
    for (const BuiltInReadout& readout : BuiltInReadouts()) {
        std::string sName = readout.pszName;
        sName.resize(13, ' ');
        rOut << "  " << sName << readout.pszLayout << '\n';
    }
}

} // namespace acquire
