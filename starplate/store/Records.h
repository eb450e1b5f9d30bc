// SPDX-License-Identifier: MIT
// The two sizes a FITS file is counted in.
#pragma once

#include <fitsio.h>

namespace velum::detail {

/// A header record (a keyword's card), in bytes.
constexpr LONGLONG CARD = 80;
/// A block: headers and data units start and end on whole blocks.
constexpr LONGLONG BLOCK = 2880;

/// lBytes rounded up to whole blocks.
inline LONGLONG WholeBlocks(LONGLONG lBytes) {
    return (lBytes + BLOCK - 1) / BLOCK * BLOCK;
}

} // namespace velum::detail
