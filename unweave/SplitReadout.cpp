// SPDX-License-Identifier: MIT
// The two-amplifier and four-quadrant reorderings.
#include "Algorithms.h"

#include <velum/CUnweave.h>

namespace velum {

namespace {

using detail::CopyBack;
using detail::Index;

// One infrared quadrant image of dRows x dCols (both even): pSrc in readout order, pDst in
// image order.
void IRQuadImage(const unsigned short* pSrc, unsigned short* pDst, int dRows, int dCols) {
    const Index cols = dCols;
    const Index hc = dCols / 2;
    const Index hr = dRows / 2;
    // Start positions of the current rows of the lower and the upper quadrants.
    Index lower = (static_cast<Index>(dRows) - 1) * cols;
    Index upper = (hr - 1) * cols;
    for (Index p = 0; p < hr; ++p) {
        for (Index j = 0; j < hc; ++j) {
            pDst[lower + j] = pSrc[0];
            pDst[lower + hc + j] = pSrc[1];
            pDst[upper + hc + j] = pSrc[2];
            pDst[upper + j] = pSrc[3];
            pSrc += 4;
        }
        lower -= cols;
        upper -= cols;
    }
}

} // namespace

void CUnweave::Parallel(unsigned short* pData, int dRows, int dCols) {
    if (dRows % 2 != 0) {
        ThrowException("Parallel", "Number of ROWS must be EVEN for DEINTERLACE_PARALLEL.");
    }
    unsigned short* pScratch = m_pImageBuffer.get();
    const Index n = static_cast<Index>(dRows) * dCols;
    const unsigned short* pSrc = pData;
    Index front = 0;
    Index back = n;
    for (Index i = 0; i < n / 2; ++i) {
        pScratch[front++] = pSrc[0];
        pScratch[--back] = pSrc[1];
        pSrc += 2;
    }
    CopyBack(pData, pScratch, dRows, dCols);
}

void CUnweave::Serial(unsigned short* pData, int dRows, int dCols) {
    if (dCols % 2 != 0) {
        ThrowException("Serial", "Number of COLS must be EVEN for DEINTERLACE_SERIAL.");
    }
    unsigned short* pScratch = m_pImageBuffer.get();
    const Index cols = dCols;
    const Index hc = dCols / 2;
    const unsigned short* pSrc = pData;
    Index rowStart = 0;
    for (Index r = 0; r < dRows; ++r) {
        Index left = rowStart;
        Index right = rowStart + cols;
        for (Index k = 0; k < hc; ++k) {
            pScratch[left++] = pSrc[0];
            pScratch[--right] = pSrc[1];
            pSrc += 2;
        }
        rowStart += cols;
    }
    CopyBack(pData, pScratch, dRows, dCols);
}

void CUnweave::CCDQuad(unsigned short* pData, int dRows, int dCols) {
    if (dCols % 2 != 0 || dRows % 2 != 0) {
        ThrowException("CCDQuad", "Number of COLS and ROWS must be EVEN for DEINTERLACE_CCD_QUAD.");
    }
    unsigned short* pScratch = m_pImageBuffer.get();
    const Index cols = dCols;
    const Index hc = dCols / 2;
    const Index hr = dRows / 2;
    const unsigned short* pSrc = pData;
    // Start positions of the current rows of the top and the bottom quadrants.
    Index top = 0;
    Index bottom = (static_cast<Index>(dRows) - 1) * cols;
    for (Index p = 0; p < hr; ++p) {
        for (Index j = 0; j < hc; ++j) {
            pScratch[top + j] = pSrc[0];
            pScratch[top + cols - 1 - j] = pSrc[1];
            pScratch[bottom + cols - 1 - j] = pSrc[2];
            pScratch[bottom + j] = pSrc[3];
            pSrc += 4;
        }
        top += cols;
        bottom -= cols;
    }
    CopyBack(pData, pScratch, dRows, dCols);
}

void CUnweave::IRQuad(unsigned short* pData, int dRows, int dCols) {
    if (dCols % 2 != 0 || dRows % 2 != 0) {
        ThrowException("IRQuad", "Number of COLS and ROWS must be EVEN for DEINTERLACE_IR_QUAD.");
    }
    IRQuadImage(pData, m_pImageBuffer.get(), dRows, dCols);
    CopyBack(pData, m_pImageBuffer.get(), dRows, dCols);
}

void CUnweave::IRQuadCDS(unsigned short* pData, int dRows, int dCols) {
    unsigned short* pScratch = m_pImageBuffer.get();
    if (pData == nullptr || pScratch == nullptr) {
        ThrowException("IRQuadCDS", "One or more image buffers are NULL.");
    }
    if (dCols % 2 != 0 || dRows % 2 != 0) {
        ThrowException("IRQuadCDS",
                       "Number of COLS and ROWS must be EVEN for DEINTERLACE_CDS_IR_QUAD.");
    }
    // A frame of an odd row count has no two quadrant halves of equal height.
    if (dRows % 4 != 0) {
        ThrowException("IRQuadCDS",
                       "Number of ROWS must be a multiple of 4 for DEINTERLACE_CDS_IR_QUAD.");
    }
    const int frameRows = dRows / 2;
    const Index frame = static_cast<Index>(frameRows) * dCols;
    IRQuadImage(pData, pScratch, frameRows, dCols);
    IRQuadImage(pData + frame, pScratch + frame, frameRows, dCols);
    CopyBack(pData, pScratch, dRows, dCols);
}

} // namespace velum
