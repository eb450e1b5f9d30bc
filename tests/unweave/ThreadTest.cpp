// SPDX-License-Identifier: MIT
// Copies that share a scratch buffer, used on several threads at once.
#include <atomic>
#include <cstddef>
#include <gtest/gtest.h>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>
#include <velum/CUnweave.h>

namespace {

using velum::CUnweave;

constexpr int kRows = 64;
constexpr int kCols = 96;
constexpr int kRounds = 50;

std::vector<unsigned short> Readout() {
    std::vector<unsigned short> v(static_cast<std::size_t>(kRows) * kCols);
    std::iota(v.begin(), v.end(), static_cast<unsigned short>(0));
    return v;
}

// The result of one reordering, worked out on this thread alone.
std::vector<unsigned short> Reference(int algorithm) {
    std::vector<unsigned short> v = Readout();
    CUnweave unweave;
    unweave.RunAlg(v.data(), kRows, kCols, algorithm);
    return v;
}

// Each thread runs RunAlg on its own copy of one object, all copies sharing its scratch
// buffer at the start, and destroys its copy on its own thread.
TEST(ThreadSharing, CopiesRunAtTheSameTime) {
    const int algorithms[] = {CUnweave::DEINTERLACE_CCD_QUAD, CUnweave::DEINTERLACE_IR_QUAD,
                              CUnweave::DEINTERLACE_SERIAL, CUnweave::DEINTERLACE_CDS_IR_QUAD};
    std::vector<std::vector<unsigned short>> expected;
    for (const int algorithm : algorithms) {
        expected.push_back(Reference(algorithm));
    }

    CUnweave original;
    std::vector<unsigned short> first = Readout();
    original.RunAlg(first.data(), kRows, kCols, CUnweave::DEINTERLACE_PARALLEL);

    std::atomic<int> mismatches{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
        auto copy = std::make_unique<CUnweave>(original);
        threads.emplace_back([&, t, copy = std::move(copy)]() mutable {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int round = 0; round < kRounds; ++round) {
                std::vector<unsigned short> data = Readout();
                copy->RunAlg(data.data(), kRows, kCols, algorithms[t]);
                if (data != expected[t]) {
                    ++mismatches;
                }
            }
            copy.reset();
        });
    }
    go.store(true);
    // The original keeps working beside its copies.
    for (int round = 0; round < kRounds; ++round) {
        std::vector<unsigned short> data = Readout();
        original.RunAlg(data.data(), kRows, kCols, CUnweave::DEINTERLACE_PARALLEL);
        if (data != first) {
            ++mismatches;
        }
    }
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

// Copying, assigning and destroying objects that share one buffer on different threads.
TEST(ThreadSharing, CopyAssignAndDestroyAcrossThreads) {
    CUnweave source;
    std::vector<unsigned short> data = Readout();
    source.RunAlg(data.data(), kRows, kCols, CUnweave::DEINTERLACE_SERIAL);
    const std::vector<unsigned short> expected = Reference(CUnweave::DEINTERLACE_SERIAL);

    std::atomic<int> mismatches{0};
    auto work = [&] {
        for (int round = 0; round < kRounds; ++round) {
            CUnweave copy(source); // NOLINT(performance-unnecessary-copy-initialization)
            CUnweave assigned;
            assigned = copy;
            CUnweave again(assigned);
            if (round % 10 == 0) {
                std::vector<unsigned short> v = Readout();
                again.RunAlg(v.data(), kRows, kCols, CUnweave::DEINTERLACE_SERIAL);
                if (v != expected) {
                    ++mismatches;
                }
            }
        }
    };
    std::thread a(work);
    std::thread b(work);
    work();
    a.join();
    b.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
