// SPDX-License-Identifier: MIT
// Fuzzes every read path of CStarPlate on a file made of the input's bytes.
#include "FuzzInput.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <velum/CStarPlate.h>

using velum::CStarPlate;
using namespace velum::fuzz;

namespace {

// Larger images are left to the bad-input tests: libFuzzer counts a large malloc as a crash.
constexpr __int128 kMaxPixels = 1 << 20;

// Volatile, so the compiler cannot drop the reads whose sum Touch stores here.
volatile unsigned long g_sink;

// The close is checked too, since buffered bytes may be written out only then. An empty input
// skips fwrite and leaves an empty file.
void WriteFile(const std::string& path, const std::uint8_t* pData, std::size_t size) {
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr || (size > 0 && std::fwrite(pData, 1, size, fp) != size) ||
        std::fclose(fp) != 0) {
        Fail("cannot write the scratch file " + path);
    }
}

// 14 is the length of "( CStarPlate::", so any method name may follow.
void ExpectTagged(const std::exception& e, const char* pszWhere) {
    if (std::strncmp(e.what(), "( CStarPlate::", 14) != 0) {
        Fail(std::string(pszWhere) + " threw an untagged error: " + e.what());
    }
}

// Reads every element, so that a buffer shorter than promised shows under ASan.
void Touch(const void* pBuffer, long lCount, int dBitpix) {
    if (pBuffer == nullptr) {
        Fail("a read returned no buffer");
    }
    unsigned long sum = 0;
    for (long i = 0; i < lCount; ++i) {
        // The width must match what the library allocated: 2 bytes per pixel for BPP16, 4
        // otherwise. Too wide a view would report a sound buffer as short.
        sum += dBitpix == CStarPlate::BPP16 ? static_cast<const unsigned short*>(pBuffer)[i]
                                            : static_cast<const unsigned int*>(pBuffer)[i];
    }
    g_sink = sum;
}

// Lets a tagged runtime_error pass as a proper refusal, so the calls after it still run. An
// exception of another type goes through to the caller.
template <typename F> void Guarded(const char* pszWhere, F&& fn) {
    try {
        fn();
    } catch (const std::runtime_error& e) {
        ExpectTagged(e, pszWhere);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t size) {
    // The arguments sit at the end, so the input begins as a plain FITS file. An input shorter
    // than the trailer is all file, with the arguments left 0.
    FitsTrailer args{};
    std::size_t fileSize = size;
    if (size >= kTrailerBytes) {
        fileSize = size - kTrailerBytes;
        Reader trailer(pData + fileSize, kTrailerBytes);
        args.llrow = trailer.Take<std::int16_t>();
        args.llcol = trailer.Take<std::int16_t>();
        args.urrow = trailer.Take<std::int16_t>();
        args.urcol = trailer.Take<std::int16_t>();
        args.frame = trailer.Take<std::int16_t>();
    }
    static const std::string path = ScratchFile("input.fits");
    WriteFile(path, pData, fileSize);

    try {
        CStarPlate plate(path.c_str(), CStarPlate::READMODE);

        long axes[CStarPlate::NAXES_SIZE] = {0, 0, 0};
        int naxis = 0;
        int bitpix = 0;
        plate.GetParameters(axes, &naxis, &bitpix);
        plate.GetParameters(nullptr, nullptr, nullptr);
        if (plate.GetCols() != axes[CStarPlate::NAXES_COL] ||
            plate.GetRows() != axes[CStarPlate::NAXES_ROW] ||
            plate.GetNumberOfFrames() != axes[CStarPlate::NAXES_NOF] || plate.GetNAxis() != naxis ||
            plate.GetBpp() != bitpix) {
            Fail("the single-value queries disagree with GetParameters");
        }
        (void)plate.GetFilename();

        try {
            int count = -1;
            char** records = plate.GetHeader(&count);
            for (int i = 0; i < count; ++i) {
                if (std::memchr(records[i], '\0', 100) == nullptr) {
                    Fail("a header record is not terminated within its 100 bytes");
                }
            }
            // Every keyword in every form: no value may take the process down.
            for (int i = 0; i < count; ++i) {
                // The name is the first 8 columns less their trailing blanks: "NAXIS   " becomes
                // "NAXIS". For an all-blank name find_last_not_of gives npos, npos + 1 wraps to 0,
                // and the name becomes empty.
                std::string sName(records[i], strnlen(records[i], 8));
                sName.erase(sName.find_last_not_of(' ') + 1);
                std::string sText;
                long long llValue = 0;
                int dValue = 0;
                double dReal = 0;
                bool bValue = false;
                // Each form has its own guard, so that a value refused as one type is still tried
                // as the others.
                Guarded("ReadKeyword", [&] { (void)plate.ReadKeyword(sName.c_str(), sText); });
                Guarded("ReadKeyword", [&] { (void)plate.ReadKeyword(sName.c_str(), llValue); });
                Guarded("ReadKeyword", [&] { (void)plate.ReadKeyword(sName.c_str(), dValue); });
                Guarded("ReadKeyword", [&] { (void)plate.ReadKeyword(sName.c_str(), dReal); });
                Guarded("ReadKeyword", [&] { (void)plate.ReadKeyword(sName.c_str(), bValue); });
            }
        } catch (const std::bad_alloc&) {
            // The header allocations report exhaustion this way.
        } catch (const std::runtime_error& e) {
            ExpectTagged(e, "GetHeader");
        }

        // Taken in 128 bits because the product of two longs can overflow 64. An image of 1024 x
        // 1024 is the largest square that goes on to the reads.
        const __int128 pixels =
            static_cast<__int128>(axes[CStarPlate::NAXES_COL]) * axes[CStarPlate::NAXES_ROW];
        // A count beyond long stays in: the library must refuse it without overflowing.
        if (pixels > kMaxPixels && pixels <= LONG_MAX) {
            return 0;
        }
        const long n = static_cast<long>(pixels);
        // Read gives 32-bit pixels for every BITPIX other than 16, 8-bit and floating-point files
        // included.
        const int width = bitpix == CStarPlate::BPP16 ? CStarPlate::BPP16 : CStarPlate::BPP32;

        Guarded("Read", [&] { Touch(plate.Read(), n, width); });
        Guarded("ReadSubImage", [&] {
            void* pSub = plate.ReadSubImage(args.llrow, args.llcol, args.urrow, args.urcol);
            // Reached only when ReadSubImage accepted the corners, which must not be swapped, so
            // both sides are at least 1. Corners (0, 0) and (5, 7) give 8 x 6 = 48 pixels.
            const long w = static_cast<long>(args.urcol) - args.llcol + 1;
            const long h = static_cast<long>(args.urrow) - args.llrow + 1;
            Touch(pSub, w * h, width);
        });
        Guarded("Read3D", [&] { Touch(plate.Read3D(args.frame), n, width); });
        Guarded("Compare", [&] {
            // A second object on the same file; comparing it with itself has one object, with its
            // single pixel buffer, supply both sides.
            CStarPlate other(path.c_str(), CStarPlate::READMODE);
            (void)plate.Compare(other);
            (void)other.Compare(other);
        });
    } catch (const std::runtime_error& e) {
        // Catches the constructor's refusal as well, the expected end for bytes that are not FITS.
        ExpectTagged(e, "a query");
    }
    return 0;
}
