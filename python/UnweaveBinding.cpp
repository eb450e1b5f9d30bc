// SPDX-License-Identifier: MIT
// velum.unweave and velum.Unweave: CUnweave on numpy arrays, in place.
#include "Binding.h"

#include <climits>
#include <cstdint>
#include <mutex>
#include <string>
#include <velum/CUnweave.h>

namespace velum_python {

namespace {

using velum::CUnweave;

struct BuiltIn {
    const char* pszName;
    int dId;
};

// The names the example client takes on its command line.
const BuiltIn kBuiltIns[] = {
    {"none", CUnweave::DEINTERLACE_NONE},
    {"parallel", CUnweave::DEINTERLACE_PARALLEL},
    {"serial", CUnweave::DEINTERLACE_SERIAL},
    {"ccd-quad", CUnweave::DEINTERLACE_CCD_QUAD},
    {"ir-quad", CUnweave::DEINTERLACE_IR_QUAD},
    {"cds-ir-quad", CUnweave::DEINTERLACE_CDS_IR_QUAD},
    {"hawaii-rg", CUnweave::DEINTERLACE_HAWAII_RG},
    {"sta1600", CUnweave::DEINTERLACE_STA1600},
};

struct Frame {
    unsigned short* pPixels;
    int dRows;
    int dCols;
};

// Every check that the library cannot make on a bare pointer, made before a pixel moves.
Frame TakeFrame(const py::handle& obj) {
    if (!py::isinstance<py::array>(obj)) {
        throw py::type_error("unweave needs a numpy.ndarray of uint16, not " + TypeName(obj));
    }
    auto array = py::reinterpret_borrow<py::array>(obj);
    // Only this machine's byte order is equivalent to uint16 here.
    if (!py::isinstance<py::array_t<std::uint16_t>>(array)) {
        const py::dtype dtype = array.dtype();
        // Swapping the caller's pixels in place would change them in a way the call does not
        // name, so the other byte order is refused with the copy that works.
        if (dtype.kind() == 'u' && dtype.itemsize() == 2) {
            throw py::type_error(
                "unweave reorders in place in this machine's byte order (" +
                std::string(py::module_::import("sys").attr("byteorder").cast<std::string>()) +
                "-endian); the array is " + DtypeName(dtype) +
                ": reorder a.astype(numpy.uint16), a copy in that order");
        }
        throw py::type_error("unweave needs an array of dtype uint16, not " + DtypeName(dtype));
    }
    if (array.ndim() != 2) {
        throw py::value_error("unweave needs a 2-D array (rows, cols), not " +
                              std::to_string(array.ndim()) + "-D");
    }
    if ((array.flags() & py::array::c_style) == 0) {
        throw py::value_error("unweave needs a C-contiguous array; reorder "
                              "numpy.ascontiguousarray(a) and use its result");
    }
    if (!array.writeable()) {
        throw py::value_error("unweave reorders in place and needs a writeable array");
    }
    if (array.shape(0) > INT_MAX || array.shape(1) > INT_MAX) {
        throw py::value_error("unweave takes at most " + std::to_string(INT_MAX) +
                              " rows and cols");
    }
    return {static_cast<unsigned short*>(array.mutable_data()), static_cast<int>(array.shape(0)),
            static_cast<int>(array.shape(1))};
}

std::string BuiltInNames() {
    std::string sNames;
    for (const BuiltIn& builtIn : kBuiltIns) {
        sNames += sNames.empty() ? "" : ", ";
        sNames += builtIn.pszName;
    }
    return sNames;
}

int IntArgument(const py::handle& value, const char* pszWhat) {
    // bool is an int to Python, but True as an algorithm or a channel count is a slip.
    if (py::isinstance<py::bool_>(value) || !py::hasattr(value, "__index__")) {
        throw py::type_error(std::string(pszWhat) + " must be an int, not " + TypeName(value));
    }
    const auto index = py::module_::import("operator").attr("index")(value).cast<py::int_>();
    const long long v = index.cast<long long>();
    if (v < INT_MIN || v > INT_MAX) {
        throw py::value_error(std::string(pszWhat) + " out of range: " + std::to_string(v));
    }
    return static_cast<int>(v);
}

// An algorithm as the caller gave it: an identifier, or a name to look up.
struct Algorithm {
    int dId;
    std::string sName;
    bool bByName;
};

Algorithm TakeAlgorithm(const py::handle& algorithm) {
    if (!py::isinstance<py::str>(algorithm)) {
        return {IntArgument(algorithm, "algorithm"), "", false};
    }
    return {0, algorithm.cast<std::string>(), true};
}

// A built-in name, or (with a plug-in) the name of one of its algorithms; needs no GIL.
int AlgorithmId(const Algorithm& algorithm, CUnweave* pCustom) {
    if (!algorithm.bByName) {
        return algorithm.dId;
    }
    for (const BuiltIn& builtIn : kBuiltIns) {
        if (algorithm.sName == builtIn.pszName) {
            return builtIn.dId;
        }
    }
    if (pCustom != nullptr) {
        for (int i = 0; i < pCustom->GetCustomCount(); ++i) {
            int dId = 0;
            std::string sCustom;
            pCustom->GetCustomInfo(i, dId, sCustom);
            if (algorithm.sName == sCustom) {
                return dId;
            }
        }
    }
    throw py::value_error("unknown algorithm '" + algorithm.sName + "'; the built-in ones are " +
                          BuiltInNames() + (pCustom != nullptr ? ", or one of the plug-in's" : ""));
}

void Run(CUnweave& rUnweave, const Frame& frame, int dAlgorithm, int dArg) {
    py::gil_scoped_release release;
    rUnweave.RunAlg(frame.pPixels, frame.dRows, frame.dCols, dAlgorithm, dArg);
}

// A CUnweave with its plug-in; the lock keeps threads that share it from sharing its
// scratch buffer at once. No thread waits for the lock while it holds the GIL.
class Unweave {
public:
    explicit Unweave(const Directory& directory) {
        if (!directory.is_none() && !Find(directory)) {
            PyErr_SetString(PyExc_FileNotFoundError,
                            ("no plug-in library in " + PathText(directory)).c_str());
            throw py::error_already_set();
        }
    }

    bool Find(const Path& directory) {
        const std::string sDirectory = PathText(directory);
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_unweave.FindCustomLibrary(sDirectory);
    }

    Dict Algorithms() {
        auto lock = Lock();
        py::dict algorithms;
        for (int i = 0; i < m_unweave.GetCustomCount(); ++i) {
            int dId = 0;
            std::string sName;
            m_unweave.GetCustomInfo(i, dId, sName);
            algorithms[py::str(sName)] = dId;
        }
        return algorithms;
    }

    void RunOn(const Frame16& array, const AlgorithmArg& algorithm, const IntArg& arg) {
        const Frame frame = TakeFrame(array);
        const Algorithm named = TakeAlgorithm(algorithm);
        const int dArg = IntArgument(arg, "arg");
        py::gil_scoped_release release;
        // One hold for the look-up and the run: a plug-in found in between changes the ids.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_unweave.RunAlg(frame.pPixels, frame.dRows, frame.dCols, AlgorithmId(named, &m_unweave),
                         dArg);
    }

private:
    std::unique_lock<std::mutex> Lock() {
        py::gil_scoped_release release;
        return std::unique_lock<std::mutex>(m_mutex);
    }

    CUnweave m_unweave;
    std::mutex m_mutex;
};

} // namespace

void BindUnweave(py::module_& m) {
    py::dict builtIns;
    for (const BuiltIn& builtIn : kBuiltIns) {
        builtIns[builtIn.pszName] = builtIn.dId;
    }
    m.attr("ALGORITHMS") = builtIns;
    m.attr("CUSTOM") = CUnweave::DEINTERLACE_CUSTOM;

    m.def(
        "unweave",
        [](const Frame16& array, const AlgorithmArg& algorithm, const IntArg& channels) {
            const Frame frame = TakeFrame(array);
            const int dAlgorithm = AlgorithmId(TakeAlgorithm(algorithm), nullptr);
            const int dChannels = IntArgument(channels, "channels");
            // A fresh object per call: threads never share a scratch buffer.
            CUnweave unweave;
            Run(unweave, frame, dAlgorithm, dChannels);
        },
        py::arg("array"), py::arg("algorithm"), py::arg("channels") = 0,
        "Reorders a C-contiguous 2-D uint16 array in place from readout order into image\n"
        "order. algorithm: a name of ALGORITHMS or an identifier; channels: the readout\n"
        "channels of 'hawaii-rg'.\n\n"
        "Raises TypeError or ValueError, before a pixel moves, for an array it cannot\n"
        "reorder in place (another dtype or byte order, shape or layout, read-only), and\n"
        "velum.Error with the library's text for what the readout does not take (a size,\n"
        "a missing channel count).");

    py::class_<Unweave>(m, "Unweave",
                        "The reorderings with the custom algorithms of a plug-in library.")
        .def(py::init<const Directory&>(), py::arg("directory") = py::none(),
             "Loads the first plug-in library in directory, if given; FileNotFoundError when\n"
             "it holds none.")
        .def("find", &Unweave::Find, py::arg("directory"),
             "Loads the first plug-in library in directory; False when it holds none.")
        .def_property_readonly("algorithms", &Unweave::Algorithms,
                               "dict[str, int]: the plug-in's algorithms, name to identifier.")
        .def("run", &Unweave::RunOn, py::arg("array"), py::arg("algorithm"), py::arg("arg") = 0,
             "Reorders the array in place like velum.unweave; algorithm may also be a name\n"
             "or identifier of the plug-in's; arg goes to the algorithm (the channels of\n"
             "'hawaii-rg').");
}

} // namespace velum_python
