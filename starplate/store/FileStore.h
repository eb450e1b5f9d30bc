// SPDX-License-Identifier: MIT
// What the library asks of a FITS file that CFITSIO holds: stored bytes handed over and proven,
// space taken, failed writes forgotten and cut back, the frame count set, the layout known. One
// implementation goes through CFITSIO's internals, the other through its public calls and our
// own descriptor; a handle's store is chosen where it is proven (StoreFor), and no caller asks
// which one it has.
#pragma once

#include <fitsio.h>
#include <optional>
#include <string>

namespace velum::detail {

/// Where the current HDU lies in the file, in bytes.
struct HduLayout {
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0; // the pixels' end, without the fill
    LONGLONG unitEnd = 0; // the data unit's end, fill included
    int naxis = 0;
    int bitpix = 0;
};

/// What the reads of a read-only handle through our own descriptor proved once on the public
/// road: the pixels' storage and the file's size, taken again at the next read only where the
/// public calls show another HDU or header (a size covers only the reads that end within it).
/// Emptied where the handle may be another (Refresh).
struct ReadProof {
    fitsfile* pFits = nullptr;
    int hdu = 0;
    LONGLONG headStart = -1;
    LONGLONG dataStart = -1;
    LONGLONG dataEnd = -1;
    int keys = -1;
    int datatype = 0;
    LONGLONG width = 0;
    LONGLONG size = -1;
};

/// The proof still stands for pFits's current HDU, and the file held the pixels up to the
/// 1-based position lLast.
bool ProofCovers(fitsfile* pFits, const ReadProof& proof, LONGLONG lLast);

/// The operations whose way differs between CFITSIO's internals and its public calls. fd is our
/// own descriptor on the handle's file (-1 where there is none).
class FileStore {
public:
    FileStore() = default;
    FileStore(const FileStore&) = delete;
    FileStore& operator=(const FileStore&) = delete;
    virtual ~FileStore() = default;

    /// What CFITSIO buffers goes to the system; with a descriptor, the file's size is proven
    /// where CFITSIO's own writes may have been cut short (see HandOver in Durability.h).
    virtual int HandOver(fitsfile* pFits, int fd, std::optional<LONGLONG>* pProvenAt) const = 0;
    /// END and the blank fill after the header's last record, where they are no longer in place.
    virtual int PlaceEnd(fitsfile* pFits) const = 0;
    /// Before bytes up to lEnd of the file go to CFITSIO's own calls, where no proof of the size
    /// follows: the file takes the space first (to a whole block), so that no write can be cut
    /// short by a full disk. A CFITSIO status.
    virtual int ReserveForWrite(fitsfile* pFits, int fd, LONGLONG lEnd) const = 0;
    /// The size the acknowledged calls left.
    virtual LONGLONG AcknowledgedSize(fitsfile* pFits, int fd) const = 0;
    /// The size that a write through CFITSIO's records is judged against.
    virtual LONGLONG WrittenSize(fitsfile* pFits, int fd) const = 0;
    /// What a failed call left in CFITSIO's buffers never reaches the file.
    virtual void ForgetUnwritten(fitsfile* pFits, int fd) const = 0;
    /// The file back to lBytes after a failed append.
    virtual int CutBack(fitsfile* pFits, int fd, LONGLONG lBytes) const = 0;
    /// Bytes after the data unit that are no extension go (see DropUncountedTail).
    virtual int DropUncountedTail(fitsfile* pFits, int fd, bool bAtOpen) const = 0;
    /// n zero bytes at lAt, inside the current data unit's last record.
    virtual int WriteZeros(fitsfile* pFits, int fd, LONGLONG lAt, LONGLONG n) const = 0;
    /// Another CFITSIO handle of this process shares the handle's open file.
    virtual bool SharedWithAnotherHandle(fitsfile* pFits) const = 0;
    /// Bytes per stored pixel where datatype's pixels convert in our own loops and move as
    /// stored bytes; 0 where CFITSIO's own calls convert them.
    virtual LONGLONG DirectWidth(fitsfile* pFits, int datatype) const = 0;
    /// Bytes per stored pixel where our own descriptor fd may move datatype's pixels of the
    /// current image, from its first up to the 1-based position lLast, as stored bytes past
    /// CFITSIO's records, with where the pixels start (lDataStart); 0 where CFITSIO must move
    /// them. They lie within what the file holds as proven. bWrite: CFITSIO holds nothing that
    /// the bytes will make stale, and WroteAround follows the write. pProof: the handle's
    /// proof for reads, used and kept where the store proves what it may. A CFITSIO status.
    virtual int AroundRecords(fitsfile* pFits, int datatype, int fd, LONGLONG lLast, bool bWrite,
                              LONGLONG& lWidth, LONGLONG& lDataStart,
                              ReadProof* pProof = nullptr) const = 0;
    /// Bytes [lPos, lEnd) went to the file through our own descriptor: CFITSIO's picture
    /// follows.
    virtual void WroteAround(fitsfile* pFits, LONGLONG lPos, LONGLONG lEnd) const = 0;
    /// The bytes that CFITSIO counted of its file (at the open, or when it took in a grown
    /// size), from its picture without a call that asks the system; -1 where that is not known.
    virtual LONGLONG CountedBytes(fitsfile* pFits) const = 0;
    /// The 80 bytes of the current header's card iAt (1-based) to be read and changed in place
    /// until CFITSIO's next call, CardChanged after a change; nullptr where CFITSIO's calls must
    /// read and write it.
    virtual char* HeldCard(fitsfile* pFits, int iAt) const = 0;
    virtual void CardChanged(fitsfile* pFits, const char* pCard) const = 0;
    /// After NAXIS3's record says lFrames: CFITSIO's picture follows without a re-read of the
    /// header; false where the caller re-reads.
    virtual bool FrameCountInPlace(fitsfile* pFits, long lFrames) const = 0;
    /// The current HDU's layout from CFITSIO's picture, without a call that re-reads it; false
    /// where the public calls must tell it.
    virtual bool KnownLayout(fitsfile* pFits, HduLayout& layout) const = 0;
    /// BITPIX, NAXIS and the first three axes of the current image from CFITSIO's picture, as
    /// ffgipr reports them; false where ffgipr must tell them.
    virtual bool KnownImage(fitsfile* pFits, int& bitpix, int& naxis, long (&naxes)[3]) const = 0;
    /// The checksums can be kept by the sums of the bytes written and replaced, read through
    /// CFITSIO's records; else the whole HDU is summed by CFITSIO's own calls.
    virtual bool RunningSums() const = 0;
    /// A reader's handle takes in what a writer added to its file since it looked: the file's
    /// size (through fd) and fresh records. llSize is that size, or -1 where the handle cannot
    /// take it in place and the name is opened again. A CFITSIO status.
    virtual int TakeGrownFile(fitsfile* pFits, int fd, long long& llSize) const = 0;
    /// The handle, whose file was just renamed to sName (at its HDU hdu; fd our descriptor on
    /// it), answers to that name. Where it cannot, sKnownAs is sName: the handle keeps the name
    /// it was built under, and every later use of the name takes sKnownAs. A CFITSIO status.
    virtual int AnswerTo(fitsfile* pFits, const std::string& sName, int hdu, int fd,
                         std::string& sKnownAs) const = 0;
};

/// The store through CFITSIO's internals, and the one through its public calls.
const FileStore& InternalStore();
const FileStore& PublicStore();

/// CFITSIO's picture of a handle as it was last proven to agree with its public calls.
struct ProvenPicture {
    const void* pFile = nullptr;
    int hdu = -1;
    LONGLONG dataStart = -1;
    LONGLONG headStart = -1;
    int hduType = -1;
    int mode = -1;
};

/// The store for pFits now: the internal one where the process is on the internal road and the
/// handle's picture is proven (afresh, or as it was at the last proof recorded in proven).
const FileStore& StoreFor(fitsfile* pFits);
const FileStore& StoreFor(fitsfile* pFits, ProvenPicture& proven);

/// The bytes of an image's pixels: BITPIX's width times the axes (none for NAXIS 0); false where
/// an axis is negative or the product does not fit 64 bits.
bool PixelBytes(int bitpix, int naxis, const LONGLONG* naxes, LONGLONG& bytes);

/// The current HDU's layout from CFITSIO's public calls; a CFITSIO status, NUM_OVERFLOW where
/// the pixels would end past 64 bits.
int PublicLayout(fitsfile* pFits, HduLayout& layout);

/// The current HDU's layout, from the store's picture or CFITSIO's public calls; a CFITSIO
/// status.
int GetLayout(const FileStore& store, fitsfile* pFits, HduLayout& layout);

} // namespace velum::detail
