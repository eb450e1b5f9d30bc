// SPDX-License-Identifier: MIT
// The test scene: gradient, stars, noise and a corner marker.
#include "Scene.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace acquire {

namespace {

struct Star {
    double dRow; // position as a fraction of the rows
    double dCol; // and of the cols
    double dPeak;
};

// Placed off every axis of symmetry, so a flip or a swap of halves moves them visibly.
const Star kStars[] = {
    {0.28, 0.70, 30000.0}, {0.62, 0.24, 24000.0}, {0.80, 0.83, 36000.0},
    {0.15, 0.42, 18000.0}, {0.47, 0.56, 26000.0},
};

// Deterministic noise in [-48, 48], different for every pixel and frame.
int Noise(std::uint32_t r, std::uint32_t c, std::uint32_t frame) {
    std::uint32_t h = r * 0x9E3779B1u ^ c * 0x85EBCA77u ^ frame * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return static_cast<int>(h % 97u) - 48;
}

} // namespace

void MakeScene(unsigned short* pFrame, int dRows, int dCols, int dFrame) {
    // Pixel by pixel, with no frame-sized scratch array, so that a frame that fits in memory
    // can always be made.
    const long lRows = dRows;
    const long lCols = dCols;
    const double dRowSpan = std::max(1L, lRows - 1);
    const double dColSpan = std::max(1L, lCols - 1);

    struct Placed {
        double dRow;
        double dCol;
        double dPeak;
        long r0, r1, c0, c1; // the box beyond which the star adds nothing
    };
    const long lShort = std::min(lRows, lCols);
    const double dSigma = std::max(0.8, lShort / 100.0);
    const long lReach = static_cast<long>(std::ceil(4.0 * dSigma));
    const double dDrift = std::max(1.0, lCols / 256.0) * dFrame;
    std::vector<Placed> vStars;
    for (const Star& star : kStars) {
        const double dRow = star.dRow * (lRows - 1);
        const double dCol = star.dCol * (lCols - 1) + dDrift;
        vStars.push_back({dRow, dCol, star.dPeak, std::max(0L, static_cast<long>(dRow) - lReach),
                          std::min(lRows - 1, static_cast<long>(dRow) + lReach),
                          std::max(0L, static_cast<long>(dCol) - lReach),
                          std::min(lCols - 1, static_cast<long>(dCol) + lReach)});
    }

    // A square with a pennant along row 0: its shape shows flips and transposes alike.
    const long lSide = std::max(2L, lShort / 8);
    const long lPennantRows = std::max(1L, lSide / 3);

    for (long r = 0; r < lRows; ++r) {
        const long lMarkerEnd = r >= lSide ? 0 : (r < lPennantRows ? 2 * lSide : lSide);
        for (long c = 0; c < lCols; ++c) {
            double dValue = 3000.0 + 9000.0 * (r / dRowSpan) + 15000.0 * (c / dColSpan) +
                            Noise(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c),
                                  static_cast<std::uint32_t>(dFrame));
            for (const Placed& star : vStars) {
                if (r >= star.r0 && r <= star.r1 && c >= star.c0 && c <= star.c1) {
                    const double d2 =
                        (r - star.dRow) * (r - star.dRow) + (c - star.dCol) * (c - star.dCol);
                    dValue += star.dPeak * std::exp(-d2 / (2.0 * dSigma * dSigma));
                }
            }
            if (c < lMarkerEnd) {
                dValue = 60000.0;
            }
            pFrame[r * lCols + c] = static_cast<unsigned short>(std::clamp(dValue, 0.0, 65535.0));
        }
    }
}

} // namespace acquire
