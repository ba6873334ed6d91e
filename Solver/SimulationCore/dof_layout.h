#pragma once
// Degree-of-freedom layout: soft vertices 0..S-1 are DOFs 0..S-1; affine body b (the b-th
// object with a rigid material) owns DOFs S + 4b (translation p) to S + 4b + 3 (the
// columns a1, a2, a3 of its affine matrix A), so that each of its vertices sits at
// p + A X with X its scaled model position. This fills the counts, the vertex and DOF flag
// words, the initial DOF and vertex state, and the two affine-body element records.

#include "Solver/SimulationCore/element_families.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/world_data.h"

#include <vector>

namespace qrl::Initializer {

/// Throws std::runtime_error when the soft vertices are not exactly the first S vertices
/// (objects sorting after rigid ones, such as rods, mixed with rigid bodies).
void check_soft_dof_identity(const std::vector<uint>& soft_verts);

/// Logs the element counts, then sets the counts, sizes the per-DOF and per-vertex members,
/// writes the initial DOF positions and velocities (a body's translation and the columns
/// of its rest rotation), the per-vertex rest state, the flag words and the vertex-to-DOF
/// map, and zeroes the energy slots.
void init_dof_layout(const HostMeshData& mesh, const ActiveElementLists& active, HostSimulationData& sim);

/// Fills sa_affine_body_mesh_id and the AbdInertia and AbdOrthogonality records, one element
/// per affine body; logs the mass matrices when there are at most 19 bodies.
void init_affine_body_records(const std::vector<WorldData>& world_data, const HostMeshData& mesh,
                              const ActiveElementLists& active, HostSimulationData& sim);

}  // namespace qrl::Initializer
