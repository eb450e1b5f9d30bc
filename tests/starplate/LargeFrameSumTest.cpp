// SPDX-License-Identifier: MIT
// CHECKSUM and DATASUM after frames and rectangles large enough to be converted, and summed, in
// many pieces, checked with plain CFITSIO's ffvcks after every call.
#include "support/FitsProbe.h"
#include "support/Pixels.h"
#include "support/TempDir.h"

#include <fitsio.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace {

using velum::CStarPlate;
using velum::test::FitsProbe;
using velum::test::Pattern;
using velum::test::TempDir;

void ExpectSumsHold(const std::string& path, const std::string& what) {
    FitsProbe probe(path);
    int dataOk = 0;
    int hduOk = 0;
    int status = 0;
    ffvcks(probe.Handle(), &dataOk, &hduOk, &status);
    EXPECT_EQ(status, 0) << what;
    EXPECT_EQ(dataOk, 1) << what;
    EXPECT_EQ(hduOk, 1) << what;
}

template <typename Traits> class LargeFrameSum : public testing::Test {
protected:
    TempDir dir;
};

using PixelTypes = testing::Types<velum::test::Pixels16, velum::test::Pixels32>;
TYPED_TEST_SUITE(LargeFrameSum, PixelTypes);

// 1023 x 601 pixels: more than a 1 MiB chunk in either width, an odd count, so that every
// second 16-bit frame starts half way into a 4-byte word.
TYPED_TEST(LargeFrameSum, FramesAndRectanglesKeepThemTrue) {
    using Pixel = typename TypeParam::Pixel;
    constexpr int kCols = 1023;
    constexpr int kRows = 601;
    const std::string path = this->dir.File("cube.fits");
    {
        CStarPlate plate(path.c_str(), kRows, kCols, TypeParam::kBpp, true);
        plate.SetChecksums(true);
        for (int k = 0; k < 3; ++k) {
            const auto frame = Pattern<Pixel>(static_cast<long>(kCols) * kRows, 31 + k);
            plate.Write3D(frame.data());
            ExpectSumsHold(path, "frame " + std::to_string(k));
        }
        const auto frame = Pattern<Pixel>(static_cast<long>(kCols) * kRows, 99);
        plate.ReWrite3D(frame.data(), 1);
        ExpectSumsHold(path, "frame 1 rewritten");
    }
    const std::string image = this->dir.File("image.fits");
    {
        CStarPlate plate(image.c_str(), kRows, kCols, TypeParam::kBpp);
        plate.SetChecksums(true);
        const auto pixels = Pattern<Pixel>(static_cast<long>(kCols) * kRows, 7);
        plate.Write(const_cast<Pixel*>(pixels.data()));
        const auto box = Pattern<Pixel>(1001L * 599, 8);
        plate.WriteSubImage(1, 3, 599, 1003, const_cast<Pixel*>(box.data()));
        ExpectSumsHold(image, "a rectangle of odd width");
        const auto rows = Pattern<Pixel>(600L * kCols, 9);
        plate.WriteSubImage(0, 0, 599, kCols - 1, const_cast<Pixel*>(rows.data()));
        ExpectSumsHold(image, "whole rows");
    }
    ExpectSumsHold(path, "the cube closed");
    ExpectSumsHold(image, "the image closed");
}

} // namespace
