// SPDX-License-Identifier: MIT
// The only place where CStarPlate meets the operating system: files, their descriptors and
// their names, stable storage, memory hints. One implementation for POSIX, one for Windows.
#pragma once

namespace velum::detail::os {} // namespace velum::detail::os
