// SPDX-License-Identifier: MIT
// Pixel transfers that convert and byte-swap in our own loops and hand CFITSIO whole runs of
// stored bytes, where that gives exactly what CFITSIO's own conversion gives: unsigned 16-bit
// pixels of BITPIX 16 and unsigned 32-bit pixels of BITPIX 32, stored with the unsigned offset
// and no other scaling. Every other transfer takes CFITSIO's own calls. Positions and counts
// are 64-bit and 1-based, as CFITSIO counts pixels; callers check their bounds first.
#pragma once

#include "store/FileStore.h"

#include <cstdint>
#include <fitsio.h>
#include <optional>
#include <vector>

namespace velum::detail {

/// Off, every transfer takes CFITSIO's own calls: for tests and benchmarks that compare the
/// two. On by default.
void SetFastPaths(bool bOn);
bool FastPathsOn();

/// Conversion space of a file object for writes, reused from call to call.
using Scratch = std::vector<unsigned char>;

/// count pixels of datatype (TUSHORT or TUINT) from position first of the current image. With
/// fdWrite, a writable descriptor on the same file, the direct path writes through it. With
/// pSum, the direct path also sums the stored bytes of the pixels as it converts them (the
/// first at a 4-byte boundary, as SumStoredPixels does), and sets it; CFITSIO's path leaves it.
int WriteRun(const FileStore& store, fitsfile* pFits, int datatype, LONGLONG first, LONGLONG count,
             const void* pPixels, Scratch& scratch, int fdWrite = -1,
             std::optional<std::uint32_t>* pSum = nullptr);
/// Reads count pixels of datatype from position first into pOut. After a failure CFITSIO's
/// buffered records are dropped: one it could read only in part would pass for whole later.
/// With fd, a descriptor on the same file, a writable handle refuses pixels that end past the
/// file (END_OF_FILE): those its writer has not written yet. pProof: the handle's ReadProof.
int ReadRun(const FileStore& store, fitsfile* pFits, int datatype, LONGLONG first, LONGLONG count,
            void* pOut, int fd = -1, ReadProof* pProof = nullptr);

/// True when lCount pixels of the current image from lFirst (counted from 0) end within the
/// bytes that CFITSIO counted of its file (at the open, or when it took in a grown size), as
/// CFITSIO's picture tells without a call that asks the system or re-reads the header; false
/// when that is not known, or they end past it.
bool WithinCountedSize(const FileStore& store, fitsfile* pFits, LONGLONG lFirst, LONGLONG lCount);

/// The rectangle between the 1-based corners first and last (NAXIS1 first) of a 2-D image of
/// lNaxis1 columns, as w x h pixels row by row.
int WriteRect(const FileStore& store, fitsfile* pFits, int datatype, const long (&first)[2],
              const long (&last)[2], long lNaxis1, const void* pPixels, Scratch& scratch,
              int fd = -1);
int ReadRect(const FileStore& store, fitsfile* pFits, int datatype, const long (&first)[2],
             const long (&last)[2], long lNaxis1, void* pOut, int fd = -1,
             ReadProof* pProof = nullptr);

/// Sets NAXIS3 of the current cube to lFrames, and what CFITSIO knows of the cube's size with
/// it, so that every later call, ours or the client's on the same handle, sees the new frames.
/// bHeaderChanged: keywords were written since the last re-read of the header (a client's
/// BZERO, say), which the re-read then takes in, as CFITSIO's own calls would.
/// iCountAt: where NAXIS3's record was last found (0 before), which the next count rewrites
/// without a search of the header while it still holds lWas.
int SetFrameCount(const FileStore& store, fitsfile* pFits, long lWas, long lFrames, int& iCountAt,
                  bool bHeaderChanged = false);

} // namespace velum::detail
