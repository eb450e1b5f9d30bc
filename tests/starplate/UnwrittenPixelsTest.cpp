// SPDX-License-Identifier: MIT
// Pixels that a writer has not written yet, and files whose last record is short (no fill after
// the pixels): each call ends one way, the same on both of CFITSIO's roads (the suite runs on
// each), and a refused write changes no byte. Checked against the file's bytes and plain
// CFITSIO reads.
#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/Pixels.h"
#include "support/TempDir.h"

#include <cstdint>
#include <filesystem>
#include <fitsio.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace velum {
namespace {

using test::ExpectError;
using test::FileBytes;
using test::FitsProbe;
using test::Tagged;
using test::TempDir;

const std::string kPastTheEnd = "tried to move past end of file";
const std::string kShortRecord = "error reading from FITS file";
constexpr long long kRecord = 2880;

long long WholeRecords(long long bytes) {
    return (bytes + kRecord - 1) / kRecord * kRecord;
}

long long DataStart(const std::string& path) {
    FitsProbe probe(path);
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    int status = 0;
    ffghadll(probe.Handle(), &headStart, &dataStart, &dataEnd, &status);
    EXPECT_EQ(status, 0);
    return dataStart;
}

long long SizeOf(const std::string& path) {
    return static_cast<long long>(std::filesystem::file_size(path));
}

struct Growing {
    const char* label;
    int bpp;
    int written; // pixels written by the writer, from the first, as one run
    bool grow;   // then so many keywords that the header is rebuilt larger
};

void PrintTo(const Growing& g, std::ostream* os) {
    *os << g.label;
}

constexpr int kRows = 100;
constexpr int kCols = 100;
constexpr int kPixels = kRows * kCols;

const Growing kGrowing[] = {
    {"Nothing16", 16, 0, false},
    {"OnePixel16", 16, 1, false},
    {"HalfOf16", 16, kPixels / 2, false},
    {"All16", 16, kPixels, false},
    {"Nothing32", 32, 0, false},
    {"HalfOf32", 32, kPixels / 2, false},
    {"NothingThenHeaderGrowth16", 16, 0, true},
    {"HalfThenHeaderGrowth16", 16, kPixels / 2, true},
    {"HalfThenHeaderGrowth32", 32, kPixels / 2, true},
};

class Unwritten : public testing::TestWithParam<Growing> {
protected:
    TempDir m_dir;
};

// A read of pixels first to last (from 0): the stored pixels where the file holds them, the
// unwritten ones of a whole record as the offset; else the refusal past the end.
template <typename T>
void ExpectRead(const std::string& method, const std::function<const void*()>& read, bool bThere,
                const std::vector<T>& pattern, long first, long rows, long width, int written) {
    if (!bThere) {
        ExpectError([&] { read(); }, Tagged(method, kPastTheEnd));
        return;
    }
    const T* p = static_cast<const T*>(read());
    const T offset = static_cast<T>(T(1) << (8 * sizeof(T) - 1));
    for (long r = 0; r < rows; ++r) {
        for (long c = 0; c < width; ++c) {
            const long k = first + r * kCols + c;
            ASSERT_EQ(p[r * width + c], k < written ? pattern[static_cast<std::size_t>(k)] : offset)
                << method << " pixel " << k;
        }
    }
}

// A created image holds all its pixels from the start (zero bytes until written); a copy holds
// its header, and then its runs.
template <typename T>
void ReadsOfAGrowingImage(const Growing& g, const std::string& path, bool bCopy) {
    const auto pattern = test::Pattern<T>(kPixels, 11);
    std::unique_ptr<CStarPlate> source;
    if (bCopy) {
        source = std::make_unique<CStarPlate>((path + ".source").c_str(), kRows, kCols, g.bpp);
    }
    const std::unique_ptr<CStarPlate> pWriter =
        bCopy ? std::make_unique<CStarPlate>(*source, path.c_str())
              : std::make_unique<CStarPlate>(path.c_str(), kRows, kCols, g.bpp);
    CStarPlate& writer = *pWriter;
    if (g.written > 0) {
        writer.Write(pattern.data(), static_cast<unsigned int>(g.written * sizeof(T)), 0);
    }
    const long long before = DataStart(path);
    if (g.grow) {
        const std::string value(3000, 'x');
        for (int i = 0; i < 4; ++i) {
            const std::string key = "NOTE" + std::to_string(i);
            writer.WriteKeyword(key.c_str(), value.c_str(), CStarPlate::FITS_STRING_KEY, nullptr);
        }
        ASSERT_GT(DataStart(path), before) << "the header did not grow";
    }
    const long long start = DataStart(path);
    // A copy holds no fill ahead of its runs: the records of what was written, no more.
    const int held = bCopy ? g.written : kPixels;
    ASSERT_EQ(SizeOf(path), start + WholeRecords(static_cast<long long>(held) * sizeof(T)));
    const long long size = SizeOf(path);
    auto there = [&](long lastPixel) {
        return start + (lastPixel + 1) * static_cast<long long>(sizeof(T)) <= size;
    };

    // The writer reads whatever the file holds.
    ExpectRead<T>(
        "Read", [&] { return writer.Read(); }, there(kPixels - 1), pattern, 0, kRows, kCols,
        g.written);
    ExpectRead<T>(
        "ReadSubImage", [&] { return writer.ReadSubImage(0, 0, 0, kCols - 1); }, there(kCols - 1),
        pattern, 0, 1, kCols, g.written);
    ExpectRead<T>(
        "ReadSubImage", [&] { return writer.ReadSubImage(40, 10, 60, 19); }, there(60 * kCols + 19),
        pattern, 40 * kCols + 10, 21, 10, g.written);
    ExpectRead<T>(
        "ReadSubImage",
        [&] { return writer.ReadSubImage(kRows - 1, kCols - 1, kRows - 1, kCols - 1); },
        there(kPixels - 1), pattern, kPixels - 1, 1, 1, g.written);

    // A reader refuses a file that holds fewer pixels than its header declares.
    CStarPlate reader(path.c_str(), CStarPlate::READMODE);
    const bool bWhole = there(kPixels - 1);
    ExpectRead<T>(
        "Read", [&] { return reader.Read(); }, bWhole, pattern, 0, kRows, kCols, g.written);
    ExpectRead<T>(
        "ReadSubImage", [&] { return reader.ReadSubImage(0, 0, 0, kCols - 1); }, bWhole, pattern, 0,
        1, kCols, g.written);
}

TEST_P(Unwritten, ReadsEndWhereTheFileEnds) {
    for (const bool bCopy : {false, true}) {
        SCOPED_TRACE(bCopy ? "copy" : "created");
        const std::string path = m_dir.File(bCopy ? "copy.fits" : "growing.fits");
        if (GetParam().bpp == 16) {
            ReadsOfAGrowingImage<std::uint16_t>(GetParam(), path, bCopy);
        } else {
            ReadsOfAGrowingImage<std::uint32_t>(GetParam(), path, bCopy);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Images, Unwritten, testing::ValuesIn(kGrowing),
                         [](const testing::TestParamInfo<Growing>& param) {
                             return param.param.label;
                         });

// Plain CFITSIO's file of the given axes, then cut to its pixels: no fill after them.
void WithoutFill(const std::string& path, const std::vector<long>& axes,
                 const std::vector<std::uint16_t>& pixels) {
    test::WriteRawImage(path, USHORT_IMG, axes, pixels.data(), TUSHORT);
    std::filesystem::resize_file(
        path,
        static_cast<std::uintmax_t>(DataStart(path) + 2 * static_cast<long long>(pixels.size())));
}

class ShortLastRecord : public testing::Test {
protected:
    TempDir m_dir;
};

// 100 x 100 pixels of 16 bits: six whole records of pixels, then 2720 bytes.
TEST_F(ShortLastRecord, ImageWritesThatReachItAreRefusedAndChangeNothing) {
    const std::string path = m_dir.File("short.fits");
    const auto pixels = test::Pattern<std::uint16_t>(kPixels, 5);
    WithoutFill(path, {kCols, kRows}, pixels);
    const std::vector<std::uint16_t> row(kCols, 7);
    std::vector<std::uint16_t> image(kPixels, 7);
    CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
    // CFITSIO reads a run this long straight from the file, not through its records.
    auto whole = [&] {
        const auto* p = static_cast<const std::uint16_t*>(plate.Read());
        return std::vector<std::uint16_t>(p, p + kPixels);
    };
    EXPECT_EQ(whole(), pixels);
    const std::string bytes = FileBytes(path);
    ExpectError([&] { plate.WriteSubImage(kRows - 1, 0, kRows - 1, kCols - 1, row.data()); },
                Tagged("WriteSubImage", kShortRecord));
    ExpectError([&] { plate.Write(image.data()); }, Tagged("Write", kShortRecord));
    ExpectError([&] { plate.Write(row.data(), 2, kPixels - 1); }, Tagged("Write", kShortRecord));
    EXPECT_TRUE(FileBytes(path) == bytes) << "a refused write changed the file";
    // Nothing of the refused calls stayed behind: the object answers as before them.
    EXPECT_EQ(whole(), pixels);

    // A write in the whole records before it is the plain one.
    plate.WriteSubImage(0, 0, 0, kCols - 1, row.data());
    FitsProbe probe(path);
    EXPECT_EQ(probe.Pixels<std::uint16_t>(1, kCols), row);
    EXPECT_EQ(probe.Pixels<std::uint16_t>(kCols + 1, kCols * 5),
              std::vector<std::uint16_t>(pixels.begin() + kCols, pixels.begin() + kCols * 6));
}

// Two frames of 30 x 40 pixels of 16 bits: one whole record of pixels, then 1920 bytes.
TEST_F(ShortLastRecord, CubeAppendsThatReachItAreRefusedAndChangeNothing) {
    constexpr long kFrame = 30 * 40;
    const std::string path = m_dir.File("short-cube.fits");
    const auto pixels = test::Pattern<std::uint16_t>(2 * kFrame, 5);
    WithoutFill(path, {40, 30, 2}, pixels);
    const std::vector<std::uint16_t> frame(kFrame, 7);
    CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
    const std::string bytes = FileBytes(path);
    ExpectError([&] { plate.Write3D(frame.data()); }, Tagged("Write3D", kShortRecord));
    ExpectError([&] { plate.ReWrite3D(frame.data(), 1); }, Tagged("ReWrite3D", kShortRecord));
    ExpectError([&] { plate.Write3D(frame.data()); }, Tagged("Write3D", kShortRecord));
    EXPECT_TRUE(FileBytes(path) == bytes) << "a refused write changed the file";
    EXPECT_EQ(plate.GetNumberOfFrames(), 2);
    ExpectError([&] { plate.Read3D(1); }, Tagged("Read3D", kShortRecord));

    // Frame 0 lies in the whole record.
    plate.ReWrite3D(frame.data(), 0);
    const auto* p = static_cast<const std::uint16_t*>(plate.Read3D(0));
    EXPECT_EQ(std::vector<std::uint16_t>(p, p + kFrame), frame);
    FitsProbe probe(path);
    EXPECT_EQ(probe.Axes()[2], 2);
    EXPECT_EQ(probe.Pixels<std::uint16_t>(1, kFrame), frame);
}

} // namespace
} // namespace velum
