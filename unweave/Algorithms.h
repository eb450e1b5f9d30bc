// SPDX-License-Identifier: MIT
// Helpers shared by the built-in reorderings; internal, never installed.
#pragma once

#include <cstddef>
#include <cstring>

namespace velum::detail {

using Index = std::ptrdiff_t;

/// The one block copy of a finished image from the scratch buffer over the caller's buffer.
inline void CopyBack(unsigned short* pData, const unsigned short* pScratch, int dRows, int dCols) {
    std::memcpy(pData, pScratch,
                static_cast<std::size_t>(dRows) * static_cast<std::size_t>(dCols) *
                    sizeof(unsigned short));
}

} // namespace velum::detail
