// SPDX-License-Identifier: MIT
// Files that no well-behaved writer makes: headers that declare huge images,
// files cut short, files that are not FITS at all, empty files and directories.
// Every one must end in a method-tagged error and leave the object usable; none
// may crash the process.
#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/TempDir.h"

#include <climits>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <utility>
#include <vector>
#include <velum/CStarPlate.h>

namespace velum {
namespace {

using test::FileBytes;
using test::FitsProbe;
using test::TempDir;
using testing::AnyOf;
using testing::StrEq;
using testing::ThrowsMessage;
using velum::test::Tagged;

const std::string kNoMemory = "Failed to allocate buffer for image pixel data";
const std::string kPastEnd = FitsProbe::StatusText(END_OF_FILE);

std::string Cfitsio(int status) {
    return FitsProbe::StatusText(status);
}

std::string Card(const std::string& key, const std::string& value) {
    std::string card = key;
    card.resize(8, ' ');
    card += "= ";
    // Fixed format: the value ends in column 30.
    card += std::string(value.size() < 20 ? 20 - value.size() : 0, ' ') + value;
    card.resize(80, ' ');
    return card;
}

/// A primary header for an image of the given axes, written by hand so that it
/// can declare sizes no library would write, padded to a whole block and
/// followed by nothing.
std::string Header(int bitpix, const std::vector<long long>& axes) {
    std::string header = Card("SIMPLE", "T") + Card("BITPIX", std::to_string(bitpix)) +
                         Card("NAXIS", std::to_string(axes.size()));
    for (std::size_t i = 0; i < axes.size(); ++i) {
        header += Card("NAXIS" + std::to_string(i + 1), std::to_string(axes[i]));
    }
    std::string end = "END";
    end.resize(80, ' ');
    header += end;
    header.resize((header.size() + 2879) / 2880 * 2880, ' ');
    return header;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class BadInput : public testing::Test {
protected:
    TempDir m_dir;

    std::string Path(const std::string& name = "input.fits") const { return m_dir.File(name); }
};

// Headers whose pixel counts cannot be held in memory. Every file is opened
// read-only: closing a read-write handle makes CFITSIO pad the data unit out to
// the declared size.
struct HugeCase {
    const char* label;
    int bitpix;
    std::vector<long long> axes;
    std::function<void*(CStarPlate&)> read;
    std::string expected;
};

void PrintTo(const HugeCase& c, std::ostream* os) {
    *os << c.label;
}

class HugeImage : public BadInput, public testing::WithParamInterface<HugeCase> {};

TEST_P(HugeImage, AllocationFailureIsReportedAndTheObjectStaysUsable) {
    const HugeCase& c = GetParam();
    WriteBytes(Path(), Header(c.bitpix, c.axes));

    CStarPlate plate(Path().c_str(), CStarPlate::READMODE);
    EXPECT_THAT([&] { c.read(plate); }, ThrowsMessage<std::runtime_error>(StrEq(c.expected)));
    EXPECT_EQ(plate.GetCols(), c.axes[0]);
    EXPECT_EQ(plate.GetRows(), c.axes[1]);
    // A second attempt meets the same refusal, not a buffer left from the first.
    EXPECT_THAT([&] { c.read(plate); }, ThrowsMessage<std::runtime_error>(StrEq(c.expected)));
    int count = 0;
    EXPECT_NE(plate.GetHeader(&count), nullptr);
    EXPECT_GT(count, 0);
}

constexpr long long k2e30 = 1LL << 30;
// Where a long has 32 bits, GetCols cannot report 2^31: there the widest axis it can.
constexpr long long k2e31 = LONG_MAX > INT_MAX ? 1LL << 31 : LONG_MAX;

// The refusal of an image of such axes. Where they are 2^31 - 1 at most, the byte counts fit an
// address space, and the reads are refused as reaching past their one-block file instead.
std::string Widest(const std::string& sNoMemory) {
    return LONG_MAX > INT_MAX ? sNoMemory : kPastEnd;
}

void* ReadAll(CStarPlate& plate) {
    return plate.Read();
}
void* ReadCorner(CStarPlate& plate) {
    return plate.ReadSubImage(0, 0, 0, 0);
}

std::vector<HugeCase> HugeCases() {
    std::vector<HugeCase> cases = {
        // 2^62 pixels of 2 bytes: the byte count is beyond any address space.
        HugeCase{"Read16", 16, {k2e31, k2e31}, ReadAll, Tagged("Read", Widest(kNoMemory))},
        HugeCase{"Read32", 32, {k2e31, k2e30}, ReadAll, Tagged("Read", Widest(kNoMemory))},
        // Other BITPIX values are read as 32-bit pixels.
        HugeCase{"ReadBitpix8", 8, {k2e31, k2e30}, ReadAll, Tagged("Read", Widest(kNoMemory))},
        HugeCase{"ReadFloat", -32, {k2e31, k2e30}, ReadAll, Tagged("Read", Widest(kNoMemory))},
        // The sub-image buffer is sized for the whole image, so a corner pixel
        // is refused too.
        HugeCase{"SubImage16",
                 16,
                 {k2e31, k2e31},
                 ReadCorner,
                 Tagged("ReadSubImage", Widest(kNoMemory))},
        HugeCase{"SubImage32",
                 32,
                 {k2e31, k2e30},
                 ReadCorner,
                 Tagged("ReadSubImage", Widest(kNoMemory))},
        HugeCase{"Frame16",
                 16,
                 {k2e31, k2e31, 2},
                 [](CStarPlate& p) { return p.Read3D(0); },
                 Tagged("Read3D", Widest(kNoMemory))},
        HugeCase{"Frame32",
                 32,
                 {k2e31, k2e30, 2},
                 [](CStarPlate& p) { return p.Read3D(1); },
                 Tagged("Read3D", Widest(kNoMemory + "."))},
        // 2 * 10^14 bytes: addressable, but not in a file of one header block, which is
        // refused before any buffer is taken, as reading past its end would be.
        HugeCase{"Read16PastTheFile", 16, {10000000, 10000000}, ReadAll, Tagged("Read", kPastEnd)},
        HugeCase{"SubImage16PastTheFile",
                 16,
                 {10000000, 10000000},
                 ReadCorner,
                 Tagged("ReadSubImage", kPastEnd)},
        HugeCase{"Frame16PastTheFile",
                 16,
                 {10000000, 10000000, 2},
                 [](CStarPlate& p) { return p.Read3D(1); },
                 Tagged("Read3D", kPastEnd)},
        HugeCase{"Frame32PastTheFile",
                 32,
                 {10000000, 10000000, 2},
                 [](CStarPlate& p) { return p.Read3D(0); },
                 Tagged("Read3D", kPastEnd)},
        // The frame's pixels fit 64 bits, its first pixel 3 * 2^62 + 1 does not.
        HugeCase{"FrameFirstPixelOverflows",
                 16,
                 {k2e31, k2e31, 4},
                 [](CStarPlate& p) { return p.Read3D(3); },
                 Tagged("Read3D", Widest(kNoMemory))},
    };

#if LONG_MAX > INT_MAX
    // NAXIS1 x NAXIS2 = 2^64 does not fit 64 bits. A 32-bit long holds no such axis.
    cases.insert(cases.end(), {HugeCase{"Read16CountOverflows",
                                        16,
                                        {1LL << 32, 1LL << 32},
                                        ReadAll,
                                        Tagged("Read", kNoMemory)},
                               HugeCase{"SubImage16CountOverflows",
                                        16,
                                        {1LL << 32, 1LL << 32},
                                        ReadCorner,
                                        Tagged("ReadSubImage", kNoMemory)},
                               HugeCase{"FramePixelsOverflow",
                                        16,
                                        {1LL << 32, 1LL << 32, 2},
                                        [](CStarPlate& p) { return p.Read3D(0); },
                                        Tagged("Read3D", kNoMemory)}});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, HugeImage, testing::ValuesIn(HugeCases()),
                         [](const testing::TestParamInfo<HugeCase>& param) {
                             return param.param.label;
                         });

// A 64 x 64 16-bit image whose pixel k holds k, written with plain CFITSIO.
std::vector<unsigned short> WriteRamp(const std::string& path, std::vector<long> axes) {
    long n = 1;
    for (long a : axes) {
        n *= a;
    }
    std::vector<unsigned short> pixels(static_cast<std::size_t>(n));
    for (long k = 0; k < n; ++k) {
        pixels[static_cast<std::size_t>(k)] = static_cast<unsigned short>(k);
    }
    test::WriteRawImage(path, USHORT_IMG, axes, pixels.data(), TUSHORT);
    return pixels;
}

void CutTo(const std::string& path, std::uintmax_t bytes) {
    ASSERT_GT(std::filesystem::file_size(path), bytes);
    std::filesystem::resize_file(path, bytes);
}

// Reading from a cut data unit fails with one of CFITSIO's two end-of-data
// statuses.
auto CutShort(const std::string& method) {
    return ThrowsMessage<std::runtime_error>(AnyOf(StrEq(Tagged(method, Cfitsio(END_OF_FILE))),
                                                   StrEq(Tagged(method, Cfitsio(READ_ERROR)))));
}

TEST_F(BadInput, CutInsideTheHeaderIsRefusedInEitherMode) {
    WriteRamp(Path(), {64, 64});
    CutTo(Path(), 1000);
    const std::string before = FileBytes(Path());
    for (int mode : {CStarPlate::READMODE, CStarPlate::READWRITEMODE}) {
        EXPECT_THAT([&] { CStarPlate plate(Path().c_str(), mode); }, CutShort("CStarPlate"))
            << "mode " << mode;
    }
    EXPECT_EQ(FileBytes(Path()), before);
}

TEST_F(BadInput, CutImageFailsEveryRead) {
    const auto pixels = WriteRamp(Path(), {64, 64});
    // The header block, two whole data blocks (rows 0 to 44 of 128 bytes each)
    // and 100 bytes.
    CutTo(Path(), 3 * 2880 + 100);

    const std::vector<std::pair<const char*, std::function<void(CStarPlate&)>>> reads = {
        {"Read", [](CStarPlate& p) { p.Read(); }},
        {"ReadSubImage", [](CStarPlate& p) { p.ReadSubImage(63, 0, 63, 63); }},
        // Its first 50 pixels are on disk, the rest is not.
        {"ReadSubImage", [](CStarPlate& p) { p.ReadSubImage(45, 0, 45, 63); }},
    };
    for (const auto& [method, read] : reads) {
        CStarPlate plate(Path().c_str(), CStarPlate::READMODE);
        EXPECT_THAT([&] { read(plate); }, CutShort(method));
        EXPECT_EQ(plate.GetRows(), 64);
    }

    // The buffer of a rectangle is sized for the whole image, so no rectangle of a cut
    // image is read, also one that lies before the cut.
    CStarPlate plate(Path().c_str(), CStarPlate::READMODE);
    EXPECT_THAT([&] { plate.ReadSubImage(0, 0, 44, 63); },
                ThrowsMessage<std::runtime_error>(StrEq(Tagged("ReadSubImage", kPastEnd))));
    EXPECT_THAT([&] { plate.Read(); },
                ThrowsMessage<std::runtime_error>(StrEq(Tagged("Read", kPastEnd))));
    (void)pixels;
}

TEST_F(BadInput, CutCubeStillReadsItsWholeFrames) {
    // Frames of 8192 bytes: frames 0 and 1 end in whole blocks before the cut,
    // frame 2 does not.
    const auto pixels = WriteRamp(Path(), {64, 64, 3});
    CutTo(Path(), 2880 + 7 * 2880 + 100);

    CStarPlate plate(Path().c_str(), CStarPlate::READMODE);
    EXPECT_THAT([&] { plate.Read3D(2); }, CutShort("Read3D"));
    for (int frame : {0, 1}) {
        const auto* data = static_cast<const unsigned short*>(plate.Read3D(frame));
        ASSERT_NE(data, nullptr);
        EXPECT_TRUE(
            std::equal(pixels.begin() + frame * 4096, pixels.begin() + (frame + 1) * 4096, data))
            << "frame " << frame;
    }
}

TEST_F(BadInput, ReadsThatReachTheCutFailEveryTime) {
    WriteRamp(Path(), {64, 64});
    CutTo(Path(), 3 * 2880 + 100);
    CStarPlate plate(Path().c_str(), CStarPlate::READMODE);
    EXPECT_THAT([&] { plate.Read(); }, CutShort("Read"));
    // CFITSIO keeps the record it could read only in part; what lies past the cut
    // must not come back as pixels from a later read.
    EXPECT_THAT([&] { plate.ReadSubImage(63, 0, 63, 63); }, CutShort("ReadSubImage"));
    EXPECT_THAT([&] { plate.Read(); }, CutShort("Read"));

    CStarPlate fresh(Path().c_str(), CStarPlate::READMODE);
    EXPECT_THAT([&] { fresh.ReadSubImage(45, 0, 45, 63); }, CutShort("ReadSubImage"));
    EXPECT_THAT([&] { fresh.ReadSubImage(45, 0, 45, 63); }, CutShort("ReadSubImage"));
}

TEST_F(BadInput, OpeningACutFileForWritingLeavesItAsItWas) {
    WriteRamp(Path(), {64, 64});
    CutTo(Path(), 3 * 2880 + 100);
    const std::string before = FileBytes(Path());
    try {
        CStarPlate plate(Path().c_str(), CStarPlate::READWRITEMODE);
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), testing::StartsWith("( CStarPlate::CStarPlate() ): "));
    }
    EXPECT_EQ(FileBytes(Path()), before);
}

// In a child under a file-size limit: CFITSIO pads the data unit of a file
// opened for writing out to its declared size when the file is closed.
TEST_F(BadInput, OpeningAHugeHeaderForWritingNeitherCrashesNorGrowsTheFile) {
#if defined(_WIN32)
    GTEST_SKIP() << "needs fork and a file-size limit (setrlimit) to contain a fault that fills "
                    "the disk, which Windows lacks";
#else
    for (const auto& axes :
         {std::vector<long long>{k2e31, k2e31}, std::vector<long long>{10000000, 10000000}}) {
        WriteBytes(Path(), Header(16, axes));
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit rl{1 << 20, 1 << 20};
            setrlimit(RLIMIT_FSIZE, &rl);
            try {
                CStarPlate plate(Path().c_str(), CStarPlate::READWRITEMODE);
            } catch (const std::runtime_error&) {
            }
            std::exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "NAXIS1 " << axes[0] << ": child status " << status;
        EXPECT_EQ(std::filesystem::file_size(Path()), 2880U) << "NAXIS1 " << axes[0];
    }
#endif
}

struct NotFitsCase {
    const char* label;
    std::string bytes;
    int status;
};

void PrintTo(const NotFitsCase& c, std::ostream* os) {
    *os << c.label;
}

class NotFits : public BadInput, public testing::WithParamInterface<NotFitsCase> {};

TEST_P(NotFits, IsRefusedInEitherModeAndLeftAsItWas) {
    const NotFitsCase& c = GetParam();
    WriteBytes(Path(), c.bytes);
    for (int mode : {CStarPlate::READMODE, CStarPlate::READWRITEMODE}) {
        EXPECT_THAT(
            [&] { CStarPlate plate(Path().c_str(), mode); },
            ThrowsMessage<std::runtime_error>(StrEq(Tagged("CStarPlate", Cfitsio(c.status)))))
            << "mode " << mode;
    }
    EXPECT_EQ(FileBytes(Path()), c.bytes);
}

std::string Repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotFits,
    testing::Values(
        NotFitsCase{"Empty", "", END_OF_FILE},
        NotFitsCase{"Text", "SIMPLE is what this file is not.\n", READ_ERROR},
        NotFitsCase{"BlankBlock", std::string(2880, ' '), END_OF_FILE},
        NotFitsCase{"PngSignature", "\x89PNG\r\n\x1a\n" + std::string(4000, '\x7f'), UNKNOWN_REC},
        NotFitsCase{"NoBitpix", Card("SIMPLE", "T") + Repeat(Card("COMMENT", "1"), 35), NO_BITPIX},
        // A whole block of valid cards and no END.
        NotFitsCase{"HeaderWithoutEnd",
                    Card("SIMPLE", "T") + Card("BITPIX", "16") + Card("NAXIS", "0") +
                        Repeat(Card("COMMENT", "1"), 33),
                    END_OF_FILE}),
    [](const testing::TestParamInfo<NotFitsCase>& param) { return param.param.label; });

TEST_F(BadInput, DirectoryIsNoFileToOpenOrCreate) {
    const std::string dir = Path("images");
    std::filesystem::create_directory(dir);
    WriteBytes(dir + "/kept.fits", "kept");

#if defined(_WIN32)
    // Windows opens no directory as a file; POSIX opens it for reading, and the read fails.
    const int readOnlyStatus = FILE_NOT_OPENED;
#else
    const int readOnlyStatus = READ_ERROR;
#endif
    EXPECT_THAT(
        [&] { CStarPlate plate(dir.c_str(), CStarPlate::READMODE); },
        ThrowsMessage<std::runtime_error>(StrEq(Tagged("CStarPlate", Cfitsio(readOnlyStatus)))));
    EXPECT_THAT(
        [&] { CStarPlate plate(dir.c_str(), CStarPlate::READWRITEMODE); },
        ThrowsMessage<std::runtime_error>(StrEq(Tagged("CStarPlate", Cfitsio(FILE_NOT_OPENED)))));
    const std::string notReplaced = "Cannot replace " + dir + ", it is not a regular file";
    EXPECT_THAT([&] { CStarPlate plate(dir.c_str(), 4, 4, CStarPlate::BPP16); },
                ThrowsMessage<std::runtime_error>(StrEq(Tagged("CStarPlate", notReplaced))));
    CStarPlate source(Path("source.fits").c_str(), 4, 4, CStarPlate::BPP16);
    EXPECT_THAT([&] { CStarPlate copy(source, dir.c_str()); },
                ThrowsMessage<std::runtime_error>(StrEq(Tagged("CStarPlate", notReplaced))));

    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(FileBytes(dir + "/kept.fits"), "kept");
    EXPECT_EQ(source.GetRows(), 4);
}

} // namespace
} // namespace velum
