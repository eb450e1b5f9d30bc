// SPDX-License-Identifier: MIT
// What a file's header claims, checked against the file before CFITSIO is let near it: a
// read-write handle's close pads the file out to what the header declares, and a reader would
// allocate for pixels the file does not hold.
#include "FileChecks.h"

#include "StarPlateDetail.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace velum {

namespace {

// The stored bytes of a table's data unit, its heap included; -1 (past every file) when the
// header cannot tell. A tile-compressed image is stored as such a table, and its pixels are
// only what the tiles decompress to: these bytes are what it takes of its file.
long long TableBytes(fitsfile* pFits) {
    LONGLONG width = 0;
    LONGLONG rows = 0;
    LONGLONG heap = 0;
    int status = 0;
    ffgkyjj(pFits, "NAXIS1", &width, nullptr, &status);
    ffgkyjj(pFits, "NAXIS2", &rows, nullptr, &status);
    ffgkyjj(pFits, "PCOUNT", &heap, nullptr, &status);
    long long bytes = 0;
    if (status != 0 || width < 0 || rows < 0 || heap < 0 ||
        __builtin_mul_overflow(static_cast<long long>(width), static_cast<long long>(rows),
                               &bytes) ||
        __builtin_add_overflow(bytes, static_cast<long long>(heap), &bytes)) {
        return -1;
    }
    return bytes;
}

// The pixels of the current HDU, from ullFirst (counted from 0) on, end past the end of its
// file: llCount of them, or all that the header declares when llCount is negative. A table, or
// a tile-compressed image, is judged by all of its stored bytes. The size is the descriptor's
// where there is one, else that of the plain file behind the name, whatever HDU the name
// selects. Names that are no plain disk file (a copy in memory, another driver) have no size
// here, and neither does a header that CFITSIO cannot read: both count as within the file.
bool PixelsEndPastItsFile(fitsfile* pFits, int fd, unsigned long long ullFirst = 0,
                          long long llCount = -1) {
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    int hduType = IMAGE_HDU;
    int status = 0;
    ffghadll(pFits, &headStart, &dataStart, &dataEnd, &status);
    ffghdt(pFits, &hduType, &status);
    // A compressed file is read from its copy in memory, whose size is not the file's.
    char szType[FLEN_FILENAME] = {0};
    ffurlt(pFits, szType, &status);
    if (status != 0 || std::strcmp(szType, "file://") != 0) {
        return false;
    }
    long long onDisk = fd >= 0 ? detail::os::SizeOf(fd) : -1;
    if (fd < 0) {
        const std::string sFile = detail::PlainFileOf(pFits);
        std::error_code error;
        const std::uintmax_t bytes = sFile.empty() ? 0 : std::filesystem::file_size(sFile, error);
        onDisk = sFile.empty() || error ? -1 : static_cast<long long>(bytes);
    }
    if (onDisk < 0) {
        return false;
    }
    const auto size = static_cast<unsigned long long>(onDisk);
    int zStatus = 0;
    if (hduType != IMAGE_HDU || fits_is_compressed_image(pFits, &zStatus) != 0) {
        const long long bytes = TableBytes(pFits);
        unsigned long long end = 0;
        return bytes < 0 ||
               __builtin_add_overflow(static_cast<unsigned long long>(bytes),
                                      static_cast<unsigned long long>(dataStart), &end) ||
               end > size;
    }
    int bitpix = 0;
    int naxis = 0;
    LONGLONG naxes[9] = {0};
    if (ffgiprll(pFits, 9, &bitpix, &naxis, naxes, &status) != 0) {
        return false;
    }
    LONGLONG bytes = 0;
    if (!detail::PixelBytes(bitpix, std::min(naxis, 9), naxes, bytes)) {
        return true;
    }
    auto end = static_cast<unsigned long long>(bytes);
    unsigned long long pixels = 0;
    if (llCount >= 0 &&
        (__builtin_add_overflow(ullFirst, static_cast<unsigned long long>(llCount), &pixels) ||
         __builtin_mul_overflow(static_cast<unsigned long long>(bitpix < 0 ? -bitpix : bitpix) / 8,
                                pixels, &end))) {
        return true;
    }
    return __builtin_add_overflow(end, static_cast<unsigned long long>(dataStart), &end) ||
           end > size;
}

// An integer keyword's value, read as text: CFITSIO's own integer reader aborts the process on
// some values. False when the header lacks it.
bool IntegerKeyword(fitsfile* pFits, const char* pszKey, long long& llValue, bool& bInteger) {
    char szValue[FLEN_VALUE] = {0};
    int status = 0;
    if (ffgkey(pFits, pszKey, szValue, nullptr, &status) != 0) {
        return false;
    }
    errno = 0;
    char* pEnd = nullptr;
    llValue = std::strtoll(szValue, &pEnd, 10);
    while (pEnd != nullptr && *pEnd == ' ') {
        ++pEnd;
    }
    bInteger = errno == 0 && pEnd != szValue && pEnd != nullptr && *pEnd == '\0';
    return true;
}

} // namespace

// Closing a read-write handle pads the data unit out to the size its header declares, so a
// cut file, or a header that declares a huge image, would be grown on disk by the close,
// up to exhausting the disk or CFITSIO's own offsets. A read-only look first tells whether
// the pixels end inside the file; only the fill after them, which writers sometimes leave
// out, may be missing. Files that this look cannot judge are left to the real open, so its
// own refusals keep their texts.
bool detail::PixelsEndPastTheFile(const std::string& sFilename) {
    fitsfile* pFits = nullptr;
    int status = 0;
    if (ffopen(&pFits, sFilename.c_str(), READONLY, &status) != 0) {
        return false;
    }
    const bool bPast = PixelsEndPastItsFile(pFits, -1);
    int closeStatus = 0;
    ffclos(pFits, &closeStatus);
    return bPast;
}

// Counts and sizes that no image's header holds truly: CFITSIO takes PCOUNT and GCOUNT into the
// size of the data unit, and a read-write handle's close pads the file out to that size, or a
// later cut takes what lies beyond it. Only images are judged; empty when nothing lies.
std::string detail::UntrueHeader(const std::string& sFilename) {
    fitsfile* pFits = nullptr;
    int status = 0;
    if (ffopen(&pFits, sFilename.c_str(), READONLY, &status) != 0) {
        return std::string();
    }
    int hduType = 0;
    int bitpix = 0;
    int naxis = 0;
    LONGLONG naxes[9] = {0};
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    std::string sFault;
    ffghdt(pFits, &hduType, &status);
    ffgiprll(pFits, 9, &bitpix, &naxis, naxes, &status);
    ffghadll(pFits, &headStart, &dataStart, &dataEnd, &status);
    if (status == 0 && hduType == IMAGE_HDU && fits_is_compressed_image(pFits, &status) == 0) {
        const auto width = static_cast<unsigned long long>(bitpix < 0 ? -bitpix : bitpix) / 8;
        LONGLONG llBytes = 0;
        const bool bTooLarge = !detail::PixelBytes(bitpix, std::min(naxis, 9), naxes, llBytes);
        const auto bytes = static_cast<unsigned long long>(bTooLarge ? 0 : llBytes);
        long long llPcount = 0;
        long long llGcount = 1;
        bool bInteger = true;
        const bool bPcount =
            IntegerKeyword(pFits, "PCOUNT", llPcount, bInteger) && (!bInteger || llPcount != 0);
        // Group parameters after the pixels are taken where the file holds them.
        if (bPcount && bInteger && llPcount > 0) {
            std::error_code error;
            const std::uintmax_t size =
                std::filesystem::file_size(detail::PlainFileOfName(sFilename), error);
            unsigned long long end = 0;
            const bool bPast =
                __builtin_mul_overflow(static_cast<unsigned long long>(llPcount), width, &end) ||
                __builtin_add_overflow(end, bytes, &end) ||
                __builtin_add_overflow(end, static_cast<unsigned long long>(dataStart), &end) ||
                (!error && end > size);
            if (bPast) {
                sFault = detail::UntrueCount(sFilename, "PCOUNT", "0");
            }
        } else if (bPcount) {
            sFault = detail::UntrueCount(sFilename, "PCOUNT", "0");
        }
        if (sFault.empty() && IntegerKeyword(pFits, "GCOUNT", llGcount, bInteger) &&
            (!bInteger || llGcount != 1)) {
            sFault = detail::UntrueCount(sFilename, "GCOUNT", "1");
        }
        if (sFault.empty() && bTooLarge) {
            sFault = detail::UntrueSize(sFilename);
        }
    }
    int closeStatus = 0;
    ffclos(pFits, &closeStatus);
    return sFault;
}

bool detail::ReadsPastTheFile(const FileStore& store, fitsfile* pFits, int fd, LONGLONG lFirst,
                              LONGLONG lCount, const ReadProof* pProof) {
    // A handle open for writing reads its unwritten records as zeros, and the read-write open
    // already refused pixels that end past the file: only read-only handles are judged.
    int mode = READONLY;
    int status = 0;
    if (ffflmd(pFits, &mode, &status) != 0 || mode != READONLY) {
        return false;
    }
    // Within what CFITSIO counted at the open the file held them (a file cut since fails the
    // read itself). A start or count beyond 64 bits is beyond every file.
    LONGLONG end = 0;
    if (WithinCountedSize(store, pFits, lFirst, lCount) ||
        (pProof != nullptr && !__builtin_add_overflow(lFirst, lCount, &end) &&
         ProofCovers(pFits, *pProof, end))) {
        return false;
    }
    return lFirst < 0 || lCount < 0 ||
           PixelsEndPastItsFile(pFits, fd, static_cast<unsigned long long>(lFirst), lCount);
}

} // namespace velum
