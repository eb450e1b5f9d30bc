// SPDX-License-Identifier: MIT
// An object that holds no file: the only way there through the interface is a ReOpen that
// finds its file gone.
#pragma once

#include "support/Errors.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <velum/CStarPlate.h>

namespace velum::test {

/// Removes path, the file that plate has open, and lets plate's ReOpen fail on it; plate then
/// holds no file. Fatal (for ASSERT_NO_FATAL_FAILURE) when plate still holds one.
inline void LoseFile(CStarPlate& plate, const std::string& path) {
    std::filesystem::remove(path);
    ExpectError([&] { plate.ReOpen(); }, Tagged("ReOpen", "could not open the named file"));
    ASSERT_EQ(plate.GetBaseFile(), nullptr);
}

} // namespace velum::test
