// SPDX-License-Identifier: MIT
#include "Durability.h"

#include "CfitsioInternals.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace velum::detail {

namespace {

// A FITS file is made of records of this many bytes.
constexpr LONGLONG RECORD = 2880;

LONGLONG WholeRecords(LONGLONG lBytes) {
    return (lBytes + RECORD - 1) / RECORD * RECORD;
}

// Where the current HDU's pixels end and its data unit ends (fill included), in bytes.
int PixelsEnd(fitsfile* pFits, LONGLONG& lPixelsEnd, LONGLONG& lDataEnd) {
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    int bitpix = 0;
    int naxis = 0;
    LONGLONG naxes[9] = {0};
    int status = 0;
    ffghadll(pFits, &headStart, &dataStart, &lDataEnd, &status);
    ffgiprll(pFits, 9, &bitpix, &naxis, naxes, &status);
    LONGLONG bytes = naxis == 0 ? 0 : (bitpix < 0 ? -bitpix : bitpix) / 8;
    for (int i = 0; i < naxis && i < 9; ++i) {
        bytes *= naxes[i];
    }
    lPixelsEnd = dataStart + bytes;
    return status;
}

// CFITSIO's buffered records straight to the file, each in one system write whose result is
// the truth; its own large writes that wait in its stream go first.
int PushRecords(fitsfile* pFits, int fd) {
    if (FlushStream(pFits) != 0) {
        return WRITE_ERROR;
    }
    return WriteModifiedRecords(pFits, fd);
}

// ffflsh drops the status of the stream flush that ends it, and small writes only fail there:
// on the internal road the flush is made again and judged.
int FlushThroughCfitsio(fitsfile* pFits, bool bInternal) {
    int status = 0;
    if (ffflsh(pFits, FALSE, &status) == 0 && bInternal && FlushStream(pFits) != 0) {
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

// On Windows a flushed stream is no longer where CFITSIO believes it left it (see HandOver). On
// the public road, with CFITSIO's buffers emptied, a read of the first header record puts it
// back where CFITSIO believes.
int ResyncStream(fitsfile* pFits) {
    int status = 0;
    if (!os::kPositionedWrites) {
        char szCard[FLEN_CARD] = {0};
        ffflsh(pFits, TRUE, &status);
        ffgrec(pFits, 1, szCard, &status);
    }
    return status;
}

} // namespace

ParsedName ParseName(const std::string& sName) {
    ParsedName parsed;
    if (sName.size() >= FLEN_FILENAME) {
        return parsed;
    }
    char szName[FLEN_FILENAME] = {0};
    char szType[FLEN_FILENAME] = {0};
    char szFile[FLEN_FILENAME] = {0};
    char szOut[FLEN_FILENAME] = {0};
    char szExt[FLEN_FILENAME] = {0};
    char szFilter[FLEN_FILENAME] = {0};
    char szBin[FLEN_FILENAME] = {0};
    char szCol[FLEN_FILENAME] = {0};
    std::strcpy(szName, sName.c_str());
    int status = 0;
    if (ffiurl(szName, szType, szFile, szOut, szExt, szFilter, szBin, szCol, &status) != 0) {
        return parsed;
    }
    parsed.bParsed = true;
    parsed.sType = szType;
    parsed.sFile = szFile;
    parsed.bMore = szOut[0] != '\0' || szExt[0] != '\0' || szFilter[0] != '\0' ||
                   szBin[0] != '\0' || szCol[0] != '\0';
    return parsed;
}

std::string PlainFileOfName(const std::string& sName) {
    const ParsedName parsed = ParseName(sName);
    return parsed.bParsed && parsed.sType == "file://" ? parsed.sFile : std::string();
}

std::string PlainFileOf(fitsfile* pFits) {
    char szName[FLEN_FILENAME] = {0};
    int status = 0;
    return ffflnm(pFits, szName, &status) == 0 ? PlainFileOfName(szName) : std::string();
}

int OpenDescriptor(fitsfile* pFits) {
    const std::string sFile = PlainFileOf(pFits);
    int mode = READONLY;
    int status = 0;
    if (sFile.empty() || ffflmd(pFits, &mode, &status) != 0) {
        return -1;
    }
    // Writable for a writable file, so that the header's growth can be tried before it.
    return os::Open(sFile, mode == READWRITE);
}

int HandOver(fitsfile* pFits, int fd, std::optional<LONGLONG>* pProvenAt) {
    const bool bInternal = Internals(pFits);
    int mode = READONLY;
    int status = 0;
    ffflmd(pFits, &mode, &status);
    const bool bPushed = bInternal && fd >= 0 && mode == READWRITE && os::kPositionedWrites;
    if (bPushed) {
        status = PushRecords(pFits, fd);
    } else {
        status = FlushThroughCfitsio(pFits, bInternal);
    }
    if (bInternal && !os::kPositionedWrites) {
        // On Windows the flushed stream is no longer where CFITSIO believes it left it, and its
        // next write lands elsewhere (the close of a file opened for writing put the data
        // unit's fill over its pixels): the next access seeks first.
        ForgetStreamPosition(pFits);
    }
    if (!bInternal) {
        if (status == 0) {
            status = ResyncStream(pFits);
        }
        // The public road's proof is the space its writes took first (ReserveForWrite).
        return status;
    }
    // Where CFITSIO's stream has not moved since the last proof, only our own writes, each
    // judged by its result, went to the file, and the proof is spared: a small frame pays two
    // system calls instead of four. (Where CFITSIO flushed its own records, it wrote through
    // its stream: always prove.)
    const bool bStreamMoved =
        pProvenAt == nullptr || !bPushed || *pProvenAt != StreamPosition(pFits);
    if (status == 0 && fd >= 0 && bStreamMoved) {
        status = ProveSize(pFits, fd);
    }
    if (pProvenAt != nullptr) {
        *pProvenAt = status == 0 ? std::optional<LONGLONG>(StreamPosition(pFits)) : std::nullopt;
    }
    return status;
}

int HandOverHeader(fitsfile* pFits, int fd, std::optional<LONGLONG>* pProvenAt) {
    int status = 0;
    // Only rewrites END and the blank fill when they are no longer in place; on the public road
    // the re-read of the header does the same.
    status = Internals(pFits) ? WriteEnd(pFits) : ffrdef(pFits, &status);
    if (status != 0) {
        return status;
    }
    return HandOver(pFits, fd, pProvenAt);
}

int MakeRoomForRecords(fitsfile* pFits, int fd, long lRecords) {
    int exist = 0;
    int more = 0;
    int status = 0;
    // More counts the free slots less the one that END keeps; -1 before the data unit is known.
    if (ffghsp(pFits, &exist, &more, &status) != 0 || more < 0 ||
        static_cast<LONGLONG>(more) >= static_cast<LONGLONG>(lRecords) || fd < 0) {
        return 0;
    }
    const LONGLONG size = os::SizeOf(fd);
    const LONGLONG blocks = (lRecords * 80 + RECORD - 1) / RECORD + 1;
    return size >= 0 && os::CanGrow(fd, size, blocks * RECORD) ? 0 : WRITE_ERROR;
}

int ReserveForWrite(fitsfile* pFits, int fd, LONGLONG lEnd) {
    if (fd < 0 || Internals(pFits)) {
        return 0;
    }
    int mode = READONLY;
    int status = 0;
    if (ffflmd(pFits, &mode, &status) != 0 || mode != READWRITE) {
        // CFITSIO's own refusal follows.
        return 0;
    }
    const LONGLONG end = WholeRecords(lEnd);
    if (os::SizeOf(fd) >= end) {
        return 0;
    }
    // CFITSIO's records must reach the file before it grows past them.
    if (ffflsh(pFits, FALSE, &status) != 0 || (status = ResyncStream(pFits)) != 0) {
        return status;
    }
    return os::ReserveTo(fd, end) ? 0 : WRITE_ERROR;
}

LONGLONG AcknowledgedSize(fitsfile* pFits, int fd) {
    if (Internals(pFits)) {
        // Everything is on disk after the previous call, so this is the file's true size.
        return CountedSize(pFits);
    }
    return os::SizeOf(fd);
}

void ForgetUnwritten(fitsfile* pFits, int fd) {
    if (!Internals(pFits)) {
        // No public call drops a modified record unwritten; on this road the space was taken
        // before the call wrote, so what it left is what it would have written.
        return;
    }
    DropModifiedRecords(pFits, fd >= 0 ? os::SizeOf(fd) : -1);
}

int CutBack(fitsfile* pFits, int fd, LONGLONG lBytes) {
    const LONGLONG onDisk = fd >= 0 ? os::SizeOf(fd) : -1;
    if (!Internals(pFits)) {
        if (lBytes >= 0 && lBytes < onDisk && !os::Truncate(fd, lBytes)) {
            return WRITE_ERROR;
        }
        return 0;
    }
    // A write that failed part way may have placed bytes that CFITSIO never counted.
    if (lBytes < std::max(onDisk, CountedSize(pFits))) {
        return CutFile(pFits, lBytes);
    }
    return 0;
}

namespace {

// Bytes after the current HDU's data unit that are no extension; 0 when there are none. With
// bOfACube, only after a cube, whose writer may have died with a frame in flight: after any
// other HDU they are another writer's, and stay.
LONGLONG UncountedBytes(fitsfile* pFits, int fd, LONGLONG& lDataEnd, bool bOfACube = false) {
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    int status = 0;
    if (fd < 0 || ffghadll(pFits, &headStart, &dataStart, &lDataEnd, &status) != 0) {
        return 0;
    }
    const LONGLONG size = os::SizeOf(fd);
    int naxis = 0;
    if (size <= lDataEnd || (bOfACube && (ffgidm(pFits, &naxis, &status) != 0 || naxis != 3))) {
        return 0;
    }
    char szStart[8] = {0};
    if (os::ReadAt(fd, szStart, sizeof szStart, lDataEnd) &&
        std::memcmp(szStart, "XTENSION", sizeof szStart) == 0) {
        return 0;
    }
    return size - lDataEnd;
}

} // namespace

int DropUncountedTail(fitsfile* pFits, int fd, bool bAtOpen) {
    LONGLONG dataEnd = 0;
    // On the public road the tail went before CFITSIO's open (DropUncountedTailBeforeOpen).
    if (!Internals(pFits) || UncountedBytes(pFits, fd, dataEnd, bAtOpen) == 0) {
        return 0;
    }
    int status = CutFile(pFits, dataEnd);
    NoLaterHdus(pFits);
    // The frame began in the fill of the last record: readers check that it is zero.
    if (status == 0 && bAtOpen) {
        status = ZeroDataFill(pFits, fd);
    }
    return status;
}

bool DropUncountedTailBeforeOpen(const std::string& sName) {
    if (InternalRoad()) {
        return true;
    }
    fitsfile* pFits = nullptr;
    int status = 0;
    if (ffopen(&pFits, sName.c_str(), READONLY, &status) != 0) {
        // CFITSIO's own open says why.
        return true;
    }
    // A compressed file's sizes are those of its copy in memory, not the file's.
    char szType[FLEN_FILENAME] = {0};
    ffurlt(pFits, szType, &status);
    const std::string sFile =
        status == 0 && std::strcmp(szType, "file://") == 0 ? PlainFileOf(pFits) : std::string();
    const int fd = sFile.empty() ? -1 : os::Open(sFile, true);
    LONGLONG dataEnd = 0;
    bool bDropped = true;
    // CFITSIO counts the file's size once, at the open, and fills with zeros from there up to
    // any record it writes past it: a size that ends part way through a record would put
    // zeros over the pixels of the next frame.
    if (UncountedBytes(pFits, fd, dataEnd, true) != 0) {
        bDropped = os::Truncate(fd, dataEnd);
        // The frame began in the fill of the last record: readers check that it is zero.
        LONGLONG pixelsEnd = 0;
        status = bDropped ? PixelsEnd(pFits, pixelsEnd, dataEnd) : status;
        const char zeros[RECORD] = {0};
        if (bDropped && status == 0 && pixelsEnd < dataEnd && dataEnd - pixelsEnd < RECORD) {
            bDropped = os::WriteAt(fd, zeros, dataEnd - pixelsEnd, pixelsEnd);
        }
    }
    os::Close(fd);
    ffclos(pFits, &status);
    return bDropped;
}

bool CutToWholeFrames(const std::string& sName, int fd) {
    if (fd < 0) {
        return false;
    }
    fitsfile* pFits = nullptr;
    int status = 0;
    if (ffopen(&pFits, sName.c_str(), READONLY, &status) != 0) {
        return false;
    }
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    int bitpix = 0;
    int naxis = 0;
    LONGLONG naxes[3] = {0, 0, 0};
    int hdu = 0;
    int hdus = 0;
    char szType[FLEN_FILENAME] = {0};
    ffghadll(pFits, &headStart, &dataStart, &dataEnd, &status);
    ffgiprll(pFits, 3, &bitpix, &naxis, naxes, &status);
    ffghdn(pFits, &hdu);
    ffthdu(pFits, &hdus, &status);
    ffurlt(pFits, szType, &status);
    // A table, or a tile-compressed image (a table on disk), stores other bytes than frames.
    int hduType = IMAGE_HDU;
    ffghdt(pFits, &hduType, &status);
    int zStatus = 0;
    const bool bImage = hduType == IMAGE_HDU && fits_is_compressed_image(pFits, &zStatus) == 0;
    // A random-groups or table-like HDU puts more than the frames in its data unit. (As text:
    // CFITSIO's integer reader aborts the process on a value of very many digits.)
    const auto countIs = [pFits](const char* pszKey, const char* pszDefault) {
        char szValue[FLEN_VALUE] = {0};
        int keyStatus = 0;
        if (ffgkey(pFits, pszKey, szValue, nullptr, &keyStatus) == KEY_NO_EXIST) {
            return true;
        }
        return keyStatus == 0 && std::strcmp(szValue, pszDefault) == 0;
    };
    const bool bPlain = countIs("PCOUNT", "0") && countIs("GCOUNT", "1");
    int closeStatus = 0;
    ffclos(pFits, &closeStatus);
    const LONGLONG bytes = bitpix < 0 ? -bitpix / 8 : bitpix / 8;
    LONGLONG frameBytes = 0;
    const long long size = os::SizeOf(fd);
    if (status != 0 || !bImage || std::strcmp(szType, "file://") != 0 || naxis != 3 ||
        hdu != hdus || !bPlain || bytes <= 0 || naxes[0] <= 0 || naxes[1] <= 0 || naxes[2] <= 0 ||
        __builtin_mul_overflow(naxes[0], naxes[1], &frameBytes) ||
        __builtin_mul_overflow(frameBytes, bytes, &frameBytes) || size < dataStart) {
        return false;
    }
    const LONGLONG whole = (size - dataStart) / frameBytes;
    if (whole >= naxes[2]) {
        return false;
    }
    // The torn frame goes (and all of frame 0 when it is not whole: it reads as a fresh cube's),
    // zero fill ends the last record, and then the count comes down: a process that dies in
    // between leaves a file that this mends again.
    const LONGLONG frames = whole > 0 ? whole : 1;
    const LONGLONG keep = dataStart + whole * frameBytes;
    const LONGLONG end = dataStart + WholeRecords(frames * frameBytes);
    if (!os::Truncate(fd, keep) || !os::Truncate(fd, end)) {
        return false;
    }
    if (ffopen(&pFits, sName.c_str(), READWRITE, &status) != 0) {
        return false;
    }
    LONGLONG count = frames;
    ffuky(pFits, TLONGLONG, "NAXIS3", &count, nullptr, &status);
    ffclos(pFits, &status);
    return status == 0;
}

bool FirstFrameUnwritten(fitsfile* pFits) {
    char szValue[FLEN_VALUE] = {0};
    char szComment[FLEN_COMMENT] = {0};
    int status = 0;
    return ffgkey(pFits, "NAXIS3", szValue, szComment, &status) == 0 &&
           std::strcmp(szComment, FIRST_FRAME_UNWRITTEN) == 0;
}

void ClearUnwrittenFirstFrame(const std::string& sName, int fd) {
    if (fd < 0) {
        return;
    }
    fitsfile* pFits = nullptr;
    int status = 0;
    if (ffopen(&pFits, sName.c_str(), READONLY, &status) != 0) {
        return;
    }
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    int bitpix = 0;
    int naxis = 0;
    LONGLONG naxes[3] = {0, 0, 0};
    ffghadll(pFits, &headStart, &dataStart, &dataEnd, &status);
    ffgiprll(pFits, 3, &bitpix, &naxis, naxes, &status);
    const bool bUnwritten =
        status == 0 && naxis == 3 && naxes[2] == 1 && FirstFrameUnwritten(pFits);
    int closeStatus = 0;
    ffclos(pFits, &closeStatus);
    LONGLONG frameBytes = 0;
    if (!bUnwritten || naxes[0] <= 0 || naxes[1] <= 0 ||
        __builtin_mul_overflow(naxes[0], naxes[1], &frameBytes) ||
        __builtin_mul_overflow(frameBytes, static_cast<LONGLONG>(bitpix < 0 ? -bitpix : bitpix) / 8,
                               &frameBytes)) {
        return;
    }
    // Read first: a frame still all zeros (every new cube's) is left as it is.
    const LONGLONG chunkBytes = std::min<LONGLONG>(frameBytes, 1 << 20);
    std::vector<char> chunk(static_cast<std::size_t>(chunkBytes));
    const std::vector<char> zeros(chunk.size(), 0);
    const LONGLONG end = std::min<LONGLONG>(dataStart + frameBytes, os::SizeOf(fd));
    for (LONGLONG at = dataStart; at < end;) {
        const auto n = static_cast<std::size_t>(std::min<LONGLONG>(end - at, chunkBytes));
        if (!os::ReadAt(fd, chunk.data(), n, at)) {
            return;
        }
        if (std::memcmp(chunk.data(), zeros.data(), n) != 0 &&
            !os::WriteAt(fd, zeros.data(), static_cast<long long>(n), at)) {
            return;
        }
        at += static_cast<LONGLONG>(n);
    }
}

int ZeroDataFill(fitsfile* pFits, int fd) {
    LONGLONG pixelsEnd = 0;
    LONGLONG dataEnd = 0;
    int status = PixelsEnd(pFits, pixelsEnd, dataEnd);
    const LONGLONG fill = dataEnd - pixelsEnd;
    if (status != 0 || fill <= 0 || fill >= RECORD) {
        return status;
    }
    const char zeros[RECORD] = {0};
    if (Internals(pFits)) {
        return PutBytes(pFits, pixelsEnd, fill, zeros);
    }
    // No public call writes the fill: CFITSIO's records go out and are forgotten, so that none
    // of them carries the old bytes back over the zeros.
    if (ffflsh(pFits, TRUE, &status) != 0 || (status = ResyncStream(pFits)) != 0) {
        return status;
    }
    return fd >= 0 && os::WriteAt(fd, zeros, fill, pixelsEnd) ? 0 : WRITE_ERROR;
}

namespace {

bool ReadString(int fd, LONGLONG lFrom, std::size_t n, std::string& sBytes) {
    sBytes.assign(n, '\0');
    return n == 0 || os::ReadAt(fd, sBytes.data(), n, lFrom);
}

// Only blank records and END, as CFITSIO writes them after the last keyword.
bool BlankOrEnd(const std::string& sRecords) {
    for (std::size_t at = 0; at < sRecords.size(); at += 80) {
        const std::string card = sRecords.substr(at, 80);
        const std::size_t rest = card.compare(0, 3, "END") == 0 ? 3 : 0;
        if (card.find_first_not_of(' ', rest) != std::string::npos) {
            return false;
        }
    }
    return true;
}

} // namespace

UntouchedEnd RememberUntouched(fitsfile* pFits, int fd) {
    UntouchedEnd untouched;
    LONGLONG headStart = 0;
    LONGLONG pixelsEnd = 0;
    LONGLONG dataEnd = 0;
    LONGLONG dataStart = 0;
    int keys = 0;
    int status = 0;
    ffghsp(pFits, &keys, nullptr, &status);
    ffghadll(pFits, &headStart, &dataStart, &dataEnd, &status);
    status = status == 0 ? PixelsEnd(pFits, pixelsEnd, dataEnd) : status;
    const LONGLONG size = fd >= 0 ? os::SizeOf(fd) : -1;
    if (status != 0 || size < 0) {
        return untouched;
    }
    untouched.lHeaderFrom = headStart + static_cast<LONGLONG>(keys) * 80;
    untouched.lFillFrom = pixelsEnd;
    // A cube's fill that is not zero holds the start of a frame in flight, which the close
    // clears; a last record cut short is padded, as a writer that died leaves it.
    int naxis = 0;
    ffgidm(pFits, &naxis, &status);
    const LONGLONG fillTo = naxis == 3 ? pixelsEnd : std::min(dataEnd, size);
    if (untouched.lHeaderFrom > dataStart || dataStart > size ||
        !ReadString(fd, untouched.lHeaderFrom,
                    static_cast<std::size_t>(dataStart - untouched.lHeaderFrom),
                    untouched.sHeader) ||
        (fillTo > pixelsEnd &&
         !ReadString(fd, pixelsEnd, static_cast<std::size_t>(fillTo - pixelsEnd),
                     untouched.sFill))) {
        return UntouchedEnd();
    }
    untouched.lSize = size;
    return untouched;
}

void PutBackUntouched(int fd, const UntouchedEnd& untouched) {
    if (fd < 0 || untouched.lSize < 0) {
        return;
    }
    std::string sNow;
    if (!untouched.sHeader.empty() &&
        ReadString(fd, untouched.lHeaderFrom, untouched.sHeader.size(), sNow) &&
        sNow != untouched.sHeader && BlankOrEnd(sNow) && BlankOrEnd(untouched.sHeader)) {
        (void)os::WriteAt(fd, untouched.sHeader.data(),
                          static_cast<long long>(untouched.sHeader.size()), untouched.lHeaderFrom);
    }
    if (!untouched.sFill.empty() &&
        ReadString(fd, untouched.lFillFrom, untouched.sFill.size(), sNow) &&
        sNow != untouched.sFill && sNow.find_first_not_of('\0') == std::string::npos) {
        (void)os::WriteAt(fd, untouched.sFill.data(),
                          static_cast<long long>(untouched.sFill.size()), untouched.lFillFrom);
    }
}

bool SharedWithAnotherHandle(fitsfile* pFits) {
    // On the public road only this process's claims tell, and they allow one writer per file.
    return Internals(pFits) && OpenCount(pFits) > 1;
}

std::string SyncFile(int fd, const std::string& sFilename) {
    if (fd < 0) {
        return "the file has no descriptor of its own";
    }
    std::string sReason = os::SyncData(fd);
    // A file made tonight is found again after a power cut only if its directory entry is
    // durable too.
    return sReason.empty() ? os::SyncFolderOf(sFilename) : sReason;
}

} // namespace velum::detail
