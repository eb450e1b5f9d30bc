// SPDX-License-Identifier: MIT
// Reading unsigned 16-bit pixels without CFITSIO's per-pixel scaling, where that is exact.
#include "FastRead16.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velum::detail {

namespace {

// StoresOffsetUnsigned16 tests for exactly this zero, so SetStoredScaling can restore it without
// reading the header again.
constexpr double UNSIGNED_ZERO_16 = 32768.0;

// The keyword's value, or fallback when the header does not have it.
bool KeywordOr(fitsfile* pFits, const char* pszKey, double fallback, double& value) {
    int status = 0;
    if (ffgkyd(pFits, pszKey, &value, nullptr, &status) == 0) {
        return true;
    }
    value = fallback;
    // Only a missing keyword falls back; any other failure, such as a value that is no number,
    // returns false and rules out the shortcut.
    return status == KEY_NO_EXIST;
}

} // namespace

bool StoresOffsetUnsigned16(fitsfile* pFits) {
    // Misses of the keyword lookups would otherwise stay on CFITSIO's message stack.
    ffpmrk();
    double zero = 0.0;
    double scale = 1.0;
    int status = 0;
    const bool offset = KeywordOr(pFits, "BZERO", 0.0, zero) &&
                        KeywordOr(pFits, "BSCALE", 1.0, scale) && zero == UNSIGNED_ZERO_16 &&
                        scale == 1.0 && fits_is_compressed_image(pFits, &status) == 0 &&
                        status == 0;
    ffcmrk();
    return offset;
}

void ApplyUnsignedOffset16Scalar(unsigned short* pPixels, LONGLONG lCount) {
    for (LONGLONG i = 0; i < lCount; ++i) {
        // Flipping the top bit equals adding 32768 modulo 65536: stored -32768 (0x8000) becomes 0,
        // 0 becomes 32768, and 32767 (0x7FFF) becomes 65535.
        pPixels[i] = static_cast<unsigned short>(pPixels[i] ^ 0x8000U);
    }
}

void ApplyUnsignedOffset16(unsigned short* pPixels, LONGLONG lCount) {
    LONGLONG i = 0;
#if defined(__SSE2__)
    const __m128i top = _mm_set1_epi16(static_cast<short>(0x8000));
    // Four registers of eight pixels a round, loaded unaligned, so pPixels needs no 16-byte
    // alignment. For 45 pixels this loop takes 32, the next 8 and the scalar tail 5.
    for (; i + 32 <= lCount; i += 32) {
        auto* p = reinterpret_cast<__m128i*>(pPixels + i);
        const __m128i a = _mm_loadu_si128(p);
        const __m128i b = _mm_loadu_si128(p + 1);
        const __m128i c = _mm_loadu_si128(p + 2);
        const __m128i d = _mm_loadu_si128(p + 3);
        _mm_storeu_si128(p, _mm_xor_si128(a, top));
        _mm_storeu_si128(p + 1, _mm_xor_si128(b, top));
        _mm_storeu_si128(p + 2, _mm_xor_si128(c, top));
        _mm_storeu_si128(p + 3, _mm_xor_si128(d, top));
    }
    for (; i + 8 <= lCount; i += 8) {
        auto* p = reinterpret_cast<__m128i*>(pPixels + i);
        _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), top));
    }
#endif
    // Without SSE2, i is still 0 and this call converts the whole buffer.
    ApplyUnsignedOffset16Scalar(pPixels + i, lCount - i);
}

int SetStoredScaling(fitsfile* pFits, bool bRaw, int* pStatus) {
    // ffpscl changes the scaling CFITSIO applies in memory, not the BZERO and BSCALE keywords. It
    // does nothing when *pStatus is already an error, so a restore after a failed read needs a
    // fresh status.
    return ffpscl(pFits, 1.0, bRaw ? 0.0 : UNSIGNED_ZERO_16, pStatus);
}

} // namespace velum::detail
