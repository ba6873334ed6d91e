/*
 * Copies the solver's debug statistics into a new Python snapshot and registers that snapshot's
 * type. make_prp_debug_info turns each native map entry into a new Python key and value, and
 * bind_prp_debug_info exposes the three dictionaries as read-write attributes.
 */
#include "python/prp_debug_info.h"

#include "python/bindings.h"

namespace qrl::python {

namespace py = pybind11;

PyPRPDebugInfo make_prp_debug_info(const SceneParams::PRPDebugInfo& stats) {
    PyPRPDebugInfo info;
    for (const auto& [key, value] : stats.bool_stats) info.bool_stats[py::str(key)] = py::bool_(value);
    for (const auto& [key, value] : stats.uint_stats) info.uint_stats[py::str(key)] = py::int_(value);
    for (const auto& [key, value] : stats.float_stats) info.float_stats[py::str(key)] = py::float_(value);
    return info;
}

void bind_prp_debug_info(py::module_& m) {
    py::class_<PyPRPDebugInfo>(m, "PyPRPDebugInfo")
        .def(py::init<>())
        .def_readwrite("bool_stats", &PyPRPDebugInfo::bool_stats)
        .def_readwrite("uint_stats", &PyPRPDebugInfo::uint_stats)
        .def_readwrite("float_stats", &PyPRPDebugInfo::float_stats);
}

}  // namespace qrl::python
