#pragma once
// Python `PyPRPDebugInfo`: a snapshot of the solver's debug statistics as three Python
// dictionaries, detached from the record it was filled from.

#include "Solver/SimulationCore/scene_params.h"

#include <pybind11/pybind11.h>

namespace qrl::python {

struct PyPRPDebugInfo {
    pybind11::dict bool_stats;   // str -> bool
    pybind11::dict uint_stats;   // str -> non-negative int
    pybind11::dict float_stats;  // str -> float
};

/// A new snapshot of `stats`: every entry of its three maps, keys unchanged, in the maps'
/// iteration order. The record is not changed.
PyPRPDebugInfo make_prp_debug_info(const SceneParams::PRPDebugInfo& stats);

}  // namespace qrl::python
