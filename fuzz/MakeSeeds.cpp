// SPDX-License-Identifier: MIT
// Writes the seed corpora of the fuzz harnesses into a directory: small valid inputs made
// with plain CFITSIO (never with the libraries under test).
#include "FuzzInput.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fitsio.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

// CFITSIO's internal header declares its functions without C linkage for C++.
extern "C" {
#include <fitsio2.h>
}

namespace fs = std::filesystem;
using namespace velum::fuzz;

namespace {

// CFITSIO calls return early on a status already set, so a run of calls can share one status and
// be checked once at its end. The exception reaches main, which prints it and returns 1.
void Check(int status, const char* pszWhat) {
    if (status != 0) {
        char text[FLEN_STATUS] = {0};
        ffgerr(status, text);
        throw std::runtime_error(std::string(pszWhat) + ": " + text);
    }
}

// The one test after the write also catches a failed open, as the stream keeps its failure state.
void Save(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

struct ImageSeed {
    const char* name;
    int imageType; // CFITSIO's, e.g. USHORT_IMG
    // In FITS order: columns, rows, frames. Empty makes a primary HDU without pixels.
    std::vector<long> axes;
    int extraKeys; // grows the header past one block
};

// Makes the file with CFITSIO, then appends the trailer of read arguments.
std::vector<std::uint8_t> MakeImage(const fs::path& scratch, const ImageSeed& seed) {
    fitsfile* pFits = nullptr;
    int status = 0;
    // The leading "!" lets CFITSIO overwrite an existing file; the seeds share one scratch name,
    // so without it the second would fail.
    ffinit(&pFits, ("!" + scratch.string()).c_str(), &status);
    Check(status, "ffinit");
    ffcrim(pFits, seed.imageType, static_cast<int>(seed.axes.size()),
           const_cast<long*>(seed.axes.data()), &status);
    // A FITS header block holds 36 records of 80 bytes. With extraKeys 120 this adds 120 keywords
    // plus 12 comment and 12 history records (k = 0, 10, ... 110), 144 in all.
    for (int k = 0; k < seed.extraKeys; ++k) {
        const std::string key = "KEY" + std::to_string(k);
        ffpkyj(pFits, key.c_str(), k, "a keyword that makes the header long", &status);
        if (k % 10 == 0) {
            ffpcom(pFits, "a comment record", &status);
            ffphis(pFits, "a history record", &status);
        }
    }
    // Starts at 0 without axes, where an empty product would give 1 pixel; {4, 3, 3} gives 36.
    long n = seed.axes.empty() ? 0 : 1;
    for (long a : seed.axes) {
        n *= a;
    }
    std::vector<double> ramp(static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) {
        // Values stay within 0 to 199, so they fit the byte image as well as the wider types;
        // CFITSIO converts them from double to each.
        ramp[static_cast<std::size_t>(i)] = static_cast<double>(i % 200);
    }
    if (n > 0) {
        ffppr(pFits, TDOUBLE, 1, n, ramp.data(), &status);
    }
    // Closing flushes CFITSIO's buffers, so it must come before the file is read back below. The
    // check then reports whichever call failed first.
    ffclos(pFits, &status);
    Check(status, seed.name);

    std::ifstream in(scratch, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    // A missing axis counts as 1, so the corners below span the whole image: {8, 6} gives urrow 5
    // and urcol 7, {16} gives urrow 0 and urcol 15.
    const long cols = seed.axes.size() > 0 ? seed.axes[0] : 1;
    const long rows = seed.axes.size() > 1 ? seed.axes[1] : 1;
    // The five 16-bit values must stay in the order in which fuzz_fits_input takes them from the
    // end of its input.
    Put<std::int16_t>(bytes, 0);                                   // llrow
    Put<std::int16_t>(bytes, 0);                                   // llcol
    Put<std::int16_t>(bytes, static_cast<std::int16_t>(rows - 1)); // urrow
    Put<std::int16_t>(bytes, static_cast<std::int16_t>(cols - 1)); // urcol
    // Frames count from 0, so a cube asks for its second frame; each cube seed has at least two.
    Put<std::int16_t>(bytes, seed.axes.size() > 2 ? 1 : 0);        // frame
    return bytes;
}

void FitsInputSeeds(const fs::path& dir) {
    const ImageSeed seeds[] = {
        {"u16_2d", USHORT_IMG, {8, 6}, 0},
        {"u32_2d", ULONG_IMG, {5, 7}, 0},
        {"u16_3d", USHORT_IMG, {4, 3, 3}, 0},
        {"u32_3d", ULONG_IMG, {3, 2, 2}, 0},
        {"i8_2d", BYTE_IMG, {6, 4}, 0},
        {"f32_2d", FLOAT_IMG, {4, 4}, 0},
        {"f64_3d", DOUBLE_IMG, {3, 3, 2}, 0},
        {"i16_2d", SHORT_IMG, {4, 5}, 0},
        {"i32_2d", LONG_IMG, {3, 3}, 0},
        {"i64_2d", LONGLONG_IMG, {2, 3}, 0},
        {"u16_1d", USHORT_IMG, {16}, 0},
        {"empty_primary", USHORT_IMG, {}, 0},
        {"u16_long_header", USHORT_IMG, {4, 4}, 120},
        {"u32_3d_long_header", ULONG_IMG, {2, 2, 3}, 60},
    };
    // Lies in the corpus directory itself, so it is removed once the seeds are made, lest it count
    // as one.
    const fs::path scratch = dir / ".scratch.fits";
    for (const ImageSeed& seed : seeds) {
        Save(dir / seed.name, MakeImage(scratch, seed));
    }
    fs::remove(scratch);
}

// Each case gives two files: one whose pixels the harness generates, and one that carries its own.
void ReorderSeeds(const fs::path& dir) {
    struct Case {
        const char* name;
        std::int32_t rows, cols;
        std::int8_t algorithm;
        std::int32_t arg;
    };
    const Case cases[] = {
        {"none", 3, 5, 0, 0},           {"parallel", 4, 3, 1, 0},       {"serial", 3, 6, 2, 0},
        {"ccd_quad", 4, 6, 3, 0},       {"ir_quad", 4, 6, 4, 0},        {"cds_ir_quad", 8, 4, 5, 0},
        {"hawaii_rg", 2, 8, 6, 4},      {"hawaii_rg_one", 2, 6, 6, 1},  {"sta1600", 4, 16, 7, 0},
        {"custom_missing", 2, 2, 8, 0}, {"negative_rows", -2, 4, 1, 0}, {"odd_rows", 3, 4, 3, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes;
        Put(bytes, c.rows);
        Put(bytes, c.cols);
        Put(bytes, c.algorithm);
        Put(bytes, c.arg);
        // Flags 0 leave the pixels to the harness's pattern. This byte sits at offset 4 + 4 + 1 +
        // 4 = 13, where the second file's flag is patched in, so the fields above must keep their
        // order and widths.
        Put<std::uint8_t>(bytes, 0);
        Save(dir / c.name, bytes);
        // The same case with pixels taken from the input.
        bytes[4 + 4 + 1 + 4] = kPixelsFromInput;
        const long n = c.rows > 0 && c.cols > 0 ? static_cast<long>(c.rows) * c.cols : 0;
        for (long i = 0; i < n; ++i) {
            // Runs 0, 2, 4, 1, 3 and repeats, so pixel values can occur more than once, unlike in
            // the harness's own pattern.
            Put<std::uint16_t>(bytes, static_cast<std::uint16_t>((i * 7) % 5));
        }
        Save(dir / (std::string(c.name) + "_pixels"), bytes);
    }
}

void HeaderWriteSeeds(const fs::path& dir) {
    auto record = [](std::vector<std::uint8_t>& bytes, int type, std::uint8_t flags,
                     const std::string& key, const std::string& comment) {
        // The byte is type + 1, so -1 becomes 0. kLongLongKey is 7 and would take 8, which stands
        // for the type past it, so it has 243 of its own.
        Put<std::uint8_t>(bytes, type == kLongLongKey       ? std::uint8_t{243}
                                 : type == kLongLongKey + 1 ? std::uint8_t{8}
                                                            : static_cast<std::uint8_t>(type + 1));
        Put<std::uint8_t>(bytes, flags);
        bytes.insert(bytes.end(), key.begin(), key.end());
        bytes.push_back(0);
        bytes.insert(bytes.end(), comment.begin(), comment.end());
        bytes.push_back(0);
    };
    auto text = [](std::vector<std::uint8_t>& bytes, const std::string& value) {
        bytes.insert(bytes.end(), value.begin(), value.end());
        bytes.push_back(0);
    };

    std::vector<std::uint8_t> all;
    // Geometry 0x15: bit 0 set for 32 bits, bit 1 clear for 2-D, then two bits each for rows - 1
    // and columns - 1, here 1 and 1: a 2 x 2 image.
    Put<std::uint8_t>(all, 0x15);
    record(all, 0, 0, "OBSERVER", "who took it");
    text(all, "somebody");
    record(all, 1, 0, "EXPCOUNT", "frames");
    Put<std::int32_t>(all, 42);
    record(all, 2, 0, "EXPTIME", "seconds");
    Put<double>(all, 1.5);
    record(all, 3, 0, "SHUTTER", "");
    Put<std::int32_t>(all, 1);
    record(all, 4, 0, "", "");
    text(all, "a comment");
    record(all, 5, 0, "", "");
    text(all, "a history line");
    // A date record carries no value bytes, and the harness takes none for it.
    record(all, 6, 0, "", "");
    record(all, kLongLongKey, 0, "SERIAL", "frame serial");
    Put<std::int64_t>(all, INT64_MIN);
    // Updates the key just written, this time with 2^32, which a 32-bit int cannot hold.
    record(all, kLongLongKey, kUseUpdate, "SERIAL", "");
    Put<std::int64_t>(all, 4294967296);
    record(all, 0, kUseUpdate, "OBSERVER", "again");
    text(all, "somebody else");
    Save(dir / "every_type", all);

    std::vector<std::uint8_t> misses;
    Put<std::uint8_t>(misses, 0x02);
    // No value follows a type outside the constants; bytes put here would be read as the next
    // record.
    record(misses, kLongLongKey + 1, 0, "BADTYPE", "");
    record(misses, -1, 0, "BADTYPE", "");
    record(misses, 0, kNullKey, "", "");
    text(misses, "x");
    record(misses, 1, kNullValue, "NOVALUE", "");
    record(misses, 6, kNullValue, "", "");
    record(misses, 0, kNullComment, "LONGVAL", "");
    text(misses, std::string(120, 'v'));
    record(misses, 0, 0, "HIERARCH A LONG KEY NAME", std::string(90, 'c'));
    text(misses, "v");
    Save(dir / "misses", misses);

    std::vector<std::uint8_t> many;
    Put<std::uint8_t>(many, 0x3f);
    // As many records as kMaxWrites in fuzz_header_write lets through.
    for (int k = 0; k < 32; ++k) {
        record(many, 1, 0, "KEY" + std::to_string(k), "fills the first header block");
        Put<std::int32_t>(many, k);
    }
    Save(dir / "many_keys", many);
}

// Tiles coded by CFITSIO's own Rice coder, each behind its head.
void RiceSeeds(const fs::path& dir) {
    struct Case {
        const char* name;
        std::uint8_t bytesPerPixel; // the head's selector: 0, 1, 2 for 1, 2, 4 bytes
        std::uint16_t pixels;
        int kind; // 0 flat, 1 noise around a level, 2 full range, 3 a lone jump
    };
    const Case cases[] = {
        {"u16_noise", 1, 300, 1},     {"u16_flat", 1, 64, 0}, {"u16_full_range", 1, 90, 2},
        {"u16_one", 1, 1, 1},         {"u16_jump", 1, 40, 3}, {"u32_noise", 2, 100, 1},
        {"u32_full_range", 2, 70, 2}, {"u8_noise", 0, 70, 1}, {"u8_jump", 0, 33, 3},
    };
    // A fixed start makes the corpus the same on every run. The shift drops the generator's low
    // bits, which repeat after short periods, and leaves 24 bits.
    std::uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1103515245U + 12345U;
        return state >> 8;
    };
    for (const Case& c : cases) {
        std::vector<std::int64_t> values(c.pixels);
        for (std::size_t i = 0; i < values.size(); ++i) {
            switch (c.kind) {
            case 0:
                values[i] = 21;
                break;
            case 1:
                values[i] = 100 + static_cast<std::int64_t>(next() % 23);
                break;
            case 2:
                values[i] = static_cast<std::int64_t>(next());
                break;
            default:
                values[i] = i == 20 ? 120 : 3;
                break;
            }
        }
        // Ample even where Rice coding makes the data grow: 1 pixel gets 80 bytes.
        std::vector<unsigned char> tile(16 * values.size() + 64);
        int n = 0;
        const int count = static_cast<int>(values.size());
        const int capacity = static_cast<int>(tile.size());
        if (c.bytesPerPixel == 0) {
            std::vector<signed char> px(values.size());
            for (std::size_t i = 0; i < px.size(); ++i) {
                px[i] = static_cast<signed char>(values[i]);
            }
            // The block size 32 must equal the one put in the head below, or the decoder would
            // split the tile differently.
            n = fits_rcomp_byte(px.data(), count, tile.data(), capacity, 32);
        } else if (c.bytesPerPixel == 1) {
            std::vector<short> px(values.size());
            for (std::size_t i = 0; i < px.size(); ++i) {
                px[i] = static_cast<short>(values[i]);
            }
            n = fits_rcomp_short(px.data(), count, tile.data(), capacity, 32);
        } else {
            std::vector<int> px(values.size());
            for (std::size_t i = 0; i < px.size(); ++i) {
                px[i] = static_cast<int>(values[i]);
            }
            n = fits_rcomp(px.data(), count, tile.data(), capacity, 32);
        }
        // CFITSIO returns the coded length, negative on failure; a tile with pixels cannot code to
        // 0 bytes.
        if (n <= 0) {
            throw std::runtime_error(std::string("fits_rcomp failed for ") + c.name);
        }
        std::vector<std::uint8_t> bytes;
        Put(bytes, c.bytesPerPixel);
        Put<std::int16_t>(bytes, 32);
        Put(bytes, c.pixels);
        // Only the n coded bytes go out; the harness takes all that follows the head as the tile.
        bytes.insert(bytes.end(), tile.begin(), tile.begin() + n);
        Save(dir / c.name, bytes);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <corpus directory>\n";
        return 2;
    }
    try {
        const fs::path root = argv[1];
        for (const char* sub :
             {"fuzz_fits_input", "fuzz_reorder", "fuzz_header_write", "fuzz_rice_decode"}) {
            // Save does not create directories; one that exists already is accepted here.
            fs::create_directories(root / sub);
        }
        FitsInputSeeds(root / "fuzz_fits_input");
        ReorderSeeds(root / "fuzz_reorder");
        HeaderWriteSeeds(root / "fuzz_header_write");
        RiceSeeds(root / "fuzz_rice_decode");
    } catch (const std::exception& e) {
        std::cerr << "fuzz_make_seeds: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
