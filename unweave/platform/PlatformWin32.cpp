// SPDX-License-Identifier: MIT
// Win32 implementation of the platform layer: FindFirstFileA and the LoadLibraryA family.
#include "Platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <type_traits>
#include <windows.h>

namespace velum::platform {

// The public header names the handle type without <windows.h>; both must agree.
static_assert(std::is_same_v<LibraryHandle, HINSTANCE>, "LibraryHandle must be HINSTANCE");

namespace {

// Captured at the failing call, since every later API call may overwrite GetLastError.
thread_local unsigned long tl_ulLastError = 0;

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
        if (sName != "." && sName != "..") {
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
    if (SetDllDirectoryA(pszDirectory) == 0) {
        tl_ulLastError = GetLastError();
        return false;
    }
    return true;
}

LibraryHandle OpenLibrary(const std::string& sDirectory, const std::string& sFilename) {
    // By full path: a bare name would give an already loaded module of that name, or one
    // beside the program, in place of the file in sDirectory. The directory set before
    // still serves the library's own dependencies.
    const std::string sPath = sDirectory + "\\" + sFilename;
    // A host with a window must not get the loader's message boxes for a broken file.
    DWORD dwOldMode = 0;
    const bool bModeSet =
        SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &dwOldMode) != 0;
    const HMODULE hLib = LoadLibraryA(sPath.c_str());
    if (hLib == nullptr) {
        tl_ulLastError = GetLastError();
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

// GetLastError's code is the whole of what the Windows loader tells.
std::string LoadErrorText() {
    return "";
}

// Windows gives large pages only to fresh VirtualAlloc ranges, and only with the lock-pages
// privilege; memory already allocated cannot be moved onto them.
void AdviseHugePages(void* /*pMemory*/, std::size_t /*uBytes*/) {}

} // namespace velum::platform
