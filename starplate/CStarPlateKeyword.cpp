// SPDX-License-Identifier: MIT
// CStarPlate: reading one keyword's value, as text, a number or a logical.
#include "StarPlateDetail.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>

namespace velum {

namespace {

const char* const kMethod = "ReadKeyword";

void TrimEnd(std::string& s) {
    s.erase(s.find_last_not_of(' ') + 1);
}

// The value field and the comment of a header record. A record has a value only after "= "
// in columns 9 and 10, as the standard has it (CFITSIO takes the first "=" anywhere): with
// none, columns 9 to 80 are its text, the comment, as for COMMENT and HISTORY. HIERARCH
// records and names longer than 8 characters keep CFITSIO's reading, the first "=" after the
// name. A comment starts after the "/" and the blanks that follow it. Returns CFITSIO's status.
int ParseRecord(char* pszCard, std::string& sValue, std::string& sComment) {
    int status = 0;
    char szName[FLEN_KEYWORD] = {0};
    int length = 0;
    ffgknm(pszCard, szName, &length, &status);
    const std::string sCard = pszCard;
    // CFITSIO hands the record over without its trailing blanks.
    std::string sIndicator = sCard.size() > 8 ? sCard.substr(8, 2) : std::string();
    sIndicator.resize(2, ' ');
    if (sCard.compare(0, 9, "HIERARCH ") != 0 && length <= 8 && sIndicator != "= ") {
        sValue.clear();
        sComment = sCard.size() > 8 ? sCard.substr(8) : std::string();
        TrimEnd(sComment);
        return 0;
    }
    char szValue[FLEN_VALUE] = {0};
    char szComment[FLEN_COMMENT] = {0};
    if (ffpsvc(pszCard, szValue, szComment, &status) != 0) {
        return status;
    }
    sValue = szValue;
    sComment = szComment;
    sComment.erase(0, sComment.find_first_not_of(' '));
    return 0;
}

// What the value field holds, by its first character and the form of a number.
enum class Form { Undefined, Text, Logical, Complex, Integer, Real, Other };

// The number forms of the standard: a sign, digits with or without a point, an exponent
// letter E or D with a signed exponent. Lower-case letters are taken too, as other readers
// take them (CFITSIO takes a lower-case e, not a lower-case d).
Form Classify(const std::string& sRaw) {
    if (sRaw.empty()) {
        return Form::Undefined;
    }
    switch (sRaw[0]) {
    case '\'':
        return Form::Text;
    case 'T':
    case 'F':
        return Form::Logical;
    case '(':
        return Form::Complex;
    default:
        break;
    }
    std::size_t i = sRaw[0] == '+' || sRaw[0] == '-' ? 1 : 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < sRaw.size() && std::isdigit(static_cast<unsigned char>(sRaw[i])) != 0) {
            ++i;
        }
        return i - from;
    };
    std::size_t mantissa = digits();
    bool bReal = false;
    if (i < sRaw.size() && sRaw[i] == '.') {
        ++i;
        mantissa += digits();
        bReal = true;
    }
    if (mantissa == 0) {
        return Form::Other;
    }
    if (i < sRaw.size() && std::strchr("EeDd", sRaw[i]) != nullptr) {
        ++i;
        if (i < sRaw.size() && (sRaw[i] == '+' || sRaw[i] == '-')) {
            ++i;
        }
        if (digits() == 0) {
            return Form::Other;
        }
        bReal = true;
    }
    if (i != sRaw.size()) {
        return Form::Other;
    }
    return bReal ? Form::Real : Form::Integer;
}

// A value that CFITSIO's converters take for not finite; they call it an overflow.
bool NotFiniteWord(const std::string& sRaw) {
    std::string sWord = sRaw.substr(sRaw[0] == '+' || sRaw[0] == '-' ? 1 : 0);
    for (char& c : sWord) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return sWord == "INF" || sWord == "INFINITY" || sWord.compare(0, 3, "NAN") == 0;
}

// The double of a number of Form::Integer or Form::Real, read the same in every locale. A
// value beyond a double's range is an overflow; one too small for the smallest denormal is
// 0 with bUnderflow set, as strtod gives it.
int ToDouble(const std::string& sRaw, double& dValue, bool& bUnderflow) {
    std::string sNumber = sRaw.substr(sRaw[0] == '+' ? 1 : 0);
    const std::size_t letter = sNumber.find_first_of("EeDd");
    if (letter != std::string::npos) {
        sNumber[letter] = 'E';
    }
    const char* pEnd = sNumber.data() + sNumber.size();
    double dRead = 0;
    const std::from_chars_result result = std::from_chars(sNumber.data(), pEnd, dRead);
    bUnderflow = false;
    if (result.ec == std::errc() && result.ptr == pEnd) {
        dValue = dRead;
        return 0;
    }
    if (result.ec != std::errc::result_out_of_range || letter == std::string::npos) {
        return result.ec == std::errc::result_out_of_range ? NUM_OVERFLOW : BAD_C2D;
    }
    // Too large or too small: the mantissa's own size and the exponent tell which.
    double dMantissa = 0;
    std::from_chars(sNumber.data(), sNumber.data() + letter, dMantissa);
    long long llExponent = 0;
    const char* pExponent = sNumber.data() + letter + 1;
    pExponent += *pExponent == '+' ? 1 : 0;
    if (std::from_chars(pExponent, pEnd, llExponent).ec != std::errc()) {
        llExponent = *pExponent == '-' ? LLONG_MIN : LLONG_MAX;
    }
    if (std::log10(std::fabs(dMantissa)) + static_cast<double>(llExponent) > 0) {
        return NUM_OVERFLOW;
    }
    dValue = sNumber[0] == '-' ? -0.0 : 0.0;
    bUnderflow = true;
    return 0;
}

// A whole number, from an integer value or a floating-point one without a fraction.
// Returns CFITSIO's status for what it refuses.
int WholeNumber(const std::string& sRaw, long long& llValue) {
    switch (Classify(sRaw)) {
    case Form::Undefined:
        return VALUE_UNDEFINED;
    case Form::Integer: {
        // Not through CFITSIO: its integer reader overruns a buffer of its own on a value of
        // many digits beyond the range, and the process aborts.
        const char* pBegin = sRaw.data() + (sRaw[0] == '+' ? 1 : 0);
        const std::from_chars_result result =
            std::from_chars(pBegin, sRaw.data() + sRaw.size(), llValue);
        return result.ec == std::errc() ? 0 : NUM_OVERFLOW;
    }
    case Form::Real: {
        double dRead = 0;
        bool bUnderflow = false;
        const int status = ToDouble(sRaw, dRead, bUnderflow);
        if (status != 0) {
            return status;
        }
        if (bUnderflow || std::floor(dRead) != dRead) {
            return BAD_INTKEY;
        }
        // 2^63 itself is a double, one past the range.
        if (dRead < -9223372036854775808.0 || dRead >= 9223372036854775808.0) {
            return NUM_OVERFLOW;
        }
        llValue = static_cast<long long>(dRead);
        return 0;
    }
    case Form::Other:
        // What CFITSIO's converters report for text that is no number of either form.
        return sRaw.find_first_of(".ED") != std::string::npos ? BAD_C2D : BAD_C2I;
    default:
        return BAD_INTKEY;
    }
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
// convention), the comments of all of them joined by blanks. The '&' of every part is the
// convention's marker, the last part's too (astropy ends a long comment with a part of '&'
// alone; CFITSIO's own reader keeps that one); a value of one record keeps its '&'.
// Starts at record iNext; returns CFITSIO's status.
int Continue(fitsfile* pFits, int iNext, std::string& sText, std::string& sComment) {
    int count = 0;
    int status = 0;
    if (ffghsp(pFits, &count, nullptr, &status) != 0) {
        return status;
    }
    bool bContinued = false;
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
        bContinued = true;
        if (!sPartComment.empty()) {
            sComment += (sComment.empty() ? "" : " ") + sPartComment;
        }
    }
    if (bContinued && !sText.empty() && sText.back() == '&') {
        sText.pop_back();
    }
    return 0;
}

// The first record with a blank name, read in order: CFITSIO's look-up of the blank name
// compares a byte after the name that it never set. Leaves the header position after it.
int FirstBlankNamed(fitsfile* pFits, char* pszCard) {
    int count = 0;
    int status = 0;
    if (ffghsp(pFits, &count, nullptr, &status) != 0) {
        return status;
    }
    for (int i = 1; i <= count; ++i) {
        char szName[FLEN_KEYWORD] = {0};
        int length = 0;
        if (ffgrec(pFits, i, pszCard, &status) != 0 ||
            ffgknm(pszCard, szName, &length, &status) != 0) {
            return status;
        }
        if (length == 0) {
            return 0;
        }
    }
    return KEY_NO_EXIST;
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
    if (!detail::PlainKeyName(pszKey)) {
        pSelf->ThrowException(kMethod, BAD_KEYCHAR);
    }

    // CFITSIO's look-up goes on from the record after the one it found last; from the top, a
    // keyword that the header holds twice gives its first record, value and comment, each time.
    int status = 0;
    char szCard[FLEN_CARD] = {0};
    if (pszKey[std::strspn(pszKey, " ")] == '\0') {
        status = FirstBlankNamed(m_pFits, szCard);
    } else {
        ffmaky(m_pFits, 1, &status);
        ffgcrd(m_pFits, pszKey, szCard, &status);
    }
    if (status == KEY_NO_EXIST) {
        return false;
    }
    std::string sFound;
    std::string sComment;
    if (status == 0) {
        status = ParseRecord(szCard, sFound, sComment);
    }
    if (status != 0) {
        pSelf->ThrowException(kMethod, status);
    }
    std::string sText;
    std::string sQuotedComment;
    if (bText && Unquote(sFound, 0, sText, sQuotedComment)) {
        // The look-up leaves the header position just after the record it found.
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
    const int status = WholeNumber(sRaw, llRead);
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
    double dRead = 0;
    bool bUnderflow = false;
    int status = 0;
    switch (Classify(sRaw)) {
    case Form::Undefined:
        status = VALUE_UNDEFINED;
        break;
    case Form::Integer:
    case Form::Real:
        status = ToDouble(sRaw, dRead, bUnderflow);
        break;
    case Form::Other:
        status = NotFiniteWord(sRaw) ? NUM_OVERFLOW : BAD_C2D;
        break;
    default:
        status = BAD_DOUBLEKEY;
        break;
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
    const Form form = Classify(sRaw);
    if (form != Form::Logical) {
        const_cast<CStarPlate*>(this)->ThrowException(
            kMethod, form == Form::Undefined ? VALUE_UNDEFINED : BAD_LOGICALKEY);
    }
    bValue = sRaw[0] == 'T';
    if (psComment != nullptr) {
        *psComment = sComment;
    }
    return true;
}

} // namespace velum
