# SPDX-License-Identifier: MIT
# Cross build for 64-bit big-endian Linux (s390x); the tests run under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(velum_triplet s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
