// SPDX-License-Identifier: MIT
// The velum module: CUnweave's reorderings and CStarPlate's FITS files on numpy arrays.
#include "Binding.h"

#include <stdexcept>

namespace velum_python {

namespace {

PyObject* g_pError = nullptr;

} // namespace

PyObject* ErrorClass() {
    return g_pError;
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
            PyErr_SetString(velum_python::g_pError, e.what());
        }
    });

    velum_python::BindUnweave(m);
    velum_python::BindStarPlate(m);
}
