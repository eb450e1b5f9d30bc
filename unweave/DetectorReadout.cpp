// SPDX-License-Identifier: MIT
// The striped multi-channel reorderings of particular detector types.
#include "Algorithms.h"

#include <velum/CUnweave.h>

namespace velum {

namespace {

using detail::CopyBack;
using detail::Index;

// "ERR" in ASCII: a channel count that was never supplied.
constexpr int kChannelsUnknown = 0x455252;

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

    unsigned short* pScratch = m_pImageBuffer.get();
    const Index cols = dCols;
    const Index channels = dChannels;
    const Index width = dCols / dChannels;
    const unsigned short* pSrc = pData;
    Index rowStart = 0;
    for (Index r = 0; r < dRows; ++r) {
        for (Index k = 0; k < width; ++k) {
            Index pos = rowStart + k;
            for (Index c = 0; c < channels; ++c) {
                pScratch[pos] = *pSrc++;
                pos += width;
            }
        }
        rowStart += cols;
    }
    CopyBack(pData, pScratch, dRows, dCols);
}

void CUnweave::STA1600(unsigned short* pData, int dRows, int dCols) {
    if (dCols % 16 != 0) {
        ThrowException("STA1600",
                       "Number of COLS must be a multiple of 16 for DEINTERLACE_STA1600");
    }
    if (dRows % 2 != 0) {
        ThrowException("STA1600", "Number of ROWS must be a multiple of 2 for DEINTERLACE_STA1600");
    }

    unsigned short* pScratch = m_pImageBuffer.get();
    const Index cols = dCols;
    const Index width = dCols / 8;
    const Index hr = dRows / 2;
    // One running position per stripe and half; sample m of each half goes to stripe 7 - m.
    Index pos[16];
    for (int m = 0; m < 8; ++m) {
        pos[m] = (7 - m) * width;
        pos[8 + m] = (static_cast<Index>(dRows) - 1) * cols + (7 - m) * width;
    }
    const unsigned short* pSrc = pData;
    for (Index p = 0; p < hr; ++p) {
        for (Index k = 0; k < width; ++k) {
            for (int m = 0; m < 16; ++m) {
                pScratch[pos[m]++] = pSrc[m];
            }
            pSrc += 16;
        }
        // The upper half moves down one row, the lower half up one.
        for (int m = 0; m < 8; ++m) {
            pos[m] += cols - width;
            pos[8 + m] -= cols + width;
        }
    }
    CopyBack(pData, pScratch, dRows, dCols);
}

} // namespace velum
