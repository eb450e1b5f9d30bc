// SPDX-License-Identifier: MIT
// CStarPlate: whole-image writes and reads, runs of pixels, resizing, test ramp, comparison.
#include "StarPlateDetail.h"
#include "platform/Platform.h"
#include "store/Beside.h"
#include "store/Durability.h"
#include "store/Records.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>

namespace velum {

namespace {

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

struct ResizeTo {
    int bitpix;
    long naxes[2];
    // The file keeps checksums: the rebuilt one carries true ones before it takes the name.
    bool bSums;
};

// Where the file is changed in place on Windows, a full disk part way through CFITSIO's move
// would leave it half resized: the room for the larger image is taken first.
int TakeRoomToResize(fitsfile* pFits, int fd, const ResizeTo& to) {
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    int status = 0;
    if (detail::os::kRenamesOpenFiles || fd < 0 ||
        ffghadll(pFits, &headStart, &dataStart, &dataEnd, &status) != 0) {
        return status;
    }
    const long long size = detail::os::SizeOf(fd);
    const LONGLONG bytes = detail::PixelProduct(to.naxes[0], to.naxes[1]) * (to.bitpix / 8);
    const LONGLONG end =
        dataStart + detail::WholeBlocks(bytes) + (size > dataEnd ? size - dataEnd : 0);
    if (size < 0 || end <= size) {
        return size < 0 ? READ_ERROR : 0;
    }
    // CFITSIO's records reach the file before it grows past them.
    if ((status = detail::HandOver(pFits, fd)) != 0) {
        return status;
    }
    return detail::os::ReserveTo(fd, end) ? 0 : WRITE_ERROR;
}

int ResizeImage(fitsfile* pFits, int fd, void* pContext) {
    auto* pTo = static_cast<ResizeTo*>(pContext);
    int status = TakeRoomToResize(pFits, fd, *pTo);
    if (status != 0) {
        return status;
    }
    ffrsim(pFits, pTo->bitpix, 2, pTo->naxes, &status);
    // A smaller image keeps old pixels in its last block, which readers check as fill and a
    // later growth would show as pixels.
    if (status == 0) {
        status = detail::ZeroDataFill(pFits, fd);
    }
    if (status == 0 && pTo->bSums) {
        status = detail::SealAfresh({pFits, fd, nullptr, &detail::StoreFor(pFits)});
    }
    return status;
}

} // namespace

void CStarPlate::Write(void* pData) {
    int bitpix = 0;
    long cols = 0;
    long rows = 0;
    ImagePreamble("Write", bitpix, cols, rows);
    if (pData == nullptr) {
        ThrowException("Write", detail::BAD_DATA);
    }
    const int datatype = detail::PixelDataType(bitpix);
    if (datatype == 0) {
        ThrowException("Write", detail::BAD_BPP);
    }

    RequireWritable("Write");
    int status = m_spFits->sums.Replacing(m_spFits->Ref(), datatype, 1,
                                          static_cast<LONGLONG>(cols) * rows, pData);
    if (status == 0) {
        status = detail::WriteRun(m_spFits->Store(), m_pFits, datatype, 1,
                                  static_cast<LONGLONG>(cols) * rows, pData, m_spFits->scratch,
                                  m_spFits->fd);
    }
    Acknowledge("Write", status);
}

void CStarPlate::Write(void* pData, unsigned int uiBytes, int dFPixel) {
    int bitpix = 0;
    long cols = 0;
    long rows = 0;
    ImagePreamble("Write", bitpix, cols, rows);
    const LONGLONG pixels = static_cast<LONGLONG>(cols) * rows;
    if (pData == nullptr) {
        ThrowException("Write", detail::BAD_DATA);
    }
    if (dFPixel >= pixels) {
        ThrowException("Write", detail::BAD_START);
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
        ThrowException("Write", detail::BAD_START);
    }

    const int datatype = detail::PixelDataType(bitpix);
    if (datatype == 0) {
        ThrowException("Write", detail::BAD_BPP_RUN);
    }
    // The unsigned division drops a part of a pixel.
    const LONGLONG count = uiBytes / static_cast<unsigned int>(bitpix / 8);
    // CFITSIO reports success for a run past the last pixel and drops the pixels beyond it.
    if (m_lFPixel - 1 + count > pixels) {
        ThrowException("Write", detail::BAD_START);
    }
    // The running position is a long, 32 bits on Windows.
    if (advance && m_lFPixel + count > std::numeric_limits<long>::max()) {
        ThrowException("Write", NUM_OVERFLOW);
    }

    RequireWritable("Write");
    int status = m_spFits->sums.Replacing(m_spFits->Ref(), datatype, m_lFPixel, count, pData);
    if (status == 0) {
        status = detail::WriteRun(m_spFits->Store(), m_pFits, datatype, m_lFPixel, count, pData,
                                  m_spFits->scratch, m_spFits->fd);
    }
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

    const int datatype = detail::ReadDataType(bitpix);
    void* pBuffer = AllocateBuffer("Read", pixels, bitpix, detail::FAILED_ALLOC);
    const int status = detail::ReadRun(m_spFits->Store(), m_pFits, datatype, 1, pixels, pBuffer,
                                       m_spFits->fd, &m_spFits->readProof);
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
    int& fd = m_spFits->fd;
    int status = 0;
    const int fdBefore = fd;
    const long long lSizeBefore = fd >= 0 ? detail::os::SizeOf(fd) : -1;
    // CFITSIO moves what follows the pixels in place, which a process that dies leaves half
    // done: the resized file is made beside the old one and renamed over it.
    ResizeTo to{bitpix, {naxes[0], naxes[1]}, m_spFits->sums.On()};
    bool bInPlace = false;
    status = detail::ChangeBeside(m_pFits, fd, ResizeImage, &to, m_spFits->sKnownAs, &bInPlace);
    m_spFits->provenAt.reset();
    m_spFits->Rebind();
    if (status == 0) {
        status = m_spFits->sums.Seal(m_spFits->Ref());
    }
    if (status == 0) {
        status = m_spFits->Store().HandOver(m_pFits, fd, &m_spFits->provenAt);
    }
    if (status != 0) {
        // A change made in place goes back to the image as it was.
        m_spFits->Store().ForgetUnwritten(m_pFits, fd);
        int resync = 0;
        if (lSizeBefore >= 0 && (fd == fdBefore || bInPlace)) {
            m_spFits->Store().CutBack(m_pFits, fd, lSizeBefore);
            // CFITSIO's resize may have written the new axes already.
            ffmkyj(m_pFits, "NAXIS1", cols, "&", &resync);
            resync = 0;
            ffmkyj(m_pFits, "NAXIS2", rows, "&", &resync);
            resync = 0;
        }
        ffrdef(m_pFits, &resync);
        detail::HandOver(m_pFits, fd);
        m_spFits->sums.Recover(m_spFits->Ref());
        ThrowException("Resize", status);
    }
    m_spFits->sums.Finish();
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
    // CFITSIO would add a tile and point the first frame's row at it, past the count.
    if (detail::IsTiled(m_pFits)) {
        ThrowException("GenerateTestData", detail::TILED_NO_REWRITE);
    }
    const LONGLONG pixels = detail::PixelProduct(naxes[0], naxes[1]);
    const std::size_t count = pixels > 0 ? static_cast<std::size_t>(pixels) : 0;
    if (pixels < 0 || static_cast<unsigned long long>(pixels) >
                          std::numeric_limits<std::size_t>::max() / sizeof(unsigned int)) {
        ThrowException("GenerateTestData", std::bad_array_new_length().what());
    }

    std::unique_ptr<unsigned short[]> pixels16;
    std::unique_ptr<unsigned int[]> pixels32;
    const int datatype = detail::PixelDataType(bitpix);
    void* pPattern = nullptr;
    try {
        if (datatype == TUSHORT) {
            pixels16.reset(new (std::nothrow) unsigned short[count]);
            if (!pixels16) {
                throw std::bad_alloc();
            }
            FillRamp<unsigned short>(pixels16.get(), pixels, 65535U);
            pPattern = pixels16.get();
        } else if (datatype == TUINT) {
            pixels32.reset(new (std::nothrow) unsigned int[count]);
            if (!pixels32) {
                throw std::bad_alloc();
            }
            FillRamp<unsigned int>(pixels32.get(), pixels, 4294967295U);
            pPattern = pixels32.get();
        }
    } catch (const std::bad_alloc& e) {
        ThrowException("GenerateTestData", e.what());
    }
    if (pPattern == nullptr) {
        ThrowException("GenerateTestData", detail::BAD_BPP);
    }

    RequireWritable("GenerateTestData");
    status = m_spFits->sums.Replacing(m_spFits->Ref(), datatype, 1, pixels, pPattern);
    if (status == 0) {
        status = detail::WriteRun(m_spFits->Store(), m_pFits, datatype, 1, pixels, pPattern,
                                  m_spFits->scratch, m_spFits->fd);
    }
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
        ThrowException("Compare",
                       detail::CompareSizeFault(axes[NAXES_ROW], axes[NAXES_COL],
                                                otherAxes[NAXES_ROW], otherAxes[NAXES_COL]));
    }
    // Both reads would land in the one buffer, the second releasing the first.
    if (&rOther == this) {
        return true;
    }

    const void* pOther = rOther.Read();
    if (pOther == nullptr) {
        ThrowException("Compare", detail::COMPARE_READ);
    }
    const void* pThis = Read();

    const bool b16 = detail::ReadDataType(bitpix) == TUSHORT;
    if (b16 != (detail::ReadDataType(otherBitpix) == TUSHORT)) {
        return false;
    }
    const LONGLONG pixels = static_cast<LONGLONG>(axes[NAXES_COL]) * axes[NAXES_ROW];
    return b16 ? SamePixels<std::uint16_t>(pThis, pOther, pixels)
               : SamePixels<std::uint32_t>(pThis, pOther, pixels);
}

} // namespace velum
