// SPDX-License-Identifier: MIT
// Byte layouts of the harness inputs, shared by the harnesses and the seed writer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace velum::fuzz {

/// Reads little-endian values from the front of the input; past its end every value is 0.
class Reader {
public:
    Reader(const std::uint8_t* pData, std::size_t size) : m_pData(pData), m_size(size) {}

    template <typename T> T Take() {
        T value{};
        const std::size_t n = m_pos < m_size ? std::min(sizeof(T), m_size - m_pos) : 0;
        std::memcpy(&value, m_pData + m_pos, n);
        m_pos += n;
        return value;
    }
    /// Up to maxLen bytes, ended early by a NUL; the NUL is consumed.
    std::string TakeString(std::size_t maxLen) {
        std::string s;
        while (m_pos < m_size && s.size() < maxLen) {
            const char c = static_cast<char>(m_pData[m_pos++]);
            if (c == '\0') {
                break;
            }
            s.push_back(c);
        }
        return s;
    }
    std::size_t Remaining() const { return m_size - m_pos; }
    const std::uint8_t* Here() const { return m_pData + m_pos; }

private:
    const std::uint8_t* m_pData;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

template <typename T> void Put(std::vector<std::uint8_t>& out, T value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

/// FITS input: the file's bytes, then this trailer (the last kTrailerBytes of the input),
/// so a seed is a valid file with the read arguments appended.
struct FitsTrailer {
    std::int16_t llrow, llcol, urrow, urcol, frame;
};
constexpr std::size_t kTrailerBytes = 10;

/// Reordering: this head, then the pixels (unsigned 16-bit, little-endian).
struct ReorderHead {
    std::int32_t rows, cols;
    std::int8_t algorithm;
    std::int32_t arg;
    std::uint8_t flags;
};
constexpr std::uint8_t kPixelsFromInput = 1; // else a pattern of distinct values
constexpr std::uint8_t kNullData = 2;
constexpr std::uint8_t kRunOnCopy = 4;

/// Header writes: a geometry byte, then records of
/// {uint8 key type, uint8 flags, key\0, comment\0, value} until the input ends; the value is
/// a string\0 for the text types and 4 or 8 raw bytes for int, logical, double and long long.
/// The type byte is the key type + 1 modulo 9, a miss at either end among them (-1 and one
/// past the last); bytes 243 to 251 are the 64-bit integer type, which came later, so that
/// the inputs kept in fuzz/regressions take the paths they were found on.
constexpr int kLongLongKey = 7;
constexpr int KeyType(std::uint8_t byte) {
    if (byte >= 243 && byte <= 251) {
        return kLongLongKey;
    }
    const int type = byte % 9 - 1;
    return type == kLongLongKey ? kLongLongKey + 1 : type;
}
constexpr std::uint8_t kNullKey = 1;
constexpr std::uint8_t kNullComment = 2;
constexpr std::uint8_t kNullValue = 4;
constexpr std::uint8_t kUseUpdate = 8;

/// Rice decoding: this head, then the compressed tile. The pixel size is 1, 2 or 4 bytes for
/// bytesPerPixel modulo 3 of 0, 1 or 2.
struct RiceHead {
    std::uint8_t bytesPerPixel;
    std::int16_t block;
    std::uint16_t pixels;
};

/// A scratch file for the harness, in memory-backed storage where there is some.
inline std::string ScratchFile(const char* pszStem) {
    // Removed with its files when the fuzzer exits normally.
    struct Dir {
        std::string path;
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static Dir scratch;
    std::string& dir = scratch.path;
    if (dir.empty()) {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp");
        if (std::FILE* probe = std::fopen("/dev/shm/.velum-fuzz-probe", "w")) {
            std::fclose(probe);
            std::remove("/dev/shm/.velum-fuzz-probe");
            tmpl = "/dev/shm";
        }
        tmpl += "/velum-fuzz-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir = tmpl;
    }
    return dir + "/" + pszStem;
}

/// Stops the run so that libFuzzer records the input as a crash.
[[noreturn]] inline void Fail(const std::string& why) {
    std::fprintf(stderr, "velum fuzz check failed: %s\n", why.c_str());
    std::abort();
}

} // namespace velum::fuzz
