// SPDX-License-Identifier: MIT
// Win32 implementation of the platform layer: FindFirstFileA and the LoadLibraryA family.
#include "Platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <string>
#include <type_traits>
#include <windows.h>

namespace velum::platform {

// The public header names the handle type without <windows.h>; both must agree.
static_assert(std::is_same_v<LibraryHandle, HINSTANCE>, "LibraryHandle must be HINSTANCE");

namespace {

// Captured at the failing call, since every later API call may overwrite GetLastError.
thread_local unsigned long tl_ulLastError = 0;
thread_local std::string tl_sLoadErrorText;

// sPath made absolute against the current folder: with the current folder taken out of the
// loader's search, a relative name finds nothing. As given when the system cannot tell.
std::string FullPath(const std::string& sPath) {
    const DWORD dwNeeded = GetFullPathNameA(sPath.c_str(), 0, nullptr, nullptr);
    if (dwNeeded == 0) {
        return sPath;
    }
    std::string sFull(dwNeeded, '\0');
    const DWORD dwLength = GetFullPathNameA(sPath.c_str(), dwNeeded, sFull.data(), nullptr);
    // A longer answer means the current folder changed in between.
    if (dwLength == 0 || dwLength >= dwNeeded) {
        return sPath;
    }
    sFull.resize(dwLength);
    return sFull;
}

// The system's words for dwCode, its "%1" standing for sPath; "" when it has none.
std::string SystemText(DWORD dwCode, const std::string& sPath) {
    char* pszText = nullptr;
    const DWORD dwLength = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, dwCode, 0, reinterpret_cast<char*>(&pszText), 0, nullptr);
    std::string sText = dwLength > 0 && pszText != nullptr ? std::string(pszText, dwLength) : "";
    LocalFree(pszText);
    sText.erase(sText.find_last_not_of(" \t\r\n") + 1);
    if (sText.empty()) {
        return "";
    }
    const std::string::size_type insert = sText.find("%1");
    if (insert == std::string::npos) {
        return sPath + ": " + sText;
    }
    return sText.replace(insert, 2, sPath);
}

} // namespace

std::string LibraryPattern(const std::string& sDirectory) {
    return sDirectory + "\\*.dll";
}

bool ListLibraries(const std::string& sPattern, std::vector<std::string>& vNames) {
    WIN32_FIND_DATAA findData;
    const HANDLE hFind = FindFirstFileA(sPattern.c_str(), &findData);
    if (hFind == INVALID_HANDLE_VALUE) {
        tl_ulLastError = GetLastError();
        return false;
    }
    std::vector<std::string> vFound;
    do {
        const std::string sName = findData.cFileName;
        // A folder named like a library is none; the loader's refusal of it would end the
        // search before the plug-ins after it.
        if (sName != "." && sName != ".." &&
            (findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            vFound.push_back(sName);
        }
    } while (FindNextFileA(hFind, &findData) != 0);
    FindClose(hFind);
    if (vFound.empty()) {
        tl_ulLastError = ERROR_FILE_NOT_FOUND;
        return false;
    }
    vNames.insert(vNames.end(), vFound.begin(), vFound.end());
    return true;
}

bool SetLibraryDirectory(const char* pszDirectory) {
    // Absolute, so that the plug-in's own imports are found whatever the current folder is.
    const std::string sFull = pszDirectory != nullptr ? FullPath(pszDirectory) : "";
    if (SetDllDirectoryA(pszDirectory != nullptr ? sFull.c_str() : nullptr) == 0) {
        tl_ulLastError = GetLastError();
        return false;
    }
    return true;
}

LibraryHandle OpenLibrary(const std::string& sDirectory, const std::string& sFilename) {
    // By full path: a bare name would give an already loaded module of that name, or one
    // beside the program, in place of the file in sDirectory. The directory set before
    // still serves the library's own dependencies.
    const std::string sPath = FullPath(sDirectory + "\\" + sFilename);
    // A host with a window must not get the loader's message boxes for a broken file.
    DWORD dwOldMode = 0;
    const bool bModeSet =
        SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &dwOldMode) != 0;
    const HMODULE hLib = LoadLibraryA(sPath.c_str());
    if (hLib == nullptr) {
        tl_ulLastError = GetLastError();
        tl_sLoadErrorText = SystemText(tl_ulLastError, sPath);
    }
    if (bModeSet) {
        SetThreadErrorMode(dwOldMode, nullptr);
    }
    return hLib;
}

void* FindSymbol(LibraryHandle hLib, const char* pszName) {
    return reinterpret_cast<void*>(GetProcAddress(hLib, pszName));
}

void CloseLibrary(LibraryHandle hLib) {
    if (hLib != nullptr) {
        FreeLibrary(hLib);
    }
}

unsigned long LastError() {
    return tl_ulLastError;
}

std::string LoadErrorText() {
    return tl_sLoadErrorText;
}

// Windows gives large pages only to fresh VirtualAlloc ranges, and only with the lock-pages
// privilege; memory already allocated cannot be moved onto them.
void AdviseHugePages(void* /*pMemory*/, std::size_t /*uBytes*/) {}

} // namespace velum::platform
