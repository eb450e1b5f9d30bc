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
    return dtype.attr("name").cast<std::string>();
}

std::string TypeName(const py::handle& obj) {
    return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

} // namespace velum_python

PYBIND11_MODULE(velum, m) {
    namespace py = pybind11;
    m.doc() = "Reorderings of multi-amplifier readouts and FITS image files, on numpy arrays.";

    // RuntimeError underneath, so that code written against the plain failure still works.
    static py::exception<std::runtime_error> error(m, "Error", PyExc_RuntimeError);
    velum_python::g_pError = error.ptr();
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
