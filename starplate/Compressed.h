// SPDX-License-Identifier: MIT
// Compressed FITS files, which CFITSIO decompresses whole into memory at the open, sized by
// the compressed stream's own claim: a small file can ask for gigabytes.
#pragma once

#include <string>

namespace velum::detail {

/// For a gzip-compressed file: true when its decompressed bytes are not a sequence of HDUs
/// that their headers declare (a stream cut short, no FITS header, or more bytes after the
/// last HDU than its fill), found by decompressing no further than the headers declare. A file
/// that is not gzip-compressed, or cannot be read here, gives false: CFITSIO judges it.
bool DecompressesBeyondItsHeaders(const std::string& sFile);

} // namespace velum::detail
