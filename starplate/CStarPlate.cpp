// SPDX-License-Identifier: MIT
// CStarPlate: the file object, its queries and its error reporting.
#include "Compressed.h"
#include "FileChecks.h"
#include "PixelMemory.h"
#include "StarPlateDetail.h"
#include "platform/Platform.h"
#include "store/Beside.h"
#include "store/Durability.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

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

namespace {

// Why a file cannot be opened at all, before CFITSIO sees it, or empty. A FIFO's open waits for
// a writer, a device's read for its data, for ever: only a disk file is opened. CFITSIO's own
// names for the standard streams ("-", "stdin") stay theirs (sRoot empty).
std::string WhyNotOpenable(const std::string& sFilename, const std::string& sRoot, int dMode) {
    if (sRoot.empty()) {
        return std::string();
    }
    if (dMode != CStarPlate::READMODE && !detail::os::NameFault(sRoot).empty()) {
        return detail::NameFault(sFilename, detail::os::NameFault(sRoot));
    }
    if (detail::os::KindOf(sRoot, true) == detail::os::Kind::Other) {
        return detail::NotOpened(sRoot);
    }
    detail::RemoveStrays(sRoot);
    // CFITSIO would decompress the whole stream into memory first, sized by what the stream
    // claims: a cut one asks for gigabytes at once, a bomb takes them.
    if (detail::DecompressesBeyondItsHeaders(sRoot)) {
        return detail::NotDecompressed(sRoot);
    }
    return std::string();
}

} // namespace

void CStarPlate::RepairForWriting(const std::string& sCube, int fd) {
    const std::string sUntrue = detail::UntrueHeader(sCube);
    if (!sUntrue.empty()) {
        ThrowException("CStarPlate", sUntrue);
    }
    // A cube whose count covers more than its file holds is cut back to its last whole frame,
    // so that acquisition can go on with it; any other such file is refused.
    if (detail::PixelsEndPastTheFile(sCube) && !detail::CutToWholeFrames(sCube, fd)) {
        ThrowException("CStarPlate", END_OF_FILE);
    }
    // A cube whose writer died between a frame's pixels and its count ends in bytes that
    // readers take for a broken HDU: they go now, not at the first append.
    if (!detail::DropUncountedTailBeforeOpen(sCube)) {
        ThrowException("CStarPlate", WRITE_ERROR);
    }
    // A new cube's first frame that a dead writer left part written is not taken for one.
    detail::ClearUnwrittenFirstFrame(sCube, fd);
}

int CStarPlate::SettleOpened(FitsHolder& file) {
    int naxis = 0;
    int mode = READONLY;
    int hduType = IMAGE_HDU;
    int status = 0;
    ffflmd(file.pFits, &mode, &status);
    ffghdt(file.pFits, &hduType, &status);
    // A table opens too: its geometry queries and pixel calls report what CFITSIO says of it.
    if (status == 0 && hduType == IMAGE_HDU) {
        ffgidm(file.pFits, &naxis, &status);
    }
    // A tile-compressed cube keeps its count its own way (see AppendTiled).
    const bool bTiled = status == 0 && detail::IsTiled(file.pFits);
    if (bTiled && mode == READWRITE) {
        status = detail::TidyTiled(file.pFits, file.fd, file.tiled);
    }
    if (status == 0 && naxis == 3 && mode == READWRITE && !bTiled) {
        file.bFirstFrameUnwritten = detail::FirstFrameUnwritten(file.pFits);
        status = detail::DropUncountedTail(file.pFits, file.fd, true);
        if (status == 0) {
            status = detail::HandOver(file.pFits, file.fd);
        }
        // The frame times count the frames that are whole, no more, no fewer.
        long naxes[3] = {0, 0, 0};
        int bitpix = 0;
        if (status == 0 && ffgipr(file.pFits, 3, &bitpix, &naxis, naxes, &status) == 0) {
            detail::ReconcileTimes(file.fd, file.bFirstFrameUnwritten ? 0 : naxes[2]);
            detail::FindTimesTable(file.fd, file.times);
        }
    }
    if (status == 0 && mode == READWRITE && !bTiled) {
        status = file.sums.Adopt(file.Ref(), true);
    }
    if (status == 0 && mode == READWRITE) {
        file.untouched = detail::RememberUntouched(file.pFits, file.fd);
    }
    return status;
}

CStarPlate::CStarPlate(const char* pszFilename, int dMode)
    : m_pFits(nullptr), m_pHeader(nullptr), m_pDataBuffer(nullptr), m_lFPixel(0), m_iFrame(0),
      m_bAppendToStored(true) {
    detail::StartCfitsio();
    const std::string sFilename = detail::NameOf(pszFilename);
    if (sFilename.empty()) {
        ThrowException("CStarPlate", detail::BAD_FILE_NAME);
    }
    const std::string sRoot = detail::PlainFileOfName(sFilename);
    const std::string sRefused = WhyNotOpenable(sFilename, sRoot, dMode);
    if (!sRefused.empty()) {
        ThrowException("CStarPlate", sRefused);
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
        // The looks judge the cube, also where a table of frame times comes before it.
        RepairForWriting(detail::CubeNameOf(sFilename), holder->fd);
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
    // A plain name of a file with frame times lands on its cube, and of a file that holds its
    // image tile-compressed on that image.
    if (!detail::ParseName(sFilename).bMore &&
        ((status = detail::MoveToTimesCube(holder->pFits, holder->fd)) != 0 ||
         (status = detail::LandOnTiledImage(holder->pFits, holder->fd)) != 0)) {
        ThrowException("CStarPlate", status);
    }
    if ((status = SettleOpened(*holder)) != 0) {
        ThrowException("CStarPlate", status);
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
