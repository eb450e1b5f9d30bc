// SPDX-License-Identifier: MIT
// Custom algorithm plug-ins, built as real modules and copied into a directory per test.
#include "TestPlugin.h"
#include "support/Errors.h"
#include "support/TempDir.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>
#include <velum/CUnweave.h>
#if !defined(_WIN32)
#include <dlfcn.h>
#include <sys/stat.h>
#endif

namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing::StrEq;
using testing::ThrowsMessage;
using velum::CUnweave;
using velum::test::UnweaveTagged;

namespace fs = std::filesystem;

// Checks how CUnweave finds, names, runs and unloads custom algorithm plug-ins, using built
// modules copied into temporary folders under names that decide the search order. A typical test
// puts a module into a folder, calls FindCustomLibrary, then GetCustomCount, and then RunAlg,
// because identifiers from 8 up are refused until the count has been asked. Results are seen from
// three sides: pixels compared with Expected, error texts, and the plug-in's own records of loads,
// unloads and its last call. The event record is shared between tests, so the fixture resets it in
// SetUp. A library stays loaded as long as some CUnweave, original or copy, holds it.
const int kRows = 3;
const int kCols = 4;
// Algorithms in the ordinary test plug-in. Identifiers are 8 plus the index, so 8, 9 and 10 are
// valid and 8 + kCount = 11 is the first that the plug-in itself must refuse.
const int kCount = 3;
// The tables below hold a method's name and its text in one string.
const std::string kPrefix = "( CUnweave::";

#if defined(_WIN32)
const std::string kExt = ".dll";
// A library ending foreign to this platform, for a file that the search must not list.
const std::string kOtherExt = ".so";
#else
const std::string kExt = ".so";
const std::string kOtherExt = ".dll";
#endif

/// sBase with the ending of this platform's libraries.
std::string Lib(const std::string& sBase) {
    return sBase + kExt;
}

// The text of the runtime_error that fn throws.
std::string ErrorOf(const std::function<void()>& fn) {
    // Only runtime_error is caught. An exception of another type passes through to the test
    // framework, which fails the test.
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // ADD_FAILURE does not stop the test, so the empty string goes on to the caller, whose check
    // of the message's beginning then fails as well.
    ADD_FAILURE() << "no runtime_error thrown";
    return "";
}

// sMessage is sHead and then an error code: the given one, or any when the platform's code
// for the case is not fixed.
void ExpectCodeAfter(const std::string& sMessage, const std::string& sHead,
                     const std::optional<std::string>& sCode) {
    // The assertion leaves only this helper, not the calling test. It must come before substr,
    // which throws out_of_range when the message is shorter than sHead.
    ASSERT_THAT(sMessage, StartsWith(sHead));
    const std::string sTail = sMessage.substr(sHead.size());
    if (sCode) {
        EXPECT_EQ(sTail, *sCode) << sMessage;
    } else {
        // The emptiness check is needed because all_of is true for an empty range. The cast to
        // unsigned char keeps isdigit defined for characters that are negative as plain char.
        EXPECT_TRUE(
            !sTail.empty() &&
            std::all_of(sTail.begin(), sTail.end(),
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
            << "not an unsigned decimal code: " << sMessage;
    }
}

#if defined(_WIN32)
// sMessage is sHead, the loader's code (the given one, or any) and, in parentheses, the
// system's own words for that code, which name sPath.
void ExpectLoaderWordsAfter(const std::string& sMessage, const std::string& sHead,
                            const std::optional<std::string>& sCode, const std::string& sPath) {
    ASSERT_THAT(sMessage, StartsWith(sHead));
    const std::string sTail = sMessage.substr(sHead.size());
    const std::string::size_type open = sTail.find(" (");
    // For an empty tail, find gives npos and the && stops before back(), which must not be called
    // on an empty string.
    ASSERT_TRUE(open != std::string::npos && sTail.back() == ')') << "no words: " << sMessage;
    const std::string sCodeText = sTail.substr(0, open);
    ExpectCodeAfter(sCodeText, "", sCode);
    // The words lie between " (" and the last ")". For "126 (abc)" open is 3 and the size 9, so
    // substr(5, 3) gives "abc".
    const std::string sWords = sTail.substr(open + 2, sTail.size() - open - 3);
    EXPECT_THAT(sWords, HasSubstr(sPath));
    char* pszText = nullptr;
    // With IGNORE_INSERTS the system leaves "%1" in the text instead of reading an argument for
    // it. ALLOCATE_BUFFER makes the call store a pointer to its own buffer in pszText, which is
    // why the address is passed and LocalFree must follow once the text is copied.
    const DWORD dwLength = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, std::stoul(sCodeText), 0, reinterpret_cast<char*>(&pszText), 0, nullptr);
    std::string sSystem = dwLength > 0 ? std::string(pszText, dwLength) : "";
    LocalFree(pszText);
    // System texts end in a line break. If nothing but blanks is left, find_last_not_of gives
    // npos, npos + 1 is 0, and the whole string is erased, which the next assertion reports.
    sSystem.erase(sSystem.find_last_not_of(" \r\n") + 1);
    ASSERT_FALSE(sSystem.empty()) << "the system has no text for " << sCodeText;
    // "%1" stands for the file.
    const std::string::size_type insert = sSystem.find("%1");
    // The text before and after the insert is compared separately, since the message has the path
    // in its place. Without an insert, substr(0, npos) is the whole text.
    EXPECT_THAT(sWords, HasSubstr(sSystem.substr(0, insert)));
    if (insert != std::string::npos) {
        EXPECT_THAT(sWords, HasSubstr(sSystem.substr(insert + 2)));
    }
}
#endif

// Twelve pixels, 100 to 111. They all differ, so a moved pixel shows as clearly as a changed one.
std::vector<unsigned short> Ramp() {
    std::vector<unsigned short> v(kRows * kCols);
    std::iota(v.begin(), v.end(), static_cast<unsigned short>(100));
    return v;
}

// What the test plug-in's algorithm index does to Ramp().
std::vector<unsigned short> Expected(int index, int arg) {
    // Index 0 inverts (100 becomes 65435), index 1 reverses the whole buffer and not each row (111
    // comes first), and index 2 adds arg (100 with arg 42 becomes 142). Only index 2 depends on
    // arg, and any other index gives the ramp unchanged.
    std::vector<unsigned short> v = Ramp();
    for (unsigned short& p : v) {
        if (index == 0) {
            p = static_cast<unsigned short>(0xFFFF - p);
        } else if (index == 2) {
            p = static_cast<unsigned short>(p + arg);
        }
    }
    if (index == 1) {
        std::reverse(v.begin(), v.end());
    }
    return v;
}

// The alphabet repeated up to n letters. Letters(99) ends in 'u' and Letters(100) in 'v', so a
// text cut short by one letter does not pass for the whole.
std::string Letters(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += static_cast<char>('a' + i % 26);
    }
    return s;
}

class PluginTest : public testing::Test {
protected:
    // Clears the record that Events() reads, so that each test can compare it as a whole string
    // and not just look for a part of it.
    void SetUp() override { SetTestPluginEvents(nullptr); }

    /// Copies a built plug-in into dir as sName; returns the path the loader knows it by.
    static std::string Put(const velum::test::TempDir& dir, const char* pszBuilt,
                           const std::string& sName) {
        // copy_file throws if the target already exists, so a test cannot replace a module by
        // putting another under the same name.
        fs::copy_file(pszBuilt, dir.Path() / sName);
        return dir.File(sName);
    }
    std::string Put(const char* pszBuilt, const std::string& sName) {
        return Put(m_dir, pszBuilt, sName);
    }
    std::string Dir() const { return m_dir.Path().string(); }

    /// Loads and unloads of test plug-ins since SetUp, as "+path;" and "-path;".
    static std::string Events() { return TestPluginEvents(); }

    /// Whether sPath is loaded, asked without loading it.
    static bool IsLoaded(const std::string& sPath) {
#if defined(_WIN32)
        return GetModuleHandleA(sPath.c_str()) != nullptr;
#else
        // RTLD_NOLOAD yields a handle only for a library that is already resident, but that handle
        // counts as one more reference. Without the dlclose the question itself would keep the
        // library loaded and spoil later checks for unloading.
        void* h = dlopen(sPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h != nullptr) {
            dlclose(h);
        }
        return h != nullptr;
#endif
    }

    // Reads the plug-in's record of its last algorithm call out of the loaded module. A CUnweave
    // must still hold the library: the record lives in the module's memory and goes with it. If
    // the library is not loaded, the test is marked as failed and an empty record returned.
    static TestPluginCall LastCall(const std::string& sPath) {
#if defined(_WIN32)
        // GetModuleHandleA takes no reference, so unlike the dlopen branch nothing has to be
        // released here.
        const HMODULE h = GetModuleHandleA(sPath.c_str());
        const void* pSymbol =
            h != nullptr ? reinterpret_cast<const void*>(GetProcAddress(h, "TestPluginLastCall"))
                         : nullptr;
#else
        void* h = dlopen(sPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
        const void* pSymbol = h != nullptr ? dlsym(h, "TestPluginLastCall") : nullptr;
#endif
        if (h == nullptr) {
            ADD_FAILURE() << sPath << " is not loaded";
            return {};
        }
        const auto* pCall = static_cast<const TestPluginCall*>(pSymbol);
        // The record is copied by value before dlclose, since pCall points into the library. A
        // module that does not export the symbol gives a zeroed record.
        const TestPluginCall call = pCall != nullptr ? *pCall : TestPluginCall{};
#if !defined(_WIN32)
        dlclose(h);
#endif
        return call;
    }

    // A fixture member is destroyed after the test body, so the folder outlives the CUnweave
    // objects local to a test and the libraries they hold. Tests that need a second folder declare
    // it before the object that searches it, for the same order.
    velum::test::TempDir m_dir;
};

// ---- the search

TEST_F(PluginTest, SearchHoldsTheFirstPluginByNameAndLoadsNothingElse) {
    // Names that do not end in the library ending sort first; loading any of them would show
    // in the events. Windows also matches "*.dll" against 8.3 short names, where the file
    // system makes them, so "0.dllx" may be listed there.
    Put(PLUGIN_NOMARKER, Lib("0") + ".1");
    // Drops the dot, so the name is "0so" or "0dll": it ends in the right letters but not in the
    // library ending. The digit sorts before 'a', so a search that matched it would load it first.
    Put(PLUGIN_NOMARKER, "0" + kExt.substr(1));
#if !defined(_WIN32)
    Put(PLUGIN_NOMARKER, Lib("0") + "x");
#endif
    // Created in an order that is not the order of the names.
    const std::string sC = Put(PLUGIN_GOOD, Lib("c"));
    // Second to be created but first by name. A search that took entries in order of creation
    // would load c instead.
    const std::string sA = Put(PLUGIN_GOOD, Lib("a"));
    const std::string sB = Put(PLUGIN_GOOD, Lib("b"));
    {
        CUnweave unweave;
        EXPECT_TRUE(unweave.FindCustomLibrary(Dir()));
        EXPECT_EQ(Events(), "+" + sA + ";");
        EXPECT_TRUE(IsLoaded(sA));
        EXPECT_FALSE(IsLoaded(sB));
        EXPECT_FALSE(IsLoaded(sC));
        EXPECT_EQ(unweave.GetCustomCount(), kCount);
    }
    // Leaving the scope destroyed the only holder. One load and one unload of a are the whole
    // record, so b and c were not loaded even briefly.
    EXPECT_EQ(Events(), "+" + sA + ";-" + sA + ";");
}

TEST_F(PluginTest, SearchWithoutAMarkedLibraryReturnsFalse) {
    const std::string sA = Put(PLUGIN_NOMARKER, Lib("a"));
    const std::string sB = Put(PLUGIN_MARKER0, Lib("b"));
    CUnweave unweave;
    EXPECT_FALSE(unweave.FindCustomLibrary(Dir()));
    // Each library has to be loaded to be examined, and a rejected one is unloaded before the next
    // is tried. Both appear here in name order, so rejecting a did not end the search.
    EXPECT_EQ(Events(), "+" + sA + ";-" + sA + ";+" + sB + ";-" + sB + ";");
    EXPECT_EQ(unweave.GetCustomCount(), 0);
    std::vector<unsigned short> data = Ramp();
    // A search that found nothing leaves identifier 8 as invalid as it was before.
    EXPECT_THAT([&] { unweave.RunAlg(data.data(), kRows, kCols, 8); },
                ThrowsMessage<std::runtime_error>(
                    StrEq(UnweaveTagged("RunAlg", "Invalid deinterlace algorithm (8)!"))));
}

// Separates two outcomes: libraries that were listed but rejected make the search return false,
// while a folder in which nothing can be listed makes it throw from GetDirList. An empty folder
// therefore counts as a failure, with the same code as a folder that holds only unsuitable names.
TEST_F(PluginTest, SearchFailsWhenNothingCanBeListed) {
#if defined(_WIN32)
    // Path not found, file not found; for a file named as the directory wine says 123
    // (invalid name), which need not be what Windows says.
    const std::optional<std::string> missingCode = "3", noMatchCode = "2", fileCode;
#else
    // POSIX errno values: 2 is ENOENT and 20 is ENOTDIR. A folder without a match has no failing
    // system call of its own to name, yet it is expected to report 2 like a missing one.
    const std::optional<std::string> missingCode = "2", noMatchCode = "2", fileCode = "20";
#endif
    struct Case {
        const char* pszWhat;
        std::function<std::string(const velum::test::TempDir&)> makeDirectory;
        std::optional<std::string> code;
    };
    const Case cases[] = {
        {"missing directory", [](const auto& d) { return d.File("missing"); }, missingCode},
        {"empty directory", [](const auto& d) { return d.Path().string(); }, noMatchCode},
        {"no name ends in the library ending",
         [](const auto& d) {
             Put(d, PLUGIN_GOOD, Lib("a") + ".1");
             Put(d, PLUGIN_GOOD, "a" + kOtherExt);
             // The whole name is "so" or "dll", the ending's letters without the dot.
             Put(d, PLUGIN_GOOD, kExt.substr(1));
             fs::create_directory(d.Path() / "sub");
             // A proper library one level down: the search must not descend into subfolders.
             Put(d, PLUGIN_GOOD, (fs::path("sub") / Lib("b")).string());
             return d.Path().string();
         },
         noMatchCode},
        {"a file, not a directory", [](const auto& d) { return Put(d, PLUGIN_GOOD, Lib("a")); },
         fileCode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        velum::test::TempDir dir;
        const std::string sDirectory = c.makeDirectory(dir);
        CUnweave unweave;
        ExpectCodeAfter(ErrorOf([&] { unweave.FindCustomLibrary(sDirectory); }),
                        UnweaveTagged("GetDirList", "Invalid File Handle. GetLastError reports: "),
                        c.code);
        // Good plug-ins lie in some of these folders, so an empty record shows that none of them
        // was loaded on the way to the error.
        EXPECT_EQ(Events(), "");
    }
}

// An entry that cannot be loaded ends the search with an exception, unlike a library that loads
// but is rejected. Each case places the bad entry as a and a good plug-in as b, so a search that
// skipped failures would succeed with b.
TEST_F(PluginTest, SearchStopsAtAnEntryThatCannotBeLoaded) {
    struct Case {
        const char* pszWhat;
        std::function<void(const fs::path&)> make;
        // The POSIX loader sets no code and gives its reason in words.
        const char* pszReason;
        // Not a valid Win32 application. The code for an empty file differs between Windows
        // versions (193 under wine) and is not checked.
        std::optional<std::string> windowsCode;
    };
    // The text file's 201 bytes are more than an ELF header needs, so the loader gets as far as
    // checking the content. The empty file fails earlier, on its length. An empty windowsCode
    // accepts any number.
    const Case cases[] = {
        {"empty file", [](const fs::path& p) { std::ofstream{p}; }, "file too short", {}},
        {"text file", [](const fs::path& p) { std::ofstream{p} << std::string(200, 'x') << '\n'; },
         "invalid ELF header", "193"},
#if !defined(_WIN32)
        // Never handed to the loader: a FIFO would block it for ever. (Windows skips folders.)
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file", {}},
        {"FIFO",
         [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "not a regular file",
         {}},
        {"link to a FIFO",
         [](const fs::path& p) {
             // The link has the library ending while its target does not, so only the link is
             // listed. The check for a regular file must follow the link to notice the FIFO behind
             // it.
             ASSERT_EQ(mkfifo((p.string() + ".fifo").c_str(), 0600), 0);
             fs::create_symlink(p.string() + ".fifo", p);
         },
         "not a regular file",
         {}},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        velum::test::TempDir dir;
        const std::string sDirectory = dir.Path().string();
        c.make(dir.Path() / Lib("a"));
        Put(dir, PLUGIN_GOOD, Lib("b"));
        const std::string sHead =
            UnweaveTagged("LoadCustomLibrary", "Failed to find load library [ PATH: ") +
            sDirectory + ", LIB: " + Lib("a") + " ]! GetLastError: ";
        CUnweave unweave;
        const std::string sMessage = ErrorOf([&] { unweave.FindCustomLibrary(sDirectory); });
#if defined(_WIN32)
        ExpectLoaderWordsAfter(sMessage, sHead, c.windowsCode, dir.File(Lib("a")));
#else
        // On POSIX the code is 0 and the reason stands in parentheses, the path first: "0 (<path>:
        // file too short)".
        ExpectCodeAfter(sMessage, sHead, "0 (" + dir.File(Lib("a")) + ": " + c.pszReason + ")");
#endif
        EXPECT_EQ(Events(), "") << "the plug-in after the failure must not be tried";
        EXPECT_EQ(unweave.GetCustomCount(), 0);
    }
}

#if !defined(_WIN32)
// A copy of a real plug-in whose ELF header names another processor: glibc calls that "No such
// file or directory", so the message says what the file is, and the code is no stale errno.
TEST_F(PluginTest, LibraryForAnotherProcessorIsReportedAsSuch) {
    const std::string sPath = Put(PLUGIN_GOOD, Lib("a"));
    std::fstream file(sPath, std::ios::in | std::ios::out | std::ios::binary);
    char cOrder = 0;
    // In an ELF header, byte 5 gives the byte order and bytes 18 and 19 the machine number. Only
    // the machine is altered, so the file remains well formed for its class and byte order.
    file.seekg(5);
    file.read(&cOrder, 1);
    char aMachine[2] = {};
    file.seekg(18);
    file.read(aMachine, 2);
    // The machine of this build, in the byte order its header declares (1 little, 2 big),
    // turned into a number no processor has.
    aMachine[0] = static_cast<char>(aMachine[0] ^ 0x5a);
    // The number is rebuilt as the message should print it. On x86-64 the bytes 3E 00 (62) become
    // 64 00 after the change, so with little-endian order lo is 0x64, hi is 0 and uMachine is 100.
    // With big-endian order the altered byte is the high one.
    const auto lo = static_cast<unsigned char>(aMachine[cOrder == 2 ? 1 : 0]);
    const auto hi = static_cast<unsigned char>(aMachine[cOrder == 2 ? 0 : 1]);
    const unsigned uMachine = lo | static_cast<unsigned>(hi) << 8;
    // The stream has to be repositioned between reading and writing, and the read has moved it
    // past the field.
    file.seekp(18);
    file.write(aMachine, 2);
    // Closing flushes the changed bytes. Without it the loader could still find the unaltered
    // header on disk.
    file.close();

    CUnweave unweave;
    const std::string sMessage = ErrorOf([&] { unweave.FindCustomLibrary(Dir()); });
    EXPECT_THAT(sMessage, StartsWith(kPrefix +
                                     "LoadCustomLibrary() ): Failed to find load "
                                     "library [ PATH: " +
                                     Dir() + ", LIB: " + Lib("a") + " ]! GetLastError: 0 ("));
    // Class 2 is a 64-bit object, so the expected text holds for 64-bit builds. The first closing
    // parenthesis ends the class and machine, the second the reason opened after the code.
    EXPECT_THAT(sMessage, HasSubstr("; the file is an ELF object for another processor (class 2, "
                                    "machine " +
                                    std::to_string(uMachine) + "))"));
    EXPECT_EQ(Events(), "");
}
#endif

// A library of the same name already loaded from another folder must not stand in for the
// file that the search lists.
TEST_F(PluginTest, SearchLoadsTheFileInTheSearchedFolder) {
    const std::string sHeld = Put(PLUGIN_GOOD, Lib("a"));
    CUnweave holder;
    ASSERT_TRUE(holder.FindCustomLibrary(Dir()));
    velum::test::TempDir otherDir;
    const std::string sOther = Put(otherDir, PLUGIN_NOMARKER, Lib("a"));
    CUnweave unweave;
    // The held library is a good plug-in and the listed one has no marker. If the loader answered
    // with the held one, the search would return true and the events would lack sOther.
    EXPECT_FALSE(unweave.FindCustomLibrary(otherDir.Path().string()));
    EXPECT_EQ(Events(), "+" + sHeld + ";+" + sOther + ";-" + sOther + ";");
    EXPECT_TRUE(IsLoaded(sHeld));
}

// The folder without the imported library is searched first on purpose: once velumdep is loaded in
// the process, the loader may satisfy the import by name and the failure would not occur.
TEST_F(PluginTest, PluginImportsResolveFromItsFolder) {
    velum::test::TempDir lonelyDir;
    Put(lonelyDir, PLUGIN_WITHDEP, Lib("a"));
    CUnweave lonely;
    const std::string sMessage =
        ErrorOf([&] { lonely.FindCustomLibrary(lonelyDir.Path().string()); });
    const std::string sHead =
        UnweaveTagged("LoadCustomLibrary", "Failed to find load library [ PATH: ") +
        lonelyDir.Path().string() + ", LIB: " + Lib("a") + " ]! GetLastError: ";
#if defined(_WIN32)
    // Module not found.
    ExpectLoaderWordsAfter(sMessage, sHead, "126", lonelyDir.File(Lib("a")));
#else
    EXPECT_THAT(sMessage, StartsWith(sHead));
    EXPECT_THAT(sMessage, HasSubstr(Lib("velumdep")));
#endif

    const std::string sPath = Put(PLUGIN_WITHDEP, Lib("a"));
    Put(PLUGIN_DEP, Lib("velumdep"));
    CUnweave unweave;
    ASSERT_TRUE(unweave.FindCustomLibrary(Dir()));
    EXPECT_EQ(unweave.GetCustomCount(), kCount);
    // The failed attempt left no event: the loader gave up on the missing import before any code
    // of the plug-in ran.
    EXPECT_EQ(Events(), "+" + sPath + ";");
}

// A folder named relative to the current one, as a client gives it from its own folder: the
// plug-in and the library it imports both load.
TEST_F(PluginTest, RelativeFolderLoadsItsPlugin) {
    const velum::test::TempDir work(true);
    const fs::path plugins = work.Path() / "plugins";
    fs::create_directory(plugins);
    fs::create_directory(work.Path() / "other");
    fs::copy_file(PLUGIN_WITHDEP, plugins / Lib("a"));
    fs::copy_file(PLUGIN_DEP, plugins / Lib("velumdep"));
    struct Case {
        const char* pszFrom; // the current folder, under work
        const char* pszFolder;
    };
    // All three pairs lead to the same plugins folder. From "other", a path resolved against
    // anything but the current folder would miss it.
    const Case cases[] = {{".", "plugins"}, {"plugins", "."}, {"other", "../plugins"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszFolder);
        fs::current_path(work.Path() / c.pszFrom);
        CUnweave unweave;
        ASSERT_TRUE(unweave.FindCustomLibrary(c.pszFolder));
        // Asking the count is also what makes identifier 8 valid for the RunAlg below.
        ASSERT_EQ(unweave.GetCustomCount(), kCount);
        std::vector<unsigned short> data = Ramp();
        unweave.RunAlg(data.data(), kRows, kCols, 8);
        EXPECT_EQ(data, Expected(0, 0));
#if defined(_WIN32)
        // The process-wide setting outlives the search: relative, it would follow every later
        // change of the current folder.
        char szSet[MAX_PATH] = "";
        // The call returns the length without the terminator, or the size needed if the buffer is
        // too small. A result of MAX_PATH or more thus means szSet holds no usable text, and the
        // length used becomes 0.
        const DWORD dwLength = GetDllDirectoryA(MAX_PATH, szSet);
        EXPECT_TRUE(
            fs::equivalent(std::string(szSet, dwLength < MAX_PATH ? dwLength : 0), plugins));
        EXPECT_TRUE(fs::path(szSet).is_absolute()) << szSet;
#endif
    }
}

#if defined(_WIN32)
// A folder whose name ends in ".dll" is no library: the search goes on past it.
TEST_F(PluginTest, FoldersNamedLikeLibrariesAreSkipped) {
    fs::create_directory(m_dir.Path() / Lib("a"));
    // A good plug-in inside the folder that is named like a library, to show that the folder is
    // neither loaded nor entered.
    Put(m_dir, PLUGIN_GOOD, (fs::path(Lib("a")) / Lib("inner")).string());
    const std::string sB = Put(PLUGIN_GOOD, Lib("b"));
    CUnweave unweave;
    EXPECT_TRUE(unweave.FindCustomLibrary(Dir()));
    EXPECT_EQ(Events(), "+" + sB + ";");

    // Folders alone: nothing to load, as in a folder without libraries.
    velum::test::TempDir onlyFolders;
    fs::create_directory(onlyFolders.Path() / Lib("a"));
    fs::create_directory(onlyFolders.Path() / Lib("b"));
    CUnweave none;
    EXPECT_THAT([&] { none.FindCustomLibrary(onlyFolders.Path().string()); },
                ThrowsMessage<std::runtime_error>(StrEq(
                    UnweaveTagged("GetDirList", "Invalid File Handle. GetLastError reports: 2"))));
}
#endif

#if defined(_WIN32)
// The loader's search folder is the process's: set once a search has tried a library, reset by
// every destruction.
TEST_F(PluginTest, SearchSetsTheLibraryFolderAndDestructionResetsIt) {
    const auto DllDirectory = [] {
        char sz[MAX_PATH] = "";
        const DWORD dwLength = GetDllDirectoryA(MAX_PATH, sz);
        return std::string(sz, dwLength < MAX_PATH ? dwLength : 0);
    };
    Put(PLUGIN_NOMARKER, Lib("a"));
    velum::test::TempDir emptyDir;
    {
        CUnweave unweave;
        EXPECT_FALSE(unweave.FindCustomLibrary(Dir()));
        EXPECT_EQ(DllDirectory(), Dir());
        // The listing fails before any library is tried, so the setting from the previous search
        // stays.
        EXPECT_THROW(unweave.FindCustomLibrary(emptyDir.Path().string()), std::runtime_error);
        EXPECT_EQ(DllDirectory(), Dir()) << "a search that lists nothing tries no library";
        { CUnweave other; }
        // An object that never searched resets the folder too, even though unweave is still alive.
        // A new search by unweave sets it again.
        EXPECT_EQ(DllDirectory(), "");
        EXPECT_FALSE(unweave.FindCustomLibrary(Dir()));
        EXPECT_EQ(DllDirectory(), Dir());
    }
    EXPECT_EQ(DllDirectory(), "");
}
#endif

// A new search starts from nothing: it releases the held library, forgets its entry points and
// count, and keeps none of them even if it finds no plug-in. The copy shows that giving up one
// hold does not disturb another object's.
TEST_F(PluginTest, SecondSearchGivesUpTheHeldPluginFirst) {
    const std::string sGood = Put(PLUGIN_GOOD, Lib("good"));
    velum::test::TempDir fullDir;
    const std::string sFull = Put(fullDir, PLUGIN_FULLTEXT, Lib("full"));
    velum::test::TempDir plainDir;
    Put(plainDir, PLUGIN_NOMARKER, Lib("plain"));

    CUnweave unweave;
    ASSERT_TRUE(unweave.FindCustomLibrary(Dir()));
    ASSERT_EQ(unweave.GetCustomCount(), kCount);
    int id = 0;
    std::string sName;
    unweave.GetCustomInfo(0, id, sName);
    ASSERT_EQ(sName, "Invert");
    auto copy = std::make_unique<CUnweave>(unweave);

    // The entry points and the count of the first plug-in must not survive the new search.
    EXPECT_TRUE(unweave.FindCustomLibrary(fullDir.Path().string()));
    std::vector<unsigned short> data = Ramp();
    // The new plug-in has algorithms too, but its count has not been asked, so 8 is refused. Had
    // the old count of 3 survived, the call would have run.
    EXPECT_THAT([&] { unweave.RunAlg(data.data(), kRows, kCols, 8); },
                ThrowsMessage<std::runtime_error>(
                    StrEq(UnweaveTagged("RunAlg", "Invalid deinterlace algorithm (8)!"))));
    unweave.GetCustomInfo(1, id, sName);
    EXPECT_EQ(sName, Letters(99));
    EXPECT_TRUE(IsLoaded(sGood)) << "the copy still holds it";

    // The copy took the count along with the library, so it runs 8 without asking again. The
    // refused call above left data as the ramp, which is why Expected(0, 0) fits.
    copy->RunAlg(data.data(), kRows, kCols, 8);
    EXPECT_EQ(data, Expected(0, 0));
    copy.reset();
    EXPECT_FALSE(IsLoaded(sGood));

    // The search finds no plug-in, but the full one is released all the same and the count is back
    // to 0.
    EXPECT_FALSE(unweave.FindCustomLibrary(plainDir.Path().string()));
    EXPECT_FALSE(IsLoaded(sFull));
    EXPECT_EQ(unweave.GetCustomCount(), 0);
}

// ---- counting, naming, missing entry points

TEST_F(PluginTest, CountAndInfoOfEachAlgorithm) {
    CUnweave unweave;
    int id = 0;
    std::string sName = "stale";
    EXPECT_EQ(unweave.GetCustomCount(), 0);
    // Without a plug-in this is no error: the identifier is still computed, 8 + 2 = 10, and the
    // old text in sName is cleared.
    unweave.GetCustomInfo(2, id, sName);
    EXPECT_EQ(id, 10);
    EXPECT_EQ(sName, "");

    Put(PLUGIN_GOOD, Lib("a"));
    ASSERT_TRUE(unweave.FindCustomLibrary(Dir()));
    EXPECT_EQ(unweave.GetCustomCount(), kCount);
    const char* const names[] = {"Invert", "Reverse", "Add arg"};
    for (int i = 0; i < kCount; ++i) {
        unweave.GetCustomInfo(i, id, sName);
        EXPECT_EQ(id, 8 + i);
        EXPECT_EQ(sName, names[i]);
    }
}

TEST_F(PluginTest, TextsThatFillTheBufferAreTakenWhole) {
    Put(PLUGIN_FULLTEXT, Lib("a"));
    CUnweave unweave;
    ASSERT_TRUE(unweave.FindCustomLibrary(Dir()));
    ASSERT_EQ(unweave.GetCustomCount(), kCount);
    int id = 0;
    std::string sName;
    unweave.GetCustomInfo(0, id, sName);
    // A text of 100 letters fills the buffer with no room for a terminating null, and the one of
    // 99 leaves just that room. The reader must therefore stop at the buffer's end and not rely on
    // finding a null.
    EXPECT_EQ(sName, Letters(100));
    unweave.GetCustomInfo(1, id, sName);
    EXPECT_EQ(sName, Letters(99));
    std::vector<unsigned short> data = Ramp();
    // Identifier 11 is unknown to the plug-in, so this takes the error text, which also fills its
    // buffer, through the same test.
    EXPECT_THAT(
        [&] { unweave.RunAlg(data.data(), kRows, kCols, 8 + kCount); },
        ThrowsMessage<std::runtime_error>(StrEq(UnweaveTagged("RunCustomAlg", Letters(100)))));
}

struct MissingCase {
    // Becomes the ending of the generated test's name, so it may hold only letters, digits and
    // underscores.
    const char* pszVariant;
    const char* pszPath;
    // The failure expected from each step, "" for success.
    const char* pszCount;
    const char* pszName;
    const char* pszDispatch;
    // From a run with an identifier that the plug-in refuses. It is not empty in any case, since
    // even a complete plug-in answers with an error.
    const char* pszRefusal;
};

class PluginMissingTest : public PluginTest, public testing::WithParamInterface<MissingCase> {};

// Entry points are looked up on first use: a missing one fails its own step and no other.
TEST_P(PluginMissingTest, EachStepNeedsOnlyItsOwnEntryPoint) {
    const MissingCase& c = GetParam();
    Put(c.pszPath, Lib("a"));
    CUnweave unweave;
    ASSERT_TRUE(unweave.FindCustomLibrary(Dir()));
    std::vector<unsigned short> data = Ramp();
    int id = 0;
    std::string sName;
    // The order matters: the count step makes identifier 8 valid for the RunAlg step. If it fails,
    // as in "nocount", RunAlg refuses 8, while RunCustomAlg skips that check and still reaches the
    // plug-in.
    const std::pair<std::function<void()>, std::string> steps[] = {
        {[&] { EXPECT_EQ(unweave.GetCustomCount(), kCount); }, c.pszCount},
        {[&] { unweave.GetCustomInfo(0, id, sName); }, c.pszName},
        {[&] { unweave.RunAlg(data.data(), kRows, kCols, 8); }, c.pszDispatch},
        {[&] { unweave.RunCustomAlg(data.data(), kRows, kCols, 8 + kCount, 0); }, c.pszRefusal},
    };
    for (const auto& [step, sExpected] : steps) {
        if (sExpected.empty()) {
            EXPECT_NO_THROW(step());
        } else {
            // The table leaves out the common beginning of the messages, so it is added here.
            EXPECT_THAT(step, ThrowsMessage<std::runtime_error>(StrEq(kPrefix + sExpected)));
        }
    }
}

// The refusal of identifier 8 + kCount: 11 - 8 gives index 3. Like the table's texts it lacks
// kPrefix.
const char* const kRefused = "RunCustomAlg() ): Test plug-in knows no algorithm 3";

INSTANTIATE_TEST_SUITE_P(
    PluginEntryPoints, PluginMissingTest,
    testing::Values(MissingCase{"nocount", PLUGIN_NOCOUNT,
                                "GetCustomCount() ): Failed to find custom count function!", "",
                                "RunAlg() ): Invalid deinterlace algorithm (8)!", kRefused},
                    MissingCase{"noname", PLUGIN_NONAME, "",
                                "GetCustomInfo() ): Failed to find custom algorithm name function!",
                                "", kRefused},
                    MissingCase{"norun", PLUGIN_NORUN, "", "",
                                "RunCustomAlg() ): Failed to find custom algorithm run function!",
                                "RunCustomAlg() ): Failed to find custom algorithm run function!"},
                    MissingCase{
                        "noerror", PLUGIN_NOERROR, "", "", "",
                        "GetCustomErrorMsg() ): Failed to find custom error message function!"}),
    [](const testing::TestParamInfo<MissingCase>& param) { return param.param.pszVariant; });

// ---- running

TEST_F(PluginTest, IdsReachTheirIndexWithTheCallersArguments) {
    const std::string sPath = Put(PLUGIN_GOOD, Lib("a"));
    CUnweave unweave;
    ASSERT_TRUE(unweave.FindCustomLibrary(Dir()));
    std::vector<unsigned short> data = Ramp();
    EXPECT_THAT([&] { unweave.RunAlg(data.data(), kRows, kCols, 8); },
                ThrowsMessage<std::runtime_error>(
                    StrEq(UnweaveTagged("RunAlg", "Invalid deinterlace algorithm (8)!"))));
    EXPECT_EQ(LastCall(sPath).calls, 0) << "refused before the count was asked";
    ASSERT_EQ(unweave.GetCustomCount(), kCount);

    for (int index = 0; index < kCount; ++index) {
        SCOPED_TRACE(index);
        // A different value for each index, so an argument left over from an earlier call would be
        // noticed. For index 2 it is 42, and the ramp becomes 142 to 153.
        const int arg = 40 + index;
        data = Ramp();
        unweave.RunAlg(data.data(), kRows, kCols, 8 + index, arg);
        const TestPluginCall call = LastCall(sPath);
        // The same address means that the plug-in works directly on the caller's buffer and not on
        // a copy.
        EXPECT_EQ(call.pData, data.data());
        EXPECT_EQ(call.rows, kRows);
        EXPECT_EQ(call.cols, kCols);
        EXPECT_EQ(call.index, index);
        EXPECT_EQ(call.arg, arg);
        EXPECT_EQ(data, Expected(index, arg));
    }
}

TEST_F(PluginTest, PluginRefusalsArriveWithItsOwnText) {
    const std::string sPath = Put(PLUGIN_GOOD, Lib("a"));
    CUnweave unweave;
    ASSERT_TRUE(unweave.FindCustomLibrary(Dir()));
    ASSERT_EQ(unweave.GetCustomCount(), kCount);
    std::vector<unsigned short> data = Ramp();
    EXPECT_THAT([&] { unweave.RunAlg(data.data(), kRows, kCols, 8 + kCount, 5); },
                ThrowsMessage<std::runtime_error>(StrEq(kPrefix + kRefused)));
    // RunAlg passes 11 on although only three algorithms were counted. The plug-in itself decides
    // about identifiers past its count, and its text becomes the message.
    EXPECT_EQ(LastCall(sPath).index, kCount);

    // Directly, an id below 8 becomes a negative index.
    EXPECT_THAT([&] { unweave.RunCustomAlg(data.data(), kRows, kCols, 7, 0); },
                ThrowsMessage<std::runtime_error>(
                    StrEq(UnweaveTagged("RunCustomAlg", "Test plug-in knows no algorithm -1"))));
    EXPECT_EQ(LastCall(sPath).index, -1);

    EXPECT_EQ(data, Ramp());
    unweave.RunAlg(data.data(), kRows, kCols, 8);
    EXPECT_EQ(data, Expected(0, 0)) << "the plug-in stays usable after a refusal";
}

TEST_F(PluginTest, ExceptionsOfThePluginArriveAsItsFailure) {
    const std::string sPath = Put(PLUGIN_THROWS, Lib("a"));
    CUnweave unweave;
    ASSERT_TRUE(unweave.FindCustomLibrary(Dir()));
    ASSERT_EQ(unweave.GetCustomCount(), kCount);
    std::vector<unsigned short> data = Ramp();
    // Identifier 9 is index 1, whose algorithm throws. The exception does not cross to the caller
    // as it is: it arrives as a runtime_error with the plug-in's own error text.
    EXPECT_THAT([&] { unweave.RunAlg(data.data(), kRows, kCols, 9); },
                ThrowsMessage<std::runtime_error>(
                    StrEq(kPrefix + "RunCustomAlg() ): Test plug-in threw for algorithm 1")));
    EXPECT_EQ(LastCall(sPath).index, 1);
    // GetErrorMsg throws after writing its text: the text stands.
    EXPECT_THAT([&] { unweave.RunAlg(data.data(), kRows, kCols, 10); },
                ThrowsMessage<std::runtime_error>(
                    StrEq(kPrefix + "RunCustomAlg() ): Test plug-in fails to tell why")));
    int id = 0;
    std::string sName = "stale";
    // For a failing name or count function the library supplies a text of its own, unlike a failed
    // run, whose text comes from the plug-in.
    EXPECT_THAT([&] { unweave.GetCustomInfo(2, id, sName); },
                ThrowsMessage<std::runtime_error>(
                    StrEq(kPrefix + "GetCustomInfo() ): Custom algorithm name function failed!")));
    unweave.GetCustomInfo(1, id, sName);
    EXPECT_EQ(sName, "Reverse");
    unweave.RunAlg(data.data(), kRows, kCols, 8);
    EXPECT_EQ(data, Expected(0, 0)) << "the plug-in stays usable after it threw";

    velum::test::TempDir countDir;
    Put(countDir, PLUGIN_THROWCOUNT, Lib("a"));
    CUnweave counted;
    ASSERT_TRUE(counted.FindCustomLibrary(countDir.Path().string()));
    EXPECT_THAT([&] { counted.GetCustomCount(); },
                ThrowsMessage<std::runtime_error>(
                    StrEq(kPrefix + "GetCustomCount() ): Custom count function failed!")));
    // A count that failed does not make identifiers valid, so 8 stays refused as if the count had
    // never been asked.
    EXPECT_THAT([&] { counted.RunAlg(data.data(), kRows, kCols, 8); },
                ThrowsMessage<std::runtime_error>(
                    StrEq(kPrefix + "RunAlg() ): Invalid deinterlace algorithm (8)!")));
}

TEST_F(PluginTest, IdentifiersOfAHugeCountFitAnInt) {
    Put(PLUGIN_HUGECOUNT, Lib("a"));
    CUnweave unweave;
    ASSERT_TRUE(unweave.FindCustomLibrary(Dir()));
    // The plug-in claims INT_MAX algorithms; identifiers reach INT_MAX for the last that has one.
    const int kMax = std::numeric_limits<int>::max();
    // Identifiers start at 8, so at most INT_MAX - 7 = 2147483640 of them fit an int, and the
    // claimed count is cut to that. The last index, 2147483639, gives identifier 2147483647.
    ASSERT_EQ(unweave.GetCustomCount(), kMax - 7);
    int id = 0;
    std::string sName;
    unweave.GetCustomInfo(kMax - 8, id, sName);
    EXPECT_EQ(id, kMax);
    // The first index past the cut count would need identifier 2147483648, which overflows an int,
    // so both are refused before the addition.
    for (int index : {kMax - 7, kMax}) {
        EXPECT_THAT([&] { unweave.GetCustomInfo(index, id, sName); },
                    ThrowsMessage<std::runtime_error>(
                        StrEq(kPrefix + "GetCustomInfo() ): Invalid custom algorithm index (" +
                              std::to_string(index) + ")!")));
    }
    std::vector<unsigned short> data = Ramp();
    EXPECT_THAT([&] { unweave.RunAlg(data.data(), kRows, kCols, kMax); },
                ThrowsMessage<std::runtime_error>(
                    StrEq(kPrefix + "RunCustomAlg() ): Test plug-in knows no algorithm " +
                          std::to_string(kMax - 8))));
    const int kMin = std::numeric_limits<int>::min();
    // Here the subtraction would overflow: INT_MIN + 7 - 8 is one below INT_MIN. Such identifiers
    // are refused by CUnweave itself, while 7, which gives index -1, is passed on to the plug-in.
    for (int algorithm : {kMin, kMin + 7}) {
        EXPECT_THAT([&] { unweave.RunCustomAlg(data.data(), kRows, kCols, algorithm, 0); },
                    ThrowsMessage<std::runtime_error>(
                        StrEq(kPrefix + "RunCustomAlg() ): Invalid deinterlace algorithm (" +
                              std::to_string(algorithm) + ")!")));
    }
    EXPECT_EQ(data, Ramp());
}

TEST_F(PluginTest, NegativeCountIsReportedAndLeavesIdentifiersOff) {
    const std::string sPath = Put(PLUGIN_NEGCOUNT, Lib("a"));
    CUnweave unweave;
    ASSERT_TRUE(unweave.FindCustomLibrary(Dir()));
    EXPECT_EQ(unweave.GetCustomCount(), -3);
    EXPECT_EQ(unweave.GetCustomCount(), -3) << "asked again, the same";
    CUnweave copy(unweave);
    CUnweave assigned;
    assigned = unweave;
    std::vector<unsigned short> data = Ramp();
    // Not even the identifiers that the count's magnitude would cover.
    for (CUnweave* pObject : {&unweave, &copy, &assigned}) {
        // A count of -3 read as 3 would allow 8 to 10. The values test both ends of that range,
        // the first past it and the largest int, on the original and on both kinds of copy.
        for (int algorithm : {8, 10, 11, std::numeric_limits<int>::max()}) {
            EXPECT_THAT([&] { pObject->RunAlg(data.data(), kRows, kCols, algorithm); },
                        ThrowsMessage<std::runtime_error>(
                            StrEq(kPrefix + "RunAlg() ): Invalid deinterlace algorithm (" +
                                  std::to_string(algorithm) + ")!")));
        }
    }
    EXPECT_EQ(LastCall(sPath).calls, 0) << "the plug-in's algorithms were reached";
    EXPECT_EQ(data, Ramp());

    // Names are asked without regard to the count.
    int id = 0;
    std::string sName;
    unweave.GetCustomInfo(1, id, sName);
    EXPECT_EQ(id, 9);
    EXPECT_EQ(sName, "Reverse");
    // -1 would answer identifier 7, a built-in's.
    id = 0;
    // Known values, to show that a refused index changes neither output.
    sName = "kept";
    for (int index : {-1, -3, std::numeric_limits<int>::min()}) {
        EXPECT_THAT([&] { unweave.GetCustomInfo(index, id, sName); },
                    ThrowsMessage<std::runtime_error>(
                        StrEq(kPrefix + "GetCustomInfo() ): Invalid custom algorithm index (" +
                              std::to_string(index) + ")!")));
    }
    EXPECT_EQ(id, 0);
    EXPECT_EQ(sName, "kept");
}

// Without a library RunCustomAlg does nothing and reports nothing, whereas RunAlg throws for the
// same identifier. It needs no folder or events, hence no fixture.
TEST(PluginWithoutLibrary, DirectRunLeavesTheDataAlone) {
    CUnweave unweave;
    std::vector<unsigned short> data = Ramp();
    unweave.RunCustomAlg(data.data(), kRows, kCols, 8, 0);
    EXPECT_EQ(data, Ramp());
}

// ---- holding and unloading

TEST_F(PluginTest, CopyDestroyedWhileTheOriginalRunsKeepsTheLibrary) {
    const std::string sPath = Put(PLUGIN_GOOD, Lib("a"));
    CUnweave unweave;
    ASSERT_TRUE(unweave.FindCustomLibrary(Dir()));
    ASSERT_EQ(unweave.GetCustomCount(), kCount);
    std::vector<unsigned short> data = Ramp();
    {
        CUnweave copy(unweave);
        // The copy runs 8 without asking the count, which it took over from the original.
        copy.RunAlg(data.data(), kRows, kCols, 8);
    }
    EXPECT_TRUE(IsLoaded(sPath));
    data = Ramp();
    // A different algorithm from the copy's, so the original's entry points must still lead into a
    // loaded library after the copy is gone.
    unweave.RunAlg(data.data(), kRows, kCols, 9);
    EXPECT_EQ(data, Expected(1, 0));
    EXPECT_EQ(Events(), "+" + sPath + ";");
}

TEST_F(PluginTest, LibraryIsUnloadedOnceAfterTheLastHolder) {
    const std::string sPath = Put(PLUGIN_GOOD, Lib("a"));
    velum::test::TempDir otherDir;
    const std::string sOther = Put(otherDir, PLUGIN_GOOD, Lib("other"));

    auto original = std::make_unique<CUnweave>();
    ASSERT_TRUE(original->FindCustomLibrary(Dir()));
    auto copy = std::make_unique<CUnweave>(*original);
    auto assigned = std::make_unique<CUnweave>();
    ASSERT_TRUE(assigned->FindCustomLibrary(otherDir.Path().string()));
    *assigned = *original;
    EXPECT_FALSE(IsLoaded(sOther)) << "assignment gives up the only hold on the other plug-in";
    // Assigning an object to itself must leave its hold exactly as it was. A lost hold would
    // unload the library at copy.reset(), and an extra one would keep it loaded after
    // assigned.reset().
    CUnweave& alias = *assigned;
    *assigned = alias;

    original.reset();
    EXPECT_TRUE(IsLoaded(sPath));
    copy.reset();
    EXPECT_TRUE(IsLoaded(sPath));
    EXPECT_EQ(assigned->GetCustomCount(), kCount);
    assigned.reset();
    EXPECT_FALSE(IsLoaded(sPath));
    // One load and one unload for each library, although three objects held the first. The other
    // plug-in goes at the assignment, before the first loses its last holder.
    EXPECT_EQ(Events(), "+" + sPath + ";+" + sOther + ";-" + sOther + ";-" + sPath + ";");
}

} // namespace
