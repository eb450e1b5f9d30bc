// SPDX-License-Identifier: MIT
// The only file of CStarPlate that reads or writes CFITSIO's private structures.
//
// What it relies on, verified identical in CFITSIO 4.2.0 to 4.6.3 (the struct definitions and
// the bodies of the functions, release by release; the whole suite passes on 4.2.0 and 4.6.3):
// - fitsfile: HDUposition, Fptr.
// - FITSfile: curhdu, hdutype, writemode, maxhdu, headstart[], headend, nextkey, datastart,
//   lasthdu, filesize, logfilesize, io_pos, dirty[], bufrecnum[], iobuffer, compressimg, imgdim,
//   imgnaxis[], numrows, rowlength, heapstart, tfield, tableptr, open_count, filename (malloc'd,
//   freed by the close).
// - tcolumn: tdatatype, trepeat, tscale, tzero.
// - NIOBUF 40 and IOBUFLEN 2880.
// - ffwend (END and the fill where they are no longer in place), ffflushx (writes the stream out,
// reports its failure), ffpbyt and ffgbyt (bytes through
//   the record buffers at the position ffmbyt set), fftrun (cuts the file and CFITSIO's size
//   with it), ffbfeof (drops buffers past the counted end).
// Before any of it is used, the loaded library's version must be one of those, and so must the
// headers'; and each handle's integer fields must agree with what ffghdn, ffghadll, ffghdt and
// ffflmd report, before a pointer field of it is read. Anything else keeps the process on
// CFITSIO's public calls.
#include "cfitsio/CfitsioInternals.h"

#include "platform/Platform.h"
#include "store/FileStore.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

// CFITSIO's internal header declares its functions without C linkage for C++.
extern "C" {
#include <fitsio2.h>
}

namespace velum::detail {

namespace {

constexpr bool HEADERS_VERIFIED =
    CFITSIO_MAJOR == 4 && CFITSIO_MINOR >= 2 &&
    (CFITSIO_MINOR < 6 || (CFITSIO_MINOR == 6 && CFITSIO_MICRO <= 3)) && NIOBUF == 40 &&
    IOBUFLEN == 2880;

// ffvers gives major + minor / 100 + micro / 10000 as a float.
bool LoadedVersionVerified() {
    float version = 0.0F;
    ffvers(&version);
    return version > 4.0199F && version < 4.06035F;
}

std::atomic<bool> g_bInternal{false};

bool Choose() {
    const std::string sForced = os::Environment(PUBLIC_ROAD_VARIABLE);
    const bool bForced = !sForced.empty() && sForced != "0";
    g_bInternal.store(!bForced && HEADERS_VERIFIED && LoadedVersionVerified());
    return true;
}

enum class Layout { Agrees, Disagrees, Unknown };

// The cheap look at a handle: integers that public calls also report, compared before any
// pointer of the structure is followed.
Layout LayoutAgrees(fitsfile* pFits) {
    int status = 0;
    int hdunum = 0;
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    int hdutype = 0;
    int mode = 0;
    ffghdn(pFits, &hdunum);
    ffghadll(pFits, &headStart, &dataStart, &dataEnd, &status);
    ffghdt(pFits, &hdutype, &status);
    ffflmd(pFits, &mode, &status);
    if (status != 0) {
        // Nothing is proven: this call takes the public calls, whose own report follows, and
        // the process stays on its road.
        return Layout::Unknown;
    }
    const FITSfile* pFile = pFits->Fptr;
    if (pFile == nullptr || pFits->HDUposition != hdunum - 1 || pFile->curhdu != hdunum - 1 ||
        pFile->datastart != dataStart || pFile->hdutype != hdutype || pFile->writemode != mode ||
        pFile->maxhdu < pFile->curhdu || pFile->filesize < 0) {
        return Layout::Disagrees;
    }
    return pFile->headstart != nullptr && pFile->headstart[pFile->curhdu] == headStart &&
                   pFile->headstart[pFile->curhdu + 1] == dataEnd
               ? Layout::Agrees
               : Layout::Disagrees;
}

bool SameAsProven(fitsfile* pFits, const ProvenPicture& proven) {
    const FITSfile* pFile = pFits->Fptr;
    return pFile != nullptr && pFile == proven.pFile && pFits->HDUposition == proven.hdu &&
           pFile->curhdu == proven.hdu && pFile->datastart == proven.dataStart &&
           pFile->hdutype == proven.hduType && pFile->writemode == proven.mode &&
           pFile->headstart[pFile->curhdu] == proven.headStart;
}

} // namespace

bool InternalRoad() {
    // Once, and every caller sees it made.
    static const bool bChosen = Choose();
    (void)bChosen;
    return g_bInternal.load(std::memory_order_relaxed);
}

bool Internals(fitsfile* pFits) {
    if (pFits == nullptr || !InternalRoad()) {
        return false;
    }
    const Layout layout = LayoutAgrees(pFits);
    if (layout == Layout::Disagrees) {
        g_bInternal.store(false);
    }
    return layout == Layout::Agrees;
}

bool Internals(fitsfile* pFits, ProvenPicture& proven) {
    if (pFits == nullptr || !InternalRoad()) {
        return false;
    }
    if (SameAsProven(pFits, proven)) {
        return true;
    }
    proven = ProvenPicture();
    if (!Internals(pFits)) {
        return false;
    }
    const FITSfile* pFile = pFits->Fptr;
    proven.pFile = pFile;
    proven.hdu = pFile->curhdu;
    proven.dataStart = pFile->datastart;
    proven.headStart = pFile->headstart[pFile->curhdu];
    proven.hduType = pFile->hdutype;
    proven.mode = pFile->writemode;
    return true;
}

int FlushStream(fitsfile* pFits) {
    return ffflushx(pFits->Fptr) != 0 ? WRITE_ERROR : 0;
}

// Four buffers a step (NIOBUF is 40): most calls find none, or one.
static_assert(NIOBUF % 4 == 0, "buffers are looked at four at a time");

bool AnyModifiedRecord(fitsfile* pFits) {
    const FITSfile* pFile = pFits->Fptr;
    int any = 0;
    for (int i = 0; i < NIOBUF; ++i) {
        any |= pFile->dirty[i];
    }
    return any != 0;
}

int PrepareWriteAround(fitsfile* pFits) {
    int status = 0;
    if (AnyModifiedRecord(pFits) && ffflsh(pFits, FALSE, &status) != 0) {
        return status;
    }
    return FlushStream(pFits);
}

int WriteModifiedRecords(fitsfile* pFits, int fd) {
    FITSfile* pFile = pFits->Fptr;
    int status = 0;
    if (!AnyModifiedRecord(pFits)) {
        pFile->logfilesize = std::max(pFile->logfilesize, pFile->filesize);
        return 0;
    }
    for (int i = 0; i < NIOBUF && status == 0; ++i) {
        if (i % 4 == 0 && (pFile->dirty[i] | pFile->dirty[i + 1] | pFile->dirty[i + 2] |
                           pFile->dirty[i + 3]) == 0) {
            i += 3;
            continue;
        }
        if (!pFile->dirty[i] || pFile->bufrecnum[i] < 0) {
            continue;
        }
        const LONGLONG position = static_cast<LONGLONG>(pFile->bufrecnum[i]) * IOBUFLEN;
        const char* pRecord = pFile->iobuffer + static_cast<std::ptrdiff_t>(i) * IOBUFLEN;
        if (!os::WriteAt(fd, pRecord, IOBUFLEN, position)) {
            status = WRITE_ERROR;
            break;
        }
        pFile->dirty[i] = FALSE;
        pFile->filesize = std::max(pFile->filesize, position + IOBUFLEN);
    }
    pFile->logfilesize = std::max(pFile->logfilesize, pFile->filesize);
    return status;
}

LONGLONG CountedSize(fitsfile* pFits) {
    return pFits->Fptr->filesize;
}

LONGLONG StreamPosition(fitsfile* pFits) {
    return pFits->Fptr->io_pos;
}

void ForgetStreamPosition(fitsfile* pFits) {
    pFits->Fptr->io_pos = -1;
}

void DropModifiedRecords(fitsfile* pFits, LONGLONG lOnDisk) {
    FITSfile* pFile = pFits->Fptr;
    for (int i = 0; i < NIOBUF; ++i) {
        if (pFile->dirty[i]) {
            pFile->dirty[i] = FALSE;
            pFile->bufrecnum[i] = -1;
        }
    }
    // Records that did not reach the file are not in it, whatever CFITSIO counted; the
    // record that a full disk cut is rewritten whole by the next write.
    if (lOnDisk >= 0 && lOnDisk < pFile->filesize) {
        pFile->filesize = lOnDisk / IOBUFLEN * IOBUFLEN;
    }
    pFile->logfilesize = pFile->filesize;
    int status = 0;
    ffbfeof(pFits, &status);
    // A failed write leaves the stream's position unknown. No test can tell on POSIX: a failed
    // write of ours is positioned and leaves the stream where it was, and after a failed write
    // of the stream that grew the file the cut that follows (fftrun) sets the position again.
    // Only the stream failing inside the file (an I/O error) needs it.
    pFile->io_pos = -1;
}

void WrittenAround(fitsfile* pFits, LONGLONG lPos, LONGLONG lEnd) {
    FITSfile* pFile = pFits->Fptr;
    const long firstRecord = static_cast<long>(lPos / IOBUFLEN);
    const auto span = static_cast<unsigned long>((lEnd - 1) / IOBUFLEN - firstRecord);
    // Both bounds in one unsigned test; -1 (no record) is far outside. An int, so that four
    // tests join without a branch each.
    const auto inside = [&](int i) {
        return static_cast<int>(static_cast<unsigned long>(pFile->bufrecnum[i] - firstRecord) <=
                                span);
    };
    for (int i = 0; i < NIOBUF; i += 4) {
        if ((inside(i) | inside(i + 1) | inside(i + 2) | inside(i + 3)) == 0) {
            continue;
        }
        for (int k = i; k < i + 4; ++k) {
            if (inside(k)) {
                pFile->bufrecnum[k] = -1;
                pFile->dirty[k] = FALSE;
            }
        }
    }
    pFile->filesize = std::max(pFile->filesize, lEnd);
    pFile->logfilesize = std::max(pFile->logfilesize, lEnd);
}

char* BufferedCard(fitsfile* pFits, int iAt) {
    FITSfile* pFile = pFits->Fptr;
    if (iAt < 1 || pFits->HDUposition != pFile->curhdu) {
        return nullptr;
    }
    // A card before END, as ffgrec finds it.
    const LONGLONG position = pFile->headstart[pFile->curhdu] + static_cast<LONGLONG>(iAt - 1) * 80;
    if (position + 80 > pFile->headend) {
        return nullptr;
    }
    const long record = static_cast<long>(position / IOBUFLEN);
    // Cards never cross a record: 36 to each.
    for (int i = 0; i < NIOBUF; ++i) {
        if (pFile->bufrecnum[i] == record) {
            return pFile->iobuffer + static_cast<std::ptrdiff_t>(i) * IOBUFLEN +
                   (position - static_cast<LONGLONG>(record) * IOBUFLEN);
        }
    }
    return nullptr;
}

void CardChanged(fitsfile* pFits, const char* pCard) {
    FITSfile* pFile = pFits->Fptr;
    const std::ptrdiff_t at = pCard - pFile->iobuffer;
    const std::ptrdiff_t i = at / IOBUFLEN;
    pFile->dirty[i] = TRUE;
    // Where ffmrec leaves the header's position: after the card.
    pFile->nextkey = static_cast<LONGLONG>(pFile->bufrecnum[i]) * IOBUFLEN + at % IOBUFLEN + 80;
}

int CutFile(fitsfile* pFits, LONGLONG lBytes) {
    int status = 0;
    return fftrun(pFits, lBytes, &status);
}

int SetFileSize(fitsfile* pFits, LONGLONG lBytes) {
    int status = 0;
    return fftrun(pFits, lBytes, &status);
}

int WriteEnd(fitsfile* pFits) {
    int status = 0;
    return ffwend(pFits, &status);
}

void NoLaterHdus(fitsfile* pFits) {
    pFits->Fptr->lasthdu = 1;
}

LONGLONG PlainPixelWidth(fitsfile* pFits, int datatype) {
    const FITSfile* pFile = pFits->Fptr;
    // No group parameters before the pixels (PCOUNT 0), one group, and a file that ends on a
    // whole record: where CFITSIO would read a short last record, its own calls decide.
    if (pFits->HDUposition != pFile->curhdu || pFile->hdutype != IMAGE_HDU ||
        pFile->compressimg != 0 || pFile->datastart == DATA_UNDEFINED ||
        pFile->tableptr == nullptr || pFile->tfield != 2 || pFile->tableptr[0].trepeat != 0 ||
        pFile->numrows != 1 || pFile->filesize % IOBUFLEN != 0) {
        return 0;
    }
    const tcolumn& pixels = pFile->tableptr[1];
    if (pixels.tscale != 1.0) {
        return 0;
    }
    if (datatype == TUSHORT && pixels.tdatatype == TSHORT && pixels.tzero == 32768.0) {
        return 2;
    }
    if (datatype == TUINT && pixels.tdatatype == TLONG && pixels.tzero == 2147483648.0) {
        return 4;
    }
    return 0;
}

LONGLONG DataStart(fitsfile* pFits) {
    return pFits->Fptr->datastart;
}

int PutBytes(fitsfile* pFits, LONGLONG lPos, LONGLONG n, const void* p) {
    int status = 0;
    ffmbyt(pFits, lPos, IGNORE_EOF, &status);
    // CFITSIO only reads the bytes; its prototype lacks the const.
    return ffpbyt(pFits, n, const_cast<void*>(p), &status);
}

int GetBytes(fitsfile* pFits, LONGLONG lPos, LONGLONG n, void* p) {
    int status = 0;
    ffmbyt(pFits, lPos, REPORT_EOF, &status);
    return ffgbyt(pFits, n, p, &status);
}

LONGLONG LogicalSize(fitsfile* pFits) {
    return std::max(pFits->Fptr->filesize, pFits->Fptr->logfilesize);
}

bool PlainImageLayout(fitsfile* pFits, LONGLONG& headStart, LONGLONG& dataStart, LONGLONG& dataEnd,
                      LONGLONG& unitEnd, int& naxis, int& bitpix) {
    const FITSfile* pFile = pFits->Fptr;
    if (pFits->HDUposition != pFile->curhdu || pFile->hdutype != IMAGE_HDU ||
        pFile->compressimg != 0 || pFile->datastart == DATA_UNDEFINED ||
        pFile->tableptr == nullptr || pFile->tfield != 2 || pFile->numrows != 1 ||
        pFile->tableptr[0].trepeat != 0) {
        return false;
    }
    const int type = pFile->tableptr[1].tdatatype;
    bitpix = type == TSHORT      ? 16
             : type == TLONG     ? 32
             : type == TBYTE     ? 8
             : type == TFLOAT    ? -32
             : type == TDOUBLE   ? -64
             : type == TLONGLONG ? 64
                                 : 0;
    if (bitpix == 0) {
        return false;
    }
    // Pixels that would end past 64 bits are left to the public calls.
    LONGLONG end = 0;
    if (!PixelBytes(bitpix, pFile->imgdim, pFile->imgnaxis, end) ||
        __builtin_add_overflow(end, pFile->datastart, &end)) {
        return false;
    }
    naxis = pFile->imgdim;
    headStart = pFile->headstart[pFile->curhdu];
    dataStart = pFile->datastart;
    dataEnd = end;
    unitEnd = pFile->headstart[pFile->curhdu + 1];
    return true;
}

bool PlainImageAxes(fitsfile* pFits, int& bitpix, int& naxis, long (&naxes)[3]) {
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    LONGLONG unitEnd = 0;
    if (!PlainImageLayout(pFits, headStart, dataStart, dataEnd, unitEnd, naxis, bitpix)) {
        return false;
    }
    const FITSfile* pFile = pFits->Fptr;
    for (int i = 0; i < naxis && i < 3; ++i) {
        naxes[i] = static_cast<long>(pFile->imgnaxis[i]);
    }
    return true;
}

int OpenCount(fitsfile* pFits) {
    return pFits->Fptr->open_count;
}

bool RenameHandle(fitsfile* pFits, const std::string& sName) {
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

void TakeGrownSize(fitsfile* pFits, LONGLONG lBytes) {
    FITSfile* pFile = pFits->Fptr;
    if (pFile->writemode == READONLY && lBytes > pFile->filesize) {
        pFile->filesize = lBytes;
        pFile->logfilesize = lBytes;
    }
}

bool SetFrameCountInPlace(fitsfile* pFits, long lFrames) {
    FITSfile* pFile = pFits->Fptr;
    const bool bPlainCube = pFits->HDUposition == pFile->curhdu && pFile->hdutype == IMAGE_HDU &&
                            pFile->compressimg == 0 && pFile->imgdim == 3 &&
                            pFile->tableptr != nullptr && pFile->tfield == 2 &&
                            pFile->tableptr[0].trepeat == 0 && pFile->numrows == 1 &&
                            pFile->datastart != DATA_UNDEFINED;
    if (!bPlainCube) {
        return false;
    }
    const LONGLONG width = pFile->tableptr[1].tdatatype == TSHORT  ? 2
                           : pFile->tableptr[1].tdatatype == TLONG ? 4
                                                                   : 0;
    if (width == 0) {
        return false;
    }
    const LONGLONG framePixels = pFile->imgnaxis[0] * pFile->imgnaxis[1];
    const LONGLONG bytes = framePixels * lFrames * width;
    pFile->imgnaxis[2] = lFrames;
    pFile->tableptr[1].trepeat = framePixels * lFrames;
    pFile->heapstart = bytes;
    pFile->rowlength = bytes;
    pFile->headstart[pFile->curhdu + 1] =
        pFile->datastart + (bytes + IOBUFLEN - 1) / IOBUFLEN * IOBUFLEN;
    return true;
}

} // namespace velum::detail
