// SPDX-License-Identifier: MIT
// Rectangles of the 2-D image: layout, checks, refusals, checked with plain CFITSIO.
#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/LoseFile.h"
#include "support/Pixels.h"
#include "support/TempDir.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace {

using testing::StrEq;
using testing::ThrowsMessage;
using velum::CStarPlate;
using velum::test::ExpectError;
using velum::test::FitsProbe;
using velum::test::Pattern;
using velum::test::Pixels16;
using velum::test::Pixels32;
using velum::test::TempDir;
using velum::test::WriteRawImage;

// Holds the reason alone: the checks put the name of the refusing method in front, so one text
// serves both ReadSubImage and WriteSubImage.
const std::string kSingleImage =
    "Invalid NAXIS value. This method is only valid for a file containing a single image.";
const std::string kSubBpp = "Invalid dBitsPerPixel , should be 16 ( BPP16 ) or 32 ( BPP32 ).";

// Corners are zero-based and both belong to the rectangle, hence the + 1 in the sizes: columns 100
// to 149 give a width of 50. The members stand in the argument order of ReadSubImage and
// WriteSubImage. Nothing here demands ur >= ll, because the refusal cases need reversed corners.
struct Rect {
    int llrow, llcol, urrow, urcol;
    int Width() const { return urcol - llcol + 1; }
    int Height() const { return urrow - llrow + 1; }
};

// Traits supplies the C++ pixel type together with the matching CFITSIO image and data type codes,
// so one test body runs for both depths. Input images come from WriteRawImage and results are
// compared through FitsProbe, so an error shared by CStarPlate's own reading and writing cannot
// hide itself.
template <typename Traits> class SubImageTyped : public testing::Test {
protected:
    // The sides differ, so a mix-up of rows and columns changes the pixels that are picked.
    static constexpr long kRows = 24;
    static constexpr long kCols = 512;

    // The axes go in FITS order, fastest first, so columns come before rows. Just a pointer to the
    // pixels is handed on, so the vector must hold kRows * kCols values. The file name is fixed: a
    // second call within one test writes to the same path.
    std::string MakeImage(const std::vector<typename Traits::Pixel>& pixels) {
        const std::string path = dir.File("image.fits");
        WriteRawImage(path, Traits::kImgType, {kCols, kRows}, pixels.data(), Traits::kDataType);
        return path;
    }

    // The rectangle's first, middle and last corners plus the shapes that matter.
    const std::vector<Rect> rects = {
        {10, 100, 19, 149},                           // 50 wide, 10 high
        {0, 0, kRows - 1, kCols - 1},                 // whole image
        {kRows - 1, kCols - 1, kRows - 1, kCols - 1}, // one pixel, last corner
        {5, 0, 5, kCols - 1},                         // one row
        {0, 7, kRows - 1, 7},                         // one column
    };

    TempDir dir;
};

using PixelTypes = testing::Types<Pixels16, Pixels32>;
TYPED_TEST_SUITE(SubImageTyped, PixelTypes);

TYPED_TEST(SubImageTyped, ReadHoldsTheRectangleInFileOrder) {
    using Pixel = typename TypeParam::Pixel;
    // The this-> is required: the base class depends on the template parameter, so its members are
    // not found by plain name.
    const long n = this->kRows * this->kCols;
    const std::string path = this->MakeImage(Pattern<Pixel>(n, 3));
    // FitsProbe counts pixels from 1 as CFITSIO does, while the vector it returns is indexed from
    // 0.
    const std::vector<Pixel> whole = FitsProbe(path).Pixels<Pixel>(1, n);

    CStarPlate plate(path.c_str(), CStarPlate::READMODE);
    for (const Rect& r : this->rects) {
        SCOPED_TRACE(testing::Message()
                     << r.llrow << "," << r.llcol << "," << r.urrow << "," << r.urcol);
        const auto* sub =
            static_cast<const Pixel*>(plate.ReadSubImage(r.llrow, r.llcol, r.urrow, r.urcol));
        ASSERT_NE(sub, nullptr);
        for (int i = 0; i < r.Height(); ++i) {
            for (int j = 0; j < r.Width(); ++j) {
                // The buffer is packed to the rectangle's width, the file to the image's. For the
                // first rectangle, i = 2 and j = 3 compare sub[2 * 50 + 3] = sub[103] with
                // whole[12 * 512 + 103] = whole[6247].
                ASSERT_EQ(sub[i * r.Width() + j], whole[(r.llrow + i) * this->kCols + r.llcol + j])
                    << "i=" << i << " j=" << j;
            }
        }
    }
}

TYPED_TEST(SubImageTyped, WriteChangesOnlyTheRectangle) {
    using Pixel = typename TypeParam::Pixel;
    const long n = this->kRows * this->kCols;
    const std::vector<Pixel> background = Pattern<Pixel>(n, 11);
    for (const Rect& r : this->rects) {
        SCOPED_TRACE(testing::Message()
                     << r.llrow << "," << r.llcol << "," << r.urrow << "," << r.urcol);
        // The image is written anew for each rectangle, so background describes the whole file
        // again and pixels of the previous rectangle cannot be taken for a stray write.
        const std::string path = this->MakeImage(background);
        const long w = r.Width();
        const std::vector<Pixel> data = Pattern<Pixel>(w * r.Height(), 977);
        {
            // The block ends the plate's life before FitsProbe opens the file, so the comparison
            // below sees what is left after closing.
            CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
            plate.WriteSubImage(r.llrow, r.llcol, r.urrow, r.urcol,
                                const_cast<Pixel*>(data.data()));
            const auto* back =
                static_cast<const Pixel*>(plate.ReadSubImage(r.llrow, r.llcol, r.urrow, r.urcol));
            // std::equal takes its length from data, so back must point to at least w * r.Height()
            // pixels.
            ASSERT_TRUE(std::equal(data.begin(), data.end(), back));
        }
        const std::vector<Pixel> onDisk = FitsProbe(path).Pixels<Pixel>(1, n);
        for (long row = 0; row < this->kRows; ++row) {
            for (long col = 0; col < this->kCols; ++col) {
                const bool inside =
                    row >= r.llrow && row <= r.urrow && col >= r.llcol && col <= r.urcol;
                // Row 12, column 103 of the first rectangle expects data[2 * 50 + 3] = data[103];
                // column 150 of that row lies just outside and must still hold background[12 * 512
                // + 150].
                const Pixel expected = inside ? data[(row - r.llrow) * w + (col - r.llcol)]
                                              : background[row * this->kCols + col];
                ASSERT_EQ(onDisk[row * this->kCols + col], expected)
                    << "row=" << row << " col=" << col;
            }
        }
        EXPECT_FITS_VALID(path);
    }
}

// Refusals do not depend on the pixel type, so this fixture is untyped and its image tiny: valid
// rows are 0 to 3 and valid columns 0 to 4.
class SubImageChecks : public testing::Test {
protected:
    static constexpr int kRows = 4;
    static constexpr int kCols = 5;

    std::string Make(int imgType, std::vector<long> axes) {
        const std::string path = dir.File("checks.fits");
        WriteRawImage(path, imgType, std::move(axes));
        return path;
    }

    TempDir dir;
    // Large enough for the whole image, so a full-size write has a valid buffer and can be refused
    // for other reasons only.
    std::vector<unsigned short> data = std::vector<unsigned short>(kRows * kCols, 1);
};

// Cases with two faults fix the order, since the message tells which check came first: {kRows, 0,
// kRows, 0} has both rows out of range and must name llrow. INT_MAX as urrow must be refused by
// range; a height computed first as urrow - llrow + 1 would overflow an int.
TEST_F(SubImageChecks, RectangleChecksRunInOrder) {
    const struct {
        Rect r;
        const char* message;
    } cases[] = {
        {{2, 3, 1, 2}, "Invalid llrow/urrow parameter!"}, // both pairs reversed: rows first
        {{0, 3, 1, 2}, "Invalid llcol/urcol parameter!"},
        {{-1, 0, -1, 0}, "Invalid llrow parameter!"}, // the order checks pass
        {{kRows, 0, kRows, 0}, "Invalid llrow parameter!"},
        {{0, 0, kRows, 0}, "Invalid urrow parameter!"},
        {{0, 0, INT_MAX, 0}, "Invalid urrow parameter!"},
        {{0, -1, 0, 0}, "Invalid llcol parameter!"},
        {{0, kCols, 0, kCols}, "Invalid llcol parameter!"},
        {{0, 0, 0, kCols}, "Invalid urcol parameter!"},
    };
    const std::string path = Make(USHORT_IMG, {kCols, kRows});
    CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Rect r = c.r;
        // A std::string is needed for the joins below, as two character pointers cannot be added.
        const std::string reason = c.message;
        ExpectError([&] { plate.ReadSubImage(r.llrow, r.llcol, r.urrow, r.urcol); },
                    "( CStarPlate::ReadSubImage() ): " + reason);
        ExpectError([&] { plate.WriteSubImage(r.llrow, r.llcol, r.urrow, r.urcol, data.data()); },
                    "( CStarPlate::WriteSubImage() ): " + reason);
        // The rectangle is judged before the buffer.
        ExpectError([&] { plate.WriteSubImage(r.llrow, r.llcol, r.urrow, r.urcol, nullptr); },
                    "( CStarPlate::WriteSubImage() ): " + reason);
    }
    // With a valid rectangle the null buffer is the one fault left, so it gets its own message.
    ExpectError([&] { plate.WriteSubImage(0, 0, kRows - 1, kCols - 1, nullptr); },
                "( CStarPlate::WriteSubImage() ): Invalid data buffer pointer!");
}

TEST_F(SubImageChecks, CubeRefusedBeforeTheCorners) {
    const std::string path = Make(USHORT_IMG, {kCols, kRows, 2});
    CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
    // The second rectangle is reversed in both directions and the write also gets a null buffer,
    // yet the message stays the one about the image count, so that check comes before both.
    for (const Rect& r : {Rect{0, 0, 0, 0}, Rect{3, 3, -1, -1}}) {
        ExpectError([&] { plate.ReadSubImage(r.llrow, r.llcol, r.urrow, r.urcol); },
                    "( CStarPlate::ReadSubImage() ): " + kSingleImage);
        ExpectError([&] { plate.WriteSubImage(r.llrow, r.llcol, r.urrow, r.urcol, nullptr); },
                    "( CStarPlate::WriteSubImage() ): " + kSingleImage);
    }
}

// The first two calls have no fault but the pixel type. The last two add a column one past the end
// and a null buffer, and those messages win, so the pixel type is judged last of the three.
TEST_F(SubImageChecks, OtherBitpixRefusedAfterTheRectangle) {
    for (int imgType : {BYTE_IMG, FLOAT_IMG}) {
        SCOPED_TRACE(imgType);
        const std::string path = Make(imgType, {kCols, kRows});
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        ExpectError([&] { plate.ReadSubImage(0, 0, 1, 1); },
                    "( CStarPlate::ReadSubImage() ): " + kSubBpp);
        ExpectError([&] { plate.WriteSubImage(0, 0, 1, 1, data.data()); },
                    "( CStarPlate::WriteSubImage() ): " + kSubBpp);
        ExpectError([&] { plate.ReadSubImage(0, 0, 0, kCols); },
                    "( CStarPlate::ReadSubImage() ): Invalid urcol parameter!");
        ExpectError([&] { plate.WriteSubImage(0, 0, 1, 1, nullptr); },
                    "( CStarPlate::WriteSubImage() ): Invalid data buffer pointer!");
    }
}

TEST_F(SubImageChecks, ReadOnlyFileRefusesTheWriteAndKeepsItsPixels) {
    const std::string path = dir.File("ro.fits");
    const std::vector<unsigned short> before = Pattern<unsigned short>(kRows * kCols, 5);
    WriteRawImage(path, USHORT_IMG, {kCols, kRows}, before.data(), TUSHORT);
    {
        CStarPlate plate(path.c_str(), CStarPlate::READMODE);
        // Rectangle, buffer and pixel type are all valid here, which leaves the open mode as the
        // reason for the refusal.
        ExpectError([&] { plate.WriteSubImage(0, 0, kRows - 1, kCols - 1, data.data()); },
                    "( CStarPlate::WriteSubImage() ): cannot write to readonly file");
        // The earlier checks keep their place.
        ExpectError([&] { plate.WriteSubImage(1, 0, 0, 0, data.data()); },
                    "( CStarPlate::WriteSubImage() ): Invalid llrow/urrow parameter!");
    }
    EXPECT_EQ(FitsProbe(path).Pixels<unsigned short>(1, kRows * kCols), before);
}

TEST_F(SubImageChecks, NoFileAfterFailedReOpen) {
    const std::string path = Make(USHORT_IMG, {kCols, kRows});
    CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
    velum::test::LoseFile(plate, path);
    EXPECT_ANY_THROW(plate.ReOpen());
    // An ASSERT, since the two refusals below mean something only once the object holds no file.
    ASSERT_EQ(plate.GetBaseFile(), nullptr);
    ExpectError([&] { plate.ReadSubImage(0, 0, 0, 0); },
                "( CStarPlate::ReadSubImage() ): Invalid FITS handle, no file open");
    ExpectError([&] { plate.WriteSubImage(0, 0, 0, 0, data.data()); },
                "( CStarPlate::WriteSubImage() ): Invalid FITS handle, no file open");
}

} // namespace
