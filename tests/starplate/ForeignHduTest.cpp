// SPDX-License-Identifier: MIT
// HDUs that other programs write and that a name selects: tables, tile-compressed images, and an
// extension cut short, each checked against plain CFITSIO's own reading of the same file.
#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/TempDir.h"

#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace velum {
namespace {

using test::FileBytes;
using test::FitsProbe;
using test::Tagged;
using test::TempDir;
using testing::StartsWith;
using testing::ThrowsMessage;

// Builds files with raw CFITSIO calls, opens them through CStarPlate under names that select an
// HDU, and compares the pixels or error texts with what CFITSIO itself gives through FitsProbe.
// The writers pass one status through a chain of CFITSIO calls, which do nothing once it is
// nonzero, so a single Check at the end reports the first failure as an exception. The tests keep
// a copy of the file's bytes before a call that must be refused and compare it afterwards. Because
// a plate or probe holds the file open, inner scopes decide when it is closed before the next
// reader comes.
void Check(int status) {
    if (status != 0) {
        throw std::runtime_error("CFITSIO: " + FitsProbe::StatusText(status));
    }
}

// An empty primary HDU and a table of rows integers after it.
void WriteTable(const std::string& path, int tableType, long rows) {
    fitsfile* pFits = nullptr;
    int status = 0;
    // The leading "!" tells CFITSIO to replace a file that already has this name; without it the
    // creation would fail.
    ffinit(&pFits, ("!" + path).c_str(), &status);
    // A table can only be an extension, so the empty primary HDU comes first and the name suffix
    // [1] then means the table.
    ffcrim(pFits, USHORT_IMG, 0, nullptr, &status);
    char* ttype[] = {const_cast<char*>("N")};
    // The two table kinds spell their column formats differently: 1J is one 32-bit integer in a
    // binary table, I8 an integer eight characters wide in an ASCII one.
    char* tform[] = {const_cast<char*>(tableType == BINARY_TBL ? "1J" : "I8")};
    ffcrtb(pFits, tableType, rows, 1, ttype, tform, nullptr, "T", &status);
    std::vector<int> values(static_cast<std::size_t>(rows));
    for (long i = 0; i < rows; ++i) {
        // Row i, counted from 0, holds 7 * i, so the last of 50 rows holds 343 and a shifted row
        // shows up as a wrong value.
        values[static_cast<std::size_t>(i)] = static_cast<int>(i * 7);
    }
    ffpcl(pFits, TINT, 1, 1, 1, rows, values.data(), &status);
    ffclos(pFits, &status);
    Check(status);
}

// CFITSIO's status for the geometry of the HDU that the name selects.
int GeometryStatus(const std::string& name) {
    // The status is returned rather than thrown, because for a table the failure is the answer
    // that the test needs.
    FitsProbe probe(name);
    int bitpix = 0;
    int naxis = 0;
    long naxes[3] = {0, 0, 0};
    int status = 0;
    ffgipr(probe.Handle(), 3, &bitpix, &naxis, naxes, &status);
    return status;
}

// The label becomes part of the test's name, so it must be unique and made of characters that
// GoogleTest accepts there.
struct TableCase {
    const char* label;
    int tableType;
};

class TableHdu : public testing::TestWithParam<TableCase> {};

TEST_P(TableHdu, OpensAndEachQueryReportsCfitsiosStatus) {
    TempDir dir;
    const std::string path = dir.File("t.fits");
    WriteTable(path, GetParam().tableType, 50);
    const std::string name = path + "[1]";
    const int status = GeometryStatus(name);
    ASSERT_NE(status, 0);
    // The expected text is built from the status CFITSIO has just given, so the test does not
    // depend on the library's wording.
    const std::string expected = Tagged("GetParameters", FitsProbe::StatusText(status));
    const std::string before = FileBytes(path);

    for (int mode : {CStarPlate::READMODE, CStarPlate::READWRITEMODE}) {
        SCOPED_TRACE(mode);
        // Opening must succeed in both modes; it is the queries below that fail.
        CStarPlate plate(name.c_str(), mode);
        long naxes[3] = {0, 0, 0};
        int naxis = 0;
        int bitpix = 0;
        // The calls are wrapped in lambdas so that each one throws inside the check that expects
        // it. All of them, the copy constructor included, must report the failure under the name
        // GetParameters.
        const std::vector<std::function<void()>> queries = {
            [&] { plate.GetParameters(naxes, &naxis, &bitpix); },
            [&] { plate.GetParameters(nullptr); },
            [&] { plate.GetRows(); },
            [&] { plate.GetCols(); },
            [&] { plate.GetNumberOfFrames(); },
            [&] { plate.GetNAxis(); },
            [&] { plate.GetBpp(); },
            [&] { CStarPlate copy(plate, dir.File("copy.fits").c_str()); },
        };
        for (const auto& query : queries) {
            test::ExpectError(query, expected);
        }
        // The refused copy must not leave its destination behind.
        EXPECT_FALSE(std::filesystem::exists(dir.File("copy.fits")));

        // The pixel calls fail under their own names, and write nothing.
        std::vector<unsigned short> pixels(16, 3);
        const std::vector<std::pair<const char*, std::function<void()>>> pixelCalls = {
            {"Read", [&] { plate.Read(); }},
            {"ReadSubImage", [&] { plate.ReadSubImage(0, 0, 1, 1); }},
            {"Read3D", [&] { plate.Read3D(0); }},
            {"Write", [&] { plate.Write(pixels.data()); }},
            {"WriteSubImage", [&] { plate.WriteSubImage(0, 0, 1, 1, pixels.data()); }},
            {"Write3D", [&] { plate.Write3D(pixels.data()); }},
        };
        for (const auto& [method, call] : pixelCalls) {
            // Just the start of the message is compared, up to the method's name, so the reason
            // after it may differ between calls and modes.
            EXPECT_THAT(call, ThrowsMessage<std::runtime_error>(
                                  StartsWith("( CStarPlate::" + std::string(method) + "() ): ")))
                << method;
        }
    }
    // Both plates are destroyed by now, so a change made while closing would show here too.
    EXPECT_EQ(FileBytes(path), before);

    // The table's header takes keywords, and its rows stay where a reader finds them.
    {
        // The scope closes the plate before the probe opens the file, so the probe sees what was
        // really written.
        CStarPlate plate(name.c_str(), CStarPlate::READWRITEMODE);
        int value = 42;
        plate.WriteKeyword("OBSERVER", "night", CStarPlate::FITS_STRING_KEY, "who");
        plate.WriteKeyword("RUN", &value, CStarPlate::FITS_INTEGER_KEY, "run");
    }
    FitsProbe probe(name);
    EXPECT_EQ(probe.KeywordLong("RUN"), 42);
    std::vector<int> rows(50);
    int readStatus = 0;
    // Reads column 1 from row 1 on, as CFITSIO counts both from 1; the null pointer means that no
    // value is replaced as undefined.
    ffgcv(probe.Handle(), TINT, 1, 1, 1, 50, nullptr, rows.data(), nullptr, &readStatus);
    ASSERT_EQ(readStatus, 0);
    EXPECT_EQ(rows[49], 49 * 7);
    EXPECT_FITS_VALID(path);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TableHdu,
                         testing::Values(TableCase{"binary", BINARY_TBL},
                                         TableCase{"ascii", ASCII_TBL}),
                         [](const testing::TestParamInfo<TableCase>& param) {
                             return param.param.label;
                         });

// A smooth image near the top of the pixel range, which the tiles compress to a fraction of its
// pixels.
template <typename T> std::vector<T> SmoothPixels(long cols, long rows) {
    std::vector<T> pixels(static_cast<std::size_t>(cols * rows));
    for (long r = 0; r < rows; ++r) {
        for (long c = 0; c < cols; ++c) {
            // The complement cast back to T gives its largest value, 65535 for 16 bits, and the
            // offset is taken from that. Row 1, column 2 holds 65535 - 5 = 65530. In a 300 x 200
            // image the offset reaches 199 * 3 + 299 = 896, so the remainder never wraps and the
            // slope has no jump.
            pixels[static_cast<std::size_t>(r * cols + c)] =
                static_cast<T>(static_cast<T>(~T{0}) - static_cast<T>((r * 3 + c) % 2000));
        }
    }
    return pixels;
}

template <typename T>
void WriteCompressed(const std::string& path, int compression, long cols, long rows) {
    std::vector<T> pixels = SmoothPixels<T>(cols, rows);
    fitsfile* pFits = nullptr;
    int status = 0;
    // CFITSIO lists the fastest axis first, so columns come before rows, matching the r * cols + c
    // layout of the pixels.
    long axes[2] = {cols, rows};
    ffinit(&pFits, ("!" + path).c_str(), &status);
    // A compressed image is stored as a binary table, which cannot be the primary HDU. The empty
    // primary is created before a compression type is set.
    ffcrim(pFits, USHORT_IMG, 0, nullptr, &status);
    // The type applies to images created after this call, so it must precede the next ffcrim.
    fits_set_compression_type(pFits, compression, &status);
    ffcrim(pFits, sizeof(T) == 2 ? USHORT_IMG : ULONG_IMG, 2, axes, &status);
    ffppr(pFits, FitsProbe::DataType<T>(), 1, cols * rows, pixels.data(), &status);
    ffclos(pFits, &status);
    Check(status);
}

// What plain CFITSIO reads of the image: its status and its pixels.
template <typename T> std::pair<int, std::vector<T>> RawRead(const std::string& name) {
    FitsProbe probe(name);
    int bitpix = 0;
    int naxis = 0;
    long naxes[2] = {0, 0};
    int status = 0;
    ffgipr(probe.Handle(), 2, &bitpix, &naxis, naxes, &status);
    std::vector<T> pixels(static_cast<std::size_t>(naxes[0] * naxes[1]));
    // If the geometry query failed, this call does nothing and the first status goes back to the
    // caller.
    ffgpv(probe.Handle(), FitsProbe::DataType<T>(), 1, naxes[0] * naxes[1], nullptr, pixels.data(),
          nullptr, &status);
    return {status, pixels};
}

template <typename T> void ExpectReadsAsCfitsio(const std::string& name) {
    const auto [status, expected] = RawRead<T>(name);
    ASSERT_EQ(status, 0) << FitsProbe::StatusText(status);
    CStarPlate plate(name.c_str(), CStarPlate::READMODE);
    const long cols = plate.GetCols();
    const long rows = plate.GetRows();
    ASSERT_EQ(static_cast<std::size_t>(cols * rows), expected.size());
    const auto* pPixels = static_cast<const T*>(plate.Read());
    // The comparison takes its own copy of the pixels before ReadSubImage is called, so it does
    // not matter whether that call reuses the buffer.
    EXPECT_EQ(std::vector<T>(pPixels, pPixels + expected.size()), expected);
    // A rectangle in the middle, rows 2 to 9 and columns 3 to 12.
    const auto* pPart = static_cast<const T*>(plate.ReadSubImage(2, 3, 9, 12));
    for (long r = 2; r <= 9; ++r) {
        for (long c = 3; c <= 12; ++c) {
            // Both corners are inclusive, so the part is 12 - 3 + 1 = 10 columns wide. Row 4,
            // column 5 is pPart[22], and in an image of 300 columns it is expected[1205].
            ASSERT_EQ(pPart[(r - 2) * 10 + (c - 3)],
                      expected[static_cast<std::size_t>(r * cols + c)])
                << r << "," << c;
        }
    }
}

struct CompressedCase {
    const char* label;
    int compression;
    int imageType;
};

class TileCompressed : public testing::TestWithParam<CompressedCase> {};

template <typename T> void ExpectCompressedReads(int compression) {
    TempDir dir;
    const std::string path = dir.File("packed.fits");
    // Uncompressed, these pixels would take 120,000 bytes at 16 bits and 240,000 at 32, the limits
    // for the size check below.
    WriteCompressed<T>(path, compression, 300, 200);
    // Smaller than the pixels it holds, so no measure of the pixels fits the file.
    ASSERT_LT(std::filesystem::file_size(path), 300U * 200U * sizeof(T));
    ExpectReadsAsCfitsio<T>(path + "[1]");
}

TEST_P(TileCompressed, ReadsAsCfitsioReadsIt) {
    const CompressedCase& c = GetParam();
    // The pixel type is a template argument and must be fixed at compile time, so the run-time
    // image type is turned into one here. Anything but USHORT_IMG is treated as 32-bit.
    if (c.imageType == USHORT_IMG) {
        ExpectCompressedReads<unsigned short>(c.compression);
    } else {
        ExpectCompressedReads<unsigned int>(c.compression);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TileCompressed,
                         testing::Values(CompressedCase{"rice16", RICE_1, USHORT_IMG},
                                         CompressedCase{"rice32", RICE_1, ULONG_IMG},
                                         CompressedCase{"hcompress16", HCOMPRESS_1, USHORT_IMG},
                                         CompressedCase{"gzip16", GZIP_1, USHORT_IMG}),
                         [](const testing::TestParamInfo<CompressedCase>& param) {
                             return param.param.label;
                         });

TEST(TileCompressed, ReadsAnotherProgramsFile) {
    const std::string path = "/usr/lib/python3/dist-packages/astropy/io/fits/tests/data/comp.fits";
    if (!std::filesystem::exists(path)) {
        GTEST_SKIP() << path << " is not installed";
    }
    ExpectReadsAsCfitsio<unsigned short>(path + "[1]");
}

TEST(TileCompressed, CutHeapIsRefusedAndKeepsItsBytes) {
    TempDir dir;
    const std::string path = dir.File("packed.fits");
    WriteCompressed<unsigned short>(path, RICE_1, 300, 200);
    // FITS files are made of 2880-byte blocks. Dropping the last one keeps the length a whole
    // number of blocks but loses the end of the heap, where the compressed tiles lie.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 2880);
    const std::string before = FileBytes(path);
    const std::string name = path + "[1]";
    test::ExpectError([&] { CStarPlate plate(name.c_str(), CStarPlate::READWRITEMODE); },
                      Tagged("CStarPlate", FitsProbe::StatusText(END_OF_FILE)));
    // Opening read-only succeeds on the same file; the failure comes when the pixels are asked
    // for, and under the name Read.
    CStarPlate plate(name.c_str(), CStarPlate::READMODE);
    test::ExpectError([&] { plate.Read(); }, Tagged("Read", FitsProbe::StatusText(END_OF_FILE)));
    EXPECT_EQ(FileBytes(path), before);
}

// An empty primary HDU and a 100 x 100 image extension named SCI, version 2: 2880 bytes of each
// header and 20,000 of pixels, 25,920 bytes with the fill.
void WriteExtension(const std::string& path) {
    fitsfile* pFits = nullptr;
    int status = 0;
    long axes[2] = {100, 100};
    std::vector<unsigned short> pixels(100 * 100, 9);
    ffinit(&pFits, ("!" + path).c_str(), &status);
    ffcrim(pFits, USHORT_IMG, 0, nullptr, &status);
    ffcrim(pFits, USHORT_IMG, 2, axes, &status);
    // EXTNAME and EXTVER are what names such as [SCI] and [sci,2] are matched against.
    ffpkys(pFits, "EXTNAME", "SCI", nullptr, &status);
    ffpkyj(pFits, "EXTVER", 2, nullptr, &status);
    ffppr(pFits, TUSHORT, 1, 100 * 100, pixels.data(), &status);
    ffclos(pFits, &status);
    Check(status);
}

class CutExtension : public testing::TestWithParam<const char*> {};

TEST_P(CutExtension, IsRefusedUnderEveryNameAndKeepsEveryByte) {
    TempDir dir;
    const std::string path = dir.File("x.fits");
    WriteExtension(path);
    ASSERT_EQ(std::filesystem::file_size(path), 25920U);
    // Seven blocks remain. The two headers take 5760 bytes, leaving 14,400 of the 20,000 pixel
    // bytes, or 7200 of the 10,000 pixels.
    std::filesystem::resize_file(path, 20160);
    const std::string before = FileBytes(path);
    std::string name = GetParam();
    name.replace(name.find("x.fits"), 6, path);
    {
        // The name reaches the extension.
        FitsProbe probe(name);
        int hdu = 0;
        // CFITSIO numbers HDUs from 1 here, while the names count from 0, so extension 1 is HDU 2.
        EXPECT_EQ(ffghdn(probe.Handle(), &hdu), 2);
    }
    test::ExpectError([&] { CStarPlate plate(name.c_str(), CStarPlate::READWRITEMODE); },
                      Tagged("CStarPlate", FitsProbe::StatusText(END_OF_FILE)));
    EXPECT_EQ(FileBytes(path), before);
    // Read-only, it opens, and its reads refuse the pixels it does not hold.
    CStarPlate plate(name.c_str(), CStarPlate::READMODE);
    test::ExpectError([&] { plate.Read(); }, Tagged("Read", FitsProbe::StatusText(END_OF_FILE)));
}

// Each name in CFITSIO's syntax for the extension; "x.fits" stands for the file's path.
INSTANTIATE_TEST_SUITE_P(Names, CutExtension,
                         testing::Values("x.fits[1]", "x.fits+1", "x.fits[SCI]", "x.fits[sci,2]",
                                         "x.fits[SCI,2,IMAGE]", "x.fits[ SCI ]",
                                         "file://x.fits[1]"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             // The index is used because the names hold brackets and slashes,
                             // which GoogleTest does not accept in a test name.
                             return "n" + std::to_string(param.index);
                         });

TEST(CutExtension, OnlyTheFillMissingOpensAndTheNameOfTheWholePrimaryToo) {
    TempDir dir;
    const std::string path = dir.File("x.fits");
    WriteExtension(path);
    // The pixels are all there: only the fill after them is missing.
    std::filesystem::resize_file(path, 2 * 2880 + 20000);
    // The temporary is destroyed at the end of the statement, so the file is closed before it is
    // verified.
    EXPECT_NO_THROW(CStarPlate((path + "[1]").c_str(), CStarPlate::READWRITEMODE));
    EXPECT_FITS_VALID(path);

    // The primary HDU is whole; the extension after it, cut, is not the one opened.
    WriteExtension(path);
    std::filesystem::resize_file(path, 20160);
    const std::string before = FileBytes(path);
    EXPECT_NO_THROW(CStarPlate(path.c_str(), CStarPlate::READWRITEMODE));
    EXPECT_EQ(FileBytes(path), before);
}

} // namespace
} // namespace velum
