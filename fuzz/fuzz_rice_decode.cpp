// SPDX-License-Identifier: MIT
// Fuzzes the Rice decoder with whatever bytes come: it must answer with a status and never
// read outside the tile or write outside the pixels (each in a buffer of its exact size, so
// the sanitizers see any access past it). A tile it accepts must survive our encoder and
// decoder unchanged, and both of the coder's roads must agree on every input.
#include "FuzzInput.h"
#include "compress/Rice.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

using namespace velum::detail;
using namespace velum::fuzz;

namespace {

template <typename T> void Run(const RiceHead& head, const std::uint8_t* pTile, std::size_t size) {
    const std::size_t n = head.pixels;
    const int block = head.block;
    // Copies of exactly the tile's size: the input's own buffer may be followed by more.
    std::unique_ptr<unsigned char[]> tile(new unsigned char[size == 0 ? 1 : size]);
    if (size > 0) {
        std::memcpy(tile.get(), pTile, size);
    }
    std::unique_ptr<T[]> pixels(new T[n == 0 ? 1 : n]);
    std::unique_ptr<T[]> portable(new T[n == 0 ? 1 : n]);

    SetRiceBitInstructions(true);
    const RiceResult r = RiceDecode(tile.get(), size, pixels.get(), n, block);
    SetRiceBitInstructions(false);
    const RiceResult p = RiceDecode(tile.get(), size, portable.get(), n, block);
    SetRiceBitInstructions(true);
    if (r.eStatus != p.eStatus || r.nBytes != p.nBytes) {
        Fail("the two roads of the decoder disagree");
    }
    if (r.eStatus != RiceStatus::Ok) {
        if (std::strlen(RiceStatusText(r.eStatus)) == 0) {
            Fail("an error without a text");
        }
        return;
    }
    if (r.nBytes > size) {
        Fail("the decoder claims more bytes than it was given");
    }
    if (n > 0 && std::memcmp(pixels.get(), portable.get(), n * sizeof(T)) != 0) {
        Fail("the two roads of the decoder give different pixels");
    }
    if (block < 1 || block > kRiceMaxBlockSize) {
        Fail("a block size out of range was accepted");
    }
    const std::size_t bound = RiceEncodeBound(n, sizeof(T), block);
    std::unique_ptr<unsigned char[]> again(new unsigned char[bound == 0 ? 1 : bound]);
    const RiceResult e = RiceEncode(pixels.get(), n, again.get(), bound, block);
    if (e.eStatus != RiceStatus::Ok) {
        Fail(std::string("re-encoding failed: ") + RiceStatusText(e.eStatus));
    }
    std::unique_ptr<T[]> back(new T[n == 0 ? 1 : n]);
    const RiceResult d = RiceDecode(again.get(), e.nBytes, back.get(), n, block);
    if (d.eStatus != RiceStatus::Ok || d.nBytes != e.nBytes ||
        (n > 0 && std::memcmp(back.get(), pixels.get(), n * sizeof(T)) != 0)) {
        Fail("a decoded tile did not survive encoding and decoding");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t size) {
    Reader in(pData, size);
    RiceHead head{};
    head.bytesPerPixel = in.Take<std::uint8_t>();
    head.block = in.Take<std::int16_t>();
    head.pixels = in.Take<std::uint16_t>();
    switch (head.bytesPerPixel % 3) {
    case 0:
        Run<std::uint8_t>(head, in.Here(), in.Remaining());
        break;
    case 1:
        Run<std::uint16_t>(head, in.Here(), in.Remaining());
        break;
    default:
        Run<std::uint32_t>(head, in.Here(), in.Remaining());
        break;
    }
    return 0;
}
