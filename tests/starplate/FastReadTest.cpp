// SPDX-License-Identifier: MIT
// 16-bit reads: files with the unsigned offset and every other 16-bit file give the pixels
// that CFITSIO's own conversion gives, for whole images, rectangles and frames.
#include "support/FitsProbe.h"
#include "support/TempDir.h"

#include <array>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace {

using velum::CStarPlate;
using velum::test::FitsProbe;
using velum::test::TempDir;

// How a 16-bit file stores its pixels.
struct Storage {
    const char* name;
    bool unsignedImage; // made as CFITSIO's unsigned type: BZERO 32768, BSCALE 1
    const char* zero;   // otherwise the BZERO and BSCALE records, null for none
    const char* scale;
    int lowest; // range of the stored signed values
    int highest;
};

void PrintTo(const Storage& storage, std::ostream* os) {
    *os << storage.name;
}

const Storage kStorages[] = {
    {"unsigned_offset", true, nullptr, nullptr, -32768, 32767},
    {"signed_no_bzero", false, nullptr, nullptr, 0, 32767},
    {"offset_one_less", false, "32767", "1", -32767, 32767},
    {"offset_scaled_2", false, "32768", "2", -16384, 16383},
    {"offset_scale_near_1", false, "32768", "1.0001", -32000, 32000},
    {"offset_as_float", false, "3.2768E4", "1.0E0", -32768, 32767},
};

void Check(int status) {
    if (status != 0) {
        throw std::runtime_error("raw CFITSIO: " + FitsProbe::StatusText(status));
    }
}

// Writes a 16-bit file with plain CFITSIO; stored values run through the whole signed range
// of the storage in a scattered order, so that every value and every lane is met.
void MakeFile(const std::string& path, const Storage& storage, std::vector<long> axes) {
    long count = 1;
    for (long a : axes) {
        count *= a;
    }
    const long span = static_cast<long>(storage.highest) - storage.lowest + 1;
    std::vector<short> stored(static_cast<std::size_t>(count));
    for (long k = 0; k < count; ++k) {
        stored[static_cast<std::size_t>(k)] =
            static_cast<short>(storage.lowest + (k * 40503LL + 7) % span);
    }
    fitsfile* pFits = nullptr;
    int status = 0;
    ffinit(&pFits, ("!" + path).c_str(), &status);
    ffcrim(pFits, storage.unsignedImage ? USHORT_IMG : SHORT_IMG, static_cast<int>(axes.size()),
           axes.data(), &status);
    if (storage.zero != nullptr) {
        ffprec(pFits, (std::string("BZERO   = ") + storage.zero).c_str(), &status);
        ffprec(pFits, (std::string("BSCALE  = ") + storage.scale).c_str(), &status);
        ffrdef(pFits, &status);
    }
    // The stored values go in as they are.
    ffpscl(pFits, 1.0, 0.0, &status);
    ffppr(pFits, TSHORT, 1, count, stored.data(), &status);
    ffclos(pFits, &status);
    Check(status);
}

// What CFITSIO's own conversion makes of the stored values.
std::vector<unsigned short> Expected(const std::string& path, long first, long count) {
    FitsProbe probe(path);
    std::vector<unsigned short> out(static_cast<std::size_t>(count));
    int status = 0;
    ffgpv(probe.Handle(), TUSHORT, first, count, nullptr, out.data(), nullptr, &status);
    Check(status);
    return out;
}

std::vector<unsigned short> ExpectedRect(const std::string& path, const std::array<int, 4>& r) {
    FitsProbe probe(path);
    long first[2] = {r[1] + 1L, r[0] + 1L};
    long last[2] = {r[3] + 1L, r[2] + 1L};
    long step[2] = {1, 1};
    std::vector<unsigned short> out(static_cast<std::size_t>(r[3] - r[1] + 1) *
                                    static_cast<std::size_t>(r[2] - r[0] + 1));
    int anynul = 0;
    int status = 0;
    ffgsv(probe.Handle(), TUSHORT, first, last, step, nullptr, out.data(), &anynul, &status);
    Check(status);
    return out;
}

std::vector<unsigned short> Copy(const void* pixels, std::size_t count) {
    const auto* p = static_cast<const unsigned short*>(pixels);
    return std::vector<unsigned short>(p, p + count);
}

class FastRead : public testing::TestWithParam<Storage> {
protected:
    TempDir m_dir;
};

TEST_P(FastRead, WholeImagesOfOddAndEvenLengthsMatchCfitsio) {
    // Lengths around the vector widths, so that every tail length is met.
    const std::vector<std::array<long, 2>> shapes = {{1, 1},  {7, 1},  {8, 1},  {9, 1},
                                                     {31, 1}, {33, 1}, {5, 13}, {256, 256}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape[0]) + "x" + std::to_string(shape[1]));
        const std::string path = m_dir.File("image.fits");
        MakeFile(path, GetParam(), {shape[0], shape[1]});
        const long count = shape[0] * shape[1];
        CStarPlate file(path.c_str(), CStarPlate::READMODE);
        EXPECT_EQ(Copy(file.Read(), static_cast<std::size_t>(count)), Expected(path, 1, count));
    }
}

TEST_P(FastRead, RectanglesMatchCfitsio) {
    const std::string path = m_dir.File("rect.fits");
    constexpr int kCols = 61;
    constexpr int kRows = 40;
    MakeFile(path, GetParam(), {kCols, kRows});
    // llrow, llcol, urrow, urcol
    const std::vector<std::array<int, 4>> rects = {
        {0, 0, kRows - 1, kCols - 1}, {3, 5, 3, 5},  {1, 2, 38, 58},
        {0, 17, kRows - 1, 17},       {7, 0, 9, 40}, {39, 60, 39, 60}};
    CStarPlate file(path.c_str(), CStarPlate::READMODE);
    for (const auto& r : rects) {
        SCOPED_TRACE(testing::PrintToString(r));
        const std::size_t count =
            static_cast<std::size_t>(r[3] - r[1] + 1) * static_cast<std::size_t>(r[2] - r[0] + 1);
        EXPECT_EQ(Copy(file.ReadSubImage(r[0], r[1], r[2], r[3]), count), ExpectedRect(path, r));
    }
}

TEST_P(FastRead, FramesMatchCfitsio) {
    const std::string path = m_dir.File("cube.fits");
    constexpr long kCols = 37;
    constexpr long kRows = 29;
    constexpr long kFrames = 3;
    MakeFile(path, GetParam(), {kCols, kRows, kFrames});
    CStarPlate file(path.c_str(), CStarPlate::READMODE);
    const long frame = kCols * kRows;
    for (int f = static_cast<int>(kFrames) - 1; f >= 0; --f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(Copy(file.Read3D(f), static_cast<std::size_t>(frame)),
                  Expected(path, f * frame + 1, frame));
    }
}

INSTANTIATE_TEST_SUITE_P(Storages, FastRead, testing::ValuesIn(kStorages),
                         [](const testing::TestParamInfo<Storage>& storage) {
                             return std::string(storage.param.name);
                         });

class FastReadFile : public testing::Test {
protected:
    TempDir m_dir;
};

TEST_F(FastReadFile, NegativeSignedValuesFailAsInCfitsio) {
    const std::string path = m_dir.File("negative.fits");
    MakeFile(path, {"signed", false, nullptr, nullptr, -5, 5}, {4, 4});
    EXPECT_THROW(Expected(path, 1, 16), std::runtime_error);
    CStarPlate file(path.c_str(), CStarPlate::READMODE);
    try {
        file.Read();
        ADD_FAILURE() << "Read returned pixels that CFITSIO refuses";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "( CStarPlate::Read() ): " + FitsProbe::StatusText(NUM_OVERFLOW));
    }
}

// A read that fails half-way still hands the handle back with the file's scaling.
TEST_F(FastReadFile, FailedReadRestoresTheScaling) {
    const std::string path = m_dir.File("short.fits");
    const Storage offset = kStorages[0];
    MakeFile(path, offset, {100, 100});
    const std::vector<unsigned short> head = Expected(path, 1, 50);
    std::filesystem::resize_file(path, 2 * 2880);

    CStarPlate file(path.c_str(), CStarPlate::READMODE);
    EXPECT_THROW(file.Read(), std::runtime_error);
    std::vector<unsigned short> got(head.size());
    int status = 0;
    ffgpv(file.GetBaseFile(), TUSHORT, 1, static_cast<long>(got.size()), nullptr, got.data(),
          nullptr, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, head);
}

// What earlier reads proved of the file covers no bytes that are gone since: a frame cut from
// under a reader is refused, and a frame still whole reads as before.
TEST_F(FastReadFile, FramesCutUnderAReaderAreRefused) {
    const std::string path = m_dir.File("cut.fits");
    constexpr long kSide = 64;
    constexpr long kFrame = kSide * kSide;
    MakeFile(path, kStorages[0], {kSide, kSide, 4});
    const std::vector<unsigned short> first = Expected(path, 1, kFrame);
    CStarPlate file(path.c_str(), CStarPlate::READMODE);
    EXPECT_EQ(Copy(file.Read3D(3), kFrame), Expected(path, 3 * kFrame + 1, kFrame));
    EXPECT_EQ(Copy(file.Read3D(0), kFrame), first);
    // The header's record and the first frame are left.
    std::filesystem::resize_file(path, 4 * 2880);
    EXPECT_THROW(file.Read3D(3), std::runtime_error);
    EXPECT_EQ(Copy(file.Read3D(0), kFrame), first);
}

// Writes after reads store through the file's own scaling, so the values come back.
TEST_F(FastReadFile, WritesAfterReadsStoreTheCallersValues) {
    for (const Storage& storage : {kStorages[0], kStorages[5]}) {
        SCOPED_TRACE(storage.name);
        const std::string path = m_dir.File("rw.fits");
        constexpr long kCols = 19;
        constexpr long kRows = 11;
        MakeFile(path, storage, {kCols, kRows});
        std::vector<unsigned short> expected = Expected(path, 1, kCols * kRows);
        const std::vector<unsigned short> patch = {0, 1, 32767, 32768, 65535, 32769};
        {
            CStarPlate file(path.c_str(), CStarPlate::READWRITEMODE);
            file.Read();
            file.ReadSubImage(1, 1, 2, 3);
            file.WriteSubImage(4, 6, 5, 8, const_cast<unsigned short*>(patch.data()));
        }
        for (std::size_t i = 0; i < patch.size(); ++i) {
            expected[(4 + i / 3) * kCols + 6 + i % 3] = patch[i];
        }
        EXPECT_EQ(Expected(path, 1, kCols * kRows), expected);
    }
}

// Looking up BZERO and BSCALE on a file without them leaves nothing on CFITSIO's stack.
TEST_F(FastReadFile, MissingKeywordsLeaveNoMessages) {
    const std::string path = m_dir.File("plain.fits");
    MakeFile(path, kStorages[1], {6, 6});
    CStarPlate file(path.c_str(), CStarPlate::READMODE);
    ffcmsg();
    file.Read();
    char message[FLEN_ERRMSG] = {0};
    EXPECT_EQ(ffgmsg(message), 0) << message;
}

} // namespace
