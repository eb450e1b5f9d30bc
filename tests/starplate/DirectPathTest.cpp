// SPDX-License-Identifier: MIT
// The direct pixel path against CFITSIO's own calls: the same sequence of operations, once
// on each path, must leave files identical byte for byte; reads give the same pixels; the
// caller's pixels are never written; and a client's CFITSIO calls on the same handle see ours.
#if defined(_WIN32)
// Before fitsio.h, whose TBYTE macro would break the Windows type of that name.
#include <windows.h>
#endif
#include "store/DirectPixels.h"
#include "support/FitsProbe.h"
#include "support/Pixels.h"
#include "support/ReadOnlyPixels.h"
#include "support/TempDir.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace velum {
namespace {

using test::Pattern;
using test::ReadOnlyPixels;
using test::TempDir;

// One case of the DirectPath suite: a way of writing a file, run once on each path. `before` may
// be null, and the test then starts from no file; otherwise it gets the path first and must leave
// a file that `write` can open.
struct Story {
    std::string label;
    int bpp;
    /// Writes into path through CStarPlate; a raw file it starts from is made by `before`.
    std::function<void(const std::string& path)> before;
    // Must have let go of its CStarPlate by the time it returns, because the test takes the file's
    // bytes straight afterwards.
    std::function<void(const std::string& path, int bpp)> write;
};

void PrintTo(const Story& s, std::ostream* os) {
    *os << s.label;
}

// Turns the run-time depth into a compile-time pixel type. The zero handed to f only carries that
// type, which the callers recover with decltype; a bpp other than BPP16 takes the 32-bit branch.
template <typename F> void ForBoth(int bpp, F&& f) {
    if (bpp == CStarPlate::BPP16) {
        f(static_cast<unsigned short>(0));
    } else {
        f(0U);
    }
}

// Sizes chosen around the 1 MiB conversion chunk and the 2,880-byte records: 1031 x 517
// pixels are 0.5 Mi 16-bit pixels and a bit, 1.0 Mi 32-bit ones and a bit.
constexpr int kRows = 517;
constexpr int kCols = 1031;
// 533,027 pixels: 1,066,054 bytes at 16 bits and 2,132,108 at 32. One factor is widened to long
// before the multiplication.
constexpr long kPixels = static_cast<long>(kRows) * kCols;

void WholeImage(const std::string& path, int bpp) {
    ForBoth(bpp, [&](auto t) {
        using T = decltype(t);
        ReadOnlyPixels<T> px(Pattern<T>(kPixels, 3));
        CStarPlate plate(path.c_str(), kRows, kCols, bpp);
        plate.Write(px.Data());
    });
}

// Covers the image in five consecutive writes without gap or overlap, so a wrong continuation
// point shows up as shifted bytes. Lengths are given in bytes, while the explicit start is counted
// in pixels.
void Runs(const std::string& path, int bpp) {
    ForBoth(bpp, [&](auto t) {
        using T = decltype(t);
        ReadOnlyPixels<T> px(Pattern<T>(kPixels, 5));
        CStarPlate plate(path.c_str(), kRows, kCols, bpp);
        // Runs that start and end inside chunks and records, then an explicit start.
        long done = 0;
        // The runs start at pixels 0, 1, 1440 and 101,443. The first two together fill 1440
        // pixels, which is exactly one 2,880-byte record at 16 bits and two at 32, so the third
        // starts on a record boundary and ends off one.
        for (long n : {1L, 1439L, 100003L, 300001L}) {
            // The first run names its start, 0; the later ones pass -1 and rely on the plate to go
            // on where the last write ended.
            plate.Write(px.At(static_cast<std::size_t>(done)), static_cast<unsigned>(n * sizeof(T)),
                        done == 0 ? 0 : -1);
            done += n;
        }
        // The remaining 131,583 pixels, from pixel 401,444 to the end of the image.
        plate.Write(px.At(static_cast<std::size_t>(done)),
                    static_cast<unsigned>((kPixels - done) * static_cast<long>(sizeof(T))),
                    static_cast<int>(done));
    });
}

void Rectangles(const std::string& path, int bpp) {
    ForBoth(bpp, [&](auto t) {
        using T = decltype(t);
        CStarPlate plate(path.c_str(), 300, 211, bpp);
        // First row, first column, last row, last column, zero-based and inclusive: the whole
        // image, one pixel, an inner block, a single column and the last row. The whole image
        // comes first, so the later ones overwrite parts of known content; their order decides the
        // final bytes.
        const int rects[][4] = {
            {0, 0, 299, 210}, {3, 5, 3, 5}, {1, 2, 298, 207}, {0, 17, 299, 17}, {299, 0, 299, 210}};
        unsigned long seed = 11;
        for (const auto& r : rects) {
            // Both ends count, hence the + 1: {1, 2, 298, 207} is 298 rows of 206 pixels, 61,388
            // in all. Each rectangle has its own seed, so pixels of one cannot pass for those of
            // another.
            const long n = static_cast<long>(r[2] - r[0] + 1) * (r[3] - r[1] + 1);
            ReadOnlyPixels<T> px(Pattern<T>(n, seed++));
            plate.WriteSubImage(r[0], r[1], r[2], r[3], px.Data());
        }
    });
}

void TestRamp(const std::string& path, int bpp) {
    CStarPlate plate(path.c_str(), kRows, kCols, bpp);
    plate.GenerateTestData();
}

// A frame is 9,409 pixels, or 18,818 bytes at 16 bits. That is no multiple of 2,880, so the second
// and third frames start inside a record.
constexpr int kSide = 97;
constexpr long kFrame = static_cast<long>(kSide) * kSide;

// Three frames made by plain CFITSIO from a single pattern with seed 7. The read test below
// rebuilds the same pattern to know what to expect, so size and seed must change in both places.
void RawCube(const std::string& path, int bpp) {
    ForBoth(bpp, [&](auto t) {
        using T = decltype(t);
        const auto all = Pattern<T>(kFrame * 3, 7);
        test::WriteRawImage(path, bpp == 16 ? USHORT_IMG : ULONG_IMG, {kSide, kSide, 3}, all.data(),
                            bpp == 16 ? TUSHORT : TUINT);
    });
}

// Appends five frames, then rewrites frame 1 and the last one. A created cube ends with 5 frames,
// so the last is 4; the opened one already has RawCube's 3 and ends with 8, so frame 1 is one of
// the raw file's own and the last is 7.
void CubeStory(const std::string& path, int bpp, bool bOpen) {
    ForBoth(bpp, [&](auto t) {
        using T = decltype(t);
        std::unique_ptr<CStarPlate> plate =
            bOpen ? std::make_unique<CStarPlate>(path.c_str(), CStarPlate::READWRITEMODE)
                  : std::make_unique<CStarPlate>(path.c_str(), kSide, kSide, bpp, true);
        for (unsigned long k = 0; k < 5; ++k) {
            ReadOnlyPixels<T> px(Pattern<T>(kFrame, 100 + k));
            plate->Write3D(px.Data());
        }
        ReadOnlyPixels<T> again(Pattern<T>(kFrame, 999));
        plate->ReWrite3D(again.Data(), 1);
        plate->ReWrite3D(again.Data(), static_cast<int>(plate->GetNumberOfFrames() - 1));
    });
}

// Six stories at two depths. The depth is appended to the label, as in "Runs16", because the
// labels become test names and must be unique.
std::vector<Story> Stories() {
    std::vector<Story> stories;
    for (int bpp : {16, 32}) {
        const std::string b = std::to_string(bpp);
        auto add = [&](const std::string& label,
                       const std::function<void(const std::string&)>& before,
                       const std::function<void(const std::string&, int)>& write) {
            stories.push_back(Story{label + b, bpp, before, write});
        };
        add("WholeImage", nullptr, WholeImage);
        add("Runs", nullptr, Runs);
        add("Rectangles", nullptr, Rectangles);
        add("TestRamp", nullptr, TestRamp);
        add("CreatedCube", nullptr,
            [](const std::string& p, int bits) { CubeStory(p, bits, false); });
        // Takes bpp by value: the lambda is stored in the Story and runs long after this loop
        // variable is gone.
        const auto writeRawCube = [bpp](const std::string& p) { RawCube(p, bpp); };
        add("OpenedCube", writeRawCube,
            [](const std::string& p, int bits) { CubeStory(p, bits, true); });
    }
    return stories;
}

class DirectPath : public testing::TestWithParam<Story> {
protected:
    // The switch is not part of the fixture and would carry over into the next test. TearDown also
    // runs when an ASSERT has left the test early.
    void TearDown() override { detail::SetFastPaths(true); }
    TempDir m_dir;
};

TEST_P(DirectPath, WritesTheSameBytesAsCfitsio) {
    const Story& story = GetParam();
    std::string bytes[2];
    // The flag doubles as the index: bytes[0] is CFITSIO's file and bytes[1] the direct path's.
    for (bool fast : {false, true}) {
        const std::string path = m_dir.File(fast ? "fast.fits" : "plain.fits");
        if (story.before) {
            story.before(path);
        }
        detail::SetFastPaths(fast);
        story.write(path, story.bpp);
        bytes[fast] = test::FileBytes(path);
        EXPECT_FITS_VALID(path);
    }
    // Two empty results would compare equal and prove nothing.
    ASSERT_FALSE(bytes[0].empty());
    EXPECT_EQ(bytes[0].size(), bytes[1].size());
    // Compared as a bool, since EXPECT_EQ would print the contents of both files on a failure.
    EXPECT_TRUE(bytes[0] == bytes[1]) << "the files differ";
}

INSTANTIATE_TEST_SUITE_P(Stories, DirectPath, testing::ValuesIn(Stories()),
                         [](const testing::TestParamInfo<Story>& param) {
                             return param.param.label;
                         });

template <typename Traits> class DirectRead : public testing::Test {
protected:
    void TearDown() override { detail::SetFastPaths(true); }
    TempDir m_dir;
};

using PixelTypes = testing::Types<test::Pixels16, test::Pixels32>;
TYPED_TEST_SUITE(DirectRead, PixelTypes);

// Copies the pixels out, so the result stays valid whatever the plate does next. The read must
// have given at least n pixels of type T.
template <typename T> std::vector<T> Held(const void* p, std::size_t n) {
    const auto* q = static_cast<const T*>(p);
    return std::vector<T>(q, q + n);
}

TYPED_TEST(DirectRead, GivesThePixelsOfCfitsiosOwnRead) {
    using T = typename TypeParam::Pixel;
    const std::string image = this->m_dir.File("image.fits");
    const auto pixels = Pattern<T>(kPixels, 21);
    test::WriteRawImage(image, TypeParam::kImgType, {kCols, kRows}, pixels.data(),
                        TypeParam::kDataType);
    const std::string cube = this->m_dir.File("cube.fits");
    RawCube(cube, TypeParam::kBpp);
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "direct" : "plain");
        detail::SetFastPaths(fast);
        CStarPlate file(image.c_str(), CStarPlate::READMODE);
        EXPECT_EQ(Held<T>(file.Read(), static_cast<std::size_t>(kPixels)), pixels);
        // Rows 10 to 12 and columns 3 to 1030, so the result is three packed rows of 1,028 pixels.
        // Its second row, for example, must match the image from pixel 11 * 1031 + 3 = 11,344.
        const T* rect = static_cast<const T*>(file.ReadSubImage(10, 3, 12, 1030));
        for (int r = 0; r < 3; ++r) {
            EXPECT_TRUE(std::equal(rect + r * 1028, rect + (r + 1) * 1028,
                                   pixels.begin() + (10 + r) * kCols + 3))
                << "rectangle row " << r;
        }
        CStarPlate frames(cube.c_str(), CStarPlate::READMODE);
        const auto all = Pattern<T>(kFrame * 3, 7);
        EXPECT_EQ(Held<T>(frames.Read3D(2), static_cast<std::size_t>(kFrame)),
                  std::vector<T>(all.begin() + 2 * kFrame, all.end()));
    }
}

// What a client does on GetBaseFile() and what the object does meet in the same handle.
TYPED_TEST(DirectRead, ClientCallsOnTheHandleAndOursSeeEachOther) {
    using T = typename TypeParam::Pixel;
    const std::string path = this->m_dir.File("shared.fits");
    CStarPlate plate(path.c_str(), kRows, kCols, TypeParam::kBpp);
    const auto ours = Pattern<T>(kPixels, 31);
    plate.Write(const_cast<T*>(ours.data()));
    fitsfile* pFits = plate.GetBaseFile();
    std::vector<T> seen(static_cast<std::size_t>(kPixels));
    int status = 0;
    // Reads through the plate's own handle while the plate is still open, so the pixels just
    // written must already be visible to CFITSIO there.
    ffgpv(pFits, TypeParam::kDataType, 1, kPixels, nullptr, seen.data(), nullptr, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(seen, ours);
    const auto theirs = Pattern<T>(5000, 41);
    // CFITSIO counts pixels from 1: 2001 is index 2000 in the buffer that Read returns below.
    ffppr(pFits, TypeParam::kDataType, 2001, 5000, const_cast<T*>(theirs.data()), &status);
    ASSERT_EQ(status, 0);
    const T* read = static_cast<const T*>(plate.Read());
    EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(), read + 2000));
    EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + 2000, read));
}

// Write3D updates CFITSIO's picture of the cube without re-reading the header: it must be
// the picture that a re-read gives, seen by the object and by the client's calls alike.
TYPED_TEST(DirectRead, NewFramesAreSeenAsAHeaderReReadWouldShowThem) {
    using T = typename TypeParam::Pixel;
    const std::string path = this->m_dir.File("cube.fits");
    CStarPlate plate(path.c_str(), kSide, kSide, TypeParam::kBpp, true);
    for (unsigned long k = 0; k < 4; ++k) {
        auto frame = Pattern<T>(kFrame, 50 + k);
        plate.Write3D(frame.data());
    }
    EXPECT_EQ(plate.GetNumberOfFrames(), 4);
    EXPECT_EQ(Held<T>(plate.Read3D(3), static_cast<std::size_t>(kFrame)), Pattern<T>(kFrame, 53));

    fitsfile* pFits = plate.GetBaseFile();
    int status = 0;
    LONGLONG axes[3] = {0, 0, 0};
    int bitpix = 0;
    int naxis = 0;
    ffgiprll(pFits, 3, &bitpix, &naxis, axes, &status);
    EXPECT_EQ(axes[2], 4);
    std::vector<T> last(static_cast<std::size_t>(kFrame));
    // The fourth frame starts at pixel 3 * 9,409 + 1 = 28,228. Its seed is 50 + 3 = 53.
    ffgpv(pFits, TypeParam::kDataType, 3 * kFrame + 1, kFrame, nullptr, last.data(), nullptr,
          &status);
    EXPECT_EQ(last, Pattern<T>(kFrame, 53));
    LONGLONG head = 0;
    LONGLONG data = 0;
    LONGLONG end = 0;
    ffghadll(pFits, &head, &data, &end, &status);
    ASSERT_EQ(status, 0);

    // Must be taken before ffrdef, which rebuilds this structure from the header. The copy is
    // shallow: arrays behind its pointers are still shared with the handle, so the column is
    // copied on its own and the end of the data was fetched into `end` beforehand.
    const FITSfile before = *pFits->Fptr;
    // CFITSIO describes an image as a table whose second column is the pixel array, so trepeat
    // here has to grow with each new frame.
    const tcolumn column = pFits->Fptr->tableptr[1];
    ffrdef(pFits, &status);
    ASSERT_EQ(status, 0);
    const FITSfile& after = *pFits->Fptr;
    EXPECT_EQ(before.imgnaxis[2], after.imgnaxis[2]);
    EXPECT_EQ(before.heapstart, after.heapstart);
    EXPECT_EQ(before.rowlength, after.rowlength);
    EXPECT_EQ(before.numrows, after.numrows);
    // headstart[1] is where a following HDU would begin, which is also the end of this one's data.
    EXPECT_EQ(end, after.headstart[1]);
    EXPECT_EQ(column.trepeat, after.tableptr[1].trepeat);
}

} // namespace
} // namespace velum
