// SPDX-License-Identifier: MIT
// Handing what CFITSIO buffers over to the operating system after each writing call, and
// making it durable on request.
#pragma once

#include <fitsio.h>
#include <string>

namespace velum::detail {

/// A descriptor on the file that CFITSIO has just opened (writable when CFITSIO's handle is),
/// to learn what the system really holds; -1 when the name is no plain file. CloseWatch(-1)
/// does nothing.
int WatchFile(fitsfile* pFits);
void CloseWatch(int fd);

/// Writes every record that CFITSIO holds modified in its buffers to the file and flushes the
/// stream, so that a process that dies afterwards loses nothing; with a watch, also proves that
/// the file has the size CFITSIO believes it wrote. Returns the CFITSIO status.
/// pCheckedAt keeps CFITSIO's stream position at the last size check, so that a hand-over after
/// which only our own writes went to the file spares the check; -2 when there was none.
int HandOver(fitsfile* pFits, int fdWatch = -1, LONGLONG* pCheckedAt = nullptr);

#if !defined(_WIN32)
/// All n bytes at pos through fd, past CFITSIO's stream; 0, or WRITE_ERROR when the system took
/// fewer.
int WriteAt(int fd, const void* p, LONGLONG n, LONGLONG pos);
#endif

/// HandOver for a call that added header records: a record past the reserve, or in the last
/// slot, takes the place of END, which CFITSIO would only write back at the close.
int HandOverHeader(fitsfile* pFits, int fdWatch, LONGLONG* pCheckedAt = nullptr);

/// Forgets every modified record that CFITSIO still buffers: after a failed call, whatever that
/// call left there must not reach the file with a later flush or the close. With a watch,
/// CFITSIO's idea of the file's size goes back to what the system holds.
void ForgetUnwritten(fitsfile* pFits, int fdWatch);

/// Cuts the file back to lBytes (a whole number of records) after a failed append, so that it
/// holds exactly the frames that its header counts. Returns the CFITSIO status.
int CutBack(fitsfile* pFits, int fdWatch, LONGLONG lBytes);

/// Before the first append to a cube that was opened: bytes after its data unit that are no
/// extension are the uncounted frame of a process that died while writing it, and CFITSIO cannot
/// write where a record stops part way. They go. Returns the CFITSIO status.
int DropUncountedTail(fitsfile* pFits, int fdWatch);

/// Writes zeros over the fill after the pixels of the current data unit, through CFITSIO's
/// buffers: a shrunk image would keep old pixels there. Returns the CFITSIO status.
int ZeroDataFill(fitsfile* pFits);

/// True when another CFITSIO handle of this process shares the handle's open file (a second
/// open of the same name): that handle cannot be moved to a rebuilt file with it.
bool SharedWithAnotherHandle(fitsfile* pFits);

/// Makes a CFITSIO handle whose file was just renamed answer to sName (GetFilename, and
/// CFITSIO's sharing of a file opened twice). False when memory ran out.
bool NameHandle(fitsfile* pFits, const std::string& sName);

/// Asks the system to put the watched file's data, and its directory entry, on stable storage.
/// Returns an empty string on success, otherwise the system's reason.
std::string SyncFile(int fdWatch, const std::string& sFilename);

} // namespace velum::detail
