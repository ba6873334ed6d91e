#pragma once
// The collision-related per-vertex values of the simulation data: the collision-active
// vertex, edge and face lists, and each vertex's contact thickness, barrier activation
// distance and friction coefficient. Thickness and activation distance together stay
// below 0.9 times the smallest rest distance around the vertex (its unpinned edges and
// the altitudes of its unpinned triangles), so neighbouring primitives never start in
// contact.

#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/world_data.h"

#include <vector>

namespace qrl::Initializer {

/// Fills sa_collision_active_verts/edges/faces, sa_vert_d_hat, sa_vert_thickness and
/// sa_vert_friction_mu of the host simulation data from the filled host mesh data, and
/// logs the barrier force that the scene parameters' stiffness gives per average vertex
/// area. Throws std::runtime_error, writing nothing, when no scene parameters are alive.
/// The collision record is sized later, by allocate_collision_data; this step does not
/// touch it.
void init_collision_data(const std::vector<WorldData>& world_data, HostMeshData* mesh_data,
                         HostSimulationData* sim_data, HostCollisionData* collision_data);

}  // namespace qrl::Initializer
