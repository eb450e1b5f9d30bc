// SPDX-License-Identifier: MIT
// The built-in reorderings: the worked examples, and random geometries against a readout model,
// each over the fast paths and over the portable loops alone.
#include "FastPaths.h"

#include <algorithm>
#include <cstddef>
#include <gtest/gtest.h>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>
#include <velum/CUnweave.h>

namespace {

using velum::CUnweave;

// The vector loops (with the large-page hint and the streaming copy back) and the portable
// loops must give the same images; every case below runs on both.
struct Path {
    // The first half of each generated test name, so it may hold nothing but characters that
    // GoogleTest accepts in a name.
    const char* name;
    bool fast;
};

// The tuples in OnPath take their first element from here, so each case of every suite below is
// registered twice, for example as Fast_CCDQuad_4x6 and Portable_CCDQuad_4x6.
const Path kPaths[] = {{"Fast", true}, {"Portable", false}};

// GoogleTest finds this through the argument's namespace when it prints a parameter. Without it
// the struct would be shown as raw bytes, pointer value included.
void PrintTo(const Path& path, std::ostream* os) {
    *os << path.name;
}

// T is the suite's own case type; the path always comes first in the tuple, and the Combine calls
// must keep that order. The base class depends on T, which is why GetParam needs this-> to be
// found.
template <class T> class OnPath : public testing::TestWithParam<std::tuple<Path, T>> {
protected:
    // Runs before the test body, so the path is chosen before the body creates its CUnweave.
    void SetUp() override {
        velum::unweave_detail::SetFastPaths(std::get<0>(this->GetParam()).fast);
    }
    // The switch is set by a free function and not on an object, so it would outlast a Portable
    // case. GoogleTest calls TearDown after a failed ASSERT too, so later tests start with the
    // fast paths on either way.
    void TearDown() override { velum::unweave_detail::SetFastPaths(true); }
    const T& Case() const { return std::get<1>(this->GetParam()); }
};

// "<path>_<case>", the case named by nameOf.
template <class T, class F> auto PathName(F nameOf) {
    // nameOf is captured by copy because the returned lambda outlives this call. Names must be
    // unique within a suite, and the path prefix is what keeps the two runs of one case apart.
    return [nameOf](const testing::TestParamInfo<std::tuple<Path, T>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + nameOf(std::get<1>(info.param));
    };
}

std::vector<unsigned short> Sequence(std::size_t n) {
    std::vector<unsigned short> v(n);
    // The counter wraps after 65535, so the values are distinct only up to n = 65536.
    std::iota(v.begin(), v.end(), static_cast<unsigned short>(0));
    return v;
}

// ---------------------------------------------------------------------------------------------
// Worked examples: the buffer holds sample s at position s; the expected image shows, row by
// row, the number of the sample that lands in each position.

struct Example {
    const char* name;
    int algorithm;
    int rows;
    int cols;
    // Passed to RunAlg as its last argument: the channel count for DEINTERLACE_HAWAII_RG, and 0 in
    // the other examples.
    int arg;
    // Must have rows * cols entries. Entry p is the number of the sample that belongs at position
    // p.
    std::vector<unsigned short> image;
};

void PrintTo(const Example& e, std::ostream* os) {
    *os << e.name;
}

class WorkedExample : public OnPath<Example> {};

TEST_P(WorkedExample, GivesTheDocumentedImage) {
    const Example& e = Case();
    const std::size_t n = static_cast<std::size_t>(e.rows) * static_cast<std::size_t>(e.cols);
    // Stops on a table entry whose list does not fit its rows and cols, before the comparison
    // could blame the reordering for it.
    ASSERT_EQ(e.image.size(), n);
    std::vector<unsigned short> data = Sequence(n);
    CUnweave unweave;
    unweave.RunAlg(data.data(), e.rows, e.cols, e.algorithm, e.arg);
    EXPECT_EQ(data, e.image);
}

// These lists are written out rather than computed by ReadoutPositions, so they also check the
// reordering independently of the model. In Parallel_4x3 the even samples fill the image from the
// front and the odd ones from the back: sample 7 is the fourth odd one and lands at position 11 -
// 3 = 8.
const Example kExamples[] = {
    {"Parallel_4x3",
     CUnweave::DEINTERLACE_PARALLEL,
     4,
     3,
     0,
     {0, 2, 4, 6, 8, 10, 11, 9, 7, 5, 3, 1}},
    {"Parallel_2x3", CUnweave::DEINTERLACE_PARALLEL, 2, 3, 0, {0, 2, 4, 5, 3, 1}},
    {"Serial_2x6", CUnweave::DEINTERLACE_SERIAL, 2, 6, 0, {0, 2, 4, 5, 3, 1, 6, 8, 10, 11, 9, 7}},
    {"CCDQuad_4x6", CUnweave::DEINTERLACE_CCD_QUAD, 4, 6, 0, {0,  4,  8,  9,  5,  1,  12, 16,
                                                              20, 21, 17, 13, 15, 19, 23, 22,
                                                              18, 14, 3,  7,  11, 10, 6,  2}},
    {"CCDQuad_2x2", CUnweave::DEINTERLACE_CCD_QUAD, 2, 2, 0, {0, 1, 3, 2}},
    {"IRQuad_4x6", CUnweave::DEINTERLACE_IR_QUAD, 4, 6, 0, {15, 19, 23, 14, 18, 22, 3,  7,
                                                            11, 2,  6,  10, 12, 16, 20, 13,
                                                            17, 21, 0,  4,  8,  1,  5,  9}},
    {"IRQuad_2x2", CUnweave::DEINTERLACE_IR_QUAD, 2, 2, 0, {3, 2, 0, 1}},
    {"IRQuadCDS_8x4", CUnweave::DEINTERLACE_CDS_IR_QUAD, 8, 4, 0, {11, 15, 10, 14, 3,  7,  2,  6,
                                                                   8,  12, 9,  13, 0,  4,  1,  5,
                                                                   27, 31, 26, 30, 19, 23, 18, 22,
                                                                   24, 28, 25, 29, 16, 20, 17, 21}},
    {"IRQuadCDS_4x2", CUnweave::DEINTERLACE_CDS_IR_QUAD, 4, 2, 0, {3, 2, 0, 1, 7, 6, 4, 5}},
    {"HawaiiRG_2x8_4ch",
     CUnweave::DEINTERLACE_HAWAII_RG,
     2,
     8,
     4,
     {0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15}},
    {"HawaiiRG_2x12_2ch", CUnweave::DEINTERLACE_HAWAII_RG, 2, 12, 2, {0,  2,  4,  6,  8,  10,
                                                                      1,  3,  5,  7,  9,  11,
                                                                      12, 14, 16, 18, 20, 22,
                                                                      13, 15, 17, 19, 21, 23}},
    // One channel per column, and a single channel: the readout order is the image order.
    {"HawaiiRG_2x4_4ch", CUnweave::DEINTERLACE_HAWAII_RG, 2, 4, 4, {0, 1, 2, 3, 4, 5, 6, 7}},
    {"HawaiiRG_2x4_1ch", CUnweave::DEINTERLACE_HAWAII_RG, 2, 4, 1, {0, 1, 2, 3, 4, 5, 6, 7}},
    {"STA1600_4x16",
     CUnweave::DEINTERLACE_STA1600,
     4,
     16,
     0,
     {7,  23, 6,  22, 5,  21, 4,  20, 3,  19, 2,  18, 1,  17, 0,  16, 39, 55, 38, 54, 37, 53,
      36, 52, 35, 51, 34, 50, 33, 49, 32, 48, 47, 63, 46, 62, 45, 61, 44, 60, 43, 59, 42, 58,
      41, 57, 40, 56, 15, 31, 14, 30, 13, 29, 12, 28, 11, 27, 10, 26, 9,  25, 8,  24}},
    {"STA1600_2x16", CUnweave::DEINTERLACE_STA1600, 2, 16, 0, {7,  23, 6,  22, 5,  21, 4,  20,
                                                               3,  19, 2,  18, 1,  17, 0,  16,
                                                               15, 31, 14, 30, 13, 29, 12, 28,
                                                               11, 27, 10, 26, 9,  25, 8,  24}},
    {"None_3x5", CUnweave::DEINTERLACE_NONE, 3, 5, 0, Sequence(15)},
};

INSTANTIATE_TEST_SUITE_P(Unweave, WorkedExample,
                         testing::Combine(testing::ValuesIn(kPaths), testing::ValuesIn(kExamples)),
                         PathName<Example>([](const Example& e) { return std::string(e.name); }));

// ---------------------------------------------------------------------------------------------
// Readout model: for every sample s, the image position that the detector read it from,
// worked out per sample from the row and column formulas of each readout.

std::vector<std::size_t> ReadoutPositions(int algorithm, int rows, int cols, int channels) {
    // The result is indexed by sample and holds positions, the inverse of the lists in kExamples:
    // image[p] = s there means at[s] = p here. The geometry must suit the algorithm, since hc, w
    // and the channel count are divisors: a quadrant readout needs at least 2 columns, STA1600 at
    // least 8, and HawaiiRG a nonzero channel count.
    const std::size_t R = static_cast<std::size_t>(rows);
    const std::size_t C = static_cast<std::size_t>(cols);
    const std::size_t n = R * C;
    const std::size_t hc = C / 2;
    const std::size_t hr = R / 2;
    std::vector<std::size_t> at(n);
    auto pos = [C](std::size_t r, std::size_t c) { return r * C + c; };
    for (std::size_t s = 0; s < n; ++s) {
        switch (algorithm) {
        case CUnweave::DEINTERLACE_PARALLEL:
            // Samples alternate between the two ends of the whole image. With n = 12, sample 5
            // goes to 11 - 2 = 9.
            at[s] = s % 2 == 0 ? s / 2 : n - 1 - s / 2;
            break;
        case CUnweave::DEINTERLACE_SERIAL: {
            // The same alternation as the parallel case, but within each row. In a 2 x 6 image
            // sample 9 has r = 1 and k = 1 and is odd, so it lands in column 4 of row 1, position
            // 10. Testing s instead of s % C for parity is right only because C is even.
            const std::size_t r = s / C;
            const std::size_t k = (s % C) / 2;
            at[s] = s % 2 == 0 ? pos(r, k) : pos(r, C - 1 - k);
            break;
        }
        case CUnweave::DEINTERLACE_CCD_QUAD: {
            // Each group of four samples holds one pixel per quadrant, starting at the image's
            // corners and moving inwards, so the right half is mirrored in columns and the lower
            // half in rows. In a 4 x 6 image sample 13 is in group 3, which gives p = 1 and j = 0;
            // its remainder 1 picks the upper right quadrant, row 1, column 5, position 11.
            const std::size_t p = (s / 4) / hc;
            const std::size_t j = (s / 4) % hc;
            const std::size_t place[4] = {pos(p, j), pos(p, C - 1 - j), pos(R - 1 - p, C - 1 - j),
                                          pos(R - 1 - p, j)};
            at[s] = place[s % 4];
            break;
        }
        case CUnweave::DEINTERLACE_IR_QUAD: {
            // Unlike the CCD case no column is mirrored: each quadrant runs left to right, and its
            // rows run from its bottom row upwards. The lower half comes first in each group. In a
            // 4 x 6 image sample 0 lands at row 3, column 0, and sample 2 at row 1, column 3.
            const std::size_t p = (s / 4) / hc;
            const std::size_t j = (s / 4) % hc;
            const std::size_t place[4] = {pos(R - 1 - p, j), pos(R - 1 - p, hc + j),
                                          pos(hr - 1 - p, hc + j), pos(hr - 1 - p, j)};
            at[s] = place[s % 4];
            break;
        }
        case CUnweave::DEINTERLACE_CDS_IR_QUAD: {
            // The buffer is two frames of R / 2 rows, one after the other, and each is laid out
            // like an IR quad image of its own. In an 8 x 4 image F is 16, so sample 18 is in
            // frame 1 with g = 0 and lands at row 4 + 2 - 1 = 5, column 2, position 22. Rows in
            // multiples of four make F a multiple of four, so s % 4 still names the quadrant in
            // the second frame.
            const std::size_t fr = R / 2;
            const std::size_t F = fr * C;
            const std::size_t f = s / F;
            const std::size_t g = (s % F) / 4;
            const std::size_t p = g / hc;
            const std::size_t j = g % hc;
            const std::size_t place[4] = {
                pos(f * fr + fr - 1 - p, j), pos(f * fr + fr - 1 - p, hc + j),
                pos(f * fr + fr / 2 - 1 - p, hc + j), pos(f * fr + fr / 2 - 1 - p, j)};
            at[s] = place[s % 4];
            break;
        }
        case CUnweave::DEINTERLACE_HAWAII_RG: {
            // Within a row the samples cycle through the channels, and each channel fills its own
            // stripe of w columns from left to right. In a 2 x 8 image with 4 channels, sample 13
            // is sample 5 of row 1, so c = 1 and k = 1, and it lands in column 1 * 2 + 1 = 3,
            // position 11.
            const std::size_t ch = static_cast<std::size_t>(channels);
            const std::size_t w = C / ch;
            const std::size_t r = s / C;
            const std::size_t k = (s % C) / ch;
            const std::size_t c = (s % C) % ch;
            at[s] = pos(r, c * w + k);
            break;
        }
        case CUnweave::DEINTERLACE_STA1600: {
            // A group of 16 samples holds eight from row p and eight from its mirror row R - 1 -
            // p, one for each stripe. The stripes are numbered from the right, but each runs left
            // to right. In a 4 x 16 image w is 2 and sample 26 has p = 0, k = 1 and m = 2; its
            // place in the group, 10, selects row 3, and the column is 5 * 2 + 1 = 11, position
            // 59.
            const std::size_t w = C / 8;
            const std::size_t group = s / 16;
            const std::size_t p = group / w;
            const std::size_t k = group % w;
            const std::size_t m = s % 8;
            const std::size_t r = (s % 16) < 8 ? p : R - 1 - p;
            at[s] = pos(r, (7 - m) * w + k);
            break;
        }
        default:
            // The fatal macros need a void function, so this records the failure and returns a
            // vector of zeros, whose size is still right for the callers' loops.
            ADD_FAILURE() << "no model for algorithm " << algorithm;
            return at;
        }
    }
    return at;
}

struct Geometry {
    int rows;
    int cols;
    // Zero for every readout but HawaiiRG; handed on as the last argument of RunAlg.
    int channels;
};

// Random geometries of up to about span x span that satisfy each algorithm's tests, seeded so
// that a failure repeats.
std::vector<Geometry> RandomGeometries(int algorithm, unsigned seed, int span) {
    // The standard fixes the numbers of mt19937 but not how uniform_int_distribution maps them, so
    // one seed gives the same geometries with the same standard library, not necessarily with
    // another.
    std::mt19937 rng(seed);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<Geometry> out;
    for (int i = 0; i < 6; ++i) {
        // Both values are drawn for every algorithm, even where the switch replaces them, and a
        // braced list is evaluated left to right. Adding or moving a draw changes all geometries
        // after it.
        Geometry g{pick(1, span), pick(1, span), 0};
        switch (algorithm) {
        case CUnweave::DEINTERLACE_PARALLEL:
            // Even rows are enough here, as the readout needs an even pixel count and not an even
            // width.
            g.rows = 2 * pick(1, span / 2);
            break;
        case CUnweave::DEINTERLACE_SERIAL:
            g.cols = 2 * pick(1, span / 2);
            break;
        case CUnweave::DEINTERLACE_CCD_QUAD:
        case CUnweave::DEINTERLACE_IR_QUAD:
            g.rows = 2 * pick(1, span / 2);
            g.cols = 2 * pick(1, span / 2);
            break;
        case CUnweave::DEINTERLACE_CDS_IR_QUAD:
            // Two frames, each with an even number of rows.
            g.rows = 4 * pick(1, span / 4);
            g.cols = 2 * pick(1, span / 2);
            break;
        case CUnweave::DEINTERLACE_HAWAII_RG:
            g.channels = 2 * pick(1, 16);
            // The width is a whole number of stripes. With span 240 and 32 channels up to 7
            // columns per stripe are drawn, so at most 224 columns; the max keeps the range valid
            // when the channels outnumber span.
            g.cols = g.channels * pick(1, std::max(1, span / g.channels));
            break;
        case CUnweave::DEINTERLACE_STA1600:
            g.rows = 2 * pick(1, span / 2);
            g.cols = 16 * pick(1, span / 16);
            break;
        default:
            break;
        }
        out.push_back(g);
    }
    return out;
}

// Scrambles a random image by the model and checks that the reordering restores it.
void ExpectRestores(CUnweave& unweave, int algorithm, const Geometry& g, std::mt19937& rng) {
    SCOPED_TRACE(testing::Message()
                 << g.rows << " x " << g.cols << ", " << g.channels << " channels");
    std::uniform_int_distribution<int> value(0, 65535);
    // Scrambling reads image[at[s]] into place s, which is what the detector would deliver, and
    // RunAlg then has to undo it in place. Pixel values may repeat, so two swapped equal pixels
    // would go unnoticed here; WritesEveryPositionOnce covers that with distinct numbers.
    const std::vector<std::size_t> at = ReadoutPositions(algorithm, g.rows, g.cols, g.channels);
    std::vector<unsigned short> image(at.size());
    for (unsigned short& px : image) {
        px = static_cast<unsigned short>(value(rng));
    }
    std::vector<unsigned short> data(at.size());
    for (std::size_t s = 0; s < at.size(); ++s) {
        data[s] = image[at[s]];
    }
    unweave.RunAlg(data.data(), g.rows, g.cols, algorithm, g.channels);
    EXPECT_EQ(data, image);
}

class AgainstModel : public OnPath<int> {};

// A random image, scrambled by the model, comes back as it was.
TEST_P(AgainstModel, RestoresARandomImage) {
    const int algorithm = Case();
    // The seeds depend on the algorithm and not on the path, so Fast and Portable get the same
    // geometries and images. One CUnweave serves all the geometries, so calls also follow others
    // of a different size.
    std::mt19937 rng(1234u + static_cast<unsigned>(algorithm));
    CUnweave unweave;
    for (const Geometry& g :
         RandomGeometries(algorithm, 99u + static_cast<unsigned>(algorithm), 700)) {
        ExpectRestores(unweave, algorithm, g, rng);
    }
}

// With each sample numbered, the result must hold every number once: each position written
// exactly once, with the sample that the model reads from it.
TEST_P(AgainstModel, WritesEveryPositionOnce) {
    const int algorithm = Case();
    CUnweave unweave;
    for (const Geometry& g :
         RandomGeometries(algorithm, 7u + static_cast<unsigned>(algorithm), 240)) {
        SCOPED_TRACE(testing::Message()
                     << g.rows << " x " << g.cols << ", " << g.channels << " channels");
        const std::size_t n = static_cast<std::size_t>(g.rows) * static_cast<std::size_t>(g.cols);
        // Beyond 65536 pixels the sample numbers would repeat and prove nothing. The span of 240
        // keeps within this, with at most 240 * 240 = 57600 pixels.
        ASSERT_LE(n, 65536u);
        std::vector<unsigned short> data = Sequence(n);
        unweave.RunAlg(data.data(), g.rows, g.cols, algorithm, g.channels);
        std::vector<unsigned short> sorted = data;
        std::sort(sorted.begin(), sorted.end());
        // Needs no model: a lost or doubled sample shows here, while the loop below catches
        // samples that are all present but misplaced.
        EXPECT_EQ(sorted, Sequence(n));
        const std::vector<std::size_t> at = ReadoutPositions(algorithm, g.rows, g.cols, g.channels);
        for (std::size_t s = 0; s < n; ++s) {
            ASSERT_EQ(data[at[s]], s) << "sample " << s;
        }
    }
}

// Widths around the vector loops' steps of eight output pixels: none, exactly whole steps,
// whole steps and a tail of one to seven; for the striped readouts also channel counts with
// and without a remainder beyond whole blocks of eight channels.
TEST_P(AgainstModel, RestoresWidthsAroundTheVectorSteps) {
    const int algorithm = Case();
    std::vector<Geometry> geometries;
    switch (algorithm) {
    // A 6 x 5 image has 30 pixels, 15 per half: one step of eight and a tail of seven.
    case CUnweave::DEINTERLACE_PARALLEL:
        // Half the pixel count decides the steps: 7, 8, 9, 15, 16, 17, 31, 33.
        geometries = {{2, 7, 0},  {2, 8, 0},  {2, 9, 0},  {6, 5, 0},
                      {2, 16, 0}, {2, 17, 0}, {2, 31, 0}, {6, 11, 0}};
        break;
    case CUnweave::DEINTERLACE_SERIAL:
    case CUnweave::DEINTERLACE_CCD_QUAD:
    case CUnweave::DEINTERLACE_IR_QUAD:
    case CUnweave::DEINTERLACE_CDS_IR_QUAD:
        // Half widths 7, 8, 9, 15, 16, 17, 24 and 31.
        for (int hc : {7, 8, 9, 15, 16, 17, 24, 31}) {
            // Eight rows suit all four readouts, including the two-frame one, which needs a
            // multiple of four.
            geometries.push_back({8, 2 * hc, 0});
        }
        break;
    case CUnweave::DEINTERLACE_HAWAII_RG:
        // Channels x stripe width.
        for (const auto& [channels, width] : std::vector<std::pair<int, int>>{{2, 16},
                                                                              {4, 9},
                                                                              {6, 8},
                                                                              {8, 7},
                                                                              {8, 8},
                                                                              {8, 9},
                                                                              {12, 8},
                                                                              {12, 17},
                                                                              {16, 15},
                                                                              {24, 16},
                                                                              {32, 3},
                                                                              {64, 8}}) {
            // Twelve channels are one block of eight and four over. An odd row count is fine,
            // since this readout treats each row by itself.
            geometries.push_back({3, channels * width, channels});
        }
        break;
    case CUnweave::DEINTERLACE_STA1600:
        // Stripe widths 2, 6, 8, 10, 16, 18 and 24.
        for (int width : {2, 6, 8, 10, 16, 18, 24}) {
            // The stripe widths are even so that the image width stays a multiple of 16, as in
            // RandomGeometries.
            geometries.push_back({6, 8 * width, 0});
        }
        break;
    default:
        // Ends the test, so an algorithm added to the instantiation but not to this switch cannot
        // pass on an empty list.
        FAIL() << "no geometries for algorithm " << algorithm;
    }
    std::mt19937 rng(4321u + static_cast<unsigned>(algorithm));
    CUnweave unweave;
    for (const Geometry& g : geometries) {
        ExpectRestores(unweave, algorithm, g, rng);
    }
}

// DEINTERLACE_NONE is left out because ReadoutPositions has no case for it; the None_3x5 example
// covers it.
INSTANTIATE_TEST_SUITE_P(
    Unweave, AgainstModel,
    testing::Combine(testing::ValuesIn(kPaths),
                     testing::Values(CUnweave::DEINTERLACE_PARALLEL, CUnweave::DEINTERLACE_SERIAL,
                                     CUnweave::DEINTERLACE_CCD_QUAD, CUnweave::DEINTERLACE_IR_QUAD,
                                     CUnweave::DEINTERLACE_CDS_IR_QUAD,
                                     CUnweave::DEINTERLACE_HAWAII_RG,
                                     CUnweave::DEINTERLACE_STA1600)),
    PathName<int>([](int algorithm) {
        // Indexed by the algorithm constant itself, so the order must follow the constants' values
        // and a new algorithm needs its name here, or the lookup reads past the end.
        const char* const names[] = {"None",   "Parallel",  "Serial",   "CCDQuad",
                                     "IRQuad", "CDSIRQuad", "HawaiiRG", "STA1600"};
        return std::string(names[algorithm]);
    }));

// An image above the size from which the copy back streams, into a caller's buffer at every
// alignment that a pixel buffer can have against the 16-byte stores, with a length that ends
// off a whole cache line.
class LargeImage : public OnPath<int> {};

TEST_P(LargeImage, ComesBackWholeAtAnyAlignment) {
    // Counted in pixels of two bytes: the cases 0, 1, 7 and 8 shift the image by 0, 2, 14 and 16
    // bytes.
    const int offset = Case();
    constexpr int kCols = 1030;
    // The division counts the whole pairs of rows, 4120 bytes each, that fit in the threshold; one
    // more pair always takes the image past it and keeps the row count even, as the quadrant
    // readout needs. A threshold of 41200 would give 10 pairs, so 22 rows and 45320 bytes.
    const int rows = 2 * static_cast<int>(velum::unweave_detail::kStreamMinBytes /
                                          (2 * kCols * sizeof(unsigned short))) +
                     2;
    const Geometry g{rows, kCols, 0};
    const int algorithm = CUnweave::DEINTERLACE_CCD_QUAD;
    const std::vector<std::size_t> at = ReadoutPositions(algorithm, g.rows, g.cols, 0);
    ASSERT_GT(at.size() * sizeof(unsigned short), velum::unweave_detail::kStreamMinBytes);

    std::vector<unsigned short> image(at.size());
    for (std::size_t i = 0; i < image.size(); ++i) {
        // The product is formed first and then shifted, so a pixel is bits 13 to 28 of it, the
        // same for a 32-bit and a 64-bit size_t.
        image[i] = static_cast<unsigned short>(i * 2654435761u >> 13);
    }
    // Guards before and after the image catch a copy that runs past either end.
    constexpr unsigned short kGuard = 0xA5C3;
    // The 16 spare pixels are split by the offset: offset 7 leaves 7 guards before the image and 9
    // after it. An offset above 16 would push the image out of the buffer.
    std::vector<unsigned short> buffer(at.size() + 16, kGuard);
    unsigned short* data = buffer.data() + offset;
    for (std::size_t s = 0; s < at.size(); ++s) {
        data[s] = image[at[s]];
    }
    CUnweave unweave;
    unweave.RunAlg(data, g.rows, g.cols, algorithm);
    // Comparing through std::equal keeps a failure from printing two images of this size.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), data));
    // At offset 0 this range is empty and the check passes by itself; the other offsets test the
    // front.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + offset,
                            [](unsigned short v) { return v == kGuard; }));
    EXPECT_TRUE(std::all_of(buffer.begin() + offset + static_cast<std::ptrdiff_t>(at.size()),
                            buffer.end(), [](unsigned short v) { return v == kGuard; }));
}

INSTANTIATE_TEST_SUITE_P(Unweave, LargeImage,
                         testing::Combine(testing::ValuesIn(kPaths), testing::Values(0, 1, 7, 8)),
                         PathName<int>([](int offset) {
                             return "offset" + std::to_string(offset);
                         }));

} // namespace
