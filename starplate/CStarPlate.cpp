// SPDX-License-Identifier: MIT
// CStarPlate: the file object, its queries and its error reporting.
#include "Compressed.h"
#include "PixelMemory.h"
#include "StarPlateDetail.h"
#include "platform/Platform.h"
#include "store/Beside.h"
#include "store/Durability.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velum {

const int CStarPlate::READMODE;
const int CStarPlate::READWRITEMODE;
const int CStarPlate::BPP16;
const int CStarPlate::BPP32;
const int CStarPlate::NAXES_COL;
const int CStarPlate::NAXES_ROW;
const int CStarPlate::NAXES_NOF;
const int CStarPlate::NAXES_SIZE;
const int CStarPlate::FITS_STRING_KEY;
const int CStarPlate::FITS_INTEGER_KEY;
const int CStarPlate::FITS_DOUBLE_KEY;
const int CStarPlate::FITS_LOGICAL_KEY;
const int CStarPlate::FITS_COMMENT_KEY;
const int CStarPlate::FITS_HISTORY_KEY;
const int CStarPlate::FITS_DATE_KEY;
const int CStarPlate::FITS_LONGLONG_KEY;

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

// Closing a read-write handle pads the data unit out to the size its header declares, so a
// cut file, or a header that declares a huge image, would be grown on disk by the close,
// up to exhausting the disk or CFITSIO's own offsets. A read-only look first tells whether
// the pixels end inside the file; only the fill after them, which writers sometimes leave
// out, may be missing. Files that this look cannot judge are left to the real open, so its
// own refusals keep their texts.
bool PixelsEndPastTheFile(const std::string& sFilename) {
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

// Counts and sizes that no image's header holds truly: CFITSIO takes PCOUNT and GCOUNT into the
// size of the data unit, and a read-write handle's close pads the file out to that size, or a
// later cut takes what lies beyond it. Only images are judged; empty when nothing lies.
std::string UntrueHeader(const std::string& sFilename) {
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
        unsigned long long bytes = width;
        bool bTooLarge = false;
        for (int i = 0; i < naxis && i < 9; ++i) {
            bTooLarge =
                bTooLarge || naxes[i] < 0 ||
                __builtin_mul_overflow(bytes, static_cast<unsigned long long>(naxes[i]), &bytes);
        }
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
        if (sFault.empty() && (bTooLarge || bytes > static_cast<unsigned long long>(
                                                        std::numeric_limits<LONGLONG>::max()))) {
            sFault = detail::UntrueSize(sFilename);
        }
    }
    int closeStatus = 0;
    ffclos(pFits, &closeStatus);
    return sFault;
}

// nothrow: a failed allocation must come back as null also where the allocator would rather
// end the process (a sanitizer's allocator, for one). The deleter keeps the element type.
template <typename T> std::shared_ptr<void> NewPixels(std::size_t count) {
    T* p = new (std::nothrow) T[count];
    if (p == nullptr) {
        return nullptr;
    }
    return std::shared_ptr<void>(p, [](void* q) { delete[] static_cast<T*>(q); });
}

} // namespace

void detail::StartCfitsio() {
    // CFITSIO sets up its driver table at its first use without a lock, so first objects made
    // on several threads at once race there; a function-local static runs the set-up once,
    // and every later caller sees it done.
    static const int iStarted = fits_init_cfitsio();
    (void)iStarted;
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

namespace {

// The files that objects of this process have open for writing, by the plain name CFITSIO
// matches open handles by, by the file that name reached, and by the path it stood for: a file
// not made yet, or just put in its name's place, has no known file to be told by.
struct WriterClaim {
    std::string sName;
    detail::os::FileId id;
    std::string sPath;
};
std::vector<WriterClaim> g_claims;

std::string PathOf(const std::string& sName) {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(sName, error);
    return error ? std::string() : path.lexically_normal().string();
}

// Held for a few comparisons at an open or a close. (No std::mutex: on Windows it would bring
// in a second definition of the threads library that CFITSIO's DLL already exports.)
class ClaimsLock {
public:
    ClaimsLock() {
        while (s_busy.test_and_set(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    ClaimsLock(const ClaimsLock&) = delete;
    ClaimsLock& operator=(const ClaimsLock&) = delete;
    ~ClaimsLock() { s_busy.clear(std::memory_order_release); }

private:
    static std::atomic_flag s_busy;
};
std::atomic_flag ClaimsLock::s_busy = ATOMIC_FLAG_INIT;

bool ClaimedLocked(const std::string& sName, const detail::os::FileId& id,
                   const std::string& sPath) {
    return std::any_of(g_claims.begin(), g_claims.end(), [&](const WriterClaim& claim) {
        return claim.sName == sName || detail::os::SameFile(claim.id, id) ||
               (!sPath.empty() && claim.sPath == sPath);
    });
}

} // namespace

std::string CStarPlate::FitsHolder::Attach(int fdOpened) {
    const std::string sFile = detail::PlainFileOf(pFits);
    if (fdOpened >= 0 && !sFile.empty() &&
        detail::os::SameFile(detail::os::IdOf(fdOpened), detail::os::IdOfName(sFile))) {
        fd = fdOpened;
    } else {
        detail::os::Close(fdOpened);
        fdLocked = -1;
        fd = detail::OpenDescriptor(pFits);
    }
    return Claim();
}

namespace {

void DropClaimLocked(const std::string& sClaimed) {
    const auto it = std::find_if(g_claims.begin(), g_claims.end(),
                                 [&](const WriterClaim& claim) { return claim.sName == sClaimed; });
    if (it != g_claims.end()) {
        g_claims.erase(it);
    }
}

} // namespace

std::string CStarPlate::FitsHolder::Claim() {
    int mode = READONLY;
    int status = 0;
    const std::string sFile = ffflmd(pFits, &mode, &status) == 0 && mode == READWRITE
                                  ? detail::PlainFileOf(pFits)
                                  : std::string();
    if (sFile.empty()) {
        Release();
        return std::string();
    }
    const detail::os::FileId id = detail::os::IdOf(fd);
    const std::string sPath = PathOf(sFile);
    // A claim that Reserve took goes in the same step: no other claimant comes between.
    const ClaimsLock lock;
    if (!sClaimed.empty()) {
        DropClaimLocked(sClaimed);
        sClaimed.clear();
    }
    if (ClaimedLocked(sFile, id, sPath)) {
        return detail::SecondWriter(sFile);
    }
    if (fd >= 0 && fd != fdLocked) {
        if (!detail::os::LockForWriting(fd)) {
            return detail::OtherProcessWriter(sFile);
        }
        fdLocked = fd;
    }
    g_claims.push_back({sFile, id, sPath});
    sClaimed = sFile;
    return std::string();
}

std::string CStarPlate::FitsHolder::Reserve(const std::string& sName) {
    Release();
    const std::string sFile = detail::PlainFileOfName(sName);
    if (sFile.empty()) {
        return std::string();
    }
    const detail::os::FileId id = detail::os::IdOfName(sFile);
    const std::string sPath = PathOf(sFile);
    const ClaimsLock lock;
    if (ClaimedLocked(sFile, id, sPath)) {
        return detail::SecondWriter(sFile);
    }
    g_claims.push_back({sFile, id, sPath});
    sClaimed = sFile;
    return std::string();
}

void CStarPlate::FitsHolder::Rebind() {
    const detail::os::FileId id = detail::os::IdOf(fd);
    const ClaimsLock lock;
    for (WriterClaim& claim : g_claims) {
        if (!sClaimed.empty() && claim.sName == sClaimed) {
            // The rename's own flush of the folder may have failed without a word.
            bFolderSynced = bFolderSynced && detail::os::SameFile(claim.id, id);
            claim.id = id;
        }
    }
}

void CStarPlate::FitsHolder::Release() {
    if (sClaimed.empty()) {
        return;
    }
    const ClaimsLock lock;
    DropClaimLocked(sClaimed);
    sClaimed.clear();
}

CStarPlate::CStarPlate(const char* pszFilename, int dMode)
    : m_pFits(nullptr), m_pHeader(nullptr), m_pDataBuffer(nullptr), m_lFPixel(0), m_iFrame(0),
      m_bAppendToStored(true) {
    detail::StartCfitsio();
    const std::string sFilename = detail::NameOf(pszFilename);
    if (sFilename.empty()) {
        ThrowException("CStarPlate", detail::BAD_FILE_NAME);
    }

    // A FIFO's open waits for a writer, a device's read for its data, for ever: only a disk
    // file is opened. CFITSIO's own names for the standard streams ("-", "stdin") stay theirs.
    const std::string sRoot = detail::PlainFileOfName(sFilename);
    if (dMode != READMODE && !sRoot.empty() && !detail::os::NameFault(sRoot).empty()) {
        ThrowException("CStarPlate", detail::NameFault(sFilename, detail::os::NameFault(sRoot)));
    }
    if (!sRoot.empty()) {
        if (detail::os::KindOf(sRoot, true) == detail::os::Kind::Other) {
            ThrowException("CStarPlate", detail::NotOpened(sRoot));
        }
        detail::RemoveStrays(sRoot);
        // CFITSIO would decompress the whole stream into memory first, sized by what the
        // stream claims: a cut one asks for gigabytes at once, a bomb takes them.
        if (detail::DecompressesBeyondItsHeaders(sRoot)) {
            ThrowException("CStarPlate", detail::NotDecompressed(sRoot));
        }
    }
    auto holder = std::make_shared<FitsHolder>();
    if (dMode != READMODE) {
        // Before CFITSIO's open, which would share the other writer's handle; taken at once,
        // so that a writer or creator of the name on another thread waits for this one.
        const std::string sConflict = holder->Reserve(sFilename);
        if (!sConflict.empty()) {
            ThrowException("CStarPlate", sConflict);
        }
        // And before anything below changes the file: a writer of another process would
        // write over what this one appends, and its frame in flight looks like a dead one's.
        if (!sRoot.empty()) {
            holder->fd = detail::os::Open(sRoot, true);
            if (holder->fd >= 0 && !detail::os::LockForWriting(holder->fd)) {
                ThrowException("CStarPlate", detail::OtherProcessWriter(sRoot));
            }
            holder->fdLocked = holder->fd;
        }
    }
    // The looks below judge the cube, also where a table of frame times comes before it.
    const std::string sCube = dMode != READMODE ? detail::CubeNameOf(sFilename) : sFilename;
    if (dMode != READMODE) {
        const std::string sUntrue = UntrueHeader(sCube);
        if (!sUntrue.empty()) {
            ThrowException("CStarPlate", sUntrue);
        }
    }
    // A cube whose count covers more than its file holds is cut back to its last whole frame,
    // so that acquisition can go on with it; any other such file is refused.
    if (dMode != READMODE && PixelsEndPastTheFile(sCube) &&
        !detail::CutToWholeFrames(sCube, holder->fd)) {
        ThrowException("CStarPlate", END_OF_FILE);
    }
    if (dMode != READMODE) {
        // A cube whose writer died between a frame's pixels and its count ends in bytes that
        // readers take for a broken HDU: they go now, not at the first append.
        if (!detail::DropUncountedTailBeforeOpen(sCube)) {
            ThrowException("CStarPlate", WRITE_ERROR);
        }
        // A new cube's first frame that a dead writer left part written is not taken for one.
        detail::ClearUnwrittenFirstFrame(sCube, holder->fd);
    }
    int status = 0;
    if (ffopen(&holder->pFits, sFilename.c_str(), dMode, &status) != 0) {
        holder->pFits = nullptr;
        ThrowException(
            "CStarPlate",
            detail::WithReason(
                status, sRoot.empty() ? std::string()
                                      : detail::os::WhyNotOpened(sRoot, dMode != READMODE, false)));
    }
    if (dMode != READMODE) {
        // A section, a filter or a copy in memory takes writes that never reach the file.
        char szType[FLEN_FILENAME] = {0};
        ffurlt(holder->pFits, szType, &status);
        if (status != 0 || std::strcmp(szType, "file://") != 0) {
            ThrowException("CStarPlate", detail::NotWritable(sFilename));
        }
    }
    const int fdLocked = holder->fd;
    holder->fd = -1;
    const std::string sConflict = holder->Attach(fdLocked);
    if (!sConflict.empty()) {
        ThrowException("CStarPlate", sConflict);
    }
    // A plain name of a file with frame times lands on its cube.
    if (!detail::ParseName(sFilename).bMore &&
        (status = detail::MoveToTimesCube(holder->pFits, holder->fd)) != 0) {
        ThrowException("CStarPlate", status);
    }
    int naxis = 0;
    int mode = READONLY;
    int hduType = IMAGE_HDU;
    ffflmd(holder->pFits, &mode, &status);
    ffghdt(holder->pFits, &hduType, &status);
    // A table opens too: its geometry queries and pixel calls report what CFITSIO says of it.
    if (status == 0 && hduType == IMAGE_HDU) {
        ffgidm(holder->pFits, &naxis, &status);
    }
    if (status == 0 && naxis == 3 && mode == READWRITE) {
        holder->bFirstFrameUnwritten = detail::FirstFrameUnwritten(holder->pFits);
        status = detail::DropUncountedTail(holder->pFits, holder->fd, true);
        if (status == 0) {
            status = detail::HandOver(holder->pFits, holder->fd);
        }
        // The frame times count the frames that are whole, no more, no fewer.
        long naxes[3] = {0, 0, 0};
        int bitpix = 0;
        if (status == 0 && ffgipr(holder->pFits, 3, &bitpix, &naxis, naxes, &status) == 0) {
            detail::ReconcileTimes(holder->fd, holder->bFirstFrameUnwritten ? 0 : naxes[2]);
            detail::FindTimesTable(holder->fd, holder->times);
        }
    }
    if (status == 0 && mode == READWRITE) {
        status = holder->sums.Adopt(holder->Ref(), true);
    }
    if (status != 0) {
        ThrowException("CStarPlate", status);
    }
    if (mode == READWRITE) {
        holder->untouched = detail::RememberUntouched(holder->pFits, holder->fd);
    }
    m_spFits = std::move(holder);
    m_pFits = m_spFits->pFits;
}

CStarPlate::~CStarPlate() {
    m_spHeader.reset();
    m_pHeader = nullptr;
    DeleteBuffer();
    m_spFits.reset();
    m_pFits = nullptr;
    m_lFPixel = 0;
    m_iFrame = 0;
}

CStarPlate& CStarPlate::operator=(const CStarPlate& rSource) {
    if (this == &rSource) {
        return *this;
    }
    // The target's previous file, header and buffer go with its last holder.
    m_spFits = rSource.m_spFits;
    m_spHeader = rSource.m_spHeader;
    m_spDataBuffer = rSource.m_spDataBuffer;
    m_pFits = rSource.m_pFits;
    m_pHeader = rSource.m_pHeader;
    m_pDataBuffer = rSource.m_pDataBuffer;
    m_lFPixel = rSource.m_lFPixel;
    m_iFrame = rSource.m_iFrame;
    m_bAppendToStored = rSource.m_bAppendToStored;
    return *this;
}

void CStarPlate::ReOpen() {
    const std::string sFilename = GetFilename();

    // A handle that another object still shares stays open for that object.
    std::shared_ptr<FitsHolder> old = std::move(m_spFits);
    m_pFits = nullptr;
    int status = 0;
    if (old.use_count() == 1) {
        fitsfile* pOld = old->pFits;
        old->pFits = nullptr;
        ffclos(pOld, &status);
    }
    old.reset();
    if (status != 0) {
        ThrowException("ReOpen", status);
    }

    auto holder = std::make_shared<FitsHolder>();
    if (ffopen(&holder->pFits, sFilename.c_str(), READONLY, &status) != 0) {
        holder->pFits = nullptr;
        const std::string sRoot = detail::PlainFileOfName(sFilename);
        ThrowException("ReOpen",
                       detail::WithReason(
                           status, sRoot.empty() ? std::string()
                                                 : detail::os::WhyNotOpened(sRoot, false, false)));
    }
    holder->Attach();
    if (!detail::ParseName(sFilename).bMore &&
        (status = detail::MoveToTimesCube(holder->pFits, holder->fd)) != 0) {
        ThrowException("ReOpen", status);
    }
    m_spFits = std::move(holder);
    m_pFits = m_spFits->pFits;
}

void CStarPlate::Sync() {
    if (m_pFits == nullptr) {
        ThrowException("Sync", detail::NO_FILE);
    }
    int status = detail::HandOver(m_pFits, m_spFits->fd);
    if (status != 0) {
        ThrowException("Sync", status);
    }
    // What was only read needs no stable storage.
    int mode = READONLY;
    if (ffflmd(m_pFits, &mode, &status) != 0 || mode != READWRITE) {
        return;
    }
    const std::string sReason = detail::SyncFile(m_spFits->fd, detail::PlainFileOf(m_pFits));
    if (!sReason.empty()) {
        ThrowException("Sync", detail::SyncFault(sReason));
    }
}

// NOLINTNEXTLINE(readability-const-return-type): the interface returns it so.
const std::string CStarPlate::GetFilename() {
    if (m_pFits == nullptr) {
        ThrowException("GetFilename", detail::NO_FILE);
    }
    if (!m_spFits->sKnownAs.empty()) {
        return m_spFits->sKnownAs;
    }
    char szName[FLEN_FILENAME] = {0};
    int status = 0;
    if (ffflnm(m_pFits, szName, &status) != 0) {
        ThrowException("GetFilename", status);
    }
    return std::string(szName);
}

fitsfile* CStarPlate::GetBaseFile() {
    // The client may write through it.
    if (m_spFits) {
        m_spFits->bMayHaveWritten = true;
    }
    return m_pFits;
}

void CStarPlate::GetParameters(long* plNaxes, int* pdNaxis, int* pdBitpix) {
    if (m_pFits == nullptr) {
        ThrowException("GetParameters", detail::NO_FILE_PARAMETERS);
    }
    int bitpix = 0;
    int naxis = 0;
    long naxes[NAXES_SIZE] = {0, 0, 0};
    int status = 0;
    if (ffgipr(m_pFits, NAXES_SIZE, &bitpix, &naxis, naxes, &status) != 0) {
        ThrowException("GetParameters", status);
    }
    if (plNaxes != nullptr) {
        plNaxes[NAXES_COL] = naxes[NAXES_COL];
        plNaxes[NAXES_ROW] = naxes[NAXES_ROW];
        plNaxes[NAXES_NOF] = naxes[NAXES_NOF];
    }
    if (pdNaxis != nullptr) {
        *pdNaxis = naxis;
    }
    if (pdBitpix != nullptr) {
        *pdBitpix = bitpix;
    }
}

long CStarPlate::GetCols() {
    long naxes[NAXES_SIZE];
    GetParameters(naxes);
    return naxes[NAXES_COL];
}

long CStarPlate::GetRows() {
    long naxes[NAXES_SIZE];
    GetParameters(naxes);
    return naxes[NAXES_ROW];
}

long CStarPlate::GetNumberOfFrames() {
    long naxes[NAXES_SIZE];
    GetParameters(naxes);
    return naxes[NAXES_NOF];
}

int CStarPlate::GetNAxis() {
    int naxis = 0;
    GetParameters(nullptr, &naxis);
    return naxis;
}

int CStarPlate::GetBpp() {
    int bitpix = 0;
    GetParameters(nullptr, nullptr, &bitpix);
    return bitpix;
}

void CStarPlate::DeleteBuffer() {
    // The buffer's release function knows its element type, so no file query is
    // needed and the buffer goes even when no file is open.
    m_spDataBuffer.reset();
    m_pDataBuffer = nullptr;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the interface passes them by value.
void CStarPlate::ThrowException(std::string sMethod, std::string sMsg) {
    if (m_spFits) {
        m_spFits->sums.Abort();
    }
    std::string sText = "( CStarPlate::";
    sText += sMethod.empty() ? std::string("???") : sMethod;
    sText += "() ): ";
    sText += sMsg;
    throw std::runtime_error(sText);
}

void CStarPlate::ThrowException(std::string sMethod, int dFitsStatus) {
    char szStatus[FLEN_STATUS] = {0};
    ffgerr(dFitsStatus, szStatus);
    ThrowException(std::move(sMethod), std::string(szStatus));
}

void CStarPlate::ImagePreamble(const std::string& sMethod, int& dBitpix, long& lCols, long& lRows) {
    if (m_pFits == nullptr) {
        ThrowException(sMethod, detail::NO_FILE);
    }
    int naxis = 0;
    long naxes[2] = {0, 0};
    int status = 0;
    dBitpix = 0;
    if (ffgipr(m_pFits, 2, &dBitpix, &naxis, naxes, &status) != 0) {
        ThrowException(sMethod, status);
    }
    if (naxis != 2) {
        ThrowException(sMethod, detail::NOT_SINGLE_IMAGE);
    }
    lCols = naxes[0];
    lRows = naxes[1];
}

void CStarPlate::RequireWritable(const std::string& sMethod) {
    m_spFits->bMayHaveWritten = true;
    int mode = READONLY;
    int status = 0;
    if (ffflmd(m_pFits, &mode, &status) != 0) {
        ThrowException(sMethod, status);
    }
    if (mode != READWRITE) {
        ThrowException(sMethod, READONLY_FILE);
    }
}

void CStarPlate::Acknowledge(const std::string& sMethod, int dStatus) {
    if (dStatus == 0) {
        dStatus = m_spFits->sums.Seal(m_spFits->Ref());
    }
    if (dStatus == 0) {
        dStatus = m_spFits->Store().HandOver(m_pFits, m_spFits->fd, &m_spFits->provenAt);
    }
    if (dStatus != 0) {
        m_spFits->Store().ForgetUnwritten(m_pFits, m_spFits->fd);
        // What the call placed before it failed stays, under sums that tell it.
        m_spFits->sums.Recover(m_spFits->Ref());
        ThrowException(sMethod, dStatus);
    }
    m_spFits->sums.Finish();
}

void* CStarPlate::AllocateBuffer(const std::string& sMethod, LONGLONG lCount, int dBitpix,
                                 const std::string& sFailMsg, LONGLONG lFirstPixel) {
    DeleteBuffer();
    const bool b16 = detail::ReadDataType(dBitpix) == TUSHORT;
    const std::size_t elem = b16 ? sizeof(unsigned short) : sizeof(unsigned int);
    // A byte count that cannot be represented fails the allocation; it never comes
    // out short.
    if (lCount < 0 ||
        static_cast<unsigned long long>(lCount) >
            static_cast<unsigned long long>(std::numeric_limits<std::ptrdiff_t>::max()) / elem) {
        ThrowException(sMethod, sFailMsg);
    }
    // A header may declare far more pixels than its file holds; CFITSIO would fail only
    // after the buffer had been taken, and touched in part.
    if (detail::ReadsPastTheFile(m_spFits->Store(), m_pFits, m_spFits->fd, lFirstPixel, lCount,
                                 &m_spFits->readProof)) {
        ThrowException(sMethod, END_OF_FILE);
    }
    const auto count = static_cast<std::size_t>(lCount);
    try {
        m_spDataBuffer = b16 ? NewPixels<unsigned short>(count) : NewPixels<unsigned int>(count);
    } catch (const std::bad_alloc&) {
        // The control block; the shared_ptr constructor has released the array.
    }
    if (!m_spDataBuffer) {
        ThrowException(sMethod, sFailMsg);
    }
    m_pDataBuffer = m_spDataBuffer.get();
    detail::AdviseLargeBuffer(m_pDataBuffer, count * elem);
    return m_pDataBuffer;
}

} // namespace velum
