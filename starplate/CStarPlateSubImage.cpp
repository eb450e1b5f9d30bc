// SPDX-License-Identifier: MIT
// CStarPlate: reading and writing a rectangle of the 2-D image.
#include "StarPlateDetail.h"

#include <cstddef>
#include <cstdint>

namespace velum {

namespace {

// The first failing check names the message; the order is part of the contract.
const char* RectangleFault(int llrow, int llcol, int urrow, int urcol, long lCols, long lRows) {
    // Both corners are inclusive, so equal rows select a single row. Order faults win over range
    // faults: rows 5 to 2 of a 3-row image give BAD_LLROW_URROW, although row 5 is also out of
    // range.
    if (llrow > urrow) {
        return detail::BAD_LLROW_URROW;
    }
    if (llcol > urcol) {
        return detail::BAD_LLCOL_URCOL;
    }
    if (llrow < 0 || llrow >= lRows) {
        return detail::BAD_LLROW;
    }
    if (urrow < 0 || urrow >= lRows) {
        return detail::BAD_URROW;
    }
    if (llcol < 0 || llcol >= lCols) {
        return detail::BAD_LLCOL;
    }
    if (urcol < 0 || urcol >= lCols) {
        return detail::BAD_URCOL;
    }
    return nullptr;
}

} // namespace

void* CStarPlate::ReadSubImage(int llrow, int llcol, int urrow, int urcol) {
    const std::string sMethod = "ReadSubImage";
    DeleteBuffer();

    int bitpix = 0;
    long cols = 0;
    long rows = 0;
    ImagePreamble(sMethod, bitpix, cols, rows);
    if (const char* fault = RectangleFault(llrow, llcol, urrow, urcol, cols, rows)) {
        ThrowException(sMethod, fault);
    }

    const int datatype = detail::PixelDataType(bitpix);
    if (datatype == 0) {
        ThrowException(sMethod, detail::BAD_BPP_RECTANGLE);
    }
    // Refused as a buffer for the whole image would be (an image too large to address, or one
    // that ends past its file), but sized for the rectangle: the rest was never touched.
    const LONGLONG lImage = detail::PixelProduct(cols, rows);
    const LONGLONG lRect = static_cast<LONGLONG>(urrow - llrow + 1) * (urcol - llcol + 1);
    const std::size_t elem = datatype == TUSHORT ? sizeof(unsigned short) : sizeof(unsigned int);
    if (lImage < 0 || static_cast<unsigned long long>(lImage) >
                          static_cast<unsigned long long>(PTRDIFF_MAX) / elem) {
        ThrowException(sMethod, detail::FAILED_ALLOC);
    }
    AllocateBuffer(sMethod, lRect, bitpix, detail::FAILED_ALLOC, lImage - lRect);

    // CFITSIO counts from 1 and takes NAXIS1 (columns) first.
    long first[2] = {static_cast<long>(llcol) + 1, static_cast<long>(llrow) + 1};
    long last[2] = {static_cast<long>(urcol) + 1, static_cast<long>(urrow) + 1};
    const int status = detail::ReadRect(m_spFits->Store(), m_pFits, datatype, first, last, cols,
                                        m_pDataBuffer, m_spFits->fd, &m_spFits->readProof);
    if (status != 0) {
        ThrowException(sMethod, status);
    }
    return m_pDataBuffer;
}

void CStarPlate::WriteSubImage(int llrow, int llcol, int urrow, int urcol, void* pData) {
    const std::string sMethod = "WriteSubImage";
    int bitpix = 0;
    long cols = 0;
    long rows = 0;
    ImagePreamble(sMethod, bitpix, cols, rows);
    if (const char* fault = RectangleFault(llrow, llcol, urrow, urcol, cols, rows)) {
        ThrowException(sMethod, fault);
    }
    if (pData == nullptr) {
        ThrowException(sMethod, detail::BAD_DATA_RECTANGLE);
    }

    const int datatype = detail::PixelDataType(bitpix);
    if (datatype == 0) {
        ThrowException(sMethod, detail::BAD_BPP_RECTANGLE);
    }

    long first[2] = {static_cast<long>(llcol) + 1, static_cast<long>(llrow) + 1};
    long last[2] = {static_cast<long>(urcol) + 1, static_cast<long>(urrow) + 1};
    RequireWritable(sMethod);
    int status = m_spFits->sums.Replacing(m_spFits->Ref(), datatype,
                                          static_cast<LONGLONG>(llrow) * cols + llcol + 1,
                                          urcol - llcol + 1, pData, urrow - llrow + 1, cols);
    if (status == 0) {
        status = detail::WriteRect(m_spFits->Store(), m_pFits, datatype, first, last, cols, pData,
                                   m_spFits->scratch, m_spFits->fd);
    }
    Acknowledge(sMethod, status);
}

} // namespace velum
