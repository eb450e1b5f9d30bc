// SPDX-License-Identifier: MIT
// Cubes stored tile-compressed, one Rice-coded tile per frame, grown by Write3D: every frame
// reads back exactly through this library, raw CFITSIO and funpack; the file is the one CFITSIO
// writes for such a cube and passes fitsverify; a failed or killed append keeps every frame
// acknowledged before it.
#include "compress/TiledCube.h"
#include "platform/Faults.h"
#include "platform/Platform.h"
#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/Pattern.h"
#include "support/TempDir.h"
#include "support/Tracing.h"

#if !defined(_WIN32)
#include "support/Child.h"

#include <chrono>
#include <csignal>
#include <thread>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace velum {
namespace {

using test::FitsProbe;
using test::PatternFrame;
using test::Tagged;
using test::TempDir;

enum class Scene { AllEqual, FullRangeNoise, Extremes, SkyNoise };

// Frame k of a scene, for pixels of type T.
template <typename T> std::vector<T> SceneFrame(Scene scene, long k, long cols, long rows) {
    std::vector<T> pixels(static_cast<std::size_t>(cols * rows));
    std::mt19937_64 random(static_cast<std::uint64_t>(k) * 7919U + 1U);
    const T top = static_cast<T>(~T{0});
    std::normal_distribution<double> noise(1000.0, 10.0);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        switch (scene) {
        case Scene::AllEqual:
            pixels[i] = static_cast<T>(1234 + k);
            break;
        case Scene::FullRangeNoise:
            pixels[i] = static_cast<T>(random());
            break;
        case Scene::Extremes:
            pixels[i] = ((i + static_cast<std::size_t>(k)) / 3) % 2 == 0 ? T{0} : top;
            break;
        case Scene::SkyNoise:
            pixels[i] = static_cast<T>(std::max(0.0, noise(random)));
            break;
        }
    }
    return pixels;
}

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename T> constexpr int DataType() {
    return sizeof(T) == 2 ? TUSHORT : TUINT;
}

// Frame k as raw CFITSIO reads it from the compressed image (the table, HDU 2).
template <typename T>
std::vector<T> RawFrame(const std::string& name, long k, long cols, long rows) {
    FitsProbe probe(name);
    std::vector<T> pixels(static_cast<std::size_t>(cols * rows));
    int status = 0;
    ffgpv(probe.Handle(), DataType<T>(), k * cols * rows + 1, cols * rows, nullptr, pixels.data(),
          nullptr, &status);
    if (status != 0) {
        ADD_FAILURE() << "raw read of frame " << k << ": " << FitsProbe::StatusText(status);
    }
    return pixels;
}

struct RoundTripCase {
    const char* label;
    int bpp;
    long cols;
    long rows;
    Scene scene;
};

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

template <typename T> void ExpectRoundTrip(const RoundTripCase& c) {
    TempDir dir;
    const std::string path = dir.File("cube.fits");
    const long frames = 3;
    {
        CStarPlate plate(path.c_str(), static_cast<int>(c.rows), static_cast<int>(c.cols), c.bpp,
                         true, 0, CStarPlate::COMPRESSION_RICE);
        for (long k = 0; k < frames; ++k) {
            auto frame = SceneFrame<T>(c.scene, k, c.cols, c.rows);
            plate.Write3D(frame.data());
            EXPECT_EQ(plate.GetNumberOfFrames(), k + 1);
        }
        // The writer reads what it wrote.
        auto last = SceneFrame<T>(c.scene, frames - 1, c.cols, c.rows);
        const auto* pLast = static_cast<const T*>(plate.Read3D(static_cast<int>(frames - 1)));
        EXPECT_TRUE(std::equal(last.begin(), last.end(), pLast));
    }
    // Raw CFITSIO on the compressed image.
    {
        FitsProbe probe(path + "[1]");
        EXPECT_EQ(probe.Bitpix(), c.bpp);
        EXPECT_EQ(probe.Naxis(), 3);
        EXPECT_EQ(probe.Axes(), (std::array<long, 3>{c.cols, c.rows, frames}));
        int status = 0;
        EXPECT_EQ(fits_is_compressed_image(probe.Handle(), &status), 1);
    }
    for (long k = 0; k < frames; ++k) {
        EXPECT_EQ(RawFrame<T>(path + "[1]", k, c.cols, c.rows),
                  SceneFrame<T>(c.scene, k, c.cols, c.rows))
            << "frame " << k;
    }
    // This library, by the plain name.
    CStarPlate plate(path.c_str(), CStarPlate::READMODE);
    long naxes[3] = {0, 0, 0};
    int naxis = 0;
    int bitpix = 0;
    plate.GetParameters(naxes, &naxis, &bitpix);
    EXPECT_EQ(naxes[0], c.cols);
    EXPECT_EQ(naxes[1], c.rows);
    EXPECT_EQ(naxes[2], frames);
    EXPECT_EQ(naxis, 3);
    EXPECT_EQ(bitpix, c.bpp);
    for (long k = frames - 1; k >= 0; --k) {
        const auto expected = SceneFrame<T>(c.scene, k, c.cols, c.rows);
        const auto* pFrame = static_cast<const T*>(plate.Read3D(static_cast<int>(k)));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pFrame)) << "frame " << k;
    }
    EXPECT_FITS_VALID(path);
    // funpack gives back the plain cube.
    if (std::system("command -v funpack >/dev/null 2>&1") == 0) {
        const std::string plain = dir.File("plain.fits");
        ASSERT_EQ(std::system(("funpack -O '" + plain + "' '" + path + "'").c_str()), 0);
        for (long k = 0; k < frames; ++k) {
            EXPECT_EQ(RawFrame<T>(plain, k, c.cols, c.rows),
                      SceneFrame<T>(c.scene, k, c.cols, c.rows))
                << "funpacked frame " << k;
        }
    }
}

TEST_P(RoundTrip, EveryFrameReadsBackExactly) {
    const RoundTripCase& c = GetParam();
    if (c.bpp == CStarPlate::BPP16) {
        ExpectRoundTrip<unsigned short>(c);
    } else {
        ExpectRoundTrip<unsigned int>(c);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, RoundTrip,
    testing::Values(RoundTripCase{"AllEqual16", 16, 64, 48, Scene::AllEqual},
                    RoundTripCase{"Noise16", 16, 64, 48, Scene::FullRangeNoise},
                    RoundTripCase{"Extremes16", 16, 64, 48, Scene::Extremes},
                    RoundTripCase{"Sky16", 16, 200, 150, Scene::SkyNoise},
                    RoundTripCase{"OddSize16", 16, 37, 23, Scene::FullRangeNoise},
                    RoundTripCase{"SmallerThanABlock16", 16, 5, 3, Scene::FullRangeNoise},
                    RoundTripCase{"OnePixel16", 16, 1, 1, Scene::Extremes},
                    RoundTripCase{"AllEqual32", 32, 64, 48, Scene::AllEqual},
                    RoundTripCase{"Noise32", 32, 37, 23, Scene::FullRangeNoise},
                    RoundTripCase{"Extremes32", 32, 64, 48, Scene::Extremes},
                    RoundTripCase{"SmallerThanABlock32", 32, 7, 2, Scene::FullRangeNoise}),
    [](const testing::TestParamInfo<RoundTripCase>& param) { return param.param.label; });

TEST(Creation, WithoutCompressionIsTheFileOfTheFirstConstructorByteForByte) {
    TempDir dir;
    for (const bool b3D : {false, true}) {
        const std::string a = dir.File("a.fits");
        const std::string b = dir.File("b.fits");
        { CStarPlate plate(a.c_str(), 20, 30, CStarPlate::BPP16, b3D); }
        {
            CStarPlate plate(b.c_str(), 20, 30, CStarPlate::BPP16, b3D, 0,
                             CStarPlate::COMPRESSION_NONE);
        }
        EXPECT_EQ(Bytes(a), Bytes(b)) << "b3D " << b3D;
    }
}

// A cube of the frames, written by CFITSIO itself with one tile per frame.
template <typename T>
void WriteByCfitsio(const std::string& path, long cols, long rows, const std::vector<T>& frames,
                    int compression = RICE_1) {
    fitsfile* pFits = nullptr;
    int status = 0;
    const long frameCount = static_cast<long>(frames.size()) / (cols * rows);
    long axes[3] = {cols, rows, frameCount};
    long tile[3] = {cols, rows, 1};
    ffinit(&pFits, ("!" + path).c_str(), &status);
    fits_set_compression_type(pFits, compression, &status);
    fits_set_tile_dim(pFits, 3, tile, &status);
    ffcrim(pFits, sizeof(T) == 2 ? USHORT_IMG : ULONG_IMG, 3, axes, &status);
    ffppr(pFits, DataType<T>(), 1, static_cast<LONGLONG>(frames.size()),
          const_cast<T*>(frames.data()), &status);
    ffclos(pFits, &status);
    ASSERT_EQ(status, 0) << FitsProbe::StatusText(status);
}

std::string KeywordOf(const std::string& name, const char* pszKey) {
    FitsProbe probe(name);
    std::string value;
    return probe.Keyword(pszKey, value) ? value : std::string("(none)");
}

// The bytes of frame k's tile, by its descriptor.
std::vector<unsigned char> TileBytes(const std::string& name, long k) {
    FitsProbe probe(name);
    int status = 0;
    LONGLONG length = 0;
    LONGLONG offset = 0;
    ffgdesll(probe.Handle(), 1, k + 1, &length, &offset, &status);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(length));
    ffgcvb(probe.Handle(), 1, k + 1, 1, length, 0, bytes.data(), nullptr, &status);
    EXPECT_EQ(status, 0) << FitsProbe::StatusText(status);
    return bytes;
}

class HeaderAsCfitsioWritesIt : public testing::TestWithParam<int> {};

TEST_P(HeaderAsCfitsioWritesIt, WithTheSameTileBytes) {
    const int bpp = GetParam();
    TempDir dir;
    const std::string ours = dir.File("ours.fits");
    const std::string theirs = dir.File("theirs.fits");
    const long cols = 61;
    const long rows = 17;
    const auto n = static_cast<std::size_t>(cols * rows);
    std::vector<unsigned int> all;
    {
        CStarPlate plate(ours.c_str(), static_cast<int>(rows), static_cast<int>(cols), bpp, true, 0,
                         CStarPlate::COMPRESSION_RICE);
        for (long k = 0; k < 2; ++k) {
            if (bpp == CStarPlate::BPP16) {
                auto frame = SceneFrame<unsigned short>(Scene::SkyNoise, k, cols, rows);
                plate.Write3D(frame.data());
                all.insert(all.end(), frame.begin(), frame.end());
            } else {
                auto frame = SceneFrame<unsigned int>(Scene::FullRangeNoise, k, cols, rows);
                plate.Write3D(frame.data());
                all.insert(all.end(), frame.begin(), frame.end());
            }
        }
    }
    if (bpp == CStarPlate::BPP16) {
        WriteByCfitsio(theirs, cols, rows, std::vector<unsigned short>(all.begin(), all.end()));
    } else {
        WriteByCfitsio(theirs, cols, rows, all);
    }
    for (const char* pszKey :
         {"XTENSION", "BITPIX",   "NAXIS",  "NAXIS2",  "GCOUNT",  "TFIELDS", "TTYPE1", "ZIMAGE",
          "ZSIMPLE",  "ZBITPIX",  "ZNAXIS", "ZNAXIS1", "ZNAXIS2", "ZNAXIS3", "ZTILE1", "ZTILE2",
          "ZTILE3",   "ZCMPTYPE", "ZNAME1", "ZVAL1",   "ZNAME2",  "ZVAL2",   "BZERO",  "BSCALE"}) {
        EXPECT_EQ(KeywordOf(ours + "[1]", pszKey), KeywordOf(theirs + "[1]", pszKey)) << pszKey;
    }
    // Byte arrays on a heap, 64-bit descriptors where CFITSIO's small cube has 32-bit ones.
    EXPECT_EQ(KeywordOf(ours + "[1]", "TFORM1").substr(0, 4), "1QB(");
    EXPECT_EQ(KeywordOf(theirs + "[1]", "TFORM1").substr(0, 4), "1PB(");
    for (long k = 0; k < 2; ++k) {
        EXPECT_EQ(TileBytes(ours + "[1]", k), TileBytes(theirs + "[1]", k)) << "frame " << k;
    }
    (void)n;
}

INSTANTIATE_TEST_SUITE_P(Depths, HeaderAsCfitsioWritesIt, testing::Values(16, 32));

// A new compressed cube of side x side 16-bit pixels that keeps room for only reserveRows rows
// (a new cube's room makes a file of 32 MiB).
void MakeSmallCube(const std::string& path, long side, LONGLONG reserveRows) {
    fitsfile* pFits = nullptr;
    int status = 0;
    ASSERT_EQ(ffinit(&pFits, path.c_str(), &status), 0);
    const int fd = detail::os::Open(path, true);
    ASSERT_EQ(detail::CreateTiledCube(pFits, fd, 16, side, side, reserveRows), 0);
    detail::os::Close(fd);
    ffclos(pFits, &status);
}

TEST(Appending, GoesOnAfterTheFramesOfAReopenedCube) {
    TempDir dir;
    const std::string path = dir.File("cube.fits");
    const long side = 40;
    const auto n = static_cast<std::size_t>(side * side);
    // Little room for rows, so that the looks at the whole file stay short under valgrind.
    MakeSmallCube(path, side, 8);
    {
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        // Frame 0 of a new cube reads as the unsigned offset until it is written.
        const auto* pZero = static_cast<const unsigned short*>(plate.Read3D(0));
        EXPECT_TRUE(std::all_of(pZero, pZero + n, [](unsigned short v) { return v == 32768; }));
        EXPECT_EQ(plate.GetNumberOfFrames(), 1);
    }
    {
        // Its first frame is still unwritten after the reopen: the first Write3D fills it.
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        EXPECT_EQ(plate.GetNAxis(), 3);
        auto frame = PatternFrame(0, n);
        plate.Write3D(frame.data());
        EXPECT_EQ(plate.GetNumberOfFrames(), 1);
        frame = PatternFrame(1, n);
        plate.Write3D(frame.data());
        EXPECT_EQ(plate.GetNumberOfFrames(), 2);
    }
    {
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        for (long k = 2; k < 5; ++k) {
            auto frame = PatternFrame(k, n);
            plate.Write3D(frame.data());
        }
        EXPECT_EQ(plate.GetNumberOfFrames(), 5);
        // Keywords go in the table's header, where CFITSIO and astropy read them.
        int exposure = 30;
        plate.WriteKeyword("EXPTIME", &exposure, CStarPlate::FITS_INTEGER_KEY, "seconds");
        auto frame = PatternFrame(5, n);
        plate.Write3D(frame.data());
    }
    for (long k = 0; k < 6; ++k) {
        EXPECT_EQ(RawFrame<unsigned short>(path + "[1]", k, side, side), PatternFrame(k, n))
            << "frame " << k;
    }
    EXPECT_EQ(KeywordOf(path + "[1]", "EXPTIME"), "30");
    EXPECT_EQ(KeywordOf(path + "[1]", "ZNAXIS3"), "6");
    EXPECT_FITS_VALID(path);
    // An open for writing that writes nothing changes no byte, its close included.
    const std::string before = Bytes(path);
    { CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE); }
    EXPECT_TRUE(Bytes(path) == before);
}

// Tiles well past the size the file had when this handle opened it (its reserve of rows and
// the padding after it), then the close: CFITSIO, which fills a gap before any write past the
// size it counts (the close writes the fill after the data), has counted every byte that our
// own writes added.
TEST(Appending, TilesPastTheSizeTheFileHadAtTheOpenSurviveTheClose) {
    TempDir dir;
    const std::string path = dir.File("long.fits");
    const long side = 512;
    const long frames = 40;
    std::uintmax_t firstSize = 0;
    {
        CStarPlate plate(path.c_str(), side, side, CStarPlate::BPP16, true, 0,
                         CStarPlate::COMPRESSION_RICE);
        firstSize = std::filesystem::file_size(path);
        for (long k = 0; k < frames; ++k) {
            auto frame = SceneFrame<unsigned short>(Scene::FullRangeNoise, k, side, side);
            plate.Write3D(frame.data());
        }
    }
    // Noise takes its full size: 40 frames of 512 KiB pass the 16 MiB of padding.
    ASSERT_GT(std::filesystem::file_size(path), firstSize + (2U << 20));
    for (long k = 0; k < frames; ++k) {
        EXPECT_EQ(RawFrame<unsigned short>(path + "[1]", k, side, side),
                  SceneFrame<unsigned short>(Scene::FullRangeNoise, k, side, side))
            << "frame " << k;
    }
    EXPECT_FITS_VALID(path);
}

// A copy of a compressed cube (the copying constructor) is a new compressed cube of the same
// size and type with the source's keywords and no frames of its own yet.
TEST(Creation, ACopyOfACompressedCubeIsOneToo) {
    TempDir dir;
    const std::string path = dir.File("source.fits");
    const std::string copy = dir.File("copy.fits");
    {
        CStarPlate plate(path.c_str(), 12, 20, CStarPlate::BPP32, true, 0,
                         CStarPlate::COMPRESSION_RICE);
        int value = 42;
        plate.WriteKeyword("OBSID", &value, CStarPlate::FITS_INTEGER_KEY, "an observation");
        auto frame = SceneFrame<unsigned int>(Scene::FullRangeNoise, 0, 20, 12);
        plate.Write3D(frame.data());
        plate.Write3D(frame.data());
        CStarPlate copied(plate, copy.c_str());
        EXPECT_EQ(copied.GetNumberOfFrames(), 1);
        EXPECT_EQ(copied.GetBpp(), 32);
        copied.Write3D(frame.data());
        EXPECT_EQ(copied.GetNumberOfFrames(), 1);
    }
    EXPECT_EQ(KeywordOf(copy + "[1]", "OBSID"), "42");
    EXPECT_EQ(KeywordOf(copy + "[1]", "ZCMPTYPE"), "RICE_1");
    EXPECT_EQ(RawFrame<unsigned int>(copy + "[1]", 0, 20, 12),
              SceneFrame<unsigned int>(Scene::FullRangeNoise, 0, 20, 12));
    EXPECT_FITS_VALID(copy);
}

// The text of what a call throws, or "" when it returns.
std::string Thrown(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return std::string();
}

// Read3D decodes a cube of one tile per frame with the library's own coder and leaves every
// other tiling to CFITSIO: both give the pixels written. A tile whose bytes are corrupt fails
// the read with a clear error.
TEST(Reading, EachTilingGivesThePixelsAndACorruptTileFails) {
    TempDir dir;
    const long cols = 33;
    const long rows = 14;
    const auto n = static_cast<std::size_t>(cols * rows);
    std::vector<unsigned short> frames;
    for (long k = 0; k < 3; ++k) {
        const auto frame = SceneFrame<unsigned short>(Scene::FullRangeNoise, k, cols, rows);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    const std::string perFrame = dir.File("frames.fits");
    const std::string perRow = dir.File("rows.fits");
    WriteByCfitsio(perFrame, cols, rows, frames);
    {
        fitsfile* pFits = nullptr;
        int status = 0;
        long axes[3] = {cols, rows, 3};
        ffinit(&pFits, ("!" + perRow).c_str(), &status);
        fits_set_compression_type(pFits, RICE_1, &status);
        ffcrim(pFits, USHORT_IMG, 3, axes, &status);
        ffppr(pFits, TUSHORT, 1, static_cast<LONGLONG>(frames.size()), frames.data(), &status);
        ffclos(pFits, &status);
        ASSERT_EQ(status, 0);
    }
    for (const std::string& path : {perFrame, perRow}) {
        CStarPlate plate(path.c_str(), CStarPlate::READMODE);
        for (long k = 2; k >= 0; --k) {
            const auto* pFrame =
                static_cast<const unsigned short*>(plate.Read3D(static_cast<int>(k)));
            EXPECT_TRUE(std::equal(frames.begin() + k * static_cast<long>(n),
                                   frames.begin() + (k + 1) * static_cast<long>(n), pFrame))
                << path << " frame " << k;
        }
    }
    // Frame 1's tile cut to its first 3 bytes: its descriptor's count says so (1PB, 32 bits).
    LONGLONG dataStart = 0;
    {
        FitsProbe probe(perFrame + "[1]");
        int status = 0;
        LONGLONG headStart = 0;
        LONGLONG dataEnd = 0;
        ffghadll(probe.Handle(), &headStart, &dataStart, &dataEnd, &status);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(KeywordOf(perFrame + "[1]", "NAXIS1"), "8");
    }
    {
        std::fstream file(perFrame, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(dataStart + 8);
        const char count[4] = {0, 0, 0, 3};
        file.write(count, sizeof count);
    }
    CStarPlate plate(perFrame.c_str(), CStarPlate::READMODE);
    const std::string text = Thrown([&] { plate.Read3D(1); });
    EXPECT_EQ(text.rfind("( CStarPlate::Read3D() ): ", 0), 0U) << text;
    EXPECT_NE(text.find("error uncompressing image"), std::string::npos) << text;
    const auto* pFrame = static_cast<const unsigned short*>(plate.Read3D(2));
    EXPECT_TRUE(std::equal(frames.begin() + 2 * static_cast<long>(n), frames.end(), pFrame));
}

TEST(Refusals, SayWhy) {
    TempDir dir;
    const std::string path = dir.File("cube.fits");
    EXPECT_EQ(Thrown([&] {
                  CStarPlate plate(path.c_str(), 8, 8, CStarPlate::BPP16, false, 0,
                                   CStarPlate::COMPRESSION_RICE);
              }),
              Tagged("CStarPlate",
                     "Invalid dCompression, only a cube ( b3D ) is stored tile-compressed"));
    EXPECT_EQ(Thrown([&] { CStarPlate plate(path.c_str(), 8, 8, CStarPlate::BPP16, true, 0, 2); }),
              Tagged("CStarPlate", "Invalid dCompression, should be 0 ( COMPRESSION_NONE ) or 1 "
                                   "( COMPRESSION_RICE )"));
    EXPECT_EQ(Thrown([&] {
                  CStarPlate plate(path.c_str(), 8, 8, CStarPlate::BPP16, true, 16,
                                   CStarPlate::COMPRESSION_RICE);
              }),
              Tagged("CStarPlate",
                     "Invalid dCompression, a cube with frame times is stored uncompressed"));
    EXPECT_FALSE(std::filesystem::exists(path));

    const auto frame = PatternFrame(0, 64);
    MakeSmallCube(path, 8, 4);
    {
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        plate.Write3D(frame.data());
        const std::string written = Bytes(path);
        EXPECT_EQ(
            Thrown([&] { plate.ReWrite3D(frame.data(), 0); }),
            Tagged("ReWrite3D",
                   "Invalid HDU, the frames of a tile-compressed cube cannot be overwritten"));
        EXPECT_EQ(
            Thrown([&] { plate.GenerateTestData(); }),
            Tagged("GenerateTestData",
                   "Invalid HDU, the frames of a tile-compressed cube cannot be overwritten"));
        EXPECT_EQ(Thrown([&] { plate.SetChecksums(true); }),
                  Tagged("SetChecksums",
                         "Invalid HDU, checksums are not kept yet on a tile-compressed cube"));
        EXPECT_EQ(Bytes(path), written);
    }
    {
        CStarPlate plate(path.c_str(), CStarPlate::READMODE);
        EXPECT_EQ(Thrown([&] { plate.Write3D(frame.data()); }),
                  Tagged("Write3D", "cannot write to readonly file"));
    }

    // Cubes from elsewhere: tiles other than frames, another coding, checksums.
    const std::string other = dir.File("other.fits");
    const auto four = PatternFrame(7, 4 * 64);
    const std::string prefix = "Invalid HDU, frames cannot be appended to a tile-compressed image";
    WriteByCfitsio(other, 8, 8, four, GZIP_1);
    const std::string before = Bytes(other);
    {
        CStarPlate plate(other.c_str(), CStarPlate::READWRITEMODE);
        EXPECT_EQ(plate.GetNumberOfFrames(), 4);
        EXPECT_EQ(Thrown([&] { plate.Write3D(frame.data()); }),
                  Tagged("Write3D", prefix + " unless it is coded RICE_1 (it is coded GZIP_1)"));
    }
    EXPECT_EQ(Bytes(other), before);
    if (std::system("command -v fpack >/dev/null 2>&1") == 0) {
        const std::string plain = dir.File("plain.fits");
        {
            CStarPlate plate(plain.c_str(), 8, 8, CStarPlate::BPP16, true);
            plate.Write3D(frame.data());
        }
        ASSERT_EQ(std::system(("fpack -r -t 8,8,1 -S '" + plain + "' > '" + other + "'").c_str()),
                  0);
        const std::string packed = Bytes(other);
        {
            CStarPlate plate(other.c_str(), CStarPlate::READWRITEMODE);
            EXPECT_EQ(Thrown([&] { plate.Write3D(frame.data()); }),
                      Tagged("Write3D", "Invalid HDU, frames cannot be appended yet to a "
                                        "tile-compressed cube that carries CHECKSUM or DATASUM"));
        }
        EXPECT_EQ(Bytes(other), packed);
    }
}

// Cubes of one tile per frame that CFITSIO or fpack wrote keep no room for rows: the first
// append rebuilds the file beside itself with room, and every frame reads back.
TEST(Appending, GoesOnAfterTheFramesOfACubeFromCfitsioOrFpack) {
    TempDir dir;
    const long cols = 24;
    const long rows = 9;
    const auto n = static_cast<std::size_t>(cols * rows);
    std::vector<unsigned short> three;
    for (long k = 0; k < 3; ++k) {
        const auto frame = SceneFrame<unsigned short>(Scene::SkyNoise, k, cols, rows);
        three.insert(three.end(), frame.begin(), frame.end());
    }
    const std::string byCfitsio = dir.File("cfitsio.fits");
    WriteByCfitsio(byCfitsio, cols, rows, three);
    std::vector<std::string> paths = {byCfitsio};
    if (std::system("command -v fpack >/dev/null 2>&1") == 0) {
        const std::string plain = dir.File("plain.fits");
        {
            CStarPlate plate(plain.c_str(), rows, cols, CStarPlate::BPP16, true);
            for (long k = 0; k < 3; ++k) {
                plate.Write3D(three.data() + k * static_cast<long>(n));
            }
        }
        const std::string byFpack = dir.File("fpack.fits");
        // Without checksums (-C), which appends do not keep yet.
        ASSERT_EQ(std::system(("fpack -C -r -t " + std::to_string(cols) + "," +
                               std::to_string(rows) + ",1 -S '" + plain + "' > '" + byFpack + "'")
                                  .c_str()),
                  0);
        paths.push_back(byFpack);
    }
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        {
            CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
            EXPECT_EQ(plate.GetNumberOfFrames(), 3);
            for (long k = 3; k < 5; ++k) {
                auto frame = SceneFrame<unsigned short>(Scene::SkyNoise, k, cols, rows);
                plate.Write3D(frame.data());
                EXPECT_EQ(plate.GetNumberOfFrames(), k + 1);
            }
            const auto* pFirst = static_cast<const unsigned short*>(plate.Read3D(0));
            EXPECT_TRUE(std::equal(three.begin(), three.begin() + static_cast<long>(n), pFirst));
        }
        for (long k = 0; k < 5; ++k) {
            EXPECT_EQ(RawFrame<unsigned short>(path + "[1]", k, cols, rows),
                      SceneFrame<unsigned short>(Scene::SkyNoise, k, cols, rows))
                << "frame " << k;
        }
        EXPECT_EQ(KeywordOf(path + "[1]", "TFORM1").substr(0, 4), "1QB(");
        EXPECT_FITS_VALID(path);
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        EXPECT_NE(entry.path().filename().string().rfind(".velum-", 0), 0U) << entry.path();
    }
}

TEST(Appending, RebuildsTheFileBesideItselfOnceTheRowsReserveIsUsedUp) {
    TempDir dir;
    const std::string path = dir.File("small.fits");
    MakeSmallCube(path, 10, 3);
    EXPECT_EQ(KeywordOf(path + "[1]", "THEAP"), "48");
    {
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        int value = 7;
        plate.WriteKeyword("KEPT", &value, CStarPlate::FITS_INTEGER_KEY, "a client's keyword");
        for (long k = 0; k < 5; ++k) {
            auto frame = PatternFrame(k, 100);
            plate.Write3D(frame.data());
            EXPECT_EQ(plate.GetNumberOfFrames(), k + 1);
        }
    }
    for (long k = 0; k < 5; ++k) {
        EXPECT_EQ(RawFrame<unsigned short>(path + "[1]", k, 10, 10), PatternFrame(k, 100));
    }
    // Room for a new cube's rows again.
    EXPECT_EQ(KeywordOf(path + "[1]", "THEAP"), std::to_string((3 + (1 << 20)) * 16));
    EXPECT_EQ(KeywordOf(path + "[1]", "KEPT"), "7");
    EXPECT_FITS_VALID(path);
}

// Each of the system calls that an append makes fails in turn: the call throws, the file keeps
// its bytes, and the next append writes the frame.
TEST(Appending, AFailedCallLeavesTheFileAsItWas) {
    TempDir dir;
    const std::string path = dir.File("cube.fits");
    const long side = 64;
    const auto n = static_cast<std::size_t>(side * side);
    // Room for a few rows only: the file is read whole after each failure.
    MakeSmallCube(path, side, 16);
    CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
    long frames = 0;
    for (const bool bFirst : {true, false}) {
        // The first frame replaces the zero frame of creation; later ones are appended.
        namespace fault = detail::os::fault;
        fault::Count();
        auto frame = SceneFrame<unsigned short>(Scene::SkyNoise, frames, side, side);
        const std::string probe = dir.File("probe.fits");
        // Removed first: wine's copy does not replace a file.
        std::filesystem::remove(probe);
        std::filesystem::copy_file(path, probe);
        {
            CStarPlate counting(probe.c_str(), CStarPlate::READWRITEMODE);
            fault::Count();
            counting.Write3D(frame.data());
        }
        const long writes = fault::Made(fault::Call::Pwrite);
        fault::Disarm();
        ASSERT_GE(writes, bFirst ? 4 : 3);
        for (long w = 1; w <= writes; ++w) {
            SCOPED_TRACE("write " + std::to_string(w) + (bFirst ? " of the first frame" : ""));
            const std::string before = Bytes(path);
            fault::Arm(fault::Call::Pwrite, w, ENOSPC);
            const std::string text = Thrown([&] { plate.Write3D(frame.data()); });
            fault::Disarm();
            EXPECT_NE(text.find("error writing to FITS file"), std::string::npos) << text;
            EXPECT_EQ(Bytes(path), before);
            EXPECT_EQ(plate.GetNumberOfFrames(), std::max(1L, frames));
        }
        plate.Write3D(frame.data());
        ++frames;
        EXPECT_EQ(plate.GetNumberOfFrames(), frames);
    }
    for (long k = 0; k < frames; ++k) {
        EXPECT_EQ(RawFrame<unsigned short>(path + "[1]", k, side, side),
                  SceneFrame<unsigned short>(Scene::SkyNoise, k, side, side));
    }
    (void)n;
    EXPECT_FITS_VALID(path);
}

// With automatic syncs the frame's data reach the disk before its count, and a due sync puts the
// count there too: a sync that fails at either leaves the frame uncounted and the file as it was.
TEST(Appending, AFailedSyncLeavesTheFrameUncounted) {
    TempDir dir;
    const std::string path = dir.File("synced.fits");
    MakeSmallCube(path, 16, 16);
    CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
    plate.SetAutoSync(1, 0);
    auto frame = PatternFrame(0, 256);
    plate.Write3D(frame.data());
    namespace fault = detail::os::fault;
    for (const long n : {1L, 2L}) {
        SCOPED_TRACE(n == 1 ? "before the count" : "after the count");
        const std::string before = Bytes(path);
        frame = PatternFrame(1, 256);
        fault::Arm(fault::Call::Fdatasync, n, EIO);
        const std::string text = Thrown([&] { plate.Write3D(frame.data()); });
        fault::Disarm();
        EXPECT_EQ(text.rfind(Tagged("Write3D", "Failed to put the file on stable storage: "), 0),
                  0U)
            << text;
        EXPECT_EQ(plate.GetNumberOfFrames(), 1);
        EXPECT_EQ(Bytes(path), before);
    }
    plate.Write3D(frame.data());
    EXPECT_EQ(plate.GetNumberOfFrames(), 2);
    EXPECT_EQ(RawFrame<unsigned short>(path + "[1]", 1, 16, 16), PatternFrame(1, 256));
}

#if !defined(_WIN32) && defined(VELUM_WRITER)

std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
        out += chunk;
    }
    pclose(pipe);
    return out;
}

std::vector<long> Acknowledged(const std::string& out) {
    std::vector<long> acks;
    std::istringstream lines(out);
    long k = 0;
    while (lines >> k) {
        acks.push_back(k);
    }
    return acks;
}

// The writer's calls that change a file, as (name, ordinal among the calls of that name).
std::vector<std::pair<std::string, int>> FileCalls(const std::string& args,
                                                   const std::string& folder) {
    const std::string log = folder + "/strace.log";
    Output("strace -qq -o '" + log + "' -e trace=write,pwrite64,ftruncate,fallocate,fdatasync " +
           VELUM_WRITER + " " + args + " >/dev/null 2>&1");
    std::vector<std::pair<std::string, int>> calls;
    std::map<std::string, int> seen;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t paren = line.find('(');
        // Not the writer's acknowledgements on standard output.
        if (paren == std::string::npos || line.rfind("write(1,", 0) == 0) {
            if (line.rfind("write(1,", 0) == 0) {
                ++seen["write"];
            }
            continue;
        }
        const std::string name = line.substr(0, paren);
        calls.emplace_back(name, ++seen[name]);
    }
    return calls;
}

// A writer appending to a compressed cube is killed at each of its calls that change the file:
// every frame it acknowledged reads back exactly, at most the one in flight more, and the next
// writer goes on after them.
TEST(Killed, AtEachCallOfAnAppendKeepsEveryAcknowledgedFrame) {
    if (const std::string why = test::WhyNoStrace(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TempDir dir;
    const long side = 24;
    const auto n = static_cast<std::size_t>(side * side);
    const std::string pristine = dir.File("pristine.fits");
    {
        CStarPlate plate(pristine.c_str(), side, side, CStarPlate::BPP16, true, 0,
                         CStarPlate::COMPRESSION_RICE);
        for (long k = 0; k < 2; ++k) {
            auto frame = PatternFrame(k, n);
            plate.Write3D(frame.data());
        }
    }
    const std::string path = dir.File("night.fits");
    std::filesystem::copy_file(pristine, path);
    const std::string args = "ricemore '" + path + "' " + std::to_string(side) + " 3";
    const auto calls = FileCalls(args, dir.Path().string());
    ASSERT_GE(calls.size(), 9U);
    for (const auto& call : calls) {
        SCOPED_TRACE("killed at " + call.first + " #" + std::to_string(call.second));
        std::filesystem::copy_file(pristine, path,
                                   std::filesystem::copy_options::overwrite_existing);
        const auto acks = Acknowledged(Output("strace -qq -o /dev/null -e trace=" + call.first +
                                              " -e inject=" + call.first +
                                              ":signal=KILL:when=" + std::to_string(call.second) +
                                              " " + VELUM_WRITER + " " + args + " 2>/dev/null"));
        long counted = 0;
        {
            FitsProbe probe(path + "[1]");
            counted = probe.Axes()[2];
        }
        const long acknowledged = 2 + static_cast<long>(acks.size());
        EXPECT_GE(counted, acknowledged);
        EXPECT_LE(counted, acknowledged + 1);
        for (long k = 0; k < counted; ++k) {
            EXPECT_EQ(RawFrame<unsigned short>(path + "[1]", k, side, side), PatternFrame(k, n))
                << "frame " << k;
        }
        { CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE); }
        EXPECT_FITS_VALID(path);
        // The next writer goes on after the counted frames.
        {
            CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
            auto frame = PatternFrame(counted, n);
            plate.Write3D(frame.data());
        }
        EXPECT_EQ(RawFrame<unsigned short>(path + "[1]", counted, side, side),
                  PatternFrame(counted, n));
        EXPECT_FITS_VALID(path);
        if (HasFailure()) {
            return;
        }
    }
}

// A writer appending noise frames is killed at random moments: the frames it acknowledged, and
// at most the one in flight, read back exactly; fitsverify takes the file as it is; the next
// writer goes on after them.
TEST(Killed, AtRandomMomentsKeepsEveryAcknowledgedFrame) {
    TempDir dir;
    const std::string path = dir.File("night.fits");
    const long side = 128;
    std::mt19937 random(20261231);
    for (int trial = 0; trial < 10; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::filesystem::remove(path);
        {
            CStarPlate plate(path.c_str(), side, side, CStarPlate::BPP16, true, 0,
                             CStarPlate::COMPRESSION_RICE);
        }
        const auto delay = std::chrono::microseconds(random() % 30000);
        const test::ChildEnd end = test::RunChild(
            [&](int fd) -> int {
                auto* plate = new CStarPlate(path.c_str(), CStarPlate::READWRITEMODE);
                for (long k = 0;; ++k) {
                    auto frame = SceneFrame<unsigned short>(Scene::FullRangeNoise, k, side, side);
                    plate->Write3D(frame.data());
                    test::WriteAll(fd, "+");
                }
            },
            [&](pid_t pid, int, std::string&) {
                std::this_thread::sleep_for(delay);
                kill(pid, SIGKILL);
            });
        ASSERT_EQ(end.signal, SIGKILL);
        const auto acknowledged = static_cast<long>(end.report.size());
        long counted = 0;
        {
            FitsProbe probe(path + "[1]");
            counted = probe.Axes()[2];
        }
        // A new cube counts its frame 0 before any write.
        EXPECT_GE(counted, std::max(1L, acknowledged));
        EXPECT_LE(counted, std::max(1L, acknowledged + 1));
        for (long k = 0; k < std::min(counted, acknowledged); ++k) {
            EXPECT_EQ(RawFrame<unsigned short>(path + "[1]", k, side, side),
                      SceneFrame<unsigned short>(Scene::FullRangeNoise, k, side, side))
                << "frame " << k;
        }
        // The next read-write open drops what the frame in flight left after the counted ones.
        { CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE); }
        EXPECT_FITS_VALID(path);
        {
            CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
            auto frame = SceneFrame<unsigned short>(Scene::AllEqual, 0, side, side);
            plate.Write3D(frame.data());
        }
        EXPECT_FITS_VALID(path);
        if (HasFailure()) {
            return;
        }
    }
}

// A reader opened before another process appends takes the new frames in with Refresh.
TEST(Refresh, TakesInFramesThatAnotherProcessAppended) {
    TempDir dir;
    const std::string path = dir.File("live.fits");
    const long side = 16;
    const auto n = static_cast<std::size_t>(side * side);
    ASSERT_EQ(
        std::system((std::string(VELUM_WRITER) + " rice '" + path + "' 16 2 >/dev/null").c_str()),
        0);
    CStarPlate reader(path.c_str(), CStarPlate::READMODE);
    EXPECT_EQ(reader.GetNumberOfFrames(), 2);
    ASSERT_EQ(std::system(
                  (std::string(VELUM_WRITER) + " ricemore '" + path + "' 16 3 >/dev/null").c_str()),
              0);
    EXPECT_EQ(reader.Refresh(), 5);
    for (long k = 0; k < 5; ++k) {
        const auto* pFrame = static_cast<const unsigned short*>(reader.Read3D(static_cast<int>(k)));
        EXPECT_EQ(std::vector<unsigned short>(pFrame, pFrame + n), PatternFrame(k, n)) << k;
    }
}

#endif

// Appends that meet a full disk throw and keep the file; with room again they go on. Where
// VELUM_FULL_DISK names a small file system of the test's own.
TEST(FullDisk, AnAppendThrowsAndKeepsTheFile) {
    const char* pszRoot = std::getenv("VELUM_FULL_DISK");
    if (pszRoot == nullptr || *pszRoot == '\0') {
        GTEST_SKIP() << "VELUM_FULL_DISK names no small file system to fill";
    }
    const long side = 256;
    TempDir checked;
    for (const long long lFree : {0LL, 16384LL, 65536LL}) {
        SCOPED_TRACE("room for " + std::to_string(lFree) + " bytes");
        std::random_device random;
        const std::filesystem::path folder =
            std::filesystem::path(pszRoot) / ("velum-tiled-" + std::to_string(random()));
        std::filesystem::create_directory(folder);
        const std::string path = (folder / "night.fits").string();
        const std::string filler = (folder / "filler").string();
        // Little room for rows: a new cube's room makes a file of 32 MiB, which each look at
        // the whole file reads (too slow under valgrind).
        MakeSmallCube(path, side, 8);
        {
            CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
            for (long k = 0; k < 2; ++k) {
                auto frame = SceneFrame<unsigned short>(Scene::FullRangeNoise, k, side, side);
                plate.Write3D(frame.data());
            }
        }
        auto pPlate = std::make_unique<CStarPlate>(path.c_str(), CStarPlate::READWRITEMODE);
        CStarPlate& plate = *pPlate;
        {
            // The filler takes all the room but lFree bytes.
            const std::string gap = (folder / "gap").string();
            if (lFree > 0) {
                std::ofstream(gap, std::ios::binary)
                    << std::string(static_cast<std::size_t>(lFree), 'x');
            }
            std::FILE* pFile = std::fopen(filler.c_str(), "wb");
            ASSERT_NE(pFile, nullptr);
            const std::vector<char> chunk(1 << 16, 'x');
            for (std::size_t size = chunk.size(); size > 0; size /= 2) {
                while (std::fwrite(chunk.data(), 1, size, pFile) == size &&
                       std::fflush(pFile) == 0) {
                }
                std::clearerr(pFile);
            }
            std::fclose(pFile);
            std::filesystem::remove(gap);
        }
        const std::string before = Bytes(path);
        // Noise does not compress: the frame needs more room than the disk has left.
        auto frame = SceneFrame<unsigned short>(Scene::FullRangeNoise, 2, side, side);
        const std::string text = Thrown([&] { plate.Write3D(frame.data()); });
        EXPECT_NE(text.find("error writing to FITS file"), std::string::npos) << text;
        EXPECT_TRUE(Bytes(path) == before) << "the file changed";
        EXPECT_EQ(plate.GetNumberOfFrames(), 2);
        std::filesystem::remove(filler);
        plate.Write3D(frame.data());
        // Closed before the folder goes: Windows removes no file that is open.
        pPlate.reset();
        for (long k = 0; k < 3; ++k) {
            EXPECT_EQ(RawFrame<unsigned short>(path + "[1]", k, side, side),
                      SceneFrame<unsigned short>(Scene::FullRangeNoise, k, side, side));
        }
        // Checked from a folder of the usual kind, as the other full-disk tests do: the copy
        // for the Windows stage's later fitsverify cannot replace one from another file system.
        const std::string kept = checked.File("night.fits");
        std::filesystem::remove(kept);
        std::filesystem::copy_file(path, kept);
        EXPECT_FITS_VALID(kept);
        std::filesystem::remove_all(folder);
    }
}

} // namespace
} // namespace velum
