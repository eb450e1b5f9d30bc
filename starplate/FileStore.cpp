// SPDX-License-Identifier: MIT
#include "FileStore.h"

#include "CfitsioInternals.h"

namespace velum::detail {

// The choice is made anew on each call, so a handle whose internals cannot be used falls back to
// the public calls.
const FileStore& StoreFor(fitsfile* pFits) {
    return Internals(pFits) ? InternalStore() : PublicStore();
}

const FileStore& StoreFor(fitsfile* pFits, ProvenPicture& proven) {
    return Internals(pFits, proven) ? InternalStore() : PublicStore();
}

int GetLayout(const FileStore& store, fitsfile* pFits, HduLayout& layout) {
    if (store.KnownLayout(pFits, layout)) {
        return 0;
    }
    int status = 0;
    LONGLONG naxes[9] = {0};
    ffghadll(pFits, &layout.headStart, &layout.dataStart, &layout.unitEnd, &status);
    ffgiprll(pFits, 9, &layout.bitpix, &layout.naxis, naxes, &status);
    // CFITSIO calls do nothing once status is set, so one check covers both; layout may be partly
    // filled then.
    if (status != 0) {
        return status;
    }
    // Floating-point BITPIX is negative: -32 with axes 100 x 50 gives 4 * 5000 = 20000 bytes.
    // Without axes, starting at 0 keeps an empty unit from counting one pixel.
    LONGLONG bytes =
        layout.naxis == 0 ? 0 : (layout.bitpix < 0 ? -layout.bitpix : layout.bitpix) / 8;
    for (int i = 0; i < layout.naxis && i < 9; ++i) {
        bytes *= naxes[i];
    }
    // Stops after the last pixel, while unitEnd includes the fill.
    layout.dataEnd = layout.dataStart + bytes;
    return 0;
}

} // namespace velum::detail
