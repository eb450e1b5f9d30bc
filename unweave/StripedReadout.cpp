// SPDX-License-Identifier: MIT
// The striped readouts: the multi-channel reorderings of particular detector types, each channel
// a stripe of the image.
#include "FastPaths.h"

#include <velum/CUnweave.h>

namespace velum {

namespace {

using unweave_detail::CopyBack;
using unweave_detail::Index;

// "ERR" in ASCII: a channel count that was never supplied.
constexpr int kChannelsUnknown = 0x455252;

// Both readouts lay a row, or a half row pair, out as a matrix of column steps by channels;
// the image holds its transpose. The vector loops move whole 8 x 8 blocks of it through
// registers, the portable loops the rest; without SSE2 the vector loops are given no steps.

#if VELUM_UNWEAVE_SSE2
using namespace unweave_detail::sse2;

// One row: sample k * channels + c goes to c * width + k, for the first w8 column steps and
// the first c8 channels (both multiples of 8).
void HawaiiRowBlocks(const unsigned short* pSrc, unsigned short* pRow, Index channels, Index width,
                     Index w8, Index c8) {
    for (Index k = 0; k < w8; k += 8) {
        for (Index c = 0; c < c8; c += 8) {
            __m128i r[8];
            for (int i = 0; i < 8; ++i) {
                r[i] = Load(pSrc + (k + i) * channels + c);
            }
            Transpose8x8(r);
            for (int i = 0; i < 8; ++i) {
                Store(pRow + (c + i) * width + k, r[i]);
            }
        }
    }
}

// One row pair: of the 16 samples of column step k, sample m goes to pTop and sample 8 + m to
// pBottom, each at column (7 - m) * width + k; for the first w8 column steps.
void STA1600PairBlocks(const unsigned short* pSrc, unsigned short* pTop, unsigned short* pBottom,
                       Index width, Index w8) {
    for (Index k = 0; k < w8; k += 8) {
        for (Index half = 0; half < 2; ++half) {
            unsigned short* pDst = half == 0 ? pTop : pBottom;
            __m128i r[8];
            for (int i = 0; i < 8; ++i) {
                r[i] = Load(pSrc + 16 * (k + i) + 8 * half);
            }
            Transpose8x8(r);
            for (int m = 0; m < 8; ++m) {
                Store(pDst + (7 - m) * width + k, r[m]);
            }
        }
    }
}
#else
void HawaiiRowBlocks(const unsigned short*, unsigned short*, Index, Index, Index, Index) {}
void STA1600PairBlocks(const unsigned short*, unsigned short*, unsigned short*, Index, Index) {}
#endif

// How many column steps the vector loops take: whole blocks of eight, none without them.
Index VectorSteps(Index width, bool bVector) {
    return VELUM_UNWEAVE_SSE2 && bVector ? width - width % 8 : 0;
}

} // namespace

void CUnweave::HawaiiRG(unsigned short* pData, int dRows, int dCols, int dChannels) {
    if (dCols % 2 != 0) {
        ThrowException("HawaiiRG", "Number of COLS must be EVEN for DEINTERLACE_HAWAII_RG.");
    }
    if (dChannels == 1) {
        return;
    }
    if (dChannels <= 0 || dChannels == kChannelsUnknown) {
        ThrowException(
            "HawaiiRG",
            "The number of readout channels must be supplied for DEINTERLACE_HAWAII_RG.");
    }
    if (dChannels % 2 != 0) {
        ThrowException("HawaiiRG",
                       "The readout channel count must be EVEN for DEINTERLACE_HAWAII_RG.");
    }
    // Otherwise the last columns of every row would receive no sample.
    if (dCols % dChannels != 0) {
        ThrowException("HawaiiRG",
                       "Number of COLS must be a multiple of the readout channel count for "
                       "DEINTERLACE_HAWAII_RG.");
    }

    // Nothing to move, but the row loops would still count through every row.
    if (dRows == 0 || dCols == 0) {
        return;
    }
    const Index cols = dCols;
    const Index channels = dChannels;
    const Index width = dCols / dChannels;
    const Index c8 = channels - channels % 8;
    const Index w8 = VectorSteps(width, c8 > 0 && unweave_detail::FastPaths());
    const unsigned short* pSrc = pData;
    unsigned short* pRow = m_pImageBuffer.get();
    for (Index r = 0; r < dRows; ++r) {
        HawaiiRowBlocks(pSrc, pRow, channels, width, w8, c8);
        for (Index k = 0; k < width; ++k) {
            for (Index c = k < w8 ? c8 : 0; c < channels; ++c) {
                pRow[c * width + k] = pSrc[k * channels + c];
            }
        }
        pSrc += cols;
        pRow += cols;
    }
    CopyBack(pData, m_pImageBuffer.get(), dRows, dCols);
}

void CUnweave::STA1600(unsigned short* pData, int dRows, int dCols) {
    if (dCols % 16 != 0) {
        ThrowException("STA1600",
                       "Number of COLS must be a multiple of 16 for DEINTERLACE_STA1600");
    }
    if (dRows % 2 != 0) {
        ThrowException("STA1600", "Number of ROWS must be a multiple of 2 for DEINTERLACE_STA1600");
    }

    // Nothing to move, but the row loops would still count through every row.
    if (dRows == 0 || dCols == 0) {
        return;
    }
    unsigned short* pScratch = m_pImageBuffer.get();
    const Index cols = dCols;
    const Index width = dCols / 8;
    const Index hr = dRows / 2;
    const Index w8 = VectorSteps(width, unweave_detail::FastPaths());
    const unsigned short* pSrc = pData;
    for (Index p = 0; p < hr; ++p) {
        // The upper half's channels move down one row per row pair, the lower half's up one.
        unsigned short* pTop = pScratch + p * cols;
        unsigned short* pBottom = pScratch + (dRows - 1 - p) * cols;
        STA1600PairBlocks(pSrc, pTop, pBottom, width, w8);
        for (Index k = w8; k < width; ++k) {
            // Sample m of each half goes to stripe 7 - m.
            for (Index m = 0; m < 8; ++m) {
                pTop[(7 - m) * width + k] = pSrc[16 * k + m];
                pBottom[(7 - m) * width + k] = pSrc[16 * k + 8 + m];
            }
        }
        pSrc += 16 * width;
    }
    CopyBack(pData, pScratch, dRows, dCols);
}

} // namespace velum
