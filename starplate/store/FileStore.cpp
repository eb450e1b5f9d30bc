// SPDX-License-Identifier: MIT
#include "store/FileStore.h"

#include "cfitsio/CfitsioInternals.h"

#include <algorithm>

namespace velum::detail {

// Picks which of the two stores serves a handle, and works out where the current HDU lies.
// Internals is asked at each call, so the choice follows the handle's state. GetLayout tries the
// store's own picture first and falls back on PublicLayout, whose pixel end comes from PixelBytes;
// ProofCovers checks a kept read proof against what the public calls report now.
const FileStore& StoreFor(fitsfile* pFits) {
    return Internals(pFits) ? InternalStore() : PublicStore();
}

const FileStore& StoreFor(fitsfile* pFits, ProvenPicture& proven) {
    return Internals(pFits, proven) ? InternalStore() : PublicStore();
}

bool ProofCovers(fitsfile* pFits, const ReadProof& proof, LONGLONG lLast) {
    // A default-built proof has a null handle and width 0, so it covers no read.
    if (proof.pFits != pFits || proof.width == 0) {
        return false;
    }
    int hdu = 0;
    int keys = 0;
    int more = 0;
    int status = 0;
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    ffghdn(pFits, &hdu);
    LONGLONG end = 0;
    // The last test bounds the read: with dataStart 5760, width 2 and lLast 100, end is 5960 and
    // must not pass size.
    return ffghadll(pFits, &headStart, &dataStart, &dataEnd, &status) == 0 &&
           ffghsp(pFits, &keys, &more, &status) == 0 && hdu == proof.hdu &&
           headStart == proof.headStart && dataStart == proof.dataStart &&
           dataEnd == proof.dataEnd && keys == proof.keys && lLast >= 0 &&
           !__builtin_mul_overflow(lLast, proof.width, &end) &&
           !__builtin_add_overflow(end, dataStart, &end) && end <= proof.size;
}

bool PixelBytes(int bitpix, int naxis, const LONGLONG* naxes, LONGLONG& bytes) {
    // Starting from the pixel's width lets the overflow check count bytes: BITPIX -32 over 100 x
    // 50 gives 4, 400, 20000.
    bytes = naxis == 0 ? 0 : (bitpix < 0 ? -bitpix : bitpix) / 8;
    for (int i = 0; i < naxis; ++i) {
        if (naxes[i] < 0 || __builtin_mul_overflow(bytes, naxes[i], &bytes)) {
            return false;
        }
    }
    return true;
}

int PublicLayout(fitsfile* pFits, HduLayout& layout) {
    int status = 0;
    LONGLONG naxes[9] = {0};
    ffghadll(pFits, &layout.headStart, &layout.dataStart, &layout.unitEnd, &status);
    ffgiprll(pFits, 9, &layout.bitpix, &layout.naxis, naxes, &status);
    if (status != 0) {
        return status;
    }
    LONGLONG bytes = 0;
    if (!PixelBytes(layout.bitpix, std::min(layout.naxis, 9), naxes, bytes) ||
        __builtin_add_overflow(layout.dataStart, bytes, &layout.dataEnd)) {
        return NUM_OVERFLOW;
    }
    return 0;
}

int GetLayout(const FileStore& store, fitsfile* pFits, HduLayout& layout) {
    return store.KnownLayout(pFits, layout) ? 0 : PublicLayout(pFits, layout);
}

} // namespace velum::detail
