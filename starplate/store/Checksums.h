// SPDX-License-Identifier: MIT
// CHECKSUM and DATASUM kept true after every write at the cost of the bytes written: the sum of
// a data unit is the 1's complement sum of its parts, so a call adds the sum of what it writes
// and takes off the sum of what it overwrites, and the header's sum is a few records.
#pragma once

#include "store/FileStore.h"
#include "store/OnesComplement.h"

#include <cstddef>
#include <cstdint>
#include <fitsio.h>
#include <optional>
#include <utility>
#include <vector>

namespace velum::detail {

/// The file as the checksum keeper reaches it; one place builds it (FitsHolder::Ref).
struct FileRef {
    fitsfile* pFits;
    int fd;
    std::optional<LONGLONG>* pProvenAt;
    // The way to the file, proven for the call that built the reference.
    const FileStore* pStore;
};

/// Keeps CHECKSUM and DATASUM of the current HDU true while switched on. Every writing call tells
/// it what it replaces before it writes, and lets it seal the header before the hand-over; a call
/// that fails leaves the running sums in doubt, and the next seal sums the data unit again.
class ChecksumKeeper {
public:
    bool On() const { return m_bOn; }

    /// A file opened for writing, or a new copy, that carries both keywords once keeps them true
    /// from now on. An opened file writes nothing unless its sums are false in a way that only a
    /// writer of ours that died leaves (then the fill is cleared or the data unit summed again);
    /// sums false for any other reason stay false, and are kept no longer. A copy is always
    /// summed. Returns the CFITSIO status.
    int Adopt(const FileRef& ref, bool bOpened);

    /// On: the next seal writes both from the bytes themselves. Off: removes both.
    int Switch(const FileRef& ref, bool bOn);

    /// Before rows x count pixels of datatype go to the image from the 1-based position first,
    /// the rows lStride pixels apart: takes off the sum of the bytes they replace and adds theirs.
    /// With pPixels null, only what they replace is taken off: Added brings theirs.
    int Replacing(const FileRef& ref, int datatype, LONGLONG first, LONGLONG count,
                  const void* pPixels, LONGLONG rows = 1, LONGLONG lStride = 0);
    /// After a run that Replacing was told of without its pixels was written: adds its sum, the
    /// one that the write took while it converted (pSum), or else the sum of pPixels.
    int Added(const FileRef& ref, int datatype, LONGLONG first, LONGLONG count, const void* pPixels,
              const std::uint32_t* pSum);

    /// Before a writing call hands over: brings both keywords up to date in CFITSIO's buffers.
    int Seal(const FileRef& ref);
    /// Write3D's seal once NAXIS3 is set: only three records change, and it hands them over at
    /// once, so that the count and the checksums reach the file together.
    int SealFrame(const FileRef& ref);

    /// After a writing call failed and what it left unwritten was dropped: both keywords from
    /// the bytes that the file holds now, handed over, so that the failure leaves them true.
    int Recover(const FileRef& ref);

    /// The writing call has been handed over.
    void Finish();
    /// The call in flight failed: what was written is unknown.
    void Abort();

private:
    enum class AtOpen { Taken, TrueUnbased, Mend, Unkept };
    AtOpen Judge(const FileRef& ref, const HduLayout& layout, std::uint32_t& uClaimed);
    int SumData(fitsfile* pFits, const HduLayout& layout);
    int SealHeader(fitsfile* pFits, const HduLayout& before);
    int PlaceKeywords(fitsfile* pFits, const HduLayout& layout);
    int WriteCards(fitsfile* pFits, LONGLONG headStart, std::uint32_t uHeadRest) const;
    int ClearFill(fitsfile* pFits, const HduLayout& layout);
    int MakeWhole(fitsfile* pFits, const HduLayout& layout);
    int ReadSum(fitsfile* pFits, LONGLONG from, LONGLONG to, LONGLONG origin, std::uint32_t& uSum);

    bool m_bOn = false;
    // m_uData is the sum of a data unit of m_llPixels bytes of pixels, whose fill is zero.
    bool m_bBase = false;
    std::uint32_t m_uData = 0;
    LONGLONG m_llPixels = -1;
    // The pixels from this byte on (from the data start) are zeros that no write has reached.
    LONGLONG m_llZeroFrom = 0;
    // A subtraction may have left 0 where the bytes sum to -0, or the other way round.
    bool m_bDoubt = false;
    bool m_bInFlight = false;
    // Runs of new bytes (from the data start, length) whose stored form only CFITSIO knows.
    std::vector<std::pair<LONGLONG, LONGLONG>> m_vReread;

    // The header as of the last seal: the sum of every record but NAXIS3, DATASUM and CHECKSUM,
    // and where those are.
    bool m_bHead = false;
    LONGLONG m_llHeadAt = -1;
    LONGLONG m_llDataAt = -1;
    int m_iKeys = 0;
    int m_iNaxis3At = 0;
    int m_iDatasumAt = 0;
    int m_iChecksumAt = 0;
    std::uint32_t m_uHeadRest = 0;

    std::vector<unsigned char> m_vScratch;
};

/// Both keywords summed afresh from the current HDU's bytes (a file rebuilt beside the one whose
/// keeper holds them, before it takes its name), in CFITSIO's buffers. Returns the CFITSIO status.
int SealAfresh(const FileRef& ref);

/// Whether the current HDU carries both keywords and its bytes, as pFits reads them, hold them.
/// Returns the CFITSIO status of a failed read.
int VerifyChecksums(fitsfile* pFits, bool& bHold);

} // namespace velum::detail
