// SPDX-License-Identifier: MIT
// The direct path against CFITSIO's own calls, from identical starts: our files and files from
// elsewhere (plain CFITSIO's, and header layouts written by hand that CFITSIO reads), each taken
// through the same calls on both paths. Every call must end the same way (the same pixels read,
// or the same error) and the files must end byte for byte the same.
#if defined(_WIN32)
// Before fitsio.h, whose TBYTE macro would break the Windows type of that name.
#include <windows.h>
#endif
#include "store/DirectPixels.h"
#include "support/FitsProbe.h"
#include "support/Pixels.h"
#include "support/TempDir.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace velum {
namespace {

using test::Pattern;
using test::TempDir;

constexpr int kCols = 40;
constexpr int kRows = 30;
constexpr long kPixels = static_cast<long>(kCols) * kRows;

std::string Card(const std::string& text) {
    std::string card = text;
    card.resize(80, ' ');
    return card;
}

// A FITS file written byte by byte: the header's cards, END and blank fill, then the data
// bytes; with bPad the data's last record is filled out with zeros.
void HandMade(const std::string& path, const std::vector<std::string>& cards,
              const std::string& data, bool bPad = true) {
    std::string bytes;
    for (const auto& c : cards) {
        bytes += Card(c);
    }
    bytes += Card("END");
    bytes.resize((bytes.size() + 2879) / 2880 * 2880, ' ');
    bytes += data;
    if (bPad) {
        bytes.resize((bytes.size() + 2879) / 2880 * 2880, '\0');
    }
    std::ofstream(path, std::ios::binary) << bytes;
}

// Stored big-endian 16-bit values with the unsigned offset.
std::string Stored16(long count, unsigned long seed) {
    std::string data;
    for (const auto v : Pattern<unsigned short>(count, seed)) {
        const unsigned s = v ^ 0x8000U;
        data += static_cast<char>(s >> 8);
        data += static_cast<char>(s & 0xFF);
    }
    return data;
}

std::vector<std::string> ImageCards(int bitpix, long naxis1, long naxis2, long pcount = -1) {
    std::vector<std::string> cards = {
        "SIMPLE  =                    T",
        "BITPIX  = " + std::string(20 - std::to_string(bitpix).size(), ' ') +
            std::to_string(bitpix),
        "NAXIS   =                    2",
        "NAXIS1  = " + std::string(20 - std::to_string(naxis1).size(), ' ') +
            std::to_string(naxis1),
        "NAXIS2  = " + std::string(20 - std::to_string(naxis2).size(), ' ') +
            std::to_string(naxis2)};
    if (pcount >= 0) {
        cards.push_back("PCOUNT  = " + std::string(20 - std::to_string(pcount).size(), ' ') +
                        std::to_string(pcount));
        cards.push_back("GCOUNT  =                    1");
    }
    cards.push_back(bitpix == 16 ? "BZERO   =                32768"
                                 : "BZERO   =           2147483648");
    cards.push_back("BSCALE  =                    1");
    return cards;
}

// FNV-1a of the bytes a call handed out.
std::uint64_t Hash(const void* p, std::size_t n) {
    std::uint64_t h = 1469598103934665603ULL;
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
        h = (h ^ b[i]) * 1099511628211ULL;
    }
    return h;
}

/// What each call did, one line each.
struct Transcript {
    std::vector<std::string> lines;
    void Call(const std::string& what, const std::function<std::string()>& call) {
        try {
            lines.push_back(what + ": " + call());
        } catch (const std::runtime_error& e) {
            lines.push_back(what + ": " + e.what());
        }
    }
};

std::string PixelsOf(CStarPlate& plate, const void* p, long count) {
    const std::size_t width = plate.GetBpp() == 16 ? 2 : 4;
    return "ok " + std::to_string(Hash(p, static_cast<std::size_t>(count) * width));
}

// The calls of a 2-D image, each whatever the file makes of it.
void ImageCalls(const std::string& name, Transcript& t) {
    std::unique_ptr<CStarPlate> plate;
    t.Call("open", [&] {
        plate = std::make_unique<CStarPlate>(name.c_str(), CStarPlate::READWRITEMODE);
        return std::string("ok");
    });
    if (!plate) {
        return;
    }
    const long rows = plate->GetRows();
    const long cols = plate->GetCols();
    const long pixels = rows * cols;
    const bool b16 = plate->GetBpp() == 16;
    t.Call("Read", [&] { return PixelsOf(*plate, plate->Read(), pixels); });
    t.Call("ReadSubImage whole", [&] {
        return PixelsOf(
            *plate,
            plate->ReadSubImage(0, 0, static_cast<int>(rows) - 1, static_cast<int>(cols) - 1),
            pixels);
    });
    auto p16 = Pattern<unsigned short>(pixels + 1, 77);
    auto p32 = Pattern<unsigned int>(pixels + 1, 77);
    void* pNew = b16 ? static_cast<void*>(p16.data()) : static_cast<void*>(p32.data());
    t.Call("Write", [&] {
        plate->Write(pNew);
        return std::string("ok");
    });
    t.Call("WriteSubImage", [&] {
        plate->WriteSubImage(1, 2, 3, 5, pNew);
        return std::string("ok");
    });
    t.Call("Read again", [&] { return PixelsOf(*plate, plate->Read(), pixels); });
}

// The calls of a cube: a read, two appends, a rewrite, reads of both ends.
void CubeCalls(const std::string& name, Transcript& t, bool bScalingKeyword) {
    std::unique_ptr<CStarPlate> plate;
    t.Call("open", [&] {
        plate = std::make_unique<CStarPlate>(name.c_str(), CStarPlate::READWRITEMODE);
        return std::string("ok");
    });
    if (!plate) {
        return;
    }
    const long pixels = plate->GetRows() * plate->GetCols();
    auto frame = Pattern<unsigned short>(pixels + 1, 5);
    t.Call("Read3D 0", [&] { return PixelsOf(*plate, plate->Read3D(0), pixels); });
    if (bScalingKeyword) {
        // A client's own scaling, taken by the next frames as CFITSIO takes it.
        double zero = 0.0;
        t.Call("BZERO", [&] {
            plate->WriteKeyword("BZERO", &zero, CStarPlate::FITS_DOUBLE_KEY, "client's");
            return std::string("ok");
        });
    }
    for (int k = 0; k < 2; ++k) {
        t.Call("Write3D", [&] {
            plate->Write3D(frame.data());
            return std::string("ok");
        });
    }
    t.Call("ReWrite3D 0", [&] {
        plate->ReWrite3D(frame.data(), 0);
        return std::string("ok");
    });
    t.Call("Read3D last", [&] {
        return PixelsOf(*plate, plate->Read3D(static_cast<int>(plate->GetNumberOfFrames() - 1)),
                        pixels);
    });
}

struct Start {
    const char* label;
    std::function<void(const std::string& path)> make;
    /// Appended to the path when the file is opened (CFITSIO's extended syntax).
    const char* suffix;
    bool cube;
    bool scalingKeyword;
    /// When not empty, how each call ends on both roads ("ok" for any pixels handed out).
    std::vector<std::string> outcomes = {};
};

void PrintTo(const Start& s, std::ostream* os) {
    *os << s.label;
}

void OurCube(const std::string& path) {
    CStarPlate plate(path.c_str(), kRows, kCols, CStarPlate::BPP16, true);
    auto frame = Pattern<unsigned short>(kPixels, 3);
    plate.Write3D(frame.data());
}

std::vector<Start> Starts() {
    return {
        {"OurImage16",
         [](const std::string& p) {
             CStarPlate plate(p.c_str(), kRows, kCols, CStarPlate::BPP16);
             plate.GenerateTestData();
         },
         "", false, false},
        {"OurImage32",
         [](const std::string& p) {
             CStarPlate plate(p.c_str(), kRows, kCols, CStarPlate::BPP32);
             plate.GenerateTestData();
         },
         "", false, false},
        {"OurCube", OurCube, "", true, false},
        {"OurCubeByExtensionName", OurCube, "[0]", true, false},
        {"OurCubeWithClientsBzero", OurCube, "", true, true},
        {"RawImage32",
         [](const std::string& p) {
             const auto px = Pattern<unsigned int>(kPixels, 9);
             test::WriteRawImage(p, ULONG_IMG, {kCols, kRows}, px.data(), TUINT);
         },
         "", false, false},
        {"RawCube16",
         [](const std::string& p) {
             const auto px = Pattern<unsigned short>(kPixels * 2, 9);
             test::WriteRawImage(p, USHORT_IMG, {kCols, kRows, 2}, px.data(), TUSHORT);
         },
         "", true, false},
        {"ImageWithPcount3",
         [](const std::string& p) {
             HandMade(p, ImageCards(16, kCols, kRows, 3), Stored16(kPixels + 3, 4));
         },
         "", false, false},
        // Its one record of pixels is short: CFITSIO cannot read it whole, and a write that
        // reaches it is refused before anything is stored, on both roads.
        {"ImageWithoutItsLastPadding",
         [](const std::string& p) {
             HandMade(p, ImageCards(16, kCols, kRows), Stored16(kPixels, 4), false);
         },
         "",
         false,
         false,
         {"open: ok", "Read: ( CStarPlate::Read() ): error reading from FITS file",
          "ReadSubImage whole: ( CStarPlate::ReadSubImage() ): error reading from FITS file",
          "Write: ( CStarPlate::Write() ): error reading from FITS file",
          "WriteSubImage: ( CStarPlate::WriteSubImage() ): error reading from FITS file",
          "Read again: ( CStarPlate::Read() ): error reading from FITS file"}},
        // Two frames: the first in a whole record, the second reaching the short one.
        {"CubeWithoutItsLastPadding",
         [](const std::string& p) {
             auto cards = ImageCards(16, kCols, kRows);
             cards[2] = "NAXIS   =                    3";
             cards.insert(cards.begin() + 5, "NAXIS3  =                    2");
             HandMade(p, cards, Stored16(2 * kPixels, 4), false);
         },
         "",
         true,
         false,
         {"open: ok", "Read3D 0: ok",
          "Write3D: ( CStarPlate::Write3D() ): error reading from FITS file",
          "Write3D: ( CStarPlate::Write3D() ): error reading from FITS file", "ReWrite3D 0: ok",
          "Read3D last: ( CStarPlate::Read3D() ): error reading from FITS file"}},
        {"ZeroPixelImage", [](const std::string& p) { HandMade(p, ImageCards(16, kCols, 0), ""); },
         "", false, false},
        {"ZeroPixelFrames",
         [](const std::string& p) {
             test::WriteRawImage(p, USHORT_IMG, {0, kRows, 2});
         },
         "", true, false},
    };
}

class Differential : public testing::TestWithParam<Start> {
protected:
    void TearDown() override { detail::SetFastPaths(true); }
    TempDir m_dir;
};

TEST_P(Differential, BothPathsEndEveryCallAndTheFileAlike) {
    const Start& start = GetParam();
    Transcript transcripts[2];
    std::string bytes[2];
    for (bool direct : {false, true}) {
        const std::string path = m_dir.File(direct ? "direct.fits" : "cfitsio.fits");
        start.make(path);
        detail::SetFastPaths(direct);
        if (start.cube) {
            CubeCalls(path + start.suffix, transcripts[direct], start.scalingKeyword);
        } else {
            ImageCalls(path + start.suffix, transcripts[direct]);
        }
        bytes[direct] = test::FileBytes(path);
    }
    EXPECT_EQ(transcripts[1].lines, transcripts[0].lines);
    if (!start.outcomes.empty()) {
        std::vector<std::string> ends = transcripts[1].lines;
        for (std::string& line : ends) {
            const std::size_t ok = line.find(": ok ");
            if (ok != std::string::npos) {
                line.erase(ok + 4);
            }
        }
        EXPECT_EQ(ends, start.outcomes);
    }
    ASSERT_FALSE(bytes[0].empty());
    EXPECT_EQ(bytes[1].size(), bytes[0].size());
    EXPECT_TRUE(bytes[1] == bytes[0]) << "the files differ";
}

INSTANTIATE_TEST_SUITE_P(Starts, Differential, testing::ValuesIn(Starts()),
                         [](const testing::TestParamInfo<Start>& param) {
                             return param.param.label;
                         });

} // namespace
} // namespace velum
