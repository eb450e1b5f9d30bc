// SPDX-License-Identifier: MIT
// Custom algorithm plug-ins: the directory search, loading, the marker test and the entry points.
#include "platform/Platform.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <velum/CUnweave.h>

namespace velum {

namespace {

constexpr int kTextSize = 100;

// A plug-in need not terminate a text that fills the whole buffer.
std::string TextIn(const char (&szBuffer)[kTextSize]) {
    return std::string(szBuffer, std::find(szBuffer, szBuffer + kTextSize, '\0'));
}

template <typename Fn> Fn LookUp(LibraryHandle hLib, const char* pszName) {
    return reinterpret_cast<Fn>(platform::FindSymbol(hLib, pszName));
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
    if (m_fnGetCustomCount == nullptr) {
        m_fnGetCustomCount = LookUp<GetCustomCountFn>(m_hCustomLib, "GetCustomCount");
    }
    if (m_fnGetCustomCount == nullptr) {
        ThrowException("GetCustomCount", "Failed to find custom count function!");
    }
    m_iCustomCount = m_fnGetCustomCount();
    return m_iCustomCount;
}

void CUnweave::GetCustomInfo(int dIndex, int& dId, std::string& sName) {
    char szName[kTextSize] = {};
    if (m_hCustomLib != nullptr) {
        if (m_fnGetCustomName == nullptr) {
            m_fnGetCustomName = LookUp<GetCustomNameFn>(m_hCustomLib, "GetCustomName");
        }
        if (m_fnGetCustomName == nullptr) {
            ThrowException("GetCustomInfo", "Failed to find custom algorithm name function!");
        }
        m_fnGetCustomName(dIndex, szName, kTextSize);
    }
    dId = dIndex + DEINTERLACE_CUSTOM;
    sName = TextIn(szName);
}

void CUnweave::RunCustomAlg(void* pData, int dRows, int dCols, int dAlgorithm, int dArg) {
    if (m_hCustomLib == nullptr) {
        return;
    }
    if (m_fnRunCustomAlg == nullptr) {
        m_fnRunCustomAlg = LookUp<RunCustomAlgFn>(m_hCustomLib, "RunCustomAlg");
    }
    if (m_fnRunCustomAlg == nullptr) {
        ThrowException("RunCustomAlg", "Failed to find custom algorithm run function!");
    }
    if (m_fnRunCustomAlg(pData, dRows, dCols, dAlgorithm - DEINTERLACE_CUSTOM, dArg) > 0) {
        return;
    }
    ThrowException("RunCustomAlg", GetCustomErrorMsg());
}

void CUnweave::GetDirList(const std::string& sPattern, std::vector<std::string>& vNames) {
    if (!platform::ListLibraries(sPattern, vNames)) {
        std::ostringstream oss;
        oss << "Invalid File Handle. GetLastError reports: " << platform::LastError();
        ThrowException("GetDirList", oss.str());
    }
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
        // A loader without a telling code (POSIX) gives its reason in words.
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
        if (m_fnGetErrorMsg == nullptr) {
            m_fnGetErrorMsg = LookUp<GetErrorMsgFn>(m_hCustomLib, "GetErrorMsg");
        }
        if (m_fnGetErrorMsg == nullptr) {
            ThrowException("GetCustomErrorMsg", "Failed to find custom error message function!");
        }
        m_fnGetErrorMsg(szMessage, kTextSize);
    }
    return TextIn(szMessage);
}

} // namespace velum
