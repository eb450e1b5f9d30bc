// SPDX-License-Identifier: MIT
// The 16-bit pixels that the crash, fault and back-end tests write and look for again.
#pragma once

#include <cstddef>
#include <vector>

namespace velum::test {

/// n pixels i * 7 + seed * 131 + 1 (mod 2^16): distinct from seed to seed.
inline std::vector<unsigned short> Ramp16(std::size_t n, unsigned long seed = 0) {
    std::vector<unsigned short> pixels(n);
    for (std::size_t i = 0; i < n; ++i) {
        pixels[i] = static_cast<unsigned short>(i * 7 + 1 + seed * 131);
    }
    return pixels;
}

/// Frame k of a cube of n-pixel frames.
inline std::vector<unsigned short> Frame(long k, std::size_t n) {
    return Ramp16(n, static_cast<unsigned long>(k));
}

} // namespace velum::test
