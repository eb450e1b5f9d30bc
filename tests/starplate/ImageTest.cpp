// SPDX-License-Identifier: MIT
// Whole-image I/O: writes, runs of pixels, reads, resizing, the test ramp and comparison,
// checked with plain CFITSIO.
#include "support/ArrayLog.h"
#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/LoseFile.h"
#include "support/TempDir.h"

#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <new>
#include <ostream>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace {

using testing::StrEq;
using testing::ThrowsMessage;
using velum::CStarPlate;
using velum::test::ArrayLog;
using velum::test::ExpectError;
using velum::test::FileBytes;
using velum::test::FitsProbe;
using velum::test::Tagged;
using velum::test::TempDir;
using velum::test::WriteRawImage;

// The expected texts below are copies of what the class throws, down to the spacing, and are
// paired with a method name through Tagged. A change to the wording in the class has to be
// repeated here.
const std::string kNoFile = "Invalid FITS handle, no file open";
const std::string kSingleImage =
    "Invalid NAXIS value. This method is only valid for a file containing a single image.";
const std::string kBadData = "Invalid data buffer pointer";
const std::string kStart = "Invalid start position,  pixel position outside image size.";
const std::string kBppWhole = "Invalid dBitsPerPixel, should be 16 ( BPP16 ) or 32 ( BPP32 ).";
// Differs from kBppWhole by one more space after the comma. The overload of Write that takes a
// byte count is expected to give this text, while the whole-image Write and GenerateTestData give
// the other, so tidying the space would mix up two expectations.
const std::string kBppRun = "Invalid dBitsPerPixel,  should be 16 ( BPP16 ) or 32 ( BPP32 ).";

// Type parameter for the typed tests: it ties the pixel type in memory to the matching CFITSIO
// constants. Ramp skips 0 after the first pixel: k = 65535 gives 65534 % 65535 + 1 = 65535, and k
// = 65536 gives 65535 % 65535 + 1 = 1.
struct Pixels16 {
    using Pixel = unsigned short;
    // Serves twice: as the depth passed to the constructor and as the BITPIX expected in the
    // header. Unsigned pixels keep BITPIX 16, because FITS expresses them as signed values with an
    // offset.
    static constexpr int kBpp = CStarPlate::BPP16;
    // The image type says how the file stores pixels, while kDataType says how the buffer in
    // memory is laid out. CFITSIO needs both and converts between them.
    static constexpr int kImgType = USHORT_IMG;
    static constexpr int kDataType = TUSHORT;
    static constexpr Pixel kUnwritten = 32768;
    // Closed form of the ramp: 0, then passes 1..65535.
    static Pixel Ramp(long k) { return k == 0 ? 0 : static_cast<Pixel>((k - 1) % 65535 + 1); }
};
struct Pixels32 {
    using Pixel = unsigned int;
    static constexpr int kBpp = CStarPlate::BPP32;
    static constexpr int kImgType = ULONG_IMG;
    static constexpr int kDataType = TUINT;
    static constexpr Pixel kUnwritten = 2147483648U;
    // No wrap is needed here, since the largest ramp tested has 262,144 pixels and each index fits
    // in 32 bits.
    static Pixel Ramp(long k) { return static_cast<Pixel>(k); }
};

// Distinct values reaching both ends of the pixel type.
template <typename T> std::vector<T> Pattern(long count, unsigned long seed) {
    // The count must be at least 1, because front() and back() below are undefined on an empty
    // vector.
    std::vector<T> out(static_cast<std::size_t>(count));
    for (long k = 0; k < count; ++k) {
        // The multiplier is odd, so products of different k stay different modulo 2^16 and 2^32 as
        // long as k is below that modulus. The cast keeps just those low bits.
        out[static_cast<std::size_t>(k)] =
            static_cast<T>(static_cast<unsigned long>(k) * 2654435761UL + seed);
    }
    // With a count of 1, as in the 1x1 resize, this and the next line set the same element and the
    // maximum wins.
    out.front() = 0;
    // For a 16-bit T the operand is promoted to int, so ~ yields -1. The cast turns that into
    // 65535.
    out.back() = static_cast<T>(~T(0));
    return out;
}

// Fixture for both pixel types. GoogleTest builds a new one for each test, so every test starts
// with its own temporary directory.
template <typename Traits> class ImageTyped : public testing::Test {
protected:
    // Rows and columns differ on purpose of the checks: a 7 x 13 image whose axes were swapped
    // would fail the comparison of the axes, which a square one would pass.
    static constexpr int kRows = 7;
    static constexpr int kCols = 13;
    static constexpr long kN = long(kRows) * kCols;

    std::string Path(const std::string& name = "image.fit") const { return dir.File(name); }

    TempDir dir;
};

using PixelTypes = testing::Types<Pixels16, Pixels32>;
// Each TYPED_TEST of this suite runs once per traits struct. The fixture is then a dependent base
// class, which is why its members are reached through this->.
TYPED_TEST_SUITE(ImageTyped, PixelTypes);

TYPED_TEST(ImageTyped, WriteLandsOnDiskAndReadsBack) {
    using Pixel = typename TypeParam::Pixel;
    const std::vector<Pixel> data = Pattern<Pixel>(this->kN, 17);
    {
        // The inner block ends the plate's life before FitsProbe opens the same path. CFITSIO
        // buffers writes, so a probe that opened earlier could miss data not yet flushed.
        CStarPlate plate(this->Path().c_str(), this->kRows, this->kCols, TypeParam::kBpp);
        // Write takes a pointer to non-const data, hence the cast on a vector that is const.
        plate.Write(const_cast<Pixel*>(data.data()));
        const auto* back = static_cast<const Pixel*>(plate.Read());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::vector<Pixel>(back, back + this->kN), data);
    }
    FitsProbe probe(this->Path());
    EXPECT_EQ(probe.Bitpix(), TypeParam::kBpp);
    // FITS puts the fastest axis first, so columns come before rows: {13, 7, 0} here. The trailing
    // 0 stands for a third axis that the image does not have.
    EXPECT_EQ(probe.Axes(), (std::array<long, 3>{this->kCols, this->kRows, 0}));
    EXPECT_EQ(probe.template Pixels<Pixel>(1, this->kN), data);
    EXPECT_FITS_VALID(this->Path());
}

// The file is made without CStarPlate, so a mistake that Write and Read share, such as a wrong
// pixel order, cannot cancel itself out as it could in a round trip.
TYPED_TEST(ImageTyped, ReadReturnsWhatAnotherWriterStored) {
    using Pixel = typename TypeParam::Pixel;
    const std::vector<Pixel> data = Pattern<Pixel>(this->kN, 5);
    WriteRawImage(this->Path(), TypeParam::kImgType, {this->kCols, this->kRows}, data.data(),
                  TypeParam::kDataType);
    CStarPlate plate(this->Path().c_str(), CStarPlate::READMODE);
    const auto* back = static_cast<const Pixel*>(plate.Read());
    ASSERT_NE(back, nullptr);
    // Row r, column c is element r * cols + c.
    for (int r = 0; r < this->kRows; ++r) {
        for (int c = 0; c < this->kCols; ++c) {
            const long k = long(r) * this->kCols + c;
            // ASSERT stops at the first wrong pixel and names its row and column, instead of
            // reporting up to 91 failures.
            ASSERT_EQ(back[k], data[static_cast<std::size_t>(k)]) << "r=" << r << " c=" << c;
        }
    }
}

TYPED_TEST(ImageTyped, ResizeChangesTheGeometryAndKeepsThePixelType) {
    using Pixel = typename TypeParam::Pixel;
    // The three shapes hold 57, 1 and 40 pixels against 91 in the starting image. The first has
    // more columns and the last more rows than before, so each axis is tested for growing as well
    // as shrinking.
    for (const auto& size :
         {std::array<int, 2>{3, 19}, std::array<int, 2>{1, 1}, std::array<int, 2>{20, 2}}) {
        const int rows = size[0];
        const int cols = size[1];
        SCOPED_TRACE(testing::Message() << rows << "x" << cols);
        const std::vector<Pixel> data = Pattern<Pixel>(long(rows) * cols, 3);
        {
            // Every pass creates the 7 x 13 image anew at the same path, so no pass depends on the
            // shape left by the one before.
            CStarPlate plate(this->Path().c_str(), this->kRows, this->kCols, TypeParam::kBpp);
            plate.Resize(rows, cols);
            // The getters are asked before any pixel is written: the object has to report the new
            // geometry as soon as Resize returns.
            EXPECT_EQ(plate.GetRows(), rows);
            EXPECT_EQ(plate.GetCols(), cols);
            EXPECT_EQ(plate.GetBpp(), TypeParam::kBpp);
            plate.Write(const_cast<Pixel*>(data.data()));
            const auto* back = static_cast<const Pixel*>(plate.Read());
            EXPECT_EQ(std::vector<Pixel>(back, back + data.size()), data);
        }
        FitsProbe probe(this->Path());
        EXPECT_EQ(probe.Bitpix(), TypeParam::kBpp);
        EXPECT_EQ(probe.Axes(), (std::array<long, 3>{cols, rows, 0}));
        EXPECT_EQ(probe.template Pixels<Pixel>(1, long(rows) * cols), data);
        EXPECT_FITS_VALID(this->Path());
    }
}

// The running position is a plain pixel index, not a row and column. The first run fills pixels 0
// and 1 and leaves the position at 2. Pixel 2 was row 1, column 0 of the 2 x 2 image and is row 0,
// column 2 of the 3 x 3 one, and that is where the next run must land.
TYPED_TEST(ImageTyped, ResizeLeavesTheRunningPositionAlone) {
    using Pixel = typename TypeParam::Pixel;
    Pixel first[2] = {1, 2};
    Pixel next[1] = {9};
    {
        CStarPlate plate(this->Path().c_str(), 2, 2, TypeParam::kBpp);
        // Both sources are real arrays, so sizeof gives the byte count of the whole run: 4 bytes
        // for two 16-bit pixels, 8 for two 32-bit ones. With a pointer it would give the pointer's
        // size.
        plate.Write(first, sizeof first, -1);
        plate.Resize(3, 3);
        plate.Write(next, sizeof next, -1);
    }
    const auto pixels = FitsProbe(this->Path()).template Pixels<Pixel>(1, 9);
    // Just the pixel at the position is checked. What the other pixels hold after the resize is
    // left open.
    EXPECT_EQ(pixels[2], 9U);
}

TYPED_TEST(ImageTyped, TestRampFollowsItsClosedForm) {
    using Pixel = typename TypeParam::Pixel;
    // 512 x 512 is 262,144 pixels, four more than 4 * 65,535 + 0, so the 16-bit ramp passes its
    // maximum four times and begins a further pass.
    constexpr int kSide = 512;
    constexpr long kCount = long(kSide) * kSide;
    { CStarPlate(this->Path().c_str(), kSide, kSide, TypeParam::kBpp).GenerateTestData(); }
    const std::vector<Pixel> pixels = FitsProbe(this->Path()).template Pixels<Pixel>(1, kCount);
    for (long k = 0; k < kCount; ++k) {
        ASSERT_EQ(pixels[static_cast<std::size_t>(k)], TypeParam::Ramp(k)) << "k=" << k;
    }
    EXPECT_FITS_VALID(this->Path());
}

// Literal values at the turning points, independent of Pixels16::Ramp, so an error in that formula
// cannot hide the same error in the class.
TEST(TestRamp, SixteenBitLandmarks) {
    TempDir dir;
    const std::string path = dir.File("ramp.fit");
    { CStarPlate(path.c_str(), 512, 512, CStarPlate::BPP16).GenerateTestData(); }
    FitsProbe probe(path);
    // The length of one pass through 1..65535. The last landmark follows from it: (262143 - 1) %
    // 65535 + 1 = 2 + 1 = 3.
    constexpr long kM = 65535;
    const struct {
        long k;
        unsigned short value;
    } landmarks[] = {{0, 0},          {1, 1},          {kM, 65535},        {kM + 1, 1},
                     {2 * kM, 65535}, {2 * kM + 1, 1}, {512L * 512 - 1, 3}};
    for (const auto& l : landmarks) {
        // The probe counts pixels from 1, as CFITSIO does, while the landmarks count from 0.
        EXPECT_EQ(probe.Pixels<unsigned short>(l.k + 1, 1)[0], l.value) << "k=" << l.k;
    }
}

// Runs of pixels on an image of 2 rows x 3 columns.
struct Step {
    // Selects the overload of Write: Run passes a byte count and a start, Whole passes the data
    // alone and ignores start and bytes.
    enum Kind { Run, Whole } kind;
    // Zero-based pixel index. A negative value continues at the running position and then moves it
    // past the run; a positive one sets the position to the start of its run and leaves it there.
    int start;
    // Bytes, not pixels. What does not fill a whole pixel is dropped: 5 bytes are two 16-bit
    // pixels, and 3 bytes are no 32-bit pixel at all.
    unsigned int bytes;
    unsigned int value;
    // When set, the step must throw the start-position error. The scenario goes on afterwards, so
    // the next step shows where the position was left.
    bool refused;
};

Step Run(int start, unsigned int bytes, unsigned int value) {
    return {Step::Run, start, bytes, value, false};
}
// The value 77 appears in no expected list, so a refused run that wrote pixels all the same shows
// up unless a later step covers them.
Step Refused(int start, unsigned int bytes) {
    return {Step::Run, start, bytes, 77, true};
}
Step Whole(unsigned int value) {
    return {Step::Whole, 0, 0, value, false};
}

// One row of the table: the steps are played in order on a new 2 x 3 image, and expected lists its
// six pixels row by row once the file has been closed.
struct Scenario {
    const char* label;
    int bpp;
    std::vector<Step> steps;
    std::vector<unsigned int> expected; // 0 stands for a pixel never written
};

// GoogleTest finds this function through the namespace of the argument. Without it a failing case
// would be printed as raw bytes instead of its label.
void PrintTo(const Scenario& c, std::ostream* os) {
    *os << c.label;
}

class Runs : public testing::TestWithParam<Scenario> {
protected:
    static constexpr int kRows = 2;
    static constexpr int kCols = 3;
    static constexpr long kN = kRows * kCols;

    // Pixel has to match s.bpp, because the buffers are sized with sizeof(Pixel). With 16-bit
    // pixels on a 32-bit image a whole write would need 24 bytes and find 12.
    template <typename Pixel> void Play(const Scenario& s, Pixel unwritten) {
        const std::string path = dir.File("runs.fit");
        {
            CStarPlate plate(path.c_str(), kRows, kCols, s.bpp);
            for (std::size_t i = 0; i < s.steps.size(); ++i) {
                const Step& step = s.steps[i];
                SCOPED_TRACE(testing::Message() << "step " << i);
                // One pixel more than the run, so a dropped remainder is never read.
                std::vector<Pixel> data(step.kind == Step::Whole ? kN
                                                                 : step.bytes / sizeof(Pixel) + 1,
                                        static_cast<Pixel>(step.value));
                if (step.kind == Step::Whole) {
                    plate.Write(data.data());
                } else if (step.refused) {
                    // The exception is caught inside ExpectError, so the plate stays alive and
                    // later steps run on the same object.
                    ExpectError([&] { plate.Write(data.data(), step.bytes, step.start); },
                                Tagged("Write", kStart));
                } else {
                    plate.Write(data.data(), step.bytes, step.start);
                }
            }
        }
        std::vector<Pixel> expected;
        // The table's 0 is replaced by what an untouched pixel reads as, so no step can use 0 as a
        // value of its own and have it checked.
        for (unsigned int v : s.expected) {
            expected.push_back(v == 0 ? unwritten : static_cast<Pixel>(v));
        }
        EXPECT_EQ(FitsProbe(path).Pixels<Pixel>(1, kN), expected);
        EXPECT_FITS_VALID(path);
    }

    TempDir dir;
};

TEST_P(Runs, LandWhereThePositionRulesSay) {
    const Scenario& s = GetParam();
    // A table row with too few or too many pixels stops here, before a file is made.
    ASSERT_EQ(s.expected.size(), static_cast<std::size_t>(kN));
    if (s.bpp == CStarPlate::BPP16) {
        // CFITSIO stores unsigned 16-bit pixels as signed ones with an offset of 32768. An
        // untouched pixel is a stored 0 and so reads back as 32768; at 32 bits the offset is
        // 2147483648.
        Play<unsigned short>(s, 32768);
    } else {
        Play<unsigned int>(s, 2147483648U);
    }
}

// StartZeroOnAFreshObjectDoesNotAdvance and RowsInCallOrder differ in the effect of start 0. On a
// fresh object the position stays at 0, so the next run covers the same pixels. After earlier runs
// have moved it, start 0 goes back and also advances: three pixels at 0, then the next run at 3.
// In RefusedExplicitRunKeepsItsFirstPixel start 4 is inside the image, so it becomes the position
// even though three pixels do not fit; a start of 6 is outside and leaves the position as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, Runs,
    testing::Values(
        // Row by row, one call too many, then start 0 begins again and the run goes on.
        Scenario{"RowsInCallOrder",
                 16,
                 {Run(-1, 6, 1), Run(-1, 6, 2), Refused(-1, 6), Run(0, 6, 5), Run(-1, 6, 6)},
                 {5, 5, 5, 6, 6, 6}},
        Scenario{"StartZeroOnAFreshObjectDoesNotAdvance",
                 16,
                 {Run(0, 4, 1), Run(-1, 4, 2), Run(-1, 2, 3)},
                 {2, 2, 3, 0, 0, 0}},
        Scenario{"PositiveStartDoesNotAdvance",
                 16,
                 {Run(2, 4, 1), Run(-1, 2, 2), Run(-1, 2, 3)},
                 {0, 0, 2, 3, 0, 0}},
        Scenario{"LastPixelIsAValidStart",
                 16,
                 {Refused(6, 2), Run(5, 2, 9), Run(-1, 2, 8), Refused(-1, 2)},
                 {0, 0, 0, 0, 0, 8}},
        Scenario{
            "OddByteCountDropsTheLastByte", 16, {Run(-1, 5, 1), Run(-1, 3, 2)}, {1, 1, 2, 0, 0, 0}},
        Scenario{"AnyNegativeStartContinues",
                 16,
                 {Run(-5, 2, 1), Run(INT_MIN, 2, 2)},
                 {1, 2, 0, 0, 0, 0}},
        Scenario{"WholeImageFitsExactly", 16, {Run(0, 12, 1), Run(-1, 2, 2)}, {2, 1, 1, 1, 1, 1}},
        Scenario{"WholeWriteLeavesThePositionAlone",
                 16,
                 {Run(-1, 4, 1), Whole(4), Run(-1, 2, 5)},
                 {4, 4, 5, 4, 4, 4}},
        // CFITSIO would report success and drop the pixels past the image.
        Scenario{"RunPastTheEndWritesNothing",
                 16,
                 {Run(-1, 8, 1), Refused(-1, 8), Run(-1, 4, 3)},
                 {1, 1, 1, 1, 3, 3}},
        Scenario{"RefusedExplicitRunKeepsItsFirstPixel",
                 16,
                 {Refused(4, 6), Run(-1, 2, 7)},
                 {0, 0, 0, 0, 7, 0}},
        Scenario{"StartOutsideTheImageChangesNothing",
                 16,
                 {Run(2, 2, 1), Refused(6, 2), Refused(INT_MAX, 2), Run(-1, 2, 2)},
                 {0, 0, 2, 0, 0, 0}},
        Scenario{"ThreeBytesMakeNoPixelAt32Bit",
                 32,
                 {Run(-1, 3, 1), Run(-1, 4, 2), Run(-1, 7, 3)},
                 {2, 3, 0, 0, 0, 0}},
        Scenario{"RowsAt32Bit",
                 32,
                 {Run(-1, 12, 1), Run(-1, 12, 4000000000U), Refused(-1, 4)},
                 {1, 1, 1, 4000000000U, 4000000000U, 4000000000U}},
        Scenario{"RunPastTheEndAt32Bit",
                 32,
                 {Run(3, 12, 5), Refused(-1, 16), Run(-1, 4, 6)},
                 {0, 0, 0, 6, 5, 5}}),
    [](const testing::TestParamInfo<Scenario>& param) { return std::string(param.param.label); });

// Files for the order of the checks; each refused call leaves its file's bytes as they were.
enum class File { Image16, Cube, OneAxis, Byte, Float };

// One refused call: the file to build, the mode to open it in, the call, and the method name and
// reason that the error must carry.
struct CheckCase {
    const char* label;
    File file;
    int mode;
    std::function<void(CStarPlate&)> call;
    const char* method;
    std::string reason;
};

void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.label;
}

// Builds the wanted file, which the test then opens a second time in the mode of the case.
class Checks : public testing::TestWithParam<CheckCase> {
protected:
    std::string Make(File file) {
        const std::string path = dir.File("checks.fit");
        switch (file) {
        case File::Image16:
            // The temporary object is destroyed at the end of the statement, so the file is closed
            // before the test reads its bytes. The image has 6 pixels, which makes start 6 the
            // first one outside.
            CStarPlate(path.c_str(), 2, 3, CStarPlate::BPP16);
            break;
        case File::Cube:
            // The last argument asks for a cube. It holds a single frame, yet its three axes are
            // enough for the single-image methods to refuse it.
            CStarPlate(path.c_str(), 2, 3, CStarPlate::BPP16, true);
            break;
        case File::OneAxis:
            // Six pixels, as many as the 2 x 3 image has, but on one axis: the number of axes
            // decides, not the number of pixels.
            WriteRawImage(path, USHORT_IMG, {6});
            break;
        case File::Byte:
            WriteRawImage(path, BYTE_IMG, {3, 2});
            break;
        case File::Float:
            WriteRawImage(path, FLOAT_IMG, {3, 2});
            break;
        }
        return path;
    }

    TempDir dir;
};

// Eight pixels cover the longest run in the table, 14 bytes or seven 16-bit pixels. At namespace
// scope the array can be used by lambdas that capture nothing.
unsigned short g_pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};

TEST_P(Checks, RefuseInOrderAndWriteNothing) {
    const CheckCase& c = GetParam();
    const std::string path = Make(c.file);
    // Taken before the plate opens the file and compared after it has closed it, so changes made
    // on opening or closing count as well.
    const std::string before = FileBytes(path);
    // Two empty strings would be equal and let the final comparison pass without testing anything.
    ASSERT_FALSE(before.empty());
    {
        CStarPlate plate(path.c_str(), c.mode);
        ExpectError([&] { c.call(plate); }, Tagged(c.method, c.reason));
    }
    EXPECT_EQ(FileBytes(path), before);
}

constexpr int RW = CStarPlate::READWRITEMODE;
constexpr int RO = CStarPlate::READMODE;

// Many calls break two rules at once, and the expected text shows which check comes first. For a
// run the order is single image, data pointer, start and length, then depth: a null pointer with
// start 100 on a cube gives the cube's error, and start 6 on a byte image gives the start error.
// The read-only cases place the CFITSIO status last, after the class's own checks.
INSTANTIATE_TEST_SUITE_P(
    Cases, Checks,
    testing::Values(
        CheckCase{"CubeBeforeData", File::Cube, RW, [](CStarPlate& p) { p.Write(nullptr); },
                  "Write", kSingleImage},
        CheckCase{"CubeRunBeforeData", File::Cube, RW,
                  [](CStarPlate& p) { p.Write(nullptr, 2, 100); }, "Write", kSingleImage},
        CheckCase{"CubeRead", File::Cube, RW, [](CStarPlate& p) { p.Read(); }, "Read",
                  kSingleImage},
        CheckCase{"CubeResize", File::Cube, RW, [](CStarPlate& p) { p.Resize(-1, -1); }, "Resize",
                  kSingleImage},
        CheckCase{"OneAxisRead", File::OneAxis, RW, [](CStarPlate& p) { p.Read(); }, "Read",
                  kSingleImage},
        CheckCase{"OneAxisWrite", File::OneAxis, RW, [](CStarPlate& p) { p.Write(g_pixels); },
                  "Write", kSingleImage},
        CheckCase{"NullData", File::Image16, RW, [](CStarPlate& p) { p.Write(nullptr); }, "Write",
                  kBadData},
        CheckCase{"RunNullDataBeforeStart", File::Image16, RW,
                  [](CStarPlate& p) { p.Write(nullptr, 2, 6); }, "Write", kBadData},
        CheckCase{"RunStartAtN", File::Image16, RW, [](CStarPlate& p) { p.Write(g_pixels, 2, 6); },
                  "Write", kStart},
        CheckCase{"RunPastTheEnd", File::Image16, RW,
                  [](CStarPlate& p) { p.Write(g_pixels, 14, -1); }, "Write", kStart},
        CheckCase{"ByteRunStartBeforeDepth", File::Byte, RW,
                  [](CStarPlate& p) { p.Write(g_pixels, 2, 6); }, "Write", kStart},
        CheckCase{"ByteRunDepth", File::Byte, RW, [](CStarPlate& p) { p.Write(g_pixels, 2, 0); },
                  "Write", kBppRun},
        CheckCase{"ByteNullDataBeforeDepth", File::Byte, RW,
                  [](CStarPlate& p) { p.Write(nullptr); }, "Write", kBadData},
        CheckCase{"ByteWholeDepth", File::Byte, RW, [](CStarPlate& p) { p.Write(g_pixels); },
                  "Write", kBppWhole},
        CheckCase{"ByteRamp", File::Byte, RW, [](CStarPlate& p) { p.GenerateTestData(); },
                  "GenerateTestData", kBppWhole},
        CheckCase{"FloatRunDepth", File::Float, RW, [](CStarPlate& p) { p.Write(g_pixels, 4, -1); },
                  "Write", kBppRun},
        CheckCase{"FloatWholeDepth", File::Float, RW, [](CStarPlate& p) { p.Write(g_pixels); },
                  "Write", kBppWhole},
        CheckCase{"FloatRamp", File::Float, RW, [](CStarPlate& p) { p.GenerateTestData(); },
                  "GenerateTestData", kBppWhole},
        CheckCase{"ResizeStatus", File::Image16, RW, [](CStarPlate& p) { p.Resize(-1, 3); },
                  "Resize", FitsProbe::StatusText(BAD_NAXES)},
        // On a read-only file the earlier checks keep their place.
        CheckCase{"ReadOnlyNullData", File::Image16, RO, [](CStarPlate& p) { p.Write(nullptr); },
                  "Write", kBadData},
        CheckCase{"ReadOnlyRunStart", File::Image16, RO,
                  [](CStarPlate& p) { p.Write(g_pixels, 2, 6); }, "Write", kStart},
        CheckCase{"ReadOnlyRunPastTheEnd", File::Image16, RO,
                  [](CStarPlate& p) { p.Write(g_pixels, 14, -1); }, "Write", kStart},
        CheckCase{"ReadOnlyCubeResize", File::Cube, RO, [](CStarPlate& p) { p.Resize(1, 1); },
                  "Resize", kSingleImage},
        CheckCase{"ReadOnlyByteRamp", File::Byte, RO, [](CStarPlate& p) { p.GenerateTestData(); },
                  "GenerateTestData", kBppWhole},
        CheckCase{"ReadOnlyRamp", File::Image16, RO, [](CStarPlate& p) { p.GenerateTestData(); },
                  "GenerateTestData", FitsProbe::StatusText(READONLY_FILE)},
        CheckCase{"ReadOnlyResize", File::Image16, RO, [](CStarPlate& p) { p.Resize(3, 3); },
                  "Resize", FitsProbe::StatusText(READONLY_FILE)}),
    [](const testing::TestParamInfo<CheckCase>& param) { return std::string(param.param.label); });

TEST(Resize, FailedResizeKeepsTheGeometry) {
    TempDir dir;
    const std::string path = dir.File("image.fit");
    CStarPlate plate(path.c_str(), 2, 3, CStarPlate::BPP16);
    // The row count is valid and the column count is not. An object that stored its new size
    // before CFITSIO accepted it would report 4 rows here.
    EXPECT_ANY_THROW(plate.Resize(4, -2));
    EXPECT_EQ(plate.GetRows(), 2);
    EXPECT_EQ(plate.GetCols(), 3);
}

TEST(OtherPixelTypes, ReadGivesUnsigned32BitPixels) {
    TempDir dir;
    const std::vector<unsigned int> values = {0, 1, 2, 127, 200, 255};
    const std::vector<unsigned char> bytes(values.begin(), values.end());
    // Each value is exact in its type, so no rounding blurs the comparison: floats near 3.0e9 are
    // 256 apart, and 3,000,000,000 is a multiple of 256. Several values do not fit in 16 bits and
    // would be lost in a narrower buffer.
    const std::vector<float> floats = {0.0F, 1.0F, 70000.0F, 3.0e9F, 65536.0F, 12.0F};
    const std::vector<double> doubles = {4294967295.0, 0.0, 1.0, 2.0, 65535.0, 65536.0};
    const struct {
        int imgType;
        const void* pixels;
        int dataType;
        std::vector<unsigned int> expected;
    } cases[] = {
        {BYTE_IMG, bytes.data(), TBYTE, values},
        {FLOAT_IMG, floats.data(), TFLOAT, {0, 1, 70000, 3000000000U, 65536, 12}},
        {DOUBLE_IMG, doubles.data(), TDOUBLE, {4294967295U, 0, 1, 2, 65535, 65536}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.imgType);
        const std::string path = dir.File("other.fit");
        WriteRawImage(path, c.imgType, {3, 2}, c.pixels, c.dataType);
        CStarPlate plate(path.c_str(), CStarPlate::READMODE);
        // GetBpp reports the depth of the file, 8, -32 or -64, and not that of the 32-bit buffer
        // that Read returns. The two must not be confused when sizing memory.
        EXPECT_EQ(plate.GetBpp(), c.imgType);
        // Read as 32-bit elements: a buffer of 16-bit pixels would be overrun here.
        const auto* back = static_cast<const unsigned int*>(plate.Read());
        EXPECT_EQ(std::vector<unsigned int>(back, back + 6), c.expected);
        // CFITSIO's own conversion to unsigned int gives the same numbers, which ties the expected
        // values to the library rather than to the class.
        EXPECT_EQ(FitsProbe(path).Pixels<unsigned int>(1, 6), c.expected);
    }
}

TEST(TestRamp, FillsOnlyTheFirstFrameOfACube) {
    TempDir dir;
    const std::string path = dir.File("cube.fit");
    // Two frames of six pixels. The value 7 lies outside the ramp's 0 to 5, so each pixel shows
    // whether it was overwritten.
    const std::vector<unsigned short> sevens(2 * 3 * 2, 7);
    WriteRawImage(path, USHORT_IMG, {3, 2, 2}, sevens.data(), TUSHORT);
    { CStarPlate(path.c_str(), CStarPlate::READWRITEMODE).GenerateTestData(); }
    EXPECT_EQ(FitsProbe(path).Pixels<unsigned short>(1, 12),
              (std::vector<unsigned short>{0, 1, 2, 3, 4, 5, 7, 7, 7, 7, 7, 7}));
    EXPECT_FITS_VALID(path);

    // A cube that the class created holds one frame, which the ramp fills.
    const std::string made = dir.File("made.fit");
    { CStarPlate(made.c_str(), 2, 3, CStarPlate::BPP32, true).GenerateTestData(); }
    EXPECT_EQ(FitsProbe(made).Pixels<unsigned int>(1, 6),
              (std::vector<unsigned int>{0, 1, 2, 3, 4, 5}));
    EXPECT_FITS_VALID(made);
}

TEST(TestRamp, ImageWithOneAxisHasNoPixelsToFill) {
    TempDir dir;
    const std::string path = dir.File("line.fit");
    // None of these equals the ramp value at its index, so a ramp written by mistake would change
    // every pixel. The call also has to return without throwing.
    const std::vector<unsigned short> before = {9, 8, 7, 6};
    WriteRawImage(path, USHORT_IMG, {4}, before.data(), TUSHORT);
    { CStarPlate(path.c_str(), CStarPlate::READWRITEMODE).GenerateTestData(); }
    EXPECT_EQ(FitsProbe(path).Pixels<unsigned short>(1, 4), before);
}

// A header alone, claiming far more pixels than any memory holds; a cube of naxis3 frames
// when naxis3 is given.
void WriteHugeHeader(const std::string& path, int bitpix, long naxis1, long naxis2,
                     long naxis3 = 0) {
    // Builds the header by hand, since creating such an image through CFITSIO would mean writing
    // its pixels. A FITS header is a run of 80-character cards in blocks of 2880 bytes.
    std::string header;
    auto card = [&](const std::string& name, const std::string& value) {
        // The keyword fills 8 columns, "= " two more, and the value is right-aligned to column 30.
        // The value may have at most 20 characters; a longer one would make the unsigned
        // subtraction wrap and the string constructor throw.
        std::string text = name;
        text.resize(8, ' ');
        text += "= " + std::string(20 - value.size(), ' ') + value;
        text.resize(80, ' ');
        header += text;
    };
    // FITS fixes the order of these mandatory cards, from SIMPLE through BITPIX and NAXIS to the
    // axis lengths.
    card("SIMPLE", "T");
    card("BITPIX", std::to_string(bitpix));
    card("NAXIS", naxis3 > 0 ? "3" : "2");
    card("NAXIS1", std::to_string(naxis1));
    card("NAXIS2", std::to_string(naxis2));
    if (naxis3 > 0) {
        card("NAXIS3", std::to_string(naxis3));
    }
    header += std::string("END").append(77, ' ');
    // Six cards, or seven for a cube, take 480 or 560 bytes. Blanks fill up the block, as FITS
    // requires.
    header.resize(2880, ' ');
    // The temporary stream replaces an earlier file of that name and is flushed and closed at the
    // end of the statement, so the caller can open the path at once.
    std::ofstream(path, std::ios::binary) << header;
}

TEST(Allocation, FailuresCarryTheirOwnTexts) {
    TempDir dir;
    const std::string noMemory = "Failed to allocate buffer for image pixel data";
    // With a 64-bit long, the 16-bit case asks for 2^62 pixels or 2^63 bytes. The 32-bit case asks
    // for 2^62 + 2^32 pixels, which is 2^64 + 2^34 bytes: an unchecked product would wrap to 2^34,
    // a size that some machines can provide.
    const struct {
        int bitpix;
        long naxis1;
        long naxis2;
        // Read is expected to give a text of its own, while GenerateTestData passes on that of the
        // standard exception. The latter differs between libraries, so it is taken from what() at
        // run time.
        std::string readText;
        std::string rampText;
    } cases[] = {
#if LONG_MAX > INT_MAX
        // Byte counts past what a size_t holds.
        {16, 1L << 31, 1L << 31, noMemory, std::bad_array_new_length().what()},
        {32, 1L << 32, (1L << 30) + 1, noMemory, std::bad_array_new_length().what()},
#else
        // A 32-bit long caps each axis. The largest 16-bit image has a byte count that an
        // address space holds: the read is refused as past the end of its one-block file, and
        // the ramp finds no memory.
        {16, LONG_MAX, LONG_MAX, FitsProbe::StatusText(END_OF_FILE), std::bad_alloc().what()},
        {32, LONG_MAX, LONG_MAX, noMemory, std::bad_array_new_length().what()},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bitpix);
        const std::string path = dir.File("huge.fit");
        WriteHugeHeader(path, c.bitpix, c.naxis1, c.naxis2);
        // Read-only: nothing is ever written to a data unit that does not exist.
        CStarPlate plate(path.c_str(), CStarPlate::READMODE);
        ASSERT_EQ(plate.GetCols(), c.naxis1);
        ExpectError([&] { plate.Read(); }, Tagged("Read", c.readText));
        ExpectError([&] { plate.GenerateTestData(); }, Tagged("GenerateTestData", c.rampText));
    }
}

TEST(ReadBuffer, PixelsThatTheFileCannotHoldTakeNoBuffer) {
    // 5,760 bytes, a header and one data block, under a header that declares 100,000 x
    // 100,000 pixels, or two frames of them.
    TempDir dir;
    const std::string image = dir.File("image.fit");
    const std::string cube = dir.File("cube.fit");
    WriteHugeHeader(image, 16, 100000, 100000);
    WriteHugeHeader(cube, 16, 100000, 100000, 2);
    for (const std::string& path : {image, cube}) {
        // Appending one block of zeros to the header brings each file to 5,760 bytes, so there is
        // a data unit, just far too short.
        std::ofstream(path, std::ios::binary | std::ios::app) << std::string(2880, '\0');
    }
    const struct {
        // A reference to image or cube above, both of which outlive the table.
        const std::string& path;
        const char* method;
        std::function<void(CStarPlate&)> read;
    } cases[] = {
        {image, "Read", [](CStarPlate& p) { p.Read(); }},
        {image, "ReadSubImage", [](CStarPlate& p) { p.ReadSubImage(0, 0, 0, 0); }},
        {cube, "Read3D", [](CStarPlate& p) { p.Read3D(0); }},
        {cube, "Read3D", [](CStarPlate& p) { p.Read3D(1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        CStarPlate plate(c.path.c_str(), CStarPlate::READMODE);
        // Created after the plate, so what the constructor allocates does not count.
        ArrayLog log;
        ExpectError([&] { c.read(plate); }, Tagged(c.method, FitsProbe::StatusText(END_OF_FILE)));
        // One frame would need 100,000 * 100,000 * 2 bytes, or 20 GB. Staying below 1 MiB shows
        // that the file's length is checked before the buffer is requested, not after.
        EXPECT_LT(log.Largest(), std::size_t{1} << 20);
    }
}

TEST(ReadBuffer, PreviousBufferGoesAtTheStartOfTheNextRead) {
    VELUM_SKIP_WITHOUT_ARRAY_LOG();
    TempDir dir;
    const std::string path = dir.File("image.fit");
    CStarPlate plate(path.c_str(), 2, 3, CStarPlate::BPP16);
    plate.GenerateTestData();

    ArrayLog log;
    void* const first = plate.Read();
    // From here on first serves as an address to look up. It must not be dereferenced once the
    // second read has begun.
    log.Watch(first);
    void* const second = plate.Read();
    EXPECT_FALSE(log.Holds(first));

    // Also when the read then fails: here the file is no longer a single image.
    long axes[3] = {3, 2, 1};
    int status = 0;
    // Changes the image through the plate's own CFITSIO handle, so the object is not told. The
    // pixels remain six, but a third axis of length 1 makes the next Read refuse.
    ASSERT_EQ(ffrsim(plate.GetBaseFile(), 16, 3, axes, &status), 0);
    // Without this check the last expectation would also pass if the resize, and not the failed
    // read, had freed the buffer.
    ASSERT_TRUE(log.Holds(second));
    ExpectError([&] { plate.Read(); }, Tagged("Read", kSingleImage));
    EXPECT_FALSE(log.Holds(second));
}

TEST(ReadBuffer, HeldBufferIsReleasedAfterTheFileIsLost) {
    VELUM_SKIP_WITHOUT_ARRAY_LOG();
    TempDir dir;
    const std::string path = dir.File("image.fit");
    CStarPlate plate(path.c_str(), 2, 3, CStarPlate::BPP32);
    plate.GenerateTestData();
    ArrayLog log;
    void* const held = plate.Read();
    log.Watch(held);
    velum::test::LoseFile(plate, path);
    // The file is lost, so opening it again fails and leaves the object with a null handle while
    // it still holds its pixel buffer. The assertion below makes sure of that state.
    EXPECT_ANY_THROW(plate.ReOpen());
    ASSERT_EQ(plate.GetBaseFile(), nullptr);
    // No BITPIX can be asked now; the buffer goes all the same.
    ExpectError([&] { plate.Read(); }, Tagged("Read", kNoFile));
    EXPECT_FALSE(log.Holds(held));
}

// Compare
template <typename Traits> class CompareTyped : public testing::Test {
protected:
    static constexpr long kRows = 6;
    static constexpr long kCols = 10;
    static constexpr long kN = kRows * kCols;

    // Writes the pixels without CStarPlate and returns the path, so Compare is tested on files
    // that do not depend on Write.
    std::string Make(const std::string& name, const std::vector<typename Traits::Pixel>& pixels) {
        const std::string path = dir.File(name);
        WriteRawImage(path, Traits::kImgType, {kCols, kRows}, pixels.data(), Traits::kDataType);
        return path;
    }

    TempDir dir;
};

TYPED_TEST_SUITE(CompareTyped, PixelTypes);

TYPED_TEST(CompareTyped, EveryPixelCounts) {
    using Pixel = typename TypeParam::Pixel;
    const std::vector<Pixel> base = Pattern<Pixel>(this->kN, 29);
    const std::string a = this->Make("a.fit", base);
    {
        CStarPlate one(a.c_str(), CStarPlate::READMODE);
        // The string that Make returns lives until the end of this statement, long enough for the
        // constructor to use its pointer.
        CStarPlate two(this->Make("same.fit", base).c_str(), CStarPlate::READMODE);
        EXPECT_TRUE(one.Compare(two));
        EXPECT_TRUE(two.Compare(one));
    }
    // The last pixels lie in the second half of a 32-bit image's bytes.
    for (long k : {0L, this->kN / 2, this->kN - 1}) {
        SCOPED_TRACE(k);
        std::vector<Pixel> other = base;
        // Flips the lowest bit, which changes the value whatever it was and by the least amount
        // possible.
        other[static_cast<std::size_t>(k)] ^= 1U;
        const std::string b = this->Make("b.fit", other);
        CStarPlate one(a.c_str(), CStarPlate::READMODE);
        CStarPlate two(b.c_str(), CStarPlate::READMODE);
        EXPECT_FALSE(one.Compare(two));
        EXPECT_FALSE(two.Compare(one));
    }
}

TEST(Compare, UpperHalfOfA32BitPixelCounts) {
    TempDir dir;
    const std::vector<unsigned int> base = {5, 6, 7, 8};
    std::vector<unsigned int> other = base;
    // 8 becomes 65544, whose low 16 bits are still 8. A comparison cut down to 16 bits would call
    // the images equal.
    other[3] |= 0x10000U;
    const std::string a = dir.File("a.fit");
    const std::string b = dir.File("b.fit");
    WriteRawImage(a, ULONG_IMG, {2, 2}, base.data(), TUINT);
    WriteRawImage(b, ULONG_IMG, {2, 2}, other.data(), TUINT);
    CStarPlate one(a.c_str(), CStarPlate::READMODE);
    CStarPlate two(b.c_str(), CStarPlate::READMODE);
    EXPECT_FALSE(one.Compare(two));
}

TEST(Compare, BuffersOfDifferentWidthsDiffer) {
    TempDir dir;
    const std::vector<unsigned short> small = {1, 2, 3, 4, 5, 6};
    const std::vector<unsigned int> wide(small.begin(), small.end());
    const std::vector<unsigned char> bytes(small.begin(), small.end());
    const std::string p16 = dir.File("16.fit");
    const std::string p32 = dir.File("32.fit");
    const std::string p8 = dir.File("8.fit");
    WriteRawImage(p16, USHORT_IMG, {3, 2}, small.data(), TUSHORT);
    WriteRawImage(p32, ULONG_IMG, {3, 2}, wide.data(), TUINT);
    WriteRawImage(p8, BYTE_IMG, {3, 2}, bytes.data(), TBYTE);
    CStarPlate s16(p16.c_str(), CStarPlate::READMODE);
    CStarPlate s32(p32.c_str(), CStarPlate::READMODE);
    CStarPlate s8(p8.c_str(), CStarPlate::READMODE);
    // The dimensions agree, so this is a plain false and not an error, even though the pixel
    // values are the same numbers.
    EXPECT_FALSE(s16.Compare(s32));
    EXPECT_FALSE(s32.Compare(s16));
    EXPECT_FALSE(s8.Compare(s16));
    // Both read into 32-bit buffers, so the values decide.
    EXPECT_TRUE(s8.Compare(s32));
    EXPECT_TRUE(s32.Compare(s8));
}

TEST(Compare, DimensionMismatchIsAnError) {
    TempDir dir;
    const struct {
        int rows1, cols1, rows2, cols2;
        // Rows come before columns. The first pair differs in columns alone, the third in rows
        // alone, and the second has six pixels on both sides, so comparing pixel counts would not
        // be enough.
        const char* numbers;
    } cases[] = {
        {512, 512, 512, 256, "512x512 FITS 2: 512x256"},
        {3, 2, 2, 3, "3x2 FITS 2: 2x3"},
        {4, 5, 7, 5, "4x5 FITS 2: 7x5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.numbers);
        CStarPlate one(dir.File("one.fit").c_str(), c.rows1, c.cols1, CStarPlate::BPP16);
        CStarPlate two(dir.File("two.fit").c_str(), c.rows2, c.cols2, CStarPlate::BPP16);
        ExpectError([&] { one.Compare(two); },
                    Tagged("Compare", std::string("Image dimensions of comparison files DO NOT "
                                                  "match! FITS 1: ") +
                                          c.numbers));
    }
}

TEST(Compare, ReadFailuresKeepTheirOwnNames) {
    TempDir dir;
    CStarPlate image(dir.File("image.fit").c_str(), 2, 3, CStarPlate::BPP16);
    image.GenerateTestData();
    CStarPlate cube(dir.File("cube.fit").c_str(), 2, 3, CStarPlate::BPP16, true);
    // Both objects have 2 rows and 3 columns, so the dimension check passes and the error comes
    // from the read. It keeps the tag of Read rather than Compare, whichever side the cube is on.
    ExpectError([&] { image.Compare(cube); }, Tagged("Read", kSingleImage));
    ExpectError([&] { cube.Compare(image); }, Tagged("Read", kSingleImage));

    const std::string gone = dir.File("gone.fit");
    CStarPlate lost(gone.c_str(), 2, 3, CStarPlate::BPP16);
    velum::test::LoseFile(lost, gone);
    EXPECT_ANY_THROW(lost.ReOpen());
    // The method name appears twice, once as the tag and once inside the reason itself.
    const std::string noFile =
        Tagged("GetParameters", "Invalid FITS handle, no file open ( GetParameters )");
    ExpectError([&] { image.Compare(lost); }, noFile);
    ExpectError([&] { lost.Compare(image); }, noFile);
    // An object without a file is refused even against itself, so the check of the handle comes
    // before the shortcut for equal objects.
    ExpectError([&] { lost.Compare(lost); }, noFile);
}

TEST(Compare, WithItselfIsTrueWithoutReading) {
    TempDir dir;
    CStarPlate plate(dir.File("image.fit").c_str(), 2, 3, CStarPlate::BPP16);
    plate.GenerateTestData();
    auto* held = static_cast<unsigned short*>(plate.Read());
    // Alters the buffer in memory while the file keeps 4 at this pixel. A fresh read would release
    // this buffer, so the changed value is the sign that none took place.
    held[4] = 999;
    EXPECT_TRUE(plate.Compare(plate));
    // Still the same buffer, not read again.
    EXPECT_EQ(held[4], 999);
    EXPECT_EQ(held[5], 5);

    // A cube cannot be read as one image, yet it equals itself.
    CStarPlate cube(dir.File("cube.fit").c_str(), 2, 3, CStarPlate::BPP16, true);
    EXPECT_TRUE(cube.Compare(cube));
}

TEST(Compare, ObjectsSharingOneFile) {
    TempDir dir;
    CStarPlate source(dir.File("image.fit").c_str(), 2, 3, CStarPlate::BPP32);
    source.GenerateTestData();
    CStarPlate target(dir.File("other.fit").c_str(), 1, 1, CStarPlate::BPP16);
    // The target was a 1 x 1 image of 16-bit pixels. After the assignment it must use the source's
    // file, depth and size, or the 32-bit read of pixel 5 below would go past its buffer.
    target = source;
    EXPECT_TRUE(target.Compare(source));
    EXPECT_TRUE(source.Compare(target));
    const auto* pixels = static_cast<const unsigned int*>(target.Read());
    EXPECT_EQ(pixels[5], 5U);
}

TEST(Compare, AfterwardsEachObjectHoldsItsOwnImage) {
    VELUM_SKIP_WITHOUT_ARRAY_LOG();
    TempDir dir;
    CStarPlate one(dir.File("one.fit").c_str(), 2, 3, CStarPlate::BPP16);
    CStarPlate two(dir.File("two.fit").c_str(), 2, 3, CStarPlate::BPP16);
    one.GenerateTestData();
    // The ramp with its last pixel changed from 5 to 6, so Compare has to reach the end of both
    // images to find the difference.
    std::vector<unsigned short> other = {0, 1, 2, 3, 4, 6};
    two.Write(other.data());
    ArrayLog log;
    void* const earlier = two.Read();
    log.Watch(earlier);
    EXPECT_FALSE(one.Compare(two));
    // The argument read anew, so the buffer of its earlier read is gone.
    EXPECT_FALSE(log.Holds(earlier));
}

} // namespace
