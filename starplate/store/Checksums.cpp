// SPDX-License-Identifier: MIT
#include "store/Checksums.h"

#include "cfitsio/CfitsioInternals.h"
#include "platform/Platform.h"
#include "store/Durability.h"
#include "store/OnesComplement.h"
#include "store/Records.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velum::detail {

namespace {

// Pieces small enough to stay in the cache between the read and the sum.
constexpr LONGLONG READ_PIECE = 1 << 20;

struct Card {
    char text[CARD + 1];
};

// Laid out as the checksum readers lay out a card they rewrite: the value from column 11
// padded to 20, the comment after " / ".
Card MakeCard(const char* pszKey, const char* pszValue, std::size_t valueLength,
              const char* pszComment) {
    Card card{};
    std::memset(card.text, ' ', CARD);
    std::memcpy(card.text, pszKey, std::strlen(pszKey));
    card.text[8] = '=';
    card.text[10] = '\'';
    std::memcpy(card.text + 11, pszValue, valueLength);
    card.text[11 + valueLength] = '\'';
    card.text[31] = '/';
    std::memcpy(card.text + 33, pszComment, std::strlen(pszComment));
    card.text[CARD] = '\0';
    return card;
}

std::uint32_t CardSum(const Card& card) {
    return SumBytes(reinterpret_cast<const unsigned char*>(card.text), CARD);
}

Card DatasumCard(std::uint32_t uData) {
    char digits[10];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + uData % 10);
        uData /= 10;
    } while (uData != 0);
    char value[10];
    for (std::size_t i = 0; i < n; ++i) {
        value[i] = digits[n - 1 - i];
    }
    return MakeCard("DATASUM", value, n, "data unit checksum");
}

Card ChecksumCard(const char* pszEncoded) {
    return MakeCard("CHECKSUM", pszEncoded, 16, "HDU checksum");
}

const Card& ZeroChecksumCard() {
    static const Card card = ChecksumCard("0000000000000000");
    return card;
}

std::uint32_t ZeroChecksumSum() {
    static const std::uint32_t sum = CardSum(ZeroChecksumCard());
    return sum;
}

// Record iAt (from 1) of the current header, as the bytes CFITSIO holds, and back: what ffgrec
// and ffmrec do without their parsing, for the records of each frame.
int ReadRecord(fitsfile* pFits, LONGLONG headStart, int iAt, Card& card) {
    const int status =
        GetBytes(pFits, headStart + static_cast<LONGLONG>(iAt - 1) * CARD, CARD, card.text);
    card.text[CARD] = '\0';
    return status;
}

int WriteRecord(fitsfile* pFits, LONGLONG headStart, int iAt, const Card& card) {
    return PutBytes(pFits, headStart + static_cast<LONGLONG>(iAt - 1) * CARD, CARD, card.text);
}

// The record as CFITSIO holds it, with the trailing blanks it drops put back.
int ReadCard(fitsfile* pFits, int iAt, Card& card) {
    int status = 0;
    char text[FLEN_CARD] = {0};
    if (ffgrec(pFits, iAt, text, &status) != 0) {
        return status;
    }
    std::snprintf(card.text, sizeof card.text, "%-80s", text);
    return 0;
}

// 1-based position of the keyword's record, 0 when the header lacks it.
int Position(fitsfile* pFits, const char* pszKey) {
    char card[FLEN_CARD] = {0};
    int status = 0;
    if (ffgcrd(pFits, pszKey, card, &status) != 0) {
        return 0;
    }
    int count = 0;
    int next = 0;
    ffghps(pFits, &count, &next, &status);
    return status == 0 ? next - 1 : 0;
}

// DATASUM's value as a number; false when it is none.
bool DatasumValue(fitsfile* pFits, std::uint32_t& uValue) {
    char text[FLEN_VALUE] = {0};
    int status = 0;
    if (ffgkys(pFits, "DATASUM", text, nullptr, &status) != 0) {
        return false;
    }
    std::string sValue = text;
    sValue.erase(0, sValue.find_first_not_of(' '));
    sValue.erase(sValue.find_last_not_of(' ') + 1);
    if (sValue.empty() || sValue.size() > 10 ||
        sValue.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long long value = std::strtoull(sValue.c_str(), nullptr, 10);
    if (value > MINUS_ZERO) {
        return false;
    }
    uValue = static_cast<std::uint32_t>(value);
    return true;
}

bool Compressed(fitsfile* pFits) {
    int status = 0;
    return fits_is_compressed_image(pFits, &status) != 0;
}

// Bytes per stored pixel when the file stores datatype's values as the pixel sums assume
// (big-endian, with the unsigned offset and no other scaling), else 0.
int OffsetWidth(fitsfile* pFits, int datatype) {
    return static_cast<int>(PlainPixelWidth(pFits, datatype));
}

// Where CFITSIO's file ends, the records it holds unwritten included.
LONGLONG KnownEnd(fitsfile* pFits) {
    return LogicalSize(pFits);
}

// The bytes [from, to) of the file, as CFITSIO holds them, summed as if origin lay on a 4-byte
// boundary; what lies past the end of the file counts as zeros. Pieces of at most lPiece bytes.
int SumRange(fitsfile* pFits, LONGLONG from, LONGLONG to, LONGLONG origin,
             std::vector<unsigned char>& scratch, std::uint32_t& uSum,
             LONGLONG lPiece = READ_PIECE) {
    uSum = 0;
    to = std::min(to, KnownEnd(pFits));
    int status = 0;
    if (from >= to) {
        return 0;
    }
    if (scratch.size() < static_cast<std::size_t>(std::min(lPiece, to - from))) {
        scratch.resize(static_cast<std::size_t>(std::min(lPiece, to - from)));
    }
    for (LONGLONG at = from; at < to;) {
        const LONGLONG n = std::min(lPiece, to - at);
        // A large read leaves CFITSIO's byte position where it was: each piece moves first.
        if ((status = GetBytes(pFits, at, n, scratch.data())) != 0) {
            return status;
        }
        uSum = OnesAdd(uSum,
                       Realign(SumBytes(scratch.data(), static_cast<std::size_t>(n)), at - origin));
        at += n;
    }
    return 0;
}

} // namespace

// ---- the keeper --------------------------------------------------------------------------------

int ChecksumKeeper::ReadSum(fitsfile* pFits, LONGLONG from, LONGLONG to, LONGLONG origin,
                            std::uint32_t& uSum) {
    return SumRange(pFits, from, to, origin, m_vScratch, uSum);
}

int ChecksumKeeper::SumData(fitsfile* pFits, const HduLayout& layout) {
    std::uint32_t uPixels = 0;
    std::uint32_t uFill = 0;
    int status = ReadSum(pFits, layout.dataStart, layout.dataEnd, layout.dataStart, uPixels);
    if (status == 0) {
        status = ReadSum(pFits, layout.dataEnd, layout.unitEnd, layout.dataStart, uFill);
    }
    if (status != 0) {
        m_bBase = false;
        return status;
    }
    // FITS fills with zeros, CFITSIO's close rewrites other fill, and some readers leave the
    // fill out of the sum: it is cleared (a resize leaves pixels there).
    if (uFill != 0 && (status = ClearFill(pFits, layout)) != 0) {
        m_bBase = false;
        return status;
    }
    m_uData = uPixels;
    m_llPixels = layout.dataEnd - layout.dataStart;
    // Past the file's end the pixels are zeros, and stay so until written.
    m_llZeroFrom =
        std::max(std::min(KnownEnd(pFits), layout.dataEnd), layout.dataStart) - layout.dataStart;
    m_bDoubt = false;
    m_bBase = true;
    m_vReread.clear();
    return 0;
}

int ChecksumKeeper::ClearFill(fitsfile* pFits, const HduLayout& layout) {
    const LONGLONG n = std::min(layout.unitEnd, KnownEnd(pFits)) - layout.dataEnd;
    int status = 0;
    if (n > 0) {
        std::vector<unsigned char> zeros(static_cast<std::size_t>(n), 0);
        status = PutBytes(pFits, layout.dataEnd, n, zeros.data());
    }
    return status;
}

int ChecksumKeeper::MakeWhole(fitsfile* pFits, const HduLayout& layout) {
    // A reader of checksums needs the whole data unit: the zeros that CFITSIO would only write
    // at the close go to the file now (its last byte; the system fills the gap).
    int status = 0;
    if (KnownEnd(pFits) < layout.unitEnd) {
        const unsigned char zero = 0;
        status = PutBytes(pFits, layout.unitEnd - 1, 1, &zero);
    }
    return status;
}

int ChecksumKeeper::PlaceKeywords(fitsfile* pFits, const HduLayout& layout) {
    m_iChecksumAt = Position(pFits, "CHECKSUM");
    m_iDatasumAt = Position(pFits, "DATASUM");
    if (m_iChecksumAt != 0 && m_iDatasumAt != 0) {
        return 0;
    }
    // New ones go right after the axes (and EXTEND, or an extension's PCOUNT and GCOUNT, which
    // must follow the axes), in the first block with NAXIS3, so that an appended frame's count
    // and sums reach the file in one write.
    int at = 4 + layout.naxis;
    Card after{};
    while (ReadCard(pFits, at, after) == 0 && (std::strncmp(after.text, "EXTEND  ", 8) == 0 ||
                                               std::strncmp(after.text, "PCOUNT  ", 8) == 0 ||
                                               std::strncmp(after.text, "GCOUNT  ", 8) == 0)) {
        ++at;
    }
    int status = 0;
    if (m_iChecksumAt == 0) {
        ffirec(pFits, at++, ZeroChecksumCard().text, &status);
    }
    if (m_iDatasumAt == 0) {
        ffirec(pFits, at, DatasumCard(0).text, &status);
    }
    if (status == 0) {
        m_iChecksumAt = Position(pFits, "CHECKSUM");
        m_iDatasumAt = Position(pFits, "DATASUM");
    }
    return status;
}

int ChecksumKeeper::WriteCards(fitsfile* pFits, LONGLONG headStart, std::uint32_t uHeadRest) const {
    const Card datasum = DatasumCard(m_uData);
    std::uint32_t uHead = OnesAdd(uHeadRest, OnesAdd(CardSum(datasum), ZeroChecksumSum()));
    if (m_iNaxis3At != 0) {
        Card naxis3{};
        if (int status = ReadRecord(pFits, headStart, m_iNaxis3At, naxis3)) {
            return status;
        }
        uHead = OnesAdd(uHead, CardSum(naxis3));
    }
    std::uint32_t uTotal = OnesAdd(uHead, m_uData);
    // A header is never all blanks and zeros: its sum is -0, not 0.
    if (uTotal == 0) {
        uTotal = MINUS_ZERO;
    }
    char encoded[17] = {0};
    EncodeChecksum(uTotal, encoded);
    int status = WriteRecord(pFits, headStart, m_iDatasumAt, datasum);
    if (status == 0) {
        status = WriteRecord(pFits, headStart, m_iChecksumAt, ChecksumCard(encoded));
    }
    return status;
}

int ChecksumKeeper::SealHeader(fitsfile* pFits, const HduLayout& before) {
    m_bHead = false;
    int status = PlaceKeywords(pFits, before);
    if (status == 0) {
        ffmrec(pFits, m_iDatasumAt, DatasumCard(m_uData).text, &status);
        ffmrec(pFits, m_iChecksumAt, ZeroChecksumCard().text, &status);
        if (status == 0) {
            status = WriteEnd(pFits);
        }
    }
    if (status != 0) {
        return status;
    }
    // An inserted block moves the data unit.
    HduLayout layout;
    if ((status = GetLayout(InternalStore(), pFits, layout)) != 0) {
        return status;
    }
    m_iNaxis3At = layout.naxis == 3 ? Position(pFits, "NAXIS3") : 0;
    // Read from CFITSIO's buffers a record at a time: a larger read would flush the header out
    // before its checksum is right.
    std::uint32_t uHeader = 0;
    status = SumRange(pFits, layout.headStart, layout.dataStart, layout.headStart, m_vScratch,
                      uHeader, IOBUFLEN);
    if (status != 0) {
        return status;
    }
    std::uint32_t uRest =
        OnesSub(uHeader, OnesAdd(CardSum(DatasumCard(m_uData)), ZeroChecksumSum()));
    if (m_iNaxis3At != 0) {
        Card naxis3{};
        if ((status = ReadRecord(pFits, layout.headStart, m_iNaxis3At, naxis3)) != 0) {
            return status;
        }
        uRest = OnesSub(uRest, CardSum(naxis3));
    }
    if ((status = WriteCards(pFits, layout.headStart, uRest)) != 0) {
        return status;
    }
    int keys = 0;
    ffghsp(pFits, &keys, nullptr, &status);
    m_llHeadAt = layout.headStart;
    m_llDataAt = layout.dataStart;
    m_iKeys = keys;
    m_uHeadRest = uRest;
    m_bHead = status == 0;
    return status;
}

namespace {

// The bytes [from, to) of the file as the system holds them, summed as if origin lay on a 4-byte
// boundary; bytes past the file's end count as zeros. At an open nothing is buffered yet, and
// the public road reads the same way.
bool SumOnDisk(int fd, LONGLONG from, LONGLONG to, LONGLONG origin,
               std::vector<unsigned char>& scratch, std::uint32_t& uSum) {
    uSum = 0;
    to = std::min<LONGLONG>(to, os::SizeOf(fd));
    if (from >= to) {
        return true;
    }
    scratch.resize(static_cast<std::size_t>(std::min(READ_PIECE, to - from)));
    for (LONGLONG at = from; at < to;) {
        const LONGLONG n = std::min(READ_PIECE, to - at);
        if (!os::ReadAt(fd, scratch.data(), static_cast<std::size_t>(n), at)) {
            return false;
        }
        uSum = OnesAdd(uSum,
                       Realign(SumBytes(scratch.data(), static_cast<std::size_t>(n)), at - origin));
        at += n;
    }
    return true;
}

Card MakeBlankCard() {
    Card card{};
    std::memset(card.text, ' ', CARD);
    card.text[CARD] = '\0';
    return card;
}

// NAXIS3's record as this class writes it (the value right-aligned in columns 11 to 30) with
// another count; false for a record of another layout.
bool RecountedCard(const Card& naxis3, long long llFrom, long long llTo, Card& recounted) {
    char value[32] = {0};
    std::snprintf(value, sizeof value, "%20lld", llFrom);
    if (std::strncmp(naxis3.text + 10, value, 20) != 0) {
        return false;
    }
    recounted = naxis3;
    std::snprintf(value, sizeof value, "%20lld", llTo);
    std::memcpy(recounted.text + 10, value, 20);
    return true;
}

} // namespace

// What the sums of a file opened for writing say, read before anything is written: true, false
// from a writer of ours that died (a count and sums that went in two writes, a new cube's first
// frame torn), or false for another reason, which stays. The frame in flight of a killed append
// went before (DropUncountedTail), with the fill it began in.
ChecksumKeeper::AtOpen ChecksumKeeper::Judge(const FileRef& ref, const HduLayout& layout,
                                             std::uint32_t& uClaimed) {
    fitsfile* pFits = ref.pFits;
    const int fd = ref.fd;
    if (fd < 0 || layout.dataStart < layout.headStart) {
        return AtOpen::Unkept;
    }
    std::vector<unsigned char> header(
        static_cast<std::size_t>(layout.dataStart - layout.headStart));
    if (!header.empty() && !os::ReadAt(fd, header.data(), header.size(), layout.headStart)) {
        return AtOpen::Unkept;
    }
    // Readers differ on which of two records counts: a file that carries one twice is left to
    // its own writer.
    int checksums = 0;
    int datasums = 0;
    std::size_t naxis3At = header.size();
    for (std::size_t at = 0; at + CARD <= header.size(); at += CARD) {
        const char* pCard = reinterpret_cast<const char*>(header.data() + at);
        checksums += std::strncmp(pCard, "CHECKSUM", 8) == 0 ? 1 : 0;
        datasums += std::strncmp(pCard, "DATASUM ", 8) == 0 ? 1 : 0;
        if (std::strncmp(pCard, "NAXIS3  =", 9) == 0 && naxis3At == header.size()) {
            naxis3At = at;
        }
    }
    if (checksums != 1 || datasums != 1 || !DatasumValue(pFits, uClaimed)) {
        return AtOpen::Unkept;
    }
    const std::uint32_t uHeader = SumBytes(header.data(), header.size());
    std::uint32_t uFill = 0;
    if (!SumOnDisk(fd, layout.dataEnd, layout.unitEnd, layout.dataStart, m_vScratch, uFill)) {
        return AtOpen::Unkept;
    }
    const bool bCube = layout.naxis == 3 && naxis3At < header.size();
    long long llFrames = 0;
    Card naxis3{};
    if (bCube) {
        std::memcpy(naxis3.text, header.data() + naxis3At, CARD);
        long naxes[3] = {0, 0, 0};
        int status = 0;
        ffgisz(pFits, 3, naxes, &status);
        llFrames = status == 0 ? naxes[2] : 0;
    }
    if (OnesAdd(uHeader, uClaimed) != MINUS_ZERO) {
        // Our count and sums in two writes, one of them lost: the header agrees with its
        // DATASUM for a count one off.
        for (const long long llOther : {llFrames - 1, llFrames + 1}) {
            Card other{};
            if (bCube && llOther >= 1 && RecountedCard(naxis3, llFrames, llOther, other) &&
                OnesAdd(OnesAdd(OnesSub(uHeader, CardSum(naxis3)), CardSum(other)), uClaimed) ==
                    MINUS_ZERO) {
                return AtOpen::Mend;
            }
        }
        // A header that grew beside itself, renamed before its seal: whole blocks of blank
        // records more than the header that CHECKSUM was taken over. A record's sum does not
        // depend on where it lies.
        const Card blank = MakeBlankCard();
        const std::uint32_t uBlock = [&] {
            std::uint32_t u = 0;
            for (int i = 0; i < 36; ++i) {
                u = OnesAdd(u, CardSum(blank));
            }
            return u;
        }();
        std::uint32_t uFewer = uHeader;
        for (std::size_t block = 1; block * IOBUFLEN < header.size(); ++block) {
            uFewer = OnesSub(uFewer, uBlock);
            if (OnesAdd(uFewer, uClaimed) == MINUS_ZERO) {
                return AtOpen::Mend;
            }
        }
        return AtOpen::Unkept;
    }
    // A new cube is all zeros with its sums: a first frame that is not, with them unchanged, is
    // ours, killed before its seal.
    const bool bFresh = bCube && llFrames == 1 && uClaimed == 0 && uFill == 0;
    if (ref.pStore->RunningSums() && uFill == 0 && !bFresh) {
        // Taken at its word: the header is as its writer sealed it, and the pixels are not read.
        return AtOpen::Taken;
    }
    std::uint32_t uPixels = 0;
    if (!SumOnDisk(fd, layout.dataStart, layout.dataEnd, layout.dataStart, m_vScratch, uPixels)) {
        return AtOpen::Unkept;
    }
    if (uPixels == uClaimed || OnesAdd(uPixels, uFill) == uClaimed) {
        // True; a fill that is not zero (which some readers count, others not) stays until the
        // first write sums afresh and clears it.
        return uFill == 0 ? AtOpen::Taken : AtOpen::TrueUnbased;
    }
    return bFresh ? AtOpen::Mend : AtOpen::Unkept;
}

int ChecksumKeeper::Adopt(const FileRef& ref, bool bOpened) {
    fitsfile* pFits = ref.pFits;
    m_bOn = false;
    m_bBase = false;
    m_bHead = false;
    int hduType = IMAGE_HDU;
    int status = 0;
    // A table's sums are its writer's: they are neither kept nor mended here.
    if (ffghdt(pFits, &hduType, &status) != 0 || hduType != IMAGE_HDU || Compressed(pFits) ||
        Position(pFits, "CHECKSUM") == 0 || Position(pFits, "DATASUM") == 0) {
        return 0;
    }
    HduLayout layout;
    if ((status = GetLayout(*ref.pStore, pFits, layout)) != 0) {
        return status;
    }
    AtOpen verdict = AtOpen::Mend;
    std::uint32_t uClaimed = 0;
    if (bOpened) {
        verdict = Judge(ref, layout, uClaimed);
    }
    if (verdict == AtOpen::Unkept) {
        // Nothing is written, and no later call makes them look true: SetChecksums(true) does.
        return 0;
    }
    m_bOn = true;
    if (verdict == AtOpen::TrueUnbased) {
        return 0;
    }
    if (verdict == AtOpen::Taken) {
        m_uData = uClaimed;
        m_llPixels = layout.dataEnd - layout.dataStart;
        m_llZeroFrom = m_llPixels;
        m_bDoubt = false;
        m_bBase = ref.pStore->RunningSums();
        return 0;
    }
    if (!ref.pStore->RunningSums()) {
        // The public road sums the whole HDU, as CFITSIO does.
        ffpcks(pFits, &status);
        return status == 0 ? ref.pStore->HandOver(pFits, ref.fd, ref.pProvenAt) : status;
    }
    status = SumData(pFits, layout);
    if (status == 0) {
        status = MakeWhole(pFits, layout);
    }
    if (status == 0) {
        status = SealHeader(pFits, layout);
    }
    if (status == 0) {
        status = ref.pStore->HandOver(pFits, ref.fd, ref.pProvenAt);
    }
    return status;
}

int ChecksumKeeper::Switch(const FileRef& ref, bool bOn) {
    m_bBase = false;
    m_bHead = false;
    m_vReread.clear();
    if (bOn) {
        if (Compressed(ref.pFits)) {
            return NOT_IMAGE;
        }
        // The next seal sums the bytes themselves, whatever the keywords say.
        m_bOn = true;
        return 0;
    }
    m_bOn = false;
    int status = 0;
    for (const char* pszKey : {"CHECKSUM", "DATASUM"}) {
        if (Position(ref.pFits, pszKey) != 0) {
            ffdkey(ref.pFits, pszKey, &status);
        }
    }
    return status;
}

int ChecksumKeeper::Replacing(const FileRef& ref, int datatype, LONGLONG first, LONGLONG count,
                              const void* pPixels, LONGLONG rows, LONGLONG lStride) {
    if (!m_bOn) {
        return 0;
    }
    m_bInFlight = true;
    if (!m_bBase || !ref.pStore->RunningSums()) {
        // The seal sums the whole unit after the write.
        return 0;
    }
    fitsfile* pFits = ref.pFits;
    int status = 0;
    HduLayout layout;
    if ((status = GetLayout(*ref.pStore, pFits, layout)) != 0) {
        return status;
    }
    const LONGLONG width = (layout.bitpix < 0 ? -layout.bitpix : layout.bitpix) / 8;
    const int stored = OffsetWidth(pFits, datatype);
    const std::size_t pixelSize = datatype == TUSHORT ? 2 : 4;
    const auto* pIn = static_cast<const unsigned char*>(pPixels);
    LONGLONG end = layout.dataEnd;
    for (LONGLONG r = 0; r < rows; ++r) {
        const LONGLONG from = layout.dataStart + (first - 1 + r * lStride) * width;
        const LONGLONG to = from + count * width;
        // The bytes replaced: those of the old pixels that are not known zeros (the fill is
        // kept zero).
        const LONGLONG oldTo = std::min(to, layout.dataStart + m_llZeroFrom);
        if (from < oldTo) {
            std::uint32_t uOld = 0;
            if ((status = ReadSum(pFits, from, oldTo, layout.dataStart, uOld)) != 0) {
                return status;
            }
            m_uData = OnesSub(m_uData, uOld);
            m_bDoubt = m_bDoubt || uOld != 0;
        }
        if (stored != 0 && pIn == nullptr) {
            // Added brings the new pixels' sum.
        } else if (stored != 0) {
            const void* pRow = pIn + static_cast<std::size_t>(r * count) * pixelSize;
            m_uData = OnesAdd(
                m_uData, Realign(SumStoredPixels(pRow, static_cast<std::size_t>(count), stored),
                                 from - layout.dataStart));
        } else {
            m_vReread.emplace_back(from - layout.dataStart, to - from);
        }
        end = std::max(end, to);
        m_llZeroFrom = std::max(m_llZeroFrom, to - layout.dataStart);
    }
    // Pixels that end the file end it with zero fill, as every writer leaves it.
    m_llPixels = std::max(m_llPixels, end - layout.dataStart);
    return 0;
}

int ChecksumKeeper::Added(const FileRef& ref, int datatype, LONGLONG first, LONGLONG count,
                          const void* pPixels, const std::uint32_t* pSum) {
    if (!m_bOn || !m_bBase || !ref.pStore->RunningSums()) {
        return 0;
    }
    HduLayout layout;
    int status = GetLayout(*ref.pStore, ref.pFits, layout);
    const int stored = OffsetWidth(ref.pFits, datatype);
    if (status != 0 || stored == 0) {
        return status;
    }
    const LONGLONG width = (layout.bitpix < 0 ? -layout.bitpix : layout.bitpix) / 8;
    const std::uint32_t uSum =
        pSum != nullptr ? *pSum : SumStoredPixels(pPixels, static_cast<std::size_t>(count), stored);
    m_uData = OnesAdd(m_uData, Realign(uSum, (first - 1) * width));
    return 0;
}

int ChecksumKeeper::Seal(const FileRef& ref) {
    if (!m_bOn) {
        return 0;
    }
    m_bInFlight = true;
    fitsfile* pFits = ref.pFits;
    int status = 0;
    if (!ref.pStore->RunningSums()) {
        m_bBase = false;
        m_bHead = false;
        return ffpcks(pFits, &status);
    }
    HduLayout layout;
    if ((status = GetLayout(*ref.pStore, pFits, layout)) != 0) {
        return status;
    }
    if (m_bBase) {
        for (const auto& [offset, length] : m_vReread) {
            std::uint32_t uNew = 0;
            const LONGLONG from = layout.dataStart + offset;
            if ((status = ReadSum(pFits, from, from + length, layout.dataStart, uNew)) != 0) {
                return status;
            }
            m_uData = OnesAdd(m_uData, uNew);
        }
    }
    m_vReread.clear();
    const bool bAmbiguous = m_bDoubt && (m_uData == 0 || m_uData == MINUS_ZERO);
    if (!m_bBase || bAmbiguous || m_llPixels != layout.dataEnd - layout.dataStart) {
        if ((status = SumData(pFits, layout)) != 0) {
            return status;
        }
    }
    if ((status = MakeWhole(pFits, layout)) != 0) {
        return status;
    }
    return SealHeader(pFits, layout);
}

int ChecksumKeeper::SealFrame(const FileRef& ref) {
    if (!m_bOn) {
        return 0;
    }
    fitsfile* pFits = ref.pFits;
    int status = 0;
    bool bFast = ref.pStore->RunningSums() && m_bBase && m_bHead && m_vReread.empty() &&
                 m_iNaxis3At != 0 && !(m_bDoubt && (m_uData == 0 || m_uData == MINUS_ZERO));
    if (bFast) {
        HduLayout layout;
        if ((status = GetLayout(*ref.pStore, pFits, layout)) != 0) {
            return status;
        }
        int keys = 0;
        ffghsp(pFits, &keys, nullptr, &status);
        bFast = status == 0 && layout.headStart == m_llHeadAt && layout.dataStart == m_llDataAt &&
                keys == m_iKeys && m_llPixels == layout.dataEnd - layout.dataStart;
    }
    if (bFast) {
        m_bInFlight = true;
        status = WriteCards(pFits, m_llHeadAt, m_uHeadRest);
    } else {
        status = Seal(ref);
    }
    if (status == 0) {
        status = ref.pStore->HandOver(pFits, ref.fd, ref.pProvenAt);
    }
    if (status == 0) {
        Finish();
    }
    return status;
}

int ChecksumKeeper::Recover(const FileRef& ref) {
    if (!m_bOn) {
        return 0;
    }
    m_bBase = false;
    m_bHead = false;
    m_vReread.clear();
    int status = 0;
    if (!ref.pStore->RunningSums()) {
        // No public call drops a record unwritten: the failed call's records go (or fail once
        // more) and are forgotten, and the sums are those of what the file holds.
        ffflsh(ref.pFits, TRUE, &status);
        status = 0;
    }
    status = Seal(ref);
    if (status == 0) {
        status = ref.pStore->HandOver(ref.pFits, ref.fd, ref.pProvenAt);
    }
    if (status == 0) {
        Finish();
    }
    return status;
}

void ChecksumKeeper::Finish() {
    m_bInFlight = false;
    m_vReread.clear();
}

void ChecksumKeeper::Abort() {
    if (m_bInFlight) {
        m_bBase = false;
        m_bHead = false;
        m_vReread.clear();
        m_bInFlight = false;
    }
}

int SealAfresh(const FileRef& ref) {
    ChecksumKeeper keeper;
    int status = keeper.Switch(ref, true);
    return status == 0 ? keeper.Seal(ref) : status;
}

int VerifyChecksums(fitsfile* pFits, bool& bHold) {
    bHold = false;
    std::uint32_t uClaimed = 0;
    if (Position(pFits, "CHECKSUM") == 0 || !DatasumValue(pFits, uClaimed)) {
        return 0;
    }
    const FileStore& store = StoreFor(pFits);
    if (!store.RunningSums()) {
        int dataOk = 0;
        int hduOk = 0;
        int status = 0;
        ffvcks(pFits, &dataOk, &hduOk, &status);
        bHold = status == 0 && dataOk == 1 && hduOk == 1;
        // A data unit that the file does not hold whole verifies for no reader.
        return status == END_OF_FILE || status == READ_ERROR ? 0 : status;
    }
    HduLayout layout;
    int status = GetLayout(store, pFits, layout);
    // A data unit that the file does not hold whole verifies for no reader.
    if (status != 0 || KnownEnd(pFits) < layout.unitEnd) {
        return status;
    }
    std::vector<unsigned char> scratch;
    std::uint32_t uData = 0;
    std::uint32_t uHeader = 0;
    status = SumRange(pFits, layout.dataStart, layout.unitEnd, layout.dataStart, scratch, uData);
    if (status == 0) {
        status = SumRange(pFits, layout.headStart, layout.dataStart, layout.headStart, scratch,
                          uHeader, IOBUFLEN);
    }
    bHold = status == 0 && uData == uClaimed && OnesAdd(uHeader, uData) == MINUS_ZERO;
    return status;
}

} // namespace velum::detail
