#pragma once
// The diagnostic exports of the Python NewtonSolver: new dictionaries of new NumPy arrays
// built from the host copies of the solver's collision, untangling, mesh and simulation
// records (the edge-face pairs and their contours, the PRP response pairs, the material-space
// positions). Nothing in the solver changes and nothing runs on the device.

#include "Solver/SimulationSolver/solver_interface.h"

#include <pybind11/pybind11.h>

namespace qrl::python {

/// The edge-face pairs, their per-pair untangling data and adjacency (CSR), the contours
/// (CSR) and their types, and the fixed placeholder entries of the PRP display data.
pybind11::dict intersection_contour_data(const SolverInterface& solver);
/// The PRP response pairs: indices, absolute vertex weights, type codes, normals,
/// stiffnesses, areas, source and destination points, and the raw index records.
pybind11::dict response_pair_data(const SolverInterface& solver);
/// sa_material_x in global vertex order and one slice per object in registration order;
/// std::runtime_error when the mesh record's tables disagree.
pybind11::dict material_position_data(const SolverInterface& solver);

}  // namespace qrl::python
