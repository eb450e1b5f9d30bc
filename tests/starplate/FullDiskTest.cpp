// SPDX-License-Identifier: MIT
// Calls that meet a full disk throw and leave the file, byte for byte, and the object as they
// were; once there is room again the same call succeeds. They run where VELUM_FULL_DISK names
// a folder on a small file system of the test's own (scripts/test-windows mounts a tmpfs and
// passes it through wine's drive Z:), and are skipped elsewhere.
#include "support/FitsProbe.h"
#include "support/Pattern.h"
#include "support/TempDir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace velum {
namespace {

using test::FitsProbe;
using test::PatternFrame;

std::vector<char> Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Strays(const std::filesystem::path& folder) {
    std::vector<std::string> strays;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(".velum-", 0) == 0) {
            strays.push_back(entry.path().filename().string());
        }
    }
    return strays;
}

// A folder of the test's own on the small file system, and a filler that takes its room.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& sRoot) {
        std::random_device random;
        m_folder = std::filesystem::path(sRoot) / ("velum-full-" + std::to_string(random()));
        std::filesystem::create_directory(m_folder);
        m_filler = (m_folder / "filler").string();
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }
    std::string File(const std::string& name) const { return (m_folder / name).string(); }
    const std::filesystem::path& Folder() const { return m_folder; }

    // The filler grows until the disk is full; a file of lFree bytes written before it then
    // goes, and its room is what the disk has left.
    void Fill(long long lFree) {
        const std::string gap = (m_folder / "gap").string();
        constexpr long long kChunk = 1 << 16;
        const std::vector<char> chunk(kChunk, 'x');
        if (lFree > 0) {
            std::ofstream out(gap, std::ios::binary);
            for (long long n = lFree; n > 0; n -= kChunk) {
                out.write(chunk.data(), static_cast<std::streamsize>(std::min(n, kChunk)));
            }
            ASSERT_TRUE(out.good()) << "the disk is too small for the test";
        }
        FILE* pFile = std::fopen(m_filler.c_str(), "wb");
        ASSERT_NE(pFile, nullptr);
        for (std::size_t n = chunk.size(); n > 0; n /= 2) {
            while (std::fwrite(chunk.data(), 1, n, pFile) == n && std::fflush(pFile) == 0) {
            }
            std::clearerr(pFile);
        }
        std::fclose(pFile);
        std::filesystem::remove(gap);
    }
    void Empty() { std::filesystem::remove(m_filler); }

private:
    std::filesystem::path m_folder;
    std::string m_filler;
};

std::unique_ptr<CStarPlate> Image(const std::string& path, int side) {
    {
        CStarPlate plate(path.c_str(), side, side, CStarPlate::BPP16);
        auto pixels = PatternFrame(0, static_cast<std::size_t>(side) * side);
        plate.Write(pixels.data());
    }
    return std::make_unique<CStarPlate>(path.c_str(), CStarPlate::READWRITEMODE);
}

std::unique_ptr<CStarPlate> Cube(const std::string& path, int side, long frames) {
    {
        CStarPlate plate(path.c_str(), side, side, CStarPlate::BPP16, true);
        for (long k = 0; k < frames; ++k) {
            auto frame = PatternFrame(k, static_cast<std::size_t>(side) * side);
            plate.Write3D(frame.data());
        }
    }
    return std::make_unique<CStarPlate>(path.c_str(), CStarPlate::READWRITEMODE);
}

// A cube with frame times, with room for lRoom of them.
std::unique_ptr<CStarPlate> TimedCube(const std::string& path, int side, long frames, int dRoom) {
    {
        CStarPlate plate(path.c_str(), side, side, CStarPlate::BPP16, true, dRoom);
        for (long k = 0; k < frames; ++k) {
            auto frame = PatternFrame(k, static_cast<std::size_t>(side) * side);
            plate.Write3D(frame.data(), 1.8e9 + static_cast<double>(k), 1.0);
        }
    }
    return std::make_unique<CStarPlate>(path.c_str(), CStarPlate::READWRITEMODE);
}

// The header keyword that the header's growth fails on when the disk is full.
void LongKey(CStarPlate& plate, int k) {
    const std::string key = "LONG" + std::to_string(k);
    std::string value(100, 'v');
    plate.WriteKeyword(key.c_str(), value.data(), CStarPlate::FITS_STRING_KEY, "a long key");
}

struct FullDiskCase {
    const char* pszName;
    // Makes the file and opens it for writing.
    std::function<std::unique_ptr<CStarPlate>(const std::string& path)> open;
    // What the disk has left.
    long long lFree;
    // The call that meets the full disk (a creation has no object); none for the header's
    // growth, whose keywords go in one by one until one does not fit.
    std::function<void(CStarPlate* pPlate, const std::string& path)> act;
    // The cube keeps frame times: it is the file's third HDU, and each frame has its time.
    bool bTimes = false;
};

TEST(FullDisk, FailingCallsLeaveTheFileAndTheObjectAsTheyWere) {
    const char* pszRoot = std::getenv("VELUM_FULL_DISK");
    if (pszRoot == nullptr || *pszRoot == '\0') {
        GTEST_SKIP() << "VELUM_FULL_DISK names no small file system to fill";
    }
    const std::vector<FullDiskCase> cases = {
        {"Resize to a larger image", [](const std::string& p) { return Image(p, 300); }, 16384,
         [](CStarPlate* pPlate, const std::string&) { pPlate->Resize(500, 500); }},
        // Room for part of the larger image.
        {"Resize to a larger image, some room", [](const std::string& p) { return Image(p, 300); },
         196608, [](CStarPlate* pPlate, const std::string&) { pPlate->Resize(500, 500); }},
        {"Resize to a smaller image", [](const std::string& p) { return Image(p, 300); }, 16384,
         [](CStarPlate* pPlate, const std::string&) { pPlate->Resize(200, 200); }},
        {"header growth", [](const std::string& p) { return Cube(p, 128, 6); }, 16384, nullptr},
        {"ReserveKeywords", [](const std::string& p) { return Cube(p, 128, 6); }, 16384,
         [](CStarPlate* pPlate, const std::string&) { pPlate->ReserveKeywords(500); }},
        {"Write3D", [](const std::string& p) { return Cube(p, 256, 3); }, 65536,
         [](CStarPlate* pPlate, const std::string&) {
             auto frame = PatternFrame(3, 256 * 256);
             pPlate->Write3D(frame.data());
         }},
        {"Write3D, no room", [](const std::string& p) { return Cube(p, 256, 3); }, 0,
         [](CStarPlate* pPlate, const std::string&) {
             auto frame = PatternFrame(3, 256 * 256);
             pPlate->Write3D(frame.data());
         }},
        {"Write3D with its time", [](const std::string& p) { return TimedCube(p, 256, 3, 8); },
         65536,
         [](CStarPlate* pPlate, const std::string&) {
             auto frame = PatternFrame(3, 256 * 256);
             pPlate->Write3D(frame.data(), 1.8e9 + 3, 1.0);
         },
         true},
        // The room for times is used up: the file's rebuild meets the full disk.
        {"Write3D with its time, the room rebuilt",
         [](const std::string& p) { return TimedCube(p, 256, 3, 3); }, 65536,
         [](CStarPlate* pPlate, const std::string&) {
             auto frame = PatternFrame(3, 256 * 256);
             pPlate->Write3D(frame.data(), 1.8e9 + 3, 1.0);
         },
         true},
        {"creation over an old file", [](const std::string& p) { return Cube(p, 64, 2); }, 0,
         [](CStarPlate*, const std::string& p) {
             CStarPlate created(p.c_str(), 64, 64, CStarPlate::BPP16);
         }},
    };
    test::TempDir checked;
    for (const FullDiskCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        SmallDisk disk(pszRoot);
        const std::string path = disk.File("night.fits");
        auto plate = c.open(path);
        const bool bCreation = std::string(c.pszName).rfind("creation", 0) == 0;
        if (bCreation) {
            plate.reset();
        }
        long axes[CStarPlate::NAXES_SIZE] = {0, 0, 0};
        if (plate) {
            plate->GetParameters(axes, nullptr, nullptr);
        }
        disk.Fill(c.lFree);
        std::vector<char> before = Bytes(path);
        int headerKeys = 0;
        bool bThrew = false;
        try {
            if (!c.act) {
                for (; headerKeys < 400; ++headerKeys) {
                    // Each key that fits moves the state that the failing one must leave.
                    before = Bytes(path);
                    LongKey(*plate, headerKeys);
                }
            } else {
                c.act(plate.get(), path);
            }
        } catch (const std::runtime_error& e) {
            bThrew = true;
            EXPECT_NE(std::string(e.what()).find("error writing to FITS file"), std::string::npos)
                << e.what();
        }
        ASSERT_TRUE(bThrew) << "the disk was not full enough";
        EXPECT_TRUE(Strays(disk.Folder()).empty());
        EXPECT_TRUE(Bytes(path) == before) << "the file changed: " << Bytes(path).size()
                                           << " bytes, " << before.size() << " before";
        if (plate) {
            long after[CStarPlate::NAXES_SIZE] = {0, 0, 0};
            plate->GetParameters(after, nullptr, nullptr);
            EXPECT_EQ(after[0], axes[0]);
            EXPECT_EQ(after[1], axes[1]);
            EXPECT_EQ(after[2], axes[2]);
        }
        // With room again, the same call succeeds on the same object.
        disk.Empty();
        if (!c.act) {
            LongKey(*plate, headerKeys);
        } else {
            c.act(plate.get(), path);
        }
        plate.reset();
        // Checked from a folder of the usual kind: the copy for the Windows stage's later
        // fitsverify cannot replace one made from another file system.
        const std::string kept = checked.File("night.fits");
        std::filesystem::copy_file(path, kept, std::filesystem::copy_options::overwrite_existing);
        EXPECT_FITS_VALID(kept);
        FitsProbe probe(c.bTimes ? path + "[2]" : path);
        EXPECT_GT(probe.Axes()[0], 0);
        if (c.bTimes) {
            const CStarPlate reopened(path.c_str(), CStarPlate::READMODE);
            const auto times = reopened.GetFrameTimes();
            ASSERT_EQ(static_cast<long>(times.size()), probe.Axes()[2]);
            for (std::size_t k = 0; k < times.size(); ++k) {
                EXPECT_EQ(times[k].dStart, 1.8e9 + static_cast<double>(k));
            }
        }
    }
}

} // namespace
} // namespace velum
