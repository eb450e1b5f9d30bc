// SPDX-License-Identifier: MIT
#include "store/Durability.h"

#include "cfitsio/CfitsioInternals.h"
#include "platform/Platform.h"
#include "store/FileStore.h"
#include "store/Records.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace velum::detail {

namespace {

// Where the current HDU's pixels end and its data unit ends (fill included), in bytes.
int PixelsEnd(fitsfile* pFits, LONGLONG& lPixelsEnd, LONGLONG& lDataEnd) {
    HduLayout layout;
    const int status = PublicLayout(pFits, layout);
    lPixelsEnd = layout.dataEnd;
    lDataEnd = layout.unitEnd;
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
    return StoreFor(pFits).HandOver(pFits, fd, pProvenAt);
}

int HandOverHeader(const FileStore& store, fitsfile* pFits, int fd,
                   std::optional<LONGLONG>* pProvenAt) {
    const int status = store.PlaceEnd(pFits);
    return status != 0 ? status : store.HandOver(pFits, fd, pProvenAt);
}

int HandOverHeader(fitsfile* pFits, int fd, std::optional<LONGLONG>* pProvenAt) {
    return HandOverHeader(StoreFor(pFits), pFits, fd, pProvenAt);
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
    const LONGLONG blocks = (lRecords * CARD + BLOCK - 1) / BLOCK + 1;
    return size >= 0 && os::CanGrow(fd, size, blocks * BLOCK) ? 0 : WRITE_ERROR;
}

LONGLONG AcknowledgedSize(fitsfile* pFits, int fd) {
    return StoreFor(pFits).AcknowledgedSize(pFits, fd);
}

void ForgetUnwritten(fitsfile* pFits, int fd) {
    StoreFor(pFits).ForgetUnwritten(pFits, fd);
}

int CutBack(fitsfile* pFits, int fd, LONGLONG lBytes) {
    return StoreFor(pFits).CutBack(pFits, fd, lBytes);
}

LONGLONG UncountedBytes(fitsfile* pFits, int fd, LONGLONG& lDataEnd, bool bOfACube) {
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

int DropUncountedTail(fitsfile* pFits, int fd, bool bAtOpen) {
    return StoreFor(pFits).DropUncountedTail(pFits, fd, bAtOpen);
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
        const char zeros[BLOCK] = {0};
        if (bDropped && status == 0 && pixelsEnd < dataEnd && dataEnd - pixelsEnd < BLOCK) {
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
    const LONGLONG end = dataStart + WholeBlocks(frames * frameBytes);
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

int ZeroDataFill(const FileStore& store, fitsfile* pFits, int fd) {
    LONGLONG pixelsEnd = 0;
    LONGLONG dataEnd = 0;
    const int status = PixelsEnd(pFits, pixelsEnd, dataEnd);
    const LONGLONG fill = dataEnd - pixelsEnd;
    if (status != 0 || fill <= 0 || fill >= BLOCK) {
        return status;
    }
    return store.WriteZeros(pFits, fd, pixelsEnd, fill);
}

int ZeroDataFill(fitsfile* pFits, int fd) {
    return ZeroDataFill(StoreFor(pFits), pFits, fd);
}

namespace {

bool ReadString(int fd, LONGLONG lFrom, std::size_t n, std::string& sBytes) {
    sBytes.assign(n, '\0');
    return n == 0 || os::ReadAt(fd, sBytes.data(), n, lFrom);
}

// Only blank records and END, as CFITSIO writes them after the last keyword.
bool BlankOrEnd(const std::string& sRecords) {
    for (std::size_t at = 0; at < sRecords.size(); at += CARD) {
        const std::string card = sRecords.substr(at, CARD);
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
    untouched.lHeaderFrom = headStart + static_cast<LONGLONG>(keys) * CARD;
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
    return StoreFor(pFits).SharedWithAnotherHandle(pFits);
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
