// SPDX-License-Identifier: MIT
// A process that appends frames all night and dies at any moment: killed, aborted, or ended
// by a plug-in's exit(). Whatever its Write3D acknowledged is in a valid file, and a resumed
// run appends after it, on the direct path and on CFITSIO's own calls. Windows has no fork:
// there the writer is this program started again (CreateProcess), and TerminateProcess kills it.
#if defined(_WIN32)
// Before fitsio.h, whose TBYTE macro would break the Windows type of that name.
#include <windows.h>
#endif
#include "store/DirectPixels.h"
#include "support/FitsProbe.h"
#include "support/Frames.h"
#include "support/LoseFile.h"
#include "support/TempDir.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <velum/CStarPlate.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include "support/Child.h"
#endif

#if defined(VELUM_ACQUIRE)
#include "Scene.h"
#endif

namespace velum {
namespace {

using test::FitsProbe;
using test::Frame;
using test::TempDir;

enum class End { Kill, Abort, QuickExit, Exit };

#if defined(_WIN32)
// How a child ended, as the POSIX runner reports it; kKilled stands for SIGKILL.
struct ChildEnd {
    bool exited = false;
    int code = -1;
    int signal = 0;
    std::string report;
};
constexpr int kKilled = 9;
// The exit code that TerminateProcess gives the killed writer.
constexpr UINT kKilledCode = 137;
#else
using test::ChildEnd;
constexpr int kKilled = SIGKILL;
#endif

// One byte per acknowledged frame, straight to the system.
bool Acknowledge(int fd) {
#if defined(_WIN32)
    return _write(fd, "+", 1) == 1;
#else
    return test::WriteAll(fd, "+");
#endif
}

/// Appends frames of side x side pixels to path and reports each acknowledged frame with one
/// byte; ends itself as `end` says after `frames` frames, or appends until it is killed.
int AppendFrames(int fd, const std::string& path, int side, End end, int frames) {
    const auto n = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
    // Never destroyed: the file is still open whichever way the process ends.
    auto* plate = new CStarPlate(path.c_str(), side, side, CStarPlate::BPP16, true);
    for (long k = 0; end == End::Kill || k < frames; ++k) {
        auto frame = Frame(k, n);
        plate->Write3D(frame.data());
        if (!Acknowledge(fd)) {
            return 4;
        }
    }
    switch (end) {
    case End::Abort:
        std::signal(SIGABRT, SIG_DFL);
        std::abort();
    case End::QuickExit:
        std::_Exit(0);
    default:
        // A plug-in that calls exit(): static destructors run, the object's never does.
        std::exit(0);
    }
}

#if defined(_WIN32)
// The child's side: what to write comes in this variable, set by RunWriter.
const char* const kChildVariable = "VELUM_CRASH_WRITER";

/// Starts this program again as a writer that appends side x side frames to path (on the
/// direct path or not) and ends as `end` says after `frames` frames; with End::Kill, it is
/// killed `delay` after its `wait`-th acknowledgement.
ChildEnd RunWriter(const std::string& path, int side, End end, int frames, std::size_t wait,
                   std::chrono::microseconds delay, bool direct) {
    const std::string ack = path + ".ack";
    const std::string spec = ack + "|" + path + "|" + std::to_string(side) + "|" +
                             std::to_string(static_cast<int>(end)) + "|" + std::to_string(frames) +
                             "|" + (direct ? "1" : "0");
    char exe[MAX_PATH] = {0};
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string command = std::string("\"") + exe + "\" --gtest_filter=CrashWriter.*";
    SetEnvironmentVariableA(kChildVariable, spec.c_str());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                                        nullptr, nullptr, &startup, &process);
    SetEnvironmentVariableA(kChildVariable, nullptr);
    ChildEnd result;
    if (started == 0) {
        return result;
    }
    if (end == End::Kill) {
        // Until the writer has acknowledged `wait` frames (its file of acknowledgements may not
        // be there yet), or has ended.
        while (WaitForSingleObject(process.hProcess, 1) == WAIT_TIMEOUT) {
            std::error_code error;
            const auto acknowledged = std::filesystem::file_size(ack, error);
            if (!error && acknowledged >= wait) {
                break;
            }
        }
        std::this_thread::sleep_for(delay);
        TerminateProcess(process.hProcess, kKilledCode);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    result.signal = end == End::Kill && code == kKilledCode ? kKilled : 0;
    result.exited = result.signal == 0;
    result.code = static_cast<int>(code);
    result.report = test::FileBytes(ack);
    return result;
}

ChildEnd KilledWhileAppending(const std::string& path, int side, std::size_t wait,
                              std::chrono::microseconds delay) {
    return RunWriter(path, side, End::Kill, 0, wait, delay, detail::FastPathsOn());
}

// The writer itself, when RunWriter started this program; skipped otherwise.
TEST(CrashWriter, AppendsAsTheKillTestsAsk) {
    const char* pszSpec = std::getenv(kChildVariable);
    if (pszSpec == nullptr) {
        GTEST_SKIP() << "the writer of the kill tests: runs when one of them starts it";
    }
    std::vector<std::string> fields;
    std::string field;
    for (const char* p = pszSpec;; ++p) {
        if (*p == '|' || *p == '\0') {
            fields.push_back(field);
            field.clear();
            if (*p == '\0') {
                break;
            }
        } else {
            field += *p;
        }
    }
    ASSERT_EQ(fields.size(), 6U);
    detail::SetFastPaths(fields[5] == "1");
    const int fd = _open(fields[0].c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0644);
    ASSERT_GE(fd, 0);
    std::_Exit(AppendFrames(fd, fields[1], std::stoi(fields[2]),
                            static_cast<End>(std::stoi(fields[3])), std::stoi(fields[4])));
}
#else
/// Reads acknowledgements until at least `count` arrived (or the child ended).
void AwaitAcknowledged(int fd, std::string& report, std::size_t count) {
    char chunk[256];
    while (report.size() < count) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            return;
        }
        report.append(chunk, static_cast<std::size_t>(got));
    }
}

/// A child appending side x side frames to path, killed `delay` after its `wait`-th
/// acknowledgement: a process that dies at a moment nobody chose.
test::ChildEnd KilledWhileAppending(const std::string& path, int side, std::size_t wait,
                                    std::chrono::microseconds delay) {
    return test::RunChild([&](int fd) { return AppendFrames(fd, path, side, End::Kill, 0); },
                          [&](pid_t pid, int fd, std::string& report) {
                              AwaitAcknowledged(fd, report, wait);
                              std::this_thread::sleep_for(delay);
                              kill(pid, SIGKILL);
                          });
}

#endif

/// Every frame the file counts is exact, and it counts the acknowledged ones, or one more
/// when the frame in flight was complete; returns the count.
long ExpectAcknowledgedFrames(const std::string& path, int side, long acknowledged) {
    const auto n = static_cast<long>(side) * side;
    FitsProbe probe(path);
    const long counted = probe.Axes()[2];
    EXPECT_GE(counted, acknowledged) << "an acknowledged frame is missing";
    EXPECT_LE(counted, acknowledged + 1) << "frames counted that were never written";
    for (long k = 0; k < counted; ++k) {
        EXPECT_EQ(probe.Pixels<unsigned short>(k * n + 1, n), Frame(k, static_cast<std::size_t>(n)))
            << "frame " << k << " of " << counted;
    }
    return counted;
}

#if !defined(_WIN32)
/// astropy, as a pipeline reads the files: each holds at least `frames` frames, the first of
/// which equals Frame(0); empty on success, else what failed.
std::string AstropyReads(const std::vector<std::pair<std::string, long>>& files) {
    std::string script =
        "import sys\nfrom astropy.io import fits\nimport numpy as np\nfor p, n in [";
    for (const auto& [path, frames] : files) {
        script += "('" + path + "'," + std::to_string(frames) + "),";
    }
    script += "]:\n"
              "    with fits.open(p) as h:\n"
              "        d = h[0].data\n"
              "        i = np.arange(d.shape[1] * d.shape[2], dtype=np.uint64)\n"
              "        want = ((i * 7 + 1) % 65536).astype(np.uint16)\n"
              "        assert d.shape[0] >= n, (p, d.shape)\n"
              "        assert (d[0].ravel() == want).all(), p\n";
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "no shell";
    }
    std::string output;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
        output += chunk;
    }
    const int rc = pclose(pipe);
    return WIFEXITED(rc) && WEXITSTATUS(rc) == 0 ? std::string() : output;
}

bool AstropyAvailable() {
    return std::system("/usr/bin/python3 -c 'import astropy.io.fits' >/dev/null 2>&1") == 0;
}
#endif

#if defined(_WIN32)
// Where astropy is not at hand under wine, the probe's reading is the check.
bool AstropyAvailable() {
    return false;
}
std::string AstropyReads(const std::vector<std::pair<std::string, long>>&) {
    return std::string();
}
#endif

// The transfer path of the writers, the child's as well.
class CrashOnPath : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { detail::SetFastPaths(GetParam()); }
    void TearDown() override { detail::SetFastPaths(true); }
};

std::string PathName(const testing::TestParamInfo<bool>& param) {
    return param.param ? "Direct" : "Cfitsio";
}

TEST_P(CrashOnPath, KilledAtRandomMomentsKeepsEveryAcknowledgedFrame) {
    TempDir dir;
    // A fixed seed: a failing trial can be run again.
    std::mt19937 random(20261224);
    std::vector<std::pair<std::string, long>> files;
    constexpr int kTrials = 40;
    for (int trial = 0; trial < kTrials; ++trial) {
        const int side = trial % 2 == 0 ? 64 : 512;
        const std::string path = dir.File("night" + std::to_string(trial) + ".fits");
        const std::size_t wait = 1 + random() % 12;
        const auto delay = std::chrono::microseconds(random() % 3000);
        const ChildEnd end = KilledWhileAppending(path, side, wait, delay);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", " + std::to_string(side) + " x " +
                     std::to_string(side));
        ASSERT_EQ(end.signal, kKilled) << "the child ended before it was killed: " << end.code;
        const auto acknowledged = static_cast<long>(end.report.size());
        ASSERT_GE(acknowledged, static_cast<long>(wait));
        ExpectAcknowledgedFrames(path, side, acknowledged);
        files.emplace_back(path, acknowledged);
    }
    if (AstropyAvailable()) {
        EXPECT_EQ(AstropyReads(files), "");
    }
}

struct EndCase {
    const char* label;
    End end;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.label;
}

class EndedWithoutClose : public testing::TestWithParam<EndCase> {};

TEST_P(EndedWithoutClose, LeavesAValidFileOfAllFrames) {
    TempDir dir;
    const std::string path = dir.File("cube.fits");
    constexpr int kFrames = 7;
#if defined(_WIN32)
    const ChildEnd end =
        RunWriter(path, 128, GetParam().end, kFrames, 0, std::chrono::microseconds(0), true);
#else
    const ChildEnd end = test::RunChild(
        [&](int fd) { return AppendFrames(fd, path, 128, GetParam().end, kFrames); });
#endif
    ASSERT_EQ(end.report.size(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(ExpectAcknowledgedFrames(path, 128, kFrames), kFrames);
    // No frame was in flight: the file is whole.
    EXPECT_FITS_VALID(path);
    if (AstropyAvailable()) {
        EXPECT_EQ(AstropyReads({{path, kFrames}}), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, EndedWithoutClose,
                         testing::Values(EndCase{"Abort", End::Abort},
                                         EndCase{"QuickExit", End::QuickExit},
                                         EndCase{"Exit", End::Exit}),
                         [](const testing::TestParamInfo<EndCase>& param) {
                             return param.param.label;
                         });

TEST_P(CrashOnPath, ResumedCubeKeepsItsFramesAndAppendsAfterThem) {
    TempDir dir;
    constexpr int kSide = 256;
    constexpr std::size_t kN = kSide * kSide;
    std::mt19937 random(7);
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const std::string path = dir.File("resume" + std::to_string(trial) + ".fits");
        const auto delay = std::chrono::microseconds(random() % 2000);
        const ChildEnd end = KilledWhileAppending(path, kSide, 3, delay);
        ASSERT_EQ(end.signal, kKilled);
        const long stored =
            ExpectAcknowledgedFrames(path, kSide, static_cast<long>(end.report.size()));
        {
            CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
            for (long k = stored; k < stored + 3; ++k) {
                auto frame = Frame(k, kN);
                plate.Write3D(frame.data());
            }
            EXPECT_EQ(plate.GetNumberOfFrames(), stored + 3);
        }
        EXPECT_EQ(ExpectAcknowledgedFrames(path, kSide, stored + 3), stored + 3);
        EXPECT_FITS_VALID(path);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, CrashOnPath, testing::Bool(), PathName);

TEST(Sync, MakesNoChangeToTheFileAndRefusesWithoutOne) {
    TempDir dir;
    const std::string path = dir.File("cube.fits");
    CStarPlate plate(path.c_str(), 32, 32, CStarPlate::BPP16, true);
    auto frame = Frame(0, 32 * 32);
    plate.Write3D(frame.data());
    const std::string before = test::FileBytes(path);
    plate.Sync();
    EXPECT_TRUE(before == test::FileBytes(path));
    plate.ReOpen();
    plate.Sync(); // read-only: nothing to put on storage, and no failure
    ASSERT_NO_FATAL_FAILURE(test::LeaveWithoutFile(plate, path));
    test::ExpectError([&] { plate.Sync(); },
                      test::Tagged("Sync", "Invalid FITS handle, no file open"));
}

#if defined(VELUM_ACQUIRE)
// The example client as a user runs it all night, killed once a few frames are in.
TEST(Crash, ExampleClientKilledMidRunLeavesItsFramesReadable) {
#if defined(_WIN32)
    GTEST_SKIP() << "needs fork and exec to run the example client and kill it";
#else
    TempDir dir;
    const std::string path = dir.File("night.fits");
    constexpr int kSide = 512;
    const test::ChildEnd end = test::RunChild(
        [&](int) {
            // Far more frames than come in before the kill, but few enough that the client's
            // own check of the free space (5.2 GB) passes on a build machine's disk.
            execl(VELUM_ACQUIRE, VELUM_ACQUIRE, "--rows", "512", "--cols", "512", "--frames",
                  "10000", "--output", path.c_str(), static_cast<char*>(nullptr));
            return 5;
        },
        [&](pid_t pid, int, std::string&) {
            // Until the file counts three frames, then a moment more.
            for (int tries = 0; tries < 3000; ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                try {
                    if (FitsProbe(path).Axes()[2] >= 3) {
                        break;
                    }
                } catch (const std::runtime_error&) {
                    // Not created yet, or its first frame not in.
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
            kill(pid, SIGKILL);
        });
    ASSERT_EQ(end.signal, SIGKILL) << "exit code " << end.code;
    FitsProbe probe(path);
    const long counted = probe.Axes()[2];
    ASSERT_GE(counted, 3);
    std::vector<unsigned short> scene(kSide * kSide);
    for (long k = 0; k < counted; ++k) {
        acquire::MakeScene(scene.data(), kSide, kSide, static_cast<int>(k));
        EXPECT_EQ(probe.Pixels<unsigned short>(k * kSide * kSide + 1, kSide * kSide), scene)
            << "frame " << k << " of " << counted;
    }
#endif
}
#endif

} // namespace
} // namespace velum
