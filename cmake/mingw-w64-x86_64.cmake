# SPDX-License-Identifier: MIT
# Cross build for 64-bit Windows with Debian's mingw-w64; the tests run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(velum_mingw x86_64-w64-mingw32)
# The -posix compilers give std::thread and std::mutex, which GoogleTest uses.
set(CMAKE_C_COMPILER ${velum_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${velum_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${velum_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${velum_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static libgcc, libstdc++ and winpthread: the binaries need no runtime DLL beside them.
foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-static")
endforeach()

# Debian installs the 64-bit loader outside PATH.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR AND EXISTS /usr/lib/wine/wine64)
    set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
