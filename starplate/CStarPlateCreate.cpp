// SPDX-License-Identifier: MIT
// CStarPlate: creating a file, new or copied, in the place of whatever had its name.
#include "StarPlateDetail.h"
#include "platform/Platform.h"
#include "store/Beside.h"
#include "store/Durability.h"

#include <string>

namespace velum {

namespace {

// The blank space a created header keeps: clients add keywords after the pixels, and a
// keyword that no longer fits makes the header grow, which rewrites the whole file.
constexpr int HEADER_RESERVE_RECORDS = 100;

// True when sName, not followed if it is a link (a link is replaced, not what it points to),
// is the file that a source reads: through its descriptor, or the file part of its name where
// it has none (a compressed file read from memory).
bool IsSourceFile(fitsfile* pFits, int fd, const std::string& sName) {
    if (fd >= 0) {
        return detail::os::IsSameFile(fd, sName);
    }
    char szName[FLEN_FILENAME] = {0};
    int status = 0;
    const detail::ParsedName parsed =
        ffflnm(pFits, szName, &status) == 0 ? detail::ParseName(szName) : detail::ParsedName{};
    const int fdSource = parsed.bParsed ? detail::os::Open(parsed.sFile, false) : -1;
    const bool bSame = fdSource >= 0 && detail::os::IsSameFile(fdSource, sName);
    detail::os::Close(fdSource);
    return bSame;
}

// Why sName cannot take a new file, or empty; kind is what it names now. A link is replaced,
// never what it points to; a device, FIFO, folder or socket is refused before anything is
// touched; a copy would take its source's place before it had read a pixel of it.
std::string WhyNotReplaced(const std::string& sName, fitsfile* pSource, int fdSource,
                           detail::os::Kind& kind) {
    if (!detail::IsPlainFileName(sName)) {
        return detail::NotCreatedSyntax(sName);
    }
    const std::string sNameFault = detail::os::NameFault(sName);
    if (!sNameFault.empty()) {
        return detail::NameFault(sName, sNameFault);
    }
    kind = detail::os::KindOf(sName, false);
    if (kind == detail::os::Kind::Other || kind == detail::os::Kind::Folder) {
        return detail::NotReplaced(sName);
    }
    if (pSource != nullptr && IsSourceFile(pSource, fdSource, sName)) {
        return detail::CopyOntoItself(sName);
    }
    return std::string();
}

// The file that has the name now, locked against writers of other processes. The lock stays
// taken until the new file has the name, so that no writer starts on the old one meanwhile
// (where an open file can be renamed over).
struct OldFile {
    int fd = -1;
    OldFile() = default;
    OldFile(const OldFile&) = delete;
    OldFile& operator=(const OldFile&) = delete;
    ~OldFile() { detail::os::Close(fd); }

    // False when another process writes it.
    bool Lock(const std::string& sName) {
        if (detail::os::KindOf(sName, true) != detail::os::Kind::Regular) {
            return true;
        }
        // Writable where it can be: an NFS client takes an exclusive lock only on a file
        // opened for writing.
        fd = detail::os::Open(sName, true);
        if (fd < 0) {
            fd = detail::os::Open(sName, false);
        }
        if (fd >= 0 && !detail::os::LockForWriting(fd)) {
            return false;
        }
        if (!detail::os::kRenamesOpenFiles) {
            detail::os::Close(fd);
            fd = -1;
        }
        return true;
    }
};

// The new file under a name of its own beside sName (sTemp). CFITSIO makes it, so that its
// handle is a creator's; the builder's claim on it is ours. False with a CFITSIO status, and
// sReason where the folder refused it.
bool MakeBeside(const std::string& sName, fitsfile*& pFits, int& fd, std::string& sTemp,
                int& dStatus, std::string& sReason) {
    struct Making {
        fitsfile*& pFits;
        int& fd;
        std::string& sReason;
    } making{pFits, fd, sReason};
    const detail::MakeFn fnMake = [](const std::string& sPath, void* pContext, int& status) {
        Making& into = *static_cast<Making*>(pContext);
        if (ffdkinit(&into.pFits, sPath.c_str(), &status) != 0) {
            into.pFits = nullptr;
            // A folder that does not exist, or one without room or rights; else the name was
            // taken meanwhile.
            if (detail::os::KindOf(sPath, false) != detail::os::Kind::Missing) {
                status = 0;
            } else {
                into.sReason = detail::os::WhyNotOpened(sPath, true, true);
            }
            return -1;
        }
        into.fd = detail::OpenDescriptor(into.pFits);
        if (!detail::ClaimBuilt(into.fd, sPath)) {
            // Another process's cleaner took it for a stray and removed it.
            detail::os::Close(into.fd);
            into.fd = -1;
            int closeStatus = 0;
            ffclos(into.pFits, &closeStatus);
            into.pFits = nullptr;
            return -1;
        }
        return into.fd;
    };
    return detail::CreateBeside(sName, sTemp, dStatus, fnMake, &making) >= 0;
}

// The new file's header: the source's copied whole, or an image of dNaxis axes plNaxes with its
// blank reserve (and, with times, the empty primary HDU and their table before it, see
// FrameTimes.h). The re-read writes END and blanks the reserve, so that the header on disk is
// whole. A cube's frame 0 counts from the start; its NAXIS3 says so until a Write3D has
// written that frame whole, in a copy too. A CFITSIO status.
int WriteHeader(fitsfile* pFits, fitsfile* pSource, int dBitsPerPixel, int dNaxis, long* plNaxes,
                int dTimeRows) {
    int status = 0;
    if (pSource != nullptr) {
        if (ffcphd(pSource, pFits, &status) == 0) {
            ffrdef(pFits, &status);
        }
        return status;
    }
    if (dTimeRows > 0) {
        status = detail::CreateTimesTable(pFits, dTimeRows, detail::TodayMjd());
    }
    if (status == 0 &&
        ffcrim(pFits, dBitsPerPixel == CStarPlate::BPP16 ? USHORT_IMG : ULONG_IMG, dNaxis, plNaxes,
               &status) == 0 &&
        (dNaxis != 3 || ffmcom(pFits, "NAXIS3", detail::FIRST_FRAME_UNWRITTEN, &status) == 0) &&
        ffhdef(pFits, HEADER_RESERVE_RECORDS, &status) == 0) {
        ffrdef(pFits, &status);
    }
    return status;
}

// The last pixel of a new image or of a cube's first frame, as stored zero bytes, makes it
// whole (a file that a kill leaves before its pixels still opens for writing): the system
// fills what lies before it with zeros, taking no room where it can. A CFITSIO status.
int WriteLastPixel(fitsfile* pFits, int fd, int dBitsPerPixel, const long* plNaxes) {
    unsigned short usZero = 32768U;
    unsigned int uiZero = 2147483648U;
    const bool b16 = dBitsPerPixel == CStarPlate::BPP16;
    LONGLONG alLast[3] = {plNaxes[0], plNaxes[1], 1};
    int status = 0;
    if (ffppxll(pFits, b16 ? TUSHORT : TUINT, alLast, 1,
                b16 ? static_cast<void*>(&usZero) : static_cast<void*>(&uiZero), &status) == 0) {
        status = detail::HandOver(pFits, fd);
    }
    return status;
}

// A file built beside the name that is not to take it goes. ffdelt frees the handle whatever it
// returns. The descriptor goes first: Windows removes no file that a descriptor still holds
// open; the folder's lock keeps other builders from making a file of that name in between.
void DropBuilt(fitsfile*& pFits, int& fd, const std::string& sTemp) {
    if (pFits == nullptr) {
        return;
    }
    const detail::os::FolderLock folder(sTemp);
    detail::os::Close(fd);
    fd = -1;
    int status = 0;
    ffdelt(pFits, &status);
    pFits = nullptr;
}

} // namespace

CStarPlate::CStarPlate(const char* pszFilename, int dRows, int dCols, int dBitsPerPixel, bool b3D)
    : CStarPlate(pszFilename, dRows, dCols, dBitsPerPixel, b3D, 0, COMPRESSION_NONE) {}

CStarPlate::CStarPlate(const char* pszFilename, int dRows, int dCols, int dBitsPerPixel, bool b3D,
                       int dFrameTimes, int dCompression)
    : m_pFits(nullptr), m_pHeader(nullptr), m_pDataBuffer(nullptr), m_lFPixel(0), m_iFrame(0),
      m_bAppendToStored(false) {
    detail::StartCfitsio();
    // NAXIS1 is the column count.
    long naxes[NAXES_SIZE] = {dCols, dRows, 1};
    const int naxis = b3D ? 3 : 2;

    const std::string sFilename = detail::NameOf(pszFilename);
    if (sFilename.empty()) {
        ThrowException("CStarPlate", detail::BAD_FILE_NAME);
    }
    if (detail::PixelDataType(dBitsPerPixel) == 0) {
        ThrowException("CStarPlate", detail::BAD_BPP);
    }
    if (dCompression != COMPRESSION_NONE && dCompression != COMPRESSION_RICE) {
        ThrowException("CStarPlate", detail::TILED_BAD_COMPRESSION);
    }
    if (dCompression == COMPRESSION_NONE) {
        // The file of the constructor with times, or of the first when there are none.
        if (dFrameTimes < 0) {
            ThrowException("CStarPlate", detail::BAD_TIMES_ROOM);
        }
        if (dFrameTimes > 0 && !b3D) {
            ThrowException("CStarPlate", detail::TIMES_NEED_A_CUBE);
        }
        Create(sFilename, nullptr, dBitsPerPixel, naxis, naxes, dFrameTimes);
        return;
    }
    if (!b3D) {
        ThrowException("CStarPlate", detail::TILED_2D);
    }
    if (dFrameTimes != 0) {
        ThrowException("CStarPlate", detail::TILED_TIMES);
    }
    Create(sFilename, nullptr, dBitsPerPixel, naxis, naxes, 0, dCompression);
}

CStarPlate::CStarPlate(CStarPlate& rSource, const char* pszFilename)
    : m_pFits(nullptr), m_pHeader(nullptr), m_pDataBuffer(nullptr), m_lFPixel(0), m_iFrame(0),
      m_bAppendToStored(false) {
    detail::StartCfitsio();
    // Only proves that the source has a file open.
    long naxes[NAXES_SIZE] = {0, 0, 0};
    int naxis = 0;
    int bitpix = 0;
    rSource.GetParameters(naxes, &naxis, &bitpix);

    const std::string sFilename = detail::NameOf(pszFilename);
    if (sFilename.empty()) {
        ThrowException("CStarPlate", detail::BAD_FILE_NAME);
    }
    Create(sFilename, &rSource, 0, 0, nullptr);
}

// The new file is made whole under a name of its own beside sName and then renamed over it:
// at every moment the name holds the old file, untouched, or the new one. An image holds all
// its pixels from the start, and a cube its first frame (zero bytes, pixels at the unsigned
// offset), so it is a valid file that reopens, and takes its pixels or appends, after a kill.
void CStarPlate::Create(const std::string& sName, CStarPlate* pSource, int dBitsPerPixel,
                        int dNaxis, long* plNaxes, int dTimeRows, int dCompression) {
    detail::os::Kind kind = detail::os::Kind::Missing;
    const std::string sRefused =
        WhyNotReplaced(sName, pSource != nullptr ? pSource->m_pFits : nullptr,
                       pSource != nullptr ? pSource->m_spFits->fd : -1, kind);
    if (!sRefused.empty()) {
        ThrowException("CStarPlate", sRefused);
    }
    // Before anything is touched, and taken at once: another writer, or another creator of
    // the name on another thread, would go on writing a file that no name reaches.
    auto holder = std::make_shared<FitsHolder>();
    const std::string sWriter = holder->Reserve(sName);
    if (!sWriter.empty()) {
        ThrowException("CStarPlate", sWriter);
    }
    OldFile old;
    if (!old.Lock(sName)) {
        ThrowException("CStarPlate", detail::OtherProcessWriter(sName));
    }
    detail::RemoveStrays(sName);

    std::string sTemp;
    std::string sReason;
    int status = 0;
    if (!MakeBeside(sName, holder->pFits, holder->fd, sTemp, status, sReason)) {
        ThrowException("CStarPlate", detail::WithReason(status, sReason));
    }
    // A copy of a tile-compressed cube is a new compressed cube of its size, with its keywords.
    int tiledBitpix = dBitsPerPixel;
    long alTiled[2] = {plNaxes != nullptr ? plNaxes[0] : 0, plNaxes != nullptr ? plNaxes[1] : 0};
    const bool bTiledSource =
        pSource != nullptr &&
        detail::TiledCubeGeometry(pSource->m_pFits, tiledBitpix, alTiled[0], alTiled[1]);
    const bool bTiled = bTiledSource || (pSource == nullptr && dCompression == COMPRESSION_RICE);
    if (bTiled) {
        status = detail::CreateTiledCube(holder->pFits, holder->fd, tiledBitpix, alTiled[0],
                                         alTiled[1], detail::kTiledReserveRows,
                                         bTiledSource ? pSource->m_pFits : nullptr);
    } else {
        status = WriteHeader(holder->pFits, pSource != nullptr ? pSource->m_pFits : nullptr,
                             dBitsPerPixel, dNaxis, plNaxes, dTimeRows);
    }
    holder->bFirstFrameUnwritten = pSource != nullptr && !bTiled
                                       ? status == 0 && detail::FirstFrameUnwritten(holder->pFits)
                                       : dNaxis == 3 && !bTiled;
    if (status == 0) {
        status = detail::HandOver(holder->pFits, holder->fd);
    }
    if (status == 0 && dTimeRows > 0 && !detail::FindTimesTable(holder->fd, holder->times)) {
        status = WRITE_ERROR;
    }
    // A copied header that carries checksums gets true ones, not the source's.
    if (status == 0 && pSource != nullptr && !bTiled) {
        status = holder->sums.Adopt(holder->Ref(), false);
    }
    if (status == 0 && pSource == nullptr && !bTiled &&
        detail::PixelProduct(plNaxes[0], plNaxes[1]) > 0) {
        status = WriteLastPixel(holder->pFits, holder->fd, dBitsPerPixel, plNaxes);
    }
    // The bytes of the new file reach stable storage before the rename that drops the old
    // one, so that a power cut cannot leave the name on an empty file.
    if (status == 0 && kind != detail::os::Kind::Missing && holder->fd >= 0 &&
        !detail::os::DataToDisk(holder->fd)) {
        status = WRITE_ERROR;
    }
    // The lock against other processes' writers, before the name: the descriptor keeps it
    // across the rename. (On POSIX it is the builder's lock, already held.)
    if (status == 0 && holder->fd >= 0 && detail::os::LockForWriting(holder->fd)) {
        holder->fdLocked = holder->fd;
    }
    sReason.clear();
    if (status == 0) {
        status = detail::PutInPlace(holder->pFits, holder->fd, sTemp, sName, holder->sKnownAs);
        // Another program that holds the old file open, say.
        sReason = status == FILE_NOT_CREATED ? detail::os::LastFailure() : std::string();
    }
    if (status != 0) {
        DropBuilt(holder->pFits, holder->fd, sTemp);
        ThrowException("CStarPlate", detail::WithReason(status, sReason));
    }
    // The new file answers to its name now: the claim taken for it follows it. (The lock that
    // marked it as being built stays as the writer's.)
    holder->Rebind();
    m_spFits = std::move(holder);
    m_pFits = m_spFits->pFits;
    // The handle comes out of the rename on the primary HDU; the cube is the table after it.
    if (bTiled && (status = detail::MoveToTiledImage(m_pFits)) != 0) {
        ThrowException("CStarPlate", status);
    }
}

} // namespace velum
