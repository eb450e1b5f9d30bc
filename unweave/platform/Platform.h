// SPDX-License-Identifier: MIT
// The only place where CUnweave meets the operating system: loader, directory listing, memory.
#pragma once

#include <cstddef>
#include <string>
#include <vector>
#include <velum/CUnweave.h>

namespace velum::platform {

/// The directory search pattern for plug-in libraries in sDirectory.
std::string LibraryPattern(const std::string& sDirectory);

/// Appends the names (no directory part) of the entries matching sPattern, "." and ".."
/// skipped, in the file system's order. Returns false, appending nothing, when the search
/// cannot start or nothing matches; LastError() then tells why.
bool ListLibraries(const std::string& sPattern, std::vector<std::string>& vNames);

/// Makes pszDirectory the process's plug-in library directory; null restores the default.
bool SetLibraryDirectory(const char* pszDirectory);

/// Loads the library sFilename of sDirectory; null on failure (LastError, LoadErrorText).
LibraryHandle OpenLibrary(const std::string& sDirectory, const std::string& sFilename);

/// The address of an export of hLib, or null.
void* FindSymbol(LibraryHandle hLib, const char* pszName);

/// Unloads a library; null is accepted.
void CloseLibrary(LibraryHandle hLib);

/// The platform's error code of this thread's last failed call of this layer.
unsigned long LastError();

/// The loader's own words about this thread's last failed OpenLibrary, "" when it has none.
std::string LoadErrorText();

/// A hint that the fresh range [pMemory, pMemory + uBytes), about to be written
/// through once, is better backed by large pages; it may do nothing, and nothing can fail.
void AdviseHugePages(void* pMemory, std::size_t uBytes);

} // namespace velum::platform
