// SPDX-License-Identifier: MIT
// The readout orders of the built-in algorithms, written from the camera's side.
#include "Camera.h"

#include <algorithm>
#include <stdexcept>

namespace acquire {

using velum::CUnweave;

const std::vector<BuiltInReadout>& BuiltInReadouts() {
    static const std::vector<BuiltInReadout> readouts = {
        {"none", CUnweave::DEINTERLACE_NONE, "DEINTERLACE_NONE",
         "one amplifier; the readout already is the image order"},
        {"parallel", CUnweave::DEINTERLACE_PARALLEL, "DEINTERLACE_PARALLEL",
         "two amplifiers, first and second half of the rows (even rows)"},
        {"serial", CUnweave::DEINTERLACE_SERIAL, "DEINTERLACE_SERIAL",
         "two amplifiers at both ends of every row (even cols)"},
        {"ccd-quad", CUnweave::DEINTERLACE_CCD_QUAD, "DEINTERLACE_CCD_QUAD",
         "four amplifiers at the corners of a CCD (even rows and cols)"},
        {"ir-quad", CUnweave::DEINTERLACE_IR_QUAD, "DEINTERLACE_IR_QUAD",
         "four infrared quadrants read alike (even rows and cols)"},
        {"cds-ir-quad", CUnweave::DEINTERLACE_CDS_IR_QUAD, "DEINTERLACE_CDS_IR_QUAD",
         "ir-quad for two stacked frames (rows a multiple of 4, even cols)"},
        {"hawaii-rg", CUnweave::DEINTERLACE_HAWAII_RG, "DEINTERLACE_HAWAII_RG",
         "--channels vertical stripes read in step (default 4)"},
        {"sta1600", CUnweave::DEINTERLACE_STA1600, "DEINTERLACE_STA1600",
         "8 stripes, two channels each (cols a multiple of 16, even rows)"},
    };
    return readouts;
}

const BuiltInReadout* FindBuiltIn(const std::string& sName) {
    for (const BuiltInReadout& readout : BuiltInReadouts()) {
        if (sName == readout.pszName) {
            return &readout;
        }
    }
    return nullptr;
}

std::string CheckGeometry(int dId, int dRows, int dCols, int dChannels) {
    const bool bEvenRows = dRows % 2 == 0;
    const bool bEvenCols = dCols % 2 == 0;
    switch (dId) {
    case CUnweave::DEINTERLACE_PARALLEL:
        return bEvenRows ? "" : "a parallel readout needs an even number of rows";
    case CUnweave::DEINTERLACE_SERIAL:
        return bEvenCols ? "" : "a serial readout needs an even number of cols";
    case CUnweave::DEINTERLACE_CCD_QUAD:
    case CUnweave::DEINTERLACE_IR_QUAD:
        return bEvenRows && bEvenCols ? "" : "a quadrant readout needs even rows and cols";
    case CUnweave::DEINTERLACE_CDS_IR_QUAD:
        return dRows % 4 == 0 && bEvenCols
                   ? ""
                   : "a cds-ir-quad readout needs rows a multiple of 4 and even cols";
    case CUnweave::DEINTERLACE_HAWAII_RG:
        if (dChannels != 1 && (dChannels < 2 || dChannels % 2 != 0)) {
            return "a hawaii-rg readout needs 1 channel or an even number of them";
        }
        return bEvenCols && dCols % dChannels == 0
                   ? ""
                   : "a hawaii-rg readout needs even cols, a multiple of the channel count";
    case CUnweave::DEINTERLACE_STA1600:
        return dCols % 16 == 0 && bEvenRows
                   ? ""
                   : "an sta1600 readout needs cols a multiple of 16 and even rows";
    default:
        return "";
    }
}

int AmplifierCount(int dId, int dChannels) {
    switch (dId) {
    case CUnweave::DEINTERLACE_NONE:
        return 1;
    case CUnweave::DEINTERLACE_PARALLEL:
    case CUnweave::DEINTERLACE_SERIAL:
        return 2;
    case CUnweave::DEINTERLACE_CCD_QUAD:
    case CUnweave::DEINTERLACE_IR_QUAD:
    case CUnweave::DEINTERLACE_CDS_IR_QUAD:
        return 4;
    case CUnweave::DEINTERLACE_STA1600:
        return 16;
    default:
        return dChannels;
    }
}

namespace {

// Each function below states, for every sample s the camera sends, which pixel (r, c) of
// the scene it carries: raw[s] = scene[r * cols + c]. Running the matching CUnweave
// algorithm moves each sample back to that pixel.

void ParallelReadout(const unsigned short* pScene, unsigned short* pRaw, long lRows, long lCols) {
    // One amplifier starts at the first pixel, the other at the last; they alternate.
    const long n = lRows * lCols;
    for (long i = 0; i < n / 2; ++i) {
        pRaw[2 * i] = pScene[i];
        pRaw[2 * i + 1] = pScene[n - 1 - i];
    }
}

void SerialReadout(const unsigned short* pScene, unsigned short* pRaw, long lRows, long lCols) {
    // Every row is read from both ends toward its middle.
    const long hc = lCols / 2;
    for (long r = 0; r < lRows; ++r) {
        const unsigned short* pRow = pScene + r * lCols;
        unsigned short* pOut = pRaw + r * lCols;
        for (long k = 0; k < hc; ++k) {
            pOut[2 * k] = pRow[k];
            pOut[2 * k + 1] = pRow[lCols - 1 - k];
        }
    }
}

void CCDQuadReadout(const unsigned short* pScene, unsigned short* pRaw, long lRows, long lCols) {
    // Corners (0, 0), (0, last), (last, last), (last, 0) in turn, each toward the middle.
    const long hc = lCols / 2;
    const long groups = lRows * lCols / 4;
    for (long g = 0; g < groups; ++g) {
        const long p = g / hc;
        const long j = g % hc;
        pRaw[4 * g] = pScene[p * lCols + j];
        pRaw[4 * g + 1] = pScene[p * lCols + lCols - 1 - j];
        pRaw[4 * g + 2] = pScene[(lRows - 1 - p) * lCols + lCols - 1 - j];
        pRaw[4 * g + 3] = pScene[(lRows - 1 - p) * lCols + j];
    }
}

void IRQuadReadout(const unsigned short* pScene, unsigned short* pRaw, long lRows, long lCols) {
    // Quadrants lower-left, lower-right, upper-right, upper-left in turn, all read alike:
    // from their highest row down, and left to right within a row.
    const long hc = lCols / 2;
    const long hr = lRows / 2;
    const long groups = lRows * lCols / 4;
    for (long g = 0; g < groups; ++g) {
        const long p = g / hc;
        const long j = g % hc;
        pRaw[4 * g] = pScene[(lRows - 1 - p) * lCols + j];
        pRaw[4 * g + 1] = pScene[(lRows - 1 - p) * lCols + hc + j];
        pRaw[4 * g + 2] = pScene[(hr - 1 - p) * lCols + hc + j];
        pRaw[4 * g + 3] = pScene[(hr - 1 - p) * lCols + j];
    }
}

void IRQuadCDSReadout(const unsigned short* pScene, unsigned short* pRaw, long lRows, long lCols) {
    // Two frames of half the rows each, one after the other, each read like ir-quad.
    const long fr = lRows / 2;
    IRQuadReadout(pScene, pRaw, fr, lCols);
    IRQuadReadout(pScene + fr * lCols, pRaw + fr * lCols, fr, lCols);
}

void HawaiiRGReadout(const unsigned short* pScene, unsigned short* pRaw, long lRows, long lCols,
                     long lChannels) {
    // Channel ch reads stripe ch left to right; the channels take turns, channel 0 first.
    const long w = lCols / lChannels;
    long s = 0;
    for (long r = 0; r < lRows; ++r) {
        for (long k = 0; k < w; ++k) {
            for (long ch = 0; ch < lChannels; ++ch) {
                pRaw[s++] = pScene[r * lCols + ch * w + k];
            }
        }
    }
}

void STA1600Readout(const unsigned short* pScene, unsigned short* pRaw, long lRows, long lCols) {
    // Eight stripes, each read by one channel from the top and one from the bottom row;
    // every group of 16 samples visits the stripes from the rightmost to the leftmost.
    const long w = lCols / 8;
    const long hr = lRows / 2;
    for (long p = 0; p < hr; ++p) {
        for (long k = 0; k < w; ++k) {
            unsigned short* pGroup = pRaw + 16 * (p * w + k);
            for (long m = 0; m < 8; ++m) {
                const long c = (7 - m) * w + k;
                pGroup[m] = pScene[p * lCols + c];
                pGroup[8 + m] = pScene[(lRows - 1 - p) * lCols + c];
            }
        }
    }
}

} // namespace

Camera::Camera(int dId, int dRows, int dCols, int dChannels)
    : m_dId(dId), m_dRows(dRows), m_dCols(dCols), m_dChannels(dChannels) {}

Camera::Camera(CUnweave& rUnweave, int dId, int dRows, int dCols, int dArg)
    : m_dId(dId), m_dRows(dRows), m_dCols(dCols), m_dChannels(dArg) {
    const std::size_t n = static_cast<std::size_t>(dRows) * static_cast<std::size_t>(dCols);
    // A 16-bit sample cannot hold a sample number of a large frame, so the numbers go
    // through the algorithm in two runs: low halves, then high halves.
    std::vector<unsigned short> vLow(n);
    std::vector<unsigned short> vHigh(n);
    for (std::size_t s = 0; s < n; ++s) {
        vLow[s] = static_cast<unsigned short>(s & 0xFFFFu);
        vHigh[s] = static_cast<unsigned short>(s >> 16);
    }
    rUnweave.RunAlg(vLow.data(), dRows, dCols, dId, dArg);
    rUnweave.RunAlg(vHigh.data(), dRows, dCols, dId, dArg);

    m_vSampleOf.resize(n);
    std::vector<bool> vSeen(n, false);
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t s = (static_cast<std::size_t>(vHigh[p]) << 16) | vLow[p];
        if (s >= n || vSeen[s]) {
            throw std::runtime_error("the custom algorithm does more than reorder pixels, "
                                     "so the camera cannot learn its readout order");
        }
        vSeen[s] = true;
        m_vSampleOf[p] = static_cast<unsigned int>(s);
    }
}

void Camera::Deliver(const unsigned short* pScene, unsigned short* pRaw) const {
    const long lRows = m_dRows;
    const long lCols = m_dCols;
    if (!m_vSampleOf.empty()) {
        for (std::size_t p = 0; p < m_vSampleOf.size(); ++p) {
            pRaw[m_vSampleOf[p]] = pScene[p];
        }
        return;
    }
    switch (m_dId) {
    case CUnweave::DEINTERLACE_PARALLEL:
        ParallelReadout(pScene, pRaw, lRows, lCols);
        break;
    case CUnweave::DEINTERLACE_SERIAL:
        SerialReadout(pScene, pRaw, lRows, lCols);
        break;
    case CUnweave::DEINTERLACE_CCD_QUAD:
        CCDQuadReadout(pScene, pRaw, lRows, lCols);
        break;
    case CUnweave::DEINTERLACE_IR_QUAD:
        IRQuadReadout(pScene, pRaw, lRows, lCols);
        break;
    case CUnweave::DEINTERLACE_CDS_IR_QUAD:
        IRQuadCDSReadout(pScene, pRaw, lRows, lCols);
        break;
    case CUnweave::DEINTERLACE_HAWAII_RG:
        HawaiiRGReadout(pScene, pRaw, lRows, lCols, m_dChannels);
        break;
    case CUnweave::DEINTERLACE_STA1600:
        STA1600Readout(pScene, pRaw, lRows, lCols);
        break;
    default: // DEINTERLACE_NONE: a single amplifier reads in image order
        std::copy(pScene, pScene + lRows * lCols, pRaw);
        break;
    }
}

} // namespace acquire
