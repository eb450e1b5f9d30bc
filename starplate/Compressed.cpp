// SPDX-License-Identifier: MIT
#include "Compressed.h"

#if defined(VELUM_HAVE_ZLIB)
#include <zlib.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace velum::detail {

#if defined(VELUM_HAVE_ZLIB)

namespace {

// Walks a gzip stream forward, one HDU per turn: reads the header block by block, works out the
// data size from its records and skips that many bytes to reach the next header. The read position
// in the stream is the state the steps share, so each helper must consume exactly what its caller
// counts on. Decompressed bytes land in two fixed buffers, so memory stays the same however much
// the stream expands.
constexpr long long BLOCK = 2880;
// Fill that some writers leave after the last HDU.
constexpr long long TRAILING_BLOCKS = 10;

// The integer value of a header record, or def when the record holds none.
long long RecordValue(const char* pRecord, long long def) {
    if (std::strncmp(pRecord + 8, "= ", 2) != 0) {
        return def;
    }
    // A record has no terminator, so its last 70 bytes are copied in front of zeros, which keeps
    // strtoll from running into the next record.
    char szValue[72] = {0};
    std::memcpy(szValue, pRecord + 10, 70);
    char* pEnd = nullptr;
    const long long value = std::strtoll(szValue, &pEnd, 10);
    return pEnd == szValue ? def : value;
}

// The rest of the 8-character name field must be blank, so NAXIS does not match a NAXIS1 record.
bool HasName(const char* pRecord, const char* pszName) {
    const std::size_t n = std::strlen(pszName);
    if (std::strncmp(pRecord, pszName, n) != 0) {
        return false;
    }
    for (std::size_t i = n; i < 8; ++i) {
        if (pRecord[i] != ' ') {
            return false;
        }
    }
    return true;
}

// Owns the handle, which is null when the open failed; a copy would close it twice.
class GzFile {
public:
    explicit GzFile(const std::string& sFile) : m_file(gzopen(sFile.c_str(), "rb")) {}
    GzFile(const GzFile&) = delete;
    GzFile& operator=(const GzFile&) = delete;
    ~GzFile() {
        if (m_file != nullptr) {
            gzclose(m_file);
        }
    }
    gzFile Get() const { return m_file; }

private:
    gzFile m_file;
};

// Reads a whole block; false at the stream's end or a fault.
bool ReadBlock(gzFile file, char* pBlock) {
    return gzread(file, pBlock, static_cast<unsigned int>(BLOCK)) == static_cast<int>(BLOCK);
}

// Skips n decompressed bytes; false when the stream ends or fails first.
bool Skip(gzFile file, long long n, std::vector<char>& scratch) {
    // A count of 0, an HDU without data, reads nothing and succeeds.
    while (n > 0) {
        const auto want =
            static_cast<unsigned int>(std::min(n, static_cast<long long>(scratch.size())));
        const int got = gzread(file, scratch.data(), want);
        if (got <= 0) {
            return false;
        }
        n -= got;
    }
    return true;
}

} // namespace

bool DecompressesBeyondItsHeaders(const std::string& sFile) {
    GzFile gz(sFile);
    if (gz.Get() == nullptr || gzdirect(gz.Get()) != 0) {
        return false;
    }
    gzFile file = gz.Get();
    std::vector<char> block(static_cast<std::size_t>(BLOCK));
    std::vector<char> scratch(1 << 16);
    for (int hdu = 0;; ++hdu) {
        if (!ReadBlock(file, block.data())) {
            // A clean end after the last HDU; a fault or a cut stream is no file.
            int error = Z_OK;
            // A cut stream can also reach the end of its input; the error code tells it from a
            // sound end.
            gzerror(file, &error);
            return hdu == 0 || !gzeof(file) || error != Z_OK;
        }
        const char* pszFirst = hdu == 0 ? "SIMPLE" : "XTENSION";
        if (!HasName(block.data(), pszFirst)) {
            if (hdu == 0) {
                return true;
            }
            // Fill after the last HDU, if it ends within a few blocks.
            return !Skip(file, (TRAILING_BLOCKS - 1) * BLOCK, scratch)
                       ? false
                       : gzread(file, scratch.data(), 1) > 0;
        }
        long long bitpix = 0;
        long long naxis = 0;
        long long pcount = 0;
        long long gcount = 1;
        long long pixels = 1;
        bool bEnd = false;
        for (long long blocks = 0; !bEnd; ++blocks) {
            // The name check above has already read the header's first block.
            if (blocks > 0 && !ReadBlock(file, block.data())) {
                return true;
            }
            for (long long r = 0; r < BLOCK / 80 && !bEnd; ++r) {
                const char* pRecord = block.data() + r * 80;
                if (HasName(pRecord, "END")) {
                    bEnd = true;
                } else if (HasName(pRecord, "BITPIX")) {
                    bitpix = RecordValue(pRecord, 0);
                } else if (HasName(pRecord, "NAXIS")) {
                    naxis = RecordValue(pRecord, 0);
                } else if (HasName(pRecord, "PCOUNT")) {
                    pcount = RecordValue(pRecord, 0);
                } else if (HasName(pRecord, "GCOUNT")) {
                    gcount = RecordValue(pRecord, 1);
                } else if (std::strncmp(pRecord, "NAXIS", 5) == 0 && pRecord[5] >= '1' &&
                           pRecord[5] <= '9') {
                    const long long length = RecordValue(pRecord, -1);
                    // A missing or negative length, or a product that overflows, cannot describe
                    // real data.
                    if (length < 0 || __builtin_mul_overflow(pixels, length, &pixels)) {
                        return true;
                    }
                }
            }
        }
        // Without axes the product is still its starting 1, which would count a pixel that is not
        // there.
        long long bytes = naxis == 0 ? 0 : pixels;
        // The size is (pixels + PCOUNT) x GCOUNT x bytes per value, rounded up to whole blocks:
        // 100 x 50 pixels at BITPIX -32 make 20000 bytes, so 20160 are skipped.
        if (pcount < 0 || gcount < 0 || __builtin_add_overflow(bytes, pcount, &bytes) ||
            __builtin_mul_overflow(bytes, gcount, &bytes) ||
            __builtin_mul_overflow(bytes, (bitpix < 0 ? -bitpix : bitpix) / 8, &bytes) ||
            !Skip(file, (bytes + BLOCK - 1) / BLOCK * BLOCK, scratch)) {
            return true;
        }
    }
}

#else

// Without zlib nothing can be checked here, so no file is ever reported.
bool DecompressesBeyondItsHeaders(const std::string& sFile) {
    (void)sFile;
    return false;
}

#endif

} // namespace velum::detail
