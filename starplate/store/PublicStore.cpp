// SPDX-License-Identifier: MIT
// The file store through CFITSIO's public calls and our own descriptor: the space is taken
// before CFITSIO writes, so that what it holds is what it would have written, and nothing of
// its picture is moved.
#include "platform/Platform.h"
#include "store/Durability.h"
#include "store/FileStore.h"
#include "store/Records.h"

namespace velum::detail {

namespace {

// On Windows a flushed stream is no longer where CFITSIO believes it left it (see HandOver).
// With CFITSIO's buffers emptied, a read of the first header record puts it back where CFITSIO
// believes.
int ResyncStream(fitsfile* pFits) {
    int status = 0;
    if (!os::kPositionedWrites) {
        char szCard[FLEN_CARD] = {0};
        ffflsh(pFits, TRUE, &status);
        ffgrec(pFits, 1, szCard, &status);
    }
    return status;
}

class ThroughPublicCalls final : public FileStore {
public:
    int HandOver(fitsfile* pFits, int /*fd*/,
                 std::optional<LONGLONG>* /*pProvenAt*/) const override {
        int status = 0;
        if (ffflsh(pFits, FALSE, &status) == 0) {
            status = ResyncStream(pFits);
        }
        // The proof is the space its writes took first (ReserveForWrite).
        return status;
    }

    int PlaceEnd(fitsfile* pFits) const override {
        // The re-read of the header rewrites END and the fill where they are no longer in place.
        int status = 0;
        return ffrdef(pFits, &status);
    }

    int ReserveForWrite(fitsfile* pFits, int fd, LONGLONG lEnd) const override {
        if (fd < 0) {
            return 0;
        }
        int mode = READONLY;
        int status = 0;
        if (ffflmd(pFits, &mode, &status) != 0 || mode != READWRITE) {
            // CFITSIO's own refusal follows.
            return 0;
        }
        const LONGLONG end = WholeBlocks(lEnd);
        if (os::SizeOf(fd) >= end) {
            return 0;
        }
        // CFITSIO's records must reach the file before it grows past them.
        if (ffflsh(pFits, FALSE, &status) != 0 || (status = ResyncStream(pFits)) != 0) {
            return status;
        }
        return os::ReserveTo(fd, end) ? 0 : WRITE_ERROR;
    }

    LONGLONG AcknowledgedSize(fitsfile* /*pFits*/, int fd) const override { return os::SizeOf(fd); }

    LONGLONG WrittenSize(fitsfile* /*pFits*/, int fd) const override { return os::SizeOf(fd); }

    void ForgetUnwritten(fitsfile* /*pFits*/, int /*fd*/) const override {
        // No public call drops a modified record unwritten; on this road the space was taken
        // before the call wrote, so what it left is what it would have written.
    }

    int CutBack(fitsfile* /*pFits*/, int fd, LONGLONG lBytes) const override {
        const LONGLONG onDisk = fd >= 0 ? os::SizeOf(fd) : -1;
        if (lBytes >= 0 && lBytes < onDisk && !os::Truncate(fd, lBytes)) {
            return WRITE_ERROR;
        }
        return 0;
    }

    int DropUncountedTail(fitsfile* /*pFits*/, int /*fd*/, bool /*bAtOpen*/) const override {
        // The tail went before CFITSIO's open (DropUncountedTailBeforeOpen).
        return 0;
    }

    int WriteZeros(fitsfile* pFits, int fd, LONGLONG lAt, LONGLONG n) const override {
        // No public call writes the fill: CFITSIO's records go out and are forgotten, so that
        // none of them carries the old bytes back over the zeros.
        int status = 0;
        if (ffflsh(pFits, TRUE, &status) != 0 || (status = ResyncStream(pFits)) != 0) {
            return status;
        }
        const char zeros[BLOCK] = {0};
        return fd >= 0 && os::WriteAt(fd, zeros, n, lAt) ? 0 : WRITE_ERROR;
    }

    bool SharedWithAnotherHandle(fitsfile* /*pFits*/) const override {
        // Only this process's claims tell, and they allow one writer per file.
        return false;
    }

    LONGLONG DirectWidth(fitsfile* /*pFits*/, int /*datatype*/) const override { return 0; }

    bool FrameCountInPlace(fitsfile* /*pFits*/, long /*lFrames*/) const override { return false; }

    bool KnownLayout(fitsfile* /*pFits*/, HduLayout& /*layout*/) const override { return false; }

    bool KnownImage(fitsfile* /*pFits*/, int& /*bitpix*/, int& /*naxis*/,
                    long (&/*naxes*/)[3]) const override {
        return false;
    }

    bool RunningSums() const override { return false; }
};

} // namespace

const FileStore& PublicStore() {
    static const ThroughPublicCalls store;
    return store;
}

} // namespace velum::detail
