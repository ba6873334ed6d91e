// The qrl_py extension module: the interpreter-version gate, then the registration of the
// module's types in their fixed order.

#include "python/bindings.h"
#include "python/version_gate.h"

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace {

void register_module(py::module_& m) {
    using namespace qrl::python;
    bind_enums(m);
    bind_scene_classes(m);
    bind_prp_debug_info(m);
    bind_float3(m);
    bind_scene_params(m);
    m.doc() = "Python bindings for basic NewtonSolver scene building (lightweight)";
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_qrl_py() {
    const std::string mismatch =
        qrl::python::python_version_mismatch(qrl::python::compiled_python_version(), Py_GetVersion());
    if (!mismatch.empty()) {
        PyErr_SetString(PyExc_ImportError, mismatch.c_str());
        return nullptr;
    }
    // A failing registration returns no module: a Python error becomes ImportError
    // "initialization failed" chained to it, a native exception an ImportError with its text.
    try {
        py::detail::get_internals();
        static PyModuleDef module_def;
        py::module_ m = py::module_::create_extension_module("qrl_py", nullptr, &module_def);
        register_module(m);
        return m.release().ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}
