// SPDX-License-Identifier: MIT
// The platform layer of CStarPlate on Windows.
#include "Platform.h"

namespace velum::detail::os {} // namespace velum::detail::os
