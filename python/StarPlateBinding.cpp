// SPDX-License-Identifier: MIT
// velum.StarPlate: a CStarPlate whose pixels come and go as numpy arrays.
#include "Binding.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <velum/CStarPlate.h>

namespace velum_python {

namespace {

using velum::CStarPlate;

// A snapshot of the file's shape, taken under the lock by GetGeometry and used after the lock is
// let go. A dNaxis of 3 marks a cube, and the methods that need frames test for it. lFrames is the
// count at the moment of the call, so a frame appended by another thread afterwards is not in it.
struct Geometry {
    int dBitpix;
    int dNaxis;
    long lCols;
    long lRows;
    long lFrames;
};

// The library's pixel types: unsigned 16-bit for BITPIX 16, unsigned 32-bit for all else.
py::dtype PixelType(int dBitpix) {
    return dBitpix == CStarPlate::BPP16 ? py::dtype::of<std::uint16_t>()
                                        : py::dtype::of<std::uint32_t>();
}

// Writes a shape the way numpy prints one, so that the two shapes in a TakePixels message can be
// compared: 2 rows and 3 columns give "(2, 3)".
std::string Shape(long lRows, long lCols) {
    return "(" + std::to_string(lRows) + ", " + std::to_string(lCols) + ")";
}

// What has no meaning on a 2-D image is a wrong type of object, as len() of a number is.
void RequireCube(const Geometry& g, const char* pszWhat) {
    // pszWhat is the Python name of the operation and opens the message, so one check serves
    // read_cube, len(), iter() and the calls that take a frame number.
    if (g.dNaxis != 3) {
        throw py::type_error(std::string(pszWhat) +
                             ": the file holds a 2-D image, which has no frames; read() gives "
                             "its pixels");
    }
}

// A frame number as Python counts them: -1 is the last frame; IndexError outside the cube.
int FrameIndex(const py::handle& frame, const Geometry& g, const char* pszWhat) {
    // The check for a cube comes before the one on the number, so that a 2-D image raises
    // TypeError whatever the frame argument is.
    RequireCube(g, pszWhat);
    // PyNumber_Index takes what Python accepts as an index, numpy integers included, and refuses a
    // float with TypeError instead of cutting it off. It returns a new reference, hence the steal.
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(frame.ptr()));
    if (!index) {
        throw py::error_already_set();
    }
    int dOverflow = 0;
    long long llFrame = PyLong_AsLongLongAndOverflow(index.ptr(), &dOverflow);
    // For a number beyond 64 bits the conversion returns -1 and sets dOverflow. Without the test
    // of dOverflow here, such a number would pass for -1 and select the last frame.
    if (dOverflow == 0 && llFrame < 0) {
        llFrame += g.lFrames;
    }
    // With 5 frames, -1 has become 4 and passes, -5 has become 0 and passes, -6 has become -1 and
    // is refused, and so is 5. An empty cube refuses every number.
    if (dOverflow != 0 || llFrame < 0 || llFrame >= g.lFrames) {
        // The message shows the number as the caller gave it, not the sum with the frame count: -6
        // is reported as -6.
        PyErr_SetString(PyExc_IndexError,
                        (std::string(pszWhat) + ": frame " + py::str(index).cast<std::string>() +
                         " out of range; the cube holds " + std::to_string(g.lFrames) +
                         (g.lFrames == 1 ? " frame" : " frames"))
                            .c_str());
        throw py::error_already_set();
    }
    return static_cast<int>(llFrame);
}

// CFITSIO's short text for a status code. The library's messages end in these texts, so comparing
// against them tells which status lay behind a failure that arrives only as a string.
std::string StatusText(int dStatus) {
    char szStatus[FLEN_STATUS] = {0};
    ffgerr(dStatus, szStatus);
    return szStatus;
}

// For failures found in this binding rather than in the library: the text has the library's form,
// but with StarPlate and the Python method's name in front. The thrown error_already_set carries
// the velum.Error just set.
[[noreturn]] void RaiseFitsError(const std::string& sWhat, const std::string& sReason) {
    PyErr_SetString(ErrorClass(), ("( StarPlate." + sWhat + "() ): " + sReason).c_str());
    throw py::error_already_set();
}

// The opening of each message from a CStarPlate constructor. The checks below compare whole texts,
// so a change of the library's wording would silently turn the OSErrors back into plain
// velum.Errors.
const std::string kConstructor = "( CStarPlate::CStarPlate() ): ";

// The disk file that CFITSIO opens for a name that selects at most an HDU of it; empty for
// any other name (a filter, a copy, another kind of file), whose failure may lie elsewhere.
std::string RootFile(const std::string& sName) {
    // The name and its parts are copied into buffers of FLEN_FILENAME characters, terminator
    // included, so a longer name is not parsed at all and counts as one without a root file.
    if (sName.size() >= FLEN_FILENAME) {
        return std::string();
    }
    // ffifile2 takes a char* that is not const, so it gets a zero-terminated copy of the name.
    std::vector<char> vName(sName.begin(), sName.end());
    vName.push_back('\0');
    // One buffer for each output of ffifile2, in its order: 0 is the URL type, 1 the input file, 2
    // the output file, 3 the extension, and 4 to 8 the row filter, binning, column, pixel filter
    // and compression parts.
    std::vector<std::vector<char>> vParts(9, std::vector<char>(FLEN_FILENAME, '\0'));
    int status = 0;
    ffifile2(vName.data(), vParts[0].data(), vParts[1].data(), vParts[2].data(), vParts[3].data(),
             vParts[4].data(), vParts[5].data(), vParts[6].data(), vParts[7].data(),
             vParts[8].data(), &status);
    // Index 3, the extension, is left out of this test on purpose: "a.fits[1]" still names the
    // disk file a.fits, and a failure to open it is a failure of that file. With any of the other
    // parts the failure may come from elsewhere.
    const bool bOthers = vParts[2][0] != '\0' || vParts[4][0] != '\0' || vParts[5][0] != '\0' ||
                         vParts[6][0] != '\0' || vParts[7][0] != '\0' || vParts[8][0] != '\0';
    // CFITSIO expands a leading "~" itself.
    if (status != 0 || bOthers || std::strcmp(vParts[0].data(), "file://") != 0 ||
        vParts[1][0] == '\0' || vParts[1][0] == '~') {
        // The system calls that look for the errno do not expand "~". They would report a missing
        // file for a name that CFITSIO had found, so such a name gets no root file either.
        return std::string();
    }
    return vParts[1].data();
}

// The library's failure to open a file, raised as the OSError that the system gives for the
// same open when the failure is CFITSIO's open or first read; false when it is not one.
bool SetOpenFailure(const std::runtime_error& e, const py::object& path, const std::string& sName,
                    bool bWriting, const std::string& sTag = kConstructor) {
    // Only these two statuses point to the system's open or first read. Other failures, such as a
    // file that is not FITS, have no errno and stay with the caller as velum.Error.
    const std::string sText = e.what();
    if (sText != sTag + StatusText(FILE_NOT_OPENED) && sText != sTag + StatusText(READ_ERROR)) {
        return false;
    }
    const std::string sRoot = RootFile(sName);
    if (sRoot.empty()) {
        return false;
    }
    // The name as the caller gave it, unless it said more than the file.
    const py::object filename = sRoot == sName ? path : py::str(sRoot);
    // True means that the Python error is set and the caller must throw error_already_set. False
    // means that nothing is set, also when the retried open succeeds, and the caller rethrows the
    // library's own exception.
    return SetFileSystemError("_open_failure", py::make_tuple(sText, filename, sRoot, bWriting));
}

// The same for a creation: a folder that takes no new file, or a folder in the name's place.
bool SetCreateFailure(const std::runtime_error& e, const py::object& path,
                      const std::string& sName) {
    // Two texts are recognised, each with its own look at the system: a file that could not be
    // created is tried again with a probe file in the same folder, and a name that cannot be
    // replaced is tested for being a folder.
    const std::string sText = e.what();
    if (sText == kConstructor + StatusText(FILE_NOT_CREATED)) {
        return SetFileSystemError("_create_failure", py::make_tuple(sText, path, sName));
    }
    if (sText == kConstructor + "Cannot replace " + sName + ", it is not a regular file") {
        return SetFileSystemError("_replace_failure", py::make_tuple(sText, path, sName));
    }
    return false;
}

// One open file. Every call on the CStarPlate holds the lock, and no thread waits for the
// lock while it holds the GIL, so threads cannot deadlock; the long calls run without the GIL.
class StarPlate {
public:
    // Takes ownership of an open file; the pointer is null only after Close has moved it out.
    explicit StarPlate(std::unique_ptr<CStarPlate> pFile) : m_pFile(std::move(pFile)) {}

    // Serves both the constructor StarPlate(path, mode) and StarPlate.open. The mode is checked
    // first, so a wrong one raises ValueError before the path is looked at.
    static std::unique_ptr<StarPlate> Open(const Path& path, const std::string& sMode) {
        int dMode = 0;
        if (sMode == "r") {
            dMode = CStarPlate::READMODE;
        } else if (sMode == "rw") {
            dMode = CStarPlate::READWRITEMODE;
        } else {
            throw py::value_error("mode must be 'r' or 'rw', not '" + sMode + "'");
        }
        // Turning the path into text runs Python code, so it must be done before the GIL is
        // released below.
        const std::string sPath = PathText(path);
        try {
            // The release object lives inside the try block. When the constructor throws,
            // unwinding takes the GIL back before the handler runs, and the handler may therefore
            // call into Python.
            py::gil_scoped_release release;
            return std::make_unique<StarPlate>(std::make_unique<CStarPlate>(sPath.c_str(), dMode));
        } catch (const std::runtime_error& e) {
            // A recognised failure has its OSError set by now and error_already_set picks it up.
            // Anything else goes on as the library's exception, which the module's translator
            // turns into velum.Error.
            if (SetOpenFailure(e, path, sPath, dMode != CStarPlate::READMODE)) {
                throw py::error_already_set();
            }
            throw;
        }
    }

    static std::unique_ptr<StarPlate> Create(const Path& path, long lRows, long lCols, int dBitpix,
                                             bool bCube, bool bChecksums,
                                             const BoolOrInt& frameTimes,
                                             const OptionalStr& compression) {
        // The library takes int, so the range is checked on the wider type before the casts below.
        // Where long has 64 bits, 4294967297 rows would otherwise arrive as 1.
        if (lRows < 0 || lCols < 0 || lRows > INT_MAX || lCols > INT_MAX) {
            throw py::value_error("rows and cols must lie between 0 and " +
                                  std::to_string(INT_MAX));
        }
        // True for the default room, or the rows of room to make at once.
        long lTimes = 0;
        // bool must be tested before int, because Python's bool is a subclass of int. True asks
        // for the library's default room FRAME_TIMES, while the integer 1 asks for room for one
        // row; False and 0 both mean no frame times.
        if (py::isinstance<py::bool_>(frameTimes)) {
            lTimes = frameTimes.cast<bool>() ? CStarPlate::FRAME_TIMES : 0;
        } else if (py::isinstance<py::int_>(frameTimes)) {
            lTimes = frameTimes.cast<long>();
            if (lTimes < 0 || lTimes > INT_MAX) {
                throw py::value_error("frame_times must lie between 0 and " +
                                      std::to_string(INT_MAX));
            }
        } else {
            throw py::type_error("frame_times is a bool or an int, not " + TypeName(frameTimes));
        }
        int dCompression = CStarPlate::COMPRESSION_NONE;
        // None and "none" both leave COMPRESSION_NONE in place, and the comparison is exact:
        // "Rice" raises ValueError.
        if (!compression.is_none()) {
            if (!py::isinstance<py::str>(compression)) {
                throw py::type_error("compression is None or a str, not " + TypeName(compression));
            }
            const auto sCompression = compression.cast<std::string>();
            if (sCompression == "rice") {
                dCompression = CStarPlate::COMPRESSION_RICE;
            } else if (sCompression != "none") {
                throw py::value_error("compression is None, 'none' or 'rice', not '" +
                                      sCompression + "'");
            }
        }
        const std::string sPath = PathText(path);
        // Declared outside the try block, so that the file survives it and the checksums can still
        // be switched on before the object is handed over.
        std::unique_ptr<CStarPlate> pFile;
        try {
            py::gil_scoped_release release;
            pFile = std::make_unique<CStarPlate>(sPath.c_str(), static_cast<int>(lRows),
                                                 static_cast<int>(lCols), dBitpix, bCube,
                                                 static_cast<int>(lTimes), dCompression);
        } catch (const std::runtime_error& e) {
            if (SetCreateFailure(e, path, sPath)) {
                throw py::error_already_set();
            }
            throw;
        }
        // No lock is needed here: the file is still held by this local pointer alone, and no other
        // thread can reach it before the StarPlate below exists.
        if (bChecksums) {
            py::gil_scoped_release release;
            pFile->SetChecksums(true);
        }
        return std::make_unique<StarPlate>(std::move(pFile));
    }

    static std::unique_ptr<StarPlate> CreateLike(const Plate& source, const Path& path) {
        if (!py::isinstance<StarPlate>(source)) {
            throw py::type_error("create_like copies a StarPlate, not " + TypeName(source));
        }
        // A reference into the Python object. The argument source holds that object for the whole
        // call, also while the GIL is released.
        auto& rSource = source.cast<StarPlate&>();
        const std::string sPath = PathText(path);
        try {
            py::gil_scoped_release release;
            // The source's lock is held while its header is copied, so no other thread can close
            // or change the source meanwhile. A closed source raises ValueError from File, whose
            // text matches no creation failure and so passes through the handler unchanged.
            std::lock_guard<std::mutex> lock(rSource.m_mutex);
            return std::make_unique<StarPlate>(
                std::make_unique<CStarPlate>(rSource.File(), sPath.c_str()));
        } catch (const std::runtime_error& e) {
            if (SetCreateFailure(e, path, sPath)) {
                throw py::error_already_set();
            }
            throw;
        }
    }

    // Takes the lock because Close moves the pointer out under it; a null m_pFile is what "closed"
    // means throughout the class.
    bool Closed() {
        auto lock = Lock();
        return !m_pFile;
    }

    std::string Filename() {
        auto lock = Lock();
        return File().GetFilename();
    }

    // Locks, copies the values and unlocks. It must not be called by code that already holds the
    // lock: the mutex is not recursive and the thread would wait for itself.
    Geometry GetGeometry() {
        auto lock = Lock();
        return GeometryLocked();
    }

    // The frame count comes first, the axis that varies slowest, which is the reverse of the FITS
    // order NAXIS1, NAXIS2, NAXIS3: a cube of 10 frames with 512 rows and 1024 columns gives (10,
    // 512, 1024).
    py::tuple ShapeTuple() {
        const Geometry g = GetGeometry();
        if (g.dNaxis == 3) {
            return py::make_tuple(g.lFrames, g.lRows, g.lCols);
        }
        return py::make_tuple(g.lRows, g.lCols);
    }

    Pixels Read() {
        const Geometry g = GetGeometry();
        // The array is made here, while the GIL is held, and filled by CopyOut without it. Its
        // dtype and size come from the geometry and must agree with what the library's buffer
        // holds.
        py::array out(PixelType(g.dBitpix), std::vector<py::ssize_t>{g.lRows, g.lCols});
        CopyOut(out, [](CStarPlate& rFile) { return rFile.Read(); });
        return out;
    }

    Pixels ReadSubImage(int llrow, int llcol, int urrow, int urcol) {
        const Geometry g = GetGeometry();
        // A rectangle the library refuses, outside the image or turned round, gets an empty
        // array that is never filled.
        const bool bInside = 0 <= llrow && llrow <= urrow && urrow < g.lRows && 0 <= llcol &&
                             llcol <= urcol && urcol < g.lCols;
        // Both corners belong to the rectangle, hence the + 1: rows 2 to 5 make a height of 4, and
        // equal corners a height of 1.
        const long lHeight = bInside ? static_cast<long>(urrow) - llrow + 1 : 0;
        const long lWidth = bInside ? static_cast<long>(urcol) - llcol + 1 : 0;
        py::array out(PixelType(g.dBitpix), std::vector<py::ssize_t>{lHeight, lWidth});
        // The call goes to the library even for a refused rectangle, so that the caller gets the
        // library's own message. The array then has 0 bytes, and CopyOut would copy nothing in any
        // case.
        CopyOut(out,
                [=](CStarPlate& rFile) { return rFile.ReadSubImage(llrow, llcol, urrow, urcol); });
        return out;
    }

    Pixels ReadFrame(const IntArg& frame) {
        const Geometry g = GetGeometry();
        // A negative number is resolved against the geometry just read, so -1 means the last frame
        // as of this call, even if another thread appends one before the read.
        const int dFrame = FrameIndex(frame, g, "read_frame");
        py::array out(PixelType(g.dBitpix), std::vector<py::ssize_t>{g.lRows, g.lCols});
        CopyOut(out, [=](CStarPlate& rFile) { return rFile.Read3D(dFrame); });
        return out;
    }

    // Straight into the one array, frame by frame: the cube is never held twice, only one
    // frame in the library's buffer beside it.
    Pixels ReadCube() {
        const Geometry g = GetGeometry();
        RequireCube(g, "read_cube");
        py::array out(PixelType(g.dBitpix), std::vector<py::ssize_t>{g.lFrames, g.lRows, g.lCols});
        // The target address is taken while the GIL is held; the loop below then works on plain
        // memory and touches no Python object.
        auto* pTarget = static_cast<unsigned char*>(out.mutable_data());
        // Computed in std::size_t, since the offsets of a cube soon pass 32 bits: a 4096 x 4096
        // frame of 4-byte pixels has 67108864 bytes, and frame 100 starts at byte 6710886400.
        const auto uFrameBytes = static_cast<std::size_t>(g.lRows) *
                                 static_cast<std::size_t>(g.lCols) *
                                 static_cast<std::size_t>(out.itemsize());
        // One hold of the lock covers the whole cube, so no write or close from another thread
        // falls between two frames. Other threads can run Python code meanwhile, but their calls
        // on this object wait until the last frame is copied.
        WithFile([&](CStarPlate& rFile) {
            // Frames without pixels have 0 bytes, and the loop then ends before the first read,
            // leaving the array empty.
            for (long k = 0; k < g.lFrames && uFrameBytes > 0; ++k) {
                const void* pSource = rFile.Read3D(static_cast<int>(k));
                std::memcpy(pTarget + static_cast<std::size_t>(k) * uFrameBytes, pSource,
                            uFrameBytes);
            }
        });
        return out;
    }

    // pszWhat lets len() and iter() share this method and still name themselves in the TypeError
    // for a 2-D image.
    py::ssize_t Length(const char* pszWhat = "len()") {
        const Geometry g = GetGeometry();
        RequireCube(g, pszWhat);
        return g.lFrames;
    }

    void Write(const Pixels& pixels) {
        const Geometry g = GetGeometry();
        // The shape is compared for a 2-D image only; on a cube the call goes on to the library
        // unchecked. The local array also keeps the pixels alive while the GIL is released, which
        // matters when TakePixels has made a copy.
        py::array array = TakePixels(pixels, g, g.dNaxis == 2, g.lRows, g.lCols, "write");
        WithFile([&](CStarPlate& rFile) { rFile.Write(array.mutable_data()); });
    }

    void WritePixels(const Pixels& pixels, int dStart) {
        const Geometry g = GetGeometry();
        // A run of pixels has no shape of its own, so the shape check is off and the two zeros are
        // not used. An array of more than one dimension is written in row-major order.
        py::array array = TakePixels(pixels, g, false, 0, 0, "write_pixels");
        // The library takes the byte count as an unsigned int. Without this limit the cast below
        // would wrap, and 4294967296 bytes would become 0.
        if (array.nbytes() > static_cast<py::ssize_t>(UINT_MAX)) {
            throw py::value_error("write_pixels takes at most " + std::to_string(UINT_MAX) +
                                  " bytes at once");
        }
        const auto uiBytes = static_cast<unsigned int>(array.nbytes());
        WithFile([&](CStarPlate& rFile) { rFile.Write(array.mutable_data(), uiBytes, dStart); });
    }

    void WriteSubImage(int llrow, int llcol, int urrow, int urcol, const Pixels& pixels) {
        const Geometry g = GetGeometry();
        // Only an ordered rectangle has a shape; the library refuses the others.
        const bool bOrdered = urrow >= llrow && urcol >= llcol;
        // Pixel type and memory order are put right for a disordered rectangle too, and the
        // corners then reach the library unchanged. For corners (2, 3) and (5, 9) the array must
        // have shape (4, 7).
        py::array array = TakePixels(pixels, g, bOrdered, static_cast<long>(urrow) - llrow + 1,
                                     static_cast<long>(urcol) - llcol + 1, "write_subimage");
        WithFile([&](CStarPlate& rFile) {
            rFile.WriteSubImage(llrow, llcol, urrow, urcol, array.mutable_data());
        });
    }

    void WriteFrame(const Pixels& pixels, const OptionalFloat& start,
                    const OptionalFloat& exposure) {
        const Geometry g = GetGeometry();
        py::array array = TakePixels(pixels, g, g.dNaxis == 3, g.lRows, g.lCols, "write_frame");
        // With neither value given, the overload without times is called, and this is the path for
        // a cube that keeps none. A single given value takes the other path, with NaN standing for
        // the missing one.
        if (start.is_none() && exposure.is_none()) {
            WithFile([&](CStarPlate& rFile) { rFile.Write3D(array.mutable_data()); });
            return;
        }
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // The conversions to double call into Python and may raise, so they come before WithFile
        // releases the GIL and before anything is written.
        const double dStart = start.is_none() ? nan : start.cast<double>();
        const double dExposure = exposure.is_none() ? nan : exposure.cast<double>();
        WithFile(
            [&](CStarPlate& rFile) { rFile.Write3D(array.mutable_data(), dStart, dExposure); });
    }

    Times FrameTimes() {
        // A plain C++ vector carries the times out of the call that runs without the GIL; the
        // numpy array can only be built once the GIL is back.
        std::vector<CStarPlate::FrameTime> vTimes;
        WithFile([&](CStarPlate& rFile) { vTimes = rFile.GetFrameTimes(); });
        // One row per entry, with the start in column 0 and the exposure in column 1. No entries
        // give an array of shape (0, 2), which can still be indexed by column.
        py::array_t<double> out({static_cast<py::ssize_t>(vTimes.size()), py::ssize_t{2}});
        auto view = out.mutable_unchecked<2>();
        for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(vTimes.size()); ++i) {
            view(i, 0) = vTimes[static_cast<std::size_t>(i)].dStart;
            view(i, 1) = vTimes[static_cast<std::size_t>(i)].dExposure;
        }
        // Hands the one reference over from out to the result, so that the array is neither copied
        // nor counted twice.
        return py::reinterpret_steal<Times>(out.release());
    }

    void RewriteFrame(const IntArg& frame, const Pixels& pixels) {
        const Geometry g = GetGeometry();
        // The frame number is checked before the pixels, so a call with both wrong raises
        // IndexError.
        const int dFrame = FrameIndex(frame, g, "rewrite_frame");
        py::array array = TakePixels(pixels, g, g.dNaxis == 3, g.lRows, g.lCols, "rewrite_frame");
        WithFile([&](CStarPlate& rFile) { rFile.ReWrite3D(array.mutable_data(), dFrame); });
    }

    void WriteKeyword(const std::string& sKey, const Value& value, const OptionalStr& comment) {
        const std::string sComment = comment.is_none() ? "" : Text(comment, "a comment");
        // None goes to the library as a null pointer and an empty str as "", so the two stay
        // distinct for it. The pointer refers to sComment, which therefore has to outlive the
        // write.
        const char* pszComment = comment.is_none() ? nullptr : sComment.c_str();
        auto lock = Lock();
        CStarPlate& rFile = File();
        // Passes the value by address together with the type code that tells the library how to
        // read it. The two must agree: an int behind FITS_LONGLONG_KEY would be read past its end.
        auto write = [&](void* pValue, int dType) {
            rFile.WriteKeyword(sKey.c_str(), pValue, dType, pszComment);
        };
        const py::module_ numpy = py::module_::import("numpy");
        // bool comes first because it is a subclass of int and has __index__, so the integer
        // branch would store True as the number 1. numpy's bool is no subclass of Python's and
        // needs its own test.
        if (py::isinstance<py::bool_>(value) || py::isinstance(value, numpy.attr("bool_"))) {
            int dLogical = value.cast<bool>() ? 1 : 0;
            write(&dLogical, CStarPlate::FITS_LOGICAL_KEY);
        } else if (py::isinstance<py::str>(value)) {
            std::string sValue = Text(value, "a keyword value");
            write(sValue.data(), CStarPlate::FITS_STRING_KEY);
        } else if (py::hasattr(value, "__index__")) {
            // operator.index turns numpy integers and other integer-like objects into a Python
            // int, whose value can then be read and shown in a message.
            const auto index = py::module_::import("operator").attr("index")(value);
            int dOverflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &dOverflow);
            // 9223372036854775808, one above the largest 64-bit value, ends here with ValueError;
            // nothing has been written by then.
            if (dOverflow != 0) {
                throw py::value_error("integer keywords hold 64 bits; " +
                                      py::str(index).cast<std::string>() + " does not fit");
            }
            // -1 is both a valid value and the sign of an error, so only a pending Python error
            // tells the two apart.
            if (v == -1 && PyErr_Occurred() != nullptr) {
                throw py::error_already_set();
            }
            // What fits an int keeps the type it always had.
            if (v >= INT_MIN && v <= INT_MAX) {
                int dValue = static_cast<int>(v);
                write(&dValue, CStarPlate::FITS_INTEGER_KEY);
            } else {
                // From 2147483648 up and from -2147483649 down, the value goes on as a 64-bit
                // integer.
                write(&v, CStarPlate::FITS_LONGLONG_KEY);
            }
        } else if (py::isinstance(value, py::module_::import("numbers").attr("Real"))) {
            double dValue = value.cast<double>();
            write(&dValue, CStarPlate::FITS_DOUBLE_KEY);
        } else {
            // A value such as a complex number, a list or None matches no branch and is refused
            // here, before the library is called.
            throw py::type_error("a keyword value is bool, int, float or str, not " +
                                 TypeName(value));
        }
    }

    // COMMENT and HISTORY records have no key to look up, so the key is null and dType alone says
    // which of the two is written. The text is converted before the lock is taken.
    void WriteText(const StrArg& text, int dType) {
        std::string sText = Text(text, "a comment or history text");
        auto lock = Lock();
        File().WriteKeyword(nullptr, sText.data(), dType, nullptr);
    }

    void WriteDate() {
        auto lock = Lock();
        // The library takes a pointer for the value of each type; for DATE this binding supplies
        // no time, only a number to point to.
        int dAny = 1;
        File().WriteKeyword(nullptr, &dAny, CStarPlate::FITS_DATE_KEY, nullptr);
    }

    StrList Header() {
        std::vector<std::string> vRecords;
        {
            // The records are copied into strings while the lock is held, because the array
            // belongs to the file object and is not released here. The block ends the lock before
            // the Python list is built.
            auto lock = Lock();
            int dCount = 0;
            char** ppRecords = File().GetHeader(&dCount);
            for (int i = 0; i < dCount; ++i) {
                vRecords.emplace_back(ppRecords[i]);
            }
        }
        py::list records;
        for (const std::string& sRecord : vRecords) {
            // Latin-1 gives each of the 256 byte values a character, so a header with stray bytes
            // above 127 can still be shown, where decoding it as UTF-8 could raise.
            records.append(py::reinterpret_steal<py::str>(PyUnicode_DecodeLatin1(
                sRecord.data(), static_cast<py::ssize_t>(sRecord.size()), nullptr)));
        }
        return records;
    }

    ValueOrNone Keyword(const std::string& sKey) {
        // CFITSIO looks names up as patterns, and some patterns never end the search.
        if (sKey.find_first_of("*?#") != std::string::npos ||
            sKey.find('\0') != std::string::npos) {
            throw py::value_error("no keyword name holds '*', '?', '#' or NUL: '" + sKey + "'");
        }
        // Through the library's reader: the first record of a keyword that the header holds
        // twice, and no CFITSIO integer reader, which aborts the process on a long integer.
        auto lock = Lock();
        CStarPlate& rFile = File();
        // The value's text, which decides between int and float further down and is the result
        // itself when the value is a string.
        std::string sText;
        if (!rFile.ReadKeyword(sKey.c_str(), sText)) {
            throw py::key_error(sKey);
        }
        // The form of the value, from what the typed reads refuse: "" when they read it.
        const auto refusal = [&](auto& target) {
            // Reads the keyword as the type of target and returns the reason of a refusal. The
            // text up to the first ": " is the method's tag; the "::" inside the tag is not
            // followed by a space and so does not match.
            try {
                rFile.ReadKeyword(sKey.c_str(), target);
                return std::string();
            } catch (const std::runtime_error& e) {
                const std::string sWhat = e.what();
                return sWhat.substr(sWhat.find(": ") + 2);
            }
        };
        bool bLogical = false;
        // Logical is tried first, then double, and the reason for a refusal steers the choice: an
        // undefined value gives None, a value that is no number gives the text, and a number is
        // split into int or float at the end.
        std::string sRefusal = refusal(bLogical);
        if (sRefusal.empty()) {
            return py::bool_(bLogical);
        }
        if (sRefusal == StatusText(VALUE_UNDEFINED)) {
            return py::none();
        }
        double dValue = 0;
        // The same variable is reused, so from here on it holds the reason of the second read and
        // no longer that of the first.
        sRefusal = refusal(dValue);
        // A string, whole; a complex value as the record writes it.
        if (sRefusal == StatusText(BAD_DOUBLEKEY)) {
            return py::str(sText);
        }
        // Some other failure of the read, not a question of the value's form, is raised as
        // velum.Error under the name of keyword().
        if (!sRefusal.empty()) {
            RaiseFitsError("keyword", sRefusal);
        }
        // An integer as Python holds it, of any length; any other number a float.
        const std::size_t sign = sText[0] == '+' || sText[0] == '-' ? 1 : 0;
        // Digits only, after at most one sign, make an integer: "-12" has size 3 and sign 1 and
        // passes, "1.5" and "1E3" hold other characters and become floats, and a sign alone fails
        // the size test.
        if (sText.size() > sign &&
            sText.find_first_not_of("0123456789", sign) == std::string::npos) {
            // Built from the text and not from dValue, because a double holds integers exactly
            // only up to 2 to the power 53: 9007199254740993 would come back as 9007199254740992.
            return py::reinterpret_steal<py::int_>(PyLong_FromString(sText.c_str(), nullptr, 10));
        }
        return py::float_(dValue);
    }

    // The value as the type asked for: an integer widens to float, nothing else converts.
    ValueOrNone KeywordAs(const std::string& sKey, const Kind& kind) {
        if (kind.is_none()) {
            return Keyword(sKey);
        }
        PyObject* const pKind = kind.ptr();
        const auto* const pAsked = reinterpret_cast<PyTypeObject*>(pKind);
        // The four types are compared by identity, so a subclass such as numpy.float64 is refused
        // as a kind, although it derives from float.
        if (pKind != reinterpret_cast<PyObject*>(&PyBool_Type) &&
            pKind != reinterpret_cast<PyObject*>(&PyLong_Type) &&
            pKind != reinterpret_cast<PyObject*>(&PyFloat_Type) &&
            pKind != reinterpret_cast<PyObject*>(&PyUnicode_Type)) {
            throw py::type_error("kind must be bool, int, float or str, not " +
                                 py::repr(kind).cast<std::string>());
        }
        py::object value = Keyword(sKey);
        // An undefined value satisfies no kind. Only a call without one returns None, so a caller
        // who names a type gets a value of that type or an exception.
        if (value.is_none()) {
            throw py::type_error("keyword " + sKey + " has an undefined value, not " +
                                 pAsked->tp_name);
        }
        const PyTypeObject* const pHeld = Py_TYPE(value.ptr());
        // Exact types again: a logical True asked for as int is refused although bool derives from
        // int, and so is an integer asked for as bool.
        if (pHeld == pAsked) {
            return value;
        }
        // The one conversion made: the integer 30 asked for as float gives 30.0, since a header
        // may write a whole number without a decimal point.
        if (pAsked == &PyFloat_Type && pHeld == &PyLong_Type) {
            return py::float_(value);
        }
        throw py::type_error("keyword " + sKey + " holds a " + pHeld->tp_name + " value, not " +
                             pAsked->tp_name);
    }

    // CHECKSUM and DATASUM: the file carries both, and keeps them true while it is open for
    // writing.
    bool Checksums() {
        auto lock = Lock();
        // The const handle: the non-const one tells the object that CFITSIO may have been
        // written through it, so that its close would no longer leave the file as it found it.
        fitsfile* pFits = std::as_const(File()).GetBaseFile();
        char szCard[FLEN_CARD] = {0};
        // Each lookup has a status of its own. CFITSIO's routines do nothing once their status is
        // set, so with a shared one a missing CHECKSUM would keep DATASUM from being looked up.
        int dChecksum = 0;
        int dDatasum = 0;
        ffgcrd(pFits, "CHECKSUM", szCard, &dChecksum);
        ffgcrd(pFits, "DATASUM", szCard, &dDatasum);
        return dChecksum == 0 && dDatasum == 0;
    }

    void SetChecksums(bool bOn) {
        WithFile([=](CStarPlate& rFile) { rFile.SetChecksums(bOn); });
    }

    bool VerifyChecksums() {
        bool bHold = false;
        WithFile([&](CStarPlate& rFile) { bHold = rFile.VerifyChecksums(); });
        return bHold;
    }

    void ReserveKeywords(int dCount) {
        WithFile([=](CStarPlate& rFile) { rFile.ReserveKeywords(dCount); });
    }

    long Refresh() {
        long lFrames = 0;
        WithFile([&](CStarPlate& rFile) { lFrames = rFile.Refresh(); });
        return lFrames;
    }

    void SetAutoSync(int dFrames, double dSeconds) {
        WithFile([=](CStarPlate& rFile) { rFile.SetAutoSync(dFrames, dSeconds); });
    }

    void ReOpen() {
        // Filled inside the locked call, before ReOpen, and kept out here for the handler. It
        // stays empty when the object is closed, and the ValueError then goes on unchanged.
        std::string sName;
        try {
            WithFile([&](CStarPlate& rFile) {
                sName = rFile.GetFilename();
                rFile.ReOpen();
            });
        } catch (const std::runtime_error& e) {
            // The tag is that of ReOpen, not of the constructor, and bWriting is false because the
            // file is opened again read-only; the system is then asked about the same kind of open
            // that failed.
            if (!sName.empty() &&
                SetOpenFailure(e, py::str(sName), sName, false, "( CStarPlate::ReOpen() ): ")) {
                throw py::error_already_set();
            }
            throw;
        }
    }

    void Sync() {
        WithFile([](CStarPlate& rFile) { rFile.Sync(); });
    }

    // The destructor of CStarPlate closes without a word. Every writing call has handed its
    // data to the system already; what can still fail is what only the system knows (a
    // write-back that did not succeed, a folder that is gone), and Sync asks it while the
    // failure can still be told.
    void Close(bool bSync) {
        // Carries the failure out of the block that runs without the GIL, since a Python error can
        // only be set once the GIL is held again.
        std::string sFailure;
        {
            py::gil_scoped_release release;
            // Declared after the release object and so destroyed before it: the file is closed,
            // which may take a while, with the GIL still released.
            std::unique_ptr<CStarPlate> pFile;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Moving the pointer out under the lock marks the object as closed at once. Of two
                // threads that close at the same time, one gets the file and the other a null
                // pointer and returns; the sync itself then needs no lock.
                pFile = std::move(m_pFile);
            }
            if (!pFile || !bSync) {
                return;
            }
            fitsfile* pFits = std::as_const(*pFile).GetBaseFile();
            // Asks CFITSIO for the mode instead of remembering the one at opening, because ReOpen
            // turns a writable file into a read-only one. Only a file still open for writing is
            // synced.
            int dMode = READONLY;
            int status = 0;
            if (pFits != nullptr && ffflmd(pFits, &dMode, &status) == 0 && dMode == READWRITE) {
                try {
                    pFile->Sync();
                } catch (const std::runtime_error& e) {
                    sFailure = e.what();
                }
            }
        }
        // By now pFile is gone, so the file is closed whether or not the sync succeeded; the
        // exception reports data that may not have reached the disk, and a second close does
        // nothing.
        if (!sFailure.empty()) {
            SetLibraryError(sFailure);
            throw py::error_already_set();
        }
    }

private:
    // Waits without the GIL and returns with both held: the lock is taken first, then the end of
    // release takes the GIL back. Waiting with the GIL held would deadlock against a thread that
    // owns the lock and needs the GIL.
    std::unique_lock<std::mutex> Lock() {
        py::gil_scoped_release release;
        return std::unique_lock<std::mutex>(m_mutex);
    }

    // Call it with the lock held and use the reference only as long as the lock is, because Close
    // moves the file out under the same lock. The ValueError matches what Python's own closed
    // files raise.
    CStarPlate& File() {
        if (!m_pFile) {
            throw py::value_error("I/O operation on a closed StarPlate");
        }
        return *m_pFile;
    }

    // The caller must hold the lock. Axes that GetParameters does not fill in read as 0.
    Geometry GeometryLocked() {
        CStarPlate& rFile = File();
        long alNaxes[CStarPlate::NAXES_SIZE] = {0, 0, 0};
        Geometry g{0, 0, 0, 0, 0};
        rFile.GetParameters(alNaxes, &g.dNaxis, &g.dBitpix);
        g.lCols = alNaxes[CStarPlate::NAXES_COL];
        g.lRows = alNaxes[CStarPlate::NAXES_ROW];
        g.lFrames = alNaxes[CStarPlate::NAXES_NOF];
        return g;
    }

    // The way in for the long calls: GIL released, lock taken, file checked for being open, then
    // the call. What is passed in must not use Python objects beyond their plain memory. The lock
    // is declared last and so released first, which means the thread does not wait for the GIL
    // while it holds the lock.
    template <typename Call> void WithFile(Call call) {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(m_mutex);
        call(File());
    }

    // Reads into the object's buffer and copies out, so that no later call changes the array.
    template <typename Call> void CopyOut(py::array& out, Call read) {
        // The address and the size are fetched before the GIL is released, so that the copy needs
        // nothing from numpy.
        void* pTarget = out.mutable_data();
        const auto uBytes = static_cast<std::size_t>(out.nbytes());
        // Reading and copying share one hold of the lock; otherwise another thread's read could
        // overwrite the library's buffer between the two. The buffer must hold at least as many
        // bytes as the array.
        WithFile([&](CStarPlate& rFile) {
            const void* pSource = read(rFile);
            // For an empty array the source pointer may have nothing behind it, so memcpy is not
            // called at all.
            if (uBytes > 0) {
                std::memcpy(pTarget, pSource, uBytes);
            }
        });
    }

    // The library takes C strings, which end at the first NUL. Such a text would be cut short
    // without notice, so it is refused with ValueError instead.
    static std::string Text(const py::handle& text, const char* pszWhat) {
        if (!py::isinstance<py::str>(text)) {
            throw py::type_error(std::string(pszWhat) + " must be str, not " + TypeName(text));
        }
        std::string sText = text.cast<std::string>();
        if (sText.find('\0') != std::string::npos) {
            throw py::value_error(std::string(pszWhat) + " holds a NUL character");
        }
        return sText;
    }

    // The array as the library will read it: the file's pixel type, the shape the call
    // writes when bCheckShape, C order (a copy when the caller's is not).
    static py::array TakePixels(const py::handle& pixels, const Geometry& g, bool bCheckShape,
                                long lRows, long lCols, const char* pszWhat) {
        if (!py::isinstance<py::array>(pixels)) {
            throw py::type_error(std::string(pszWhat) + " needs a numpy.ndarray, not " +
                                 TypeName(pixels));
        }
        // Another reference to the caller's own array, not a copy. When type, byte order and
        // layout already fit, the library reads the caller's memory directly.
        auto array = py::reinterpret_borrow<py::array>(pixels);
        // Other BITPIX values the library refuses before it reads a pixel.
        if (g.dBitpix == CStarPlate::BPP16 || g.dBitpix == CStarPlate::BPP32) {
            const py::dtype want = PixelType(g.dBitpix);
            // This test includes the byte order: an array of the right width in the other order
            // does not count as the same type and goes to the branches below.
            const bool bSame = g.dBitpix == CStarPlate::BPP16
                                   ? py::isinstance<py::array_t<std::uint16_t>>(array)
                                   : py::isinstance<py::array_t<std::uint32_t>>(array);
            const py::dtype dtype = array.dtype();
            // Kind 'u' and an equal item size leave only the byte order as the difference. Signed
            // 16-bit pixels have kind 'i' and are refused rather than taken for unsigned ones.
            if (!bSame && dtype.kind() == 'u' && dtype.itemsize() == want.itemsize()) {
                // The other byte order: numpy swaps a copy, the caller's array stays as it is.
                array = array.attr("astype")(want, py::arg("order") = "C");
            } else if (!bSame) {
                throw py::type_error(std::string(pszWhat) + ": the file holds " + DtypeName(want) +
                                     " pixels, not " + DtypeName(dtype));
            }
        }
        if (bCheckShape &&
            (array.ndim() != 2 || array.shape(0) != lRows || array.shape(1) != lCols)) {
            std::string sGot = "(";
            for (py::ssize_t i = 0; i < array.ndim(); ++i) {
                sGot += (i > 0 ? ", " : "") + std::to_string(array.shape(i));
            }
            // Python writes a tuple of one element with a comma, so an array of 5 pixels is
            // reported as "(5,)".
            sGot += array.ndim() == 1 ? ",)" : ")";
            throw py::value_error(std::string(pszWhat) + " needs shape " + Shape(lRows, lCols) +
                                  ", not " + sGot);
        }
        // The library reads one unbroken run of rows. A slice such as a[:, ::2] or a
        // Fortran-ordered array has its pixels elsewhere in memory and is copied into that order
        // first.
        if ((array.flags() & py::array::c_style) == 0) {
            array = py::module_::import("numpy").attr("ascontiguousarray")(array);
        }
        return array;
    }

    // Owned by this object alone; null from the moment Close has taken the file out, and not set
    // again.
    std::unique_ptr<CStarPlate> m_pFile;
    // Guards m_pFile and the library object behind it, including its buffer. It is not recursive,
    // so a method that holds it must use File and GeometryLocked, not the public methods that
    // lock.
    std::mutex m_mutex;
};

// The frames of a cube in order for iteration, each read when the iteration reaches it.
struct FrameCursor {
    // Borrowed: the binding of __iter__ ties the plate's life to the iterator, so the pointer
    // stays valid as long as the iterator exists.
    StarPlate* pFile;
    long lFrame;

    // Only the position counts, because a cursor is compared with the end cursor of the same file.
    bool operator==(const FrameCursor& rOther) const { return lFrame == rOther.lFrame; }
    FrameCursor& operator++() {
        ++lFrame;
        return *this;
    }
    // Goes through ReadFrame and so takes the lock anew for each frame. The file stays usable
    // between two steps, and closing it during the iteration makes the next step raise ValueError.
    Pixels operator*() const { return pFile->ReadFrame(py::int_(lFrame)); }
};

// A closed file has its own short form, since its geometry can no longer be read and repr() should
// not raise for it. A cube of 10 frames with 512 rows and 1024 columns shows "10x512x1024".
std::string Repr(StarPlate& self) {
    if (self.Closed()) {
        return "<velum.StarPlate, closed>";
    }
    const Geometry g = self.GetGeometry();
    std::string sShape = std::to_string(g.lRows) + "x" + std::to_string(g.lCols);
    if (g.dNaxis == 3) {
        sShape = std::to_string(g.lFrames) + "x" + sShape;
    }
    return "<velum.StarPlate '" + self.Filename() + "' " + sShape + " BITPIX " +
           std::to_string(g.dBitpix) + ">";
}

// These four tags serve the signatures in help() and the docstrings only; they check and convert
// nothing at run time.
VELUM_PYTHON_TYPE(FrameIteratorTag,
                  "collections.abc.Iterator[numpy.typing.NDArray[numpy.uint16 | numpy.uint32]]");
VELUM_PYTHON_TYPE(ShapeTag, "tuple[int, int] | tuple[int, int, int]");
VELUM_PYTHON_TYPE(DtypeTag, "numpy.dtype[numpy.uint16 | numpy.uint32]");
VELUM_PYTHON_TYPE(AnyPlateTag, "StarPlate[typing.Any]");

// The object as open and create return it: a StarPlate whose pixels only the file knows.
Typed<AnyPlateTag> AnyPlate(std::unique_ptr<StarPlate> pFile) {
    // The cast of the unique_ptr gives the file to a new Python object, which closes it when it is
    // destroyed without a close().
    return Typed<AnyPlateTag>(py::cast(std::move(pFile)));
}

} // namespace

// Registers the class and its methods with pybind11. Bound methods check most arguments themselves
// through the Typed wrappers, and runtime_errors that leave them reach Python through the
// translator that the module registers before this call.
void BindStarPlate(py::module_& m) {
    py::class_<StarPlate>(m, "StarPlate", R"(One FITS image file: a 2-D image or a cube of frames.

Pixels are numpy.uint16 for BITPIX 16 and numpy.uint32 otherwise. Arrays read are new
arrays of the machine's byte order; arrays written must hold the file's pixel type, in
either byte order, and the shape written. StarPlate(path, mode) opens a file as
StarPlate.open does; StarPlate.create makes one. On a cube, len(f) is the number of
frames, iterating yields them in order, and frame numbers count from 0, or from the end
when negative, as Python's indices do.

Use it as a context manager: the end of the with block closes the file, putting one open
for writing on stable storage first. The failures of the library arrive as velum.Error
with its text; those of the file system (a missing file, a folder without rights) as
velum.FileSystemError, a velum.Error that is also the OSError for the system's errno.)")
        .def(py::init(&StarPlate::Open), py::arg("path"), py::arg("mode") = "r",
             "Opens a file as StarPlate.open does.")
        .def_static(
            "open",
            [](const Path& path, const std::string& sMode) {
                return AnyPlate(StarPlate::Open(path, sMode));
            },
            py::arg("path"), py::arg("mode") = "r",
            "Opens a file, read-only ('r') or for reading and writing ('rw').\n\n"
            "Raises ValueError for another mode and velum.Error when the file cannot\n"
            "be opened: a velum.FileSystemError, also the OSError for its errno (such as\n"
            "FileNotFoundError), when the system refused the file.")
        .def_static(
            "create",
            [](const Path& path, long lRows, long lCols, int dBitpix, bool bCube, bool bChecksums,
               const BoolOrInt& frameTimes, const OptionalStr& compression) {
                return AnyPlate(StarPlate::Create(path, lRows, lCols, dBitpix, bCube, bChecksums,
                                                  frameTimes, compression));
            },
            py::arg("path"), py::arg("rows"), py::arg("cols"), py::arg("bitpix") = 16,
            py::arg("cube") = false, py::arg("checksums") = false, py::arg("frame_times") = false,
            py::arg("compression") = py::none(),
            "Creates a file, replacing a regular file of that name: one rows x cols\n"
            "image of BITPIX 16 or 32, or a cube of one such frame when cube is True.\n"
            "With checksums, CHECKSUM and DATASUM are written at once and kept true by\n"
            "every write.\n\n"
            "The cube's first frame exists from the start, its pixels reading as the\n"
            "unsigned offset (32768, or 2147483648 for BITPIX 32) until the first\n"
            "write_frame fills it; each later write_frame appends a frame.\n\n"
            "With frame_times (True, or the rows of room to make at once), the cube\n"
            "keeps each frame's start and exposure in a FRAMETIMES table before it\n"
            "(see docs/frame-times.md).\n\n"
            "With compression='rice', a cube stores each frame losslessly as one\n"
            "RICE_1 tile of the tiled image convention (see docs/compressed-cubes.md).")
        .def_static(
            "create_like",
            [](const Plate& source, const Path& path) {
                // Typed as a plate like its source and not as AnyPlate, because the copy has the
                // same pixel type as the source.
                return Typed<PlateTag>(py::cast(StarPlate::CreateLike(source, path)));
            },
            py::arg("source"), py::arg("path"),
            "Creates a file whose header is a copy of source's: an image or cube of\n"
            "the same size and type, without its pixels.")
        .def_property_readonly("closed", &StarPlate::Closed, "bool: True once closed.")
        .def_property_readonly("filename", &StarPlate::Filename, "str: the file's name.")
        .def_property_readonly(
            "rows", [](StarPlate& self) { return self.GetGeometry().lRows; },
            "int: the rows of the image or of each frame (NAXIS2).")
        .def_property_readonly(
            "cols", [](StarPlate& self) { return self.GetGeometry().lCols; },
            "int: the columns of the image or of each frame (NAXIS1).")
        .def_property_readonly(
            "frames", [](StarPlate& self) { return self.GetGeometry().lFrames; },
            "int: the frames of a cube (NAXIS3), 0 for a 2-D image.")
        .def_property_readonly(
            "naxis", [](StarPlate& self) { return self.GetGeometry().dNaxis; },
            "int: 2 for an image, 3 for a cube.")
        .def_property_readonly(
            "bitpix", [](StarPlate& self) { return self.GetGeometry().dBitpix; },
            "int: BITPIX, 16 or 32.")
        .def_property_readonly(
            "shape", [](StarPlate& self) { return Typed<ShapeTag>(self.ShapeTuple()); },
            "tuple[int, int] | tuple[int, int, int]: (rows, cols), or (frames, rows, cols)\n"
            "for a cube, as numpy and astropy give the data's shape.")
        .def_property_readonly(
            "dtype",
            [](StarPlate& self) { return Typed<DtypeTag>(PixelType(self.GetGeometry().dBitpix)); },
            "numpy.dtype[numpy.uint16 | numpy.uint32]: the pixel type of the arrays read, uint16 "
            "for BITPIX 16, else\n"
            "uint32.")
        .def("read", &StarPlate::Read, "The whole 2-D image, a new (rows, cols) array.")
        .def("read_subimage", &StarPlate::ReadSubImage, py::arg("llrow"), py::arg("llcol"),
             py::arg("urrow"), py::arg("urcol"),
             "The rectangle from (llrow, llcol) to (urrow, urcol), both corners included, as\n"
             "a new array: a[llrow:urrow + 1, llcol:urcol + 1] of the image.")
        .def("read_frame", &StarPlate::ReadFrame, py::arg("frame"),
             "Frame number frame of a cube, a new (rows, cols) array; -1 is the last frame.\n\n"
             "Raises IndexError outside the cube and TypeError on a 2-D image.")
        .def("read_cube", &StarPlate::ReadCube,
             "The whole cube, a new (frames, rows, cols) array, read frame by frame into it.\n\n"
             "Raises TypeError on a 2-D image.")
        .def("write", &StarPlate::Write, py::arg("pixels"),
             "Writes the whole 2-D image from a (rows, cols) array.")
        .def("write_pixels", &StarPlate::WritePixels, py::arg("pixels"), py::arg("start") = -1,
             "Writes the array's pixels in row-major order as one run from pixel start\n"
             "(from 0), or after the last run when start is negative.")
        .def("write_subimage", &StarPlate::WriteSubImage, py::arg("llrow"), py::arg("llcol"),
             py::arg("urrow"), py::arg("urcol"), py::arg("pixels"),
             "Writes the rectangle from (llrow, llcol) to (urrow, urcol), both corners\n"
             "included, from an array of its shape.")
        .def("write_frame", &StarPlate::WriteFrame, py::arg("pixels"),
             py::arg("start") = py::none(), py::arg("exposure") = py::none(),
             "Appends a (rows, cols) frame to the cube; the first call on a created cube\n"
             "fills its first frame. On a cube made with frame_times, start (Unix\n"
             "seconds, as time.time() gives them) and exposure (seconds) are kept with\n"
             "the frame, unknown (NaN) when not given; a cube without them refuses\n"
             "either.")
        .def("frame_times", &StarPlate::FrameTimes,
             "Each frame's start (Unix seconds) and exposure (seconds): a new (frames, 2)\n"
             "float64 array, NaN where unknown. Raises velum.Error on a file that keeps\n"
             "no frame times.")
        .def("rewrite_frame", &StarPlate::RewriteFrame, py::arg("frame"), py::arg("pixels"),
             "Overwrites frame number frame of the cube; -1 is the last frame.\n\n"
             "Raises IndexError outside the cube and TypeError on a 2-D image.")
        .def("write_keyword", &StarPlate::WriteKeyword, py::arg("key"), py::arg("value"),
             py::arg("comment") = py::none(),
             "Writes or updates a keyword; its FITS type follows the value: logical for\n"
             "bool, integer for int (64 bits), floating point for float, string for str\n"
             "(a long one goes on in CONTINUE records).")
        .def("update_keyword", &StarPlate::WriteKeyword, py::arg("key"), py::arg("value"),
             py::arg("comment") = py::none(), "The same as write_keyword.")
        .def(
            "write_comment",
            [](StarPlate& self, const StrArg& text) {
                self.WriteText(text, CStarPlate::FITS_COMMENT_KEY);
            },
            py::arg("text"), "Appends a COMMENT record.")
        .def(
            "write_history",
            [](StarPlate& self, const StrArg& text) {
                self.WriteText(text, CStarPlate::FITS_HISTORY_KEY);
            },
            py::arg("text"), "Appends a HISTORY record.")
        .def("write_date", &StarPlate::WriteDate, "Writes DATE, the time of now.")
        .def("keyword", &StarPlate::KeywordAs, py::arg("key"), py::arg("kind") = py::none(),
             "The keyword's value as bool, int, float or str, a long string whole; None\n"
             "when its value is undefined. With kind (bool, int, float or str), the value\n"
             "as that type: an integer is taken as a float, and a value of another type,\n"
             "or none, raises TypeError.\n\n"
             "Raises KeyError when the header lacks it.")
        .def("header", &StarPlate::Header,
             "The header records as CFITSIO gives them, trailing blanks dropped.")
        .def_property("checksums", &StarPlate::Checksums, &StarPlate::SetChecksums,
                      "bool: True when the file carries CHECKSUM and DATASUM, which every write\n"
                      "keeps true; setting True writes them, False removes both.")
        .def("verify_checksums", &StarPlate::VerifyChecksums,
             "True when the file carries both keywords and its bytes, read now, hold them.")
        .def("set_auto_sync", &StarPlate::SetAutoSync, py::arg("frames") = 0,
             py::arg("seconds") = 0.0,
             "From now on write_frame puts the file on stable storage by itself once frames\n"
             "frames (when above 0) or seconds seconds (when above 0) have passed since the\n"
             "last time, whichever comes first, so that a power cut costs at most those; 0\n"
             "and 0 leaves it to sync(). The pixels of a frame reach the disk before its\n"
             "count does. Each such sync costs a disk flush.\n\n"
             "Raises velum.Error for a negative or non-finite value.")
        .def("reserve_keywords", &StarPlate::ReserveKeywords, py::arg("count"),
             "Makes room in the header for count more keyword records at once (one rebuild\n"
             "of the file now, instead of several during a night); room that is there\n"
             "already changes nothing.\n\n"
             "Raises velum.Error for a negative count and on a file open read-only.")
        .def("refresh", &StarPlate::Refresh,
             "On a file open read-only, takes in the frames that another process has\n"
             "appended since (and the file that a header growth renamed over the name), each\n"
             "once all its bytes are there, and returns the frame count; on a file open for\n"
             "writing, returns the count.")
        .def("reopen", &StarPlate::ReOpen, "Closes the file and opens it again, read-only.")
        .def("sync", &StarPlate::Sync,
             "Puts everything written so far on stable storage, the file and its folder entry.")
        .def("close", &StarPlate::Close, py::arg("sync") = true,
             "Closes the file. One open for writing is put on stable storage first, unless\n"
             "sync is False, and a failure of that raises velum.Error once it is closed.\n"
             "A second close does nothing.")
        .def(
            "__len__", [](StarPlate& self) { return self.Length(); },
            "The number of frames of a cube; TypeError on a 2-D image, as len() of an object\n"
            "without a length.")
        .def(
            "__iter__",
            [](StarPlate& self) {
                // The frame count is fixed here, so frames appended during the loop are not
                // visited, and a 2-D image raises TypeError at iter() rather than at the first
                // step.
                const py::ssize_t lFrames = self.Length("iter()");
                // The range runs from cursor 0 up to, but not including, the cursor at the frame
                // count; an empty cube has equal ends and yields nothing. Each frame is a fresh
                // temporary, hence the move policy.
                return Typed<FrameIteratorTag>(py::make_iterator<py::return_value_policy::move>(
                    FrameCursor{&self, 0}, FrameCursor{&self, static_cast<long>(lFrames)}));
            },
            py::keep_alive<0, 1>(),
            "The frames the cube holds when the iteration starts, in order, each a new array.")
        .def(
            "__bool__", [](StarPlate&) { return true; },
            "True: a file is true whatever its frames, as Python's file objects are.")
        .def(
            "__enter__", [](const SelfRef& self) { return self; }, "Returns self.")
        .def(
            "__exit__", [](StarPlate& self, const py::args&) { self.Close(true); },
            "Closes the file as close() does.")
        .def("__repr__", &Repr);
    // StarPlate[numpy.uint16] names the type of a file of 16-bit pixels, as the stubs do.
    py::setattr(m.attr("StarPlate"), "__class_getitem__",
                py::module_::import("builtins")
                    .attr("classmethod")(py::module_::import("types").attr("GenericAlias")));
}

} // namespace velum_python
