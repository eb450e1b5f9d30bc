// SPDX-License-Identifier: MIT
// Header room kept free by the creating constructor: keywords written after the pixels.
#include "support/FitsProbe.h"
#include "support/TempDir.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace {

using velum::CStarPlate;
using velum::test::FileBytes;
using velum::test::FitsProbe;
using velum::test::TempDir;

// Writes images and cubes through CStarPlate, adds keywords after the pixels, and checks whether
// the data unit stays put while they fit and moves once they don't. Build does the writing and
// leaves two facts in the fixture: the data offset right after the pixels and the header just
// before the close. The tests compare these with the raw bytes on disk, with FitsProbe's reading
// and with the file reopened. Build has to return, which ends the life of its CStarPlate, before a
// test reads the path.
constexpr std::size_t kRecord = 80;
constexpr std::size_t kBlock = 2880;

// The header as it lies in the file: every record before END, blank ones included, and the
// offset of the data unit.
struct RawHeader {
    std::vector<std::string> records;
    std::size_t dataStart = 0;
};

RawHeader ReadRawHeader(const std::string& path) {
    const std::string bytes = FileBytes(path);
    RawHeader header;
    // A tail shorter than one record is not looked at, so substr yields a full 80 characters each
    // time.
    for (std::size_t at = 0; at + kRecord <= bytes.size(); at += kRecord) {
        std::string record = bytes.substr(at, kRecord);
        // All eight characters are compared, so a keyword such as ENDTIME does not stop the walk.
        if (record.compare(0, 8, "END     ") == 0) {
            // The data unit starts at the first block boundary after the END record: END at byte
            // 2800 gives (0 + 1) * 2880 = 2880, END at byte 2880 gives 5760.
            header.dataStart = (at / kBlock + 1) * kBlock;
            return header;
        }
        header.records.push_back(record);
    }
    // This failure is not fatal: the caller goes on with dataStart 0 and whatever records were
    // collected.
    ADD_FAILURE() << "no END record in " << path;
    return header;
}

std::string Trimmed(std::string record) {
    // For an all-blank record find_last_not_of returns npos, and npos + 1 wraps to 0, so
    // everything is erased and the result is empty.
    record.erase(record.find_last_not_of(' ') + 1);
    return record;
}

// Where CFITSIO has put the data unit of the open file; the bytes on disk may lag behind.
std::size_t DataStart(CStarPlate& file) {
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    int status = 0;
    EXPECT_EQ(ffghadll(file.GetBaseFile(), &headStart, &dataStart, &dataEnd, &status), 0);
    return static_cast<std::size_t>(dataStart);
}

std::vector<std::string> HeaderOf(CStarPlate& file) {
    int count = -1;
    char** records = file.GetHeader(&count);
    // Copied into strings because the array belongs to the object and is released by its next
    // GetHeader.
    return std::vector<std::string>(records, records + count);
}

// With at most 300 keywords the longest name is AFTER299, exactly the eight characters of a plain
// FITS keyword.
std::string Key(int k) {
    return "AFTER" + std::to_string(k);
}

struct Shape {
    const char* name;
    int bpp;
    bool cube;
    int frames;
};

void PrintTo(const Shape& shape, std::ostream* os) {
    *os << shape.name;
}

class HeaderReserve : public testing::TestWithParam<Shape> {
protected:
    static constexpr int kRows = 48;
    static constexpr int kCols = 37;

    // Makes the file, writes every pixel, then that many keywords; returns the pixels.
    std::vector<unsigned int> Build(const std::string& path, int keywords) {
        const Shape& shape = GetParam();
        const long frame = static_cast<long>(kRows) * kCols;
        std::vector<unsigned int> pixels(static_cast<std::size_t>(frame * shape.frames));
        for (std::size_t k = 0; k < pixels.size(); ++k) {
            // The product scatters the values, so neighbouring pixels differ and shifted data
            // would show. For 16-bit files the upper half is kept to fit an unsigned short: k = 1
            // gives 2654435761 >> 16 = 40503.
            pixels[k] = static_cast<unsigned int>(k * 2654435761u) >> (shape.bpp == 16 ? 16 : 0);
        }
        CStarPlate file(path.c_str(), kRows, kCols, shape.bpp, shape.cube);
        std::vector<unsigned short> pixels16(pixels.begin(), pixels.end());
        for (int f = 0; f < shape.frames; ++f) {
            void* data = shape.bpp == 16 ? static_cast<void*>(pixels16.data() + f * frame)
                                         : static_cast<void*>(pixels.data() + f * frame);
            if (shape.cube) {
                file.Write3D(data);
            } else {
                file.Write(data);
            }
        }
        // Has to be taken between the last pixel and the first keyword, since the tests measure
        // any later move against it.
        m_dataStartAfterPixels = DataStart(file);
        for (int k = 0; k < keywords; ++k) {
            double value = k * 0.25;
            file.WriteKeyword(Key(k).c_str(), &value, CStarPlate::FITS_DOUBLE_KEY, "late");
        }
        m_headerBeforeClose = HeaderOf(file);
        return pixels;
    }

    void ExpectPixelsIntact(const std::string& path, const std::vector<unsigned int>& pixels) {
        FitsProbe probe(path);
        EXPECT_EQ(probe.Axes()[2], GetParam().cube ? GetParam().frames : 0);
        EXPECT_EQ(probe.Pixels<unsigned int>(1, static_cast<long>(pixels.size())), pixels);
    }

    TempDir m_dir;
    std::size_t m_dataStartAfterPixels = 0;
    std::vector<std::string> m_headerBeforeClose;
};

TEST_P(HeaderReserve, KeywordsAfterThePixelsFitWithoutMovingTheData) {
    const std::string path = m_dir.File("late.fits");
    const auto pixels = Build(path, 100);

    const RawHeader raw = ReadRawHeader(path);
    EXPECT_EQ(raw.dataStart, m_dataStartAfterPixels);
    EXPECT_FITS_VALID(path);
    ExpectPixelsIntact(path, pixels);

    // The reserve is blank space after the last record: no reader sees a keyword in it.
    CStarPlate reopened(path.c_str(), CStarPlate::READMODE);
    const auto header = HeaderOf(reopened);
    EXPECT_EQ(header, m_headerBeforeClose);
    EXPECT_EQ(header, FitsProbe(path).Records());
    // With its blank records dropped, the raw header must equal what GetHeader hands out, in the
    // same order.
    std::vector<std::string> nonBlank;
    for (const auto& record : raw.records) {
        if (!Trimmed(record).empty()) {
            nonBlank.push_back(Trimmed(record));
        }
    }
    std::vector<std::string> trimmed;
    for (const auto& record : header) {
        EXPECT_FALSE(Trimmed(record).empty()) << "blank record handed out as a keyword";
        trimmed.push_back(Trimmed(record));
    }
    EXPECT_EQ(trimmed, nonBlank);
    ASSERT_GE(header.size(), 100u);
    for (int k = 0; k < 100; ++k) {
        // The added keywords must be the last 100 records in the order written: k = 0 is the 100th
        // from the end, k = 99 the last.
        const std::string& record = header[header.size() - 100 + static_cast<std::size_t>(k)];
        // Padding and cutting gives the eight-character name field: AFTER5 gains two blanks,
        // AFTER42 keeps just one of them.
        EXPECT_EQ(record.substr(0, 8), (Key(k) + "  ").substr(0, 8)) << record;
    }
}

TEST_P(HeaderReserve, HeaderLargerThanTheReserveStillWorks) {
    const std::string path = m_dir.File("overflow.fits");
    const auto pixels = Build(path, 300);

    // 300 records take 24000 bytes, more than eight blocks, so here the data unit must have moved.
    EXPECT_GT(ReadRawHeader(path).dataStart, m_dataStartAfterPixels);
    EXPECT_FITS_VALID(path);
    ExpectPixelsIntact(path, pixels);

    FitsProbe probe(path);
    const auto records = probe.Records();
    ASSERT_GE(records.size(), 300u);
    EXPECT_EQ(records, m_headerBeforeClose);
    for (int k = 0; k < 300; k += 37) {
        EXPECT_DOUBLE_EQ(probe.KeywordDouble(Key(k)), k * 0.25) << Key(k);
    }
    CStarPlate reopened(path.c_str(), CStarPlate::READMODE);
    EXPECT_EQ(HeaderOf(reopened), records);
}

INSTANTIATE_TEST_SUITE_P(Shapes, HeaderReserve,
                         testing::Values(Shape{"image16", CStarPlate::BPP16, false, 1},
                                         Shape{"image32", CStarPlate::BPP32, false, 1},
                                         Shape{"cube16", CStarPlate::BPP16, true, 5}),
                         [](const testing::TestParamInfo<Shape>& shape) {
                             return std::string(shape.param.name);
                         });

TEST(HeaderReserveFresh, NewFileHasRoomButOnlyTheRequiredRecords) {
    TempDir dir;
    const std::string path = dir.File("fresh.fits");
    const std::vector<std::string> required = {"SIMPLE", "BITPIX",  "NAXIS",   "NAXIS1", "NAXIS2",
                                               "EXTEND", "COMMENT", "COMMENT", "BZERO",  "BSCALE"};
    {
        CStarPlate file(path.c_str(), 8, 8, CStarPlate::BPP16);
        std::vector<std::string> keys;
        for (const auto& record : HeaderOf(file)) {
            keys.push_back(Trimmed(record.substr(0, 8)));
        }
        EXPECT_EQ(keys, required);
    }
    EXPECT_FITS_VALID(path);
    EXPECT_EQ(FitsProbe(path).Records().size(), required.size());
    // On disk the room is blank space, before and after END, for 100 more keywords.
    const RawHeader raw = ReadRawHeader(path);
    // Every 80-byte slot before the data counts except END. Ten required records plus 100 need 111
    // slots with END, 8880 bytes, so the data can start no earlier than byte 11520, after four
    // blocks.
    EXPECT_GE(raw.dataStart / kRecord - 1, required.size() + 100);
    // The raw records stop at END, so this loop checks the blank ones before it.
    for (std::size_t k = required.size(); k < raw.records.size(); ++k) {
        EXPECT_EQ(Trimmed(raw.records[k]), "") << "record " << k;
    }
}

// Names of the folder's entries other than the files the test made itself.
std::vector<std::string> Strays(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".velum-", 0) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

// A reader of this process holds the name open while the writer's header grows, several
// times: CFITSIO refuses a read-write open of a name it has open read-only, so the grown file
// must not depend on one.
TEST(HeaderGrowth, ReaderOfTheSameProcessLosesNoKeywordAndLeavesNoStray) {
    TempDir dir;
    const std::string path = dir.File("watched.fits");
    constexpr int kKeys = 350;
    std::vector<unsigned short> frame(6 * 5);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<unsigned short>(i * 7);
    }
    {
        CStarPlate writer(path.c_str(), 5, 6, CStarPlate::BPP16, true);
        writer.Write3D(frame.data());
        writer.Write3D(frame.data());
        CStarPlate reader(path.c_str(), CStarPlate::READMODE);
        for (int k = 0; k < kKeys; ++k) {
            int value = k;
            char key[16];
            std::snprintf(key, sizeof key, "K%05d", k);
            ASSERT_NO_THROW(writer.WriteKeyword(key, &value, CStarPlate::FITS_INTEGER_KEY, nullptr))
                << key;
            if (k % 90 == 0) {
                ASSERT_NO_THROW(writer.Write3D(frame.data())) << key;
            }
        }
        EXPECT_EQ(writer.GetFilename(), path);
        EXPECT_EQ(reader.GetFilename(), path);
#if !defined(_WIN32)
        // The one-writer rule follows the rebuilt file, also through a link to it.
        std::filesystem::create_symlink(path, dir.File("link.fits"));
        EXPECT_THROW(CStarPlate(dir.File("link.fits").c_str(), CStarPlate::READWRITEMODE),
                     std::runtime_error);
        std::filesystem::remove(dir.File("link.fits"));
#endif
        EXPECT_EQ(reader.GetNumberOfFrames(), 2);
        EXPECT_TRUE(Strays(dir).empty());
    }
    EXPECT_TRUE(Strays(dir).empty());
    const auto check = [&] {
        FitsProbe probe(path);
        for (int k = 0; k < kKeys; ++k) {
            char key[16];
            std::snprintf(key, sizeof key, "K%05d", k);
            EXPECT_EQ(probe.KeywordLong(key), k);
        }
        EXPECT_EQ(probe.Axes()[2], 6);
        for (long f = 0; f < 6; ++f) {
            EXPECT_EQ(probe.Pixels<unsigned short>(1 + f * 30, 30), frame) << "frame " << f;
        }
    };
    check();
    EXPECT_FITS_VALID(path);
    // The next open of the name finds nothing to take for a stray, and changes nothing.
    { CStarPlate again(path.c_str(), CStarPlate::READWRITEMODE); }
    check();
}

} // namespace
