// SPDX-License-Identifier: MIT
// CStarPlate: appending, overwriting and reading single frames of a data cube.
#include "StarPlateDetail.h"
#include "platform/Platform.h"
#include "store/Beside.h"
#include "store/Durability.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

namespace velum {

using detail::ImageNumberFault;
using detail::NOT_A_CUBE;

int CStarPlate::CubeGeometry(const std::string& sMethod, int& dBitpix, long (&alNaxes)[3]) {
    if (m_pFits == nullptr) {
        ThrowException(sMethod, detail::NO_FILE_CUBE);
    }
    int naxis = 0;
    int status = 0;
    // The picture's geometry where the store knows it: ffgipr reads BITPIX from the header.
    if (m_spFits->Store().KnownImage(m_pFits, dBitpix, naxis, alNaxes)) {
        return naxis;
    }
    if (ffgipr(m_pFits, 3, &dBitpix, &naxis, alNaxes, &status) != 0) {
        ThrowException(sMethod, status);
    }
    return naxis;
}

long CStarPlate::FramesBeforeAppend(const long (&alNaxes)[3]) const {
    // Objects that share the handle share where the next frame goes.
    if (m_spFits->framesAppended.has_value()) {
        return *m_spFits->framesAppended;
    }
    if (m_lFPixel != 0) {
        return m_iFrame;
    }
    // An opened cube already holds NAXIS3 frames: go on after the last of them.
    return m_bAppendToStored ? alNaxes[2] : 0;
}

void CStarPlate::RequireAppendable(const std::string& sMethod) {
    int status = 0;
    // CFITSIO extends only the last HDU: a frame appended to another would overwrite the HDU
    // after it. And a tile-compressed image is a table whose NAXIS3 is no keyword of its own:
    // the frame would be lost without a word.
    int compressed = fits_is_compressed_image(m_pFits, &status);
    if (status != 0) {
        ThrowException(sMethod, status);
    }
    if (compressed != 0) {
        ThrowException(sMethod, detail::COMPRESSED_CUBE);
    }
    if (m_lFPixel == 0) {
        int hdu = 0;
        int hdus = 0;
        ffghdn(m_pFits, &hdu);
        if (ffthdu(m_pFits, &hdus, &status) != 0) {
            ThrowException(sMethod, status);
        }
        if (hdu < hdus) {
            ThrowException(sMethod, detail::NOT_LAST_HDU);
        }
    }
    // The uncounted frame of a writer that died goes before the first append to an opened cube.
    if (!m_spFits->framesAppended.has_value() && m_lFPixel == 0 && m_bAppendToStored &&
        (status = m_spFits->Store().DropUncountedTail(m_pFits, m_spFits->fd, false)) != 0) {
        ThrowException(sMethod, status);
    }
}

int CStarPlate::CountFrame(long lWas, long lCount) {
    FitsHolder& file = *m_spFits;
    const detail::FileRef ref = file.Ref();
    const detail::FileStore& store = *ref.pStore;
    int status = 0;
    // The time's count before the frame's: a kill between them leaves a row too many, which the
    // next read-write open gives back to the room.
    if (file.times.Present() && !detail::PutTimeCount(file.fd, file.times, lCount)) {
        return WRITE_ERROR;
    }
    // The count's record also says, once the pixels are there, that the first frame was written.
    if (file.bFirstFrameUnwritten) {
        ffmcom(m_pFits, "NAXIS3", detail::AXIS3_COMMENT, &status);
    }
    if (status == 0) {
        status = detail::SetFrameCount(store, m_pFits, lWas, lCount, file.iCountAt,
                                       file.bHeaderChanged || file.bFirstFrameUnwritten);
    }
    file.bHeaderChanged = false;
    // The checksums go with the count, in the same hand-over.
    if (status == 0) {
        status = file.sums.SealFrame(ref);
    }
    if (status == 0) {
        status = store.HandOver(m_pFits, file.fd, &file.provenAt);
    }
    return status;
}

void CStarPlate::UndoAppend(const std::string& sMethod, int dStatus, long lWas, long lCount,
                            LONGLONG lSizeBefore, bool bCountTouched, LONGLONG lTimeRowsWere,
                            const std::string& sSyncFault) {
    FitsHolder& file = *m_spFits;
    const detail::FileStore& store = file.Store();
    const int fd = file.fd;
    // The file goes back to the frames it held, so that the next frame follows them.
    store.ForgetUnwritten(m_pFits, fd);
    store.CutBack(m_pFits, fd, lSizeBefore);
    if (bCountTouched) {
        // The count it held, written back: the record may have reached the file.
        int restoreStatus = 0;
        if (file.bFirstFrameUnwritten) {
            ffmcom(m_pFits, "NAXIS3", detail::FIRST_FRAME_UNWRITTEN, &restoreStatus);
        }
        const long lWritten = lCount;
        const long lHeld = lWas;
        detail::SetFrameCount(store, m_pFits, lWritten, lHeld, file.iCountAt,
                              file.bFirstFrameUnwritten);
        store.HandOver(m_pFits, fd, nullptr);
    }
    // The frame's time row, and any of unknown time before it, back to the room's zeros once no
    // count takes them in.
    if (file.times.Present() &&
        (!bCountTouched || detail::PutTimeCount(fd, file.times, lTimeRowsWere))) {
        (void)detail::ClearTimeRows(fd, file.times, lTimeRowsWere, lCount);
    }
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    int layoutStatus = 0;
    if (ffghadll(m_pFits, &headStart, &dataStart, &dataEnd, &layoutStatus) == 0 &&
        detail::os::SizeOf(fd) >= dataEnd) {
        // The frame's first bytes may have reached the fill of the last counted record, which
        // readers check as zeros and DATASUM covers: a write that a full disk cuts short keeps
        // what fitted, and CFITSIO's stream may have written them too (a file that ends without
        // its fill keeps its end). On the public road the zeros follow a flush of CFITSIO's
        // records, whose bytes past the frames go again.
        detail::ZeroDataFill(store, m_pFits, fd);
        store.CutBack(m_pFits, fd, lSizeBefore);
        store.HandOver(m_pFits, fd, nullptr);
    }
    file.sums.Recover(file.Ref());
    if (!sSyncFault.empty()) {
        ThrowException(sMethod, detail::SyncFault(sSyncFault));
    }
    ThrowException(sMethod, dStatus);
}

void CStarPlate::Write3D(void* pData) {
    const std::string sMethod = "Write3D";
    int bitpix = 0;
    long naxes[3] = {0, 0, 0};
    const int naxis = CubeGeometry(sMethod, bitpix, naxes);
    if (naxis != 3) {
        ThrowException(sMethod, NOT_A_CUBE);
    }
    if (pData == nullptr) {
        ThrowException(sMethod, detail::BAD_DATA_WRITE3D);
    }

    // Only a frame that is stored counts: the position and the count move once it is.
    const LONGLONG lFramePixels = static_cast<LONGLONG>(naxes[0]) * naxes[1];
    const long lStored = FramesBeforeAppend(naxes);
    const LONGLONG lFPixel = lStored * lFramePixels + 1;
    // The running position is a long, 32 bits on Windows: a cube that would grow past it is
    // refused before anything is written, where ReWrite3D and Read3D still reach every frame.
    if (lFPixel + lFramePixels > std::numeric_limits<long>::max()) {
        ThrowException(sMethod, NUM_OVERFLOW);
    }
    const long lCount = lStored + 1;

    const int datatype = detail::PixelDataType(bitpix);
    if (datatype == 0) {
        ThrowException(sMethod, detail::BAD_BPP);
    }
    RequireWritable(sMethod);
    if (AppendTiled(sMethod, pData)) {
        return;
    }
    RequireAppendable(sMethod);

    FitsHolder& file = *m_spFits;
    // Room for the frame's time, made before anything of the frame is written: a rebuild gives
    // the handle a new file, so the descriptor and the store are taken after it.
    const bool bTimes = file.times.Present();
    if (bTimes) {
        const int roomStatus = file.TimeRoomFor(lStored);
        if (roomStatus != 0) {
            ThrowException(sMethod, roomStatus);
        }
    }
    const LONGLONG lTimeRowsWere = file.times.lRows;
    const int fd = file.fd;
    const detail::FileRef ref = file.Ref();
    const detail::FileStore& store = *ref.pStore;
    // The clock only where a sync is due by time.
    const auto now = file.dSyncSeconds > 0 ? std::chrono::steady_clock::now()
                                           : std::chrono::steady_clock::time_point();
    const bool bSyncDue =
        (file.iSyncFrames > 0 && file.lUnsyncedFrames + 1 >= file.iSyncFrames) ||
        (file.dSyncSeconds > 0 &&
         std::chrono::duration<double>(now - file.lastSync).count() >= file.dSyncSeconds);
    std::string sSyncFault;
    const LONGLONG lSizeBefore = store.AcknowledgedSize(m_pFits, fd);
    // The pixels reach the system before the count that takes them in does: a process that
    // dies in between leaves the frame uncounted, never counted and half there. From the
    // second frame on this writes past the cube that NAXIS3 declares; CFITSIO extends the
    // last HDU.
    // The frame's sum is taken as it is converted, not in a pass of its own.
    int status = file.sums.Replacing(ref, datatype, lFPixel, lFramePixels, nullptr);
    std::optional<std::uint32_t> frameSum;
    if (status == 0) {
        status = detail::WriteRun(store, m_pFits, datatype, lFPixel, lFramePixels, pData,
                                  file.scratch, fd, file.sums.On() ? &frameSum : nullptr);
    }
    if (status == 0) {
        status = file.sums.Added(ref, datatype, lFPixel, lFramePixels, pData,
                                 frameSum ? &*frameSum : nullptr);
    }
    // The time's row with the pixels, uncounted until the frame is.
    if (status == 0 && bTimes && !file.PutTimes(lStored)) {
        status = WRITE_ERROR;
    }
    if (status == 0) {
        status = store.HandOver(m_pFits, fd, &file.provenAt);
    }
    // With automatic syncs on, the pixels reach the disk before every count that takes them
    // in: the system may write the count's record back before pixels written earlier, and a
    // power cut then finds a frame counted whose pixels are not there. A due sync puts the
    // count itself there too, after it. (Off, nothing is promised at a power cut, and nothing
    // is paid.)
    const bool bAutoSync = file.iSyncFrames > 0 || file.dSyncSeconds > 0;
    if (status == 0 && bAutoSync && !detail::os::DataToDisk(fd)) {
        sSyncFault = std::strerror(errno);
        status = WRITE_ERROR;
    }
    const bool bCountTouched = status == 0;
    if (status == 0) {
        status = CountFrame(naxes[2], lCount);
    }
    if (status == 0 && bSyncDue) {
        // The folder once, for the entry of a file made or rebuilt tonight.
        if (!detail::os::DataToDisk(fd) ||
            (!file.bFolderSynced && !detail::os::SyncFolderOf(GetFilename()).empty())) {
            sSyncFault = std::strerror(errno);
            status = WRITE_ERROR;
        } else {
            file.bFolderSynced = true;
        }
    }
    if (status != 0) {
        UndoAppend(sMethod, status, naxes[2], lCount, lSizeBefore, bCountTouched, lTimeRowsWere,
                   sSyncFault);
    }
    file.bFirstFrameUnwritten = false;
    m_lFPixel = static_cast<long>(lFPixel + lFramePixels);
    m_iFrame = lCount;
    file.framesAppended = lCount;
    if (bSyncDue) {
        file.lUnsyncedFrames = 0;
        file.lastSync = file.dSyncSeconds > 0 ? now : std::chrono::steady_clock::now();
    } else {
        ++file.lUnsyncedFrames;
    }
}

void CStarPlate::SetAutoSync(int dFrames, double dSeconds) {
    if (m_pFits == nullptr) {
        ThrowException("SetAutoSync", detail::NO_FILE);
    }
    if (dFrames < 0 || !(dSeconds >= 0) || !std::isfinite(dSeconds)) {
        ThrowException("SetAutoSync", detail::BAD_AUTO_SYNC);
    }
    m_spFits->iSyncFrames = dFrames;
    m_spFits->dSyncSeconds = dSeconds;
    m_spFits->lUnsyncedFrames = 0;
    m_spFits->lastSync = std::chrono::steady_clock::now();
}

void CStarPlate::ReWrite3D(void* pData, int dImageNumber) {
    const std::string sMethod = "ReWrite3D";
    int bitpix = 0;
    long naxes[3] = {0, 0, 0};
    const int naxis = CubeGeometry(sMethod, bitpix, naxes);
    int status = 0;
    if (naxis != 3) {
        ThrowException(sMethod, NOT_A_CUBE);
    }
    if (pData == nullptr) {
        ThrowException(sMethod, detail::BAD_DATA);
    }
    // A frame outside the declared cube would be written where no reader looks.
    if (dImageNumber < 0 || dImageNumber >= naxes[2]) {
        ThrowException(sMethod, ImageNumberFault(naxes[2]));
    }

    const LONGLONG lFramePixels = static_cast<LONGLONG>(naxes[0]) * naxes[1];
    const LONGLONG lFirst = static_cast<LONGLONG>(dImageNumber) * lFramePixels + 1;
    const int datatype = detail::PixelDataType(bitpix);
    if (datatype == 0) {
        ThrowException(sMethod, detail::BAD_BPP);
    }
    RequireWritable(sMethod);
    if (detail::IsTiled(m_pFits)) {
        ThrowException(sMethod, detail::TILED_NO_REWRITE);
    }
    status = m_spFits->sums.Replacing(m_spFits->Ref(), datatype, lFirst, lFramePixels, pData);
    if (status == 0) {
        status = detail::WriteRun(m_spFits->Store(), m_pFits, datatype, lFirst, lFramePixels, pData,
                                  m_spFits->scratch, m_spFits->fd);
    }
    Acknowledge(sMethod, status);
    if (dImageNumber == 0 && m_spFits->bFirstFrameUnwritten) {
        // Frame 0 is whole in the file now, and only then does NAXIS3 stop saying otherwise.
        ffmcom(m_pFits, "NAXIS3", detail::AXIS3_COMMENT, &status);
        m_spFits->bHeaderChanged = true;
        if (status == 0) {
            status = detail::HandOverHeader(m_spFits->Store(), m_pFits, m_spFits->fd,
                                            &m_spFits->provenAt);
        }
        Acknowledge(sMethod, status);
        m_spFits->bFirstFrameUnwritten = false;
    }
}

void* CStarPlate::Read3D(int dImageNumber) {
    const std::string sMethod = "Read3D";
    DeleteBuffer();
    int bitpix = 0;
    long naxes[3] = {0, 0, 0};
    const int naxis = CubeGeometry(sMethod, bitpix, naxes);
    int status = 0;
    // Before the NAXIS check: a 2-D image reports 0 frames here.
    if (dImageNumber < 0 || static_cast<long>(dImageNumber) + 1 > naxes[2]) {
        ThrowException(sMethod, ImageNumberFault(naxes[2]));
    }
    if (naxis != 3) {
        ThrowException(sMethod, NOT_A_CUBE);
    }

    const LONGLONG lFramePixels = detail::PixelProduct(naxes[0], naxes[1]);
    const int datatype = detail::PixelDataType(bitpix);
    // The frame's first pixel, or -1 when it does not fit 64 bits, which no file holds.
    LONGLONG lFrameStart = -1;
    if (lFramePixels >= 0 &&
        __builtin_mul_overflow(static_cast<LONGLONG>(dImageNumber), lFramePixels, &lFrameStart)) {
        lFrameStart = -1;
    }
    if (datatype == 0) {
        ThrowException(sMethod, detail::BAD_BPP);
    }
    AllocateBuffer(sMethod, lFramePixels, bitpix,
                   datatype == TUSHORT ? detail::FAILED_ALLOC : detail::FAILED_ALLOC_FRAME32,
                   lFrameStart);
    const LONGLONG lFirst = static_cast<LONGLONG>(dImageNumber) * lFramePixels + 1;
    // A frame of one Rice tile is decoded by our own coder, at several times CFITSIO's speed.
    if (!detail::ReadTiledFrame(m_pFits, m_spFits->fd, dImageNumber, m_pDataBuffer, status)) {
        status = detail::ReadRun(m_spFits->Store(), m_pFits, datatype, lFirst, lFramePixels,
                                 m_pDataBuffer, m_spFits->fd, &m_spFits->readProof);
    }
    if (status != 0) {
        ThrowException(sMethod, status);
    }
    return m_pDataBuffer;
}

} // namespace velum
