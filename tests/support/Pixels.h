// SPDX-License-Identifier: MIT
// The two pixel types of the frame and rectangle operations, for typed tests, and a pattern of
// distinct values to fill images with.
#pragma once

#include <cstddef>
#include <fitsio.h>
#include <vector>
#include <velum/CStarPlate.h>

namespace velum::test {

struct Pixels16 {
    using Pixel = unsigned short;
    static constexpr int kBpp = CStarPlate::BPP16;
    static constexpr int kImgType = USHORT_IMG;
    static constexpr int kDataType = TUSHORT;
};
struct Pixels32 {
    using Pixel = unsigned int;
    static constexpr int kBpp = CStarPlate::BPP32;
    static constexpr int kImgType = ULONG_IMG;
    static constexpr int kDataType = TUINT;
};

/// Distinct, wide-ranging values: 32-bit pixels go far beyond 16 bits.
template <typename T> std::vector<T> Pattern(long count, unsigned long seed) {
    std::vector<T> out(static_cast<std::size_t>(count));
    for (long k = 0; k < count; ++k) {
        out[static_cast<std::size_t>(k)] =
            static_cast<T>(static_cast<unsigned long>(k) * 2654435761UL + seed);
    }
    return out;
}

} // namespace velum::test
