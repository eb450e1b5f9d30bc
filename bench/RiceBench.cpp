// SPDX-License-Identifier: MIT
// The Rice coder of one tile beside CFITSIO's (fits_rcomp_short, fits_rdecomp_short and the
// 32-bit pair) on camera frames with realistic noise: sky level, read noise and stars.
#include "compress/Rice.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>
#include <fitsio.h>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

// CFITSIO's internal header declares its functions without C linkage for C++.
extern "C" {
#include <fitsio2.h>
}

namespace {

using namespace velum::detail;

constexpr int kSide = 2048;
constexpr std::size_t kPixels = static_cast<std::size_t>(kSide) * kSide;

// Sky of 1000 ADU, Gaussian read noise of sigma 10 ADU, 60 stars of peaks up to 40,000 ADU
// and a few hot pixels; values as a 16-bit camera gives them.
const std::vector<std::uint16_t>& Frame() {
    static const std::vector<std::uint16_t> frame = [] {
        std::mt19937 random(2026);
        std::normal_distribution<double> noise(0.0, 10.0);
        std::vector<double> sky(kPixels, 1000.0);
        std::uniform_real_distribution<double> where(0.0, kSide);
        std::uniform_real_distribution<double> peak(500.0, 40000.0);
        for (int s = 0; s < 60; ++s) {
            const double x0 = where(random);
            const double y0 = where(random);
            const double a = peak(random);
            const int x1 = std::max(0, static_cast<int>(x0) - 12);
            const int y1 = std::max(0, static_cast<int>(y0) - 12);
            for (int y = y1; y < std::min(kSide, y1 + 25); ++y) {
                for (int x = x1; x < std::min(kSide, x1 + 25); ++x) {
                    const double r2 = (x - x0) * (x - x0) + (y - y0) * (y - y0);
                    sky[static_cast<std::size_t>(y) * kSide + x] += a * std::exp(-r2 / 4.5);
                }
            }
        }
        std::vector<std::uint16_t> px(kPixels);
        for (std::size_t i = 0; i < kPixels; ++i) {
            const double v = std::round(sky[i] + noise(random));
            px[i] = static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0));
        }
        for (int h = 0; h < 200; ++h) {
            px[random() % kPixels] = 65535;
        }
        return px;
    }();
    return frame;
}

const std::vector<std::uint32_t>& Frame32() {
    static const std::vector<std::uint32_t> frame(Frame().begin(), Frame().end());
    return frame;
}

template <typename T> std::vector<unsigned char> Encoded(const std::vector<T>& px) {
    std::vector<unsigned char> out(RiceEncodeBound(px.size(), sizeof(T)));
    const RiceResult r = RiceEncode(px.data(), px.size(), out.data(), out.size());
    if (r.eStatus != RiceStatus::Ok) {
        throw std::runtime_error(RiceStatusText(r.eStatus));
    }
    out.resize(r.nBytes);
    return out;
}

void Counters(benchmark::State& state, std::size_t inputBytes, std::size_t frameBytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(inputBytes));
    state.counters["bytes_per_frame"] = static_cast<double>(frameBytes);
    state.counters["bits_per_pixel"] = 8.0 * static_cast<double>(frameBytes) / kPixels;
}

// The portable code, where the processor's bit instructions would otherwise run.
struct Portable {
    Portable() { SetRiceBitInstructions(false); }
    ~Portable() { SetRiceBitInstructions(true); }
    Portable(const Portable&) = delete;
    Portable& operator=(const Portable&) = delete;
};

template <typename T> void BM_Encode_Portable(benchmark::State& state, const std::vector<T>& px) {
    const Portable portable;
    std::vector<unsigned char> out(RiceEncodeBound(px.size(), sizeof(T)));
    std::size_t n = 0;
    for (auto _ : state) {
        n = RiceEncode(px.data(), px.size(), out.data(), out.size()).nBytes;
        benchmark::DoNotOptimize(out.data());
    }
    Counters(state, px.size() * sizeof(T), n);
}

template <typename T> void BM_Decode_Portable(benchmark::State& state, const std::vector<T>& px) {
    const Portable portable;
    const std::vector<unsigned char> in = Encoded(px);
    std::vector<T> back(px.size());
    for (auto _ : state) {
        const RiceResult r = RiceDecode(in.data(), in.size(), back.data(), back.size());
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(back.data());
    }
    if (back != px) {
        state.SkipWithError("decoded frame differs");
    }
    Counters(state, px.size() * sizeof(T), in.size());
}

template <typename T> void BM_Encode_Ours(benchmark::State& state, const std::vector<T>& px) {
    std::vector<unsigned char> out(RiceEncodeBound(px.size(), sizeof(T)));
    std::size_t n = 0;
    for (auto _ : state) {
        n = RiceEncode(px.data(), px.size(), out.data(), out.size()).nBytes;
        benchmark::DoNotOptimize(out.data());
    }
    Counters(state, px.size() * sizeof(T), n);
}

template <typename T> void BM_Decode_Ours(benchmark::State& state, const std::vector<T>& px) {
    const std::vector<unsigned char> in = Encoded(px);
    std::vector<T> back(px.size());
    for (auto _ : state) {
        const RiceResult r = RiceDecode(in.data(), in.size(), back.data(), back.size());
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(back.data());
    }
    if (back != px) {
        state.SkipWithError("decoded frame differs");
    }
    Counters(state, px.size() * sizeof(T), in.size());
}

// CFITSIO's coder takes the signed integers that FITS stores; the conversion stays outside
// the timing.
template <typename S, typename T> std::vector<S> Stored(const std::vector<T>& px) {
    std::vector<S> stored(px.size());
    constexpr T kOffset = static_cast<T>(T{1} << (8 * sizeof(T) - 1));
    std::transform(px.begin(), px.end(), stored.begin(),
                   [](T v) { return static_cast<S>(static_cast<T>(v ^ kOffset)); });
    return stored;
}

int ReferenceEncode(std::vector<short>& in, std::vector<unsigned char>& out) {
    return fits_rcomp_short(in.data(), static_cast<int>(in.size()), out.data(),
                            static_cast<int>(out.size()), kRiceBlockSize);
}
int ReferenceEncode(std::vector<int>& in, std::vector<unsigned char>& out) {
    return fits_rcomp(in.data(), static_cast<int>(in.size()), out.data(),
                      static_cast<int>(out.size()), kRiceBlockSize);
}
int ReferenceDecode(std::vector<unsigned char>& in, std::vector<unsigned short>& out) {
    return fits_rdecomp_short(in.data(), static_cast<int>(in.size()), out.data(),
                              static_cast<int>(out.size()), kRiceBlockSize);
}
int ReferenceDecode(std::vector<unsigned char>& in, std::vector<unsigned int>& out) {
    return fits_rdecomp(in.data(), static_cast<int>(in.size()), out.data(),
                        static_cast<int>(out.size()), kRiceBlockSize);
}

template <typename S, typename T>
void BM_Encode_Cfitsio(benchmark::State& state, const std::vector<T>& px) {
    std::vector<S> stored = Stored<S>(px);
    std::vector<unsigned char> out(RiceEncodeBound(px.size(), sizeof(T)) + 64);
    int n = 0;
    for (auto _ : state) {
        n = ReferenceEncode(stored, out);
        benchmark::DoNotOptimize(out.data());
    }
    if (n <= 0) {
        state.SkipWithError("fits_rcomp failed");
        return;
    }
    Counters(state, px.size() * sizeof(T), static_cast<std::size_t>(n));
}

template <typename U, typename T>
void BM_Decode_Cfitsio(benchmark::State& state, const std::vector<T>& px) {
    std::vector<unsigned char> in = Encoded(px);
    std::vector<U> back(px.size());
    int rc = 0;
    for (auto _ : state) {
        rc |= ReferenceDecode(in, back);
        benchmark::DoNotOptimize(back.data());
    }
    if (rc != 0) {
        state.SkipWithError("fits_rdecomp failed");
        return;
    }
    Counters(state, px.size() * sizeof(T), in.size());
}

template <typename Fn, typename... Args> void Add(const std::string& name, Fn fn, Args&&... args) {
    benchmark::RegisterBenchmark(name.c_str(), fn, args...)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

int Register() {
    // The table's naming: fits/<operation>/<size>/<whose>.
    const std::string s16 = std::to_string(kSide) + "x" + std::to_string(kSide) + "x16";
    const std::string s32 = std::to_string(kSide) + "x" + std::to_string(kSide) + "x32";
    Add("fits/rice_encode/" + s16 + "/ours", BM_Encode_Ours<std::uint16_t>, Frame());
    Add("fits/rice_encode/" + s16 + "/cfitsio", BM_Encode_Cfitsio<short, std::uint16_t>, Frame());
    Add("fits/rice_decode/" + s16 + "/ours", BM_Decode_Ours<std::uint16_t>, Frame());
    Add("fits/rice_decode/" + s16 + "/cfitsio", BM_Decode_Cfitsio<unsigned short, std::uint16_t>,
        Frame());
    Add("fits/rice_encode/" + s16 + "/portable", BM_Encode_Portable<std::uint16_t>, Frame());
    Add("fits/rice_decode/" + s16 + "/portable", BM_Decode_Portable<std::uint16_t>, Frame());
    Add("fits/rice_encode/" + s32 + "/ours", BM_Encode_Ours<std::uint32_t>, Frame32());
    Add("fits/rice_encode/" + s32 + "/cfitsio", BM_Encode_Cfitsio<int, std::uint32_t>, Frame32());
    Add("fits/rice_decode/" + s32 + "/ours", BM_Decode_Ours<std::uint32_t>, Frame32());
    Add("fits/rice_decode/" + s32 + "/cfitsio", BM_Decode_Cfitsio<unsigned int, std::uint32_t>,
        Frame32());
    return 0;
}

const int kRegistered = Register();

} // namespace

BENCHMARK_MAIN();
