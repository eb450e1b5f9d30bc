// SPDX-License-Identifier: MIT
// Fuzzes RunAlg: a built-in reordering that succeeds must permute the pixels, one that
// fails must leave them as they were.
#include "FuzzInput.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include <velum/CUnweave.h>

using velum::CUnweave;
using namespace velum::fuzz;

namespace {

// Keeps runs fast and leaves room for a pattern of distinct 16-bit values.
constexpr long long kMaxPixels = 1 << 16;
// For counts that the library must refuse before touching the buffer.
constexpr std::size_t kDecoyPixels = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t size) {
    Reader in(pData, size);
    ReorderHead head{};
    head.rows = in.Take<std::int32_t>();
    head.cols = in.Take<std::int32_t>();
    head.algorithm = in.Take<std::int8_t>();
    head.arg = in.Take<std::int32_t>();
    head.flags = in.Take<std::uint8_t>();

    const long long pixels = static_cast<long long>(head.rows) * head.cols;
    const bool refusable = head.rows < 0 || head.cols < 0 || pixels > INT_MAX;
    // An empty image of any side is kept: the algorithms must return at once on it.
    if (!refusable && pixels > kMaxPixels) {
        return 0;
    }
    const std::size_t n = refusable ? kDecoyPixels : static_cast<std::size_t>(pixels);

    // new[] rather than a vector: an empty image still has a non-null address, and ASan
    // sees any access past the exact end.
    std::unique_ptr<unsigned short[]> pixelsBuffer(new unsigned short[n]);
    unsigned short* const image = pixelsBuffer.get();
    const auto seed = static_cast<unsigned short>(head.arg);
    for (std::size_t i = 0; i < n; ++i) {
        // 40503 is odd, so the pattern is one to one on 16 bits.
        image[i] = (head.flags & kPixelsFromInput) != 0
                       ? in.Take<unsigned short>()
                       : static_cast<unsigned short>(i * 40503u + seed);
    }
    const std::vector<unsigned short> before(image, image + n);

    CUnweave original;
    CUnweave copy(original);
    CUnweave& unweave = (head.flags & kRunOnCopy) != 0 ? copy : original;
    void* pImage = (head.flags & kNullData) != 0 ? nullptr : image;
    const bool builtIn = head.algorithm >= CUnweave::DEINTERLACE_NONE &&
                         head.algorithm < CUnweave::DEINTERLACE_CUSTOM;

    bool threw = false;
    try {
        unweave.RunAlg(pImage, head.rows, head.cols, head.algorithm, head.arg);
    } catch (const std::runtime_error& e) {
        threw = true;
        if (std::strncmp(e.what(), "( CUnweave::", 12) != 0) {
            Fail(std::string("RunAlg threw an untagged error: ") + e.what());
        }
    }

    if (threw) {
        if (builtIn && !std::equal(before.begin(), before.end(), image)) {
            Fail("a refused reordering changed the caller's buffer");
        }
        return 0;
    }
    if (refusable) {
        Fail("RunAlg accepted a negative or oversized pixel count");
    }
    if (pImage == nullptr) {
        Fail("RunAlg accepted a null buffer");
    }
    if (!builtIn) {
        Fail("RunAlg accepted algorithm " + std::to_string(head.algorithm) + " without a plug-in");
    }
    std::vector<unsigned short> sortedBefore = before;
    std::vector<unsigned short> sortedAfter(image, image + n);
    std::sort(sortedBefore.begin(), sortedBefore.end());
    std::sort(sortedAfter.begin(), sortedAfter.end());
    if (sortedBefore != sortedAfter) {
        Fail("algorithm " + std::to_string(head.algorithm) + " on " + std::to_string(head.rows) +
             " x " + std::to_string(head.cols) + " is not a permutation of its input");
    }
    return 0;
}
