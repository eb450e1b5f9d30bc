// SPDX-License-Identifier: MIT
// Page handling for the large pixel buffers that the readers hand out.
#include "PixelMemory.h"

#if defined(__linux__)
#include <cstdint>
#include <sys/mman.h>
#endif

namespace velum::detail {

void AdviseLargeBuffer(void* pBuffer, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Below two huge pages a buffer holds at most one whole huge page, often none.
    constexpr std::size_t kMinBytes = std::size_t{4} << 20;
    if (pBuffer == nullptr || bytes < kMinBytes) {
        return;
    }
    // Only the whole huge pages inside the buffer: the kernel backs nothing smaller with a
    // huge page, and the pages at the edges may hold other allocations.
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(pBuffer);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
    if (first < last) {
        // Refused where transparent huge pages are unavailable; the small pages then stay.
        (void)madvise(static_cast<char*>(pBuffer) + (first - begin), last - first, MADV_HUGEPAGE);
    }
#else
    (void)pBuffer;
    (void)bytes;
#endif
}

} // namespace velum::detail
