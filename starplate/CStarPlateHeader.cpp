// SPDX-License-Identifier: MIT
// CStarPlate: reading the header as records, writing and updating single keywords.
#include "StarPlateDetail.h"
#include "store/Beside.h"
#include "store/Durability.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace velum {

namespace {

// One header record as CFITSIO copies it: 80 characters and the terminator fit.
constexpr int CARD_COPY_BYTES = 100;

// The name as CFITSIO compares names: upper case, without blanks around it or the long-name
// convention's prefix.
std::string RecordName(const char* pszKey) {
    std::string name(pszKey);
    while (!name.empty() && name.back() == ' ') {
        name.pop_back();
    }
    name.erase(0, name.find_first_not_of(' '));
    for (char& c : name) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The long-name convention reaches the same records by the same names.
    if (name.size() > 9 && name.compare(0, 9, "HIERARCH ") == 0) {
        name.erase(0, name.find_first_not_of(' ', 9));
    }
    return name;
}

// The keywords that fix the data unit's layout.
bool IsStructureKeyword(const char* pszKey) {
    const std::string name = RecordName(pszKey);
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

// The keywords from which CFITSIO takes how stored pixels convert, when it reads the header.
bool IsScalingKeyword(const char* pszKey) {
    const std::string name = RecordName(pszKey);
    return name == "BZERO" || name == "BSCALE" || name == "BLANK";
}

// The value of a record whose name and "= " take the first 10 columns: 80 less those and
// the two quotes.
constexpr std::size_t VALUE_ROOM = 68;

// A string value in quotes, its own quotes doubled; a whole value is padded to 8 characters
// as CFITSIO pads it, a part of a continued one is not, since blanks there would be text.
std::string Quoted(const std::string& sText, bool bPad) {
    std::string sQuoted = "'";
    for (char c : sText) {
        sQuoted += c;
        if (c == '\'') {
            sQuoted += c;
        }
    }
    if (bPad && sQuoted.size() < 9) {
        sQuoted.resize(9, ' ');
    }
    return sQuoted + "'";
}

// The records of a string keyword in the long-string convention: the first under the name,
// every further one a CONTINUE record, each part but the last ending in '&', the comment on
// the last. CFITSIO's own long-string writer sizes its parts by the quotes it sees ahead, and
// with many quotes (or a comment near the end) it drops text or never ends; these parts are
// sized by their own doubled length. Returns CFITSIO's status.
int StringRecords(const char* pszKey, const std::string& sValue, const char* pszComment,
                  std::vector<std::string>& vRecords) {
    int status = 0;
    char card[FLEN_CARD] = {0};
    // Where the value starts after this name: a long name takes the HIERARCH form.
    std::string sProbe = "'" + std::string(VALUE_ROOM, 'x') + "'";
    if (ffmkky(pszKey, sProbe.data(), nullptr, card, &status) != 0) {
        return status;
    }
    const std::size_t start = std::string(card).find('\'');
    if (start == std::string::npos || start + 2 + 2 > 80) {
        return BAD_KEYCHAR;
    }
    std::size_t room = 80 - start - 2;
    std::size_t next = 0;
    bool bDone = false;
    do {
        // Take characters while they fit, leaving one place for the '&' of a part that goes on.
        std::size_t used = 0;
        std::size_t end = next;
        for (; end < sValue.size(); ++end) {
            const std::size_t width = sValue[end] == '\'' ? 2 : 1;
            if (used + width > room) {
                break;
            }
            used += width;
        }
        bool bLast = end == sValue.size();
        // The comment of a continued value goes on its last record; when the last part leaves
        // it no room, the part's last character goes on in one record more, which carries the
        // comment. Not an empty part: CFITSIO's reader keeps the '&' before one.
        if (bLast && !vRecords.empty() && end - next >= 2 && pszComment != nullptr &&
            pszComment[0] != '\0' && used + 3 + std::strlen(pszComment) > room) {
            bLast = false;
            used -= sValue[--end] == '\'' ? 2 : 1;
        }
        if (!bLast) {
            while (used + 1 > room) {
                used -= sValue[--end] == '\'' ? 2 : 1;
            }
        }
        if (end == next && !bLast) {
            return BAD_KEYCHAR;
        }
        std::string sPart = Quoted(sValue.substr(next, end - next), bLast && vRecords.empty());
        if (!bLast) {
            sPart.insert(sPart.size() - 1, "&");
        }
        const char* pszName = vRecords.empty() ? pszKey : "CONTINUE";
        if (ffmkky(pszName, sPart.data(), bLast ? pszComment : nullptr, card, &status) != 0) {
            return status;
        }
        std::string sRecord = card;
        if (!vRecords.empty()) {
            // CONTINUE has no "= ": the value starts in column 11 all the same.
            sRecord[8] = ' ';
        }
        if (fftrec(sRecord.data(), &status) != 0) {
            return status;
        }
        vRecords.push_back(sRecord);
        room = VALUE_ROOM;
        next = end;
        bDone = bLast;
    } while (!bDone);
    return 0;
}

// Writes or updates a string keyword: an existing one, with any CONTINUE records of it, gives
// way to the new records in its place; a new one goes at the end of the header. As CFITSIO's
// update does, an update without a comment (or with one that starts with '&') keeps the
// comment that the keyword had.
int PutString(fitsfile* pFits, const char* pszKey, const std::string& sValue,
              const char* pszComment) {
    int status = 0;
    char card[FLEN_CARD] = {0};
    int lookStatus = 0;
    const bool bExists = ffgcrd(pFits, pszKey, card, &lookStatus) == 0;
    int position = 0;
    std::string sOldComment;
    if (bExists) {
        int count = 0;
        // The lookup leaves the header position just after the record it found.
        ffghps(pFits, &count, &position, &status);
        if (pszComment == nullptr || pszComment[0] == '&') {
            char szComment[FLEN_COMMENT] = {0};
            char* pszOld = nullptr;
            ffmaky(pFits, 1, &status);
            ffgkls(pFits, pszKey, &pszOld, szComment, &status);
            if (pszOld != nullptr) {
                int freeStatus = 0;
                fffree(pszOld, &freeStatus);
            }
            // The reader joins the comments of all records with blanks.
            sOldComment = szComment;
            sOldComment.erase(0, sOldComment.find_first_not_of(' '));
            sOldComment.erase(sOldComment.find_last_not_of(' ') + 1);
            pszComment = sOldComment.c_str();
        }
    }
    std::vector<std::string> vRecords;
    if (status == 0) {
        status = StringRecords(pszKey, sValue, pszComment, vRecords);
    }
    if (status != 0) {
        return status;
    }
    if (bExists) {
        ffmaky(pFits, 1, &status);
        ffdkey(pFits, pszKey, &status);
        for (std::size_t i = 0; i < vRecords.size(); ++i) {
            ffirec(pFits, position - 1 + static_cast<int>(i), vRecords[i].c_str(), &status);
        }
    } else {
        for (const std::string& sRecord : vRecords) {
            ffprec(pFits, sRecord.c_str(), &status);
        }
    }
    // A header with continued values says so, once.
    if (vRecords.size() > 1) {
        ffplsw(pFits, &status);
    }
    return status;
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
        m_pHeader[i - 1] = new char[CARD_COPY_BYTES]();
        if (ffgrec(m_pFits, i, m_pHeader[i - 1], &status) != 0) {
            ThrowException("GetHeader", status);
        }
    }
    *pdCount = count;
    return m_pHeader;
}

namespace {

// The types that name a keyword and give it a value and a comment.
bool NamesAKeyword(int dValType) {
    return dValType <= CStarPlate::FITS_LOGICAL_KEY || dValType == CStarPlate::FITS_LONGLONG_KEY;
}

// A keyword takes one record; a text one per 60 characters or so, two where quotes are
// doubled, and a long string one more for the convention's marker.
long RecordsFor(const void* pKeyVal, int dValType) {
    long lRecords = 1;
    if (dValType == CStarPlate::FITS_STRING_KEY || dValType == CStarPlate::FITS_COMMENT_KEY ||
        dValType == CStarPlate::FITS_HISTORY_KEY) {
        lRecords += 1 + static_cast<long>(std::strlen(static_cast<const char*>(pKeyVal)) / 30);
    }
    return lRecords;
}

// The record itself, in the header's first record of that name (CFITSIO's look-up goes on from
// the record after the one it found last: from the top, a keyword that the header holds twice
// is updated where it is read). A CFITSIO status.
int PutKeyword(fitsfile* pFits, const char* pszKey, void* pKeyVal, int dValType,
               const char* pszComment) {
    int status = 0;
    ffmaky(pFits, 1, &status);
    switch (dValType) {
    case CStarPlate::FITS_STRING_KEY:
        // A value longer than one record holds goes on in CONTINUE records.
        return PutString(pFits, pszKey, static_cast<const char*>(pKeyVal), pszComment);
    case CStarPlate::FITS_INTEGER_KEY:
        return ffuky(pFits, TINT, pszKey, pKeyVal, pszComment, &status);
    case CStarPlate::FITS_DOUBLE_KEY:
        // 17 significant digits read back as the same double (CFITSIO's default is 15); a
        // negative count asks for the G format, which keeps small and large values short.
        return ffukyd(pFits, pszKey, *static_cast<const double*>(pKeyVal), -17, pszComment,
                      &status);
    case CStarPlate::FITS_LOGICAL_KEY:
        return ffuky(pFits, TLOGICAL, pszKey, pKeyVal, pszComment, &status);
    case CStarPlate::FITS_LONGLONG_KEY:
        return ffuky(pFits, TLONGLONG, pszKey, pKeyVal, pszComment, &status);
    case CStarPlate::FITS_COMMENT_KEY:
        return ffpcom(pFits, static_cast<const char*>(pKeyVal), &status);
    case CStarPlate::FITS_HISTORY_KEY:
        return ffphis(pFits, static_cast<const char*>(pKeyVal), &status);
    default:
        return ffpdat(pFits, &status);
    }
}

} // namespace

void CStarPlate::RequireWritableKeyword(const char* pszKey, const void* pKeyVal, int dValType) {
    const char* const pszMethod = "WriteKeyword";
    if (m_pFits == nullptr) {
        ThrowException(pszMethod, detail::NO_FILE);
    }
    if (pKeyVal == nullptr) {
        ThrowException(pszMethod, detail::NULL_VALUE);
    }
    if (dValType < FITS_STRING_KEY || dValType > FITS_LONGLONG_KEY) {
        ThrowException(pszMethod, detail::BAD_KEY_TYPE);
    }
    if (NamesAKeyword(dValType)) {
        // CFITSIO dereferences a null key name and the process dies.
        if (pszKey == nullptr) {
            ThrowException(pszMethod, detail::NULL_KEY);
        }
        if (!detail::PlainKeyName(pszKey)) {
            ThrowException(pszMethod, BAD_KEYCHAR);
        }
        // These say where the pixels are and how many: a value written over them makes the
        // file describe other data (a negative PCOUNT overran CFITSIO's own buffer at the
        // close), and Write3D keeps NAXIS3 itself.
        if (IsStructureKeyword(pszKey)) {
            ThrowException(pszMethod, detail::STRUCTURE_KEY);
        }
    }
    RequireWritable(pszMethod);
}

void CStarPlate::WriteKeyword(const char* pszKey, void* pKeyVal, int dValType,
                              const char* pszComment) {
    RequireWritableKeyword(pszKey, pKeyVal, dValType);
    // Records that do not fit the blank space make CFITSIO move the whole data unit in place,
    // which a process that dies or a full disk leaves half done: the file is rebuilt with room
    // beside itself first.
    int status = detail::GrowHeaderBeside(m_pFits, m_spFits->fd, RecordsFor(pKeyVal, dValType),
                                          m_spFits->sKnownAs);
    m_spFits->provenAt.reset();
    // The claim follows a rebuilt file: a link to it is refused as its name is.
    m_spFits->Rebind();
    if (status != 0) {
        ThrowException("WriteKeyword", status);
    }
    // A scaling keyword, say, that the next frames must see as CFITSIO's own calls see it.
    m_spFits->bHeaderChanged = true;
    status = PutKeyword(m_pFits, pszKey, pKeyVal, dValType, pszComment);
    // CFITSIO converts with the scaling that it read with the header, until it reads the
    // header again: the client's new scaling takes effect at once, on both roads.
    if (status == 0 && NamesAKeyword(dValType) && IsScalingKeyword(pszKey)) {
        ffrdef(m_pFits, &status);
    }
    if (status == 0) {
        status = detail::HandOverHeader(m_pFits, m_spFits->fd, &m_spFits->provenAt);
    }
    Acknowledge("WriteKeyword", status);
}

void CStarPlate::UpdateKeyword(const char* pszKey, void* pKeyVal, int dValType,
                               const char* pszComment) {
    WriteKeyword(pszKey, pKeyVal, dValType, pszComment);
}

void CStarPlate::ReserveKeywords(int dCount) {
    const std::string sMethod = "ReserveKeywords";
    if (m_pFits == nullptr) {
        ThrowException(sMethod, detail::NO_FILE);
    }
    if (dCount < 0) {
        ThrowException(sMethod, detail::BAD_RESERVE);
    }
    RequireWritable(sMethod);
    int exist = 0;
    int more = 0;
    int status = 0;
    if (ffghsp(m_pFits, &exist, &more, &status) != 0) {
        ThrowException(sMethod, status);
    }
    // The blank records already hold them (or the header is still open and grows by itself):
    // nothing is rebuilt, nothing written.
    if (more < 0 || more >= dCount) {
        return;
    }
    // One rebuild beside the file for all of them, as a keyword that no longer fits makes.
    status = detail::GrowHeaderBeside(m_pFits, m_spFits->fd, dCount, m_spFits->sKnownAs);
    m_spFits->provenAt.reset();
    // The claim follows a rebuilt file, as after a keyword's growth.
    m_spFits->Rebind();
    if (status == 0) {
        m_spFits->bHeaderChanged = true;
    }
    // The seal there sums the grown header again.
    Acknowledge(sMethod, status);
}

} // namespace velum
