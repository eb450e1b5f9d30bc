// SPDX-License-Identifier: MIT
#include "store/DirectPixels.h"

#include "cfitsio/CfitsioInternals.h"
#include "platform/Platform.h"
#include "store/Durability.h"
#include "store/OnesComplement.h"
#include "store/Records.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Where the compiler can build code for a wider unit than the build targets, the conversion takes
// it when the processor has it.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && !defined(__AVX2__)
#define VELUM_AVX2_AT_RUN_TIME 1
#include <immintrin.h>
#endif

namespace velum::detail {

namespace {

std::atomic<bool> g_bFast{true};

// Large enough that each piece is one direct write of CFITSIO's, small enough to stay in the
// cache between the conversion and the write.
constexpr std::size_t CHUNK_BYTES = 1 << 20;

// Pieces of a conversion that stay in the first-level cache until they are summed.
constexpr LONGLONG SUM_PIECE_BYTES = 16 << 10;

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool SWAP = false;
#else
constexpr bool SWAP = true;
#endif

inline std::uint16_t Swap16(std::uint16_t v) {
    return SWAP ? static_cast<std::uint16_t>((v << 8) | (v >> 8)) : v;
}
inline std::uint32_t Swap32(std::uint32_t v) {
    return SWAP ? __builtin_bswap32(v) : v;
}

#if defined(__SSE2__)
inline __m128i Swap16x8(__m128i v) {
    return SWAP ? _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)) : v;
}
inline __m128i Swap32x4(__m128i v) {
    if (!SWAP) {
        return v;
    }
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)),
                            _MM_SHUFFLE(2, 3, 0, 1));
    return Swap16x8(v);
}
#endif

#if defined(VELUM_AVX2_AT_RUN_TIME)
// 32-bit 1's complement of a 64-bit sum of 16-bit parts, and a half word's turn.
std::uint32_t Fold(std::uint64_t s) {
    while ((s >> 32) != 0) {
        s = (s & 0xFFFFFFFFU) + (s >> 32);
    }
    return static_cast<std::uint32_t>(s);
}
std::uint32_t RotateLeft16(std::uint32_t v) {
    return (v << 16) | (v >> 16);
}

bool DetectAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}
const bool g_bAvx2 = DetectAvx2();

// 32 bytes a step, the byte order reversed within each pixel by one shuffle; the rest of n is
// left to the caller's loop. x86 is little-endian: the bytes always swap.
template <int WIDTH> __attribute__((target("avx2"))) __m256i SwapBytes(__m256i v) {
    const __m256i order =
        WIDTH == 2 ? _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3,
                                      2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14)
                   : _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1,
                                      0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return _mm256_shuffle_epi8(v, order);
}

template <int WIDTH> __attribute__((target("avx2"))) __m256i TopBits() {
    return WIDTH == 2 ? _mm256_set1_epi16(static_cast<short>(0x8000))
                      : _mm256_set1_epi32(static_cast<int>(0x80000000U));
}

// One step of 32 bytes from pixel i.
template <int WIDTH>
__attribute__((target("avx2"))) inline void
ToStoredStep(const unsigned char* pIn, unsigned char* pOut, std::size_t i, __m256i top) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pIn + WIDTH * i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pOut + WIDTH * i),
                        SwapBytes<WIDTH>(_mm256_xor_si256(v, top)));
}
template <int WIDTH>
__attribute__((target("avx2"))) inline void FromStoredStep(unsigned char* p, std::size_t i,
                                                           __m256i top) {
    auto* q = reinterpret_cast<__m256i*>(p + WIDTH * i);
    _mm256_storeu_si256(q, _mm256_xor_si256(SwapBytes<WIDTH>(_mm256_loadu_si256(q)), top));
}

template <int WIDTH>
__attribute__((target("avx2"))) std::size_t ToStoredAvx2(const void* pIn, unsigned char* pOut,
                                                         std::size_t n) {
    const auto* pBytes = static_cast<const unsigned char*>(pIn);
    const __m256i top = TopBits<WIDTH>();
    constexpr std::size_t STEP = 32 / WIDTH;
    std::size_t i = 0;
    // Four steps a turn: the loop's own count and test cost as much as a step.
    for (; i + 4 * STEP <= n; i += 4 * STEP) {
        ToStoredStep<WIDTH>(pBytes, pOut, i, top);
        ToStoredStep<WIDTH>(pBytes, pOut, i + STEP, top);
        ToStoredStep<WIDTH>(pBytes, pOut, i + 2 * STEP, top);
        ToStoredStep<WIDTH>(pBytes, pOut, i + 3 * STEP, top);
    }
    for (; i + STEP <= n; i += STEP) {
        ToStoredStep<WIDTH>(pBytes, pOut, i, top);
    }
    return i;
}

template <int WIDTH>
__attribute__((target("avx2"))) std::size_t FromStoredAvx2(void* p, std::size_t n) {
    auto* pBytes = static_cast<unsigned char*>(p);
    const __m256i top = TopBits<WIDTH>();
    constexpr std::size_t STEP = 32 / WIDTH;
    std::size_t i = 0;
    for (; i + 4 * STEP <= n; i += 4 * STEP) {
        FromStoredStep<WIDTH>(pBytes, i, top);
        FromStoredStep<WIDTH>(pBytes, i + STEP, top);
        FromStoredStep<WIDTH>(pBytes, i + 2 * STEP, top);
        FromStoredStep<WIDTH>(pBytes, i + 3 * STEP, top);
    }
    for (; i + STEP <= n; i += STEP) {
        FromStoredStep<WIDTH>(pBytes, i, top);
    }
    return i;
}

// One step of ToStoredSum16Avx2: 16 pixels.
__attribute__((target("avx2"))) inline void
ToStoredSumStep(const std::uint16_t* pIn, unsigned char* pOut, std::size_t i, __m256i top,
                __m256i evens, __m256i odds, __m256i& high, __m256i& low) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pIn + i));
    high = _mm256_add_epi32(high, _mm256_madd_epi16(v, evens));
    low = _mm256_add_epi32(low, _mm256_madd_epi16(v, odds));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pOut + 2 * i),
                        SwapBytes<2>(_mm256_xor_si256(v, top)));
}

// ToStoredAvx2<2> that also sums what it stores, as SumStoredPixels does: the stored value of a
// pixel is its native one read as signed plus 32768, which lets madd add the even pixels (the
// high halves of the words) and the odd ones apart, in signed 32-bit counters that move by at
// most 32768 a step and are emptied before they can overflow.
__attribute__((target("avx2"))) std::size_t ToStoredSum16Avx2(const std::uint16_t* pIn,
                                                              unsigned char* pOut, std::size_t n,
                                                              std::uint64_t& uHigh,
                                                              std::uint64_t& uLow) {
    constexpr std::size_t STEPS = 16384;
    const __m256i top = TopBits<2>();
    const __m256i evens = _mm256_set1_epi32(1);
    const __m256i odds = _mm256_set1_epi32(1 << 16);
    std::size_t i = 0;
    while (i + 16 <= n) {
        const std::size_t steps = std::min<std::size_t>((n - i) / 16, STEPS);
        __m256i high = _mm256_setzero_si256();
        __m256i low = _mm256_setzero_si256();
        std::size_t step = 0;
        for (; step + 2 <= steps; step += 2, i += 32) {
            ToStoredSumStep(pIn, pOut, i, top, evens, odds, high, low);
            ToStoredSumStep(pIn, pOut, i + 16, top, evens, odds, high, low);
        }
        for (; step < steps; ++step, i += 16) {
            ToStoredSumStep(pIn, pOut, i, top, evens, odds, high, low);
        }
        alignas(32) std::int32_t highs[8];
        alignas(32) std::int32_t lows[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(highs), high);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lows), low);
        const auto offset = static_cast<std::int64_t>(steps) * 32768;
        for (int k = 0; k < 8; ++k) {
            uHigh += static_cast<std::uint64_t>(highs[k] + offset);
            uLow += static_cast<std::uint64_t>(lows[k] + offset);
        }
    }
    return i;
}
#endif

// Stored FITS integers are big-endian and signed: the unsigned value less the offset, which
// is a flip of the top bit.
void ToStored16(const std::uint16_t* pIn, unsigned char* pOut, std::size_t n) {
    std::size_t i = 0;
#if defined(VELUM_AVX2_AT_RUN_TIME)
    if (g_bAvx2) {
        i = ToStoredAvx2<2>(pIn, pOut, n);
    }
#endif
#if defined(__SSE2__)
    const __m128i top = _mm_set1_epi16(static_cast<short>(0x8000));
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pIn + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + 2 * i), Swap16x8(_mm_xor_si128(v, top)));
    }
#endif
    for (; i < n; ++i) {
        const std::uint16_t v = Swap16(static_cast<std::uint16_t>(pIn[i] ^ 0x8000U));
        std::memcpy(pOut + 2 * i, &v, 2);
    }
}

void FromStored16(std::uint16_t* p, std::size_t n) {
    std::size_t i = 0;
#if defined(VELUM_AVX2_AT_RUN_TIME)
    if (g_bAvx2) {
        i = FromStoredAvx2<2>(p, n);
    }
#endif
#if defined(__SSE2__)
    const __m128i top = _mm_set1_epi16(static_cast<short>(0x8000));
    for (; i + 8 <= n; i += 8) {
        auto* q = reinterpret_cast<__m128i*>(p + i);
        _mm_storeu_si128(q, _mm_xor_si128(Swap16x8(_mm_loadu_si128(q)), top));
    }
#endif
    for (; i < n; ++i) {
        p[i] = static_cast<std::uint16_t>(Swap16(p[i]) ^ 0x8000U);
    }
}

void ToStored32(const std::uint32_t* pIn, unsigned char* pOut, std::size_t n) {
    std::size_t i = 0;
#if defined(VELUM_AVX2_AT_RUN_TIME)
    if (g_bAvx2) {
        i = ToStoredAvx2<4>(pIn, pOut, n);
    }
#endif
#if defined(__SSE2__)
    const __m128i top = _mm_set1_epi32(static_cast<int>(0x80000000U));
    for (; i + 4 <= n; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pIn + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + 4 * i), Swap32x4(_mm_xor_si128(v, top)));
    }
#endif
    for (; i < n; ++i) {
        const std::uint32_t v = Swap32(pIn[i] ^ 0x80000000U);
        std::memcpy(pOut + 4 * i, &v, 4);
    }
}

void FromStored32(std::uint32_t* p, std::size_t n) {
    std::size_t i = 0;
#if defined(VELUM_AVX2_AT_RUN_TIME)
    if (g_bAvx2) {
        i = FromStoredAvx2<4>(p, n);
    }
#endif
#if defined(__SSE2__)
    const __m128i top = _mm_set1_epi32(static_cast<int>(0x80000000U));
    for (; i + 4 <= n; i += 4) {
        auto* q = reinterpret_cast<__m128i*>(p + i);
        _mm_storeu_si128(q, _mm_xor_si128(Swap32x4(_mm_loadu_si128(q)), top));
    }
#endif
    for (; i < n; ++i) {
        p[i] = Swap32(p[i]) ^ 0x80000000U;
    }
}

// Bytes per pixel of the direct path for this transfer, or 0 when CFITSIO must convert.
LONGLONG DirectWidth(const FileStore& store, fitsfile* pFits, int datatype, LONGLONG count) {
    // Nothing to move is CFITSIO's empty success, whatever the file.
    if (count == 0 || !g_bFast.load(std::memory_order_relaxed)) {
        return 0;
    }
    return store.DirectWidth(pFits, datatype);
}

void ToStored(LONGLONG width, const void* pIn, unsigned char* pOut, std::size_t n) {
    if (width == 2) {
        ToStored16(static_cast<const std::uint16_t*>(pIn), pOut, n);
    } else {
        ToStored32(static_cast<const std::uint32_t*>(pIn), pOut, n);
    }
}

// The same, with the sum of the stored pixels (pSum) taken piece by piece while each piece is
// still in the cache, where a sum of the caller's pixels of its own would read them all again.
void ToStoredSumming(LONGLONG width, const void* pIn, unsigned char* pOut, std::size_t n,
                     std::uint32_t* pSum) {
    if (pSum == nullptr) {
        ToStored(width, pIn, pOut, n);
        return;
    }
#if defined(VELUM_AVX2_AT_RUN_TIME)
    if (width == 2 && g_bAvx2) {
        const auto* pPixels = static_cast<const std::uint16_t*>(pIn);
        std::uint64_t uHigh = 0;
        std::uint64_t uLow = 0;
        const std::size_t done = ToStoredSum16Avx2(pPixels, pOut, n, uHigh, uLow);
        // An even count of pixels went: the rest starts on a word of its own.
        ToStored16(pPixels + done, pOut + 2 * done, n - done);
        const std::uint32_t uRest = SumStoredPixels(pPixels + done, n - done, 2);
        *pSum = OnesAdd(*pSum, OnesAdd(OnesAdd(RotateLeft16(Fold(uHigh)), Fold(uLow)), uRest));
        return;
    }
#endif
    const auto* pBytes = static_cast<const unsigned char*>(pIn);
    const auto piece = static_cast<std::size_t>(SUM_PIECE_BYTES / width);
    const auto w = static_cast<std::size_t>(width);
    for (std::size_t done = 0; done < n; done += piece) {
        const std::size_t m = std::min(piece, n - done);
        ToStored(width, pBytes + done * w, pOut + done * w, m);
        *pSum = OnesAdd(*pSum, SumStoredPixels(pBytes + done * w, m, static_cast<int>(width)));
    }
}

void FromStored(LONGLONG width, void* p, std::size_t n) {
    if (width == 2) {
        FromStored16(static_cast<std::uint16_t*>(p), n);
    } else {
        FromStored32(static_cast<std::uint32_t*>(p), n);
    }
}

// Where the pixels from position first to first + count - 1 end in the file, or -1 when
// that is not known (a tile-compressed image, whose pixels lie elsewhere).
LONGLONG PixelsEnd(fitsfile* pFits, LONGLONG first, LONGLONG count) {
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    int bitpix = 0;
    int status = 0;
    if (ffghadll(pFits, &headStart, &dataStart, &dataEnd, &status) != 0 ||
        ffgidt(pFits, &bitpix, &status) != 0 || fits_is_compressed_image(pFits, &status) != 0 ||
        status != 0) {
        return -1;
    }
    const LONGLONG width = (bitpix < 0 ? -bitpix : bitpix) / 8;
    return dataStart + (first - 1 + count) * width;
}

// Where CFITSIO's own calls write, the end of what they write: the space is taken first.
int ReserveThrough(const FileStore& store, fitsfile* pFits, int fd, LONGLONG first,
                   LONGLONG count) {
    const LONGLONG end = fd < 0 ? -1 : PixelsEnd(pFits, first, count);
    if (end < 0) {
        return 0;
    }
    // A file whose last record is short (no fill after its pixels): CFITSIO reads a record
    // whole before it changes part of it, and fails on that one after it has changed the
    // others; on a file grown under it, it would write the records after that one out of
    // place, for it counts records from the short end. A write that reaches it fails first,
    // with CFITSIO's text, on both roads. (A record that a full disk cut is no longer counted,
    // and is written whole again.)
    const long long size = store.WrittenSize(pFits, fd);
    if (size >= 0 && size % BLOCK != 0 && end > size - size % BLOCK) {
        return READ_ERROR;
    }
    return store.ReserveForWrite(pFits, fd, end);
}

// Pixels that a writer has not written yet lie past the end of the file that it builds (a
// copy holds no fill ahead of its runs): a read of them fails as a reader's read does, with
// the same text on both roads, whatever CFITSIO's buffers make of them.
int RefusePastTheEnd(fitsfile* pFits, int fd, LONGLONG first, LONGLONG count) {
    int mode = READONLY;
    int status = 0;
    if (fd < 0 || count <= 0 || ffflmd(pFits, &mode, &status) != 0 || mode != READWRITE) {
        return 0;
    }
    const LONGLONG end = PixelsEnd(pFits, first, count);
    const long long size = os::SizeOf(fd);
    return end >= 0 && size >= 0 && end > size ? END_OF_FILE : 0;
}

// The scaling that the header gives the pixels, looked up from its first record; false when a
// value cannot be read, and CFITSIO's own call then decides.
bool HeaderScaling(fitsfile* pFits, double& dScale, double& dZero) {
    int status = 0;
    char szCard[FLEN_CARD] = {0};
    // A keyword that is missing leaves no message on CFITSIO's stack.
    ffpmrk();
    ffgrec(pFits, 0, szCard, &status);
    if (ffgkyd(pFits, "BSCALE", &dScale, nullptr, &status) == KEY_NO_EXIST) {
        status = 0;
        dScale = 1.0;
    }
    if (status == 0 && ffgkyd(pFits, "BZERO", &dZero, nullptr, &status) == KEY_NO_EXIST) {
        status = 0;
        dZero = 0.0;
    }
    ffcmrk();
    return status == 0;
}

// CFITSIO's test of each value, with its limits and rounding margin (dLow, dHigh).
template <typename T>
bool AllFit(const T* pIn, LONGLONG count, double dScale, double dZero, double dLow, double dHigh) {
    for (LONGLONG i = 0; i < count; ++i) {
        const double d = (static_cast<double>(pIn[i]) - dZero) / dScale;
        if (d < dLow || d > dHigh) {
            return false;
        }
    }
    return true;
}

// CFITSIO stores a value that its scaling cannot hold clamped to the limit, writes the rest of
// the run, and only then reports the overflow: the values are tested first, so that a refused
// write leaves every pixel as it was.
int RefuseOverflow(fitsfile* pFits, int datatype, LONGLONG count, const void* pPixels) {
    int bitpix = 0;
    int status = 0;
    double dScale = 1.0;
    double dZero = 0.0;
    if (count <= 0 || ffgidt(pFits, &bitpix, &status) != 0 ||
        !HeaderScaling(pFits, dScale, dZero)) {
        return 0;
    }
    bool bFit = true;
    if (datatype == TUSHORT && bitpix == SHORT_IMG) {
        const auto* pIn = static_cast<const std::uint16_t*>(pPixels);
        bFit = (dScale == 1.0 && dZero == 32768.0) ||
               AllFit(pIn, count, dScale, dZero, -32768.49, 32767.49);
    } else if (datatype == TUINT && bitpix == LONG_IMG) {
        const auto* pIn = static_cast<const std::uint32_t*>(pPixels);
        bFit = (dScale == 1.0 && dZero == 2147483648.0) ||
               AllFit(pIn, count, dScale, dZero, -2147483648.49, 2147483647.49);
    }
    return bFit ? 0 : NUM_OVERFLOW;
}

// rows of rowBytes each, lStride bytes apart in the file from lStart, into p one after the
// other: one system read per row, one for all where they follow each other.
bool ReadRows(int fd, unsigned char* p, LONGLONG rows, LONGLONG rowBytes, LONGLONG lStart,
              LONGLONG lStride) {
    if (rowBytes == lStride || rows == 1) {
        return os::ReadAt(fd, p, static_cast<std::size_t>(rows * rowBytes), lStart);
    }
    for (LONGLONG r = 0; r < rows; ++r) {
        if (!os::ReadAt(fd, p + r * rowBytes, static_cast<std::size_t>(rowBytes),
                        lStart + r * lStride)) {
            return false;
        }
    }
    return true;
}

int ForgetAfterFailedRead(fitsfile* pFits, int status) {
    if (status != 0) {
        int ignored = 0;
        ffflsh(pFits, TRUE, &ignored);
    }
    return status;
}

// lValue right-aligned in 20 columns, as "%20ld" prints it.
void RightAligned(long lValue, char* pOut) {
    std::memset(pOut, ' ', 20);
    // The magnitude in unsigned arithmetic: the most negative long has no positive.
    unsigned long long magnitude = lValue < 0 ? 0ULL - static_cast<unsigned long long>(lValue)
                                              : static_cast<unsigned long long>(lValue);
    int at = 19;
    do {
        pOut[at--] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0 && at >= 0);
    if (lValue < 0 && at >= 0) {
        pOut[at] = '-';
    }
}

// The count laid out as CFITSIO's update of a keyword lays it out: the value right-aligned in
// columns 11 to 30, the comment kept after " / ". A record that holds lWas so is rewritten at
// iAt with only the value changed, the same bytes that the update writes, without its search
// of the header; any other goes through the update, which finds the record again.
// CFITSIO's rewrite of a card replaces every byte outside ' ' to '~' with a blank: a card held
// in place is changed there only where it has none, and then holds what the rewrite would.
bool CountCardHolds(const char* pCard, const char* pszValue) {
    static const char BLANKS[50] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    if (std::memcmp(pCard, "NAXIS3  = ", 10) != 0 || std::memcmp(pCard + 10, pszValue, 20) != 0 ||
        (std::memcmp(pCard + 30, " / ", 3) != 0 && std::memcmp(pCard + 30, BLANKS, 50) != 0)) {
        return false;
    }
    unsigned char outside = 0;
    for (int i = 0; i < 80; ++i) {
        outside |=
            static_cast<unsigned char>(static_cast<unsigned char>(pCard[i] - ' ') > '~' - ' ');
    }
    return outside == 0;
}

int WriteCount(const FileStore& store, fitsfile* pFits, long lWas, long lFrames, int& iAt) {
    int status = 0;
    if (iAt > 0) {
        char szCard[FLEN_CARD] = {0};
        char szValue[20] = {0};
        RightAligned(lWas, szValue);
        // Where the store holds the card, the same test and the same bytes without CFITSIO's
        // look-up and rewrite of it.
        if (char* pCard = store.HeldCard(pFits, iAt)) {
            if (CountCardHolds(pCard, szValue)) {
                RightAligned(lFrames, pCard + 10);
                store.CardChanged(pFits, pCard);
                return 0;
            }
        }
        const std::size_t length =
            ffgrec(pFits, iAt, szCard, &status) == 0 ? std::strlen(szCard) : 0;
        if (length >= 30 && std::strncmp(szCard, "NAXIS3  = ", 10) == 0 &&
            std::strncmp(szCard + 10, szValue, 20) == 0 &&
            (length == 30 || std::strncmp(szCard + 30, " / ", 3) == 0)) {
            RightAligned(lFrames, szCard + 10);
            return ffmrec(pFits, iAt, szCard, &status);
        }
        status = 0;
    }
    if (ffuky(pFits, TLONG, "NAXIS3", &lFrames, nullptr, &status) != 0) {
        return status;
    }
    // The update leaves the header's position just after the record it wrote.
    int keys = 0;
    int next = 0;
    iAt = ffghps(pFits, &keys, &next, &status) == 0 ? next - 1 : 0;
    return status;
}

} // namespace

void SetFastPaths(bool bOn) {
    g_bFast.store(bOn, std::memory_order_relaxed);
}

bool FastPathsOn() {
    return g_bFast.load(std::memory_order_relaxed);
}

int WriteRun(const FileStore& store, fitsfile* pFits, int datatype, LONGLONG first, LONGLONG count,
             const void* pPixels, Scratch& scratch, int fdWrite,
             std::optional<std::uint32_t>* pSum) {
    int status = 0;
    const LONGLONG width = DirectWidth(store, pFits, datatype, count);
    if (width == 0) {
        if ((status = RefuseOverflow(pFits, datatype, count, pPixels)) != 0 ||
            (status = ReserveThrough(store, pFits, fdWrite, first, count)) != 0) {
            return status;
        }
        // The caller's buffer is only read; CFITSIO's prototype just lacks the const.
        return ffppr(pFits, datatype, first, count, const_cast<void*>(pPixels), &status);
    }
    const auto chunk = static_cast<LONGLONG>(CHUNK_BYTES) / width;
    // Room for the zero fill that ends the last record, too.
    const std::size_t need =
        static_cast<std::size_t>(std::min(count, chunk) * width) + static_cast<std::size_t>(BLOCK);
    if (scratch.size() < need) {
        scratch.resize(need);
    }
    const auto* pIn = static_cast<const unsigned char*>(pPixels);
    const LONGLONG start = DataStart(pFits) + (first - 1) * width;
    // With a descriptor of our own, one system write per chunk and none of CFITSIO's per
    // record: this is what small frames at camera rates pay for.
    bool bAround = false;
    LONGLONG fill = 0;
    if (fdWrite >= 0 && os::kPositionedWrites) {
        if ((status = PrepareWriteAround(pFits)) != 0) {
            return status;
        }
        bAround = true;
        // Pixels that end the file end it on a whole record, as CFITSIO leaves it.
        const LONGLONG end = start + count * width;
        fill = end >= CountedSize(pFits) ? (BLOCK - end % BLOCK) % BLOCK : 0;
    }
    LONGLONG position = start;
    for (LONGLONG done = 0; done < count && status == 0;) {
        const LONGLONG n = std::min(chunk, count - done);
        // Converted into our own space: the caller's pixels never change, not for a moment.
        std::uint32_t uSum = 0;
        ToStoredSumming(width, pIn + done * width, scratch.data(), static_cast<std::size_t>(n),
                        pSum != nullptr ? &uSum : nullptr);
        if (pSum != nullptr) {
            // Chunks start at whole words of the run: their sums add as they are.
            *pSum = OnesAdd(pSum->value_or(0), uSum);
        }
        LONGLONG bytes = n * width;
        if (done + n == count && fill != 0) {
            std::memset(scratch.data() + bytes, 0, static_cast<std::size_t>(fill));
            bytes += fill;
        }
        if (bAround) {
            status = os::WriteAt(fdWrite, scratch.data(), bytes, position) ? 0 : WRITE_ERROR;
            if (status == 0) {
                WrittenAround(pFits, position, position + bytes);
            }
        } else {
            status = PutBytes(pFits, position, bytes, scratch.data());
        }
        position += bytes;
        done += n;
    }
    return status;
}

int ReadRun(const FileStore& store, fitsfile* pFits, int datatype, LONGLONG first, LONGLONG count,
            void* pOut, int fd, ReadProof* pProof) {
    int status = RefusePastTheEnd(pFits, fd, first, count);
    if (status != 0) {
        return status;
    }
    // One system read of the run, where CFITSIO's would be a record at a time.
    LONGLONG around = 0;
    LONGLONG dataStart = 0;
    if (count != 0 && g_bFast.load(std::memory_order_relaxed) &&
        store.AroundRecords(pFits, datatype, fd, first - 1 + count, false, around, dataStart,
                            pProof) == 0 &&
        around != 0 &&
        os::ReadAt(fd, pOut, static_cast<std::size_t>(count * around),
                   dataStart + (first - 1) * around)) {
        // Our own buffer: converted where it lies.
        FromStored(around, pOut, static_cast<std::size_t>(count));
        return 0;
    }
    const LONGLONG width = DirectWidth(store, pFits, datatype, count);
    if (width == 0) {
        ffgpv(pFits, datatype, first, count, nullptr, pOut, nullptr, &status);
        return ForgetAfterFailedRead(pFits, status);
    }
    status = GetBytes(pFits, DataStart(pFits) + (first - 1) * width, count * width, pOut);
    if (status == 0) {
        FromStored(width, pOut, static_cast<std::size_t>(count));
    }
    return ForgetAfterFailedRead(pFits, status);
}

bool WithinCountedSize(const FileStore& store, fitsfile* pFits, LONGLONG lFirst, LONGLONG lCount) {
    HduLayout layout;
    if (lFirst < 0 || lCount < 0 || !store.KnownLayout(pFits, layout)) {
        return false;
    }
    const LONGLONG counted = store.CountedBytes(pFits);
    const LONGLONG width = (layout.bitpix < 0 ? -layout.bitpix : layout.bitpix) / 8;
    LONGLONG end = 0;
    return counted >= 0 && !__builtin_add_overflow(lFirst, lCount, &end) &&
           !__builtin_mul_overflow(end, width, &end) &&
           !__builtin_add_overflow(end, layout.dataStart, &end) && end <= counted;
}

int WriteRect(const FileStore& store, fitsfile* pFits, int datatype, const long (&first)[2],
              const long (&last)[2], long lNaxis1, const void* pPixels, Scratch& scratch, int fd) {
    int status = 0;
    const LONGLONG firstPixel = (static_cast<LONGLONG>(first[1]) - 1) * lNaxis1 + first[0];
    const LONGLONG lastPixel = (static_cast<LONGLONG>(last[1]) - 1) * lNaxis1 + last[0];
    const LONGLONG w = last[0] - first[0] + 1;
    const LONGLONG rows = last[1] - first[1] + 1;
    // Rows inside what the file holds go through our descriptor, one system write each (one
    // per chunk where they follow each other), where CFITSIO would read, change and write back
    // every record they touch. The rest takes CFITSIO's records, which end the file as it does.
    LONGLONG width = 0;
    LONGLONG dataStart = 0;
    if (fd >= 0 && os::kPositionedWrites && g_bFast.load(std::memory_order_relaxed) &&
        (status = store.AroundRecords(pFits, datatype, fd, lastPixel, true, width, dataStart)) !=
            0) {
        return status;
    }
    const bool bAround = width != 0;
    if (!bAround && (width = DirectWidth(store, pFits, datatype, 1)) != 0) {
        dataStart = DataStart(pFits);
    }
    if (width == 0) {
        if ((status = RefuseOverflow(pFits, datatype, w * rows, pPixels)) != 0 ||
            (status = ReserveThrough(store, pFits, fd, 1, lastPixel)) != 0) {
            return status;
        }
        long firstCopy[2] = {first[0], first[1]};
        long lastCopy[2] = {last[0], last[1]};
        return ffpss(pFits, datatype, firstCopy, lastCopy, const_cast<void*>(pPixels), &status);
    }
    const LONGLONG spanStart = dataStart + (firstPixel - 1) * width;
    const LONGLONG spanEnd = dataStart + lastPixel * width;
    const LONGLONG rowBytes = w * width;
    const auto* pIn = static_cast<const unsigned char*>(pPixels);
    const LONGLONG rowsPerChunk =
        std::max<LONGLONG>(1, static_cast<LONGLONG>(CHUNK_BYTES) / rowBytes);
    const std::size_t need = static_cast<std::size_t>(std::min(rows, rowsPerChunk) * rowBytes);
    if (scratch.size() < need) {
        scratch.resize(need);
    }
    const bool bContiguous = w == lNaxis1;
    for (LONGLONG r = 0; r < rows && status == 0;) {
        const LONGLONG batch = std::min(rowsPerChunk, rows - r);
        ToStored(width, pIn + r * rowBytes, scratch.data(), static_cast<std::size_t>(batch * w));
        for (LONGLONG k = 0; k < batch && status == 0; ++k) {
            const LONGLONG position = spanStart + (r + k) * lNaxis1 * width;
            const unsigned char* pRow = scratch.data() + k * rowBytes;
            if (!bAround) {
                status = PutBytes(pFits, position, rowBytes, pRow);
            } else if (bContiguous) {
                status = os::WriteAt(fd, pRow, batch * rowBytes, position) ? 0 : WRITE_ERROR;
                break;
            } else {
                status = os::WriteAt(fd, pRow, rowBytes, position) ? 0 : WRITE_ERROR;
            }
        }
        r += batch;
    }
    // Also after a failure: what CFITSIO holds of the rows written so far is stale.
    if (bAround) {
        store.WroteAround(pFits, spanStart, spanEnd);
    }
    return status;
}

int ReadRect(const FileStore& store, fitsfile* pFits, int datatype, const long (&first)[2],
             const long (&last)[2], long lNaxis1, void* pOut, int fd, ReadProof* pProof) {
    // From the rectangle's first pixel to its last.
    const LONGLONG firstPixel = (static_cast<LONGLONG>(first[1]) - 1) * lNaxis1 + first[0];
    const LONGLONG lastPixel = (static_cast<LONGLONG>(last[1]) - 1) * lNaxis1 + last[0];
    int status = RefusePastTheEnd(pFits, fd, firstPixel, lastPixel - firstPixel + 1);
    if (status != 0) {
        return status;
    }
    const LONGLONG w = last[0] - first[0] + 1;
    const LONGLONG rows = last[1] - first[1] + 1;
    auto* pBytes = static_cast<unsigned char*>(pOut);
    LONGLONG around = 0;
    LONGLONG dataStart = 0;
    if (g_bFast.load(std::memory_order_relaxed) &&
        store.AroundRecords(pFits, datatype, fd, lastPixel, false, around, dataStart, pProof) ==
            0 &&
        around != 0 &&
        ReadRows(fd, pBytes, rows, w * around, dataStart + (firstPixel - 1) * around,
                 lNaxis1 * around)) {
        FromStored(around, pOut, static_cast<std::size_t>(rows * w));
        return 0;
    }
    const LONGLONG width = DirectWidth(store, pFits, datatype, 1);
    if (width == 0) {
        long firstCopy[2] = {first[0], first[1]};
        long lastCopy[2] = {last[0], last[1]};
        long step[2] = {1, 1};
        int anynul = 0;
        ffgsv(pFits, datatype, firstCopy, lastCopy, step, nullptr, pOut, &anynul, &status);
        return ForgetAfterFailedRead(pFits, status);
    }
    const LONGLONG rowBytes = w * width;
    const LONGLONG spanStart = DataStart(pFits) + (firstPixel - 1) * width;
    for (LONGLONG r = 0; r < rows && status == 0; ++r) {
        status = GetBytes(pFits, spanStart + r * lNaxis1 * width, rowBytes, pBytes + r * rowBytes);
    }
    if (status == 0) {
        FromStored(width, pOut, static_cast<std::size_t>(rows * w));
    }
    return ForgetAfterFailedRead(pFits, status);
}

int SetFrameCount(const FileStore& store, fitsfile* pFits, long lWas, long lFrames, int& iCountAt,
                  bool bHeaderChanged) {
    int status = WriteCount(store, pFits, lWas, lFrames, iCountAt);
    if (status != 0) {
        return status;
    }
    if (!bHeaderChanged && g_bFast.load(std::memory_order_relaxed) &&
        store.FrameCountInPlace(pFits, lFrames)) {
        return 0;
    }
    // CFITSIO keeps the geometry it read when the HDU was defined: a re-read of the header
    // makes the new NAXIS3 what later calls see.
    return ffrdef(pFits, &status);
}

} // namespace velum::detail
