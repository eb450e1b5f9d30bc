// SPDX-License-Identifier: MIT
#include "compress/TiledCube.h"

#include "ErrorTexts.h"
#include "cfitsio/CfitsioInternals.h"
#include "compress/Rice.h"
#include "platform/Platform.h"
#include "store/Beside.h"
#include "store/Durability.h"
#include "store/Records.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

namespace velum::detail {

namespace {

constexpr LONGLONG RECORD = 80;
// A single write inside one page of the system's cache is never seen half done by a process
// killed during it; the records of the count go in one such write.
constexpr LONGLONG PAGE = 4096;
// A frame 0 that no append has written yet: creation counts it (zero bytes, the unsigned
// offset), and only this comment tells it from a written one; the first append gives
// CFITSIO's comment back.
constexpr const char* UNWRITTEN_COMMENT = "length of original axis, frame 0 not written";
constexpr const char* AXIS_COMMENT = "length of original image axis";

// What the current HDU's header says of the cube and where its count is kept.
struct Layout {
    int bitpix = 0;
    LONGLONG cols = 0;
    LONGLONG rows = 0;
    LONGLONG frames = 0;
    int blockSize = kRiceBlockSize;
    bool bWide = false; // 1QB descriptors, else 1PB
    LONGLONG rowWidth = 0;
    LONGLONG tableRows = 0;
    LONGLONG theap = 0;
    LONGLONG pcount = 0;
    LONGLONG heapUsed = 0;
    LONGLONG maxLength = 0; // TFORM1's (emax)
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    bool bFirstUnwritten = false;
    // The header records from NAXIS2 to ZNAXIS3, which hold the count, and their first index.
    std::string span;
    LONGLONG spanFirst = 0;
    LONGLONG recNaxis2 = -1;
    LONGLONG recPcount = -1;
    LONGLONG recTform = -1;
    LONGLONG recZnaxis3 = -1;
};

void PutBigEndian(unsigned char* p, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

bool RecordNamed(const char* pRecord, const char* pszName) {
    std::size_t i = 0;
    for (; i < 8 && pszName[i] != '\0'; ++i) {
        if (pRecord[i] != pszName[i]) {
            return false;
        }
    }
    for (; i < 8; ++i) {
        if (pRecord[i] != ' ') {
            return false;
        }
    }
    return true;
}

// A record of the key, its value text and its comment, as CFITSIO formats them.
std::string MakeRecord(const char* pszKey, const std::string& sValue, const std::string& sComment,
                       int& status) {
    char szCard[FLEN_CARD] = {0};
    std::string value = sValue;
    ffmkky(pszKey, value.data(), sComment.c_str(), szCard, &status);
    std::string record(szCard);
    record.resize(RECORD, ' ');
    return record;
}

std::string CommentOf(const std::string& record, int& status) {
    char szCard[FLEN_CARD] = {0};
    std::memcpy(szCard, record.data(), RECORD);
    char szValue[FLEN_VALUE] = {0};
    char szComment[FLEN_COMMENT] = {0};
    ffpsvc(szCard, szValue, szComment, &status);
    return szComment;
}

// The (emax) of a variable-length TFORM, or -1 when it has none.
LONGLONG MaxLengthOf(const char* pszTform) {
    const char* pOpen = std::strchr(pszTform, '(');
    return pOpen == nullptr ? -1 : std::strtoll(pOpen + 1, nullptr, 10);
}

std::string TformValue(bool bWide, LONGLONG maxLength) {
    return "'1" + std::string(bWide ? "Q" : "P") + "B(" + std::to_string(maxLength) + ")'";
}

// Reads the layout; empty, or why no frame can be appended (with status 0), or status set.
std::string ReadLayout(fitsfile* pFits, int fd, Layout& layout, int& status) {
    LONGLONG dataEnd = 0;
    ffghadll(pFits, &layout.headStart, &layout.dataStart, &dataEnd, &status);
    char szType[FLEN_VALUE] = {0};
    ffgkys(pFits, "ZCMPTYPE", szType, nullptr, &status);
    long long bitpix = 0;
    long long naxis = 0;
    ffgkyjj(pFits, "ZBITPIX", &bitpix, nullptr, &status);
    ffgkyjj(pFits, "ZNAXIS", &naxis, nullptr, &status);
    if (status != 0) {
        return std::string();
    }
    LONGLONG axes[3] = {0, 0, 0};
    LONGLONG tiles[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i + 1);
        ffgkyjj(pFits, ("ZNAXIS" + n).c_str(), &axes[i], nullptr, &status);
        int tileStatus = 0;
        // Without ZTILEn, each row is a tile.
        if (ffgkyjj(pFits, ("ZTILE" + n).c_str(), &tiles[i], nullptr, &tileStatus) != 0) {
            tiles[i] = i == 0 ? axes[0] : 1;
        }
    }
    if (status != 0) {
        return std::string();
    }
    if (std::strcmp(szType, "RICE_1") != 0 && std::strcmp(szType, "RICE_ONE") != 0) {
        return std::string(COMPRESSED_CUBE) + TILED_NOT_RICE + " (it is coded " + szType + ")";
    }
    if (naxis != 3) {
        return TILED_ODD_HEADER;
    }
    if (tiles[0] != axes[0] || tiles[1] != axes[1] || tiles[2] != 1) {
        return std::string(COMPRESSED_CUBE) + TILED_NOT_ONE_TILE_PER_FRAME + " (its tiles are " +
               std::to_string(tiles[0]) + " x " + std::to_string(tiles[1]) + " x " +
               std::to_string(tiles[2]) + " pixels)";
    }
    layout.bitpix = static_cast<int>(bitpix);
    layout.cols = axes[0];
    layout.rows = axes[1];
    layout.frames = axes[2];
    // BLOCKSIZE and BYTEPIX, where ZNAMEn names them.
    long long bytepix = 4;
    for (int i = 1; i < 10; ++i) {
        char szName[FLEN_VALUE] = {0};
        int nameStatus = 0;
        if (ffgkys(pFits, ("ZNAME" + std::to_string(i)).c_str(), szName, nullptr, &nameStatus) !=
            0) {
            break;
        }
        long long value = 0;
        ffgkyjj(pFits, ("ZVAL" + std::to_string(i)).c_str(), &value, nullptr, &status);
        if (std::strcmp(szName, "BLOCKSIZE") == 0) {
            layout.blockSize = static_cast<int>(value);
        } else if (std::strcmp(szName, "BYTEPIX") == 0) {
            bytepix = value;
        }
    }
    double bzero = 0;
    double bscale = 1;
    int keyStatus = 0;
    ffgkyd(pFits, "BZERO", &bzero, nullptr, &keyStatus);
    keyStatus = 0;
    ffgkyd(pFits, "BSCALE", &bscale, nullptr, &keyStatus);
    long long fields = 0;
    char szTtype[FLEN_VALUE] = {0};
    char szTform[FLEN_VALUE] = {0};
    ffgkyjj(pFits, "TFIELDS", &fields, nullptr, &status);
    ffgkys(pFits, "TTYPE1", szTtype, nullptr, &status);
    ffgkys(pFits, "TFORM1", szTform, nullptr, &status);
    ffgkyjj(pFits, "NAXIS1", &layout.rowWidth, nullptr, &status);
    ffgkyjj(pFits, "NAXIS2", &layout.tableRows, nullptr, &status);
    ffgkyjj(pFits, "PCOUNT", &layout.pcount, nullptr, &status);
    keyStatus = 0;
    if (ffgkyjj(pFits, "THEAP", &layout.theap, nullptr, &keyStatus) != 0) {
        layout.theap = layout.rowWidth * layout.tableRows;
    }
    if (status != 0) {
        return std::string();
    }
    const double offset = layout.bitpix == 16 ? 32768.0 : 2147483648.0;
    layout.bWide = szTform[1] == 'Q';
    const bool bForm =
        (std::strncmp(szTform, "1PB", 3) == 0 || std::strncmp(szTform, "1QB", 3) == 0);
    layout.maxLength = MaxLengthOf(szTform);
    if ((layout.bitpix != 16 && layout.bitpix != 32) || bytepix != layout.bitpix / 8 ||
        bzero != offset || bscale != 1 || fields != 1 ||
        std::strcmp(szTtype, "COMPRESSED_DATA") != 0 || !bForm ||
        layout.rowWidth != (layout.bWide ? 16 : 8) || layout.tableRows != layout.frames ||
        layout.blockSize < 1 || layout.blockSize > kRiceMaxBlockSize) {
        return TILED_ODD_HEADER;
    }
    layout.heapUsed = layout.pcount - (layout.theap - layout.rowWidth * layout.tableRows);
    if (layout.heapUsed < 0) {
        return TILED_ODD_HEADER;
    }
    for (const char* pszSum : {"CHECKSUM", "DATASUM"}) {
        char szCard[FLEN_CARD] = {0};
        keyStatus = 0;
        if (ffgcrd(pFits, pszSum, szCard, &keyStatus) == 0) {
            return TILED_CHECKSUMS;
        }
    }

    // The records of the count, from the header's own bytes.
    const LONGLONG headerBytes = layout.dataStart - layout.headStart;
    std::string header(static_cast<std::size_t>(headerBytes), '\0');
    if (!os::ReadAt(fd, header.data(), header.size(), layout.headStart)) {
        status = READ_ERROR;
        return std::string();
    }
    for (LONGLONG r = 0; r < headerBytes / RECORD; ++r) {
        const char* pRecord = header.data() + r * RECORD;
        if (RecordNamed(pRecord, "NAXIS2")) {
            layout.recNaxis2 = r;
        } else if (RecordNamed(pRecord, "PCOUNT")) {
            layout.recPcount = r;
        } else if (RecordNamed(pRecord, "TFORM1")) {
            layout.recTform = r;
        } else if (RecordNamed(pRecord, "ZNAXIS3")) {
            layout.recZnaxis3 = r;
        }
    }
    if (layout.recNaxis2 < 0 || layout.recPcount < 0 || layout.recTform < 0 ||
        layout.recZnaxis3 < 0) {
        return TILED_ODD_HEADER;
    }
    layout.spanFirst =
        std::min({layout.recNaxis2, layout.recPcount, layout.recTform, layout.recZnaxis3});
    const LONGLONG spanLast =
        std::max({layout.recNaxis2, layout.recPcount, layout.recTform, layout.recZnaxis3});
    layout.span =
        header.substr(static_cast<std::size_t>(layout.spanFirst * RECORD),
                      static_cast<std::size_t>((spanLast - layout.spanFirst + 1) * RECORD));
    const std::string znaxis3 =
        header.substr(static_cast<std::size_t>(layout.recZnaxis3 * RECORD), RECORD);
    layout.bFirstUnwritten = layout.frames == 1 && CommentOf(znaxis3, status) == UNWRITTEN_COMMENT;
    // The count must go in one write that no kill divides.
    const LONGLONG from = layout.headStart + layout.spanFirst * RECORD;
    if (from / PAGE != (from + static_cast<LONGLONG>(layout.span.size()) - 1) / PAGE) {
        return TILED_NO_ROOM;
    }
    return std::string();
}

// The count's records with the values given; the comment of ZNAXIS3 says whether frame 0 is
// still unwritten.
std::string CountSpan(const Layout& layout, LONGLONG tableRows, LONGLONG pcount, LONGLONG maxLength,
                      LONGLONG frames, bool bFirstUnwritten, int& status) {
    std::string span = layout.span;
    const auto put = [&](LONGLONG rec, const char* pszKey, const std::string& sValue,
                         const char* pszComment) {
        const std::size_t at = static_cast<std::size_t>((rec - layout.spanFirst) * RECORD);
        const std::string old = span.substr(at, RECORD);
        const std::string comment = pszComment != nullptr ? pszComment : CommentOf(old, status);
        span.replace(at, RECORD, MakeRecord(pszKey, sValue, comment, status));
    };
    put(layout.recNaxis2, "NAXIS2", std::to_string(tableRows), nullptr);
    put(layout.recPcount, "PCOUNT", std::to_string(pcount), nullptr);
    put(layout.recTform, "TFORM1", TformValue(layout.bWide, maxLength), nullptr);
    const bool bOurComment = layout.bFirstUnwritten || bFirstUnwritten;
    put(layout.recZnaxis3, "ZNAXIS3", std::to_string(frames),
        bOurComment ? (bFirstUnwritten ? UNWRITTEN_COMMENT : AXIS_COMMENT) : nullptr);
    return span;
}

bool WriteSpan(int fd, const Layout& layout, const std::string& span) {
    return os::WriteAt(fd, span.data(), static_cast<long long>(span.size()),
                       layout.headStart + layout.spanFirst * RECORD);
}

// Zero bytes over [from, to) where they are not zero already.
bool ZeroRange(int fd, LONGLONG from, LONGLONG to) {
    std::vector<char> chunk(1 << 20);
    const std::vector<char> zeros(chunk.size(), '\0');
    for (LONGLONG at = from; at < to;) {
        const auto n = static_cast<std::size_t>(
            std::min<LONGLONG>(to - at, static_cast<LONGLONG>(chunk.size())));
        if (!os::ReadAt(fd, chunk.data(), n, at)) {
            return false;
        }
        if (std::memcmp(chunk.data(), zeros.data(), n) != 0 &&
            !os::WriteAt(fd, zeros.data(), static_cast<long long>(n), at)) {
            return false;
        }
        at += static_cast<LONGLONG>(n);
    }
    return true;
}

// The end of the data unit as CFITSIO computes it (THEAP + PCOUNT), in whole blocks: the file
// holds at least this much.
LONGLONG UnitEnd(LONGLONG dataStart, LONGLONG theap, LONGLONG pcount) {
    return WholeBlocks(dataStart + theap + pcount);
}

template <typename T>
RiceResult EncodeFrame(const void* pPixels, std::size_t n, std::vector<unsigned char>& out,
                       int blockSize) {
    out.resize(RiceEncodeBound(n, static_cast<int>(sizeof(T)), blockSize));
    return RiceEncode(static_cast<const T*>(pPixels), n, out.data(), out.size(), blockSize);
}

// The rebuild of a table without room for another row: the copy that ChangeBeside made takes a
// new header, 64-bit descriptors and a reserve of rows before the heap, whose bytes come from
// the original file unchanged (the descriptors' offsets hold).
struct Rebuild {
    int fdFrom = -1;
    LONGLONG reserveRows = 0;
};

int RebuildCopy(fitsfile* pCopy, int fdCopy, void* pContext) {
    const Rebuild& rebuild = *static_cast<const Rebuild*>(pContext);
    int status = 0;
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    LONGLONG rowWidth = 0;
    LONGLONG rows = 0;
    LONGLONG pcount = 0;
    LONGLONG theap = 0;
    char szTform[FLEN_VALUE] = {0};
    // Nothing that CFITSIO holds of the copy may reach it after our writes.
    ffflsh(pCopy, TRUE, &status);
    ffghadll(pCopy, &headStart, &dataStart, &dataEnd, &status);
    ffgkyjj(pCopy, "NAXIS1", &rowWidth, nullptr, &status);
    ffgkyjj(pCopy, "NAXIS2", &rows, nullptr, &status);
    ffgkyjj(pCopy, "PCOUNT", &pcount, nullptr, &status);
    ffgkys(pCopy, "TFORM1", szTform, nullptr, &status);
    int keyStatus = 0;
    if (ffgkyjj(pCopy, "THEAP", &theap, nullptr, &keyStatus) != 0) {
        theap = rowWidth * rows;
    }
    if (status != 0) {
        return status;
    }
    const LONGLONG heapUsed = pcount - (theap - rowWidth * rows);
    std::string header(static_cast<std::size_t>(dataStart - headStart), '\0');
    std::vector<unsigned char> oldRows(static_cast<std::size_t>(rowWidth * rows));
    if ((rowWidth != 8 && rowWidth != 16) || heapUsed < 0 ||
        !os::ReadAt(fdCopy, header.data(), header.size(), headStart) ||
        (!oldRows.empty() && !os::ReadAt(fdCopy, oldRows.data(), oldRows.size(), dataStart))) {
        return READ_ERROR;
    }
    // The table is made again by CFITSIO, which knows the file's size only from its own writes,
    // with the records of the count next to each other (ZNAXIS3 right after TFORM1), then the
    // rest as they were, THEAP and room for the client's keywords.
    std::vector<std::string> kept;
    std::string znaxis3;
    for (std::size_t at = 0; at + RECORD <= header.size(); at += RECORD) {
        const std::string record = header.substr(at, RECORD);
        if (RecordNamed(record.data(), "END")) {
            break;
        }
        static const char* const kMade[] = {"XTENSION", "BITPIX", "NAXIS",  "NAXIS1",
                                            "NAXIS2",   "PCOUNT", "GCOUNT", "TFIELDS",
                                            "TTYPE1",   "TFORM1", "THEAP"};
        if (RecordNamed(record.data(), "ZNAXIS3")) {
            znaxis3 = record;
        } else if (record.find_first_not_of(' ') != std::string::npos &&
                   std::none_of(std::begin(kMade), std::end(kMade), [&](const char* pszName) {
                       return RecordNamed(record.data(), pszName);
                   })) {
            kept.push_back(record);
        }
    }
    if (znaxis3.empty()) {
        return BAD_TFIELDS;
    }
    const LONGLONG newTheap = (rows + rebuild.reserveRows) * 16;
    const LONGLONG newPcount = newTheap - rows * 16 + heapUsed;
    const LONGLONG maxLength = std::max<LONGLONG>(MaxLengthOf(szTform), 0);
    int hduType = 0;
    char ttype[] = "COMPRESSED_DATA";
    std::string tform = TformValue(true, maxLength);
    tform = tform.substr(1, tform.size() - 2);
    char* ttypes[] = {ttype};
    char* tforms[] = {tform.data()};
    ffdhdu(pCopy, &hduType, &status);
    ffcrtb(pCopy, BINARY_TBL, rows, 1, ttypes, tforms, nullptr, nullptr, &status);
    ffprec(pCopy, znaxis3.c_str(), &status);
    for (const std::string& record : kept) {
        ffprec(pCopy, record.c_str(), &status);
    }
    ffmkyj(pCopy, "PCOUNT", newPcount, "&", &status);
    ffpkyj(pCopy, "THEAP", newTheap, "byte offset of the heap, after rows kept free", &status);
    ffhdef(pCopy, 100, &status);
    ffrdef(pCopy, &status);
    LONGLONG newHeadStart = 0;
    LONGLONG newDataStart = 0;
    ffghadll(pCopy, &newHeadStart, &newDataStart, &dataEnd, &status);
    ffflsh(pCopy, FALSE, &status);
    if (status != 0) {
        return status;
    }
    std::vector<unsigned char> newRows(static_cast<std::size_t>(rows * 16));
    const int half = static_cast<int>(rowWidth / 2);
    for (LONGLONG r = 0; r < rows; ++r) {
        const unsigned char* pOld = oldRows.data() + r * rowWidth;
        for (std::size_t v = 0; v < 2; ++v) {
            std::uint64_t value = 0;
            for (std::size_t b = 0; b < static_cast<std::size_t>(half); ++b) {
                value = value << 8 | pOld[v * static_cast<std::size_t>(half) + b];
            }
            PutBigEndian(newRows.data() + r * 16 + static_cast<LONGLONG>(v) * 8, value, 8);
        }
    }
    if ((status = SetFileSize(pCopy, UnitEnd(newDataStart, newTheap, newPcount))) != 0) {
        return status;
    }
    if ((!newRows.empty() && !os::WriteAt(fdCopy, newRows.data(),
                                          static_cast<long long>(newRows.size()), newDataStart)) ||
        (heapUsed > 0 && !os::CopyBytes(rebuild.fdFrom, dataStart + theap, fdCopy,
                                        newDataStart + newTheap, heapUsed))) {
        return WRITE_ERROR;
    }
    return RepictureTiled(pCopy);
}

// The records of a tile-compressed image's header that describe neither the table nor the
// convention (the client's keywords), from pFrom's current header to the end of pTo's.
int CopyClientRecords(fitsfile* pFrom, fitsfile* pTo, int status) {
    int count = 0;
    ffghsp(pFrom, &count, nullptr, &status);
    static const char* const kTable[] = {"XTENSION", "BITPIX",   "NAXIS",   "NAXIS1", "NAXIS2",
                                         "PCOUNT",   "GCOUNT",   "TFIELDS", "THEAP",  "BZERO",
                                         "BSCALE",   "CHECKSUM", "DATASUM", "TTYPE1", "TFORM1"};
    for (int i = 1; i <= count && status == 0; ++i) {
        char szCard[FLEN_CARD] = {0};
        ffgrec(pFrom, i, szCard, &status);
        std::string record(szCard);
        record.resize(RECORD, ' ');
        const bool bTable =
            record[0] == 'Z' || record.find_first_not_of(' ') == std::string::npos ||
            std::any_of(std::begin(kTable), std::end(kTable),
                        [&](const char* pszName) { return RecordNamed(record.data(), pszName); });
        if (status == 0 && !bTable) {
            ffprec(pTo, szCard, &status);
        }
    }
    return status;
}

// A writer killed between a tile and its count left the tile after the heap, and maybe the file
// longer: zeros and the size of the count take their place, where they are not there already.
// No tile is longer than the coder's bound. A CFITSIO status.
int Tidy(fitsfile* pFits, int fd, const Layout& layout) {
    const LONGLONG unitEnd = UnitEnd(layout.dataStart, layout.theap, layout.pcount);
    const LONGLONG heapAt = layout.dataStart + layout.theap + layout.heapUsed;
    const auto bound = static_cast<LONGLONG>(RiceEncodeBound(
        static_cast<std::size_t>(layout.cols * layout.rows), layout.bitpix / 8, layout.blockSize));
    int status = 0;
    if (os::SizeOf(fd) > unitEnd && (status = SetFileSize(pFits, unitEnd)) != 0) {
        return status;
    }
    return ZeroRange(fd, heapAt, std::min({unitEnd, os::SizeOf(fd), heapAt + bound})) ? 0
                                                                                      : WRITE_ERROR;
}

} // namespace

bool IsTiled(fitsfile* pFits) {
    int status = 0;
    return fits_is_compressed_image(pFits, &status) != 0 && status == 0;
}

int LandOnTiledImage(fitsfile* pFits, int fd) {
    int hdu = 0;
    int naxis = 0;
    int hduType = 0;
    int status = 0;
    ffghdn(pFits, &hdu);
    if (hdu != 1 || ffghdt(pFits, &hduType, &status) != 0 || hduType != IMAGE_HDU ||
        ffgidm(pFits, &naxis, &status) != 0 || naxis != 0) {
        return status;
    }
    // The next header is looked at in the file's own bytes: moving a handle open for writing
    // away from an HDU completes it (a cut one is padded out).
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG next = 0;
    if (ffghadll(pFits, &headStart, &dataStart, &next, &status) != 0) {
        return status;
    }
    bool bTiled = false;
    bool bTable = false;
    std::string block(static_cast<std::size_t>(BLOCK), '\0');
    for (LONGLONG at = next; fd >= 0 && os::ReadAt(fd, block.data(), block.size(), at);
         at += BLOCK) {
        bool bEnd = false;
        for (std::size_t r = 0; r < block.size() && !bEnd; r += RECORD) {
            const std::string record = block.substr(r, RECORD);
            if (at == next && r == 0) {
                bTable = record.rfind("XTENSION= 'BINTABLE'", 0) == 0;
            }
            bEnd = RecordNamed(record.data(), "END");
            bTiled = bTiled || (RecordNamed(record.data(), "ZIMAGE") &&
                                record.compare(8, 22, "=                    T") == 0);
        }
        if (!bTable || bEnd) {
            break;
        }
    }
    bTiled = bTiled && bTable;
    return bTiled ? MoveToTiledImage(pFits) : 0;
}

bool TiledCubeGeometry(fitsfile* pSource, int& bitpix, long& cols, long& rows) {
    int naxis = 0;
    long naxes[3] = {0, 0, 0};
    int status = 0;
    if (!IsTiled(pSource) || ffgipr(pSource, 3, &bitpix, &naxis, naxes, &status) != 0 ||
        naxis != 3 || (bitpix != 16 && bitpix != 32)) {
        return false;
    }
    cols = naxes[0];
    rows = naxes[1];
    return true;
}

int MoveToTiledImage(fitsfile* pFits) {
    int status = 0;
    int hduType = 0;
    return ffmahd(pFits, 2, &hduType, &status);
}

int RepictureTiled(fitsfile* pFits) {
    int status = 0;
    int hduType = 0;
    // Our writes went past CFITSIO's buffers: they go, and the header is read again.
    ffflsh(pFits, TRUE, &status);
    ffrhdu(pFits, &hduType, &status);
    return status;
}

int CreateTiledCube(fitsfile* pFits, int fd, int bitpix, long cols, long rows, LONGLONG reserveRows,
                    fitsfile* pKeysFrom) {
    int status = 0;
    const int bytepix = bitpix / 8;
    const auto pixels = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
    // Frame 0 until an append replaces it: zero bytes, which read as the unsigned offset.
    std::vector<unsigned char> tile;
    RiceResult result{RiceStatus::Ok, 0};
    if (bitpix == 16) {
        const std::vector<std::uint16_t> zero(pixels, 32768U);
        result = EncodeFrame<std::uint16_t>(zero.data(), pixels, tile, kRiceBlockSize);
    } else {
        const std::vector<std::uint32_t> zero(pixels, 2147483648U);
        result = EncodeFrame<std::uint32_t>(zero.data(), pixels, tile, kRiceBlockSize);
    }
    if (result.eStatus != RiceStatus::Ok) {
        return DATA_COMPRESSION_ERR;
    }
    const LONGLONG rowWidth = 16;
    const LONGLONG theap = reserveRows * rowWidth;
    const LONGLONG pcount = theap - rowWidth + static_cast<LONGLONG>(result.nBytes);

    // The empty primary HDU takes two blocks, so that the count's records of the table's header
    // lie inside one page of the system's cache.
    ffcrim(pFits, SHORT_IMG, 0, nullptr, &status);
    ffhdef(pFits, 36, &status);
    char ttype[] = "COMPRESSED_DATA";
    std::string tform = TformValue(true, static_cast<LONGLONG>(result.nBytes));
    tform = tform.substr(1, tform.size() - 2);
    char* ttypes[] = {ttype};
    char* tforms[] = {tform.data()};
    ffcrtb(pFits, BINARY_TBL, 1, 1, ttypes, tforms, nullptr, nullptr, &status);
    ffmkyj(pFits, "PCOUNT", pcount, "&", &status);
    ffpkyl(pFits, "ZIMAGE", TRUE, "extension contains compressed image", &status);
    ffpkyl(pFits, "ZSIMPLE", TRUE, "file does conform to FITS standard", &status);
    ffpkyj(pFits, "ZBITPIX", bitpix, "data type of original image", &status);
    ffpkyj(pFits, "ZNAXIS", 3, "dimension of original image", &status);
    ffpkyj(pFits, "ZNAXIS1", cols, AXIS_COMMENT, &status);
    ffpkyj(pFits, "ZNAXIS2", rows, AXIS_COMMENT, &status);
    ffpkyj(pFits, "ZNAXIS3", 1, UNWRITTEN_COMMENT, &status);
    ffpkyj(pFits, "ZTILE1", cols, "size of tiles to be compressed", &status);
    ffpkyj(pFits, "ZTILE2", rows, "size of tiles to be compressed", &status);
    ffpkyj(pFits, "ZTILE3", 1, "size of tiles to be compressed", &status);
    ffpkys(pFits, "ZCMPTYPE", "RICE_1", "compression algorithm", &status);
    ffpkys(pFits, "ZNAME1", "BLOCKSIZE", "compression block size", &status);
    ffpkyj(pFits, "ZVAL1", kRiceBlockSize, "pixels per block", &status);
    ffpkys(pFits, "ZNAME2", "BYTEPIX", "bytes per pixel (1, 2, 4, or 8)", &status);
    ffpkyj(pFits, "ZVAL2", bytepix, "bytes per pixel (1, 2, 4, or 8)", &status);
    if (bitpix == 16) {
        ffpkyj(pFits, "BZERO", 32768, "offset data range to that of unsigned short", &status);
    } else {
        ffpkyj(pFits, "BZERO", 2147483648LL, "offset data range to that of unsigned long", &status);
    }
    ffpkyj(pFits, "BSCALE", 1, "default scaling factor", &status);
    ffpkyj(pFits, "THEAP", theap, "byte offset of the heap, after rows kept free", &status);
    if (pKeysFrom != nullptr) {
        status = CopyClientRecords(pKeysFrom, pFits, status);
    }
    // The client's keywords go in this header: room for them, as a plain file keeps.
    ffhdef(pFits, 100, &status);
    ffrdef(pFits, &status);
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    ffghadll(pFits, &headStart, &dataStart, &dataEnd, &status);
    ffflsh(pFits, FALSE, &status);
    if (status != 0) {
        return status;
    }
    unsigned char descriptor[16];
    PutBigEndian(descriptor, result.nBytes, 8);
    PutBigEndian(descriptor + 8, 0, 8);
    if ((status = SetFileSize(pFits, UnitEnd(dataStart, theap, pcount))) != 0) {
        return status;
    }
    if (!os::WriteAt(fd, descriptor, sizeof descriptor, dataStart) ||
        !os::WriteAt(fd, tile.data(), static_cast<long long>(result.nBytes), dataStart + theap)) {
        return WRITE_ERROR;
    }
    return RepictureTiled(pFits);
}

std::string AppendTile(fitsfile* pFits, int fd, TiledAppender& appender, const void* pPixels,
                       bool bSyncBeforeCount, bool bSyncAfterCount, long& lFrames, int& status) {
    // Whatever CFITSIO holds modified (its close of the HDU rewrites TFORM1, say) goes first:
    // a later flush of it would put an old count back over ours.
    if (ffflsh(pFits, FALSE, &status) != 0) {
        return std::string();
    }
    Layout layout;
    std::string sRefusal = ReadLayout(pFits, fd, layout, status);
    if (!sRefusal.empty() || status != 0) {
        return sRefusal;
    }
    if (!appender.bTidied) {
        if ((status = Tidy(pFits, fd, layout)) != 0) {
            return std::string();
        }
        appender.bTidied = true;
    }
    const LONGLONG sizeBefore = os::SizeOf(fd);
    const LONGLONG heapAt = layout.dataStart + layout.theap + layout.heapUsed;

    const bool bReplaceFirst = layout.bFirstUnwritten;
    const LONGLONG row = bReplaceFirst ? 0 : layout.frames;
    const LONGLONG newRows = row + 1;
    if (newRows * layout.rowWidth > layout.theap) {
        return TILED_NO_ROOM;
    }
    const auto pixels = static_cast<std::size_t>(layout.cols * layout.rows);
    const RiceResult result =
        layout.bitpix == 16
            ? EncodeFrame<std::uint16_t>(pPixels, pixels, appender.tile, layout.blockSize)
            : EncodeFrame<std::uint32_t>(pPixels, pixels, appender.tile, layout.blockSize);
    if (result.eStatus != RiceStatus::Ok) {
        status = DATA_COMPRESSION_ERR;
        return std::string();
    }
    const auto n = static_cast<LONGLONG>(result.nBytes);
    const LONGLONG newHeap = layout.heapUsed + n;
    if (!layout.bWide && newHeap > std::numeric_limits<std::int32_t>::max()) {
        return TILED_NO_ROOM;
    }
    const LONGLONG newPcount = layout.theap - newRows * layout.rowWidth + newHeap;
    const LONGLONG newEnd = UnitEnd(layout.dataStart, layout.theap, newPcount);
    const LONGLONG maxLength = std::max(layout.maxLength, n);
    unsigned char descriptor[16];
    const int half = layout.bWide ? 8 : 4;
    PutBigEndian(descriptor, static_cast<std::uint64_t>(n), half);
    PutBigEndian(descriptor + half, static_cast<std::uint64_t>(layout.heapUsed), half);

    // The tile first, then its row; only the count takes them in.
    bool bWritten = (newEnd <= sizeBefore || SetFileSize(pFits, newEnd) == 0) &&
                    os::WriteAt(fd, appender.tile.data(), n, heapAt);
    bool bSpanTouched = false;
    if (bWritten && bReplaceFirst) {
        // The heap takes the tile in before row 0 points at it.
        bSpanTouched = true;
        bWritten =
            WriteSpan(fd, layout, CountSpan(layout, 1, newPcount, maxLength, 1, true, status));
    }
    const LONGLONG rowAt = layout.dataStart + row * layout.rowWidth;
    unsigned char oldRow[16] = {0};
    bool bRowTouched = false;
    if (bWritten) {
        bRowTouched = os::ReadAt(fd, oldRow, static_cast<std::size_t>(layout.rowWidth), rowAt);
        bWritten = bRowTouched && os::WriteAt(fd, descriptor, layout.rowWidth, rowAt);
    }
    std::string sSyncFault;
    if (bWritten && bSyncBeforeCount && !os::DataToDisk(fd)) {
        sSyncFault = SyncFault(std::strerror(errno));
        bWritten = false;
    }
    if (bWritten) {
        bSpanTouched = true;
        bWritten = status == 0 && WriteSpan(fd, layout,
                                            CountSpan(layout, newRows, newPcount, maxLength,
                                                      newRows, false, status));
    }
    // A due sync puts the count there too; where it fails, the frame is not counted.
    if (bWritten && status == 0 && bSyncAfterCount && !os::DataToDisk(fd)) {
        sSyncFault = SyncFault(std::strerror(errno));
        bWritten = false;
    }
    if (!bWritten || status != 0) {
        // Back to the frames it held: the old count, zeros over the tile, the old size.
        if (bSpanTouched) {
            WriteSpan(fd, layout, layout.span);
        }
        if (bRowTouched) {
            os::WriteAt(fd, oldRow, layout.rowWidth, rowAt);
        }
        ZeroRange(fd, heapAt, std::min(heapAt + n, sizeBefore));
        if (os::SizeOf(fd) > sizeBefore) {
            SetFileSize(pFits, sizeBefore);
        }
        RepictureTiled(pFits);
        if (!sSyncFault.empty()) {
            status = 0;
            return sSyncFault;
        }
        if (status == 0) {
            status = WRITE_ERROR;
        }
        return std::string();
    }
    status = RepictureTiled(pFits);
    lFrames = static_cast<long>(newRows);
    return std::string();
}

int RebuildTiled(fitsfile* pFits, int& fdHeld, std::string& sKnownAs, LONGLONG reserveRows) {
    // Only a rebuild beside the file is safe from a kill; in place it would not be.
    if (fdHeld < 0 || SharedWithAnotherHandle(pFits)) {
        return WRITE_ERROR;
    }
    Rebuild rebuild;
    rebuild.fdFrom = fdHeld;
    rebuild.reserveRows = reserveRows;
    bool bInPlace = false;
    const int status = ChangeBeside(pFits, fdHeld, RebuildCopy, &rebuild, sKnownAs, &bInPlace);
    return status != 0 ? status : RepictureTiled(pFits);
}

bool ReadTiledFrame(fitsfile* pFits, int fd, LONGLONG lFrame, void* pPixels, int& status) {
    status = 0;
    if (fd < 0 || !IsTiled(pFits)) {
        return false;
    }
    // Only a cube of one RICE_1 tile per frame, with the unsigned offset and nothing but the
    // coded tiles, is decoded here; CFITSIO decodes every other.
    int keyStatus = 0;
    char szType[FLEN_VALUE] = {0};
    long long bitpix = 0;
    long long naxis = 0;
    long long fields = 0;
    LONGLONG axes[3] = {0, 0, 0};
    LONGLONG tiles[3] = {0, 0, 0};
    ffgkys(pFits, "ZCMPTYPE", szType, nullptr, &keyStatus);
    ffgkyjj(pFits, "ZBITPIX", &bitpix, nullptr, &keyStatus);
    ffgkyjj(pFits, "ZNAXIS", &naxis, nullptr, &keyStatus);
    ffgkyjj(pFits, "TFIELDS", &fields, nullptr, &keyStatus);
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i + 1);
        ffgkyjj(pFits, ("ZNAXIS" + n).c_str(), &axes[i], nullptr, &keyStatus);
        ffgkyjj(pFits, ("ZTILE" + n).c_str(), &tiles[i], nullptr, &keyStatus);
    }
    int blockSize = kRiceBlockSize;
    long long bytepix = 4;
    for (int i = 1; i < 10 && keyStatus == 0; ++i) {
        char szName[FLEN_VALUE] = {0};
        int nameStatus = 0;
        if (ffgkys(pFits, ("ZNAME" + std::to_string(i)).c_str(), szName, nullptr, &nameStatus) !=
            0) {
            break;
        }
        long long value = 0;
        ffgkyjj(pFits, ("ZVAL" + std::to_string(i)).c_str(), &value, nullptr, &keyStatus);
        if (std::strcmp(szName, "BLOCKSIZE") == 0) {
            blockSize = static_cast<int>(value);
        } else if (std::strcmp(szName, "BYTEPIX") == 0) {
            bytepix = value;
        }
    }
    double bzero = 0;
    double bscale = 1;
    int scaleStatus = 0;
    ffgkyd(pFits, "BZERO", &bzero, nullptr, &scaleStatus);
    scaleStatus = 0;
    ffgkyd(pFits, "BSCALE", &bscale, nullptr, &scaleStatus);
    const double offset = bitpix == 16 ? 32768.0 : 2147483648.0;
    if (keyStatus != 0 ||
        (std::strcmp(szType, "RICE_1") != 0 && std::strcmp(szType, "RICE_ONE") != 0) ||
        naxis != 3 || fields != 1 || (bitpix != 16 && bitpix != 32) || bytepix != bitpix / 8 ||
        bzero != offset || bscale != 1 || tiles[0] != axes[0] || tiles[1] != axes[1] ||
        tiles[2] != 1 || blockSize < 1 || blockSize > kRiceMaxBlockSize || lFrame < 0 ||
        lFrame >= axes[2]) {
        return false;
    }
    LONGLONG length = 0;
    LONGLONG at = 0;
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    LONGLONG rowWidth = 0;
    LONGLONG tableRows = 0;
    LONGLONG theap = 0;
    ffgdesll(pFits, 1, lFrame + 1, &length, &at, &status);
    ffghadll(pFits, &headStart, &dataStart, &dataEnd, &status);
    ffgkyjj(pFits, "NAXIS1", &rowWidth, nullptr, &status);
    ffgkyjj(pFits, "NAXIS2", &tableRows, nullptr, &status);
    keyStatus = 0;
    if (ffgkyjj(pFits, "THEAP", &theap, nullptr, &keyStatus) != 0) {
        theap = rowWidth * tableRows;
    }
    if (status != 0 || length <= 0) {
        // A tile that is not there (a frame never written): CFITSIO says what it makes of it.
        status = 0;
        return false;
    }
    std::vector<unsigned char> tile(static_cast<std::size_t>(length));
    if (!os::ReadAt(fd, tile.data(), tile.size(), dataStart + theap + at)) {
        status = END_OF_FILE;
        return true;
    }
    const auto pixels = static_cast<std::size_t>(axes[0] * axes[1]);
    const RiceResult result =
        bitpix == 16 ? RiceDecode(tile.data(), tile.size(), static_cast<std::uint16_t*>(pPixels),
                                  pixels, blockSize)
                     : RiceDecode(tile.data(), tile.size(), static_cast<std::uint32_t*>(pPixels),
                                  pixels, blockSize);
    status = result.eStatus == RiceStatus::Ok ? 0 : DATA_DECOMPRESSION_ERR;
    return true;
}

int TidyTiled(fitsfile* pFits, int fd, TiledAppender& appender) {
    int status = 0;
    if (fd < 0 || ffflsh(pFits, FALSE, &status) != 0) {
        return status;
    }
    Layout layout;
    // A cube that no append would take is left as it is.
    if (!ReadLayout(pFits, fd, layout, status).empty() || status != 0) {
        return 0;
    }
    if ((status = Tidy(pFits, fd, layout)) == 0) {
        appender.bTidied = true;
        status = RepictureTiled(pFits);
    }
    return status;
}

} // namespace velum::detail
