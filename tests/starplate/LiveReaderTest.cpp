// SPDX-License-Identifier: MIT
// Room for a night's keywords made at once, and a reader of another process that takes in the
// frames a writer appends (and the file that a header growth renames over the name).
#include "support/FitsProbe.h"
#include "support/Pattern.h"
#include "support/TempDir.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <velum/CStarPlate.h>

#if !defined(_WIN32)
#include "support/Child.h"
#endif

namespace {

using velum::CStarPlate;
using velum::test::FileBytes;
using velum::test::FitsProbe;
using velum::test::PatternFrame;
using velum::test::TempDir;

constexpr int kSide = 64;
constexpr std::size_t kPixels = static_cast<std::size_t>(kSide) * kSide;

ino_t InodeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_ino;
}

// The blank records that the header holds after its keywords, as an independent reader sees.
int FreeRecords(const std::string& path) {
    FitsProbe probe(path);
    int exist = 0;
    int more = 0;
    int status = 0;
    EXPECT_EQ(ffghsp(probe.Handle(), &exist, &more, &status), 0);
    return more;
}

bool ChecksumsHold(const std::string& path) {
    FitsProbe probe(path);
    int dataOk = 0;
    int hduOk = 0;
    int status = 0;
    EXPECT_EQ(ffvcks(probe.Handle(), &dataOk, &hduOk, &status), 0);
    return dataOk == 1 && hduOk == 1;
}

std::string Key(int k) {
    return "NIGHT" + std::to_string(k);
}

// A cube of frames 0 .. frames-1 with a keyword, checksums as asked.
void MakeCube(const std::string& path, int frames, bool bSums) {
    CStarPlate plate(path.c_str(), kSide, kSide, CStarPlate::BPP16, true);
    plate.SetChecksums(bSums);
    for (int k = 0; k < frames; ++k) {
        plate.Write3D(PatternFrame(k, kPixels).data());
    }
    const int value = 7;
    plate.WriteKeyword("BEFORE", &value, CStarPlate::FITS_INTEGER_KEY, "kept");
}

void ExpectFrames(const std::string& path, int frames) {
    FitsProbe probe(path);
    ASSERT_EQ(probe.Axes()[2], frames);
    for (int k = 0; k < frames; ++k) {
        EXPECT_EQ(probe.Pixels<unsigned short>(static_cast<LONGLONG>(k) * kPixels + 1, kPixels),
                  PatternFrame(k, kPixels))
            << "frame " << k;
    }
}

TEST(ReserveKeywords, MakesTheRoomInOneRebuildAndTheKeywordsThenFitInPlace) {
    for (const bool bSums : {false, true}) {
        SCOPED_TRACE(bSums ? "checksums on" : "checksums off");
        TempDir dir;
        const std::string path = dir.File("night.fits");
        MakeCube(path, 5, bSums);
        const int before = FreeRecords(path);
        ASSERT_LT(before, 400);
        {
            CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
            plate.ReserveKeywords(400);
            EXPECT_GE(FreeRecords(path), 400);
            ExpectFrames(path, 5);
            EXPECT_EQ(FitsProbe(path).KeywordLong("BEFORE"), 7);
            EXPECT_EQ(ChecksumsHold(path), bSums);
            const ino_t reserved = InodeOf(path);
            // The night: every keyword and frame goes where the room is, no rebuild.
            for (int k = 0; k < 400; ++k) {
                plate.WriteKeyword(Key(k).c_str(), &k, CStarPlate::FITS_INTEGER_KEY, "");
                if (k % 100 == 0) {
                    plate.Write3D(PatternFrame(5 + k / 100, kPixels).data());
                }
            }
            EXPECT_EQ(InodeOf(path), reserved) << "the file was rebuilt during the night";
        }
        ExpectFrames(path, 9);
        EXPECT_EQ(FitsProbe(path).KeywordLong(Key(399)), 399);
        EXPECT_EQ(ChecksumsHold(path), bSums);
        EXPECT_FITS_VALID(path);
    }
}

TEST(ReserveKeywords, RoomThatIsThereAlreadyChangesNothing) {
    TempDir dir;
    const std::string path = dir.File("night.fits");
    MakeCube(path, 3, true);
    const int free = FreeRecords(path);
    ASSERT_GT(free, 10);
    const std::string bytes = FileBytes(path);
    const ino_t inode = InodeOf(path);
    {
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        plate.ReserveKeywords(0);
        plate.ReserveKeywords(free);
    }
    EXPECT_EQ(InodeOf(path), inode);
    EXPECT_TRUE(FileBytes(path) == bytes) << "the file changed";
}

TEST(ReserveKeywords, RefusesANegativeCountAndAReadOnlyFile) {
    TempDir dir;
    const std::string path = dir.File("night.fits");
    MakeCube(path, 2, false);
    const std::string bytes = FileBytes(path);
    struct Case {
        int mode;
        int count;
        const char* what;
    };
    const Case cases[] = {
        {CStarPlate::READWRITEMODE, -1,
         "( CStarPlate::ReserveKeywords() ): Invalid dCount, should be 0 or more"},
        {CStarPlate::READMODE, 500,
         "( CStarPlate::ReserveKeywords() ): cannot write to readonly file"},
    };
    for (const Case& c : cases) {
        CStarPlate plate(path.c_str(), c.mode);
        try {
            plate.ReserveKeywords(c.count);
            ADD_FAILURE() << "no refusal of " << c.count;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
    }
    EXPECT_TRUE(FileBytes(path) == bytes);
}

#if !defined(_WIN32)
// A writing process and a reading one (fork), and raw writes to the file.

// The writer of another process appends kFrames frames with pauses and acknowledges each by
// its number on the pipe; half way it writes enough keywords to grow the header, which renames
// a rebuilt file over the name. The reader refreshes as fast as it can and checks each frame it
// is shown against what was written.
constexpr int kFrames = 40;

int AppendFrames(const std::string& path, int fd) try {
    CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
    // CFITSIO's table of open files came with the fork: the reader opens after the writer.
    if (!velum::test::WriteAll(fd, "open\n")) {
        return 4;
    }
    const std::string value(60, 'g');
    for (int k = 1; k <= kFrames; ++k) {
        plate.Write3D(PatternFrame(k, kPixels).data());
        if (k == kFrames / 2) {
            for (int i = 0; i < 200; ++i) {
                plate.WriteKeyword(Key(i).c_str(), value.c_str(), CStarPlate::FITS_STRING_KEY, "");
            }
        }
        // In the blank records the growth left: END moves, the file stays.
        if (k == kFrames - 5) {
            plate.WriteKeyword("LATE", &k, CStarPlate::FITS_INTEGER_KEY, "");
        }
        if (!velum::test::WriteAll(fd, std::to_string(k) + "\n")) {
            return 4;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(k % 3 == 0 ? 0 : 5));
    }
    return 0;
} catch (const std::exception& e) {
    velum::test::WriteAll(fd, e.what());
    return 5;
}

TEST(Refresh, AReaderOfAnotherProcessSeesEveryFrameWholeAndInTheEndAll) {
    TempDir dir;
    const std::string path = dir.File("live.fits");
    {
        CStarPlate plate(path.c_str(), kSide, kSide, CStarPlate::BPP16, true);
        plate.Write3D(PatternFrame(0, kPixels).data());
    }
    const ino_t first = InodeOf(path);
    std::unique_ptr<CStarPlate> pReader;
    long seen = 0;
    int refreshes = 0;
    int afterEnd = 0;
    const velum::test::ChildEnd end = velum::test::RunChild(
        [&](int fd) { return AppendFrames(path, fd); },
        [&](pid_t, int fd, std::string& report) {
            char c = 0;
            while (report.find('\n') == std::string::npos && read(fd, &c, 1) == 1) {
                report += c;
            }
            ASSERT_EQ(report, "open\n");
            pReader = std::make_unique<CStarPlate>(path.c_str(), CStarPlate::READMODE);
            CStarPlate& reader = *pReader;
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            bool bOpen = true;
            while (bOpen || seen < kFrames + 1) {
                char chunk[256];
                const ssize_t n = read(fd, chunk, sizeof chunk);
                if (n > 0) {
                    report.append(chunk, static_cast<std::size_t>(n));
                } else if (n == 0) {
                    bOpen = false;
                }
                const long now = reader.Refresh();
                ++refreshes;
                ASSERT_GE(now, seen) << "the count went back";
                ASSERT_EQ(reader.GetNumberOfFrames(), now);
                for (; seen < now; ++seen) {
                    const auto* pFrame =
                        static_cast<const unsigned short*>(reader.Read3D(static_cast<int>(seen)));
                    ASSERT_TRUE(std::vector<unsigned short>(pFrame, pFrame + kPixels) ==
                                PatternFrame(seen, kPixels))
                        << "frame " << seen << " shown before it was whole";
                }
                // Once the writer has ended, what it acknowledged is on the disk.
                if (!bOpen && ++afterEnd > 2) {
                    break;
                }
            }
        });
    ASSERT_TRUE(end.exited);
    ASSERT_EQ(end.code, 0) << end.report;
    EXPECT_EQ(end.report.substr(end.report.size() - 3), "40\n");
    EXPECT_NE(InodeOf(path), first) << "the header did not grow beside the file";
    ASSERT_TRUE(pReader);
    CStarPlate& reader = *pReader;
    EXPECT_EQ(seen, kFrames + 1);
    EXPECT_EQ(reader.Refresh(), kFrames + 1);
    // The grown file's keywords came with it.
    std::string value;
    EXPECT_TRUE(reader.ReadKeyword(Key(199).c_str(), value));
    EXPECT_EQ(value, std::string(60, 'g'));
    int late = 0;
    EXPECT_TRUE(reader.ReadKeyword("LATE", late));
    EXPECT_EQ(late, kFrames - 5);
    for (int k = 0; k <= kFrames; ++k) {
        const auto* pFrame = static_cast<const unsigned short*>(reader.Read3D(k));
        EXPECT_TRUE(std::vector<unsigned short>(pFrame, pFrame + kPixels) ==
                    PatternFrame(k, kPixels))
            << "frame " << k;
    }
    RecordProperty("refreshes", refreshes);
}

// The stored form of a frame of the pattern: big-endian, less the unsigned offset.
std::string StoredFrame(long k) {
    std::string bytes;
    for (unsigned short pixel : PatternFrame(k, kPixels)) {
        const auto stored = static_cast<unsigned short>(pixel ^ 0x8000U);
        bytes += static_cast<char>(stored >> 8);
        bytes += static_cast<char>(stored & 0xFF);
    }
    return bytes;
}

void PutBytes(const std::string& path, const std::string& bytes, off_t at) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

TEST(Refresh, ACountAheadOfTheFilesBytesIsNotTaken) {
    TempDir dir;
    const std::string path = dir.File("ahead.fits");
    MakeCube(path, 3, false);
    CStarPlate reader(path.c_str(), CStarPlate::READMODE);
    const std::string bytes = FileBytes(path);
    const std::size_t naxis3 = bytes.find("NAXIS3  = ");
    ASSERT_NE(naxis3, std::string::npos);
    const std::size_t dataStart = bytes.find("END     ") / 2880 * 2880 + 2880;
    // The count of five frames before the pixels of the last two: as a reader may catch a
    // count record half written, or a writer of another kind may leave it.
    PutBytes(path, "                   5", static_cast<off_t>(naxis3 + 10));
    EXPECT_EQ(reader.Refresh(), 3);
    EXPECT_EQ(reader.GetNumberOfFrames(), 3);
    // The fourth frame's bytes: still not the fifth's.
    PutBytes(path, StoredFrame(3), static_cast<off_t>(dataStart + 3 * kPixels * 2));
    EXPECT_EQ(reader.Refresh(), 3);
    const std::size_t pixelsEnd = dataStart + 5 * kPixels * 2;
    PutBytes(path, StoredFrame(4), static_cast<off_t>(pixelsEnd - kPixels * 2));
    // All the pixels, but the last record cut short: a read of it would fail.
    EXPECT_EQ(reader.Refresh(), 3);
    PutBytes(path, std::string((2880 - pixelsEnd % 2880) % 2880, '\0'),
             static_cast<off_t>(pixelsEnd));
    EXPECT_EQ(reader.Refresh(), 5);
    for (int k = 0; k < 5; ++k) {
        const auto* pFrame = static_cast<const unsigned short*>(reader.Read3D(k));
        EXPECT_TRUE(std::vector<unsigned short>(pFrame, pFrame + kPixels) ==
                    PatternFrame(k, kPixels))
            << "frame " << k;
    }
    // A count that goes back (a record caught half written) takes nothing away.
    PutBytes(path, "                   2", static_cast<off_t>(naxis3 + 10));
    EXPECT_EQ(reader.Refresh(), 5);
}

#endif

TEST(Refresh, AReaderOfTheWritersOwnProcessFollowsTheHeadersGrowth) {
    TempDir dir;
    const std::string path = dir.File("same.fits");
    MakeCube(path, 2, true);
    CStarPlate writer(path.c_str(), CStarPlate::READWRITEMODE);
    CStarPlate reader(path.c_str(), CStarPlate::READMODE);
    writer.Write3D(PatternFrame(2, kPixels).data());
    EXPECT_EQ(reader.Refresh(), 3);
    writer.ReserveKeywords(500);
    const int grown = 1;
    writer.WriteKeyword("GROWN", &grown, CStarPlate::FITS_INTEGER_KEY, "");
    writer.Write3D(PatternFrame(3, kPixels).data());
    EXPECT_EQ(reader.Refresh(), 4);
    int value = 0;
    EXPECT_TRUE(reader.ReadKeyword("GROWN", value));
    EXPECT_EQ(value, 1);
    for (int k = 0; k < 4; ++k) {
        const auto* pFrame = static_cast<const unsigned short*>(reader.Read3D(k));
        EXPECT_TRUE(std::vector<unsigned short>(pFrame, pFrame + kPixels) ==
                    PatternFrame(k, kPixels))
            << "frame " << k;
    }
    EXPECT_TRUE(reader.VerifyChecksums());
}

TEST(Refresh, AWriterCountsItsOwnFramesAndAnImageHasNone) {
    TempDir dir;
    const std::string cube = dir.File("cube.fits");
    const std::string image = dir.File("image.fits");
    MakeCube(cube, 3, false);
    { CStarPlate created(image.c_str(), 8, 8, CStarPlate::BPP16); }
    CStarPlate writer(cube.c_str(), CStarPlate::READWRITEMODE);
    EXPECT_EQ(writer.Refresh(), 3);
    writer.Write3D(PatternFrame(3, kPixels).data());
    EXPECT_EQ(writer.Refresh(), 4);
    CStarPlate reader(image.c_str(), CStarPlate::READMODE);
    EXPECT_EQ(reader.Refresh(), 0);
    CStarPlate none(image.c_str(), CStarPlate::READMODE);
    none = CStarPlate(cube.c_str(), CStarPlate::READMODE);
    EXPECT_EQ(none.Refresh(), 4);
}

} // namespace
