// SPDX-License-Identifier: MIT
// Reading one keyword: headers written by astropy and by plain CFITSIO, read back as text,
// whole numbers, doubles and logicals; missing keys, values of another form, refusals.
#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/LoseFile.h"
#include "support/TempDir.h"

#include <algorithm>
#include <climits>
#include <cmath>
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

// The value has 50 + 30 * 5 + 3 = 203 characters, and FITS doubles each of its 30 apostrophes, so
// it cannot fit one 80-character record and has to be continued. AstropyWrites spells the same
// value in Python; change both together.
const std::string kLong = std::string(50, 'x') + [] {
    std::string s;
    for (int i = 0; i < 30; ++i) {
        s += "it's ";
    }
    return s + "end";
}();

// Builds the whole message that a refused read must carry: the method's tag and CFITSIO's own text
// for the status. Comparing texts lets a test tell, say, NUM_OVERFLOW from BAD_INTKEY.
std::string Failure(int status) {
    return Tagged("ReadKeyword", FitsProbe::StatusText(status));
}

// The reads that each header below must give, whoever wrote it.
void ExpectTheCommonValues(const CStarPlate& file) {
    std::string text;
    std::string comment;
    EXPECT_TRUE(file.ReadKeyword("OBSERVER", text, &comment));
    EXPECT_EQ(text, "O'Brien");
    EXPECT_EQ(comment, "who observed");
    // A fatal failure here leaves only this helper; the calling test still goes on to its next
    // checks.
    ASSERT_TRUE(file.ReadKeyword("LONGSTR", text, &comment));
    EXPECT_EQ(text, kLong);
    // Only a fragment is required, so the check does not depend on how the comment was laid out
    // over the continued records.
    EXPECT_NE(comment.find("long one"), std::string::npos) << comment;
    // Names are looked up as CFITSIO compares them.
    EXPECT_TRUE(file.ReadKeyword("exptime", text));
    // Each writer chooses its own spelling of 1.5, so the text is compared by its value and not by
    // its characters.
    EXPECT_EQ(std::stod(text), 1.5);
    EXPECT_TRUE(file.ReadKeyword("SHUTTER", text));
    EXPECT_EQ(text, "T");
    EXPECT_TRUE(file.ReadKeyword("UNDEF", text, &comment));
    // Read as text, a keyword without a value succeeds and gives an empty string. The numeric and
    // logical reads of the same key fail with VALUE_UNDEFINED, as ExpectTheRefusedForms checks.
    EXPECT_EQ(text, "");
    EXPECT_EQ(comment, "no value");
    // The name is longer than eight characters and is stored as a HIERARCH record, yet it is
    // looked up without that prefix.
    EXPECT_TRUE(file.ReadKeyword("ESO DET CHIP NAME", text));
    EXPECT_EQ(text, "chip 7");

    long long whole = 0;
    EXPECT_TRUE(file.ReadKeyword("BIGINT", whole));
    // Ten thousand million is beyond 32 bits, so this key succeeds as a long long and as a double,
    // while the int read in ExpectTheRefusedForms gives NUM_OVERFLOW.
    EXPECT_EQ(whole, 10000000000LL);
    // The header holds this number with a decimal point. It still reads as a whole number because
    // its fraction is zero; EXPTIME, 1.5, is refused with BAD_INTKEY.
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
    EXPECT_TRUE(file.ReadKeyword("TINY", real));
    EXPECT_EQ(real, 1e-300);
    EXPECT_TRUE(file.ReadKeyword("BIGINT", real));
    // 1e10 is below 2^53, so the conversion from the integer's digits is exact and plain equality
    // is right.
    EXPECT_EQ(real, 1e10);

    // The start value is the opposite of what SHUTTER gives, and the true it leaves is the
    // opposite of DARK. A read that returned true without storing anything would fail one of the
    // two checks.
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
    // These are the targets for the missing key at the end. The headers hold neither 5 nor "kept",
    // so a target that was written to would show.
    long long whole = 5;
    int small = 5;
    double real = 5;
    bool logical = true;
    std::string text = "kept";
    std::string comment = "kept";
    // Each row lists the status expected of four reads of one key. For BIGINT, 10000000000, the
    // int read overflows and the logical read is refused, while the 0 entries mark the long long
    // and double reads as good ones that are not made here.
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
        // Fresh targets for each row, so that one wrongly written target is reported under its own
        // key and does not spoil the rows after it.
        long long wholeSeen = 5;
        int smallSeen = 5;
        double realSeen = 5;
        bool logicalSeen = true;
        // A 0 means no read at all, here and in the three branches below: a successful read would
        // fill the comment, which has to be untouched at the end of the row.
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
        // One check serves all the refused reads of the row, since they share this string and none
        // of them may write to it.
        EXPECT_EQ(comment, "kept");
    }
    // Absence is told by the return value. An exception from any of these five overloads would
    // leave the helper and fail the test, and because each has its own target, one round of checks
    // afterwards is enough.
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
    // The script travels inside double quotes on a shell command line, so Python's own double
    // quotes are escaped once for C++ and once for the shell. They are needed where the text holds
    // an apostrophe, as in O'Brien. The path goes into a Python string in single quotes and must
    // not contain a quote itself.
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
    // Standard error joins the pipe, so a Python traceback ends up in the returned text and from
    // there in the test's failure message.
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "no shell";
    }
    std::string output;
    char chunk[256];
    // A line longer than 255 characters arrives in several pieces, which are simply appended.
    // Reading to the end before pclose keeps Python from being stopped by a full or closed pipe.
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
        output += chunk;
    }
    // Success is judged by the exit status alone, so warnings from a run that worked are dropped.
    // The added blank keeps the result nonempty when a command fails without printing anything;
    // otherwise that failure would look like success.
    return pclose(pipe) == 0 ? std::string() : output + " ";
}
#endif

TEST(KeywordRead, HeaderWrittenByAstropy) {
#if defined(_WIN32)
    GTEST_SKIP() << "astropy runs on the build machine only";
#else
    // Tries the import with the same interpreter that AstropyWrites runs. A machine without
    // astropy skips the test, while an error in the writing itself still fails it.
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
    // One status runs through the whole sequence. CFITSIO's writing routines do nothing once it is
    // nonzero, so a failure in any of them still shows in the single check after the close.
    int status = 0;
    // CFITSIO names the fastest-varying axis first: 3 columns, then 2 rows. It is the same image
    // as numpy's shape (2, 3) in the astropy script.
    long axes[2] = {3, 2};
    // The leading "!" tells CFITSIO to replace a file of that name instead of refusing to create
    // it.
    const std::string created = "!" + path;
    ffinit(&pFits, created.c_str(), &status);
    // The image has to be created before the keywords, because they are written into the header of
    // the current unit.
    ffcrim(pFits, USHORT_IMG, 2, axes, &status);
    ffpkys(pFits, "OBSERVER", "O'Brien", "who observed", &status);
    // The long-string routine splits the value over CONTINUE records; ffpkys below is for values
    // that fit a single record.
    ffpkls(pFits, "LONGSTR", kLong.c_str(), "the long one", &status);
    ffpkyd(pFits, "EXPTIME", 1.5, -15, "[s]", &status);
    // A negative number of decimals asks for the general format with that many significant digits.
    // Seventeen are enough for a double to come back as the same double, which the exact
    // comparison of 1e-300 relies on.
    ffpkyd(pFits, "TINY", 1e-300, -17, nullptr, &status);
    ffpkyd(pFits, "HUGEF", 1e300, -17, nullptr, &status);
    ffpkyj(pFits, "BIGINT", 10000000000LL, nullptr, &status);
    ffpkyj(pFits, "NEGINT", -7, "below zero", &status);
    // The fixed format with one decimal keeps the decimal point in the record, so the whole-number
    // read has to cope with a floating-point form.
    ffpkyf(pFits, "WHOLEF", 2048.0F, 1, nullptr, &status);
    // Digits in quotes are a string to FITS. This is the key that ExpectTheRefusedForms expects to
    // be refused as a number, although its text would convert.
    ffpkys(pFits, "NUMSTR", "42", nullptr, &status);
    ffpkyl(pFits, "SHUTTER", 1, "open", &status);
    ffpkyl(pFits, "DARK", 0, nullptr, &status);
    ffpkyu(pFits, "UNDEF", "no value", &status);
    ffpkys(pFits, "ESO DET CHIP NAME", "chip 7", nullptr, &status);
    // A D exponent, as older writers give doubles.
    ffprec(pFits, "DEXP    =              1.25D+3 / old style", &status);
    // The close completes the file on disk and must come before the CStarPlate below opens it.
    ffclos(pFits, &status);
    ASSERT_EQ(status, 0) << FitsProbe::StatusText(status);

    const CStarPlate file(path.c_str(), CStarPlate::READMODE);
    ExpectTheCommonValues(file);
    ExpectTheRefusedForms(file);
    double real = 0;
    EXPECT_TRUE(file.ReadKeyword("DEXP", real));
    EXPECT_EQ(real, 1250.0);
}

// What this object writes, it reads back at once, before anything is closed; the writes take
// const values.
TEST(KeywordRead, ReadsItsOwnWritesAtOnce) {
    TempDir dir;
    const std::string path = dir.File("own.fits");
    // Held by pointer so that the object can be destroyed in the middle of the test, before
    // another reader opens the file.
    auto plate = std::make_unique<CStarPlate>(path.c_str(), 2, 3, CStarPlate::BPP16);
    CStarPlate& file = *plate;
    // The type constant given with each write has to match what the pointer refers to: a double,
    // an int, or the characters of a string.
    const double exposure = 0.1;
    const int count = 3;
    const std::string longText(200, 'q');
    file.WriteKeyword("EXPTIME", &exposure, CStarPlate::FITS_DOUBLE_KEY, "seconds");
    file.WriteKeyword("NCOADD", &count, CStarPlate::FITS_INTEGER_KEY, nullptr);
    file.WriteKeyword("NOTE", longText.c_str(), CStarPlate::FITS_STRING_KEY, "long");
    // An update of a key that this test has not written before; the read below finds it, so an
    // update also adds.
    file.UpdateKeyword("OBJECT", "M 31", CStarPlate::FITS_STRING_KEY, nullptr);

    // Reading through a const reference makes the compiler check that the reads and the geometry
    // getters can be called on a const object.
    const CStarPlate& view = file;
    double real = 0;
    std::string comment;
    EXPECT_TRUE(view.ReadKeyword("EXPTIME", real, &comment));
    // 0.1 has no exact binary form, so equality holds only if the record carries enough digits to
    // give back the same double.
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
    EXPECT_EQ(view.GetNumberOfFrames(), 0);
    EXPECT_EQ(view.GetBaseFile(), file.GetBaseFile());
    EXPECT_EQ(view.GetFilename(), file.GetFilename());

    // The last part of the long value would have filled its record: CFITSIO's own reader
    // finds the value whole and the comment on the record after it.
    plate.reset();
    // The references file and view are dangling from here on, since the object behind them is
    // gone.
    FitsProbe probe(path);
    char* pszValue = nullptr;
    int status = 0;
    ASSERT_EQ(ffgkls(probe.Handle(), "NOTE", &pszValue, nullptr, &status), 0);
    EXPECT_EQ(std::string(pszValue), longText);
    // ffgkls allocates the string it returns, and CFITSIO's own fffree has to release it, after
    // the copy for the comparison is made.
    fffree(pszValue, &status);
    const std::vector<std::string> records = probe.Records();
    EXPECT_NE(std::find_if(records.begin(), records.end(),
                           [](const std::string& r) {
                               // rfind with position 0 tests only the start of the record. With 67
                               // characters and "&" in a full part, 200 characters leave 66 after
                               // two parts, and those in quotes leave just 2 columns free. Hence a
                               // last part of a single q, with the comment beside it.
                               return r.rfind("CONTINUE  'q' ", 0) == 0 &&
                                      r.find("/ long") != std::string::npos;
                           }),
              records.end());
}

// Header records exactly as other writers leave them, each read as text, as a double and as a
// whole number: values beyond every range, exponents and comments of other forms, records
// without a value indicator, continued strings, a keyword that the header holds twice.
struct ExactCard {
    const char* record; // as written, blank-padded to 80 characters
    // Null for a row that is only written to the file: a continuation or the second record of a
    // repeated keyword. Its remaining fields are not used.
    const char* key;
    const char* text;
    const char* comment;
    // 0 when the read must succeed and give the value in the next field; otherwise the status it
    // must fail with, and the value is ignored. The whole-number pair works the same way.
    int realStatus;
    double real;
    int wholeStatus;
    // Also the value expected of the int read when smallStatus is 0.
    long long whole;
    int smallStatus; // into an int
    // Needs a key that is not null, because the key becomes an argument of the Python script.
    bool astropy;    // compared with astropy's reading
};

// The rows become records in this order, so a CONTINUE row must directly follow the record it
// continues, and "first" must stay ahead of "second". BIGINT must stay the first row, since a test
// refers to it by index. Whole numbers are judged by their exact value: 1.5d3 is 1500 and
// accepted, -2.5D-2 has a fraction and is refused, and 1E-400 is refused too, although as a double
// it becomes 0.
const ExactCard kExactCards[] = {
    // No integer reader may abort the process on a value beyond 64 bits.
    {"BIGINT  = 123456789012345678901234567890123456789012345678 / 48 digits", "BIGINT",
     "123456789012345678901234567890123456789012345678", "48 digits", 0, 1.2345678901234568e47,
     NUM_OVERFLOW, 0, NUM_OVERFLOW, true},
    {"NEGBIG  = -99999999999999999999999", "NEGBIG", "-99999999999999999999999", "", 0, -1e23,
     NUM_OVERFLOW, 0, NUM_OVERFLOW, true},
    {"MAXINT  = 9223372036854775807", "MAXINT", "9223372036854775807", "", 0, 9223372036854775807.0,
     0, LLONG_MAX, NUM_OVERFLOW, true},
    {"MININT  = -9223372036854775808", "MININT", "-9223372036854775808", "", 0,
     -9223372036854775808.0, 0, LLONG_MIN, NUM_OVERFLOW, true},
    {"OVERINT = 9223372036854775808", "OVERINT", "9223372036854775808", "", 0,
     9223372036854775808.0, NUM_OVERFLOW, 0, NUM_OVERFLOW, true},
    {"PLUS    = +42 /no blank", "PLUS", "+42", "no blank", 0, 42, 0, 42, 0, true},
    // Only the slash and the blanks after it part the comment from the value.
    {"LOWD    = 1.5d3 /  two blanks", "LOWD", "1.5d3", "two blanks", 0, 1500, 0, 1500, 0, true},
    {"UPD     = -2.5D-2", "UPD", "-2.5D-2", "", 0, -0.025, BAD_INTKEY, 0, BAD_INTKEY, true},
    {"LOWE    = 15e3", "LOWE", "15e3", "", 0, 15000, 0, 15000, 0, true},
    // Too small for a double is 0 or a denormal, as strtod makes it; too large is an overflow.
    {"TINY    = 1E-400", "TINY", "1E-400", "", 0, 0, BAD_INTKEY, 0, BAD_INTKEY, true},
    {"NEGTINY = -1E-400", "NEGTINY", "-1E-400", "", 0, -0.0, BAD_INTKEY, 0, BAD_INTKEY, true},
    {"DENORM  = 4.9E-324", "DENORM", "4.9E-324", "", 0, 4.9406564584124654e-324, BAD_INTKEY, 0,
     BAD_INTKEY, true},
    {"HUGE    = 1E400", "HUGE", "1E400", "", NUM_OVERFLOW, 0, NUM_OVERFLOW, 0, NUM_OVERFLOW, false},
    {"HUGED   = -1D99999999999999999999", "HUGED", "-1D99999999999999999999", "", NUM_OVERFLOW, 0,
     NUM_OVERFLOW, 0, NUM_OVERFLOW, false},
    {"NOTNUM  = NAN", "NOTNUM", "NAN", "", NUM_OVERFLOW, 0, BAD_C2I, 0, BAD_C2I, false},
    {"JUNK    = 1.2.3", "JUNK", "1.2.3", "", BAD_C2D, 0, BAD_C2D, 0, BAD_C2D, false},
    {"QUOTED  = 'O''Brien'  /   who", "QUOTED", "O'Brien", "who", BAD_DOUBLEKEY, 0, BAD_INTKEY, 0,
     BAD_INTKEY, true},
    // A value only after "= " in columns 9 and 10: otherwise columns 9 to 80 are the text.
    {"NOBLANK ='x'", "NOBLANK", "", "='x'", VALUE_UNDEFINED, 0, VALUE_UNDEFINED, 0, VALUE_UNDEFINED,
     true},
    {"LATE     = 5", "LATE", "", " = 5", VALUE_UNDEFINED, 0, VALUE_UNDEFINED, 0, VALUE_UNDEFINED,
     true},
    // Commentary records have no value; their text is the comment, the first record's.
    {"HISTORY   first step", "HISTORY", "", "  first step", VALUE_UNDEFINED, 0, VALUE_UNDEFINED, 0,
     VALUE_UNDEFINED, true},
    {"HISTORY second step", nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, false},
    {"          blank text", "", "", "  blank text", VALUE_UNDEFINED, 0, VALUE_UNDEFINED, 0,
     VALUE_UNDEFINED, true},
    // Every part's "&" is the convention's marker, the last part's too; one record keeps it.
    {"LONG    = 'abc&'  / c1", "LONG", "abcdef", "c1 c2 c3", BAD_DOUBLEKEY, 0, BAD_INTKEY, 0,
     BAD_INTKEY, true},
    {"CONTINUE  'def&'  / c2", nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, false},
    {"CONTINUE  '&'  / c3", nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, false},
    {"LONE    = 'abc&'", "LONE", "abc&", "", BAD_DOUBLEKEY, 0, BAD_INTKEY, 0, BAD_INTKEY, true},
    // Twice: the first record, value and comment, however often and in whatever form.
    {"DUP     = 1 / first", "DUP", "1", "first", 0, 1, 0, 1, 0, true},
    {"DUP     = 2 / second", nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, false},
};

// Writes the table to a new file in the given directory and returns its path; the directory object
// must outlive the use of that path.
std::string ExactCardsFile(const TempDir& dir) {
    std::string path = dir.File("cards.fits");
    fitsfile* pFits = nullptr;
    int status = 0;
    long axes[2] = {3, 2};
    const std::string created = "!" + path;
    ffinit(&pFits, created.c_str(), &status);
    ffcrim(pFits, USHORT_IMG, 2, axes, &status);
    for (const ExactCard& c : kExactCards) {
        // ffprec stores the record as it is given instead of composing one from name, value and
        // comment, so the unusual spacing and number forms reach the file.
        ffprec(pFits, c.record, &status);
    }
    ffclos(pFits, &status);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(status, 0) << FitsProbe::StatusText(status);
    return path;
}

// Reads one row's key in four forms. The text read must succeed for each row, even where the
// numeric forms are refused. The caller passes only rows whose key is not null.
void ExpectExactCard(const CStarPlate& file, const ExactCard& c) {
    SCOPED_TRACE(c.record);
    std::string comment = "kept";
    // A read that fails where it should not is reported, and the next one still made.
    const auto reads = [&](auto& target, std::string* psComment) {
        try {
            return file.ReadKeyword(c.key, target, psComment);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            return false;
        }
    };
    std::string text = "kept";
    EXPECT_TRUE(reads(text, &comment));
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(comment, c.comment);
    double real = 5;
    // Reset, so that a successful double read has to fill the comment itself and a refused one can
    // be seen to leave it alone.
    comment = "kept";
    if (c.realStatus == 0) {
        EXPECT_TRUE(reads(real, &comment));
        EXPECT_EQ(real, c.real);
        // Equality does not tell -0.0 from 0.0. The sign check does, which matters for -1E-400: it
        // becomes zero but must keep its minus.
        EXPECT_EQ(std::signbit(real), std::signbit(c.real));
        EXPECT_EQ(comment, c.comment);
    } else {
        ExpectError([&] { file.ReadKeyword(c.key, real, &comment); }, Failure(c.realStatus));
        EXPECT_EQ(real, 5);
        EXPECT_EQ(comment, "kept");
    }
    long long whole = 5;
    if (c.wholeStatus == 0) {
        EXPECT_TRUE(reads(whole, &comment));
        EXPECT_EQ(whole, c.whole);
        EXPECT_EQ(comment, c.comment);
    } else {
        ExpectError([&] { file.ReadKeyword(c.key, whole, &comment); }, Failure(c.wholeStatus));
        EXPECT_EQ(whole, 5);
    }
    int small = 5;
    if (c.smallStatus == 0) {
        // A null comment pointer must be accepted as "not wanted"; the refused branch below leaves
        // the argument out altogether.
        EXPECT_TRUE(reads(small, nullptr));
        EXPECT_EQ(small, c.whole);
    } else {
        ExpectError([&] { file.ReadKeyword(c.key, small); }, Failure(c.smallStatus));
        EXPECT_EQ(small, 5);
    }
}

TEST(KeywordRead, ExactRecordsOfOtherWriters) {
    TempDir dir;
    const std::string path = ExactCardsFile(dir);
    const CStarPlate file(path.c_str(), CStarPlate::READMODE);
    // Twice over, so that no read depends on where the one before it left off.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (const ExactCard& c : kExactCards) {
            if (c.key != nullptr) {
                ExpectExactCard(file, c);
            }
        }
    }
    // The double of a long integer as CFITSIO's own reader makes it.
    FitsProbe probe(path);
    double real = 0;
    int status = 0;
    EXPECT_EQ(ffgkyd(probe.Handle(), "BIGINT", &real, nullptr, &status), 0);
    // Ties the table's expected double to CFITSIO's own result, so the 48-digit row does not rest
    // on a hand-written constant alone.
    EXPECT_EQ(real, kExactCards[0].real);
    // The file holds both DUP records, the first one first.
    const std::vector<std::string> records = probe.Records();
    const auto first = std::find_if(records.begin(), records.end(),
                                    [](const std::string& r) { return r.rfind("DUP ", 0) == 0; });
    // Guards the two uses of the iterator below, which would be undefined at the end of the list.
    ASSERT_NE(first, records.end());
    EXPECT_NE(first->find("first"), std::string::npos);
    EXPECT_NE(std::find(first + 1, records.end(), "DUP     = 2 / second"), records.end());
}

TEST(KeywordRead, ExactRecordsAsAstropyReadsThem) {
#if defined(_WIN32)
    GTEST_SKIP() << "astropy runs on the build machine only";
#else
    if (std::system("/usr/bin/python3 -c 'import astropy.io.fits' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "astropy is not installed for /usr/bin/python3";
    }
    TempDir dir;
    const std::string path = ExactCardsFile(dir);
    const std::string script = dir.File("read.py");
    {
        FILE* pScript = std::fopen(script.c_str(), "w");
        ASSERT_NE(pScript, nullptr);
        // Prints one line for each key: N for a number or S for anything else, then the value and
        // the comment, parted by the control character 0x1f, which a FITS header may not contain.
        // Python counts a bool as an int, so logicals are excluded by name. Commentary keywords
        // come back as a list of records, of which the first is taken, with None as the comment.
        // repr gives enough digits to recover a double exactly.
        std::fputs("import sys, warnings\n"
                   "from astropy.io import fits\n"
                   "warnings.simplefilter('ignore')\n"
                   "h = fits.getheader(sys.argv[1])\n"
                   "for k in sys.argv[2:]:\n"
                   "    k = k[1:]\n"
                   "    v = h[k]\n"
                   "    c = h.comments[k]\n"
                   "    if isinstance(v, fits.header._HeaderCommentaryCards):\n"
                   "        v, c = v[0], None\n"
                   "    n = isinstance(v, (int, float)) and not isinstance(v, bool)\n"
                   "    print('N' if n else 'S', repr(v) if n else v, c, sep='\\x1f')\n",
                   pScript);
        // Closed before Python runs, so that the whole script has left the stdio buffer.
        std::fclose(pScript);
    }
    // Each key after a dot, so that the blank keyword is an argument too.
    std::string command = "/usr/bin/python3 '" + script + "' '" + path + "'";
    // Keeps the rows in the order of the arguments, so that output line i belongs to compared[i].
    std::vector<const ExactCard*> compared;
    for (const ExactCard& c : kExactCards) {
        if (c.astropy) {
            command += std::string(" '.") + c.key + "'";
            compared.push_back(&c);
        }
    }
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> lines;
    // An output line has to fit in 511 characters; a longer one would arrive as two entries and
    // upset the pairing with the rows.
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        lines.emplace_back(line);
        // Drops the newline. For a line of nothing else the search returns npos, npos + 1 wraps to
        // 0, and the whole string is erased as it should be.
        lines.back().erase(lines.back().find_last_not_of('\n') + 1);
    }
    // On failure the last line is shown, which for a Python traceback is the one that names the
    // error.
    ASSERT_EQ(pclose(pipe), 0) << (lines.empty() ? "" : lines.back());
    // Any extra line, such as a stray message on standard error, would shift the rows against
    // their results.
    ASSERT_EQ(lines.size(), compared.size());

    const CStarPlate file(path.c_str(), CStarPlate::READMODE);
    for (std::size_t i = 0; i < compared.size(); ++i) {
        const ExactCard& c = *compared[i];
        SCOPED_TRACE(c.record);
        // If the first separator is missing, a + 1 wraps to 0 and the second search fails as well,
        // so the check of b covers both.
        const std::size_t a = lines[i].find('\x1f');
        const std::size_t b = lines[i].find('\x1f', a + 1);
        ASSERT_NE(b, std::string::npos) << lines[i];
        const std::string value = lines[i].substr(a + 1, b - a - 1);
        const std::string comment = lines[i].substr(b + 1);
        std::string text;
        std::string ours;
        ASSERT_TRUE(file.ReadKeyword(c.key, text, &ours));
        if (lines[i][0] == 'N') {
            // The same digits where astropy reads an integer, the same double where ours has one.
            if (value.find_first_of(".e") == std::string::npos) {
                // Python prints an integer without a plus sign, while the text read keeps it:
                // "+42" is compared as "42".
                EXPECT_EQ(text.substr(text[0] == '+' ? 1 : 0), value);
            }
            double real = 0;
            if (c.realStatus == 0 && file.ReadKeyword(c.key, real)) {
                EXPECT_EQ(real, std::strtod(value.c_str(), nullptr));
            }
            EXPECT_EQ(ours, comment);
        } else if (comment == "None" || c.text[0] == '\0') {
            // No value: astropy calls the record's text its value.
            EXPECT_EQ(text, "");
            EXPECT_EQ(ours, value);
        } else {
            EXPECT_EQ(text, value);
            EXPECT_EQ(ours, comment);
        }
    }
#endif
}

// An update of a keyword that the header holds twice changes the record that the reads give,
// the first, wherever the reads before it left off.
TEST(KeywordRead, UpdatesTheRecordItReads) {
    TempDir dir;
    const std::string path = dir.File("twice.fits");
    {
        fitsfile* pFits = nullptr;
        int status = 0;
        long axes[2] = {3, 2};
        const std::string created = "!" + path;
        ffinit(&pFits, created.c_str(), &status);
        ffcrim(pFits, USHORT_IMG, 2, axes, &status);
        // The two names alternate, so that each has its second record behind the other's first
        // one.
        for (const char* record : {"DUP     = 1 / first", "SDUP    = 'a' / first",
                                   "DUP     = 2 / second", "SDUP    = 'b' / second"}) {
            ffprec(pFits, record, &status);
        }
        ffclos(pFits, &status);
        ASSERT_EQ(status, 0) << FitsProbe::StatusText(status);
    }
    const std::string longText(100, 'w');
    {
        CStarPlate file(path.c_str(), CStarPlate::READWRITEMODE);
        long long whole = 0;
        std::string text;
        std::string comment;
        // This read leaves CFITSIO's position behind the first DUP. Its search for a name begins
        // at the current position and wraps round at the end, so an update that searched from
        // there would change the second record.
        ASSERT_TRUE(file.ReadKeyword("DUP", whole));
        const int seven = 7;
        file.UpdateKeyword("DUP", &seven, CStarPlate::FITS_INTEGER_KEY, nullptr);
        EXPECT_TRUE(file.ReadKeyword("DUP", whole, &comment));
        EXPECT_EQ(whole, 7);
        // A null comment in the update leaves the record's old comment in place.
        EXPECT_EQ(comment, "first");
        ASSERT_TRUE(file.ReadKeyword("SDUP", text));
        // 100 characters need a CONTINUE record, so this update also has to make room in the
        // middle of the header without disturbing the records behind it.
        file.UpdateKeyword("SDUP", longText.c_str(), CStarPlate::FITS_STRING_KEY, nullptr);
        EXPECT_TRUE(file.ReadKeyword("SDUP", text, &comment));
        EXPECT_EQ(text, longText);
        EXPECT_EQ(comment, "first");
    }
    FitsProbe probe(path);
    std::vector<std::string> records = probe.Records();
    // Keeps just the records that begin with one of the two names; the CONTINUE records of the
    // long value are dropped, which leaves four in file order.
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [](const std::string& r) {
                                     return r.rfind("DUP ", 0) != 0 && r.rfind("SDUP ", 0) != 0;
                                 }),
                  records.end());
    ASSERT_EQ(records.size(), 4U);
    // The fixed format of FITS puts the last digit of an integer in column 30, hence the run of
    // blanks before the 7.
    EXPECT_EQ(records[0].rfind("DUP     =                    7 / first", 0), 0U) << records[0];
    EXPECT_EQ(records[1].rfind("SDUP    = 'www", 0), 0U) << records[1];
    EXPECT_EQ(records[2], "DUP     = 2 / second");
    EXPECT_EQ(records[3], "SDUP    = 'b' / second");
    char* pszValue = nullptr;
    int status = 0;
    ASSERT_EQ(ffgkls(probe.Handle(), "SDUP", &pszValue, nullptr, &status), 0);
    EXPECT_EQ(std::string(pszValue), longText);
    fffree(pszValue, &status);
}

TEST(KeywordRead, RefusalsComeUnderItsName) {
    TempDir dir;
    const std::string path = dir.File("keys.fits");
    CStarPlate file(path.c_str(), 2, 3, CStarPlate::BPP16);
    std::string text;
    double real = 0;
    // In CFITSIO's name matching, "*", "?" and "#" are wildcards, so "NAXIS?" could otherwise find
    // NAXIS1. They are refused as bad characters, as is a byte outside ASCII. The hex escape ends
    // before the P, which is not a hex digit; a name starting with A to F there would be swallowed
    // by it.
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
        SCOPED_TRACE(c.key == nullptr ? "null" : c.key);
        ExpectError([&] { file.ReadKeyword(c.key, text); }, Tagged("ReadKeyword", c.reason));
        ExpectError([&] { file.ReadKeyword(c.key, real); }, Tagged("ReadKeyword", c.reason));
    }
    velum::test::LeaveWithoutFile(file, path);
    // NAXIS is a valid name, so the refusal here comes from the missing file and not from the
    // check of the key.
    ExpectError([&] { file.ReadKeyword("NAXIS", text); },
                Tagged("ReadKeyword", "Invalid FITS handle, no file open"));
}

} // namespace
