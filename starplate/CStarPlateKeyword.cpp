// SPDX-License-Identifier: MIT
// CStarPlate: reading one keyword's value, as text, a number or a logical.
#include "StarPlateDetail.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

namespace velum {

namespace {

const char* const kMethod = "ReadKeyword";

// What ffdtyp makes of a value as the record writes it; an empty value has no type.
int ValueType(const std::string& sRaw, char& cType) {
    if (sRaw.empty()) {
        return VALUE_UNDEFINED;
    }
    int status = 0;
    ffdtyp(sRaw.c_str(), &cType, &status);
    return status;
}

// A whole number, from an integer value or a floating-point one without a fraction; CFITSIO
// converts, once the type is known to be one it converts without loss.
int WholeNumber(fitsfile* pFits, const char* pszKey, const std::string& sRaw, long long& llValue) {
    char cType = 0;
    int status = ValueType(sRaw, cType);
    if (status != 0) {
        return status;
    }
    if (cType == 'I') {
        LONGLONG llRead = 0;
        ffgkyjj(pFits, pszKey, &llRead, nullptr, &status);
        llValue = llRead;
        return status;
    }
    if (cType != 'F') {
        return BAD_INTKEY;
    }
    double dRead = 0;
    if (ffgkyd(pFits, pszKey, &dRead, nullptr, &status) != 0) {
        return status;
    }
    if (!std::isfinite(dRead) || std::floor(dRead) != dRead) {
        return BAD_INTKEY;
    }
    // 2^63 itself is a double, one past the range.
    if (dRead < -9223372036854775808.0 || dRead >= 9223372036854775808.0) {
        return NUM_OVERFLOW;
    }
    llValue = static_cast<long long>(dRead);
    return 0;
}

// The text of the quoted value that starts at sCard[pos], its doubled quotes undone and its
// trailing blanks dropped, and the comment after it; false when there is no quoted value.
bool Unquote(const std::string& sCard, std::size_t pos, std::string& sText, std::string& sComment) {
    pos = sCard.find_first_not_of(' ', pos);
    if (pos == std::string::npos || sCard[pos] != '\'') {
        return false;
    }
    sText.clear();
    std::size_t i = pos + 1;
    for (; i < sCard.size(); ++i) {
        if (sCard[i] == '\'') {
            if (i + 1 < sCard.size() && sCard[i + 1] == '\'') {
                sText += '\'';
                ++i;
                continue;
            }
            break;
        }
        sText += sCard[i];
    }
    sText.erase(sText.find_last_not_of(' ') + 1);
    sComment.clear();
    const std::size_t slash = sCard.find_first_not_of(' ', i + 1);
    if (i < sCard.size() && slash != std::string::npos && sCard[slash] == '/') {
        sComment = sCard.substr(slash + 1);
        sComment.erase(0, sComment.find_first_not_of(' '));
        sComment.erase(sComment.find_last_not_of(' ') + 1);
    }
    return true;
}

// A string value that ends in '&' goes on in the CONTINUE records after it (the long-string
// convention), the comments of all of them joined by blanks. Not CFITSIO's own reader: it
// keeps the '&' before an empty last part, which astropy writes to carry the comment.
// Starts at record iNext; returns CFITSIO's status.
int Continue(fitsfile* pFits, int iNext, std::string& sText, std::string& sComment) {
    int count = 0;
    int status = 0;
    if (ffghsp(pFits, &count, nullptr, &status) != 0) {
        return status;
    }
    for (; !sText.empty() && sText.back() == '&' && iNext <= count; ++iNext) {
        char szCard[FLEN_CARD] = {0};
        if (ffgrec(pFits, iNext, szCard, &status) != 0) {
            return status;
        }
        const std::string sCard = szCard;
        std::string sPart;
        std::string sPartComment;
        if (sCard.compare(0, 8, "CONTINUE") != 0 || !Unquote(sCard, 8, sPart, sPartComment)) {
            break;
        }
        sText.pop_back();
        sText += sPart;
        if (!sPartComment.empty()) {
            sComment += (sComment.empty() ? "" : " ") + sPartComment;
        }
    }
    return 0;
}

} // namespace

bool CStarPlate::FindKeyword(const char* pszKey, std::string& sValue, std::string* psComment,
                             bool bText) const {
    // Failures are reported as every other call reports them; nothing of the object changes.
    auto* pSelf = const_cast<CStarPlate*>(this);
    if (m_pFits == nullptr) {
        pSelf->ThrowException(kMethod, detail::NO_FILE);
    }
    if (pszKey == nullptr) {
        pSelf->ThrowException(kMethod, detail::NULL_KEY);
    }
    // As for the writes: CFITSIO reads these as a pattern, and its look-up matched a name
    // outside printable ASCII to another keyword.
    if (std::strpbrk(pszKey, "*?#") != nullptr) {
        pSelf->ThrowException(kMethod, BAD_KEYCHAR);
    }
    for (const char* p = pszKey; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) > 0x7E) {
            pSelf->ThrowException(kMethod, BAD_KEYCHAR);
        }
    }

    int status = 0;
    char szComment[FLEN_COMMENT] = {0};
    char szValue[FLEN_VALUE] = {0};
    ffgkey(m_pFits, pszKey, szValue, szComment, &status);
    std::string sFound = szValue;
    if (status == KEY_NO_EXIST) {
        return false;
    }
    if (status != 0) {
        pSelf->ThrowException(kMethod, status);
    }
    std::string sComment = szComment;
    std::string sText;
    if (bText && Unquote(sFound, 0, sText, sComment)) {
        // The look-up leaves the header position just after the record it found.
        sComment = szComment;
        int count = 0;
        int next = 0;
        ffghps(m_pFits, &count, &next, &status);
        if (status == 0) {
            status = Continue(m_pFits, next, sText, sComment);
        }
        if (status != 0) {
            pSelf->ThrowException(kMethod, status);
        }
        // Blanks before a part's "&" end the whole value when the parts after it are blank.
        sText.erase(sText.find_last_not_of(' ') + 1);
        sFound = sText;
    }
    sValue = sFound;
    if (psComment != nullptr) {
        *psComment = sComment;
    }
    return true;
}

bool CStarPlate::ReadKeyword(const char* pszKey, std::string& sValue,
                             std::string* psComment) const {
    return FindKeyword(pszKey, sValue, psComment, true);
}

bool CStarPlate::ReadKeyword(const char* pszKey, long long& llValue, std::string* psComment) const {
    // The targets stay as they were unless the whole read succeeds.
    std::string sRaw;
    std::string sComment;
    if (!FindKeyword(pszKey, sRaw, &sComment, false)) {
        return false;
    }
    long long llRead = 0;
    const int status = WholeNumber(m_pFits, pszKey, sRaw, llRead);
    if (status != 0) {
        const_cast<CStarPlate*>(this)->ThrowException(kMethod, status);
    }
    llValue = llRead;
    if (psComment != nullptr) {
        *psComment = sComment;
    }
    return true;
}

bool CStarPlate::ReadKeyword(const char* pszKey, int& dValue, std::string* psComment) const {
    std::string sComment;
    long long llRead = 0;
    if (!ReadKeyword(pszKey, llRead, &sComment)) {
        return false;
    }
    if (llRead < INT_MIN || llRead > INT_MAX) {
        const_cast<CStarPlate*>(this)->ThrowException(kMethod, NUM_OVERFLOW);
    }
    dValue = static_cast<int>(llRead);
    if (psComment != nullptr) {
        *psComment = sComment;
    }
    return true;
}

bool CStarPlate::ReadKeyword(const char* pszKey, double& dValue, std::string* psComment) const {
    std::string sRaw;
    std::string sComment;
    if (!FindKeyword(pszKey, sRaw, &sComment, false)) {
        return false;
    }
    char cType = 0;
    int status = ValueType(sRaw, cType);
    if (status == 0 && cType != 'I' && cType != 'F') {
        status = BAD_DOUBLEKEY;
    }
    double dRead = 0;
    if (status == 0) {
        ffgkyd(m_pFits, pszKey, &dRead, nullptr, &status);
    }
    if (status != 0) {
        const_cast<CStarPlate*>(this)->ThrowException(kMethod, status);
    }
    dValue = dRead;
    if (psComment != nullptr) {
        *psComment = sComment;
    }
    return true;
}

bool CStarPlate::ReadKeyword(const char* pszKey, bool& bValue, std::string* psComment) const {
    std::string sRaw;
    std::string sComment;
    if (!FindKeyword(pszKey, sRaw, &sComment, false)) {
        return false;
    }
    char cType = 0;
    int status = ValueType(sRaw, cType);
    if (status == 0 && cType != 'L') {
        status = BAD_LOGICALKEY;
    }
    if (status != 0) {
        const_cast<CStarPlate*>(this)->ThrowException(kMethod, status);
    }
    bValue = sRaw[0] == 'T';
    if (psComment != nullptr) {
        *psComment = sComment;
    }
    return true;
}

} // namespace velum
