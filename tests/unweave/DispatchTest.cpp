// SPDX-License-Identifier: MIT
// RunAlg: refusals with their exact texts and order, empty images, untouched buffers.
#include "support/Errors.h"

#include <climits>
#include <cstddef>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <numeric>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>
#include <velum/CUnweave.h>

namespace {

using testing::StrEq;
using testing::ThrowsMessage;
using velum::CUnweave;
using velum::test::UnweaveTagged;

// These are copied by value from the class constants, so the tables below can use them as plain
// ints without needing the out-of-class definitions; the Constants test covers those separately.
constexpr int kNone = CUnweave::DEINTERLACE_NONE;
constexpr int kParallel = CUnweave::DEINTERLACE_PARALLEL;
constexpr int kSerial = CUnweave::DEINTERLACE_SERIAL;
constexpr int kCCDQuad = CUnweave::DEINTERLACE_CCD_QUAD;
constexpr int kIRQuad = CUnweave::DEINTERLACE_IR_QUAD;
constexpr int kCDS = CUnweave::DEINTERLACE_CDS_IR_QUAD;
constexpr int kHawaii = CUnweave::DEINTERLACE_HAWAII_RG;
constexpr int kSTA = CUnweave::DEINTERLACE_STA1600;

// RunAlg uses this one text for negative counts, a pixel count above INT_MAX, a failed allocation
// and null data, so a match alone does not tell which of these tests fired.
const std::string kAlloc =
    UnweaveTagged("RunAlg", "Error in allocating temporary image buffer for deinterlacing.");
const std::string kParallelRows =
    UnweaveTagged("Parallel", "Number of ROWS must be EVEN for DEINTERLACE_PARALLEL.");
const std::string kSerialCols =
    UnweaveTagged("Serial", "Number of COLS must be EVEN for DEINTERLACE_SERIAL.");
const std::string kCCDEven =
    UnweaveTagged("CCDQuad", "Number of COLS and ROWS must be EVEN for DEINTERLACE_CCD_QUAD.");
const std::string kIREven =
    UnweaveTagged("IRQuad", "Number of COLS and ROWS must be EVEN for DEINTERLACE_IR_QUAD.");
// The evenness test comes before the multiple-of-4 test: 6 x 3 fails both and must report this
// text, while 6 x 4 passes it and reports the next one.
const std::string kCDSEven = UnweaveTagged("IRQuadCDS", "Number of COLS and ROWS must be EVEN "
                                                        "for DEINTERLACE_CDS_IR_QUAD.");
const std::string kCDSFour = UnweaveTagged("IRQuadCDS", "Number of ROWS must be a multiple of 4 "
                                                        "for DEINTERLACE_CDS_IR_QUAD.");
const std::string kHawaiiCols =
    UnweaveTagged("HawaiiRG", "Number of COLS must be EVEN for DEINTERLACE_HAWAII_RG.");
// Expected for a channel count of 0, for a negative one and for 0x455252 alike, in each case ahead
// of the evenness and multiple tests.
const std::string kHawaiiSupplied =
    UnweaveTagged("HawaiiRG", "The number of readout channels "
                              "must be supplied for DEINTERLACE_HAWAII_RG.");
const std::string kHawaiiEven = UnweaveTagged("HawaiiRG", "The readout channel count must be "
                                                          "EVEN for DEINTERLACE_HAWAII_RG.");
const std::string kHawaiiMultiple =
    UnweaveTagged("HawaiiRG", "Number of COLS must be a multiple "
                              "of the readout channel count for DEINTERLACE_HAWAII_RG.");
// Both STA1600 texts end without a full stop, unlike the others. The match is exact, so adding one
// here would fail the test.
const std::string kSTACols =
    UnweaveTagged("STA1600", "Number of COLS must be a multiple of 16 for DEINTERLACE_STA1600");
const std::string kSTARows =
    UnweaveTagged("STA1600", "Number of ROWS must be a multiple of 2 for DEINTERLACE_STA1600");

// One call to RunAlg that must throw. The name becomes part of the test's name, so it must be
// unique in the table and hold only letters, digits or underscores; message is the whole what()
// text, method prefix included.
struct Refusal {
    const char* name;
    int rows;
    int cols;
    int algorithm;
    int arg;
    std::string message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name for a failing
// parameter instead of a dump of the struct's bytes.
void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

class Refused : public testing::TestWithParam<Refusal> {};

// Each refusal names the first failed test, and the caller's buffer keeps its readout order.
TEST_P(Refused, WithItsMessageAndTheBufferUntouched) {
    const Refusal& r = GetParam();
    // Negative and oversized geometries get a small buffer: nothing may touch it.
    const bool sane = r.rows >= 0 && r.cols >= 0 && static_cast<long long>(r.rows) * r.cols < 4096;
    // The product is only formed from sizes already checked as non-negative and small, so the
    // casts cannot wrap. The other cases are refused on geometry before pData is looked at, and 64
    // elements serve them.
    const std::size_t n =
        sane ? static_cast<std::size_t>(r.rows) * static_cast<std::size_t>(r.cols) : 64;
    // The extra element keeps data() non-null for an image of 0 pixels. With a null pointer the 0
    // x 0 case would get the allocation text instead of the invalid identifier it expects. It also
    // shows a write just past the image.
    std::vector<unsigned short> data(n + 1);
    // Consecutive values make every element distinct, so any moved pixel shows up in the
    // comparison.
    std::iota(data.begin(), data.end(), static_cast<unsigned short>(100));
    const std::vector<unsigned short> before = data;

    CUnweave unweave;
    // The matcher checks both the exception type and the complete text, so a refusal by a later
    // test or from another method fails here.
    EXPECT_THAT([&] { unweave.RunAlg(data.data(), r.rows, r.cols, r.algorithm, r.arg); },
                ThrowsMessage<std::runtime_error>(StrEq(r.message)));
    EXPECT_EQ(data, before);
}

// The geometry cases sit on the limits: -2 x -2 has the positive product 4, so only the sign test
// stops it; 65536 x 32768 is 2147483648, one above INT_MAX; 46341 squared is 2147488281, while
// 46340 squared would still fit. Identifiers 8 and 12 reach the custom range but are refused
// because a fresh object has a custom count of 0.
const Refusal kRefusals[] = {
    // Geometry before anything else, whatever the identifier.
    {"NegativeRows", -2, 4, kSerial, 0, kAlloc},
    {"NegativeCols", 4, -2, kSerial, 0, kAlloc},
    {"BothNegative", -2, -2, kParallel, 0, kAlloc},
    {"BothNegativeOdd", -3, -5, kCCDQuad, 0, kAlloc},
    {"NegativeRowsZeroCols", -4, 0, kNone, 0, kAlloc},
    {"NegativeBeforeInvalidId", -2, 2, 99, 0, kAlloc},
    {"ProductIs2To31", 65536, 32768, kNone, 0, kAlloc},
    {"ProductBeyondInt", 46341, 46341, kSerial, 0, kAlloc},
    {"ProductFarBeyond", INT_MAX, INT_MAX, kParallel, 0, kAlloc},
    // Identifiers without a plug-in.
    {"IdMinusOne", 2, 2, -1, 0, UnweaveTagged("RunAlg", "Invalid deinterlace algorithm (-1)!")},
    {"IdEight", 2, 2, 8, 0, UnweaveTagged("RunAlg", "Invalid deinterlace algorithm (8)!")},
    {"IdTwelve", 2, 2, 12, 0, UnweaveTagged("RunAlg", "Invalid deinterlace algorithm (12)!")},
    {"IdIntMin", 2, 2, INT_MIN, 0,
     UnweaveTagged("RunAlg", "Invalid deinterlace algorithm (-2147483648)!")},
    {"IdOnEmptyImage", 0, 0, 8, 0, UnweaveTagged("RunAlg", "Invalid deinterlace algorithm (8)!")},
    // The split readouts.
    {"ParallelOddRows", 3, 4, kParallel, 0, kParallelRows},
    {"SerialOddCols", 4, 3, kSerial, 0, kSerialCols},
    {"CCDQuadOddRows", 3, 4, kCCDQuad, 0, kCCDEven},
    {"CCDQuadOddCols", 4, 3, kCCDQuad, 0, kCCDEven},
    {"IRQuadOddRows", 5, 2, kIRQuad, 0, kIREven},
    {"IRQuadOddCols", 2, 5, kIRQuad, 0, kIREven},
    {"CDSOneCol", 4, 1, kCDS, 0, kCDSEven},
    {"CDSOddRows", 3, 4, kCDS, 0, kCDSEven},
    {"CDSOddColsBeforeFour", 6, 3, kCDS, 0, kCDSEven},
    {"CDSSixRows", 6, 4, kCDS, 0, kCDSFour},
    {"CDSTwoRowsThreeQuarters", 2, 6, kCDS, 0, kCDSFour},
    {"CDSTwoRowsEmpty", 2, 0, kCDS, 0, kCDSFour},
    // The detector readouts, each test in its turn.
    {"HawaiiOddColsBeforeOneChannel", 2, 5, kHawaii, 1, kHawaiiCols},
    {"HawaiiOddColsBeforeMissing", 2, 5, kHawaii, 0, kHawaiiCols},
    {"HawaiiZeroChannels", 2, 8, kHawaii, 0, kHawaiiSupplied},
    {"HawaiiNegativeChannels", 2, 8, kHawaii, -4, kHawaiiSupplied},
    {"HawaiiErrMarker", 2, 8, kHawaii, 0x455252, kHawaiiSupplied},
    {"HawaiiOddChannels", 2, 6, kHawaii, 3, kHawaiiEven},
    {"HawaiiOddChannelsBeforeMultiple", 2, 8, kHawaii, 3, kHawaiiEven},
    {"HawaiiColsNotMultiple", 2, 6, kHawaii, 4, kHawaiiMultiple},
    {"HawaiiMoreChannelsThanCols", 2, 8, kHawaii, 16, kHawaiiMultiple},
    {"STAColsNotMultiple", 2, 24, kSTA, 0, kSTACols},
    {"STAOddRows", 3, 32, kSTA, 0, kSTARows},
    {"STAColsBeforeRows", 3, 24, kSTA, 0, kSTACols},
};

INSTANTIATE_TEST_SUITE_P(RunAlg, Refused, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& param) {
                             return std::string(param.param.name);
                         });

// The 2 x 2 geometry is valid, so only the null pointer can cause the refusal. It must win even
// over DEINTERLACE_NONE, which would otherwise just return, and over 12, which would otherwise be
// reported as invalid.
TEST(RunAlg, NullDataIsRefusedBeforeTheDispatch) {
    CUnweave unweave;
    for (const int algorithm : {kNone, kSerial, kCDS, 12}) {
        SCOPED_TRACE(algorithm);
        EXPECT_THAT([&] { unweave.RunAlg(nullptr, 2, 2, algorithm); },
                    ThrowsMessage<std::runtime_error>(StrEq(kAlloc)));
    }
}

TEST(RunAlg, NoneLeavesTheBufferAsItWas) {
    std::vector<unsigned short> data(12);
    std::iota(data.begin(), data.end(), static_cast<unsigned short>(7));
    const std::vector<unsigned short> before = data;
    CUnweave unweave;
    // Three rows are odd on purpose: this identifier returns from the switch without any parity
    // test.
    unweave.RunAlg(data.data(), 3, 4, kNone);
    EXPECT_EQ(data, before);
}

struct Empty {
    int algorithm;
    int rows;
    int cols;
    int arg;
};

// Empty images whose tests hold: nothing is written, and no half width of 0 divides anything.
// A huge side with no pixels returns at once instead of counting through its rows.
TEST(RunAlg, EmptyImagesPassAndWriteNothing) {
    // Even, and a multiple of 4 and of 16, so that every algorithm's tests hold.
    const int kHuge = INT_MAX - INT_MAX % 16 - 16;
    // kHuge works out as 2147483647 - 15 - 16 = 2147483616. Times 0 it gives no pixels, so it
    // passes the INT_MAX limit. Odd sides appear only where the algorithm does not test them, such
    // as 3 rows for kSerial or 5 columns for kParallel. The Hawaii cases still need a channel
    // count.
    const Empty cases[] = {
        {kNone, 0, 0, 0},         {kParallel, 0, 5, 0},   {kParallel, 4, 0, 0},
        {kSerial, 0, 4, 0},       {kSerial, 3, 0, 0},     {kCCDQuad, 0, 0, 0},
        {kCCDQuad, 0, 4, 0},      {kCCDQuad, 4, 0, 0},    {kIRQuad, 0, 6, 0},
        {kIRQuad, 6, 0, 0},       {kCDS, 0, 4, 0},        {kCDS, 8, 0, 0},
        {kHawaii, 0, 8, 4},       {kHawaii, 5, 0, 4},     {kHawaii, 0, 0, 1},
        {kSTA, 0, 16, 0},         {kSTA, 4, 0, 0},        {kSTA, 0, 0, 0},
        {kParallel, kHuge, 0, 0}, {kSerial, kHuge, 0, 0}, {kCCDQuad, kHuge, 0, 0},
        {kIRQuad, kHuge, 0, 0},   {kCDS, kHuge, 0, 0},    {kHawaii, kHuge, 0, 2},
        {kSTA, kHuge, 0, 0},      {kSerial, 0, kHuge, 0}, {kCCDQuad, 0, kHuge, 0},
        {kIRQuad, 0, kHuge, 0},   {kCDS, 0, kHuge, 0},    {kHawaii, 0, kHuge, 2},
        {kSTA, 0, kHuge, 0},
    };
    // One object serves all cases, and each call replaces its scratch buffer. A new[] of 0
    // elements still returns a non-null pointer, so an empty image is not mistaken for a failed
    // allocation.
    CUnweave unweave;
    for (const Empty& e : cases) {
        SCOPED_TRACE(testing::Message()
                     << "algorithm " << e.algorithm << ", " << e.rows << " x " << e.cols);
        // RunAlg refuses null data even for an empty image, so a real element is passed; its value
        // then reveals a write to the first pixel.
        unsigned short sentinel[1] = {0xBEEF};
        EXPECT_NO_THROW(unweave.RunAlg(sentinel, e.rows, e.cols, e.algorithm, e.arg));
        EXPECT_EQ(sentinel[0], 0xBEEF);
    }
}

// A refusal leaves the object as usable as before.
TEST(RunAlg, WorksAgainAfterEachKindOfRefusal) {
    CUnweave unweave;
    std::vector<unsigned short> data = {0, 1, 2, 3, 4, 5};
    // The counts multiply to 6, the true size of the data, so only their signs give them away.
    // This refusal comes before the scratch buffer is replaced; the three below come after it.
    EXPECT_THROW(unweave.RunAlg(data.data(), -1, -6, kSerial), std::runtime_error);
    EXPECT_THROW(unweave.RunAlg(nullptr, 1, 6, kSerial), std::runtime_error);
    EXPECT_THROW(unweave.RunAlg(data.data(), 1, 6, 40), std::runtime_error);
    // One row is odd, so this refusal comes from the algorithm itself rather than from the
    // dispatch.
    EXPECT_THROW(unweave.RunAlg(data.data(), 1, 6, kParallel), std::runtime_error);
    unweave.RunAlg(data.data(), 1, 6, kSerial);
    // Pixels are taken alternately for the left and right ends: 0 goes to column 0, 1 to column 5,
    // 2 to column 1, 3 to column 4. The result also depends on the refused calls having left data
    // in its original order.
    EXPECT_EQ(data, (std::vector<unsigned short>{0, 2, 4, 5, 3, 1}));
}

TEST(Constants, HaveTheirValues) {
    // Taking addresses needs the exported out-of-class definitions.
    const int* const ids[] = {&CUnweave::DEINTERLACE_NONE,      &CUnweave::DEINTERLACE_PARALLEL,
                              &CUnweave::DEINTERLACE_SERIAL,    &CUnweave::DEINTERLACE_CCD_QUAD,
                              &CUnweave::DEINTERLACE_IR_QUAD,   &CUnweave::DEINTERLACE_CDS_IR_QUAD,
                              &CUnweave::DEINTERLACE_HAWAII_RG, &CUnweave::DEINTERLACE_STA1600,
                              &CUnweave::DEINTERLACE_CUSTOM};
    // The position in ids is the expected value, so the order of that list matters and the bound
    // must match its length. The last, 8, is where RunAlg starts accepting custom identifiers.
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(*ids[i], i);
    }
}

} // namespace
