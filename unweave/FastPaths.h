// SPDX-License-Identifier: MIT
// The fast paths of the built-in reorderings: their switch, the SSE2 helpers of their vector
// loops and the copy back; internal, never installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// SSE2 is part of every x86-64 processor, so these loops need no run-time check.
#if defined(__SSE2__) || defined(_M_X64)
#define VELUM_UNWEAVE_SSE2 1
#include <emmintrin.h>
#else
#define VELUM_UNWEAVE_SSE2 0
#endif

namespace velum::unweave_detail {

using Index = std::ptrdiff_t;

/// Whether RunAlg takes its fast paths: the vector loops, the large-page hint for the scratch
/// buffer and the streaming copy back. Off, every pixel goes through the portable loops and
/// the copy back is a plain memcpy. On by default; the tests and benchmarks run both.
bool FastPaths();
void SetFastPaths(bool bOn);

/// Scratch buffers from this size up are worth the large-page hint: below two huge pages a
/// buffer holds at most one whole huge page, often none.
constexpr std::size_t kHugePageMinBytes = std::size_t{4} << 20;

/// From this size the image and its scratch buffer together overflow a last-level cache of
/// usual size (32 MiB here): the copy back then finds neither in cache, and bypassing the
/// caches saves reading each destination line before it is overwritten.
constexpr std::size_t kStreamMinBytes = std::size_t{24} << 20;

#if VELUM_UNWEAVE_SSE2
namespace sse2 {

inline __m128i Load(const unsigned short* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void Store(unsigned short* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

/// The even and the odd lanes of the sixteen lanes a, b, each kept in order.
inline void Deinterleave2(__m128i a, __m128i b, __m128i& even, __m128i& odd) {
    // Each round of unpacking halves the distance between lanes of the same stream.
    const __m128i t0 = _mm_unpacklo_epi16(a, b);
    const __m128i t1 = _mm_unpackhi_epi16(a, b);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1);
    const __m128i u1 = _mm_unpackhi_epi16(t0, t1);
    even = _mm_unpacklo_epi16(u0, u1);
    odd = _mm_unpackhi_epi16(u0, u1);
}

/// The 32 lanes from p dealt out to four streams: lane 4i + q goes to lane i of s[q].
inline void LoadDeinterleave4(const unsigned short* p, __m128i s[4]) {
    const __m128i v0 = Load(p);
    const __m128i v1 = Load(p + 8);
    const __m128i v2 = Load(p + 16);
    const __m128i v3 = Load(p + 24);
    const __m128i t0 = _mm_unpacklo_epi16(v0, v1);
    const __m128i t1 = _mm_unpackhi_epi16(v0, v1);
    const __m128i t2 = _mm_unpacklo_epi16(v2, v3);
    const __m128i t3 = _mm_unpackhi_epi16(v2, v3);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1);
    const __m128i u1 = _mm_unpackhi_epi16(t0, t1);
    const __m128i u2 = _mm_unpacklo_epi16(t2, t3);
    const __m128i u3 = _mm_unpackhi_epi16(t2, t3);
    s[0] = _mm_unpacklo_epi64(u0, u2);
    s[1] = _mm_unpackhi_epi64(u0, u2);
    s[2] = _mm_unpacklo_epi64(u1, u3);
    s[3] = _mm_unpackhi_epi64(u1, u3);
}

/// The eight lanes in reverse order.
inline __m128i Reverse(__m128i v) {
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
    v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
    return _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
}

/// Transposes the 8 x 8 matrix whose row i is r[i]: afterwards lane j of r[i] holds what lane
/// i of r[j] held.
inline void Transpose8x8(__m128i r[8]) {
    const __m128i t0 = _mm_unpacklo_epi16(r[0], r[1]);
    const __m128i t1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i t2 = _mm_unpacklo_epi16(r[2], r[3]);
    const __m128i t3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i t4 = _mm_unpacklo_epi16(r[4], r[5]);
    const __m128i t5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i t6 = _mm_unpacklo_epi16(r[6], r[7]);
    const __m128i t7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i u0 = _mm_unpacklo_epi32(t0, t2);
    const __m128i u1 = _mm_unpackhi_epi32(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi32(t1, t3);
    const __m128i u3 = _mm_unpackhi_epi32(t1, t3);
    const __m128i u4 = _mm_unpacklo_epi32(t4, t6);
    const __m128i u5 = _mm_unpackhi_epi32(t4, t6);
    const __m128i u6 = _mm_unpacklo_epi32(t5, t7);
    const __m128i u7 = _mm_unpackhi_epi32(t5, t7);
    r[0] = _mm_unpacklo_epi64(u0, u4);
    r[1] = _mm_unpackhi_epi64(u0, u4);
    r[2] = _mm_unpacklo_epi64(u1, u5);
    r[3] = _mm_unpackhi_epi64(u1, u5);
    r[4] = _mm_unpacklo_epi64(u2, u6);
    r[5] = _mm_unpackhi_epi64(u2, u6);
    r[6] = _mm_unpacklo_epi64(u3, u7);
    r[7] = _mm_unpackhi_epi64(u3, u7);
}

/// memcpy of uBytes with stores that go around the caches.
inline void StreamCopy(void* pDst, const void* pSrc, std::size_t uBytes) {
    auto* d = static_cast<unsigned char*>(pDst);
    const auto* s = static_cast<const unsigned char*>(pSrc);
    const std::size_t head = (16 - (reinterpret_cast<std::uintptr_t>(d) & 15)) & 15;
    if (head >= uBytes) {
        std::memcpy(d, s, uBytes);
        return;
    }
    std::memcpy(d, s, head);
    d += head;
    s += head;
    uBytes -= head;
    for (; uBytes >= 64; uBytes -= 64, d += 64, s += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
    }
    // Streaming stores are weakly ordered: make them visible before the caller reads.
    _mm_sfence();
    std::memcpy(d, s, uBytes);
}

} // namespace sse2
#endif

/// The one block copy of a finished image from the scratch buffer over the caller's buffer.
inline void CopyBack(unsigned short* pData, const unsigned short* pScratch, int dRows, int dCols) {
    const std::size_t uBytes =
        static_cast<std::size_t>(dRows) * static_cast<std::size_t>(dCols) * sizeof(unsigned short);
#if VELUM_UNWEAVE_SSE2
    if (uBytes > kStreamMinBytes && FastPaths()) {
        sse2::StreamCopy(pData, pScratch, uBytes);
        return;
    }
#endif
    std::memcpy(pData, pScratch, uBytes);
}

} // namespace velum::unweave_detail
