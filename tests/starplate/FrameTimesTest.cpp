// SPDX-License-Identifier: MIT
// Frame times: each appended frame's start and exposure in a table before the cube, read back
// through the class, raw CFITSIO, fitsverify and astropy.
#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/Pattern.h"
#include "support/Road.h"
#include "support/TempDir.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace {

using velum::CStarPlate;
using velum::test::ExpectError;
using velum::test::FileBytes;
using velum::test::FitsProbe;
using velum::test::FitsVerify;
using velum::test::PatternFrame;
using velum::test::Tagged;
using velum::test::TempDir;

// Appends small frames with a start and an exposure to cubes and checks what comes back from the
// class, from raw CFITSIO and, where they are installed, from fitsverify and astropy. The times
// are functions of the frame's index, so writer and checker compute them separately and nothing
// written has to be remembered. WriteTimedFrames appends a range of indices, and ExpectTimes
// compares a whole list, whether it came from GetFrameTimes or from RawTimes, which reads the
// table without the class. Several tests give the table little room and then write past it, to
// check that growth keeps the earlier times.
constexpr int kSide = 8;
constexpr std::size_t kPixels = static_cast<std::size_t>(kSide) * kSide;
// A night in 2026, in Unix seconds, with microseconds that must survive.
constexpr double kNight = 1798675200.0 + 3600.0 + 0.123456;

// The step exceeds ten seconds by a microsecond, so frame 5 starts 50.000005 s after frame 0, and
// a reader that rounds to coarser steps misses the tolerance in ExpectTimes.
double StartOf(long k) {
    return kNight + 10.000001 * static_cast<double>(k);
}
// Gives 9.5, 9.75 and 10.0 in turn. Quarters are exact in binary, which is why ExpectTimes can
// compare exposures for equality.
double ExposureOf(long k) {
    return 9.5 + 0.25 * static_cast<double>(k % 3);
}

// Covers from up to but not including to. Write3D appends, so from must equal the number of timed
// frames already written, or the times would not match their indices.
void WriteTimedFrames(CStarPlate& plate, long from, long to) {
    for (long k = from; k < to; ++k) {
        const auto frame = PatternFrame(k, kPixels);
        plate.Write3D(frame.data(), StartOf(k), ExposureOf(k));
    }
}

void ExpectTimes(const std::vector<CStarPlate::FrameTime>& times, long n) {
    // Stops this function when the count is wrong, before the loop could index past the end.
    ASSERT_EQ(static_cast<long>(times.size()), n);
    for (long k = 0; k < n; ++k) {
        // Near 1.8e9 neighbouring doubles lie about 2.4e-7 apart, so a start that passes through
        // another reference may be off by a few steps; a microsecond allows for that.
        EXPECT_NEAR(times[k].dStart, StartOf(k), 1e-6) << "frame " << k;
        EXPECT_EQ(times[k].dExposure, ExposureOf(k)) << "frame " << k;
    }
}

// The table's rows as raw CFITSIO reads them, in Unix seconds, and its count.
std::vector<CStarPlate::FrameTime> RawTimes(const std::string& path) {
    FitsProbe probe(path);
    int status = 0;
    // Finds the table by its name; a version of 0 accepts any EXTVER.
    ffmnhd(probe.Handle(), BINARY_TBL, const_cast<char*>("FRAMETIMES"), 0, &status);
    long rows = 0;
    double mjdref = 0;
    char szSys[FLEN_VALUE] = {0};
    ffgnrw(probe.Handle(), &rows, &status);
    ffgkyd(probe.Handle(), "MJDREF", &mjdref, nullptr, &status);
    ffgkys(probe.Handle(), "TIMESYS", szSys, nullptr, &status);
    EXPECT_STREQ(szSys, "UTC");
    std::vector<double> time(static_cast<std::size_t>(rows));
    std::vector<double> exposure(time.size());
    if (rows > 0) {
        // Column 1 holds the starts and column 2 the exposures. The 0 for the null value switches
        // off CFITSIO's replacement of undefined values.
        ffgcvd(probe.Handle(), 1, 1, 1, rows, 0, time.data(), nullptr, &status);
        ffgcvd(probe.Handle(), 2, 1, 1, rows, 0, exposure.data(), nullptr, &status);
    }
    EXPECT_EQ(status, 0);
    std::vector<CStarPlate::FrameTime> out;
    for (long k = 0; k < rows; ++k) {
        // The column counts seconds from MJDREF, and 40587 is the Modified Julian Date of
        // 1970-01-01. An MJDREF of 61405 would add 20818 days, or 1798675200 s.
        out.push_back({time[k] + (mjdref - 40587.0) * 86400.0, exposure[k]});
    }
    return out;
}

void ExpectVerified(const std::string& path) {
    const auto verify = FitsVerify(path);
    if (verify.available) {
        EXPECT_TRUE(verify.ok) << verify.output;
        // A warning fails the test as well, even when the file as a whole is accepted.
        EXPECT_EQ(verify.output.find("Warning"), std::string::npos) << verify.output;
    }
}

// astropy reads TIME as Time objects and the cube's frames; empty, or what failed.
std::string AstropyCheck(const std::string& path, long frames) {
    // Without python3 or astropy the result is empty, the same as for a passed check, so the test
    // goes on.
    if (std::system("/usr/bin/python3 -c 'import astropy' >/dev/null 2>&1") != 0) {
        return std::string();
    }
    // The script is handed to the shell inside double quotes, so it must contain no double quote,
    // dollar sign or backquote; its Python strings use single quotes for that reason.
    const std::string script = "import warnings, sys\n"
                               "warnings.simplefilter('ignore')\n"
                               "from astropy.table import Table\n"
                               "from astropy.time import Time\n"
                               "from astropy.io import fits\n"
                               "p, n, t0 = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])\n"
                               "t = Table.read(p, hdu='FRAMETIMES', astropy_native=True)\n"
                               "assert isinstance(t['TIME'], Time), type(t['TIME'])\n"
                               "assert len(t) == n, len(t)\n"
                               "d = (t['TIME'][0] - Time(t0, format='unix', scale='utc')).sec\n"
                               "assert abs(d) < 2e-6, d\n"
                               "with fits.open(p) as h:\n"
                               "    assert h[2].data.shape == (n, 8, 8), h[2].data.shape\n";
    char szStart[64];
    std::snprintf(szStart, sizeof szStart, "%.6f", kNight);
    // Error output joins the normal output, and the echo adds the exit code as a last line, so
    // both the verdict and the traceback arrive through one pipe.
    std::FILE* pPipe = popen(("/usr/bin/python3 -c \"" + script + "\" '" + path + "' " +
                              std::to_string(frames) + " " + szStart + " 2>&1; echo rc=$?")
                                 .c_str(),
                             "r");
    std::string out;
    char chunk[256];
    while (pPipe != nullptr && std::fgets(chunk, sizeof chunk, pPipe) != nullptr) {
        out += chunk;
    }
    if (pPipe != nullptr) {
        pclose(pPipe);
    }
    // Success is recognised by the echoed exit code; otherwise the whole output becomes the
    // failure message.
    return out.find("rc=0") != std::string::npos ? std::string() : out;
}

TEST(FrameTimes, EachFrameKeepsItsTimeForEveryReader) {
    TempDir dir;
    const std::string path = dir.File("night.fits");
    {
        CStarPlate plate(path.c_str(), kSide, kSide, CStarPlate::BPP16, true,
                         CStarPlate::FRAME_TIMES);
        WriteTimedFrames(plate, 0, 5);
        ExpectTimes(plate.GetFrameTimes(), 5);
    }
    ExpectTimes(RawTimes(path), 5);
    {
        FitsProbe probe(path);
        int hdus = 0;
        int status = 0;
        ffthdu(probe.Handle(), &hdus, &status);
        // The primary HDU, the table of times and the cube, in that order.
        EXPECT_EQ(hdus, 3);
        ffmahd(probe.Handle(), 3, nullptr, &status);
        EXPECT_EQ(probe.Axes()[2], 5);
        for (long k = 0; k < 5; ++k) {
            // CFITSIO counts pixels from 1 through the whole cube, so with 64 pixels a frame,
            // frame 2 starts at pixel 129.
            EXPECT_EQ(probe.Pixels<unsigned short>(k * kPixels + 1, kPixels),
                      PatternFrame(k, kPixels));
        }
    }
    ExpectVerified(path);
    EXPECT_EQ(AstropyCheck(path, 5), "");

    // An open for writing that writes nothing changes no byte of it.
    const std::string written = FileBytes(path);
    { CStarPlate untouched(path.c_str(), CStarPlate::READWRITEMODE); }
    // Compared inside EXPECT_TRUE so that a failure does not print the whole file.
    EXPECT_TRUE(FileBytes(path) == written);

    // Opened by its plain name: the cube, its frames and times; appending goes on.
    CStarPlate reopened(path.c_str(), CStarPlate::READWRITEMODE);
    EXPECT_EQ(reopened.GetNAxis(), 3);
    EXPECT_EQ(reopened.GetNumberOfFrames(), 5);
    ExpectTimes(reopened.GetFrameTimes(), 5);
    WriteTimedFrames(reopened, 5, 7);
    ExpectTimes(reopened.GetFrameTimes(), 7);
    EXPECT_EQ(static_cast<unsigned short*>(reopened.Read3D(6))[0], PatternFrame(6, kPixels)[0]);
    reopened.ReOpen();
    // After the reopening, the counts and times must come from the file and still include the two
    // frames just appended.
    EXPECT_EQ(reopened.GetNumberOfFrames(), 7);
    ExpectTimes(reopened.GetFrameTimes(), 7);
    // A copy takes the cube's header alone, as a cube of its own, without times.
    const std::string copy = dir.File("copy.fits");
    CStarPlate copied(reopened, copy.c_str());
    EXPECT_EQ(copied.GetNAxis(), 3);
    EXPECT_EQ(FitsProbe(copy).Naxis(), 3);
}

TEST(FrameTimes, RoomThatRunsOutIsMadeAgainWithEveryFrameAndTimeKept) {
    TempDir dir;
    const std::string path = dir.File("night.fits");
    // Room for two times against 300 frames, so the table has to grow while the cube behind it
    // keeps all its frames.
    CStarPlate plate(path.c_str(), kSide, kSide, CStarPlate::BPP32, true, 2);
    // The cube's sums stay true through every rebuild of the table's room.
    plate.SetChecksums(true);
    for (long k = 0; k < 300; ++k) {
        // Frame k is filled with one value, k * 1000 + 7, so frame 299 holds 299007 and a
        // misplaced frame is recognised from any of its pixels.
        std::vector<unsigned int> frame(kPixels, static_cast<unsigned int>(k * 1000 + 7));
        plate.Write3D(frame.data(), StartOf(k), ExposureOf(k));
    }
    ExpectTimes(plate.GetFrameTimes(), 300);
    // The plate stays open, so its writes must be brought to the file before raw CFITSIO reads it.
    plate.Sync();
    ExpectTimes(RawTimes(path), 300);
    // Frames 1 and 2 lie on either side of the first room's end; the others sample the start, the
    // middle and the end.
    for (long k : {0L, 1L, 2L, 150L, 299L}) {
        EXPECT_EQ(static_cast<unsigned int*>(plate.Read3D(static_cast<int>(k)))[kPixels - 1],
                  static_cast<unsigned int>(k * 1000 + 7));
    }
    EXPECT_TRUE(plate.VerifyChecksums());
    ExpectVerified(path);
}

// A client's own CFITSIO open of the name shares the object's handle (CFITSIO reuses an open
// file): the room grows in place then, where CFITSIO's buffers may still hold the table's rows
// and count as they were before our own writes went past them.
TEST(FrameTimes, RoomGrownInPlaceWhereTheClientsOwnOpenSharesTheHandleKeepsEveryTime) {
    if (velum::test::OnPublicRoad()) {
        GTEST_SKIP() << "only CFITSIO's internals tell that a handle is shared";
    }
    TempDir dir;
    const std::string path = dir.File("night.fits");
    // The handle is shared once with the object that created the file and once with one that
    // opened it later.
    for (const bool bOpened : {false, true}) {
        SCOPED_TRACE(bOpened ? "opened" : "created");
        std::filesystem::remove(path);
        auto plate =
            std::make_unique<CStarPlate>(path.c_str(), kSide, kSide, CStarPlate::BPP16, true, 3);
        // Two of the three places are used here, so the seven frames appended below run out of
        // room after the first.
        WriteTimedFrames(*plate, 0, 2);
        if (bOpened) {
            plate.reset();
            plate = std::make_unique<CStarPlate>(path.c_str(), CStarPlate::READWRITEMODE);
        }
        fitsfile* pShared = nullptr;
        int status = 0;
        ASSERT_EQ(ffopen(&pShared, path.c_str(), READWRITE, &status), 0);
        WriteTimedFrames(*plate, 2, 9);
        ExpectTimes(plate->GetFrameTimes(), 9);
        // The plate goes first and the client's handle second; the file is read again after both
        // are closed.
        plate.reset();
        ffclos(pShared, &status);
        EXPECT_EQ(status, 0);
        ExpectTimes(RawTimes(path), 9);
        // The suffix counts extensions from the empty primary as 0, so [2] is the cube, behind the
        // table.
        FitsProbe probe(path + "[2]");
        for (long k = 0; k < 9; ++k) {
            EXPECT_EQ(probe.Pixels<unsigned short>(k * kPixels + 1, kPixels),
                      PatternFrame(k, kPixels))
                << "frame " << k;
        }
        ExpectVerified(path);
    }
}

TEST(FrameTimes, FrameWithoutATimeKeepsAnUnknownOne) {
    TempDir dir;
    const std::string path = dir.File("night.fits");
    CStarPlate plate(path.c_str(), kSide, kSide, CStarPlate::BPP16, true, 4);
    WriteTimedFrames(plate, 0, 1);
    const auto frame = PatternFrame(1, kPixels);
    plate.Write3D(frame.data());
    const auto times = plate.GetFrameTimes();
    ASSERT_EQ(times.size(), 2U);
    // An unknown time is NaN, which equals nothing, itself included, so it needs isnan rather than
    // a comparison. The frame still has its entry, and the list stays as long as the cube.
    EXPECT_TRUE(std::isnan(times[1].dStart));
    EXPECT_TRUE(std::isnan(times[1].dExposure));
}

TEST(FrameTimes, RefusalsComeBeforeAnythingIsWritten) {
    TempDir dir;
    const std::string path = dir.File("plain.fits");
    ExpectError([&] { CStarPlate plate(path.c_str(), kSide, kSide, CStarPlate::BPP16, false, 10); },
                Tagged("CStarPlate", "Frame times are kept for a cube only ( b3D )"));
    ExpectError([&] { CStarPlate plate(path.c_str(), kSide, kSide, CStarPlate::BPP16, true, -1); },
                Tagged("CStarPlate", "Invalid dFrameTimes, should be 0 or more"));
    // Neither refused constructor may have created the file.
    EXPECT_FALSE(std::filesystem::exists(path));
    // A room of 0 is accepted and gives a cube without a table of times.
    CStarPlate plate(path.c_str(), kSide, kSide, CStarPlate::BPP16, true, 0);
    const std::string before = FileBytes(path);
    const auto frame = PatternFrame(0, kPixels);
    const std::string kNone = "This file keeps no frame times: create it with dFrameTimes";
    ExpectError([&] { plate.Write3D(frame.data(), kNight, 1.0); }, Tagged("Write3D", kNone));
    ExpectError([&] { plate.GetFrameTimes(); }, Tagged("GetFrameTimes", kNone));
    EXPECT_EQ(FileBytes(path), before);
    // The new cube already counts one frame before any is written, so 1 means that the refused
    // write added none.
    EXPECT_EQ(plate.GetNumberOfFrames(), 1);
}

TEST(FrameTimes, ReaderSeesATimeForEachFrameItShowsAndTakesInNewOnesWithRefresh) {
    TempDir dir;
    const std::string path = dir.File("night.fits");
    CStarPlate writer(path.c_str(), kSide, kSide, CStarPlate::BPP16, true, 3);
    WriteTimedFrames(writer, 0, 2);
    // The reader opens the file while the writer still has it open, and must see the two frames
    // already written.
    CStarPlate reader(path.c_str(), CStarPlate::READMODE);
    ExpectTimes(reader.GetFrameTimes(), 2);
    const auto frame = PatternFrame(9, kPixels);
    ExpectError([&] { reader.Write3D(frame.data(), kNight, 1.0); },
                Tagged("Write3D", "cannot write to readonly file"));
    // Past the room: the file is rebuilt beside itself and renamed over the reader's.
    WriteTimedFrames(writer, 2, 6);
    // The reader still holds the file it opened, so it goes on showing two frames with two times
    // until it refreshes.
    ExpectTimes(reader.GetFrameTimes(), 2);
    EXPECT_EQ(reader.Refresh(), 6);
    ExpectTimes(reader.GetFrameTimes(), 6);
    EXPECT_EQ(static_cast<unsigned short*>(reader.Read3D(5))[3], PatternFrame(5, kPixels)[3]);
}

} // namespace
