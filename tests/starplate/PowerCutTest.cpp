// SPDX-License-Identifier: MIT
// What a power cut may leave of a cube that a client creates, or appends to, with automatic
// syncs on. strace records every write, truncation, rename and sync that the client makes in
// the test's folder, with its bytes; from that record the states that a cut may leave are
// built (what a sync covered is certain: a file's bytes after its own sync, a rename after its
// folder's; each later change kept or dropped, the kept ones applied in order), and each state
// of the cube's name is judged by raw CFITSIO: every counted frame is whole and the one that was
// written, no more acknowledged frames are lost than the setting allows, and a read-write open
// of the library takes the file and leaves it so. Skipped without strace, under an emulator and
// on Windows.
#include "support/FitsProbe.h"
#include "support/Pattern.h"
#include "support/TempDir.h"
#include "support/Tracing.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace velum {
namespace {

using test::FitsProbe;
using test::PatternFrame;
using test::TempDir;

#if !defined(_WIN32) && defined(VELUM_WRITER)

// One change the client made to a file of the folder (by the file, not its name: 0 is the file
// that the cube's name held at the start), a sync of a file or of the folder, a rename, or an
// acknowledgement that the client printed.
struct Op {
    enum Kind { Write, Truncate, Extend, Sync, Rename, FolderSync, Ack } kind = Write;
    int file = 0;
    long long offset = 0;
    std::string bytes; // a rename's new name
};

std::vector<long long> Numbers(const std::string& text) {
    std::vector<long long> numbers;
    std::istringstream in(text);
    std::string token;
    while (std::getline(in, token, ',')) {
        const std::size_t first = token.find_first_not_of(' ');
        if (first != std::string::npos &&
            (std::isdigit(static_cast<unsigned char>(token[first])) != 0 || token[first] == '-')) {
            numbers.push_back(std::atoll(token.c_str() + first));
        }
    }
    return numbers;
}

// The bytes of strace's hexadecimal dump lines (" | 00000  xx xx ...  ascii |").
void AppendDump(const std::string& line, std::string& bytes) {
    std::istringstream in(line.substr(10, 49));
    std::string hex;
    while (in >> hex) {
        bytes += static_cast<char>(std::stoi(hex, nullptr, 16));
    }
}

// The quoted strings of a call's line (the names of a rename).
std::vector<std::string> Quoted(const std::string& line) {
    std::vector<std::string> strings;
    for (std::size_t at = line.find('"'); at != std::string::npos;) {
        const std::size_t end = line.find('"', at + 1);
        if (end == std::string::npos) {
            break;
        }
        strings.push_back(line.substr(at + 1, end - at - 1));
        at = line.find('"', end + 1);
    }
    return strings;
}

// The run's operations on the files of folder, in order (strace -y names each descriptor's
// file); name is the cube's name, whose file at the start is file 0.
std::vector<Op> ReadTrace(const std::string& log, const std::string& folder,
                          const std::string& name, const std::string& acks) {
    std::ifstream in(log);
    std::string line;
    std::vector<Op> ops;
    std::map<std::string, int> fileOfName = {{name, 0}};
    std::map<int, int> fileOfFd;
    std::map<int, long long> positions;
    int files = 1;
    Op* pDumpTo = nullptr;
    const auto inFolder = [&](const std::string& path) {
        return path.rfind(folder + "/", 0) == 0 && path != acks;
    };
    while (std::getline(in, line)) {
        if (line.rfind(" | ", 0) == 0) {
            if (pDumpTo != nullptr) {
                AppendDump(line, pDumpTo->bytes);
            }
            continue;
        }
        pDumpTo = nullptr;
        const std::size_t paren = line.find('(');
        const std::size_t eq = line.rfind(") = ");
        if (paren == std::string::npos || eq == std::string::npos) {
            continue;
        }
        const std::string call = line.substr(0, paren);
        const long long ret = std::atoll(line.c_str() + eq + 4);
        if (ret < 0) {
            continue;
        }
        if (call.rfind("rename", 0) == 0) {
            const std::vector<std::string> names = Quoted(line);
            if (names.size() == 2 && fileOfName.count(names[0]) != 0) {
                const int file = fileOfName[names[0]];
                fileOfName.erase(names[0]);
                fileOfName[names[1]] = file;
                ops.push_back({Op::Rename, file, 0, names[1]});
            }
            continue;
        }
        if (call == "openat") {
            const std::vector<std::string> names = Quoted(line);
            if (names.empty() || !inFolder(names[0])) {
                continue;
            }
            if (fileOfName.count(names[0]) == 0) {
                fileOfName[names[0]] = files++;
            }
            fileOfFd[static_cast<int>(ret)] = fileOfName[names[0]];
            positions[static_cast<int>(ret)] = 0;
            continue;
        }
        // Calls on a descriptor: "call(3</path>, ...".
        const int fd = std::atoi(line.c_str() + paren + 1);
        const std::size_t open = line.find('<', paren);
        const std::size_t close = line.find('>', open);
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        const std::string path = line.substr(open + 1, close - open - 1);
        if (path == acks && call == "write") {
            ops.push_back({Op::Ack, 0, 0, std::string()});
            continue;
        }
        if (path == folder && (call == "fsync" || call == "fdatasync")) {
            ops.push_back({Op::FolderSync, 0, 0, std::string()});
            continue;
        }
        if (fileOfFd.count(fd) == 0) {
            continue;
        }
        const int file = fileOfFd[fd];
        const std::string head = line.substr(0, eq);
        const std::size_t quote = head.rfind('"');
        const std::vector<long long> args = Numbers(
            head.substr(quote == std::string::npos || quote < close ? close + 1 : quote + 1));
        if (call == "close") {
            fileOfFd.erase(fd);
        } else if (call == "lseek") {
            positions[fd] = ret;
        } else if (call == "read") {
            positions[fd] += ret;
        } else if (call == "write" || call == "pwrite64") {
            ops.push_back({Op::Write, file, call == "write" ? positions[fd] : args.back(), ""});
            pDumpTo = &ops.back();
            if (call == "write") {
                positions[fd] += ret;
            }
        } else if (call == "ftruncate" && !args.empty()) {
            ops.push_back({Op::Truncate, file, args[0], std::string()});
        } else if (call == "fallocate" && args.size() >= 3 && args[0] == 0) {
            ops.push_back({Op::Extend, file, args[1] + args[2], std::string()});
        } else if (call == "fsync" || call == "fdatasync") {
            ops.push_back({Op::Sync, file, 0, std::string()});
        }
    }
    return ops;
}

// The folder as a state holds it: each file's bytes, and which file the cube's name holds.
struct Folder {
    std::map<int, std::string> files;
    int named = 0;
};

void Apply(const Op& op, const std::string& name, Folder& folder) {
    std::string& file = folder.files[op.file];
    switch (op.kind) {
    case Op::Write: {
        const auto end = static_cast<std::size_t>(op.offset) + op.bytes.size();
        if (file.size() < end) {
            file.resize(end, '\0');
        }
        file.replace(static_cast<std::size_t>(op.offset), op.bytes.size(), op.bytes);
        break;
    }
    case Op::Truncate:
        file.resize(static_cast<std::size_t>(op.offset), '\0');
        break;
    case Op::Extend:
        if (file.size() < static_cast<std::size_t>(op.offset)) {
            file.resize(static_cast<std::size_t>(op.offset), '\0');
        }
        break;
    case Op::Rename:
        if (op.bytes == name) {
            folder.named = op.file;
        }
        break;
    default:
        break;
    }
}

// The frames on file before the run, all of them durable.
constexpr long kStored = 3;

struct Setting {
    const char* pszName;
    // The client's mode: "autosync" appends to the stored cube, "fresh" creates one over it.
    const char* pszMode;
    int side;
    int every; // SetAutoSync(every, 0)
    int frames;
};

bool FirstFrameUnwritten(fitsfile* pFits) {
    char szValue[FLEN_VALUE] = {0};
    char szComment[FLEN_COMMENT] = {0};
    int status = 0;
    return ffgkey(pFits, "NAXIS3", szValue, szComment, &status) == 0 &&
           std::string(szComment) == "length of data axis 3, first frame not written";
}

// Empty when the cube at path keeps its promises: lFloor to lMost frames counted, each whole
// and the one written, but a frame 0 that NAXIS3 still calls unwritten (when bReopened, the
// library's read-write open has given it its zeros back).
std::string Judge(const std::string& path, int side, long lFloor, long lMost, bool bReopened) {
    try {
        const FitsProbe probe(path);
        const long frames = probe.Axes()[2];
        if (probe.Axes()[0] != side || frames < lFloor || frames > lMost) {
            return "counts " + std::to_string(frames) + " frames of " +
                   std::to_string(probe.Axes()[0]) + " columns, expected " +
                   std::to_string(lFloor) + " to " + std::to_string(lMost);
        }
        const auto n = static_cast<std::size_t>(side) * side;
        const bool bUnwritten = FirstFrameUnwritten(probe.Handle());
        for (long k = 0; k < frames; ++k) {
            const auto pixels = probe.Pixels<unsigned short>(k * static_cast<long>(n) + 1,
                                                             static_cast<LONGLONG>(n));
            if (k == 0 && bUnwritten) {
                if (bReopened && pixels != std::vector<unsigned short>(n, 32768)) {
                    return "an unwritten frame 0 kept other bytes than zeros";
                }
            } else if (pixels != PatternFrame(k, n)) {
                return "counted frame " + std::to_string(k) + " is not the frame written";
            }
        }
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}

class PowerCut : public testing::TestWithParam<Setting> {};

TEST_P(PowerCut, NeverLeavesACountedFrameThatIsNotWholeAndTheFileAlwaysReopens) {
    if (const std::string why = test::WhyNoStrace(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const Setting& setting = GetParam();
    const bool bFresh = std::string(setting.pszMode) == "fresh";
    TempDir dir;
    const std::string folder = std::filesystem::canonical(dir.Path()).string();
    const std::string path = folder + "/night.fits";
    const auto n = static_cast<std::size_t>(setting.side) * setting.side;
    {
        CStarPlate plate(path.c_str(), setting.side, setting.side, CStarPlate::BPP16, true);
        for (long k = 0; k < kStored; ++k) {
            auto frame = PatternFrame(k, n);
            plate.Write3D(frame.data());
        }
    }
    std::string pristine;
    {
        std::ifstream in(path, std::ios::binary);
        pristine.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string log = folder + "/trace.log";
    const std::string acks = folder + "/acks";
    const std::string command = "strace -qq -y -o '" + log +
                                "' -e trace=openat,close,read,write,pwrite64,lseek,fsync,"
                                "fdatasync,ftruncate,fallocate,rename,renameat,renameat2 "
                                "-e write=all " VELUM_WRITER " " +
                                setting.pszMode + " '" + path + "' " +
                                std::to_string(setting.side) + " " + std::to_string(setting.every) +
                                " " + std::to_string(setting.frames) + " >'" + acks +
                                "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<Op> ops = ReadTrace(log, folder, path, acks);
    // A fresh cube's client acknowledges its creation too.
    const long lAckedCreation = bFresh ? 1 : 0;
    ASSERT_EQ(
        std::count_if(ops.begin(), ops.end(), [](const Op& op) { return op.kind == Op::Ack; }),
        setting.frames + lAckedCreation);
    // The run as the system held it at its end is the file itself.
    {
        Folder end;
        end.files[0] = pristine;
        for (const Op& op : ops) {
            Apply(op, path, end);
        }
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(end.files[end.named] == std::string(std::istreambuf_iterator<char>(in),
                                                        std::istreambuf_iterator<char>()))
            << "the record of the run does not give the file";
    }

    const std::string state = folder + "/state.fits";
    // A fresh cube's frames are 0 on, an appended cube's follow the stored ones.
    const long lBase = bFresh ? 0 : kStored;
    const long lMost = lBase + setting.frames;
    std::mt19937 random(12345);
    std::set<std::size_t> judged;
    int states = 0;
    long acked = 0;
    for (std::size_t cut = 0; cut <= ops.size() && !HasFailure(); ++cut) {
        if (cut > 0 && ops[cut - 1].kind == Op::Ack) {
            ++acked;
        }
        // What a later sync covered is on the disk; the rest may or may not be.
        std::vector<bool> certain(cut, false);
        std::set<int> synced;
        bool bFolderSynced = false;
        for (std::size_t j = cut; j-- > 0;) {
            const Op& op = ops[j];
            if (op.kind == Op::Sync) {
                synced.insert(op.file);
            } else if (op.kind == Op::FolderSync) {
                bFolderSynced = true;
            } else if (op.kind == Op::Rename) {
                certain[j] = bFolderSynced;
            } else {
                certain[j] = synced.count(op.file) != 0;
            }
        }
        std::vector<std::size_t> open;
        for (std::size_t j = 0; j < cut; ++j) {
            const Op::Kind kind = ops[j].kind;
            if (!certain[j] && kind != Op::Ack && kind != Op::Sync && kind != Op::FolderSync) {
                open.push_back(j);
            }
        }
        // Every choice of kept changes while they are few, else a sample, the extremes included.
        std::vector<unsigned long long> choices;
        if (open.size() <= 6) {
            for (unsigned long long mask = 0; mask < (1ULL << open.size()); ++mask) {
                choices.push_back(mask);
            }
        } else {
            choices = {0, ~0ULL};
            for (int i = 0; i < 40; ++i) {
                choices.push_back(random());
            }
        }
        const long lFrames = acked - (bFresh && acked > 0 ? 1 : 0);
        // The acknowledged frames that the setting allows a cut to cost: those since the last
        // sync, at most every - 1 of them.
        const long lFloor = lBase + lFrames - (setting.every - 1);
        for (const unsigned long long mask : choices) {
            Folder cutAt;
            cutAt.files[0] = pristine;
            std::size_t kept = 0;
            for (std::size_t j = 0; j < cut; ++j) {
                bool bKeep = certain[j];
                if (kept < open.size() && open[kept] == j) {
                    bKeep = (mask >> (kept % 64) & 1ULL) != 0;
                    ++kept;
                }
                if (bKeep) {
                    Apply(ops[j], path, cutAt);
                }
            }
            const std::string& file = cutAt.files[cutAt.named];
            if (!judged.insert(std::hash<std::string>()(file)).second) {
                continue;
            }
            ++states;
            SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(ops.size()) +
                         " operations, " + std::to_string(acked) + " acknowledged, kept mask " +
                         std::to_string(mask));
            {
                std::ofstream out(state, std::ios::binary | std::ios::trunc);
                out << file;
            }
            if (bFresh && cutAt.named == 0) {
                // The old file: the new one's frames may go with it only within the bound.
                EXPECT_TRUE(file == pristine) << "the old file changed";
                EXPECT_LE(lFrames, setting.every - 1) << "the new cube was lost";
                continue;
            }
            const long lAtLeast = std::max(lFloor, bFresh ? 1L : lBase);
            EXPECT_EQ(Judge(state, setting.side, lAtLeast, lMost, false), "")
                << "as the cut left it";
            try {
                CStarPlate plate(state.c_str(), CStarPlate::READWRITEMODE);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the read-write open refused it: " << e.what();
            }
            EXPECT_EQ(Judge(state, setting.side, lAtLeast, lMost, true), "") << "after the reopen";
            if (HasFailure()) {
                break;
            }
        }
    }
    EXPECT_GT(states, setting.frames) << "too few states to tell anything";
    RecordProperty("states", states);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, PowerCut,
    testing::Values(
        // Frames in CFITSIO's buffers, written with the header's records.
        Setting{"Small", "autosync", 16, 2, 6},
        // Frames of several records, the last one shared with the next.
        Setting{"Buffered", "autosync", 60, 4, 8},
        // Frames written straight to the file.
        Setting{"Direct", "autosync", 96, 3, 6},
        // A cube created over the old one beside its name and renamed, then filled.
        Setting{"Created", "fresh", 60, 3, 5}),
    [](const testing::TestParamInfo<Setting>& param) { return std::string(param.param.pszName); });

#endif

// A cube whose count covers more than the file holds, from any cause (here a copy cut short):
// the read-write open cuts it back to its last whole frame and appends after it; a cube cut
// inside its first frame keeps a zero frame 0, as a fresh one; an image cut short is refused.
TEST(CutShort, CubeIsTakenAtItsLastWholeFrameAndImageIsRefused) {
    TempDir dir;
    const std::string path = dir.File("night.fits");
    constexpr int kSide = 40;
    constexpr std::size_t kN = kSide * kSide;
    long long dataStart = 0;
    {
        CStarPlate plate(path.c_str(), kSide, kSide, CStarPlate::BPP16, true);
        for (long k = 0; k < 5; ++k) {
            auto frame = test::PatternFrame(k, kN);
            plate.Write3D(frame.data());
        }
    }
    {
        const test::FitsProbe probe(path);
        LONGLONG head = 0;
        LONGLONG data = 0;
        LONGLONG end = 0;
        int status = 0;
        ffghadll(probe.Handle(), &head, &data, &end, &status);
        dataStart = data;
    }
    const long long frameBytes = static_cast<long long>(kN) * 2;
    struct Cut {
        long long size;
        long frames; // whole frames left
    };
    const std::string pristine = dir.File("pristine.fits");
    std::filesystem::copy_file(path, pristine);
    for (const Cut& cut : {Cut{dataStart + 3 * frameBytes + 100, 3},
                           Cut{dataStart + 2 * frameBytes, 2}, Cut{dataStart + 700, 0}}) {
        SCOPED_TRACE("cut to " + std::to_string(cut.size) + " bytes");
        std::filesystem::remove(path);
        std::filesystem::copy_file(pristine, path);
        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(cut.size));
        {
            CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
            EXPECT_EQ(plate.GetNumberOfFrames(), std::max(cut.frames, 1L));
        }
        const long kept = std::max(cut.frames, 1L);
        {
            const test::FitsProbe probe(path);
            ASSERT_EQ(probe.Axes()[2], kept);
            for (long k = 0; k < cut.frames; ++k) {
                EXPECT_EQ(probe.Pixels<unsigned short>(k * static_cast<long>(kN) + 1, kN),
                          test::PatternFrame(k, kN));
            }
            if (cut.frames == 0) {
                // The torn frame 0 is a fresh cube's again: its pixels at the unsigned offset.
                EXPECT_EQ(probe.Pixels<unsigned short>(1, kN),
                          std::vector<unsigned short>(kN, 32768));
            }
        }
        EXPECT_EQ(std::filesystem::file_size(path) % 2880, 0U);
        EXPECT_FITS_VALID(path);
        {
            CStarPlate plate(path.c_str(), CStarPlate::READWRITEMODE);
            auto frame = test::PatternFrame(7, kN);
            plate.Write3D(frame.data());
        }
        const test::FitsProbe probe(path);
        ASSERT_EQ(probe.Axes()[2], kept + 1);
        EXPECT_EQ(probe.Pixels<unsigned short>(kept * static_cast<long>(kN) + 1, kN),
                  test::PatternFrame(7, kN));
    }

    const std::string image = dir.File("image.fits");
    {
        CStarPlate plate(image.c_str(), kSide, kSide, CStarPlate::BPP16);
        std::vector<unsigned short> pixels(kN, 9);
        plate.Write(pixels.data());
    }
    std::filesystem::resize_file(image, static_cast<std::uintmax_t>(dataStart + 100));
    EXPECT_THROW(CStarPlate(image.c_str(), CStarPlate::READWRITEMODE), std::runtime_error);
    EXPECT_EQ(std::filesystem::file_size(image), static_cast<std::uintmax_t>(dataStart + 100));
}

} // namespace
} // namespace velum
