// SPDX-License-Identifier: MIT
// The two-amplifier and four-quadrant reorderings.
#include "FastPaths.h"

#include <velum/CUnweave.h>

namespace velum {

namespace {

using unweave_detail::CopyBack;
using unweave_detail::Index;

// Each loop below has a vector part for as many whole steps of eight output pixels as fit,
// and returns where it stopped; the portable loop after it finishes from there, and does it
// all when the fast paths are off or the processor has no SSE2.

#if VELUM_UNWEAVE_SSE2
using namespace unweave_detail::sse2;

// Two-way split of n samples (see Split).
Index SplitVector(const unsigned short* pSrc, unsigned short* pDst, Index n) {
    Index i = 0;
    for (; i + 8 <= n / 2; i += 8) {
        __m128i even, odd;
        Deinterleave2(Load(pSrc + 2 * i), Load(pSrc + 2 * i + 8), even, odd);
        Store(pDst + i, even);
        Store(pDst + n - 8 - i, Reverse(odd));
    }
    return i;
}

// CCD quadrants, one quadrant row p: pTop is row p, pBottom row rows - 1 - p.
Index CCDQuadRowVector(const unsigned short* pSrc, unsigned short* pTop, unsigned short* pBottom,
                       Index cols) {
    Index j = 0;
    for (; j + 8 <= cols / 2; j += 8) {
        __m128i s[4];
        LoadDeinterleave4(pSrc + 4 * j, s);
        Store(pTop + j, s[0]);
        Store(pTop + cols - 8 - j, Reverse(s[1]));
        Store(pBottom + cols - 8 - j, Reverse(s[2]));
        Store(pBottom + j, s[3]);
    }
    return j;
}

// Infrared quadrants, one quadrant row: pLower in the lower half, pUpper in the upper half.
Index IRQuadRowVector(const unsigned short* pSrc, unsigned short* pLower, unsigned short* pUpper,
                      Index hc) {
    Index j = 0;
    for (; j + 8 <= hc; j += 8) {
        __m128i s[4];
        LoadDeinterleave4(pSrc + 4 * j, s);
        Store(pLower + j, s[0]);
        Store(pLower + hc + j, s[1]);
        Store(pUpper + hc + j, s[2]);
        Store(pUpper + j, s[3]);
    }
    return j;
}
#else
Index SplitVector(const unsigned short*, unsigned short*, Index) {
    return 0;
}
Index CCDQuadRowVector(const unsigned short*, unsigned short*, unsigned short*, Index) {
    return 0;
}
Index IRQuadRowVector(const unsigned short*, unsigned short*, unsigned short*, Index) {
    return 0;
}
#endif

// Of sample pair i of the n (even) samples, the even sample goes to i and the odd one to
// n - 1 - i: the whole image in Parallel, each row in Serial.
void Split(const unsigned short* pSrc, unsigned short* pDst, Index n, bool bFast) {
    Index i = bFast ? SplitVector(pSrc, pDst, n) : 0;
    for (; i < n / 2; ++i) {
        pDst[i] = pSrc[2 * i];
        pDst[n - 1 - i] = pSrc[2 * i + 1];
    }
}

// One infrared quadrant image of dRows x dCols (both even): pSrc in readout order, pDst in
// image order.
void IRQuadImage(const unsigned short* pSrc, unsigned short* pDst, int dRows, int dCols) {
    // Nothing to move, but the row loops would still count through every row.
    if (dRows == 0 || dCols == 0) {
        return;
    }
    const bool bFast = unweave_detail::FastPaths();
    const Index cols = dCols;
    const Index hc = dCols / 2;
    const Index hr = dRows / 2;
    // Start positions of the current rows of the lower and the upper quadrants.
    Index lower = (static_cast<Index>(dRows) - 1) * cols;
    Index upper = (hr - 1) * cols;
    for (Index p = 0; p < hr; ++p) {
        Index j = bFast ? IRQuadRowVector(pSrc, pDst + lower, pDst + upper, hc) : 0;
        for (; j < hc; ++j) {
            pDst[lower + j] = pSrc[4 * j];
            pDst[lower + hc + j] = pSrc[4 * j + 1];
            pDst[upper + hc + j] = pSrc[4 * j + 2];
            pDst[upper + j] = pSrc[4 * j + 3];
        }
        pSrc += 4 * hc;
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
    Split(pData, pScratch, static_cast<Index>(dRows) * dCols, unweave_detail::FastPaths());
    CopyBack(pData, pScratch, dRows, dCols);
}

void CUnweave::Serial(unsigned short* pData, int dRows, int dCols) {
    if (dCols % 2 != 0) {
        ThrowException("Serial", "Number of COLS must be EVEN for DEINTERLACE_SERIAL.");
    }
    // Nothing to move, but the row loops would still count through every row.
    if (dRows == 0 || dCols == 0) {
        return;
    }
    const bool bFast = unweave_detail::FastPaths();
    const Index cols = dCols;
    const unsigned short* pSrc = pData;
    unsigned short* pRow = m_pImageBuffer.get();
    for (Index r = 0; r < dRows; ++r) {
        Split(pSrc, pRow, cols, bFast);
        pSrc += cols;
        pRow += cols;
    }
    CopyBack(pData, m_pImageBuffer.get(), dRows, dCols);
}

void CUnweave::CCDQuad(unsigned short* pData, int dRows, int dCols) {
    if (dCols % 2 != 0 || dRows % 2 != 0) {
        ThrowException("CCDQuad", "Number of COLS and ROWS must be EVEN for DEINTERLACE_CCD_QUAD.");
    }
    // Nothing to move, but the row loops would still count through every row.
    if (dRows == 0 || dCols == 0) {
        return;
    }
    unsigned short* pScratch = m_pImageBuffer.get();
    const bool bFast = unweave_detail::FastPaths();
    const Index cols = dCols;
    const Index hc = dCols / 2;
    const Index hr = dRows / 2;
    const unsigned short* pSrc = pData;
    // Start positions of the current rows of the top and the bottom quadrants.
    Index top = 0;
    Index bottom = (static_cast<Index>(dRows) - 1) * cols;
    for (Index p = 0; p < hr; ++p) {
        Index j = bFast ? CCDQuadRowVector(pSrc, pScratch + top, pScratch + bottom, cols) : 0;
        for (; j < hc; ++j) {
            pScratch[top + j] = pSrc[4 * j];
            pScratch[top + cols - 1 - j] = pSrc[4 * j + 1];
            pScratch[bottom + cols - 1 - j] = pSrc[4 * j + 2];
            pScratch[bottom + j] = pSrc[4 * j + 3];
        }
        pSrc += 4 * hc;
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
    // RunAlg has refused a null frame and made the scratch buffer before it calls this.
    unsigned short* pScratch = m_pImageBuffer.get();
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
