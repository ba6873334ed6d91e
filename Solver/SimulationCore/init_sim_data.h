#pragma once
// Building the host simulation data from the sorted scene objects and the filled host mesh
// data: the active element lists, the degree-of-freedom layout, and the element records of
// every family.

#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/world_data.h"

#include <vector>

namespace qrl::Initializer {

/// Fills the host simulation data (all members except the collision, colouring and linear
/// solve ones). Throws std::runtime_error, leaving the record as it was, when the soft
/// vertices are not the first vertices of the scene (rods mixed with rigid bodies), when
/// derived rest data (mass matrices, rest angles, rest inverses, ...) is not finite, and
/// when the Hessian layout refuses the element topology.
void init_sim_data(const std::vector<WorldData>& world_data, HostMeshData* mesh_data,
                   HostSimulationData* sim_data);

}  // namespace qrl::Initializer
