// SPDX-License-Identifier: MIT
// The bit stream is most significant bit first and is read and written through explicit
// shifts, never through the host's byte order, so every processor gives the same bytes.
#include "compress/Rice.h"

#include <algorithm>
#include <atomic>
#include <type_traits>

// The coding steps are inlined into one loop per call, so that the writer's state lives in
// registers for the whole tile.
#if defined(__GNUC__) || defined(__clang__)
#define VELUM_RICE_INLINE inline __attribute__((always_inline))
#else
#define VELUM_RICE_INLINE inline
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELUM_RICE_X86 1
#include <cpuid.h>
#else
#define VELUM_RICE_X86 0
#endif

namespace velum::detail {
namespace {

// Per pixel size: bits of the raw value, bits of a block's split code, and the split code
// that marks a block of raw differences (every smaller split is Rice coded).
template <typename T> struct Coding;
template <> struct Coding<std::uint8_t> {
    static constexpr int kBits = 8;
    static constexpr int kCodeBits = 3;
    static constexpr int kRawSplit = 6;
    static constexpr std::uint32_t kOffset = 0;
};
template <> struct Coding<std::uint16_t> {
    static constexpr int kBits = 16;
    static constexpr int kCodeBits = 4;
    static constexpr int kRawSplit = 14;
    static constexpr std::uint32_t kOffset = 0x8000U;
};
template <> struct Coding<std::uint32_t> {
    static constexpr int kBits = 32;
    static constexpr int kCodeBits = 5;
    static constexpr int kRawSplit = 25;
    static constexpr std::uint32_t kOffset = 0x80000000U;
};

template <typename T> constexpr std::uint32_t MaxDifference() {
    return static_cast<std::uint32_t>(static_cast<T>(~T{0}));
}

// The widest a block can become, in bits per pixel: raw, or Rice coded with a split below
// kRawSplit, whose unary parts add up to less than 2.5 bits a pixel plus one by the way the
// split is chosen.
template <typename T> constexpr std::size_t WorstBitsPerPixel() {
    return static_cast<std::size_t>(std::max(Coding<T>::kBits, Coding<T>::kRawSplit + 4));
}

inline int CountLeadingZeros(std::uint64_t v) {
#if defined(__GNUC__) || defined(__clang__)
    return v == 0 ? 64 : __builtin_clzll(v);
#else
    int n = 0;
    for (std::uint64_t bit = std::uint64_t{1} << 63; bit != 0 && (v & bit) == 0; bit >>= 1) {
        ++n;
    }
    return n;
#endif
}

inline int BitWidth(std::uint64_t v) {
    return 64 - CountLeadingZeros(v);
}

inline void Store64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
    }
}

// Written out so that compilers see one big-endian load.
inline std::uint64_t Load64(const unsigned char* p) {
    return (std::uint64_t{p[0]} << 56) | (std::uint64_t{p[1]} << 48) | (std::uint64_t{p[2]} << 40) |
           (std::uint64_t{p[3]} << 32) | (std::uint64_t{p[4]} << 24) | (std::uint64_t{p[5]} << 16) |
           (std::uint64_t{p[6]} << 8) | std::uint64_t{p[7]};
}

// Bits gathered at the top of a 64-bit word; whole bytes leave after each code, so fewer
// than 8 bits wait between codes.
class BitWriter {
public:
    BitWriter(unsigned char* pOut, std::size_t nCapacity) : m_pOut(pOut), m_nCapacity(nCapacity) {}

    // len from 1 to 56; value below 2^len.
    void Put(std::uint64_t value, int len) {
        m_bits |= value << (64 - m_nBits - len);
        m_nBits += len;
    }
    // Zeros cost no work but the count.
    void PutZeros(int len) { m_nBits += len; }

    // Needs 8 bytes of room at the position.
    void FlushFast() {
        Store64(m_pOut + m_pos, m_bits);
        m_pos += static_cast<std::size_t>(m_nBits >> 3);
        m_bits <<= (m_nBits & ~7);
        m_nBits &= 7;
    }
    template <bool kFast> void Flush() {
        if constexpr (kFast) {
            FlushFast();
        } else {
            FlushChecked();
        }
    }
    void FlushChecked() {
        for (; m_nBits >= 8; m_nBits -= 8) {
            PutByte();
        }
    }
    // The last byte, padded with zeros.
    void Finish() {
        FlushChecked();
        if (m_nBits > 0) {
            PutByte();
            m_nBits = 0;
        }
    }

    std::size_t Room() const { return m_nCapacity - m_pos; }
    bool Full() const { return m_bFull; }
    std::size_t Position() const { return m_pos; }

private:
    void PutByte() {
        if (m_pos == m_nCapacity) {
            m_bFull = true;
        } else {
            m_pOut[m_pos++] = static_cast<unsigned char>(m_bits >> 56);
        }
        m_bits <<= 8;
    }

    unsigned char* m_pOut;
    std::size_t m_nCapacity;
    std::size_t m_pos = 0;
    std::uint64_t m_bits = 0;
    int m_nBits = 0;
    bool m_bFull = false;
};

// The mapping of a wrapped difference to an unsigned code: 0, -1, 1, -2, ... give 0, 1, 2,
// 3, ...
template <typename T> inline std::uint32_t Fold(T next, T last) {
    const auto delta = static_cast<T>(next - last);
    constexpr int kTop = Coding<T>::kBits - 1;
    return static_cast<T>(static_cast<std::uint32_t>(delta) << 1) ^
           static_cast<T>(0U - (static_cast<std::uint32_t>(delta) >> kTop));
}

template <typename T> inline T Unfold(std::uint32_t code) {
    return static_cast<T>((code >> 1) ^ (0U - (code & 1U)));
}

// The split for a block: from the mean difference, the one that the convention's coder
// takes, in integers (the sum and the count are exact, so the quotient is too).
VELUM_RICE_INLINE int ChooseSplit(std::uint64_t sum, int m) {
    const auto count = static_cast<std::uint64_t>(m);
    const std::uint64_t half = count / 2;
    // The usual block size divides by a shift, not by a division a block.
    static_assert(kRiceBlockSize == 32, "the shift below divides by 32");
    const std::uint64_t above = sum > half ? sum - half - 1 : 0;
    const std::uint64_t mean = m == kRiceBlockSize ? above >> 5 : above / count;
    return BitWidth(mean >> 1);
}

// One pixel's code: top zeros, a 1, then the fs low bits.
template <bool kFast> VELUM_RICE_INLINE void PutCode(BitWriter& out, std::uint32_t v, int fs) {
    const std::uint32_t top = v >> fs;
    const std::uint32_t code = (std::uint32_t{1} << fs) | (v & ((std::uint32_t{1} << fs) - 1));
    if (top < 32) {
        out.Put(code, static_cast<int>(top) + 1 + fs);
    } else {
        for (std::uint32_t left = top; left > 0;) {
            const std::uint32_t step = std::min<std::uint32_t>(left, 48);
            out.PutZeros(static_cast<int>(step));
            left -= step;
            out.Flush<kFast>();
        }
        out.Put(code, 1 + fs);
    }
    out.Flush<kFast>();
}

template <bool kFast>
VELUM_RICE_INLINE void EncodeRiceBlock(BitWriter& out, const std::uint32_t* pDiff, int m, int fs) {
    const std::uint32_t one = std::uint32_t{1} << fs;
    const std::uint32_t mask = one - 1;
    int j = 0;
    if (kFast) {
        // Four codes joined into one before they meet the writer: its serial work is done
        // once a group, while the codes themselves are independent of each other.
        for (; j + 4 <= m; j += 4) {
            const std::uint32_t* v = pDiff + j;
            const std::uint32_t t0 = v[0] >> fs;
            const std::uint32_t t1 = v[1] >> fs;
            const std::uint32_t t2 = v[2] >> fs;
            const std::uint32_t t3 = v[3] >> fs;
            const int l1 = static_cast<int>(t1) + 1 + fs;
            const int l3 = static_cast<int>(t3) + 1 + fs;
            const int l01 = static_cast<int>(t0) + 1 + fs + l1;
            const int l23 = static_cast<int>(t2) + 1 + fs + l3;
            if ((t0 | t1 | t2 | t3) < 32 && l01 + l23 <= 56) {
                const std::uint64_t c01 =
                    (std::uint64_t{one | (v[0] & mask)} << l1) | (one | (v[1] & mask));
                const std::uint64_t c23 =
                    (std::uint64_t{one | (v[2] & mask)} << l3) | (one | (v[3] & mask));
                out.Put((c01 << l23) | c23, l01 + l23);
                out.FlushFast();
            } else {
                for (int k = 0; k < 4; ++k) {
                    PutCode<kFast>(out, v[k], fs);
                }
            }
        }
    }
    for (; j < m; ++j) {
        PutCode<kFast>(out, pDiff[j], fs);
    }
}

template <typename T, bool kFast>
VELUM_RICE_INLINE void EncodeBlock(BitWriter& out, const std::uint32_t* pDiff, int m,
                                   std::uint64_t sum) {
    using C = Coding<T>;
    const int fs = ChooseSplit(sum, m);
    if (fs >= C::kRawSplit) {
        out.Put(static_cast<std::uint64_t>(C::kRawSplit) + 1, C::kCodeBits);
        for (int j = 0; j < m; ++j) {
            out.Put(pDiff[j], C::kBits);
            out.Flush<kFast>();
        }
    } else if (sum == 0) {
        out.Put(0, C::kCodeBits);
    } else {
        out.Put(static_cast<std::uint64_t>(fs) + 1, C::kCodeBits);
        out.Flush<kFast>();
        EncodeRiceBlock<kFast>(out, pDiff, m, fs);
    }
    out.Flush<kFast>();
}

// A fixed block size lets the compiler unroll and vectorise the differences.
template <typename T, int kBlock>
VELUM_RICE_INLINE std::uint64_t Differences(const T* pPixels, T last, int m, std::uint32_t* pDiff) {
    // A sum of 32-bit lanes vectorises better; it holds the differences of narrower pixels.
    using Sum = std::conditional_t<sizeof(T) < 4 && kBlock != 0, std::uint32_t, std::uint64_t>;
    const int n = kBlock > 0 ? kBlock : m;
    pDiff[0] = Fold<T>(pPixels[0], last);
    Sum sum = pDiff[0];
    for (int j = 1; j < n; ++j) {
        pDiff[j] = Fold<T>(pPixels[j], pPixels[j - 1]);
        sum += pDiff[j];
    }
    return sum;
}

template <typename T>
VELUM_RICE_INLINE RiceResult EncodeBody(const T* pPixels, std::size_t nPixels, unsigned char* pOut,
                                        std::size_t nCapacity, int dBlockSize) {
    using C = Coding<T>;
    if (dBlockSize < 1 || dBlockSize > kRiceMaxBlockSize) {
        return {RiceStatus::BadBlockSize, 0};
    }
    if (nPixels == 0) {
        return {RiceStatus::Ok, 0};
    }
    if (pPixels == nullptr || (pOut == nullptr && nCapacity > 0)) {
        return {RiceStatus::NullBuffer, 0};
    }
    BitWriter out(pOut, nCapacity);
    // Room for the widest block and the 8 bytes that a fast flush stores.
    const std::size_t blockRoom =
        (C::kCodeBits + WorstBitsPerPixel<T>() * static_cast<std::size_t>(dBlockSize) + 7) / 8 + 16;

    std::uint32_t diff[kRiceMaxBlockSize];
    T last = pPixels[0];
    out.Put(static_cast<T>(last ^ C::kOffset), C::kBits);
    out.FlushChecked();
    for (std::size_t i = 0; i < nPixels; i += static_cast<std::size_t>(dBlockSize)) {
        const int m = static_cast<int>(std::min<std::size_t>(dBlockSize, nPixels - i));
        const std::uint64_t sum = m == kRiceBlockSize
                                      ? Differences<T, kRiceBlockSize>(pPixels + i, last, m, diff)
                                      : Differences<T, 0>(pPixels + i, last, m, diff);
        last = pPixels[i + static_cast<std::size_t>(m) - 1];
        if (out.Room() >= blockRoom) {
            EncodeBlock<T, true>(out, diff, m, sum);
        } else {
            EncodeBlock<T, false>(out, diff, m, sum);
            if (out.Full()) {
                return {RiceStatus::OutputFull, 0};
            }
        }
    }
    out.Finish();
    if (out.Full()) {
        return {RiceStatus::OutputFull, 0};
    }
    return {RiceStatus::Ok, out.Position()};
}

// Bits gathered at the top of a 64-bit word. Past the end of the input the word fills with
// zeros, counted, so that a stream which uses them is found to end early.
class BitReader {
public:
    BitReader(const unsigned char* pIn, std::size_t nBytes)
        : m_pBegin(pIn), m_p(pIn), m_pEnd(pIn + nBytes) {}

    // Leaves at least 56 bits.
    void Refill() {
        if (m_pEnd - m_p >= 8) {
            m_bits |= Load64(m_p) >> m_nAvail;
            m_p += (63 - m_nAvail) >> 3;
            m_nAvail |= 56;
            return;
        }
        for (; m_nAvail < 56; m_nAvail += 8) {
            if (m_p != m_pEnd) {
                m_bits |= static_cast<std::uint64_t>(*m_p++) << (56 - m_nAvail);
            } else {
                m_padding += 8;
            }
        }
    }
    // len from 1 to 32, with that many bits there.
    std::uint32_t Take(int len) {
        const auto v = static_cast<std::uint32_t>(m_bits >> (64 - len));
        m_bits <<= len;
        m_nAvail -= len;
        return v;
    }
    // The count of zeros before the next 1, which is consumed; false past the end of the
    // input or beyond limit.
    bool TakeUnary(std::uint32_t limit, std::uint32_t& count) {
        Refill();
        const int nz = CountLeadingZeros(m_bits);
        if (nz < m_nAvail) {
            count = static_cast<std::uint32_t>(nz);
            m_bits <<= nz + 1;
            m_nAvail -= nz + 1;
            return count <= limit;
        }
        // A long run of zeros, or one that reaches beyond the bits counted in.
        std::uint64_t run = 0;
        for (;;) {
            const std::uint64_t counted = m_bits >> (64 - m_nAvail);
            if (counted != 0) {
                const int z = CountLeadingZeros(counted) - (64 - m_nAvail);
                run += static_cast<std::uint64_t>(z);
                m_bits <<= z;
                m_bits <<= 1;
                m_nAvail -= z + 1;
                break;
            }
            run += static_cast<std::uint64_t>(m_nAvail);
            m_bits = 0;
            m_nAvail = 0;
            if (Overrun() || run > limit) {
                return false;
            }
            Refill();
        }
        count = static_cast<std::uint32_t>(run);
        return run <= limit;
    }
    // True when bits from beyond the input were taken.
    bool Overrun() const { return m_padding > static_cast<std::size_t>(m_nAvail); }
    std::size_t BytesTaken() const {
        const auto loaded = static_cast<std::size_t>(m_p - m_pBegin);
        return (loaded * 8 + m_padding - static_cast<std::size_t>(m_nAvail) + 7) / 8;
    }
    std::uint64_t Peek() const { return m_bits; }
    int Available() const { return m_nAvail; }
    void Skip(int len) {
        m_bits <<= len;
        m_nAvail -= len;
    }

private:
    const unsigned char* m_pBegin;
    const unsigned char* m_p;
    const unsigned char* m_pEnd;
    std::uint64_t m_bits = 0;
    int m_nAvail = 0;
    std::size_t m_padding = 0;
};

struct SlowCode {
    BitReader in;
    std::uint32_t diff;
    bool bOk;
};

// A code that the word does not hold: a long unary part, or one near the end of the input.
// The reader goes in and comes out by value, so that the common case keeps it in registers
// instead of in memory for this call.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((noinline))
#endif
SlowCode
DecodeCodeSlowly(BitReader in, int fs, std::uint32_t limit) {
    std::uint32_t top = 0;
    if (!in.TakeUnary(limit, top)) {
        return {in, 0, false};
    }
    std::uint32_t low = 0;
    if (fs > 0) {
        in.Refill();
        low = in.Take(fs);
    }
    return {in, (top << fs) | low, true};
}

// One code of a Rice-coded block into *pPixel, from value; false when it cannot be.
template <typename T, bool kCheckTops>
VELUM_RICE_INLINE bool DecodeCode(BitReader& in, int fs, std::uint32_t limit, std::uint32_t& tops,
                                  std::uint32_t& value, T* pPixel) {
    const std::uint64_t bits = in.Peek();
    const int nz = CountLeadingZeros(bits);
    const int total = nz + 1 + fs;
    std::uint32_t diff = 0;
    if (total <= in.Available()) {
        // The 1 that ends the unary part and the low bits, as one field.
        const auto field = static_cast<std::uint32_t>((bits << nz) >> (63 - fs));
        diff = field + ((static_cast<std::uint32_t>(nz) - 1U) << fs);
        if (kCheckTops) {
            tops |= static_cast<std::uint32_t>(nz);
        }
        in.Skip(total);
    } else {
        const SlowCode slow = DecodeCodeSlowly(in, fs, limit);
        in = slow.in;
        if (!slow.bOk) {
            return false;
        }
        diff = slow.diff;
    }
    // Sums of 32 bits, cut to the pixel only when stored: the same low bits, no extensions.
    value += (diff >> 1) ^ (0U - (diff & 1U));
    *pPixel = static_cast<T>(value);
    return true;
}

// One Rice-coded block; false for a difference beyond the pixel's range or a stream that
// ends within it.
template <typename T, bool kCheckTops, int kPerRefill>
VELUM_RICE_INLINE bool DecodeRiceBlock(BitReader& in, T* pOut, int m, int fs, std::uint32_t limit,
                                       T& last) {
    // Every limit is 2^k - 1, so the tops of a block stay within it exactly when their OR
    // does: one check a block instead of one a pixel.
    std::uint32_t tops = 0;
    std::uint32_t value = last;
    // A refill leaves 56 bits or more, which most groups of kPerRefill codes fit: one refill
    // a group keeps the loads off the chain from one code to the next. A code that does not
    // fit takes the slow road, which refills for itself.
    T* const pEnd = pOut + m;
    for (; pEnd - pOut >= kPerRefill; pOut += kPerRefill) {
        in.Refill();
        // Written out: a loop here is left rolled, with its bound spilled.
        bool bOk = DecodeCode<T, kCheckTops>(in, fs, limit, tops, value, pOut) &&
                   DecodeCode<T, kCheckTops>(in, fs, limit, tops, value, pOut + 1);
        if (kPerRefill == 4) {
            bOk = bOk && DecodeCode<T, kCheckTops>(in, fs, limit, tops, value, pOut + 2) &&
                  DecodeCode<T, kCheckTops>(in, fs, limit, tops, value, pOut + 3);
        }
        if (!bOk) {
            return false;
        }
    }
    for (; pOut != pEnd; ++pOut) {
        in.Refill();
        if (!DecodeCode<T, kCheckTops>(in, fs, limit, tops, value, pOut)) {
            return false;
        }
    }
    last = static_cast<T>(value);
    return !kCheckTops || tops <= limit;
}

// Four codes of a small split fit one refill; two of any split.
template <typename T, bool kCheckTops>
VELUM_RICE_INLINE bool DecodeRiceBlock(BitReader& in, T* pOut, int m, int fs, std::uint32_t limit,
                                       T& last) {
    return fs <= 9 ? DecodeRiceBlock<T, kCheckTops, 4>(in, pOut, m, fs, limit, last)
                   : DecodeRiceBlock<T, kCheckTops, 2>(in, pOut, m, fs, limit, last);
}

// The status for a stream that stopped making sense: one that ran past its end ends early.
RiceResult Ended(const BitReader& in, RiceStatus eOtherwise) {
    return {in.Overrun() ? RiceStatus::InputEnds : eOtherwise, 0};
}

template <typename T>
VELUM_RICE_INLINE RiceResult DecodeBody(const unsigned char* pIn, std::size_t nBytes, T* pPixels,
                                        std::size_t nPixels, int dBlockSize) {
    using C = Coding<T>;
    if (dBlockSize < 1 || dBlockSize > kRiceMaxBlockSize) {
        return {RiceStatus::BadBlockSize, 0};
    }
    if (nPixels == 0) {
        return {RiceStatus::Ok, 0};
    }
    if (pPixels == nullptr || (pIn == nullptr && nBytes > 0)) {
        return {RiceStatus::NullBuffer, 0};
    }
    BitReader in(pIn, nBytes);
    in.Refill();
    auto last = static_cast<T>(in.Take(C::kBits) ^ C::kOffset);
    for (std::size_t i = 0; i < nPixels; i += static_cast<std::size_t>(dBlockSize)) {
        const int m = static_cast<int>(std::min<std::size_t>(dBlockSize, nPixels - i));
        T* const pOut = pPixels + i;
        in.Refill();
        const int code = static_cast<int>(in.Take(C::kCodeBits));
        if (code == 0) {
            std::fill(pOut, pOut + m, last);
        } else if (code == C::kRawSplit + 1) {
            for (int j = 0; j < m; ++j) {
                in.Refill();
                last = static_cast<T>(last + Unfold<T>(in.Take(C::kBits)));
                pOut[j] = last;
            }
        } else if (code > C::kRawSplit + 1) {
            return Ended(in, RiceStatus::BadBlockCode);
        } else {
            const int fs = code - 1;
            const std::uint32_t limit = MaxDifference<T>() >> fs;
            // Beyond 62 no top of the common case can pass the limit.
            const bool bOk = limit < 62 ? DecodeRiceBlock<T, true>(in, pOut, m, fs, limit, last)
                                        : DecodeRiceBlock<T, false>(in, pOut, m, fs, limit, last);
            if (!bOk) {
                return Ended(in, RiceStatus::BadDifference);
            }
        }
        if (in.Overrun()) {
            return {RiceStatus::InputEnds, 0};
        }
    }
    return {RiceStatus::Ok, in.BytesTaken()};
}

// Each body compiled twice: portable, and on x86-64 once more for processors with BMI2 and
// LZCNT, whose shifts by any register and leading-zero count shorten the serial work a
// code costs. Both give the same bytes; the choice is made once a tile.
template <typename T>
RiceResult EncodePortable(const T* pPixels, std::size_t nPixels, unsigned char* pOut,
                          std::size_t nCapacity, int dBlockSize) {
    return EncodeBody(pPixels, nPixels, pOut, nCapacity, dBlockSize);
}
template <typename T>
RiceResult DecodePortable(const unsigned char* pIn, std::size_t nBytes, T* pPixels,
                          std::size_t nPixels, int dBlockSize) {
    return DecodeBody(pIn, nBytes, pPixels, nPixels, dBlockSize);
}

std::atomic<bool> g_bBitInstructions{true};

#if VELUM_RICE_X86
template <typename T>
__attribute__((target("bmi,bmi2,lzcnt"))) RiceResult
EncodeBmi(const T* pPixels, std::size_t nPixels, unsigned char* pOut, std::size_t nCapacity,
          int dBlockSize) {
    return EncodeBody(pPixels, nPixels, pOut, nCapacity, dBlockSize);
}
template <typename T>
__attribute__((target("bmi,bmi2,lzcnt"))) RiceResult
DecodeBmi(const unsigned char* pIn, std::size_t nBytes, T* pPixels, std::size_t nPixels,
          int dBlockSize) {
    return DecodeBody(pIn, nBytes, pPixels, nPixels, dBlockSize);
}

bool ProcessorHasBmi() {
    static const bool bHas = [] {
        unsigned a = 0;
        unsigned b = 0;
        unsigned c = 0;
        unsigned d = 0;
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
            return false;
        }
        const bool bBmi = (b & (1U << 3)) != 0 && (b & (1U << 8)) != 0;
        if (__get_cpuid(0x80000001U, &a, &b, &c, &d) == 0) {
            return false;
        }
        return bBmi && (c & (1U << 5)) != 0;
    }();
    return bHas;
}

bool UseBmi() {
    return g_bBitInstructions.load(std::memory_order_relaxed) && ProcessorHasBmi();
}
#endif

template <typename T>
RiceResult Encode(const T* pPixels, std::size_t nPixels, unsigned char* pOut, std::size_t nCapacity,
                  int dBlockSize) {
#if VELUM_RICE_X86
    if (UseBmi()) {
        return EncodeBmi(pPixels, nPixels, pOut, nCapacity, dBlockSize);
    }
#endif
    return EncodePortable(pPixels, nPixels, pOut, nCapacity, dBlockSize);
}
template <typename T>
RiceResult Decode(const unsigned char* pIn, std::size_t nBytes, T* pPixels, std::size_t nPixels,
                  int dBlockSize) {
#if VELUM_RICE_X86
    if (UseBmi()) {
        return DecodeBmi(pIn, nBytes, pPixels, nPixels, dBlockSize);
    }
#endif
    return DecodePortable(pIn, nBytes, pPixels, nPixels, dBlockSize);
}

} // namespace

void SetRiceBitInstructions(bool bOn) {
    g_bBitInstructions.store(bOn, std::memory_order_relaxed);
}

const char* RiceStatusText(RiceStatus eStatus) {
    switch (eStatus) {
    case RiceStatus::Ok:
        return "no error";
    case RiceStatus::BadBlockSize:
        return "block size out of range";
    case RiceStatus::NullBuffer:
        return "null buffer";
    case RiceStatus::OutputFull:
        return "output buffer too small";
    case RiceStatus::InputEnds:
        return "compressed tile ends early";
    case RiceStatus::BadBlockCode:
        return "invalid block code in compressed tile";
    case RiceStatus::BadDifference:
        return "pixel difference out of range in compressed tile";
    }
    return "unknown error";
}

std::size_t RiceEncodeBound(std::size_t nPixels, int dBytesPerPixel, int dBlockSize) {
    if (dBlockSize < 1 || dBlockSize > kRiceMaxBlockSize) {
        return 0;
    }
    std::size_t bits = 0;
    std::size_t code = 0;
    switch (dBytesPerPixel) {
    case 1:
        bits = WorstBitsPerPixel<std::uint8_t>();
        code = Coding<std::uint8_t>::kCodeBits;
        break;
    case 2:
        bits = WorstBitsPerPixel<std::uint16_t>();
        code = Coding<std::uint16_t>::kCodeBits;
        break;
    case 4:
        bits = WorstBitsPerPixel<std::uint32_t>();
        code = Coding<std::uint32_t>::kCodeBits;
        break;
    default:
        return 0;
    }
    if (nPixels == 0) {
        return 0;
    }
    const std::size_t blocks =
        (nPixels + static_cast<std::size_t>(dBlockSize) - 1) / static_cast<std::size_t>(dBlockSize);
    const std::size_t first = 8 * static_cast<std::size_t>(dBytesPerPixel);
    return (first + blocks * (code + 1) + nPixels * bits + 7) / 8;
}

RiceResult RiceEncode(const std::uint8_t* pPixels, std::size_t nPixels, unsigned char* pOut,
                      std::size_t nCapacity, int dBlockSize) {
    return Encode(pPixels, nPixels, pOut, nCapacity, dBlockSize);
}
RiceResult RiceEncode(const std::uint16_t* pPixels, std::size_t nPixels, unsigned char* pOut,
                      std::size_t nCapacity, int dBlockSize) {
    return Encode(pPixels, nPixels, pOut, nCapacity, dBlockSize);
}
RiceResult RiceEncode(const std::uint32_t* pPixels, std::size_t nPixels, unsigned char* pOut,
                      std::size_t nCapacity, int dBlockSize) {
    return Encode(pPixels, nPixels, pOut, nCapacity, dBlockSize);
}

RiceResult RiceDecode(const unsigned char* pIn, std::size_t nBytes, std::uint8_t* pPixels,
                      std::size_t nPixels, int dBlockSize) {
    return Decode(pIn, nBytes, pPixels, nPixels, dBlockSize);
}
RiceResult RiceDecode(const unsigned char* pIn, std::size_t nBytes, std::uint16_t* pPixels,
                      std::size_t nPixels, int dBlockSize) {
    return Decode(pIn, nBytes, pPixels, nPixels, dBlockSize);
}
RiceResult RiceDecode(const unsigned char* pIn, std::size_t nBytes, std::uint32_t* pPixels,
                      std::size_t nPixels, int dBlockSize) {
    return Decode(pIn, nBytes, pPixels, nPixels, dBlockSize);
}

} // namespace velum::detail
