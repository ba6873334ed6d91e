#pragma once
// Building the host mesh data from the sorted scene objects: concatenated topology with
// global ids, rest placement by each object's rest transform, pinned vertices, vertex,
// edge and face adjacency (lists and CSR lists), the topology check, rest areas and
// volumes, material thickness, and each object's mass spread over its vertices.

#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/world_data.h"

#include <vector>

namespace qrl::Initializer {

/// The thickness that contact and mass use for an object: 0 for a solid (not a shell),
/// else the cloth or rigid material's thickness, or twice a rod's radius. Throws
/// std::runtime_error for a tetrahedral material marked as a shell.
float material_thickness(const WorldData& world);

/// Fills the host mesh data from the objects in the solver's sorted order (ascending
/// simulation type, then registration id). Runs its per-element loops as CPU parallel
/// loops on the calling thread's scheduler.
///
/// Scene errors throw std::runtime_error naming the object or element and leave
/// *mesh_data unchanged: a registration id outside [0, number of objects), a material
/// whose type differs from the simulation type, an element or pin index outside its
/// object's vertices, an edge crossing an object's vertex range, a face without exactly
/// three edges, a vertex without an adjacent face, a non-finite rest position (model
/// position or rest transform), a tetrahedral shell, a tetrahedral
/// object without tetrahedra, and an object whose volume is not positive and finite (a
/// cloth of thickness 0, a rod of radius 0, a degenerate or inside-out solid).
void init_mesh_data(const std::vector<WorldData>& world_data, HostMeshData* mesh_data);

/// The nested adjacency lists that only the intersection resolver reads after the
/// initialisation (vertex neighbours, vertex faces, vertex edges, edge faces, edge
/// neighbours): release_mesh_adjacency_lists frees them (their CSR forms stay), and
/// build_mesh_adjacency_lists fills each one that is empty from its CSR form, equal to what
/// init_mesh_data built. A record whose lists are present is left as it is.
void release_mesh_adjacency_lists(HostMeshData& mesh);
void build_mesh_adjacency_lists(HostMeshData& mesh);

}  // namespace qrl::Initializer
