// SPDX-License-Identifier: MIT
// 8-bit PNG previews of 16-bit frames.
#pragma once

#include <string>

namespace acquire {

/// Writes the rows x cols frame as an 8-bit grey PNG, row 0 at the bottom as FITS viewers
/// draw it. The grey scale stretches from the 1st to the 97th percentile of the frame's
/// values: the gradient fills the scale, and the marker and the stars show white. Throws std::runtime_error when the
/// file cannot be written.
void WritePreview(const std::string& sPath, const unsigned short* pFrame, int dRows, int dCols);

} // namespace acquire
