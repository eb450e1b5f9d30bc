// SPDX-License-Identifier: MIT
// The only place where CUnweave meets the operating system's loader and directory listing.
#pragma once

#include <velum/CUnweave.h>

#include <string>
#include <vector>

namespace velum::platform {

/// The directory search pattern for plug-in libraries in sDirectory.
std::string LibraryPattern(const std::string& sDirectory);

/// Appends the names of the entries matching sPattern ("." and ".." skipped), sorted by
/// name. Returns false when the search cannot start; LastError() then tells why.
bool ListLibraries(const std::string& sPattern, std::vector<std::string>& vNames);

/// Makes sDirectory the process's plug-in library directory; null restores the default.
bool SetLibraryDirectory(const char* pszDirectory);

/// Loads sFilename from the directory last set; null on failure (LastError, LoadErrorText).
LibraryHandle OpenLibrary(const std::string& sDirectory, const std::string& sFilename);

/// The address of an export, or null.
void* FindSymbol(LibraryHandle hLib, const char* pszName);

/// Unloads a library; null is accepted.
void CloseLibrary(LibraryHandle hLib);

/// The platform's error code of the last failed call.
unsigned long LastError();

/// Extra words of the loader about the last failed OpenLibrary ("" when it has none).
std::string LoadErrorText();

} // namespace velum::platform
