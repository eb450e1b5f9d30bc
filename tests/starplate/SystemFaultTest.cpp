// SPDX-License-Identifier: MIT
// The system's calls failing where each public operation makes them: a clean run of the
// operation counts its calls of each kind, and then each of them in turn is made to fail. The
// operation throws, the file keeps every frame and keyword that a call acknowledged (read by
// plain CFITSIO, and fitsverify where installed), and the object goes on: the next write works.
#if defined(_WIN32)
// Before fitsio.h, whose TBYTE macro would break the Windows type of that name.
#include <windows.h>
#endif
#include "cfitsio/CfitsioInternals.h"
#include "platform/Faults.h"
#include "platform/Platform.h"
#include "store/DirectPixels.h"
#include "support/FitsProbe.h"
#include "support/Frames.h"
#include "support/Road.h"
#include "support/TempDir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>
#include <velum/CStarPlate.h>

namespace velum {
namespace {

namespace fault = detail::os::fault;
using fault::Call;
using test::FitsProbe;
using test::TempDir;

constexpr int kSide = 64;
constexpr std::size_t kN = kSide * kSide;
// Marks a frame whose bytes a failed call may have left old, new or mixed.
constexpr long kInDoubt = -1;

std::vector<unsigned short> Pixels(long id) {
    return test::Frame(id, kN);
}

// A frame's time, by the id its pixels were made from: Unix seconds, and an exposure.
double StartOf(long id) {
    return 1.8e9 + 0.25 * static_cast<double>(id);
}
double ExposureOf(long id) {
    return 0.125 * static_cast<double>(id);
}

/// A file, the object on it, and what the calls so far acknowledged.
struct Scene {
    std::string path;
    std::unique_ptr<CStarPlate> plate;
    bool cube = true;
    /// The pixels of each frame (of a 2-D image: each frame's worth), by the id they were made
    /// from; 0 for zeros.
    std::vector<long> frames;
    /// Each keyword that must be there, with the values it may hold.
    std::map<std::string, std::set<long>> keywords;
    bool checksums = false;
    long nextId = 100;
    /// A cube with frame times: the room its creation makes for them (0: none), and the id of
    /// each appended frame, whose time its row holds.
    int timeRoom = 0;
    std::vector<long> timeIds;

    /// The cube as CFITSIO names it: a file with times holds it in its second extension.
    std::string CubeName() const { return timeRoom > 0 ? path + "[2]" : path; }

    void Append() {
        const long id = nextId++;
        auto pixels = Pixels(id);
        if (timeRoom > 0) {
            plate->Write3D(pixels.data(), StartOf(id), ExposureOf(id));
            timeIds.push_back(id);
        } else {
            plate->Write3D(pixels.data());
        }
        frames.push_back(id);
    }
    void Cube(long count) {
        plate = std::make_unique<CStarPlate>(path.c_str(), kSide, kSide, CStarPlate::BPP16, true,
                                             timeRoom);
        for (long k = 0; k < count; ++k) {
            Append();
        }
    }
    void Keyword(const std::string& key, int value) {
        plate->WriteKeyword(key.c_str(), &value, CStarPlate::FITS_INTEGER_KEY, "set by the test");
        keywords[key] = {value};
    }
};

struct Operation {
    const char* name;
    /// Makes the file and the object, with nothing armed.
    std::function<void(Scene&)> prepare;
    /// The call under test, and what its return acknowledges.
    std::function<void(Scene&)> run;
    /// What a throw of run leaves in doubt; null: nothing.
    std::function<void(Scene&)> failed = nullptr;
    /// The calls whose fault the operation may survive without a throw, the file as it should
    /// be: a lock that a name of its own retries, the writer's mark on a file that no other
    /// process has seen yet, the folder's flush after a rename that already took effect (the
    /// next Sync flushes it); on Windows a refused rename, after which the change is made in
    /// place.
    std::set<Call> absorbed = {};
    /// Its message carries the system's text for a failed flush.
    bool bSystemText = false;
    /// A throw leaves the file's bytes as they were.
    bool bUndone = false;
};

const std::set<Call> kBuiltBeside = detail::os::kRenamesOpenFiles
                                        ? std::set<Call>{Call::Flock, Call::Fsync}
                                        : std::set<Call>{Call::Flock, Call::Fsync, Call::Rename};

// Slots left in the header before it must grow.
int FreeSlots(CStarPlate& plate) {
    int exist = 0;
    int more = 0;
    int status = 0;
    ffghsp(plate.GetBaseFile(), &exist, &more, &status);
    return more;
}

const std::vector<Operation>& Operations() {
    static const std::vector<Operation> operations = {
        {"Append",
         [](Scene& s) { s.Cube(2); },
         [](Scene& s) { s.Append(); },
         nullptr,
         {},
         false,
         true},
        // A new cube's first frame lies inside the data unit that it declares: what a failed
        // write of it left there stays, marked unwritten by NAXIS3's comment, until the next
        // write of the frame or open.
        {"AppendFirstFrame", [](Scene& s) { s.Cube(0); }, [](Scene& s) { s.Append(); }},
        {"ReWrite", [](Scene& s) { s.Cube(2); },
         [](Scene& s) {
             auto pixels = Pixels(7);
             s.plate->ReWrite3D(pixels.data(), 0);
             s.frames[0] = 7;
         },
         [](Scene& s) { s.frames[0] = kInDoubt; }},
        {"WriteKeyword", [](Scene& s) { s.Cube(2); }, [](Scene& s) { s.Keyword("EXPTIME", 30); }},
        {"WriteKeywordGrowingTheHeader",
         [](Scene& s) {
             s.Cube(2);
             for (int k = 0; FreeSlots(*s.plate) > 0; ++k) {
                 s.Keyword("FILL" + std::to_string(k), k);
             }
         },
         [](Scene& s) { s.Keyword("EXPTIME", 30); }, nullptr, kBuiltBeside},
        {"UpdateKeyword",
         [](Scene& s) {
             s.Cube(2);
             s.Keyword("EXPTIME", 30);
         },
         [](Scene& s) {
             int value = 45;
             s.keywords["EXPTIME"] = {30, 45};
             s.plate->UpdateKeyword("EXPTIME", &value, CStarPlate::FITS_INTEGER_KEY,
                                    "set by the test");
             s.keywords["EXPTIME"] = {45};
         }},
        {"Sync", [](Scene& s) { s.Cube(2); }, [](Scene& s) { s.plate->Sync(); }, nullptr, {}, true},
        {"AppendWithAutoSync",
         [](Scene& s) {
             s.Cube(2);
             s.plate->SetAutoSync(1, 0);
         },
         [](Scene& s) { s.Append(); },
         nullptr,
         {},
         true,
         true},
        {"AppendWithTimes",
         [](Scene& s) {
             s.timeRoom = 16;
             s.Cube(2);
         },
         [](Scene& s) { s.Append(); },
         nullptr,
         {},
         false,
         true},
        // The room for times is used up: the file is rebuilt beside itself with more.
        {"AppendWithTimesGrowingTheRoom",
         [](Scene& s) {
             s.timeRoom = 2;
             s.Cube(2);
         },
         [](Scene& s) { s.Append(); }, nullptr, kBuiltBeside},
        {"AppendWithChecksums",
         [](Scene& s) {
             s.Cube(2);
             s.plate->SetChecksums(true);
             s.checksums = true;
         },
         [](Scene& s) { s.Append(); },
         nullptr,
         {},
         false,
         true},
        {"UpdateKeywordWithChecksums",
         [](Scene& s) {
             s.Cube(2);
             s.Keyword("EXPTIME", 30);
             s.plate->SetChecksums(true);
             s.checksums = true;
         },
         [](Scene& s) {
             int value = 45;
             s.keywords["EXPTIME"] = {30, 45};
             s.plate->UpdateKeyword("EXPTIME", &value, CStarPlate::FITS_INTEGER_KEY,
                                    "set by the test");
             s.keywords["EXPTIME"] = {45};
         }},
        {"WriteKeywordGrowingTheHeaderWithChecksums",
         [](Scene& s) {
             s.Cube(2);
             s.plate->SetChecksums(true);
             s.checksums = true;
             for (int k = 0; FreeSlots(*s.plate) > 0; ++k) {
                 s.Keyword("FILL" + std::to_string(k), k);
             }
         },
         [](Scene& s) { s.Keyword("EXPTIME", 30); }, nullptr, kBuiltBeside},
        {"SetChecksums", [](Scene& s) { s.Cube(2); },
         [](Scene& s) {
             s.plate->SetChecksums(true);
             s.checksums = true;
         }},
        {"Resize",
         [](Scene& s) {
             s.cube = false;
             s.plate =
                 std::make_unique<CStarPlate>(s.path.c_str(), kSide, kSide, CStarPlate::BPP16);
             auto pixels = Pixels(3);
             s.plate->Write(pixels.data());
             s.frames = {3};
         },
         [](Scene& s) {
             s.plate->Resize(kSide, kSide * 2);
             // The pixels keep their places, so the first frame's worth are the old ones.
             s.frames = {3, 0};
         },
         nullptr, kBuiltBeside, false, true},
        {"CreateOverAnExistingName",
         [](Scene& s) {
             s.Cube(2);
             s.plate.reset();
         },
         [](Scene& s) {
             s.plate = std::make_unique<CStarPlate>(s.path.c_str(), kSide, kSide, CStarPlate::BPP16,
                                                    true);
             s.frames.clear();
         },
         nullptr, kBuiltBeside, false, true},
        // A power cut took the last frame's end while its count stayed.
        {"OpenCuttingATornFrame",
         [](Scene& s) {
             s.Cube(3);
             s.plate.reset();
             LONGLONG headStart = 0;
             LONGLONG dataStart = 0;
             int status = 0;
             ffghadll(FitsProbe(s.path).Handle(), &headStart, &dataStart, nullptr, &status);
             std::filesystem::resize_file(s.path,
                                          static_cast<std::uintmax_t>(dataStart) + 2 * kN * 2 + kN);
             s.frames.pop_back();
         },
         [](Scene& s) {
             s.plate = std::make_unique<CStarPlate>(s.path.c_str(), CStarPlate::READWRITEMODE);
         }},
        {"OpenDroppingAnUncountedTail",
         [](Scene& s) {
             s.Cube(2);
             s.plate.reset();
             std::ofstream out(s.path, std::ios::binary | std::ios::app);
             out << std::string(kN + 77, '\x5a');
         },
         [](Scene& s) {
             s.plate = std::make_unique<CStarPlate>(s.path.c_str(), CStarPlate::READWRITEMODE);
         }},
    };
    return operations;
}

// The error each call fails with: a full disk for what takes space, a lock that another
// holds, an I/O error for the rest.
int ErrorOf(Call call) {
    switch (call) {
    case Call::Pwrite:
    case Call::Fallocate:
        return ENOSPC;
    case Call::Flock:
        return EWOULDBLOCK;
    default:
        return EIO;
    }
}

const char* NameOf(Call call) {
    static const char* const names[] = {"fsync",  "fdatasync", "rename",   "flock",
                                        "pwrite", "ftruncate", "fallocate"};
    return names[static_cast<std::size_t>(call)];
}

constexpr Call kCalls[] = {Call::Fsync,  Call::Fdatasync, Call::Rename,   Call::Flock,
                           Call::Pwrite, Call::Ftruncate, Call::Fallocate};

// The bytes after the pixels, up to the end of their last record, are zeros, as readers check.
void ExpectZeroFill(const Scene& s) {
    FitsProbe probe(s.CubeName());
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    int status = 0;
    ffghadll(probe.Handle(), &headStart, &dataStart, &dataEnd, &status);
    ASSERT_EQ(status, 0);
    const auto axes = probe.Axes();
    const LONGLONG pixelsEnd = dataStart + axes[0] * axes[1] * std::max(axes[2], 1L) * 2;
    const std::string bytes = test::FileBytes(s.path);
    const auto end = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(dataEnd));
    for (auto at = static_cast<std::size_t>(pixelsEnd); at < end; ++at) {
        ASSERT_EQ(bytes[at], '\0') << "fill byte " << at - static_cast<std::size_t>(pixelsEnd);
    }
}

// The table of times as plain CFITSIO reads it holds one row per frame, each appended frame's.
void ExpectTimes(const Scene& s) {
    FitsProbe probe(s.path);
    int status = 0;
    long rows = 0;
    double mjdref = 0;
    ffmnhd(probe.Handle(), BINARY_TBL, const_cast<char*>("FRAMETIMES"), 0, &status);
    ffgnrw(probe.Handle(), &rows, &status);
    ffgkyd(probe.Handle(), "MJDREF", &mjdref, nullptr, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(static_cast<std::size_t>(rows), s.timeIds.size());
    std::vector<double> time(s.timeIds.size());
    std::vector<double> exposure(time.size());
    if (rows > 0) {
        ffgcvd(probe.Handle(), 1, 1, 1, rows, 0, time.data(), nullptr, &status);
        ffgcvd(probe.Handle(), 2, 1, 1, rows, 0, exposure.data(), nullptr, &status);
    }
    ASSERT_EQ(status, 0);
    for (std::size_t k = 0; k < time.size(); ++k) {
        EXPECT_NEAR(time[k] + (mjdref - 40587.0) * 86400.0, StartOf(s.timeIds[k]), 1e-6)
            << "row " << k;
        EXPECT_EQ(exposure[k], ExposureOf(s.timeIds[k])) << "row " << k;
    }
}

// The file as plain CFITSIO reads it holds what the scene acknowledged.
void ExpectAcknowledged(const Scene& s) {
    ExpectZeroFill(s);
    FitsProbe probe(s.CubeName());
    const auto axes = probe.Axes();
    if (s.cube) {
        // A created cube declares one frame before its first is written.
        const long declared = s.frames.empty() ? 1 : static_cast<long>(s.frames.size());
        ASSERT_EQ(axes[2], declared);
    } else {
        ASSERT_EQ(static_cast<std::size_t>(axes[0] * axes[1]), s.frames.size() * kN);
    }
    // A cube's frames, or a 2-D image's pixels a frame's worth at a time.
    for (std::size_t k = 0; k < s.frames.size(); ++k) {
        const long id = s.frames[k];
        if (id == kInDoubt) {
            continue;
        }
        const auto got = probe.Pixels<unsigned short>(static_cast<LONGLONG>(k * kN) + 1, kN);
        const auto want = id == 0 ? std::vector<unsigned short>(kN, 0) : Pixels(id);
        EXPECT_EQ(got, want) << "frame " << k;
    }
    for (const auto& [key, values] : s.keywords) {
        std::string text;
        ASSERT_TRUE(probe.Keyword(key, text)) << key << " is gone";
        EXPECT_EQ(values.count(std::stol(text)), 1U) << key << " holds " << text;
    }
    std::string sum;
    if (s.checksums || probe.Keyword("CHECKSUM", sum)) {
        int dataOk = 0;
        int hduOk = 0;
        int status = 0;
        ffvcks(probe.Handle(), &dataOk, &hduOk, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(dataOk, 1) << "DATASUM";
        EXPECT_EQ(hduOk, 1) << "CHECKSUM";
    }
    if (s.timeRoom > 0) {
        ExpectTimes(s);
    }
    EXPECT_FITS_VALID(s.path);
}

// Each operation on the direct path and on CFITSIO's own calls.
class SystemFault : public testing::TestWithParam<std::tuple<std::size_t, bool>> {
protected:
    void SetUp() override { detail::SetFastPaths(std::get<1>(GetParam())); }
    void TearDown() override {
        fault::Disarm();
        detail::SetFastPaths(true);
    }
    const Operation& Op() const { return Operations()[std::get<0>(GetParam())]; }

    // One run of the operation on a new file, with the n-th call of `call` failing (n = 0: none).
    void RunWith(Call call, long n) {
        TempDir dir;
        Scene s;
        s.path = dir.File("plate.fits");
        Op().prepare(s);
        // Every call hands its bytes to the system before it returns.
        const std::string before = test::FileBytes(s.path);
        const int error = ErrorOf(call);
        fault::Arm(call, n, error);
        std::string thrown;
        try {
            Op().run(s);
        } catch (const std::runtime_error& e) {
            thrown = e.what();
            if (Op().failed) {
                Op().failed(s);
            }
        }
        const bool bHit = fault::Made(call) >= n;
        fault::Disarm();
        if (!thrown.empty() && Op().bUndone) {
            EXPECT_TRUE(test::FileBytes(s.path) == before) << "the failed call changed the file";
        }
        if (n == 0) {
            EXPECT_EQ(thrown, "");
        } else {
            ASSERT_TRUE(bHit) << "the run made fewer calls than the clean one";
            if (Op().absorbed.count(call) == 0) {
                EXPECT_NE(thrown, "") << "the failed call went unnoticed";
            }
            if (Op().bSystemText && (call == Call::Fsync || call == Call::Fdatasync)) {
                EXPECT_NE(thrown.find(std::strerror(error)), std::string::npos) << thrown;
            }
        }
        // The object, or a new one where the call made none, goes on.
        if (!s.plate) {
            s.plate = std::make_unique<CStarPlate>(s.path.c_str(), CStarPlate::READWRITEMODE);
        }
        // A record that CFITSIO still holds from the failed call goes back with the next
        // write into it.
        if (s.cube && !s.frames.empty()) {
            const long id = s.nextId++;
            auto pixels = Pixels(id);
            s.plate->ReWrite3D(pixels.data(), static_cast<int>(s.frames.size()) - 1);
            s.frames.back() = id;
            ExpectZeroFill(s);
        }
        // Sums taken now, over the data unit as CFITSIO holds it, must be those of the file.
        s.plate->SetChecksums(true);
        s.checksums = true;
        if (s.cube) {
            s.Append();
        } else {
            long axes[3] = {0, 0, 0};
            s.plate->GetParameters(axes);
            std::vector<unsigned short> pixels(static_cast<std::size_t>(axes[0] * axes[1]), 0);
            EXPECT_EQ(pixels.size(), s.frames.size() * kN) << "the object's geometry";
            const auto head = Pixels(9);
            std::copy(head.begin(), head.end(), pixels.begin());
            s.plate->Write(pixels.data());
            s.frames.assign(pixels.size() / kN, 0);
            s.frames[0] = 9;
        }
        s.plate.reset();
        ExpectAcknowledged(s);
    }
};

TEST_P(SystemFault, EachCallFailingInTurnLeavesTheFileWholeAndTheObjectWriting) {
    std::map<Call, long> made;
    {
        TempDir dir;
        Scene s;
        s.path = dir.File("plate.fits");
        Op().prepare(s);
        fault::Count();
        Op().run(s);
        for (Call call : kCalls) {
            made[call] = fault::Made(call);
            RecordProperty(NameOf(call), std::to_string(made[call]));
        }
        fault::Disarm();
    }
    {
        SCOPED_TRACE("no fault");
        RunWith(Call::Fsync, 0);
    }
    for (Call call : kCalls) {
        for (long n = 1; n <= made[call]; ++n) {
            SCOPED_TRACE(std::string(NameOf(call)) + " " + std::to_string(n) + " of " +
                         std::to_string(made[call]));
            RunWith(call, n);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

// On the internal road an append's bytes go out in two writes of ours, the frame's and its
// count's record; CFITSIO is left nothing to write, so its stream never moves (a record left
// marked modified would go again through it before the next frame). The public road's bytes,
// and all on Windows, go through CFITSIO's stream. No flush to the disk without automatic
// syncs.
TEST(SystemCalls, AnAppendWritesItsFrameAndItsCountOnceEachAndFlushesNothing) {
    TempDir dir;
    Scene s;
    s.path = dir.File("plate.fits");
    s.Cube(3);
    fitsfile* pFits = s.plate->GetBaseFile();
    const LONGLONG streamAt = detail::StreamPosition(pFits);
    for (int round = 0; round < 3; ++round) {
        fault::Count();
        s.Append();
        fault::Disarm();
        EXPECT_EQ(fault::Made(Call::Fsync) + fault::Made(Call::Fdatasync), 0);
        if (test::OnPublicRoad() || !detail::os::kPositionedWrites) {
            EXPECT_EQ(fault::Made(Call::Pwrite), 0);
            continue;
        }
        EXPECT_EQ(fault::Made(Call::Pwrite), 2) << "round " << round;
        EXPECT_FALSE(detail::AnyModifiedRecord(pFits)) << "round " << round;
        EXPECT_EQ(detail::StreamPosition(pFits), streamAt) << "round " << round;
    }
}

// A header grown beside the file takes the name by a rename whose folder flush may fail without
// a throw (the change is made): the next automatic sync flushes the folder again, or a power
// cut could give the name back to the old file and lose the frames synced since.
TEST(SystemCalls, AnAutomaticSyncAfterARebuildFlushesTheFolderAgain) {
    TempDir dir;
    Scene s;
    s.path = dir.File("plate.fits");
    s.Cube(2);
    s.plate->SetAutoSync(1, 0);
    s.Append();
    for (int k = 0; FreeSlots(*s.plate) > 0; ++k) {
        s.Keyword("FILL" + std::to_string(k), k);
    }
    fault::Arm(Call::Fsync, 1, EIO);
    s.Keyword("EXPTIME", 30);
    ASSERT_EQ(fault::Made(Call::Rename), 1);
    fault::Count();
    s.Append();
    fault::Disarm();
    EXPECT_EQ(fault::Made(Call::Fsync), 1);
    s.plate.reset();
    ExpectAcknowledged(s);
}

INSTANTIATE_TEST_SUITE_P(Operations, SystemFault,
                         testing::Combine(testing::Range(std::size_t{0}, Operations().size()),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<std::size_t, bool>>& param) {
                             return std::string(Operations()[std::get<0>(param.param)].name) +
                                    (std::get<1>(param.param) ? "Direct" : "ThroughCfitsio");
                         });

} // namespace
} // namespace velum
