// SPDX-License-Identifier: MIT
// The platform layer of CStarPlate on POSIX systems.
#include "Platform.h"

namespace velum::detail::os {} // namespace velum::detail::os
