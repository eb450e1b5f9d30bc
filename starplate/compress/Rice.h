// SPDX-License-Identifier: MIT
// Rice coding of one tile of unsigned pixels, as the tiled image convention stores it
// (RICE_1): the first pixel raw, then blocks of first differences, each block with its own
// split of bits between a unary and a binary part. Caller-owned buffers only: a call
// allocates nothing, so a tile per call costs no more than its own bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velum::detail {

/// What a coding call ended with; RiceStatusText gives the short text.
enum class RiceStatus : int {
    Ok = 0,
    BadBlockSize,  ///< the block size is below 1 or above kRiceMaxBlockSize
    NullBuffer,    ///< a pointer is null while its count is not 0
    OutputFull,    ///< the encoded tile does not fit the output's capacity
    InputEnds,     ///< the compressed bytes end before the tile's last pixel
    BadBlockCode,  ///< a block opens with a split that the pixel size cannot have
    BadDifference, ///< a difference lies beyond what a pixel of that size can hold
};

/// A call's status and the bytes it wrote (encoding) or read (decoding), valid for Ok.
struct RiceResult {
    RiceStatus eStatus;
    std::size_t nBytes;
};

/// The block size that the convention defaults to and that fpack writes.
constexpr int kRiceBlockSize = 32;
/// The largest block size accepted; a header may name any.
constexpr int kRiceMaxBlockSize = 1024;

/// A short English text for a status, e.g. "compressed tile ends early".
const char* RiceStatusText(RiceStatus eStatus);

/// Whether the coder may use the processor's bit instructions where it has them (x86-64 BMI2
/// and LZCNT; on by default). Off, the portable code runs everywhere: the same bytes, for
/// tests to compare.
void SetRiceBitInstructions(bool bOn);

/// Bytes that always hold the encoding of nPixels pixels of dBytesPerPixel (1, 2 or 4)
/// bytes in blocks of dBlockSize; 0 for a pixel size or block size out of range.
std::size_t RiceEncodeBound(std::size_t nPixels, int dBytesPerPixel,
                            int dBlockSize = kRiceBlockSize);

/// Encodes nPixels pixels into pOut, at most nCapacity bytes. 16- and 32-bit pixels are
/// stored with the unsigned offset subtracted (the signed integers that FITS keeps, with
/// BZERO 32768 or 2147483648); 8-bit pixels are stored as they are. No pixels give 0 bytes.
/// On OutputFull the bytes up to nCapacity are written and meaningless.
RiceResult RiceEncode(const std::uint8_t* pPixels, std::size_t nPixels, unsigned char* pOut,
                      std::size_t nCapacity, int dBlockSize = kRiceBlockSize);
/// @copydoc RiceEncode(const std::uint8_t*, std::size_t, unsigned char*, std::size_t, int)
RiceResult RiceEncode(const std::uint16_t* pPixels, std::size_t nPixels, unsigned char* pOut,
                      std::size_t nCapacity, int dBlockSize = kRiceBlockSize);
/// @copydoc RiceEncode(const std::uint8_t*, std::size_t, unsigned char*, std::size_t, int)
RiceResult RiceEncode(const std::uint32_t* pPixels, std::size_t nPixels, unsigned char* pOut,
                      std::size_t nCapacity, int dBlockSize = kRiceBlockSize);

/// Decodes nPixels pixels from the nBytes bytes at pIn into pPixels, the unsigned offset
/// added back. Reads no byte beyond pIn + nBytes and writes no pixel beyond pPixels +
/// nPixels, whatever the bytes hold; bytes after the tile's last pixel are left unread. On
/// an error the pixels are partly written and meaningless.
RiceResult RiceDecode(const unsigned char* pIn, std::size_t nBytes, std::uint8_t* pPixels,
                      std::size_t nPixels, int dBlockSize = kRiceBlockSize);
/// @copydoc RiceDecode(const unsigned char*, std::size_t, std::uint8_t*, std::size_t, int)
RiceResult RiceDecode(const unsigned char* pIn, std::size_t nBytes, std::uint16_t* pPixels,
                      std::size_t nPixels, int dBlockSize = kRiceBlockSize);
/// @copydoc RiceDecode(const unsigned char*, std::size_t, std::uint8_t*, std::size_t, int)
RiceResult RiceDecode(const unsigned char* pIn, std::size_t nBytes, std::uint32_t* pPixels,
                      std::size_t nPixels, int dBlockSize = kRiceBlockSize);

} // namespace velum::detail
