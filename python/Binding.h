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

/// Sets the Python error to the library's failure of that text: a failed sync as the OSError
/// of the system's errno (a velum.FileSystemError), anything else as velum.Error.
void SetLibraryError(const std::string& sText);

/// Sets the Python error to the OSError that the module's function of that name makes of args
/// (a velum.FileSystemError); false, with nothing set, when it finds no errno to give or
/// fails itself.
bool SetFileSystemError(const char* pszFunction, const py::tuple& args);

/// A str or os.PathLike as the file system name it stands for.
std::string PathText(const py::object& path);

/// The name of a numpy dtype, for messages.
std::string DtypeName(const py::dtype& dtype);

/// The type name of obj, for messages.
std::string TypeName(const py::handle& obj);

inline bool AnyObject(PyObject* /*pObject*/) {
    return true;
}

/// Any Python object, shown in signatures (help() and the docstrings) as Tag::name, the type
/// the stubs give it; the calls check what they take themselves, with their own messages.
template <typename Tag> class Typed : public py::object {
public:
    PYBIND11_OBJECT_DEFAULT(Typed, object, AnyObject)
};

// The names are those of velum.pyi, so that the signatures shown and the stubs read alike.
#define VELUM_PYTHON_TYPE(Tag, text)                                                               \
    struct Tag {                                                                                   \
        static constexpr auto name = py::detail::const_name(text);                                 \
    }
VELUM_PYTHON_TYPE(PathTag, "os.PathLike[str] | str");
VELUM_PYTHON_TYPE(DirectoryTag, "os.PathLike[str] | str | None");
VELUM_PYTHON_TYPE(PixelsTag, "numpy.typing.NDArray[numpy.uint16 | numpy.uint32]");
VELUM_PYTHON_TYPE(Frame16Tag, "numpy.typing.NDArray[numpy.uint16]");
VELUM_PYTHON_TYPE(AlgorithmTag, "str | int");
VELUM_PYTHON_TYPE(IntTag, "int");
VELUM_PYTHON_TYPE(StrTag, "str");
VELUM_PYTHON_TYPE(OptionalStrTag, "str | None");
VELUM_PYTHON_TYPE(ValueTag, "bool | int | float | str");
VELUM_PYTHON_TYPE(ValueOrNoneTag, "bool | int | float | str | None");
VELUM_PYTHON_TYPE(StrListTag, "list[str]");
VELUM_PYTHON_TYPE(DictTag, "dict[str, int]");
VELUM_PYTHON_TYPE(StarPlateTag, "StarPlate[numpy.uint16 | numpy.uint32]");
VELUM_PYTHON_TYPE(KindTag, "type[bool] | type[int] | type[float] | type[str] | None");
VELUM_PYTHON_TYPE(BoolOrIntTag, "bool | int");
VELUM_PYTHON_TYPE(OptionalFloatTag, "float | None");
VELUM_PYTHON_TYPE(TimesTag, "numpy.typing.NDArray[numpy.float64]");

using Path = Typed<PathTag>;
using Directory = Typed<DirectoryTag>;
using Pixels = Typed<PixelsTag>;
using Frame16 = Typed<Frame16Tag>;
using AlgorithmArg = Typed<AlgorithmTag>;
using IntArg = Typed<IntTag>;
using StrArg = Typed<StrTag>;
using OptionalStr = Typed<OptionalStrTag>;
using Value = Typed<ValueTag>;
using ValueOrNone = Typed<ValueOrNoneTag>;
using StrList = Typed<StrListTag>;
using Dict = Typed<DictTag>;
using SelfRef = Typed<StarPlateTag>;
using PlateTag = StarPlateTag;
using Plate = Typed<StarPlateTag>;
using Kind = Typed<KindTag>;
using BoolOrInt = Typed<BoolOrIntTag>;
using OptionalFloat = Typed<OptionalFloatTag>;
using Times = Typed<TimesTag>;

} // namespace velum_python

namespace pybind11::detail {
template <typename Tag> struct handle_type_name<velum_python::Typed<Tag>> {
    static constexpr auto name = Tag::name;
};
} // namespace pybind11::detail
