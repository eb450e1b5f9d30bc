// SPDX-License-Identifier: MIT
// Puts an object into the state of one whose ReOpen failed: it then holds no file.
#pragma once

#include "support/Errors.h"

#include <filesystem>
#include <fitsio.h>
#include <string>
#include <velum/CStarPlate.h>

namespace velum::test {

/// Makes the next ReOpen of plate, whose file is path, fail; returns the error it will throw.
/// On POSIX the file vanishes, so the open after the close fails. Windows removes no open file:
/// there the object first reopens read-only, then a keyword is written through its handle,
/// which CFITSIO accepts and drops, and the close of the next ReOpen reports the loss.
inline std::string LoseFile(CStarPlate& plate, const std::string& path) {
#if defined(_WIN32)
    (void)path;
    plate.ReOpen();
    int value = 1;
    int status = 0;
    ffuky(plate.GetBaseFile(), TINT, "LOST", &value, nullptr, &status);
    return Tagged("ReOpen", "cannot write to readonly file");
#else
    (void)plate;
    std::filesystem::remove(path);
    return Tagged("ReOpen", "could not open the named file");
#endif
}

} // namespace velum::test
