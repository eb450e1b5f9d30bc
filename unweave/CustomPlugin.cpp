// SPDX-License-Identifier: MIT
// Custom algorithm plug-ins: the directory search, loading, the marker test and the entry points.
#include "platform/Platform.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <velum/CUnweave.h>
#include <velum/UnweavePlugin.h>

namespace velum {

// The entry points are called through these types, so they must be the plug-in's own.
static_assert(std::is_same_v<CUnweave::GetCustomCountFn, decltype(&::GetCustomCount)>);
static_assert(std::is_same_v<CUnweave::GetCustomNameFn, decltype(&::GetCustomName)>);
static_assert(std::is_same_v<CUnweave::RunCustomAlgFn, decltype(&::RunCustomAlg)>);
static_assert(std::is_same_v<CUnweave::GetErrorMsgFn, decltype(&::GetErrorMsg)>);

namespace {

constexpr int kTextSize = VELUM_PLUGIN_TEXT_SIZE;

// The most algorithms that identifiers can name: DEINTERLACE_CUSTOM up to INT_MAX.
constexpr int kMaxCustomCount = std::numeric_limits<int>::max() - CUnweave::DEINTERLACE_CUSTOM + 1;

// A plug-in need not terminate a text that fills the whole buffer.
std::string TextIn(const char (&szBuffer)[kTextSize]) {
    return std::string(szBuffer, std::find(szBuffer, szBuffer + kTextSize, '\0'));
}

// The entry point pszName of hLib, looked up once and kept in fn; fail() throws when the
// plug-in lacks it.
template <typename Fn, typename Fail>
Fn EntryPoint(Fn& fn, LibraryHandle hLib, const char* pszName, const Fail& fail) {
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn>(platform::FindSymbol(hLib, pszName));
    }
    if (fn == nullptr) {
        fail();
    }
    return fn;
}

} // namespace

// NOLINTNEXTLINE(performance-unnecessary-value-param): the interface passes it by value.
bool CUnweave::FindCustomLibrary(std::string sDirectory) {
    // The search stops at the first handle it holds, so an earlier plug-in must go first.
    if (m_hCustomLib != nullptr) {
        ReleaseCustomLibrary();
    }
    std::vector<std::string> vNames;
    bool bFound = false;
    GetDirList(platform::LibraryPattern(sDirectory), vNames);
    for (const std::string& sName : vNames) {
        LoadCustomLibrary(sDirectory, sName);
        if (m_hCustomLib != nullptr) {
            bFound = true;
            break;
        }
    }
    return bFound;
}

int CUnweave::GetCustomCount() {
    m_iCustomCount = 0;
    if (m_hCustomLib == nullptr) {
        return 0;
    }
    const GetCustomCountFn fnCount =
        EntryPoint(m_fnGetCustomCount, m_hCustomLib, "GetCustomCount", [this] {
            ThrowException("GetCustomCount", "Failed to find custom count function!");
        });
    int iCount = 0;
    try {
        iCount = fnCount();
    } catch (...) {
        ThrowException("GetCustomCount", "Custom count function failed!");
    }
    // 0 or less leaves custom identifiers off. Identifiers run from DEINTERLACE_CUSTOM to
    // INT_MAX; algorithms beyond them have none.
    m_iCustomCount = std::min(iCount, kMaxCustomCount);
    return m_iCustomCount;
}

void CUnweave::GetCustomInfo(int dIndex, int& dId, std::string& sName) {
    // A negative index would name a built-in's identifier; one whose identifier would pass
    // INT_MAX has none.
    if (dIndex < 0 || dIndex > kMaxCustomCount - 1) {
        ThrowException("GetCustomInfo",
                       "Invalid custom algorithm index (" + std::to_string(dIndex) + ")!");
    }
    char szName[kTextSize] = {};
    if (m_hCustomLib != nullptr) {
        const GetCustomNameFn fnName =
            EntryPoint(m_fnGetCustomName, m_hCustomLib, "GetCustomName", [this] {
                ThrowException("GetCustomInfo", "Failed to find custom algorithm name function!");
            });
        try {
            fnName(dIndex, szName, kTextSize);
        } catch (...) {
            ThrowException("GetCustomInfo", "Custom algorithm name function failed!");
        }
    }
    dId = dIndex + DEINTERLACE_CUSTOM;
    sName = TextIn(szName);
}

void CUnweave::RunCustomAlg(void* pData, int dRows, int dCols, int dAlgorithm, int dArg) {
    if (m_hCustomLib == nullptr) {
        return;
    }
    const RunCustomAlgFn fnRun = EntryPoint(m_fnRunCustomAlg, m_hCustomLib, "RunCustomAlg", [this] {
        ThrowException("RunCustomAlg", "Failed to find custom algorithm run function!");
    });
    // Identifiers below INT_MIN + 8 have no index.
    if (dAlgorithm < std::numeric_limits<int>::min() + DEINTERLACE_CUSTOM) {
        ThrowException("RunCustomAlg",
                       "Invalid deinterlace algorithm (" + std::to_string(dAlgorithm) + ")!");
    }
    // A C++ exception thrown through the C entry point is the plug-in's failure like any
    // other: its own text tells why.
    int iResult = 0;
    try {
        iResult = fnRun(pData, dRows, dCols, dAlgorithm - DEINTERLACE_CUSTOM, dArg);
    } catch (...) {
        iResult = 0;
    }
    if (iResult > 0) {
        return;
    }
    ThrowException("RunCustomAlg", GetCustomErrorMsg());
}

void CUnweave::GetDirList(const std::string& sPattern, std::vector<std::string>& vNames) {
    const auto uBefore = static_cast<std::ptrdiff_t>(vNames.size());
    if (!platform::ListLibraries(sPattern, vNames)) {
        std::ostringstream oss;
        oss << "Invalid File Handle. GetLastError reports: " << platform::LastError();
        ThrowException("GetDirList", oss.str());
    }
    // A listing comes in the file system's order (NTFS folds case, FAT keeps creation order,
    // readdir's is any); sorted by bytes, the first plug-in found is the same everywhere.
    const auto itFirst = vNames.begin() + uBefore;
    std::sort(itFirst, vNames.end());
    vNames.erase(std::unique(itFirst, vNames.end()), vNames.end());
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the interface passes them by value.
void CUnweave::LoadCustomLibrary(std::string sDirectory, std::string sFilename) {
    if (!platform::SetLibraryDirectory(sDirectory.c_str())) {
        ThrowException("LoadCustomLibrary", "Failed to set library path [ " + sDirectory + " ]!");
    }
    const LibraryHandle hLib = platform::OpenLibrary(sDirectory, sFilename);
    if (hLib == nullptr) {
        std::ostringstream oss;
        oss << "Failed to find load library [ PATH: " << sDirectory << ", LIB: " << sFilename
            << " ]! GetLastError: " << platform::LastError();
        // The loader's own words (dlerror's, FormatMessage's), which name the file.
        const std::string sReason = platform::LoadErrorText();
        if (!sReason.empty()) {
            oss << " (" << sReason << ")";
        }
        ThrowException("LoadCustomLibrary", oss.str());
    }
    if (IsCustomLibrary(hLib)) {
        // Should the hold itself fail to allocate, shared_ptr still closes the handle.
        m_spCustomLib = std::shared_ptr<void>(
            hLib, [](void* h) { platform::CloseLibrary(static_cast<LibraryHandle>(h)); });
        m_hCustomLib = hLib;
    } else {
        platform::CloseLibrary(hLib);
    }
}

bool CUnweave::IsCustomLibrary(LibraryHandle hLib) {
    if (hLib == nullptr) {
        return false;
    }
    const void* pMarker = platform::FindSymbol(hLib, "IS_CUSTOM_ALGORITHM");
    return pMarker != nullptr && *static_cast<const std::int32_t*>(pMarker) != 0;
}

std::string CUnweave::GetCustomErrorMsg() {
    // Zeroed, so that a plug-in that writes nothing yields an empty text, not stack bytes.
    char szMessage[kTextSize] = {};
    if (m_hCustomLib != nullptr) {
        const GetErrorMsgFn fnMessage =
            EntryPoint(m_fnGetErrorMsg, m_hCustomLib, "GetErrorMsg", [this] {
                ThrowException("GetCustomErrorMsg",
                               "Failed to find custom error message function!");
            });
        try {
            fnMessage(szMessage, kTextSize);
        } catch (...) {
            // What it wrote before it threw is all there is to tell.
        }
    }
    return TextIn(szMessage);
}

} // namespace velum
