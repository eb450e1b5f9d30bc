// SPDX-License-Identifier: MIT
// Reading unsigned 16-bit pixels without CFITSIO's per-pixel scaling, where that is exact.
#pragma once

#include <fitsio.h>

namespace velum::detail {

// True when the current HDU holds unsigned 16-bit values in the usual way: BZERO exactly
// 32768 and BSCALE exactly 1 (absent keywords count as 0 and 1), not tile-compressed.
bool StoresOffsetUnsigned16(fitsfile* pFits);

// Adds the unsigned offset to lCount stored signed values in place: a flip of the top bit.
void ApplyUnsignedOffset16(unsigned short* pPixels, LONGLONG lCount);
// The same without vector instructions; ApplyUnsignedOffset16 uses it for the tail.
void ApplyUnsignedOffset16Scalar(unsigned short* pPixels, LONGLONG lCount);

// CFITSIO's scaling for the HDU: off (1, 0) or back to the file's (1, 32768).
int SetStoredScaling(fitsfile* pFits, bool bRaw, int* pStatus);

// Reads lCount unsigned 16-bit pixels into pOut through read(datatype, status), which makes
// one CFITSIO read call of that datatype. Offset files are read as stored signed values and
// shifted here, which is cheaper than CFITSIO's conversion and gives the same pixels; every
// other file is read as TUSHORT. Returns the CFITSIO status.
template <typename ReadFn>
int ReadUnsigned16(fitsfile* pFits, unsigned short* pOut, LONGLONG lCount, ReadFn&& read,
                   int* pStatus) {
    if (*pStatus != 0 || !StoresOffsetUnsigned16(pFits)) {
        return read(TUSHORT, pStatus);
    }
    if (SetStoredScaling(pFits, true, pStatus) != 0) {
        return *pStatus;
    }
    read(TSHORT, pStatus);
    // Restored on failure too: later reads and writes on the handle expect the file's scaling.
    int restore = 0;
    SetStoredScaling(pFits, false, &restore);
    if (*pStatus == 0) {
        ApplyUnsignedOffset16(pOut, lCount);
        *pStatus = restore;
    }
    return *pStatus;
}

} // namespace velum::detail
