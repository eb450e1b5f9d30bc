// SPDX-License-Identifier: MIT
// Handing what CFITSIO buffers over to the operating system after each writing call, and
// making it durable on request. Where the way differs between CFITSIO's internals and its
// public calls, the handle's store decides (FileStore.h); the forms that take a bare handle
// prove it for that call alone.
#pragma once

#include "store/FileStore.h"

#include <fitsio.h>
#include <optional>
#include <string>

namespace velum::detail {

/// What CFITSIO's name syntax reads out of a name: its file type ("file://" for a disk file),
/// the file, and whether anything more (an extension, a filter, an output file) came with it.
struct ParsedName {
    bool bParsed = false;
    std::string sType;
    std::string sFile;
    bool bMore = false;
};
ParsedName ParseName(const std::string& sName);
/// The plain file that CFITSIO's open would read from sName, or empty for another driver.
std::string PlainFileOfName(const std::string& sName);

/// The plain file behind CFITSIO's name for a handle, or empty when the name is no plain file
/// (another driver of CFITSIO's extended syntax). An extension or filter in brackets is not
/// part of it.
std::string PlainFileOf(fitsfile* pFits);

/// A descriptor on the file that CFITSIO has just opened (writable when CFITSIO's handle is),
/// to learn what the system really holds; -1 when the name is no plain file.
int OpenDescriptor(fitsfile* pFits);

/// Writes every record that CFITSIO holds modified in its buffers to the file and flushes the
/// stream, so that a process that dies afterwards loses nothing; with a descriptor, also proves
/// that the file has the size CFITSIO believes it wrote. Returns the CFITSIO status.
/// pProvenAt keeps CFITSIO's stream position at the last proof, so that a hand-over after
/// which only our own writes went to the file spares it; empty when there was none.
int HandOver(fitsfile* pFits, int fd = -1, std::optional<LONGLONG>* pProvenAt = nullptr);

/// HandOver for a call that added header records: a record past the reserve, or in the last
/// slot, takes the place of END, which CFITSIO would only write back at the close.
int HandOverHeader(fitsfile* pFits, int fd, std::optional<LONGLONG>* pProvenAt = nullptr);
int HandOverHeader(const FileStore& store, fitsfile* pFits, int fd,
                   std::optional<LONGLONG>* pProvenAt);

/// Before records are added to the header: when they do not fit the blank space left, CFITSIO
/// inserts a block and moves the whole data unit down, and a disk that is full part way
/// through leaves the header written over the pixels. So the file must first prove that it
/// can grow by a block. Returns the CFITSIO status.
int MakeRoomForRecords(fitsfile* pFits, int fd, long lRecords);

/// The file's size that the acknowledged calls left: what a failed append goes back to.
LONGLONG AcknowledgedSize(fitsfile* pFits, int fd);

/// Forgets every modified record that CFITSIO still buffers: after a failed call, whatever that
/// call left there must not reach the file with a later flush or the close. With a descriptor,
/// CFITSIO's idea of the file's size goes back to what the system holds.
void ForgetUnwritten(fitsfile* pFits, int fd);

/// Cuts the file back to lBytes (a whole number of records) after a failed append, so that it
/// holds exactly the frames that its header counts. Returns the CFITSIO status.
int CutBack(fitsfile* pFits, int fd, LONGLONG lBytes);

/// Before the first append to a cube that was opened: bytes after its data unit that are no
/// extension are the uncounted frame of a process that died while writing it, and CFITSIO cannot
/// write where a record stops part way. They go; with bAtOpen, the fill of the last record
/// where the frame began is cleared too. Returns the CFITSIO status.
int DropUncountedTail(fitsfile* pFits, int fd, bool bAtOpen = false);
/// Bytes after the current HDU's data unit that are no extension; 0 when there are none. With
/// bOfACube, only after a cube, whose writer may have died with a frame in flight: after any
/// other HDU they are another writer's, and stay.
LONGLONG UncountedBytes(fitsfile* pFits, int fd, LONGLONG& lDataEnd, bool bOfACube = false);
/// The same for the public road, where CFITSIO's idea of the file's size cannot be moved: before
/// a cube is opened for writing, by its name; only after a cube, and only in a plain file (a
/// compressed one is judged by its copy in memory). False when the tail or its fill stayed.
bool DropUncountedTailBeforeOpen(const std::string& sName);

/// Before a read-write open of a cube whose count covers more than its file holds (a power cut
/// that kept the count and lost pixels, a copy cut short): the file through fd (our locked
/// descriptor on it) is cut back to its last whole frame, zero fill completes the record, and
/// NAXIS3 counts what is left (a cube without one whole frame keeps a zero frame 0, as a fresh
/// one). False, and nothing changed, for anything else: a 2-D image, an HDU with PCOUNT or
/// GCOUNT of a table, a header that cannot be read or is cut itself.
bool CutToWholeFrames(const std::string& sName, int fd);

/// The comment of NAXIS3 in a new cube until its first frame is written whole and counted:
/// creation counts frame 0 from the start (zero bytes), so only this tells a frame 0 that a
/// Write3D never finished (a kill part way leaves new pixels before zeros) from a written one.
/// The count's write that follows the first frame's pixels gives the comment back.
inline const char* const FIRST_FRAME_UNWRITTEN = "length of data axis 3, first frame not written";
/// CFITSIO's own comment of NAXIS3.
inline const char* const AXIS3_COMMENT = "length of data axis 3";

/// True when the current HDU's NAXIS3 carries FIRST_FRAME_UNWRITTEN.
bool FirstFrameUnwritten(fitsfile* pFits);

/// Before a read-write open: a cube of one frame whose first frame was never written whole gets
/// that frame's zeros back through fd (only where a torn write left other bytes), so that it
/// reads, and is continued, as a new cube's; nothing is written otherwise.
void ClearUnwrittenFirstFrame(const std::string& sName, int fd);

/// Writes zeros over the fill after the pixels of the current data unit (through fd on the
/// public road): a shrunk image would keep old pixels there. Returns the CFITSIO status.
int ZeroDataFill(fitsfile* pFits, int fd);
int ZeroDataFill(const FileStore& store, fitsfile* pFits, int fd);

/// What CFITSIO's close of a handle open for writing rewrites even when nothing was written
/// through it: END and the blank records after the last keyword, and the data fill of an image
/// that is not zero. Taken at the open, and put back after the close when no writing call came,
/// so that such an open changes no byte there. (The close's padding of a last record cut short,
/// and its clearing of a cube's fill, mend what a writer that died leaves; they stay.)
struct UntouchedEnd {
    LONGLONG lSize = -1;
    LONGLONG lHeaderFrom = 0;
    std::string sHeader;
    LONGLONG lFillFrom = 0;
    std::string sFill;
};
UntouchedEnd RememberUntouched(fitsfile* pFits, int fd);
/// Puts back what the close changed there, only where it left what the close writes (blank
/// records and END, zeros): never over a client's own writes through the handle.
void PutBackUntouched(int fd, const UntouchedEnd& untouched);

/// True when another CFITSIO handle of this process shares the handle's open file (a second
/// open of the same name): that handle cannot be moved to a rebuilt file with it.
bool SharedWithAnotherHandle(fitsfile* pFits);

/// Asks the system to put the file's data, and its directory entry, on stable storage.
/// Returns an empty string on success, otherwise the system's reason.
std::string SyncFile(int fd, const std::string& sFilename);

} // namespace velum::detail
