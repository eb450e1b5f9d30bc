# SPDX-License-Identifier: MIT
# Cross build for another Linux processor with Debian's cross compilers (g++-TRIPLET); the
# programs run under qemu-user on the target's library root. Included by the toolchain file
# of each processor, which sets CMAKE_SYSTEM_PROCESSOR and velum_triplet.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${velum_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${velum_triplet}-g++)

# Prefixes of libraries built for the target (CFITSIO) join the root path from the command
# line: -DVELUM_TARGET_PREFIXES=dir;dir.
set(CMAKE_FIND_ROOT_PATH /usr/${velum_triplet} ${VELUM_TARGET_PREFIXES})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELUM_TARGET_PREFIXES)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must not offer the build machine's own libraries; the roots above bring theirs.
set(velum_pc_dirs /usr/${velum_triplet}/lib/pkgconfig)
foreach(dir ${VELUM_TARGET_PREFIXES})
    list(APPEND velum_pc_dirs ${dir}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" velum_pc_dirs "${velum_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${velum_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

# -L: the target's loader and libraries, where the programs' absolute paths find them.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(velum_qemu qemu-${CMAKE_SYSTEM_PROCESSOR} NO_CMAKE_FIND_ROOT_PATH)
    if(velum_qemu)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${velum_qemu} -L /usr/${velum_triplet})
    endif()
endif()
