// SPDX-License-Identifier: MIT
// The back end beneath the class: which road the process takes to CFITSIO, one writer per file
// in a process, a descriptor that stays on the file CFITSIO holds when the name or the folder
// changes, and the uncounted tail that a dead writer leaves, on both transfer paths.
#if defined(_WIN32)
// Before fitsio.h, whose TBYTE macro would break the Windows type of that name.
#include <windows.h>
#endif
#include "ErrorTexts.h"
#include "cfitsio/CfitsioInternals.h"
#include "platform/Platform.h"
#include "store/DirectPixels.h"
#include "store/Durability.h"
#include "store/FileStore.h"
#include "store/OnesComplement.h"
#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/Frames.h"
#include "support/TempDir.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>
#include <velum/CStarPlate.h>

namespace velum {
namespace {

using test::ExpectError;
using test::FitsProbe;
using test::Tagged;
using test::TempDir;

constexpr int kSide = 64;
constexpr std::size_t kN = kSide * kSide;

std::vector<unsigned short> Frame(long k) {
    return test::Frame(k, kN);
}

// A cube of `frames` frames made and closed by the class.
void MakeCube(const std::string& path, long frames) {
    CStarPlate plate(path.c_str(), kSide, kSide, CStarPlate::BPP16, true);
    for (long k = 0; k < frames; ++k) {
        auto frame = Frame(k);
        plate.Write3D(frame.data());
    }
}

void ExpectFrames(const std::string& path, long frames) {
    FitsProbe probe(path);
    ASSERT_EQ(probe.Axes()[2], frames);
    for (long k = 0; k < frames; ++k) {
        const auto got = probe.Pixels<unsigned short>(k * static_cast<long>(kN) + 1, kN);
        const auto want = Frame(k);
        const auto at = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
        EXPECT_EQ(at, static_cast<long>(kN)) << "frame " << k << " differs from pixel " << at;
    }
}

TEST(Road, IsTheOneTheEnvironmentAsksFor) {
    const char* pszForced = std::getenv(detail::PUBLIC_ROAD_VARIABLE);
    const bool bForced =
        pszForced != nullptr && *pszForced != '\0' && std::string(pszForced) != "0";
    // The build machine's CFITSIO is one whose internals were verified.
    EXPECT_EQ(detail::InternalRoad(), !bForced);
}

// A handle whose public queries fail (a new file without a header) proves nothing: that handle
// keeps off the internals, and the process keeps its road.
TEST(Road, AHandleThatCannotBeQueriedIsNotTakenAtItsWord) {
    const bool bInternal = detail::InternalRoad();
    TempDir dir;
    const std::string path = dir.File("empty.fits");
    fitsfile* pFits = nullptr;
    int status = 0;
    ASSERT_EQ(ffinit(&pFits, path.c_str(), &status), 0);
    EXPECT_FALSE(detail::Internals(pFits));
    EXPECT_EQ(detail::InternalRoad(), bInternal);
    status = 0;
    ffclos(pFits, &status);
}

// The pixels' bytes of a header, refused where they pass 64 bits or an axis is negative.
TEST(PixelBytes, AreRefusedPastSixtyFourBits) {
    struct Case {
        int bitpix;
        std::vector<LONGLONG> axes;
        bool bFits;
        LONGLONG bytes;
    };
    const Case cases[] = {
        {16, {}, true, 0},
        {-64, {3, 5}, true, 120},
        {8, {LONGLONG{1} << 31, LONGLONG{1} << 31}, true, LONGLONG{1} << 62},
        {16, {LONGLONG{1} << 30, LONGLONG{1} << 31}, true, LONGLONG{1} << 62},
        {16, {LONGLONG{1} << 31, LONGLONG{1} << 31}, false, 0},
        {32, {4, -1}, false, 0},
    };
    for (const Case& c : cases) {
        LONGLONG bytes = -1;
        const bool bFits =
            detail::PixelBytes(c.bitpix, static_cast<int>(c.axes.size()), c.axes.data(), bytes);
        EXPECT_EQ(bFits, c.bFits) << c.bitpix << " x " << c.axes.size() << " axes";
        if (c.bFits) {
            EXPECT_EQ(bytes, c.bytes) << c.bitpix << " x " << c.axes.size() << " axes";
        }
    }
}

// A file that holds less than CFITSIO counts, as when a full disk cut a write that the stream
// reported as done: the hand-over must not acknowledge it.
// Our encoding of CHECKSUM is CFITSIO's, character for character: every byte value in each
// place, the edges, and a spread of sums between them.
TEST(ChecksumEncoding, IsCfitsiosForEverySum) {
    std::vector<std::uint32_t> sums = {0, 1, 0x7FFFFFFFU, 0x80000000U, 0xFFFFFFFEU, 0xFFFFFFFFU};
    for (std::uint32_t b = 0; b < 256; ++b) {
        for (int place = 0; place < 4; ++place) {
            sums.push_back(b << (8 * place));
            sums.push_back(~(b << (8 * place)));
        }
    }
    for (std::uint32_t k = 0, v = 12345; k < 100000; ++k) {
        v = v * 1664525U + 1013904223U;
        sums.push_back(v);
    }
    for (const std::uint32_t sum : sums) {
        char expected[17] = {0};
        char ours[17] = {0};
        ffesum(sum, TRUE, expected);
        velum::detail::EncodeChecksum(sum, ours);
        ASSERT_STREQ(ours, expected) << "sum " << sum;
    }
}

TEST(HandOver, FailsWhenTheFileHoldsLessThanCfitsioWrote) {
    if (!detail::InternalRoad()) {
        GTEST_SKIP() << "the public road proves the size by the space it takes first";
    }
    TempDir dir;
    const std::string path = dir.File("image.fits");
    {
        CStarPlate plate(path.c_str(), 200, 200, CStarPlate::BPP16);
        plate.GenerateTestData();
    }
    fitsfile* pFits = nullptr;
    int status = 0;
    ASSERT_EQ(ffopen(&pFits, path.c_str(), READWRITE, &status), 0);
    const int fd = detail::OpenDescriptor(pFits);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(detail::HandOver(pFits, fd), 0);
    // The same bytes less the last record, under the descriptor's file.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 2880);
    EXPECT_EQ(detail::HandOver(pFits, fd), WRITE_ERROR);
    detail::os::Close(fd);
    status = 0;
    ffclos(pFits, &status);
}

// The proof spared while only our positioned writes went to the file is made again once
// CFITSIO's stream has written: the stream's bytes may be short of what it counts.
TEST(HandOver, ProvesTheSizeAgainOnceCfitsiosStreamWrote) {
    if (!detail::InternalRoad()) {
        GTEST_SKIP() << "the public road proves the size by the space it takes first";
    }
    TempDir dir;
    const std::string path = dir.File("cube.fits");
    MakeCube(path, 2);
    fitsfile* pFits = nullptr;
    int status = 0;
    ASSERT_EQ(ffopen(&pFits, path.c_str(), READWRITE, &status), 0);
    const int fd = detail::OpenDescriptor(pFits);
    ASSERT_GE(fd, 0);
    std::optional<LONGLONG> provenAt;
    EXPECT_EQ(detail::HandOver(pFits, fd, &provenAt), 0);
    ASSERT_TRUE(provenAt.has_value());
    // A record through CFITSIO's own stream.
    long value = 30;
    ffpkyj(pFits, "EXPTIME", value, "", &status);
    ffflsh(pFits, FALSE, &status);
    ASSERT_EQ(status, 0);
    ASSERT_NE(detail::StreamPosition(pFits), *provenAt);
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 2880);
    EXPECT_EQ(detail::HandOver(pFits, fd, &provenAt), WRITE_ERROR);
    detail::os::Close(fd);
    status = 0;
    ffclos(pFits, &status);
}

// A client's own CFITSIO open of the name for writing shares the object's handle on the file
// (CFITSIO reuses an open file for a second read-write open): a header that grows then grows
// in place, so that both go on with the file that has the name.
TEST(SharedHandle, AHeaderGrowsInPlaceWhereTheClientsOwnOpenSharesIt) {
    if (!detail::InternalRoad()) {
        GTEST_SKIP() << "only CFITSIO's internals tell that a handle is shared";
    }
    TempDir dir;
    const std::string path = dir.File("cube.fits");
    MakeCube(path, 2);
    {
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        fitsfile* pShared = nullptr;
        int status = 0;
        ASSERT_EQ(ffopen(&pShared, path.c_str(), READWRITE, &status), 0);
        ASSERT_EQ(detail::OpenCount(plate.GetBaseFile()), 2);
        int more = 1;
        for (int k = 0; more > 0; ++k) {
            plate.WriteKeyword(("FILL" + std::to_string(k)).c_str(), &k,
                               CStarPlate::FITS_INTEGER_KEY, "");
            int exist = 0;
            ffghsp(plate.GetBaseFile(), &exist, &more, &status);
        }
        int last = 7;
        plate.WriteKeyword("LAST", &last, CStarPlate::FITS_INTEGER_KEY, "");
        long value = 0;
        EXPECT_EQ(ffgkyj(pShared, "LAST", &value, nullptr, &status), 0);
        EXPECT_EQ(value, 7);
        auto frame = Frame(2);
        plate.Write3D(frame.data());
        status = 0;
        ffclos(pShared, &status);
        EXPECT_EQ(status, 0);
    }
    ExpectFrames(path, 3);
    EXPECT_EQ(FitsProbe(path).KeywordLong("LAST"), 7);
    EXPECT_FITS_VALID(path);
}

class SecondWriter : public testing::TestWithParam<const char*> {
protected:
    TempDir m_dir;
};

// Names by which CFITSIO's open reaches the file that an object already writes.
TEST_P(SecondWriter, IsRefusedWhileTheFirstIsOpenAndReadersAreNot) {
    const std::string path = m_dir.File("cube.fits");
    MakeCube(path, 1);
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(m_dir.Path());
    const std::string name = GetParam();
    {
        CStarPlate first("cube.fits", CStarPlate::READWRITEMODE);
        ExpectError([&] { CStarPlate second(name.c_str(), CStarPlate::READWRITEMODE); },
                    Tagged("CStarPlate", detail::SecondWriter(name.substr(0, name.find('[')))));
        CStarPlate reader(name.c_str(), CStarPlate::READMODE);
        EXPECT_EQ(reader.GetNumberOfFrames(), 1);
        auto frame = Frame(1);
        first.Write3D(frame.data());
    }
    // The claim ends with the first writer.
    {
        CStarPlate again(name.c_str(), CStarPlate::READWRITEMODE);
        auto frame = Frame(2);
        again.Write3D(frame.data());
    }
    std::filesystem::current_path(old);
    ExpectFrames(path, 3);
}

INSTANTIATE_TEST_SUITE_P(Names, SecondWriter,
                         testing::Values("cube.fits", "./cube.fits", "cube.fits[0]"));

TEST(OneWriter, CreatingOverTheOpenFileIsRefusedAndKeepsIt) {
    TempDir dir;
    const std::string path = dir.File("cube.fits");
    MakeCube(path, 2);
    const std::string before = test::FileBytes(path);
    {
        CStarPlate writer(path.c_str(), CStarPlate::READWRITEMODE);
        ExpectError([&] { CStarPlate replacing(path.c_str(), 4, 4, CStarPlate::BPP16); },
                    Tagged("CStarPlate", detail::SecondWriter(path)));
        CStarPlate source(dir.File("other.fits").c_str(), 4, 4, CStarPlate::BPP16);
        ExpectError([&] { CStarPlate copy(source, path.c_str()); },
                    Tagged("CStarPlate", detail::SecondWriter(path)));
    }
    EXPECT_TRUE(test::FileBytes(path) == before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                            std::filesystem::directory_iterator()),
              2)
        << "an entry set aside stayed";
}

TEST(OneWriter, CopiesShareTheFileAndBothAppendAfterTheLastFrame) {
    TempDir dir;
    const std::string path = dir.File("cube.fits");
    MakeCube(path, 1);
    {
        CStarPlate first(path.c_str(), CStarPlate::READWRITEMODE);
        CStarPlate second(path.c_str(), CStarPlate::READMODE);
        second = first;
        for (long k = 1; k < 5; ++k) {
            auto frame = Frame(k);
            (k % 2 == 0 ? first : second).Write3D(frame.data());
        }
    }
    ExpectFrames(path, 5);
    EXPECT_FITS_VALID(path);
}

TEST(OneWriter, FolderChangedAfterTheOpenSendsNoFrameToTheOtherFolder) {
    TempDir dir;
    std::filesystem::create_directory(dir.Path() / "a");
    std::filesystem::create_directory(dir.Path() / "b");
    const std::string inA = (dir.Path() / "a" / "x.fits").string();
    const std::string inB = (dir.Path() / "b" / "x.fits").string();
    MakeCube(inA, 1);
    MakeCube(inB, 1);
    const std::string before = test::FileBytes(inB);
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path() / "a");
    {
        CStarPlate first("x.fits", CStarPlate::READWRITEMODE);
        std::filesystem::current_path(dir.Path() / "b");
        // CFITSIO would hand the second object the first one's handle, on a.
        ExpectError([&] { CStarPlate second("x.fits", CStarPlate::READWRITEMODE); },
                    Tagged("CStarPlate", detail::SecondWriter("x.fits")));
        auto frame = Frame(1);
        first.Write3D(frame.data());
        first.Sync();
    }
    std::filesystem::current_path(old);
    ExpectFrames(inA, 2);
    EXPECT_TRUE(test::FileBytes(inB) == before) << "the other folder's file changed";
}

// Windows renames onto no name that an open file holds.
#if !defined(_WIN32)
TEST(OneWriter, NameReplacedWhileOpenSendsNoWriteToTheNewFile) {
    TempDir dir;
    const std::string path = dir.File("cube.fits");
    const std::string kept = dir.File("kept.fits");
    const std::string other = dir.File("other.fits");
    MakeCube(path, 2);
    MakeCube(other, 1);
    const std::string otherBytes = test::FileBytes(other);
    {
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        std::filesystem::create_hard_link(path, kept);
        std::filesystem::rename(other, path);
        ExpectError([&] { CStarPlate second(path.c_str(), CStarPlate::READWRITEMODE); },
                    Tagged("CStarPlate", detail::SecondWriter(path)));
        auto frame = Frame(2);
        plate.Write3D(frame.data());
        plate.ReWrite3D(frame.data(), 1);
        plate.Sync();
    }
    EXPECT_TRUE(test::FileBytes(path) == otherBytes) << "a write reached the new file";
    FitsProbe probe(kept);
    ASSERT_EQ(probe.Axes()[2], 3);
    EXPECT_EQ(probe.Pixels<unsigned short>(static_cast<long>(kN) + 1, kN), Frame(2));
    EXPECT_EQ(probe.Pixels<unsigned short>(2 * static_cast<long>(kN) + 1, kN), Frame(2));
    EXPECT_FITS_VALID(kept);
}

TEST(Readers, SizeCheckMeasuresTheOpenFileNotTheName) {
    TempDir dir;
    const std::string path = dir.File("cube.fits");
    const std::string small = dir.File("small.fits");
    MakeCube(path, 3);
    MakeCube(small, 0);
    CStarPlate reader(path.c_str(), CStarPlate::READMODE);
    std::filesystem::rename(small, path);
    const auto* pFrame = static_cast<const unsigned short*>(reader.Read3D(2));
    EXPECT_EQ(std::vector<unsigned short>(pFrame, pFrame + kN), Frame(2));
}
#endif

// What a writer that died part way through a frame leaves after the cube's counted frames.
class UncountedTail : public testing::TestWithParam<std::tuple<long, bool>> {
protected:
    void TearDown() override { detail::SetFastPaths(true); }
    TempDir m_dir;
};

TEST_P(UncountedTail, GoesBeforeTheNextAppend) {
    const auto [tailBytes, direct] = GetParam();
    detail::SetFastPaths(direct);
    const std::string path = m_dir.File("cube.fits");
    MakeCube(path, 2);
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << std::string(static_cast<std::size_t>(tailBytes), '\x5a');
    }
    {
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        auto frame = Frame(2);
        plate.Write3D(frame.data());
    }
    ExpectFrames(path, 3);
    EXPECT_EQ(std::filesystem::file_size(path) % 2880, 0U);
    EXPECT_FITS_VALID(path);
}

// Part of a record, and more than a frame and its fill, neither a whole number of records.
INSTANTIATE_TEST_SUITE_P(Tails, UncountedTail,
                         testing::Combine(testing::Values(1000L, 3 * static_cast<long>(kN) + 77),
                                          testing::Bool()));

} // namespace
} // namespace velum
