// SPDX-License-Identifier: MIT
// velum-check: a FITS file's HDUs, frames, checksums and what a killed writer left, and with
// --repair the mending that a read-write open of CStarPlate does.
#include "Check.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return velum::check::Run(args, std::cout, std::cerr);
}
