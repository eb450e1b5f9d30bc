// SPDX-License-Identifier: MIT
// The frames that the writing children and the tests that check them agree on.
#pragma once

#include <cstddef>
#include <vector>

namespace velum::test {

/// Frame k of n pixels: every pixel differs from its neighbours and from frame to frame.
inline std::vector<unsigned short> PatternFrame(long k, std::size_t n) {
    std::vector<unsigned short> pixels(n);
    for (std::size_t i = 0; i < n; ++i) {
        pixels[i] = static_cast<unsigned short>(i * 7 + static_cast<std::size_t>(k) * 131 + 1);
    }
    return pixels;
}

} // namespace velum::test
