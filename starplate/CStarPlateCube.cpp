// SPDX-License-Identifier: MIT
// CStarPlate: appending, overwriting and reading single frames of a data cube.
#include "StarPlateDetail.h"

#include <limits>

namespace velum {

namespace {

const char* const NO_FILE_CUBE = "Invalid FITS handle, no file open!";
const char* const NOT_A_CUBE =
    "Invalid NAXIS value. This method is only valid for a FITS data cube.";
const char* const CUBE_BPP = "Invalid dBitsPerPixel, should be 16 ( BPP16 ) or 32 ( BPP32 ).";

std::string ImageNumberFault(long lFrames) {
    return "Invalid image number. File contains " + std::to_string(lFrames) + " images.";
}

} // namespace

int CStarPlate::CubeGeometry(const std::string& sMethod, int& dBitpix, long (&alNaxes)[3]) {
    if (m_pFits == nullptr) {
        ThrowException(sMethod, NO_FILE_CUBE);
    }
    int naxis = 0;
    int status = 0;
    if (ffgipr(m_pFits, 3, &dBitpix, &naxis, alNaxes, &status) != 0) {
        ThrowException(sMethod, status);
    }
    return naxis;
}

void CStarPlate::Write3D(void* pData) {
    const std::string sMethod = "Write3D";
    // Every call counts, also one that fails below.
    ++m_iFrame;
    int bitpix = 0;
    long naxes[3] = {0, 0, 0};
    const int naxis = CubeGeometry(sMethod, bitpix, naxes);
    int status = 0;
    if (naxis != 3) {
        ThrowException(sMethod, NOT_A_CUBE);
    }
    if (pData == nullptr) {
        ThrowException(sMethod, "Invalid data buffer pointer ( Write3D )");
    }

    const LONGLONG lFramePixels = static_cast<LONGLONG>(naxes[0]) * naxes[1];
    LONGLONG lFirst = m_lFPixel;
    if (m_lFPixel == 0) {
        // An opened cube already holds NAXIS3 frames: go on after the last of them.
        lFirst = m_bAppendToStored ? naxes[2] * lFramePixels + 1 : 1;
    }
    // The running position is a long, 32 bits on Windows: a cube that grows past it is refused
    // before anything is written, where ReWrite3D and Read3D still reach every frame.
    if (lFirst + lFramePixels > std::numeric_limits<long>::max()) {
        ThrowException(sMethod, NUM_OVERFLOW);
    }
    if (m_lFPixel == 0) {
        m_lFPixel = static_cast<long>(lFirst);
        if (m_bAppendToStored) {
            m_iFrame += naxes[2];
        }
    }

    const int datatype = detail::PixelDataType(bitpix);
    if (datatype == 0) {
        ThrowException(sMethod, CUBE_BPP);
    }
    RequireWritable(sMethod);
    // From the second frame on this writes past the cube that NAXIS3 declares; CFITSIO
    // extends the last HDU, and the keyword update below takes the frame in.
    if (ffppr(m_pFits, datatype, m_lFPixel, lFramePixels, pData, &status) != 0) {
        ThrowException(sMethod, status);
    }
    m_lFPixel += static_cast<long>(lFramePixels);

    if (ffuky(m_pFits, TLONG, "NAXIS3", &m_iFrame, nullptr, &status) != 0) {
        ThrowException(sMethod, status);
    }
    // CFITSIO keeps the geometry it read when the HDU was defined; re-read the header so
    // that the new NAXIS3 is what later calls see.
    if (ffrdef(m_pFits, &status) != 0) {
        ThrowException(sMethod, status);
    }
}

void CStarPlate::ReWrite3D(void* pData, int dImageNumber) {
    const std::string sMethod = "ReWrite3D";
    int bitpix = 0;
    long naxes[3] = {0, 0, 0};
    const int naxis = CubeGeometry(sMethod, bitpix, naxes);
    int status = 0;
    if (naxis != 3) {
        ThrowException(sMethod, NOT_A_CUBE);
    }
    if (pData == nullptr) {
        ThrowException(sMethod, "Invalid data buffer pointer");
    }
    // A frame outside the declared cube would be written where no reader looks.
    if (dImageNumber < 0 || dImageNumber >= naxes[2]) {
        ThrowException(sMethod, ImageNumberFault(naxes[2]));
    }

    const LONGLONG lFramePixels = static_cast<LONGLONG>(naxes[0]) * naxes[1];
    const LONGLONG lFirst = dImageNumber * lFramePixels + 1;
    const int datatype = detail::PixelDataType(bitpix);
    if (datatype == 0) {
        ThrowException(sMethod, CUBE_BPP);
    }
    RequireWritable(sMethod);
    if (ffppr(m_pFits, datatype, lFirst, lFramePixels, pData, &status) != 0) {
        ThrowException(sMethod, status);
    }
}

void* CStarPlate::Read3D(int dImageNumber) {
    const std::string sMethod = "Read3D";
    DeleteBuffer();
    int bitpix = 0;
    long naxes[3] = {0, 0, 0};
    const int naxis = CubeGeometry(sMethod, bitpix, naxes);
    int status = 0;
    // Before the NAXIS check: a 2-D image reports 0 frames here.
    if (dImageNumber < 0 || static_cast<long>(dImageNumber) + 1 > naxes[2]) {
        ThrowException(sMethod, ImageNumberFault(naxes[2]));
    }
    if (naxis != 3) {
        ThrowException(sMethod, NOT_A_CUBE);
    }

    const LONGLONG lFramePixels = detail::PixelProduct(naxes[0], naxes[1]);
    const int datatype = detail::PixelDataType(bitpix);
    if (bitpix == BPP16) {
        AllocateBuffer(sMethod, lFramePixels, bitpix, detail::FAILED_ALLOC);
    } else if (bitpix == BPP32) {
        AllocateBuffer(sMethod, lFramePixels, bitpix, std::string(detail::FAILED_ALLOC) + ".");
    } else {
        ThrowException(sMethod, CUBE_BPP);
    }
    // After the allocation: a frame that fits in memory starts at a 64-bit position.
    const LONGLONG lFirst = dImageNumber * lFramePixels + 1;
    status = detail::ReadPixels(m_pFits, datatype, m_pDataBuffer, lFramePixels,
                                [&](int dType, int* pStatus) {
                                    return ffgpv(m_pFits, dType, lFirst, lFramePixels, nullptr,
                                                 m_pDataBuffer, nullptr, pStatus);
                                });
    if (status != 0) {
        ThrowException(sMethod, status);
    }
    return m_pDataBuffer;
}

} // namespace velum
