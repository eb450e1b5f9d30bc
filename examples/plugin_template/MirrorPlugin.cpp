// SPDX-License-Identifier: MIT
// Example plug-in with two custom algorithms: mirror each row, mirror the row order.
#include <algorithm>
#include <cstdio>
#include <velum/UnweavePlugin.h>

namespace {

const char* const kNames[] = {"Mirror columns", "Mirror rows"};
const int kCount = sizeof kNames / sizeof kNames[0];

// CUnweave asks for the reason right after the failure, on the same thread.
thread_local char t_szError[VELUM_PLUGIN_TEXT_SIZE] = "";

int Fail(const char* pszWhat, int value) {
    std::snprintf(t_szError, sizeof t_szError, "%s (%d)", pszWhat, value);
    return 0;
}

} // namespace

// A value other than 0 marks this library as a plug-in.
int32_t IS_CUSTOM_ALGORITHM = 1;

int GetCustomCount(void) {
    return kCount;
}

int GetCustomName(int index, char* pszName, int size) {
    if (index < 0 || index >= kCount) {
        return 0;
    }
    std::snprintf(pszName, static_cast<size_t>(size), "%s", kNames[index]);
    return 1;
}

int RunCustomAlg(void* pData, int rows, int cols, int index, int /*arg*/) {
    if (index < 0 || index >= kCount) {
        return Fail("Mirror plug-in has no algorithm", index);
    }
    if (pData == nullptr || rows <= 0 || cols <= 0) {
        return Fail("Mirror plug-in needs a non-empty image, rows", rows);
    }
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
