// SPDX-License-Identifier: MIT
// Page handling for the large pixel buffers that the readers hand out.
#include "PixelMemory.h"

#include "platform/Platform.h"

namespace velum::detail {

void AdviseLargeBuffer(void* pBuffer, std::size_t bytes) {
    os::AdviseHugePages(pBuffer, bytes);
}

} // namespace velum::detail
