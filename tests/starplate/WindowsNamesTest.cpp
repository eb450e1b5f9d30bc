// SPDX-License-Identifier: MIT
// What Windows reads into a name, and what it refuses while another program holds a file: names
// that would reach another file are refused with their reason, every device name the same way,
// long paths work, a failed creation or open says the system's reason, and a file that a
// reader holds open is still resized and its header grown. Windows only.
#if defined(_WIN32)
// Before CFITSIO's header, whose TBYTE would break it.
#include <windows.h>
#endif

#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/Pattern.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace velum {
namespace {

#if defined(_WIN32)

using test::ExpectError;
using test::FitsProbe;
using test::PatternFrame;
using test::Tagged;
using test::TempDir;

TEST(ReaderHoldsTheFile, ResizeAndHeaderGrowthStillHappen) {
    TempDir dir;
    const std::string path = dir.File("held.fits");
    {
        CStarPlate plate(path.c_str(), 40, 50, CStarPlate::BPP16);
        auto pixels = PatternFrame(0, 40 * 50);
        plate.Write(pixels.data());
    }
    CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
    {
        // A reader of this process through CFITSIO: Windows renames no file over it.
        FitsProbe reader(path);
        plate.Resize(60, 50);
        for (int k = 0; k < 150; ++k) {
            int value = k;
            plate.WriteKeyword(("KEY" + std::to_string(k)).c_str(), &value,
                               CStarPlate::FITS_INTEGER_KEY, "a key");
        }
    }
    plate.ReOpen();
    FitsProbe probe(path);
    EXPECT_EQ(probe.Axes()[1], 60);
    EXPECT_EQ(probe.Pixels<unsigned short>(1, 40 * 50), PatternFrame(0, 40 * 50));
    EXPECT_GE(probe.Records().size(), 150U);
    EXPECT_FITS_VALID(path);
}

bool Empty(const std::filesystem::path& folder) {
    return std::filesystem::directory_iterator(folder) == std::filesystem::directory_iterator();
}

struct RefusedName {
    const char* pszName;
    // What the refusal says after the name.
    const char* pszWhy;
};

TEST(WindowsNames, ThatReachAnotherFileOrADeviceAreRefusedBeforeAnythingIsTouched) {
    TempDir dir(true);
    const std::vector<RefusedName> names = {
        {"f.fits:stream", ", a ':' past the drive letter names a stream of another file"},
        {"a.fits.", ", Windows drops the dots and blanks that end a name"},
        {"night./a.fits", ", Windows drops the dots and blanks that end a name"},
        {"night /a.fits", ", Windows drops the dots and blanks that end a name"},
    };
    for (const RefusedName& n : names) {
        SCOPED_TRACE(n.pszName);
        const std::string text = std::string("Invalid file name : ") + n.pszName + n.pszWhy;
        ExpectError([&] { CStarPlate plate(n.pszName, 4, 4, CStarPlate::BPP16, true); },
                    Tagged("CStarPlate", text));
        ExpectError([&] { CStarPlate plate(n.pszName, CStarPlate::READWRITEMODE); },
                    Tagged("CStarPlate", text));
    }
    for (const char* pszDevice :
         {"CON", "nul", "aux.fits", "COM1.fits", "lpt9", "Con .fits", "night\\prn.fit"}) {
        SCOPED_TRACE(pszDevice);
        const std::string name = pszDevice;
        ExpectError([&] { CStarPlate plate(pszDevice, 4, 4, CStarPlate::BPP16); },
                    Tagged("CStarPlate", "Cannot replace " + name + ", it is not a regular file"));
        ExpectError([&] { CStarPlate plate(pszDevice, CStarPlate::READWRITEMODE); },
                    Tagged("CStarPlate", "Cannot open " + name + ", it is not a regular file"));
    }
    // "C:" is a drive, not a stream.
    const std::string drive = dir.File("ok.fits");
    ASSERT_EQ(drive[1], ':');
    { CStarPlate plate(drive.c_str(), 4, 4, CStarPlate::BPP16); }
    std::filesystem::remove(drive);
    EXPECT_TRUE(Empty(dir.Path()));
}

TEST(WindowsNames, PathsLongerThan260CharactersWork) {
    TempDir dir;
    std::filesystem::path folder = dir.Path();
    for (char c : std::string("abc")) {
        folder /= std::string(100, c);
    }
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "night.fits").string();
    ASSERT_GT(path.size(), 300U);
    {
        CStarPlate plate(path.c_str(), 16, 16, CStarPlate::BPP16, true);
        auto frame = PatternFrame(0, 256);
        plate.Write3D(frame.data());
    }
    {
        // Appends, a header that grows (a rebuild renamed over the long name), a new file over it.
        CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
        auto frame = PatternFrame(1, 256);
        plate.Write3D(frame.data());
        for (int k = 0; k < 150; ++k) {
            int value = k;
            plate.WriteKeyword(("KEY" + std::to_string(k)).c_str(), &value,
                               CStarPlate::FITS_INTEGER_KEY, "a key");
        }
        plate.Sync();
    }
    FitsProbe probe(path);
    EXPECT_EQ(probe.Axes()[2], 2);
    EXPECT_EQ(probe.Pixels<unsigned short>(257, 256), PatternFrame(1, 256));
    // Nothing beside the file (listed through the long-path prefix: the C++ library's own
    // listing does not reach that far).
    const std::wstring pattern = L"\\\\?\\" + folder.wstring() + L"\\*";
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    std::vector<std::string> names;
    do {
        const std::string name = std::filesystem::path(found.cFileName).string();
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    } while (FindNextFileW(search, &found) != 0);
    FindClose(search);
    EXPECT_EQ(names, std::vector<std::string>{"night.fits"});
}

TEST(WindowsNames, FailedCreationAndOpenSayTheSystemsReason) {
    TempDir dir;
    const std::string path = dir.File("held.fits");
    { CStarPlate plate(path.c_str(), 4, 4, CStarPlate::BPP16, true); }
    // Another program holds the file and shares nothing.
    HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::string created = "( CStarPlate::CStarPlate() ): couldn't create the named file: ";
    const std::string opened = "( CStarPlate::CStarPlate() ): could not open the named file: ";
    for (const bool bCreate : {true, false}) {
        SCOPED_TRACE(bCreate ? "creation" : "open");
        try {
            if (bCreate) {
                CStarPlate plate(path.c_str(), 4, 4, CStarPlate::BPP16, true);
            } else {
                CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
            }
            ADD_FAILURE() << "no refusal";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            const std::string& start = bCreate ? created : opened;
            EXPECT_EQ(what.compare(0, start.size(), start), 0) << what;
            EXPECT_NE(what.find("(error "), std::string::npos) << what;
        }
    }
    CloseHandle(held);
    // The old file is whole, and no file was left beside it.
    FitsProbe probe(path);
    EXPECT_EQ(probe.Axes()[2], 1);
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        EXPECT_EQ(entry.path().filename().string(), "held.fits");
    }
}

#endif

} // namespace
} // namespace velum
