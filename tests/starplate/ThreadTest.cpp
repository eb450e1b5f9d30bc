// SPDX-License-Identifier: MIT
// Objects of their own on several threads at once, made before the process has used CFITSIO.
#include "support/FitsProbe.h"
#include "support/TempDir.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <velum/CStarPlate.h>

namespace velum {
namespace {

constexpr int kThreads = 8;
// CFITSIO's first use happens once per process, and threads meet in it only now and then:
// each round is a fresh child process.
constexpr int kRounds = 32;

std::string FileOf(const test::TempDir& dir, int round, int thread) {
    return dir.File("r" + std::to_string(round) + "t" + std::to_string(thread) + ".fit");
}

// Every thread creates, writes, reopens and reads a file of its own, all starting at the same
// moment; returns how many failed.
int FirstObjectsOnAllThreads(const test::TempDir& dir, int round) {
    std::atomic<int> waiting{kThreads};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string path = FileOf(dir, round, t);
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            try {
                std::vector<unsigned short> pixels(6, static_cast<unsigned short>(t));
                {
                    CStarPlate plate(path.c_str(), 2, 3, CStarPlate::BPP16);
                    plate.Write(pixels.data());
                }
                CStarPlate plate(path.c_str(), CStarPlate::READMODE);
                const auto* back = static_cast<const unsigned short*>(plate.Read());
                if (!std::equal(pixels.begin(), pixels.end(), back)) {
                    failed.fetch_add(1);
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "thread %d: %s\n", t, e.what());
                failed.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return failed.load();
}

TEST(StarPlateThreads, FirstObjectsOnSeveralThreadsAtOnce) {
    test::TempDir dir;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A sanitizer that saw a race ends the child with a code of its own.
            _exit(FirstObjectsOnAllThreads(dir, round) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        for (int t = 0; t < kThreads; ++t) {
            test::FitsProbe probe(FileOf(dir, round, t));
            EXPECT_EQ(probe.Pixels<unsigned short>(1, 6),
                      std::vector<unsigned short>(6, static_cast<unsigned short>(t)));
        }
    }
}

} // namespace
} // namespace velum
