// SPDX-License-Identifier: MIT
// The file store through CFITSIO's public calls and our own descriptor: the space is taken
// before CFITSIO writes, so that what it holds is what it would have written, and nothing of
// its picture is moved.
#include "platform/Platform.h"
#include "store/Durability.h"
#include "store/FileStore.h"
#include "store/Records.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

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

// A plain decimal number, blanks around it allowed; anything else (a Fortran exponent, say) is
// left to CFITSIO.
bool ReadNumber(const char* pszValue, double& dValue) {
    char* pEnd = nullptr;
    dValue = std::strtod(pszValue, &pEnd);
    if (pEnd == pszValue) {
        return false;
    }
    while (*pEnd == ' ') {
        ++pEnd;
    }
    return *pEnd == '\0';
}

bool SameNameIgnoringCase(const char* pszCard, const char* pszName) {
    for (int i = 0; i < 8; ++i) {
        const char c = pszCard[i] >= 'a' && pszCard[i] <= 'z' ? static_cast<char>(pszCard[i] - 32)
                                                              : pszCard[i];
        if (c != pszName[i]) {
            return false;
        }
    }
    return true;
}

// What says how the pixels are stored, from the header's records read one by one from the top
// until END or until all of it is known: the first of each name, as CFITSIO's reading of a
// header takes them. False where a record cannot be read, a value is no plain number, or a name
// differs from one of these only in case (CFITSIO's calls then decide).
struct Storage {
    double adValue[5] = {0.0, 1.0, 0.0, 0.0, 1.0};
    int Bitpix() const { return static_cast<int>(adValue[0]); }
    bool Plain(double dZero) const {
        return adValue[1] == 1.0 && adValue[2] == dZero && adValue[3] == 0.0 && adValue[4] == 1.0;
    }
};
bool ScanStorage(fitsfile* pFits, Storage& storage) {
    static const char* const NAMES[5] = {"BITPIX  ", "BSCALE  ", "BZERO   ", "PCOUNT  ",
                                         "GCOUNT  "};
    bool abSeen[5] = {false, false, false, false, false};
    char szCard[FLEN_CARD];
    for (int i = 1; !(abSeen[0] && abSeen[1] && abSeen[2] && abSeen[3] && abSeen[4]); ++i) {
        int status = 0;
        if (ffgrec(pFits, i, szCard, &status) != 0) {
            return false;
        }
        if (std::strncmp(szCard, "END", 3) == 0 && (szCard[3] == ' ' || szCard[3] == '\0')) {
            break;
        }
        for (int k = 0; k < 5; ++k) {
            if (!SameNameIgnoringCase(szCard, NAMES[k])) {
                continue;
            }
            if (std::strncmp(szCard, NAMES[k], 8) != 0) {
                return false;
            }
            char szValue[FLEN_VALUE];
            char szComment[FLEN_COMMENT];
            if (!abSeen[k] && (ffpsvc(szCard, szValue, szComment, &status) != 0 ||
                               !ReadNumber(szValue, storage.adValue[k]))) {
                return false;
            }
            abSeen[k] = true;
        }
    }
    return abSeen[0] && static_cast<double>(storage.Bitpix()) == storage.adValue[0];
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

    // Our own loops move pixels without CFITSIO's internals in an uncompressed image of a plain
    // disk file whose header gives datatype's pixels the unsigned offset and no other scaling
    // (CFITSIO reads the header again whenever a scaling keyword is written, so the two agree),
    // in a file that ends on a whole record, as on the internal road. A writable handle's
    // buffered records go to the file first (before a write: and all of CFITSIO's buffers are
    // emptied, for bytes that are about to change past them). The file's size is the system's.
    int AroundRecords(fitsfile* pFits, int datatype, int fd, LONGLONG lLast, bool bWrite,
                      LONGLONG& lWidth, LONGLONG& lDataStart, ReadProof* pProof) const override {
        lWidth = 0;
        lDataStart = 0;
        // A read-only handle's header cannot change under it, nor its HDU's storage while the
        // public calls show the same header: its first read's look stands for the next ones.
        if (!bWrite && pProof != nullptr && fd >= 0 && pProof->datatype == datatype &&
            ProofCovers(pFits, *pProof, lLast)) {
            lWidth = pProof->width;
            lDataStart = pProof->dataStart;
            return 0;
        }
        int hduType = 0;
        int mode = READONLY;
        int status = 0;
        char szType[FLEN_FILENAME];
        if (fd < 0 || ffghdt(pFits, &hduType, &status) != 0 || hduType != IMAGE_HDU ||
            fits_is_compressed_image(pFits, &status) != 0 || status != 0 ||
            ffurlt(pFits, szType, &status) != 0 || std::strcmp(szType, "file://") != 0 ||
            ffflmd(pFits, &mode, &status) != 0) {
            return 0;
        }
        Storage storage;
        if (!ScanStorage(pFits, storage)) {
            return 0;
        }
        const int bitpix = storage.Bitpix();
        const LONGLONG width = datatype == TUSHORT && bitpix == SHORT_IMG ? 2
                               : datatype == TUINT && bitpix == LONG_IMG  ? 4
                                                                          : 0;
        if (width == 0 || !storage.Plain(width == 2 ? 32768.0 : 2147483648.0)) {
            return 0;
        }
        LONGLONG headStart = 0;
        LONGLONG dataEnd = 0;
        if (ffghadll(pFits, &headStart, &lDataStart, &dataEnd, &status) != 0 ||
            (mode == READWRITE &&
             (ffflsh(pFits, bWrite ? TRUE : FALSE, &status) != 0 || ResyncStream(pFits) != 0))) {
            return 0;
        }
        const LONGLONG size = os::SizeOf(fd);
        if (size >= 0 && size % BLOCK == 0 && lDataStart + lLast * width <= size) {
            lWidth = width;
            int keys = 0;
            int more = 0;
            if (!bWrite && pProof != nullptr && mode == READONLY &&
                ffghsp(pFits, &keys, &more, &status) == 0) {
                pProof->pFits = pFits;
                ffghdn(pFits, &pProof->hdu);
                pProof->headStart = headStart;
                pProof->dataStart = lDataStart;
                pProof->dataEnd = dataEnd;
                pProof->keys = keys;
                pProof->datatype = datatype;
                pProof->width = width;
                pProof->size = size;
            }
        }
        return 0;
    }
    void WroteAround(fitsfile* /*pFits*/, LONGLONG /*lPos*/, LONGLONG /*lEnd*/) const override {
        // CFITSIO's buffers were emptied before the write.
    }
    LONGLONG CountedBytes(fitsfile* /*pFits*/) const override { return -1; }
    char* HeldCard(fitsfile* /*pFits*/, int /*iAt*/) const override { return nullptr; }
    void CardChanged(fitsfile* /*pFits*/, const char* /*pCard*/) const override {}
    bool FrameCountInPlace(fitsfile* /*pFits*/, long /*lFrames*/) const override { return false; }

    bool KnownLayout(fitsfile* /*pFits*/, HduLayout& /*layout*/) const override { return false; }

    bool KnownImage(fitsfile* /*pFits*/, int& /*bitpix*/, int& /*naxis*/,
                    long (&/*naxes*/)[3]) const override {
        return false;
    }

    bool RunningSums() const override { return false; }

    int TakeGrownFile(fitsfile* /*pFits*/, int /*fd*/, long long& llSize) const override {
        // CFITSIO's count of the file's size moves only at an open.
        llSize = -1;
        return 0;
    }

    int AnswerTo(fitsfile* pFits, const std::string& sName, int hdu, int fd,
                 std::string& sKnownAs) const override {
        // A fresh open of the name takes the handle's place (no other handle of this process
        // may then be named so, or CFITSIO would share it). CFITSIO opens no name read-write
        // that it has open read-only, for a reader of this process.
        sKnownAs.clear();
        int status = 0;
        fitsfile* pNamed = nullptr;
        if (ffdkopn(&pNamed, sName.c_str(), READWRITE, &status) != 0 ||
            (hdu > 1 && ffmahd(pNamed, hdu, nullptr, &status) != 0)) {
            if (pNamed != nullptr) {
                int closeStatus = 0;
                ffclos(pNamed, &closeStatus);
            }
            sKnownAs = sName;
            return 0;
        }
        const long long size = os::SizeOf(fd);
        std::swap(*pFits, *pNamed);
        // The close pads an image's unwritten pixels with zeros, which the file sheds again, as
        // in PutInPlace; the handle that took its place counted the file without them. The
        // close writes nothing else (everything was handed over before the rename), so a
        // padding that a full disk cut short is shed the same way.
        int closeStatus = 0;
        ffclos(pNamed, &closeStatus);
        if (size >= 0 && os::SizeOf(fd) > size && !os::Truncate(fd, size)) {
            status = WRITE_ERROR;
        }
        return status;
    }
};

} // namespace

const FileStore& PublicStore() {
    static const ThroughPublicCalls store;
    return store;
}

} // namespace velum::detail
