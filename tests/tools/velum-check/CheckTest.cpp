// SPDX-License-Identifier: MIT
// velum-check on files made by CStarPlate and by plain CFITSIO, sound and as a killed writer
// leaves them: the report and its exit status, the bytes that a report never touches, and the
// repair, checked with fitsverify and raw CFITSIO.
#include "Check.h"

#include "support/FitsProbe.h"
#include "support/Frames.h"
#include "support/TempDir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <velum/CStarPlate.h>

#if !defined(_WIN32)
#include "support/Child.h"

#include <csignal>
#include <sys/wait.h>
#endif

namespace velum {
namespace {

using test::FileBytes;
using test::FitsProbe;
using test::Frame;
using test::TempDir;

// Frames of 4000 bytes: two of them leave 640 bytes of fill in their last record.
constexpr int kRows = 40;
constexpr int kCols = 50;
// 40 x 50 = 2000 pixels of two bytes, which gives the 4000 bytes that the uncounted sizes and file
// offsets below are built on.
constexpr std::size_t kN = static_cast<std::size_t>(kRows) * kCols;
// Two frames are 8000 bytes and three 2880-byte records hold 8640, so 640 remain. The value fits
// only a cube with two counted frames; three frames would leave 2400.
constexpr LONGLONG kFill = 640;

// What one in-process run of the checker gave back. The code starts at -1, which is none of the
// statuses 0, 1 and 2 that the program exits with.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// Calls the checker's entry point directly with string streams, so a test sees the status and both
// outputs apart from each other. The arguments do not include a program name: an empty list means
// that no file was named.
Outcome Check(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    const int code = check::Run(args, out, err);
    return {code, out.str(), err.str()};
}

// The plate is destroyed on return, which closes the file, so callers may measure, cut or patch it
// at once.
void MakeCube(const std::string& path, long frames, bool bSums) {
    CStarPlate plate(path.c_str(), kRows, kCols, CStarPlate::BPP16, true);
    if (bSums) {
        // Switched on before the first Write3D, so that all the frames are written with sums in
        // force.
        plate.SetChecksums(true);
    }
    for (long k = 0; k < frames; ++k) {
        const auto frame = Frame(k, kN);
        plate.Write3D(frame.data());
    }
}

/// What a writer killed between a frame's pixels and its count leaves: the first `bytes` bytes
/// of frame k, stored as CFITSIO stores them, right after the pixels of the counted frames.
void AppendUncounted(const std::string& path, long k, std::size_t bytes) {
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    long counted = 0;
    {
        // The probe lives in its own block so that CFITSIO has let go of the file before the
        // stream below writes to it.
        FitsProbe probe(path);
        int status = 0;
        ASSERT_EQ(ffghadll(probe.Handle(), &headStart, &dataStart, &dataEnd, &status), 0);
        counted = probe.Axes()[2];
    }
    std::string stored;
    for (const unsigned short v : Frame(k, kN)) {
        // Flipping the top bit equals subtracting 32768 modulo 65536: a pixel of 1 becomes 0x8001,
        // stored as the bytes 80 01.
        const auto u = static_cast<unsigned short>(v ^ 0x8000U); // BZERO 32768, big-endian
        stored += static_cast<char>(u >> 8);
        stored += static_cast<char>(u & 0xff);
    }
    // Cuts or lengthens the 4000 stored bytes to the size asked for: 500 keeps the first 250
    // pixels, 8017 adds 4017 bytes of 0x33. The padding is not zero, so it cannot pass for fill.
    stored.resize(bytes, '\x33');
    // Opening for both reading and writing keeps the existing contents; an output-only stream
    // would empty the file.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // With two counted frames this is dataStart + 8000, the first byte of fill. The first 640
    // bytes written replace the fill and the rest make the file longer. The header is not touched,
    // so its count stays behind.
    file.seekp(static_cast<std::streamoff>(dataStart + counted * static_cast<LONGLONG>(kN) * 2));
    file.write(stored.data(), static_cast<std::streamsize>(stored.size()));
    // A fatal failure only leaves this helper, not the test that called it, which is why callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(file.good());
}

/// Raw CFITSIO reads the cube's count and every frame it counts; checksums verify where present.
void ExpectCube(const std::string& path, long frames, bool bSums) {
    FitsProbe probe(path);
    // Fatal, because the loop would otherwise ask for frames that the file does not have.
    ASSERT_EQ(probe.Axes()[2], frames);
    for (long k = 0; k < frames; ++k) {
        // CFITSIO numbers pixels from 1 across the whole cube, so frame 0 starts at pixel 1 and
        // frame 1 at pixel 2001.
        EXPECT_EQ(probe.Pixels<unsigned short>(k * static_cast<LONGLONG>(kN) + 1, kN), Frame(k, kN))
            << "frame " << k;
    }
    if (bSums) {
        int dataOk = 0;
        int hduOk = 0;
        int status = 0;
        ASSERT_EQ(ffvcks(probe.Handle(), &dataOk, &hduOk, &status), 0);
        // CFITSIO reports 1 only for a sum that is present and correct, so a file that lost its
        // checksum keywords fails here as well.
        EXPECT_EQ(dataOk, 1);
        EXPECT_EQ(hduOk, 1);
    }
    // A FITS file consists of whole 2880-byte records; a remainder would mean that part of an
    // uncounted frame is still at the end.
    EXPECT_EQ(std::filesystem::file_size(path) % 2880, 0U);
}

// The temporary stream closes at the end of the statement, so the bytes are in the file when this
// returns. Binary mode keeps line ends as given on Windows.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A primary image and a table extension, with plain CFITSIO.
void MakeTableFile(const std::string& path, int tableType) {
    // 7 x 5 pixels of 16 bits are 70 bytes and fill one record after a header of one record, so
    // the table starts at byte 5760, the offset that the AsciiTable case expects.
    test::WriteRawImage(path, 16, {7, 5});
    fitsfile* pFits = nullptr;
    int status = 0;
    ffopen(&pFits, path.c_str(), READWRITE, &status);
    // CFITSIO takes these strings as pointers to non-const char, hence writable arrays in place of
    // literals.
    char ttype0[] = "X";
    char ttype1[] = "NAME";
    char tform0[] = "I6";
    char tform1[] = "A9";
    char bform0[] = "1J";
    char bform1[] = "9A";
    char* ttype[] = {ttype0, ttype1};
    // The two table types spell their column formats differently: I6 and A9 for ASCII, 1J and 9A
    // for binary.
    char* tform[] = {tableType == ASCII_TBL ? tform0 : bform0,
                     tableType == ASCII_TBL ? tform1 : bform1};
    ffcrtb(pFits, tableType, 3, 2, ttype, tform, nullptr, "T", &status);
    int values[] = {1, 22, 333};
    // Fills rows 1 to 3 of the first column; the NAME column is created but not written.
    ffpcl(pFits, TINT, 1, 1, 1, 3, values, &status);
    ffclos(pFits, &status);
    // One check covers the whole sequence: CFITSIO calls that are handed an earlier error leave it
    // in status and do no work of their own.
    ASSERT_EQ(status, 0) << FitsProbe::StatusText(status);
}

// A way to make a sound file and a fragment that its report must contain. The name becomes the
// last part of the test's name, so it must be unique and made of letters, digits or underscores.
struct SoundCase {
    const char* pszName;
    std::function<void(const std::string&)> make;
    const char* pszExpected; // in the report
};

class SoundFile : public testing::TestWithParam<SoundCase> {};

// Reported sound, and a repair that finds nothing to do leaves every byte too.
TEST_P(SoundFile, IsReportedSoundAndKeepsEveryByte) {
    TempDir dir;
    const std::string path = dir.File("sound.fits");
    GetParam().make(path);
    // Taken before the report and compared after the repair, so one comparison covers both runs.
    const std::string bytes = FileBytes(path);
    const Outcome report = Check({path});
    EXPECT_EQ(report.code, check::kSound) << report.out << report.err;
    EXPECT_NE(report.out.find(GetParam().pszExpected), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("\n  result     sound\n"), std::string::npos) << report.out;
    // The word may not appear anywhere in the report, which also catches a fault printed next to a
    // sound result.
    EXPECT_EQ(report.out.find("fault"), std::string::npos) << report.out;
    EXPECT_EQ(report.err, "");
    const Outcome repair = Check({"--repair", path});
    EXPECT_EQ(repair.code, check::kSound) << repair.out << repair.err;
    EXPECT_NE(repair.out.find("nothing to repair"), std::string::npos) << repair.out;
    EXPECT_EQ(FileBytes(path), bytes);
    EXPECT_FITS_VALID(path);
}

// The cases cover cubes with and without sums, a single 32-bit image, floating-point pixels and
// both table types. The expected texts stop at "bytes 0 to " where the end offset does not matter.
INSTANTIATE_TEST_SUITE_P(
    Files, SoundFile,
    testing::Values(
        SoundCase{"Cube", [](const std::string& p) { MakeCube(p, 3, false); },
                  "1 HDU\n  HDU 1      image 40 rows x 50 columns, 3 frames (NAXIS3), unsigned "
                  "16-bit; bytes 0 to "},
        SoundCase{"CubeWithChecksums", [](const std::string& p) { MakeCube(p, 2, true); },
                  "  checksums  HDU 1: CHECKSUM and DATASUM verify\n"},
        SoundCase{"Image32",
                  [](const std::string& p) {
                      CStarPlate plate(p.c_str(), 20, 30, CStarPlate::BPP32);
                      // 4000000000 is above the largest signed 32-bit value, so the image really
                      // needs its unsigned reading. The 600 pixels are 20 x 30.
                      std::vector<unsigned int> pixels(600, 4000000000U);
                      plate.Write(pixels.data());
                  },
                  "image 20 rows x 30 columns, unsigned 32-bit; bytes 0 to "},
        SoundCase{"RawFloat",
                  [](const std::string& p) {
                      const std::vector<double> pixels(6 * 4, 1.5);
                      // The axes are given in FITS order, fastest first: {6, 4} is 6 columns by 4
                      // rows, which the report prints the other way round.
                      test::WriteRawImage(p, FLOAT_IMG, {6, 4}, pixels.data());
                  },
                  "image 4 rows x 6 columns, 32-bit floating-point;"},
        SoundCase{"BinaryTable", [](const std::string& p) { MakeTableFile(p, BINARY_TBL); },
                  "2 HDUs\n"},
        SoundCase{"AsciiTable", [](const std::string& p) { MakeTableFile(p, ASCII_TBL); },
                  "  HDU 2      ASCII table, 3 rows x 2 columns; bytes 5760 to "}),
    [](const testing::TestParamInfo<SoundCase>& param) { return param.param.pszName; });

// How far a writer got into its third frame before it died, and whether the file carries
// checksums.
struct KilledCase {
    const char* pszName;
    std::size_t uncounted; // bytes of the frame that was never counted
    bool bSums;
};

class KilledWriter : public testing::TestWithParam<KilledCase> {};

// The bytes of a frame in flight: in the fill alone, a whole frame past it, more than a frame.
TEST_P(KilledWriter, IsReportedAndRepairedToTheCountedFrames) {
    const KilledCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("night.fits");
    MakeCube(path, 2, c.bSums);
    // The size with two counted frames: where the uncounted tail begins, and what the repair must
    // bring the file back to.
    const auto soundSize = std::filesystem::file_size(path);
    ASSERT_NO_FATAL_FAILURE(AppendUncounted(path, 2, c.uncounted));
    const std::string bytes = FileBytes(path);

    const Outcome report = Check({path});
    EXPECT_EQ(report.code, check::kFaults) << report.out;
    EXPECT_EQ(FileBytes(path), bytes) << "a report changed the file";
    const std::string fill =
        "  fault      HDU 1: the fill after its data is not all zeros (from byte " +
        std::to_string(soundSize - kFill) + " on)\n";
    EXPECT_NE(report.out.find(fill), std::string::npos) << report.out;
    // Only bytes beyond the 640 of fill lengthen the file: 500 leave no tail, 4000 leave 3360 and
    // 8017 leave 7377.
    const bool bTail = static_cast<LONGLONG>(c.uncounted) > kFill;
    const std::string tail = "  fault      HDU 1: " + std::to_string(c.uncounted - kFill) +
                             " bytes after its data (from byte " + std::to_string(soundSize) +
                             " on) that no header counts: the frame of a writer that died\n";
    EXPECT_EQ(report.out.find(tail) != std::string::npos, bTail) << report.out;
    // DATASUM covers whole data records, fill included, so even 500 stray bytes in the fill break
    // it. Comparing with bSums also demands silence about sums where the file has none.
    EXPECT_EQ(report.out.find("DATASUM does not match its data") != std::string::npos, c.bSums)
        << report.out;
#if !defined(_WIN32)
    // On Windows fitsverify runs after the suite, on the files kept for it, each of which
    // must pass.
    const auto verify = test::FitsVerify(path);
    // Where fitsverify is not available this cross-check is left out and the rest of the test
    // still counts.
    if (verify.available) {
        EXPECT_FALSE(verify.ok) << "the damage is none that fitsverify sees";
    }
#endif

    const Outcome repair = Check({"-r", path});
    EXPECT_EQ(repair.code, check::kSound) << repair.out << repair.err;
    // The repair line must be followed directly by a second report on the file, already at its
    // sound size.
    EXPECT_NE(repair.out.find("  repair     HDU 1 opened for writing and closed by CStarPlate\n" +
                              path + ": " + std::to_string(soundSize) + " bytes, 1 HDU\n"),
              std::string::npos)
        << repair.out;
    // 20 is the length of the closing text. The size test comes first because size() - 20 would
    // wrap around on a shorter output. Sound must be the last word, since the report before the
    // repair speaks of faults.
    EXPECT_TRUE(repair.out.size() > 20 &&
                repair.out.compare(repair.out.size() - 20, 20, "\n  result     sound\n") == 0)
        << repair.out;
    EXPECT_EQ(std::filesystem::file_size(path), soundSize);
    ExpectCube(path, 2, c.bSums);
    EXPECT_FITS_VALID(path);
}

// 500 bytes stay inside the fill, 4000 are exactly one frame, and 8017 are two frames and 17
// bytes. The first two sizes run again with checksums.
INSTANTIATE_TEST_SUITE_P(States, KilledWriter,
                         testing::Values(KilledCase{"InTheFill", 500, false},
                                         KilledCase{"AFrame", 4000, false},
                                         KilledCase{"MoreThanAFrame", 8017, false},
                                         KilledCase{"InTheFillWithChecksums", 500, true},
                                         KilledCase{"AFrameWithChecksums", 4000, true}),
                         [](const testing::TestParamInfo<KilledCase>& param) {
                             return param.param.pszName;
                         });

// A writer that died between a frame's time and its count leaves a time too many; the repair
// gives it back to the table's room.
TEST(KilledTimedWriter, LeavesATimeTooManyThatTheRepairTakesBack) {
    TempDir dir;
    const std::string path = dir.File("night.fits");
    {
        // The last argument gives room for 8 frame times. The table's PCOUNT drops by 24 for each
        // time counted: from 192 in all to 144 after two and 120 after three.
        CStarPlate plate(path.c_str(), 4, 4, CStarPlate::BPP16, true, 8);
        const std::vector<unsigned short> frame(16, 7);
        for (int k = 0; k < 2; ++k) {
            plate.Write3D(frame.data(), 1.8e9 + k, 1.0);
        }
    }
    const Outcome sound = Check({path});
    EXPECT_EQ(sound.code, check::kSound) << sound.out;
    EXPECT_NE(sound.out.find("  times      HDU 2: 2 frame times for 2 frames\n"), std::string::npos)
        << sound.out;
    // The table's count of the next frame, which never came: its two cards as the writer
    // writes them.
    std::string bytes = FileBytes(path);
    // The patch below counts in 80-byte cards from here. In a table header NAXIS2 is the fifth
    // card, at 320, and PCOUNT the sixth, at 400.
    const std::size_t at = bytes.find("XTENSION= 'BINTABLE'");
    ASSERT_NE(at, std::string::npos);
    // Two cards of 80 characters and the terminating null; the format pads both cards with blanks
    // to full width.
    char szCards[161] = {0};
    std::snprintf(szCards, sizeof szCards, "%-80s%-80s",
                  "NAXIS2  =                    3 / number of rows in table",
                  "PCOUNT  =                  120 / size of special data area");
    // Proves the card positions and the starting room of 144 before anything is overwritten. The
    // 30 characters are the keyword, its "= " and the right-aligned value.
    ASSERT_EQ(bytes.substr(at + 400, 30), "PCOUNT  =                  144");
    // Replaces 160 bytes by 160, so nothing behind the two cards moves.
    bytes.replace(at + 320, 160, szCards);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    const Outcome report = Check({path});
    EXPECT_EQ(report.code, check::kFaults) << report.out;
    // The times table is HDU 2 and the cube it belongs to is HDU 3. The fault is reported on the
    // table, yet the repair below opens the cube.
    EXPECT_NE(report.out.find("  fault      HDU 2: 3 frame times for 2 frames of HDU 3\n"),
              std::string::npos)
        << report.out;
    const Outcome repair = Check({"-r", path});
    EXPECT_EQ(repair.code, check::kSound) << repair.out << repair.err;
    EXPECT_NE(repair.out.find("  repair     HDU 3 opened for writing and closed by CStarPlate\n"),
              std::string::npos)
        << repair.out;
    CStarPlate reopened(path.c_str(), CStarPlate::READMODE);
    EXPECT_EQ(reopened.GetFrameTimes().size(), 2U);
    EXPECT_FITS_VALID(path);
}

// A writer that died between a frame's count and its sums (CFITSIO's own checksum calls come
// after the count): the header no longer sums to its CHECKSUM, and the repair sums it again.
TEST(KilledWriterSums, BehindTheCountAreSummedAgain) {
    TempDir dir;
    const std::string path = dir.File("night.fits");
    MakeCube(path, 2, true);
    ASSERT_NO_FATAL_FAILURE(AppendUncounted(path, 2, 4000));
    // Extends the file with zeros to a whole record. The third frame makes 12000 bytes of data in
    // 14400, with clean fill, so only the sums are out of date once the count says 3.
    std::filesystem::resize_file(path, (std::filesystem::file_size(path) + 2879) / 2880 * 2880);
    {
        std::string bytes = FileBytes(path);
        const std::size_t card = bytes.find("NAXIS3  = ");
        // The card must lie in the header's four records. A failed find gives npos, which is
        // larger than the limit and so fails here too.
        ASSERT_LT(card, 2880U * 4);
        char szValue[21] = {0};
        // A FITS integer is right-aligned in the 20 characters that follow the keyword and "= ",
        // hence the offset of 10 below.
        std::snprintf(szValue, sizeof szValue, "%20d", 3);
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(card + 10));
        file.write(szValue, 20);
    }
    const Outcome report = Check({path});
    EXPECT_EQ(report.code, check::kFaults);
    EXPECT_NE(report.out.find("3 frames (NAXIS3)"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("  fault      HDU 1: CHECKSUM does not match the HDU\n"),
              std::string::npos)
        << report.out;
    const Outcome repair = Check({"--repair", path});
    EXPECT_EQ(repair.code, check::kSound) << repair.out << repair.err;
    // Three frames, not two: the third was complete and counted, so the repair must keep it and
    // only renew the sums.
    ExpectCube(path, 3, true);
    EXPECT_FITS_VALID(path);
}

// Faults that a read-write open does not mend: the report names them, the repair leaves them.
TEST(Faults, ThatTheRepairCannotMendStay) {
    TempDir dir;
    // An image cut inside its pixels: the library refuses to open it for writing, with its own
    // words. (A cube so cut is taken back to its last whole frame, below.)
    const std::string cut = dir.File("cut.fits");
    {
        CStarPlate image(cut.c_str(), kRows, kCols, CStarPlate::BPP16);
        auto pixels = Frame(0, kN);
        image.Write(pixels.data());
    }
    // Four header records and one data record remain, which leaves 2880 of the image's 4000 bytes.
    std::filesystem::resize_file(cut, 2880 * 5); // the header takes four records
    const std::string cutBytes = FileBytes(cut);
    Outcome outcome = Check({cut});
    EXPECT_EQ(outcome.code, check::kFaults);
    EXPECT_NE(outcome.out.find("HDU 1: the file ends "), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find(" before the end of its data (cut short)\n"), std::string::npos);
    outcome = Check({"--repair", cut});
    // A repair that cannot open the file ends with the unreadable status, although the plain
    // report above could read it and gave faults.
    EXPECT_EQ(outcome.code, check::kUnreadable);
    EXPECT_EQ(outcome.err, "velum-check: " + cut +
                               ": cannot repair HDU 1: ( CStarPlate::CStarPlate() ): tried to move "
                               "past end of file\n");
    EXPECT_EQ(FileBytes(cut), cutBytes);

    const std::string cutCube = dir.File("cutcube.fits");
    MakeCube(cutCube, 2, false);
    // Behind four header records this leaves 6880 bytes of data: one whole frame and 2880 bytes of
    // the second. The repair therefore lowers the count to 1.
    std::filesystem::resize_file(cutCube, 2880 * 5 + 4000);
    outcome = Check({"--repair", cutCube});
    EXPECT_EQ(outcome.code, check::kSound) << outcome.out << outcome.err;
    EXPECT_EQ(FitsProbe(cutCube).Axes()[2], 1);

    // Pixels changed after their sum (a rewrite killed in place): a repair that summed them
    // afresh would bless whatever the file now holds.
    const std::string changed = dir.File("changed.fits");
    MakeCube(changed, 2, true);
    {
        LONGLONG headStart = 0;
        LONGLONG dataStart = 0;
        LONGLONG dataEnd = 0;
        {
            FitsProbe probe(changed);
            int status = 0;
            ASSERT_EQ(ffghadll(probe.Handle(), &headStart, &dataStart, &dataEnd, &status), 0);
        }
        std::fstream file(changed, std::ios::in | std::ios::out | std::ios::binary);
        // Byte 10 is the high byte of the sixth pixel in the first frame, well inside the counted
        // data, so the sizes and the fill still agree and only the sums can tell.
        file.seekp(static_cast<std::streamoff>(dataStart + 10));
        file.put('\x7f');
    }
    const std::string changedBytes = FileBytes(changed);
    outcome = Check({"--repair", changed});
    EXPECT_EQ(outcome.code, check::kFaults) << outcome.out << outcome.err;
    // The four lines are matched as one text, so their order and the count of two faults are
    // checked together with the refusal to repair.
    EXPECT_NE(outcome.out.find("  fault      HDU 1: DATASUM does not match its data\n"
                               "  fault      HDU 1: CHECKSUM does not match the HDU\n"
                               "  result     2 faults\n"
                               "  repair     HDU 1 left as it is: no writer that died leaves "
                               "these faults"),
              std::string::npos)
        << outcome.out;
    EXPECT_EQ(FileBytes(changed), changedBytes);

    // A broken extension after a sound primary HDU.
    const std::string broken = dir.File("broken.fits");
    MakeCube(broken, 2, false);
    {
        std::ofstream file(broken, std::ios::binary | std::ios::app);
        // One full record: 20 characters of XTENSION card and 2860 blanks. It starts like an
        // extension but has neither the required keywords nor an END.
        file << std::string("XTENSION= 'IMAGE   '").append(2880 - 20, ' ');
    }
    outcome = Check({broken});
    // The primary HDU could be read, so a bad extension counts as a fault of the file and does not
    // make it unreadable.
    EXPECT_EQ(outcome.code, check::kFaults);
    EXPECT_NE(outcome.out.find("  fault      HDU 2 (from byte "), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find(") cannot be read: "), std::string::npos) << outcome.out;
}

TEST(Unreadable, FilesAreNamedWithTheReasonAndExitTwo) {
    TempDir dir;
    const std::string text = dir.File("text.fits");
    WriteBytes(text, "not a FITS file at all\n");
    const std::string empty = dir.File("empty.fits");
    WriteBytes(empty, "");
    const std::string gz = dir.File("cube.fits.gz");
    // The length of 4 is given because the last of these bytes is zero; a string built from the
    // bare literal would end before it.
    WriteBytes(gz, std::string("\x1f\x8b\x08\x00", 4) + std::string(100, '\0'));
    const std::string folder = dir.File("folder.fits");
    std::filesystem::create_directory(folder);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir.File("missing.fits"), "no such file"},
        {folder, "not a regular file"},
        {gz, "compressed; velum-check reads uncompressed FITS files"},
        {text, ""},
        {empty, ""}};
    for (const auto& [path, reason] : cases) {
        // Run with the repair option, so that the same pass shows that a file which cannot be read
        // is refused before any repair.
        const Outcome outcome = Check({"--repair", path});
        EXPECT_EQ(outcome.code, check::kUnreadable) << path;
        EXPECT_EQ(outcome.out, "") << path;
        const std::string start = "velum-check: " + path + ": cannot be read: " + reason;
        // Compares only the beginning of the message, so further detail may follow the reason.
        EXPECT_EQ(outcome.err.compare(0, start.size(), start), 0) << outcome.err;
    }
    EXPECT_EQ(FileBytes(text), "not a FITS file at all\n");
}

TEST(CommandLine, HelpOptionsAndTheWorstOfSeveralFiles) {
    TempDir dir;
    const std::string sound = dir.File("sound.fits");
    const std::string killed = dir.File("killed.fits");
    MakeCube(sound, 2, false);
    MakeCube(killed, 2, false);
    ASSERT_NO_FATAL_FAILURE(AppendUncounted(killed, 2, 4000));

    Outcome outcome = Check({"--help"});
    EXPECT_EQ(outcome.code, check::kSound);
    // Searching backwards from position 0 can match only at the start, so this tests what the
    // output begins with.
    EXPECT_EQ(outcome.out.rfind("Usage: velum-check [-r | --repair] FILE...\n", 0), 0U);
    // Help is answered before the unknown option behind it is looked at.
    EXPECT_EQ(Check({"-h", "--bogus"}).code, check::kSound);
    EXPECT_EQ(Check({"--version"}).out.rfind("velum-check ", 0), 0U);

    outcome = Check({});
    EXPECT_EQ(outcome.code, check::kUnreadable);
    EXPECT_EQ(outcome.err, "velum-check: no file named (see --help)\n");
    // A bad option stops the run before any file is checked: the sound file named after it leaves
    // no output.
    outcome = Check({"--bogus", sound});
    EXPECT_EQ(outcome.code, check::kUnreadable);
    EXPECT_EQ(outcome.err, "velum-check: unknown option '--bogus' (see --help)\n");
    EXPECT_EQ(outcome.out, "");

    EXPECT_EQ(Check({sound, killed}).code, check::kFaults);
    // The missing file stands in the middle, so the status must be the worst of the three and not
    // that of the last file.
    outcome = Check({sound, dir.File("missing.fits"), killed});
    EXPECT_EQ(outcome.code, check::kUnreadable);
    // Every file is reported, the missing one on stderr.
    EXPECT_NE(outcome.out.find(sound + ": "), std::string::npos);
    EXPECT_NE(outcome.out.find(killed + ": "), std::string::npos);
    // After "--" a name is a name.
    EXPECT_EQ(Check({"--", "--repair"}).err,
              "velum-check: --repair: cannot be read: no such file\n");
}

#if !defined(_WIN32)
// Writers killed at a moment nobody chose, with and without checksums: whatever the report
// finds, the repair leaves a file that fitsverify passes and that holds every acknowledged frame.
TEST(KilledWriterProcess, LeavesAFileThatTheRepairMakesSound) {
    // The fixed seed repeats the same delays from run to run; where in a write the kill lands
    // still depends on scheduling.
    std::mt19937 random(35);
    for (int trial = 0; trial < 12; ++trial) {
        const bool bSums = trial % 2 == 1;
        TempDir dir;
        const std::string path = dir.File("night.fits");
        // The first function is the child, which sends one "+" after each Write3D that has
        // returned. The second runs in the parent, collects these marks and kills the child.
        const auto end = test::RunChild(
            [&](int fd) {
                // Never destroyed: the process dies with the file open.
                auto* plate = new CStarPlate(path.c_str(), kRows, kCols, CStarPlate::BPP16, true);
                if (bSums) {
                    plate->SetChecksums(true);
                }
                for (long k = 0;; ++k) {
                    const auto frame = Frame(k, kN);
                    plate->Write3D(frame.data());
                    if (!test::WriteAll(fd, "+")) {
                        // Leaving with a code of its own makes a broken pipe visible: the check
                        // for SIGKILL below then fails.
                        return 4;
                    }
                }
            },
            [&](pid_t pid, int fd, std::string& report) {
                char chunk[64];
                // Waiting for three marks makes sure that the writer is well under way. The loop
                // also ends when the pipe closes or fails, so a child that dies early cannot hang
                // the test.
                while (report.size() < 3) {
                    const ssize_t got = read(fd, chunk, sizeof chunk);
                    if (got <= 0) {
                        break;
                    }
                    report.append(chunk, static_cast<std::size_t>(got));
                }
                // Up to 2999 microseconds more, to spread the kill over different points of a
                // write.
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                kill(pid, SIGKILL);
            });
        ASSERT_EQ(end.signal, SIGKILL) << "trial " << trial;
        // One character per acknowledged frame, so the length is the least number of frames the
        // file must hold.
        const auto acknowledged = static_cast<long>(end.report.size());
        const std::string bytes = FileBytes(path);
        const Outcome report = Check({path});
        // Either is right: the kill may land between two writes or inside one.
        EXPECT_TRUE(report.code == check::kSound || report.code == check::kFaults)
            << report.out << report.err;
        EXPECT_EQ(FileBytes(path), bytes);
        const Outcome repair = Check({"--repair", path});
        EXPECT_EQ(repair.code, check::kSound) << report.out << repair.out << repair.err;
        long counted = 0;
        {
            FitsProbe probe(path);
            counted = probe.Axes()[2];
        }
        // More than acknowledged is allowed, because a frame can be counted before its mark is
        // sent.
        EXPECT_GE(counted, acknowledged) << "trial " << trial;
        ExpectCube(path, counted, bSums);
        EXPECT_FITS_VALID(path);
    }
}

#if defined(VELUM_CHECK)
// The program itself: its exit statuses and where it writes.
TEST(Program, ExitsWithTheStatusOfItsFiles) {
    TempDir dir;
    const std::string sound = dir.File("sound.fits");
    const std::string killed = dir.File("killed.fits");
    MakeCube(sound, 2, false);
    MakeCube(killed, 2, false);
    ASSERT_NO_FATAL_FAILURE(AppendUncounted(killed, 2, 4000));
    const std::string out = dir.File("out.txt");
    // Runs the program through the shell, with paths in single quotes. Both outputs go to one file
    // that is emptied on each run, so it holds the last run only.
    auto run = [&](const std::string& args) {
        const int rc = std::system(
            (std::string("'") + VELUM_CHECK + "' " + args + " >'" + out + "' 2>&1").c_str());
        // std::system returns a wait status here, not the exit code. A program ended by a signal
        // gives -1, which no expectation below accepts.
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    };
    EXPECT_EQ(run("'" + sound + "'"), 0) << FileBytes(out);
    EXPECT_EQ(run("'" + killed + "'"), 1) << FileBytes(out);
    EXPECT_EQ(run("'" + dir.File("missing.fits") + "'"), 2) << FileBytes(out);
    EXPECT_EQ(FileBytes(out),
              "velum-check: " + dir.File("missing.fits") + ": cannot be read: no such file\n");
    EXPECT_EQ(run("--repair '" + killed + "'"), 0) << FileBytes(out);
    // Reads the file again from disk, so a status of 0 alone does not count as a repair.
    ExpectCube(killed, 2, false);
}
#endif
#endif

} // namespace
} // namespace velum
