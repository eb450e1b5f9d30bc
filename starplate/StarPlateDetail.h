// SPDX-License-Identifier: MIT
// Internal pieces shared by the CStarPlate source files; never installed.
#pragma once

#include "ErrorTexts.h"
#include "compress/TiledCube.h"
#include "platform/Platform.h"
#include "store/Checksums.h"
#include "store/DirectPixels.h"
#include "store/Durability.h"
#include "store/FileStore.h"
#include "store/FrameTimes.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <velum/CStarPlate.h>

namespace velum {

// Owns one CFITSIO handle; the last object that shares it closes it.
struct CStarPlate::FitsHolder {
    fitsfile* pFits = nullptr;
    // Our descriptor on the file CFITSIO holds: the direct writes go through it and the size
    // proofs read it. Opened once, right after CFITSIO's handle, never again by name.
    int fd = -1;
    // Where the writes convert the caller's pixels.
    detail::Scratch scratch;
    // CFITSIO's stream position when the file's size was last proven (see HandOver).
    std::optional<LONGLONG> provenAt;
    // Keywords written since the header was last re-read.
    bool bHeaderChanged = false;
    // Where NAXIS3's record was last found: each frame's count is written there.
    int iCountAt = 0;
    // NAXIS3 still says that the cube's first frame was never written (FIRST_FRAME_UNWRITTEN).
    bool bFirstFrameUnwritten = false;
    // The frames that the cube holds after the last append through this handle, by whichever
    // object sharing it: the next append of each goes after them.
    std::optional<long> framesAppended;
    // The plain file that this handle writes, while it holds the process's claim on it.
    std::string sClaimed;
    // The descriptor that holds the file's lock against other processes' writers.
    int fdLocked = -1;
    // The file's name where CFITSIO knows the handle by the hidden one it was built under
    // (CFITSIO opens no name read-write that a reader of this process has open); else empty.
    std::string sKnownAs;
    // CHECKSUM and DATASUM, kept true while switched on.
    detail::ChecksumKeeper sums;
    // What the close would rewrite of a file opened for writing, put back while no writing
    // call (nor a client with the raw handle) may have written.
    detail::UntouchedEnd untouched;
    bool bMayHaveWritten = false;
    // Appends to a tile-compressed cube.
    detail::TiledAppender tiled;

    // What the reads of a read-only handle proved on the public road (FileStore.h).
    detail::ReadProof readProof;
    // CFITSIO's picture of the handle as last proven: a writing call proves it once, not at
    // each of its steps.
    detail::ProvenPicture proven;
    // The way to the file for this call: through CFITSIO's internals while the handle's picture
    // is proven, through its public calls otherwise.
    const detail::FileStore& Store() { return detail::StoreFor(pFits, proven); }
    // What the checksum keeper reaches the file through.
    detail::FileRef Ref() { return {pFits, fd, &provenAt, &Store()}; }

    // Write3D's own syncs (SetAutoSync): every so many frames or seconds, 0 for never.
    int iSyncFrames = 0;
    double dSyncSeconds = 0;
    long lUnsyncedFrames = 0;
    std::chrono::steady_clock::time_point lastSync = std::chrono::steady_clock::now();
    bool bFolderSynced = false;

    // The table of each frame's time, where the file keeps one (FrameTimes.h), and the time of
    // the frame that Write3D appends now (unknown unless the caller gave one).
    detail::TimesTable times;
    detail::TimeRow pendingTime{std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::quiet_NaN()};
    /// Room for row lRow: when the heap is used up, the file is rebuilt beside itself with as
    /// much room again. Returns the CFITSIO status.
    int TimeRoomFor(LONGLONG lRow);
    /// The pending time in row lRow (rows between the counted ones and it: unknown).
    bool PutTimes(LONGLONG lRow) const;

    FitsHolder() = default;
    FitsHolder(const FitsHolder&) = delete;
    FitsHolder& operator=(const FitsHolder&) = delete;
    ~FitsHolder() {
        if (pFits != nullptr) {
            int status = 0;
            ffclos(pFits, &status);
            if (!bMayHaveWritten) {
                detail::PutBackUntouched(fd, untouched);
            }
        }
        detail::os::Close(fd);
        Release();
    }
    /// Opens the descriptor (or takes fdOpened, opened on the same file before CFITSIO's open),
    /// and for a writable handle claims its file for this holder alone: CFITSIO would share its
    /// handle with a second writer of the same name, whose frames would then land where the
    /// first one's go, and a writer of another process would write over them. Empty, or why
    /// the file is refused.
    std::string Attach(int fdOpened = -1);
    /// The claim alone, for a handle whose file now answers to another name.
    std::string Claim();
    /// Claims sName (as CFITSIO's open reads it) before any handle on it exists, in the same
    /// step as the look for another claim: of several creators or writers of one name on
    /// several threads, one goes on. Empty, or why the name is refused.
    std::string Reserve(const std::string& sName);
    /// The claim that Reserve took now stands for the file the handle holds; a file rebuilt
    /// beside its name has its folder flushed again at the next automatic sync.
    void Rebind();
    void Release();
};

namespace detail {

/// The caller's file name; a null name is the empty one, which every open refuses.
inline std::string NameOf(const char* pszFilename) {
    return pszFilename != nullptr ? std::string(pszFilename) : std::string();
}

/// Makes CFITSIO's first-use set-up, once in the process; every constructor calls it first.
void StartCfitsio();

/// True when pFits is open read-only and lCount pixels of its current HDU from lFirst
/// (counted from 0) end past the end of the file (its size through fd where there is one, or
/// what pProof covers): a reader must not allocate for them.
bool ReadsPastTheFile(const FileStore& store, fitsfile* pFits, int fd, LONGLONG lFirst,
                      LONGLONG lCount, const ReadProof* pProof = nullptr);

/// A keyword name that CFITSIO's look-up takes as itself: printable ASCII and none of the
/// characters it reads as a pattern (some patterns never end its search, and a name outside
/// printable ASCII matched another record, PCOUNT among them).
inline bool PlainKeyName(const char* pszKey) {
    if (std::strpbrk(pszKey, "*?#") != nullptr) {
        return false;
    }
    for (const char* p = pszKey; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) > 0x7E) {
            return false;
        }
    }
    return true;
}

/// The CFITSIO type of the pixels that the frame and rectangle operations move for a BITPIX,
/// or 0 for one they refuse.
inline int PixelDataType(int dBitpix) {
    return dBitpix == CStarPlate::BPP16 ? TUSHORT : dBitpix == CStarPlate::BPP32 ? TUINT : 0;
}

/// The CFITSIO type of the pixels that Read hands out, and so of the buffers: Read takes every
/// BITPIX, 16 as unsigned 16-bit pixels and every other as unsigned 32-bit ones.
inline int ReadDataType(int dBitpix) {
    return dBitpix == CStarPlate::BPP16 ? TUSHORT : TUINT;
}

/// lA x lB in 64 bits (a long has 32 on Windows), or -1 when a factor is negative or the
/// product overflows. The buffer allocations refuse -1, so such a header fails there.
inline LONGLONG PixelProduct(LONGLONG lA, LONGLONG lB) {
    LONGLONG product = 0;
    if (lA < 0 || lB < 0 || __builtin_mul_overflow(lA, lB, &product)) {
        return -1;
    }
    return product;
}

} // namespace detail
} // namespace velum
