// SPDX-License-Identifier: MIT
// velum-check's work, apart from main, so that the tests run it in their own process.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace velum::check {

/// Exit statuses: every file sound, a file with faults, a file that cannot be read (or mended).
constexpr int kSound = 0;
constexpr int kFaults = 1;
constexpr int kUnreadable = 2;

/// Runs the command line (the arguments after the program's name): the report of each file on
/// out, the complaints on err. Returns the exit status, the worst of the files'.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace velum::check
