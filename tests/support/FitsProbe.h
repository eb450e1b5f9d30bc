// SPDX-License-Identifier: MIT
// An independent reader and writer of FITS files: plain CFITSIO calls, never CStarPlate.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fitsio.h>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#else
#include <sys/wait.h>
#endif

namespace velum::test {

/// A read-only CFITSIO handle on a file, closed on destruction.
class FitsProbe {
public:
    explicit FitsProbe(const std::string& path, int mode = READONLY) {
        int status = 0;
        if (ffopen(&m_pFits, path.c_str(), mode, &status) != 0) {
            throw std::runtime_error("probe cannot open " + path + ": " + StatusText(status));
        }
    }
    FitsProbe(const FitsProbe&) = delete;
    FitsProbe& operator=(const FitsProbe&) = delete;
    ~FitsProbe() {
        int status = 0;
        ffclos(m_pFits, &status);
    }

    fitsfile* Handle() const { return m_pFits; }

    int Bitpix() const {
        Geometry();
        return m_bitpix;
    }
    int Naxis() const {
        Geometry();
        return m_naxis;
    }
    /// NAXIS1, NAXIS2, NAXIS3 (0 beyond NAXIS).
    std::array<long, 3> Axes() const {
        Geometry();
        return m_axes;
    }

    /// The header records of the primary HDU, END excluded.
    std::vector<std::string> Records() const {
        int count = 0;
        int status = 0;
        Check(ffghsp(m_pFits, &count, nullptr, &status));
        std::vector<std::string> records;
        for (int i = 1; i <= count; ++i) {
            char card[FLEN_CARD] = {0};
            Check(ffgrec(m_pFits, i, card, &status));
            records.emplace_back(card);
        }
        return records;
    }

    /// True when the keyword exists; its value as text (string quotes removed) in value.
    bool Keyword(const std::string& key, std::string& value) const {
        char szValue[FLEN_VALUE] = {0};
        int status = 0;
        if (ffgkys(m_pFits, key.c_str(), szValue, nullptr, &status) == 0) {
            value = szValue;
            return true;
        }
        if (status == KEY_NO_EXIST) {
            return false;
        }
        status = 0;
        char szRaw[FLEN_VALUE] = {0};
        Check(ffgkey(m_pFits, key.c_str(), szRaw, nullptr, &status));
        value = szRaw;
        return true;
    }

    long KeywordLong(const std::string& key) const {
        long value = 0;
        int status = 0;
        Check(ffgkyj(m_pFits, key.c_str(), &value, nullptr, &status));
        return value;
    }

    double KeywordDouble(const std::string& key) const {
        double value = 0;
        int status = 0;
        Check(ffgkyd(m_pFits, key.c_str(), &value, nullptr, &status));
        return value;
    }

    /// count pixels from the 1-based position first, converted to T by CFITSIO.
    template <typename T> std::vector<T> Pixels(LONGLONG first, LONGLONG count) const {
        std::vector<T> out(static_cast<std::size_t>(count));
        int status = 0;
        Check(ffgpv(m_pFits, DataType<T>(), first, count, nullptr, out.data(), nullptr, &status));
        return out;
    }

    template <typename T> static constexpr int DataType() {
        if constexpr (sizeof(T) == 1) {
            return TBYTE;
        } else if constexpr (sizeof(T) == 2) {
            return TUSHORT;
        } else {
            return TUINT;
        }
    }

    static std::string StatusText(int status) {
        char text[FLEN_STATUS] = {0};
        ffgerr(status, text);
        return text;
    }

private:
    void Geometry() const {
        int status = 0;
        m_axes = {0, 0, 0};
        Check(ffgipr(m_pFits, 3, &m_bitpix, &m_naxis, m_axes.data(), &status));
    }
    // CFITSIO returns the status it leaves, which is what is checked: the argument order of a
    // call that also passed the status variable would be unspecified.
    static void Check(int status) {
        if (status != 0) {
            throw std::runtime_error("probe: " + StatusText(status));
        }
    }

    fitsfile* m_pFits = nullptr;
    mutable int m_bitpix = 0;
    mutable int m_naxis = 0;
    mutable std::array<long, 3> m_axes{};
};

/// Makes a file of any BITPIX with plain CFITSIO (a file "from elsewhere").
inline void WriteRawImage(const std::string& path, int bitpix, std::vector<long> axes,
                          const void* pixels = nullptr, int datatype = TDOUBLE) {
    fitsfile* pFits = nullptr;
    int status = 0;
    ffinit(&pFits, ("!" + path).c_str(), &status);
    ffcrim(pFits, bitpix, static_cast<int>(axes.size()), axes.data(), &status);
    if (pixels != nullptr) {
        long n = 1;
        for (long a : axes) {
            n *= a;
        }
        ffppr(pFits, datatype, 1, n, const_cast<void*>(pixels), &status);
    }
    ffclos(pFits, &status);
    if (status != 0) {
        throw std::runtime_error("WriteRawImage: " + FitsProbe::StatusText(status));
    }
}

/// The bytes of a file as they are on disk; empty when it cannot be read.
inline std::string FileBytes(const std::string& path) {
    std::string bytes;
    if (FILE* pFile = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        std::size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, pFile)) > 0) {
            bytes.append(chunk, got);
        }
        std::fclose(pFile);
    }
    return bytes;
}

/// The result of fitsverify on a file; available is false when it is not installed.
struct VerifyResult {
    bool available = false;
    bool ok = false;
    std::string output;
};

#if defined(_WIN32)
/// fitsverify runs on the build machine, not under the emulator: the file is copied into the
/// folder that VELUM_FITSVERIFY_LATER names, under the test's name, for the test script to
/// check after the run. Without that folder nothing is checked.
inline VerifyResult FitsVerify(const std::string& path) {
    VerifyResult result;
    const char* pszLater = std::getenv("VELUM_FITSVERIFY_LATER");
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    if (pszLater == nullptr || *pszLater == '\0' || info == nullptr) {
        return result;
    }
    static std::atomic<int> copies{0};
    std::string name = std::string(info->test_suite_name()) + "." + info->name() + "." +
                       std::to_string(++copies) + ".fits";
    for (char& c : name) {
        if (c == '/' || c == '\\') {
            c = '_';
        }
    }
    std::error_code error;
    std::filesystem::copy_file(path, std::filesystem::path(pszLater) / name,
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        result.available = true;
        result.output = "cannot keep " + path + " for fitsverify: " + error.message();
    }
    return result;
}
#else
inline VerifyResult FitsVerify(const std::string& path) {
    VerifyResult result;
    if (std::system("command -v fitsverify >/dev/null 2>&1") != 0) {
        return result;
    }
    result.available = true;
    const std::string command = "fitsverify -q -e '" + path + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
        result.output += chunk;
    }
    const int rc = pclose(pipe);
    result.ok = WIFEXITED(rc) && WEXITSTATUS(rc) == 0 &&
                result.output.find("verification OK") != std::string::npos;
    return result;
}
#endif

} // namespace velum::test

/// Checks a file with fitsverify where it is installed.
#define EXPECT_FITS_VALID(path)                                                                    \
    do {                                                                                           \
        const auto velumVerify = ::velum::test::FitsVerify(path);                                  \
        if (velumVerify.available) {                                                               \
            EXPECT_TRUE(velumVerify.ok) << velumVerify.output;                                     \
        }                                                                                          \
    } while (0)
