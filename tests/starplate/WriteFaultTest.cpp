// SPDX-License-Identifier: MIT
// Writes that fail part way: each case runs in a child process under a small file-size limit,
// with SIGXFSZ ignored so that the kernel refuses the write (EFBIG) instead of killing the
// process. CFITSIO buffers what it writes, so the failure may reach the writing call or only the
// close; ReOpen is the close that reports. Either way the loss must be reported, never hidden.
// Windows has neither fork nor a file-size limit: there only the runs without a limit are made.
#include "support/Errors.h"
#include "support/FitsProbe.h"
#include "support/TempDir.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

#if defined(_WIN32)
using rlim_t = unsigned long long;
#else
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace velum {
namespace {

using test::FitsProbe;
using test::TempDir;
using velum::test::Tagged;

/// What a case saw: the errors its calls reported, and broken expectations about the object
/// after them.
struct Seen {
    std::vector<std::string> errors;
    std::vector<std::string> broken;

    /// Runs one call; a failure is recorded, not propagated, so the later calls still run.
    void Step(const std::function<void()>& call) {
        try {
            call();
        } catch (const std::runtime_error& e) {
            errors.emplace_back(e.what());
        }
    }

    /// After a failure the object answers a query rightly or refuses it with a method-tagged
    /// error; CFITSIO may not be able to read back a header that it failed to write. After a
    /// failed close it holds no file.
    void ExpectUsable(CStarPlate& plate, long rows) {
        const bool open = plate.GetBaseFile() != nullptr;
        try {
            const long got = plate.GetRows();
            if (!open || got != rows) {
                broken.push_back("GetRows gives " + std::to_string(got));
            }
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            if (open ? text.rfind("( CStarPlate::", 0) != 0
                     : text != Tagged("GetParameters",
                                      "Invalid FITS handle, no file open ( GetParameters )")) {
                broken.push_back("GetRows fails with " + text);
            }
        }
    }
};

using Work = std::function<void(const std::string& path, Seen& seen)>;

struct ChildOutcome {
    bool exited = false;
    int code = -1;
    int signal = 0;
    Seen seen;
};

#if !defined(_WIN32)
/// Runs work in a child process whose files may not grow beyond limit bytes.
ChildOutcome UnderFileSizeLimit(rlim_t limit, const std::string& path, const Work& work) {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        close(fds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit rl{limit, limit};
        int code = setrlimit(RLIMIT_FSIZE, &rl) == 0 ? 0 : 2;
        Seen seen;
        try {
            work(path, seen);
        } catch (...) {
            code = 3;
        }
        std::string report;
        for (const auto& e : seen.errors) {
            report += "E" + e + "\n";
        }
        for (const auto& b : seen.broken) {
            report += "B" + b + "\n";
        }
        const char* p = report.data();
        std::size_t left = report.size();
        while (left > 0) {
            const ssize_t n = write(fds[1], p, left);
            if (n <= 0) {
                code = 4;
                break;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        close(fds[1]);
        // exit, not _exit: the leak check of a sanitized build runs in the child too.
        std::exit(code);
    }
    close(fds[1]);
    std::string report;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) {
        report.append(chunk, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);

    ChildOutcome outcome;
    outcome.exited = WIFEXITED(status);
    outcome.code = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    std::size_t start = 0;
    while (start < report.size()) {
        const std::size_t end = report.find('\n', start);
        const std::string line = report.substr(start + 1, end - start - 1);
        (report[start] == 'E' ? outcome.seen.errors : outcome.seen.broken).push_back(line);
        start = end + 1;
    }
    return outcome;
}
#endif

std::vector<unsigned short> Ramp16(std::size_t n) {
    std::vector<unsigned short> pixels(n);
    for (std::size_t k = 0; k < n; ++k) {
        pixels[k] = static_cast<unsigned short>(k * 7 + 1);
    }
    return pixels;
}

struct FaultCase {
    const char* label;
    rlim_t limit;
    std::vector<std::string> methods; // those that may report the failure
    Work work;
    std::function<void(const std::string& path)> verify; // the same work without a limit
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.label;
}

class WriteFault : public testing::TestWithParam<FaultCase> {
protected:
    TempDir m_dir;
    std::string Path() const { return m_dir.File("out.fits"); }
};

TEST_P(WriteFault, IsReportedByTheWriterOrTheClose) {
#if defined(_WIN32)
    GTEST_SKIP() << "needs fork and a file-size limit (setrlimit), which Windows lacks";
#else
    const FaultCase& c = GetParam();
    const ChildOutcome outcome = UnderFileSizeLimit(c.limit, Path(), c.work);
    ASSERT_TRUE(outcome.exited) << "child killed by signal " << outcome.signal;
    ASSERT_EQ(outcome.code, 0);
    EXPECT_THAT(outcome.seen.broken, testing::IsEmpty());
    ASSERT_THAT(outcome.seen.errors, testing::Not(testing::IsEmpty()))
        << "the lost data was reported nowhere";

    std::vector<std::string> allowed;
    for (const auto& method : c.methods) {
        for (int status : {WRITE_ERROR, READ_ERROR, END_OF_FILE}) {
            allowed.push_back(Tagged(method, FitsProbe::StatusText(status)));
        }
    }
    for (const auto& error : outcome.seen.errors) {
        EXPECT_THAT(allowed, testing::Contains(error));
    }
#endif
}

TEST_P(WriteFault, WithoutALimitTheSameWritesSucceed) {
    const FaultCase& c = GetParam();
    Seen seen;
    c.work(Path(), seen);
    EXPECT_THAT(seen.errors, testing::IsEmpty());
    EXPECT_THAT(seen.broken, testing::IsEmpty());
    c.verify(Path());
    EXPECT_FITS_VALID(Path());
}

// A whole image of rows x cols 16-bit pixels through one writer, then the close.
FaultCase ImageCase(const char* label, rlim_t limit, const char* method, int rows, int cols,
                    std::function<void(CStarPlate&, unsigned short*, Seen&)> write) {
    const auto n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    Work work = [=](const std::string& path, Seen& seen) {
        auto pixels = Ramp16(n);
        CStarPlate plate(path.c_str(), rows, cols, CStarPlate::BPP16);
        write(plate, pixels.data(), seen);
        seen.ExpectUsable(plate, rows);
        seen.Step([&] { plate.ReOpen(); });
        seen.ExpectUsable(plate, rows);
    };
    auto verify = [=](const std::string& path) {
        EXPECT_EQ(FitsProbe(path).Pixels<unsigned short>(1, static_cast<long>(n)), Ramp16(n));
    };
    return FaultCase{label, limit, {method, "ReOpen"}, work, verify};
}

constexpr int kFrames = 16;
constexpr int kKeywords = 60;

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFault,
    testing::Values(
        // Larger than CFITSIO's buffers: the writing call itself meets the limit.
        ImageCase("WholeImage", 64 * 1024, "Write", 512, 512,
                  [](CStarPlate& p, unsigned short* px, Seen& seen) {
                      seen.Step([&] { p.Write(px); });
                  }),
        // Small enough to stay in CFITSIO's buffers until the close.
        ImageCase("SmallImage", 4000, "Write", 64, 64,
                  [](CStarPlate& p, unsigned short* px, Seen& seen) {
                      seen.Step([&] { p.Write(px); });
                  }),
        ImageCase("NothingFits", 0, "Write", 8, 8,
                  [](CStarPlate& p, unsigned short* px, Seen& seen) {
                      seen.Step([&] { p.Write(px); });
                  }),
        ImageCase("RowByRow", 64 * 1024, "Write", 256, 256,
                  // A failed row does not stop the rows after it, as in a camera loop.
                  [](CStarPlate& p, unsigned short* px, Seen& seen) {
                      for (int r = 0; r < 256; ++r) {
                          seen.Step([&] { p.Write(px + r * 256, 512, -1); });
                      }
                  }),
        ImageCase("SubImage", 64 * 1024, "WriteSubImage", 512, 512,
                  [](CStarPlate& p, unsigned short* px, Seen& seen) {
                      seen.Step([&] { p.WriteSubImage(0, 0, 511, 511, px); });
                  }),
        FaultCase{"TestRamp",
                  64 * 1024,
                  {"GenerateTestData", "ReOpen"},
                  [](const std::string& path, Seen& seen) {
                      CStarPlate plate(path.c_str(), 512, 512, CStarPlate::BPP32);
                      seen.Step([&] { plate.GenerateTestData(); });
                      seen.ExpectUsable(plate, 512);
                      seen.Step([&] { plate.ReOpen(); });
                      seen.ExpectUsable(plate, 512);
                  },
                  [](const std::string& path) {
                      const auto pixels = FitsProbe(path).Pixels<unsigned int>(1, 512 * 512);
                      EXPECT_EQ(pixels[1000], 1000U);
                      EXPECT_EQ(pixels.back(), 512U * 512U - 1);
                  }},
        // The cube outgrows the limit after a few frames.
        FaultCase{"Frames",
                  256 * 1024,
                  {"Write3D", "ReOpen"},
                  [](const std::string& path, Seen& seen) {
                      auto frame = Ramp16(128 * 128);
                      CStarPlate plate(path.c_str(), 128, 128, CStarPlate::BPP16, true);
                      for (int f = 0; f < kFrames; ++f) {
                          seen.Step([&] { plate.Write3D(frame.data()); });
                          seen.ExpectUsable(plate, 128);
                      }
                      seen.Step([&] { plate.ReOpen(); });
                      seen.ExpectUsable(plate, 128);
                  },
                  [](const std::string& path) {
                      FitsProbe probe(path);
                      EXPECT_EQ(probe.Axes()[2], kFrames);
                      EXPECT_EQ(
                          probe.Pixels<unsigned short>((kFrames - 1) * 128 * 128 + 1, 128 * 128),
                          Ramp16(128 * 128));
                  }},
        // The header outgrows its first block.
        FaultCase{"Keywords",
                  2880,
                  {"WriteKeyword", "ReOpen"},
                  [](const std::string& path, Seen& seen) {
                      CStarPlate plate(path.c_str(), 4, 4, CStarPlate::BPP16);
                      for (int k = 0; k < kKeywords; ++k) {
                          const std::string key = "KEY" + std::to_string(k);
                          int value = k;
                          seen.Step([&] {
                              plate.WriteKeyword(key.c_str(), &value, CStarPlate::FITS_INTEGER_KEY,
                                                 "numbered");
                          });
                      }
                      seen.ExpectUsable(plate, 4);
                      seen.Step([&] { plate.ReOpen(); });
                      seen.ExpectUsable(plate, 4);
                  },
                  [](const std::string& path) {
                      EXPECT_EQ(FitsProbe(path).KeywordLong("KEY" + std::to_string(kKeywords - 1)),
                                kKeywords - 1);
                  }}),
    [](const testing::TestParamInfo<FaultCase>& param) { return param.param.label; });

} // namespace
} // namespace velum
