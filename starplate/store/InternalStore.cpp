// SPDX-License-Identifier: MIT
// The file store through CFITSIO's internals: its modified records go out in system writes of
// our own whose results are the truth, its picture follows our writes, and what a failed call
// left is dropped unwritten.
#include "cfitsio/CfitsioInternals.h"
#include "platform/Platform.h"
#include "store/Durability.h"
#include "store/FileStore.h"
#include "store/Records.h"

#include <algorithm>
#include <cstring>

namespace velum::detail {

namespace {

// CFITSIO's buffered records straight to the file, each in one system write whose result is
// the truth; its own large writes that wait in its stream go first.
int PushRecords(fitsfile* pFits, int fd) {
    if (FlushStream(pFits) != 0) {
        return WRITE_ERROR;
    }
    return WriteModifiedRecords(pFits, fd);
}

// ffflsh drops the status of the stream flush that ends it, and small writes only fail there:
// the flush is made again and judged.
int FlushThroughCfitsio(fitsfile* pFits) {
    int status = 0;
    if (ffflsh(pFits, FALSE, &status) == 0 && FlushStream(pFits) != 0) {
        status = WRITE_ERROR;
    }
    return status;
}

// Neither catches every write that a full disk cut short: CFITSIO counts a record as written
// whatever its write returned, and the stream may report success for bytes it could not place.
// The size the system reports cannot be wrong.
int ProveSize(fitsfile* pFits, int fd) {
    return os::SizeOf(fd) < CountedSize(pFits) ? WRITE_ERROR : 0;
}

// Bytes read through our own descriptor skip CFITSIO's records where none of them can be newer
// than the file: none modified, its stream handed to the system, a plain disk file (a compressed
// one is read from its copy in memory), and bytes that end within the size that CFITSIO counts.
// Past that size, where a reader of a growing file has not looked yet, or where the file holds
// fewer bytes than that, CFITSIO's own call decides, with its own text.
bool MayReadAround(fitsfile* pFits, int fd, LONGLONG lEnd) {
    if (fd < 0 || lEnd > CountedSize(pFits) || AnyModifiedRecord(pFits)) {
        return false;
    }
    char szType[FLEN_FILENAME];
    int mode = READONLY;
    int status = 0;
    if (ffurlt(pFits, szType, &status) != 0 || std::strcmp(szType, "file://") != 0 ||
        ffflmd(pFits, &mode, &status) != 0) {
        return false;
    }
    if (mode == READONLY) {
        return true;
    }
    // A client's write through the raw handle may still sit in the stream's buffer.
    if (FlushStream(pFits) != 0) {
        return false;
    }
    // On Windows the flushed stream is no longer where CFITSIO believes (see HandOver).
    if (!os::kPositionedWrites) {
        ForgetStreamPosition(pFits);
    }
    return true;
}

class ThroughInternals final : public FileStore {
public:
    int HandOver(fitsfile* pFits, int fd, std::optional<LONGLONG>* pProvenAt) const override {
        int mode = READONLY;
        int status = 0;
        ffflmd(pFits, &mode, &status);
        const bool bPushed = fd >= 0 && mode == READWRITE && os::kPositionedWrites;
        status = bPushed ? PushRecords(pFits, fd) : FlushThroughCfitsio(pFits);
        if (!os::kPositionedWrites) {
            // On Windows the flushed stream is no longer where CFITSIO believes it left it, and
            // its next write lands elsewhere (the close of a file opened for writing put the data
            // unit's fill over its pixels): the next access seeks first.
            ForgetStreamPosition(pFits);
        }
        // Where CFITSIO's stream has not moved since the last proof, only our own writes, each
        // judged by its result, went to the file, and the proof is spared: a small frame pays
        // two system calls instead of four. (Where CFITSIO flushed its own records, it wrote
        // through its stream: always prove.)
        const bool bStreamMoved =
            pProvenAt == nullptr || !bPushed || *pProvenAt != StreamPosition(pFits);
        if (status == 0 && fd >= 0 && bStreamMoved) {
            status = ProveSize(pFits, fd);
        }
        if (pProvenAt != nullptr) {
            *pProvenAt =
                status == 0 ? std::optional<LONGLONG>(StreamPosition(pFits)) : std::nullopt;
        }
        return status;
    }

    int PlaceEnd(fitsfile* pFits) const override { return WriteEnd(pFits); }

    int ReserveForWrite(fitsfile* /*pFits*/, int /*fd*/, LONGLONG /*lEnd*/) const override {
        // Every hand-over proves the size instead.
        return 0;
    }

    LONGLONG AcknowledgedSize(fitsfile* pFits, int /*fd*/) const override {
        // Everything is on disk after the previous call, so this is the file's true size.
        return CountedSize(pFits);
    }

    LONGLONG WrittenSize(fitsfile* pFits, int /*fd*/) const override { return CountedSize(pFits); }

    void ForgetUnwritten(fitsfile* pFits, int fd) const override {
        DropModifiedRecords(pFits, fd >= 0 ? os::SizeOf(fd) : -1);
    }

    int CutBack(fitsfile* pFits, int fd, LONGLONG lBytes) const override {
        const LONGLONG onDisk = fd >= 0 ? os::SizeOf(fd) : -1;
        // A write that failed part way may have placed bytes that CFITSIO never counted.
        if (lBytes < std::max(onDisk, CountedSize(pFits))) {
            return CutFile(pFits, lBytes);
        }
        return 0;
    }

    int DropUncountedTail(fitsfile* pFits, int fd, bool bAtOpen) const override {
        LONGLONG dataEnd = 0;
        if (UncountedBytes(pFits, fd, dataEnd, bAtOpen) == 0) {
            return 0;
        }
        int status = CutFile(pFits, dataEnd);
        NoLaterHdus(pFits);
        // The frame began in the fill of the last record: readers check that it is zero.
        if (status == 0 && bAtOpen) {
            status = ZeroDataFill(*this, pFits, fd);
        }
        return status;
    }

    int WriteZeros(fitsfile* pFits, int /*fd*/, LONGLONG lAt, LONGLONG n) const override {
        const char zeros[BLOCK] = {0};
        return PutBytes(pFits, lAt, std::min<LONGLONG>(n, BLOCK), zeros);
    }

    bool SharedWithAnotherHandle(fitsfile* pFits) const override { return OpenCount(pFits) > 1; }

    LONGLONG DirectWidth(fitsfile* pFits, int datatype) const override {
        return PlainPixelWidth(pFits, datatype);
    }

    int AroundRecords(fitsfile* pFits, int datatype, int fd, LONGLONG lLast, bool bWrite,
                      LONGLONG& lWidth, LONGLONG& lDataStart,
                      ReadProof* /*pProof*/) const override {
        const LONGLONG width = PlainPixelWidth(pFits, datatype);
        lWidth = 0;
        lDataStart = 0;
        if (width == 0 || fd < 0) {
            return 0;
        }
        lDataStart = DataStart(pFits);
        const LONGLONG end = lDataStart + lLast * width;
        if (!bWrite) {
            lWidth = MayReadAround(pFits, fd, end) ? width : 0;
            return 0;
        }
        // Bytes to be written inside what the file holds; past it CFITSIO's records end the
        // file as it does.
        if (end > CountedSize(pFits)) {
            return 0;
        }
        const int status = PrepareWriteAround(pFits);
        lWidth = status == 0 ? width : 0;
        return status;
    }
    void WroteAround(fitsfile* pFits, LONGLONG lPos, LONGLONG lEnd) const override {
        WrittenAround(pFits, lPos, lEnd);
    }
    LONGLONG CountedBytes(fitsfile* pFits) const override { return CountedSize(pFits); }
    char* HeldCard(fitsfile* pFits, int iAt) const override { return BufferedCard(pFits, iAt); }
    void CardChanged(fitsfile* pFits, const char* pCard) const override {
        detail::CardChanged(pFits, pCard);
    }
    bool FrameCountInPlace(fitsfile* pFits, long lFrames) const override {
        return SetFrameCountInPlace(pFits, lFrames);
    }

    bool KnownLayout(fitsfile* pFits, HduLayout& layout) const override {
        return PlainImageLayout(pFits, layout.headStart, layout.dataStart, layout.dataEnd,
                                layout.unitEnd, layout.naxis, layout.bitpix);
    }

    bool KnownImage(fitsfile* pFits, int& bitpix, int& naxis, long (&naxes)[3]) const override {
        return PlainImageAxes(pFits, bitpix, naxis, naxes);
    }

    bool RunningSums() const override { return true; }

    int TakeGrownFile(fitsfile* pFits, int fd, long long& llSize) const override {
        // CFITSIO counts a read-only file's size once, at the open, and keeps the records it
        // read: both are taken afresh.
        llSize = os::SizeOf(fd);
        int status = 0;
        if (llSize < 0 || ffflsh(pFits, TRUE, &status) != 0) {
            return status != 0 ? status : READ_ERROR;
        }
        TakeGrownSize(pFits, llSize);
        return 0;
    }

    int AnswerTo(fitsfile* pFits, const std::string& sName, int /*hdu*/, int /*fd*/,
                 std::string& sKnownAs) const override {
        sKnownAs.clear();
        if (!RenameHandle(pFits, sName)) {
            sKnownAs = sName;
        }
        return 0;
    }
};

} // namespace

const FileStore& InternalStore() {
    static const ThroughInternals store;
    return store;
}

} // namespace velum::detail
