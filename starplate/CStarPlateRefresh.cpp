// SPDX-License-Identifier: MIT
// CStarPlate: a read-only object takes in the frames that another process has appended since
// it opened, and the file that a header growth renamed over its name.
#include "StarPlateDetail.h"
#include "cfitsio/CfitsioInternals.h"
#include "store/Durability.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace velum {

namespace {

// What a cube's frames take: where its pixels start, the bytes of one frame, and NAXIS3 as the
// handle holds it. False for anything but an uncompressed cube.
bool CubeLayout(fitsfile* pFits, LONGLONG& dataStart, LONGLONG& frameBytes, long& lFrames) {
    int status = 0;
    int bitpix = 0;
    int naxis = 0;
    long naxes[3] = {0, 0, 0};
    LONGLONG headStart = 0;
    LONGLONG dataEnd = 0;
    if (ffgipr(pFits, 3, &bitpix, &naxis, naxes, &status) != 0 || naxis != 3 ||
        fits_is_compressed_image(pFits, &status) != 0 ||
        ffghadll(pFits, &headStart, &dataStart, &dataEnd, &status) != 0) {
        return false;
    }
    frameBytes =
        detail::PixelProduct(detail::PixelProduct(naxes[0], naxes[1]), std::abs(bitpix) / 8);
    lFrames = naxes[2];
    return frameBytes > 0;
}

// The frames whose pixels lie in whole records of the first lSize bytes: CFITSIO reads a
// read-only file by whole records, and a last one cut short fails the read.
long Covered(LONGLONG dataStart, LONGLONG frameBytes, long long lSize) {
    constexpr LONGLONG kRecord = 2880;
    return lSize <= dataStart
               ? 0
               : static_cast<long>((lSize - dataStart) / kRecord * kRecord / frameBytes);
}

// True when the record after the keywords that the handle knows holds a keyword now: the
// writer added one in the blank records (CFITSIO counts those before END as room, not keys).
bool KeywordsAdded(fitsfile* pFits) {
    int exist = 0;
    int status = 0;
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    char szName[8] = {0};
    if (ffghsp(pFits, &exist, nullptr, &status) != 0 ||
        ffghadll(pFits, &headStart, &dataStart, &dataEnd, &status) != 0) {
        return true;
    }
    const LONGLONG nextAt = headStart + static_cast<LONGLONG>(exist) * 80;
    if (detail::GetBytes(pFits, nextAt, sizeof szName, szName) != 0) {
        return true;
    }
    return std::memcmp(szName, "        ", sizeof szName) != 0 &&
           std::memcmp(szName, "END     ", sizeof szName) != 0;
}

// Opens sFile afresh, read-only, at HDU hdu, and gives pFits the new handle (the old one
// closes; pFits stays the same pointer, so every object that shares it follows) and fd a
// descriptor on the same file. A cube is taken only when its frames, at least lAtLeast, are
// counted by its header and held by the file; otherwise the old handle stays. A CFITSIO
// status.
int Reopen(fitsfile* pFits, int& fd, const std::string& sFile, int hdu, long lAtLeast) {
    // A fresh read-only open never shares CFITSIO's picture of the old one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fdNew = detail::os::Open(sFile, false);
        // Measured before CFITSIO reads the header: the count it reads is no older.
        const long long size = detail::os::SizeOf(fdNew);
        fitsfile* pNew = nullptr;
        int status = 0;
        if (fdNew < 0 || size < 0) {
            detail::os::Close(fdNew);
            return FILE_NOT_OPENED;
        }
        if (ffdkopn(&pNew, sFile.c_str(), READONLY, &status) != 0) {
            detail::os::Close(fdNew);
            return status;
        }
        if (hdu > 1) {
            ffmahd(pNew, hdu, nullptr, &status);
        }
        LONGLONG dataStart = 0;
        LONGLONG frameBytes = 0;
        long frames = 0;
        // The name now reaches another file again, or the count is ahead of the bytes (it
        // cannot be, for a writer of ours, but a read can catch a record half written).
        bool bTake = status == 0 &&
                     detail::os::SameFile(detail::os::IdOf(fdNew), detail::os::IdOfName(sFile));
        if (bTake && CubeLayout(pNew, dataStart, frameBytes, frames)) {
            bTake = frames >= lAtLeast && frames <= Covered(dataStart, frameBytes, size);
        }
        if (bTake) {
            std::swap(*pFits, *pNew);
        }
        int closeStatus = 0;
        ffclos(pNew, &closeStatus);
        if (bTake) {
            detail::os::Close(fd);
            fd = fdNew;
            return 0;
        }
        detail::os::Close(fdNew);
        if (status != 0) {
            return status;
        }
    }
    return 0;
}

} // namespace

long CStarPlate::Refresh() {
    const std::string sMethod = "Refresh";
    if (m_pFits == nullptr) {
        ThrowException(sMethod, detail::NO_FILE);
    }
    int status = 0;
    int mode = READONLY;
    long naxes[NAXES_SIZE] = {0, 0, 0};
    int naxis = 0;
    int bitpix = 0;
    if (ffflmd(m_pFits, &mode, &status) != 0 ||
        ffgipr(m_pFits, NAXES_SIZE, &bitpix, &naxis, naxes, &status) != 0) {
        ThrowException(sMethod, status);
    }
    // A writer's own object counts every frame it appended; a copy in memory (a section, a
    // decompressed file) has nothing to take in.
    const std::string sFile = detail::PlainFileOf(m_pFits);
    if (mode == READWRITE || sFile.empty()) {
        return naxes[NAXES_NOF];
    }
    FitsHolder& holder = *m_spFits;
    LONGLONG dataStart = 0;
    LONGLONG frameBytes = 0;
    long frames = 0;
    const bool bCube = CubeLayout(m_pFits, dataStart, frameBytes, frames);
    // A header that grew was rebuilt beside the file and renamed over the name: our handle
    // holds the old file, which takes no more frames.
    const bool bMoved =
        !detail::os::SameFile(detail::os::IdOf(holder.fd), detail::os::IdOfName(sFile));
    long long size = -1;
    if (bCube && !bMoved &&
        (status = holder.Store().TakeGrownFile(m_pFits, holder.fd, size)) != 0) {
        ThrowException(sMethod, status);
    }
    if (size >= 0) {
        // Then NAXIS3 from the header on the disk. The writer writes a frame's pixels before the
        // count, and the file must hold them for a read.
        long lOnDisk = 0;
        if (ffgkyj(m_pFits, "NAXIS3", &lOnDisk, nullptr, &status) != 0) {
            ThrowException(sMethod, status);
        }
        // A count ahead of the bytes, or behind what was shown, is a record caught half
        // written (or a writer of another kind): taken at a later call, as a reopen takes it.
        const bool bTaken = lOnDisk >= frames && lOnDisk <= Covered(dataStart, frameBytes, size);
        const long lNow = bTaken ? lOnDisk : frames;
        // Keywords that the writer added in the blank records: a header that CFITSIO must read
        // again, as a new open reads it.
        if (!KeywordsAdded(m_pFits) &&
            (lNow == frames || holder.Store().FrameCountInPlace(m_pFits, lNow))) {
            return lNow;
        }
    }
    int hdu = 0;
    ffghdn(m_pFits, &hdu);
    status = Reopen(m_pFits, holder.fd, sFile, hdu, bCube ? frames : 0);
    holder.provenAt.reset();
    holder.readProof = detail::ReadProof();
    if (status != 0) {
        ThrowException(sMethod, status);
    }
    if (ffgipr(m_pFits, NAXES_SIZE, &bitpix, &naxis, naxes, &status) != 0) {
        ThrowException(sMethod, status);
    }
    return naxes[NAXES_NOF];
}

} // namespace velum
