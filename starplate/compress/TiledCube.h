// SPDX-License-Identifier: MIT
// A cube stored by the tiled image convention with one Rice-coded tile per frame, grown frame by
// frame: an empty primary HDU, then a binary table of one row (a heap descriptor) per frame whose
// header describes the image. Frames are appended by our own writes, in an order that a kill
// cannot turn into a frame counted and not whole: the tile into the heap, its row, then the count.
//
// The rows cannot grow into the heap without moving it, so a created table keeps a reserve of
// rows between its rows and its heap (THEAP). CFITSIO takes the heap's size to be PCOUNT, where
// the standard takes PCOUNT to hold the reserve too: the file carries zeros up to the end that
// CFITSIO computes, so that both readings find their data unit whole (readers of the standard
// see the surplus as padding after the last HDU).
#pragma once

#include <fitsio.h>
#include <string>
#include <vector>

namespace velum::detail {

/// Rows that a created table keeps free for frames to come.
constexpr LONGLONG kTiledReserveRows = 1 << 20;

/// Why an append to a tile-compressed image is refused.
/// After "Invalid HDU, frames cannot be appended to a tile-compressed image": why not.
inline const char* const TILED_NOT_ONE_TILE_PER_FRAME = " unless each of its tiles is one frame";
inline const char* const TILED_NOT_RICE = " unless it is coded RICE_1";
inline const char* const TILED_NO_ROOM =
    "Invalid HDU, the tile-compressed cube keeps no room for another frame's row between its "
    "rows and its heap";
inline const char* const TILED_CHECKSUMS =
    "Invalid HDU, frames cannot be appended yet to a tile-compressed cube that carries "
    "CHECKSUM or DATASUM";
inline const char* const TILED_ODD_HEADER =
    "Invalid HDU, the tile-compressed cube's table is not one that this library appends to";
inline const char* const TILED_NO_REWRITE =
    "Invalid HDU, the frames of a tile-compressed cube cannot be overwritten";
inline const char* const TILED_NO_SUMS =
    "Invalid HDU, checksums are not kept yet on a tile-compressed cube";
inline const char* const TILED_2D =
    "Invalid dCompression, only a cube ( b3D ) is stored tile-compressed";
inline const char* const TILED_TIMES =
    "Invalid dCompression, a cube with frame times is stored uncompressed";
inline const char* const TILED_BAD_COMPRESSION =
    "Invalid dCompression, should be 0 ( COMPRESSION_NONE ) or 1 ( COMPRESSION_RICE )";

/// Writes an empty primary HDU and the table of a cube of one frame of cols x rows pixels of
/// bitpix (16 or 32) bits, its frame zero bytes (read as the unsigned offset) and its count
/// saying so until a first append replaces it. pFits is a new, empty file; fd our descriptor on
/// it; with pKeysFrom, the client's keywords of that tile-compressed image's header go in the
/// table's header too. A CFITSIO status.
int CreateTiledCube(fitsfile* pFits, int fd, int bitpix, long cols, long rows, LONGLONG reserveRows,
                    fitsfile* pKeysFrom = nullptr);

/// For a copy of pSource: true, with its pixels' bits and frame size, when its current HDU is a
/// tile-compressed cube of 16 or 32 bits, which a copy makes as a new compressed cube.
bool TiledCubeGeometry(fitsfile* pSource, int& bitpix, long& cols, long& rows);

/// True when the current HDU is a tile-compressed image.
bool IsTiled(fitsfile* pFits);

/// After an open by a plain name: an empty primary HDU followed by a tile-compressed image
/// stands for that image, and the handle moves to it; fd is our descriptor on the file (-1:
/// none, and nothing moves). A CFITSIO status.
int LandOnTiledImage(fitsfile* pFits, int fd);
/// Moves a new file's handle to its tile-compressed image. A CFITSIO status.
int MoveToTiledImage(fitsfile* pFits);

/// The state of one handle's appends.
struct TiledAppender {
    bool bTidied = false; // what a killed writer left after the count is gone
    std::vector<unsigned char> tile;
};

/// Appends one frame (cols x rows pixels of the cube's type) to the current HDU through fd; the
/// file's data go to stable storage before the count with bSyncBeforeCount, and after it with
/// bSyncAfterCount (a failure of either is the text of a sync's failure, the frame not counted).
/// Empty and lFrames set to the new count on success; else the refusal's text, or an empty
/// text with status set to a CFITSIO status. A failed append leaves the file holding the frames
/// it held (what it wrote after them is zeroed or cut).
std::string AppendTile(fitsfile* pFits, int fd, TiledAppender& appender, const void* pPixels,
                       bool bSyncBeforeCount, bool bSyncAfterCount, long& lFrames, int& status);

/// The file rebuilt beside itself and renamed over itself (store/Beside.h), its table with
/// 64-bit descriptors and room for reserveRows more rows, every tile's bytes as they were: for
/// a table whose room ran out, or one from elsewhere that keeps none. pFits and fdHeld stand
/// for the new file after it; a kill or a failure leaves the old one. A CFITSIO status.
int RebuildTiled(fitsfile* pFits, int& fdHeld, std::string& sKnownAs, LONGLONG reserveRows);

/// Frame lFrame of a cube of one RICE_1 tile per frame, decoded by our own coder from the tile's
/// bytes read through fd into pPixels (cols x rows pixels of the cube's type): true, with status
/// 0 or why not (a cut file, a tile that does not decode); false, and nothing done, for any
/// other image, which CFITSIO decodes.
bool ReadTiledFrame(fitsfile* pFits, int fd, LONGLONG lFrame, void* pPixels, int& status);

/// At a read-write open: what a writer killed between a tile and its count left after the heap
/// goes (zeros over it, the file cut to the count's size), so that the file is whole again; a
/// cube that is whole is left untouched. A CFITSIO status.
int TidyTiled(fitsfile* pFits, int fd, TiledAppender& appender);

/// CFITSIO's picture of the current HDU read again from the file, after our own writes.
int RepictureTiled(fitsfile* pFits);

} // namespace velum::detail
