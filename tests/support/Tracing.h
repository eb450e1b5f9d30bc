// SPDX-License-Identifier: MIT
// Whether a test may watch a program of the build through strace.
#pragma once

#include <cstdlib>
#include <string>

namespace velum::test {

/// Empty when strace can trace the build's programs, else why not (a skip's reason).
inline std::string WhyNoStrace() {
    // Under a user-mode emulator strace would trace the emulator's calls, not the program's.
    if (std::getenv("VELUM_EMULATED") != nullptr) {
        return "strace cannot trace a program run by an emulator";
    }
    if (std::system("command -v strace >/dev/null 2>&1") != 0) {
        return "strace is not installed";
    }
    return std::string();
}

} // namespace velum::test
