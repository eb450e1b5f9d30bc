// SPDX-License-Identifier: MIT
// CStarPlate: reading the header as records, writing and updating single keywords.
#include "StarPlateDetail.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace velum {

namespace {

// One header record as CFITSIO copies it: 80 characters and the terminator fit.
constexpr int RECORD_BYTES = 100;

// The longest string value that one record holds: 80 less the name, "= " and the quotes.
constexpr std::size_t MAX_SHORT_STRING = 68;

} // namespace

char** CStarPlate::GetHeader(int* pdCount) {
    // The previous array goes first, whatever follows.
    m_spHeader.reset();
    m_pHeader = nullptr;

    if (m_pFits == nullptr) {
        ThrowException("GetHeader", detail::NO_FILE);
    }
    int count = 0;
    int status = 0;
    if (ffghsp(m_pFits, &count, nullptr, &status) != 0) {
        ThrowException("GetHeader", status);
    }

    // Value-initialised, so that the deleter can free exactly the records allocated so far,
    // also after a failed ffgrec or a failed record allocation.
    const std::size_t records = count > 0 ? static_cast<std::size_t>(count) : 0;
    m_spHeader = std::shared_ptr<char*>(new char*[records](), [records](char** pArray) {
        for (std::size_t i = 0; i < records; ++i) {
            delete[] pArray[i];
        }
        delete[] pArray;
    });
    m_pHeader = m_spHeader.get();

    for (int i = 1; i <= count; ++i) {
        m_pHeader[i - 1] = new char[RECORD_BYTES]();
        if (ffgrec(m_pFits, i, m_pHeader[i - 1], &status) != 0) {
            ThrowException("GetHeader", status);
        }
    }
    *pdCount = count;
    return m_pHeader;
}

void CStarPlate::WriteKeyword(const char* pszKey, void* pKeyVal, int dValType,
                              const char* pszComment) {
    if (m_pFits == nullptr) {
        ThrowException("WriteKeyword", detail::NO_FILE);
    }
    if (pKeyVal == nullptr) {
        ThrowException("WriteKeyword", "Invalid FITS value, cannot be NULL");
    }
    if (dValType < FITS_STRING_KEY || dValType > FITS_DATE_KEY) {
        ThrowException("WriteKeyword", std::string("Invalid FITS key type. Must be one of: ") +
                                           "FITS_STRING_KEY, FITS_INTEGER_KEY, " +
                                           "FITS_DOUBLE_KEY, FITS_LOGICAL_KEY." +
                                           "FITS_COMMENT_KEY, FITS_HISTORY_KEY, " +
                                           "FITS_DATA_KEY");
    }
    // CFITSIO dereferences a null key name and the process dies.
    if (dValType <= FITS_LOGICAL_KEY && pszKey == nullptr) {
        ThrowException("WriteKeyword", "Invalid FITS key name, cannot be NULL");
    }
    // CFITSIO looks the name up as a pattern before it writes, and some patterns never end
    // the search; no keyword name holds these characters.
    if (dValType <= FITS_LOGICAL_KEY && std::strpbrk(pszKey, "*?#") != nullptr) {
        ThrowException("WriteKeyword", BAD_KEYCHAR);
    }

    RequireWritable("WriteKeyword");
    int status = 0;
    switch (dValType) {
    case FITS_STRING_KEY: {
        // A value longer than one record holds goes on in CONTINUE records, and the header
        // then says that it uses the convention (once).
        const std::string sValue = static_cast<const char*>(pKeyVal);
        ffukls(m_pFits, pszKey, sValue.c_str(), pszComment, &status);
        // Quotes are doubled in the record.
        const auto quotes = std::count(sValue.begin(), sValue.end(), '\'');
        if (sValue.size() + static_cast<std::size_t>(quotes) > MAX_SHORT_STRING) {
            ffplsw(m_pFits, &status);
        }
        break;
    }
    case FITS_INTEGER_KEY:
        ffuky(m_pFits, TINT, pszKey, pKeyVal, pszComment, &status);
        break;
    case FITS_DOUBLE_KEY:
        // 17 significant digits read back as the same double (CFITSIO's default is 15); a
        // negative count asks for the G format, which keeps small and large values short.
        ffukyd(m_pFits, pszKey, *static_cast<const double*>(pKeyVal), -17, pszComment, &status);
        break;
    case FITS_LOGICAL_KEY:
        ffuky(m_pFits, TLOGICAL, pszKey, pKeyVal, pszComment, &status);
        break;
    case FITS_COMMENT_KEY:
        ffpcom(m_pFits, static_cast<const char*>(pKeyVal), &status);
        break;
    case FITS_HISTORY_KEY:
        ffphis(m_pFits, static_cast<const char*>(pKeyVal), &status);
        break;
    default:
        ffpdat(m_pFits, &status);
        break;
    }
    if (status != 0) {
        ThrowException("WriteKeyword", status);
    }
}

void CStarPlate::UpdateKeyword(const char* pszKey, void* pKeyVal, int dValType,
                               const char* pszComment) {
    WriteKeyword(pszKey, pKeyVal, dValType, pszComment);
}

} // namespace velum
