// SPDX-License-Identifier: MIT
// Internal pieces shared by the CStarPlate source files; never installed.
#pragma once

#include "Durability.h"
#include "FastRead16.h"

#include <velum/CStarPlate.h>

namespace velum {

// Owns one CFITSIO handle; the last object that shares it closes it.
struct CStarPlate::FitsHolder {
    fitsfile* pFits = nullptr;
    // The file as the system holds it: what the writes must be seen to reach.
    int fdWatch = -1;

    FitsHolder() = default;
    FitsHolder(const FitsHolder&) = delete;
    FitsHolder& operator=(const FitsHolder&) = delete;
    ~FitsHolder() {
        if (pFits != nullptr) {
            int status = 0;
            ffclos(pFits, &status);
        }
        detail::CloseWatch(fdWatch);
    }
};

namespace detail {

inline const char* const NO_FILE = "Invalid FITS handle, no file open";
inline const char* const FAILED_ALLOC = "Failed to allocate buffer for image pixel data";

/// The CFITSIO type of the pixels that the frame and rectangle operations move for a BITPIX,
/// or 0 for one they refuse.
inline int PixelDataType(int dBitpix) {
    return dBitpix == CStarPlate::BPP16 ? TUSHORT : dBitpix == CStarPlate::BPP32 ? TUINT : 0;
}

/// lA x lB, or -1 when a factor is negative or the product does not fit a long. The buffer
/// allocations refuse -1, so a header that declares more pixels than a long holds fails there.
inline long PixelProduct(long lA, long lB) {
    long product = 0;
    if (lA < 0 || lB < 0 || __builtin_mul_overflow(lA, lB, &product)) {
        return -1;
    }
    return product;
}

/// Drops CFITSIO's record buffers after a failed read: a record that it could read only in part
/// stays buffered as if whole, and later reads would take the missing bytes as pixels.
inline void ForgetBufferedRecords(fitsfile* pFits) {
    int status = 0;
    ffflsh(pFits, TRUE, &status);
}

/// Reads lCount pixels of datatype (TUSHORT or TUINT) into pBuffer through read(datatype,
/// status), one CFITSIO read call; 16-bit pixels take ReadUnsigned16. Returns the status.
template <typename ReadFn>
int ReadPixels(fitsfile* pFits, int datatype, void* pBuffer, long lCount, ReadFn&& read) {
    int status = 0;
    if (datatype == TUSHORT) {
        ReadUnsigned16(pFits, static_cast<unsigned short*>(pBuffer), lCount, read, &status);
    } else {
        read(datatype, &status);
    }
    if (status != 0) {
        ForgetBufferedRecords(pFits);
    }
    return status;
}

} // namespace detail
} // namespace velum
