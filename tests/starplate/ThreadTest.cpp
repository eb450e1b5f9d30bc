// SPDX-License-Identifier: MIT
// Objects of their own on several threads at once, made before the process has used CFITSIO.
#include "support/FitsProbe.h"
#include "support/TempDir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>
#include <velum/CStarPlate.h>

namespace velum {
namespace {

constexpr int kThreads = 8;

// CTest runs each case in a process of its own, so the objects made here are the process's
// first use of CFITSIO. The threads start a few milliseconds apart, without waiting for each
// other: a sleep orders nothing, so a thread whose CFITSIO calls are not ordered after the
// first thread's set-up is a race that ThreadSanitizer reports every time, where threads
// that start together would meet in the set-up only now and then.
TEST(StarPlateThreads, FirstObjectsOnSeveralThreads) {
    test::TempDir dir;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * t));
            const std::string path = dir.File("thread" + std::to_string(t) + ".fit");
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
    EXPECT_EQ(failed.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        test::FitsProbe probe(dir.File("thread" + std::to_string(t) + ".fit"));
        EXPECT_EQ(probe.Pixels<unsigned short>(1, 6),
                  std::vector<unsigned short>(6, static_cast<unsigned short>(t)));
    }
}

} // namespace
} // namespace velum
