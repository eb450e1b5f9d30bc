// SPDX-License-Identifier: MIT
// A client that the kill tests end at chosen system calls. Every acknowledged step is written
// to standard output as one line; the file is never closed, as a process that dies leaves it.
//   writer create PATH ROWS COLS          creates a cube over PATH
//   writer first PATH SIDE 0              creates a cube over PATH and writes its first frame
//   writer fresh PATH SIDE N COUNT        creates a cube over PATH (acknowledged as -1), then
//                                         appends COUNT frames from 0 on with SetAutoSync(N, 0)
//   writer blank PATH ROWS COLS           creates a 2-D image over PATH and writes no pixel
//   writer keys PATH FROM TO              writes the integer keywords KEYn = n, FROM <= n < TO
//   writer append PATH SIDE FROM COUNT    appends COUNT frames of the test pattern from FROM on
//   writer resize PATH ROWS COLS          resizes the image
//   writer autosync PATH SIDE N COUNT     appends COUNT frames with SetAutoSync(N, 0)
//   writer cube PATH SIDE COUNT           creates a cube of COUNT frames of the test pattern
//   writer image PATH ROWS COLS           creates an image of the test pattern
//   writer longkeys PATH FROM TO          writes string keywords LONGn of 100 characters
//   writer resume PATH                    opens PATH for writing and closes it
//   writer summed PATH SIDE COUNT         creates a cube over PATH with checksums on and writes
//                                         COUNT frames of the test pattern from 0 on
//   writer rice PATH SIDE COUNT           creates a tile-compressed cube over PATH (acknowledged
//                                         as -1) and appends COUNT frames from 0 on
//   writer ricemore PATH SIDE COUNT       opens that cube and appends COUNT frames after it
//   writer timed PATH SIDE FROM COUNT     appends COUNT frames from FROM on to a cube with frame
//                                         times: frame k starts at 1.8e9 + 10 k, exposes k + 0.5
#include "../../support/Pattern.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <velum/CStarPlate.h>
#if defined(_WIN32)
#include <io.h>
#define write _write
#else
#include <unistd.h>
#endif

namespace {

void Acknowledge(long k) {
    const std::string line = std::to_string(k) + "\n";
    if (write(1, line.data(), static_cast<unsigned>(line.size())) !=
        static_cast<int>(line.size())) {
        _exit(5);
    }
}

// On standard error, for a driver that times its kill from the start of the operation.
void Ready() {
    std::fputs("ready\n", stderr);
    std::fflush(stderr);
}

int Run(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "resume") {
        velum::CStarPlate plate(argv[2], velum::CStarPlate::READWRITEMODE);
        return 0;
    }
    if (argc < 5) {
        return 2;
    }
    const std::string mode = argv[1];
    const char* pszPath = argv[2];
    const long a = std::atol(argv[3]);
    const long b = std::atol(argv[4]);
    using velum::CStarPlate;
    if (mode == "create" || mode == "blank") {
        Ready();
        new CStarPlate(pszPath, static_cast<int>(a), static_cast<int>(b), CStarPlate::BPP16,
                       mode == "create");
        Acknowledge(0);
        return 0;
    }
    if (mode == "first") {
        auto* fresh = new CStarPlate(pszPath, static_cast<int>(a), static_cast<int>(a),
                                     CStarPlate::BPP16, true);
        auto frame = velum::test::PatternFrame(0, static_cast<std::size_t>(a * a));
        fresh->Write3D(frame.data());
        Acknowledge(0);
        return 0;
    }
    if (mode == "fresh" && argc > 5) {
        auto* fresh = new CStarPlate(pszPath, static_cast<int>(a), static_cast<int>(a),
                                     CStarPlate::BPP16, true);
        Acknowledge(-1);
        fresh->SetAutoSync(static_cast<int>(b), 0.0);
        for (long k = 0; k < std::atol(argv[5]); ++k) {
            auto frame = velum::test::PatternFrame(k, static_cast<std::size_t>(a * a));
            fresh->Write3D(frame.data());
            Acknowledge(k);
        }
        return 0;
    }
    if (mode == "cube") {
        CStarPlate plate(pszPath, static_cast<int>(a), static_cast<int>(a), CStarPlate::BPP16,
                         true);
        for (long k = 0; k < b; ++k) {
            auto frame = velum::test::PatternFrame(k, static_cast<std::size_t>(a * a));
            plate.Write3D(frame.data());
        }
        return 0;
    }
    if (mode == "image") {
        CStarPlate plate(pszPath, static_cast<int>(a), static_cast<int>(b), CStarPlate::BPP16);
        auto pixels = velum::test::PatternFrame(0, static_cast<std::size_t>(a * b));
        plate.Write(pixels.data());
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
    if (mode == "rice" || mode == "ricemore") {
        auto* plate = mode == "rice"
                          ? new CStarPlate(pszPath, static_cast<int>(a), static_cast<int>(a),
                                           CStarPlate::BPP16, true, 0, CStarPlate::COMPRESSION_RICE)
                          : new CStarPlate(pszPath, CStarPlate::READWRITEMODE);
        long from = 0;
        if (mode == "rice") {
            Acknowledge(-1);
        } else {
            from = plate->GetNumberOfFrames();
        }
        for (long k = from; k < from + b; ++k) {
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
    } else if (mode == "longkeys") {
        for (long k = a; k < b; ++k) {
            const std::string key = "LONG" + std::to_string(k);
            std::string value(100, static_cast<char>('a' + k % 26));
            value += std::to_string(k);
            plate->WriteKeyword(key.c_str(), const_cast<char*>(value.c_str()),
                                CStarPlate::FITS_STRING_KEY, "a long key");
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
    } else if (mode == "timed" && argc > 5) {
        for (long k = b; k < b + std::atol(argv[5]); ++k) {
            auto frame = velum::test::PatternFrame(k, static_cast<std::size_t>(a * a));
            plate->Write3D(frame.data(), 1.8e9 + 10.0 * static_cast<double>(k),
                           static_cast<double>(k) + 0.5);
            Acknowledge(k);
        }
    } else if (mode == "resize") {
        Ready();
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
