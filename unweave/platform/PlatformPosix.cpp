// SPDX-License-Identifier: MIT
// POSIX implementation of the platform layer: dirent, fnmatch, the dlopen family and madvise.
#include "HugePages.h"
#include "Platform.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fnmatch.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace velum::platform {

namespace {

// Captured at the failing call, since errno and dlerror() change with any later call.
thread_local unsigned long tl_ulLastError = 0;
thread_local std::string tl_sLoadErrorText;

// The bytes of an ELF header that tell the processor: class, byte order and machine.
bool ElfTarget(const std::string& sPath, unsigned char (&aTarget)[4]) {
    unsigned char aHeader[20] = {};
    std::FILE* pFile = std::fopen(sPath.c_str(), "rb");
    if (pFile == nullptr) {
        return false;
    }
    const bool bRead = std::fread(aHeader, 1, sizeof aHeader, pFile) == sizeof aHeader;
    std::fclose(pFile);
    if (!bRead || std::memcmp(aHeader, "\177ELF", 4) != 0) {
        return false;
    }
    aTarget[0] = aHeader[4];
    aTarget[1] = aHeader[5];
    aTarget[2] = aHeader[18];
    aTarget[3] = aHeader[19];
    return true;
}

// glibc reports an ELF object for another processor as "No such file or directory", as if
// the file were missing. Compared with this library's own header, the plug-in tells.
std::string ForeignObjectNote(const std::string& sPath) {
    Dl_info self{};
    unsigned char aOurs[4] = {};
    unsigned char aTheirs[4] = {};
    if (dladdr(reinterpret_cast<void*>(&ForeignObjectNote), &self) == 0 ||
        self.dli_fname == nullptr || !ElfTarget(self.dli_fname, aOurs) ||
        !ElfTarget(sPath, aTheirs) || std::memcmp(aOurs, aTheirs, sizeof aOurs) == 0) {
        return "";
    }
    // e_machine in the byte order that the plug-in's header declares (1 little, 2 big).
    const unsigned uMachine =
        aTheirs[1] == 2 ? aTheirs[2] << 8 | aTheirs[3] : aTheirs[3] << 8 | aTheirs[2];
    return "; the file is an ELF object for another processor (class " +
           std::to_string(aTheirs[0]) + ", machine " + std::to_string(uMachine) + ")";
}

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
    // Opening a FIFO blocks until a writer comes, and a device is no library: only a regular
    // file, or a link to one, reaches the loader.
    struct stat info {};
    if (stat(sPath.c_str(), &info) != 0) {
        tl_ulLastError = static_cast<unsigned long>(errno);
        tl_sLoadErrorText = sPath + ": " + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        tl_ulLastError = 0;
        tl_sLoadErrorText = sPath + ": not a regular file";
        return nullptr;
    }
    LibraryHandle hLib = dlopen(sPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (hLib == nullptr) {
        // dlopen sets no errno of its own; what errno holds then comes from some other call.
        tl_ulLastError = 0;
        const char* pszReason = dlerror();
        tl_sLoadErrorText = pszReason != nullptr ? pszReason : "";
        tl_sLoadErrorText += ForeignObjectNote(sPath);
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
    common::AdviseHugePages(pMemory, uBytes);
}

} // namespace velum::platform
