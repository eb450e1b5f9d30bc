// SPDX-License-Identifier: MIT
// CStarPlate: one FITS image file (2-D image or 3-D cube of unsigned 16/32-bit pixels).
#pragma once

#include <fitsio.h>
#include <memory>
#include <string>
#include <velum/Export.h>

namespace velum {

/// One FITS file held open through CFITSIO.
///
/// Every failure is thrown as a std::runtime_error whose text reads
/// "( CStarPlate::<Method>() ): <reason>". Buffers handed out by Read, ReadSubImage,
/// Read3D and GetHeader belong to the object: they stay valid until the next call of
/// the same family on this object (or its destruction) and are never freed by the caller.
///
/// Every writing call (the creating constructors, Write, WriteSubImage, GenerateTestData,
/// Resize, the keyword writes, Write3D and ReWrite3D) has handed what it wrote to the operating
/// system before it returns, and throws when it could not; a cube is a valid file holding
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
/// socket). A creation that fails leaves what had the name as it was. Names are plain file
/// names: names that CFITSIO's extended syntax would read as more than a file ("[...]",
/// "(...)", "+n", a leading "!", a "type://" prefix, "-") are refused.
class VELUM_STARPLATE_API CStarPlate {
public:
    /// Open modes of the opening constructor (CFITSIO's READONLY and READWRITE).
    static const int READMODE = 0;
    static const int READWRITEMODE = 1;

    /// Bits per pixel: unsigned 16-bit or unsigned 32-bit pixels.
    static const int BPP16 = 16;
    static const int BPP32 = 32;

    /// Indices into the axis-length array filled by GetParameters.
    static const int NAXES_COL = 0;
    static const int NAXES_ROW = 1;
    static const int NAXES_NOF = 2;
    static const int NAXES_SIZE = 3;

    /// Key types of WriteKeyword / UpdateKeyword.
    /// value: NUL-terminated text; a value longer than one record holds goes on in
    /// CONTINUE records (the long-string convention), the comment on the last of them
    static const int FITS_STRING_KEY = 0;
    static const int FITS_INTEGER_KEY = 1; ///< value: int
    /// value: double, written with 17 significant digits, so that it reads back the same
    static const int FITS_DOUBLE_KEY = 2;
    static const int FITS_LOGICAL_KEY = 3; ///< value: int, 0 false, else true
    static const int FITS_COMMENT_KEY = 4; ///< value: NUL-terminated comment text
    static const int FITS_HISTORY_KEY = 5; ///< value: NUL-terminated history text
    static const int FITS_DATE_KEY = 6;    ///< value: any non-null pointer; writes DATE

    /// Opens an existing file; mode is READMODE or READWRITEMODE.
    CStarPlate(const char* pszFilename, int dMode);

    /// Creates a file (replacing a regular file or link of that name, see above) holding one
    /// rows x cols image, or a cube of one such frame when b3D is set.
    CStarPlate(const char* pszFilename, int dRows, int dCols, int dBitsPerPixel, bool b3D = false);

    /// Creates a file (replacing a regular file or link of that name, see above) whose header
    /// is a copy of the source's current header; no pixels are copied. Also the copy
    /// constructor.
    CStarPlate(CStarPlate& rSource, const char* pszFilename = "Image.fit");

    ~CStarPlate();

    /// Shares the source's file, header array, pixel buffer and counters.
    CStarPlate& operator=(const CStarPlate& rSource);

    /// Closes the file and opens it again, read-only.
    void ReOpen();

    /// Puts everything written so far on stable storage (the file's data and its directory
    /// entry), so that it survives a power cut or a system crash; call it at the end of an
    /// exposure or of a night, not per frame. A process that dies without it loses nothing:
    /// every writing call has handed its data to the operating system before it returned.
    void Sync();

    /// The name of the open file as CFITSIO reports it.
    const std::string GetFilename();

    /// The CFITSIO handle (null when no file is open). Use it, never close it.
    fitsfile* GetBaseFile();

    /// Fills each non-null target: axis lengths at NAXES_COL/ROW/NOF (0 beyond NAXIS),
    /// NAXIS and BITPIX.
    void GetParameters(long* plNaxes, int* pdNaxis = nullptr, int* pdBitpix = nullptr);

    long GetCols();
    long GetRows();
    long GetNumberOfFrames();
    int GetNAxis();
    int GetBpp();

    /// The header records of the current HDU; *pdCount receives their number.
    char** GetHeader(int* pdCount);

    /// Writes or updates one keyword; key name and comment matter for the four value types.
    void WriteKeyword(const char* pszKey, void* pKeyVal, int dValType, const char* pszComment);
    /// The same operation as WriteKeyword.
    void UpdateKeyword(const char* pszKey, void* pKeyVal, int dValType, const char* pszComment);

    /// Writes the whole image from the caller's buffer.
    void Write(void* pData);
    /// Writes a run of pixels at start (counted from 0), or continues the last run when
    /// start is negative.
    void Write(void* pData, unsigned int uiBytes, int dFPixel);
    /// Reads the whole image into a buffer owned by the object.
    void* Read();
    void Resize(int dRows, int dCols);
    void GenerateTestData();
    /// True when both images hold the same pixels; differing dimensions throw.
    bool Compare(CStarPlate& rOther);

    /// Reads the rectangle into a buffer owned by the object (w x h pixels, row-major).
    void* ReadSubImage(int llrow, int llcol, int urrow, int urcol);
    /// Writes the rectangle from the caller's w x h pixels.
    void WriteSubImage(int llrow, int llcol, int urrow, int urcol, void* pData);

    /// Appends the next frame to the cube.
    void Write3D(void* pData);
    /// Overwrites frame dImageNumber (from 0).
    void ReWrite3D(void* pData, int dImageNumber);
    /// Reads frame dImageNumber (from 0) into a buffer owned by the object.
    void* Read3D(int dImageNumber);

private:
    struct FitsHolder;

    void DeleteBuffer();
    [[noreturn]] void ThrowException(std::string sMethod, std::string sMsg);
    [[noreturn]] void ThrowException(std::string sMethod, int dFitsStatus);

    // The opening checks of the 2-D operations: a file, its geometry, NAXIS 2.
    void ImagePreamble(const std::string& sMethod, int& dBitpix, long& lCols, long& lRows);
    // The frame operations' first checks: a file, and its geometry; returns NAXIS.
    int CubeGeometry(const std::string& sMethod, int& dBitpix, long (&alNaxes)[3]);
    // CFITSIO accepts small writes to a read-only file and drops them at close.
    void RequireWritable(const std::string& sMethod);
    // Hands what the writing call buffered over to the system; a status that is already a
    // failure, or a failed hand-over, drops the call's buffered records and throws.
    void Acknowledge(const std::string& sMethod, int dStatus);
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
