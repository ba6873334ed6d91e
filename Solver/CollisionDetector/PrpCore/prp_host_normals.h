#pragma once
// The two preparatory passes of the host PRP driver, run once per untangling pass before
// any contour is evaluated:
// - prp_compute_host_normals: a unit (or zero) normal per face, edge and vertex from the
//   current positions (formulas in prp_normal_kernel.h);
// - prp_build_vertex_boundary_flags: per vertex, the sorted contour-side keys 2·contour +
//   side of the intersection contours whose edge–face pairs touch the vertex.
// Both run on the calling thread's scheduler in blocks of 256 and give the same result for
// any worker count.

#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/collision_pair.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"

#include <span>
#include <vector>

namespace qrl {

/// Fills face_normals (num_faces), edge_normals (num_edges) and vert_normals (num_verts)
/// from sim.sa_x: faces first, then edges and vertices from the face normals weighted by
/// the rest face areas. A face's normal is flipped when its object's orientation word is
/// non-zero. The lists are resized to the counts and every entry is overwritten.
void prp_compute_host_normals(const HostMeshData& mesh, const HostSimulationData& sim, std::vector<float3>& face_normals,
                              std::vector<float3>& edge_normals, std::vector<float3>& vert_normals);

/// Replaces vert_adj_contours with num_verts ascending, duplicate-free key lists. For every
/// edge–face pair i < ef_pairs.size() that is not a loop pair (index words 0 and 1 equal,
/// bit 31 included), with k = 2·ef_pair_contour_index[i] + ef_pair_mesh_index[i]: k goes to
/// the lists of the edge's two vertices and k XOR 1 to those of the face's three vertices
/// (bit 31 cleared). Both index lists must hold an entry per pair and a vertex id must be
/// below num_verts; anything else is a broken invariant and fatal.
void prp_build_vertex_boundary_flags(std::span<const CollisionPair::EfPair> ef_pairs,
                                     std::span<const uint> ef_pair_contour_index,
                                     std::span<const uint> ef_pair_mesh_index, uint num_verts,
                                     std::vector<std::vector<uint>>& vert_adj_contours);

/// The same over the records: the first narrow_phase_count[1] pairs of narrow_phase_list_ef
/// with the untangling record's ef_pair_contour_index and ef_pair_mesh_index, for
/// mesh.num_verts vertices. A count beyond the list is fatal.
void prp_build_vertex_boundary_flags(const HostCollisionData& collision, const HostUntanglingData& untangling,
                                     const HostMeshData& mesh, std::vector<std::vector<uint>>& vert_adj_contours);

}  // namespace qrl
