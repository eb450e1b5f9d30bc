// SPDX-License-Identifier: MIT
// Whether this test process was put on CFITSIO's public road by the diagnostic switch.
#pragma once

#include <cstdlib>
#include <string>

namespace velum::test {

inline bool OnPublicRoad() {
    const char* pszValue = std::getenv("VELUM_CFITSIO_PUBLIC");
    return pszValue != nullptr && *pszValue != '\0' && std::string(pszValue) != "0";
}

} // namespace velum::test
