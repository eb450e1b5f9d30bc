// SPDX-License-Identifier: MIT
// CStarPlate: creating a file, new or copied, in the place of whatever had its name.
#include "Beside.h"
#include "Durability.h"
#include "StarPlateDetail.h"
#include "platform/Platform.h"

#include <string>

namespace velum {

namespace {

std::string NameOf(const char* pszFilename) {
    return pszFilename != nullptr ? std::string(pszFilename) : std::string();
}

// The blank space a created header keeps: clients add keywords after the pixels, and a
// keyword that no longer fits makes the header grow, which rewrites the whole file.
constexpr int HEADER_RESERVE_RECORDS = 100;

} // namespace

CStarPlate::CStarPlate(const char* pszFilename, int dRows, int dCols, int dBitsPerPixel, bool b3D)
    : m_pFits(nullptr), m_pHeader(nullptr), m_pDataBuffer(nullptr), m_lFPixel(0), m_iFrame(0),
      m_bAppendToStored(false) {
    detail::StartCfitsio();
    // NAXIS1 is the column count.
    long naxes[NAXES_SIZE] = {dCols, dRows, 1};
    const int naxis = b3D ? 3 : 2;

    const std::string sFilename = NameOf(pszFilename);
    if (sFilename.empty()) {
        ThrowException("CStarPlate", detail::BAD_FILE_NAME);
    }
    if (detail::PixelDataType(dBitsPerPixel) == 0) {
        ThrowException("CStarPlate", detail::BAD_BPP);
    }
    Create(sFilename, nullptr, dBitsPerPixel, naxis, naxes);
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

    const std::string sFilename = NameOf(pszFilename);
    if (sFilename.empty()) {
        ThrowException("CStarPlate", detail::BAD_FILE_NAME);
    }
    Create(sFilename, &rSource, 0, 0, nullptr);
}

// The new file is made whole under a name of its own beside sName and then renamed over it:
// at every moment the name holds the old file, untouched, or the new one. A cube holds its
// first frame from the start (zero bytes, pixels at the unsigned offset), so it is a valid
// file that reopens and appends; an image holds its header, and its pixels when they come.
void CStarPlate::Create(const std::string& sName, CStarPlate* pSource, int dBitsPerPixel,
                        int dNaxis, long* plNaxes) {
    if (!detail::IsPlainFileName(sName)) {
        ThrowException("CStarPlate", detail::NotCreatedSyntax(sName));
    }
    const std::string sNameFault = detail::os::NameFault(sName);
    if (!sNameFault.empty()) {
        ThrowException("CStarPlate", detail::NameFault(sName, sNameFault));
    }
    // A link is replaced, never what it points to; a device, FIFO, folder or socket is
    // refused before anything is touched.
    const detail::os::Kind kind = detail::os::KindOf(sName, false);
    if (kind == detail::os::Kind::Other || kind == detail::os::Kind::Folder) {
        ThrowException("CStarPlate", detail::NotReplaced(sName));
    }
    // Before anything is touched: the other writer would go on writing a file no name reaches.
    const std::string sWriter = detail::WriterConflict(sName);
    if (!sWriter.empty()) {
        ThrowException("CStarPlate", sWriter);
    }
    detail::RemoveStrays(sName);

    auto holder = std::make_shared<FitsHolder>();
    std::string sTemp;
    int status = 0;
    for (int attempt = 0; attempt < 8 && holder->pFits == nullptr; ++attempt) {
        sTemp = detail::BesideName(sName);
        status = 0;
        if (ffdkinit(&holder->pFits, sTemp.c_str(), &status) != 0) {
            holder->pFits = nullptr;
            // A folder that does not exist, or one without room or rights.
            ThrowException("CStarPlate",
                           detail::WithReason(status, detail::os::WhyNotOpened(sTemp, true, true)));
        }
        holder->fd = detail::OpenDescriptor(holder->pFits);
        if (!detail::ClaimBuilt(holder->fd, sTemp)) {
            // Another process's cleaner took it for a stray and removed it.
            detail::os::Close(holder->fd);
            holder->fd = -1;
            int closeStatus = 0;
            ffclos(holder->pFits, &closeStatus);
            holder->pFits = nullptr;
        }
    }
    if (holder->pFits == nullptr) {
        ThrowException("CStarPlate", FILE_NOT_CREATED);
    }

    if (pSource != nullptr) {
        ffcphd(pSource->m_pFits, holder->pFits, &status);
    } else {
        // The reserve is blank space, set before the first pixel; the re-read writes END and
        // blanks the reserve, so that the header on disk is whole.
        if (ffcrim(holder->pFits, dBitsPerPixel == BPP16 ? USHORT_IMG : ULONG_IMG, dNaxis, plNaxes,
                   &status) == 0 &&
            ffhdef(holder->pFits, HEADER_RESERVE_RECORDS, &status) == 0) {
            ffrdef(holder->pFits, &status);
        }
    }
    if (status == 0) {
        status = detail::HandOver(holder->pFits, holder->fd);
    }
    // A copied header that carries checksums gets true ones, not the source's.
    if (status == 0 && pSource != nullptr) {
        status = holder->sums.Adopt(holder->Ref(), false);
    }
    const LONGLONG lFramePixels =
        pSource == nullptr && dNaxis == 3 ? detail::PixelProduct(plNaxes[0], plNaxes[1]) : 0;
    if (status == 0 && lFramePixels > 0) {
        // Its last pixel written as stored zero bytes makes the first frame whole: the system
        // fills what lies before it with zeros, taking no room where it can.
        unsigned short usZero = 32768U;
        unsigned int uiZero = 2147483648U;
        LONGLONG alLast[3] = {plNaxes[0], plNaxes[1], 1};
        ffppxll(holder->pFits, dBitsPerPixel == BPP16 ? TUSHORT : TUINT, alLast, 1,
                dBitsPerPixel == BPP16 ? static_cast<void*>(&usZero) : static_cast<void*>(&uiZero),
                &status);
        if (status == 0) {
            status = detail::HandOver(holder->pFits, holder->fd);
        }
    }
    // The bytes of the new file reach stable storage before the rename that drops the old
    // one, so that a power cut cannot leave the name on an empty file.
    if (status == 0 && kind != detail::os::Kind::Missing && holder->fd >= 0 &&
        !detail::os::DataToDisk(holder->fd)) {
        status = WRITE_ERROR;
    }
    std::string sReason;
    if (status == 0) {
        status = detail::PutInPlace(holder->pFits, holder->fd, sTemp, sName);
        // Another program that holds the old file open, say.
        sReason = status == FILE_NOT_CREATED ? detail::os::LastFailure() : std::string();
    }
    if (status != 0) {
        if (holder->pFits != nullptr) {
            // ffdelt frees the handle whatever it returns. The watch goes first: Windows
            // removes no file that a descriptor still holds open.
            detail::os::Close(holder->fd);
            holder->fd = -1;
            int deleteStatus = 0;
            ffdelt(holder->pFits, &deleteStatus);
            holder->pFits = nullptr;
        }
        ThrowException("CStarPlate", detail::WithReason(status, sReason));
    }
    detail::os::Unlock(holder->fd);
    // The new file answers to its name now: this object is its one writer.
    const std::string sClaim = holder->Claim();
    if (!sClaim.empty()) {
        ThrowException("CStarPlate", sClaim);
    }
    m_spFits = std::move(holder);
    m_pFits = m_spFits->pFits;
}

} // namespace velum
