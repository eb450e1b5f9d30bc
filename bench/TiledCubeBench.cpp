// SPDX-License-Identifier: MIT
// Appending 2048 x 2048 16-bit frames with realistic noise (sky level, read noise, stars) to a
// tile-compressed cube (one Rice tile per frame) beside the plain Write3D, and fpack compressing
// the finished plain cube; the bytes each takes per frame.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace {

using velum::CStarPlate;

constexpr int kSide = 2048;
constexpr std::size_t kPixels = static_cast<std::size_t>(kSide) * kSide;
constexpr int kFrames = 4;
// Frames per file: a new cube is made outside the timing after so many, to bound the disk.
constexpr int kFramesPerFile = 32;

// Frame k: a sky of 1000 ADU, Gaussian read noise of sigma 10 ADU, 60 stars of peaks up to
// 40,000 ADU and 200 saturated pixels, as a 16-bit camera gives them; the noise differs from
// frame to frame.
const std::vector<std::uint16_t>& Frame(int k) {
    static const std::vector<std::vector<std::uint16_t>> frames = [] {
        std::vector<std::vector<std::uint16_t>> all;
        std::mt19937 random(2026);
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
        std::normal_distribution<double> noise(0.0, 10.0);
        for (int f = 0; f < kFrames; ++f) {
            std::vector<std::uint16_t> px(kPixels);
            for (std::size_t i = 0; i < kPixels; ++i) {
                const double v = std::round(sky[i] + noise(random));
                px[i] = static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0));
            }
            for (int h = 0; h < 200; ++h) {
                px[random() % kPixels] = 65535;
            }
            all.push_back(std::move(px));
        }
        return all;
    }();
    return frames[static_cast<std::size_t>(k % kFrames)];
}

std::filesystem::path Folder() {
    static const std::filesystem::path folder = [] {
        const char* pszDir = std::getenv("VELUM_BENCH_DIR");
        std::filesystem::path path = pszDir != nullptr && *pszDir != '\0'
                                         ? std::filesystem::path(pszDir)
                                         : std::filesystem::temp_directory_path();
        path /= "velum-bench-tiled";
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

// The bytes a frame adds to the file: its size less that of a cube of one unwritten frame, over
// the frames it holds beyond that one (a plain cube holds its first frame from the start).
void Append(benchmark::State& state, int dCompression) {
    const std::string path = (Folder() / "cube.fits").string();
    const std::string empty = (Folder() / "empty.fits").string();
    { CStarPlate plate(empty.c_str(), kSide, kSide, CStarPlate::BPP16, true, 0, dCompression); }
    const auto emptyBytes = static_cast<double>(std::filesystem::file_size(empty));
    const int held = dCompression == CStarPlate::COMPRESSION_NONE ? 1 : 0;
    double added = 0;
    double counted = 0;
    int frames = 0;
    const auto make = [&] {
        return std::make_unique<CStarPlate>(path.c_str(), kSide, kSide, CStarPlate::BPP16, true, 0,
                                            dCompression);
    };
    const auto tally = [&] {
        added += static_cast<double>(std::filesystem::file_size(path)) - emptyBytes;
        counted += frames - held;
    };
    auto plate = make();
    for (auto _ : state) {
        plate->Write3D(Frame(frames).data());
        ++frames;
        if (frames == kFramesPerFile) {
            state.PauseTiming();
            plate.reset();
            tally();
            plate = make();
            frames = 0;
            state.ResumeTiming();
        }
    }
    plate.reset();
    if (frames > held) {
        tally();
    }
    state.counters["bytes_per_frame"] = added / std::max(1.0, counted);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kPixels * 2));
    std::filesystem::remove(path);
    std::filesystem::remove(empty);
}

void BM_Write3D_Plain(benchmark::State& state) {
    Append(state, CStarPlate::COMPRESSION_NONE);
}
void BM_Write3D_Rice(benchmark::State& state) {
    Append(state, CStarPlate::COMPRESSION_RICE);
}

void BM_Read3D_Rice(benchmark::State& state) {
    const std::string path = (Folder() / "read.fits").string();
    {
        CStarPlate plate(path.c_str(), kSide, kSide, CStarPlate::BPP16, true, 0,
                         CStarPlate::COMPRESSION_RICE);
        for (int k = 0; k < kFrames; ++k) {
            plate.Write3D(Frame(k).data());
        }
    }
    CStarPlate plate(path.c_str(), CStarPlate::READMODE);
    int k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(plate.Read3D(k++ % kFrames));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kPixels * 2));
    std::filesystem::remove(path);
}

// fpack -r with one tile per frame on a finished plain cube of kFramesPerFile frames; the time
// and the bytes per frame. Each iteration is one whole run of fpack.
void BM_Fpack_FinishedCube(benchmark::State& state) {
    if (std::system("command -v fpack >/dev/null 2>&1") != 0) {
        state.SkipWithError("fpack is not installed");
        return;
    }
    const std::string plain = (Folder() / "plain.fits").string();
    const std::string packed = (Folder() / "plain.fits.fz").string();
    {
        CStarPlate plate(plain.c_str(), kSide, kSide, CStarPlate::BPP16, true);
        for (int k = 0; k < kFramesPerFile; ++k) {
            plate.Write3D(Frame(k).data());
        }
    }
    const std::string command = "fpack -r -t " + std::to_string(kSide) + "," +
                                std::to_string(kSide) + ",1 -S '" + plain + "' > '" + packed + "'";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("fpack failed");
            break;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count() / kFramesPerFile);
    }
    // Less the headers: an empty primary HDU and the table's header, two blocks each at most.
    state.counters["bytes_per_frame"] =
        (static_cast<double>(std::filesystem::file_size(packed)) - 4 * 2880.0) / kFramesPerFile;
    std::filesystem::remove(plain);
    std::filesystem::remove(packed);
}

} // namespace

BENCHMARK(BM_Write3D_Plain)->Unit(benchmark::kMillisecond)->Iterations(96);
BENCHMARK(BM_Write3D_Rice)->Unit(benchmark::kMillisecond)->Iterations(96);
BENCHMARK(BM_Read3D_Rice)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fpack_FinishedCube)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_MAIN();
