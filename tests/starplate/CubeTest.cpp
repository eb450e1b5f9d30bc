// SPDX-License-Identifier: MIT
// Data cube frames: appending, overwriting, reading, checked with plain CFITSIO.
#include "support/ArrayLog.h"
#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/LoseFile.h"
#include "support/Pixels.h"
#include "support/TempDir.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <new>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace {

using velum::CStarPlate;
using velum::test::ArrayLog;
using velum::test::ExpectError;
using velum::test::FitsProbe;
using velum::test::LeaveWithoutFile;
using velum::test::Pattern;
using velum::test::Pixels16;
using velum::test::Pixels32;
using velum::test::Tagged;
using velum::test::TempDir;
using velum::test::WriteRawImage;

// The expected texts are compared together with the name of the failing method, which Tagged adds.
// On a 2-D image only Write3D and ReWrite3D are expected to give this one; Read3D reports a frame
// count there instead.
const std::string kNotCube = "Invalid NAXIS value. This method is only valid for a FITS data cube.";
const std::string kCubeBpp = "Invalid dBitsPerPixel, should be 16 ( BPP16 ) or 32 ( BPP32 ).";

// The number is how many frames the file holds, not the one asked for: frame 1000 of a two-frame
// cube must still report 2 images.
std::string Images(long n) {
    return "Invalid image number. File contains " + std::to_string(n) + " images.";
}

// Rows and columns differ so that swapped axes would show in the checks. CStarPlate takes rows
// first, while the FITS axes list columns first.
constexpr int kRows = 3;
constexpr int kCols = 5;
// A frame has 15 pixels, so frame k, counted from 0, starts at FITS pixel k * 15 + 1, counted from
// 1.
constexpr long kP = kRows * kCols;

// Runs the same tests for both pixel widths. Traits supplies the pixel type, the bits per pixel
// and the matching CFITSIO image and data codes. The tests reach the members through this->
// because the base class depends on the type parameter.
template <typename Traits> class CubeTyped : public testing::Test {
protected:
    using Frame = std::vector<typename Traits::Pixel>;

    // The frame number shifts the pattern argument by 77, so k = 0 uses 1000 and k = 9 uses 1693.
    // Each call builds a new vector, so an expected frame is independent of the buffer handed to
    // the plate.
    static Frame FrameData(int k) { return Pattern<typename Traits::Pixel>(kP, 1000 + 77 * k); }

    // A cube of n frames written with plain CFITSIO.
    std::string RawCube(int n) {
        // Frames are joined end to end because the third FITS axis varies slowest: frame k
        // occupies elements k * 15 to k * 15 + 14.
        std::vector<typename Traits::Pixel> all;
        for (int k = 0; k < n; ++k) {
            const Frame f = FrameData(k);
            all.insert(all.end(), f.begin(), f.end());
        }
        std::string path = dir.File("raw.fits");
        // Going around CStarPlate here keeps the tests of opened cubes independent of its own
        // writers.
        WriteRawImage(path, Traits::kImgType, {kCols, kRows, n}, all.data(), Traits::kDataType);
        return path;
    }

    // Opens the file anew on each call, so the tests use it only after the plate's block has
    // ended. Frame 2 is read from pixel 31.
    static Frame OnDisk(const std::string& path, long frame) {
        return FitsProbe(path).Pixels<typename Traits::Pixel>(frame * kP + 1, kP);
    }

    // Copies the pixels out at once, because the plate's next read releases the buffer behind p.
    // The buffer must hold at least kP pixels of the tested type.
    static Frame Held(void* p) {
        const auto* px = static_cast<const typename Traits::Pixel*>(p);
        return Frame(px, px + kP);
    }

    TempDir dir;
};

using PixelTypes = testing::Types<Pixels16, Pixels32>;
TYPED_TEST_SUITE(CubeTyped, PixelTypes);

TYPED_TEST(CubeTyped, FramesAppendInCallOrder) {
    constexpr int n = 4;
    const std::string path = this->dir.File("cube.fits");
    {
        // The plate lives in its own block so that it is destroyed before the probe opens the same
        // path.
        CStarPlate plate(path.c_str(), kRows, kCols, TypeParam::kBpp, true);
        for (int k = 0; k < n; ++k) {
            auto frame = this->FrameData(k);
            plate.Write3D(frame.data());
            // The first frame fills the plane the cube was created with.
            ASSERT_EQ(plate.GetNumberOfFrames(), k + 1);
            // The same object sees the frame it has just appended.
            EXPECT_EQ(this->Held(plate.Read3D(k)), frame);
        }
        // Reading the first frame again after all appends shows that later frames did not land on
        // it.
        EXPECT_EQ(this->Held(plate.Read3D(0)), this->FrameData(0));
        // Frame numbers start at 0, so with four frames the number 4 is the first one refused.
        ExpectError([&] { plate.Read3D(n); }, Tagged("Read3D", Images(n)));
    }
    FitsProbe probe(path);
    EXPECT_EQ(probe.Naxis(), 3);
    EXPECT_EQ(probe.Bitpix(), TypeParam::kBpp);
    EXPECT_EQ(probe.Axes(), (std::array<long, 3>{kCols, kRows, n}));
    for (int k = 0; k < n; ++k) {
        EXPECT_EQ(this->OnDisk(path, k), this->FrameData(k)) << "frame " << k;
    }
    EXPECT_FITS_VALID(path);
}

TYPED_TEST(CubeTyped, ReWriteReplacesOneFrameAndMovesNoCounter) {
    const std::string path = this->dir.File("cube.fits");
    // Frame 9 is not among the appended ones, so finding it in the file can only come from the
    // rewrite.
    const auto replacement = this->FrameData(9);
    {
        CStarPlate plate(path.c_str(), kRows, kCols, TypeParam::kBpp, true);
        for (int k = 0; k < 3; ++k) {
            auto frame = this->FrameData(k);
            plate.Write3D(frame.data());
        }
        // The middle frame is replaced so that a write running over either end would damage frame
        // 0 or frame 2, both checked below.
        plate.ReWrite3D(const_cast<typename TypeParam::Pixel*>(replacement.data()), 1);
        EXPECT_EQ(plate.GetNumberOfFrames(), 3);
        // Appending goes on after frame 2: ReWrite3D left both counters alone.
        auto next = this->FrameData(3);
        // This frame must start at pixel 46. Had the rewrite left the append position behind frame
        // 1, it would start at pixel 31 and destroy frame 2.
        plate.Write3D(next.data());
        EXPECT_EQ(plate.GetNumberOfFrames(), 4);
    }
    EXPECT_EQ(this->OnDisk(path, 0), this->FrameData(0));
    EXPECT_EQ(this->OnDisk(path, 1), replacement);
    EXPECT_EQ(this->OnDisk(path, 2), this->FrameData(2));
    EXPECT_EQ(this->OnDisk(path, 3), this->FrameData(3));
    EXPECT_FITS_VALID(path);
}

TYPED_TEST(CubeTyped, RefusedFrameAddsNothing) {
    const std::string path = this->dir.File("cube.fits");
    {
        CStarPlate plate(path.c_str(), kRows, kCols, TypeParam::kBpp, true);
        auto a = this->FrameData(0);
        auto b = this->FrameData(1);
        plate.Write3D(a.data());
        // The refused call sits between two good ones, so a position or count moved by mistake
        // would show up in the next append.
        ExpectError([&] { plate.Write3D(nullptr); },
                    Tagged("Write3D", "Invalid data buffer pointer ( Write3D )"));
        EXPECT_EQ(plate.GetNumberOfFrames(), 1);
        plate.Write3D(b.data());
        // Three calls, two frames: b lands right after a and NAXIS3 counts what is stored.
        EXPECT_EQ(plate.GetNumberOfFrames(), 2);
    }
    EXPECT_EQ(FitsProbe(path).Axes()[2], 2);
    EXPECT_EQ(this->OnDisk(path, 0), this->FrameData(0));
    EXPECT_EQ(this->OnDisk(path, 1), this->FrameData(1));
    EXPECT_FITS_VALID(path);
}

TYPED_TEST(CubeTyped, OpenedCubeAppendsAfterItsStoredFrames) {
    // The plate did not write these three frames, so its count and append position must come from
    // the file itself.
    const std::string path = this->RawCube(3);
    {
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        auto x = this->FrameData(20);
        auto y = this->FrameData(21);
        plate.Write3D(x.data());
        EXPECT_EQ(plate.GetNumberOfFrames(), 4);
        // Reading between the appends must not move the append position: y still has to become
        // frame 4, starting at pixel 61.
        EXPECT_EQ(this->Held(plate.Read3D(3)), x);
        plate.Write3D(y.data());
        EXPECT_EQ(plate.GetNumberOfFrames(), 5);
    }
    EXPECT_EQ(FitsProbe(path).Axes()[2], 5);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(this->OnDisk(path, k), this->FrameData(k)) << "stored frame " << k;
    }
    EXPECT_EQ(this->OnDisk(path, 3), this->FrameData(20));
    EXPECT_EQ(this->OnDisk(path, 4), this->FrameData(21));
    EXPECT_FITS_VALID(path);
}

TYPED_TEST(CubeTyped, FrameNumbersOutsideTheCubeRefused) {
    const std::string path = this->RawCube(2);
    {
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        auto frame = this->FrameData(5);
        // Valid numbers here are 0 and 1. The values tried are just below the range, just past it
        // and far past it.
        for (int bad : {-1, 2, 1000}) {
            SCOPED_TRACE(bad);
            ExpectError([&] { plate.ReWrite3D(frame.data(), bad); },
                        Tagged("ReWrite3D", Images(2)));
            ExpectError([&] { plate.Read3D(bad); }, Tagged("Read3D", Images(2)));
        }
        // The buffer check comes first.
        ExpectError([&] { plate.ReWrite3D(nullptr, -1); },
                    Tagged("ReWrite3D", "Invalid data buffer pointer"));
        // After the refusals the last valid frame must still be readable through the same object.
        EXPECT_EQ(this->Held(plate.Read3D(1)), this->FrameData(1));
    }
    // The refused rewrites carried frame 5's pattern, so the stored frames must come back with
    // their original contents.
    EXPECT_EQ(FitsProbe(path).Axes()[2], 2);
    EXPECT_EQ(this->OnDisk(path, 0), this->FrameData(0));
    EXPECT_EQ(this->OnDisk(path, 1), this->FrameData(1));
}

TYPED_TEST(CubeTyped, ReadOnlyCubeRefusesBothWriters) {
    const std::string path = this->RawCube(2);
    {
        CStarPlate plate(path.c_str(), CStarPlate::READMODE);
        // The buffer and frame number 0 are both valid, which leaves the file mode as the only
        // ground for refusal.
        auto frame = this->FrameData(7);
        ExpectError([&] { plate.Write3D(frame.data()); },
                    Tagged("Write3D", "cannot write to readonly file"));
        ExpectError([&] { plate.ReWrite3D(frame.data(), 0); },
                    Tagged("ReWrite3D", "cannot write to readonly file"));
        EXPECT_EQ(plate.GetNumberOfFrames(), 2);
    }
    EXPECT_EQ(FitsProbe(path).Axes()[2], 2);
    EXPECT_EQ(this->OnDisk(path, 0), this->FrameData(0));
    EXPECT_EQ(this->OnDisk(path, 1), this->FrameData(1));
}

// Covers the order of the argument and format checks, mostly by passing calls that break more than
// one rule and seeing which message wins.
class CubeChecks : public testing::Test {
protected:
    // Every call uses the same file name, so a plate opened on the earlier file must be gone
    // before the next call. In the loop over image types it is destroyed at the end of each pass.
    std::string Make(int imgType, std::vector<long> axes) {
        std::string path = dir.File("checks.fits");
        WriteRawImage(path, imgType, std::move(axes));
        return path;
    }

    TempDir dir;
    // Holds 30 bytes and serves calls that are expected to fail. A float frame would need 60
    // bytes, so those calls rely on the refusal coming before any pixel is taken from it.
    std::vector<unsigned short> frame = std::vector<unsigned short>(kP, 1);
};

TEST_F(CubeChecks, TwoDimensionalImageRefused) {
    const std::string path = Make(USHORT_IMG, {kCols, kRows});
    CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
    ExpectError([&] { plate.Write3D(frame.data()); }, Tagged("Write3D", kNotCube));
    ExpectError([&] { plate.ReWrite3D(frame.data(), 0); }, Tagged("ReWrite3D", kNotCube));
    // NAXIS comes before the frame number in ReWrite3D.
    ExpectError([&] { plate.ReWrite3D(frame.data(), -1); }, Tagged("ReWrite3D", kNotCube));
    // The missing third axis counts as 0 frames, and the frame is checked first.
    for (int k : {0, 3}) {
        // With a count of 0 no frame number is in range, so even frame 0 ends in the range error
        // and the NAXIS message is not reached.
        ExpectError([&] { plate.Read3D(k); }, Tagged("Read3D", Images(0)));
    }
}

TEST_F(CubeChecks, OtherBitpixRefusedAfterEarlierChecks) {
    // These types have 8 and -32 bits per pixel, neither of which the cube methods accept. The
    // calls below fix the order: null buffer, then frame number, then pixel size.
    for (int imgType : {BYTE_IMG, FLOAT_IMG}) {
        SCOPED_TRACE(imgType);
        const std::string path = Make(imgType, {kCols, kRows, 2});
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        ExpectError([&] { plate.Write3D(frame.data()); }, Tagged("Write3D", kCubeBpp));
        ExpectError([&] { plate.Write3D(nullptr); },
                    Tagged("Write3D", "Invalid data buffer pointer ( Write3D )"));
        ExpectError([&] { plate.ReWrite3D(frame.data(), 0); }, Tagged("ReWrite3D", kCubeBpp));
        ExpectError([&] { plate.ReWrite3D(nullptr, 0); },
                    Tagged("ReWrite3D", "Invalid data buffer pointer"));
        ExpectError([&] { plate.ReWrite3D(frame.data(), 2); }, Tagged("ReWrite3D", Images(2)));
        // Frame 1 exists, so this call passes the range check and fails on the pixel size; frame 2
        // in the next call already stops at the range check.
        ExpectError([&] { plate.Read3D(1); }, Tagged("Read3D", kCubeBpp));
        ExpectError([&] { plate.Read3D(2); }, Tagged("Read3D", Images(2)));
    }
}

TEST_F(CubeChecks, WriteRefusedOnReadOnlyHandleAddsNoFrame) {
    const std::string path = dir.File("cube.fits");
    auto a = Pattern<unsigned short>(kP, 1);
    auto b = Pattern<unsigned short>(kP, 2);
    {
        CStarPlate plate(path.c_str(), kRows, kCols, CStarPlate::BPP16, true);
        plate.Write3D(a.data());
        // No public call turns a read-only object writable again, so the handle's mode
        // (what ffflmd reports) is flipped for one call to see that the refusal counts nothing.
        int& mode = plate.GetBaseFile()->Fptr->writemode;
        mode = READONLY;
        ExpectError([&] { plate.Write3D(b.data()); },
                    Tagged("Write3D", "cannot write to readonly file"));
        // The mode must be restored before b is offered again, otherwise the second attempt would
        // be refused too.
        mode = READWRITE;
        EXPECT_EQ(plate.GetNumberOfFrames(), 1);
        plate.Write3D(b.data());
        EXPECT_EQ(plate.GetNumberOfFrames(), 2);
    }
    FitsProbe probe(path);
    EXPECT_EQ(probe.Pixels<unsigned short>(1, kP), a);
    // The accepted b must start at pixel 16. If the refused attempt had moved the append position,
    // it would start at pixel 31.
    EXPECT_EQ(probe.Pixels<unsigned short>(kP + 1, kP), b);
}

TEST_F(CubeChecks, NoFileAfterFailedReOpen) {
    const std::string path = Make(USHORT_IMG, {kCols, kRows, 1});
    CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
    // A fatal failure inside a helper returns only from that helper, so this wrapper is needed to
    // end the test as well.
    ASSERT_NO_FATAL_FAILURE(LeaveWithoutFile(plate, path));
    const std::string noFile = "Invalid FITS handle, no file open!";
    ExpectError([&] { plate.Write3D(frame.data()); }, Tagged("Write3D", noFile));
    ExpectError([&] { plate.ReWrite3D(frame.data(), 0); }, Tagged("ReWrite3D", noFile));
    ExpectError([&] { plate.Read3D(0); }, Tagged("Read3D", noFile));
}

// Each reader releases the buffer of the previous one on entry, also when it then fails.
TEST_F(CubeChecks, ReadersReleaseThePreviousBufferEvenWhenTheyFail) {
    VELUM_SKIP_WITHOUT_ARRAY_LOG();
    const std::string image = dir.File("image.fits");
    const std::string cube = dir.File("cube.fits");
    WriteRawImage(image, USHORT_IMG, {kCols, kRows});
    WriteRawImage(cube, USHORT_IMG, {kCols, kRows, 2});
    // Two plates are needed because some rows fail on purpose through the wrong dimension: Read3D
    // on the 2-D image and Read on the cube.
    CStarPlate plate2d(image.c_str(), CStarPlate::READMODE);
    CStarPlate plate3d(cube.c_str(), CStarPlate::READMODE);

    // Each row pairs a read that yields a buffer with a second read on the same plate that must
    // throw. An end index of kCols, 5, lies past the last index of either axis. The lambdas hold
    // references to the plates, which therefore have to outlive the table.
    const struct {
        const char* name;
        std::function<void*()> first;
        std::function<void()> failing;
    } cases[] = {
        {"Read then ReadSubImage", [&] { return plate2d.Read(); },
         [&] { plate2d.ReadSubImage(1, 0, 0, 0); }},
        {"ReadSubImage then ReadSubImage", [&] { return plate2d.ReadSubImage(0, 0, 1, 1); },
         [&] { plate2d.ReadSubImage(0, 0, 0, kCols); }},
        {"ReadSubImage then Read3D", [&] { return plate2d.ReadSubImage(0, 0, 1, 1); },
         [&] { plate2d.Read3D(0); }},
        {"Read then Read3D", [&] { return plate2d.Read(); }, [&] { plate2d.Read3D(-1); }},
        {"Read3D then Read3D", [&] { return plate3d.Read3D(1); }, [&] { plate3d.Read3D(2); }},
        {"Read3D then ReadSubImage", [&] { return plate3d.Read3D(0); },
         [&] { plate3d.ReadSubImage(0, 0, 0, 0); }},
        {"Read3D then Read", [&] { return plate3d.Read3D(0); }, [&] { plate3d.Read(); }},
    };
    // All rows share the two plates, so each first read also has to succeed after the failure of
    // an earlier row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        void* held = c.first();
        ASSERT_NE(held, nullptr);
        ArrayLog log;
        // The address is watched before the failing call, because the release is expected to
        // happen inside it.
        log.Watch(held);
        EXPECT_THROW(c.failing(), std::runtime_error);
        // Only the address is used here. The buffer should be gone by now, so held must not be
        // dereferenced.
        EXPECT_FALSE(log.Holds(held));
    }
}

// A cube whose last frame starts past pixel 2^31, on a sparse file. Where a long has 32 bits, the
// first pixel of that frame needs 64.
constexpr long kLargeSide = 1024;
// The first 2048 frames of 2^20 pixels fill exactly 2^31 pixels, so one more frame is enough to
// start beyond that limit.
constexpr long kLargeFrames = 2049;
// The 64-bit type carries over into the product that gives kLastFirst, which would overflow a
// 32-bit long.
constexpr long long kLargeFramePixels = static_cast<long long>(kLargeSide) * kLargeSide;
// The first pixel of the last frame: 2^31 + 1.
constexpr long long kLastFirst = (kLargeFrames - 1) * kLargeFramePixels + 1;
// Stops the build if someone shrinks the sizes so far that the large-file tests no longer cross
// the limit.
static_assert(kLastFirst > (1LL << 31));

// A 16-bit image of the given axes on a sparse file: CFITSIO writes the header with a last axis
// of 1, that axis is raised by hand and the file stretched to the declared size.
void WriteSparse(const std::string& path, std::vector<long> axes) {
    // The real length is kept aside because axes.back() is overwritten next, while both the header
    // card and the file size still need it.
    const long last = axes.back();
    axes.back() = 1;
    WriteRawImage(path, USHORT_IMG, axes);
    // Starts from 2 bytes per pixel times the last axis, so the loop leaves that axis out. For the
    // large cube this gives 2 * 2049 * 1024 * 1024 = 4297064448 bytes, more than 32 bits can hold.
    std::uintmax_t dataBytes = 2 * static_cast<std::uintmax_t>(last);
    for (std::size_t i = 0; i + 1 < axes.size(); ++i) {
        dataBytes *= static_cast<std::uintmax_t>(axes[i]);
    }
    {
        // The stream has its own block so that the changed header is flushed and the file closed
        // before it is resized.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        // FITS files are built from 2880-byte blocks. The code works on the first one only, so the
        // axis card has to be in it.
        std::string header(2880, ' ');
        ASSERT_TRUE(file.read(header.data(), 2880));
        const std::string key = "NAXIS" + std::to_string(axes.size());
        // A keyword fills 8 columns before the equals sign, so the search text is NAXIS3 followed
        // by two spaces and the sign.
        const std::size_t card = header.find(key + std::string(8 - key.size(), ' ') + "=");
        ASSERT_NE(card, std::string::npos);
        const std::string value = std::to_string(last);
        // A fixed-format integer ends in column 30 of its card. For 2049 the four digits go to
        // offsets 26 to 29, covering the old 1. Replacing as many characters as are inserted keeps
        // every later card in its place.
        header.replace(card + 30 - value.size(), value.size(), value);
        // Reading moved the shared file position to the end of the block, so it has to return to
        // the start before writing.
        file.seekp(0);
        ASSERT_TRUE(file.write(header.data(), 2880));
    }
    // Data is padded to whole blocks. The cube's 4297064448 bytes fill 1492036 blocks and 768
    // bytes more, so 1492037 are reserved after the header. The added range reads as zeros, which
    // the tests rely on for pixels never written.
    std::filesystem::resize_file(path, 2880 + (dataBytes + 2879) / 2880 * 2880);
}

// A client's change to NAXIS3's record through the handle between two appends: the count after
// the second is the object's, and a comment the client gave the record stays.
TEST(CubeClient, CountRecordChangedBetweenAppends) {
    // The change returns the CFITSIO status, 0 on success. A null comment means that the case
    // makes no demand on the record's comment.
    struct Case {
        const char* name;
        std::function<int(fitsfile*)> change;
        const char* comment;
    };
    const Case cases[] = {
        {"comment",
         [](fitsfile* p) {
             int status = 0;
             return ffmcom(p, "NAXIS3", "frames so far", &status);
         },
         "frames so far"},
        {"value",
         [](fitsfile* p) {
             int status = 0;
             // The value 7 is deliberately wrong. After the second append the record must say 2,
             // so neither 7 nor 8 may survive. The ampersand tells CFITSIO to keep the existing
             // comment.
             return ffmkyj(p, "NAXIS3", 7, "&", &status);
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case lets the plate create its file under a path that does not
        // exist yet.
        TempDir dir;
        const std::string path = dir.File("cube.fits");
        const auto a = Pattern<unsigned short>(kP, 3);
        const auto b = Pattern<unsigned short>(kP, 4);
        {
            CStarPlate plate(path.c_str(), kRows, kCols, CStarPlate::BPP16, true);
            plate.Write3D(a.data());
            // The change goes through the plate's own handle while it is open, when one frame has
            // been stored.
            ASSERT_EQ(c.change(plate.GetBaseFile()), 0);
            plate.Write3D(b.data());
        }
        FitsProbe probe(path);
        EXPECT_EQ(probe.Axes()[2], 2);
        // The second frame must start at pixel 16 in both cases, so the append position may not
        // follow the altered record.
        EXPECT_EQ(probe.Pixels<unsigned short>(kP + 1, kP), b);
        if (c.comment != nullptr) {
            char szValue[FLEN_VALUE] = {0};
            char szComment[FLEN_COMMENT] = {0};
            int status = 0;
            ffgkey(probe.Handle(), "NAXIS3", szValue, szComment, &status);
            EXPECT_EQ(std::string(szComment), c.comment);
        }
        EXPECT_FITS_VALID(path);
    }
}

TEST(LargeCube, LastFramePastPixel2e31IsRewrittenAndRead) {
    TempDir dir;
    const std::string path = dir.File("large.fits");
    ASSERT_NO_FATAL_FAILURE(WriteSparse(path, {kLargeSide, kLargeSide, kLargeFrames}));
    const auto frame = Pattern<unsigned short>(kLargeFramePixels, 31337);
    {
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        ASSERT_EQ(plate.GetNumberOfFrames(), kLargeFrames);
        plate.ReWrite3D(const_cast<unsigned short*>(frame.data()), kLargeFrames - 1);
        const auto* held = static_cast<const unsigned short*>(plate.Read3D(kLargeFrames - 1));
        // The comparison has to come before the next Read3D, which releases the buffer held points
        // to.
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), held));
        // The frame before it was never written: stored zeros, the unsigned offset.
        const auto* before = static_cast<const unsigned short*>(plate.Read3D(kLargeFrames - 2));
        EXPECT_EQ(before[0], 32768U);
        // The last pixel of this frame directly precedes the rewritten one, so a write starting
        // one pixel early would show here.
        EXPECT_EQ(before[kLargeFramePixels - 1], 32768U);
    }
    EXPECT_EQ(FitsProbe(path).Pixels<unsigned short>(kLastFirst, kLargeFramePixels), frame);
    // The bytes themselves: big-endian, less the offset, at 2 bytes per pixel past the header.
    std::ifstream raw(path, std::ios::binary);
    // The header takes one block, so the frame starts at byte 2880 + 2^31 * 2 = 4294970176. The
    // offset therefore needs a 64-bit type.
    raw.seekg(static_cast<std::streamoff>(2880 + (kLastFirst - 1) * 2));
    unsigned char bytes[2] = {0, 0};
    ASSERT_TRUE(raw.read(reinterpret_cast<char*>(bytes), 2));
    // Flipping the top bit undoes the offset of 32768 in 16 bits: a pixel of 40000 is stored as
    // 7232, or 0x1C40, and the flip gives 0x9C40, which is 40000 again.
    EXPECT_EQ(((bytes[0] << 8) | bytes[1]) ^ 0x8000, frame[0]);
}

// Appending after the frames of that cube: where a long has 32 bits the running position cannot
// hold the next first pixel, and the call is refused before anything is written.
TEST(LargeCube, AppendAfterPixel2e31NeedsALongOf64Bits) {
    TempDir dir;
    const std::string path = dir.File("large.fits");
    ASSERT_NO_FATAL_FAILURE(WriteSparse(path, {kLargeSide, kLargeSide, kLargeFrames}));
    const auto frame = Pattern<unsigned short>(kLargeFramePixels, 4242);
    // Only the branch for a 32-bit long reads this value, hence the attribute.
    [[maybe_unused]] const auto sizeBefore = std::filesystem::file_size(path);
    {
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
#if LONG_MAX > INT_MAX
        // The new frame starts at pixel 2049 * 2^20 + 1 = 2148532225, above the 32-bit maximum of
        // 2147483647.
        plate.Write3D(const_cast<unsigned short*>(frame.data()));
        EXPECT_EQ(plate.GetNumberOfFrames(), kLargeFrames + 1);
#else
        ExpectError([&] { plate.Write3D(const_cast<unsigned short*>(frame.data())); },
                    Tagged("Write3D", "datatype conversion overflow"));
        EXPECT_EQ(plate.GetNumberOfFrames(), kLargeFrames);
#endif
    }
    FitsProbe probe(path);
#if LONG_MAX > INT_MAX
    EXPECT_EQ(probe.Axes()[2], kLargeFrames + 1);
    EXPECT_EQ(probe.Pixels<unsigned short>(kLastFirst + kLargeFramePixels, kLargeFramePixels),
              frame);
#else
    EXPECT_EQ(probe.Axes()[2], kLargeFrames);
    // An unchanged size shows that the refused append did not extend the file.
    EXPECT_EQ(std::filesystem::file_size(path), sizeBefore);
#endif
}

// A run of pixels of a 2-D image that starts at pixel 2^31: where a long has 32 bits the running
// position cannot hold it, and the run is refused; elsewhere the pixels land there.
TEST(LargeImage, RunStartingAtPixel2e31NeedsALongOf64Bits) {
    TempDir dir;
    const std::string path = dir.File("large.fits");
    // The image has 2^31 + 65536 pixels. Pixel 2^31 ends the last but one row, so the two-pixel
    // run also crosses into the final row.
    ASSERT_NO_FATAL_FAILURE(WriteSparse(path, {65536, 32769}));
    unsigned short run[2] = {1234, 4321};
    {
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
#if LONG_MAX > INT_MAX
        // The length is given in bytes, 4 for two pixels. The offset counts from 0, so INT_MAX
        // stands for FITS pixel 2^31, the first that a 32-bit long cannot hold.
        plate.Write(run, sizeof run, INT_MAX);
#else
        ExpectError([&] { plate.Write(run, sizeof run, INT_MAX); },
                    Tagged("Write", "datatype conversion overflow"));
#endif
    }
#if LONG_MAX > INT_MAX
    EXPECT_EQ(FitsProbe(path).Pixels<unsigned short>(1LL << 31, 2),
              (std::vector<unsigned short>{1234, 4321}));
#else
    // Both pixels must still be stored zeros, which read as 32768 through the unsigned offset.
    EXPECT_EQ(FitsProbe(path).Pixels<unsigned short>(1LL << 31, 2),
              (std::vector<unsigned short>{32768, 32768}));
#endif
}

} // namespace
