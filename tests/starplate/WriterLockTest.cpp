// SPDX-License-Identifier: MIT
// One writer per file across processes: while a child process holds a file open for writing
// (opened, created, or rebuilt beside itself since), another process's read-write open and its
// creation over the name are refused and change nothing; readers are not; once the holder is
// killed, the file opens for writing again. Windows has no fork: there the holder is this
// program started again (CreateProcess), and TerminateProcess kills it.
#if defined(_WIN32)
// Before fitsio.h, whose TBYTE macro would break the Windows type of that name.
#include <windows.h>
#endif
#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/Pattern.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

#if !defined(_WIN32)
#include "support/Child.h"

#include <csignal>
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

// A frame is 16 x 16 = 256 pixels, 512 bytes at 16 bits, so comparing whole files byte by byte
// stays cheap.
constexpr int kSide = 16;
constexpr std::size_t kN = kSide * kSide;

// Binary mode keeps line-end translation out of the comparison on Windows. A file that cannot be
// opened reads as an empty string.
std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Frame k holds PatternFrame(k), so a frame's content tells its place in the cube. The plate is
// closed on return, which leaves the holder as the only writer the tests meet.
void MakeCube(const std::string& path, long frames) {
    CStarPlate plate(path.c_str(), kSide, kSide, CStarPlate::BPP16, true);
    for (long k = 0; k < frames; ++k) {
        auto frame = PatternFrame(k, kN);
        plate.Write3D(frame.data());
    }
}

// Opening for writing and creating over the name are expected to fail with this same text, so one
// string serves both checks.
std::string Refusal(const std::string& path) {
    return Tagged("CStarPlate",
                  "Cannot open " + path + " for writing, another process has it open for writing");
}

#if !defined(_WIN32)

// One way of coming to hold the file. Each runs on the three-frame cube that MakeCube left at
// path.
struct Holder {
    const char* pszName;
    // Runs in the child: leaves path open for writing (never closed: the child dies).
    std::function<void(const std::string& path)> hold;
    // Whether the held file still has three axes. It decides the axis count a reader must see and
    // whether a frame can be appended after the kill.
    bool bCube;
};

class HeldByAnotherProcess : public testing::TestWithParam<Holder> {};

// The first callback runs in the child and the second in the parent. The line "held" orders them:
// the parent tries nothing before the child has finished hold().
TEST_P(HeldByAnotherProcess, RefusesItsWritersUntilTheHolderIsKilled) {
    const Holder& holder = GetParam();
    TempDir dir;
    const std::string path = dir.File("night.fits");
    MakeCube(path, 3);
    const std::string refusal = Refusal(path);
    std::string held;
    const auto end = test::RunChild(
        [&](int fd) {
            // An exception or a failed report here means the parent never reads "held", and the
            // assertion after RunChild stops the test.
            holder.hold(path);
            if (!test::WriteAll(fd, "held\n")) {
                return 4;
            }
            // The child must not return, or it would end by itself instead of by the signal.
            // pause() comes back after a handled signal, hence the loop.
            for (;;) {
                pause();
            }
        },
        [&](pid_t pid, int fd, std::string& report) {
            char c = 0;
            // Reads byte by byte up to the newline. A child that ends early makes read() return
            // something other than 1, which ends the wait with an incomplete report.
            while (report.find('\n') == std::string::npos && read(fd, &c, 1) == 1) {
                report += c;
            }
            if (report == "held\n") {
                // Taken after hold(), because creating, growing or resizing has already changed
                // what MakeCube wrote. From here on the bytes must stay the same.
                held = Bytes(path);
                EXPECT_THAT([&] { CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE); },
                            ThrowsMessage<std::runtime_error>(StrEq(refusal)));
                // A creation that emptied or replaced the file before noticing the holder would
                // show up in the byte comparison below.
                EXPECT_THAT(
                    [&] { CStarPlate plate(path.c_str(), kSide, kSide, CStarPlate::BPP16, true); },
                    ThrowsMessage<std::runtime_error>(StrEq(refusal)));
                // Readers are never refused.
                CStarPlate reader(path.c_str(), CStarPlate::READMODE);
                EXPECT_EQ(reader.GetNAxis(), holder.bCube ? 3 : 2);
                // Nothing of the file changed, and no stray was left beside it.
                EXPECT_EQ(Bytes(path), held);
                // Only night.fits may be there: a leftover from a rebuild or from the refused
                // creation would make the count 2.
                std::size_t entries = 0;
                for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
                    (void)entry;
                    ++entries;
                }
                EXPECT_EQ(entries, 1U);
            }
            // Outside the if, so that a child that reported something else is ended too. SIGKILL
            // cannot be caught, so no destructor of the child gets to close the file.
            kill(pid, SIGKILL);
        });
    ASSERT_EQ(end.report, "held\n") << "the child could not take the file";
    ASSERT_EQ(end.signal, SIGKILL);
    // The lock died with its holder.
    {
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        if (holder.bCube) {
            // Pattern 9 differs from the patterns 0 to 2 of MakeCube, so an old frame cannot pass
            // for the appended one.
            auto frame = PatternFrame(9, kN);
            plate.Write3D(frame.data());
        }
    }
    if (holder.bCube) {
        const FitsProbe probe(path);
        // The count depends on the holder: the opened cube goes from 3 frames to 4, while the one
        // created anew held no written frame. The check therefore looks at the last frame; with 4
        // frames it starts at pixel 3 * 256 + 1 = 769, counting from 1.
        const long frames = probe.Axes()[2];
        ASSERT_GE(frames, 2);
        EXPECT_EQ(probe.Pixels<unsigned short>((frames - 1) * static_cast<long>(kN) + 1, kN),
                  PatternFrame(9, kN));
    }
    { CStarPlate plate(path.c_str(), kSide, kSide, CStarPlate::BPP16, true); }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldByAnotherProcess,
    testing::Values(Holder{"Opened",
                           [](const std::string& path) {
                               // Deliberately not deleted, here and in the other holders: the
                               // destructor would close the file and give up the lock before the
                               // parent has tried it.
                               new CStarPlate(path.c_str(), CStarPlate::READWRITEMODE);
                           },
                           true},
                    Holder{"Created",
                           [](const std::string& path) {
                               new CStarPlate(path.c_str(), kSide, kSide, CStarPlate::BPP16, true);
                           },
                           true},
                    // The header outgrows its blank space: the file is rebuilt beside itself and
                    // takes the name with the lock already on it.
                    Holder{"HeaderGrown",
                           [](const std::string& path) {
                               auto* plate =
                                   new CStarPlate(path.c_str(), CStarPlate::READWRITEMODE);
                               // 150 records of 80 bytes are 12000 bytes, more than four header
                               // blocks of 2880.
                               for (int k = 0; k < 150; ++k) {
                                   const std::string key = "KEY" + std::to_string(k);
                                   plate->WriteKeyword(key.c_str(), &k,
                                                       CStarPlate::FITS_INTEGER_KEY, "a key");
                               }
                           },
                           true},
                    Holder{"Resized",
                           [](const std::string& path) {
                               // Replaces the cube by a plain image, hence bCube is false and a
                               // reader sees two axes.
                               auto* plate =
                                   new CStarPlate(path.c_str(), kSide, kSide, CStarPlate::BPP16);
                               std::vector<unsigned short> image(kN, 7);
                               plate->Write(image.data());
                               plate->Resize(2 * kSide, kSide);
                           },
                           false}),
    [](const testing::TestParamInfo<Holder>& param) { return std::string(param.param.pszName); });

// The roles are turned round: the child only reads, and the parent's open for writing must succeed
// while that reader is alive.
TEST(ReaderInAnotherProcess, HoldsNothing) {
    TempDir dir;
    const std::string path = dir.File("night.fits");
    MakeCube(path, 2);
    const auto end = test::RunChild(
        [&](int fd) -> int {
            new CStarPlate(path.c_str(), CStarPlate::READMODE);
            test::WriteAll(fd, "reading\n");
            for (;;) {
                pause();
            }
        },
        [&](pid_t pid, int fd, std::string& report) {
            char c = 0;
            while (report.find('\n') == std::string::npos && read(fd, &c, 1) == 1) {
                report += c;
            }
            {
                // The inner scope closes the plate before the reader is killed, so the append is
                // complete while the reader still has the file open.
                CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
                auto frame = PatternFrame(2, kN);
                plate.Write3D(frame.data());
            }
            kill(pid, SIGKILL);
        });
    EXPECT_EQ(end.report, "reading\n");
    // Two frames from MakeCube and the one appended beside the reader.
    EXPECT_EQ(FitsProbe(path).Axes()[2], 3);
}

#else

// The holder's side: started again by the test below, with the file in this variable.
const char* const kHolderVariable = "VELUM_WRITER_LOCK_HOLDER";

// In an ordinary run the variable is not set and this test skips itself; otherwise it would block
// the whole program.
TEST(LockHolder, HoldsTheFileForWritingUntilKilled) {
    const char* pszPath = std::getenv(kHolderVariable);
    if (pszPath == nullptr) {
        GTEST_SKIP() << "the holder that HeldByAnotherProcess starts";
    }
    // The open comes before the marker file, so a marker that exists means the lock is taken. The
    // plate is not deleted, which keeps the file open until the process is killed.
    new CStarPlate(pszPath, CStarPlate::READWRITEMODE);
    { std::ofstream(std::string(pszPath) + ".held") << "held"; }
    for (;;) {
        Sleep(1000);
    }
}

TEST(HeldByAnotherProcess, RefusesItsWritersUntilTheHolderIsKilled) {
    // Keeps a holder from starting holders of its own if it runs more than the filtered test.
    if (std::getenv(kHolderVariable) != nullptr) {
        GTEST_SKIP() << "inside the holder";
    }
    TempDir dir;
    const std::string path = dir.File("night.fits");
    MakeCube(path, 3);
    char exe[MAX_PATH] = {0};
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    // The quotes keep a program path with blanks in one piece.
    std::string command = std::string("\"") + exe + "\" --gtest_filter=LockHolder.*";
    // The child inherits this environment, so the variable must be set before CreateProcessA. It
    // is removed right after, so that later tests in this process do not take themselves for the
    // holder.
    SetEnvironmentVariableA(kHolderVariable, path.c_str());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                                        nullptr, nullptr, &startup, &process);
    SetEnvironmentVariableA(kHolderVariable, nullptr);
    ASSERT_NE(started, 0) << "the holder did not start";
    // The 10 ms wait on the process is also the pause between two looks for the marker. The loop
    // ends when the marker appears or the holder has ended.
    while (!std::filesystem::exists(path + ".held") &&
           WaitForSingleObject(process.hProcess, 10) == WAIT_TIMEOUT) {
    }
    if (std::filesystem::exists(path + ".held")) {
        // The directory is not counted here, since the marker file lies beside the cube.
        const std::string held = Bytes(path);
        EXPECT_THAT([&] { CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE); },
                    ThrowsMessage<std::runtime_error>(StrEq(Refusal(path))));
        EXPECT_THAT([&] { CStarPlate plate(path.c_str(), kSide, kSide, CStarPlate::BPP16, true); },
                    ThrowsMessage<std::runtime_error>(StrEq(Refusal(path))));
        { CStarPlate reader(path.c_str(), CStarPlate::READMODE); }
        EXPECT_EQ(Bytes(path), held);
    } else {
        ADD_FAILURE() << "the holder ended without taking the file";
    }
    TerminateProcess(process.hProcess, 9);
    // TerminateProcess returns before the process is gone. Without this wait the open below could
    // still meet the holder's lock.
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    {
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        auto frame = PatternFrame(9, kN);
        plate.Write3D(frame.data());
    }
    const FitsProbe probe(path);
    // Three frames from MakeCube and one appended; the fourth starts at pixel 3 * 256 + 1 = 769.
    ASSERT_EQ(probe.Axes()[2], 4);
    EXPECT_EQ(probe.Pixels<unsigned short>(3 * static_cast<long>(kN) + 1, kN), PatternFrame(9, kN));
}

#endif

} // namespace
} // namespace velum
