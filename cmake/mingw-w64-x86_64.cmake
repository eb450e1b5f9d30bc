# SPDX-License-Identifier: MIT
# Cross build for 64-bit Windows with Debian's mingw-w64; the tests run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(velum_mingw x86_64-w64-mingw32)
# The -posix compilers give std::thread and std::mutex, which GoogleTest uses.
set(CMAKE_C_COMPILER ${velum_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${velum_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${velum_mingw}-windres)

# Prefixes of libraries built for the target (CFITSIO) join the root path from the command
# line: -DVELUM_TARGET_PREFIXES=dir;dir.
set(CMAKE_FIND_ROOT_PATH /usr/${velum_mingw} ${VELUM_TARGET_PREFIXES})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELUM_TARGET_PREFIXES)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must not offer the build machine's own libraries; the roots above bring theirs.
set(velum_pc_dirs /usr/${velum_mingw}/lib/pkgconfig)
foreach(dir ${VELUM_TARGET_PREFIXES})
    list(APPEND velum_pc_dirs ${dir}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" velum_pc_dirs "${velum_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${velum_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

# Static libgcc, libstdc++ and winpthread: the binaries need no runtime DLL beside them.
foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-static")
endforeach()

# Debian installs the 64-bit loader outside PATH.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR AND EXISTS /usr/lib/wine/wine64)
    set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
