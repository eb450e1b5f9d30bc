// SPDX-License-Identifier: MIT
// Transparent huge pages for a large buffer, shared by both libraries' platform files; never
// installed.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velum::common {

/// Asks the kernel to back the whole huge pages inside [p, p + bytes) with huge pages, for a
/// buffer of at least minBytes; nothing where the system offers no such advice.
inline void AdviseHugePages(void* p, std::size_t bytes, std::size_t minBytes = 0) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (p == nullptr || bytes < minBytes) {
        return;
    }
    // Only the whole huge pages inside the buffer: the kernel backs nothing smaller with a
    // huge page, and the pages at the edges may hold other allocations.
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
    if (first < last) {
        // Refused where transparent huge pages are unavailable; the small pages then stay.
        (void)madvise(static_cast<char*>(p) + (first - begin), last - first, MADV_HUGEPAGE);
    }
#else
    (void)p;
    (void)bytes;
    (void)minBytes;
#endif
}

} // namespace velum::common
