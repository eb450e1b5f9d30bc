// SPDX-License-Identifier: MIT
// CStarPlate beside the same CFITSIO calls made directly, on files in a temporary folder.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fitsio.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>
#include <velum/CStarPlate.h>
#include <velum/CUnweave.h>

namespace {

using velum::CStarPlate;

// Owns one temporary folder for the whole run: the constructor makes it, the destructor deletes it
// with everything in it. A benchmark's files therefore stay on disk after it returns, and a later
// benchmark that uses the same name replaces them.
class Scratch {
public:
    Scratch() {
        // mkdtemp overwrites the six X's in place with a unique suffix, so the template has to be
        // a writable string, and the real folder name is known only after the call. That is why
        // m_dir is set last.
        std::string tmpl = (std::filesystem::temp_directory_path() / "velum-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_dir = tmpl;
    }
    ~Scratch() {
        // The error_code overload reports a failed delete through ec instead of throwing. An
        // exception leaving a destructor would end the process, here during static destruction at
        // exit.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string File(const std::string& name) const { return (m_dir / name).string(); }

private:
    std::filesystem::path m_dir;
};

// The folder is made on the first call, not at program start. Register runs during static
// initialisation and only stores names and functions, so listing the benchmarks without running
// them creates no folder.
Scratch& Dir() {
    static Scratch scratch;
    return scratch;
}

// Turns a CFITSIO status into an exception. CFITSIO calls do nothing once the status they are
// given shows an error, so callers here chain several calls on one status and check it once at the
// end: the first error is the one reported.
void Check(int status) {
    if (status != 0) {
        char text[FLEN_STATUS] = {0};
        ffgerr(status, text);
        throw std::runtime_error(text);
    }
}

// Source pixels for the writing benchmarks. Both depths are filled whatever the caller needs, so
// one object serves either bpp; this happens before the timed loop.
struct Pixels {
    explicit Pixels(std::size_t n) : u16(n), u32(n) {
        for (std::size_t i = 0; i < n; ++i) {
            // Multiplying by an odd constant and keeping the low 16 bits gives 65536 different
            // values before the pattern repeats, so the data is neither constant nor a plain ramp.
            // For i = 2 the product is 81006, stored as 81006 - 65536 = 15470.
            u16[i] = static_cast<unsigned short>(i * 40503u);
            u32[i] = static_cast<unsigned int>(i * 2654435761u);
        }
    }
    // Any bpp other than 16 selects the 32-bit pixels, the same rule as in DataType, ImageType and
    // PixelBytes. The four must agree, or CFITSIO would read the buffer with the wrong element
    // size. The pointer is valid as long as this object lives.
    void* Data(int bpp) { return bpp == 16 ? static_cast<void*>(u16.data()) : u32.data(); }
    std::vector<unsigned short> u16;
    std::vector<unsigned int> u32;
};

// The type of the pixels in memory, for the read and write calls; ImageType gives the matching
// type in the file.
int DataType(int bpp) {
    return bpp == 16 ? TUSHORT : TUINT;
}
// FITS integers are signed, so CFITSIO stores these two types as signed 16 and 32 bits with a
// BZERO offset and converts on each transfer. ULONG_IMG means 32 bits in the file even where a C
// long has 64, which is why it pairs with TUINT.
int ImageType(int bpp) {
    return bpp == 16 ? USHORT_IMG : ULONG_IMG;
}
std::size_t PixelBytes(int bpp) {
    return bpp == 16 ? 2 : 4;
}

// What a direct caller does for each read: a fresh array of the pixel type, not cleared.
class ReadBuffer {
public:
    // n counts pixels, not bytes. The array forms of new without parentheses leave the memory
    // uninitialised, so no time goes into clearing what the read overwrites.
    ReadBuffer(int bpp, std::size_t n)
        : m_b16(bpp == 16), m_p(m_b16 ? static_cast<void*>(new unsigned short[n])
                                      : static_cast<void*>(new unsigned int[n])) {}
    // Copies are refused because two objects holding the same m_p would both delete it.
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    // The array must be deleted through the type it was allocated with; m_p itself is void*, on
    // which delete[] is not defined.
    ~ReadBuffer() {
        if (m_b16) {
            delete[] static_cast<unsigned short*>(m_p);
        } else {
            delete[] static_cast<unsigned int*>(m_p);
        }
    }
    void* Data() const { return m_p; }

private:
    // Must stay declared before m_p: members are initialised in declaration order, and the
    // initialiser of m_p reads m_b16 to choose the element type.
    bool m_b16;
    void* m_p;
};

// Creates the file with an image header of the given size and returns it open. The caller writes
// the pixels and must hand the pointer to RawClose. Pass naxis 2 for an image, 3 for a cube; cube
// builders pass one frame and raise NAXIS3 themselves as they append.
fitsfile* RawCreate(const std::string& path, int bpp, int naxis, long cols, long rows,
                    long frames = 1) {
    fitsfile* pFits = nullptr;
    int status = 0;
    // With naxis 2 CFITSIO reads only the first two entries, so the frames value has no effect.
    // Columns come first, as NAXIS1 is the fastest varying axis.
    long naxes[3] = {cols, rows, frames};
    // The leading "!" tells CFITSIO to replace an existing file. Without it the second pass of
    // every timed loop would fail, since the path stays the same.
    ffinit(&pFits, ("!" + path).c_str(), &status);
    ffcrim(pFits, ImageType(bpp), naxis, naxes, &status);
    Check(status);
    return pFits;
}

// Closing writes out what CFITSIO still holds in its buffers, so an error in a late write can
// first show up here. Inside a timed loop this cost belongs to the measurement.
void RawClose(fitsfile* pFits) {
    int status = 0;
    ffclos(pFits, &status);
    Check(status);
}

// Takes the bytes of one pass and multiplies by the number of passes. Call it after the loop, when
// the iteration count is final.
void SetBytes(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// ---- whole image: create + Write + close ---------------------------------------------------

// What the system alone costs for the same file: a new file of the same size, written from
// bytes already in file order, in pieces of 1 MiB. No FITS library can do less.
void BM_CreateWrite_Floor(benchmark::State& state, int bpp, long side) {
    // Four header blocks of 2880 bytes plus the pixels; the next line rounds the sum up to a whole
    // block. For side 4096 at 16 bits: 11520 + 33554432 = 33565952, rounded up to 11655 blocks, or
    // 33566400 bytes.
    const std::size_t bytes = 4 * 2880 + static_cast<std::size_t>(side * side) * PixelBytes(bpp);
    std::vector<char> data((bytes + 2879) / 2880 * 2880, 'x');
    const std::string path = Dir().File("create_floor.fits");
    for (auto _ : state) {
        // Removing the old file first makes each pass allocate a new one instead of overwriting
        // blocks that already exist.
        unlink(path.c_str());
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (std::size_t done = 0; done < data.size();) {
            // The last piece is whatever remains. The 33566400 bytes of a 4096 x 4096 x 16 image
            // take 32 full pieces and one of 11968 bytes. A short write counts as a failure and is
            // not retried.
            const std::size_t n = std::min<std::size_t>(1 << 20, data.size() - done);
            if (write(fd, data.data() + done, n) != static_cast<ssize_t>(n)) {
                throw std::runtime_error("write failed");
            }
            done += n;
        }
        close(fd);
    }
    // Counts pixel bytes only, without header and padding, so that the rate can be compared
    // directly with the other two create_write rows.
    SetBytes(state, static_cast<std::size_t>(side * side) * PixelBytes(bpp));
}

void BM_CreateWrite_Ours(benchmark::State& state, int bpp, long side) {
    Pixels px(static_cast<std::size_t>(side * side));
    const std::string path = Dir().File("create_ours.fits");
    for (auto _ : state) {
        // The object lives for one pass, so its destructor runs inside the timed loop, just as
        // RawClose does in the direct version.
        CStarPlate file(path.c_str(), static_cast<int>(side), static_cast<int>(side), bpp);
        file.Write(px.Data(bpp));
    }
    SetBytes(state, static_cast<std::size_t>(side * side) * PixelBytes(bpp));
}

void BM_CreateWrite_Raw(benchmark::State& state, int bpp, long side) {
    Pixels px(static_cast<std::size_t>(side * side));
    const std::string path = Dir().File("create_raw.fits");
    for (auto _ : state) {
        fitsfile* pFits = RawCreate(path, bpp, 2, side, side);
        int status = 0;
        ffppr(pFits, DataType(bpp), 1, side * side, px.Data(bpp), &status);
        Check(status);
        RawClose(pFits);
    }
    SetBytes(state, static_cast<std::size_t>(side * side) * PixelBytes(bpp));
}

// ---- whole image: open + Read ---------------------------------------------------------------

std::string MakeImage(const std::string& name, int bpp, long cols, long rows) {
    // Prepares an input file with plain CFITSIO for both sides of a comparison, so the reader
    // under test never depends on its own writer. It runs before the timed loop and replaces a
    // file of the same name left by an earlier benchmark.
    Pixels px(static_cast<std::size_t>(cols * rows));
    const std::string path = Dir().File(name);
    fitsfile* pFits = RawCreate(path, bpp, 2, cols, rows);
    int status = 0;
    ffppr(pFits, DataType(bpp), 1, cols * rows, px.Data(bpp), &status);
    Check(status);
    RawClose(pFits);
    return path;
}

void BM_OpenRead_Ours(benchmark::State& state, int bpp, long side) {
    const std::string path = MakeImage("read_" + std::to_string(bpp) + ".fits", bpp, side, side);
    for (auto _ : state) {
        // Opening is part of the pass, so the header is parsed anew each time; BM_ReadSub_Ours and
        // BM_CubeRead_Ours open once and time only the reads.
        CStarPlate file(path.c_str(), CStarPlate::READMODE);
        benchmark::DoNotOptimize(file.Read());
    }
    SetBytes(state, static_cast<std::size_t>(side * side) * PixelBytes(bpp));
}

void BM_OpenRead_Raw(benchmark::State& state, int bpp, long side) {
    const std::string path = MakeImage("read_" + std::to_string(bpp) + ".fits", bpp, side, side);
    for (auto _ : state) {
        fitsfile* pFits = nullptr;
        int status = 0;
        ffopen(&pFits, path.c_str(), READONLY, &status);
        int bitpix = 0;
        int naxis = 0;
        long naxes[2] = {0, 0};
        // Depth and size are taken from the header, as a caller who does not know the file would
        // do. If the open failed, this call does nothing, n stays 0, and Check below reports the
        // error.
        ffgipr(pFits, 2, &bitpix, &naxis, naxes, &status);
        const long n = naxes[0] * naxes[1];
        {
            // Allocated and freed within the pass, so the cost of fresh memory is part of the
            // read. The inner block ends its life before the file is closed.
            ReadBuffer buffer(bitpix, static_cast<std::size_t>(n));
            ffgpv(pFits, DataType(bitpix), 1, n, nullptr, buffer.Data(), nullptr, &status);
            benchmark::DoNotOptimize(buffer.Data());
        }
        Check(status);
        RawClose(pFits);
    }
    SetBytes(state, static_cast<std::size_t>(side * side) * PixelBytes(bpp));
}

// ---- sequential Write in 64 runs ------------------------------------------------------------

constexpr int kRuns = 64;

void BM_Sequential_Ours(benchmark::State& state, int bpp, long side) {
    Pixels px(static_cast<std::size_t>(side * side));
    const std::string path = Dir().File("seq_ours.fits");
    // Pixels per run. The runs cover the whole image only if side * side is a multiple of 64: for
    // side 4096 a run is 262144 pixels, or 64 full rows.
    const long run = side * side / kRuns;
    // The length given to Write is in bytes, while ffppr in the direct version counts pixels. One
    // run of 262144 pixels is 524288 bytes at 16 bits and 1048576 at 32.
    const auto bytes = static_cast<unsigned int>(static_cast<std::size_t>(run) * PixelBytes(bpp));
    for (auto _ : state) {
        CStarPlate file(path.c_str(), static_cast<int>(side), static_cast<int>(side), bpp);
        auto* base = static_cast<char*>(px.Data(bpp));
        for (int k = 0; k < kRuns; ++k) {
            file.Write(base + static_cast<std::size_t>(k) * bytes, bytes, -1);
        }
    }
    SetBytes(state, static_cast<std::size_t>(side * side) * PixelBytes(bpp));
}

void BM_Sequential_Raw(benchmark::State& state, int bpp, long side) {
    Pixels px(static_cast<std::size_t>(side * side));
    const std::string path = Dir().File("seq_raw.fits");
    const long run = side * side / kRuns;
    const std::size_t bytes = static_cast<std::size_t>(run) * PixelBytes(bpp);
    for (auto _ : state) {
        fitsfile* pFits = RawCreate(path, bpp, 2, side, side);
        auto* base = static_cast<char*>(px.Data(bpp));
        int status = 0;
        for (int k = 0; k < kRuns; ++k) {
            // CFITSIO numbers pixels from 1, the buffer offset counts bytes from 0. With runs of
            // 262144 pixels, run k = 1 starts at pixel 262145 and, at 16 bits, at byte 524288 of
            // the buffer.
            ffppr(pFits, DataType(bpp), 1 + k * run, run,
                  base + static_cast<std::size_t>(k) * bytes, &status);
        }
        Check(status);
        RawClose(pFits);
    }
    SetBytes(state, static_cast<std::size_t>(side * side) * PixelBytes(bpp));
}

// ---- sub-images of 1024 x 1024 in a 4096 x 4096 image ---------------------------------------

constexpr int kSub = 1024;
// Zero-based column and row of the sub-image's first pixel. kSubOrigin + kSub must not exceed the
// side of the image: here 2024 against 4096.
constexpr int kSubOrigin = 1000;

void BM_ReadSub_Ours(benchmark::State& state, int bpp, long side) {
    const std::string path = MakeImage("sub_" + std::to_string(bpp) + ".fits", bpp, side, side);
    // The file is opened once, outside the loop, so neither the open nor the close is timed.
    CStarPlate file(path.c_str(), CStarPlate::READMODE);
    for (auto _ : state) {
        // Both corners are inclusive, hence the - 1: 1000 to 2023 is 1024 pixels on each axis.
        benchmark::DoNotOptimize(file.ReadSubImage(kSubOrigin, kSubOrigin, kSubOrigin + kSub - 1,
                                                   kSubOrigin + kSub - 1));
    }
    SetBytes(state, static_cast<std::size_t>(kSub) * kSub * PixelBytes(bpp));
}

void BM_ReadSub_Raw(benchmark::State& state, int bpp, long side) {
    const std::string path = MakeImage("sub_" + std::to_string(bpp) + ".fits", bpp, side, side);
    fitsfile* pFits = nullptr;
    int status = 0;
    ffopen(&pFits, path.c_str(), READONLY, &status);
    Check(status);
    // The same rectangle in CFITSIO's terms, one-based and inclusive at both ends: 1001 to 2024,
    // where the CStarPlate call takes 1000 to 2023.
    long first[2] = {kSubOrigin + 1, kSubOrigin + 1};
    long last[2] = {kSubOrigin + kSub, kSubOrigin + kSub};
    long step[2] = {1, 1};
    for (auto _ : state) {
        ReadBuffer buffer(bpp, static_cast<std::size_t>(kSub) * kSub);
        int anynul = 0;
        ffgsv(pFits, DataType(bpp), first, last, step, nullptr, buffer.Data(), &anynul, &status);
        benchmark::DoNotOptimize(buffer.Data());
    }
    // One check after the loop is enough: status is shared by all passes and keeps the first
    // error. The check and the close fall outside the timing.
    Check(status);
    RawClose(pFits);
    SetBytes(state, static_cast<std::size_t>(kSub) * kSub * PixelBytes(bpp));
}

LONGLONG DataStartOf(const std::string& path) {
    fitsfile* pFits = nullptr;
    int status = 0;
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    ffopen(&pFits, path.c_str(), READONLY, &status);
    ffghadll(pFits, &headStart, &dataStart, &dataEnd, &status);
    Check(status);
    RawClose(pFits);
    return dataStart;
}

// The least that the system does for the same rectangle: one positioned call per row, of bytes
// already in file order, into or out of an array of the rectangle's size.
off_t SubRowAt(LONGLONG dataStart, int bpp, long side, int row) {
    return static_cast<off_t>(dataStart +
                              (static_cast<LONGLONG>(kSubOrigin + row) * side + kSubOrigin) *
                                  static_cast<LONGLONG>(PixelBytes(bpp)));
}

void BM_ReadSub_Floor(benchmark::State& state, int bpp, long side) {
    const std::string path = MakeImage("sub_" + std::to_string(bpp) + ".fits", bpp, side, side);
    const LONGLONG dataStart = DataStartOf(path);
    const int fd = open(path.c_str(), O_RDONLY);
    const std::size_t rowBytes = kSub * PixelBytes(bpp);
    for (auto _ : state) {
        ReadBuffer buffer(bpp, static_cast<std::size_t>(kSub) * kSub);
        auto* p = static_cast<char*>(buffer.Data());
        for (int r = 0; r < kSub; ++r) {
            if (pread(fd, p + r * rowBytes, rowBytes, SubRowAt(dataStart, bpp, side, r)) !=
                static_cast<ssize_t>(rowBytes)) {
                throw std::runtime_error("pread failed");
            }
        }
        benchmark::DoNotOptimize(buffer.Data());
    }
    close(fd);
    SetBytes(state, static_cast<std::size_t>(kSub) * kSub * PixelBytes(bpp));
}

void BM_WriteSub_Floor(benchmark::State& state, int bpp, long side) {
    const std::string path = MakeImage("wsub_floor.fits", bpp, side, side);
    const LONGLONG dataStart = DataStartOf(path);
    const int fd = open(path.c_str(), O_RDWR);
    const std::size_t rowBytes = kSub * PixelBytes(bpp);
    const std::vector<char> rect(rowBytes * kSub, 'x');
    for (auto _ : state) {
        for (int r = 0; r < kSub; ++r) {
            if (pwrite(fd, rect.data() + r * rowBytes, rowBytes,
                       SubRowAt(dataStart, bpp, side, r)) != static_cast<ssize_t>(rowBytes)) {
                throw std::runtime_error("pwrite failed");
            }
        }
    }
    close(fd);
    SetBytes(state, static_cast<std::size_t>(kSub) * kSub * PixelBytes(bpp));
}

void BM_WriteSub_Ours(benchmark::State& state, int bpp, long side) {
    const std::string path = MakeImage("wsub_ours.fits", bpp, side, side);
    Pixels px(static_cast<std::size_t>(kSub) * kSub);
    CStarPlate file(path.c_str(), CStarPlate::READWRITEMODE);
    // Every pass writes the same pixels over the same rectangle, so the file neither grows nor
    // changes shape between passes.
    for (auto _ : state) {
        file.WriteSubImage(kSubOrigin, kSubOrigin, kSubOrigin + kSub - 1, kSubOrigin + kSub - 1,
                           px.Data(bpp));
    }
    SetBytes(state, static_cast<std::size_t>(kSub) * kSub * PixelBytes(bpp));
}

void BM_WriteSub_Raw(benchmark::State& state, int bpp, long side) {
    const std::string path = MakeImage("wsub_raw.fits", bpp, side, side);
    Pixels px(static_cast<std::size_t>(kSub) * kSub);
    fitsfile* pFits = nullptr;
    int status = 0;
    ffopen(&pFits, path.c_str(), READWRITE, &status);
    Check(status);
    long first[2] = {kSubOrigin + 1, kSubOrigin + 1};
    long last[2] = {kSubOrigin + kSub, kSubOrigin + kSub};
    for (auto _ : state) {
        ffpss(pFits, DataType(bpp), first, last, px.Data(bpp), &status);
    }
    Check(status);
    RawClose(pFits);
    SetBytes(state, static_cast<std::size_t>(kSub) * kSub * PixelBytes(bpp));
}

// ---- cubes ----------------------------------------------------------------------------------

void BM_CubeBuild_Ours(benchmark::State& state, int bpp, long side, int frames) {
    Pixels px(static_cast<std::size_t>(side * side));
    const std::string path = Dir().File("cube_ours.fits");
    for (auto _ : state) {
        // A new cube for each pass. Creation and the destructor's close are both timed, so the
        // per-frame figure includes a share of them, which weighs more the fewer frames there are.
        CStarPlate file(path.c_str(), static_cast<int>(side), static_cast<int>(side), bpp, true);
        for (int f = 0; f < frames; ++f) {
            file.Write3D(px.Data(bpp));
        }
    }
    // kIsRate divides the total number of frames by the elapsed seconds and kInvert turns that
    // over, so the value is seconds per frame: 10 passes of 100 frames in 2 s give 500 frames per
    // second, reported as 0.002.
    state.counters["per_frame_us"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * frames,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    SetBytes(state, static_cast<std::size_t>(side * side) * PixelBytes(bpp) * frames);
}

// With CHECKSUM and DATASUM kept true after every frame.
void BM_CubeBuild_Checksums(benchmark::State& state, int bpp, long side, int frames) {
    Pixels px(static_cast<std::size_t>(side * side));
    const std::string path = Dir().File("cube_sums.fits");
    for (auto _ : state) {
        CStarPlate file(path.c_str(), static_cast<int>(side), static_cast<int>(side), bpp, true);
        // Switched on before the first frame, so every frame pays for its sums. Otherwise the loop
        // matches BM_CubeBuild_Ours, and the difference between the two is the price of the
        // checksums.
        file.SetChecksums(true);
        for (int f = 0; f < frames; ++f) {
            file.Write3D(px.Data(bpp));
        }
    }
    state.counters["per_frame_us"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * frames,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    SetBytes(state, static_cast<std::size_t>(side * side) * PixelBytes(bpp) * frames);
}

// With each frame's start and exposure in the table before the cube; room for dRoom rows at
// creation (fewer than frames: the file is rebuilt when the room runs out).
void BM_CubeBuild_Times(benchmark::State& state, int bpp, long side, int frames, int dRoom) {
    Pixels px(static_cast<std::size_t>(side * side));
    const std::string path = Dir().File("cube_times.fits");
    for (auto _ : state) {
        CStarPlate file(path.c_str(), static_cast<int>(side), static_cast<int>(side), bpp, true,
                        dRoom);
        for (int f = 0; f < frames; ++f) {
            file.Write3D(px.Data(bpp), 1.8e9 + f, 1.0);
        }
    }
    state.counters["per_frame_us"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * frames,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    SetBytes(state, static_cast<std::size_t>(side * side) * PixelBytes(bpp) * frames);
}

// What CFITSIO offers for the same: ffpcks after every frame, which sums the whole HDU.
void BM_CubeBuild_RawChecksums(benchmark::State& state, int bpp, long side, int frames) {
    Pixels px(static_cast<std::size_t>(side * side));
    const std::string path = Dir().File("cube_raw_sums.fits");
    const long p = side * side;
    for (auto _ : state) {
        fitsfile* pFits = RawCreate(path, bpp, 3, side, side, 1);
        int status = 0;
        for (long f = 0; f < frames; ++f) {
            // The header still counts only the earlier frames at this point; ffppr writes past the
            // declared end and the file grows. With 64 x 64 frames, p is 4096 and frame f = 2
            // starts at pixel 8193.
            ffppr(pFits, DataType(bpp), 1 + f * p, p, px.Data(bpp), &status);
            long naxis3 = f + 1;
            // The count has to be raised before ffpcks, because the checksum covers the header as
            // well as the data: a later change to NAXIS3 would make the stored sum wrong.
            ffuky(pFits, TLONG, "NAXIS3", &naxis3, nullptr, &status);
            ffpcks(pFits, &status);
        }
        Check(status);
        RawClose(pFits);
    }
    state.counters["per_frame_us"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * frames,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    SetBytes(state, static_cast<std::size_t>(p) * PixelBytes(bpp) * frames);
}

// Frames appended with plain CFITSIO; with bFlushed, with the guarantee that Write3D gives: the
// pixels, then the count, each handed to the system before the next step.
void CubeBuildRaw(benchmark::State& state, int bpp, long side, int frames, bool bFlushed) {
    Pixels px(static_cast<std::size_t>(side * side));
    const std::string path = Dir().File(bFlushed ? "cube_raw_flushed.fits" : "cube_raw.fits");
    const long p = side * side;
    for (auto _ : state) {
        fitsfile* pFits = RawCreate(path, bpp, 3, side, side, 1);
        int status = 0;
        if (bFlushed) {
            // Hands over the new header before any frame is appended. FALSE keeps CFITSIO's
            // buffers in memory after they are written, so later calls need not load them again.
            ffflsh(pFits, FALSE, &status);
        }
        for (long f = 0; f < frames; ++f) {
            ffppr(pFits, DataType(bpp), 1 + f * p, p, px.Data(bpp), &status);
            if (bFlushed) {
                // Must come before the update of NAXIS3. If the count went out first, someone
                // reading the growing file could find a frame announced whose pixels have not been
                // handed over.
                ffflsh(pFits, FALSE, &status);
            }
            long naxis3 = f + 1;
            ffuky(pFits, TLONG, "NAXIS3", &naxis3, nullptr, &status);
            if (bFlushed) {
                ffflsh(pFits, FALSE, &status);
            }
        }
        Check(status);
        RawClose(pFits);
    }
    state.counters["per_frame_us"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * frames,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    SetBytes(state, static_cast<std::size_t>(p) * PixelBytes(bpp) * frames);
}

void BM_CubeBuild_Raw(benchmark::State& state, int bpp, long side, int frames) {
    CubeBuildRaw(state, bpp, side, frames, false);
}

void BM_CubeBuild_RawFlushed(benchmark::State& state, int bpp, long side, int frames) {
    CubeBuildRaw(state, bpp, side, frames, true);
}

// The least that the system does for the same appends: the header that ours writes, then per
// frame one positioned write of the frame's bytes already in file order (with the zero fill to
// the end of its last record) and one of the header record that holds the new count.
void BM_CubeBuild_Floor(benchmark::State& state, int bpp, long side, int frames) {
    const std::string path = Dir().File("cube_floor.fits");
    const std::size_t frameBytes = static_cast<std::size_t>(side * side) * PixelBytes(bpp);
    std::vector<char> header;
    {
        Pixels px(static_cast<std::size_t>(side * side));
        CStarPlate file(path.c_str(), static_cast<int>(side), static_cast<int>(side), bpp, true);
        file.Write3D(px.Data(bpp));
    }
    header.resize(static_cast<std::size_t>(DataStartOf(path)));
    {
        const int fd = open(path.c_str(), O_RDONLY);
        if (pread(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
            throw std::runtime_error("pread failed");
        }
        close(fd);
    }
    const std::size_t countAt = std::string(header.begin(), header.end()).find("NAXIS3  = ");
    if (countAt == std::string::npos) {
        throw std::runtime_error("no NAXIS3");
    }
    const std::size_t recordAt = countAt / 2880 * 2880;
    std::vector<char> frame(frameBytes + 2880, 0);
    for (std::size_t i = 0; i < frameBytes; ++i) {
        frame[i] = static_cast<char>(i * 131u);
    }
    for (auto _ : state) {
        unlink(path.c_str());
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
            throw std::runtime_error("pwrite failed");
        }
        for (long f = 0; f < frames; ++f) {
            const auto at = static_cast<off_t>(header.size() + f * frameBytes);
            const std::size_t end = header.size() + (f + 1) * frameBytes;
            const std::size_t bytes = frameBytes + (2880 - end % 2880) % 2880;
            if (pwrite(fd, frame.data(), bytes, at) != static_cast<ssize_t>(bytes)) {
                throw std::runtime_error("pwrite failed");
            }
            // The count right-aligned in columns 11 to 30.
            char* pValue = header.data() + countAt + 10;
            std::fill(pValue, pValue + 20, ' ');
            int k = 19;
            for (long n = f + 1; n != 0 && k >= 0; n /= 10) {
                pValue[k--] = static_cast<char>('0' + n % 10);
            }
            if (pwrite(fd, header.data() + recordAt, 2880, static_cast<off_t>(recordAt)) != 2880) {
                throw std::runtime_error("pwrite failed");
            }
        }
        close(fd);
    }
    state.counters["per_frame_us"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * frames,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    SetBytes(state, frameBytes * frames);
}

// ---- the example's road: a frame reordered, then appended -----------------------------------

constexpr int kRoadFrames = 8;

// A readout in memory, reordered into a fresh copy per frame as a camera loop delivers it.
struct Readout {
    explicit Readout(long side) : raw(static_cast<std::size_t>(side * side)), frame(raw.size()) {
        for (std::size_t i = 0; i < raw.size(); ++i) {
            raw[i] = static_cast<unsigned short>(i * 40503u);
        }
    }
    // Returns the reordered frame, valid until the next call. The copy from raw is needed because
    // RunAlg works in place: without it, each call would reorder the result of the previous one.
    // The sizes are equal, so the assignment reuses the memory of frame.
    unsigned short* Next(velum::CUnweave& unweave, long side) {
        frame = raw;
        unweave.RunAlg(frame.data(), static_cast<int>(side), static_cast<int>(side),
                       velum::CUnweave::DEINTERLACE_CCD_QUAD);
        return frame.data();
    }
    // Must stay declared before frame, whose initialiser asks raw for its size.
    std::vector<unsigned short> raw;
    std::vector<unsigned short> frame;
};

void RoadCounters(benchmark::State& state) {
    // Frames per second over the whole road, reordering included: 5 passes of 8 frames in 2 s give
    // 20.
    state.counters["fps"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kRoadFrames, benchmark::Counter::kIsRate);
}

void BM_Road_Ours(benchmark::State& state, long side) {
    Readout readout(side);
    velum::CUnweave unweave;
    const std::string path = Dir().File("road_ours.fits");
    for (auto _ : state) {
        CStarPlate file(path.c_str(), static_cast<int>(side), static_cast<int>(side), 16, true);
        for (int f = 0; f < kRoadFrames; ++f) {
            // The reordering happens inside the timed loop here and in BM_Road_Raw alike, so both
            // rates carry the same extra cost and their gap comes from the file side.
            file.Write3D(readout.Next(unweave, side));
        }
    }
    RoadCounters(state);
}

void BM_Road_Raw(benchmark::State& state, long side) {
    Readout readout(side);
    velum::CUnweave unweave;
    const std::string path = Dir().File("road_raw.fits");
    const long p = side * side;
    for (auto _ : state) {
        fitsfile* pFits = RawCreate(path, 16, 3, side, side, 1);
        int status = 0;
        for (long f = 0; f < kRoadFrames; ++f) {
            ffppr(pFits, TUSHORT, 1 + f * p, p, readout.Next(unweave, side), &status);
            long naxis3 = f + 1;
            ffuky(pFits, TLONG, "NAXIS3", &naxis3, nullptr, &status);
        }
        Check(status);
        RawClose(pFits);
    }
    RoadCounters(state);
}

// Prepares a cube for both cube_read benchmarks. Unlike the builders, it declares all frames when
// the file is created, so NAXIS3 never has to be raised. Every frame holds the same pixels.
std::string MakeCube(const std::string& name, int bpp, long side, int frames) {
    Pixels px(static_cast<std::size_t>(side * side));
    const std::string path = Dir().File(name);
    fitsfile* pFits = RawCreate(path, bpp, 3, side, side, frames);
    int status = 0;
    for (long f = 0; f < frames; ++f) {
        ffppr(pFits, DataType(bpp), 1 + f * side * side, side * side, px.Data(bpp), &status);
    }
    Check(status);
    RawClose(pFits);
    return path;
}

void BM_CubeRead_Ours(benchmark::State& state, int bpp, long side, int frames) {
    const std::string path = MakeCube("rcube_" + std::to_string(bpp) + ".fits", bpp, side, frames);
    CStarPlate file(path.c_str(), CStarPlate::READMODE);
    for (auto _ : state) {
        for (int f = 0; f < frames; ++f) {
            // Frames are numbered from 0, in step with the direct version, which starts frame f at
            // pixel 1 + f * p.
            benchmark::DoNotOptimize(file.Read3D(f));
        }
    }
    SetBytes(state, static_cast<std::size_t>(side * side) * PixelBytes(bpp) * frames);
}

void BM_CubeRead_Raw(benchmark::State& state, int bpp, long side, int frames) {
    const std::string path = MakeCube("rcube_" + std::to_string(bpp) + ".fits", bpp, side, frames);
    fitsfile* pFits = nullptr;
    int status = 0;
    ffopen(&pFits, path.c_str(), READONLY, &status);
    Check(status);
    const long p = side * side;
    for (auto _ : state) {
        for (long f = 0; f < frames; ++f) {
            // A new buffer for each frame, so allocation is part of the cost of every frame and
            // not only of the first.
            ReadBuffer buffer(bpp, static_cast<std::size_t>(p));
            ffgpv(pFits, DataType(bpp), 1 + f * p, p, nullptr, buffer.Data(), nullptr, &status);
            benchmark::DoNotOptimize(buffer.Data());
        }
    }
    Check(status);
    RawClose(pFits);
    SetBytes(state, static_cast<std::size_t>(p) * PixelBytes(bpp) * frames);
}

// One positioned read per frame into a fresh array of the frame's size, as the reader above.
void BM_CubeRead_Floor(benchmark::State& state, int bpp, long side, int frames) {
    const std::string path = MakeCube("rcube_" + std::to_string(bpp) + ".fits", bpp, side, frames);
    const LONGLONG dataStart = DataStartOf(path);
    const int fd = open(path.c_str(), O_RDONLY);
    const long p = side * side;
    const std::size_t bytes = static_cast<std::size_t>(p) * PixelBytes(bpp);
    for (auto _ : state) {
        for (long f = 0; f < frames; ++f) {
            ReadBuffer buffer(bpp, static_cast<std::size_t>(p));
            if (pread(fd, buffer.Data(), bytes,
                      static_cast<off_t>(dataStart + f * static_cast<LONGLONG>(bytes))) !=
                static_cast<ssize_t>(bytes)) {
                throw std::runtime_error("pread failed");
            }
            benchmark::DoNotOptimize(buffer.Data());
        }
    }
    close(fd);
    SetBytes(state, bytes * frames);
}

// ---- keywords after the pixels --------------------------------------------------------------

constexpr int kKeywords = 100;

void BM_KeywordsAfterPixels_Ours(benchmark::State& state, int bpp, long side) {
    Pixels px(static_cast<std::size_t>(side * side));
    const std::string path = Dir().File("keys_ours.fits");
    for (auto _ : state) {
        state.PauseTiming();
        {
            CStarPlate file(path.c_str(), static_cast<int>(side), static_cast<int>(side), bpp);
            file.Write(px.Data(bpp));
            // Only the keywords are timed. Creating the file and writing the pixels come before
            // this point, because the question is what a keyword costs once data follows the
            // header.
            state.ResumeTiming();
            for (int k = 0; k < kKeywords; ++k) {
                const std::string key = "KEY" + std::to_string(k);
                double value = k * 0.5;
                file.WriteKeyword(key.c_str(), &value, CStarPlate::FITS_DOUBLE_KEY, "after");
            }
            // Stops the clock before the closing brace, so that the destructor of file, which runs
            // there, is not counted. The inner block exists for this.
            state.PauseTiming();
        }
        // The timer has to run again before the pass ends: the next PauseTiming, and the end of
        // the loop itself, expect it to be running.
        state.ResumeTiming();
    }
}

void BM_KeywordsAfterPixels_Raw(benchmark::State& state, int bpp, long side) {
    Pixels px(static_cast<std::size_t>(side * side));
    const std::string path = Dir().File("keys_raw.fits");
    for (auto _ : state) {
        state.PauseTiming();
        fitsfile* pFits = RawCreate(path, bpp, 2, side, side);
        int status = 0;
        ffppr(pFits, DataType(bpp), 1, side * side, px.Data(bpp), &status);
        state.ResumeTiming();
        // A header card is 80 bytes and a block 2880, so 100 new cards take 8000 bytes, more than
        // two blocks. The header has to gain blocks while the pixels already lie behind it.
        for (int k = 0; k < kKeywords; ++k) {
            const std::string key = "KEY" + std::to_string(k);
            double value = k * 0.5;
            ffuky(pFits, TDOUBLE, key.c_str(), &value, "after", &status);
        }
        state.PauseTiming();
        Check(status);
        RawClose(pFits);
        state.ResumeTiming();
    }
}

// ---- a header that grows past its blank space ------------------------------------------------

// The keyword that no longer fits a cube of `frames` frames: ours rebuilds the file beside itself
// and renames it over itself (and makes it durable first); CFITSIO inserts a block and moves the
// data unit in place, here with the flush that hands it to the system.
void BM_HeaderGrowth_Ours(benchmark::State& state, long side, int frames) {
    Pixels px(static_cast<std::size_t>(side * side));
    const std::string path = Dir().File("grow_ours.fits");
    for (auto _ : state) {
        state.PauseTiming();
        {
            CStarPlate file(path.c_str(), static_cast<int>(side), static_cast<int>(side), 16, true);
            for (int f = 0; f < frames; ++f) {
                file.Write3D(px.Data(16));
            }
            // Fill the created header's blank space: the next keyword does not fit.
            int value = 0;
            int exist = 0;
            int more = 0;
            int status = 0;
            // Asks CFITSIO directly, through the file that CStarPlate holds open, how many cards
            // still fit; more receives that number.
            ffghsp(file.GetBaseFile(), &exist, &more, &status);
            // Exactly this many new keywords must be added. With one fewer, the timed keyword
            // would still fit and no growth would be measured. The names differ, so each takes a
            // card of its own.
            for (int k = 0; k < more; ++k) {
                const std::string key = "KEY" + std::to_string(k);
                file.WriteKeyword(key.c_str(), &value, CStarPlate::FITS_INTEGER_KEY, nullptr);
            }
            state.ResumeTiming();
            file.WriteKeyword("GROWS", &value, CStarPlate::FITS_INTEGER_KEY, nullptr);
            // The timed part is the single keyword above; closing the file at the end of the block
            // stays outside.
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
}

void BM_HeaderGrowth_Raw(benchmark::State& state, long side, int frames) {
    Pixels px(static_cast<std::size_t>(side * side));
    const std::string path = Dir().File("grow_raw.fits");
    for (auto _ : state) {
        state.PauseTiming();
        fitsfile* pFits = RawCreate(path, 16, 3, side, side, frames);
        int status = 0;
        for (int f = 0; f < frames; ++f) {
            // The cast makes the position 64-bit before the multiplication. Frame f = 99 of 1024 x
            // 1024 starts at pixel 103809025.
            ffppr(pFits, TUSHORT, static_cast<LONGLONG>(f) * side * side + 1, side * side,
                  px.Data(16), &status);
        }
        // Writes out the pixels during the untimed setup; what stays in the buffers would
        // otherwise be paid for by the timed flush.
        ffflsh(pFits, FALSE, &status);
        int more = 0;
        int exist = 0;
        ffghsp(pFits, &exist, &more, &status);
        int value = 0;
        for (int k = 0; k < more; ++k) {
            const std::string key = "KEY" + std::to_string(k);
            ffuky(pFits, TINT, key.c_str(), &value, nullptr, &status);
        }
        // The filler keywords have changed the header again. This second flush keeps their cost
        // out of the timed part as well.
        ffflsh(pFits, FALSE, &status);
        state.ResumeTiming();
        ffuky(pFits, TINT, "GROWS", &value, nullptr, &status);
        ffflsh(pFits, FALSE, &status);
        state.PauseTiming();
        Check(status);
        RawClose(pFits);
        state.ResumeTiming();
    }
}

// ---- Write3D's own syncs --------------------------------------------------------------------

void BM_CubeAutoSync(benchmark::State& state, long side, int frames, int every) {
    Pixels px(static_cast<std::size_t>(side * side));
    const std::string path = Dir().File("cube_sync.fits");
    for (auto _ : state) {
        CStarPlate file(path.c_str(), static_cast<int>(side), static_cast<int>(side), 16, true);
        // The frame interval is the one thing that varies between the three registered rows; size
        // and number of frames stay the same, so differences in time per frame come from the
        // syncs.
        file.SetAutoSync(every, 0);
        for (int f = 0; f < frames; ++f) {
            file.Write3D(px.Data(16));
        }
    }
    state.counters["per_frame_us"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * frames,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// ---- a name in a folder of many files: open and creation ----------------------------------

// A folder of `files` files, one of them a small cube named night.fits, made once per run.
std::string CubeInFolder(long files) {
    const std::string folder = Dir().File("folder_" + std::to_string(files));
    const std::string path = folder + "/night.fits";
    if (!std::filesystem::exists(path)) {
        std::filesystem::create_directory(folder);
        for (long k = 1; k < files; ++k) {
            const std::string other = folder + "/exposure_" + std::to_string(k) + ".fits";
            const int fd = open(other.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) {
                throw std::runtime_error("cannot make " + other);
            }
            close(fd);
        }
        CStarPlate cube(path.c_str(), 64, 64, CStarPlate::BPP16, true);
    }
    return path;
}

enum class NameOp { Read, Write, Create };

void BM_NameInFolder_Ours(benchmark::State& state, NameOp op, long files) {
    const std::string path = CubeInFolder(files);
    for (auto _ : state) {
        if (op == NameOp::Create) {
            CStarPlate file(path.c_str(), 64, 64, CStarPlate::BPP16, true);
            benchmark::DoNotOptimize(&file);
        } else {
            CStarPlate file(path.c_str(),
                            op == NameOp::Read ? CStarPlate::READMODE : CStarPlate::READWRITEMODE);
            benchmark::DoNotOptimize(&file);
        }
    }
}

void BM_NameInFolder_Raw(benchmark::State& state, NameOp op, long files) {
    const std::string path = CubeInFolder(files);
    for (auto _ : state) {
        if (op == NameOp::Create) {
            RawClose(RawCreate(path, 16, 3, 64, 64));
        } else {
            fitsfile* pFits = nullptr;
            int status = 0;
            ffopen(&pFits, path.c_str(), op == NameOp::Read ? READONLY : READWRITE, &status);
            Check(status);
            RawClose(pFits);
        }
    }
}

// Registers one row. The arguments are copied and passed to fn after the State, so they must
// follow the order of its parameters.
template <typename Fn, typename... Args> void Add(const std::string& name, Fn fn, Args... args) {
    benchmark::RegisterBenchmark(name.c_str(), fn, args...)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

int Register() {
    constexpr long kSide = 4096;
    for (int bpp : {16, 32}) {
        const std::string s =
            std::to_string(kSide) + "x" + std::to_string(kSide) + "x" + std::to_string(bpp);
        Add("fits/create_write/" + s + "/ours", BM_CreateWrite_Ours, bpp, kSide);
        Add("fits/create_write/" + s + "/cfitsio", BM_CreateWrite_Raw, bpp, kSide);
        Add("fits/create_write/" + s + "/floor", BM_CreateWrite_Floor, bpp, kSide);
        Add("fits/open_read/" + s + "/ours", BM_OpenRead_Ours, bpp, kSide);
        Add("fits/open_read/" + s + "/cfitsio", BM_OpenRead_Raw, bpp, kSide);
        Add("fits/write_64_runs/" + s + "/ours", BM_Sequential_Ours, bpp, kSide);
        Add("fits/write_64_runs/" + s + "/cfitsio", BM_Sequential_Raw, bpp, kSide);
        const std::string sub = "1024x1024x" + std::to_string(bpp);
        Add("fits/read_subimage/" + sub + "/ours", BM_ReadSub_Ours, bpp, kSide);
        Add("fits/read_subimage/" + sub + "/cfitsio", BM_ReadSub_Raw, bpp, kSide);
        Add("fits/read_subimage/" + sub + "/floor", BM_ReadSub_Floor, bpp, kSide);
        Add("fits/write_subimage/" + sub + "/ours", BM_WriteSub_Ours, bpp, kSide);
        Add("fits/write_subimage/" + sub + "/cfitsio", BM_WriteSub_Raw, bpp, kSide);
        Add("fits/write_subimage/" + sub + "/floor", BM_WriteSub_Floor, bpp, kSide);
        const std::string cube = "100x1024x1024x" + std::to_string(bpp);
        Add("fits/cube_build/" + cube + "/ours", BM_CubeBuild_Ours, bpp, 1024L, 100);
        Add("fits/cube_build/" + cube + "/cfitsio", BM_CubeBuild_Raw, bpp, 1024L, 100);
        Add("fits/cube_read/" + cube + "/ours", BM_CubeRead_Ours, bpp, 1024L, 100);
        Add("fits/cube_read/" + cube + "/cfitsio", BM_CubeRead_Raw, bpp, 1024L, 100);
    }
    // Frames of a fast camera read back one by one.
    Add("fits/cube_read/10000x64x64x16/ours", BM_CubeRead_Ours, 16, 64L, 10000);
    Add("fits/cube_read/10000x64x64x16/cfitsio", BM_CubeRead_Raw, 16, 64L, 10000);
    Add("fits/cube_read/10000x64x64x16/floor", BM_CubeRead_Floor, 16, 64L, 10000);
    for (int frames : {10, 100, 1000}) {
        const std::string cube = std::to_string(frames) + "x256x256x16";
        Add("fits/cube_build_flat/" + cube + "/ours", BM_CubeBuild_Ours, 16, 256L, frames);
        Add("fits/cube_build_flat/" + cube + "/cfitsio", BM_CubeBuild_Raw, 16, 256L, frames);
    }
    // Frames of fast cameras, and what the per-frame hand-over costs plain CFITSIO.
    for (const auto& [side, frames] : {std::pair<long, int>{64, 10000}, {256, 1000}, {1024, 100}}) {
        const std::string cube = std::to_string(frames) + "x" + std::to_string(side) + "x" +
                                 std::to_string(side) + "x16";
        Add("fits/cube_frames/" + cube + "/ours", BM_CubeBuild_Ours, 16, side, frames);
        Add("fits/cube_frames/" + cube + "/cfitsio", BM_CubeBuild_Raw, 16, side, frames);
        Add("fits/cube_frames/" + cube + "/cfitsio_flushed", BM_CubeBuild_RawFlushed, 16, side,
            frames);
        Add("fits/cube_frames/" + cube + "/floor", BM_CubeBuild_Floor, 16, side, frames);
    }
    // Frame times with their room made at creation, and with a room that runs out four times.
    for (const auto& [side, frames] : {std::pair<long, int>{64, 10000}, {256, 1000}}) {
        const std::string cube = std::to_string(frames) + "x" + std::to_string(side) + "x" +
                                 std::to_string(side) + "x16";
        Add("fits/cube_times/" + cube + "/room_made", BM_CubeBuild_Times, 16, side, frames, frames);
        Add("fits/cube_times/" + cube + "/room_grown", BM_CubeBuild_Times, 16, side, frames,
            frames / 16);
        Add("fits/cube_times/" + cube + "/without", BM_CubeBuild_Ours, 16, side, frames);
    }
    // Checksums kept after every frame, at two lengths of cube each, beside the same cube
    // without them; CFITSIO's whole-HDU sums grow with the cube, so they get shorter cubes.
    struct SumsCase {
        long side;
        int frames[2];
        int rawFrames[2];
    };
    for (const SumsCase& c :
         {SumsCase{64, {1000, 10000}, {100, 300}}, SumsCase{256, {100, 1000}, {30, 100}},
          SumsCase{1024, {20, 100}, {10, 30}}}) {
        const std::string frame = std::to_string(c.side) + "x" + std::to_string(c.side) + "x16";
        for (int frames : c.frames) {
            const std::string cube = std::to_string(frames) + "x" + frame;
            Add("fits/cube_checksums/" + cube + "/ours", BM_CubeBuild_Checksums, 16, c.side,
                frames);
            Add("fits/cube_checksums/" + cube + "/without", BM_CubeBuild_Ours, 16, c.side, frames);
        }
        for (int frames : c.rawFrames) {
            Add("fits/cube_checksums/" + std::to_string(frames) + "x" + frame + "/cfitsio_ffpcks",
                BM_CubeBuild_RawChecksums, 16, c.side, frames);
        }
    }
    for (long side : {2048L, 4096L}) {
        const std::string size = std::to_string(side) + "x" + std::to_string(side) + "x16";
        Add("fits/road/" + size + "/ours", BM_Road_Ours, side);
        Add("fits/road/" + size + "/cfitsio", BM_Road_Raw, side);
    }
    // 200 MB, the cube of a night's hour.
    Add("fits/header_growth/100x1024x1024x16/ours", BM_HeaderGrowth_Ours, 1024L, 100);
    Add("fits/header_growth/100x1024x1024x16/cfitsio", BM_HeaderGrowth_Raw, 1024L, 100);
    for (int every : {0, 10, 1}) {
        Add("fits/cube_autosync/100x512x512x16/every_" + std::to_string(every), BM_CubeAutoSync,
            512L, 100, every);
    }
    // Open and creation cost the same whatever else the folder holds.
    for (const auto& [op, name] : {std::pair<NameOp, const char*>{NameOp::Read, "open_read"},
                                   {NameOp::Write, "open_write"},
                                   {NameOp::Create, "create"}}) {
        for (long files : {10L, 100000L}) {
            const std::string base =
                std::string("fits/name_") + name + "/" + std::to_string(files) + "_files";
            Add(base + "/ours", BM_NameInFolder_Ours, op, files);
            Add(base + "/cfitsio", BM_NameInFolder_Raw, op, files);
        }
    }
    Add("fits/100_keywords_after_pixels/4096x4096x16/ours", BM_KeywordsAfterPixels_Ours, 16, kSide);
    Add("fits/100_keywords_after_pixels/4096x4096x16/cfitsio", BM_KeywordsAfterPixels_Raw, 16,
        kSide);
    return 0;
}

// Exists for its side effect: initialising it runs Register before main starts, so the rows are in
// place when the benchmark library looks for them. This is why Register returns a value.
const int kRegistered = Register();

} // namespace

BENCHMARK_MAIN();
