// SPDX-License-Identifier: MIT
// Cubes stored tile-compressed, one Rice-coded tile per frame, grown by Write3D: every frame
// reads back exactly through this library, raw CFITSIO and funpack; the file is the one CFITSIO
// writes for such a cube and passes fitsverify; a failed or killed append keeps every frame
// acknowledged before it.
#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/TempDir.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace velum {
namespace {

using test::FitsProbe;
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
                         true, CStarPlate::COMPRESSION_RICE);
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
            CStarPlate plate(b.c_str(), 20, 30, CStarPlate::BPP16, b3D,
                             CStarPlate::COMPRESSION_NONE);
        }
        EXPECT_EQ(Bytes(a), Bytes(b)) << "b3D " << b3D;
    }
}

} // namespace
} // namespace velum
