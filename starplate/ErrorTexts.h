// SPDX-License-Identifier: MIT
// The agreed texts of CStarPlate's own errors, each written once and whole. Clients compare
// them to the character, so the quirks stay: each is marked where it is kept.
#pragma once

#include <fitsio.h>
#include <string>

namespace velum::detail {

inline const char* const NO_FILE = "Invalid FITS handle, no file open";
// Quirk: the frame operations end it with "!".
inline const char* const NO_FILE_CUBE = "Invalid FITS handle, no file open!";
// Quirk: names the method a second time.
inline const char* const NO_FILE_PARAMETERS = "Invalid FITS handle, no file open ( GetParameters )";

// Quirk: ends in " : ", the place where a name would go.
inline const char* const BAD_FILE_NAME = "Invalid file name : ";
inline const char* const NOT_CREATED_SYNTAX_TAIL =
    " ( CFITSIO's extended file name syntax, not taken for new files )";

inline const char* const BAD_BPP = "Invalid dBitsPerPixel, should be 16 ( BPP16 ) or 32 ( BPP32 ).";
// Quirk: two spaces after the comma.
inline const char* const BAD_BPP_RUN =
    "Invalid dBitsPerPixel,  should be 16 ( BPP16 ) or 32 ( BPP32 ).";
// Quirk: a space before the comma.
inline const char* const BAD_BPP_RECTANGLE =
    "Invalid dBitsPerPixel , should be 16 ( BPP16 ) or 32 ( BPP32 ).";

inline const char* const BAD_DATA = "Invalid data buffer pointer";
// Quirk: the rectangle writer ends it with "!".
inline const char* const BAD_DATA_RECTANGLE = "Invalid data buffer pointer!";
// Quirk: names the method a second time.
inline const char* const BAD_DATA_WRITE3D = "Invalid data buffer pointer ( Write3D )";

// Quirk: two spaces after the comma.
inline const char* const BAD_START = "Invalid start position,  pixel position outside image size.";

inline const char* const NOT_SINGLE_IMAGE =
    "Invalid NAXIS value. This method is only valid for a file containing a single image.";
inline const char* const NOT_A_CUBE =
    "Invalid NAXIS value. This method is only valid for a FITS data cube.";

inline const char* const FAILED_ALLOC = "Failed to allocate buffer for image pixel data";
// Quirk: Read3D of 32-bit frames ends it with ".".
inline const char* const FAILED_ALLOC_FRAME32 = "Failed to allocate buffer for image pixel data.";

inline const char* const COMPARE_READ = "Failed to read input FITS file image data!";

inline const char* const NULL_VALUE = "Invalid FITS value, cannot be NULL";
inline const char* const NULL_KEY = "Invalid FITS key name, cannot be NULL";
// Quirk: no space after "FITS_LOGICAL_KEY.", and "FITS_DATA_KEY" for FITS_DATE_KEY.
inline const char* const BAD_KEY_TYPE =
    "Invalid FITS key type. Must be one of: FITS_STRING_KEY, FITS_INTEGER_KEY, FITS_DOUBLE_KEY, "
    "FITS_LOGICAL_KEY.FITS_COMMENT_KEY, FITS_HISTORY_KEY, FITS_DATA_KEY";
inline const char* const STRUCTURE_KEY =
    "Invalid FITS key name, it describes the image's structure";

inline const char* const NOT_LAST_HDU =
    "Invalid HDU, frames are only appended to the file's last HDU";
inline const char* const COMPRESSED_CUBE =
    "Invalid HDU, frames cannot be appended to a tile-compressed image";
inline const char* const BAD_AUTO_SYNC = "Invalid dFrames or dSeconds, should be 0 or more";
inline const char* const BAD_RESERVE = "Invalid dCount, should be 0 or more";

/// The rectangle checks, in the order they are made.
inline const char* const BAD_LLROW_URROW = "Invalid llrow/urrow parameter!";
inline const char* const BAD_LLCOL_URCOL = "Invalid llcol/urcol parameter!";
inline const char* const BAD_LLROW = "Invalid llrow parameter!";
inline const char* const BAD_URROW = "Invalid urrow parameter!";
inline const char* const BAD_LLCOL = "Invalid llcol parameter!";
inline const char* const BAD_URCOL = "Invalid urcol parameter!";

inline std::string NotCreatedSyntax(const std::string& sName) {
    return BAD_FILE_NAME + sName + NOT_CREATED_SYNTAX_TAIL;
}

inline std::string SecondWriter(const std::string& sName) {
    return "Cannot open " + sName +
           " for writing, another object of this process has it open for writing";
}

inline std::string OtherProcessWriter(const std::string& sName) {
    return "Cannot open " + sName + " for writing, another process has it open for writing";
}

inline std::string CopyOntoItself(const std::string& sName) {
    return "Cannot copy onto " + sName + ", it is the source's own file";
}

inline std::string NotReplaced(const std::string& sName) {
    return "Cannot replace " + sName + ", it is not a regular file";
}

inline std::string NotOpened(const std::string& sName) {
    return "Cannot open " + sName + ", it is not a regular file";
}

inline std::string NotDecompressed(const std::string& sName) {
    return "Cannot open " + sName +
           ", its decompressed data are not the HDUs that its headers declare";
}

inline std::string NotWritable(const std::string& sName) {
    return "Cannot open " + sName +
           " for writing, CFITSIO would write to a copy in memory, not to the file";
}

// A read-write handle's close pads the data unit to the size its header declares: a header that
// cannot be true would grow the file by that much, or cut it.
inline std::string UntrueCount(const std::string& sName, const char* pszKey, const char* pszTrue) {
    return "Cannot open " + sName + " for writing, its " + pszKey + " is not " + pszTrue +
           ", which an image's header must say";
}

inline std::string UntrueSize(const std::string& sName) {
    return "Cannot open " + sName +
           " for writing, its axes declare more pixels than a file can hold";
}

inline std::string ImageNumberFault(long lFrames) {
    return "Invalid image number. File contains " + std::to_string(lFrames) + " images.";
}

inline std::string CompareSizeFault(long lRows, long lCols, long lOtherRows, long lOtherCols) {
    return "Image dimensions of comparison files DO NOT match! FITS 1: " + std::to_string(lRows) +
           "x" + std::to_string(lCols) + " FITS 2: " + std::to_string(lOtherRows) + "x" +
           std::to_string(lOtherCols);
}

// CFITSIO's text for the status, and where the system gave one, its reason (Windows).
inline std::string WithReason(int dFitsStatus, const std::string& sReason) {
    char szStatus[FLEN_STATUS] = {0};
    ffgerr(dFitsStatus, szStatus);
    return sReason.empty() ? std::string(szStatus) : std::string(szStatus) + ": " + sReason;
}

inline std::string NameFault(const std::string& sName, const std::string& sWhy) {
    return BAD_FILE_NAME + sName + sWhy;
}

inline std::string SyncFault(const std::string& sReason) {
    return "Failed to put the file on stable storage: " + sReason;
}

} // namespace velum::detail
