#pragma once
// Record heads of the element families and the DOF adjacency they induce. Runs once the
// element arrays of all seven records and `num_dof` are filled: for each non-empty family,
// in the order soft inertia, springs, stretch faces, bending edges, tetrahedra, affine
// inertia, affine orthogonality, it logs the family, sizes its zero `gradients` (n*k) and
// `hessians` (n*k*k), lists per DOF the family's elements touching it
// (`vert_adj_elements`, ascending, and its CSR form) and adds the element's DOF pairs to
// `vert_adj_dofs`; then it builds the Hessian layout from that adjacency.

#include "Solver/SimulationCore/simulation_data.h"

namespace qrl::Initializer {

/// Fills every family's head members, `vert_adj_dofs`, `vert_adj_dofs_csr`, the triplet
/// arrays and the offset maps. Topology errors of the input (an element listing one DOF
/// twice, a DOF with more than 255 neighbours) throw std::runtime_error.
void init_element_adjacency(HostSimulationData* sim);

}  // namespace qrl::Initializer
