// SPDX-License-Identifier: MIT
// Objects of their own on several threads at once, made before the process has used CFITSIO.
#include "support/FitsProbe.h"
#include "support/TempDir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <velum/CStarPlate.h>

namespace velum {
namespace {

constexpr int kThreads = 8;
#if defined(_WIN32)
constexpr int kRenamesOverOpenFiles = 0;
#else
constexpr int kRenamesOverOpenFiles = 1;
#endif

// CTest runs each case in a process of its own, so the objects made here are the process's
// first use of CFITSIO. The threads start a few milliseconds apart, without waiting for each
// other: a sleep orders nothing, so a thread whose CFITSIO calls are not ordered after the
// first thread's set-up is a race that ThreadSanitizer reports every time, where threads
// that start together would meet in the set-up only now and then.
TEST(StarPlateThreads, FirstObjectsOnSeveralThreads) {
    test::TempDir dir;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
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

// Creators and read-write openers of one name on several threads at once, by several spellings
// of it: one of them wins, the others are refused before they change anything, and every frame
// that the winner's Write3D acknowledged is in the file.
TEST(StarPlateThreads, OneOfSeveralCreatorsAndWritersOfANameWinsAndKeepsItsFrames) {
    test::TempDir dir(true);
    const std::string path = dir.File("shared.fits");
    const std::vector<std::string> spellings = {path, "shared.fits", "./shared.fits"};
    constexpr int kRounds = 12;
    constexpr int kFrames = 4;
    constexpr int kSide = 16;
    const auto frameOf = [](int thread, int frame) {
        return std::vector<unsigned short>(kSide * kSide,
                                           static_cast<unsigned short>(1000 * thread + frame + 1));
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        {
            CStarPlate old(path.c_str(), kSide, kSide, CStarPlate::BPP16, true);
            const auto marker = frameOf(99, 0);
            old.Write3D(marker.data());
        }
        std::atomic<bool> go{false};
        std::atomic<int> tried{0};
        std::atomic<int> winner{-1};
        std::atomic<int> wins{0};
        std::atomic<int> unexpected{0};
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                std::unique_ptr<CStarPlate> plate;
                try {
                    const char* name = spellings[static_cast<std::size_t>(t / 2) % 3].c_str();
                    plate = t % 2 == 0
                                ? std::make_unique<CStarPlate>(name, kSide, kSide,
                                                               CStarPlate::BPP16, true)
                                : std::make_unique<CStarPlate>(name, CStarPlate::READWRITEMODE);
                } catch (const std::runtime_error& e) {
                    const std::string text = e.what();
                    // Windows renames no file over one that is open, and a refused opener's
                    // first looks open the file for a moment: the creation then fails whole.
                    const bool bRenameRefused =
                        kRenamesOverOpenFiles == 0 &&
                        text.find("couldn't create the named file") != std::string::npos;
                    if (text.find("another object of this process has it open for writing") ==
                            std::string::npos &&
                        !bRenameRefused) {
                        std::fprintf(stderr, "thread %d: %s\n", t, e.what());
                        unexpected.fetch_add(1);
                    }
                }
                tried.fetch_add(1);
                if (!plate) {
                    return;
                }
                wins.fetch_add(1);
                winner.store(t);
                // The losers' attempts all end while the winner holds the file.
                while (tried.load() < kThreads) {
                    std::this_thread::yield();
                }
                try {
                    for (int f = 0; f < kFrames; ++f) {
                        const auto frame = frameOf(t, f);
                        plate->Write3D(frame.data());
                    }
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "thread %d: %s\n", t, e.what());
                    unexpected.fetch_add(1);
                }
            });
        }
        go.store(true);
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(unexpected.load(), 0);
        ASSERT_LE(wins.load(), 1);
        ASSERT_GE(wins.load(), kRenamesOverOpenFiles);
        const int t = winner.load();
        // A creator's cube starts empty; an opener appends after the old file's frame, which
        // is all that the file holds when nobody won.
        std::vector<std::vector<unsigned short>> expected;
        if (t < 0 || t % 2 == 1) {
            expected.push_back(frameOf(99, 0));
        }
        for (int f = 0; t >= 0 && f < kFrames; ++f) {
            expected.push_back(frameOf(t, f));
        }
        test::FitsProbe probe(path);
        ASSERT_EQ(probe.Axes()[2], static_cast<long>(expected.size())) << "winner " << t;
        for (std::size_t f = 0; f < expected.size(); ++f) {
            EXPECT_EQ(probe.Pixels<unsigned short>(1 + static_cast<LONGLONG>(f) * kSide * kSide,
                                                   kSide * kSide),
                      expected[f])
                << "winner " << t << ", frame " << f;
        }
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"shared.fits"});
}

} // namespace
} // namespace velum
