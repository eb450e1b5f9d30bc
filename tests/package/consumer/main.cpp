// SPDX-License-Identifier: MIT
// A client built against the installed package: reorder a readout, store it, read it back;
// with a plug-in folder, also find, name and run its first custom algorithm.
#include <fitsio.h>
#include <velum/CStarPlate.h>
#include <velum/CUnweave.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

// The template plug-in's first algorithm mirrors every row.
int RunPlugin(const char* pszDirectory) {
    velum::CUnweave unweave;
    if (!unweave.FindCustomLibrary(pszDirectory)) {
        std::fprintf(stderr, "no plug-in found in %s\n", pszDirectory);
        return 1;
    }
    int id = 0;
    std::string name;
    unweave.GetCustomInfo(0, id, name);
    if (unweave.GetCustomCount() != 2 || id != 8 || name != "Mirror columns") {
        std::fprintf(stderr, "plug-in offers %d algorithms, the first %d \"%s\"\n",
                     unweave.GetCustomCount(), id, name.c_str());
        return 1;
    }
    std::vector<unsigned short> row = {1, 2, 3, 4, 5};
    unweave.RunAlg(row.data(), 1, 5, id);
    if (row != std::vector<unsigned short>{5, 4, 3, 2, 1}) {
        std::fprintf(stderr, "plug-in algorithm %d left the wrong pixels\n", id);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s FILE [PLUGIN_DIR]\n", argv[0]);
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
        // The client's own CFITSIO call on the library's handle: it reads the pixels through the
        // I/O drivers that the library's open set up, which only the same CFITSIO copy has.
        std::vector<unsigned short> direct(rows * cols);
        int status = 0;
        if (ffgpv(file.GetBaseFile(), TUSHORT, 1, rows * cols, nullptr, direct.data(), nullptr,
                  &status) != 0 ||
            direct != pixels) {
            std::fprintf(stderr, "CFITSIO read on GetBaseFile(): status %d\n", status);
            return 1;
        }
        const auto* back = static_cast<const unsigned short*>(file.Read());
        for (int i = 0; i < rows * cols; ++i) {
            if (back[i] != pixels[i]) {
                std::fprintf(stderr, "pixel %d differs\n", i);
                return 1;
            }
        }
        if (argc == 3 && RunPlugin(argv[2]) != 0) {
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::puts("consumer OK");
    return 0;
}
