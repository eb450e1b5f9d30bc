// SPDX-License-Identifier: MIT
// acquire: a camera and its client, from readout order to a checked FITS data cube.
#include "Camera.h"
#include "Options.h"
#include "Preview.h"
#include "Scene.h"

#include <velum/CStarPlate.h>
#include <velum/CUnweave.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using velum::CStarPlate;
using velum::CUnweave;

namespace {

using Clock = std::chrono::steady_clock;

/// A reordering the client can run: a built-in one, or one from the plug-in.
struct Algorithm {
    int dId = CUnweave::DEINTERLACE_NONE;
    std::string sName;       // as the user names it
    std::string sHeaderName; // the READOUT keyword
    int dArg = 0;            // RunAlg's last argument
    bool bCustom = false;
};

using CustomList = std::vector<std::pair<int, std::string>>; // id, name

CustomList LoadPlugins(CUnweave& rUnweave, const std::string& sDirectory) {
    if (!rUnweave.FindCustomLibrary(sDirectory)) {
        throw std::runtime_error("no library in " + sDirectory + " is a custom algorithm plug-in");
    }
    CustomList customs;
    const int dCount = rUnweave.GetCustomCount(); // also lets RunAlg take custom ids
    for (int i = 0; i < dCount; ++i) {
        int dId = 0;
        std::string sName;
        rUnweave.GetCustomInfo(i, dId, sName);
        customs.emplace_back(dId, sName);
    }
    return customs;
}

Algorithm Resolve(const std::string& sName, const CustomList& customs, int dChannels) {
    Algorithm algorithm;
    algorithm.sName = sName;
    if (const acquire::BuiltInReadout* pBuiltIn = acquire::FindBuiltIn(sName)) {
        algorithm.dId = pBuiltIn->dId;
        algorithm.sHeaderName = pBuiltIn->pszConstant;
        if (algorithm.dId == CUnweave::DEINTERLACE_HAWAII_RG) {
            algorithm.dArg = dChannels > 0 ? dChannels : 4;
        }
        return algorithm;
    }
    for (const auto& [dId, sCustomName] : customs) {
        if (sName == sCustomName) {
            algorithm.dId = dId;
            algorithm.sHeaderName = sCustomName;
            algorithm.dArg = dChannels;
            algorithm.bCustom = true;
            return algorithm;
        }
    }
    throw acquire::UsageError("unknown algorithm '" + sName + "'" +
                              (customs.empty() ? "" : " (neither built in nor in the plug-in)"));
}

bool TakesChannels(const Algorithm& algorithm) {
    return algorithm.bCustom || algorithm.dId == CUnweave::DEINTERLACE_HAWAII_RG;
}

// A name that is safe as a file name, for plug-in algorithms named freely.
std::string FileStem(const std::string& sName) {
    std::string sStem = sName;
    for (char& ch : sStem) {
        const bool bSafe = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                           (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.';
        if (!bSafe) {
            ch = '_';
        }
    }
    return sStem.empty() ? "custom" : sStem;
}

void WriteHeader(CStarPlate& rFile, const Algorithm& algorithm, int dRows, int dCols,
                 int dAmplifiers) {
    int dAnyValue = 1; // FITS_DATE_KEY only needs a pointer that is not null
    rFile.WriteKeyword("DATE", &dAnyValue, CStarPlate::FITS_DATE_KEY, nullptr);
    double dExposure = 1.0;
    rFile.WriteKeyword("EXPTIME", &dExposure, CStarPlate::FITS_DOUBLE_KEY,
                       "[s] exposure time of each frame");
    rFile.WriteKeyword("DETROWS", &dRows, CStarPlate::FITS_INTEGER_KEY, "rows of the detector");
    rFile.WriteKeyword("DETCOLS", &dCols, CStarPlate::FITS_INTEGER_KEY,
                       "columns of the detector");
    std::string sReadout = algorithm.sHeaderName;
    rFile.WriteKeyword("READOUT", sReadout.data(), CStarPlate::FITS_STRING_KEY,
                       "readout order undone by CUnweave");
    if (dAmplifiers > 0) {
        rFile.WriteKeyword("CHANNELS", &dAmplifiers, CStarPlate::FITS_INTEGER_KEY,
                           "readout channels (amplifiers)");
    }
    std::string sComment = "Test scene: gradient, drifting stars, marker at row 0, column 0.";
    rFile.WriteKeyword("COMMENT", sComment.data(), CStarPlate::FITS_COMMENT_KEY, nullptr);
    std::string sHistory = "Reordered by CUnweave::RunAlg, appended by CStarPlate::Write3D.";
    rFile.WriteKeyword("HISTORY", sHistory.data(), CStarPlate::FITS_HISTORY_KEY, nullptr);
}

/// What the read-back found: "" when every frame equals the scene, else the first fault.
std::string CheckFile(const std::string& sPath, int dRows, int dCols, int dFrames) {
    CStarPlate stored(sPath.c_str(), CStarPlate::READMODE);
    if (stored.GetRows() != dRows || stored.GetCols() != dCols ||
        stored.GetNumberOfFrames() != dFrames) {
        std::ostringstream why;
        why << "the file holds " << stored.GetNumberOfFrames() << " frames of "
            << stored.GetRows() << " x " << stored.GetCols() << " pixels";
        return why.str();
    }
    std::vector<unsigned short> vScene(static_cast<std::size_t>(dRows) * dCols);
    int dBadFrames = 0;
    std::string sFirst;
    for (int k = 0; k < dFrames; ++k) {
        const auto* pStored = static_cast<const unsigned short*>(stored.Read3D(k));
        acquire::MakeScene(vScene.data(), dRows, dCols, k);
        for (std::size_t i = 0; i < vScene.size(); ++i) {
            if (pStored[i] != vScene[i]) {
                if (dBadFrames++ == 0) {
                    std::ostringstream why;
                    why << "frame " << k << " differs at row " << i / dCols << ", col "
                        << i % dCols << " (read " << pStored[i] << ", scene " << vScene[i]
                        << ")";
                    sFirst = why.str();
                }
                break;
            }
        }
    }
    if (dBadFrames == 0) {
        return "";
    }
    return std::to_string(dBadFrames) + " of " + std::to_string(dFrames) +
           " frames differ from the scene; " + sFirst;
}

double Milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

int Run(const acquire::Options& options) {
    CUnweave unweave;
    CustomList customs;
    if (!options.sPluginDir.empty()) {
        customs = LoadPlugins(unweave, options.sPluginDir);
        std::cout << "custom algorithms in " << options.sPluginDir << ":\n";
        for (const auto& [dId, sName] : customs) {
            std::cout << "  " << dId << "  " << sName << '\n';
        }
        if (options.sAlgorithm.empty()) {
            return 0;
        }
    }

    const int dRows = options.dRows;
    const int dCols = options.dCols;
    const int dFrames = options.dFrames;
    const Algorithm algorithm = Resolve(
        options.sAlgorithm.empty() ? acquire::kDefaultAlgorithm : options.sAlgorithm, customs,
        options.dChannels);
    const Algorithm readout = options.sCamera.empty()
                                  ? algorithm
                                  : Resolve(options.sCamera, customs, options.dChannels);
    if (options.dChannels > 0 && !TakesChannels(algorithm) && !TakesChannels(readout)) {
        throw acquire::UsageError("--channels applies to hawaii-rg and custom algorithms only");
    }
    if (!readout.bCustom) {
        const std::string sWhy = acquire::CheckGeometry(readout.dId, dRows, dCols, readout.dArg);
        if (!sWhy.empty()) {
            throw acquire::UsageError(sWhy + ", not " + std::to_string(dRows) + " x " +
                                      std::to_string(dCols) +
                                      (readout.dId == CUnweave::DEINTERLACE_HAWAII_RG
                                           ? " with " + std::to_string(readout.dArg) +
                                                 " channels"
                                           : std::string()));
        }
    }
    const acquire::Camera camera =
        readout.bCustom ? acquire::Camera(unweave, readout.dId, dRows, dCols, readout.dArg)
                        : acquire::Camera(readout.dId, dRows, dCols, readout.dArg);

    const fs::path output = options.sOutput.empty()
                                ? fs::path(acquire::kDefaultFolder) /
                                      (FileStem(algorithm.sName) + ".fits")
                                : fs::path(options.sOutput);
    if (output.has_parent_path()) {
        fs::create_directories(output.parent_path());
    }

    // The camera's buffer: it arrives in readout order and leaves in image order.
    const std::size_t n = static_cast<std::size_t>(dRows) * static_cast<std::size_t>(dCols);
    std::vector<unsigned short> vScene(n);
    std::vector<unsigned short> vBuffer(n);
    std::vector<unsigned short> vRawPreview;
    std::vector<unsigned short> vReorderedPreview;
    Clock::duration reorderTime{};
    Clock::duration writeTime{};
    {
        CStarPlate file(output.c_str(), dRows, dCols, CStarPlate::BPP16, true);
        const int dAmplifiers = algorithm.bCustom
                                    ? algorithm.dArg
                                    : acquire::AmplifierCount(algorithm.dId, algorithm.dArg);
        WriteHeader(file, algorithm, dRows, dCols, dAmplifiers);
        for (int k = 0; k < dFrames; ++k) {
            acquire::MakeScene(vScene.data(), dRows, dCols, k);
            camera.Deliver(vScene.data(), vBuffer.data());
            if (k == 0 && options.bPng) {
                vRawPreview = vBuffer;
            }
            const Clock::time_point t0 = Clock::now();
            unweave.RunAlg(vBuffer.data(), dRows, dCols, algorithm.dId, algorithm.dArg);
            const Clock::time_point t1 = Clock::now();
            file.Write3D(vBuffer.data());
            const Clock::time_point t2 = Clock::now();
            reorderTime += t1 - t0;
            writeTime += t2 - t1;
            if (k == 0 && options.bPng) {
                vReorderedPreview = vBuffer;
            }
        }
        // Each Write3D has handed its frame to the system; this puts the night on the disk.
        file.Sync();
    }

    std::string sPreviews;
    if (options.bPng) {
        fs::path stem = output;
        stem.replace_extension();
        const std::string sRaw = stem.string() + "-raw.png";
        const std::string sReordered = stem.string() + "-reordered.png";
        acquire::WritePreview(sRaw, vRawPreview.data(), dRows, dCols);
        acquire::WritePreview(sReordered, vReorderedPreview.data(), dRows, dCols);
        sPreviews = sRaw + ", " + sReordered;
    }

    const std::string sFault = CheckFile(output.string(), dRows, dCols, dFrames);

    char szLine[160];
    std::cout << "acquire: " << algorithm.sName << " (" << algorithm.sHeaderName;
    if (algorithm.dArg > 0) {
        std::cout << ", argument " << algorithm.dArg;
    }
    std::cout << ")\n";
    if (!options.sCamera.empty()) {
        std::cout << "  camera     " << readout.sName << " readout\n";
    }
    std::cout << "  frames     " << dFrames << " of " << dRows << " x " << dCols
              << " pixels, 16 bits\n";
    std::snprintf(szLine, sizeof szLine, "  written    %.1f MB to ",
                  static_cast<double>(fs::file_size(output)) / 1e6);
    std::cout << szLine << output.string() << '\n';
    std::snprintf(szLine, sizeof szLine,
                  "  reorder    %.2f ms per frame (CUnweave::RunAlg)\n"
                  "  write      %.2f ms per frame (CStarPlate::Write3D)\n",
                  Milliseconds(reorderTime) / dFrames, Milliseconds(writeTime) / dFrames);
    std::cout << szLine;
    if (!sPreviews.empty()) {
        std::cout << "  previews   " << sPreviews << '\n';
    }
    if (sFault.empty()) {
        std::cout << "  check      passed: all " << dFrames
                  << " frames read back equal to the scene\n";
        return 0;
    }
    std::cout << "  check      FAILED: " << sFault << '\n';
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    try {
        const acquire::Options options = acquire::ParseOptions(argc, argv);
        if (options.bHelp) {
            acquire::PrintUsage(std::cout);
            return 0;
        }
        return Run(options);
    } catch (const acquire::UsageError& e) {
        std::cerr << "acquire: " << e.what() << " (see --help)\n";
        return 2;
    } catch (const std::exception& e) {
        // Library failures arrive as "( Class::Method() ): reason".
        std::cerr << "acquire: " << e.what() << '\n';
        return 1;
    }
}
