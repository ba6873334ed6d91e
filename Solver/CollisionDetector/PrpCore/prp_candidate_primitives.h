#pragma once
// Per-side geometry of a PRP contour: which object and topology component each side is,
// hop and rest-geodesic distance fields from each side's anchors (the contour's boundary
// vertices), the candidate primitives inside the k-rings of the anchors, and the one-ring
// growth of a side's frontier.
//
// Intrinsic contour-side test T(s, v): a candidate vertex v belongs to side s when it is
// markedly closer to side s's anchors than to the other side's. With own distance p and
// other distance q the signed ratio is
//   (p − q)/(p + q + 1e-6)  both reached,   −1 only p reached,   +1 only q reached,   0 neither,
// and v passes when the ratio does not exceed τ. Distances are the rest geodesic distances
// (geom_dist, then sparse_geom_dist) and/or the deformed boundary distances (Euclidean, at
// the current positions, to the nearest anchor; computed lazily and cached per side). A
// distance counts as reached when it is finite and below 2^127, so the unreached marker (the
// largest float) is unreached.

#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_pair.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/simulation_data.h"

#include <vector>

namespace qrl {

/// The settings of the intrinsic contour-side test.
struct PrpIntrinsicSideOptions {
    bool use_intrinsic = true;     // PRP_use_intrinsic_contour_side_candidates
    float tau = 0.25f;             // PRP_intrinsic_tau
    bool use_rest = true;          // PRP_use_rest_geodesic_distance_for_intrinsic_candidates
    bool use_deformed = true;      // PRP_use_deformed_boundary_distance_for_intrinsic_candidates
    bool use_blended = false;      // PRP_use_blended_intrinsic_coordinates
    float blend_weight = 0.5f;     // PRP_intrinsic_blend_weight

    static PrpIntrinsicSideOptions from(const SceneParams& params);
};

/// (object id of side 0, object id of side 1, topology id of side 0, topology id of side 1)
/// of the pair whose edge lies on side edge_side. A side index above 1, a null mesh, label
/// arrays of the wrong size, vertices outside the mesh, without a component, or not sharing
/// one object and component are fatal.
uint4 prp_get_contour_side_identity(const CollisionPair::EfPair& pair, uint edge_side, const HostMeshData* mesh);

/// Hop and rest-geodesic distances of every vertex from each side's anchors, within the
/// side object's vertex range (Dijkstra with unit and rest-length edge weights over
/// vert_adj_verts); side_max_hop and the boundary separations follow. Every output is
/// overwritten. An anchor outside its object is fatal.
void calculate_hop_dist_and_geom_dist_in_mesh(std::array<std::vector<uint>, 2>& hop_dist,
                                              std::array<std::vector<float>, 2>& geom_dist,
                                              std::array<uint, 2>& side_max_hop,
                                              std::array<float, 2>& min_boundary_separation,
                                              std::array<float, 2>& max_boundary_separation,
                                              const HostMeshData& mesh,
                                              const std::array<std::vector<uint>, 2>& side_boundary_verts,
                                              const std::array<uint, 2>& object_ids);

/// Fills level_candidates with the base candidates inside the k-rings (k_src on side 0,
/// k_dst on side 1; all ones admits every base candidate), narrowed by the intrinsic side
/// test when the options make it apply. The settings come from the process-wide
/// SceneParams; sim may be null unless the deformed distance is needed. A runtime without
/// EF pairs (never set up) gets empty lists.
void build_standard_candidates_at_level(PrpStandardContourRuntime& runtime, uint k_src, uint k_dst,
                                        const HostMeshData& mesh, const HostSimulationData* sim);
/// The same with explicit settings.
void build_standard_candidates_at_level(PrpStandardContourRuntime& runtime, uint k_src, uint k_dst,
                                        const HostMeshData& mesh, const HostSimulationData* sim,
                                        const PrpIntrinsicSideOptions& options);

/// Whether the intrinsic side test applies to the runtime under the options.
bool prp_intrinsic_test_applies(const PrpStandardContourRuntime& runtime, const PrpIntrinsicSideOptions& options);

/// The signed distance ratio of own distance p and other distance q.
float prp_signed_distance_ratio(float p, float q);

/// The rest geodesic distance of v from side t's anchors (+∞ when unknown).
float prp_rest_boundary_distance(const PrpStandardContourRuntime& runtime, uint t, uint v);

/// The deformed boundary distance of v from side s's anchors at sim.sa_x (cached).
float prp_deformed_boundary_distance(PrpStandardContourRuntime& runtime, uint s, uint v,
                                     const HostSimulationData& sim);

/// The intrinsic side test T(s, v).
bool prp_vertex_passes_side_test(PrpStandardContourRuntime& runtime, uint s, uint v, const HostSimulationData* sim,
                                 const PrpIntrinsicSideOptions& options);

/// Grows side s's frontier by one vertex ring inside the side object; marks the side
/// exhausted when no new vertex is reached.
void prp_expand_side_frontier_one_ring(PrpStandardContourRuntime& runtime, const HostMeshData& mesh, uint side);

}  // namespace qrl
