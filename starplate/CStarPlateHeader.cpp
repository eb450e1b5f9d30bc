// SPDX-License-Identifier: MIT
// CStarPlate: reading the header as records, writing and updating single keywords.
#include "Durability.h"
#include "StarPlateDetail.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

namespace velum {

namespace {

// One header record as CFITSIO copies it: 80 characters and the terminator fit.
constexpr int RECORD_BYTES = 100;

const char* const STRUCTURE_KEY = "Invalid FITS key name, it describes the image's structure";

// The keywords that fix the data unit's layout, as CFITSIO compares names: upper case, without
// trailing blanks.
bool IsStructureKeyword(const char* pszKey) {
    std::string name(pszKey);
    while (!name.empty() && name.back() == ' ') {
        name.pop_back();
    }
    for (char& c : name) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    static const char* const kFixed[] = {"SIMPLE", "BITPIX", "NAXIS",    "PCOUNT",
                                         "GCOUNT", "GROUPS", "XTENSION", "END"};
    for (const char* fixed : kFixed) {
        if (name == fixed) {
            return true;
        }
    }
    // NAXISn
    return name.size() > 5 && name.compare(0, 5, "NAXIS") == 0 &&
           name.find_first_not_of("0123456789", 5) == std::string::npos;
}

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
    // These say where the pixels are and how many: a value written over them makes the file
    // describe other data (a negative PCOUNT overran CFITSIO's own buffer at the close), and
    // Write3D keeps NAXIS3 itself.
    if (dValType <= FITS_LOGICAL_KEY && IsStructureKeyword(pszKey)) {
        ThrowException("WriteKeyword", STRUCTURE_KEY);
    }

    RequireWritable("WriteKeyword");
    // A text takes a record per 72 characters or so; a keyword one.
    long lRecords = 1;
    if (dValType == FITS_STRING_KEY || dValType == FITS_COMMENT_KEY ||
        dValType == FITS_HISTORY_KEY) {
        lRecords += static_cast<long>(std::strlen(static_cast<const char*>(pKeyVal)) / 60);
    }
    int status = detail::MakeRoomForRecords(m_pFits, m_spFits->fdWatch, lRecords);
    if (status != 0) {
        ThrowException("WriteKeyword", status);
    }
    switch (dValType) {
    case FITS_STRING_KEY:
        ffuky(m_pFits, TSTRING, pszKey, pKeyVal, pszComment, &status);
        break;
    case FITS_INTEGER_KEY:
        ffuky(m_pFits, TINT, pszKey, pKeyVal, pszComment, &status);
        break;
    case FITS_DOUBLE_KEY:
        ffuky(m_pFits, TDOUBLE, pszKey, pKeyVal, pszComment, &status);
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
    if (status == 0) {
        status = detail::HandOverHeader(m_pFits, m_spFits->fdWatch);
    }
    Acknowledge("WriteKeyword", status);
}

void CStarPlate::UpdateKeyword(const char* pszKey, void* pKeyVal, int dValType,
                               const char* pszComment) {
    WriteKeyword(pszKey, pKeyVal, dValType, pszComment);
}

} // namespace velum
