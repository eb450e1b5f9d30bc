// SPDX-License-Identifier: MIT
// RunAlg beside memcpy of the image and beside the floor of its design (fresh buffer, one
// copy in, one copy back); the fast paths beside the plain ones, with and without
// transparent huge pages.
#include "FastPaths.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <vector>
#include <velum/CUnweave.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace {

using velum::CUnweave;

struct Algorithm {
    const char* name;
    int id;
    int arg;
};

const Algorithm kAlgorithms[] = {
    {"PARALLEL", CUnweave::DEINTERLACE_PARALLEL, 0},
    {"SERIAL", CUnweave::DEINTERLACE_SERIAL, 0},
    {"CCD_QUAD", CUnweave::DEINTERLACE_CCD_QUAD, 0},
    {"IR_QUAD", CUnweave::DEINTERLACE_IR_QUAD, 0},
    {"CDS_IR_QUAD", CUnweave::DEINTERLACE_CDS_IR_QUAD, 0},
    {"HAWAII_RG_32", CUnweave::DEINTERLACE_HAWAII_RG, 32},
    {"HAWAII_RG_64", CUnweave::DEINTERLACE_HAWAII_RG, 64},
    {"STA1600", CUnweave::DEINTERLACE_STA1600, 0},
};

struct Size {
    int rows;
    int cols;
};

// Powers of two put the write streams a multiple of 4 KiB apart; the odd width shows
// whether that aliasing costs anything. Stripe algorithms need a width that their
// channel counts divide, so they take the nearest such width below 8192.
const Size kSizes[] = {{2048, 2048}, {4096, 4096}, {8192, 8192}, {8192, 8190}};

int ColsFor(const Algorithm& alg, int cols) {
    if (cols != 8190) {
        return cols;
    }
    return (alg.id == CUnweave::DEINTERLACE_HAWAII_RG || alg.id == CUnweave::DEINTERLACE_STA1600)
               ? 8128
               : cols;
}

// How a row runs: the shipped fast paths or the plain ones, and whether this process may
// have transparent huge pages at all (the kernel's own setting still applies).
struct Variant {
    const char* suffix;
    bool fast;
    bool hugePages;
};

const Variant kFast = {"", true, true};
const Variant kPlain = {"/plain", false, true};
const Variant kFastNoTHP = {"/nothp", true, false};
const Variant kPlainNoTHP = {"/plain_nothp", false, false};

// Sets the variant for the life of one benchmark run, and counts the page faults taken.
class Scope {
public:
    Scope(benchmark::State& state, const Variant& variant)
        : m_state(state), m_lFaults(MinorFaults()) {
        velum::unweave_detail::SetFastPaths(variant.fast);
#if defined(__linux__)
        if (!variant.hugePages && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
            state.SkipWithError("PR_SET_THP_DISABLE refused");
        }
#else
        if (!variant.hugePages) {
            state.SkipWithError("no way to turn huge pages off here");
        }
#endif
    }
    ~Scope() {
        if (m_state.iterations() > 0) {
            m_state.counters["faults"] = static_cast<double>(MinorFaults() - m_lFaults) /
                                         static_cast<double>(m_state.iterations());
        }
        velum::unweave_detail::SetFastPaths(true);
#if defined(__linux__)
        prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
#endif
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    static long MinorFaults() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_minflt;
    }

    benchmark::State& m_state;
    long m_lFaults;
};

std::vector<unsigned short> Readout(std::size_t n) {
    std::vector<unsigned short> data(n);
    for (std::size_t i = 0; i < n; ++i) {
        data[i] = static_cast<unsigned short>(i * 2654435761u >> 16);
    }
    return data;
}

void SetBytes(benchmark::State& state, std::size_t n) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(n * sizeof(unsigned short)));
}

void BM_RunAlg(benchmark::State& state, Algorithm alg, int rows, int cols, Variant variant) {
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    std::vector<unsigned short> data = Readout(n);
    CUnweave unweave;
    Scope scope(state, variant);
    for (auto _ : state) {
        unweave.RunAlg(data.data(), rows, cols, alg.id, alg.arg);
        benchmark::ClobberMemory();
    }
    SetBytes(state, n);
}

void BM_Memcpy(benchmark::State& state, int rows, int cols) {
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    std::vector<unsigned short> data = Readout(n);
    std::vector<unsigned short> copy(n);
    Scope scope(state, kFast);
    for (auto _ : state) {
        std::memcpy(copy.data(), data.data(), n * sizeof(unsigned short));
        benchmark::ClobberMemory();
    }
    SetBytes(state, n);
}

void BM_Floor(benchmark::State& state, int rows, int cols) {
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    std::vector<unsigned short> data = Readout(n);
    Scope scope(state, kFast);
    for (auto _ : state) {
        auto* scratch = new unsigned short[n];
        std::memcpy(scratch, data.data(), n * sizeof(unsigned short));
        benchmark::DoNotOptimize(scratch);
        std::memcpy(data.data(), scratch, n * sizeof(unsigned short));
        benchmark::ClobberMemory();
        delete[] scratch;
    }
    SetBytes(state, n);
}

// The floor's allocation pattern for RunAlg: an object used once, so that no previous
// scratch buffer is alive while the new one is allocated and written.
void BM_RunAlgFreshObject(benchmark::State& state, Algorithm alg, int rows, int cols) {
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    std::vector<unsigned short> data = Readout(n);
    Scope scope(state, kFast);
    for (auto _ : state) {
        CUnweave unweave;
        unweave.RunAlg(data.data(), rows, cols, alg.id, alg.arg);
        benchmark::ClobberMemory();
    }
    SetBytes(state, n);
}

std::string SizeName(int rows, int cols) {
    return std::to_string(rows) + "x" + std::to_string(cols);
}

void Configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

int Register() {
    for (const Size& size : kSizes) {
        std::vector<int> widths = {size.cols};
        if (size.cols == 8190) {
            widths.push_back(8128);
        }
        for (int cols : widths) {
            const std::string s = SizeName(size.rows, cols);
            Configure(benchmark::RegisterBenchmark(("unweave/memcpy/" + s).c_str(), BM_Memcpy,
                                                   size.rows, cols));
            Configure(benchmark::RegisterBenchmark(("unweave/floor/" + s).c_str(), BM_Floor,
                                                   size.rows, cols));
        }
        // Where the huge-page targets apply, also both paths with huge pages refused.
        std::vector<Variant> variants = {kFast, kPlain};
        if (size.rows >= 4096 && size.cols >= 4096 && size.cols == size.rows) {
            variants.push_back(kFastNoTHP);
            variants.push_back(kPlainNoTHP);
        }
        for (const Algorithm& alg : kAlgorithms) {
            const int cols = ColsFor(alg, size.cols);
            for (const Variant& variant : variants) {
                Configure(benchmark::RegisterBenchmark(("unweave/" + std::string(alg.name) + "/" +
                                                        SizeName(size.rows, cols) + variant.suffix)
                                                           .c_str(),
                                                       BM_RunAlg, alg, size.rows, cols, variant));
            }
            if (size.rows == 2048) {
                Configure(benchmark::RegisterBenchmark(("unweave/" + std::string(alg.name) + "/" +
                                                        SizeName(size.rows, cols) + "/fresh")
                                                           .c_str(),
                                                       BM_RunAlgFreshObject, alg, size.rows, cols));
            }
        }
    }
    return 0;
}

const int kRegistered = Register();

} // namespace

BENCHMARK_MAIN();
