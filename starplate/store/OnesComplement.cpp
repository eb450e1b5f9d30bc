// SPDX-License-Identifier: MIT
#include "store/OnesComplement.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velum::detail {

namespace {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool LITTLE = false;
#else
constexpr bool LITTLE = true;
#endif

std::uint32_t Fold(std::uint64_t s) {
    while ((s >> 32) != 0) {
        s = (s & 0xFFFFFFFFU) + (s >> 32);
    }
    return static_cast<std::uint32_t>(s);
}

std::uint32_t RotateLeft(std::uint32_t v, unsigned bits) {
    bits &= 31U;
    return bits == 0 ? v : (v << bits) | (v >> (32U - bits));
}

// Byte lane j of a word is worth 2^(8 (3 - j)).
std::uint32_t FromLanes(const std::uint64_t (&lanes)[4]) {
    std::uint32_t sum = 0;
    for (unsigned j = 0; j < 4; ++j) {
        sum = OnesAdd(sum, RotateLeft(Fold(lanes[j]), 8U * (3U - j)));
    }
    return sum;
}

void AddBytesPlain(const unsigned char* p, std::size_t n, std::uint64_t (&lanes)[4]) {
    for (std::size_t i = 0; i < n; ++i) {
        lanes[i % 4] += p[i];
    }
}

#if defined(__SSE2__)
// 16 bytes a step: even bytes (lanes 0 and 2) and odd bytes (1 and 3) in 16-bit counters, which
// hold 257 steps of 255; they are emptied every 256.
void AddBytesWide(const unsigned char* p, std::size_t blocks, std::uint64_t (&lanes)[4]) {
    const __m128i low = _mm_set1_epi16(0x00FF);
    while (blocks > 0) {
        const std::size_t steps = std::min<std::size_t>(blocks, 256);
        __m128i even = _mm_setzero_si128();
        __m128i odd = _mm_setzero_si128();
        for (std::size_t k = 0; k < steps; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            even = _mm_add_epi16(even, _mm_and_si128(v, low));
            odd = _mm_add_epi16(odd, _mm_srli_epi16(v, 8));
        }
        alignas(16) std::uint16_t e[8];
        alignas(16) std::uint16_t o[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(e), even);
        _mm_store_si128(reinterpret_cast<__m128i*>(o), odd);
        for (int i = 0; i < 8; i += 2) {
            lanes[0] += e[i];
            lanes[2] += e[i + 1];
            lanes[1] += o[i];
            lanes[3] += o[i + 1];
        }
        p += 16 * steps;
        blocks -= steps;
    }
}
#endif

// Stored 16-bit pixels: value ^ 0x8000, the first of each pair the high half of its word.
// value ^ 0x8000 is the value read as signed plus 32768, which lets madd do the adding.
std::uint32_t Sum16(const std::uint16_t* p, std::size_t n) {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i evens = _mm_set1_epi32(1);
    const __m128i odds = _mm_set1_epi32(1 << 16);
    // Signed 32-bit counters that move by at most 32768 a step.
    constexpr std::size_t STEPS = 16384;
    while (i + 8 <= n) {
        const std::size_t steps = std::min<std::size_t>((n - i) / 8, STEPS);
        __m128i h = _mm_setzero_si128();
        __m128i l = _mm_setzero_si128();
        for (std::size_t k = 0; k < steps; ++k, i += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            // Native order: the pixel of even index is the low half of each 32-bit lane.
            h = _mm_add_epi32(h, _mm_madd_epi16(v, evens));
            l = _mm_add_epi32(l, _mm_madd_epi16(v, odds));
        }
        alignas(16) std::int32_t hs[4];
        alignas(16) std::int32_t ls[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(hs), h);
        _mm_store_si128(reinterpret_cast<__m128i*>(ls), l);
        const auto offset = static_cast<std::int64_t>(steps) * 32768;
        for (int k = 0; k < 4; ++k) {
            high += static_cast<std::uint64_t>(hs[k] + offset);
            low += static_cast<std::uint64_t>(ls[k] + offset);
        }
    }
#endif
    for (; i < n; ++i) {
        const std::uint64_t s = static_cast<std::uint16_t>(p[i] ^ 0x8000U);
        if (i % 2 == 0) {
            high += s;
        } else {
            low += s;
        }
    }
    return OnesAdd(RotateLeft(Fold(high), 16), Fold(low));
}

std::uint32_t Sum32(const std::uint32_t* p, std::size_t n) {
    std::uint64_t sum = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i top = _mm_set1_epi32(static_cast<int>(0x80000000U));
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4) {
        const __m128i v =
            _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), top);
        acc = _mm_add_epi64(
            acc, _mm_add_epi64(_mm_unpacklo_epi32(v, zero), _mm_unpackhi_epi32(v, zero)));
    }
    alignas(16) std::uint64_t parts[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(parts), acc);
    // Each part took at most 2^33 a step: far from the 64-bit limit for any image.
    sum = Fold(parts[0]) + static_cast<std::uint64_t>(Fold(parts[1]));
#endif
    for (; i < n; ++i) {
        sum += p[i] ^ 0x80000000U;
    }
    return Fold(sum);
}

} // namespace

std::uint32_t OnesAdd(std::uint32_t a, std::uint32_t b) {
    return Fold(static_cast<std::uint64_t>(a) + b);
}

std::uint32_t OnesSub(std::uint32_t a, std::uint32_t b) {
    return b == 0 ? a : OnesAdd(a, ~b);
}

std::uint32_t Realign(std::uint32_t uSum, LONGLONG uOffset) {
    // A byte moved on by one is worth 2^-8 of what it was: a rotation to the right.
    const auto bytes = static_cast<unsigned>(((uOffset % 4) + 4) % 4);
    return RotateLeft(uSum, 32U - 8U * bytes);
}

std::uint32_t SumBytes(const unsigned char* p, std::size_t n) {
    std::uint64_t lanes[4] = {0, 0, 0, 0};
    std::size_t done = 0;
#if defined(__SSE2__)
    if (LITTLE) {
        AddBytesWide(p, n / 16, lanes);
        done = n / 16 * 16;
    }
#endif
    AddBytesPlain(p + done, n - done, lanes);
    return FromLanes(lanes);
}

std::uint32_t SumStoredPixels(const void* p, std::size_t n, int uWidth) {
    return uWidth == 2 ? Sum16(static_cast<const std::uint16_t*>(p), n)
                       : Sum32(static_cast<const std::uint32_t*>(p), n);
}

void EncodeChecksum(std::uint32_t uSum, char (&szOut)[17]) {
    // Punctuation between the digits and the letters is never used.
    const auto excluded = [](int c) {
        return (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60);
    };
    const std::uint32_t value = 0xFFFFFFFFU - uSum;
    char asc[16];
    for (int i = 0; i < 4; ++i) {
        const int byte = static_cast<int>((value >> (24 - 8 * i)) & 0xFFU);
        int ch[4] = {byte / 4 + 0x30 + byte % 4, byte / 4 + 0x30, byte / 4 + 0x30, byte / 4 + 0x30};
        // Each pair moves apart until neither is excluded: the order in which the convention
        // tests the pairs and the characters cannot change where they stop.
        for (int j = 0; j < 4; j += 2) {
            while (excluded(ch[j]) || excluded(ch[j + 1])) {
                ++ch[j];
                --ch[j + 1];
            }
        }
        for (int j = 0; j < 4; ++j) {
            asc[4 * j + i] = static_cast<char>(ch[j]);
        }
    }
    // Turned one place to the right.
    for (int i = 0; i < 16; ++i) {
        szOut[i] = asc[(i + 15) % 16];
    }
    szOut[16] = '\0';
}

} // namespace velum::detail
