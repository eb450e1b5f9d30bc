// SPDX-License-Identifier: MIT
// POSIX implementation of the platform layer: dirent, fnmatch, the dlopen family and madvise.
#include "Platform.h"

#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <dlfcn.h>
#include <fnmatch.h>
#include <sys/mman.h>

namespace velum::platform {

namespace {

// Captured at the failing call, since errno and dlerror() change with any later call.
thread_local unsigned long tl_ulLastError = 0;
thread_local std::string tl_sLoadErrorText;

} // namespace

std::string LibraryPattern(const std::string& sDirectory) {
    return sDirectory + "/" + "*.so";
}

bool ListLibraries(const std::string& sPattern, std::vector<std::string>& vNames) {
    // Only the last component is a pattern; the directory part is taken literally.
    const std::string::size_type slash = sPattern.rfind('/');
    const std::string sDirectory =
        slash == std::string::npos ? std::string(".") : sPattern.substr(0, slash + 1);
    const std::string sGlob = slash == std::string::npos ? sPattern : sPattern.substr(slash + 1);

    errno = 0;
    DIR* pDir = opendir(sDirectory.c_str());
    if (pDir == nullptr) {
        tl_ulLastError = static_cast<unsigned long>(errno);
        return false;
    }
    std::vector<std::string> vFound;
    while (const dirent* pEntry = readdir(pDir)) {
        const std::string sName = pEntry->d_name;
        if (sName != "." && sName != ".." && fnmatch(sGlob.c_str(), sName.c_str(), 0) == 0) {
            vFound.push_back(sName);
        }
    }
    closedir(pDir);
    if (vFound.empty()) {
        tl_ulLastError = ENOENT;
        return false;
    }
    vNames.insert(vNames.end(), vFound.begin(), vFound.end());
    return true;
}

// The POSIX loader has no process-wide search directory to change at run time: plug-ins are
// loaded by full path, and their own dependencies resolve through their RUNPATH.
bool SetLibraryDirectory(const char* /*pszDirectory*/) {
    return true;
}

LibraryHandle OpenLibrary(const std::string& sDirectory, const std::string& sFilename) {
    const std::string sPath = sDirectory + "/" + sFilename;
    errno = 0;
    LibraryHandle hLib = dlopen(sPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (hLib == nullptr) {
        tl_ulLastError = static_cast<unsigned long>(errno);
        const char* pszReason = dlerror();
        tl_sLoadErrorText = pszReason != nullptr ? pszReason : "";
    }
    return hLib;
}

void* FindSymbol(LibraryHandle hLib, const char* pszName) {
    return dlsym(hLib, pszName);
}

void CloseLibrary(LibraryHandle hLib) {
    if (hLib != nullptr) {
        dlclose(hLib);
    }
}

unsigned long LastError() {
    return tl_ulLastError;
}

std::string LoadErrorText() {
    return tl_sLoadErrorText;
}

void AdviseHugePages(void* pMemory, std::size_t uBytes) {
#if defined(MADV_HUGEPAGE)
    // Only the whole huge pages inside the buffer: the kernel backs nothing smaller with a
    // huge page, and the pages at the edges may hold other allocations.
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(pMemory);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + uBytes) & ~(kHuge - 1);
    if (pMemory != nullptr && first < last) {
        // Refused where transparent huge pages are unavailable; the small pages then stay.
        (void)madvise(static_cast<char*>(pMemory) + (first - begin), last - first, MADV_HUGEPAGE);
    }
#else
    (void)pMemory;
    (void)uBytes;
#endif
}

} // namespace velum::platform
