// SPDX-License-Identifier: MIT
/// @file
/// CStarPlate: one FITS image file (2-D image or 3-D cube of unsigned 16/32-bit pixels).
#pragma once

#include <fitsio.h>
#include <memory>
#include <string>
#include <vector>
#include <velum/Export.h>

/// The classes of both libraries.
namespace velum {

/// One FITS file held open through CFITSIO.
///
/// Every failure is thrown as a std::runtime_error whose text reads
/// "( CStarPlate::<Method>() ): <reason>". When a CFITSIO call fails, the reason is CFITSIO's
/// text for its status; so every writing call on a file open read-only (READMODE, or after
/// ReOpen) fails with "cannot write to readonly file". Apart from Write3D, nothing is rolled
/// back after a failure; the object stays usable.
///
/// Pixels are stored and read with the file's scaling (BZERO, BSCALE), also one that the client
/// writes with WriteKeyword, from the next call on: with BZERO 0 a 16-bit file stores 0 to
/// 32767. A pixel that the scaling cannot store fails its write with "datatype conversion
/// overflow" before any pixel is written, and so does a write that reaches a last record that
/// the file holds only in part (a file from elsewhere without its fill: "error reading from
/// FITS file"). A read of pixels that the file does not hold, those of an image being written
/// that no write has reached yet among them, fails with "tried to move past end of file".
///
/// Buffers handed out by Read, ReadSubImage, Read3D and GetHeader belong to the object: a
/// pixel buffer stays valid until the next Read, ReadSubImage or Read3D on this object (or
/// its destruction), the header array until the next GetHeader; the caller frees neither.
///
/// Every writing call (the creating constructors, Write, WriteSubImage, GenerateTestData,
/// Resize, the keyword writes, Write3D, ReWrite3D and SetChecksums) has handed what it wrote to the
/// operating system before it returns, and throws when it could not; a cube is a valid file holding
/// exactly the frames whose Write3D returned. So after the last writing call nothing is left for
/// the destructor's close to lose: the destructor cannot report a failure, and needs not.
///
/// Assignment makes the target share the source's file, header array and pixel buffer;
/// each is released once, when the last object that holds it lets go.
/// Pass by reference: a copy (the copy constructor) creates "Image.fit" in the current directory.
///
/// Threads: the class takes no locks. Objects of their own, each with its own file, may be
/// made and used on different threads at the same time, also as the process's first use of
/// CFITSIO (the constructors make CFITSIO's set-up once, thread-safely). One object serves
/// one thread at a time: its calls change the object's buffers, header array and counters
/// without synchronisation, so a client that shares an object serialises the calls, and
/// finishes with a returned buffer or header array before the next call on that object.
/// Objects that share a file through assignment share its CFITSIO handle too: use them on
/// one thread at a time as well. Two objects holding the same file name open are not safe
/// on different threads either, since CFITSIO shares the open file between them.
///
/// New files: the creating and copying constructors replace a regular file or a symbolic
/// link (the link itself) of the name, and refuse anything else (directory, device, FIFO,
/// socket). The new file is built whole under a hidden name beside it (".velum-...") and
/// renamed over the name, so that the name always holds the old file or the new one, also
/// when the process is killed; the next creation or open of the name removes what a killed
/// builder left. A creation that fails leaves what had the name as it was. A new image holds
/// all its pixels, a new cube its first frame (zero bytes, read as the unsigned offset until
/// written), so each is a valid file at once, which a read-write open takes up again after a
/// kill. Names are plain file names: names that CFITSIO's extended syntax would read as more
/// than a file ("[...]", "(...)", "+n", a leading "!", a "type://" prefix, "-", blanks before
/// or after) are refused.
class VELUM_STARPLATE_API CStarPlate {
public:
    static const int READMODE = 0;      ///< Open mode: read-only (CFITSIO's READONLY).
    static const int READWRITEMODE = 1; ///< Open mode: read and write (CFITSIO's READWRITE).

    static const int BPP16 = 16; ///< Unsigned 16-bit pixels: buffers of unsigned short.
    static const int BPP32 = 32; ///< Unsigned 32-bit pixels: buffers of unsigned int.

    static const int NAXES_COL = 0;  ///< Index of the columns (NAXIS1) in GetParameters' array.
    static const int NAXES_ROW = 1;  ///< Index of the rows (NAXIS2).
    static const int NAXES_NOF = 2;  ///< Index of the frame count (NAXIS3; 0 for a 2-D image).
    static const int NAXES_SIZE = 3; ///< Length of the array.

    static const int COMPRESSION_NONE = 0; ///< Pixels stored as they are.
    /// Each frame of a cube stored as one tile of the tiled image convention, coded RICE_1:
    /// lossless, and some half the bytes of a frame with the noise of the sky.
    static const int COMPRESSION_RICE = 1;

    /// @name Key types of WriteKeyword and UpdateKeyword, with what the value points to
    /// @{

    /// A NUL-terminated text; a value longer than one record holds goes on in CONTINUE
    /// records (the long-string convention), the comment on the last of them.
    static const int FITS_STRING_KEY = 0;
    static const int FITS_INTEGER_KEY = 1; ///< An int.
    /// A double, written with 17 significant digits, so that it reads back the same.
    static const int FITS_DOUBLE_KEY = 2;
    static const int FITS_LOGICAL_KEY = 3; ///< An int: 0 false, anything else true.
    static const int FITS_COMMENT_KEY = 4; ///< A NUL-terminated text; appends a COMMENT record.
    static const int FITS_HISTORY_KEY = 5; ///< A NUL-terminated text; appends a HISTORY record.
    static const int FITS_DATE_KEY = 6;    ///< Anything non-null, never read; writes DATE, now.
    /// A long long, the whole 64-bit range in exact digits (frame serials, nanosecond
    /// counters); a value that an int holds gives the record that FITS_INTEGER_KEY writes.
    static const int FITS_LONGLONG_KEY = 7;
    /// @}

    /// Opens an existing FITS file; dMode is READMODE or READWRITEMODE. A cube opened for
    /// writing loses the uncounted frame of a writer that died between its pixels and count.
    /// Opened for writing, a file that carries CHECKSUM and DATASUM keeps them true (see
    /// SetChecksums), one that a writer of this class left false by dying while it appended is
    /// mended here, and one whose sums are false for another reason keeps them false; nothing
    /// else is written by the open.
    /// Throws for an empty name ("Invalid file name : "), a FIFO, device or socket ("Cannot
    /// open NAME, it is not a regular file"; "-" and "stdin" still read standard input), for
    /// a gzip-compressed file whose decompressed bytes are not the HDUs its headers declare
    /// (cut short, or a bomb), a file CFITSIO cannot open (CFITSIO's text) and, with
    /// READWRITEMODE, for a name whose writes would go to a copy in memory (a section, a
    /// filter), an HDU whose stored bytes end past the file's end, whatever HDU the name
    /// selects ("tried to move past end of file"), and an image whose PCOUNT, GCOUNT or axes
    /// cannot be true ("Cannot open NAME for writing, its PCOUNT is not 0, which an image's
    /// header must say", the same for GCOUNT and 1; "Cannot open NAME for writing, its axes
    /// declare more pixels than a file can hold"). Any HDU opens: on a table the geometry
    /// queries fail with CFITSIO's text under GetParameters.
    CStarPlate(const char* pszFilename, int dMode);

    /// Creates the file holding one dRows x dCols image of dBitsPerPixel (BPP16 or BPP32), or
    /// a cube of one such frame when b3D is set; replaces a regular file or link of that name
    /// (see above).
    /// Throws, before anything is touched, for an empty name or one in CFITSIO's extended
    /// syntax, another bit depth, and a name held by anything but a regular file or link
    /// ("Cannot replace NAME, it is not a regular file"); with CFITSIO's text when the file
    /// or image cannot be created, leaving what had the name as it was.
    CStarPlate(const char* pszFilename, int dRows, int dCols, int dBitsPerPixel, bool b3D = false);

    /// The creating constructor with dFrameTimes as below (0: none; times are not kept with a
    /// compressed cube yet) and dCompression COMPRESSION_NONE (that file, byte for byte) or
    /// COMPRESSION_RICE for a cube (b3D): an empty primary HDU and a binary table that holds the
    /// cube by the tiled image convention, one Rice-coded tile per frame, which CFITSIO, fpack's
    /// funpack, fitsverify and astropy read as the image. The cube's keywords go in the table's
    /// header, and an open of the plain name lands on the image. Frame 0 is zero bytes until the
    /// first Write3D, as in a plain cube. Write3D appends; Read3D decodes one tile; ReWrite3D is
    /// refused. The table keeps room for 1048576 frames' rows between its rows and its tiles (16
    /// bytes each, never written until used; CFITSIO counts that room twice in the data unit's
    /// size, so the file holds as many zero bytes more at its end, which astropy takes for
    /// padding); when it runs out, an append rebuilds the file beside itself with as much room
    /// again, as a header that grows does (docs/compressed-cubes.md).
    /// Throws as the constructor above does, and for another dCompression ("Invalid dCompression,
    /// should be 0 ( COMPRESSION_NONE ) or 1 ( COMPRESSION_RICE )") and for COMPRESSION_RICE
    /// without b3D ("Invalid dCompression, only a cube ( b3D ) is stored tile-compressed") or
    /// with frame times ("Invalid dCompression, a cube with frame times is stored
    /// uncompressed").
    CStarPlate(const char* pszFilename, int dRows, int dCols, int dBitsPerPixel, bool b3D,
               int dFrameTimes, int dCompression);

    /// @name Frame times
    /// A cube can keep each frame's start time and exposure in the same file, for time-series
    /// work: a binary table "FRAMETIMES" that readers of the FITS time convention take as a
    /// time column (astropy's Table.read(name, hdu="FRAMETIMES", astropy_native=True) gives
    /// TIME as Time objects). Such a file holds an empty primary HDU, then the table, then the
    /// cube as an IMAGE extension: the cube stays last, where CFITSIO extends it, and opening
    /// the file by its plain name lands on the cube. The table's room for rows to come is the
    /// heap that FITS allows after a binary table (PCOUNT), which no row points into: each
    /// frame's row takes the first bytes of it, so an append changes NAXIS2 and PCOUNT, two
    /// neighbouring cards in one write, and no header or table is rewritten. When the room is
    /// used up the file is rebuilt once beside itself with as much room again (as a header
    /// growth is). TIME counts seconds from MJDREF, the midnight (UTC) of the day the file
    /// was made, with TIMESYS "UTC" and TIMEPIXR 0 (the start of the frame); the interface
    /// takes and gives Unix seconds. Why this way: a keyword per frame fills the header,
    /// which then rewrites the whole file as it grows; a table after the cube would stop the
    /// cube's growth; a time axis of the cube itself holds a regular cadence only, or looks
    /// the times up in such a table, which few readers follow (docs/frame-times.md weighs
    /// them). A kill between a frame and its time, at any point, leaves them agreeing at the
    /// next READWRITEMODE open: every frame whose Write3D returned has its time. Files made
    /// without times keep the layout of a single cube.
    /// @{

    /// Start time and exposure of one frame.
    struct FrameTime {
        /// Seconds since 1970-01-01T00:00:00 UTC as the system clock counts them (time(2),
        /// Python's time.time()): a double keeps them to a quarter of a microsecond until
        /// 2106, and needs no conversion from what a camera's driver gives. NaN when unknown.
        double dStart;
        /// Seconds; NaN when unknown.
        double dExposure;
    };

    /// Default room, in rows, that a file made with times keeps for them at first.
    static const int FRAME_TIMES = 4096;

    /// The creating constructor, with dFrameTimes > 0 making a cube that keeps each frame's
    /// time, with room for dFrameTimes rows made at once (FRAME_TIMES is a good default; a night
    /// of more frames rebuilds the file when the room runs out); 0 is the constructor above.
    /// Throws as that one does, and for a negative dFrameTimes or times without b3D.
    CStarPlate(const char* pszFilename, int dRows, int dCols, int dBitsPerPixel, bool b3D,
               int dFrameTimes);

    /// Appends one frame as Write3D(void*) does, with its start time (Unix seconds, see
    /// FrameTime) and exposure (seconds) in the same acknowledged step: the time's row is
    /// written after the frame's pixels and counted before the frame is. Write3D(void*) on such
    /// a cube stores an unknown time (NaN).
    /// Throws as Write3D(void*) does, and on a file that keeps no times, before anything is
    /// written.
    void Write3D(void* pData, double dStart, double dExposure);
    /// Write3D with times from pixels the caller holds const: they are only read.
    template <typename T> void Write3D(const T* pData, double dStart, double dExposure) {
        Write3D(Writable(pData), dStart, dExposure);
    }
    /// Each frame's time, in frame order, one per frame that the object shows (after Refresh,
    /// the new ones too); read from the file on every call.
    /// Throws when no file is open, on a file that keeps no times, and when the read fails.
    std::vector<FrameTime> GetFrameTimes() const;
    /// @}

    /// Creates the file with a copy of the source's current header (so an image of the same
    /// size and type), replacing a regular file or link of that name (see above); no pixels
    /// are copied. The copy of a tile-compressed cube of 16 or 32 bits is a new compressed cube
    /// (COMPRESSION_RICE) of its size, with the keywords of its header. Also the copy constructor:
    /// copying an object creates "Image.fit". Throws when the source has no file open (tagged
    /// GetParameters), for the names the creating constructor refuses, before anything is touched
    /// for the source's own file
    /// ("Cannot copy onto NAME, it is the source's own file"), and with CFITSIO's text when
    /// the file cannot be created or the header copied.
    CStarPlate(CStarPlate& rSource, const char* pszFilename = "Image.fit");

    /// Releases the header array and the pixel buffer and closes the file. Never throws.
    ~CStarPlate();

    /// Shares the source's file, header array, pixel buffer and write positions; the file the
    /// target held before is closed once no object holds it. Never throws.
    CStarPlate& operator=(const CStarPlate& rSource);

    /// Closes the file and opens it again, read-only. Buffers and write positions stay.
    /// Throws when no file is open (tagged GetFilename) or CFITSIO fails; after a failure of
    /// the close or the open the object has no file, and every later file operation fails.
    void ReOpen();

    /// Puts everything written so far on stable storage (the file's data and its directory
    /// entry), so that it survives a power cut or a system crash; call it at the end of an
    /// exposure or of a night, not per frame. A process that dies without it loses nothing:
    /// every writing call has handed its data to the operating system before it returned.
    /// Throws when no file is open, and when the hand-over or the flush to storage fails
    /// (CFITSIO's text, or "Failed to put the file on stable storage: " and the system's).
    void Sync();

    /// Bounded loss at a power cut: from now on Write3D puts the file on stable storage by
    /// itself once dFrames frames (when dFrames > 0) or dSeconds seconds (when dSeconds > 0)
    /// have passed since the last time, whichever comes first; 0 and 0, the default, leaves it
    /// to Sync. A frame's pixels reach the disk before the count that takes them in does, so a
    /// power cut or a system crash costs the frames acknowledged since the last such sync:
    /// fewer than dFrames, or those of the last dSeconds seconds (the time is only looked at
    /// when a frame is written), and never leaves a frame counted that is not whole. Without
    /// it, everything written since the last Sync may be lost (the system's own write-back,
    /// often up to half a minute, sometimes ten). The setting belongs to the open file, shared
    /// with assigned objects. Each sync costs a disk flush per frame that it ends.
    /// Throws when no file is open, and for a negative or non-finite value.
    void SetAutoSync(int dFrames, double dSeconds);

    /// The name of the open file as CFITSIO reports it.
    /// Throws when no file is open or CFITSIO fails.
    const std::string GetFilename();
    /// The same, on a const object.
    std::string GetFilename() const;

    /// The CFITSIO handle, null when no file is open. Use it, never close it. Never throws.
    fitsfile* GetBaseFile();
    /// The same, on a const object; CFITSIO's calls take the handle as it is.
    fitsfile* GetBaseFile() const;

    /// Fills each non-null target: the axis lengths at NAXES_COL, NAXES_ROW and NAXES_NOF
    /// (0 beyond NAXIS), NAXIS and BITPIX. Asks the file on every call.
    /// Throws when no file is open or CFITSIO fails.
    void GetParameters(long* plNaxes, int* pdNaxis = nullptr, int* pdBitpix = nullptr);
    /// The same, on a const object.
    void GetParameters(long* plNaxes, int* pdNaxis = nullptr, int* pdBitpix = nullptr) const;

    /// Columns (NAXIS1). Fails as GetParameters does, under its name.
    long GetCols();
    long GetCols() const; ///< The same, on a const object.
    /// Rows (NAXIS2). Fails as GetParameters does, under its name.
    long GetRows();
    long GetRows() const; ///< The same, on a const object.
    /// Frames (NAXIS3), 0 for a 2-D image. Fails as GetParameters does, under its name.
    long GetNumberOfFrames();
    long GetNumberOfFrames() const; ///< The same, on a const object.
    /// NAXIS: 2 for an image, 3 for a cube. Fails as GetParameters does, under its name.
    int GetNAxis();
    int GetNAxis() const; ///< The same, on a const object.
    /// BITPIX: 16 or 32 for the files this class creates; any value for a file from
    /// elsewhere. Fails as GetParameters does, under its name.
    int GetBpp();
    int GetBpp() const; ///< The same, on a const object.

    /// The header records of the current HDU, NUL-terminated strings in header order (END not
    /// among them); *pdCount receives their number. The array belongs to the object and is
    /// released at the start of the next GetHeader, whether it succeeds or not.
    /// Throws when no file is open or CFITSIO fails; std::bad_alloc when memory runs out.
    char** GetHeader(int* pdCount);

    /// Writes a keyword of type dValType (one of the FITS_*_KEY constants), updating it when
    /// it exists; pszKey and pszComment are used only for the value types (all but COMMENT,
    /// HISTORY and DATE). A keyword that no longer fits the header's blank space makes the
    /// whole file be rebuilt beside itself with a larger header and renamed over itself; a
    /// kill leaves the old file or the new one, a full disk throws and leaves the file as it
    /// was.
    /// Throws when no file is open, for a null value (every type), a type outside the
    /// constants, a null key name, one with "*", "?" or "#" in it, one that fixes the data's
    /// layout (SIMPLE, BITPIX, NAXIS, NAXISn, PCOUNT, GCOUNT, GROUPS, XTENSION, END), a
    /// read-only file, and with CFITSIO's text when the write fails. A BZERO or BSCALE written
    /// here is the scaling of every later pixel write and read (see above).
    void WriteKeyword(const char* pszKey, void* pKeyVal, int dValType, const char* pszComment);
    /// Makes room in the header for dCount more keyword records at once: when its blank records
    /// hold fewer, the file is rebuilt beside itself with room for at least dCount more (and
    /// the hundred that every growth adds) and renamed over itself, as a keyword that no
    /// longer fits makes it; call it before a night whose keywords would otherwise rebuild the
    /// file many times. Blank records that already hold dCount leave the file untouched. Every
    /// frame, keyword and kept checksum stays exact; a kill leaves the old file or the new one,
    /// a full disk throws and leaves the file and the object as they were. The records that
    /// the creating constructors reserve stay as they are.
    /// Throws when no file is open, for a negative dCount ("Invalid dCount, should be 0 or
    /// more"), on a read-only file, and with CFITSIO's text when the rebuild fails.
    void ReserveKeywords(int dCount);
    /// The same operation as WriteKeyword; its failures read "WriteKeyword" too.
    void UpdateKeyword(const char* pszKey, void* pKeyVal, int dValType, const char* pszComment);
    /// WriteKeyword from a value the caller holds const, a string literal among them: the
    /// value is only read.
    template <typename T>
    void WriteKeyword(const char* pszKey, const T* pKeyVal, int dValType, const char* pszComment) {
        WriteKeyword(pszKey, Writable(pKeyVal), dValType, pszComment);
    }
    /// UpdateKeyword from a value the caller holds const.
    template <typename T>
    void UpdateKeyword(const char* pszKey, const T* pKeyVal, int dValType, const char* pszComment) {
        WriteKeyword(pszKey, Writable(pKeyVal), dValType, pszComment);
    }

    /// @name Reading one keyword of the current HDU
    /// Each form looks pszKey up as WriteKeyword names it (case does not matter; a long name
    /// finds its HIERARCH record) and returns false, leaving its targets as they were, when
    /// the header has no such keyword. When psComment is not null it receives the keyword's
    /// comment: the text after its "/" and the blanks that follow that. The header is read
    /// afresh on each call, the writes of this object included. A keyword that the header
    /// holds more than once is read from its first record, value and comment alike. A record
    /// has a value only after "= " in columns 9 and 10 (a HIERARCH record after its name);
    /// COMMENT, HISTORY, blank-named and other records without one have no value, and their
    /// text from column 9 on is the comment.
    /// Each throws, tagged "ReadKeyword", when no file is open, for a null key name or one
    /// with "*", "?", "#" or a character outside printable ASCII, and with CFITSIO's text
    /// when the read fails or the value is not of the form asked for ("keyword value is
    /// undefined" for a keyword without a value, read as a number or a logical).
    /// @{

    /// The value as text: a string value without its enclosing quotes, each doubled quote
    /// read as one and trailing blanks dropped, whole when it goes on in CONTINUE records (the
    /// "&" that ends each part dropped, the last part's too, and the comment those of all its
    /// records, joined by blanks); any other value as the record writes it ("42", "1.5E-3",
    /// "T"); empty for a keyword without a value.
    bool ReadKeyword(const char* pszKey, std::string& sValue,
                     std::string* psComment = nullptr) const;
    /// A whole number: an integer value, or a floating-point one without a fraction. Throws
    /// "keyword value not integer" for any other value, and "datatype conversion overflow"
    /// for one out of the target's range, however many digits it has.
    bool ReadKeyword(const char* pszKey, long long& llValue,
                     std::string* psComment = nullptr) const;
    /// The same into an int.
    bool ReadKeyword(const char* pszKey, int& dValue, std::string* psComment = nullptr) const;
    /// An integer or floating-point value, its exponent letter E or D in either case. A value
    /// too small for a double reads as 0 or a denormal; one too large, and one that is no
    /// finite number, throws "datatype conversion overflow". Throws "keyword value not double"
    /// for a string, logical or complex value.
    bool ReadKeyword(const char* pszKey, double& dValue, std::string* psComment = nullptr) const;
    /// A logical value, T or F. Throws "keyword value not logical" for any other value.
    bool ReadKeyword(const char* pszKey, bool& bValue, std::string* psComment = nullptr) const;
    /// @}

    /// Writes the whole image from the caller's buffer, which must hold rows x cols pixels
    /// of the file's bit depth.
    /// Throws when no file is open, on a cube, for a null buffer, a BITPIX other than 16 or
    /// 32, a read-only file, and with CFITSIO's text when the write fails.
    void Write(void* pData);
    /// Writes uiBytes bytes of pixels at pixel dFPixel (counted from 0) or, when dFPixel is
    /// negative, where the running position stands (pixel 0 at first). A negative start, or
    /// a start of 0 after earlier runs, moves the running position past the run; any other
    /// start leaves it on the run's first pixel.
    /// Throws as Write(void*) does, and with "Invalid start position,  pixel position outside
    /// image size." for a run that starts outside the image or ends past its last pixel: nothing
    /// is written (CFITSIO would drop the pixels beyond the image without a word), and the
    /// running position stays on the run's first pixel.
    void Write(void* pData, unsigned int uiBytes, int dFPixel);
    /// Both forms of Write from pixels the caller holds const: they are only read.
    template <typename T> void Write(const T* pData) { Write(Writable(pData)); }
    /// The run form of Write from pixels the caller holds const.
    template <typename T> void Write(const T* pData, unsigned int uiBytes, int dFPixel) {
        Write(Writable(pData), uiBytes, dFPixel);
    }
    /// Reads the whole image into a buffer owned by the object: unsigned 16-bit pixels for
    /// BITPIX 16, unsigned 32-bit pixels for every other BITPIX. The previous buffer is
    /// released first.
    /// Throws when no file is open, on a cube, when the buffer cannot be allocated, when the
    /// file holds fewer pixels than its header declares ("tried to move past end of file"),
    /// and with CFITSIO's text when the read fails.
    void* Read();
    /// Changes the image to dRows x dCols pixels of the same type; CFITSIO refuses sizes
    /// it cannot make. The pixels keep their places in the file; new ones are zero bytes. The
    /// resized file is built beside the old one and renamed over it: a failure or a kill
    /// leaves the file (and the object) as they were.
    /// Throws when no file is open, on a cube, on a read-only file, and with CFITSIO's text.
    void Resize(int dRows, int dCols);
    /// Fills the image (the first frame of a cube) with a ramp 0, 1, 2, ... that wraps to 1
    /// after the largest pixel value.
    /// Throws when no file is open, for a BITPIX other than 16 or 32, when memory runs out,
    /// on a read-only file, and with CFITSIO's text when the write fails.
    void GenerateTestData();
    /// True when both images hold the same pixels. Reads both images, so a buffer that Read
    /// returned on either object before is no longer valid.
    /// Throws when the dimensions differ (never returns false for that), and as
    /// GetParameters and Read do on either object.
    bool Compare(CStarPlate& rOther);

    /// Reads the rectangle from corner (llrow, llcol) to corner (urrow, urcol), both included
    /// and counted from 0, into a buffer owned by the object: w x h pixels in row-major order
    /// at its start. The previous buffer is released first.
    /// Throws when no file is open, on a cube, for swapped corners or a corner outside the
    /// image, a BITPIX other than 16 or 32, when the buffer cannot be allocated or the file
    /// ends before the rectangle, and with CFITSIO's text when the read fails.
    void* ReadSubImage(int llrow, int llcol, int urrow, int urcol);
    /// Writes the rectangle, corners as in ReadSubImage, from the caller's w x h pixels.
    /// Throws as ReadSubImage does for the file and the corners, then for a null buffer, a
    /// read-only file, and with CFITSIO's text when the write fails.
    void WriteSubImage(int llrow, int llcol, int urrow, int urcol, void* pData);
    /// WriteSubImage from pixels the caller holds const: they are only read.
    template <typename T>
    void WriteSubImage(int llrow, int llcol, int urrow, int urcol, const T* pData) {
        WriteSubImage(llrow, llcol, urrow, urcol, Writable(pData));
    }

    /// Appends one frame (rows x cols pixels) to the cube and raises NAXIS3 to cover it; the
    /// first call on a created cube fills its first frame, the first call on an opened cube
    /// goes on after its last frame. On a tile-compressed cube of one RICE_1 tile per frame
    /// (COMPRESSION_RICE, or one that CFITSIO or fpack wrote so) the frame becomes one more
    /// tile, counted after its bytes as a plain frame is; a cube that keeps no room for another
    /// row is first rebuilt beside itself with room.
    /// A process killed between a frame's pixels and its count leaves bytes after the counted
    /// frames that some readers take for a broken HDU; the next READWRITEMODE open drops them.
    /// Throws when no file is open, on a 2-D image, for a null buffer, a BITPIX other than 16
    /// or 32, a read-only file, a cube that another HDU follows or a tile-compressed image of
    /// other tiles, another coding or with CHECKSUM or DATASUM (the text says which; before
    /// anything is written), and with CFITSIO's text when the write or the keyword update
    /// fails. A failed call leaves the file holding the frames it held before.
    void Write3D(void* pData);
    /// Write3D from pixels the caller holds const: they are only read.
    template <typename T> void Write3D(const T* pData) { Write3D(Writable(pData)); }
    /// Overwrites frame dImageNumber (from 0) with the caller's pixels.
    /// Throws when no file is open, on a 2-D image, for a null buffer, a frame the cube does
    /// not hold, a BITPIX other than 16 or 32, a read-only file, and with CFITSIO's text.
    void ReWrite3D(void* pData, int dImageNumber);
    /// ReWrite3D from pixels the caller holds const: they are only read.
    template <typename T> void ReWrite3D(const T* pData, int dImageNumber) {
        ReWrite3D(Writable(pData), dImageNumber);
    }
    /// On an object opened read-only, takes in the frames that another process has appended
    /// since the open or the last Refresh, and returns the number of frames (0 for a 2-D
    /// image). A count is taken once the header in the file says it and whole records of the
    /// file hold all of its frames' bytes, never before (the writer writes a frame's pixels
    /// before its count); a count behind the one shown is not taken, so it never goes back. When
    /// the file under the name is no longer the one the object holds (a header growth or a Resize
    /// renamed a rebuilt file over it), or the writer added keywords, the name is opened again,
    /// read-only, at the same HDU, and the object holds the new file from then on, its keywords
    /// included. On CFITSIO's public road every call opens the name again. On an object that
    /// writes, and on a name CFITSIO reads into memory (a section, a .gz), it returns the count and
    /// takes nothing in. Buffers handed out before stay valid.
    /// Throws when no file is open, on a table, and with CFITSIO's text when the file cannot be
    /// read or opened again (then the object keeps the file it held).
    long Refresh();
    /// Reads frame dImageNumber (from 0) into a buffer owned by the object. The previous
    /// buffer is released first.
    /// Throws when no file is open, for a frame the cube does not hold ("Invalid image
    /// number. File contains N images."), on a 2-D image, a BITPIX other than 16 or 32, when
    /// the buffer cannot be allocated or the file ends before the frame, and with CFITSIO's
    /// text when the read fails.
    void* Read3D(int dImageNumber);

    /// @name Checksums: CHECKSUM and DATASUM (the FITS checksum convention)
    /// @{

    /// On, writes both keywords at once, summed from the file's bytes, and keeps them true
    /// after every later writing call, at the cost of the bytes each writes (plus a full read
    /// after a call that failed); off, removes both, so that the file claims no integrity it
    /// no longer has. A file opened with READWRITEMODE that carries both keywords, true, and a
    /// copy of a source that carries them, keep them true without being asked, also after a
    /// call that failed; false ones stay false until this call; others get none. On also
    /// writes the zeros of pixels not yet written, since readers need the whole data unit.
    /// Throws when no file is open, on a read-only file, and with CFITSIO's text when the read,
    /// the keyword writes or the hand-over fail.
    void SetChecksums(bool bOn);
    /// True when the current HDU carries both keywords and the file's bytes, read now, hold
    /// them (a file shorter than its data unit holds none). Reads the whole HDU.
    /// Throws when no file is open ("Invalid FITS handle, no file open") and with CFITSIO's
    /// text when a read fails.
    bool VerifyChecksums();
    /// @}

private:
    struct FitsHolder;

    // The interface's writers take void* and only read through it. As void*, the forwarded
    // value takes the original overload, never a template again; templates rather than
    // const void* overloads, so that a null literal still finds one overload alone.
    template <typename T> static void* Writable(const T* pValue) {
        return const_cast<void*>(static_cast<const void*>(pValue));
    }
    // The keyword reader's look-up: false when the header has no such keyword; throws for
    // the rest. bText reads a string value whole, else the value as the record writes it.
    bool FindKeyword(const char* pszKey, std::string& sValue, std::string* psComment,
                     bool bText) const;

    void DeleteBuffer();
    [[noreturn]] void ThrowException(std::string sMethod, std::string sMsg);
    [[noreturn]] void ThrowException(std::string sMethod, int dFitsStatus);

    // The opening checks of the 2-D operations: a file, its geometry, NAXIS 2.
    void ImagePreamble(const std::string& sMethod, int& dBitpix, long& lCols, long& lRows);
    // The frame operations' first checks: a file, and its geometry; returns NAXIS.
    int CubeGeometry(const std::string& sMethod, int& dBitpix, long (&alNaxes)[3]);
    // CFITSIO accepts small writes to a read-only file and drops them at close.
    void RequireWritable(const std::string& sMethod);
    // WriteKeyword's checks of its arguments, before anything is written.
    void RequireWritableKeyword(const char* pszKey, const void* pKeyVal, int dValType);
    // Write3D's steps: the frames that the next one follows; the cube's fitness for an append
    // (the last HDU, not compressed, a dead writer's uncounted frame gone); NAXIS3 from lWas to
    // lCount with the checksums (and the frame times' count before it), handed over (a CFITSIO
    // status); and after a failure, the file back to the frames, time rows and bytes it held,
    // then the throw.
    long FramesBeforeAppend(const long (&alNaxes)[3]) const;
    void RequireAppendable(const std::string& sMethod);
    int CountFrame(long lWas, long lCount);
    [[noreturn]] void UndoAppend(const std::string& sMethod, int dStatus, long lWas, long lCount,
                                 LONGLONG lSizeBefore, bool bCountTouched, LONGLONG lTimeRowsWere,
                                 const std::string& sSyncFault);
    // Hands what the writing call buffered over to the system; a status that is already a
    // failure, or a failed hand-over, drops the call's buffered records and throws.
    void Acknowledge(const std::string& sMethod, int dStatus);
    // The opening constructor's steps for writing: a header that tells the truth, a cube cut
    // back to its whole frames, a dead writer's uncounted frame and torn first frame gone
    // (throws); and once CFITSIO holds the file, what a writer or reader needs of it (a
    // CFITSIO status).
    void RepairForWriting(const std::string& sCube, int fd);
    int SettleOpened(FitsHolder& file);
    // Both creating constructors: the file is built beside sName and renamed over it; with a
    // source its header is copied, otherwise an image of dNaxis axes plNaxes is made.
    // dTimeRows > 0: the cube keeps frame times, with that room.
    void Create(const std::string& sName, CStarPlate* pSource, int dBitsPerPixel, int dNaxis,
                long* plNaxes, int dTimeRows = 0, int dCompression = COMPRESSION_NONE);
    // Write3D on a tile-compressed cube: false, and nothing done, for any other HDU.
    bool AppendTiled(const std::string& sMethod, void* pData);
    // Replaces the held pixel buffer with one of lCount pixels; 16-bit for BITPIX 16,
    // 32-bit otherwise. A read-only file must hold lCount pixels from lFirstPixel (from 0).
    void* AllocateBuffer(const std::string& sMethod, LONGLONG lCount, int dBitpix,
                         const std::string& sFailMsg, LONGLONG lFirstPixel = 0);

    fitsfile* m_pFits;
    char** m_pHeader;
    void* m_pDataBuffer;
    long m_lFPixel;
    long m_iFrame;

    // Joint ownership behind the raw fields above, so that assigned objects release
    // each handle and array exactly once.
    std::shared_ptr<FitsHolder> m_spFits;
    std::shared_ptr<char*> m_spHeader;
    std::shared_ptr<void> m_spDataBuffer;
    // Set by the opening constructor: Write3D appends after the frames already stored.
    bool m_bAppendToStored;
};

} // namespace velum
