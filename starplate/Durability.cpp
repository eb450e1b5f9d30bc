// SPDX-License-Identifier: MIT
#include "Durability.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
// CFITSIO's internal header declares its functions without C linkage for C++.
extern "C" {
#include <fitsio2.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace velum::detail {

namespace {

// The system's size of the watched file, or -1.
LONGLONG SizeOnDisk(int fd) {
#if defined(_WIN32)
    struct _stat64 st {};
    return _fstat64(fd, &st) == 0 ? static_cast<LONGLONG>(st.st_size) : -1;
#else
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<LONGLONG>(st.st_size) : -1;
#endif
}

} // namespace

int WatchFile(fitsfile* pFits) {
    const char* pszName = pFits->Fptr->filename;
    // Writable for a writable file, so that the header's growth can be tried before it.
    const bool bWrite = pFits->Fptr->writemode != 0;
#if defined(_WIN32)
    return _open(pszName, (bWrite ? _O_RDWR : _O_RDONLY) | _O_BINARY);
#else
    return open(pszName, (bWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC);
#endif
}

void CloseWatch(int fd) {
    if (fd >= 0) {
#if defined(_WIN32)
        _close(fd);
#else
        close(fd);
#endif
    }
}

#if !defined(_WIN32)
int WriteAt(int fd, const void* p, LONGLONG n, LONGLONG pos) {
    const auto* pBytes = static_cast<const unsigned char*>(p);
    while (n > 0) {
        const ssize_t w =
            pwrite(fd, pBytes, static_cast<std::size_t>(std::min<LONGLONG>(n, 1 << 30)),
                   static_cast<off_t>(pos));
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return WRITE_ERROR;
        }
        pBytes += w;
        n -= w;
        pos += w;
    }
    return 0;
}
#endif

int HandOver(fitsfile* pFits, int fdWatch, LONGLONG* pCheckedAt) {
    FITSfile* pFile = pFits->Fptr;
    int status = 0;
    bool bWritten = false;
#if !defined(_WIN32)
    if (fdWatch >= 0 && pFile->writemode != 0) {
        // CFITSIO's own large writes may wait in its stream; its buffered records go straight
        // to the file, each in one system write whose result is the truth.
        if (ffflushx(pFile) != 0) {
            return WRITE_ERROR;
        }
        for (int i = 0; i < NIOBUF && status == 0; ++i) {
            if (!pFile->dirty[i] || pFile->bufrecnum[i] < 0) {
                continue;
            }
            const LONGLONG position = static_cast<LONGLONG>(pFile->bufrecnum[i]) * IOBUFLEN;
            const char* pRecord = pFile->iobuffer + static_cast<std::ptrdiff_t>(i) * IOBUFLEN;
            status = WriteAt(fdWatch, pRecord, IOBUFLEN, position);
            if (status == 0) {
                pFile->dirty[i] = FALSE;
                pFile->filesize = std::max(pFile->filesize, position + IOBUFLEN);
            }
        }
        pFile->logfilesize = std::max(pFile->logfilesize, pFile->filesize);
        bWritten = true;
    }
#endif
    // ffflsh drops the status of the stream flush that ends it, and small writes only fail
    // there: the flush is made again and judged here.
    if (!bWritten && ffflsh(pFits, FALSE, &status) == 0 && ffflushx(pFile) != 0) {
        status = WRITE_ERROR;
    }
#if defined(_WIN32)
    // On Windows the flushed stream is no longer where CFITSIO believes it left it, and its next
    // write lands elsewhere (the close of a file opened for writing put the data unit's fill over
    // its pixels): the next access seeks first.
    pFits->Fptr->io_pos = -1;
#endif
    // Neither catches every write that a full disk cut short: CFITSIO counts a record as
    // written whatever its write returned, and the stream may report success for bytes it
    // could not place. The size the system reports cannot be wrong. Where CFITSIO's stream has
    // not moved since the last look, only our own writes, each judged by its result, went to
    // the file, and the look is spared: a small frame pays two system calls instead of four.
    // (Where CFITSIO flushed its own records, it wrote through its stream: always look.)
    const bool bStreamMoved = pCheckedAt == nullptr || !bWritten || *pCheckedAt != pFile->io_pos;
    if (status == 0 && fdWatch >= 0 && bStreamMoved && SizeOnDisk(fdWatch) < pFile->filesize) {
        status = WRITE_ERROR;
    }
    if (pCheckedAt != nullptr) {
        *pCheckedAt = status == 0 ? pFile->io_pos : -2;
    }
    return status;
}

int HandOverHeader(fitsfile* pFits, int fdWatch, LONGLONG* pCheckedAt) {
    int status = 0;
    // Only rewrites END and the blank fill when they are no longer in place.
    if (ffwend(pFits, &status) != 0) {
        return status;
    }
    return HandOver(pFits, fdWatch, pCheckedAt);
}

void ForgetUnwritten(fitsfile* pFits, int fdWatch) {
    FITSfile* pFile = pFits->Fptr;
    for (int i = 0; i < NIOBUF; ++i) {
        if (pFile->dirty[i]) {
            pFile->dirty[i] = FALSE;
            pFile->bufrecnum[i] = -1;
        }
    }
    // Records that did not reach the file are not in it, whatever CFITSIO counted; the
    // record that a full disk cut is rewritten whole by the next write.
    const LONGLONG onDisk = fdWatch >= 0 ? SizeOnDisk(fdWatch) : -1;
    if (onDisk >= 0 && onDisk < pFile->filesize) {
        pFile->filesize = onDisk / IOBUFLEN * IOBUFLEN;
    }
    pFile->logfilesize = pFile->filesize;
    int status = 0;
    ffbfeof(pFits, &status);
    // A failed write leaves the stream's position unknown: the next write seeks first.
    pFile->io_pos = -1;
}

int CutBack(fitsfile* pFits, int fdWatch, LONGLONG lBytes) {
    int status = 0;
    // A write that failed part way may have placed bytes that CFITSIO never counted.
    const LONGLONG onDisk = fdWatch >= 0 ? SizeOnDisk(fdWatch) : -1;
    if (lBytes < std::max(onDisk, pFits->Fptr->filesize)) {
        fftrun(pFits, lBytes, &status);
    }
    return status;
}

int DropUncountedTail(fitsfile* pFits, int fdWatch) {
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    int status = 0;
    if (fdWatch < 0 || ffghadll(pFits, &headStart, &dataStart, &dataEnd, &status) != 0) {
        return status;
    }
    const LONGLONG size = SizeOnDisk(fdWatch);
    if (size <= dataEnd) {
        return 0;
    }
    char szStart[8] = {0};
#if defined(_WIN32)
    const bool bRead = _lseeki64(fdWatch, dataEnd, SEEK_SET) == dataEnd &&
                       _read(fdWatch, szStart, sizeof szStart) == static_cast<int>(sizeof szStart);
#else
    const bool bRead = pread(fdWatch, szStart, sizeof szStart, static_cast<off_t>(dataEnd)) ==
                       static_cast<ssize_t>(sizeof szStart);
#endif
    if (bRead && std::memcmp(szStart, "XTENSION", sizeof szStart) == 0) {
        return 0;
    }
    fftrun(pFits, dataEnd, &status);
    pFits->Fptr->lasthdu = 1;
    return status;
}

int ZeroDataFill(fitsfile* pFits) {
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    int bitpix = 0;
    int naxis = 0;
    LONGLONG naxes[9] = {0};
    int status = 0;
    ffghadll(pFits, &headStart, &dataStart, &dataEnd, &status);
    ffgiprll(pFits, 9, &bitpix, &naxis, naxes, &status);
    LONGLONG bytes = naxis == 0 ? 0 : (bitpix < 0 ? -bitpix : bitpix) / 8;
    for (int i = 0; i < naxis && i < 9; ++i) {
        bytes *= naxes[i];
    }
    const LONGLONG fill = dataEnd - dataStart - bytes;
    if (status != 0 || fill <= 0 || fill >= IOBUFLEN) {
        return status;
    }
    char zeros[IOBUFLEN] = {0};
    ffmbyt(pFits, dataStart + bytes, IGNORE_EOF, &status);
    ffpbyt(pFits, fill, zeros, &status);
    return status;
}

bool SharedWithAnotherHandle(fitsfile* pFits) {
    return pFits->Fptr->open_count > 1;
}

bool NameHandle(fitsfile* pFits, const std::string& sName) {
    // CFITSIO allocates the name with malloc and frees it at the close.
    auto* pszName = static_cast<char*>(std::malloc(sName.size() + 1));
    if (pszName == nullptr) {
        return false;
    }
    std::memcpy(pszName, sName.c_str(), sName.size() + 1);
    std::free(pFits->Fptr->filename);
    pFits->Fptr->filename = pszName;
    return true;
}

namespace {

std::string Reason() {
    return std::strerror(errno);
}

} // namespace

std::string SyncFile(int fdWatch, const std::string& sFilename) {
    if (fdWatch < 0) {
        return "the file has no descriptor of its own";
    }
#if defined(_WIN32)
    (void)sFilename;
    return _commit(fdWatch) == 0 ? std::string() : Reason();
#else
    if (fsync(fdWatch) != 0) {
        return Reason();
    }
    // A file made tonight is found again after a power cut only if its directory entry is
    // durable too.
    const std::size_t slash = sFilename.find_last_of('/');
    const std::string sDir = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : sFilename.substr(0, slash);
    const int dirFd = open(sDir.c_str(), O_RDONLY | O_CLOEXEC);
    if (dirFd < 0) {
        return Reason();
    }
    const bool ok = fsync(dirFd) == 0;
    std::string reason = ok ? std::string() : Reason();
    close(dirFd);
    return reason;
#endif
}

} // namespace velum::detail
