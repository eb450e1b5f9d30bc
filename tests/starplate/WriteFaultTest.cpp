// SPDX-License-Identifier: MIT
// Writes that meet a full disk: each case runs in a child process under a small file-size
// limit, with SIGXFSZ ignored so that the kernel refuses the write (EFBIG). The child ends
// without closing anything, as a process that dies does, and the file is then read by plain
// CFITSIO: every call that returned has its data there, and every call whose data could not
// be stored threw. Each case runs on the direct path and on CFITSIO's own calls. Windows has
// neither fork nor a file-size limit: there only the runs without a limit are made.
#include "store/DirectPixels.h"
#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/Frames.h"
#include "support/Road.h"
#include "support/TempDir.h"

#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>
#include <velum/CStarPlate.h>

#if defined(_WIN32)
using rlim_t = unsigned long long;
#else
#include "support/Child.h"
#endif

namespace velum {
namespace {

using test::FitsProbe;
using test::Ramp16;
using test::TempDir;
using velum::test::Tagged;

/// The calls of a case in order, each returned ("") or failed with its text. The files are
/// held by the steps, so that the child can end with them still open.
struct Steps {
    std::vector<std::string> results;
    std::vector<std::unique_ptr<CStarPlate>> plates;

    bool Run(const std::function<void()>& call) {
        try {
            call();
            results.emplace_back();
            return true;
        } catch (const std::runtime_error& e) {
            results.emplace_back(e.what());
            return false;
        }
    }
    /// Creates a file as one step; null when the creation failed.
    CStarPlate* Create(const std::string& path, int rows, int cols, int bpp, bool b3D = false) {
        Run([&] {
            plates.push_back(std::make_unique<CStarPlate>(path.c_str(), rows, cols, bpp, b3D));
        });
        return results.back().empty() ? plates.back().get() : nullptr;
    }
    /// An image whose file grows with its writes, as one step; null when it failed. A created
    /// image takes its whole size at once, which a file-size limit refuses where a full disk
    /// would not (a hole): a copy of a created image's header holds the header alone. The
    /// source is made with the limit lifted for a moment.
    CStarPlate* Image(const std::string& path, int rows, int cols, int bpp) {
#if !defined(_WIN32)
        rlimit before{};
        getrlimit(RLIMIT_FSIZE, &before);
        RaiseLimit();
        auto source = std::make_unique<CStarPlate>((path + ".source").c_str(), rows, cols, bpp);
        setrlimit(RLIMIT_FSIZE, &before);
        Run([&] { plates.push_back(std::make_unique<CStarPlate>(*source, path.c_str())); });
        return results.back().empty() ? plates.back().get() : nullptr;
#else
        return Create(path, rows, cols, bpp);
#endif
    }
    /// The limit moves while the file is open, as when space comes back on a disk.
    static void RaiseLimit() {
#if !defined(_WIN32)
        test::LimitFileSize(RLIM_INFINITY);
#endif
    }
};

using Script = std::function<void(const std::string& path, Steps& steps)>;
/// Checks the file against the results of the calls that made it.
using Verify = std::function<void(const std::string& path, const std::vector<std::string>&)>;

struct FaultCase {
    const char* label;
    rlim_t limit;
    std::vector<std::string> methods; // those that may report the fault
    Script script;
    Verify verify;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.label;
}

class WriteFault : public testing::TestWithParam<std::tuple<FaultCase, bool>> {
protected:
    void SetUp() override { detail::SetFastPaths(Direct()); }
    void TearDown() override { detail::SetFastPaths(true); }
    static const FaultCase& Case() { return std::get<0>(GetParam()); }
    static bool Direct() { return std::get<1>(GetParam()); }
    TempDir m_dir;
    std::string Path() const { return m_dir.File("out.fits"); }
};

TEST_P(WriteFault, ReturnedCallsAreInTheFileTheOthersThrew) {
#if defined(_WIN32)
    GTEST_SKIP() << "needs fork and a file-size limit (setrlimit), which Windows lacks";
#else
    const FaultCase& c = Case();
    const test::ChildEnd end = test::RunChild([&](int fd) {
        if (!test::LimitFileSize(c.limit)) {
            return 2;
        }
        Steps steps;
        c.script(Path(), steps);
        std::string report;
        for (const auto& r : steps.results) {
            report += (r.empty() ? "+" : "-" + r) + "\n";
        }
        // No destructor runs: the files stay open as in a process that dies.
        return test::WriteAll(fd, report) ? 0 : 4;
    });
    ASSERT_TRUE(end.exited) << "child killed by signal " << end.signal;
    ASSERT_EQ(end.code, 0);

    std::vector<std::string> results;
    for (std::size_t start = 0; start < end.report.size();) {
        const std::size_t stop = end.report.find('\n', start);
        results.push_back(end.report.substr(start + 1, stop - start - 1));
        start = stop + 1;
    }
    std::vector<std::string> allowed;
    for (const auto& method : c.methods) {
        for (int status : {WRITE_ERROR, READ_ERROR, END_OF_FILE}) {
            allowed.push_back(Tagged(method, FitsProbe::StatusText(status)));
        }
    }
    int failed = 0;
    for (const auto& r : results) {
        if (!r.empty()) {
            ++failed;
            EXPECT_THAT(allowed, testing::Contains(r));
        }
    }
    EXPECT_GT(failed, 0) << "the limit stopped no call: the case tests nothing";
    c.verify(Path(), results);
#endif
}

TEST_P(WriteFault, WithoutALimitAllReturnAndTheCloseAddsNothing) {
    const FaultCase& c = Case();
    Steps steps;
    c.script(Path(), steps);
    EXPECT_THAT(steps.results, testing::Each(testing::IsEmpty()));
    c.verify(Path(), steps.results);
    const std::string before = test::FileBytes(Path());
    steps.plates.clear();
    EXPECT_TRUE(before == test::FileBytes(Path())) << "the close changed the file";
    EXPECT_FITS_VALID(Path());
}

constexpr int kFrameSide = 128;
constexpr int kFrames = 16;
constexpr int kKeywords = 140;

// A rows x cols 16-bit image created (step 0) and written in bands of rows (one step each);
// from band raiseAt on (when there is one) the limit is gone and every band must return.
FaultCase BandsCase(const char* label, rlim_t limit, const char* method, int rows, int cols,
                    int bandRows, bool subImage, int raiseAt = -1) {
    const auto n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    Script script = [=](const std::string& path, Steps& steps) {
        CStarPlate* plate = steps.Image(path, rows, cols, CStarPlate::BPP16);
        if (plate == nullptr) {
            return;
        }
        auto pixels = Ramp16(n);
        for (int r = 0; r < rows; r += bandRows) {
            if (r / bandRows == raiseAt) {
                Steps::RaiseLimit();
            }
            // A failed band does not stop the bands after it, as in a camera loop.
            unsigned short* band = pixels.data() + static_cast<std::size_t>(r) * cols;
            steps.Run([&] {
                if (subImage) {
                    plate->WriteSubImage(r, 0, r + bandRows - 1, cols - 1, band);
                } else if (bandRows == rows) {
                    plate->Write(band);
                } else {
                    plate->Write(band, static_cast<unsigned>(bandRows * cols * 2), -1);
                }
            });
        }
    };
    Verify verify = [=](const std::string& path, const std::vector<std::string>& results) {
        if (!results[0].empty()) {
            EXPECT_FALSE(std::filesystem::exists(path)) << "a failed creation left a file";
            return;
        }
        FitsProbe probe(path);
        EXPECT_EQ(probe.Axes()[0], cols);
        EXPECT_EQ(probe.Axes()[1], rows);
        const auto pixels = Ramp16(n);
        // A run that failed did not advance the position: the next run goes where it failed.
        long position = 1;
        for (std::size_t k = 1; k < results.size(); ++k) {
            const long bandPixels = static_cast<long>(bandRows) * cols;
            const long first = subImage ? static_cast<long>(k - 1) * bandPixels + 1 : position;
            if (raiseAt >= 0 && static_cast<int>(k) - 1 >= raiseAt) {
                EXPECT_EQ(results[k], "") << "band " << k - 1 << " after the space came back";
            }
            if (results[k].empty()) {
                const auto got = probe.Pixels<unsigned short>(first, bandPixels);
                EXPECT_TRUE(std::equal(got.begin(), got.end(),
                                       pixels.begin() + static_cast<long>(k - 1) * bandPixels))
                    << "band " << k - 1 << " returned but is not in the file";
                position += bandPixels;
            }
        }
    };
    return FaultCase{label, limit, {"CStarPlate", method}, script, verify};
}

// Frames appended to a cube; with bSpaceReturns the limit goes away after kFrames tries and
// four more frames follow.
FaultCase FramesCase(const char* label, bool bSpaceReturns, rlim_t limit = 256 * 1024) {
    constexpr std::size_t n = kFrameSide * kFrameSide;
    Script script = [=](const std::string& path, Steps& steps) {
        CStarPlate* plate = steps.Create(path, kFrameSide, kFrameSide, CStarPlate::BPP16, true);
        const int tries = kFrames + (bSpaceReturns ? 4 : 0);
        for (int f = 0; plate != nullptr && f < tries; ++f) {
            if (bSpaceReturns && f == kFrames) {
                Steps::RaiseLimit();
            }
            auto frame = Ramp16(n, static_cast<unsigned>(f));
            steps.Run([&] { plate->Write3D(frame.data()); });
        }
    };
    Verify verify = [=](const std::string& path, const std::vector<std::string>& results) {
        ASSERT_TRUE(results[0].empty());
        FitsProbe probe(path);
        long stored = 0;
        for (std::size_t k = 1; k < results.size(); ++k) {
            if (results[k].empty()) {
                EXPECT_EQ(probe.Pixels<unsigned short>(stored * static_cast<long>(n) + 1,
                                                       static_cast<long>(n)),
                          Ramp16(n, static_cast<unsigned>(k - 1)))
                    << "frame of call " << k - 1 << " at " << stored;
                ++stored;
            }
        }
        // A failed frame is not counted, and the next stored one follows the last.
        EXPECT_EQ(probe.Axes()[2], stored);
        EXPECT_FITS_VALID(path);
    };
    return FaultCase{label, limit, {"Write3D"}, script, verify};
}

// The same with frame times, whose room runs out on the way (a rebuild of the file may meet
// the limit too): every stored frame has its own time, and the times count the frames.
FaultCase TimedFramesCase(const char* label) {
    constexpr std::size_t n = kFrameSide * kFrameSide;
    Script script = [=](const std::string& path, Steps& steps) {
        CStarPlate* plate = nullptr;
        steps.Run([&] {
            steps.plates.push_back(std::make_unique<CStarPlate>(
                path.c_str(), kFrameSide, kFrameSide, CStarPlate::BPP16, true, 3));
            plate = steps.plates.back().get();
        });
        for (int f = 0; plate != nullptr && f < kFrames + 4; ++f) {
            if (f == kFrames) {
                Steps::RaiseLimit();
            }
            auto frame = Ramp16(n, static_cast<unsigned>(f));
            steps.Run([&] { plate->Write3D(frame.data(), 1.8e9 + f, 0.5 + f); });
        }
    };
    Verify verify = [=](const std::string& path, const std::vector<std::string>& results) {
        ASSERT_TRUE(results[0].empty());
        std::vector<CStarPlate::FrameTime> times;
        {
            CStarPlate plate(path.c_str(), CStarPlate::READMODE);
            times = plate.GetFrameTimes();
        }
        FitsProbe probe(path);
        int status = 0;
        long rows = -1;
        ffmnhd(probe.Handle(), BINARY_TBL, const_cast<char*>("FRAMETIMES"), 0, &status);
        ffgnrw(probe.Handle(), &rows, &status);
        ffmahd(probe.Handle(), 3, nullptr, &status);
        ASSERT_EQ(status, 0);
        long stored = 0;
        for (std::size_t k = 1; k < results.size(); ++k) {
            if (results[k].empty()) {
                EXPECT_EQ(probe.Pixels<unsigned short>(stored * static_cast<long>(n) + 1,
                                                       static_cast<long>(n)),
                          Ramp16(n, static_cast<unsigned>(k - 1)))
                    << "frame of call " << k - 1 << " at " << stored;
                ASSERT_GT(times.size(), static_cast<std::size_t>(stored));
                EXPECT_EQ(times[static_cast<std::size_t>(stored)].dStart,
                          1.8e9 + static_cast<double>(k - 1));
                ++stored;
            }
        }
        EXPECT_EQ(probe.Axes()[2], stored);
        EXPECT_EQ(rows, stored);
        EXPECT_EQ(static_cast<long>(times.size()), stored);
        EXPECT_FITS_VALID(path);
    };
    return FaultCase{label, 256 * 1024, {"Write3D"}, script, verify};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFault,
    testing::Combine(
        testing::Values(
            // Larger than CFITSIO's buffers: the pixels go straight to the file.
            BandsCase("WholeImage", 64 * 1024, "Write", 512, 512, 512, false),
            // Small enough for CFITSIO to keep the pixels in its buffers.
            BandsCase("SmallImage", 9000, "Write", 64, 64, 64, false),
            BandsCase("HeaderDoesNotFit", 4000, "Write", 8, 8, 8, false),
            BandsCase("RowByRow", 64 * 1024, "Write", 256, 256, 1, false),
            BandsCase("SubImages", 200 * 1024, "WriteSubImage", 512, 512, 64, true),
            // A failed call leaves CFITSIO nothing that the later ones trip over.
            BandsCase("RowByRowAfterSpaceReturns", 64 * 1024, "Write", 256, 256, 1, false, 200),
            BandsCase("SubImagesAfterSpaceReturns", 200 * 1024, "WriteSubImage", 512, 512, 64, true,
                      6),
            // Rows long enough that CFITSIO writes each straight through its stream: each row
            // after a failed one starts where that one was to end.
            BandsCase("WideRowsAfterSpaceReturns", 100 * 1024, "WriteSubImage", 16, 8192, 1, true,
                      10),
            TimedFramesCase("TimedFramesAfterSpaceReturns"),
            FaultCase{"TestRamp",
                      64 * 1024,
                      {"GenerateTestData"},
                      [](const std::string& path, Steps& steps) {
                          if (CStarPlate* plate = steps.Image(path, 512, 512, CStarPlate::BPP32)) {
                              steps.Run([&] { plate->GenerateTestData(); });
                          }
                      },
                      [](const std::string& path, const std::vector<std::string>& results) {
                          ASSERT_TRUE(results[0].empty());
                          if (results[1].empty()) {
                              const auto pixels =
                                  FitsProbe(path).Pixels<unsigned int>(1, 512 * 512);
                              EXPECT_EQ(pixels[1000], 1000U);
                              EXPECT_EQ(pixels.back(), 512U * 512U - 1);
                          }
                      }},
            FramesCase("Frames", false), FramesCase("FramesAfterSpaceReturns", true),
            // The limit past the seventh frame's pixels but inside its last record, whose fill
            // CFITSIO writes whole.
            FramesCase("FramesLimitedInsideTheLastRecord", true,
                       2880 + 7 * kFrameSide * kFrameSide * 2 + 500),
            // The same image again once the space is back: what the failed write left CFITSIO
            // believing (the file's size, the stream's position) must not fail the second.
            FaultCase{"WholeImageAgainAfterSpaceReturns",
                      64 * 1024,
                      {"Write"},
                      [](const std::string& path, Steps& steps) {
                          CStarPlate* plate = steps.Image(path, 512, 512, CStarPlate::BPP16);
                          if (plate == nullptr) {
                              return;
                          }
                          auto pixels = Ramp16(512 * 512);
                          steps.Run([&] { plate->Write(pixels.data()); });
                          Steps::RaiseLimit();
                          steps.Run([&] { plate->Write(pixels.data()); });
                      },
                      [](const std::string& path, const std::vector<std::string>& results) {
                          ASSERT_TRUE(results[0].empty());
                          ASSERT_EQ(results.size(), 3U);
                          EXPECT_EQ(results[2], "");
                          EXPECT_EQ(FitsProbe(path).Pixels<unsigned short>(1, 512 * 512),
                                    Ramp16(512 * 512));
                          EXPECT_FITS_VALID(path);
                      }},
            // The pixels are in; the keywords then outgrow the header's reserve and CFITSIO
            // must insert a block, which the limit refuses.
            FaultCase{"Keywords",
                      14400,
                      {"WriteKeyword"},
                      [](const std::string& path, Steps& steps) {
                          CStarPlate* plate = steps.Create(path, 4, 4, CStarPlate::BPP16);
                          auto pixels = Ramp16(16);
                          steps.Run([&] { plate->Write(pixels.data()); });
                          for (int k = 0; k < kKeywords; ++k) {
                              const std::string key = "KEY" + std::to_string(k);
                              int value = k;
                              steps.Run([&] {
                                  plate->WriteKeyword(key.c_str(), &value,
                                                      CStarPlate::FITS_INTEGER_KEY, "numbered");
                              });
                          }
                      },
                      [](const std::string& path, const std::vector<std::string>& results) {
                          ASSERT_TRUE(results[0].empty());
                          ASSERT_TRUE(results[1].empty());
                          FitsProbe probe(path);
                          EXPECT_EQ(probe.Pixels<unsigned short>(1, 16), Ramp16(16));
                          for (int k = 0; k < kKeywords; ++k) {
                              if (results[static_cast<std::size_t>(k) + 2].empty()) {
                                  EXPECT_EQ(probe.KeywordLong("KEY" + std::to_string(k)), k);
                              }
                          }
                      }}),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<FaultCase, bool>>& param) {
        return std::string(std::get<0>(param.param).label) +
               (std::get<1>(param.param) ? "Direct" : "Cfitsio");
    });

} // namespace
} // namespace velum
