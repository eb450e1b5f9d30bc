// SPDX-License-Identifier: MIT
// What a power cut may leave of a cube that a client appends to with automatic syncs on. strace
// records every write, truncation and sync that the client makes to the file, with its bytes;
// from that record the states that a cut may leave are built (what a sync covered is certain,
// each write after it kept or dropped, the kept ones applied in order), and each state is
// judged by raw CFITSIO: every counted frame is whole and the one that was written, no more
// acknowledged frames are lost than the setting allows, and a read-write open of the library
// takes the file and leaves it so. Skipped without strace, under an emulator and on Windows.
#include "support/FitsProbe.h"
#include "support/Pattern.h"
#include "support/TempDir.h"
#include "support/Tracing.h"

#include <algorithm>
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

#if !defined(_WIN32) && defined(VELUM_WRITER)

using test::FitsProbe;
using test::PatternFrame;
using test::TempDir;

// One change the client made to the file, or a sync of it, or an acknowledgement it printed.
struct Op {
    enum Kind { Write, Truncate, Extend, Sync, Ack } kind = Write;
    long long offset = 0;
    std::string bytes;
};

std::vector<long long> Numbers(const std::string& text) {
    std::vector<long long> numbers;
    std::istringstream in(text);
    std::string token;
    while (std::getline(in, token, ',')) {
        const std::size_t first = token.find_first_not_of(' ');
        if (first != std::string::npos &&
            (std::isdigit(token[first]) != 0 || token[first] == '-')) {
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

// The run's operations on path, in order; false when strace's record cannot be followed (a
// rename of the file, which this explorer does not model).
bool ReadTrace(const std::string& log, const std::string& path, const std::string& acks,
               std::vector<Op>& ops) {
    std::ifstream in(log);
    std::string line;
    std::map<int, long long> positions;
    std::map<int, std::string> names;
    Op* pDumpTo = nullptr;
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
        const std::string name = line.substr(0, paren);
        const long long ret = std::atoll(line.c_str() + eq + 4);
        if (name.rfind("rename", 0) == 0 && line.find(path) != std::string::npos) {
            return false;
        }
        if (name == "openat") {
            const std::size_t angle = line.find('<', eq);
            if (ret >= 0 && angle != std::string::npos) {
                positions[static_cast<int>(ret)] = 0;
                names[static_cast<int>(ret)] =
                    line.substr(angle + 1, line.find('>', angle) - angle - 1);
            }
            continue;
        }
        // Calls on a descriptor: "name(3</path>, ...".
        const int fd = std::atoi(line.c_str() + paren + 1);
        const std::size_t open = line.find('<', paren);
        const std::size_t close = line.find('>', open);
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        const std::string file = line.substr(open + 1, close - open - 1);
        const std::string head = line.substr(0, eq);
        const std::size_t quote = head.rfind('"');
        const std::vector<long long> args = Numbers(
            head.substr(quote == std::string::npos || quote < close ? close + 1 : quote + 1));
        if (name == "close") {
            positions.erase(fd);
            continue;
        }
        if (name == "lseek") {
            positions[fd] = ret;
            continue;
        }
        if (name == "read") {
            positions[fd] += ret > 0 ? ret : 0;
            continue;
        }
        if (file == acks && name == "write") {
            ops.push_back({Op::Ack, 0, std::string()});
            continue;
        }
        if (file != path || ret < 0) {
            continue;
        }
        if (name == "write" || name == "pwrite64") {
            const long long at = name == "write" ? positions[fd] : args.back();
            ops.push_back({Op::Write, at, std::string()});
            pDumpTo = &ops.back();
            if (name == "write") {
                positions[fd] += ret;
            }
        } else if (name == "ftruncate" && !args.empty()) {
            ops.push_back({Op::Truncate, args[0], std::string()});
        } else if (name == "fallocate" && args.size() >= 3 && args[0] == 0) {
            ops.push_back({Op::Extend, args[1] + args[2], std::string()});
        } else if (name == "fsync" || name == "fdatasync") {
            ops.push_back({Op::Sync, 0, std::string()});
        }
    }
    return true;
}

void Apply(const Op& op, std::string& file) {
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
    default:
        break;
    }
}

struct Setting {
    const char* pszName;
    int side;
    int every; // SetAutoSync(every, 0)
    int frames;
};

// The frames on file before the run, all of them durable.
constexpr long kStored = 3;

// Empty when the state at path keeps its promises, with at least lFloor frames counted.
std::string Judge(const std::string& path, int side, long lFloor, long lMost) {
    try {
        const FitsProbe probe(path);
        const long frames = probe.Axes()[2];
        if (frames < lFloor || frames > lMost) {
            return "counts " + std::to_string(frames) + " frames, expected " +
                   std::to_string(lFloor) + " to " + std::to_string(lMost);
        }
        const long n = static_cast<long>(side) * side;
        for (long k = 0; k < frames; ++k) {
            if (probe.Pixels<unsigned short>(k * n + 1, n) !=
                PatternFrame(k, static_cast<std::size_t>(n))) {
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
    TempDir dir;
    const std::string path = dir.File("night.fits");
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
    const std::string log = dir.File("trace.log");
    const std::string acks = dir.File("acks");
    const std::string command = "strace -qq -y -o '" + log +
                                "' -e trace=openat,close,read,write,pwrite64,lseek,fsync,"
                                "fdatasync,ftruncate,fallocate,rename,renameat,renameat2 "
                                "-e write=all " VELUM_WRITER " autosync '" +
                                path + "' " + std::to_string(setting.side) + " " +
                                std::to_string(setting.every) + " " +
                                std::to_string(setting.frames) + " >'" + acks + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<Op> ops;
    ASSERT_TRUE(ReadTrace(log, path, acks, ops)) << "the run renamed the file";
    ASSERT_EQ(
        std::count_if(ops.begin(), ops.end(), [](const Op& op) { return op.kind == Op::Ack; }),
        setting.frames);
    // The run as the system held it at its end is the file itself.
    {
        std::string replayed = pristine;
        for (const Op& op : ops) {
            Apply(op, replayed);
        }
        std::ifstream in(path, std::ios::binary);
        ASSERT_EQ(replayed,
                  std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()))
            << "the record of the run does not give the file";
    }

    const std::string state = dir.File("state.fits");
    const long lMost = kStored + setting.frames;
    std::mt19937 random(12345);
    std::set<std::size_t> judged;
    int states = 0;
    std::size_t certainEnd = 0; // ops before it are on the disk
    long acked = 0;
    for (std::size_t cut = 0; cut <= ops.size() && !HasFailure(); ++cut) {
        if (cut > 0) {
            if (ops[cut - 1].kind == Op::Sync) {
                certainEnd = cut;
            } else if (ops[cut - 1].kind == Op::Ack) {
                ++acked;
            }
        }
        std::vector<std::size_t> open;
        for (std::size_t i = certainEnd; i < cut; ++i) {
            if (ops[i].kind != Op::Ack && ops[i].kind != Op::Sync) {
                open.push_back(i);
            }
        }
        // Every choice of kept writes while they are few, else a sample, the extremes included.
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
        // The acknowledged frames that the setting allows a cut to cost: those since the last
        // sync, at most every - 1 of them.
        const long lFloor = kStored + acked - (setting.every - 1);
        for (const unsigned long long mask : choices) {
            std::string file = pristine;
            for (std::size_t i = 0; i < certainEnd; ++i) {
                Apply(ops[i], file);
            }
            for (std::size_t j = 0; j < open.size(); ++j) {
                if ((mask >> (j % 64) & 1ULL) != 0) {
                    Apply(ops[open[j]], file);
                }
            }
            if (!judged.insert(std::hash<std::string>()(file)).second) {
                continue;
            }
            ++states;
            SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(ops.size()) +
                         " operations, " + std::to_string(acked) + " frames acknowledged, " +
                         "kept mask " + std::to_string(mask));
            {
                std::ofstream out(state, std::ios::binary | std::ios::trunc);
                out << file;
            }
            const std::string sCut = Judge(state, setting.side, lFloor, lMost);
            EXPECT_EQ(sCut, "") << "as the cut left it";
            try {
                CStarPlate plate(state.c_str(), CStarPlate::READWRITEMODE);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the read-write open refused it: " << e.what();
            }
            EXPECT_EQ(Judge(state, setting.side, lFloor, lMost), "") << "after the reopen";
            if (HasFailure()) {
                break;
            }
        }
    }
    EXPECT_GT(states, setting.frames) << "too few states to tell anything";
    RecordProperty("states", states);
}

INSTANTIATE_TEST_SUITE_P(Settings, PowerCut,
                         testing::Values(
                             // Frames in CFITSIO's buffers, written with the header's records.
                             Setting{"Small", 16, 2, 6},
                             // Frames of several records, the last one shared with the next.
                             Setting{"Buffered", 60, 4, 8},
                             // Frames written straight to the file.
                             Setting{"Direct", 96, 3, 6}),
                         [](const testing::TestParamInfo<Setting>& param) {
                             return std::string(param.param.pszName);
                         });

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
