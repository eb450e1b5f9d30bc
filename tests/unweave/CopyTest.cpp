// SPDX-License-Identifier: MIT
// Copies and assignment: the shared scratch buffer stays alive for every holder.
#include <gtest/gtest.h>
#include <memory>
#include <vector>
#include <velum/CUnweave.h>

namespace {

using velum::CUnweave;

const std::vector<unsigned short> kReadout = {0, 1, 2, 3, 4, 5, 6, 7};
const std::vector<unsigned short> kSerial = {0, 2, 4, 6, 7, 5, 3, 1};
const std::vector<unsigned short> kParallel = {0, 2, 4, 6, 7, 5, 3, 1};
const std::vector<unsigned short> kCCDQuad = {0, 4, 5, 1, 3, 7, 6, 2};

// Runs one reordering on a fresh copy of the readout and checks the result.
void ExpectRuns(CUnweave& unweave, int algorithm, int rows, int cols,
                const std::vector<unsigned short>& expected) {
    std::vector<unsigned short> data = kReadout;
    unweave.RunAlg(data.data(), rows, cols, algorithm);
    EXPECT_EQ(data, expected);
}

TEST(Copy, OfAFreshObjectRuns) {
    const CUnweave original;
    CUnweave copy(original);
    ExpectRuns(copy, CUnweave::DEINTERLACE_SERIAL, 1, 8, kSerial);
}

// The copy shares the buffer until one of them runs; each then works on its own, whichever
// goes first, and the last holder releases the buffer.
TEST(Copy, SharesTheScratchBufferAndEitherRunsOn) {
    auto original = std::make_unique<CUnweave>();
    ExpectRuns(*original, CUnweave::DEINTERLACE_SERIAL, 1, 8, kSerial);
    auto copy = std::make_unique<CUnweave>(*original);
    ExpectRuns(*copy, CUnweave::DEINTERLACE_CCD_QUAD, 2, 4, kCCDQuad);
    ExpectRuns(*original, CUnweave::DEINTERLACE_PARALLEL, 8, 1, kParallel);

    auto second = std::make_unique<CUnweave>(*original);
    original.reset();
    ExpectRuns(*second, CUnweave::DEINTERLACE_SERIAL, 1, 8, kSerial);
    copy.reset();
    ExpectRuns(*second, CUnweave::DEINTERLACE_CCD_QUAD, 2, 4, kCCDQuad);
}

TEST(Copy, DestroyingTheSourceFirstLeavesTheCopyWorking) {
    auto original = std::make_unique<CUnweave>();
    ExpectRuns(*original, CUnweave::DEINTERLACE_SERIAL, 1, 8, kSerial);
    CUnweave copy(*original);
    original.reset();
    ExpectRuns(copy, CUnweave::DEINTERLACE_PARALLEL, 8, 1, kParallel);
}

TEST(Assignment, ReplacesTheBufferAndReturnsThisObject) {
    CUnweave a;
    CUnweave b;
    ExpectRuns(a, CUnweave::DEINTERLACE_SERIAL, 1, 8, kSerial);
    ExpectRuns(b, CUnweave::DEINTERLACE_CCD_QUAD, 2, 4, kCCDQuad);
    EXPECT_EQ(&(a = b), &a);
    {
        CUnweave c;
        a = c; // from an object that has no buffer yet
        b = a;
    }
    ExpectRuns(a, CUnweave::DEINTERLACE_PARALLEL, 8, 1, kParallel);
    ExpectRuns(b, CUnweave::DEINTERLACE_SERIAL, 1, 8, kSerial);
}

TEST(Assignment, ToItselfKeepsTheObjectWorking) {
    CUnweave a;
    ExpectRuns(a, CUnweave::DEINTERLACE_SERIAL, 1, 8, kSerial);
    CUnweave& alias = a;
    EXPECT_EQ(&(a = alias), &a);
    ExpectRuns(a, CUnweave::DEINTERLACE_CCD_QUAD, 2, 4, kCCDQuad);
    CUnweave copy(a);
    CUnweave& copyAlias = copy;
    copy = copyAlias;
    ExpectRuns(copy, CUnweave::DEINTERLACE_PARALLEL, 8, 1, kParallel);
    ExpectRuns(a, CUnweave::DEINTERLACE_SERIAL, 1, 8, kSerial);
}

TEST(Destruction, RunsTheDerivedDestructorThroughTheBase) {
    struct Derived : CUnweave {
        explicit Derived(bool* pDestroyed) : m_pDestroyed(pDestroyed) {}
        ~Derived() override { *m_pDestroyed = true; }
        bool* m_pDestroyed;
    };
    bool destroyed = false;
    std::unique_ptr<CUnweave> p = std::make_unique<Derived>(&destroyed);
    ExpectRuns(*p, CUnweave::DEINTERLACE_SERIAL, 1, 8, kSerial);
    p.reset();
    EXPECT_TRUE(destroyed);
}

TEST(Deleter, ReleasesAnArrayAndAcceptsNull) {
    CUnweave::Deleter(nullptr);
    // Under the address sanitizer a scalar delete here would be reported as a mismatch.
    CUnweave::Deleter(new unsigned short[16]);
    std::shared_ptr<unsigned short> sp(new unsigned short[4], &CUnweave::Deleter);
    EXPECT_EQ(sp.use_count(), 1);
}

} // namespace
