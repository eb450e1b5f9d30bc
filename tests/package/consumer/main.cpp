// SPDX-License-Identifier: MIT
// A client built against the installed package: reorder a readout, store it, read it back.
#include <velum/CStarPlate.h>
#include <velum/CUnweave.h>

#include <cstdio>
#include <exception>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    try {
        const int rows = 4;
        const int cols = 6;
        std::vector<unsigned short> pixels(rows * cols);
        for (int i = 0; i < rows * cols; ++i) {
            pixels[i] = static_cast<unsigned short>(i);
        }
        velum::CUnweave unweave;
        unweave.RunAlg(pixels.data(), rows, cols, velum::CUnweave::DEINTERLACE_NONE);

        {
            velum::CStarPlate file(argv[1], rows, cols, velum::CStarPlate::BPP16);
            file.Write(pixels.data());
        }
        velum::CStarPlate file(argv[1], velum::CStarPlate::READMODE);
        const auto* back = static_cast<const unsigned short*>(file.Read());
        for (int i = 0; i < rows * cols; ++i) {
            if (back[i] != pixels[i]) {
                std::fprintf(stderr, "pixel %d differs\n", i);
                return 1;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::puts("consumer OK");
    return 0;
}
