// SPDX-License-Identifier: MIT
// The 32-bit 1's complement sums that CHECKSUM and DATASUM are made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fitsio.h>

namespace velum::detail {

/// The sum that stands for -0: bytes whose sum it is are never all zero.
constexpr std::uint32_t MINUS_ZERO = 0xFFFFFFFFU;

/// 32-bit 1's complement arithmetic. A sum is 0 only for bytes that are all zero; otherwise it
/// lies in [1, 0xFFFFFFFF], the latter being -0.
std::uint32_t OnesAdd(std::uint32_t a, std::uint32_t b);
/// a less b; taking off 0 leaves a as it is.
std::uint32_t OnesSub(std::uint32_t a, std::uint32_t b);
/// The sum of bytes whose first one lies uOffset bytes past a 4-byte boundary, from their sum
/// taken as if it lay on one: a shift by whole bytes is a rotation.
std::uint32_t Realign(std::uint32_t uSum, LONGLONG uOffset);
/// The sum of n bytes as big-endian 32-bit words, the first at a 4-byte boundary.
std::uint32_t SumBytes(const unsigned char* p, std::size_t n);
/// CHECKSUM's 16 characters (and a terminating zero) for a header and data unit whose sum is
/// uSum: its complement in the ASCII encoding of the FITS checksum convention, as ffesum makes
/// it with its complement flag set.
void EncodeChecksum(std::uint32_t uSum, char (&szOut)[17]);
/// The sum of n pixels as the file stores them (big-endian, less the unsigned offset), the first
/// at a 4-byte boundary: 16-bit for uWidth 2, 32-bit for 4.
std::uint32_t SumStoredPixels(const void* p, std::size_t n, int uWidth);

} // namespace velum::detail
