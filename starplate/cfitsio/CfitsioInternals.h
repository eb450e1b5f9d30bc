// SPDX-License-Identifier: MIT
// The one door to CFITSIO's internals: a few named operations on its private picture of a
// file. Each is valid only where Internals(pFits) has just said yes; everything else takes
// CFITSIO's public calls.
#pragma once

#include <fitsio.h>
#include <string>

namespace velum::detail {

/// The name of the environment variable that, set to a non-empty value other than 0, keeps
/// this process off CFITSIO's internals (read once, at the first file).
constexpr const char* PUBLIC_ROAD_VARIABLE = "VELUM_CFITSIO_PUBLIC";

/// True while this process may use CFITSIO's internals: decided at the first call from the
/// loaded library's version, the headers we were built with and the variable above.
bool InternalRoad();

/// True when the internals may be used on this handle now: the process is on the internal
/// road and the handle's private fields agree with what CFITSIO's public calls report. A
/// handle that disagrees puts the whole process on the public road for good.
bool Internals(fitsfile* pFits);

struct ProvenPicture;
/// Internals, spared where the handle's picture is the one last proven (recorded in proven): a
/// proof per writing call instead of one per step of it.
bool Internals(fitsfile* pFits, ProvenPicture& proven);

/// CFITSIO's stream flushed to the system; 0 or WRITE_ERROR.
int FlushStream(fitsfile* pFits);
bool AnyModifiedRecord(fitsfile* pFits);
/// Each modified record that CFITSIO buffers, written through fd in one system write of its
/// own, then counted as written; 0 or WRITE_ERROR.
int WriteModifiedRecords(fitsfile* pFits, int fd);
/// The file's size as CFITSIO counts it.
LONGLONG CountedSize(fitsfile* pFits);
/// Where CFITSIO's stream stands.
LONGLONG StreamPosition(fitsfile* pFits);
/// CFITSIO's next access seeks before it reads or writes.
void ForgetStreamPosition(fitsfile* pFits);
/// Drops every modified record of CFITSIO's buffers unwritten; lOnDisk (or -1) is what the
/// system holds, which CFITSIO then counts as the file's size.
void DropModifiedRecords(fitsfile* pFits, LONGLONG lOnDisk);
/// Before bytes go to the file past CFITSIO's back: what it holds modified goes first, and its
/// stream's buffer is emptied, so that it can hold nothing that the bytes make stale; a CFITSIO
/// status.
int PrepareWriteAround(fitsfile* pFits);
/// Bytes [lPos, lEnd) reached the file past CFITSIO: its buffers of those records go and the
/// file has grown to hold them.
void WrittenAround(fitsfile* pFits, LONGLONG lPos, LONGLONG lEnd);
/// The 80 bytes of the current header's card iAt (1-based, before END) where CFITSIO holds its
/// record in a buffer, to be read or changed in place until CFITSIO's next call; else nullptr.
char* BufferedCard(fitsfile* pFits, int iAt);
/// The card that BufferedCard gave was changed in place: its record goes out with the modified
/// ones, and the header's position is after it, as ffmrec leaves it.
void CardChanged(fitsfile* pFits, const char* pCard);
/// Cuts the file to lBytes through CFITSIO, which then counts that size; a CFITSIO status.
int CutFile(fitsfile* pFits, LONGLONG lBytes);
/// Sets the file's size to lBytes through CFITSIO (a grown file reads zeros, without taking room
/// where the file system allows), which then counts that size: a CFITSIO write past the size it
/// counts would first fill the gap with zeros, over bytes that our own writes put there. A call
/// of CFITSIO's own, not of its picture: valid on either road. A CFITSIO status.
int SetFileSize(fitsfile* pFits, LONGLONG lBytes);
/// END and the blank fill after the header's last record, where they are no longer in place;
/// a CFITSIO status.
int WriteEnd(fitsfile* pFits);
/// After the bytes past the current HDU were cut: no HDU follows it.
void NoLaterHdus(fitsfile* pFits);

/// Bytes per stored pixel when the current HDU is an uncompressed image whose pixels are
/// datatype's values (TUSHORT, TUINT) stored with the unsigned offset and no other scaling,
/// so that they convert without CFITSIO; 0 otherwise.
LONGLONG PlainPixelWidth(fitsfile* pFits, int datatype);
/// Where the current HDU's data unit starts.
LONGLONG DataStart(fitsfile* pFits);
/// Stored bytes through CFITSIO's records, at a byte position of the file; CFITSIO statuses.
int PutBytes(fitsfile* pFits, LONGLONG lPos, LONGLONG n, const void* p);
int GetBytes(fitsfile* pFits, LONGLONG lPos, LONGLONG n, void* p);

/// Where CFITSIO's file ends, the records it holds unwritten included.
LONGLONG LogicalSize(fitsfile* pFits);
/// The current HDU's place in bytes when it is an uncompressed image without group parameters
/// (dataEnd: the pixels' end; unitEnd: the data unit's, fill included), from CFITSIO's picture
/// without a call that re-reads it; false for any other HDU.
bool PlainImageLayout(fitsfile* pFits, LONGLONG& headStart, LONGLONG& dataStart, LONGLONG& dataEnd,
                      LONGLONG& unitEnd, int& naxis, int& bitpix);

/// BITPIX, NAXIS and the first three axes (the others untouched) of the current HDU when it is
/// an uncompressed image without group parameters, from CFITSIO's picture; false otherwise.
bool PlainImageAxes(fitsfile* pFits, int& bitpix, int& naxis, long (&naxes)[3]);

/// A read-only handle's file has grown to lBytes under another writer: CFITSIO counts that
/// size from now on (it counts it once, at the open).
void TakeGrownSize(fitsfile* pFits, LONGLONG lBytes);

/// How many opens of this process share the handle's file (CFITSIO matches them by name).
int OpenCount(fitsfile* pFits);
/// The handle's file was renamed to sName: CFITSIO now reports and matches it by that name.
/// False when memory ran out.
bool RenameHandle(fitsfile* pFits, const std::string& sName);

/// For a cube without group parameters whose NAXIS3 record now says lFrames: what a re-read
/// of the header would change in CFITSIO's picture, and nothing else. False when the cube is
/// not such a cube, and the caller re-reads.
bool SetFrameCountInPlace(fitsfile* pFits, long lFrames);

} // namespace velum::detail
