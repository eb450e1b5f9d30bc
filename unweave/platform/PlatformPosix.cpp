// SPDX-License-Identifier: MIT
// POSIX implementation of the platform layer.
#include "Platform.h"

#include <dlfcn.h>

namespace velum::platform {

void CloseLibrary(LibraryHandle hLib) {
    if (hLib != nullptr) {
        dlclose(hLib);
    }
}

bool SetLibraryDirectory(const char* /*pszDirectory*/) { return true; }

} // namespace velum::platform
