// SPDX-License-Identifier: MIT
// Example plug-in with two custom algorithms: mirror each row, mirror the row order.
//
// To start a plug-in of your own, copy this folder, rename the target in CMakeLists.txt and
// replace the names and the two loops below. CUnweave finds the library by the marker
// IS_CUSTOM_ALGORITHM, learns the count and the names once, and from then on calls
// RunCustomAlg for every frame; a client addresses algorithm index i as id 8 + i.
#include <algorithm>
#include <cstdio>
#include <velum/UnweavePlugin.h>

namespace {

// Index i of this table is the index CUnweave passes; the client sees it as id 8 + i.
const char* const kNames[] = {"Mirror columns", "Mirror rows"};
const int kCount = sizeof kNames / sizeof kNames[0];

// CUnweave asks for the reason right after the failure, on the same thread.
thread_local char t_szError[VELUM_PLUGIN_TEXT_SIZE] = "";

// snprintf truncates to the buffer and always terminates it: at most 99 characters.
int Fail(const char* pszWhat, int value) {
    std::snprintf(t_szError, sizeof t_szError, "%s (%d)", pszWhat, value);
    return 0;
}

} // namespace

// A value other than 0 marks this library as a plug-in; libraries without it are unloaded.
int32_t IS_CUSTOM_ALGORITHM = 1;

int GetCustomCount(void) {
    return kCount;
}

int GetCustomName(int index, char* pszName, int size) {
    // The buffer arrives zeroed, so an index left unanswered reads as an empty name.
    if (index < 0 || index >= kCount) {
        return 0;
    }
    std::snprintf(pszName, static_cast<size_t>(size), "%s", kNames[index]);
    return 1;
}

int RunCustomAlg(void* pData, int rows, int cols, int index, int /*arg*/) {
    // Any id of 8 or more reaches this function, also one past the last algorithm.
    if (index < 0 || index >= kCount) {
        return Fail("Mirror plug-in has no algorithm", index);
    }
    if (pData == nullptr) {
        return Fail("Mirror plug-in got no pixel buffer for algorithm", index);
    }
    if (rows <= 0) {
        return Fail("Mirror plug-in needs at least one row, not", rows);
    }
    if (cols <= 0) {
        return Fail("Mirror plug-in needs at least one column, not", cols);
    }
    // The pixels are rows x cols unsigned 16-bit values in row-major order, reordered in place.
    auto* pPixels = static_cast<unsigned short*>(pData);
    if (index == 0) {
        for (int r = 0; r < rows; ++r) {
            std::reverse(pPixels + static_cast<long>(r) * cols,
                         pPixels + static_cast<long>(r + 1) * cols);
        }
    } else {
        for (int top = 0, bottom = rows - 1; top < bottom; ++top, --bottom) {
            std::swap_ranges(pPixels + static_cast<long>(top) * cols,
                             pPixels + static_cast<long>(top + 1) * cols,
                             pPixels + static_cast<long>(bottom) * cols);
        }
    }
    return 1;
}

int GetErrorMsg(char* pszMessage, int size) {
    std::snprintf(pszMessage, static_cast<size_t>(size), "%s", t_szError);
    return 1;
}
