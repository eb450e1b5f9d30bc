// SPDX-License-Identifier: MIT
// Writes the files of one fixed sequence of calls into a folder: images and cubes of both bit
// depths at odd sizes, runs, sub-images, keywords, rewrites of opened files and the output of
// every built-in reordering. Run on two machines, the folders must agree byte for byte.
// Beside each NAME.fits, NAME.raw holds the pixels that the file must hold (unsigned,
// big-endian, in file order) and NAME.keys the keywords, for a reader on the build machine;
// every file is also read back here and compared with what was written.
//   usage: velum_cross_files FOLDER (made when missing; files of an earlier run removed)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <velum/CStarPlate.h>
#include <velum/CUnweave.h>

namespace {

using velum::CStarPlate;
using velum::CUnweave;

// The same numbers on every machine, the extremes of both widths among them: a wrong byte
// order or offset shows on any of them.
class Numbers {
public:
    std::uint32_t Next() {
        static const std::uint32_t kEdges[] = {0,       1,          0x7fff,     0x8000,    0xffff,
                                               0x10000, 0x7fffffff, 0x80000000, 0xffffffff};
        if (m_count < sizeof kEdges / sizeof kEdges[0]) {
            return kEdges[m_count++];
        }
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }

private:
    std::uint32_t m_state = 2463534242U;
    std::size_t m_count = 0;
};

// What a file must hold: frames x rows x cols pixels in file order, and its keywords as
// "KEY<TAB>kind<TAB>value" lines (kind S, I, D or L) after a line "#<TAB>BITPIX<TAB>NAXIS<TAB>
// frames rows cols".
struct Model {
    int bits = 16;
    int rows = 0;
    int cols = 0;
    int frames = 1;
    int naxis = 2;
    std::vector<std::uint32_t> pixels;
    std::vector<std::string> keys;

    Model(int bitsPerPixel, int r, int c, int f = 1)
        : bits(bitsPerPixel), rows(r), cols(c), frames(f),
          pixels(static_cast<std::size_t>(r) * c * f) {}
    std::size_t Frame() const { return static_cast<std::size_t>(rows) * cols; }
};

Numbers g_numbers;
std::string g_folder;

std::vector<std::uint32_t> Fresh(std::size_t n, int bits) {
    std::vector<std::uint32_t> v(n);
    for (auto& x : v) {
        x = bits == 16 ? g_numbers.Next() & 0xffffU : g_numbers.Next();
    }
    return v;
}

// The pixels as the library takes them: unsigned 16- or 32-bit values of this machine.
struct Buffer {
    std::vector<std::uint16_t> p16;
    std::vector<std::uint32_t> p32;
    Buffer(const std::vector<std::uint32_t>& v, int bits) {
        if (bits == 16) {
            p16.assign(v.begin(), v.end());
        } else {
            p32 = v;
        }
    }
    void* Data() { return p16.empty() ? static_cast<void*>(p32.data()) : p16.data(); }
    unsigned int Bytes() const {
        return static_cast<unsigned int>(p16.empty() ? p32.size() * 4 : p16.size() * 2);
    }
};

std::string Path(const std::string& name, const char* suffix) {
    return g_folder + "/" + name + suffix;
}

void Fail(const std::string& what) {
    throw std::runtime_error(what);
}

void Compare(const std::string& what, const void* pRead, const std::uint32_t* pWant, std::size_t n,
             int bits) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t got = bits == 16 ? static_cast<const std::uint16_t*>(pRead)[i]
                                             : static_cast<const std::uint32_t*>(pRead)[i];
        if (got != pWant[i]) {
            Fail(what + ": pixel " + std::to_string(i) + " reads " + std::to_string(got) +
                 ", wrote " + std::to_string(pWant[i]));
        }
    }
}

// The model goes out in a fixed byte order, spelled out here, not through the library.
void Save(const std::string& name, const Model& model) {
    std::string raw;
    for (std::uint32_t v : model.pixels) {
        if (model.bits == 32) {
            raw += static_cast<char>(v >> 24);
            raw += static_cast<char>(v >> 16);
        }
        raw += static_cast<char>(v >> 8);
        raw += static_cast<char>(v);
    }
    std::string keys = "#\t" + std::to_string(model.bits) + "\t" + std::to_string(model.naxis) +
                       "\t" + std::to_string(model.frames) + " " + std::to_string(model.rows) +
                       " " + std::to_string(model.cols) + "\n";
    for (const auto& k : model.keys) {
        keys += k + "\n";
    }
    for (const auto& [suffix, bytes] : {std::pair{".raw", &raw}, std::pair{".keys", &keys}}) {
        FILE* pFile = std::fopen(Path(name, suffix).c_str(), "wb");
        if (pFile == nullptr ||
            std::fwrite(bytes->data(), 1, bytes->size(), pFile) != bytes->size() ||
            std::fclose(pFile) != 0) {
            Fail("cannot write " + Path(name, suffix));
        }
    }
}

// Reads the whole file back through the library: every frame of a cube, else the image.
void ReadBack(const std::string& name, const Model& model) {
    CStarPlate file(Path(name, ".fits").c_str(), CStarPlate::READMODE);
    if (file.GetNAxis() == 3) {
        for (int k = 0; k < model.frames; ++k) {
            Compare(name + " frame " + std::to_string(k), file.Read3D(k),
                    model.pixels.data() + k * model.Frame(), model.Frame(), model.bits);
        }
    } else {
        Compare(name, file.Read(), model.pixels.data(), model.pixels.size(), model.bits);
    }
}

void Finish(const std::string& name, const Model& model) {
    ReadBack(name, model);
    Save(name, model);
}

int Bpp(int bits) {
    return bits == 16 ? CStarPlate::BPP16 : CStarPlate::BPP32;
}

// A keyword written again replaces its earlier value in the model as in the file.
void Expect(Model& model, const char* key, const char* kind, const std::string& value) {
    const std::string head = std::string(key) + "\t";
    model.keys.erase(std::remove_if(model.keys.begin(), model.keys.end(),
                                    [&](const std::string& k) { return k.rfind(head, 0) == 0; }),
                     model.keys.end());
    model.keys.push_back(head + kind + "\t" + value);
}

void Key(CStarPlate& file, Model& model, const char* key, int value) {
    file.WriteKeyword(key, &value, CStarPlate::FITS_INTEGER_KEY, "an integer");
    Expect(model, key, "I", std::to_string(value));
}

void Key(CStarPlate& file, Model& model, const char* key, long long value) {
    file.UpdateKeyword(key, &value, CStarPlate::FITS_LONGLONG_KEY, "a 64-bit integer");
    Expect(model, key, "I", std::to_string(value));
}

void Key(CStarPlate& file, Model& model, const char* key, double value) {
    file.UpdateKeyword(key, &value, CStarPlate::FITS_DOUBLE_KEY, "a double");
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    Expect(model, key, "D", text);
}

void Key(CStarPlate& file, Model& model, const char* key, const std::string& value) {
    file.WriteKeyword(key, const_cast<char*>(value.c_str()), CStarPlate::FITS_STRING_KEY, "a text");
    Expect(model, key, "S", value);
}

void Flag(CStarPlate& file, Model& model, const char* key, int value) {
    file.WriteKeyword(key, &value, CStarPlate::FITS_LOGICAL_KEY, "a flag");
    Expect(model, key, "L", value != 0 ? "1" : "0");
}

// A whole image, then every kind of keyword; a double updated, a text record appended.
void Image(const std::string& name, int bits, int rows, int cols) {
    Model model(bits, rows, cols);
    {
        CStarPlate file(Path(name, ".fits").c_str(), rows, cols, Bpp(bits));
        model.pixels = Fresh(model.pixels.size(), bits);
        Buffer buffer(model.pixels, bits);
        file.Write(buffer.Data());
        Key(file, model, "NCOMBINE", -7);
        Key(file, model, "BIGINT", 2147483647);
        Key(file, model, "SERIAL", -9223372036854775807LL - 1);
        Key(file, model, "NANOSEC", 9223372036854775807LL);
        Key(file, model, "SERIAL", 4294967296LL);
        Key(file, model, "EXPTIME", 0.1);
        Key(file, model, "GAIN", 1.0 / 3.0);
        Key(file, model, "AVOGADRO", 6.02214076e23);
        Key(file, model, "EXPTIME", 1e-300);
        Key(file, model, "OBSERVER", std::string("O'Neill's crew"));
        // Quotes stay out of the continued text: astropy 5.2 misreads them there, although
        // the records are right (CFITSIO reads them back whole).
        Key(file, model, "LONGTEXT",
            std::string("A text longer than one record holds, so that it goes on in CONTINUE "
                        "records, the comment on the last of them, its end as it was written."));
        Flag(file, model, "FLIPPED", 1);
        Flag(file, model, "DARK", 0);
        const char* pszComment = "written by the same calls on every machine";
        file.WriteKeyword("", const_cast<char*>(pszComment), CStarPlate::FITS_COMMENT_KEY, nullptr);
        file.WriteKeyword("", const_cast<char*>(pszComment), CStarPlate::FITS_HISTORY_KEY, nullptr);
    }
    Finish(name, model);
}

// Runs of odd lengths at the running position, then two at given pixels over earlier ones.
void Runs(const std::string& name, int bits, int rows, int cols) {
    Model model(bits, rows, cols);
    const std::size_t n = model.pixels.size();
    const std::size_t width = bits / 8;
    {
        CStarPlate file(Path(name, ".fits").c_str(), rows, cols, Bpp(bits));
        std::size_t at = 0;
        for (std::size_t length : {std::size_t{1}, std::size_t{7}, std::size_t{100}, n - 108}) {
            const auto run = Fresh(length, bits);
            Buffer buffer(run, bits);
            file.Write(buffer.Data(), buffer.Bytes(), -1);
            std::copy(run.begin(), run.end(), model.pixels.data() + at);
            at += length;
        }
        for (const auto& [first, length] : {std::pair{5, 3}, std::pair{cols + 1, 2 * cols - 1}}) {
            const auto run = Fresh(static_cast<std::size_t>(length), bits);
            Buffer buffer(run, bits);
            file.Write(buffer.Data(), static_cast<unsigned int>(length * width), first);
            std::copy(run.begin(), run.end(), model.pixels.begin() + first);
        }
    }
    Finish(name, model);
}

// A whole image, then rectangles over it: inside, one corner pixel, the whole last row; one
// rectangle read back on its own.
void SubImages(const std::string& name, int bits, int rows, int cols) {
    Model model(bits, rows, cols);
    struct Box {
        int llrow, llcol, urrow, urcol;
    };
    const Box boxes[] = {
        {3, 5, rows - 4, cols - 6}, {0, 0, 0, 0}, {rows - 1, 0, rows - 1, cols - 1}};
    {
        CStarPlate file(Path(name, ".fits").c_str(), rows, cols, Bpp(bits));
        model.pixels = Fresh(model.pixels.size(), bits);
        Buffer whole(model.pixels, bits);
        file.Write(whole.Data());
        for (const Box& b : boxes) {
            const int w = b.urcol - b.llcol + 1;
            const int h = b.urrow - b.llrow + 1;
            const auto patch = Fresh(static_cast<std::size_t>(w) * h, bits);
            Buffer buffer(patch, bits);
            file.WriteSubImage(b.llrow, b.llcol, b.urrow, b.urcol, buffer.Data());
            for (int r = 0; r < h; ++r) {
                std::copy(patch.begin() + r * w, patch.begin() + (r + 1) * w,
                          model.pixels.begin() + (b.llrow + r) * cols + b.llcol);
            }
        }
        const Box& b = boxes[0];
        const int w = b.urcol - b.llcol + 1;
        const void* pRead = file.ReadSubImage(b.llrow + 1, b.llcol + 2, b.urrow, b.urcol);
        for (int r = b.llrow + 1; r <= b.urrow; ++r) {
            const std::size_t offset = static_cast<std::size_t>(r - b.llrow - 1) * (w - 2);
            const void* pRow =
                bits == 16
                    ? static_cast<const void*>(static_cast<const std::uint16_t*>(pRead) + offset)
                    : static_cast<const std::uint32_t*>(pRead) + offset;
            Compare(name + " rectangle row " + std::to_string(r), pRow,
                    model.pixels.data() + r * cols + b.llcol + 2, w - 2, bits);
        }
    }
    Finish(name, model);
}

// Frames appended, two of them rewritten, then the file opened again: more frames after the
// last, the first rewritten, a keyword updated.
void Cube(const std::string& name, int bits, int rows, int cols) {
    Model model(bits, rows, cols, 0);
    model.naxis = 3;
    const std::size_t frame = static_cast<std::size_t>(rows) * cols;
    auto append = [&](CStarPlate& file) {
        const auto pixels = Fresh(frame, bits);
        Buffer buffer(pixels, bits);
        file.Write3D(buffer.Data());
        model.pixels.insert(model.pixels.end(), pixels.begin(), pixels.end());
        ++model.frames;
    };
    auto rewrite = [&](CStarPlate& file, int k) {
        const auto pixels = Fresh(frame, bits);
        Buffer buffer(pixels, bits);
        file.ReWrite3D(buffer.Data(), k);
        std::copy(pixels.begin(), pixels.end(), model.pixels.data() + k * frame);
    };
    {
        CStarPlate file(Path(name, ".fits").c_str(), rows, cols, Bpp(bits), true);
        for (int k = 0; k < 5; ++k) {
            append(file);
        }
        rewrite(file, 1);
        rewrite(file, 4);
        Key(file, model, "FRAMERATE", 29.97);
    }
    {
        CStarPlate file(Path(name, ".fits").c_str(), CStarPlate::READWRITEMODE);
        append(file);
        append(file);
        rewrite(file, 0);
        Key(file, model, "FRAMERATE", 59.94);
        Key(file, model, "RESUMED", 1);
    }
    Finish(name, model);
}

// An image written, closed, opened again and written over; a copy of its header in a new
// file with pixels of its own.
void Rewrite(const std::string& name, int bits, int rows, int cols) {
    Model model(bits, rows, cols);
    {
        CStarPlate file(Path(name, ".fits").c_str(), rows, cols, Bpp(bits));
        Buffer buffer(Fresh(model.pixels.size(), bits), bits);
        file.Write(buffer.Data());
        Key(file, model, "PASS", 1);
    }
    {
        CStarPlate file(Path(name, ".fits").c_str(), CStarPlate::READWRITEMODE);
        model.pixels = Fresh(model.pixels.size(), bits);
        Buffer buffer(model.pixels, bits);
        file.Write(buffer.Data());
        Key(file, model, "PASS", 2);
        Model copy(bits, rows, cols);
        copy.keys = model.keys;
        {
            CStarPlate twin(file, Path(name + "-copy", ".fits").c_str());
            copy.pixels = Fresh(copy.pixels.size(), bits);
            Buffer pixels(copy.pixels, bits);
            twin.Write(pixels.Data());
        }
        Finish(name + "-copy", copy);
    }
    Finish(name, model);
}

// Every built-in reordering at a size with whole vector blocks and a tail, stored as 16-bit
// images: the file holds what RunAlg made of the same readout.
void Reorderings() {
    struct Case {
        const char* name;
        int algorithm;
        int rows;
        int cols;
        int channels;
    };
    const Case cases[] = {
        {"none", CUnweave::DEINTERLACE_NONE, 7, 13, 0},
        {"parallel", CUnweave::DEINTERLACE_PARALLEL, 10, 203, 0},
        {"serial", CUnweave::DEINTERLACE_SERIAL, 9, 202, 0},
        {"ccd-quad", CUnweave::DEINTERLACE_CCD_QUAD, 10, 206, 0},
        {"ir-quad", CUnweave::DEINTERLACE_IR_QUAD, 10, 206, 0},
        {"cds-ir-quad", CUnweave::DEINTERLACE_CDS_IR_QUAD, 12, 206, 0},
        {"hawaii-rg-4", CUnweave::DEINTERLACE_HAWAII_RG, 10, 108, 4},
        {"hawaii-rg-32", CUnweave::DEINTERLACE_HAWAII_RG, 6, 32 * 18, 32},
        {"sta1600", CUnweave::DEINTERLACE_STA1600, 8, 16 * 17, 0},
    };
    CUnweave unweave;
    for (const Case& c : cases) {
        const std::string name = "unweave-" + std::string(c.name);
        Model model(16, c.rows, c.cols);
        Buffer buffer(Fresh(model.pixels.size(), 16), 16);
        unweave.RunAlg(buffer.Data(), c.rows, c.cols, c.algorithm, c.channels);
        model.pixels.assign(buffer.p16.begin(), buffer.p16.end());
        {
            CStarPlate file(Path(name, ".fits").c_str(), c.rows, c.cols, CStarPlate::BPP16);
            file.Write(buffer.Data());
        }
        Finish(name, model);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    g_folder = argv[1];
    try {
        // Files of an earlier sequence left in it would pass for files of this one.
        std::filesystem::create_directories(g_folder);
        for (const auto& entry : std::filesystem::directory_iterator(g_folder)) {
            const auto suffix = entry.path().extension();
            if (suffix == ".fits" || suffix == ".raw" || suffix == ".keys") {
                std::filesystem::remove(entry.path());
            }
        }
        for (int bits : {16, 32}) {
            const std::string b = std::to_string(bits);
            Image("image" + b, bits, 23, 37);
            Runs("runs" + b, bits, 19, 33);
            SubImages("sub" + b, bits, 27, 35);
            Cube("cube" + b, bits, 13, 11);
            Rewrite("rewrite" + b, bits, 17, 31);
        }
        Reorderings();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::puts("files written and read back");
    return 0;
}
