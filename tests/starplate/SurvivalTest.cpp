// SPDX-License-Identifier: MIT
// What a night's file goes through besides a kill: a fresh cube read and resumed before its
// first frame, a header that grows under several objects or on a full disk, names that are
// no disk file, HDUs that Write3D cannot extend, a shrinking Resize,
// and Write3D's own syncs as the system sees them (strace).
#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/Pattern.h"
#include "support/Road.h"
#include "support/TempDir.h"
#include "support/Tracing.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

#if !defined(_WIN32)
#include "support/Child.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace velum {
namespace {

using test::FitsProbe;
using test::PatternFrame;
using test::Tagged;
using test::TempDir;
using testing::StrEq;
using testing::ThrowsMessage;

// The tests call this to see that no file with a dot name was left beside the real one. The
// iterator does not return the folder's own . and .. entries, so an empty result means none. The
// order of the names is not defined.
std::vector<std::string> HiddenEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string()[0] == '.') {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

struct FreshCase {
    const char* pszName;
    int bpp;
};

class FreshCube : public testing::TestWithParam<FreshCase> {};

// The first half looks at the file while its creator still has it open, the second appends through
// a new object after the first has closed.
TEST_P(FreshCube, IsValidAtOnceAndAppendsAfterReopen) {
    TempDir dir;
    const std::string path = dir.File("fresh.fits");
    const int bpp = GetParam().bpp;
    {
        // 5 x 3 pixels: the frame ends inside a record.
        CStarPlate plate(path.c_str(), 3, 5, bpp, true);
        // The probe is a second reader of the path, so what it sees has already reached the file;
        // the cube has to be complete without a close or a first frame.
        FitsProbe probe(path);
        // The constructor takes rows and then columns, FITS lists columns first. The third axis is
        // 1 from the start: frame 0 exists before it is written.
        EXPECT_EQ(probe.Axes(), (std::array<long, 3>{5, 3, 1}));
        // Stored zero bytes read as the unsigned offset.
        if (bpp == CStarPlate::BPP16) {
            // The stored zeros plus the offset of 32768. 15 pixels of 2 bytes are 30 bytes, so the
            // rest of the 2880-byte record is fill, which the validity check below covers.
            EXPECT_EQ(probe.Pixels<unsigned short>(1, 15), std::vector<unsigned short>(15, 32768));
        } else {
            EXPECT_EQ(probe.Pixels<unsigned int>(1, 15),
                      std::vector<unsigned int>(15, 2147483648U));
        }
        EXPECT_FITS_VALID(path);
    }
    CStarPlate resumed(path.c_str(), CStarPlate::READWRITEMODE);
    // Both buffers are made and the call takes the one that matches the depth, because Write3D
    // gets a bare pointer and cannot tell the type itself.
    std::vector<unsigned int> frame32(15, 77);
    std::vector<unsigned short> frame16(15, 77);
    resumed.Write3D(bpp == CStarPlate::BPP16 ? static_cast<void*>(frame16.data())
                                             : static_cast<void*>(frame32.data()));
    FitsProbe probe(path);
    // An opened cube is continued behind its counted frames, so the zero frame stays as frame 0
    // and the new one becomes the second. Pixel 16 is its first, since pixels count from 1 and a
    // frame has 15.
    EXPECT_EQ(probe.Axes()[2], 2);
    if (bpp == CStarPlate::BPP16) {
        EXPECT_EQ(probe.Pixels<unsigned short>(16, 15), frame16);
    } else {
        EXPECT_EQ(probe.Pixels<unsigned int>(16, 15), frame32);
    }
    EXPECT_FITS_VALID(path);
}

INSTANTIATE_TEST_SUITE_P(Depths, FreshCube,
                         testing::Values(FreshCase{"Bpp16", CStarPlate::BPP16},
                                         FreshCase{"Bpp32", CStarPlate::BPP32}),
                         [](const testing::TestParamInfo<FreshCase>& param) {
                             return std::string(param.param.pszName);
                         });

// NAXIS3's comment, as an independent reader finds it.
std::string Axis3Comment(const std::string& path) {
    const FitsProbe probe(path);
    char szValue[FLEN_VALUE] = {0};
    char szComment[FLEN_COMMENT] = {0};
    int status = 0;
    // Both buffers start out zeroed and status is not returned, so a missing keyword shows up as
    // an empty comment, which none of the expected texts equals.
    ffgkey(probe.Handle(), "NAXIS3", szValue, szComment, &status);
    return szComment;
}

// A kill inside a new cube's first Write3D leaves frame 0 part new pixels, part the zeros it
// was created with, and it is counted from the start: the next read-write open must not take
// it for a written frame. A first frame written whole is one.
TEST(FirstFrame, TornByAKillIsNotTakenForAWrittenOne) {
    // The tear is made by hand: the cube is created and closed, half a frame is written into its
    // data behind the library's back, and the header keeps saying that the first frame is not
    // written. The second half of the test is the counterpart with a whole frame.
    TempDir dir;
    constexpr int kSide = 64;
    constexpr std::size_t kN = kSide * kSide;
    const std::string torn = dir.File("torn.fits");
    { CStarPlate plate(torn.c_str(), kSide, kSide, CStarPlate::BPP16, true); }
    // This comment is the only visible difference between a created cube and one with a written
    // frame 0, as NAXIS3 is 1 in both.
    EXPECT_EQ(Axis3Comment(torn), "length of data axis 3, first frame not written");
    EXPECT_FITS_VALID(torn);
    LONGLONG dataStart = 0;
    {
        // Asks CFITSIO for the byte at which the data starts, since the raw write below has to
        // land exactly there. The probe is closed again before the file is changed.
        const FitsProbe probe(torn);
        LONGLONG head = 0;
        LONGLONG end = 0;
        int status = 0;
        ffghadll(probe.Handle(), &head, &dataStart, &end, &status);
    }
    // The first half of the frame as it is stored: big-endian, less the unsigned offset.
    {
        const auto frame = PatternFrame(0, kN);
        std::string stored;
        for (std::size_t i = 0; i < kN / 2; ++i) {
            // Flipping the top bit takes off the offset of 32768: a pixel of 0x0102 is stored as
            // 0x8102, high byte first.
            const auto v = static_cast<unsigned short>(frame[i] ^ 0x8000U);
            stored += static_cast<char>(v >> 8);
            stored += static_cast<char>(v & 0xFF);
        }
        // Opened for reading and writing, which changes bytes in place; writing alone would cut
        // the file to nothing first.
        std::fstream out(torn, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(dataStart));
        out.write(stored.data(), static_cast<std::streamsize>(stored.size()));
    }
    {
        // The open must notice the mark in the header and put frame 0 back to zeros. Write3D then
        // appends behind it, as after any reopen.
        CStarPlate resumed(torn.c_str(), CStarPlate::READWRITEMODE);
        auto frame = PatternFrame(1, kN);
        resumed.Write3D(frame.data());
    }
    {
        const FitsProbe probe(torn);
        ASSERT_EQ(probe.Axes()[2], 2);
        // 32768 throughout means stored zeros, so the torn half has been wiped. The frame still
        // counts, which keeps the new one at index 1.
        EXPECT_EQ(probe.Pixels<unsigned short>(1, kN), std::vector<unsigned short>(kN, 32768));
        EXPECT_EQ(probe.Pixels<unsigned short>(kN + 1, kN), PatternFrame(1, kN));
    }
    EXPECT_FITS_VALID(torn);

    const std::string whole = dir.File("whole.fits");
    {
        // The object that created the cube writes its first frame into the waiting frame 0 and
        // does not append, so the count stays 1 and the mark goes away.
        CStarPlate plate(whole.c_str(), kSide, kSide, CStarPlate::BPP16, true);
        auto frame = PatternFrame(0, kN);
        plate.Write3D(frame.data());
    }
    EXPECT_EQ(Axis3Comment(whole), "length of data axis 3");
    {
        // The plain comment tells the open that frame 0 is real. If it were wiped here, the check
        // of the first kN pixels below would find 32768 and not the pattern.
        CStarPlate resumed(whole.c_str(), CStarPlate::READWRITEMODE);
        auto frame = PatternFrame(1, kN);
        resumed.Write3D(frame.data());
    }
    const FitsProbe probe(whole);
    ASSERT_EQ(probe.Axes()[2], 2);
    EXPECT_EQ(probe.Pixels<unsigned short>(1, kN), PatternFrame(0, kN));
    EXPECT_EQ(probe.Pixels<unsigned short>(kN + 1, kN), PatternFrame(1, kN));
}

// Frame 0 written whole by other roads than the first Write3D: ReWrite3D of a new cube's frame 0,
// and the first Write3D of a copy of a new cube's header. A reopen keeps it.
TEST(FirstFrame, WrittenByReWrite3DOrInACopyIsKept) {
    // Both roads must clear the mark in the header. If one left it, the next read-write open would
    // take a good frame for a torn one and zero it.
    TempDir dir;
    constexpr int kSide = 32;
    constexpr std::size_t kN = kSide * kSide;
    const auto frame = PatternFrame(4, kN);
    const std::string fresh = dir.File("fresh.fits");
    const std::string rewritten = dir.File("rewritten.fits");
    const std::string copied = dir.File("copied.fits");
    {
        CStarPlate source(fresh.c_str(), kSide, kSide, CStarPlate::BPP16, true);
        CStarPlate plate(rewritten.c_str(), kSide, kSide, CStarPlate::BPP16, true);
        auto pixels = frame;
        plate.ReWrite3D(pixels.data(), 0);
        // The copy takes over the header of a cube whose frame is still unwritten, and with it the
        // state that its own first Write3D fills frame 0. source itself is never written.
        CStarPlate copy(source, copied.c_str());
        copy.Write3D(pixels.data());
    }
    for (const std::string& path : {rewritten, copied}) {
        SCOPED_TRACE(path);
        // Opening is the whole point of this line: a read-write open is what resets an unwritten
        // frame. The object is gone before the probe looks.
        EXPECT_EQ(Axis3Comment(path), "length of data axis 3");
        { CStarPlate resumed(path.c_str(), CStarPlate::READWRITEMODE); }
        const FitsProbe probe(path);
        ASSERT_EQ(probe.Axes()[2], 1);
        EXPECT_EQ(probe.Pixels<unsigned short>(1, kN), frame);
    }
}

// The new image is smaller, has another depth and two axes in place of three, so anything left of
// the old cube would show in the axes.
TEST(Creation, ReplacesTheOldFileAndLeavesNothingBeside) {
    TempDir dir;
    const std::string path = dir.File("night.fits");
    {
        CStarPlate old(path.c_str(), 8, 8, CStarPlate::BPP16, true);
        auto frame = PatternFrame(0, 64);
        old.Write3D(frame.data());
        old.Write3D(frame.data());
    }
    {
        CStarPlate image(path.c_str(), 4, 6, CStarPlate::BPP32);
        // A plain image has no third axis, which the probe gives as 0. It reads while image is
        // still open, so the new file must already stand under the name.
        EXPECT_EQ(FitsProbe(path).Axes(), (std::array<long, 3>{6, 4, 0}));
    }
    CStarPlate source(path.c_str(), CStarPlate::READMODE);
    CStarPlate copy(source, dir.File("copy.fits").c_str());
    EXPECT_EQ(copy.GetBpp(), 32);
    // Source and copy are still open here, so a temporary file would have to be gone before the
    // objects are.
    EXPECT_TRUE(HiddenEntries(dir.Path()).empty());
}

TEST(HeaderGrowth, KeepsFramesAndKeywordsAndEveryObjectFollows) {
    TempDir dir;
    const std::string path = dir.File("grow.fits");
    constexpr int kSide = 40;
    CStarPlate plate(path.c_str(), kSide, kSide, CStarPlate::BPP16, true);
    // Begins on a file of its own, so the assignment below has to move it to another file and
    // another frame size.
    CStarPlate shared(dir.File("other.fits").c_str(), 4, 4, CStarPlate::BPP16, true);
    for (long k = 0; k < 3; ++k) {
        auto frame = PatternFrame(k, kSide * kSide);
        plate.Write3D(frame.data());
    }
    // The counters are copied with the file: shared appends where plate would.
    shared = plate;
    // Far past the created reserve: the header grows more than once.
    constexpr long kKeys = 400;
    // 400 cards of 80 bytes are 32000 bytes, more than eleven header records, so the pixels behind
    // the header must move several times.
    for (long k = 0; k < kKeys; ++k) {
        const std::string key = "KEY" + std::to_string(k);
        int value = static_cast<int>(k);
        plate.WriteKeyword(key.c_str(), &value, CStarPlate::FITS_INTEGER_KEY, nullptr);
    }
    // shared did not take part in the keyword writes. Its frame lands right only if it knows where
    // the data starts now and that three frames are there.
    auto frame = PatternFrame(3, kSide * kSide);
    shared.Write3D(frame.data());
    EXPECT_EQ(shared.GetFilename(), path);
    // plate has to see the frame that the other object appended, or its own next Write3D would
    // overwrite it.
    EXPECT_EQ(plate.GetNumberOfFrames(), 4);

    FitsProbe probe(path);
    EXPECT_EQ(probe.Axes(), (std::array<long, 3>{kSide, kSide, 4}));
    // Pixels count from 1, so frame 1 begins at 1 * 1600 + 1 = 1601. Earlier frames are compared
    // too, because growing the header is what could displace them.
    for (long k = 0; k < 4; ++k) {
        EXPECT_EQ(probe.Pixels<unsigned short>(k * kSide * kSide + 1, kSide * kSide),
                  PatternFrame(k, kSide * kSide))
            << "frame " << k;
    }
    // A sample of eleven, from KEY0 to KEY370, spread over the records that were added.
    for (long k = 0; k < kKeys; k += 37) {
        EXPECT_EQ(probe.KeywordLong("KEY" + std::to_string(k)), k);
    }
    EXPECT_FITS_VALID(path);
    EXPECT_TRUE(HiddenEntries(dir.Path()).empty());
}

// Two names for one file, one growing its header and the other appending a frame afterwards.
TEST(HeaderGrowth, ObjectsOfOneFileStayOnIt) {
    TempDir dir;
    const std::string path = dir.File("twice.fits");
    {
        CStarPlate plate(path.c_str(), 8, 8, CStarPlate::BPP16, true);
        auto frame = PatternFrame(0, 64);
        plate.Write3D(frame.data());
    }
    // CFITSIO would share one open file between two writers of one name: the second is refused,
    // and objects that share the file do so by assignment, which growth must not part.
    CStarPlate keys(path.c_str(), CStarPlate::READWRITEMODE);
    EXPECT_THROW(CStarPlate(path.c_str(), CStarPlate::READWRITEMODE), std::runtime_error);
    // A reader beside the writer is allowed. The assignment then turns it into a second handle on
    // the writer, after which it may append.
    CStarPlate frames(path.c_str(), CStarPlate::READMODE);
    frames = keys;
    // 200 cards take 16000 bytes, enough to move the data while frames merely looks on.
    for (long k = 0; k < 200; ++k) {
        const std::string key = "KEY" + std::to_string(k);
        int value = static_cast<int>(k);
        keys.WriteKeyword(key.c_str(), &value, CStarPlate::FITS_INTEGER_KEY, nullptr);
    }
    auto frame = PatternFrame(1, 64);
    frames.Write3D(frame.data());
    FitsProbe probe(path);
    EXPECT_EQ(probe.Axes()[2], 2);
    // Pixel 65 is the first of the second 8 x 8 frame. A frame written at the old data start would
    // not be found there.
    EXPECT_EQ(probe.Pixels<unsigned short>(65, 64), frame);
    EXPECT_EQ(probe.KeywordLong("KEY199"), 199);
    EXPECT_FITS_VALID(path);
}

#if !defined(_WIN32)

// The size limit stands in for a full disk. It holds for the whole process, so the work is done in
// a child, which reports through fd what happened, and the parent then examines the file.
TEST(HeaderGrowth, OnAFullDiskThrowsAndLeavesTheFileAsItWas) {
    TempDir dir;
    const std::string path = dir.File("full.fits");
    {
        CStarPlate plate(path.c_str(), 64, 64, CStarPlate::BPP16, true);
        auto frame = PatternFrame(0, 64 * 64);
        plate.Write3D(frame.data());
    }
    // Taken after the close, so its length is the file's final size and can serve both as the
    // limit's base and for the comparison at the end.
    const std::string before = test::FileBytes(path);
    const test::ChildEnd end = test::RunChild([&](int fd) {
        // Held from a static: the child ends without the close, which a leak checker is not
        // to count as a leak.
        static CStarPlate* plate = nullptr;
        plate = new CStarPlate(path.c_str(), CStarPlate::READWRITEMODE);
        // Room for the file as it is, not for a copy with a larger header.
        if (!test::LimitFileSize(before.size() + 2880)) {
            return 4;
        }
        std::string report;
        // Stops at the first failure and reports the key's number in front of the message. If no
        // write failed the report would be empty and the check for the message would fail.
        for (long k = 0; k < 150 && report.empty(); ++k) {
            const std::string key = "KEY" + std::to_string(k);
            int value = static_cast<int>(k);
            try {
                plate->WriteKeyword(key.c_str(), &value, CStarPlate::FITS_INTEGER_KEY, nullptr);
            } catch (const std::runtime_error& e) {
                report = std::to_string(k) + " " + e.what();
            }
        }
        test::WriteAll(fd, report);
        return 0;
    });
    ASSERT_TRUE(end.exited) << end.report;
    std::istringstream report(end.report);
    long failedAt = 0;
    // Reads the number in front of the message; the text after it is left for the check below.
    report >> failedAt;
    EXPECT_THAT(end.report,
                testing::HasSubstr(Tagged("WriteKeyword", "error writing to FITS file")));
    // Every keyword before the failure is in the header's reserve, in place; the pixels and
    // the size are as they were.
    EXPECT_EQ(test::FileBytes(path).size(), before.size());
    FitsProbe probe(path);
    EXPECT_EQ(probe.Pixels<unsigned short>(1, 64 * 64), PatternFrame(0, 64 * 64));
    // The key just before the failed one was accepted, so it must be readable: a failed growth may
    // not take back what was written earlier.
    EXPECT_EQ(probe.KeywordLong("KEY" + std::to_string(failedAt - 1)), failedAt - 1);
    EXPECT_FITS_VALID(path);
    EXPECT_TRUE(HiddenEntries(dir.Path()).empty());
}

// Like the header test, but the object is used again after the failure, which shows that its own
// state went back along with the file's.
TEST(Resize, OnAFullDiskLeavesFileAndObjectAsTheyWere) {
    TempDir dir;
    const std::string path = dir.File("image.fits");
    {
        CStarPlate plate(path.c_str(), 64, 64, CStarPlate::BPP16);
        auto pixels = PatternFrame(0, 64 * 64);
        plate.Write(pixels.data());
    }
    const std::string before = test::FileBytes(path);
    const test::ChildEnd end = test::RunChild([&](int fd) {
        // Held from a static: the child ends without the close, which a leak checker is not
        // to count as a leak.
        static CStarPlate* plate = nullptr;
        plate = new CStarPlate(path.c_str(), CStarPlate::READWRITEMODE);
        if (!test::LimitFileSize(before.size() + 2880)) {
            return 4;
        }
        std::string report;
        try {
            // 128 x 128 pixels of 2 bytes need 32768 bytes where the old image had 8192, far more
            // than the one record the limit leaves.
            plate->Resize(128, 128);
            report = "resized";
        } catch (const std::runtime_error& e) {
            report = e.what();
        }
        // Space comes back: the same object resizes.
        if (!test::LimitFileSize(RLIM_INFINITY)) {
            return 4;
        }
        // If the failed call had left the object with the new size or a closed file, this would
        // throw and its message would be added to the report.
        try {
            plate->Resize(32, 32);
        } catch (const std::runtime_error& e) {
            report += std::string(" then ") + e.what();
        }
        test::WriteAll(fd, report);
        return 0;
    });
    ASSERT_TRUE(end.exited) << end.report;
    // The comparison is exact, so it proves two things: the first Resize failed with this text,
    // and the second added nothing.
    EXPECT_EQ(end.report, Tagged("Resize", "error writing to FITS file"));
    FitsProbe probe(path);
    EXPECT_EQ(probe.Axes(), (std::array<long, 3>{32, 32, 0}));
    const auto pixels = PatternFrame(0, 64 * 64);
    // Resize keeps pixels in the order they lie in the file, not by their row and column. The 1024
    // values of the small image are the first 16 rows of the old 64-column one.
    EXPECT_EQ(probe.Pixels<unsigned short>(1, 32 * 32),
              std::vector<unsigned short>(pixels.begin(), pixels.begin() + 32 * 32));
    EXPECT_FITS_VALID(path);
    EXPECT_TRUE(HiddenEntries(dir.Path()).empty());
}

// Opening a FIFO for reading blocks until a writer comes, so the kind of file has to be found out
// before it is opened; otherwise this test would hang and not fail.
TEST(Opening, RefusesFifosAndDevicesWithoutWaiting) {
    TempDir dir;
    const std::string fifo = dir.File("pipe.fits");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string device = dir.File("null.fits");
    // Device 1, 3 is the null device on Linux: it opens at once and reads as empty, so it checks
    // the kind of file where waiting plays no part.
    ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    const std::string link = dir.File("link.fits");
    // The link shows that its target is judged, while the message names the path as the caller
    // gave it.
    std::filesystem::create_symlink(fifo, link);
    for (const std::string& path : {fifo, device, link}) {
        for (int mode : {CStarPlate::READMODE, CStarPlate::READWRITEMODE}) {
            const std::string root = path == link ? link : path;
            EXPECT_THAT([&] { CStarPlate plate(path.c_str(), mode); },
                        ThrowsMessage<std::runtime_error>(StrEq(Tagged(
                            "CStarPlate", "Cannot open " + root + ", it is not a regular file"))));
        }
    }
    // The name's file part is what is judged.
    EXPECT_THAT([&] { CStarPlate plate((fifo + "[0]").c_str(), CStarPlate::READMODE); },
                ThrowsMessage<std::runtime_error>(StrEq(
                    Tagged("CStarPlate", "Cannot open " + fifo + ", it is not a regular file"))));
}

#endif

// A section in the name makes CFITSIO build the cut image in memory. Changes to it would be lost
// at the close without an error, so the open itself has to refuse.
TEST(Opening, RefusesReadWriteThroughACopyInMemory) {
    TempDir dir;
    const std::string path = dir.File("cube.fits");
    {
        CStarPlate plate(path.c_str(), 40, 40, CStarPlate::BPP16, true);
        auto frame = PatternFrame(0, 1600);
        plate.Write3D(frame.data());
        plate.Write3D(frame.data());
    }
    const std::string section = path + "[1:32,1:32,1:2]";
    EXPECT_THAT([&] { CStarPlate plate(section.c_str(), CStarPlate::READWRITEMODE); },
                ThrowsMessage<std::runtime_error>(StrEq(Tagged(
                    "CStarPlate", "Cannot open " + section +
                                      " for writing, CFITSIO would write to a copy in memory, "
                                      "not to the file"))));
    // The same name is fine for reading, and the 32 columns are the section's, not the file's 40.
    CStarPlate reader(section.c_str(), CStarPlate::READMODE);
    EXPECT_EQ(reader.GetCols(), 32);
    // An HDU named in the name is the file itself: writes reach it.
    CStarPlate writer((path + "[0]").c_str(), CStarPlate::READWRITEMODE);
    auto frame = PatternFrame(2, 1600);
    writer.Write3D(frame.data());
    // Read from the path without the HDU suffix: two frames from the start and the one just
    // appended.
    EXPECT_EQ(FitsProbe(path).Axes()[2], 3);
}

TEST(Opening, ReadsACompressedFileAgainstItsDecompressedSize) {
    TempDir dir;
    const std::string path = dir.File("cube.fits");
    {
        CStarPlate plate(path.c_str(), 64, 64, CStarPlate::BPP16, true);
        // Frames that compress well, so the .gz is far smaller than the pixels.
        std::vector<unsigned short> flat(64 * 64, 1000);
        for (int k = 0; k < 4; ++k) {
            plate.Write3D(flat.data());
        }
    }
    // -k keeps the original and puts cube.fits.gz beside it. A failure is taken as gzip not being
    // there and skips the test.
    if (std::system(("gzip -k '" + path + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "gzip is not installed";
    }
    CStarPlate plate((path + ".gz").c_str(), CStarPlate::READMODE);
    // The last of four frames of 8192 bytes lies beyond the size of the small .gz on the disk. A
    // check of the frame's place against that size would wrongly refuse it.
    const auto* pFrame = static_cast<const unsigned short*>(plate.Read3D(3));
    EXPECT_EQ(std::vector<unsigned short>(pFrame, pFrame + 64 * 64),
              std::vector<unsigned short>(64 * 64, 1000));
}

#if !defined(_WIN32)

// Three ways in which the unpacked bytes can disagree with the headers: more than they declare, no
// header at all, and a stream that breaks off. One intact file is opened last to show that the
// check does not refuse good ones.
TEST(Opening, RefusesACompressedFileThatIsNotTheHdusItsHeadersDeclare) {
    if (std::system("command -v gzip >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "gzip is not installed";
    }
    TempDir dir;
    const std::string image = dir.File("image.fits");
    {
        CStarPlate plate(image.c_str(), 16, 16, CStarPlate::BPP16);
        auto pixels = PatternFrame(0, 256);
        plate.Write(pixels.data());
    }
    const std::string bytes = test::FileBytes(image);
    // Writes the content under the name, lets gzip replace it with its packed form and returns the
    // new name. -f keeps gzip from asking before it overwrites.
    const auto gzipped = [&](const std::string& name, const std::string& content) {
        const std::string path = dir.File(name);
        FILE* pFile = std::fopen(path.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), pFile);
        std::fclose(pFile);
        EXPECT_EQ(std::system(("gzip -f '" + path + "'").c_str()), 0);
        return path + ".gz";
    };
    // A bomb: a small image, then 16 MB of zeros that no header declares.
    const std::string bomb = gzipped("bomb.fits", bytes + std::string(16 << 20, '\0'));
    // One megabyte of zeros unpacks without error but has no header, so the FITS structure and not
    // the gzip stream must give it away.
    const std::string notFits = gzipped("zeros.fits", std::string(1 << 20, '\0'));
    const std::string whole = gzipped("whole.fits", bytes);
    const std::string cut = dir.File("cut.fits.gz");
    const std::string packed = test::FileBytes(whole);
    {
        FILE* pFile = std::fopen(cut.c_str(), "wb");
        // Half of the packed bytes: here the gzip stream itself ends too soon.
        std::fwrite(packed.data(), 1, packed.size() / 2, pFile);
        std::fclose(pFile);
    }
    for (const std::string& path : {bomb, notFits, cut}) {
        EXPECT_THAT([&] { CStarPlate plate(path.c_str(), CStarPlate::READMODE); },
                    ThrowsMessage<std::runtime_error>(StrEq(Tagged(
                        "CStarPlate", "Cannot open " + path +
                                          ", its decompressed data are not the HDUs that its "
                                          "headers declare"))));
    }
    // Built from the same bytes as the cut and the padded file, so the refusals above are due to
    // what was done to them.
    CStarPlate plate(whole.c_str(), CStarPlate::READMODE);
    const auto* pPixels = static_cast<const unsigned short*>(plate.Read());
    EXPECT_EQ(std::vector<unsigned short>(pPixels, pPixels + 256), PatternFrame(0, 256));
}

#endif

// Appending makes the data longer, which would run over whatever follows the cube. The second part
// is a compressed image, where the frames are not plain pixels at the end of the file at all.
TEST(Write3D, RefusesAnHduThatIsNotTheLastOrIsCompressed) {
    TempDir dir;
    const std::string path = dir.File("two.fits");
    {
        CStarPlate plate(path.c_str(), 8, 8, CStarPlate::BPP16, true);
        auto frame = PatternFrame(0, 64);
        plate.Write3D(frame.data());
    }
    {
        // A table after the cube, as astropy writes one.
        FitsProbe probe(path, READWRITE);
        int status = 0;
        char* ttype[] = {const_cast<char*>("N")};
        char* tform[] = {const_cast<char*>("1J")};
        // Adds an empty table of one integer column as a new last HDU. The probe's scope ends
        // before the cube is opened again, so the table is in the file by then.
        ffcrtb(probe.Handle(), BINARY_TBL, 0, 1, ttype, tform, nullptr, "T", &status);
        ASSERT_EQ(status, 0);
    }
    // The whole file is kept for comparison. It is read again after plate is gone, so a change
    // made by the close would be caught as well.
    const std::string before = test::FileBytes(path);
    {
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        auto frame = PatternFrame(1, 64);
        EXPECT_THAT(
            [&] { plate.Write3D(frame.data()); },
            ThrowsMessage<std::runtime_error>(StrEq(Tagged(
                "Write3D", "Invalid HDU, frames are only appended to the file's last HDU"))));
    }
    EXPECT_EQ(test::FileBytes(path), before) << "the table was touched";

    const std::string packed = dir.File("packed.fits");
    {
        fitsfile* pFits = nullptr;
        int status = 0;
        long axes[3] = {8, 8, 1};
        // The suffix is CFITSIO's own syntax for a new file whose images are stored
        // tile-compressed. Its default tile is one row, here 8 x 1 x 1, while a frame is 8 x 8.
        ffinit(&pFits, (packed + "[compress]").c_str(), &status);
        ffcrim(pFits, USHORT_IMG, 3, axes, &status);
        std::vector<unsigned short> zeros(64, 5);
        ffppr(pFits, TUSHORT, 1, 64, zeros.data(), &status);
        ffclos(pFits, &status);
        ASSERT_EQ(status, 0);
    }
    const std::string packedBefore = test::FileBytes(packed);
    {
        // CFITSIO counts HDUs in a name from 0, so [1] is the first extension, where the
        // compressed image lies behind an empty primary HDU.
        CStarPlate plate((packed + "[1]").c_str(), CStarPlate::READWRITEMODE);
        auto frame = PatternFrame(1, 64);
        EXPECT_THAT(
            [&] { plate.Write3D(frame.data()); },
            ThrowsMessage<std::runtime_error>(StrEq(Tagged(
                "Write3D", "Invalid HDU, frames cannot be appended to a tile-compressed image "
                           "unless each of its tiles is one frame (its tiles are 8 x 1 x 1 "
                           "pixels)"))));
    }
    EXPECT_EQ(test::FileBytes(packed), packedBefore);
}

// What is cut off must not remain in the file: as fill it would break the FITS rule of zeros, and
// after growing it would come back as pixels.
TEST(Resize, ShrinkingLeavesZeroFillAndGrowingShowsNoOldPixels) {
    TempDir dir;
    const std::string path = dir.File("image.fits");
    CStarPlate plate(path.c_str(), 40, 50, CStarPlate::BPP16);
    auto pixels = PatternFrame(0, 40 * 50);
    plate.Write(pixels.data());
    plate.Resize(10, 11);
    const std::string bytes = test::FileBytes(path);
    // 110 pixels of 2 bytes are 220 bytes, so the data is a single record at the end of the file
    // and starts 2880 bytes before it.
    const std::size_t dataStart = bytes.size() - 2880;
    EXPECT_EQ(bytes.size() % 2880, 0U);
    // Looks at the raw bytes, because a reader through CFITSIO would not show the 2660 bytes
    // behind the pixels.
    EXPECT_EQ(bytes.substr(dataStart + 10 * 11 * 2), std::string(2880 - 220, '\0'));
    EXPECT_FITS_VALID(path);
    plate.Resize(40, 50);
    FitsProbe probe(path);
    const auto grown = probe.Pixels<unsigned short>(1, 40 * 50);
    // The 110 pixels that outlived the shrinking are still first in file order. The 1890 behind
    // them are stored zeros, which read as the offset 32768, not as the old pattern.
    EXPECT_EQ(std::vector<unsigned short>(grown.begin(), grown.begin() + 110),
              std::vector<unsigned short>(pixels.begin(), pixels.begin() + 110));
    EXPECT_EQ(std::vector<unsigned short>(grown.begin() + 110, grown.end()),
              std::vector<unsigned short>(40 * 50 - 110, 32768));
}

#if !defined(_WIN32) && defined(VELUM_WRITER)

// The writing client's system calls: name and, for pwrite64, the offset.
std::vector<std::pair<std::string, long long>> SyncCalls(const std::string& args,
                                                         const std::string& folder) {
    // Runs the writer under strace, which logs one call per line to a file, and turns each line
    // into a pair. If the command fails the list is empty.
    const std::string log = folder + "/sync.log";
    const std::string command = "strace -qq -o '" + log +
                                "' -e trace=pwrite64,fdatasync,fsync " VELUM_WRITER " " + args +
                                " >/dev/null 2>&1";
    std::vector<std::pair<std::string, long long>> calls;
    if (std::system(command.c_str()) != 0) {
        return calls;
    }
    FILE* pLog = std::fopen(log.c_str(), "r");
    char line[4096];
    while (pLog != nullptr && std::fgets(line, sizeof line, pLog) != nullptr) {
        const std::string text = line;
        // Lines without a parenthesis are no calls and are passed over.
        const std::size_t paren = text.find('(');
        if (paren == std::string::npos) {
            continue;
        }
        long long offset = -1;
        // Searched from the right, since the written data is quoted in the line and may contain
        // the same characters.
        const std::size_t close = text.rfind(") =");
        if (text.compare(0, paren, "pwrite64") == 0 && close != std::string::npos) {
            // The offset is the last argument: in pwrite64(5, "...", 2880, 8640) = 2880 the last
            // comma before the close is followed by 8640, and atoll stops at the parenthesis.
            // Other calls keep -1.
            offset = std::atoll(text.c_str() + text.rfind(", ", close) + 2);
        }
        calls.emplace_back(text.substr(0, paren), offset);
    }
    if (pLog != nullptr) {
        std::fclose(pLog);
    }
    return calls;
}

// The order matters after a power cut: a count that reached the disk before its pixels would
// promise a frame that is not there. The test turns the writer's calls into words and compares the
// whole sequence.
TEST(AutoSync, PutsPixelsThenTheirCountOnTheDisk) {
    if (const std::string why = test::WhyNoStrace(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // The order is told from our own positioned writes; CFITSIO's stream writes otherwise.
    if (test::OnPublicRoad()) {
        GTEST_SKIP() << "the public road writes the pixels through CFITSIO's stream";
    }
    TempDir dir;
    const std::string path = dir.File("night.fits");
    { CStarPlate plate(path.c_str(), 16, 16, CStarPlate::BPP16, true); }
    // Every frame's pixels are flushed before its count (in the header, before the data's
    // 8640 bytes) is written; every second frame the count is flushed too.
    const auto calls = SyncCalls("autosync '" + path + "' 16 2 6", dir.Path().string());
    std::vector<std::string> order;
    // Where a write goes tells what it is: one that starts before byte 8640 is in the header and
    // so the count, any other is pixels. fsync is taken for the folder, fdatasync for the file.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].first == "fdatasync") {
            order.push_back("sync");
        } else if (calls[i].first == "fsync") {
            order.push_back("folder");
        } else {
            order.push_back(calls[i].second < 8640 ? "count" : "pixels");
        }
    }
    const std::vector<std::string> plain = {"pixels", "sync", "count"};
    const std::vector<std::string> synced = {"pixels", "sync", "count", "sync"};
    std::vector<std::string> want;
    // Six frames give 18 steps, the even ones a further sync each, and the folder comes once,
    // after frame 2: 22 in all. The folder's flush makes the file's name last and is not needed
    // again.
    for (int k = 1; k <= 6; ++k) {
        const auto& step = k % 2 == 0 ? synced : plain;
        want.insert(want.end(), step.begin(), step.end());
        if (k == 2) {
            want.push_back("folder");
        }
    }
    EXPECT_EQ(order, want);
    // After the cube's first frame, as an opened cube is continued.
    EXPECT_EQ(FitsProbe(path).Axes()[2], 7);

    // Off: no flush at all.
    const auto quiet = SyncCalls("autosync '" + path + "' 16 0 2", dir.Path().string());
    // With a setting of 0 the writer may do nothing but write, so any flush in the log fails here.
    for (const auto& call : quiet) {
        EXPECT_EQ(call.first, "pwrite64");
    }
}

#endif

// Two kinds of bad value: negative ones, and an infinite or undefined number of seconds.
TEST(AutoSync, RefusesNegativeOrEndlessSettings) {
    TempDir dir;
    const std::string path = dir.File("night.fits");
    CStarPlate plate(path.c_str(), 4, 4, CStarPlate::BPP16, true);
    const std::string text =
        Tagged("SetAutoSync", "Invalid dFrames or dSeconds, should be 0 or more");
    // 1.0 / 0.0 is infinity, which is not negative, and a NaN compares false with everything, so a
    // test for less than 0 would let both pass.
    for (const auto& setting : std::vector<std::pair<int, double>>{
             {-1, 0.0}, {0, -1.0}, {1, 1.0 / 0.0}, {1, std::nan("")}}) {
        EXPECT_THAT([&] { plate.SetAutoSync(setting.first, setting.second); },
                    ThrowsMessage<std::runtime_error>(StrEq(text)));
    }
    // After four refusals a valid setting is still accepted and the object writes on. The frame is
    // read back while plate is open.
    plate.SetAutoSync(1, 0.5);
    std::vector<unsigned short> frame(16, 3);
    plate.Write3D(frame.data());
    EXPECT_EQ(FitsProbe(path).Pixels<unsigned short>(1, 16), frame);
}

} // namespace
} // namespace velum
