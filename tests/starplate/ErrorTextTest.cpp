// SPDX-License-Identifier: MIT
// Error texts: the layout of every message, CFITSIO's words for a status, and the no-file
// refusal that every operation with a file makes first.
#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/LoseFile.h"
#include "support/TempDir.h"

#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <velum/CStarPlate.h>

namespace {

using velum::CStarPlate;
using velum::test::ExpectError;
using velum::test::FitsProbe;
using velum::test::TempDir;

// The two message builders are private. An explicit instantiation may name private members,
// which hands out pointers to them without changing the class.
using FixedForm = void (CStarPlate::*)(std::string, std::string);
using StatusForm = void (CStarPlate::*)(std::string, int);

// Instantiating this defines a friend function Get(Tag) that returns the member pointer given as
// the second argument. The function belongs to the surrounding namespace, so the tests can call
// it.
template <typename Tag, typename Tag::Type Member> struct Expose {
    friend typename Tag::Type Get(Tag) { return Member; }
};
// Its Type picks one of the two ThrowException overloads, here the one taking a ready message. The
// friend declaration lets a call to Get(FixedTag{}) be found by argument lookup.
struct FixedTag {
    using Type = FixedForm;
    friend Type Get(FixedTag);
};
struct StatusTag {
    using Type = StatusForm;
    friend Type Get(StatusTag);
};
// These two lines are what define the Get functions; without them the declarations in the tags
// would have no body to link to. The tag's Type decides which overload the member's name means.
template struct Expose<FixedTag, &CStarPlate::ThrowException>;
template struct Expose<StatusTag, &CStarPlate::ThrowException>;

// Stands for an empty method name.
const std::string kUnknown = "???";

class ErrorText : public testing::Test {
protected:
    // CFITSIO's message stack is shared by the whole process, so it is emptied before and after
    // each test to keep messages from passing between them.
    void SetUp() override { ffcmsg(); }
    void TearDown() override { ffcmsg(); }

    TempDir dir;
    // Declared after dir because its path comes from there; members are destroyed in reverse
    // order, so the file is closed before the directory object goes.
    CStarPlate plate{dir.File("image.fit").c_str(), 2, 3, CStarPlate::BPP16};
};

TEST_F(ErrorText, FixedMessageFollowsClassAndMethod) {
    const struct {
        std::string method;
        std::string message;
        std::string text;
    } cases[] = {
        {"GetHeader", "reason", "( CStarPlate::GetHeader() ): reason"},
        {"", "reason", "( CStarPlate::" + kUnknown + "() ): reason"},
        {"Write3D", "", "( CStarPlate::Write3D() ): "},
        {"X", " spaced  out ", "( CStarPlate::X() ):  spaced  out "},
        {"???", "a", "( CStarPlate::" + kUnknown + "() ): a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The parentheses around plate.*Get(...) are needed, since a call binds tighter than the
        // .* operator.
        ExpectError([&] { (plate.*Get(FixedTag{}))(c.method, c.message); }, c.text);
    }
}

// Status 0 and an unknown number are included on purpose: the builder throws for these too, with
// whatever words CFITSIO has for them.
TEST_F(ErrorText, StatusBecomesCfitsioWordsWithoutTheNumber) {
    // CFITSIO's short texts, as clients see them in the messages.
    const struct {
        int status;
        const char* words;
    } cases[] = {
        {FILE_NOT_OPENED, "could not open the named file"},
        {READONLY_FILE, "cannot write to readonly file"},
        {BAD_KEYCHAR, "illegal character in keyword"},
        {END_OF_FILE, "tried to move past end of file"},
        {0, "OK - no error"},
        {9999, "unknown error status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ExpectError([&] { (plate.*Get(StatusTag{}))("ReOpen", c.status); },
                    std::string("( CStarPlate::ReOpen() ): ") + c.words);
        ExpectError([&] { (plate.*Get(StatusTag{}))("", c.status); },
                    "( CStarPlate::" + kUnknown + "() ): " + c.words);
    }
}

// Clients may catch either type, so the error is caught through the base class and its runtime
// type is checked afterwards.
TEST_F(ErrorText, IsARuntimeErrorAndAStandardException) {
    try {
        (plate.*Get(FixedTag{}))("Resize", "why");
        // Reached only if the builder returned normally, which would otherwise let the test pass
        // without checking the text.
        FAIL() << "nothing thrown";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "( CStarPlate::Resize() ): why");
        EXPECT_NE(dynamic_cast<const std::runtime_error*>(&e), nullptr);
    }
    // The builders leave the object as it was.
    EXPECT_EQ(plate.GetRows(), 2);
    EXPECT_EQ(plate.GetFilename(), dir.File("image.fit"));
}

// Puts a marker on the stack, provokes two errors and then looks for the marker. Clearing the
// stack or taking messages from it would have removed the marker first.
TEST_F(ErrorText, CfitsioMessageStackIsNeitherReadNorCleared) {
    ffpmsg("placed by the test");
    EXPECT_ANY_THROW((plate.*Get(StatusTag{}))("ReOpen", READONLY_FILE));
    const std::string missing = dir.File("missing.fit");
    // This failure comes from a real open, so the text must match the status words alone, whatever
    // CFITSIO itself has added to its stack.
    ExpectError([&] { CStarPlate(missing.c_str(), CStarPlate::READMODE); },
                "( CStarPlate::CStarPlate() ): " + FitsProbe::StatusText(FILE_NOT_OPENED));
    char oldest[FLEN_ERRMSG] = {0};
    // ffgmsg takes the oldest message off the stack and returns 0 when there is none, so the
    // marker must come out first.
    ASSERT_NE(ffgmsg(oldest), 0);
    EXPECT_STREQ(oldest, "placed by the test");
}

// Every operation that needs a file refuses first when there is none, whatever else is wrong
// with its arguments.
struct NoFileCase {
    const char* label;
    // lost has no file, while other has a valid one, for operations that take two plates.
    std::function<void(CStarPlate& lost, CStarPlate& other)> call;
    // The name the message carries, which can differ from the operation called: ReOpen is refused
    // as GetFilename and UpdateKeyword as WriteKeyword.
    const char* method;
    const char* reason;
};

void PrintTo(const NoFileCase& c, std::ostream* os) {
    *os << c.label;
}

// Three wordings are in use, and the cases pin which operation gives which: kBang for the three
// frame operations, kNamed for whatever is refused in GetParameters, kPlain for the others.
const char* const kPlain = "Invalid FITS handle, no file open";
const char* const kBang = "Invalid FITS handle, no file open!";
const char* const kNamed = "Invalid FITS handle, no file open ( GetParameters )";

class NoFile : public testing::TestWithParam<NoFileCase> {
protected:
    TempDir dir{true};
};

TEST_P(NoFile, RefusedFirstWithTheOperationsOwnWording) {
    const NoFileCase& c = GetParam();
    const std::string path = dir.File("lost.fit");
    // Held by pointer so that the test can destroy it at a chosen point, in the last check.
    auto lost = std::make_unique<CStarPlate>(path.c_str(), 2, 3, CStarPlate::BPP16);
    // A fatal failure inside a helper ends only the helper, so this macro is needed to stop the
    // test when the file could not be taken away.
    ASSERT_NO_FATAL_FAILURE(velum::test::LeaveWithoutFile(*lost, path));
    CStarPlate other(dir.File("other.fit").c_str(), 2, 3, CStarPlate::BPP16);

    ExpectError([&] { c.call(*lost, other); },
                std::string("( CStarPlate::") + c.method + "() ): " + c.reason);
    // The refused call must not have opened a file on the way, nor, as the next line checks, left
    // an Image.fit in the directory.
    EXPECT_EQ(lost->GetBaseFile(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir.File("Image.fit")));
    // Destroying a plate that has no file must not raise an error of its own.
    EXPECT_NO_THROW(lost.reset());
}

// At namespace scope so that the lambda using it needs no capture.
char g_text[] = "text";

// Several calls pass arguments that are wrong in themselves, such as null pointers, key type 99, a
// reversed rectangle or a negative size. The expected text is still the no-file one, which fixes
// the order of the checks. Compare is tried with the lost plate on either side.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoFile,
    testing::Values(
        NoFileCase{"GetFilename", [](CStarPlate& p, CStarPlate&) { p.GetFilename(); },
                   "GetFilename", kPlain},
        NoFileCase{"ReOpen", [](CStarPlate& p, CStarPlate&) { p.ReOpen(); }, "GetFilename", kPlain},
        NoFileCase{"GetParameters",
                   [](CStarPlate& p, CStarPlate&) { p.GetParameters(nullptr, nullptr, nullptr); },
                   "GetParameters", kNamed},
        NoFileCase{"GetRows", [](CStarPlate& p, CStarPlate&) { p.GetRows(); }, "GetParameters",
                   kNamed},
        NoFileCase{"GetCols", [](CStarPlate& p, CStarPlate&) { p.GetCols(); }, "GetParameters",
                   kNamed},
        NoFileCase{"GetNumberOfFrames", [](CStarPlate& p, CStarPlate&) { p.GetNumberOfFrames(); },
                   "GetParameters", kNamed},
        NoFileCase{"GetNAxis", [](CStarPlate& p, CStarPlate&) { p.GetNAxis(); }, "GetParameters",
                   kNamed},
        NoFileCase{"GetBpp", [](CStarPlate& p, CStarPlate&) { p.GetBpp(); }, "GetParameters",
                   kNamed},
        NoFileCase{"CopyFrom", [](CStarPlate& p, CStarPlate&) { CStarPlate copy(p); },
                   "GetParameters", kNamed},
        NoFileCase{"CompareThis", [](CStarPlate& p, CStarPlate& o) { p.Compare(o); },
                   "GetParameters", kNamed},
        NoFileCase{"CompareArgument", [](CStarPlate& p, CStarPlate& o) { o.Compare(p); },
                   "GetParameters", kNamed},
        NoFileCase{"GetHeader",
                   [](CStarPlate& p, CStarPlate&) {
                       // A real counter, so the missing file is the only thing wrong with this
                       // call.
                       int count = 0;
                       p.GetHeader(&count);
                   },
                   "GetHeader", kPlain},
        NoFileCase{
            "WriteKeyword",
            [](CStarPlate& p, CStarPlate&) { p.WriteKeyword(nullptr, nullptr, 99, nullptr); },
            "WriteKeyword", kPlain},
        NoFileCase{
            "UpdateKeyword",
            [](CStarPlate& p, CStarPlate&) { p.UpdateKeyword(nullptr, nullptr, -1, nullptr); },
            "WriteKeyword", kPlain},
        NoFileCase{"UpdateKeywordValid",
                   [](CStarPlate& p, CStarPlate&) {
                       // The counterpart of the case above with a usable key, value and type: the
                       // refusal is the same whether or not the arguments are good.
                       p.UpdateKeyword("KEY", g_text, CStarPlate::FITS_STRING_KEY, nullptr);
                   },
                   "WriteKeyword", kPlain},
        NoFileCase{"WriteImage", [](CStarPlate& p, CStarPlate&) { p.Write(nullptr); }, "Write",
                   kPlain},
        NoFileCase{"WriteRun", [](CStarPlate& p, CStarPlate&) { p.Write(nullptr, 2, 1 << 30); },
                   "Write", kPlain},
        NoFileCase{"Read", [](CStarPlate& p, CStarPlate&) { p.Read(); }, "Read", kPlain},
        NoFileCase{"Resize", [](CStarPlate& p, CStarPlate&) { p.Resize(-1, -1); }, "Resize",
                   kPlain},
        NoFileCase{"GenerateTestData", [](CStarPlate& p, CStarPlate&) { p.GenerateTestData(); },
                   "GenerateTestData", kPlain},
        NoFileCase{"ReadSubImage", [](CStarPlate& p, CStarPlate&) { p.ReadSubImage(5, 5, 0, 0); },
                   "ReadSubImage", kPlain},
        NoFileCase{"WriteSubImage",
                   [](CStarPlate& p, CStarPlate&) { p.WriteSubImage(5, 5, 0, 0, nullptr); },
                   "WriteSubImage", kPlain},
        NoFileCase{"Write3D", [](CStarPlate& p, CStarPlate&) { p.Write3D(nullptr); }, "Write3D",
                   kBang},
        NoFileCase{"ReWrite3D", [](CStarPlate& p, CStarPlate&) { p.ReWrite3D(nullptr, -1); },
                   "ReWrite3D", kBang},
        NoFileCase{"Read3D", [](CStarPlate& p, CStarPlate&) { p.Read3D(-1); }, "Read3D", kBang}),
    [](const testing::TestParamInfo<NoFileCase>& param) { return std::string(param.param.label); });

} // namespace
