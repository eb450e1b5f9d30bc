// SPDX-License-Identifier: MIT
// The pieces of the velum Python module that its parts share.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <string>

namespace velum_python {

namespace py = pybind11;

void BindUnweave(py::module_& m);
void BindStarPlate(py::module_& m);

/// The exception class that carries the libraries' failures, velum.Error.
PyObject* ErrorClass();

/// A str or os.PathLike as the file system name it stands for.
std::string PathText(const py::object& path);

/// The name of a numpy dtype, for messages.
std::string DtypeName(const py::dtype& dtype);

/// The type name of obj, for messages.
std::string TypeName(const py::handle& obj);

} // namespace velum_python
