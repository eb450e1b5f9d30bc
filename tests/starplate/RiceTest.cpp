// SPDX-License-Identifier: MIT
// The Rice coder against CFITSIO's own (fits_rcomp and its kin, the independent reference):
// the same bytes for the same tile, each decoding the other's, and a decoder that answers cut
// and damaged tiles with a status, never with a read or write outside its buffers.
#include "compress/Rice.h"

#include "support/TempDir.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fitsio.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

// CFITSIO's internal header declares its functions without C linkage for C++.
extern "C" {
#include <fitsio2.h>
}

namespace velum::detail {
namespace {

using Bytes = std::vector<unsigned char>;

// Values as a generator gives them, cut to the pixel size by the case.
using Generator = std::function<std::uint32_t(std::size_t i, std::uint32_t max, std::mt19937&)>;

// One tile to be coded: n pixels, cut into blocks of block pixels. The pixel width is not part of
// it, because the tests run a case at 8, 16 and 32 bits and hand value the largest pixel of that
// width. The name ends up in the test's name, so it must be unique and hold only letters, digits
// and underscores.
struct Case {
    const char* name;
    std::size_t n;
    int block;
    Generator value;
};

std::uint32_t Sky(std::size_t i, std::uint32_t max, std::mt19937& random) {
    // Sky level, read noise and a star every 700 pixels (a 1-D cut through an image).
    std::normal_distribution<double> noise(0.0, 10.0);
    const double level = std::min(1000.0, max / 4.0);
    // The star's centre is where i % 700 is 350, and ten pixels away it has faded to about 0.1.
    // Tiles of 7, 32 or 33 pixels therefore hold level and noise alone; the one of 500 pixels has
    // one star.
    const double d = static_cast<double>(i % 700) - 350.0;
    const double star = std::min(30000.0, max / 2.0) * std::exp(-d * d / 8.0);
    const double v = std::round(level + noise(random) + star);
    return static_cast<std::uint32_t>(std::clamp(v, 0.0, static_cast<double>(max)));
}

// Uniform noise makes the differences between neighbours about as wide as the pixels, so splitting
// saves nothing and the coder is driven to its raw blocks.
std::uint32_t FullRange(std::size_t, std::uint32_t max, std::mt19937& random) {
    return std::uniform_int_distribution<std::uint32_t>(0, max)(random);
}

// The sizes probe the edges of blocks: 7 is a lone short block, 33 leaves one pixel for the
// second, 4099 leaves 3 after 128 blocks, and 500 in blocks of 7 leaves 3 after 71. The
// equal-valued rows have no differences at all; zero_and_max has the largest jump between each
// pair of neighbours.
const Case kCases[] = {
    {"one_pixel", 1, 32, [](std::size_t, std::uint32_t max, std::mt19937&) { return max - 3; }},
    {"below_a_block", 7, 32, Sky},
    {"one_block", 32, 32, Sky},
    {"a_block_and_one", 33, 32, Sky},
    {"all_equal", 32 * 9, 32, [](std::size_t, std::uint32_t, std::mt19937&) { return 77U; }},
    {"all_zero", 100, 32, [](std::size_t, std::uint32_t, std::mt19937&) { return 0U; }},
    {"all_max", 100, 32, [](std::size_t, std::uint32_t max, std::mt19937&) { return max; }},
    {"zero_and_max", 97, 32,
     [](std::size_t i, std::uint32_t max, std::mt19937&) { return i % 2 == 0 ? 0 : max; }},
    {"full_range_noise", 4099, 32, FullRange},
    {"sky_odd_size", 2048 + 1031, 32, Sky},
    {"ramp", 1000, 32,
     [](std::size_t i, std::uint32_t, std::mt19937&) { return static_cast<std::uint32_t>(3 * i); }},
    // One jump in a flat block: a long unary run.
    {"lone_jump", 96, 32,
     [](std::size_t i, std::uint32_t max, std::mt19937&) { return i == 40 ? max - 5 : 9U; }},
    {"block_16", 1000, 16, Sky},
    {"block_7", 500, 7, Sky},
};

// The seed comes from the size and the width alone, so a case gives the same tile each time it is
// asked for, and a failure can be repeated. Pixels are drawn in index order from one engine;
// another order would change the tile. A different n also means different noise, which the fpack
// test uses to tell its frames apart.
template <typename T> std::vector<T> Pixels(const Case& c) {
    std::mt19937 random(static_cast<unsigned>(c.n * 131 + sizeof(T)));
    std::vector<T> px(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
        // For narrow types ~ works on a promoted int and gives -1; the inner cast cuts that to 255
        // or 65535 before it is widened. The outer cast wraps values too large for the type: the
        // ramp's 258 at i = 86 becomes 2 in 8 bits.
        px[i] =
            static_cast<T>(c.value(i, static_cast<std::uint32_t>(static_cast<T>(~T{0})), random));
    }
    return px;
}

// CFITSIO's coder and decoder on the signed integers that FITS stores.
int ReferenceEncode(std::vector<std::uint8_t> px, Bytes& out, int block) {
    // px is taken by value because CFITSIO wants a pointer to memory it may modify. FITS stores
    // 8-bit pixels unsigned, so the bits go over unchanged, without the flip that the wider
    // overloads need.
    return fits_rcomp_byte(reinterpret_cast<signed char*>(px.data()), static_cast<int>(px.size()),
                           out.data(), static_cast<int>(out.size()), block);
}
int ReferenceEncode(const std::vector<std::uint16_t>& px, Bytes& out, int block) {
    std::vector<short> stored(px.size());
    // Flipping the top bit equals subtracting 32768, the way FITS keeps unsigned 16-bit values in
    // signed ones: 0 becomes -32768, 32768 becomes 0 and 65535 becomes 32767.
    std::transform(px.begin(), px.end(), stored.begin(),
                   [](std::uint16_t v) { return static_cast<short>(v ^ 0x8000U); });
    return fits_rcomp_short(stored.data(), static_cast<int>(px.size()), out.data(),
                            static_cast<int>(out.size()), block);
}
int ReferenceEncode(const std::vector<std::uint32_t>& px, Bytes& out, int block) {
    std::vector<int> stored(px.size());
    // The same flip for 32 bits, an offset of 2147483648. Without it the first pixel, which is
    // stored whole, would differ from ours.
    std::transform(px.begin(), px.end(), stored.begin(),
                   [](std::uint32_t v) { return static_cast<int>(v ^ 0x80000000U); });
    return fits_rcomp(stored.data(), static_cast<int>(px.size()), out.data(),
                      static_cast<int>(out.size()), block);
}

// The size of px tells CFITSIO how many pixels to decode, so the caller must size it first. The
// result is CFITSIO's status, 0 for success.
int ReferenceDecode(Bytes in, std::vector<std::uint8_t>& px, int block) {
    return fits_rdecomp_byte(in.data(), static_cast<int>(in.size()), px.data(),
                             static_cast<int>(px.size()), block);
}
int ReferenceDecode(Bytes in, std::vector<std::uint16_t>& px, int block) {
    std::vector<unsigned short> stored(px.size());
    const int rc = fits_rdecomp_short(in.data(), static_cast<int>(in.size()), stored.data(),
                                      static_cast<int>(px.size()), block);
    // Undoes the flip of ReferenceEncode, so that the result can be compared with the pixels the
    // test started from.
    std::transform(stored.begin(), stored.end(), px.begin(),
                   [](unsigned short v) { return static_cast<std::uint16_t>(v ^ 0x8000U); });
    return rc;
}
int ReferenceDecode(Bytes in, std::vector<std::uint32_t>& px, int block) {
    std::vector<unsigned int> stored(px.size());
    const int rc = fits_rdecomp(in.data(), static_cast<int>(in.size()), stored.data(),
                                static_cast<int>(px.size()), block);
    std::transform(stored.begin(), stored.end(), px.begin(),
                   [](unsigned int v) { return static_cast<std::uint32_t>(v ^ 0x80000000U); });
    return rc;
}

// A stray write is noticed if it changes one of the 16 bytes after the buffer, that is, if it
// stores something other than this value.
constexpr unsigned char kGuard = 0xA5;
constexpr std::size_t kGuardBytes = 16;

// Ours, into a buffer of the bound with guard bytes after it that must stay untouched.
template <typename T> Bytes Encode(const std::vector<T>& px, int block = kRiceBlockSize) {
    // The coder is told bound as its capacity, not the larger real size, so a write into the guard
    // bytes is its own mistake and not a permitted one.
    const std::size_t bound = RiceEncodeBound(px.size(), sizeof(T), block);
    Bytes out(bound + kGuardBytes, kGuard);
    const RiceResult r = RiceEncode(px.data(), px.size(), out.data(), bound, block);
    EXPECT_EQ(r.eStatus, RiceStatus::Ok) << RiceStatusText(r.eStatus);
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(bound), out.end(),
                            [](unsigned char b) { return b == kGuard; }));
    // A failure yields an empty vector, which a real tile never is; callers can test for it. The
    // checks above are EXPECTs because gtest's ASSERT cannot return from a function that has a
    // result.
    out.resize(r.eStatus == RiceStatus::Ok ? r.nBytes : 0);
    return out;
}

// px must already have the number of pixels wanted. nBytes in the result counts the input bytes
// used, which may be fewer than in holds.
template <typename T>
RiceResult Decode(const Bytes& in, std::vector<T>& px, int block = kRiceBlockSize) {
    // A copy of exactly the input's size, so that a read past it is a sanitizer's fault.
    const std::unique_ptr<unsigned char[]> exact(
        new unsigned char[std::max<std::size_t>(in.size(), 1)]);
    std::copy(in.begin(), in.end(), exact.get());
    return RiceDecode(exact.get(), in.size(), px.data(), px.size(), block);
}

class RiceCases : public testing::TestWithParam<Case> {};

// Four comparisons in turn: our bytes with the reference's, our decoder on our bytes, the
// reference on ours, and ours on the reference's. A failed ASSERT leaves this function only, so
// the other widths of the case still run.
template <typename T> void AgainstReference(const Case& c) {
    SCOPED_TRACE(std::to_string(8 * sizeof(T)) + "-bit pixels");
    const std::vector<T> px = Pixels<T>(c);
    const Bytes ours = Encode(px, c.block);
    ASSERT_FALSE(ours.empty());

    // RiceEncodeBound speaks for our coder; the 64 bytes more give the reference room of its own,
    // and the vector is then cut to the length it returns.
    Bytes theirs(RiceEncodeBound(px.size(), sizeof(T), c.block) + 64);
    const int nTheirs = ReferenceEncode(px, theirs, c.block);
    ASSERT_GT(nTheirs, 0);
    theirs.resize(static_cast<std::size_t>(nTheirs));
    EXPECT_EQ(ours, theirs);

    std::vector<T> back(px.size());
    const RiceResult r = Decode(ours, back, c.block);
    ASSERT_EQ(r.eStatus, RiceStatus::Ok) << RiceStatusText(r.eStatus);
    // The decoder must stop exactly at the tile's end, neither leaving a byte nor claiming one
    // more.
    EXPECT_EQ(r.nBytes, ours.size());
    EXPECT_EQ(back, px);

    std::vector<T> byReference(px.size());
    EXPECT_EQ(ReferenceDecode(ours, byReference, c.block), 0);
    EXPECT_EQ(byReference, px);

    std::vector<T> fromTheirs(px.size());
    EXPECT_EQ(Decode(theirs, fromTheirs, c.block).eStatus, RiceStatus::Ok);
    EXPECT_EQ(fromTheirs, px);
}

// The processor's bit instructions and the portable code, where they differ; restored after.
template <typename F> void OnBothRoads(F&& f) {
    // Runs f twice, once with each setting. f takes no argument, so whatever it builds must come
    // out the same both times; the seeds in Pixels and Damaged see to that.
    for (const bool bOn : {true, false}) {
        SCOPED_TRACE(bOn ? "bit instructions where the processor has them" : "portable code");
        SetRiceBitInstructions(bOn);
        f();
    }
    // An ASSERT that fails in a function called by f returns from that function, so this line is
    // still reached and later tests do not inherit the portable setting.
    SetRiceBitInstructions(true);
}

TEST_P(RiceCases, SameBytesAsTheReferenceAndEachDecodesTheOther) {
    OnBothRoads([] {
        AgainstReference<std::uint8_t>(GetParam());
        AgainstReference<std::uint16_t>(GetParam());
        AgainstReference<std::uint32_t>(GetParam());
    });
}

// Every byte short of the whole tile is missed: the last byte always carries a bit of it.
template <typename T> void EveryCutEndsEarly(const Case& c) {
    SCOPED_TRACE(std::to_string(8 * sizeof(T)) + "-bit pixels");
    const std::vector<T> px = Pixels<T>(c);
    const Bytes whole = Encode(px, c.block);
    std::vector<T> back(px.size());
    // Starts at 0, the empty input, and ends one byte short of the tile. Each prefix must be
    // reported as ended input, not as damage and not as success with wrong pixels.
    for (std::size_t len = 0; len < whole.size(); ++len) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(len));
        const RiceResult r = Decode(cut, back, c.block);
        ASSERT_EQ(r.eStatus, RiceStatus::InputEnds) << "cut to " << len << " bytes";
    }
    // Bytes after the tile are left alone.
    Bytes longer = whole;
    // Set bits after the tile would end a unary run at once, so a decoder that read on would find
    // something to decode. With a tile of 20 bytes the input is 60 long and nBytes must still be
    // 20.
    longer.insert(longer.end(), 40, 0xFF);
    const RiceResult r = Decode(longer, back, c.block);
    EXPECT_EQ(r.eStatus, RiceStatus::Ok);
    EXPECT_EQ(r.nBytes, whole.size());
    EXPECT_EQ(back, px);
}

TEST_P(RiceCases, EveryCutTileEndsEarly) {
    OnBothRoads([] {
        EveryCutEndsEarly<std::uint8_t>(GetParam());
        EveryCutEndsEarly<std::uint16_t>(GetParam());
        EveryCutEndsEarly<std::uint32_t>(GetParam());
    });
}

template <typename T> void TooSmallOutput(const Case& c) {
    SCOPED_TRACE(std::to_string(8 * sizeof(T)) + "-bit pixels");
    const std::vector<T> px = Pixels<T>(c);
    // Encode returns exactly the bytes used, so need - 1 is the largest capacity that must fail. A
    // single 8-bit pixel takes 11 bits, hence 2 bytes, and is tried with 0, 1 and 1.
    const std::size_t need = Encode(px, c.block).size();
    for (const std::size_t capacity : {std::size_t{0}, need / 2, need - 1}) {
        Bytes out(capacity + kGuardBytes, kGuard);
        const RiceResult r = RiceEncode(px.data(), px.size(), out.data(), capacity, c.block);
        EXPECT_EQ(r.eStatus, RiceStatus::OutputFull) << "capacity " << capacity;
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(capacity), out.end(),
                                [](unsigned char b) { return b == kGuard; }))
            << "capacity " << capacity;
    }
    // Exactly enough room must do: the coder may not ask for spare bytes beyond the tile.
    Bytes exact(need);
    EXPECT_EQ(RiceEncode(px.data(), px.size(), exact.data(), need, c.block).eStatus,
              RiceStatus::Ok);
}

TEST_P(RiceCases, TooSmallAnOutputIsRefusedWithoutWritingPastIt) {
    TooSmallOutput<std::uint8_t>(GetParam());
    TooSmallOutput<std::uint16_t>(GetParam());
    TooSmallOutput<std::uint32_t>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Tiles, RiceCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& p) {
                             // gtest appends this to the test's name, as in
                             // Tiles/RiceCases.EveryCutTileEndsEarly/one_block.
                             return std::string(p.param.name);
                         });

// Damaged tiles: any status, but never a crash or an access outside the buffers (the
// sanitizer builds watch), and a success reads no more than it was given.
template <typename T> void Damaged(std::uint32_t seed) {
    SCOPED_TRACE(std::to_string(8 * sizeof(T)) + "-bit pixels");
    // 700 pixels make 21 full blocks and one of 28, with the star in the middle, so flips can hit
    // quiet and steep blocks alike.
    const Case c{"sky", 700, 32, Sky};
    const std::vector<T> px = Pixels<T>(c);
    const Bytes whole = Encode(px);
    std::mt19937 random(seed);
    std::vector<T> back(px.size());
    for (int round = 0; round < 400; ++round) {
        Bytes bad = whole;
        // Goes 1, 2, 3, 4, 5 and round again. Two flips may fall on the same bit and cancel out.
        const int flips = 1 + round % 5;
        for (int f = 0; f < flips; ++f) {
            // Bits are counted from the top of each byte, as the tile is read: bit 9 is byte 1,
            // mask 0x40.
            const std::size_t bit = random() % (bad.size() * 8);
            bad[bit / 8] = static_cast<unsigned char>(bad[bit / 8] ^ (0x80U >> (bit % 8)));
        }
        const RiceResult r = Decode(bad, back);
        // Success is allowed, since a flipped low bit is just another legal pixel, so the pixels
        // are not compared. Statuses about the arguments would be wrong here, because size,
        // buffers and block are valid.
        if (r.eStatus == RiceStatus::Ok) {
            EXPECT_LE(r.nBytes, bad.size());
        } else {
            EXPECT_TRUE(r.eStatus == RiceStatus::InputEnds ||
                        r.eStatus == RiceStatus::BadBlockCode ||
                        r.eStatus == RiceStatus::BadDifference)
                << RiceStatusText(r.eStatus);
        }
    }
}

TEST(RiceDecode, DamagedTilesGiveAStatusNeverAnAccessOutside) {
    OnBothRoads([] {
        Damaged<std::uint8_t>(1);
        Damaged<std::uint16_t>(2);
        Damaged<std::uint32_t>(3);
    });
}

// Packs fields most significant bit first, to write tiles by hand.
Bytes Pack(const std::vector<std::pair<std::uint32_t, int>>& fields) {
    Bytes out;
    // 8 means that the last byte is full, so the first bit opens a byte and no fields give no
    // bytes.
    int used = 8;
    for (const auto& [value, bits] : fields) {
        for (int b = bits - 1; b >= 0; --b) {
            if (used == 8) {
                out.push_back(0);
                used = 0;
            }
            // {5, 8} and {6, 3} give 0x05 and 0xC0: the 110 sits at the top of the second byte,
            // and the bits not reached stay zero.
            out.back() =
                static_cast<unsigned char>(out.back() | (((value >> b) & 1U) << (7 - used)));
            ++used;
        }
    }
    return out;
}

// Each tile is the first pixel at full width, then a block's code, which is the split plus one in
// 3, 4 or 5 bits for 8, 16 or 32-bit pixels, then the differences: zeros closed by a one, followed
// by the split's low bits.
TEST(RiceDecode, ImpossibleCodesAreNamed) {
    struct Story {
        const char* label;
        Bytes tile;
        int bytesPerPixel;
        RiceStatus expected;
    };
    const Story stories[] = {
        // A split code above the raw code of 32-bit pixels (26): 27 to 31 cannot occur.
        {"split 30 of 32-bit pixels", Pack({{5, 32}, {31, 5}, {0xFF, 8}, {0xFF, 8}}), 4,
         RiceStatus::BadBlockCode},
        // 8-bit pixels with a split of 5 hold at most 7 in the unary part; here 9.
        {"unary part beyond 8 bits",
         [] {
             // Code 6 is a split of 5. Nine zeros and a one are a unary part of 9, and 9 * 32 =
             // 288 does not fit in 8 bits, while 7 * 32 + 31 = 255 just does.
             Bytes t = Pack({{5, 8}, {6, 3}, {0, 9}, {1, 1}, {0, 5}});
             t.resize(t.size() + 40, 0xFF); // the rest of the block
             return t;
         }(),
         1, RiceStatus::BadDifference},
        // 16-bit pixels, a split of 0: the unary part may not pass 65535.
        {"unary part beyond 16 bits",
         [] {
             Bytes t = Pack({{5, 16}, {1, 4}});
             // 8200 zero bytes are 65600 zero bits, more than 65535, and the 0xFF behind them ends
             // the run. The decoder must thus object to the length of the run and not to missing
             // input.
             t.resize(t.size() + 8200, 0);
             t.push_back(0xFF);
             return t;
         }(),
         2, RiceStatus::BadDifference},
        {"first pixel cut", Bytes{0x12}, 2, RiceStatus::InputEnds},
        {"nothing at all", Bytes{}, 4, RiceStatus::InputEnds},
    };
    for (const Story& s : stories) {
        RiceResult r{};
        // The pixel type is fixed when compiling, so the width in the table has to be turned into
        // one of three vectors.
        if (s.bytesPerPixel == 1) {
            std::vector<std::uint8_t> px(40);
            r = Decode(s.tile, px);
        } else if (s.bytesPerPixel == 2) {
            std::vector<std::uint16_t> px(40);
            r = Decode(s.tile, px);
        } else {
            std::vector<std::uint32_t> px(40);
            r = Decode(s.tile, px);
        }
        EXPECT_EQ(r.eStatus, s.expected) << s.label << ": " << RiceStatusText(r.eStatus);
    }
}

TEST(RiceCoding, ArgumentsOutOfRangeAreRefused) {
    std::uint16_t px[4] = {1, 2, 3, 4};
    unsigned char out[64] = {};
    for (const int block : {0, -1, kRiceMaxBlockSize + 1}) {
        EXPECT_EQ(RiceEncode(px, 4, out, sizeof out, block).eStatus, RiceStatus::BadBlockSize);
        EXPECT_EQ(RiceDecode(out, sizeof out, px, 4, block).eStatus, RiceStatus::BadBlockSize);
        // The bound has no status to return; 0 is its answer to a block size or pixel width that
        // it does not accept.
        EXPECT_EQ(RiceEncodeBound(4, 2, block), 0U);
    }
    EXPECT_EQ(RiceEncodeBound(4, 3), 0U);
    EXPECT_EQ(RiceEncode(static_cast<const std::uint16_t*>(nullptr), 4, out, sizeof out).eStatus,
              RiceStatus::NullBuffer);
    EXPECT_EQ(RiceDecode(nullptr, 8, px, 4).eStatus, RiceStatus::NullBuffer);
    // With no pixels there is nothing to read or write, so null and a capacity of 0 are fine and
    // no bytes result.
    EXPECT_EQ(RiceEncode(px, 0, nullptr, 0).nBytes, 0U);
    EXPECT_STREQ(RiceStatusText(RiceStatus::InputEnds), "compressed tile ends early");
}

// The bound holds for the widest blocks the split rule allows: few large differences among
// small ones, whose unary parts grow once the mean stops covering them.
template <typename T> void BoundHolds() {
    SCOPED_TRACE(std::to_string(8 * sizeof(T)) + "-bit pixels");
    std::mt19937 random(7);
    const std::uint32_t max = static_cast<std::uint32_t>(static_cast<T>(~T{0}));
    for (int round = 0; round < 3000; ++round) {
        const std::size_t n = 1 + random() % 130;
        // Shifts by 0 up to one less than the width, so the largest value ranges from the full
        // maximum down to 1.
        const std::uint32_t big = max >> (random() % (8 * sizeof(T)));
        // 1 makes each pixel a large one, while 33 leaves at most one in 32 neighbours; the others
        // stay between 0 and 3.
        const unsigned every = 1 + random() % 33;
        std::vector<T> px(n);
        for (std::size_t i = 0; i < n; ++i) {
            px[i] = static_cast<T>(
                i % every == 0 ? std::uniform_int_distribution<std::uint32_t>(0, big)(random)
                               : random() % 4);
        }
        const std::size_t bound = RiceEncodeBound(n, sizeof(T));
        // No guard bytes here: the vector is exactly the bound, and OutputFull in a round means
        // the bound was too small for it.
        Bytes out(bound);
        const RiceResult r = RiceEncode(px.data(), n, out.data(), bound);
        ASSERT_EQ(r.eStatus, RiceStatus::Ok) << "round " << round;
        out.resize(r.nBytes);
        std::vector<T> back(n);
        ASSERT_EQ(Decode(out, back).eStatus, RiceStatus::Ok) << "round " << round;
        ASSERT_EQ(back, px) << "round " << round;
    }
}

TEST(RiceCoding, TheBoundHoldsForTheWidestBlocks) {
    BoundHolds<std::uint8_t>();
    BoundHolds<std::uint16_t>();
    BoundHolds<std::uint32_t>();
}

// fpack's own compression of a plain cube that CStarPlate wrote, one tile per frame: every
// tile decodes to its frame, and ours is the same bytes. The tiles are read with raw table
// calls.
template <typename T> void AgainstFpack(int bpp) {
    SCOPED_TRACE(std::to_string(bpp) + "-bit cube");
    // A frame has 63133 pixels, no multiple of 32, so its last block is a short one.
    const int rows = 203;
    const int cols = 311;
    const int frames = 3;
    test::TempDir dir;
    const std::string plain = dir.File("cube.fits");
    std::vector<std::vector<T>> written;
    {
        CStarPlate plate(plain.c_str(), rows, cols, bpp, true);
        for (int f = 0; f < frames; ++f) {
            // Adding f to the size changes the seed, so the frames differ and a mixed-up tile
            // would be noticed. The f extra pixels are cut off again below.
            const Case c{"frame", static_cast<std::size_t>(rows) * cols + f, 32, Sky};
            std::vector<T> px = Pixels<T>(c);
            px.resize(static_cast<std::size_t>(rows) * cols);
            plate.Write3D(px.data());
            written.push_back(px);
        }
    }
    // -r asks for Rice and -t for tiles of one whole frame, columns first, as FITS orders its
    // axes. The quotes protect the path from the shell; fpack puts its result beside the cube as
    // .fz.
    const std::string command = "fpack -r -t " + std::to_string(cols) + "," + std::to_string(rows) +
                                " '" + plain + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    fitsfile* pFits = nullptr;
    int status = 0;
    ffopen(&pFits, (plain + ".fz").c_str(), READONLY, &status);
    ASSERT_EQ(status, 0);
    // The compressed image is a binary table in the second HDU. Moving there by number and reading
    // it with table calls keeps CFITSIO from decompressing the tiles itself.
    ffmahd(pFits, 2, nullptr, &status);
    char type[FLEN_VALUE] = {};
    long tile1 = 0;
    long tile2 = 0;
    char blockName[FLEN_VALUE] = {};
    long block = 0;
    // CFITSIO's calls do nothing once status is set, so one check after the whole group is enough.
    ffgkys(pFits, "ZCMPTYPE", type, nullptr, &status);
    ffgkys(pFits, "ZNAME1", blockName, nullptr, &status);
    ffgkyj(pFits, "ZVAL1", &block, nullptr, &status);
    ffgkyj(pFits, "ZTILE1", &tile1, nullptr, &status);
    ffgkyj(pFits, "ZTILE2", &tile2, nullptr, &status);
    long rowsInTable = 0;
    int column = 0;
    ffgnrw(pFits, &rowsInTable, &status);
    ffgcno(pFits, CASEINSEN, const_cast<char*>("COMPRESSED_DATA"), &column, &status);
    ASSERT_EQ(status, 0);
    EXPECT_STREQ(type, "RICE_1");
    EXPECT_EQ(tile1, cols);
    EXPECT_EQ(tile2, rows);
    ASSERT_EQ(rowsInTable, frames);
    EXPECT_STREQ(blockName, "BLOCKSIZE");
    EXPECT_EQ(block, kRiceBlockSize);
    for (int f = 0; f < frames; ++f) {
        long length = 0;
        long offset = 0;
        // A tile is a variable-length array, one per table row. Its descriptor gives the length,
        // which sizes the buffer before the bytes are fetched; rows count from 1.
        ffgdes(pFits, column, f + 1, &length, &offset, &status);
        Bytes theirs(static_cast<std::size_t>(length));
        ffgcv(pFits, TBYTE, column, f + 1, 1, length, nullptr, theirs.data(), nullptr, &status);
        ASSERT_EQ(status, 0);
        std::vector<T> back(written[static_cast<std::size_t>(f)].size());
        const RiceResult r = Decode(theirs, back);
        ASSERT_EQ(r.eStatus, RiceStatus::Ok) << RiceStatusText(r.eStatus);
        EXPECT_EQ(back, written[static_cast<std::size_t>(f)]) << "frame " << f;
        EXPECT_EQ(Encode(written[static_cast<std::size_t>(f)]), theirs) << "frame " << f;
    }
    ffclos(pFits, &status);
}

TEST(RiceCoding, FpackTilesOfAPlainCubeDecodeAndMatchOurs) {
#if defined(_WIN32)
    GTEST_SKIP() << "fpack runs on POSIX build machines only";
#else
    if (std::system("command -v fpack >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "fpack is not installed";
    }
    AgainstFpack<std::uint16_t>(CStarPlate::BPP16);
    AgainstFpack<std::uint32_t>(CStarPlate::BPP32);
#endif
}

} // namespace
} // namespace velum::detail
