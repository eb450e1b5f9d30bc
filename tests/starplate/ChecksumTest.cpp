// SPDX-License-Identifier: MIT
// CHECKSUM and DATASUM kept true by every writing call: each state of the file, as the system
// holds it, is checked by a second object, by CFITSIO's own verification, by fitsverify and by
// astropy, for both bit depths and for sizes that put 16-bit frames and runs off the 4-byte grid.
#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/LoseFile.h"
#include "support/Pixels.h"
#include "support/TempDir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <velum/CStarPlate.h>

#if !defined(_WIN32)
#include "support/Child.h"

#include <csignal>
#endif

namespace velum {
namespace {

using test::ExpectError;
using test::FitsProbe;
using test::Pattern;
using test::Tagged;
using test::TempDir;

#if defined(_WIN32)
bool ExternalReaders() {
    // fitsverify and astropy live on the build machine, not under the emulator.
    return false;
}

bool RunCommand(const std::string&, std::string&) {
    return false;
}
#else
/// The output of a command and whether it exited with 0.
bool RunCommand(const std::string& command, std::string& output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return false;
    }
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
        output += chunk;
    }
    const int rc = pclose(pipe);
    return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

bool ExternalReaders() {
    static const bool bAvailable =
        std::system("command -v fitsverify >/dev/null 2>&1 && /usr/bin/python3 -c "
                    "'import astropy.io.fits' >/dev/null 2>&1") == 0;
    return bAvailable;
}
#endif

/// Copies of one file taken after each writing call, each checked by the independent readers.
class Snapshots {
public:
    explicit Snapshots(const TempDir& dir) : m_dir(dir) {}

    /// The file as the system holds it now, under the name of the call that left it so.
    void Take(const std::string& path, const std::string& after) {
        const std::string copy = m_dir.File("after-" + std::to_string(m_vPaths.size()) + ".fits");
        std::filesystem::copy_file(path, copy);
        m_vPaths.push_back(copy);
        m_vLabels.push_back(after);
    }

    /// Every copy verifies for a second object, for CFITSIO and for fitsverify (no warning, no
    /// error); then all of them for astropy, warnings being errors.
    void ExpectAllTrue() const {
        for (std::size_t i = 0; i < m_vPaths.size(); ++i) {
            SCOPED_TRACE("after " + m_vLabels[i]);
            ExpectTrue(m_vPaths[i]);
        }
        ExpectAstropyAgrees(m_vPaths);
    }

    static void ExpectTrue(const std::string& path) {
        CStarPlate second(path.c_str(), CStarPlate::READMODE);
        EXPECT_TRUE(second.VerifyChecksums());
        FitsProbe probe(path);
        int dataOk = 0;
        int hduOk = 0;
        int status = 0;
        ffvcks(probe.Handle(), &dataOk, &hduOk, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(dataOk, 1) << "DATASUM";
        EXPECT_EQ(hduOk, 1) << "CHECKSUM";
        std::string output;
        if (ExternalReaders()) {
            // Without -e: fitsverify reports checksum faults as warnings.
            EXPECT_TRUE(RunCommand("fitsverify -q '" + path + "'", output) &&
                        output.find("verification OK") != std::string::npos)
                << output;
        }
    }

    static void ExpectAstropyAgrees(const std::vector<std::string>& paths) {
        if (!ExternalReaders() || paths.empty()) {
            return;
        }
        std::string script = "import warnings\nfrom astropy.io import fits\n"
                             "warnings.simplefilter('error')\nfor p in [";
        for (const std::string& path : paths) {
            script += "'" + path + "',";
        }
        script += "]:\n"
                  "    with fits.open(p, checksum=True) as h:\n"
                  "        assert h[0].header['CHECKSUM'] and h[0].header['DATASUM'], p\n";
        const std::string file = std::filesystem::path(paths[0]).parent_path().string() + "/v.py";
        std::ofstream(file) << script;
        std::string output;
        EXPECT_TRUE(RunCommand("/usr/bin/python3 '" + file + "'", output)) << output;
    }

private:
    const TempDir& m_dir;
    std::vector<std::string> m_vPaths;
    std::vector<std::string> m_vLabels;
};

bool HasKeyword(const std::string& path, const std::string& key) {
    std::string value;
    return FitsProbe(path).Keyword(key, value);
}

template <typename Traits> class ChecksumTyped : public testing::Test {
protected:
    TempDir dir;
};

using PixelTypes = testing::Types<test::Pixels16, test::Pixels32>;
TYPED_TEST_SUITE(ChecksumTyped, PixelTypes);

// 7 x 9 pixels: an odd count, so that 16-bit runs and rectangle rows start off the 4-byte grid.
TYPED_TEST(ChecksumTyped, EveryImageWriteKeepsThemTrue) {
    using Pixel = typename TypeParam::Pixel;
    const std::string path = this->dir.File("image.fits");
    Snapshots after(this->dir);
    const auto pixels = Pattern<Pixel>(63, 11);
    const auto box = Pattern<Pixel>(15, 12);
    {
        CStarPlate plate(path.c_str(), 7, 9, TypeParam::kBpp);
        plate.SetChecksums(true);
        after.Take(path, "SetChecksums before any pixel");
        plate.Write(const_cast<Pixel*>(pixels.data()));
        after.Take(path, "Write");
        plate.Write(const_cast<Pixel*>(box.data()), 5 * sizeof(Pixel), 3);
        after.Take(path, "a run from pixel 3");
        plate.Write(const_cast<Pixel*>(box.data()), 3 * sizeof(Pixel), -1);
        after.Take(path, "a run going on");
        plate.WriteSubImage(1, 2, 3, 6, const_cast<Pixel*>(box.data()));
        after.Take(path, "WriteSubImage");
        std::string text(150, 'x');
        plate.WriteKeyword("OBSERVER", text.data(), CStarPlate::FITS_STRING_KEY, "continued");
        double exposure = 1.5;
        plate.UpdateKeyword("EXPTIME", &exposure, CStarPlate::FITS_DOUBLE_KEY, "s");
        plate.WriteKeyword(nullptr, text.data(), CStarPlate::FITS_HISTORY_KEY, nullptr);
        int any = 1;
        plate.WriteKeyword(nullptr, &any, CStarPlate::FITS_DATE_KEY, nullptr);
        after.Take(path, "keywords");
        plate.Resize(4, 5);
        after.Take(path, "Resize smaller");
        plate.Resize(10, 11);
        after.Take(path, "Resize larger");
        plate.GenerateTestData();
        after.Take(path, "GenerateTestData");
    }
    after.Take(path, "the close");
    after.ExpectAllTrue();
}

TYPED_TEST(ChecksumTyped, EveryFrameWriteKeepsThemTrue) {
    using Pixel = typename TypeParam::Pixel;
    const std::string path = this->dir.File("cube.fits");
    const std::string copy = this->dir.File("copy.fits");
    Snapshots after(this->dir);
    constexpr long kP = 3 * 5;
    {
        CStarPlate plate(path.c_str(), 3, 5, TypeParam::kBpp, true);
        plate.SetChecksums(true);
        after.Take(path, "SetChecksums");
        for (int k = 0; k < 4; ++k) {
            auto frame = Pattern<Pixel>(kP, 100 + k);
            plate.Write3D(frame.data());
            after.Take(path, "Write3D " + std::to_string(k));
        }
        auto replacement = Pattern<Pixel>(kP, 99);
        plate.ReWrite3D(replacement.data(), 1);
        after.Take(path, "ReWrite3D");
        plate.GenerateTestData();
        after.Take(path, "GenerateTestData on a cube");
        // The copy's header carries the keywords; its pixels are zeros.
        CStarPlate twin(plate, copy.c_str());
        after.Take(copy, "the copying constructor");
    }
    after.ExpectAllTrue();
    // The sums never touch the pixels.
    FitsProbe probe(path);
    EXPECT_EQ(probe.Axes()[2], 4);
    EXPECT_EQ(probe.Pixels<Pixel>(kP + 1, kP), Pattern<Pixel>(kP, 99));
    EXPECT_EQ(probe.Pixels<Pixel>(3 * kP + 1, kP), Pattern<Pixel>(kP, 103));
}

// Frames of more pixels than the sums take in one stretch, of an odd count, rewritten too.
TYPED_TEST(ChecksumTyped, LargeOddFramesKeepThemTrue) {
    using Pixel = typename TypeParam::Pixel;
    const std::string path = this->dir.File("large.fits");
    Snapshots after(this->dir);
    constexpr long kP = 401L * 409L;
    {
        CStarPlate plate(path.c_str(), 401, 409, TypeParam::kBpp, true);
        plate.SetChecksums(true);
        for (int k = 0; k < 3; ++k) {
            auto frame = Pattern<Pixel>(kP, 7 + k);
            plate.Write3D(frame.data());
        }
        after.Take(path, "three frames");
        auto replacement = Pattern<Pixel>(kP, 70);
        plate.ReWrite3D(replacement.data(), 1);
        after.Take(path, "ReWrite3D");
    }
    after.ExpectAllTrue();
    EXPECT_EQ(FitsProbe(path).Pixels<Pixel>(kP + 1, kP), Pattern<Pixel>(kP, 70));
}

TEST(Checksums, HeaderGrowingByABlockKeepsThemTrue) {
    TempDir dir;
    const std::string path = dir.File("cube.fits");
    Snapshots after(dir);
    {
        CStarPlate plate(path.c_str(), 21, 31, CStarPlate::BPP16, true);
        plate.SetChecksums(true);
        auto frame = Pattern<unsigned short>(21 * 31, 5);
        plate.Write3D(frame.data());
        const auto before = static_cast<long long>(std::filesystem::file_size(path));
        // Past the reserve of blank records: CFITSIO inserts a block and moves the pixels.
        for (int k = 0; k < 150; ++k) {
            const std::string key = "KEY" + std::to_string(k);
            plate.WriteKeyword(key.c_str(), &k, CStarPlate::FITS_INTEGER_KEY, "grows");
        }
        EXPECT_GT(static_cast<long long>(std::filesystem::file_size(path)), before);
        after.Take(path, "150 keywords");
        plate.Write3D(frame.data());
        after.Take(path, "a frame after the header grew");
    }
    after.ExpectAllTrue();
}

// Files that other writers gave checksums of their own: an opened file that carries both keeps
// them true without being asked. astropy's stores uint16 with BZERO; CFITSIO's is signed 16-bit
// without it, so that CFITSIO converts the pixels and the sums are read back from the file.
TEST(Checksums, FilesFromOtherWritersKeepThemTrueWithoutBeingAsked) {
    TempDir dir;
    const std::string astropy = dir.File("astropy.fits");
    const std::string cfitsio = dir.File("cfitsio.fits");
    std::vector<std::string> files;
    if (ExternalReaders()) {
        std::string output;
        ASSERT_TRUE(
            RunCommand("/usr/bin/python3 -c \"import numpy as np; from astropy.io import fits; "
                       "fits.PrimaryHDU((np.arange(45) * 1399 % 65536).astype(np.uint16)"
                       ".reshape(3, 3, 5)).writeto('" +
                           astropy + "', checksum=True)\"",
                       output))
            << output;
        files.push_back(astropy);
    }
    {
        std::vector<short> pixels(3 * 15);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<short>(i * 37);
        }
        test::WriteRawImage(cfitsio, SHORT_IMG, {5, 3, 3}, pixels.data(), TSHORT);
        FitsProbe probe(cfitsio, READWRITE);
        int status = 0;
        ASSERT_EQ(ffpcks(probe.Handle(), &status), 0);
    }
    files.push_back(cfitsio);
    Snapshots after(dir);
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        const std::string original = test::FileBytes(path);
        {
            // Trusted as it is: the open writes nothing.
            CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        }
        EXPECT_TRUE(test::FileBytes(path) == original);
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        std::vector<unsigned short> frame(15);
        for (std::size_t i = 0; i < frame.size(); ++i) {
            frame[i] = static_cast<unsigned short>(i * 101);
        }
        plate.Write3D(frame.data());
        after.Take(path, "Write3D");
        plate.ReWrite3D(frame.data(), 0);
        after.Take(path, "ReWrite3D");
        int gain = 2;
        plate.WriteKeyword("GAIN", &gain, CStarPlate::FITS_INTEGER_KEY, "e-/ADU");
        after.Take(path, "WriteKeyword");
        EXPECT_EQ(FitsProbe(path).Pixels<unsigned short>(3 * 15 + 1, 15), frame);
    }
    after.ExpectAllTrue();
}

TEST(Checksums, OffRemovesBothAndFilesWithoutThemGetNone) {
    TempDir dir;
    const std::string path = dir.File("cube.fits");
    std::vector<unsigned short> frame(6 * 7, 1234);
    {
        CStarPlate plate(path.c_str(), 6, 7, CStarPlate::BPP16, true);
        plate.SetChecksums(true);
        plate.Write3D(frame.data());
        EXPECT_TRUE(HasKeyword(path, "CHECKSUM") && HasKeyword(path, "DATASUM"));
        plate.SetChecksums(false);
        EXPECT_FALSE(HasKeyword(path, "CHECKSUM") || HasKeyword(path, "DATASUM"));
        EXPECT_FALSE(plate.VerifyChecksums());
        plate.Write3D(frame.data());
    }
    {
        // Opened without them: appending adds none.
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        plate.Write3D(frame.data());
    }
    EXPECT_FALSE(HasKeyword(path, "CHECKSUM") || HasKeyword(path, "DATASUM"));
    EXPECT_EQ(FitsProbe(path).Axes()[2], 3);
    EXPECT_FITS_VALID(path);
}

TEST(Checksums, VerifySeesEveryChangedByteAndRefusesWithoutAFile) {
    TempDir dir;
    const std::string path = dir.File("image.fits");
    {
        CStarPlate plate(path.c_str(), 9, 11, CStarPlate::BPP16);
        auto pixels = Pattern<unsigned short>(99, 3);
        plate.Write(pixels.data());
        plate.SetChecksums(true);
        EXPECT_TRUE(plate.VerifyChecksums());
    }
    const std::string good = test::FileBytes(path);
    const auto dataStart = static_cast<std::size_t>(good.size() - 2880);
    struct Damage {
        const char* what;
        std::size_t at;
    };
    // A pixel byte at each place of a 32-bit word, and a comment character of the header.
    for (const Damage& d :
         {Damage{"pixel byte 0", dataStart}, Damage{"pixel byte 1", dataStart + 1},
          Damage{"pixel byte 2", dataStart + 2}, Damage{"pixel byte 197", dataStart + 197},
          Damage{"header comment", good.find("number of bits") + 2}}) {
        SCOPED_TRACE(d.what);
        std::string bad = good;
        bad[d.at] = static_cast<char>(bad[d.at] ^ 0x10);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
        CStarPlate reader(path.c_str(), CStarPlate::READMODE);
        EXPECT_FALSE(reader.VerifyChecksums());
    }
    // Cut short: no reader can verify a data unit the file does not hold.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << good.substr(0, good.size() - 100);
    EXPECT_FALSE(CStarPlate(path.c_str(), CStarPlate::READMODE).VerifyChecksums());

    std::ofstream(path, std::ios::binary | std::ios::trunc) << good;
    CStarPlate reader(path.c_str(), CStarPlate::READMODE);
    EXPECT_TRUE(reader.VerifyChecksums());
    ExpectError([&] { reader.SetChecksums(true); },
                Tagged("SetChecksums", "cannot write to readonly file"));
    ASSERT_NO_FATAL_FAILURE(test::LeaveWithoutFile(reader, path));
    ExpectError([&] { reader.VerifyChecksums(); },
                Tagged("VerifyChecksums", "Invalid FITS handle, no file open"));
    ExpectError([&] { reader.SetChecksums(false); },
                Tagged("SetChecksums", "Invalid FITS handle, no file open"));
}

// Sums that a file brought false stay false through every write: a header changed behind its
// CHECKSUM, or a pixel behind its DATASUM, is not sealed as if it were the writer's own.
TEST(Checksums, FalseOnesAtTheOpenStayFalseAfterAnAppend) {
    TempDir dir;
    const std::string path = dir.File("cube.fits");
    std::vector<unsigned short> frame(9 * 11, 4321);
    {
        CStarPlate plate(path.c_str(), 9, 11, CStarPlate::BPP16, true);
        plate.SetChecksums(true);
        plate.Write3D(frame.data());
        plate.Write3D(frame.data());
    }
    const std::string good = test::FileBytes(path);
    const auto dataStart = static_cast<std::size_t>(good.size() - 2880);
    struct Damage {
        const char* what;
        std::size_t at;
    };
    for (const Damage& d : {Damage{"header comment", good.find("number of bits") + 2},
                            Damage{"pixel byte", dataStart + 3}}) {
        SCOPED_TRACE(d.what);
        std::string bad = good;
        bad[d.at] = static_cast<char>(bad[d.at] ^ 0x10);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
        {
            CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
            plate.Write3D(frame.data());
        }
        EXPECT_FALSE(CStarPlate(path.c_str(), CStarPlate::READMODE).VerifyChecksums());
        FitsProbe probe(path);
        EXPECT_EQ(probe.Axes()[2], 3);
        int dataOk = 0;
        int hduOk = 0;
        int status = 0;
        ffvcks(probe.Handle(), &dataOk, &hduOk, &status);
        EXPECT_EQ(status, 0);
        EXPECT_NE(hduOk, 1) << "CHECKSUM";
    }
}

#if !defined(_WIN32)
std::vector<unsigned short> Frame(long k, std::size_t n) {
    std::vector<unsigned short> pixels(n);
    for (std::size_t i = 0; i < n; ++i) {
        pixels[i] = static_cast<unsigned short>(i * 7 + static_cast<std::size_t>(k) * 131 + 1);
    }
    return pixels;
}

// A night's cube with checksums on, its writer killed at a moment nobody chose; then reopened
// for writing, as a resumed run does. 37 x 41 frames end inside a record, so a frame in flight
// may already sit in the fill that the checksums cover.
TEST(Checksums, KilledWhileAppendingReopensWithTrueChecksums) {
    TempDir dir;
    std::mt19937 random(20261226);
    std::vector<std::string> reopened;
    for (int trial = 0; trial < 16; ++trial) {
        const int rows = trial % 2 == 0 ? 37 : 64;
        const int cols = trial % 2 == 0 ? 41 : 64;
        const auto n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
        const std::string path = dir.File("night" + std::to_string(trial) + ".fits");
        const std::size_t wait = 1 + random() % 8;
        const auto delay = std::chrono::microseconds(random() % 1500);
        SCOPED_TRACE("trial " + std::to_string(trial));
        const test::ChildEnd end = test::RunChild(
            [&](int fd) {
                // Never destroyed: the file stays open whichever way the process ends.
                auto* plate = new CStarPlate(path.c_str(), rows, cols, CStarPlate::BPP16, true);
                plate->SetChecksums(true);
                for (long k = 0;; ++k) {
                    auto frame = Frame(k, n);
                    plate->Write3D(frame.data());
                    if (!test::WriteAll(fd, "+")) {
                        return 4;
                    }
                }
            },
            [&](pid_t pid, int fd, std::string& report) {
                char chunk[64];
                while (report.size() < wait) {
                    const ssize_t got = read(fd, chunk, sizeof chunk);
                    if (got <= 0) {
                        break;
                    }
                    report.append(chunk, static_cast<std::size_t>(got));
                }
                std::this_thread::sleep_for(delay);
                kill(pid, SIGKILL);
            });
        ASSERT_EQ(end.signal, SIGKILL);
        const auto acknowledged = static_cast<long>(end.report.size());
        { CStarPlate resumed(path.c_str(), CStarPlate::READWRITEMODE); }
        Snapshots::ExpectTrue(path);
        reopened.push_back(path);
        FitsProbe probe(path);
        const long counted = probe.Axes()[2];
        EXPECT_GE(counted, acknowledged);
        EXPECT_LE(counted, acknowledged + 1);
        for (long k = 0; k < counted; ++k) {
            EXPECT_EQ(
                probe.Pixels<unsigned short>(k * static_cast<long>(n) + 1, static_cast<long>(n)),
                Frame(k, n))
                << "frame " << k;
        }
    }
    Snapshots::ExpectAstropyAgrees(reopened);
    // And the resumed run goes on with them.
    {
        CStarPlate resumed(reopened[0].c_str(), CStarPlate::READWRITEMODE);
        auto frame = Frame(99, 37 * 41);
        resumed.Write3D(frame.data());
    }
    Snapshots::ExpectTrue(reopened[0]);
}

// A frame refused by a full disk leaves the sums in doubt; the next call that succeeds sums the
// data unit again and leaves them true.
TEST(Checksums, CallAfterAFailedOneLeavesThemTrue) {
    TempDir dir;
    const std::string path = dir.File("cube.fits");
    const test::ChildEnd end = test::RunChild([&](int fd) {
        CStarPlate plate(path.c_str(), 64, 64, CStarPlate::BPP16, true);
        plate.SetChecksums(true);
        auto frame = Frame(1, 64 * 64);
        plate.Write3D(frame.data());
        test::LimitFileSize(static_cast<rlim_t>(std::filesystem::file_size(path)) + 1000);
        try {
            plate.Write3D(frame.data());
            return 5;
        } catch (const std::runtime_error&) {
            test::WriteAll(fd, "refused ");
        }
        test::LimitFileSize(RLIM_INFINITY);
        frame = Frame(2, 64 * 64);
        plate.Write3D(frame.data());
        test::WriteAll(fd, "appended");
        return 0;
    });
    ASSERT_EQ(end.code, 0) << end.report;
    EXPECT_EQ(end.report, "refused appended");
    EXPECT_EQ(FitsProbe(path).Axes()[2], 2);
    Snapshots::ExpectTrue(path);
}
#endif

} // namespace
} // namespace velum
