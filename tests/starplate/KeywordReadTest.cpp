// SPDX-License-Identifier: MIT
// Reading one keyword: headers written by astropy and by plain CFITSIO, read back as text,
// whole numbers, doubles and logicals; missing keys, values of another form, refusals.
#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/LoseFile.h"
#include "support/TempDir.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace {

using velum::CStarPlate;
using velum::test::ExpectError;
using velum::test::FitsProbe;
using velum::test::Tagged;
using velum::test::TempDir;

// 203 characters: 50 x's, 30 times the five of "it's ", then "end". FITS doubles each quote inside
// a string, so the value takes 233 columns where one record offers 68. It therefore spans CONTINUE
// records, and a split may fall near a doubled quote. It ends in a letter because trailing blanks
// are not significant in FITS.
const std::string kLong = std::string(50, 'x') + [] {
    std::string s;
    for (int i = 0; i < 30; ++i) {
        s += "it's ";
    }
    return s + "end";
}();

std::string Failure(int status) {
    return Tagged("ReadKeyword", FitsProbe::StatusText(status));
}

// The reads that each header below must give, whoever wrote it.
void ExpectTheCommonValues(const CStarPlate& file) {
    // Both strings are reused from read to read, so a read that appended to its target or left it
    // alone would show in the next comparison.
    std::string text;
    std::string comment;
    EXPECT_TRUE(file.ReadKeyword("OBSERVER", text, &comment));
    EXPECT_EQ(text, "O'Brien");
    EXPECT_EQ(comment, "who observed");
    // A failed ASSERT leaves this function only; the calling test still goes on to the refused
    // forms.
    ASSERT_TRUE(file.ReadKeyword("LONGSTR", text, &comment));
    EXPECT_EQ(text, kLong);
    EXPECT_NE(comment.find("long one"), std::string::npos) << comment;
    // Names are looked up as CFITSIO compares them.
    EXPECT_TRUE(file.ReadKeyword("exptime", text));
    // Compared as a number, since writers may spell it differently ("1.5", "1.50E0"); 1.5 is exact
    // in binary, so equality holds for each spelling.
    EXPECT_EQ(std::stod(text), 1.5);
    EXPECT_TRUE(file.ReadKeyword("SHUTTER", text));
    EXPECT_EQ(text, "T");
    // A keyword without a value reads as empty text and counts as found, while the number and
    // logical reads of the same key are refused in ExpectTheRefusedForms.
    EXPECT_TRUE(file.ReadKeyword("UNDEF", text, &comment));
    EXPECT_EQ(text, "");
    EXPECT_EQ(comment, "no value");
    // The name is longer than eight characters and is stored under the HIERARCH convention, yet it
    // is asked for without that word.
    EXPECT_TRUE(file.ReadKeyword("ESO DET CHIP NAME", text));
    EXPECT_EQ(text, "chip 7");

    // 10000000000 is past the largest 32-bit int, 2147483647, so this read fails if the value
    // passes through an int on its way.
    long long whole = 0;
    EXPECT_TRUE(file.ReadKeyword("BIGINT", whole));
    EXPECT_EQ(whole, 10000000000LL);
    // The header holds 2048.0, with a decimal point. A real without a fraction is accepted as a
    // whole number; 1.5 in EXPTIME is not.
    EXPECT_TRUE(file.ReadKeyword("WHOLEF", whole));
    EXPECT_EQ(whole, 2048);
    int small = 0;
    EXPECT_TRUE(file.ReadKeyword("NEGINT", small, &comment));
    EXPECT_EQ(small, -7);
    EXPECT_EQ(comment, "below zero");

    double real = 0;
    EXPECT_TRUE(file.ReadKeyword("EXPTIME", real, &comment));
    EXPECT_EQ(real, 1.5);
    EXPECT_EQ(comment, "[s]");
    // 1e-300 lies far below the range of a float, so a value that went through one would come back
    // as 0.
    EXPECT_TRUE(file.ReadKeyword("TINY", real));
    EXPECT_EQ(real, 1e-300);
    EXPECT_TRUE(file.ReadKeyword("BIGINT", real));
    EXPECT_EQ(real, 1e10);

    // Starts false so that SHUTTER has to set it; DARK then has to clear it again.
    bool logical = false;
    EXPECT_TRUE(file.ReadKeyword("SHUTTER", logical, &comment));
    EXPECT_TRUE(logical);
    EXPECT_EQ(comment, "open");
    EXPECT_TRUE(file.ReadKeyword("DARK", logical));
    EXPECT_FALSE(logical);
}

// Values of another form than asked fail with CFITSIO's words and leave the targets alone;
// a missing key is no failure.
void ExpectTheRefusedForms(const CStarPlate& file) {
    // These targets serve the MISSING reads at the end. Their values are ones that no read here
    // would give, so a target that was touched shows.
    long long whole = 5;
    int small = 5;
    double real = 5;
    bool logical = true;
    std::string text = "kept";
    std::string comment = "kept";
    // One row per keyword, one expected status per target type; a 0 makes the loop skip that read.
    // The type decides as much as the value: 10000000000 fits a long long but overflows an int,
    // 1e300 overflows both and is fine as a double, and '42' in quotes stays a string although it
    // is all digits.
    const struct {
        const char* key;
        int whole;   // status of a whole-number read, 0 when it succeeds
        int small;   // into an int
        int real;    // as a double
        int logical; // as a logical
    } cases[] = {
        {"EXPTIME", BAD_INTKEY, BAD_INTKEY, 0, BAD_LOGICALKEY},
        {"NUMSTR", BAD_INTKEY, BAD_INTKEY, BAD_DOUBLEKEY, BAD_LOGICALKEY},
        {"SHUTTER", BAD_INTKEY, BAD_INTKEY, BAD_DOUBLEKEY, 0},
        {"BIGINT", 0, NUM_OVERFLOW, 0, BAD_LOGICALKEY},
        {"HUGEF", NUM_OVERFLOW, NUM_OVERFLOW, 0, BAD_LOGICALKEY},
        {"UNDEF", VALUE_UNDEFINED, VALUE_UNDEFINED, VALUE_UNDEFINED, VALUE_UNDEFINED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Fresh targets for each row, so that a value wrongly stored for one keyword cannot
        // disturb the checks of the next.
        long long wholeSeen = 5;
        int smallSeen = 5;
        double realSeen = 5;
        bool logicalSeen = true;
        if (c.whole != 0) {
            ExpectError([&] { file.ReadKeyword(c.key, wholeSeen, &comment); }, Failure(c.whole));
            EXPECT_EQ(wholeSeen, 5);
        }
        if (c.small != 0) {
            ExpectError([&] { file.ReadKeyword(c.key, smallSeen, &comment); }, Failure(c.small));
            EXPECT_EQ(smallSeen, 5);
        }
        if (c.real != 0) {
            ExpectError([&] { file.ReadKeyword(c.key, realSeen, &comment); }, Failure(c.real));
            EXPECT_EQ(realSeen, 5);
        }
        if (c.logical != 0) {
            ExpectError([&] { file.ReadKeyword(c.key, logicalSeen, &comment); },
                        Failure(c.logical));
            EXPECT_TRUE(logicalSeen);
        }
        // The comment went into each refused read of this row, so one check covers them all: a
        // refusal must not deliver the comment without the value.
        EXPECT_EQ(comment, "kept");
    }
    // Each overload reports a missing key by returning false, without throwing, and leaves both
    // value and comment as they were.
    EXPECT_FALSE(file.ReadKeyword("MISSING", text, &comment));
    EXPECT_FALSE(file.ReadKeyword("MISSING", whole, &comment));
    EXPECT_FALSE(file.ReadKeyword("MISSING", small, &comment));
    EXPECT_FALSE(file.ReadKeyword("MISSING", real, &comment));
    EXPECT_FALSE(file.ReadKeyword("MISSING", logical, &comment));
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(comment, "kept");
    EXPECT_EQ(whole, 5);
    EXPECT_EQ(small, 5);
    EXPECT_EQ(real, 5);
    EXPECT_TRUE(logical);
}

#if !defined(_WIN32)
// Writes the header with astropy; empty on success, else what went wrong.
std::string AstropyWrites(const std::string& path) {
    // The text passes through C++, then the shell's double quotes, then Python: \\\" here is \"
    // for the shell and a plain " for Python, which lets O'Brien keep its single quote. The path
    // stands in single quotes, so it must not contain one. LONGSTR is put together again in Python
    // and must stay equal to kLong.
    const std::string script = "from astropy.io import fits\n"
                               "import numpy as np\n"
                               "h = fits.PrimaryHDU(np.zeros((2, 3), dtype=np.uint16))\n"
                               "k = h.header\n"
                               "k['OBSERVER'] = (\\\"O'Brien\\\", 'who observed')\n"
                               "k['LONGSTR'] = ('" +
                               std::string(50, 'x') +
                               "' + \\\"it's \\\" * 30 + 'end', 'the long one')\n"
                               "k['EXPTIME'] = (1.5, '[s]')\n"
                               "k['TINY'] = 1e-300\n"
                               "k['HUGEF'] = 1e300\n"
                               "k['BIGINT'] = 10000000000\n"
                               "k['NEGINT'] = (-7, 'below zero')\n"
                               "k['WHOLEF'] = 2048.0\n"
                               "k['NUMSTR'] = '42'\n"
                               "k['SHUTTER'] = (True, 'open')\n"
                               "k['DARK'] = False\n"
                               "k['UNDEF'] = (None, 'no value')\n"
                               "k['HIERARCH ESO DET CHIP NAME'] = 'chip 7'\n"
                               "h.writeto('" +
                               path + "')\n";
    // Standard error joins the output, so a Python traceback ends up in the returned text.
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "no shell";
    }
    std::string output;
    char chunk[256];
    // Reads to the end before pclose, so the child is never stuck on a full pipe while this side
    // waits for it.
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
        output += chunk;
    }
    // Success depends on the exit status alone, so warnings printed by a good run are dropped. The
    // added blank keeps the result non-empty when a run fails without printing anything.
    return pclose(pipe) == 0 ? std::string() : output + " ";
}
#endif

TEST(KeywordRead, HeaderWrittenByAstropy) {
#if defined(_WIN32)
    GTEST_SKIP() << "astropy runs on the build machine only";
#else
    if (std::system("/usr/bin/python3 -c 'import astropy.io.fits' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "astropy is not installed for /usr/bin/python3";
    }
    TempDir dir;
    const std::string path = dir.File("astropy.fits");
    ASSERT_EQ(AstropyWrites(path), "");
    const CStarPlate file(path.c_str(), CStarPlate::READMODE);
    ExpectTheCommonValues(file);
    ExpectTheRefusedForms(file);
#endif
}

TEST(KeywordRead, HeaderWrittenByCfitsio) {
    TempDir dir;
    const std::string path = dir.File("cfitsio.fits");
    fitsfile* pFits = nullptr;
    int status = 0;
    // FITS order, fastest axis first: 3 columns by 2 rows, the shape numpy calls (2, 3) in the
    // astropy header.
    long axes[2] = {3, 2};
    // The leading ! tells CFITSIO to replace a file of that name.
    const std::string created = "!" + path;
    // CFITSIO calls do nothing once status is above zero, so the single check after ffclos reports
    // the first failure of the whole chain.
    ffinit(&pFits, created.c_str(), &status);
    ffcrim(pFits, USHORT_IMG, 2, axes, &status);
    ffpkys(pFits, "OBSERVER", "O'Brien", "who observed", &status);
    ffpkls(pFits, "LONGSTR", kLong.c_str(), "the long one", &status);
    // A negative count of decimals selects the general format with that many significant digits;
    // 17 are enough to give any double back exactly.
    ffpkyd(pFits, "EXPTIME", 1.5, -15, "[s]", &status);
    ffpkyd(pFits, "TINY", 1e-300, -17, nullptr, &status);
    ffpkyd(pFits, "HUGEF", 1e300, -17, nullptr, &status);
    ffpkyj(pFits, "BIGINT", 10000000000LL, nullptr, &status);
    ffpkyj(pFits, "NEGINT", -7, "below zero", &status);
    ffpkyf(pFits, "WHOLEF", 2048.0F, 1, nullptr, &status);
    ffpkys(pFits, "NUMSTR", "42", nullptr, &status);
    ffpkyl(pFits, "SHUTTER", 1, "open", &status);
    ffpkyl(pFits, "DARK", 0, nullptr, &status);
    ffpkyu(pFits, "UNDEF", "no value", &status);
    ffpkys(pFits, "ESO DET CHIP NAME", "chip 7", nullptr, &status);
    // A D exponent, as older writers give doubles.
    ffprec(pFits, "DEXP    =              1.25D+3 / old style", &status);
    ffclos(pFits, &status);
    ASSERT_EQ(status, 0) << FitsProbe::StatusText(status);

    const CStarPlate file(path.c_str(), CStarPlate::READMODE);
    ExpectTheCommonValues(file);
    ExpectTheRefusedForms(file);
    double real = 0;
    // C's strtod stops at the D and would yield 1.25, so the exponent letter has to be understood
    // for 1250 to come out.
    EXPECT_TRUE(file.ReadKeyword("DEXP", real));
    EXPECT_EQ(real, 1250.0);
}

// What this object writes, it reads back at once, before anything is closed; the writes take
// const values.
TEST(KeywordRead, ReadsItsOwnWritesAtOnce) {
    TempDir dir;
    const std::string path = dir.File("own.fits");
    // Held by pointer so that the file can be closed in mid-test; the references file and view are
    // dead after the reset.
    auto plate = std::make_unique<CStarPlate>(path.c_str(), 2, 3, CStarPlate::BPP16);
    CStarPlate& file = *plate;
    // 0.1 has no exact binary form, so the exact comparison below holds only if enough digits were
    // written.
    const double exposure = 0.1;
    const int count = 3;
    const std::string longText(200, 'q');
    file.WriteKeyword("EXPTIME", &exposure, CStarPlate::FITS_DOUBLE_KEY, "seconds");
    file.WriteKeyword("NCOADD", &count, CStarPlate::FITS_INTEGER_KEY, nullptr);
    file.WriteKeyword("NOTE", longText.c_str(), CStarPlate::FITS_STRING_KEY, "long");
    file.UpdateKeyword("OBJECT", "M 31", CStarPlate::FITS_STRING_KEY, nullptr);

    // Reading through a const reference makes the test compile only while ReadKeyword and the
    // getters are const.
    const CStarPlate& view = file;
    double real = 0;
    std::string comment;
    EXPECT_TRUE(view.ReadKeyword("EXPTIME", real, &comment));
    EXPECT_EQ(real, exposure);
    EXPECT_EQ(comment, "seconds");
    long long whole = 0;
    EXPECT_TRUE(view.ReadKeyword("NCOADD", whole));
    EXPECT_EQ(whole, 3);
    std::string text;
    EXPECT_TRUE(view.ReadKeyword("NOTE", text, &comment));
    EXPECT_EQ(text, longText);
    EXPECT_EQ(comment, "long");
    EXPECT_TRUE(view.ReadKeyword("OBJECT", text));
    EXPECT_EQ(text, "M 31");
    // The geometry answers on a const object too.
    EXPECT_EQ(view.GetRows(), 2);
    EXPECT_EQ(view.GetCols(), 3);
    EXPECT_EQ(view.GetNAxis(), 2);
    EXPECT_EQ(view.GetBpp(), 16);
    // A plain two-axis image counts no frames, rather than one.
    EXPECT_EQ(view.GetNumberOfFrames(), 0);
    EXPECT_EQ(view.GetBaseFile(), file.GetBaseFile());
    EXPECT_EQ(view.GetFilename(), file.GetFilename());

    // The last part of the long value would have filled its record: CFITSIO's own reader
    // finds the value whole and the comment on the record after it.
    plate.reset();
    FitsProbe probe(path);
    char* pszValue = nullptr;
    int status = 0;
    // Stops here on failure, since building a std::string from a null pointer is undefined. On
    // success CFITSIO has allocated the value, and fffree must release it.
    ASSERT_EQ(ffgkls(probe.Handle(), "NOTE", &pszValue, nullptr, &status), 0);
    EXPECT_EQ(std::string(pszValue), longText);
    fffree(pszValue, &status);
    const std::vector<std::string> records = probe.Records();
    // A full record holds 67 characters and the & that continues it, so 200 leave 66 after two
    // records, too many to share a record with the comment. The search wants a last record that
    // begins with a single q and carries the comment.
    EXPECT_NE(std::find_if(records.begin(), records.end(),
                           [](const std::string& r) {
                               return r.rfind("CONTINUE  'q' ", 0) == 0 &&
                                      r.find("/ long") != std::string::npos;
                           }),
              records.end());
}

TEST(KeywordRead, RefusalsComeUnderItsName) {
    TempDir dir;
    const std::string path = dir.File("keys.fits");
    CStarPlate file(path.c_str(), 2, 3, CStarPlate::BPP16);
    std::string text;
    double real = 0;
    // CFITSIO takes *, ? and # in a name as wildcards, so NAXIS? could otherwise answer with
    // NAXIS1. The last key starts with a byte outside ASCII; its hex escape ends at the P, which
    // is no hex digit.
    const struct {
        const char* key;
        std::string reason;
    } cases[] = {
        {nullptr, "Invalid FITS key name, cannot be NULL"},
        {"EXP*", FitsProbe::StatusText(BAD_KEYCHAR)},
        {"NAXIS?", FitsProbe::StatusText(BAD_KEYCHAR)},
        {"A#", FitsProbe::StatusText(BAD_KEYCHAR)},
        {"\x9cPCOUNT", FitsProbe::StatusText(BAD_KEYCHAR)},
    };
    for (const auto& c : cases) {
        // A null key cannot be printed as text, so the trace names it in words.
        SCOPED_TRACE(c.key == nullptr ? "null" : c.key);
        ExpectError([&] { file.ReadKeyword(c.key, text); }, Tagged("ReadKeyword", c.reason));
        ExpectError([&] { file.ReadKeyword(c.key, real); }, Tagged("ReadKeyword", c.reason));
    }
    // Must follow the loop: from here on the missing handle is what a read reports, and the key
    // names would no longer be tested.
    velum::test::LeaveWithoutFile(file, path);
    // NAXIS is mandatory in a FITS header, so the refusal cannot come from a missing key.
    ExpectError([&] { file.ReadKeyword("NAXIS", text); },
                Tagged("ReadKeyword", "Invalid FITS handle, no file open"));
}

} // namespace
