// SPDX-License-Identifier: MIT
// The file object: constructors, geometry queries, copies, assignment, re-opening, read-only files.
#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/LoseFile.h"
#include "support/TempDir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#if !defined(_WIN32)
#include "support/Child.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif
#include <vector>
#include <velum/CStarPlate.h>

namespace velum {
namespace {

using test::FileBytes;
using test::FitsProbe;
using test::TempDir;
using testing::StrEq;
using testing::ThrowsMessage;
using velum::test::Tagged;

// Each suite in this file builds on this fixture, so each test starts in an empty folder of its
// own. That folder is also the working directory: a relative name such as "out" and Path("out")
// reach the same file, which the tests with relative names depend on.
class FileObject : public testing::Test {
protected:
    // The copying constructor writes "Image.fit" into the working directory.
    TempDir m_dir{true};

    std::string Path(const std::string& name = "image.fit") const { return m_dir.File(name); }
};

// One refused constructor call. The folder is a parameter of construct because the table is built
// without a fixture, so a case learns its folder only when the test runs.
struct CtorCase {
    const char* label;
    std::function<void(const std::string& dir)> construct;
    std::string expected;
    // Name inside the test's folder that must be absent after the refusal; null when the case has
    // nothing to look for.
    const char* mustNotExist;
};

class ConstructorRefusal : public FileObject, public testing::WithParamInterface<CtorCase> {};

// Runs the case inside the matcher's callable and compares the whole message, so a refusal for
// another reason fails the test even though the exception type is the same.
TEST_P(ConstructorRefusal, ThrowsBeforeAnythingIsCreated) {
    const CtorCase& c = GetParam();
    EXPECT_THAT([&] { c.construct(m_dir.Path().string()); },
                ThrowsMessage<std::runtime_error>(StrEq(c.expected)));
    if (c.mustNotExist != nullptr) {
        EXPECT_FALSE(std::filesystem::exists(Path(c.mustNotExist)));
    }
}

// Nothing follows the colon and blank, since the refused name is empty or null. Both kinds of name
// must give this same text.
const std::string BAD_NAME = Tagged("CStarPlate", "Invalid file name : ");
const std::string BAD_BPP =
    Tagged("CStarPlate", "Invalid dBitsPerPixel, should be 16 ( BPP16 ) or 32 ( BPP32 ).");
// The tag is GetParameters although the failing call may be a copy or GetRows: both report a
// missing file through that query.
const std::string NO_SOURCE =
    Tagged("GetParameters", "Invalid FITS handle, no file open ( GetParameters )");

// GoogleTest makes the label part of the test name, so labels must be unique and hold only
// letters, digits and underscores.
std::string CtorName(const testing::TestParamInfo<CtorCase>& param) {
    return param.param.label;
}

// Gives a live object that no longer has an open file. It makes a valid 2 x 2 image first, because
// no constructor yields that state, and then takes the file away from it.
std::unique_ptr<CStarPlate> SourceWithoutFile(const std::string& dir) {
    const std::string path = dir + "/source.fit";
    auto plate = std::make_unique<CStarPlate>(path.c_str(), 2, 2, CStarPlate::BPP16);
    test::LeaveWithoutFile(*plate, path);
    return plate;
}

// Some cases carry two faults to fix the order of the checks. CreateEmptyNameBeforeBpp passes an
// empty name and a depth of 8 and expects the name message; CopyFromNoFileBeforeName passes a
// source without a file and an empty name and expects the source message. Swapping the checks in a
// constructor breaks these.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConstructorRefusal,
    testing::Values(
        CtorCase{"OpenEmptyName", [](const std::string&) { CStarPlate("", CStarPlate::READMODE); },
                 BAD_NAME, nullptr},
        CtorCase{"OpenNullName",
                 [](const std::string&) { CStarPlate(nullptr, CStarPlate::READMODE); }, BAD_NAME,
                 nullptr},
        CtorCase{"CreateEmptyNameBeforeBpp", [](const std::string&) { CStarPlate("", 2, 2, 8); },
                 BAD_NAME, nullptr},
        CtorCase{"CreateNullName",
                 [](const std::string&) { CStarPlate(nullptr, 2, 2, CStarPlate::BPP16); }, BAD_NAME,
                 nullptr},
        CtorCase{"CreateBpp8",
                 [](const std::string& d) { CStarPlate((d + "/a.fit").c_str(), 2, 2, 8); }, BAD_BPP,
                 "a.fit"},
        CtorCase{"CreateImageTypeIsNoBpp",
                 [](const std::string& d) { CStarPlate((d + "/a.fit").c_str(), 2, 2, 20); },
                 BAD_BPP, "a.fit"},
        CtorCase{"CopyEmptyName",
                 [](const std::string& d) {
                     // The source itself is valid, so the only thing left to refuse is the name
                     // given to the copy.
                     CStarPlate source((d + "/s.fit").c_str(), 2, 2, CStarPlate::BPP16);
                     CStarPlate copy(source, "");
                 },
                 BAD_NAME, nullptr},
        CtorCase{"CopyNullName",
                 [](const std::string& d) {
                     CStarPlate source((d + "/s.fit").c_str(), 2, 2, CStarPlate::BPP16);
                     CStarPlate copy(source, nullptr);
                 },
                 BAD_NAME, nullptr},
        CtorCase{"CopyFromNoFileBeforeName",
                 [](const std::string& d) {
                     auto source = SourceWithoutFile(d);
                     CStarPlate copy(*source, "");
                 },
                 NO_SOURCE, nullptr},
        CtorCase{"CopyFromNoFileDefaultName",
                 [](const std::string& d) {
                     // Without a name the copy would go to "Image.fit" in the working directory,
                     // so that is the file whose absence is checked.
                     auto source = SourceWithoutFile(d);
                     CStarPlate copy(*source);
                 },
                 NO_SOURCE, "Image.fit"},
        CtorCase{"OpenMissingFile",
                 [](const std::string& d) {
                     // Opening must not create: the name has to be missing after the failure as
                     // well as before it.
                     CStarPlate((d + "/missing.fit").c_str(), CStarPlate::READMODE);
                 },
                 Tagged("CStarPlate", "could not open the named file"), "missing.fit"}),
    CtorName);

// Checks the cleanup after a failure that comes late, first with no file of the name and then with
// one already there. The old file may only be given up once the new one has been made.
TEST_F(FileObject, FailedCreationRemovesTheHalfMadeFileAndKeepsTheOldOne) {
    // A row count of -1 passes the checks of name and depth and fails only when the image is
    // defined, which is what makes this a half-made file and not an early refusal.
    EXPECT_THAT([&] { CStarPlate(Path().c_str(), -1, 4, CStarPlate::BPP16); },
                ThrowsMessage<std::runtime_error>(
                    StrEq(Tagged("CStarPlate", "illegal NAXISn keyword value"))));
    EXPECT_FALSE(std::filesystem::exists(Path()));

    // A file of the name stays as it was, and nothing else is left in the folder.
    std::ofstream(Path()) << "old contents";
    EXPECT_THAT([&] { CStarPlate(Path().c_str(), -1, 4, CStarPlate::BPP16); },
                ThrowsMessage<std::runtime_error>(
                    StrEq(Tagged("CStarPlate", "illegal NAXISn keyword value"))));
    EXPECT_EQ(FileBytes(Path()), "old contents");
    // Counts the folder's entries. The old file is the one allowed; a leftover working file under
    // any other name would make it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.Path()),
                            std::filesystem::directory_iterator()),
              1);
}

// What a test may make of a name in its own folder that creation must not replace.
struct EntryCase {
    // Used for the trace and also as the file's base name, as in "empty directory.fit".
    const char* label;
    // Returns false when the entry cannot be made here, for example for lack of rights; the test
    // then passes over the case.
    std::function<bool(const std::string& path)> make;
    std::filesystem::file_type type;
};

// Creation and copying must both refuse a name held by something other than a regular file or a
// link, and leave that entry alone. The second half shows that a link is replaced without
// following it.
TEST_F(FileObject, CreationReplacesOnlyARegularFileOrALink) {
    namespace fs = std::filesystem;
    const EntryCase entries[] = {
        {"empty directory", [](const std::string& p) { return fs::create_directory(p); },
         fs::file_type::directory},
#if !defined(_WIN32)
        // Windows has neither.
        {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; },
         fs::file_type::fifo},
        // A node like /dev/null; only root may make one.
        {"character device",
         [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
         fs::file_type::character},
#endif
    };
    // Stays open through the whole test, as the copying constructor needs a source with a file in
    // every round.
    CStarPlate source(Path("source.fit").c_str(), 2, 3, CStarPlate::BPP16);
    for (const EntryCase& c : entries) {
        SCOPED_TRACE(c.label);
        const std::string path = Path(std::string(c.label) + ".fit");
        // An entry that could not be made is skipped without failing, so a run without root rights
        // does not cover the character device.
        if (!c.make(path)) {
            continue;
        }
        const std::string refusal =
            Tagged("CStarPlate", "Cannot replace " + path + ", it is not a regular file");
        EXPECT_THAT([&] { CStarPlate(path.c_str(), 2, 3, CStarPlate::BPP16); },
                    ThrowsMessage<std::runtime_error>(StrEq(refusal)));
        EXPECT_THAT([&] { CStarPlate(source, path.c_str()); },
                    ThrowsMessage<std::runtime_error>(StrEq(refusal)));
        // symlink_status looks at the entry itself. It is checked after both refusals, so neither
        // constructor can have removed or replaced the entry.
        EXPECT_EQ(fs::symlink_status(path).type(), c.type);
    }
    // The type alone would not show a file written inside the directory, so its contents are
    // checked too.
    EXPECT_TRUE(fs::is_empty(Path("empty directory.fit")));

    // A link is replaced itself; the file it points to stays as it was.
    std::ofstream(Path("target.txt")) << "pointed to";
    // Both ways of making a file go through the same steps. The link is removed at the end of each
    // round, or create_symlink would fail in the second.
    for (bool bCopy : {false, true}) {
        SCOPED_TRACE(bCopy ? "copy" : "create");
        std::error_code linkError;
        // The overload with an error code does not throw, which lets Windows skip the test where
        // links are not permitted while other platforms fail at the assertion below.
        fs::create_symlink(Path("target.txt"), Path("link.fit"), linkError);
#if defined(_WIN32)
        if (linkError) {
            GTEST_SKIP() << "no symbolic link can be made here: " << linkError.message();
        }
#endif
        ASSERT_FALSE(linkError) << linkError.message();
        if (bCopy) {
            // The temporary object dies at the end of the statement, so the file is closed before
            // it is probed.
            CStarPlate(source, Path("link.fit").c_str());
        } else {
            CStarPlate(Path("link.fit").c_str(), 2, 3, CStarPlate::BPP16);
        }
        // symlink_status does not follow links, so "regular" here means the link is gone and not
        // merely that it points to a regular file.
        EXPECT_EQ(fs::symlink_status(Path("link.fit")).type(), fs::file_type::regular);
        // The first axis is the column count: 2 rows by 3 columns gives 3.
        EXPECT_EQ(FitsProbe(Path("link.fit")).Axes()[0], 3);
        EXPECT_EQ(FileBytes(Path("target.txt")), "pointed to");
        fs::remove(Path("link.fit"));
    }
}

// Names that CFITSIO would read as more than a plain path must be refused by both constructors
// before anything is opened. Otherwise a name such as "!out" or "out[1]" could act on the file
// "out", which is there to show any such damage.
TEST_F(FileObject, NamesInCfitsioSyntaxAreRefusedAndTouchNothing) {
    // Relative names, in the test's folder: "out" is what CFITSIO would take for the file.
    std::ofstream("out") << "kept";
    // Made under a plain relative name, which also shows that the refusals below are due to the
    // syntax and not to the missing folder part.
    CStarPlate source("source.fit", 2, 3, CStarPlate::BPP16);
    for (const char* name : {"out[1].fits", "out[compress]", "out(copy.fit)", "out+1", "!out",
                             "file://out", "mem://", "-", "stdin", "out ", " out", "out[1"}) {
        SCOPED_TRACE(name);
        const std::string refusal =
            Tagged("CStarPlate", std::string("Invalid file name : ") + name +
                                     " ( CFITSIO's extended file name syntax, not taken for "
                                     "new files )");
        EXPECT_THAT([&] { CStarPlate(name, 2, 3, CStarPlate::BPP16, true); },
                    ThrowsMessage<std::runtime_error>(StrEq(refusal)));
        EXPECT_THAT([&] { CStarPlate(source, name); },
                    ThrowsMessage<std::runtime_error>(StrEq(refusal)));
    }
    EXPECT_EQ(FileBytes("out"), "kept");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path())) {
        names.push_back(entry.path().filename().string());
    }
    // A directory is listed in no fixed order, so the names are sorted before the comparison. Only
    // the two files made above may be there; a file literally called "out+1" would show up here.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"out", "source.fit"}));
}

// The arguments of one creation and what must be reported for it. A plain image has two axes and 0
// frames; a cube has three axes and starts with 1 frame.
struct GeometryCase {
    int rows;
    int cols;
    int bpp;
    bool cube;
    int naxis;
    long frames;
    // Half the range of the unsigned type: 32768 is 2 to the 15th for 16 bits, 2147483648 is 2 to
    // the 31st for 32 bits.
    double bzero;
};

class Geometry : public FileObject, public testing::WithParamInterface<GeometryCase> {};

// Asks for the geometry in three ways: through the object, through its CFITSIO handle, and from
// the file after the object is gone. The inner block matters, as its end closes the file before
// the probe opens it.
TEST_P(Geometry, QueriesAndDiskAgree) {
    const GeometryCase& g = GetParam();
    {
        CStarPlate plate(Path().c_str(), g.rows, g.cols, g.bpp, g.cube);
        EXPECT_EQ(plate.GetRows(), g.rows);
        EXPECT_EQ(plate.GetCols(), g.cols);
        EXPECT_EQ(plate.GetNAxis(), g.naxis);
        EXPECT_EQ(plate.GetNumberOfFrames(), g.frames);
        EXPECT_EQ(plate.GetBpp(), g.bpp);

        // Starts at -7, a value no case expects, so an entry that GetParameters leaves unset is
        // noticed. That counts most for the frames of a plain image, where 0 is the right answer.
        long axes[CStarPlate::NAXES_SIZE] = {-7, -7, -7};
        int naxis = -7;
        int bitpix = -7;
        plate.GetParameters(axes, &naxis, &bitpix);
        EXPECT_EQ(axes[CStarPlate::NAXES_COL], g.cols);
        EXPECT_EQ(axes[CStarPlate::NAXES_ROW], g.rows);
        EXPECT_EQ(axes[CStarPlate::NAXES_NOF], g.frames);
        EXPECT_EQ(naxis, g.naxis);
        EXPECT_EQ(bitpix, g.bpp);

        // Null targets are skipped, the others still filled.
        int onlyNaxis = -7;
        plate.GetParameters(nullptr, &onlyNaxis, nullptr);
        EXPECT_EQ(onlyNaxis, g.naxis);
        EXPECT_NO_THROW(plate.GetParameters(nullptr, nullptr, nullptr));

        EXPECT_EQ(plate.GetFilename(), Path());
        int handleDims = 0;
        int status = 0;
        // Asks CFITSIO directly for the number of axes, so a wrong value held by the object cannot
        // confirm itself.
        ffgidm(plate.GetBaseFile(), &handleDims, &status);
        EXPECT_EQ(handleDims, g.naxis);
    }
    FitsProbe probe(Path());
    EXPECT_EQ(probe.Bitpix(), g.bpp);
    EXPECT_EQ(probe.Naxis(), g.naxis);
    // FITS puts the fastest-running axis first, so columns come before rows: the 3 x 5 image must
    // read as {5, 3, 0}.
    EXPECT_EQ(probe.Axes(), (std::array<long, 3>{g.cols, g.rows, g.frames}));
    // Unsigned pixels are stored with CFITSIO's offset.
    EXPECT_DOUBLE_EQ(probe.KeywordDouble("BZERO"), g.bzero);
    EXPECT_FITS_VALID(Path());
}

// Unequal row and column counts, as in 3 x 5 and 4 x 2, reveal swapped axes. The 1 x 1 cube is the
// smallest image.
INSTANTIATE_TEST_SUITE_P(Cases, Geometry,
                         testing::Values(GeometryCase{3, 5, 16, false, 2, 0, 32768.0},
                                         GeometryCase{3, 5, 32, false, 2, 0, 2147483648.0},
                                         GeometryCase{4, 2, 16, true, 3, 1, 32768.0},
                                         GeometryCase{1, 1, 32, true, 3, 1, 2147483648.0}),
                         [](const testing::TestParamInfo<GeometryCase>& param) {
                             const GeometryCase& g = param.param;
                             // Builds names such as "Image16_3x5" and "Cube32_1x1", which stay
                             // unique as long as no two cases share kind, depth and size.
                             return std::string(g.cube ? "Cube" : "Image") + std::to_string(g.bpp) +
                                    "_" + std::to_string(g.rows) + "x" + std::to_string(g.cols);
                         });

TEST_F(FileObject, CreatingReplacesAnExistingFile) {
    // 5000 letters are no FITS file, so a valid file afterwards shows that the old contents were
    // replaced and not opened or extended.
    std::ofstream(Path()) << std::string(5000, 'x');
    { CStarPlate plate(Path().c_str(), 2, 3, CStarPlate::BPP16); }
    FitsProbe probe(Path());
    EXPECT_EQ(probe.Axes(), (std::array<long, 3>{3, 2, 0}));
    EXPECT_FITS_VALID(Path());
}

// Runs the copy once under the default name and once under a given one. A keyword set by the
// caller must arrive, while the pixels must not.
TEST_F(FileObject, CopyingConstructorCopiesTheHeaderButNoPixels) {
    char instrument[] = "cam1";
    CStarPlate source(Path("source.fit").c_str(), 3, 5, CStarPlate::BPP32);
    source.WriteKeyword("INSTRUME", instrument, CStarPlate::FITS_STRING_KEY, "camera");
    // Fills the source with known pixels; with an unwritten source, a copy that wrongly took the
    // pixels would look the same as a right one.
    source.GenerateTestData();

    for (const char* name : {"Image.fit", "named.fit"}) {
        SCOPED_TRACE(name);
        {
            // "Image.fit" stands for the call without a name, so the first round tests the default
            // and not an argument that happens to equal it.
            std::unique_ptr<CStarPlate> copy = std::string(name) == "Image.fit"
                                                   ? std::make_unique<CStarPlate>(source)
                                                   : std::make_unique<CStarPlate>(source, name);
            EXPECT_EQ(copy->GetRows(), 3);
            EXPECT_EQ(copy->GetCols(), 5);
            EXPECT_EQ(copy->GetNAxis(), 2);
            EXPECT_EQ(copy->GetBpp(), 32);
        }
        const std::string path = Path(name);
        FitsProbe probe(path);
        std::string value;
        ASSERT_TRUE(probe.Keyword("INSTRUME", value));
        EXPECT_EQ(value, "cam1");
        EXPECT_EQ(probe.Axes(), (std::array<long, 3>{5, 3, 0}));
        // The ramp of the source holds k at pixel k; the copy holds none of it.
        EXPECT_EQ(probe.Pixels<unsigned int>(2, 1)[0], 2147483648U);
        EXPECT_FITS_VALID(path);
    }
}

// A copy killed before its close still leaves a header that every reader takes.
TEST_F(FileObject, CopiedHeaderIsWholeOnDiskBeforeTheClose) {
    char instrument[] = "cam2";
    CStarPlate source(Path("source.fit").c_str(), 4, 6, CStarPlate::BPP16, true);
    source.WriteKeyword("INSTRUME", instrument, CStarPlate::FITS_STRING_KEY, nullptr);
    CStarPlate copy(source, Path("copy.fit").c_str());
    // The copy is still alive here, so the probe must find a complete header without help from the
    // destructor.
    FitsProbe probe(Path("copy.fit"));
    std::string value;
    ASSERT_TRUE(probe.Keyword("INSTRUME", value));
    EXPECT_EQ(value, "cam2");
    // The source is a cube, so its third axis with one frame has to come over as well.
    EXPECT_EQ(probe.Axes(), (std::array<long, 3>{6, 4, 1}));
}

// The copy would replace its source with a header before reading a pixel of it: refused, by
// the source's own name or another that reaches its file, whatever its mode.
TEST_F(FileObject, CopyOntoItsSourceIsRefusedAndChangesNothing) {
    std::vector<unsigned short> pixels(15);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // Values 100 to 114 are all different and none is zero, so a wiped or shifted image cannot
        // pass for the original.
        pixels[i] = static_cast<unsigned short>(100 + i);
    }
    {
        CStarPlate made(Path("source.fit").c_str(), 3, 5, CStarPlate::BPP16);
        made.Write(pixels.data());
    }
    // Taken after the writer was destroyed, so these are the bytes of the finished file.
    const std::string before = FileBytes(Path("source.fit"));
    // Holds a way to open the source instead of an open object, so each combination starts from a
    // fresh one.
    struct SourceCase {
        const char* label;
        std::function<std::unique_ptr<CStarPlate>()> open;
    };
    const std::vector<SourceCase> sources = {
        {"read-only",
         [&] {
             return std::make_unique<CStarPlate>(Path("source.fit").c_str(), CStarPlate::READMODE);
         }},
        {"read-write",
         [&] {
             return std::make_unique<CStarPlate>(Path("source.fit").c_str(),
                                                 CStarPlate::READWRITEMODE);
         }},
        {"relative read-only",
         [] { return std::make_unique<CStarPlate>("source.fit", CStarPlate::READMODE); }}};
    for (const SourceCase& source : sources) {
        // An absolute name and two relative ones reach the same file, so comparing the name
        // strings would not be enough to recognise the source.
        for (const std::string& name :
             {Path("source.fit"), std::string("source.fit"), std::string("./source.fit")}) {
            SCOPED_TRACE(std::string(source.label) + " onto " + name);
            std::unique_ptr<CStarPlate> plate = source.open();
            EXPECT_THAT(
                [&] { CStarPlate copy(*plate, name.c_str()); },
                ThrowsMessage<std::runtime_error>(StrEq(Tagged(
                    "CStarPlate", "Cannot copy onto " + name + ", it is the source's own file"))));
            // Compared inside EXPECT_TRUE, so a mismatch does not print the whole binary file.
            EXPECT_TRUE(FileBytes(Path("source.fit")) == before);
            // The refusal must also leave the source object usable: it still reads its own pixels.
            const auto* back = static_cast<const unsigned short*>(plate->Read());
            EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), back));
        }
    }
    // Checked again after the last source object is gone, since closing a read-write handle could
    // still change the file.
    EXPECT_TRUE(FileBytes(Path("source.fit")) == before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.Path()),
                            std::filesystem::directory_iterator()),
              1);
#if !defined(_WIN32)
    // A link to the source is replaced, as any link is; the source stays as it was.
    std::filesystem::create_symlink("source.fit", Path("link.fit"));
    {
        CStarPlate source(Path("source.fit").c_str(), CStarPlate::READMODE);
        CStarPlate copy(source, Path("link.fit").c_str());
    }
    EXPECT_FALSE(std::filesystem::is_symlink(Path("link.fit")));
    EXPECT_EQ(FitsProbe(Path("link.fit")).Axes(), (std::array<long, 3>{5, 3, 0}));
    EXPECT_TRUE(FileBytes(Path("source.fit")) == before);
#endif
}

// CFITSIO opens no name read-write that it has open read-only: the new file must not depend
// on such an open, and the reader keeps the file it opened.
TEST_F(FileObject, CreationOverANameThatAReaderHoldsGivesAWritableFile) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows renames no file over one that is open";
#endif
    // All pixels are 11 in the old file and 22 in the new one, which tells at once which file a
    // handle is reading.
    std::vector<unsigned short> old(6, 11);
    std::vector<unsigned short> fresh(6, 22);
    {
        CStarPlate made(Path().c_str(), 2, 3, CStarPlate::BPP16);
        made.Write(old.data());
    }
    // Stays open while the name is given to the new file, and reads no pixels until that is done.
    CStarPlate reader(Path().c_str(), CStarPlate::READMODE);
    {
        CStarPlate plate(Path().c_str(), 2, 3, CStarPlate::BPP16);
        // Whatever way the file was made, the object must report the name the caller gave.
        EXPECT_EQ(plate.GetFilename(), Path());
        plate.Write(fresh.data());
        int value = 5;
        plate.WriteKeyword("AFTER", &value, CStarPlate::FITS_INTEGER_KEY, nullptr);
    }
    // This is the reader's first Read, so the old pixels come from the file it holds and not from
    // a buffer filled before the replacement.
    const auto* back = static_cast<const unsigned short*>(reader.Read());
    EXPECT_TRUE(std::equal(old.begin(), old.end(), back));
    FitsProbe probe(Path());
    EXPECT_EQ(probe.Pixels<unsigned short>(1, 6), fresh);
    EXPECT_EQ(probe.KeywordLong("AFTER"), 5);
    EXPECT_FITS_VALID(Path());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.Path()),
                            std::filesystem::directory_iterator()),
              1);
}

// A writer killed after the creation and before the pixels: the caller opens the image again
// and writes them.
TEST_F(FileObject, ImageKilledBeforeItsPixelsOpensForWritingAgain) {
#if defined(_WIN32)
    GTEST_SKIP() << "needs fork to end a writer without its destructor";
#else
    // The second round creates over the file left by the first, so the 32-bit image must replace
    // the 16-bit one completely.
    for (const int bpp : {CStarPlate::BPP16, CStarPlate::BPP32}) {
        SCOPED_TRACE(bpp);
        // The kill has to happen in a child process: SIGKILL cannot be caught, so no destructor
        // runs and the file stays as the constructor left it.
        const test::ChildEnd end = test::RunChild([&](int) {
            // Never destroyed: the child ends as a killed process does.
            CStarPlate plate(Path().c_str(), 40, 30, bpp);
            std::raise(SIGKILL);
            // Reached only if the signal did not end the child; the check for SIGKILL below then
            // fails.
            return 1;
        });
        ASSERT_EQ(end.signal, SIGKILL);
        // Checked before anything opens the file for writing, so the constructor alone must have
        // left a valid file.
        EXPECT_FITS_VALID(Path());
        std::vector<unsigned int> pixels(40 * 30);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            // The largest value is 1199 * 3 + 1 = 3598, which fits in 16 bits, so the same numbers
            // serve both depths.
            pixels[i] = static_cast<unsigned int>(i * 3 + 1);
        }
        std::vector<unsigned short> pixels16(pixels.begin(), pixels.end());
        {
            CStarPlate resumed(Path().c_str(), CStarPlate::READWRITEMODE);
            EXPECT_EQ(resumed.GetRows(), 40);
            EXPECT_EQ(resumed.GetCols(), 30);
            // The buffer handed to Write must have the element type of the image, hence one vector
            // for each depth.
            if (bpp == CStarPlate::BPP16) {
                resumed.Write(pixels16.data());
            } else {
                resumed.Write(pixels.data());
            }
        }
        FitsProbe probe(Path());
        if (bpp == CStarPlate::BPP16) {
            EXPECT_EQ(probe.Pixels<unsigned short>(1, 1200), pixels16);
        } else {
            EXPECT_EQ(probe.Pixels<unsigned int>(1, 1200), pixels);
        }
        EXPECT_FITS_VALID(Path());
    }
#endif
}

// After an assignment both objects hold one open file, which closes when the last of them lets go.
// The target's former file must be closed by the assignment itself and not at some later
// destruction.
TEST_F(FileObject, AssignmentClosesTheTargetsFileAndSharesTheSource) {
    char a[] = "first";
    char b[] = "second";
    auto target = std::make_unique<CStarPlate>(Path("a.fit").c_str(), 2, 3, CStarPlate::BPP16);
    target->WriteKeyword("OWNER", a, CStarPlate::FITS_STRING_KEY, nullptr);
    auto source = std::make_unique<CStarPlate>(Path("b.fit").c_str(), 4, 5, CStarPlate::BPP32);

    *target = *source;

    // a.fit lost its last holder and is closed, keyword and all, while both objects live.
    {
        // Both objects still exist here, so the keyword can only be in a.fit if the assignment
        // finished and closed it.
        FitsProbe probe(Path("a.fit"));
        std::string value;
        ASSERT_TRUE(probe.Keyword("OWNER", value));
        EXPECT_EQ(value, "first");
    }
    EXPECT_FITS_VALID(Path("a.fit"));

    // The same handle and not a second one on the same file, so writes through either object go to
    // one place.
    EXPECT_EQ(target->GetBaseFile(), source->GetBaseFile());
    EXPECT_EQ(target->GetFilename(), Path("b.fit"));
    target->WriteKeyword("OWNER", b, CStarPlate::FITS_STRING_KEY, nullptr);
    // The source goes first; the target must keep the shared file open and writable on its own.
    source.reset();
    EXPECT_EQ(target->GetRows(), 4);
    target->GenerateTestData();
    // The last holder goes here, which closes b.fit before the probe reads it.
    target.reset();

    FitsProbe probe(Path("b.fit"));
    std::string value;
    ASSERT_TRUE(probe.Keyword("OWNER", value));
    EXPECT_EQ(value, "second");
    // 4 x 5 makes 20 pixels and the probe counts from 1, so the last one holds 19 in a ramp that
    // starts at 0.
    EXPECT_EQ(probe.Pixels<unsigned int>(20, 1)[0], 19U);
    EXPECT_FITS_VALID(Path("b.fit"));
}

// The header and pixel pointers are taken from the source before the assignment and used after its
// end. This holds only if the buffers are shared with the target and not freed along with the
// source.
TEST_F(FileObject, AssignedHeaderAndBufferOutliveTheSource) {
    auto source = std::make_unique<CStarPlate>(Path().c_str(), 2, 3, CStarPlate::BPP16);
    source->GenerateTestData();
    int count = 0;
    char** header = source->GetHeader(&count);
    auto* pixels = static_cast<unsigned short*>(source->Read());

    // Its 1 x 1 size differs from the source, so a column count of 3 at the end shows that the
    // geometry came over.
    CStarPlate target(Path("other.fit").c_str(), 1, 1, CStarPlate::BPP16);
    target = *source;
    source.reset();

    // Still the target's own: reading them after the source is gone is sound.
    ASSERT_GT(count, 0);
    // rfind with start 0 finds the text only at the very beginning, so this is a test for the
    // prefix. SIMPLE is the first keyword of a primary FITS header.
    EXPECT_EQ(std::string(header[0]).rfind("SIMPLE", 0), 0U);
    EXPECT_EQ(pixels[5], 5);
    EXPECT_EQ(target.GetCols(), 3);
}

// An assignment that let go of the old file before taking the new one would close the only handle
// here and free the buffer that pixels points into.
TEST_F(FileObject, SelfAssignmentChangesNothing) {
    CStarPlate plate(Path().c_str(), 2, 3, CStarPlate::BPP16);
    plate.GenerateTestData();
    auto* pixels = static_cast<unsigned short*>(plate.Read());
    fitsfile* handle = plate.GetBaseFile();

    // Going through a reference keeps compilers from warning about a plain self-assignment.
    CStarPlate& alias = plate;
    plate = alias;

    EXPECT_EQ(plate.GetBaseFile(), handle);
    EXPECT_EQ(pixels[4], 4);
    EXPECT_EQ(plate.GetRows(), 2);
}

// ReOpen swaps the handle but must not free what callers already hold: both pointers are taken
// before the call and used after it.
TEST_F(FileObject, ReOpenKeepsHeaderAndBufferAndEndsReadOnly) {
    CStarPlate plate(Path().c_str(), 2, 3, CStarPlate::BPP16);
    plate.GenerateTestData();
    int count = 0;
    char** header = plate.GetHeader(&count);
    auto* pixels = static_cast<unsigned short*>(plate.Read());

    plate.ReOpen();

    EXPECT_EQ(std::string(header[0]).rfind("SIMPLE", 0), 0U);
    EXPECT_EQ(pixels[5], 5);
    EXPECT_EQ(plate.GetFilename(), Path());
    EXPECT_EQ(plate.GetCols(), 3);
    // -1 is neither of CFITSIO's modes, so a query that sets nothing cannot pass for READONLY.
    int mode = -1;
    int status = 0;
    ffflmd(plate.GetBaseFile(), &mode, &status);
    EXPECT_EQ(mode, READONLY);
}

// When ReOpen cannot get the file back, the object must end in a clear state without a handle,
// where later calls throw and destruction works.
TEST_F(FileObject, FailedReOpenLeavesNoFileAndReleasesEverything) {
    auto plate = std::make_unique<CStarPlate>(Path().c_str(), 2, 3, CStarPlate::BPP16);
    plate->GenerateTestData();
    int count = 0;
    // Header and pixels are fetched so that the object owns both buffers when the failure comes.
    plate->GetHeader(&count);
    plate->Read();
    // Takes the file away and returns the message that ReOpen must then give.
    const std::string expected = velum::test::LoseFile(*plate, Path());

    EXPECT_THAT([&] { plate->ReOpen(); }, ThrowsMessage<std::runtime_error>(StrEq(expected)));
    EXPECT_EQ(plate->GetBaseFile(), nullptr);
    EXPECT_THAT([&] { plate->GetRows(); }, ThrowsMessage<std::runtime_error>(StrEq(NO_SOURCE)));
    // A second attempt fails earlier and with another message: with no handle left, there is no
    // file name to open again.
    EXPECT_THAT([&] { plate->ReOpen(); },
                ThrowsMessage<std::runtime_error>(
                    StrEq(Tagged("GetFilename", "Invalid FITS handle, no file open"))));
    // The pixel buffer carries its element type, so no BITPIX query is needed to free it:
    // the leak checker sees it released here.
    EXPECT_NO_THROW(plate.reset());
}

// Closing a read-write handle pads the data unit to its declared size, so a file whose pixels
// end past its end is refused for writing, and the file stays as it was; read-only it opens.
// A missing fill after the pixels is tolerated, as writers often leave it out.
struct DataUnitCase {
    const char* label;
    long long cols;
    long long rows;
    std::uintmax_t keepBytes; // 0: the file as written
    // Whether a read-write open must succeed; a read-only open must succeed in every case.
    bool writable;
};

// GoogleTest finds this by argument lookup and prints the label in its messages instead of the raw
// bytes of the struct.
void PrintTo(const DataUnitCase& c, std::ostream* os) {
    *os << c.label;
}

class DataUnitOnDisk : public FileObject, public testing::WithParamInterface<DataUnitCase> {};

// Builds a file whose header and length may disagree, opens it for writing and then for reading,
// and compares its bytes or size. The one growth allowed is the fill up to the end of the last
// block.
TEST_P(DataUnitOnDisk, ReadWriteOpenNeverGrowsTheFile) {
    const DataUnitCase& c = GetParam();
    // A 100 x 100 16-bit image whose NAXIS cards are then rewritten in place: a read-write
    // CFITSIO handle would itself pad the file out to the new size when it closes.
    const std::vector<unsigned short> pixels(100 * 100, 7);
    // 100 x 100 pixels of 2 bytes are 20000 bytes, filled up to 7 blocks of 2880. With one header
    // block the file has 8 blocks, 23040 bytes.
    test::WriteRawImage(Path(), USHORT_IMG, {100, 100}, pixels.data(), TUSHORT);
    std::string bytes = FileBytes(Path());
    for (const auto& [key, value] :
         {std::pair{"NAXIS1  = ", c.cols}, std::pair{"NAXIS2  = ", c.rows}}) {
        const std::size_t at = bytes.find(key);
        // Stops the test if the card is not in the first header block; this also catches a failed
        // search, as npos is far above 2880.
        ASSERT_LT(at, 2880u) << key;
        const std::string text = std::to_string(value);
        // FITS integers end in column 30 of the card. "100" therefore takes columns 28 to 30 and
        // "2147483647" columns 21 to 30. Old and new text have the same length, so nothing after
        // it moves.
        bytes.replace(at + 30 - text.size(), text.size(), text);
    }
    std::ofstream(Path(), std::ios::binary | std::ios::trunc) << bytes;
    if (c.keepBytes != 0) {
        std::filesystem::resize_file(Path(), c.keepBytes);
    }
    const std::string before = FileBytes(Path());

    if (c.writable) {
        // The temporary opens and closes the file in one statement, so any padding at the close
        // has happened before the size is checked.
        EXPECT_NO_THROW(CStarPlate(Path().c_str(), CStarPlate::READWRITEMODE));
    } else {
        EXPECT_THAT([&] { CStarPlate plate(Path().c_str(), CStarPlate::READWRITEMODE); },
                    ThrowsMessage<std::runtime_error>(
                        StrEq(Tagged("CStarPlate", "tried to move past end of file"))));
        EXPECT_EQ(FileBytes(Path()), before);
    }
    EXPECT_NO_THROW(CStarPlate(Path().c_str(), CStarPlate::READMODE));
    if (c.writable && c.keepBytes != 0) {
        // The file with missing fill had 22880 bytes; the read-write close adds the 160 to reach 8
        // full blocks.
        EXPECT_EQ(std::filesystem::file_size(Path()), 2880u * 8);
    } else if (!c.writable) {
        EXPECT_EQ(FileBytes(Path()), before);
    }
}

// The two cases around 20000 data bytes mark the limit: with all pixels there, only fill is
// missing and writing is allowed; one byte less cuts the last pixel and is refused. The huge case
// declares about 9.2e18 bytes, just under the limit of a signed 64-bit number, so the size check
// must work without overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataUnitOnDisk,
    testing::Values(DataUnitCase{"complete", 100, 100, 0, true},
                    // 2880 header + 20000 data bytes: the last block lacks 160 bytes of fill.
                    DataUnitCase{"fill_missing", 100, 100, 2880 + 20000, true},
                    DataUnitCase{"cut_in_last_block", 100, 100, 2880 + 19999, false},
                    DataUnitCase{"cut_by_blocks", 100, 100, 2880 * 3, false},
                    DataUnitCase{"huge_declared", 2147483647, 2147483647, 0, false}),
    [](const testing::TestParamInfo<DataUnitCase>& param) { return param.param.label; });

struct ReadOnlyCase {
    const char* label;
    // The method named in the message, which can differ from the one called: UpdateKeyword is
    // reported as WriteKeyword.
    const char* method;
    std::function<void(CStarPlate&)> write;
};

// The values serve as indexes into the name table in ReadOnlyName, so the order there must follow
// the order here.
enum class Mode { OpenedReadOnly, ReOpenedAfterCreate, ReOpenedAfterReadWrite };

class ReadOnly : public FileObject,
                 public testing::WithParamInterface<std::tuple<ReadOnlyCase, Mode>> {};

// Brings an object into read-only state in one of three ways, tries one write, and compares the
// file's bytes from before the attempt with those after the close.
TEST_P(ReadOnly, EveryWriteIsRefusedAndTheFileStaysAsItWas) {
    const ReadOnlyCase& c = std::get<0>(GetParam());
    const Mode mode = std::get<1>(GetParam());

    std::unique_ptr<CStarPlate> plate;
    if (mode == Mode::ReOpenedAfterCreate) {
        plate = std::make_unique<CStarPlate>(Path().c_str(), 2, 3, CStarPlate::BPP16);
        // The file was created writable by this same object; after ReOpen it must refuse writes
        // like one opened in read mode.
        plate->ReOpen();
    } else {
        { CStarPlate(Path().c_str(), 2, 3, CStarPlate::BPP16); }
        plate = std::make_unique<CStarPlate>(Path().c_str(), mode == Mode::OpenedReadOnly
                                                                 ? CStarPlate::READMODE
                                                                 : CStarPlate::READWRITEMODE);
        if (mode == Mode::ReOpenedAfterReadWrite) {
            plate->ReOpen();
        }
    }
    const std::string before = FileBytes(Path());
    // Without this, a file that could not be read might compare equal as two empty strings.
    ASSERT_FALSE(before.empty());

    EXPECT_THAT([&] { c.write(*plate); }, ThrowsMessage<std::runtime_error>(StrEq(
                                              Tagged(c.method, "cannot write to readonly file"))));
    // Closed before the comparison, so a change held back until the close would be found too.
    plate.reset();
    EXPECT_EQ(FileBytes(Path()), before);
}

// Joins label and mode into names such as "Resize_ReOpenedCreated"; the underscore is one of the
// few characters GoogleTest allows besides letters and digits.
std::string ReadOnlyName(const testing::TestParamInfo<std::tuple<ReadOnlyCase, Mode>>& param) {
    static const char* const modes[] = {"Opened", "ReOpenedCreated", "ReOpenedReadWrite"};
    return std::string(std::get<0>(param.param).label) + "_" +
           modes[static_cast<int>(std::get<1>(param.param))];
}

// Kept at namespace scope so the lambdas in the table can use them without a capture. Six pixels
// fill the 2 x 3 image, so a write is not refused for its size.
unsigned short g_pixels[6] = {1, 2, 3, 4, 5, 6};
char g_text[] = "value";
int g_int = 7;

// Combine pairs each of the 7 writing calls with each of the 3 ways to become read-only, which
// makes 21 tests. A new writing method needs just one more entry here to be tried in all modes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadOnly,
    testing::Combine(
        testing::Values(
            ReadOnlyCase{"WriteKeyword", "WriteKeyword",
                         [](CStarPlate& p) {
                             p.WriteKeyword("KEY", g_text, CStarPlate::FITS_STRING_KEY, nullptr);
                         }},
            ReadOnlyCase{"UpdateKeyword", "WriteKeyword",
                         [](CStarPlate& p) {
                             p.UpdateKeyword("KEY", &g_int, CStarPlate::FITS_INTEGER_KEY, "c");
                         }},
            ReadOnlyCase{"Comment", "WriteKeyword",
                         [](CStarPlate& p) {
                             p.WriteKeyword(nullptr, g_text, CStarPlate::FITS_COMMENT_KEY, nullptr);
                         }},
            ReadOnlyCase{"WriteImage", "Write", [](CStarPlate& p) { p.Write(g_pixels); }},
            ReadOnlyCase{"WriteRun", "Write",
                         [](CStarPlate& p) { p.Write(g_pixels, sizeof g_pixels, -1); }},
            ReadOnlyCase{"Resize", "Resize", [](CStarPlate& p) { p.Resize(1, 1); }},
            ReadOnlyCase{"GenerateTestData", "GenerateTestData",
                         [](CStarPlate& p) { p.GenerateTestData(); }}),
        testing::Values(Mode::OpenedReadOnly, Mode::ReOpenedAfterCreate,
                        Mode::ReOpenedAfterReadWrite)),
    ReadOnlyName);

} // namespace
} // namespace velum
