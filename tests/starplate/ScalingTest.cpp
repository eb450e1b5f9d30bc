// SPDX-License-Identifier: MIT
// A scaling that the client writes (BZERO, BSCALE) is the one the pixels are stored with, as
// CFITSIO stores them once it has read the header again; a value that the scaling cannot hold
// is refused and leaves every stored pixel as it was. The stored values are checked against a
// twin file that plain CFITSIO writes the same way.
#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/TempDir.h"

#include <cstdint>
#include <fitsio.h>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace velum {
namespace {

using test::ExpectError;
using test::Tagged;
using test::TempDir;

// Larger than CFITSIO's buffers take (8640 bytes): its conversion writes straight to the file.
constexpr int kRows = 100;
constexpr int kCols = 100;
constexpr long kPixels = static_cast<long>(kRows) * kCols;
const std::string kOverflow = "datatype conversion overflow";

struct Key {
    const char* name;
    double value;
    bool asInteger; // written as FITS_INTEGER_KEY with UpdateKeyword, else a double
};

struct Scaling {
    const char* label;
    int bpp;
    std::vector<Key> keys;
    // The smallest and largest pixel values the scaling stores, and one it cannot.
    unsigned int low;
    unsigned int high;
    unsigned int beyond;
};

void PrintTo(const Scaling& s, std::ostream* os) {
    *os << s.label;
}

const Scaling kScalings[] = {
    {"Bzero0", 16, {{"BZERO", 0, false}}, 0, 32767, 32768},
    {"Bzero0AsInteger", 16, {{"BZERO", 0, true}}, 0, 32767, 65535},
    // (65535 - 0) / 2 is 32767.5: past CFITSIO's rounding margin of the largest short.
    {"Bscale2Bzero0", 16, {{"BSCALE", 2, false}, {"BZERO", 0, false}}, 0, 65534, 65535},
    // The offset kept, the scale halved: both ends of the unsigned range overflow.
    {"BscaleHalf", 16, {{"BSCALE", 0.5, false}}, 16384, 49151, 16383},
    {"Bzero0Of32", 32, {{"bzero", 0, false}}, 0, 2147483647U, 2147483648U},
};

// Values from low to high, both included, spread over the image.
std::vector<unsigned int> Spread(const Scaling& s) {
    std::vector<unsigned int> v(kPixels);
    const double step = (static_cast<double>(s.high) - s.low) / (kPixels - 1);
    for (long k = 0; k < kPixels; ++k) {
        v[static_cast<std::size_t>(k)] = s.low + static_cast<unsigned int>(step * k);
    }
    v.back() = s.high;
    return v;
}

// The caller's buffer in the file's pixel type.
struct Buffer {
    std::vector<std::uint16_t> p16;
    std::vector<std::uint32_t> p32;
    Buffer(int bpp, const std::vector<unsigned int>& values) {
        for (const unsigned int v : values) {
            if (bpp == 16) {
                p16.push_back(static_cast<std::uint16_t>(v));
            } else {
                p32.push_back(v);
            }
        }
    }
    void* Data() { return p16.empty() ? static_cast<void*>(p32.data()) : p16.data(); }
    unsigned int Bytes() const {
        return static_cast<unsigned int>(p16.empty() ? p32.size() * 4 : p16.size() * 2);
    }
};

// The stored integers, as they lie in the file (no scaling applied).
std::vector<long long> Stored(const std::string& path, long count) {
    test::FitsProbe probe(path);
    std::vector<long long> out(static_cast<std::size_t>(count));
    int status = 0;
    ffpscl(probe.Handle(), 1.0, 0.0, &status);
    ffgpv(probe.Handle(), TLONGLONG, 1, count, nullptr, out.data(), nullptr, &status);
    EXPECT_EQ(status, 0) << path;
    return out;
}

// Plain CFITSIO: the image made, the keywords written, the header read again, the pixels
// written.
void Reference(const std::string& path, const Scaling& s, bool b3D, Buffer& pixels) {
    fitsfile* pFits = nullptr;
    int status = 0;
    long axes[3] = {kCols, kRows, 1};
    ffinit(&pFits, ("!" + path).c_str(), &status);
    ffcrim(pFits, s.bpp == 16 ? USHORT_IMG : ULONG_IMG, b3D ? 3 : 2, axes, &status);
    for (const Key& k : s.keys) {
        double value = k.value;
        ffuky(pFits, TDOUBLE, k.name, &value, nullptr, &status);
    }
    ffrdef(pFits, &status);
    ffppr(pFits, s.bpp == 16 ? TUSHORT : TUINT, 1, kPixels, pixels.Data(), &status);
    ffclos(pFits, &status);
    ASSERT_EQ(status, 0);
}

class ClientScaling : public testing::TestWithParam<Scaling> {
protected:
    // Creates the file with the client's keywords, writes the pixels with write, and has the
    // calls of refused fail on values one of which the scaling cannot hold.
    void Run(bool b3D, const std::function<void(CStarPlate&, Buffer&)>& write,
             const std::function<void(CStarPlate&, Buffer&)>& refused) {
        const Scaling& s = GetParam();
        const std::string path = m_dir.File("plate.fits");
        const std::string twin = m_dir.File("twin.fits");
        const std::vector<unsigned int> values = Spread(s);
        Buffer pixels(s.bpp, values);
        // Other values that fit, then one that does not: CFITSIO would have stored the rest
        // before it, and the value clamped.
        std::vector<unsigned int> over(values.rbegin(), values.rend());
        over.back() = s.beyond;
        Buffer overflowing(s.bpp, over);
        Reference(twin, s, b3D, pixels);
        {
            CStarPlate plate(path.c_str(), kRows, kCols, s.bpp, b3D);
            for (const Key& k : s.keys) {
                if (k.asInteger) {
                    const int value = static_cast<int>(k.value);
                    plate.UpdateKeyword(k.name, &value, CStarPlate::FITS_INTEGER_KEY, nullptr);
                } else {
                    plate.WriteKeyword(k.name, &k.value, CStarPlate::FITS_DOUBLE_KEY, nullptr);
                }
            }
            write(plate, pixels);
            EXPECT_EQ(Stored(path, kPixels), Stored(twin, kPixels)) << "after the write";
            refused(plate, overflowing);
            // The object reads what the scaling gives back.
            const void* pRead = b3D ? plate.Read3D(0) : plate.Read();
            test::FitsProbe probe(twin);
            if (s.bpp == 16) {
                const auto* p = static_cast<const std::uint16_t*>(pRead);
                EXPECT_EQ(std::vector<std::uint16_t>(p, p + kPixels),
                          probe.Pixels<std::uint16_t>(1, kPixels));
            } else {
                const auto* p = static_cast<const std::uint32_t*>(pRead);
                EXPECT_EQ(std::vector<std::uint32_t>(p, p + kPixels),
                          probe.Pixels<std::uint32_t>(1, kPixels));
            }
        }
        EXPECT_EQ(Stored(path, kPixels), Stored(twin, kPixels)) << "after the refused writes";
        test::FitsProbe probe(path);
        EXPECT_EQ(probe.Axes()[2], b3D ? 1 : 0);
    }

    TempDir m_dir;
};

TEST_P(ClientScaling, ImageWritesFollowItAndRefuseWhatItCannotHold) {
    Run(
        false, [](CStarPlate& plate, Buffer& b) { plate.Write(b.Data()); },
        [](CStarPlate& plate, Buffer& b) {
            ExpectError([&] { plate.Write(b.Data()); }, Tagged("Write", kOverflow));
            ExpectError([&] { plate.Write(b.Data(), b.Bytes(), 0); }, Tagged("Write", kOverflow));
            ExpectError([&] { plate.WriteSubImage(0, 0, kRows - 1, kCols - 1, b.Data()); },
                        Tagged("WriteSubImage", kOverflow));
        });
}

TEST_P(ClientScaling, RunsAndRectanglesFollowIt) {
    Run(
        false,
        [](CStarPlate& plate, Buffer& b) {
            // The top half as a rectangle, the rest as a run that continues where it ends.
            const unsigned int half = b.Bytes() / 2;
            plate.WriteSubImage(0, 0, kRows / 2 - 1, kCols - 1, b.Data());
            plate.Write(static_cast<char*>(b.Data()) + half, half, kPixels / 2);
        },
        [](CStarPlate& plate, Buffer& b) {
            // Continues on the run's first pixel: the bottom half again.
            const unsigned int half = b.Bytes() / 2;
            ExpectError([&] { plate.Write(static_cast<char*>(b.Data()) + half, half, -1); },
                        Tagged("Write", kOverflow));
        });
}

TEST_P(ClientScaling, FramesFollowIt) {
    Run(
        true, [](CStarPlate& plate, Buffer& b) { plate.Write3D(b.Data()); },
        [](CStarPlate& plate, Buffer& b) {
            ExpectError([&] { plate.Write3D(b.Data()); }, Tagged("Write3D", kOverflow));
            ExpectError([&] { plate.ReWrite3D(b.Data(), 0); }, Tagged("ReWrite3D", kOverflow));
        });
}

// A signed 16-bit file from elsewhere has no BZERO: 0 to 32767 are stored as they are, and
// the look-up of the missing keywords leaves nothing on CFITSIO's message stack.
TEST(ForeignScaling, SignedFileStoresWhatItHoldsAndRefusesTheRest) {
    TempDir dir;
    const std::string path = dir.File("signed.fits");
    test::WriteRawImage(path, SHORT_IMG, {kCols, kRows});
    const Scaling s{"Signed", 16, {}, 0, 32767, 32768};
    const std::vector<unsigned int> values = Spread(s);
    Buffer fit(16, values);
    std::vector<unsigned int> over(values.rbegin(), values.rend());
    over.back() = s.beyond;
    Buffer beyond(16, over);
    {
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        ffcmsg();
        plate.Write(fit.Data());
        char message[FLEN_ERRMSG] = {0};
        EXPECT_EQ(ffgmsg(message), 0) << message;
        ExpectError([&] { plate.Write(beyond.Data()); }, Tagged("Write", kOverflow));
    }
    EXPECT_EQ(Stored(path, kPixels), std::vector<long long>(values.begin(), values.end()));
}

INSTANTIATE_TEST_SUITE_P(Scalings, ClientScaling, testing::ValuesIn(kScalings),
                         [](const testing::TestParamInfo<Scaling>& param) {
                             return param.param.label;
                         });

} // namespace
} // namespace velum
