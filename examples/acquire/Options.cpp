// SPDX-License-Identifier: MIT
// Command-line parsing and the --help text.
#include "Options.h"

#include "Camera.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <ostream>
#include <vector>

namespace acquire {

namespace {

// Values of the options that have no short form.
enum LongOnly { kCamera = 256, kChannels, kPng, kCompress };

// The last field is what getopt_long returns, since the flag field is null throughout. Long-only
// values start at 256, so they can't collide with a letter. The all-null row ends getopt_long's
// scan as well as the loops in Known and Unknown. A new option needs a row here, a case in
// ParseOptions, a line in PrintUsage and, for a short form, its letter in kShort.
const option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"algorithm", required_argument, nullptr, 'a'},
    {"camera", required_argument, nullptr, kCamera},
    {"rows", required_argument, nullptr, 'r'},
    {"cols", required_argument, nullptr, 'c'},
    {"frames", required_argument, nullptr, 'n'},
    {"channels", required_argument, nullptr, kChannels},
    {"bits", required_argument, nullptr, 'b'},
    {"output", required_argument, nullptr, 'o'},
    {"plugins", required_argument, nullptr, 'p'},
    {"png", no_argument, nullptr, kPng},
    {"compress", required_argument, nullptr, kCompress},
    {nullptr, 0, nullptr, 0},
};
// The leading ':' makes getopt_long tell a missing value from an unknown option.
const char kShort[] = ":ha:r:c:n:b:o:p:";

// Maps a value back to its table row. ParseOptions relies on the null result to tell an unknown
// letter from a known flag that was refused.
const option* Known(int dValue) {
    for (const option* p = kOptions; p->name != nullptr; ++p) {
        if (p->val == dValue) {
            return p;
        }
    }
    return nullptr;
}

// dValue must be in kOptions, because the result of Known is dereferenced unchecked. ParseCount
// passes on the value getopt_long has just returned, so -r 0 is reported under --rows.
std::string LongName(int dValue) {
    return std::string("--") + Known(dValue)->name;
}

// The long option that getopt_long just refused, as written, without any "=value"; a long
// option always moves optind past its word.
std::string LongWord(char** argv) {
    // "--png=yes" gives "--png"; without an '=', find returns npos and substr keeps the whole
    // word.
    const std::string sWord = argv[optind - 1];
    return sWord.substr(0, sWord.find('='));
}

std::string Unknown(const std::string& sWord) {
    // getopt_long takes any unique abbreviation of a long option, so a refused one that
    // begins several of them was ambiguous.
    std::vector<std::string> vMatches;
    // rfind with position 0 tests only the start of the word. The size test keeps out a bare "--",
    // whose empty remainder would match every name. A short option such as "-x" goes straight to
    // the plain message.
    if (sWord.rfind("--", 0) == 0 && sWord.size() > 2) {
        for (const option* p = kOptions; p->name != nullptr; ++p) {
            // Compares only as many characters as were typed: "--p" matches plugins and png, and
            // the message becomes ambiguous option '--p' (--plugins, --png).
            if (std::strncmp(p->name, sWord.c_str() + 2, sWord.size() - 2) == 0) {
                vMatches.push_back(std::string("--") + p->name);
            }
        }
    }
    if (vMatches.size() < 2) {
        return "unknown option '" + sWord + "'";
    }
    std::string sList;
    for (const std::string& sMatch : vMatches) {
        sList += (sList.empty() ? "" : ", ") + sMatch;
    }
    return "ambiguous option '" + sWord + "' (" + sList + ")";
}

// Parses the whole text as a decimal number from 1 to lMax. The callers pass kMaxSide or
// kMaxFrames, so the accepted value fits the int returned.
int ParseCount(int dOption, const char* pszText, long lMax) {
    const std::string sText = pszText;
    // strtol sets errno on overflow but doesn't clear it on success, so a value left from an
    // earlier call would refuse a good number.
    errno = 0;
    char* pEnd = nullptr;
    const long lValue = std::strtol(pszText, &pEnd, 10);
    // "12x" leaves pEnd on the 'x', a number too large for a long sets errno, and 0 or -3 fails
    // the range test.
    if (sText.empty() || *pEnd != '\0' || errno != 0 || lValue < 1 || lValue > lMax) {
        throw UsageError(LongName(dOption) + " takes a whole number from 1 to " +
                         std::to_string(lMax) + ", not '" + sText + "'");
    }
    return static_cast<int>(lValue);
}

} // namespace

// Starts from the defaults in Options and overwrites them in command-line order, so the last of a
// repeated option wins. The first error throws, even after --help, which only sets a flag. An
// algorithm, camera or output that was not given stays empty for the caller to resolve.
Options ParseOptions(int argc, char** argv) {
    Options options;
    opterr = 0; // the messages below say it in one line, with the hint to --help
    // getopt_long keeps its position in this global, so it is set back to the first argument after
    // the program name.
    optind = 1;
    int dOption = 0;
    while ((dOption = getopt_long(argc, argv, kShort, kOptions, nullptr)) != -1) {
        switch (dOption) {
        case 'h':
            options.bHelp = true;
            break;
        case 'a':
            options.sAlgorithm = optarg;
            break;
        case kCamera:
            options.sCamera = optarg;
            break;
        case 'r':
            options.dRows = ParseCount(dOption, optarg, kMaxSide);
            break;
        case 'c':
            options.dCols = ParseCount(dOption, optarg, kMaxSide);
            break;
        case 'n':
            options.dFrames = ParseCount(dOption, optarg, kMaxFrames);
            break;
        case kChannels:
            options.dChannels = ParseCount(dOption, optarg, kMaxSide);
            break;
        case 'b':
            // The exact comparison also refuses forms such as "016", so atoi below sees nothing
            // but 16 or 32.
            if (std::strcmp(optarg, "16") != 0 && std::strcmp(optarg, "32") != 0) {
                throw UsageError("--bits takes 16 or 32, not '" + std::string(optarg) + "'");
            }
            options.dBits = std::atoi(optarg);
            break;
        case kCompress:
            if (std::strcmp(optarg, "rice") != 0 && std::strcmp(optarg, "none") != 0) {
                throw UsageError("--compress takes rice or none, not '" + std::string(optarg) +
                                 "'");
            }
            // An explicit none stores false, so it overrides an earlier --compress rice.
            options.bRice = std::strcmp(optarg, "rice") == 0;
            break;
        case 'o':
            options.sOutput = optarg;
            // "--output=" delivers an empty value, which could not be told apart from the option
            // not being given.
            if (options.sOutput.empty()) {
                throw UsageError("--output needs a file name");
            }
            break;
        case 'p':
            options.sPluginDir = optarg;
            if (options.sPluginDir.empty()) {
                throw UsageError("--plugins needs a directory");
            }
            break;
        case kPng:
#if !defined(ACQUIRE_PNG)
            // The option stays in the table without libpng, so the user reads this reason instead
            // of an unknown option message.
            throw UsageError("--png needs libpng, which this build goes without");
#endif
            options.bPng = true;
            break;
        case ':': {
            // A short option's word may bundle others ("-pn"), so it is named by its letter.
            const std::string sWord = std::string(argv[optind - 1]).rfind("--", 0) == 0
                                          ? LongWord(argv)
                                          : std::string("-") + static_cast<char>(optopt);
            throw UsageError(sWord + " needs a value");
        }
        default:
            // A known option refused is a flag given a value ("--png=yes"); a short option
            // unknown comes with its letter, a long one with none.
            if (optopt != 0 && Known(optopt) != nullptr) {
                throw UsageError(LongWord(argv) + " takes no value");
            }
            if (optopt != 0) {
                throw UsageError(Unknown(std::string("-") + static_cast<char>(optopt)));
            }
            // optopt is 0 here, so the word itself must be recovered from argv. Ambiguous
            // abbreviations arrive here too, and Unknown tells the two apart.
            throw UsageError(Unknown(LongWord(argv)));
        }
    }
    // Once the loop ends, optind points at the first word that is not an option, including one
    // after a bare "--".
    if (optind < argc) {
        throw UsageError("unexpected argument '" + std::string(argv[optind]) + "'");
    }
    // Checked after the loop because rows and cols come in either order and one may keep its
    // default. The product is taken in long long: 65536 x 32768 is 2147483648, one above the cap,
    // while 65536 x 32767 passes.
    if (static_cast<long long>(options.dRows) * options.dCols > kMaxPixels) {
        throw UsageError("a frame of " + std::to_string(options.dRows) + " x " +
                         std::to_string(options.dCols) + " pixels is beyond the " +
                         std::to_string(kMaxPixels) + " pixels that CUnweave handles");
    }
    // Whether the readout can deliver these rows, cols and channels is not tested here; that is
    // CheckGeometry's part.
    return options;
}

// The caps, the default algorithm and the default folder come from the constants in Options.h. The
// other defaults, such as 2048 and 10, are plain text and must be changed together with the
// Options members.
void PrintUsage(std::ostream& rOut) {
    rOut << "Usage: acquire [options]\n"
            "\n"
            "Plays a camera and its client: makes a test scene, delivers it in the readout\n"
            "order of a multi-amplifier detector, puts every frame back into image order\n"
            "with CUnweave, writes the frames to a FITS data cube with CStarPlate, reads\n"
            "them back and checks them against the scene. Exits with 0 when every frame\n"
            "matches, 1 when one does not or a library call fails, 2 for a bad command line.\n"
            "\n"
            "Options (a value follows as -r 512, -r512, --rows 512 or --rows=512):\n"
            "  -a, --algorithm NAME  reordering to run (default "
         << kDefaultAlgorithm
         << "): a built-in one\n"
            "                        below, or a custom one from --plugins\n"
            "      --camera NAME     readout the camera delivers (default: the one that\n"
            "                        --algorithm undoes); a mismatch makes the check fail\n"
            "  -r, --rows N          rows of a frame, 1 to "
         << kMaxSide
         << " (default 2048)\n"
            "  -c, --cols N          columns of a frame, 1 to "
         << kMaxSide
         << " (default 2048);\n"
            "                        rows x cols at most "
         << kMaxPixels
         << "\n"
            "  -n, --frames N        frames to acquire, 1 to "
         << kMaxFrames
         << " (default 10)\n"
            "      --channels N      readout channels of hawaii-rg: 1 or an even number\n"
            "                        (default 4); for a custom algorithm, its argument\n"
            "                        (0 unless given)\n"
            "  -b, --bits 16|32      pixels of the cube (default 16); 32 stores every\n"
            "                        16-bit sample v as v x 65537, filling the 32-bit range\n"
            "      --compress rice|none\n"
            "                        rice stores each frame losslessly as one Rice tile\n"
            "                        (CStarPlate::COMPRESSION_RICE) and prints the bytes\n"
            "                        saved; none (the default) stores the pixels as they are\n"
            "  -o, --output FILE     FITS file to write (default\n"
            "                        "
         << kDefaultFolder
         << "/<algorithm>.fits); missing\n"
            "                        folders are created, an old file is replaced\n"
            "  -p, --plugins DIR     load the first plug-in library in DIR and list its\n"
            "                        algorithms; without --algorithm, stop after the list\n"
            "      --png             also write <FILE without .fits>-raw.png and\n"
            "                        -reordered.png: frame 0 as the camera delivered it and\n"
            "                        as CUnweave reordered it, row 0 at the bottom as in\n"
            "                        FITS viewers\n"
            "  -h, --help            show this text\n"
            "\n"
            "Built-in algorithms:\n";
    // Taken from the same table that FindBuiltIn searches, so a readout added there is listed
    // without a change here.
    for (const BuiltInReadout& readout : BuiltInReadouts()) {
        std::string sName = readout.pszName;
        // Pads the name so the layouts line up; "cds-ir-quad" has 11 characters and gets two
        // spaces. A name longer than 13 would be cut.
        sName.resize(13, ' ');
        rOut << "  " << sName << readout.pszLayout << '\n';
    }
}

} // namespace acquire
