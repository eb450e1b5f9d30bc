// SPDX-License-Identifier: MIT
// Where the pixels of a rectangle or a frame come from and go to: the file as it is now, what
// CFITSIO still buffers of it, or the copy in memory of a compressed file. Checked with plain
// CFITSIO on both roads.
#include "support/FitsProbe.h"
#include "support/Pixels.h"
#include "support/TempDir.h"

#include <algorithm>
#include <fitsio.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace {

using velum::CStarPlate;
using velum::test::FitsProbe;
using velum::test::Pattern;
using velum::test::TempDir;
using velum::test::WriteRawImage;

using Pixel = unsigned short;
// Rows of 128 bytes and a frame of 8 KiB: CFITSIO reads both through its record buffers.
constexpr int kSide = 64;
constexpr long kPixels = static_cast<long>(kSide) * kSide;

struct Rect {
    const char* name;
    int llrow, llcol, urrow, urcol;
    long Width() const { return urcol - llcol + 1; }
    long Height() const { return urrow - llrow + 1; }
};

// Rows that follow each other in the file, and the image's edges.
const Rect kRects[] = {
    {"first pixel", 0, 0, 0, 0},
    {"last pixel", kSide - 1, kSide - 1, kSide - 1, kSide - 1},
    {"whole rows inside", 10, 0, 20, kSide - 1},
    {"last row", kSide - 1, 0, kSide - 1, kSide - 1},
    {"last column", 0, kSide - 1, kSide - 1, kSide - 1},
    {"a block", 5, 7, 40, 30},
};

// The rectangle's pixels of an image held row by row.
std::vector<Pixel> Cut(const std::vector<Pixel>& image, const Rect& r) {
    std::vector<Pixel> out;
    for (int row = r.llrow; row <= r.urrow; ++row) {
        out.insert(out.end(), image.begin() + row * kSide + r.llcol,
                   image.begin() + row * kSide + r.urcol + 1);
    }
    return out;
}

void Paste(std::vector<Pixel>& image, const Rect& r, const std::vector<Pixel>& box) {
    for (long i = 0; i < r.Height(); ++i) {
        std::copy(box.begin() + i * r.Width(), box.begin() + (i + 1) * r.Width(),
                  image.begin() + (r.llrow + i) * kSide + r.llcol);
    }
}

std::vector<Pixel> Held(const void* p, long n) {
    const auto* q = static_cast<const Pixel*>(p);
    return {q, q + n};
}

class PixelSources : public testing::Test {
protected:
    std::string MakeImage(const std::vector<Pixel>& pixels, std::vector<long> axes) {
        std::string path = dir.File("image.fits");
        WriteRawImage(path, USHORT_IMG, std::move(axes), pixels.data(), TUSHORT);
        return path;
    }
    TempDir dir;
};

TEST_F(PixelSources, AReaderSeesWhatAnotherObjectWroteSinceItsLastRead) {
    for (const Rect& r : kRects) {
        SCOPED_TRACE(r.name);
        std::vector<Pixel> image = Pattern<Pixel>(kPixels, 3);
        const std::string path = MakeImage(image, {kSide, kSide});
        CStarPlate writer(path.c_str(), CStarPlate::READWRITEMODE);
        CStarPlate reader(path.c_str(), CStarPlate::READMODE);
        const long n = r.Width() * r.Height();
        EXPECT_EQ(Held(reader.ReadSubImage(r.llrow, r.llcol, r.urrow, r.urcol), n), Cut(image, r));

        const std::vector<Pixel> box = Pattern<Pixel>(n, 977);
        writer.WriteSubImage(r.llrow, r.llcol, r.urrow, r.urcol, const_cast<Pixel*>(box.data()));
        Paste(image, r, box);
        EXPECT_EQ(Held(reader.ReadSubImage(r.llrow, r.llcol, r.urrow, r.urcol), n), box);
        EXPECT_EQ(Held(reader.ReadSubImage(0, 0, kSide - 1, kSide - 1), kPixels), image);
    }
}

TEST_F(PixelSources, AReaderSeesAFrameThatAnotherObjectRewrote) {
    const std::vector<Pixel> frames = Pattern<Pixel>(3 * kPixels, 5);
    const std::string path = MakeImage(frames, {kSide, kSide, 3});
    CStarPlate writer(path.c_str(), CStarPlate::READWRITEMODE);
    CStarPlate reader(path.c_str(), CStarPlate::READMODE);
    EXPECT_EQ(Held(reader.Read3D(1), kPixels),
              std::vector<Pixel>(frames.begin() + kPixels, frames.begin() + 2 * kPixels));
    const std::vector<Pixel> frame = Pattern<Pixel>(kPixels, 41);
    writer.ReWrite3D(frame.data(), 1);
    EXPECT_EQ(Held(reader.Read3D(1), kPixels), frame);
}

// A client that writes through the raw handle leaves its pixels in CFITSIO's buffers; the
// object's next read returns them, and its next write lands over them, never under them.
TEST_F(PixelSources, PixelsThatCfitsioStillBuffersComeFirst) {
    for (const Rect& r : kRects) {
        SCOPED_TRACE(r.name);
        std::vector<Pixel> image = Pattern<Pixel>(kPixels, 7);
        const std::string path = MakeImage(image, {kSide, kSide});
        {
            CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
            // The client's rectangle: the whole of r's rows, so that the object's overlaps it.
            const Rect rows{"rows", r.llrow, 0, r.urrow, kSide - 1};
            const std::vector<Pixel> raw = Pattern<Pixel>(rows.Width() * rows.Height(), 123);
            long first[2] = {1, rows.llrow + 1};
            long last[2] = {kSide, rows.urrow + 1};
            int status = 0;
            ffpss(plate.GetBaseFile(), TUSHORT, first, last, const_cast<Pixel*>(raw.data()),
                  &status);
            ASSERT_EQ(status, 0);
            Paste(image, rows, raw);
            const long n = r.Width() * r.Height();
            EXPECT_EQ(Held(plate.ReadSubImage(r.llrow, r.llcol, r.urrow, r.urcol), n),
                      Cut(image, r));

            ffpss(plate.GetBaseFile(), TUSHORT, first, last, const_cast<Pixel*>(raw.data()),
                  &status);
            ASSERT_EQ(status, 0);
            const std::vector<Pixel> box = Pattern<Pixel>(n, 555);
            plate.WriteSubImage(r.llrow, r.llcol, r.urrow, r.urcol, const_cast<Pixel*>(box.data()));
            Paste(image, r, box);
            EXPECT_EQ(Held(plate.ReadSubImage(0, 0, kSide - 1, kSide - 1), kPixels), image);
        }
        EXPECT_EQ(FitsProbe(path).Pixels<Pixel>(1, kPixels), image);
    }
}

TEST_F(PixelSources, AFrameThatCfitsioStillBuffersIsRead) {
    const std::vector<Pixel> frames = Pattern<Pixel>(2 * kPixels, 9);
    const std::string path = MakeImage(frames, {kSide, kSide, 2});
    CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
    const std::vector<Pixel> frame = Pattern<Pixel>(kPixels, 77);
    int status = 0;
    ffppr(plate.GetBaseFile(), TUSHORT, kPixels + 1, kPixels, const_cast<Pixel*>(frame.data()),
          &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(Held(plate.Read3D(1), kPixels), frame);
}

// The descriptor of a compressed file reaches its compressed bytes: the pixels come from
// CFITSIO's copy in memory. Frames large enough for every road's own reads.
TEST_F(PixelSources, ACompressedFileIsReadFromItsCopyInMemory) {
    constexpr long kFrame = 256L * 256;
    const std::vector<Pixel> frames = Pattern<Pixel>(2 * kFrame, 13);
    const std::string cube = dir.File("cube.fits.gz");
    WriteRawImage(cube, USHORT_IMG, {256, 256, 2}, frames.data(), TUSHORT);
    CStarPlate plate(cube.c_str(), CStarPlate::READMODE);
    EXPECT_EQ(Held(plate.Read3D(1), kFrame),
              std::vector<Pixel>(frames.begin() + kFrame, frames.end()));

    const std::vector<Pixel> image = Pattern<Pixel>(kPixels, 17);
    const std::string flat = dir.File("image.fits.gz");
    WriteRawImage(flat, USHORT_IMG, {kSide, kSide}, image.data(), TUSHORT);
    CStarPlate reader(flat.c_str(), CStarPlate::READMODE);
    for (const Rect& r : kRects) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(
            Held(reader.ReadSubImage(r.llrow, r.llcol, r.urrow, r.urcol), r.Width() * r.Height()),
            Cut(image, r));
    }
}

} // namespace
