// SPDX-License-Identifier: MIT
// What a file's header claims, checked against the file itself by a read-only look of its own.
#pragma once

#include <string>

namespace velum::detail {

/// True when the pixels of the file's first image end past the file (a cut file, or a header
/// that declares a huge image), which a read-write handle's close would grow the file to
/// cover; false where the look cannot judge (the real open reports it).
bool PixelsEndPastTheFile(const std::string& sFilename);

/// Why the image's header holds counts or sizes that no image holds truly (PCOUNT, GCOUNT, a
/// size past 64 bits), as the error text; empty when nothing lies, or for a table.
std::string UntrueHeader(const std::string& sFilename);

} // namespace velum::detail
