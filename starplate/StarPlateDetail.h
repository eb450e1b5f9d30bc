// SPDX-License-Identifier: MIT
// Internal pieces shared by the CStarPlate source files; never installed.
#pragma once

#include <velum/CStarPlate.h>

namespace velum {

// Owns one CFITSIO handle; the last object that shares it closes it.
struct CStarPlate::FitsHolder {
    fitsfile* pFits = nullptr;

    FitsHolder() = default;
    FitsHolder(const FitsHolder&) = delete;
    FitsHolder& operator=(const FitsHolder&) = delete;
    ~FitsHolder() {
        if (pFits != nullptr) {
            int status = 0;
            ffclos(pFits, &status);
        }
    }
};

namespace detail {

inline const char* const NO_FILE = "Invalid FITS handle, no file open";
inline const char* const FAILED_ALLOC = "Failed to allocate buffer for image pixel data";

} // namespace detail
} // namespace velum
