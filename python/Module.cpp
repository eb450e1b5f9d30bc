// SPDX-License-Identifier: MIT
// The velum module: CUnweave's reorderings and CStarPlate's FITS files on numpy arrays.
#include "Binding.h"

#include <cstring>
#include <pybind11/eval.h>
#include <stdexcept>
#include <string>

namespace velum_python {

namespace {

PyObject* g_pError = nullptr;
PyObject* g_pModule = nullptr;

// The file-system failures as OSError, each also a velum.Error. The errno comes from the
// system itself: the open or creation that failed is tried again the same way (the folder's
// side of a creation with a probe file of its own), a failed sync is known by the system's
// words. When the system does not fail the same way, there is no errno to give.
const char* const kFileSystemErrors = R"(
import errno as _errno
import os as _os
import stat as _stat
import tempfile as _tempfile


class FileSystemError(Error, OSError):
    """A failure of the file system under the library, with its text, its errno and, where
    it is known, filename. Each is also an instance of the OSError subclass for its errno:
    FileNotFoundError, PermissionError, IsADirectoryError, NotADirectoryError, ..."""

    def __str__(self):
        return str(self.args[0]) if self.args else ""

    def __reduce__(self):
        return _file_system_error, (str(self), self.errno, self.filename)


_classes = {}


def _file_system_error(message, code, filename=None):
    builtin = type(OSError(code, ""))
    cls = _classes.get(builtin, FileSystemError)
    if builtin is not OSError and builtin not in _classes:
        cls = type(builtin.__name__, (FileSystemError, builtin),
                   {"__module__": __name__, "__doc__": FileSystemError.__doc__})
        _classes[builtin] = cls
    error = cls(message)
    error.errno = code
    error.strerror = _os.strerror(code)
    error.filename = filename
    return error


def _from(message, failure, filename):
    return None if failure.errno is None else _file_system_error(message, failure.errno, filename)


def _open_failure(message, filename, root, writing):
    # Only what the library hands to CFITSIO: a regular file, or a folder, whose read fails.
    flags = ((_os.O_RDWR if writing else _os.O_RDONLY) | getattr(_os, "O_BINARY", 0) |
             getattr(_os, "O_NOCTTY", 0) | getattr(_os, "O_NONBLOCK", 0))
    try:
        mode = _os.stat(root).st_mode
        if not (_stat.S_ISREG(mode) or _stat.S_ISDIR(mode)):
            return None
        fd = _os.open(root, flags)
        try:
            _os.read(fd, 1)
        finally:
            _os.close(fd)
    except OSError as failure:
        return _from(message, failure, filename)
    return None


def _create_failure(message, filename, root):
    try:
        fd, probe = _tempfile.mkstemp(prefix=".velum-probe-", dir=_os.path.dirname(root) or ".")
    except OSError as failure:
        return _from(message, failure, filename)
    _os.close(fd)
    _os.unlink(probe)
    return None


def _replace_failure(message, filename, root):
    try:
        folder = _stat.S_ISDIR(_os.lstat(root).st_mode)
    except OSError:
        return None
    return _file_system_error(message, _errno.EISDIR, filename) if folder else None


def _sync_failure(message, reason):
    codes = [code for code in _errno.errorcode if _os.strerror(code) == reason]
    return _file_system_error(message, codes[0]) if len(codes) == 1 else None
)";

// Marks the failures of Sync and of Write3D's own syncs, followed by the system's words.
const char* const kSyncFault = "): Failed to put the file on stable storage: ";

} // namespace

PyObject* ErrorClass() {
    return g_pError;
}

void SetLibraryError(const std::string& sText) {
    const std::size_t uAt = sText.find(kSyncFault);
    if (sText.rfind("( CStarPlate::", 0) == 0 && uAt != std::string::npos &&
        SetFileSystemError("_sync_failure",
                           py::make_tuple(sText, sText.substr(uAt + std::strlen(kSyncFault))))) {
        return;
    }
    PyErr_SetString(g_pError, sText.c_str());
}

bool SetFileSystemError(const char* pszFunction, const py::tuple& args) {
    py::object error;
    try {
        error = py::reinterpret_borrow<py::module_>(g_pModule).attr(pszFunction)(*args);
    } catch (const py::error_already_set&) {
        // Whatever went wrong in the look, the library's own error is the one to raise.
        return false;
    }
    if (error.is_none()) {
        return false;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    return true;
}

std::string PathText(const py::object& path) {
    py::object text = py::module_::import("os").attr("fspath")(path);
    if (!py::isinstance<py::str>(text)) {
        throw py::type_error("a file name must be str or os.PathLike of str, not " +
                             TypeName(text));
    }
    return text.cast<std::string>();
}

std::string DtypeName(const py::dtype& dtype) {
    // The byte order is named when it is not this machine's: '>u2' and '<u2' are both
    // "uint16" to numpy, and a message must tell them apart.
    std::string sName = dtype.attr("name").cast<std::string>();
    if (!dtype.attr("isnative").cast<bool>()) {
        const char cOrder = dtype.attr("byteorder").cast<std::string>().at(0);
        sName = (cOrder == '>' ? "big-endian " : "little-endian ") + sName;
    }
    return sName;
}

std::string TypeName(const py::handle& obj) {
    return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

} // namespace velum_python

PYBIND11_MODULE(velum, m) {
    namespace py = pybind11;
    m.doc() = "Reorderings of multi-amplifier readouts and FITS image files, on numpy arrays.\n"
              "\n"
              "unweave(array, algorithm) reorders a readout in place; Unweave adds a plug-in's\n"
              "algorithms; StarPlate reads and writes FITS images and cubes of uint16 or uint32\n"
              "pixels; Error carries the libraries' failures.";
    m.attr("__version__") = VELUM_VERSION;

    // RuntimeError underneath, so that code written against the plain failure still works.
    static py::exception<std::runtime_error> error(m, "Error", PyExc_RuntimeError);
    error.attr("__doc__") = "A failure of CStarPlate or CUnweave, with the library's own text.";
    velum_python::g_pError = error.ptr();
    velum_python::g_pModule = m.ptr();
    py::exec(velum_python::kFileSystemErrors, m.attr("__dict__"));
    // pybind11 takes a translator of exactly this signature.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    py::register_exception_translator([](std::exception_ptr pException) {
        try {
            if (pException) {
                std::rethrow_exception(pException);
            }
        } catch (const py::builtin_exception&) {
            // pybind11's own ValueError, TypeError and the like keep their classes.
            throw;
        } catch (const std::runtime_error& e) {
            velum_python::SetLibraryError(e.what());
        }
    });

    velum_python::BindUnweave(m);
    velum_python::BindStarPlate(m);
}
