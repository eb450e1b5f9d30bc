// SPDX-License-Identifier: MIT
// Page handling for the large pixel buffers that the readers hand out.
#include "PixelMemory.h"

#if defined(__linux__)
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace velum::detail {

void AdviseLargeBuffer(void* pBuffer, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Below this a buffer comes from the heap and its pages are usually there already.
    constexpr std::size_t LARGE = std::size_t(4) << 20;
    if (pBuffer == nullptr || bytes < LARGE) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // From the page that holds the first byte: a buffer of this size is a mapping of its own,
    // so the huge page that starts with the mapping can serve the front of the buffer too.
    const auto begin = reinterpret_cast<std::uintptr_t>(pBuffer) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(pBuffer) + bytes) & ~(page - 1);
    if (end > begin) {
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#else
    (void)pBuffer;
    (void)bytes;
#endif
}

} // namespace velum::detail
