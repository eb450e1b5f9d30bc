// SPDX-License-Identifier: MIT
// CStarPlate: whole-image writes and reads, runs of pixels, resizing, test ramp, comparison.
#include "Durability.h"
#include "StarPlateDetail.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>

namespace velum {

namespace {

const char* const BAD_DATA = "Invalid data buffer pointer";
const char* const BAD_START = "Invalid start position, ";
const char* const BAD_START_TAIL = " pixel position outside image size.";

// Fills pixels with the ramp 0, 1, ..., uMax, 1, ..., uMax, 1, ...
template <typename T> void FillRamp(T* pPixels, LONGLONG lCount, T uMax) {
    T value = 0;
    for (LONGLONG k = 0; k < lCount; ++k) {
        pPixels[k] = value;
        value = value >= uMax ? T(1) : T(value + 1);
    }
}

template <typename T> bool SamePixels(const void* pA, const void* pB, LONGLONG lCount) {
    const T* a = static_cast<const T*>(pA);
    const T* b = static_cast<const T*>(pB);
    for (LONGLONG k = 0; k < lCount; ++k) {
        if (a[k] != b[k]) {
            return false;
        }
    }
    return true;
}

} // namespace

void CStarPlate::Write(void* pData) {
    int bitpix = 0;
    long cols = 0;
    long rows = 0;
    ImagePreamble("Write", bitpix, cols, rows);
    if (pData == nullptr) {
        ThrowException("Write", BAD_DATA);
    }
    int datatype = 0;
    if (bitpix == BPP16) {
        datatype = TUSHORT;
    } else if (bitpix == BPP32) {
        datatype = TUINT;
    } else {
        ThrowException("Write", "Invalid dBitsPerPixel, should be 16 ( BPP16 ) or 32 ( BPP32 ).");
    }

    RequireWritable("Write");
    int status = 0;
    status = detail::WriteRun(m_pFits, datatype, 1, static_cast<LONGLONG>(cols) * rows, pData,
                              m_spFits->scratch, m_spFits->fdWatch);
    Acknowledge("Write", status);
}

void CStarPlate::Write(void* pData, unsigned int uiBytes, int dFPixel) {
    int bitpix = 0;
    long cols = 0;
    long rows = 0;
    ImagePreamble("Write", bitpix, cols, rows);
    const LONGLONG pixels = static_cast<LONGLONG>(cols) * rows;
    if (pData == nullptr) {
        ThrowException("Write", BAD_DATA);
    }
    if (dFPixel >= pixels) {
        ThrowException("Write", std::string(BAD_START) + BAD_START_TAIL);
    }

    // A negative start continues the running position; start 0 restarts at pixel 1 and
    // only advances when a run was already going; a positive start is an explicit position.
    bool advance = false;
    if (dFPixel < 0) {
        if (m_lFPixel == 0) {
            m_lFPixel = 1;
        }
        advance = true;
    } else if (dFPixel == 0) {
        advance = m_lFPixel != 0;
        m_lFPixel = 1;
    } else if (static_cast<LONGLONG>(dFPixel) + 1 > std::numeric_limits<long>::max()) {
        // Start 2^31 - 1 is pixel 2^31, past a 32-bit long (Windows).
        ThrowException("Write", NUM_OVERFLOW);
    } else {
        m_lFPixel = static_cast<long>(dFPixel) + 1;
    }
    if (m_lFPixel > pixels) {
        ThrowException("Write", std::string(BAD_START) + BAD_START_TAIL);
    }

    int datatype = 0;
    LONGLONG count = 0;
    if (bitpix == BPP16) {
        datatype = TUSHORT;
        count = uiBytes / 2U;
    } else if (bitpix == BPP32) {
        datatype = TUINT;
        count = uiBytes / 4U;
    } else {
        ThrowException("Write", std::string("Invalid dBitsPerPixel, ") +
                                    " should be 16 ( BPP16 ) or 32 ( BPP32 ).");
    }
    // CFITSIO reports success for a run past the last pixel and drops the pixels beyond it.
    if (m_lFPixel - 1 + count > pixels) {
        ThrowException("Write", std::string(BAD_START) + BAD_START_TAIL);
    }
    // The running position is a long, 32 bits on Windows.
    if (advance && m_lFPixel + count > std::numeric_limits<long>::max()) {
        ThrowException("Write", NUM_OVERFLOW);
    }

    RequireWritable("Write");
    int status = 0;
    status = detail::WriteRun(m_pFits, datatype, m_lFPixel, count, pData, m_spFits->scratch,
                              m_spFits->fdWatch);
    Acknowledge("Write", status);
    if (advance) {
        m_lFPixel += static_cast<long>(count);
    }
}

void* CStarPlate::Read() {
    if (m_pDataBuffer != nullptr) {
        DeleteBuffer();
    }
    int bitpix = 0;
    long cols = 0;
    long rows = 0;
    ImagePreamble("Read", bitpix, cols, rows);
    const LONGLONG pixels = detail::PixelProduct(cols, rows);

    // Every BITPIX but 16 is read as unsigned 32-bit pixels.
    const int datatype = bitpix == BPP16 ? TUSHORT : TUINT;
    void* pBuffer = AllocateBuffer("Read", pixels, bitpix, detail::FAILED_ALLOC);
    const int status = detail::ReadRun(m_pFits, datatype, 1, pixels, pBuffer);
    if (status != 0) {
        ThrowException("Read", status);
    }
    return m_pDataBuffer;
}

void CStarPlate::Resize(int dRows, int dCols) {
    int bitpix = 0;
    long cols = 0;
    long rows = 0;
    ImagePreamble("Resize", bitpix, cols, rows);

    long naxes[2] = {dCols, dRows};
    RequireWritable("Resize");
    int status = 0;
    ffrsim(m_pFits, bitpix, 2, naxes, &status);
    Acknowledge("Resize", status);
}

void CStarPlate::GenerateTestData() {
    if (m_pFits == nullptr) {
        ThrowException("GenerateTestData", detail::NO_FILE);
    }
    // No NAXIS check: on a cube the ramp fills the first frame.
    int bitpix = 0;
    int naxis = 0;
    long naxes[2] = {0, 0};
    int status = 0;
    if (ffgipr(m_pFits, 2, &bitpix, &naxis, naxes, &status) != 0) {
        ThrowException("GenerateTestData", status);
    }
    const LONGLONG pixels = detail::PixelProduct(naxes[0], naxes[1]);
    const std::size_t count = pixels > 0 ? static_cast<std::size_t>(pixels) : 0;
    if (pixels < 0 || static_cast<unsigned long long>(pixels) >
                          std::numeric_limits<std::size_t>::max() / sizeof(unsigned int)) {
        ThrowException("GenerateTestData", std::bad_array_new_length().what());
    }

    std::unique_ptr<unsigned short[]> pixels16;
    std::unique_ptr<unsigned int[]> pixels32;
    int datatype = 0;
    void* pPattern = nullptr;
    try {
        if (bitpix == BPP16) {
            pixels16.reset(new (std::nothrow) unsigned short[count]);
            if (!pixels16) {
                throw std::bad_alloc();
            }
            FillRamp<unsigned short>(pixels16.get(), pixels, 65535U);
            datatype = TUSHORT;
            pPattern = pixels16.get();
        } else if (bitpix == BPP32) {
            pixels32.reset(new (std::nothrow) unsigned int[count]);
            if (!pixels32) {
                throw std::bad_alloc();
            }
            FillRamp<unsigned int>(pixels32.get(), pixels, 4294967295U);
            datatype = TUINT;
            pPattern = pixels32.get();
        }
    } catch (const std::bad_alloc& e) {
        ThrowException("GenerateTestData", e.what());
    }
    if (pPattern == nullptr) {
        ThrowException("GenerateTestData", std::string("Invalid dBitsPerPixel, ") +
                                               "should be 16 ( BPP16 ) or 32 ( BPP32 ).");
    }

    RequireWritable("GenerateTestData");
    status = detail::WriteRun(m_pFits, datatype, 1, pixels, pPattern, m_spFits->scratch,
                              m_spFits->fdWatch);
    pixels16.reset();
    pixels32.reset();
    Acknowledge("GenerateTestData", status);
}

bool CStarPlate::Compare(CStarPlate& rOther) {
    long otherAxes[NAXES_SIZE] = {0, 0, 0};
    int otherBitpix = 0;
    rOther.GetParameters(otherAxes, nullptr, &otherBitpix);
    long axes[NAXES_SIZE] = {0, 0, 0};
    int bitpix = 0;
    GetParameters(axes, nullptr, &bitpix);

    if (axes[NAXES_ROW] != otherAxes[NAXES_ROW] || axes[NAXES_COL] != otherAxes[NAXES_COL]) {
        ThrowException("Compare", "Image dimensions of comparison files DO NOT match! FITS 1: " +
                                      std::to_string(axes[NAXES_ROW]) + "x" +
                                      std::to_string(axes[NAXES_COL]) +
                                      " FITS 2: " + std::to_string(otherAxes[NAXES_ROW]) + "x" +
                                      std::to_string(otherAxes[NAXES_COL]));
    }
    // Both reads would land in the one buffer, the second releasing the first.
    if (&rOther == this) {
        return true;
    }

    const void* pOther = rOther.Read();
    if (pOther == nullptr) {
        ThrowException("Compare", "Failed to read input FITS file image data!");
    }
    const void* pThis = Read();

    // Read hands out 16-bit pixels for BITPIX 16 and 32-bit pixels for every other BITPIX.
    const bool b16 = bitpix == BPP16;
    if (b16 != (otherBitpix == BPP16)) {
        return false;
    }
    const LONGLONG pixels = static_cast<LONGLONG>(axes[NAXES_COL]) * axes[NAXES_ROW];
    return b16 ? SamePixels<std::uint16_t>(pThis, pOther, pixels)
               : SamePixels<std::uint32_t>(pThis, pOther, pixels);
}

} // namespace velum
