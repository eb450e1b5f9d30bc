// SPDX-License-Identifier: MIT
// Fuzzes WriteKeyword / UpdateKeyword on a fresh file, then reads the header back.
#include "FuzzInput.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <velum/CStarPlate.h>

using velum::CStarPlate;
using namespace velum::fuzz;

namespace {

constexpr int kMaxWrites = 32;
constexpr std::size_t kMaxText = 200;

void ExpectTagged(const std::runtime_error& e) {
    if (std::strncmp(e.what(), "( CStarPlate::", 14) != 0) {
        Fail(std::string("untagged error: ") + e.what());
    }
}

// The header as the object hands it out must match what CFITSIO holds, record by record.
void CheckHeader(CStarPlate& plate) {
    // -1 cannot match a real count, so a GetHeader that left it unset fails the test below.
    int count = -1;
    char** records = plate.GetHeader(&count);
    int expected = 0;
    int status = 0;
    if (ffghsp(plate.GetBaseFile(), &expected, nullptr, &status) != 0 || count != expected) {
        Fail("GetHeader counts " + std::to_string(count) + " records, CFITSIO " +
             std::to_string(expected));
    }
    for (int i = 0; i < count; ++i) {
        char card[FLEN_CARD] = {0};
        // CFITSIO calls do nothing on a nonzero status, so one failure must not carry into the
        // next record.
        status = 0;
        // CFITSIO numbers records from 1, so records[0] is compared with its record 1.
        ffgrec(plate.GetBaseFile(), i + 1, card, &status);
        // The terminator is looked for first, so that strcmp cannot run past the record's 100
        // bytes.
        if (std::memchr(records[i], '\0', 100) == nullptr || std::strcmp(records[i], card) != 0) {
            Fail("header record " + std::to_string(i + 1) + " differs from CFITSIO's");
        }
    }
}

} // namespace

// The harness code has its own copy of this constant, which the seed writer uses without the
// class's header; the two must agree.
static_assert(kLongLongKey == CStarPlate::FITS_LONGLONG_KEY);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t size) {
    Reader in(pData, size);
    // One byte holds the shape: 0x0b gives 32 bits (bit 0), a cube (bit 1), rows 1 + 2 = 3 and
    // columns 1 + 0 = 1. Sides run from 1 to 4, so none is empty.
    const auto geometry = in.Take<std::uint8_t>();
    const int bpp = (geometry & 1) != 0 ? CStarPlate::BPP32 : CStarPlate::BPP16;
    const bool b3D = (geometry & 2) != 0;
    const int rows = 1 + ((geometry >> 2) & 3);
    const int cols = 1 + ((geometry >> 4) & 3);

    static const std::string path = ScratchFile("header.fits");
    try {
        CStarPlate plate(path.c_str(), rows, cols, bpp, b3D);
        for (int k = 0; k < kMaxWrites && in.Remaining() > 0; ++k) {
            const int type = KeyType(in.Take<std::uint8_t>()); // every type and both misses
            const auto flags = in.Take<std::uint8_t>();
            const std::string key = in.TakeString(kMaxText);
            const std::string comment = in.TakeString(kMaxText);
            std::string text;
            // One variable per value type, alive until the call is done. pValue starts at iValue
            // so that a date or unknown type, which takes no value from the input, still gets a
            // non-null pointer.
            int iValue = 0;
            double dValue = 0;
            long long llValue = 0;
            void* pValue = &iValue;
            switch (type) {
            case CStarPlate::FITS_STRING_KEY:
            case CStarPlate::FITS_COMMENT_KEY:
            case CStarPlate::FITS_HISTORY_KEY:
                text = in.TakeString(kMaxText);
                pValue = text.data();
                break;
            case CStarPlate::FITS_INTEGER_KEY:
            case CStarPlate::FITS_LOGICAL_KEY:
                iValue = in.Take<std::int32_t>();
                break;
            case CStarPlate::FITS_DOUBLE_KEY:
                dValue = in.Take<double>();
                pValue = &dValue;
                break;
            case CStarPlate::FITS_LONGLONG_KEY:
                llValue = in.Take<std::int64_t>();
                pValue = &llValue;
                break;
            default:
                break;
            }
            // Applied after the strings and the value were taken, so the flags change the call but
            // not how the input is split.
            const char* pszKey = (flags & kNullKey) != 0 ? nullptr : key.c_str();
            const char* pszComment = (flags & kNullComment) != 0 ? nullptr : comment.c_str();
            if ((flags & kNullValue) != 0) {
                pValue = nullptr;
            }
            // A refused keyword ends only its own call; the later ones go on with the same object.
            try {
                if ((flags & kUseUpdate) != 0) {
                    plate.UpdateKeyword(pszKey, pValue, type, pszComment);
                } else {
                    plate.WriteKeyword(pszKey, pValue, type, pszComment);
                }
            } catch (const std::runtime_error& e) {
                ExpectTagged(e);
            }
        }
        CheckHeader(plate);
        // The second call releases the array that the first one got, and must show the same
        // header.
        CheckHeader(plate);
    } catch (const std::bad_alloc&) {
        // The header allocations report exhaustion this way.
    } catch (const std::runtime_error& e) {
        ExpectTagged(e);
    }
    return 0;
}
