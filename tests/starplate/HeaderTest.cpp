// SPDX-License-Identifier: MIT
// Header records and keywords: reading the header, writing and updating keywords, refusals,
// ownership of the record buffers, checked with plain CFITSIO.
#include "support/ArrayLog.h"
#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/LoseFile.h"
#include "support/TempDir.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <regex>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace {

using testing::StartsWith;
using velum::CStarPlate;
using velum::test::ArrayLog;
using velum::test::ExpectError;
using velum::test::FileBytes;
using velum::test::FitsProbe;
using velum::test::Tagged;
using velum::test::TempDir;

// Record buffers are the 100-byte allocations in the log.
std::size_t Records(const ArrayLog& log) {
    return static_cast<std::size_t>(
        std::count_if(log.Live().begin(), log.Live().end(),
                      [](const auto& entry) { return entry.second == 100; }));
}

// The copies outlive the array, which goes with the next GetHeader or with the plate. The pointer
// must not be null and the count not negative.
std::vector<std::string> Copy(char** records, int count) {
    return std::vector<std::string>(records, records + count);
}

// The record of a keyword, found by its padded name; empty when there is none.
std::string RecordOf(const std::vector<std::string>& records, std::string key) {
    // Padding makes the match exact: EXP becomes a field of eight characters and does not match
    // EXPTIME. A longer name is cut to eight.
    key.resize(8, ' ');
    for (const std::string& record : records) {
        if (record.compare(0, 8, key) == 0) {
            return record;
        }
    }
    return std::string();
}

const std::string kNoFile = "Invalid FITS handle, no file open";

std::unique_ptr<CStarPlate> WithoutFile(const TempDir& dir) {
    const std::string path = dir.File("gone.fit");
    auto plate = std::make_unique<CStarPlate>(path.c_str(), 2, 3, CStarPlate::BPP16);
    velum::test::LeaveWithoutFile(*plate, path);
    return plate;
}

struct FreshCase {
    int bpp;
    bool cube;
    // Beginnings of records, name and value together. The first eight characters of each also
    // serve as the name to look up, so an entry must hold the full padded name.
    std::vector<std::string> mustStart;
};

// GoogleTest finds this overload by the type of its argument and prints the text in place of the
// raw bytes of the case.
void PrintTo(const FreshCase& c, std::ostream* os) {
    *os << c.bpp << (c.cube ? "-bit cube" : "-bit image");
}

class FreshHeader : public testing::TestWithParam<FreshCase> {
protected:
    TempDir dir;
};

TEST_P(FreshHeader, HoldsTheRecordsOfTheNewImage) {
    const FreshCase& c = GetParam();
    const std::string path = dir.File("image.fit");
    std::vector<std::string> records;
    {
        // Rows come before columns: 3 rows and 5 columns must appear as NAXIS1 = 5 and NAXIS2 = 3.
        CStarPlate plate(path.c_str(), 3, 5, c.bpp, c.cube);
        int count = -1;
        char** header = plate.GetHeader(&count);
        ASSERT_NE(header, nullptr);
        ASSERT_GT(count, 0);
        // Copied inside the block, because the array is freed when the plate goes, while the
        // checks below run after the close.
        records = Copy(header, count);
    }
    EXPECT_THAT(records.front(), StartsWith("SIMPLE  =                    T"));
    for (const std::string& start : c.mustStart) {
        EXPECT_THAT(RecordOf(records, start.substr(0, 8)), StartsWith(start));
    }
    // GetHeader hands out the records before END, not END itself.
    EXPECT_EQ(RecordOf(records, "END"), "");
    // Closing must change nothing: the records on disk are the ones the open plate handed out.
    EXPECT_EQ(FitsProbe(path).Records(), records);
}

// The 32-bit case shows that a new cube declares NAXIS3 = 1 before a frame has been written.
INSTANTIATE_TEST_SUITE_P(
    Cases, FreshHeader,
    testing::Values(FreshCase{16,
                              false,
                              {"BITPIX  =                   16", "NAXIS   =                    2",
                               "NAXIS1  =                    5", "NAXIS2  =                    3"}},
                    FreshCase{32,
                              true,
                              {"BITPIX  =                   32", "NAXIS   =                    3",
                               "NAXIS1  =                    5", "NAXIS2  =                    3",
                               "NAXIS3  =                    1"}}));

TEST(HeaderOwnership, ArrayAndRecordsGoWithTheNextCallAndTheObject) {
    VELUM_SKIP_WITHOUT_ARRAY_LOG();
    TempDir dir;
    auto plate =
        std::make_unique<CStarPlate>(dir.File("image.fit").c_str(), 2, 3, CStarPlate::BPP16);
    // Created after the plate, so that the counts below can be exactly those of the header arrays.
    ArrayLog log;

    int first = 0;
    char** header = plate->GetHeader(&first);
    // One array of record pointers and one 100-byte buffer per record, all held by the object.
    EXPECT_EQ(log.Live().size(), static_cast<std::size_t>(first) + 1);
    EXPECT_EQ(Records(log), static_cast<std::size_t>(first));
    EXPECT_EQ(log.Live().count(header), 1U);
    // Each pointer must be an allocation of its own, not a slice of a shared block. The assertion
    // also guards at(), which throws for an address that is not in the log.
    for (int i = 0; i < first; ++i) {
        ASSERT_EQ(log.Live().count(header[i]), 1U);
        EXPECT_EQ(log.Live().at(header[i]), 100U);
    }

    char text[] = "words";
    // A comment record takes no name. It makes the header one record longer, so the second array
    // differs in size from the first and a leftover of the old one would upset the totals.
    plate->WriteKeyword(nullptr, text, CStarPlate::FITS_COMMENT_KEY, nullptr);
    int second = 0;
    header = plate->GetHeader(&second);
    EXPECT_EQ(second, first + 1);
    // Only the new array and its records are left.
    EXPECT_EQ(log.Live().size(), static_cast<std::size_t>(second) + 1);
    EXPECT_EQ(Records(log), static_cast<std::size_t>(second));
    EXPECT_EQ(log.Live().count(header), 1U);

    // Asking again without a change to the header replaces the array too. Destroying the plate
    // right after shows that the last array needs no further call to be freed.
    plate->GetHeader(&second);
    plate.reset();
    EXPECT_TRUE(log.Live().empty());
}

TEST(HeaderOwnership, FailedCallReleasesThePreviousArray) {
    VELUM_SKIP_WITHOUT_ARRAY_LOG();
    TempDir dir;
    const std::string path = dir.File("image.fit");
    auto plate = std::make_unique<CStarPlate>(path.c_str(), 2, 3, CStarPlate::BPP16);
    ArrayLog log;
    int count = 0;
    plate->GetHeader(&count);
    ASSERT_FALSE(log.Live().empty());

    ASSERT_NO_FATAL_FAILURE(velum::test::LeaveWithoutFile(*plate, path));
    // The header array outlives the lost file ...
    EXPECT_FALSE(log.Live().empty());
    int untouched = -7;
    ExpectError([&] { plate->GetHeader(&untouched); }, Tagged("GetHeader", kNoFile));
    // ... until the next GetHeader, which drops it before it fails.
    EXPECT_TRUE(log.Live().empty());
    EXPECT_EQ(untouched, -7);
}

TEST(HeaderOwnership, FailedRecordReadReleasesTheRecordsAlreadyRead) {
    VELUM_SKIP_WITHOUT_ARRAY_LOG();
    TempDir dir;
    const std::string path = dir.File("long.fit");
    // 1800 records of 80 bytes are 144000 bytes, 50 blocks of 2880. Cutting the file to 10 blocks
    // therefore removes most of the header.
    constexpr int kComments = 1800;
    {
        CStarPlate plate(path.c_str(), 2, 3, CStarPlate::BPP16);
        char text[] = "a line of a long header";
        for (int i = 0; i < kComments; ++i) {
            plate.WriteKeyword(nullptr, text, CStarPlate::FITS_COMMENT_KEY, nullptr);
        }
    }
    // The file must be opened at full length, since the open needs the whole header up to END; it
    // is cut only afterwards.
    auto plate = std::make_unique<CStarPlate>(path.c_str(), CStarPlate::READMODE);
    // CFITSIO keeps only the last blocks of a long header in memory; the first ones are read
    // from disk again, and once the file is cut short the read of a later record fails.
    std::filesystem::resize_file(path, 2880 * 10);

    // Starts after the open, so the counts cover what GetHeader allocates.
    ArrayLog log;
    int count = -7;
    ExpectError([&] { plate->GetHeader(&count); },
                Tagged("GetHeader", FitsProbe::StatusText(READ_ERROR)));
    EXPECT_EQ(count, -7);
    // Some records were read before the failure, not all of them.
    EXPECT_GT(Records(log), 36U);
    // A block holds 2880 / 80 = 36 records, so the lower bound means that more than one block was
    // read before the failure. The upper bound means that the call stopped short of the comments.
    EXPECT_LT(Records(log), static_cast<std::size_t>(kComments));
    // The partly filled array still belongs to the object, so destroying the plate must free each
    // record read before the failure.
    plate.reset();
    EXPECT_TRUE(log.Live().empty());
}

// The four value types, written and then updated in place.
struct ValueCase {
    const char* label;
    // Decides what the two value pointers must point to: characters for a string, an int for an
    // integer or a logical, a double for a double. The pointers carry no type, so a mismatch would
    // compile.
    int type;
    const char* key;
    void* first;
    void* second;
    std::string firstRecord;  // prefix
    std::string secondRecord; // prefix
    // Runs on the closed file and checks that the second value, the updated one, is what was
    // stored.
    std::function<void(const FitsProbe&)> onDisk;
};

void PrintTo(const ValueCase& c, std::ostream* os) {
    *os << c.label;
}

char g_name1[] = "Ann";
char g_name2[] = "Bob Smith";
int g_count1 = 42;
int g_count2 = -7;
double g_time1 = 1.5;
double g_time2 = 0.25;
int g_true = 1;
int g_false = 0;
int g_seven = 7;
long long g_serial1 = 9223372036854775807LL;
long long g_serial2 = -9223372036854775807LL - 1;

class Values : public testing::TestWithParam<ValueCase> {
protected:
    TempDir dir;
};

TEST_P(Values, WriteAppendsAndUpdateReplacesInPlace) {
    const ValueCase& c = GetParam();
    const std::string path = dir.File("keys.fit");
    {
        CStarPlate plate(path.c_str(), 2, 3, CStarPlate::BPP16);
        int before = 0;
        // Only the count matters here; it is the base for showing that the write adds exactly one
        // record.
        plate.GetHeader(&before);

        // The key is new at this point, so the write appends. The update below then finds it.
        plate.WriteKeyword(c.key, c.first, c.type, "the comment");
        int count = 0;
        char** header = plate.GetHeader(&count);
        EXPECT_EQ(count, before + 1);
        const std::string written = RecordOf(Copy(header, count), c.key);
        EXPECT_THAT(written, StartsWith(c.firstRecord));
        // In a FITS record a slash separates the value from the comment.
        EXPECT_NE(written.find("/ the comment"), std::string::npos) << written;

        // Goes to the same key with the other value and no comment.
        plate.UpdateKeyword(c.key, c.second, c.type, nullptr);
        // The array read before the update still shows the header as it was.
        EXPECT_EQ(RecordOf(Copy(header, count), c.key), written);
        int after = 0;
        header = plate.GetHeader(&after);
        // An update that appended instead of replacing would give count + 1.
        EXPECT_EQ(after, count);
        EXPECT_THAT(RecordOf(Copy(header, after), c.key), StartsWith(c.secondRecord));
    }
    FitsProbe probe(path);
    const std::vector<std::string> records = probe.Records();
    // rfind at position 0 can match only at the start of the record, which makes it a test for a
    // prefix. One match on disk confirms that the old record did not survive next to the new one.
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [&](const std::string& r) { return r.rfind(c.key, 0) == 0; }),
              1);
    c.onDisk(probe);
    EXPECT_FITS_VALID(path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Values,
    testing::Values(
        ValueCase{"String", CStarPlate::FITS_STRING_KEY, "OBSERVER", g_name1, g_name2,
                  "OBSERVER= 'Ann     '", "OBSERVER= 'Bob Smith'",
                  [](const FitsProbe& probe) {
                      std::string value;
                      ASSERT_TRUE(probe.Keyword("OBSERVER", value));
                      EXPECT_EQ(value, "Bob Smith");
                  }},
        ValueCase{"Integer", CStarPlate::FITS_INTEGER_KEY, "EXPCOUNT", &g_count1, &g_count2,
                  "EXPCOUNT=                   42", "EXPCOUNT=                   -7",
                  [](const FitsProbe& probe) { EXPECT_EQ(probe.KeywordLong("EXPCOUNT"), -7); }},
        ValueCase{"LongLong", CStarPlate::FITS_LONGLONG_KEY, "SERIAL", &g_serial1, &g_serial2,
                  "SERIAL  =  9223372036854775807", "SERIAL  = -9223372036854775808",
                  [](const FitsProbe& probe) {
                      LONGLONG value = 0;
                      int status = 0;
                      ASSERT_EQ(ffgkyjj(probe.Handle(), "SERIAL", &value, nullptr, &status), 0);
                      EXPECT_EQ(value, g_serial2);
                  }},
        ValueCase{
            "Double", CStarPlate::FITS_DOUBLE_KEY, "EXPTIME", &g_time1, &g_time2,
            "EXPTIME = ", "EXPTIME = ",
            [](const FitsProbe& probe) { EXPECT_DOUBLE_EQ(probe.KeywordDouble("EXPTIME"), 0.25); }},
        ValueCase{"LogicalTrueThenFalse", CStarPlate::FITS_LOGICAL_KEY, "SHUTTER", &g_true,
                  &g_false, "SHUTTER =                    T", "SHUTTER =                    F",
                  [](const FitsProbe& probe) {
                      std::string value;
                      ASSERT_TRUE(probe.Keyword("SHUTTER", value));
                      EXPECT_EQ(value, "F");
                  }},
        ValueCase{"LogicalAnyNonZeroIsTrue", CStarPlate::FITS_LOGICAL_KEY, "SHUTTER", &g_false,
                  &g_seven, "SHUTTER =                    F", "SHUTTER =                    T",
                  [](const FitsProbe& probe) {
                      std::string value;
                      ASSERT_TRUE(probe.Keyword("SHUTTER", value));
                      EXPECT_EQ(value, "T");
                  }}),
    [](const testing::TestParamInfo<ValueCase>& param) { return std::string(param.param.label); });

// Appends whole copies until the length is reached, then cuts the surplus: Repeat("abc ", 150)
// makes 38 copies, 152 characters, and drops two. The part must not be empty, or the loop would
// not end.
std::string Repeat(const std::string& sPart, std::size_t length) {
    std::string s;
    while (s.size() < length) {
        s += sPart;
    }
    s.resize(length);
    return s;
}

// String values read back whole with CFITSIO's long-string reader, fitsverify content; the
// values that CFITSIO's own long-string writer cut or never finished are among them.
TEST(KeywordValues, LongStringsComeBackWhole) {
    TempDir dir;
    const std::string path = dir.File("strings.fit");
    const std::string sComment(60, 'c');
    const struct {
        const char* key;
        std::string value;
        const char* comment;
    } cases[] = {
        {"LONGTEXT", Repeat("word's ", 204), "a comment"},
        {"QUOTES", std::string(200, '\''), nullptr},
        {"NEARLY", Repeat("'''x", 69), nullptr},
        {"TAILQUOT", std::string(67, 'a') + std::string(12, '\''), sComment.c_str()},
        {"SPLITPAIR", std::string(66, 'a') + "'b" + std::string(80, 'c'), nullptr},
        {"long.hierarch.name", Repeat("abc ", 150), "hierarch"},
        {"SHORT", "Ann", "short"},
        {"EMPTY", "", nullptr},
    };
    {
        CStarPlate plate(path.c_str(), 2, 3, CStarPlate::BPP16);
        for (const auto& c : cases) {
            std::string value = c.value;
            plate.WriteKeyword(c.key, value.data(), CStarPlate::FITS_STRING_KEY, c.comment);
        }
        // Updates in place: longer, then shorter, and no CONTINUE record of before stays.
        std::string longer = Repeat("update ", 150);
        std::string shorter = "short again";
        plate.UpdateKeyword("SHORT", longer.data(), CStarPlate::FITS_STRING_KEY, nullptr);
        plate.UpdateKeyword("LONGTEXT", shorter.data(), CStarPlate::FITS_STRING_KEY, nullptr);
        // A name in the HIERARCH form (CFITSIO writes it in capitals) is found again by the
        // update.
        std::string hierarch = Repeat("xyz ", 99);
        plate.UpdateKeyword("long.hierarch.name", hierarch.data(), CStarPlate::FITS_STRING_KEY,
                            nullptr);
    }
    FitsProbe probe(path);
    const auto valueOf = [&](const char* pszKey) {
        char* pszValue = nullptr;
        int status = 0;
        EXPECT_EQ(ffgkls(probe.Handle(), pszKey, &pszValue, nullptr, &status), 0) << pszKey;
        std::string value = pszValue != nullptr ? pszValue : "";
        fffree(pszValue, &status);
        return value;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string key = c.key;
        if (key == "SHORT" || key == "LONGTEXT" || key == "long.hierarch.name") {
            continue;
        }
        EXPECT_EQ(valueOf(c.key), c.value);
    }
    EXPECT_EQ(valueOf("SHORT"), Repeat("update ", 150));
    EXPECT_EQ(valueOf("LONGTEXT"), "short again");
    EXPECT_EQ(valueOf("long.hierarch.name"), Repeat("xyz ", 99));

    const std::vector<std::string> records = probe.Records();
    const auto at = [&](const std::string& prefix) {
        return std::find_if(records.begin(), records.end(),
                            [&](const std::string& r) { return r.rfind(prefix, 0) == 0; });
    };
    ASSERT_NE(at("LONGTEXT"), records.end());
    EXPECT_NE((at("LONGTEXT") + 1)->rfind("CONTINUE", 0), 0U) << "a CONTINUE of before stayed";
    EXPECT_LT(at("LONGTEXT"), at("QUOTES")) << "the update moved the keyword";
    EXPECT_LT(at("SHORT"), at("EMPTY"));
    EXPECT_EQ((at("SHORT") + 1)->rfind("CONTINUE", 0), 0U);
    // An update without a comment keeps the one the keyword had, now on its last record.
    auto last = at("SHORT") + 1;
    while (last + 1 != records.end() && (last + 1)->rfind("CONTINUE", 0) == 0) {
        ++last;
    }
    EXPECT_NE(last->find("/ short"), std::string::npos) << *last;
    // The comment of a continued value is on its last record.
    EXPECT_NE(std::find_if(records.begin(), records.end(),
                           [&](const std::string& r) {
                               return r.rfind("CONTINUE", 0) == 0 &&
                                      r.find("/ hierarch") != std::string::npos;
                           }),
              records.end());
    for (const char* pszPrefix : {"LONGSTRN", "HIERARCH LONG.HIERARCH.NAME"}) {
        EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                [&](const std::string& r) { return r.rfind(pszPrefix, 0) == 0; }),
                  1)
            << pszPrefix;
    }
    EXPECT_FITS_VALID(path);
}

// 64-bit integers at and past the edges of both widths, written and then updated to the
// negated value: CFITSIO's integer reader and the record's text give the very digits. Where an
// int holds the value, the record is the one that FITS_INTEGER_KEY writes.
TEST(KeywordValues, SixtyFourBitIntegersComeBackExact) {
    TempDir dir;
    const long long values[] = {9223372036854775807LL,  -9223372036854775807LL - 1,
                                -9223372036854775807LL, 2147483648LL,
                                -2147483649LL,          4294967296LL,
                                1234567890123456789LL,  2147483647LL,
                                -2147483647LL - 1,      0};
    const std::string path = dir.File("serials.fit");
    const std::string same = dir.File("ints.fit");
    const auto key = [](std::size_t i) { return "SER" + std::to_string(i); };
    {
        CStarPlate plate(path.c_str(), 2, 3, CStarPlate::BPP16);
        CStarPlate ints(same.c_str(), 2, 3, CStarPlate::BPP16);
        for (std::size_t i = 0; i < std::size(values); ++i) {
            long long value = values[i];
            plate.WriteKeyword(key(i).c_str(), &value, CStarPlate::FITS_LONGLONG_KEY, "serial");
            // The same key again, updated in place (INT64_MIN negated stays as it is).
            value = values[i] == values[1] ? value : -value;
            plate.UpdateKeyword(key(i).c_str(), &value, CStarPlate::FITS_LONGLONG_KEY, nullptr);
            if (value >= INT_MIN && value <= INT_MAX) {
                int dValue = static_cast<int>(value);
                ints.WriteKeyword(key(i).c_str(), &dValue, CStarPlate::FITS_INTEGER_KEY, "serial");
            }
        }
    }
    FitsProbe probe(path);
    FitsProbe intProbe(same);
    const std::vector<std::string> records = probe.Records();
    const std::vector<std::string> intRecords = intProbe.Records();
    for (std::size_t i = 0; i < std::size(values); ++i) {
        SCOPED_TRACE(values[i]);
        const long long want = values[i] == values[1] ? values[i] : -values[i];
        LONGLONG back = 0;
        int status = 0;
        ASSERT_EQ(ffgkyjj(probe.Handle(), key(i).c_str(), &back, nullptr, &status), 0);
        EXPECT_EQ(back, want);
        char text[FLEN_VALUE] = {0};
        char comment[FLEN_COMMENT] = {0};
        ASSERT_EQ(ffgkey(probe.Handle(), key(i).c_str(), text, comment, &status), 0);
        EXPECT_EQ(std::string(text), std::to_string(want));
        EXPECT_EQ(std::string(comment), "serial");
        EXPECT_EQ(
            std::count_if(records.begin(), records.end(),
                          [&](const std::string& r) { return r.rfind(key(i) + " ", 0) == 0; }),
            1);
        if (want >= INT_MIN && want <= INT_MAX) {
            EXPECT_EQ(RecordOf(records, key(i)), RecordOf(intRecords, key(i)));
        }
    }
    EXPECT_FITS_VALID(path);
}

// Doubles read back with CFITSIO's own reader as the very same double.
TEST(KeywordValues, DoublesComeBackBitForBit) {
    TempDir dir;
    const std::string path = dir.File("doubles.fit");
    const double doubles[] = {3.141592653589793,
                              1.0 / 3.0,
                              0.1,
                              -2.2250738585072014e-308,
                              1.7976931348623157e308,
                              4.9406564584124654e-300,
                              1e22,
                              -123456789.0625};
    {
        CStarPlate plate(path.c_str(), 2, 3, CStarPlate::BPP16);
        for (std::size_t i = 0; i < std::size(doubles); ++i) {
            double value = doubles[i];
            const std::string key = "DBL" + std::to_string(i);
            plate.WriteKeyword(key.c_str(), &value, CStarPlate::FITS_DOUBLE_KEY, nullptr);
        }
    }
    FitsProbe probe(path);
    for (std::size_t i = 0; i < std::size(doubles); ++i) {
        SCOPED_TRACE(i);
        double back = 0;
        int status = 0;
        const std::string key = "DBL" + std::to_string(i);
        ASSERT_EQ(ffgkyd(probe.Handle(), key.c_str(), &back, nullptr, &status), 0);
        // None is a zero or a NaN, so equal values are equal bits.
        EXPECT_EQ(back, doubles[i]);
    }
    EXPECT_FITS_VALID(path);
}

TEST(Commentary, EveryCallAddsARecordAndIgnoresNameAndComment) {
    TempDir dir;
    const std::string path = dir.File("notes.fit");
    char comment[] = "same words";
    char history[] = "flat fielded";
    char key[] = "IGNORED";
    {
        CStarPlate plate(path.c_str(), 2, 3, CStarPlate::BPP16);
        int before = 0;
        plate.GetHeader(&before);
        plate.WriteKeyword(key, comment, CStarPlate::FITS_COMMENT_KEY, "unused");
        // UpdateKeyword has nothing to replace for a comment. Given the same text again, it adds a
        // second record as WriteKeyword does.
        plate.UpdateKeyword(nullptr, comment, CStarPlate::FITS_COMMENT_KEY, nullptr);
        plate.WriteKeyword(nullptr, history, CStarPlate::FITS_HISTORY_KEY, "unused");
        plate.UpdateKeyword(key, history, CStarPlate::FITS_HISTORY_KEY, nullptr);
        int after = 0;
        plate.GetHeader(&after);
        // Four calls, two of them with a text already present, must give four records.
        EXPECT_EQ(after, before + 4);
    }
    const std::vector<std::string> records = FitsProbe(path).Records();
    // Searches the whole record, so a stray name or comment is found wherever it may have been
    // written.
    auto count = [&](const std::string& text) {
        return std::count_if(records.begin(), records.end(), [&](const std::string& r) {
            return r.find(text) != std::string::npos;
        });
    };
    EXPECT_EQ(count("COMMENT same words"), 2);
    EXPECT_EQ(count("HISTORY flat fielded"), 2);
    EXPECT_EQ(count("IGNORED"), 0);
    EXPECT_EQ(count("unused"), 0);
    EXPECT_FITS_VALID(path);
}

TEST(DateKey, WrittenOnceAndUpdatedAfterwards) {
    TempDir dir;
    const std::string path = dir.File("date.fit");
    // The value must not be null even for a date, as the refusal cases show, but what it points to
    // does not matter: here an int and then a text.
    int anything = 0;
    char text[] = "not read";
    {
        CStarPlate plate(path.c_str(), 2, 3, CStarPlate::BPP16);
        plate.WriteKeyword(nullptr, &anything, CStarPlate::FITS_DATE_KEY, nullptr);
        // Both the name and the comment passed here are dropped. The update must reach the DATE
        // record written above, not create one called IGNORED.
        plate.UpdateKeyword("IGNORED", text, CStarPlate::FITS_DATE_KEY, "unused");
    }
    FitsProbe probe(path);
    const std::vector<std::string> records = probe.Records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const std::string& r) { return r.rfind("DATE    =", 0) == 0; }),
              1);
    std::string value;
    ASSERT_TRUE(probe.Keyword("DATE", value));
    // The value depends on when the test runs, so only its form is checked: a date, the letter T
    // and a time to the second, without fractions or a zone.
    EXPECT_TRUE(std::regex_match(value, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << value;
    EXPECT_EQ(RecordOf(records, "IGNORED"), "");
}

// Refusals, in the order of the checks; every refusal leaves the file as it was.
enum class Target { NoFile, ReadWrite, ReadOnly };

char g_text[] = "words";
int g_int = 1;
long long g_long = 1;

// One call that must be refused. Many cases hold several faulty arguments at once, and the reason
// then names the check that has to win.
struct RefusalCase {
    const char* label;
    Target target;
    const char* key;
    void* value;
    int type;
    // The message without the function's tag, which the test puts in front.
    std::string reason;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.label;
}

const std::string kNullValue = "Invalid FITS value, cannot be NULL";
const std::string kKeyType =
    "Invalid FITS key type. Must be one of: FITS_STRING_KEY, FITS_INTEGER_KEY, FITS_DOUBLE_KEY, "
    "FITS_LOGICAL_KEY.FITS_COMMENT_KEY, FITS_HISTORY_KEY, FITS_DATA_KEY";
const std::string kNullKey = "Invalid FITS key name, cannot be NULL";
// Fetched while the program's globals are set up, so StatusText is called before main starts.
const std::string kReadOnly = FitsProbe::StatusText(READONLY_FILE);
const std::string kStructure = "Invalid FITS key name, it describes the image's structure";

class Refusals : public testing::TestWithParam<RefusalCase> {
protected:
    TempDir dir;
};

TEST_P(Refusals, ComeInOrderUnderOneNameAndWriteNothing) {
    const RefusalCase& c = GetParam();
    const std::string path = dir.File("keys.fit");
    std::unique_ptr<CStarPlate> plate;
    if (c.target == Target::NoFile) {
        // This plate has lost its own file, gone.fit, and has no handle, so each call must stop at
        // the first check.
        plate = WithoutFile(dir);
    } else {
        { CStarPlate(path.c_str(), 2, 3, CStarPlate::BPP16); }
        // The temporary above is gone at the end of its statement, so the file is complete and
        // closed before it is opened again in the mode under test.
        plate = std::make_unique<CStarPlate>(path.c_str(), c.target == Target::ReadWrite
                                                               ? CStarPlate::READWRITEMODE
                                                               : CStarPlate::READMODE);
    }
    const std::string before = FileBytes(path);

    // Both functions must report under the name WriteKeyword, so one expected text serves the two
    // calls.
    const std::string expected = Tagged("WriteKeyword", c.reason);
    ExpectError([&] { plate->WriteKeyword(c.key, c.value, c.type, "comment"); }, expected);
    ExpectError([&] { plate->UpdateKeyword(c.key, c.value, c.type, nullptr); }, expected);
    // The plate is destroyed before the comparison, since changes still held in memory might reach
    // the disk only at the close.
    plate.reset();
    EXPECT_EQ(FileBytes(path), before);
}

constexpr int kString = CStarPlate::FITS_STRING_KEY;
constexpr int kInteger = CStarPlate::FITS_INTEGER_KEY;
constexpr int kDouble = CStarPlate::FITS_DOUBLE_KEY;
constexpr int kLogical = CStarPlate::FITS_LOGICAL_KEY;
constexpr int kComment = CStarPlate::FITS_COMMENT_KEY;
constexpr int kHistory = CStarPlate::FITS_HISTORY_KEY;
constexpr int kDate = CStarPlate::FITS_DATE_KEY;
constexpr int kLongLong = CStarPlate::FITS_LONGLONG_KEY;

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    testing::Values(
        RefusalCase{"NoFileFirst", Target::NoFile, nullptr, nullptr, 99, kNoFile},
        RefusalCase{"NoFileValidCall", Target::NoFile, "KEY", g_text, kString, kNoFile},
        RefusalCase{"NullValueBeforeKeyType", Target::ReadWrite, nullptr, nullptr, 99, kNullValue},
        RefusalCase{"NullValueForDate", Target::ReadWrite, nullptr, nullptr, kDate, kNullValue},
        RefusalCase{"NullValueForComment", Target::ReadWrite, nullptr, nullptr, kComment,
                    kNullValue},
        RefusalCase{"KeyTypeEight", Target::ReadWrite, "KEY", g_text, 8, kKeyType},
        RefusalCase{"KeyTypeMinusOne", Target::ReadWrite, "KEY", g_text, -1, kKeyType},
        RefusalCase{"KeyTypeMinimum", Target::ReadWrite, "KEY", g_text, INT_MIN, kKeyType},
        RefusalCase{"KeyTypeBeforeNullKey", Target::ReadWrite, nullptr, g_text, 8, kKeyType},
        RefusalCase{"NullKeyString", Target::ReadWrite, nullptr, g_text, kString, kNullKey},
        RefusalCase{"NullKeyInteger", Target::ReadWrite, nullptr, &g_int, kInteger, kNullKey},
        RefusalCase{"NullKeyDouble", Target::ReadWrite, nullptr, &g_int, kDouble, kNullKey},
        RefusalCase{"NullKeyLogical", Target::ReadWrite, nullptr, &g_int, kLogical, kNullKey},
        RefusalCase{"NullKeyLongLong", Target::ReadWrite, nullptr, &g_long, kLongLong, kNullKey},
        RefusalCase{"PatternKeyLongLong", Target::ReadWrite, "SER#", &g_long, kLongLong,
                    FitsProbe::StatusText(BAD_KEYCHAR)},
        RefusalCase{"StructureLongLong", Target::ReadWrite, "NAXIS1", &g_long, kLongLong,
                    kStructure},
        RefusalCase{"IllegalKeyName", Target::ReadWrite, "A=B", g_text, kString,
                    FitsProbe::StatusText(BAD_KEYCHAR)},
        RefusalCase{"PatternKeyName", Target::ReadWrite, "EXP*", &g_int, kInteger,
                    FitsProbe::StatusText(BAD_KEYCHAR)},
        RefusalCase{"PatternKeyBeforeReadOnly", Target::ReadOnly, "EXP?", &g_int, kDouble,
                    FitsProbe::StatusText(BAD_KEYCHAR)},
        // A negative PCOUNT made CFITSIO overrun its own buffer at the close (fuzzer).
        RefusalCase{"StructurePcount", Target::ReadWrite, "PCOUNT", &g_int, kInteger, kStructure},
        RefusalCase{"StructureNaxis3", Target::ReadWrite, "naxis3", &g_int, kInteger, kStructure},
        RefusalCase{"StructureBitpixBlank", Target::ReadWrite, "BITPIX  ", &g_int, kDouble,
                    kStructure},
        RefusalCase{"StructureSimple", Target::ReadWrite, "SIMPLE", &g_int, kLogical, kStructure},
        RefusalCase{"StructureHierarch", Target::ReadWrite, "hierarch GCOUNT", &g_int, kInteger,
                    kStructure},
        // CFITSIO's lookup took this name for PCOUNT (fuzzer).
        RefusalCase{"NonAsciiKeyName", Target::ReadWrite, "\x9cPCOUNT", &g_int, kInteger,
                    FitsProbe::StatusText(BAD_KEYCHAR)},
        RefusalCase{"ReadOnlyNullValue", Target::ReadOnly, "KEY", nullptr, kString, kNullValue},
        RefusalCase{"ReadOnlyKeyType", Target::ReadOnly, "KEY", g_text, 9, kKeyType},
        RefusalCase{"ReadOnlyNullKey", Target::ReadOnly, nullptr, g_text, kString, kNullKey},
        RefusalCase{"ReadOnlyDouble", Target::ReadOnly, "KEY", &g_int, kDouble, kReadOnly},
        RefusalCase{"ReadOnlyLogical", Target::ReadOnly, "KEY", &g_int, kLogical, kReadOnly},
        RefusalCase{"ReadOnlyLongLong", Target::ReadOnly, "KEY", &g_long, kLongLong, kReadOnly},
        RefusalCase{"ReadOnlyHistory", Target::ReadOnly, nullptr, g_text, kHistory, kReadOnly},
        RefusalCase{"ReadOnlyDate", Target::ReadOnly, nullptr, g_text, kDate, kReadOnly}),
    [](const testing::TestParamInfo<RefusalCase>& param) {
        return std::string(param.param.label);
    });

// Found by fuzzing: CFITSIO's long-string writer overran its own buffer with a name of 75
// characters or more and a value that needs CONTINUE records; such names are refused as every
// other writer refuses them.
TEST(KeywordNames, OverlongNamesAreRefusedForEveryValueLength) {
    TempDir dir;
    const std::string path = dir.File("keys.fit");
    // One plate serves all rounds, so a refusal must also leave it fit for the next call.
    CStarPlate plate(path.c_str(), 2, 2, CStarPlate::BPP16);
    const std::string refused = Tagged("WriteKeyword", FitsProbe::StatusText(BAD_KEYCHAR));
    for (std::size_t length : {std::size_t{74}, std::size_t{75}, std::size_t{200}}) {
        // Ten characters fit in one record, a hundred exceed the 68 places and need CONTINUE. The
        // name must be refused either way, so the outcome cannot depend on the path the value
        // takes.
        for (std::size_t valueLength : {std::size_t{10}, std::size_t{100}}) {
            SCOPED_TRACE(std::to_string(length) + " " + std::to_string(valueLength));
            const std::string key(length, 'K');
            std::string value(valueLength, 'v');
            ExpectError(
                [&] {
                    plate.WriteKeyword(key.c_str(), value.data(), CStarPlate::FITS_STRING_KEY,
                                       nullptr);
                },
                refused);
        }
    }
}

// Found by fuzzing: with these names written as they came, CFITSIO's lookup of the last one
// as a pattern never ended. Names that hold pattern characters are refused instead.
TEST(KeywordNames, PatternNamesAreRefusedNotSearched) {
    TempDir dir;
    CStarPlate plate(dir.File("keys.fit").c_str(), 2, 2, CStarPlate::BPP32, true);
    int value = 7;
    const std::string refused = Tagged("WriteKeyword", FitsProbe::StatusText(BAD_KEYCHAR));
    // Accepted and refused names alternate, so the good ones are written to a plate that has just
    // refused another.
    for (const char* key : {"KEY://i(ls th://e ", "KEY1", "header *lock", "EX", " *l://ock"}) {
        const auto write = [&] {
            plate.WriteKeyword(key, &value, CStarPlate::FITS_INTEGER_KEY, nullptr);
        };
        // Decides which outcome to expect. A name with *, ? or # must be refused; the rest must be
        // written, even the first one with its blanks, slashes and bracket.
        if (std::strpbrk(key, "*?#") != nullptr) {
            ExpectError(write, refused);
        } else {
            EXPECT_NO_THROW(write()) << key;
        }
    }
}

TEST(CopiedHeader, FailedCopyLeavesTheOlderFileAsItWas) {
    // The copies below are given or choose a bare file name while the targets are looked up in
    // this directory, so relative names have to resolve to it.
    TempDir dir(true);
    // CFITSIO writes no keyword whose name holds a '$', so patch one into a valid file.
    const std::string source = dir.File("source.fit");
    {
        CStarPlate plate(source.c_str(), 2, 3, CStarPlate::BPP16);
        plate.WriteKeyword("ABXCD", &g_int, CStarPlate::FITS_INTEGER_KEY, nullptr);
    }
    std::string bytes = FileBytes(source);
    // The name padded to eight characters plus the equals sign, so the match is the keyword's
    // record and not some other text.
    const std::size_t at = bytes.find("ABXCD   =");
    ASSERT_NE(at, std::string::npos);
    // Position 2 is the X, so the name becomes AB$CD. One byte replaces one byte, which leaves the
    // file's length and every offset as they were.
    bytes[at + 2] = '$';
    // The temporary stream is closed at the end of this statement, so the patched bytes are on
    // disk before the file is opened below.
    std::ofstream(source, std::ios::binary | std::ios::trunc) << bytes;

    // Opening for reading must accept the odd name; the refusal is expected when a copy has to
    // write it.
    CStarPlate plate(source.c_str(), CStarPlate::READMODE);
    // The two names stand for the two ways to copy: copy.fit is passed to the constructor, while
    // Image.fit is the name used when none is given.
    for (const char* name : {"copy.fit", "Image.fit"}) {
        SCOPED_TRACE(name);
        const std::string target = dir.File(name);
        // Puts a file in the way that is not FITS at all, so any part of a copy left behind would
        // be noticed.
        std::ofstream(target) << "an older file of the same name";
        const std::string expected = Tagged("CStarPlate", FitsProbe::StatusText(BAD_KEYCHAR));
        if (std::string(name) == "Image.fit") {
            ExpectError([&] { CStarPlate copy(plate); }, expected);
        } else {
            ExpectError([&] { CStarPlate copy(plate, name); }, expected);
        }
        // The failed copy must neither remove nor shorten the older file, so its text is compared
        // in full.
        EXPECT_EQ(FileBytes(target), "an older file of the same name");
    }
    // The source is untouched and still usable.
    EXPECT_EQ(plate.GetCols(), 3);
    EXPECT_EQ(FileBytes(source), bytes);
}

} // namespace
