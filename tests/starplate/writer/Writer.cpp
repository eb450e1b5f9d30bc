// SPDX-License-Identifier: MIT
// A client that the kill tests end at chosen system calls. Every acknowledged step is written
// to standard output as one line; the file is never closed, as a process that dies leaves it.
//   writer create PATH ROWS COLS          creates a cube over PATH
//   writer image PATH ROWS COLS           creates a 2-D image over PATH
//   writer keys PATH FROM TO              writes the integer keywords KEYn = n, FROM <= n < TO
//   writer append PATH SIDE FROM COUNT    appends COUNT frames of the test pattern from FROM on
//   writer resize PATH ROWS COLS          resizes the image
//   writer autosync PATH SIDE N COUNT     appends COUNT frames with SetAutoSync(N, 0)
//   writer summed PATH SIDE COUNT         creates a cube over PATH with checksums on and writes
//                                         COUNT frames of the test pattern from 0 on
#include "../../support/Pattern.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <unistd.h>
#include <velum/CStarPlate.h>

namespace {

void Acknowledge(long k) {
    const std::string line = std::to_string(k) + "\n";
    if (write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        _exit(5);
    }
}

int Run(int argc, char** argv) {
    if (argc < 5) {
        return 2;
    }
    const std::string mode = argv[1];
    const char* pszPath = argv[2];
    const long a = std::atol(argv[3]);
    const long b = std::atol(argv[4]);
    using velum::CStarPlate;
    if (mode == "create" || mode == "image") {
        new CStarPlate(pszPath, static_cast<int>(a), static_cast<int>(b), CStarPlate::BPP16,
                       mode == "create");
        Acknowledge(0);
        return 0;
    }
    if (mode == "summed") {
        auto* plate = new CStarPlate(pszPath, static_cast<int>(a), static_cast<int>(a),
                                     CStarPlate::BPP16, true);
        plate->SetChecksums(true);
        for (long k = 0; k < b; ++k) {
            auto frame = velum::test::PatternFrame(k, static_cast<std::size_t>(a * a));
            plate->Write3D(frame.data());
            Acknowledge(k);
        }
        return 0;
    }
    auto* plate = new CStarPlate(pszPath, CStarPlate::READWRITEMODE);
    if (mode == "keys") {
        for (long k = a; k < b; ++k) {
            const std::string key = "KEY" + std::to_string(k);
            int value = static_cast<int>(k);
            plate->WriteKeyword(key.c_str(), &value, CStarPlate::FITS_INTEGER_KEY, "a key");
            Acknowledge(k);
        }
    } else if ((mode == "append" || mode == "autosync") && argc > 5) {
        long from = b;
        if (mode == "autosync") {
            plate->SetAutoSync(static_cast<int>(b), 0.0);
            from = plate->GetNumberOfFrames();
        }
        const long to = from + std::atol(argv[5]);
        for (long k = from; k < to; ++k) {
            auto frame = velum::test::PatternFrame(k, static_cast<std::size_t>(a * a));
            plate->Write3D(frame.data());
            Acknowledge(k);
        }
    } else if (mode == "resize") {
        plate->Resize(static_cast<int>(a), static_cast<int>(b));
        Acknowledge(0);
    } else {
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        _exit(Run(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::fflush(stderr);
        _exit(3);
    }
}
