// SPDX-License-Identifier: MIT
#include "store/FrameTimes.h"

#include "platform/Platform.h"
#include "store/Durability.h"
#include "store/Records.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace velum::detail {

namespace {

// A header longer than this is no header of ours.
constexpr LONGLONG MAX_HEADER_BLOCKS = 64;
// NAXIS2 and PCOUNT are the fifth and sixth cards of every binary table.
constexpr LONGLONG NAXIS2_CARD = 4;

// The header's cards from lAt, up to END; false when no END comes within reach.
bool ReadHeader(int fd, LONGLONG lAt, std::vector<std::string>& vCards) {
    vCards.clear();
    char szBlock[BLOCK];
    for (LONGLONG r = 0; r < MAX_HEADER_BLOCKS; ++r) {
        // A block that cannot be read fails the whole search, even if cards were already gathered
        // from earlier blocks.
        if (!os::ReadAt(fd, szBlock, sizeof szBlock, lAt + r * BLOCK)) {
            return false;
        }
        for (LONGLONG c = 0; c < BLOCK / CARD; ++c) {
            std::string card(szBlock + c * CARD, static_cast<std::size_t>(CARD));
            // END itself is not stored, which is why callers add 1 to the number of cards when
            // they work out the header's length.
            if (card.compare(0, 8, "END     ") == 0) {
                return true;
            }
            vCards.push_back(std::move(card));
        }
    }
    return false;
}

// The value field of a card "KEY     = value / comment", quotes and blanks around it dropped.
std::string ValueOf(const std::string& sCard) {
    // Cards without "= " in columns 9 and 10, such as COMMENT, have no value and give an empty
    // string.
    if (sCard.size() < 10 || sCard.compare(8, 2, "= ") != 0) {
        return std::string();
    }
    std::string sValue = sCard.substr(10);
    // Quotes are looked for before the slash, because a quoted string may hold a slash of its own.
    // "'IMAGE   '" comes out as IMAGE after the blanks are trimmed below.
    if (const std::size_t q = sValue.find('\''); q != std::string::npos) {
        const std::size_t e = sValue.find('\'', q + 1);
        sValue = sValue.substr(q + 1, e == std::string::npos ? std::string::npos : e - q - 1);
    } else if (const std::size_t slash = sValue.find('/'); slash != std::string::npos) {
        sValue.resize(slash);
    }
    const std::size_t first = sValue.find_first_not_of(' ');
    const std::size_t last = sValue.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : sValue.substr(first, last - first + 1);
}

// The key is padded to the full 8 columns, so that NAXIS does not match a card for NAXIS1.
bool KeyIs(const std::string& sCard, const char* pszKey) {
    std::string sKey(pszKey);
    sKey.resize(8, ' ');
    return sCard.compare(0, 8, sKey) == 0;
}

bool IntegerOf(const std::string& sCard, LONGLONG& lValue) {
    const std::string sValue = ValueOf(sCard);
    char* pEnd = nullptr;
    const long long v = std::strtoll(sValue.c_str(), &pEnd, 10);
    // The whole value must be digits that strtoll consumes: "12.5" stops at the point and is
    // refused, as are an empty value and a negative one. lValue is left as it was on failure.
    if (sValue.empty() || pEnd == nullptr || *pEnd != '\0' || v < 0) {
        return false;
    }
    lValue = v;
    return true;
}

std::string IntegerCard(const char* pszKey, LONGLONG lValue, const char* pszComment) {
    char szCard[CARD + 1] = {0};
    // The widths add up to exactly one card: 8 for the key, 2 for "= ", 20 for the value, 3 for "
    // / " and 47 for the comment, which is cut or padded with blanks to fit.
    std::snprintf(szCard, sizeof szCard, "%-8.8s= %20lld / %-47.47s", pszKey,
                  static_cast<long long>(lValue), pszComment);
    return std::string(szCard, static_cast<std::size_t>(CARD));
}

// Table doubles are stored in FITS's big-endian order. Shifting the bits gives the same bytes on
// any host: 1.0 becomes 3F F0 followed by six zero bytes. GetBigEndian is the inverse.
void PutBigEndian(unsigned char* p, double d) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(bits & 0xFFU);
        bits >>= 8U;
    }
}

double GetBigEndian(const unsigned char* p) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
        bits = (bits << 8U) | p[i];
    }
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Seconds from the Unix epoch to the midnight that TIME counts from.
double RefOffset(const TimesTable& table) {
    // For example, MJDREF 60000 gives (60000 - 40587) * 86400 = 1677283200 seconds.
    return (table.dRefDay - UNIX_EPOCH_MJD) * 86400.0;
}

// Counted rows and room together, in bytes. PutTimeCount only shifts the border between the two,
// so this sum stays the same: 10 rows with 240 bytes of room make 480 bytes, or 20 rows in all.
LONGLONG Capacity(const TimesTable& table) {
    return table.lRows * TIMES_ROW_BYTES + table.lRoom;
}

} // namespace

bool FindTimesTable(int fd, TimesTable& table) {
    // Cleared first and filled in only after the last check, so every false return leaves a table
    // that is not Present.
    table = TimesTable();
    std::vector<std::string> vCards;
    if (fd < 0 || !ReadHeader(fd, 0, vCards) || vCards.size() < 3 || !KeyIs(vCards[0], "SIMPLE")) {
        return false;
    }
    // An empty primary HDU: NAXIS 0, no data unit.
    LONGLONG naxis = -1;
    if (!KeyIs(vCards[2], "NAXIS") || !IntegerOf(vCards[2], naxis) || naxis != 0) {
        return false;
    }
    // The primary HDU has no data, so the table's header starts at the next whole block: 5 cards
    // and END take 480 bytes, which round up to 2880.
    const LONGLONG lHeader = WholeBlocks(static_cast<LONGLONG>(vCards.size() + 1) * CARD);
    if (!ReadHeader(fd, lHeader, vCards) || vCards.size() < 8 || !KeyIs(vCards[0], "XTENSION") ||
        ValueOf(vCards[0]) != "BINTABLE") {
        return false;
    }
    LONGLONG width = 0;
    LONGLONG rows = 0;
    LONGLONG room = 0;
    // These cards are checked at their exact places, not searched for, because PutTimeCount later
    // overwrites NAXIS2 and PCOUNT by position alone.
    if (!KeyIs(vCards[3], "NAXIS1") || !IntegerOf(vCards[3], width) || width != TIMES_ROW_BYTES ||
        !KeyIs(vCards[NAXIS2_CARD], "NAXIS2") || !IntegerOf(vCards[NAXIS2_CARD], rows) ||
        !KeyIs(vCards[NAXIS2_CARD + 1], "PCOUNT") || !IntegerOf(vCards[NAXIS2_CARD + 1], room)) {
        return false;
    }
    bool bNamed = false;
    bool bRef = false;
    double dRefDay = 0;
    for (const std::string& sCard : vCards) {
        if (KeyIs(sCard, "EXTNAME")) {
            bNamed = ValueOf(sCard) == TIMES_EXTNAME;
        } else if (KeyIs(sCard, "MJDREF")) {
            const std::string sValue = ValueOf(sCard);
            char* pEnd = nullptr;
            dRefDay = std::strtod(sValue.c_str(), &pEnd);
            bRef = !sValue.empty() && pEnd != nullptr && *pEnd == '\0' && std::isfinite(dRefDay);
        }
    }
    // The bound on rows keeps rows * TIMES_ROW_BYTES within 64 bits in the sum below and wherever
    // the table is used later.
    if (!bNamed || !bRef || rows > std::numeric_limits<LONGLONG>::max() / TIMES_ROW_BYTES) {
        return false;
    }
    const LONGLONG lData = lHeader + WholeBlocks(static_cast<LONGLONG>(vCards.size() + 1) * CARD);
    // The cube follows.
    char szNext[20] = {0};
    // The data unit is rows plus heap, rounded up to whole blocks. An image extension must begin
    // right there, or the file is not taken as one with times.
    const LONGLONG lNext = lData + WholeBlocks(rows * TIMES_ROW_BYTES + room);
    if (!os::ReadAt(fd, szNext, sizeof szNext, lNext) ||
        std::memcmp(szNext, "XTENSION= 'IMAGE   '", sizeof szNext) != 0) {
        return false;
    }
    table.lHeader = lHeader;
    table.lData = lData;
    table.lRows = rows;
    table.lRoom = room;
    table.dRefDay = dRefDay;
    return true;
}

// Errors gather in the one status: a CFITSIO call given a nonzero status does nothing, so the
// first failure is the one returned.
int CreateTimesTable(fitsfile* pFits, long lRows, double dRefDay) {
    int status = 0;
    char szTime[] = "TIME";
    char szExposure[] = "EXPOSURE";
    char szRoom[] = "ROOM";
    char szDouble[] = "1D";
    char szHeap[] = "1PB";
    char szSeconds[] = "s";
    char szNone[] = "";
    char* apType[] = {szTime, szExposure, szRoom};
    // Two 8-byte doubles and the 8-byte descriptor of a P column make up the 24 bytes of
    // TIMES_ROW_BYTES.
    char* apForm[] = {szDouble, szDouble, szHeap};
    char* apUnit[] = {szSeconds, szSeconds, szNone};
    ffcrim(pFits, BYTE_IMG, 0, nullptr, &status);
    ffcrhd(pFits, &status);
    // The table starts with no rows and no heap; all its space is declared afterwards as PCOUNT,
    // 2400 bytes for lRows 100.
    ffphbn(pFits, 0, 3, apType, apForm, apUnit, TIMES_EXTNAME, 0, &status);
    ffmcom(pFits, "TTYPE1", "start of the frame, seconds from MJDREF", &status);
    ffmcom(pFits, "TTYPE2", "exposure of the frame", &status);
    ffmcom(pFits, "TTYPE3", "empty: its heap is the room for rows to come", &status);
    ffpkys(pFits, "TIMESYS", "UTC", "time scale of TIME", &status);
    ffpkyg(pFits, "MJDREF", dRefDay, 1, "[d] TIME counts from this MJD (UTC midnight)", &status);
    ffpkys(pFits, "TIMEUNIT", "s", "unit of TIME", &status);
    ffpkyg(pFits, "TIMEPIXR", 0.0, 1, "TIME marks the start of each frame", &status);
    ffpkys(pFits, "TREFPOS", "TOPOCENTER", "times as taken at the telescope", &status);
    // The heap, set as its size after the columns: CFITSIO's writer starts every heap empty.
    ffmkyj(pFits, "PCOUNT", static_cast<long>(lRows * TIMES_ROW_BYTES), "&", &status);
    // CFITSIO takes in the changed PCOUNT here, so that the HDU made next is placed after the heap
    // and not over it.
    ffrdef(pFits, &status);
    return status;
}

double TodayMjd() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The integer division drops the time of day, so the result is a whole MJD, that is, a
    // midnight.
    const auto days = std::chrono::duration_cast<std::chrono::seconds>(now).count() / 86400;
    return UNIX_EPOCH_MJD + static_cast<double>(days);
}

bool PutTimeRow(int fd, const TimesTable& table, LONGLONG lRow, double dStart, double dExposure) {
    // The row's end is tested against the whole capacity, not the count, so a row in the room can
    // be written before it is counted.
    if (!table.Present() || lRow < 0 || (lRow + 1) * TIMES_ROW_BYTES > Capacity(table)) {
        return false;
    }
    // The last 8 bytes, the heap column's descriptor, stay zero: an array of no elements.
    unsigned char row[TIMES_ROW_BYTES] = {0};
    // TIME is stored relative to MJDREF, so the offset comes off here and ReadTimeRows adds it
    // back. A NaN start stays NaN.
    PutBigEndian(row, dStart - RefOffset(table));
    PutBigEndian(row + 8, dExposure);
    return os::WriteAt(fd, row, TIMES_ROW_BYTES, table.lData + lRow * TIMES_ROW_BYTES);
}

bool ClearTimeRows(int fd, const TimesTable& table, LONGLONG lFrom, LONGLONG lTo) {
    // Rows past the capacity would lie in the bytes after the table, where the cube follows, so
    // the range is clipped to it.
    lTo = std::min(lTo, Capacity(table) / TIMES_ROW_BYTES);
    if (!table.Present() || lFrom < table.lRows || lFrom >= lTo) {
        // True for an empty range, where there is nothing to clear; false for a range that would
        // touch rows still counted.
        return lFrom >= lTo;
    }
    const std::vector<char> zeros(static_cast<std::size_t>((lTo - lFrom) * TIMES_ROW_BYTES), 0);
    return os::WriteAt(fd, zeros.data(), static_cast<long long>(zeros.size()),
                       table.lData + lFrom * TIMES_ROW_BYTES);
}

bool PutTimeCount(int fd, TimesTable& table, LONGLONG lRows) {
    const LONGLONG capacity = Capacity(table);
    if (!table.Present() || lRows < 0 || lRows * TIMES_ROW_BYTES > capacity) {
        return false;
    }
    // Each row counted takes its 24 bytes from the room: going from 10 rows with 240 bytes of room
    // to 11 leaves 216.
    const LONGLONG room = capacity - lRows * TIMES_ROW_BYTES;
    const std::string sCards = IntegerCard("NAXIS2", lRows, "number of rows in table") +
                               IntegerCard("PCOUNT", room, "size of special data area");
    if (!os::WriteAt(fd, sCards.data(), static_cast<long long>(sCards.size()),
                     table.lHeader + NAXIS2_CARD * CARD)) {
        return false;
    }
    // The caller's table changes only after the write succeeded, so on failure it still holds the
    // old count.
    table.lRows = lRows;
    table.lRoom = room;
    return true;
}

bool ReadTimeRows(int fd, const TimesTable& table, LONGLONG lMax, std::vector<TimeRow>& vRows) {
    vRows.clear();
    // A negative lMax is taken as 0 and gives an empty list with success.
    const LONGLONG rows = std::max<LONGLONG>(0, std::min(lMax, table.lRows));
    std::vector<unsigned char> bytes(static_cast<std::size_t>(rows * TIMES_ROW_BYTES));
    if (rows > 0 && !os::ReadAt(fd, bytes.data(), bytes.size(), table.lData)) {
        return false;
    }
    vRows.resize(static_cast<std::size_t>(rows));
    for (std::size_t i = 0; i < vRows.size(); ++i) {
        const unsigned char* p = bytes.data() + i * TIMES_ROW_BYTES;
        vRows[i].dStart = GetBigEndian(p) + RefOffset(table);
        vRows[i].dExposure = GetBigEndian(p + 8);
    }
    return true;
}

int GrowTimesRoom(fitsfile* pFits, int /*fd*/, void* pContext) {
    const long lAdd = *static_cast<const long*>(pContext);
    int hdu = 0;
    int status = 0;
    LONGLONG rows = 0;
    LONGLONG room = 0;
    // The current HDU is remembered, because the work below moves to the table and the handle must
    // come back at the end.
    ffghdn(pFits, &hdu);
    // Made in place, on a handle whose buffers may hold the table's count and rows as they were
    // before our own writes went past them: the table is read from the file.
    ffflsh(pFits, TRUE, &status);
    // CFITSIO's public way to grow a table's data unit and move what follows it: rows inserted
    // after the last one, then declared heap, where they lie before the old room.
    ffmahd(pFits, 2, nullptr, &status);
    ffgkyjj(pFits, "NAXIS2", &rows, nullptr, &status);
    ffgkyjj(pFits, "PCOUNT", &room, nullptr, &status);
    const LONGLONG afterRow = rows;
    ffirow(pFits, afterRow, lAdd, &status);
    // ffirow counted the inserted rows in NAXIS2. Putting the old count back and adding their
    // bytes to PCOUNT turns them into room: 10 rows, 48 bytes of room and lAdd 5 end as 10 rows
    // and 168 bytes.
    ffmkyj(pFits, "NAXIS2", static_cast<long>(rows), "&", &status);
    ffmkyj(pFits, "PCOUNT", static_cast<long>(room + lAdd * TIMES_ROW_BYTES), "&", &status);
    // CFITSIO's own picture of the table must match the two rewritten cards before the handle
    // leaves this HDU.
    ffrdef(pFits, &status);
    ffmahd(pFits, hdu, nullptr, &status);
    return status;
}

void ReconcileTimes(int fd, LONGLONG lFrames) {
    TimesTable table;
    if (!FindTimesTable(fd, table) || table.lRows == lFrames || lFrames < 0) {
        return;
    }
    if (table.lRows > lFrames) {
        // Kept because PutTimeCount overwrites table.lRows, and the old count marks the end of the
        // rows to clear.
        const LONGLONG lCounted = table.lRows;
        // The count goes down first, since ClearTimeRows refuses rows that are still counted. With
        // 12 rows and 10 frames, rows 10 and 11 are zeroed after the count says 10.
        if (PutTimeCount(fd, table, lFrames)) {
            (void)ClearTimeRows(fd, table, lFrames, lCounted);
        }
        return;
    }
    // With 10 rows, 48 bytes of room and 15 frames, only 2 more rows fit: the count becomes 12 and
    // the last 3 frames stay without a row.
    const LONGLONG rows = std::min(lFrames, table.lRows + table.RowsLeft());
    const double dUnknown = std::numeric_limits<double>::quiet_NaN();
    // The rows are written before the count takes them in, so a failure on the way leaves the old
    // count and no counted row without its values.
    for (LONGLONG r = table.lRows; r < rows; ++r) {
        if (!PutTimeRow(fd, table, r, dUnknown, dUnknown)) {
            return;
        }
    }
    (void)PutTimeCount(fd, table, rows);
}

// The order is fixed by the layout that FindTimesTable accepts: primary HDU, table, cube.
int TimesCubeHdu(const TimesTable& table) {
    return table.Present() ? 3 : 0;
}

std::string CubeNameOf(const std::string& sName) {
    const ParsedName parsed = ParseName(sName);
    // Names that could not be parsed, that carry more than the file, or that are of another type
    // than a plain disk file go back unchanged.
    if (!parsed.bParsed || parsed.bMore || parsed.sType != "file://") {
        return sName;
    }
    const int fd = os::Open(parsed.sFile, false);
    TimesTable table;
    // The table's presence is read from the file on a descriptor of its own, with no CFITSIO
    // handle. For a file with times the suffix is "[2]", one less than the cube's HDU number 3.
    const bool bTimes = FindTimesTable(fd, table);
    os::Close(fd);
    // CFITSIO counts extensions from 0 after the primary HDU.
    return bTimes ? sName + "[" + std::to_string(TimesCubeHdu(table) - 1) + "]" : sName;
}

int MoveToTimesCube(fitsfile* pFits, int fd) {
    int hdu = 0;
    ffghdn(pFits, &hdu);
    TimesTable table;
    // A handle already past the primary HDU stays where it is, and the file's headers are not read
    // for it. A file without times is no error either: the status is 0.
    if (hdu != 1 || !FindTimesTable(fd, table)) {
        return 0;
    }
    int status = 0;
    return ffmahd(pFits, TimesCubeHdu(table), nullptr, &status);
}

} // namespace velum::detail
