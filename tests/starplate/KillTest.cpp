// SPDX-License-Identifier: MIT
// A client killed at each system call that changes a file, while it creates a file over an old
// one, grows a cube's header, appends frames, writes a new cube's first frame or resizes an
// image: the name always holds a valid file with everything that was acknowledged, read back by
// raw CFITSIO, fitsverify and astropy. strace stops the client (-e inject=...:signal=KILL);
// without strace, or on Windows, the tests are skipped.
#include "support/FitsProbe.h"
#include "support/Pattern.h"
#include "support/Road.h"
#include "support/TempDir.h"
#include "support/Tracing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <velum/CStarPlate.h>

#if !defined(_WIN32)
#include "support/Child.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace velum {
namespace {

using test::FitsProbe;
using test::PatternFrame;
using test::TempDir;

#if !defined(_WIN32) && defined(VELUM_WRITER)

// The calls that change a file or its name.
const char* const kFileCalls = "openat,write,pwrite64,ftruncate,fallocate,rename,renameat,"
                               "renameat2,unlink,unlinkat,fsync,fdatasync";

// The command's standard output.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
        out += chunk;
    }
    pclose(pipe);
    return out;
}

std::vector<long> Acknowledged(const std::string& out) {
    std::vector<long> acks;
    std::istringstream lines(out);
    long k = 0;
    while (lines >> k) {
        acks.push_back(k);
    }
    return acks;
}

// Each call of kFileCalls that the client makes on a full run, as (name, its ordinal among the
// calls of that name); opens of files outside the test's folder (libraries) are left out.
std::vector<std::pair<std::string, int>> FileChangingCalls(const std::string& args,
                                                           const std::string& folder) {
    const std::string log = folder + "/strace.log";
    Output(std::string("strace -qq -o '") + log + "' -e trace=" + kFileCalls + " " + VELUM_WRITER +
           " " + args + " >/dev/null 2>&1");
    std::vector<std::pair<std::string, int>> calls;
    std::map<std::string, int> seen;
    FILE* pLog = std::fopen(log.c_str(), "r");
    if (pLog == nullptr) {
        return calls;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, pLog) != nullptr) {
        const std::string text = line;
        const std::size_t paren = text.find('(');
        if (paren == std::string::npos || text[0] == '+' || text[0] == '-') {
            continue;
        }
        const std::string name = text.substr(0, paren);
        const int ordinal = ++seen[name];
        if (name != "openat" || text.find(folder) != std::string::npos) {
            calls.emplace_back(name, ordinal);
        }
    }
    std::fclose(pLog);
    std::filesystem::remove(log);
    return calls;
}

// The client run with a kill at that call; its acknowledgements.
std::vector<long> KilledAt(const std::string& args, const std::pair<std::string, int>& call) {
    const std::string& name = call.first;
    return Acknowledged(Output("strace -qq -o /dev/null -e trace=" + name + " -e inject=" + name +
                               ":signal=KILL:when=" + std::to_string(call.second) + " " +
                               VELUM_WRITER + " " + args + " 2>/dev/null"));
}

bool AstropyAvailable() {
    return std::system("/usr/bin/python3 -c 'import astropy.io.fits' >/dev/null 2>&1") == 0;
}

// astropy opens each file, counts one HDU and reads all of its data: empty, or what failed.
// With frame times: three HDUs, the cube last, and the times as Time objects.
std::string AstropyReadsAll(const std::vector<std::string>& paths, bool bTimes = false) {
    if (paths.empty() || !AstropyAvailable()) {
        return std::string();
    }
    std::string script = "from astropy.io import fits\nfor p in [";
    for (const std::string& path : paths) {
        script += "'" + path + "',";
    }
    script += "]:\n"
              "    with fits.open(p) as h:\n"
              "        assert len(h) == " +
              std::string(bTimes ? "3" : "1") +
              ", (p, len(h))\n"
              "        assert h[-1].data is not None and h[-1].data.size > 0, p\n";
    if (bTimes) {
        script = "import warnings\nwarnings.simplefilter('ignore')\n"
                 "from astropy.table import Table\nfrom astropy.time import Time\n" +
                 script +
                 "    t = Table.read(p, hdu='FRAMETIMES', astropy_native=True)\n"
                 "    assert isinstance(t['TIME'], Time), p\n";
    }
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" 2>&1; echo rc=$?";
    const std::string out = Output(command);
    return out.find("rc=0") != std::string::npos ? std::string() : out;
}

std::vector<std::string> StraysIn(const std::filesystem::path& folder) {
    std::vector<std::string> strays;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(".velum-", 0) == 0) {
            strays.push_back(entry.path().filename().string());
        }
    }
    return strays;
}

void MakeCube(const std::string& path, int side, long frames) {
    CStarPlate plate(path.c_str(), side, side, CStarPlate::BPP16, true);
    for (long k = 0; k < frames; ++k) {
        auto frame = PatternFrame(k, static_cast<std::size_t>(side) * side);
        plate.Write3D(frame.data());
    }
}

void ExpectFrames(const FitsProbe& probe, int side, long from, long to) {
    const long n = static_cast<long>(side) * side;
    for (long k = from; k < to; ++k) {
        EXPECT_EQ(probe.Pixels<unsigned short>(k * n + 1, n),
                  PatternFrame(k, static_cast<std::size_t>(n)))
            << "frame " << k;
    }
}

void ExpectTrueSums(const std::string& path) {
    FitsProbe probe(path);
    int dataOk = 0;
    int hduOk = 0;
    int status = 0;
    ffvcks(probe.Handle(), &dataOk, &hduOk, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(dataOk, 1);
    EXPECT_EQ(hduOk, 1);
}

struct Scenario {
    const char* pszName;
    // The client's mode.
    const char* pszMode;
    // Makes the file that the client works on.
    std::function<void(const std::string& path)> prepare;
    // The client's arguments after the path.
    std::string args;
    // Checks the file after a kill, given the acknowledged steps.
    std::function<void(const std::string& path, const std::vector<long>& acks)> check;
    // The file keeps frame times (a table before the cube).
    bool bTimes = false;
};

class KilledAtEachCall : public testing::TestWithParam<Scenario> {};

TEST_P(KilledAtEachCall, LeavesAValidFileWithEverythingAcknowledged) {
    if (const std::string why = test::WhyNoStrace(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const Scenario& scenario = GetParam();
    TempDir dir;
    const std::string path = dir.File("night.fits");
    const std::string pristine = dir.File("pristine.fits");
    scenario.prepare(pristine);
    std::filesystem::copy_file(pristine, path);
    const std::string args = std::string(scenario.pszMode) + " '" + path + "' " + scenario.args;
    const auto calls = FileChangingCalls(args, dir.Path().string());
    ASSERT_GT(calls.size(), 2U) << "the client made no file calls";

    std::vector<std::string> kept;
    for (const auto& call : calls) {
        SCOPED_TRACE("killed at " + call.first + " #" + std::to_string(call.second));
        std::filesystem::remove(path);
        std::filesystem::copy_file(pristine, path);
        const std::vector<long> acks = KilledAt(args, call);
        scenario.check(path, acks);
        EXPECT_FITS_VALID(path);
        const std::string copy = dir.File("killed" + std::to_string(kept.size()) + ".fits");
        std::filesystem::copy_file(path, copy);
        kept.push_back(copy);
        // The next creation of the name leaves no stray of the killed one.
        { CStarPlate again(path.c_str(), 4, 4, CStarPlate::BPP16); }
        EXPECT_TRUE(StraysIn(dir.Path()).empty()) << StraysIn(dir.Path())[0];
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_EQ(AstropyReadsAll(kept, scenario.bTimes), "");
}

constexpr int kSide = 24;

Scenario CreateOverAnOldCube() {
    return {"CreateOverAnOldCube", "create",
            [](const std::string& path) { MakeCube(path, kSide, 3); },
            std::to_string(kSide) + " " + std::to_string(kSide),
            [](const std::string& path, const std::vector<long>& acks) {
                FitsProbe probe(path);
                const auto axes = probe.Axes();
                if (axes[2] == 3 && acks.empty()) {
                    ExpectFrames(probe, kSide, 0, 3);
                    return;
                }
                // The new cube, whole from the start: one frame of zero bytes.
                EXPECT_EQ(axes, (std::array<long, 3>{kSide, kSide, 1}));
                const std::vector<unsigned short> zero(kSide * kSide, 32768);
                EXPECT_EQ(probe.Pixels<unsigned short>(1, kSide * kSide), zero);
            }};
}

// The new image is whole from the start too: a client killed before its pixels opens it
// again and writes them.
Scenario CreateAnImageOverAnOldCube() {
    return {"CreateAnImageOverAnOldCube", "blank",
            [](const std::string& path) { MakeCube(path, kSide, 3); },
            std::to_string(kSide) + " " + std::to_string(kSide + 2),
            [](const std::string& path, const std::vector<long>& acks) {
                {
                    FitsProbe probe(path);
                    const auto axes = probe.Axes();
                    if (axes[2] == 3 && acks.empty()) {
                        ExpectFrames(probe, kSide, 0, 3);
                        return;
                    }
                    EXPECT_EQ(axes, (std::array<long, 3>{kSide + 2, kSide, 0}));
                    const std::vector<unsigned short> zero(kSide * (kSide + 2), 32768);
                    EXPECT_EQ(probe.Pixels<unsigned short>(1, kSide * (kSide + 2)), zero);
                }
                auto pixels = PatternFrame(7, kSide * (kSide + 2));
                {
                    CStarPlate resumed(path.c_str(), CStarPlate::READWRITEMODE);
                    resumed.Write(pixels.data());
                }
                EXPECT_EQ(FitsProbe(path).Pixels<unsigned short>(1, kSide * (kSide + 2)), pixels);
            }};
}

// A created header has room for 135 keywords after its own 8; the client's go past them.
constexpr long kKeysBefore = 130;
constexpr long kKeysAfter = 140;

Scenario GrowTheHeader() {
    return {"GrowTheHeader", "keys",
            [](const std::string& path) {
                MakeCube(path, kSide, 4);
                CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
                for (long k = 0; k < kKeysBefore; ++k) {
                    const std::string key = "KEY" + std::to_string(k);
                    int value = static_cast<int>(k);
                    plate.WriteKeyword(key.c_str(), &value, CStarPlate::FITS_INTEGER_KEY, "a key");
                }
            },
            std::to_string(kKeysBefore) + " " + std::to_string(kKeysAfter),
            [](const std::string& path, const std::vector<long>& acks) {
                FitsProbe probe(path);
                EXPECT_EQ(probe.Axes(), (std::array<long, 3>{kSide, kSide, 4}));
                ExpectFrames(probe, kSide, 0, 4);
                // The header grew once the client came past its room.
                if (acks.size() == static_cast<std::size_t>(kKeysAfter - kKeysBefore)) {
                    EXPECT_GT(probe.Records().size(), 144U);
                }
                const long written = kKeysBefore + static_cast<long>(acks.size());
                for (long k = 0; k < written; ++k) {
                    EXPECT_EQ(probe.KeywordLong("KEY" + std::to_string(k)), k);
                }
            }};
}

Scenario AppendFrames() {
    return {"AppendFrames", "append", [](const std::string& path) { MakeCube(path, kSide, 2); },
            std::to_string(kSide) + " 2 4",
            [](const std::string& path, const std::vector<long>& acks) {
                // The library's next read-write open drops a frame whose count never came.
                { CStarPlate repaired(path.c_str(), CStarPlate::READWRITEMODE); }
                FitsProbe probe(path);
                const long counted = probe.Axes()[2];
                const long acknowledged = 2 + static_cast<long>(acks.size());
                EXPECT_GE(counted, acknowledged);
                EXPECT_LE(counted, acknowledged + 1);
                ExpectFrames(probe, kSide, 0, counted);
            }};
}

Scenario ResizeAnImage(int rows, int cols) {
    return {"ResizeAnImage", "resize",
            [](const std::string& path) {
                CStarPlate plate(path.c_str(), 40, 50, CStarPlate::BPP16);
                auto pixels = PatternFrame(0, 40 * 50);
                plate.Write(pixels.data());
            },
            std::to_string(rows) + " " + std::to_string(cols),
            [rows, cols](const std::string& path, const std::vector<long>& acks) {
                FitsProbe probe(path);
                const auto axes = probe.Axes();
                const long n = axes[0] * axes[1];
                const auto before = PatternFrame(0, 40 * 50);
                if (axes[0] == 50 && axes[1] == 40 && acks.empty()) {
                    EXPECT_EQ(probe.Pixels<unsigned short>(1, n), before);
                    return;
                }
                EXPECT_EQ(axes[0], cols);
                EXPECT_EQ(axes[1], rows);
                // The pixels keep their places in the file; new ones are zero bytes.
                const auto after = probe.Pixels<unsigned short>(1, n);
                for (long i = 0; i < n; ++i) {
                    const unsigned short want = i < 40 * 50 ? before[static_cast<std::size_t>(i)]
                                                            : static_cast<unsigned short>(32768);
                    if (after[static_cast<std::size_t>(i)] != want) {
                        ADD_FAILURE() << "pixel " << i;
                        break;
                    }
                }
            }};
}

// A new cube with checksums on, its first frame written in place: after a kill the next
// read-write open leaves true sums and every acknowledged frame.
Scenario FirstFramesWithChecksums() {
    return {"FirstFramesWithChecksums", "summed",
            [](const std::string& path) { MakeCube(path, kSide, 1); }, std::to_string(kSide) + " 3",
            [](const std::string& path, const std::vector<long>& acks) {
                if (!std::filesystem::exists(path)) {
                    return;
                }
                { CStarPlate repaired(path.c_str(), CStarPlate::READWRITEMODE); }
                FitsProbe probe(path);
                std::string value;
                if (!probe.Keyword("CHECKSUM", value)) {
                    // Killed before SetChecksums wrote them: the new cube, or the old file.
                    return;
                }
                ExpectTrueSums(path);
                EXPECT_GE(probe.Axes()[2], static_cast<long>(acks.size()));
                ExpectFrames(probe, kSide, 0, static_cast<long>(acks.size()));
            }};
}

// With checksums on: the file under the name has true ones after every kill, the rebuilt one
// from before it takes the name.
Scenario ResizeWithChecksums() {
    return {"ResizeWithChecksums", "resize",
            [](const std::string& path) {
                CStarPlate plate(path.c_str(), 40, 50, CStarPlate::BPP16);
                auto pixels = PatternFrame(0, 40 * 50);
                plate.Write(pixels.data());
                plate.SetChecksums(true);
            },
            "20 30",
            [](const std::string& path, const std::vector<long>&) { ExpectTrueSums(path); }};
}

// A new cube's first frame counts from the start: killed part way through it (CFITSIO's stream
// writes it in pieces on the public road), frame 0 is never left part new pixels, part zeros
// after the next read-write open.
constexpr int kFirstSide = 128;

Scenario FirstFrameOfANewCube() {
    return {"FirstFrameOfANewCube", "first",
            [](const std::string& path) { MakeCube(path, kSide, 2); },
            std::to_string(kFirstSide) + " 0",
            [](const std::string& path, const std::vector<long>& acks) {
                { CStarPlate resumed(path.c_str(), CStarPlate::READWRITEMODE); }
                FitsProbe probe(path);
                const auto axes = probe.Axes();
                if (axes[0] == kSide && acks.empty()) {
                    ExpectFrames(probe, kSide, 0, 2);
                    return;
                }
                constexpr std::size_t kN = static_cast<std::size_t>(kFirstSide) * kFirstSide;
                EXPECT_EQ(axes, (std::array<long, 3>{kFirstSide, kFirstSide, 1}));
                const auto frame = probe.Pixels<unsigned short>(1, kN);
                const auto written = PatternFrame(0, kN);
                if (!acks.empty()) {
                    EXPECT_EQ(frame, written);
                } else {
                    EXPECT_TRUE(frame == written || frame == std::vector<unsigned short>(kN, 32768))
                        << "frame 0 is part written";
                }
            }};
}

// Frames with times, on a cube whose room for them runs out on the way: after the repair of
// the next read-write open, the times count exactly the frames, each of them its own.
Scenario TimedFrames() {
    return {"TimedFrames",
            "timed",
            [](const std::string& path) {
                CStarPlate plate(path.c_str(), kSide, kSide, CStarPlate::BPP16, true, 3);
                for (long k = 0; k < 2; ++k) {
                    auto frame = PatternFrame(k, kSide * kSide);
                    plate.Write3D(frame.data(), 1.8e9 + 10.0 * static_cast<double>(k),
                                  static_cast<double>(k) + 0.5);
                }
            },
            std::to_string(kSide) + " 2 3",
            [](const std::string& path, const std::vector<long>& acks) {
                std::vector<CStarPlate::FrameTime> times;
                {
                    CStarPlate repaired(path.c_str(), CStarPlate::READWRITEMODE);
                    times = repaired.GetFrameTimes();
                }
                FitsProbe probe(path);
                int status = 0;
                long rows = -1;
                ffmnhd(probe.Handle(), BINARY_TBL, const_cast<char*>("FRAMETIMES"), 0, &status);
                ffgnrw(probe.Handle(), &rows, &status);
                ffmahd(probe.Handle(), 3, nullptr, &status);
                ASSERT_EQ(status, 0);
                const long counted = probe.Axes()[2];
                const long acknowledged = 2 + static_cast<long>(acks.size());
                EXPECT_GE(counted, acknowledged);
                EXPECT_LE(counted, acknowledged + 1);
                EXPECT_EQ(rows, counted);
                ExpectFrames(probe, kSide, 0, counted);
                ASSERT_EQ(static_cast<long>(times.size()), counted);
                for (long k = 0; k < counted; ++k) {
                    EXPECT_EQ(times[k].dStart, 1.8e9 + 10.0 * static_cast<double>(k)) << k;
                    EXPECT_EQ(times[k].dExposure, static_cast<double>(k) + 0.5) << k;
                }
            },
            true};
}

INSTANTIATE_TEST_SUITE_P(Work, KilledAtEachCall,
                         testing::Values(CreateOverAnOldCube(), GrowTheHeader(), AppendFrames(),
                                         ResizeAnImage(20, 30), ResizeAnImage(60, 70),
                                         ResizeWithChecksums(), FirstFramesWithChecksums(),
                                         CreateAnImageOverAnOldCube(), FirstFrameOfANewCube(),
                                         TimedFrames()),
                         [](const testing::TestParamInfo<Scenario>& param) {
                             return std::string(param.param.pszName) + std::to_string(param.index);
                         });

// Killed at moments nobody chose, while the header of a cube of some megabytes grows again and
// again, or while files are created over each other.
TEST(KilledAtRandomMoments, KeepEveryAcknowledgedKeywordAndFrame) {
    TempDir dir;
    const std::string pristine = dir.File("pristine.fits");
    const std::string path = dir.File("night.fits");
    constexpr int kBig = 256;
    constexpr long kFrames = 32;
    MakeCube(pristine, kBig, kFrames);
    // A fixed seed: a failing trial can be run again.
    std::mt19937 random(20261226);
    std::vector<std::string> kept;
    for (int trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::filesystem::remove(path);
        std::filesystem::copy_file(pristine, path);
        const bool bGrow = trial % 3 != 2;
        const auto delay = std::chrono::microseconds(random() % (bGrow ? 40000 : 4000));
        const test::ChildEnd end = test::RunChild(
            [&](int fd) -> int {
                if (!bGrow) {
                    // Each creation replaces the last: a cube, then an image, then a cube...
                    // The last one's object goes first: a file of this process's own writer is
                    // not created over.
                    std::unique_ptr<CStarPlate> last;
                    for (long k = 0;; ++k) {
                        last.reset();
                        last = std::make_unique<CStarPlate>(path.c_str(), kSide, kSide,
                                                            CStarPlate::BPP16, k % 2 == 0);
                        test::WriteAll(fd, "+");
                    }
                }
                auto* plate = new CStarPlate(path.c_str(), CStarPlate::READWRITEMODE);
                for (long k = 0;; ++k) {
                    const std::string key = "KEY" + std::to_string(k);
                    int value = static_cast<int>(k);
                    plate->WriteKeyword(key.c_str(), &value, CStarPlate::FITS_INTEGER_KEY, nullptr);
                    test::WriteAll(fd, "+");
                }
            },
            [&](pid_t pid, int, std::string&) {
                std::this_thread::sleep_for(delay);
                kill(pid, SIGKILL);
            });
        ASSERT_EQ(end.signal, SIGKILL);
        FitsProbe probe(path);
        if (bGrow) {
            EXPECT_EQ(probe.Axes(), (std::array<long, 3>{kBig, kBig, kFrames}));
            ExpectFrames(probe, kBig, 0, kFrames);
            const auto acknowledged = static_cast<long>(end.report.size());
            for (long k = 0; k < acknowledged; ++k) {
                EXPECT_EQ(probe.KeywordLong("KEY" + std::to_string(k)), k);
            }
        } else {
            const auto axes = probe.Axes();
            EXPECT_TRUE(axes[0] == kBig || axes[0] == kSide) << axes[0];
        }
        EXPECT_FITS_VALID(path);
        const std::string copy = dir.File("killed" + std::to_string(trial) + ".fits");
        std::filesystem::copy_file(path, copy);
        kept.push_back(copy);
    }
    EXPECT_EQ(AstropyReadsAll(kept), "");
}

TEST(KilledBetweenPixelsAndCount, TheNextReadWriteOpenRepairsTheFile) {
    if (const std::string why = test::WhyNoStrace(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // The kill is aimed at our own positioned write of the pixels.
    if (test::OnPublicRoad()) {
        GTEST_SKIP() << "the public road writes the pixels through CFITSIO's stream";
    }
    TempDir dir;
    const std::string path = dir.File("night.fits");
    MakeCube(path, kSide, 2);
    // The frame's pixels reach the file, its count never comes.
    EXPECT_TRUE(KilledAt("append '" + path + "' " + std::to_string(kSide) + " 2 1", {"pwrite64", 2})
                    .empty());
    // Readers that take the bytes after the data unit for another HDU refuse the file, and a
    // read-only open leaves it so.
    { CStarPlate reader(path.c_str(), CStarPlate::READMODE); }
    const auto before = test::FitsVerify(path);
    if (before.available) {
        EXPECT_FALSE(before.ok) << "the uncounted frame is no longer after the data unit";
    }
    { CStarPlate repaired(path.c_str(), CStarPlate::READWRITEMODE); }
    EXPECT_FITS_VALID(path);
    FitsProbe probe(path);
    EXPECT_EQ(probe.Axes()[2], 2);
    ExpectFrames(probe, kSide, 0, 2);
    EXPECT_EQ(AstropyReadsAll({path}), "");
}

TEST(Strays, OfALiveBuilderStayAndOfAGoneOneGo) {
    if (const std::string why = test::WhyNoStrace(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TempDir dir;
    const std::string path = dir.File("night.fits");
    MakeCube(path, 8, 1);
    // Killed just before its rename: the new cube waits beside the old one.
    const std::vector<long> acks = KilledAt("create '" + path + "' 8 8", {"rename", 1});
    EXPECT_TRUE(acks.empty());
    const auto strays = StraysIn(dir.Path());
    ASSERT_EQ(strays.size(), 1U);
    // As a builder in another process would, the test holds the stray's lock.
    const int fd = open(dir.File(strays[0]).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    { CStarPlate again(path.c_str(), 8, 8, CStarPlate::BPP16, true); }
    { CStarPlate reader(path.c_str(), CStarPlate::READMODE); }
    EXPECT_EQ(StraysIn(dir.Path()), strays) << "a file being built was taken for a stray";
    close(fd);
    { CStarPlate reader(path.c_str(), CStarPlate::READMODE); }
    EXPECT_TRUE(StraysIn(dir.Path()).empty()) << "an open of the name leaves the stray";
}

// What a builder killed just before its rename leaves, and the call that finds it.
struct StrayCase {
    const char* pszName;
    // The file's name in the test's folder.
    std::string file;
    std::function<void(const std::string& path)> prepare;
    // The writer's arguments after its mode and the path.
    std::string mode;
    std::string args;
    std::function<void(const std::string& path)> next;
};

void OpenToRead(const std::string& path) {
    CStarPlate reader(path.c_str(), CStarPlate::READMODE);
}

void OpenToWrite(const std::string& path) {
    CStarPlate writer(path.c_str(), CStarPlate::READWRITEMODE);
}

void CreateOver(const std::string& path) {
    CStarPlate again(path.c_str(), 8, 8, CStarPlate::BPP16, true);
}

void MakeImage(const std::string& path) {
    CStarPlate plate(path.c_str(), 8, 8, CStarPlate::BPP16);
    auto pixels = PatternFrame(0, 64);
    plate.Write(pixels.data());
}

TEST(Strays, OfEachKindOfBuilderGoAtTheNextUseOfTheName) {
    if (const std::string why = test::WhyNoStrace(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const auto cube = [](const std::string& path) { MakeCube(path, 8, 1); };
    // A name as long as a name may be: the names built beside it are short whatever its length.
    const std::string longest = std::string(250, 'n') + ".fits";
    const std::vector<StrayCase> cases = {
        {"CreationFoundByAnOpenToRead", "night.fits", cube, "create", "8 8", OpenToRead},
        {"CreationFoundByAnOpenToWrite", "night.fits", cube, "create", "8 8", OpenToWrite},
        {"CreationFoundByACreation", "night.fits", cube, "create", "8 8", CreateOver},
        {"HeaderGrowthFoundByAnOpenToRead", "night.fits", cube, "keys", "0 200", OpenToRead},
        {"ResizeFoundByACreation", "image.fits", MakeImage, "resize", "16 16", CreateOver},
        {"CreationOfTheLongestName", longest, cube, "create", "8 8", OpenToRead},
    };
    for (const StrayCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        TempDir dir;
        const std::string path = dir.File(c.file);
        c.prepare(path);
        (void)KilledAt(c.mode + " '" + path + "' " + c.args, {"rename", 1});
        EXPECT_EQ(StraysIn(dir.Path()).size(), 1U) << "the builder was not killed beside the name";
        c.next(path);
        EXPECT_TRUE(StraysIn(dir.Path()).empty());
        EXPECT_FITS_VALID(path);
    }
}

// Each of the names built beside a name held by a live builder (the test holds their locks, as
// builders in other processes would): a creation waits for one of them to let go, and takes
// none of the others for a stray.
TEST(Strays, ACreationWaitsWhileEveryNameBesideIsALiveBuilders) {
    if (const std::string why = test::WhyNoStrace(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TempDir dir;
    const std::string path = dir.File("night.fits");
    MakeCube(path, 8, 1);
    std::vector<int> held;
    std::vector<std::string> names;
    for (int k = 0; k < 8; ++k) {
        (void)KilledAt("create '" + path + "' 8 8", {"rename", 1});
        for (const std::string& name : StraysIn(dir.Path())) {
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(name);
                held.push_back(open(dir.File(name).c_str(), O_RDONLY));
                ASSERT_GE(held.back(), 0);
                ASSERT_EQ(flock(held.back(), LOCK_EX), 0);
            }
        }
    }
    ASSERT_EQ(names.size(), 8U) << "a creation took a live builder's name";
    std::string failure;
    std::thread creator([&] {
        try {
            CreateOver(path);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    // Not a measure: the creation finds every name taken first, or the lock let go.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close(held[0]);
    creator.join();
    EXPECT_EQ(failure, "");
    std::vector<std::string> left = StraysIn(dir.Path());
    std::sort(left.begin(), left.end());
    std::vector<std::string> kept(names.begin() + 1, names.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    for (std::size_t k = 1; k < held.size(); ++k) {
        close(held[k]);
    }
    OpenToRead(path);
    EXPECT_TRUE(StraysIn(dir.Path()).empty());
    EXPECT_FITS_VALID(path);
}

// From finding a free name beside its name to locking its file there, a builder holds its
// folder's lock (CFITSIO looks for a name before it creates the file, and would open another
// builder's file made in between): while the test holds it, as a builder in another process
// would, a creation waits.
TEST(Strays, BuildersOfOneFolderTakeTheirNamesOneAtATime) {
    TempDir dir;
    const std::string path = dir.File("night.fits");
    const int folder = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(flock(folder, LOCK_EX), 0);
    std::atomic<bool> done{false};
    std::string failure;
    std::thread creator([&] {
        try {
            CreateOver(path);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        done = true;
    });
    // Not a measure: the creation cannot be done before the lock goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done) << "a creation took a name while another builder held the folder";
    close(folder);
    creator.join();
    EXPECT_EQ(failure, "");
    EXPECT_FITS_VALID(path);
}

// Processes that create one new name at once, more of them than the names built beside it,
// while others open it to read (and so clean its strays): each creation either puts its file
// in place or is refused because another process now writes the name, and nothing is left.
TEST(Strays, RacingCreatorsAndReadersTakeNoLiveFileForAStray) {
    TempDir dir;
    constexpr int kCreators = 12;
    constexpr int kReaders = 4;
    constexpr int kRounds = 6;
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    const std::string report = dir.File("report");
    std::vector<pid_t> children;
    for (int child = 0; child < kCreators + kReaders; ++child) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid != 0) {
            children.push_back(pid);
            continue;
        }
        close(gate[1]);
        char c = 0;
        (void)read(gate[0], &c, 1);
        int code = 0;
        for (int round = 0; round < kRounds; ++round) {
            const std::string path = dir.File("night" + std::to_string(round) + ".fits");
            for (int attempt = 0; attempt < (child < kCreators ? 1 : 20); ++attempt) {
                try {
                    if (child < kCreators) {
                        CStarPlate plate(path.c_str(), 8, 8, CStarPlate::BPP16, true);
                        auto frame = PatternFrame(child, 64);
                        plate.Write3D(frame.data());
                    } else {
                        OpenToRead(path);
                    }
                } catch (const std::exception& e) {
                    const std::string what = e.what();
                    if (child < kCreators &&
                        what.find("another process has it open for writing") == std::string::npos) {
                        std::FILE* pOut = std::fopen(report.c_str(), "a");
                        if (pOut != nullptr) {
                            std::fprintf(pOut, "%s\n", what.c_str());
                            std::fclose(pOut);
                        }
                        code = 1;
                    }
                }
            }
        }
        _exit(code);
    }
    close(gate[0]);
    close(gate[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (std::filesystem::exists(report)) {
        std::ifstream in(report);
        ADD_FAILURE() << std::string(std::istreambuf_iterator<char>(in), {});
    }
    for (int round = 0; round < kRounds; ++round) {
        const std::string path = dir.File("night" + std::to_string(round) + ".fits");
        EXPECT_FITS_VALID(path);
        EXPECT_EQ(FitsProbe(path).Axes()[2], 1);
    }
    EXPECT_TRUE(StraysIn(dir.Path()).empty());
}

#else

TEST(KilledAtEachCall, NeedsStraceAndTheWriter) {
    GTEST_SKIP() << "needs a POSIX system, strace and the writing client";
}

#endif

#if !defined(_WIN32) && defined(VELUM_WRITER)
// A header grown beside itself takes the name before the keyword write that seals its sums: a
// kill right after the rename leaves them false, and the next read-write open mends them.
TEST(KilledHeaderGrowth, AfterTheRenameTheNextOpenMendsTheSums) {
    if (const std::string why = test::WhyNoStrace(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TempDir dir;
    const std::string path = dir.File("night.fits");
    const std::string pristine = dir.File("pristine.fits");
    MakeCube(pristine, kSide, 2);
    {
        CStarPlate plate(pristine.c_str(), CStarPlate::READWRITEMODE);
        plate.SetChecksums(true);
        for (long k = 0; k < kKeysBefore; ++k) {
            const std::string key = "KEY" + std::to_string(k);
            int value = static_cast<int>(k);
            plate.WriteKeyword(key.c_str(), &value, CStarPlate::FITS_INTEGER_KEY, "a key");
        }
    }
    std::filesystem::copy_file(pristine, path);
    const std::string args =
        "keys '" + path + "' " + std::to_string(kKeysBefore) + " " + std::to_string(kKeysAfter);
    const auto calls = FileChangingCalls(args, dir.Path().string());
    const auto rename = std::find_if(calls.begin(), calls.end(), [](const auto& call) {
        return call.first.rfind("rename", 0) == 0;
    });
    ASSERT_NE(rename, calls.end()) << "the header did not grow beside itself";
    ASSERT_NE(rename + 1, calls.end());
    std::filesystem::remove(path);
    std::filesystem::copy_file(pristine, path);
    KilledAt(args, *(rename + 1));
    const auto headerBytes = [](const std::string& name) {
        FitsProbe probe(name);
        LONGLONG headStart = 0;
        LONGLONG dataStart = 0;
        LONGLONG dataEnd = 0;
        int status = 0;
        ffghadll(probe.Handle(), &headStart, &dataStart, &dataEnd, &status);
        return dataStart;
    };
    ASSERT_GT(headerBytes(path), headerBytes(pristine)) << "the kill came before the rename";
    {
        FitsProbe probe(path);
        int dataOk = 0;
        int hduOk = 0;
        int status = 0;
        ffvcks(probe.Handle(), &dataOk, &hduOk, &status);
        ASSERT_NE(hduOk, 1) << "the kill left true sums: nothing to mend";
    }
    { CStarPlate repaired(path.c_str(), CStarPlate::READWRITEMODE); }
    ExpectTrueSums(path);
    EXPECT_FITS_VALID(path);
}
#endif

} // namespace
} // namespace velum
