// SPDX-License-Identifier: MIT
// A test scene in which a wrongly reordered image is easy to spot.
#pragma once

namespace acquire {

/// Fills pFrame (rows x cols pixels, row-major) with frame number dFrame of the scene: a
/// gradient rising toward the last row and column, a few stars that drift one step per
/// frame, faint noise that makes nearly every pixel differ from its neighbours, and a
/// flag-shaped marker in the corner of row 0 and column 0. The same arguments always
/// give the same pixels.
void MakeScene(unsigned short* pFrame, int dRows, int dCols, int dFrame);

} // namespace acquire
