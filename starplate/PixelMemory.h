// SPDX-License-Identifier: MIT
// Page handling for the large pixel buffers that the readers hand out.
#pragma once

#include <cstddef>

namespace velum::detail {

// Asks the system to back a large fresh buffer with huge pages where it can, so that filling
// it takes a few page faults instead of one per small page. Only a hint: it never fails.
void AdviseLargeBuffer(void* pBuffer, std::size_t bytes);

} // namespace velum::detail
