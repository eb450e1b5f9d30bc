// SPDX-License-Identifier: MIT
// CStarPlate: cubes stored tile-compressed, one Rice-coded tile per frame.
#include "StarPlateDetail.h"
#include "compress/TiledCube.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace velum {

const int CStarPlate::COMPRESSION_NONE;
const int CStarPlate::COMPRESSION_RICE;

bool CStarPlate::AppendTiled(const std::string& sMethod, void* pData) {
    if (!detail::IsTiled(m_pFits)) {
        return false;
    }
    // The table is the last HDU: CFITSIO's HDUs after it would be written over.
    int hdu = 0;
    int hdus = 0;
    int status = 0;
    ffghdn(m_pFits, &hdu);
    if (ffthdu(m_pFits, &hdus, &status) != 0) {
        ThrowException(sMethod, status);
    }
    if (hdu < hdus) {
        ThrowException(sMethod, detail::NOT_LAST_HDU);
    }
    FitsHolder& file = *m_spFits;
    if (file.sums.On()) {
        ThrowException(sMethod, detail::TILED_CHECKSUMS);
    }
    const auto now = std::chrono::steady_clock::now();
    const bool bAutoSync = file.iSyncFrames > 0 || file.dSyncSeconds > 0;
    const bool bSyncDue =
        (file.iSyncFrames > 0 && file.lUnsyncedFrames + 1 >= file.iSyncFrames) ||
        (file.dSyncSeconds > 0 &&
         std::chrono::duration<double>(now - file.lastSync).count() >= file.dSyncSeconds);
    long lFrames = 0;
    std::string sRefusal = detail::AppendTile(m_pFits, file.fd, file.tiled, pData, bAutoSync,
                                              bSyncDue, lFrames, status);
    if (sRefusal == detail::TILED_NO_ROOM) {
        // Room for as many rows again as the table holds, at the least the reserve of a new
        // cube: the file is rebuilt beside itself, once.
        const long lHeld = GetNumberOfFrames();
        status = detail::RebuildTiled(m_pFits, file.fd, file.sKnownAs,
                                      std::max<LONGLONG>(detail::kTiledReserveRows, lHeld));
        file.provenAt.reset();
        file.Rebind();
        if (status != 0) {
            ThrowException(sMethod, status);
        }
        sRefusal = detail::AppendTile(m_pFits, file.fd, file.tiled, pData, bAutoSync, bSyncDue,
                                      lFrames, status);
    }
    if (!sRefusal.empty()) {
        ThrowException(sMethod, sRefusal);
    }
    if (status != 0) {
        ThrowException(sMethod, status);
    }
    if (bSyncDue) {
        // The folder once, for the entry of a file made or rebuilt tonight. (Its failure comes
        // after the frame was counted and synced.)
        if (!file.bFolderSynced && !detail::os::SyncFolderOf(GetFilename()).empty()) {
            ThrowException(sMethod, detail::SyncFault(std::strerror(errno)));
        }
        file.bFolderSynced = true;
        file.lUnsyncedFrames = 0;
        file.lastSync = now;
    } else {
        ++file.lUnsyncedFrames;
    }
    const long lFramePixels = GetCols() * GetRows();
    m_lFPixel = lFrames * lFramePixels + 1;
    m_iFrame = lFrames;
    file.framesAppended = lFrames;
    return true;
}

} // namespace velum
