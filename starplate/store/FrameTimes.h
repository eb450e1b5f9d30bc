// SPDX-License-Identifier: MIT
// Each frame's start time and exposure, kept in a binary table before the cube of the same file.
//
// Layout of a file made with times: an empty primary HDU, the table "FRAMETIMES" (one row per
// frame: TIME, EXPOSURE, and a variable-length column that owns the heap), then the cube as an
// IMAGE extension, last, so that CFITSIO can go on extending it. The heap is the table's room for
// rows to come: no descriptor points into it, and each appended row takes its first bytes, so
// NAXIS2 grows by one and PCOUNT shrinks by one row's width; the data unit keeps its size and the
// cube never moves. The two cards are neighbours in the table's first record and go in one write.
#pragma once

#include <fitsio.h>
#include <string>
#include <vector>

namespace velum::detail {

/// EXTNAME of the table.
inline const char* const TIMES_EXTNAME = "FRAMETIMES";
/// One row: TIME and EXPOSURE (doubles), the heap column's descriptor (two 32-bit integers).
constexpr LONGLONG TIMES_ROW_BYTES = 24;
/// MJD of 1970-01-01, the Unix epoch.
constexpr double UNIX_EPOCH_MJD = 40587.0;

inline const char* const TIMES_NEED_A_CUBE = "Frame times are kept for a cube only ( b3D )";
inline const char* const BAD_TIMES_ROOM = "Invalid dFrameTimes, should be 0 or more";
inline const char* const NO_FRAME_TIMES =
    "This file keeps no frame times: create it with dFrameTimes";

/// Where the table lies in the file and what its header says now.
struct TimesTable {
    LONGLONG lHeader = -1; ///< Its header's first byte; -1 when the file keeps no times.
    LONGLONG lData = 0;    ///< Its data unit's first byte.
    LONGLONG lRows = 0;    ///< NAXIS2.
    LONGLONG lRoom = 0;    ///< PCOUNT: the bytes left for rows.
    double dRefDay = 0;    ///< MJDREF: TIME counts seconds from its midnight (UTC).
    bool Present() const { return lHeader >= 0; }
    LONGLONG RowsLeft() const { return lRoom / TIMES_ROW_BYTES; }
};

/// One row as the interface hands it out: Unix seconds and seconds.
struct TimeRow {
    double dStart = 0;
    double dExposure = 0;
};

/// Reads the layout through fd: false, and table not Present, for a file of any other layout.
bool FindTimesTable(int fd, TimesTable& table);

/// On a new file's handle, before its cube is made: the empty primary HDU and the table with
/// room for lRows rows, its times counted from the midnight (UTC) of dRefDay (an MJD). The cube
/// that the caller makes next follows it. Returns the CFITSIO status.
int CreateTimesTable(fitsfile* pFits, long lRows, double dRefDay);

/// The MJD of the day (UTC) that holds the moment now.
double TodayMjd();

/// Row lRow's bytes, in the room past the counted rows: nothing reads them until the count
/// takes them in. dStart in Unix seconds (NaN: unknown). False when the system refused them.
bool PutTimeRow(int fd, const TimesTable& table, LONGLONG lRow, double dStart, double dExposure);

/// Rows lFrom to lTo - 1, past the counted ones, back to the zeros of the room that they were
/// written into (after a failed append, or rows given back). False when refused.
bool ClearTimeRows(int fd, const TimesTable& table, LONGLONG lFrom, LONGLONG lTo);

/// NAXIS2 = lRows and PCOUNT to match, in one write; table follows. False when refused.
bool PutTimeCount(int fd, TimesTable& table, LONGLONG lRows);

/// The first lMax rows (all of them when the table holds fewer).
bool ReadTimeRows(int fd, const TimesTable& table, LONGLONG lMax, std::vector<TimeRow>& vRows);

/// A ChangeBeside change (pContext: a long, the rows of room to add): the table's heap grows by
/// whole records and the cube moves down by as much. Returns the CFITSIO status.
int GrowTimesRoom(fitsfile* pFits, int fd, void* pContext);

/// Before a read-write open, through fd: the table counts exactly the cube's lFrames frames.
/// Rows counted past them (a writer that died between the two counts, a cube cut back to its
/// whole frames) go back to the room; frames without a row (a writer that kept no times) get
/// rows of unknown time, as far as the room holds them.
void ReconcileTimes(int fd, LONGLONG lFrames);

/// The cube's HDU number (from 1) in a file with times, or 0 for any other file.
int TimesCubeHdu(const TimesTable& table);

/// sName when it selects an HDU itself or the file keeps no times; otherwise the name that
/// reaches its cube in CFITSIO's syntax, for the looks that open a file by its name.
std::string CubeNameOf(const std::string& sName);

/// After the open of a plain name on the primary HDU of a file with times: the handle moves to
/// the cube. Returns the CFITSIO status.
int MoveToTimesCube(fitsfile* pFits, int fd);

} // namespace velum::detail
