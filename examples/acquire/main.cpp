// SPDX-License-Identifier: MIT
// acquire: a camera and its client, from readout order to a checked FITS data cube.
#include "Camera.h"
#include "Options.h"
#include "Preview.h"
#include "Scene.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include <velum/CStarPlate.h>
#include <velum/CUnweave.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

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

// The system's words for an error number.
std::string Reason(int dErrno) {
    return std::generic_category().message(dErrno);
}

// Why path is no folder to look into; empty when it is one.
std::string WhyNoFolder(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found) {
        return Reason(ENOENT);
    }
    if (error) {
        return error.message();
    }
    return fs::is_directory(status) ? std::string() : Reason(ENOTDIR);
}

// Why a plug-in search in sDirectory found nothing to load; empty when the folder holds
// libraries, so that the library's own text tells the rest.
std::string WhyNoLibraries(const std::string& sDirectory) {
#if defined(_WIN32)
    const char* const pszPattern = ".dll";
#else
    const char* const pszPattern = ".so";
#endif
    std::string sNoFolder = WhyNoFolder(sDirectory);
    if (!sNoFolder.empty()) {
        return sNoFolder;
    }
    std::error_code error;
    fs::directory_iterator entry(sDirectory, error);
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        std::string sExtension = entry->path().extension().string();
#if defined(_WIN32)
        // Windows matches the pattern in any case.
        for (char& c : sExtension) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
#endif
        if (sExtension == pszPattern) {
            return "";
        }
    }
    return error ? error.message() : std::string("holds no ") + pszPattern + " file";
}

// The library's texts are fixed and name no file or folder: the place and the system's reason
// go after them.
std::string WithPlace(const std::exception& e, const std::string& sPlace,
                      const std::string& sReason) {
    return std::string(e.what()) + " (" + sPlace + (sReason.empty() ? "" : ": " + sReason) + ")";
}

// Why no file can be made at path: its folder is missing, no folder, or not writable; else
// dErrno, what the failed call left, when it is set.
std::string WhyNotCreated(const fs::path& path, int dErrno) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string sNoFolder = WhyNoFolder(folder);
    if (!sNoFolder.empty()) {
        return sNoFolder;
    }
#if !defined(_WIN32)
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        return Reason(errno);
    }
#endif
    return dErrno != 0 ? Reason(dErrno) : std::string();
}

CustomList LoadPlugins(CUnweave& rUnweave, const std::string& sDirectory) {
    bool bFound = false;
    try {
        bFound = rUnweave.FindCustomLibrary(sDirectory);
    } catch (const std::runtime_error& e) {
        // A library that fails to load is named in the library's text already.
        const std::string sReason = WhyNoLibraries(sDirectory);
        if (sReason.empty()) {
            throw;
        }
        throw std::runtime_error(WithPlace(e, "plug-in folder " + sDirectory, sReason));
    }
    if (!bFound) {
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

// "1 frame", "3 frames".
std::string Count(long long llCount, const std::string& sThing) {
    return std::to_string(llCount) + " " + sThing + (llCount == 1 ? "" : "s");
}

// Bytes in the largest unit that keeps at least 1 before the point: "812 bytes", "1.3 kB".
std::string Size(double dBytes) {
    const char* const units[] = {"kB", "MB", "GB", "TB", "PB"};
    if (dBytes < 1000.0) {
        return Count(static_cast<long long>(dBytes), "byte");
    }
    int i = 0;
    dBytes /= 1000.0;
    while (dBytes >= 1000.0 && i < 4) {
        dBytes /= 1000.0;
        ++i;
    }
    char szText[32];
    std::snprintf(szText, sizeof szText, "%.1f %s", dBytes, units[i]);
    return szText;
}

/// pszRole names what was asked for in the message: "algorithm" or "camera readout".
Algorithm Resolve(const std::string& sName, const CustomList& customs, int dChannels,
                  const char* pszRole) {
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
    throw acquire::UsageError(std::string("unknown ") + pszRole + " '" + sName + "'" +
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
    rFile.WriteKeyword("DETCOLS", &dCols, CStarPlate::FITS_INTEGER_KEY, "columns of the detector");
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

// The 32-bit cube stores sample v as v * 65537: 0 stays 0 and 65535 becomes 2^32 - 1.
const std::uint32_t kWiden = 65537u;

/// What the read-back found: "" when every frame equals the scene, else the first fault.
/// vScene is the caller's frame-sized scratch buffer.
std::string CheckFile(const std::string& sPath, int dRows, int dCols, int dFrames, int dBits,
                      std::vector<unsigned short>& vScene) {
    CStarPlate stored(sPath.c_str(), CStarPlate::READMODE);
    if (stored.GetRows() != dRows || stored.GetCols() != dCols ||
        stored.GetNumberOfFrames() != dFrames || stored.GetBpp() != dBits) {
        std::ostringstream why;
        why << "the file holds " << Count(stored.GetNumberOfFrames(), "frame") << " of "
            << stored.GetRows() << " x " << stored.GetCols() << " pixels, " << stored.GetBpp()
            << " bits";
        return why.str();
    }
    int dBadFrames = 0;
    std::string sFirst;
    for (int k = 0; k < dFrames; ++k) {
        const void* pFrame = stored.Read3D(k);
        const auto* p16 = static_cast<const unsigned short*>(pFrame);
        const auto* p32 = static_cast<const std::uint32_t*>(pFrame);
        acquire::MakeScene(vScene.data(), dRows, dCols, k);
        for (std::size_t i = 0; i < vScene.size(); ++i) {
            const std::uint64_t uStored = dBits == 16 ? p16[i] : p32[i];
            const std::uint64_t uExpected = dBits == 16 ? vScene[i] : vScene[i] * kWiden;
            if (uStored != uExpected) {
                if (dBadFrames++ == 0) {
                    std::ostringstream why;
                    why << "frame " << k << " differs at row " << i / dCols << ", col " << i % dCols
                        << " (read " << uStored << ", scene " << uExpected << ")";
                    sFirst = why.str();
                }
                break;
            }
        }
    }
    if (dBadFrames == 0) {
        return "";
    }
    return std::to_string(dBadFrames) + " of " + Count(dFrames, "frame") +
           (dBadFrames == 1 ? " differs" : " differ") + " from the scene; " + sFirst;
}

// What the tiles of a compressed cube take beside the pixels they hold: the heap of its table
// (PCOUNT, less the room for rows kept between the rows and the heap).
std::string CompressedLine(const std::string& sPath, int dRows, int dCols, int dFrames, int dBits) {
    CStarPlate stored(sPath.c_str(), CStarPlate::READMODE);
    long long llWidth = 0;
    long long llRows = 0;
    long long llPcount = 0;
    long long llTheap = 0;
    stored.ReadKeyword("NAXIS1", llWidth);
    stored.ReadKeyword("NAXIS2", llRows);
    stored.ReadKeyword("PCOUNT", llPcount);
    if (!stored.ReadKeyword("THEAP", llTheap)) {
        llTheap = llWidth * llRows;
    }
    const double dTiles = static_cast<double>(llPcount - (llTheap - llWidth * llRows));
    const double dPixels = static_cast<double>(dRows) * dCols * dFrames * dBits / 8.0;
    char szLine[160];
    std::snprintf(szLine, sizeof szLine, "%s of tiles for %s of pixels (%.1f %%), %s saved",
                  Size(dTiles).c_str(), Size(dPixels).c_str(), 100.0 * dTiles / dPixels,
                  Size(dPixels - dTiles).c_str());
    return szLine;
}

// The nearest folder on the way to path that exists, where the free space can be asked.
fs::path ExistingFolder(fs::path path) {
    path = fs::absolute(path).parent_path();
    std::error_code error;
    while (!fs::is_directory(path, error) && path.has_relative_path()) {
        path = path.parent_path();
    }
    return path;
}

// Memory the system can give without swapping, from /proc/meminfo; 0 where unknown.
double AvailableMemory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string sKey;
    double dKiB = 0;
    while (meminfo >> sKey >> dKiB) {
        if (sKey == "MemAvailable:") {
            return dKiB * 1024.0;
        }
        meminfo.ignore(64, '\n');
    }
    return 0;
}

// A run too large for the disk or the memory fails here, before a folder is made.
void CheckRoom(const fs::path& output, int dRows, int dCols, int dFrames, int dBits, bool bPng,
               bool bCustom) {
    const double dPixels = static_cast<double>(dRows) * dCols;
    const std::string sFrames = Count(dFrames, "frame") + " of " + std::to_string(dRows) + " x " +
                                std::to_string(dCols) + " pixels";
    const fs::path folder = ExistingFolder(output);
    std::error_code error;
    const fs::space_info space = fs::space(folder, error);
    const int dPixelBytes = dBits / 8;
    // A new file's header takes 4 blocks of 2880 bytes, room for the keywords written here
    // included; the pixels fill whole blocks; a preview takes a byte per pixel and a little.
    const double dBlock = 2880.0;
    double dFile = 4 * dBlock + std::ceil(dPixels * dFrames * dPixelBytes / dBlock) * dBlock;
    dFile += bPng ? 2 * (dPixels + dRows + 4096.0) : 0.0;
    // A file system that reports no size at all (/proc, /sys) tells nothing about its room.
    if (!error && space.capacity != 0 && dFile > static_cast<double>(space.available)) {
        throw std::runtime_error(sFrames + (dFrames == 1 ? " takes " : " take ") + Size(dFile) +
                                 ", more than the " + Size(static_cast<double>(space.available)) +
                                 " free in " + folder.string());
    }
    // Scene, camera buffer, CUnweave's scratch buffer and the frame that Read3D returns;
    // the 32-bit frame, the previews and a learnt readout come on top.
    double dPerPixel = 2 + 2 + 2 + dPixelBytes;
    dPerPixel += dBits == 32 ? 4 : 0;
    dPerPixel += bPng ? 4 : 0;
    dPerPixel += bCustom ? 8 : 0;
    const double dMemory = dPixels * dPerPixel;
    const double dAvailable = AvailableMemory();
    if (dAvailable > 0 && dMemory > dAvailable) {
        throw std::runtime_error("frames of " + std::to_string(dRows) + " x " +
                                 std::to_string(dCols) + " pixels need about " + Size(dMemory) +
                                 " of memory, more than the " + Size(dAvailable) + " available");
    }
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
    const int dBits = options.dBits;
    const Algorithm algorithm =
        Resolve(options.sAlgorithm.empty() ? acquire::kDefaultAlgorithm : options.sAlgorithm,
                customs, options.dChannels, "algorithm");
    const Algorithm readout =
        options.sCamera.empty()
            ? algorithm
            : Resolve(options.sCamera, customs, options.dChannels, "camera readout");
    if (options.dChannels > 0 && !TakesChannels(algorithm) && !TakesChannels(readout)) {
        throw acquire::UsageError("--channels applies to hawaii-rg and custom algorithms only");
    }
    if (!readout.bCustom) {
        const std::string sWhy = acquire::CheckGeometry(readout.dId, dRows, dCols, readout.dArg);
        if (!sWhy.empty()) {
            throw acquire::UsageError(sWhy + ", not " + std::to_string(dRows) + " x " +
                                      std::to_string(dCols) +
                                      (readout.dId == CUnweave::DEINTERLACE_HAWAII_RG
                                           ? " with " + Count(readout.dArg, "channel")
                                           : std::string()));
        }
    }
    const fs::path output = options.sOutput.empty() ? fs::path(acquire::kDefaultFolder) /
                                                          (FileStem(algorithm.sName) + ".fits")
                                                    : fs::path(options.sOutput);
    CheckRoom(output, dRows, dCols, dFrames, dBits, options.bPng, readout.bCustom);

    // Every frame-sized buffer before the first folder is made, so that a run that cannot
    // have them leaves nothing behind.
    const std::size_t n = static_cast<std::size_t>(dRows) * static_cast<std::size_t>(dCols);
    std::vector<unsigned short> vScene;
    std::vector<unsigned short> vBuffer; // arrives in readout order, leaves in image order
    std::vector<std::uint32_t> vWide;
    std::vector<unsigned short> vRawPreview;
    std::vector<unsigned short> vReorderedPreview;
    try {
        vScene.resize(n);
        vBuffer.resize(n);
        vWide.resize(dBits == 32 ? n : 0);
        vRawPreview.reserve(options.bPng ? n : 0);
        vReorderedPreview.reserve(options.bPng ? n : 0);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("not enough memory for frames of " + std::to_string(dRows) +
                                 " x " + std::to_string(dCols) + " pixels");
    }
    const acquire::Camera camera =
        readout.bCustom ? acquire::Camera(unweave, readout.dId, dRows, dCols, readout.dArg)
                        : acquire::Camera(readout.dId, dRows, dCols, readout.dArg);
    if (output.has_parent_path()) {
        std::error_code error;
        fs::create_directories(output.parent_path(), error);
        if (error) {
            throw std::runtime_error("cannot make the folder " + output.parent_path().string() +
                                     ": " + error.message());
        }
    }

    Clock::duration reorderTime{};
    Clock::duration writeTime{};
    {
        // errno is cleared before each call on the file, so that what a failed call leaves is
        // the system's reason.
        errno = 0;
        std::unique_ptr<CStarPlate> pFile;
        try {
            pFile = std::make_unique<CStarPlate>(
                output.string().c_str(), dRows, dCols,
                dBits == 16 ? CStarPlate::BPP16 : CStarPlate::BPP32, true, 0,
                options.bRice ? CStarPlate::COMPRESSION_RICE : CStarPlate::COMPRESSION_NONE);
        } catch (const std::runtime_error& e) {
            const int dErrno = errno;
            throw std::runtime_error(WithPlace(e, output.string(), WhyNotCreated(output, dErrno)));
        }
        CStarPlate& file = *pFile;
        // A failure of a call on the file names it, with the reason the call left in errno.
        const auto onFile = [&output](const auto& call) {
            errno = 0;
            try {
                call();
            } catch (const std::runtime_error& e) {
                const int dErrno = errno;
                throw std::runtime_error(
                    WithPlace(e, output.string(), dErrno != 0 ? Reason(dErrno) : std::string()));
            }
        };
        const int dAmplifiers = algorithm.bCustom
                                    ? algorithm.dArg
                                    : acquire::AmplifierCount(algorithm.dId, algorithm.dArg);
        onFile([&] { WriteHeader(file, algorithm, dRows, dCols, dAmplifiers); });
        for (int k = 0; k < dFrames; ++k) {
            acquire::MakeScene(vScene.data(), dRows, dCols, k);
            camera.Deliver(vScene.data(), vBuffer.data());
            if (k == 0 && options.bPng) {
                vRawPreview = vBuffer;
            }
            const Clock::time_point t0 = Clock::now();
            unweave.RunAlg(vBuffer.data(), dRows, dCols, algorithm.dId, algorithm.dArg);
            if (dBits == 32) {
                for (std::size_t i = 0; i < n; ++i) {
                    vWide[i] = vBuffer[i] * kWiden;
                }
            }
            const Clock::time_point t1 = Clock::now();
            onFile([&] {
                file.Write3D(dBits == 16 ? static_cast<void*>(vBuffer.data()) : vWide.data());
            });
            const Clock::time_point t2 = Clock::now();
            reorderTime += t1 - t0;
            writeTime += t2 - t1;
            if (k == 0 && options.bPng) {
                vReorderedPreview = vBuffer;
            }
        }
        // Each Write3D has handed its frame to the system; this puts the night on the disk.
        onFile([&] { file.Sync(); });
    }

    std::string sPreviews;
#if defined(ACQUIRE_PNG)
    if (options.bPng) {
        fs::path stem = output;
        stem.replace_extension();
        const std::string sRaw = stem.string() + "-raw.png";
        const std::string sReordered = stem.string() + "-reordered.png";
        acquire::WritePreview(sRaw, vRawPreview.data(), dRows, dCols);
        acquire::WritePreview(sReordered, vReorderedPreview.data(), dRows, dCols);
        sPreviews = sRaw + ", " + sReordered;
    }
#endif

    std::string sFault;
    try {
        sFault = CheckFile(output.string(), dRows, dCols, dFrames, dBits, vScene);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(WithPlace(e, output.string(), ""));
    }

    // A plug-in's algorithm is its name already; a built-in one also has its constant.
    std::cout << "acquire: " << algorithm.sName << " ("
              << (algorithm.bCustom ? "custom algorithm " + std::to_string(algorithm.dId)
                                    : algorithm.sHeaderName);
    if (algorithm.dId == CUnweave::DEINTERLACE_HAWAII_RG) {
        std::cout << ", " << Count(algorithm.dArg, "channel");
    } else if (algorithm.bCustom && algorithm.dArg != 0) {
        std::cout << ", argument " << algorithm.dArg;
    }
    std::cout << ")\n";
    if (!options.sCamera.empty()) {
        std::cout << "  camera     " << readout.sName << " readout\n";
    }
    std::cout << "  frames     " << dFrames << " of " << dRows << " x " << dCols << " pixels, "
              << dBits << " bits\n";
    std::cout << "  written    " << Size(static_cast<double>(fs::file_size(output))) << " to "
              << output.string() << '\n';
    if (options.bRice) {
        std::cout << "  compressed "
                  << CompressedLine(output.string(), dRows, dCols, dFrames, dBits) << '\n';
    }
    char szLine[160];
    std::snprintf(szLine, sizeof szLine,
                  "  reorder    %.2f ms per frame (CUnweave::RunAlg)\n"
                  "  write      %.2f ms per frame (CStarPlate::Write3D)\n",
                  Milliseconds(reorderTime) / dFrames, Milliseconds(writeTime) / dFrames);
    std::cout << szLine;
    if (!sPreviews.empty()) {
        std::cout << "  previews   " << sPreviews << '\n';
    }
    if (sFault.empty()) {
        std::cout << "  check      passed: "
                  << (dFrames == 1 ? std::string("the frame") : "all " + Count(dFrames, "frame"))
                  << " read back equal to the scene\n";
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
    } catch (const std::bad_alloc&) {
        std::cerr << "acquire: not enough memory for this run; try smaller frames\n";
        return 1;
    } catch (const std::exception& e) {
        // Library failures arrive as "( Class::Method() ): reason".
        std::cerr << "acquire: " << e.what() << '\n';
        return 1;
    }
}
