#pragma once
// The working state of PRP for one intersection contour and its set-up.
//
// A contour has two sides: side 0 (source) and side 1 (target), each one registered object
// and one topology component of it. Per-side members hold side 0 first. The six candidate
// families are ordered V0, V1, E0, E1, F0, F1 (vertices, edges, faces of side 0 and side 1).
//
// A default-constructed runtime holds no data (all k values all ones, no lists, no BVH
// pointers); prp_initialize_runtime_identity_and_geometry fills everything but the BVH
// pointers, which the caller sets. The record owns all of its lists; the BVHs belong to the
// caller's caches. Resetting is move-assigning a default-constructed runtime.

#include "Solver/CollisionDetector/PrpCore/prp_combo_scoring.h"
#include "Solver/CollisionDetector/PrpCore/ray_casting_bvh.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qrl {

/// Positions of the six candidate families in base_candidates, level_candidates,
/// candidate_ranges and candidate_counts_before_intrinsic.
inline constexpr uint prp_family_verts = 0;  // + side
inline constexpr uint prp_family_edges = 2;  // + side
inline constexpr uint prp_family_faces = 4;  // + side
inline constexpr uint prp_family_count = 6;

/// The unreached marker of the geodesic distance fields (the largest float).
inline constexpr float prp_unreached_distance = std::numeric_limits<float>::max();

/// The value listed for vertex v in (vertex, value) pairs ascending by vertex, or missing.
template <typename T>
T prp_find_vertex_value(const std::vector<std::pair<uint, T>>& list, uint v, T missing) {
    const auto it = std::lower_bound(list.begin(), list.end(), v,
                                     [](const std::pair<uint, T>& e, uint key) { return e.first < key; });
    return it != list.end() && it->first == v ? it->second : missing;
}

/// dense[v] when v indexes into dense, else the value listed for v in sparse, else missing.
template <typename T>
T prp_dense_or_sparse_value(const std::vector<T>& dense, const std::vector<std::pair<uint, T>>& sparse, uint v,
                            T missing) {
    return v < dense.size() ? dense[v] : prp_find_vertex_value(sparse, v, missing);
}

struct PrpCandidateRange {
    uint begin = 0;
    uint count = 0;
};

struct PrpStandardContourRuntime {
    template <typename T>
    using PerSide = std::array<T, 2>;
    using Families = std::array<std::vector<uint>, prp_family_count>;
    using VertLevel = std::pair<uint, uint>;     // (vertex, ring level)
    using VertDistance = std::pair<uint, float>;  // (vertex, geodesic distance)
    using VertAnchor = std::pair<uint, uint>;    // (vertex, anchor vertex)
    using EdgePoint = std::pair<uint, float>;    // (contour id, edge parameter t)
    using FacePoint = std::pair<uint, float3>;   // (contour id, barycentric weights)

    uint contour_idx = 0;
    std::vector<uint> ef_pairs;                         // the contour's EF-pair ids, contour order
    PerSide<uint> object_ids = {0u, 0u};                // registered object (sorted index)
    PerSide<uint> topology_ids = {absent_index, absent_index};  // topology component in it
    Families base_candidates;                           // every id of each side object, ascending
    std::array<PrpCandidateRange, prp_family_count> candidate_ranges{};
    PerSide<std::vector<VertLevel>> frontier_level_pairs;   // ascending by vertex, unique
    PerSide<std::vector<VertDistance>> sparse_geom_dist;    // ascending by vertex
    PerSide<std::vector<VertAnchor>> frontier_anchor_pairs; // ascending by vertex
    PerSide<std::vector<uint>> frontier_verts;              // the current outermost ring
    PerSide<uint> frontier_level = {0u, 0u};                // rings grown so far
    PerSide<bool> frontier_exhausted = {false, false};
    std::vector<std::vector<EdgePoint>> ef_points_by_edge;  // device path only
    std::vector<std::vector<FacePoint>> ef_points_by_face;  // device path only
    bool has_loop_pairs = false;
    PerSide<std::vector<uint>> side_boundary_verts;         // anchors, ascending, unique
    Families level_candidates;                              // candidates at the current k levels
    bool intrinsic_candidates_active = false;               // the side test narrowed the last build
    std::array<uint, prp_family_count> candidate_counts_before_intrinsic{};
    PerSide<std::vector<uint>> hop_dist;                    // per mesh vertex; all ones: unreached
    PerSide<std::vector<float>> geom_dist;                  // per mesh vertex; largest float: unreached
    PerSide<std::unordered_map<uint, float>> deformed_dist_cache;
    PerSide<std::unordered_set<uint>> deformed_dist_shortened;  // deformed below rest distance
    PerSide<float> deformed_dist_min = {prp_unreached_distance, prp_unreached_distance};
    PerSide<float> deformed_dist_max = {0.0f, 0.0f};
    PerSide<uint> side_max_hop = {0u, 0u};                  // largest reached hop in the side object
    PerSide<float> min_boundary_separation = {0.0f, 0.0f};  // over this side's anchors, in the other field
    PerSide<float> max_boundary_separation = {0.0f, 0.0f};
    std::vector<float3> combo_dirs;                         // candidate directions; index = combo
    std::vector<uint> active_combos;                        // ascending
    std::vector<std::uint8_t> combo_done;
    std::vector<std::uint8_t> combo_pruned;
    std::vector<PRPMinContourHitInfo> combo_results;
    std::vector<std::uint8_t> combo_evaluated;
    bool explicit_no_response = false;
    const RayCasting::CachedBVH* bvh_target_faces = nullptr;  // faces of the side-1 object
    const RayCasting::CachedBVH* bvh_target_edges = nullptr;  // edges of the side-1 object
    const RayCasting::CachedBVH* bvh_source_faces = nullptr;  // faces of the side-0 object
    uint anchor_count_src = 0;
    uint anchor_count_dst = 0;
    uint candidate_count = 0;
    uint k_src0 = absent_index;  // initial ring levels
    uint k_dst0 = absent_index;
    uint k_src = absent_index;   // current ring levels
    uint k_dst = absent_index;
    uint kmax_src = 0;           // ring levels that cover each side
    uint kmax_dst = 0;
    bool finished = false;
};

/// Sets the runtime up for contour c with EF-pair list `pairs`: identity, candidate ranges,
/// boundary vertices, distance fields, loop flag, candidate directions, combo and adaptive
/// state. An empty list sets only contour_idx and ef_pairs. side_flip (one byte 0/1 per
/// list position) swaps a pair's side; object_ids_out / topology_ids_out receive entry c.
void prp_initialize_runtime_identity_and_geometry(PrpStandardContourRuntime& runtime, uint c,
                                                  const std::vector<uint>& pairs, const HostCollisionData& collision,
                                                  const HostUntanglingData& untangling, const HostMeshData& mesh,
                                                  const HostSimulationData& sim,
                                                  const std::vector<std::uint8_t>* side_flip = nullptr,
                                                  std::vector<uint2>* object_ids_out = nullptr,
                                                  std::vector<uint2>* topology_ids_out = nullptr);

/// Candidate ranges and base candidates of both sides from their objects' prefix ranges.
/// A null mesh is fatal.
void prp_initialize_runtime_candidate_ranges(PrpStandardContourRuntime& runtime, const HostMeshData* mesh);

/// side_boundary_verts: per side, the edge vertices of the pairs on that side and the face
/// vertices of the pairs on the other side, ascending and unique.
void prp_initialize_runtime_boundary_primitives(PrpStandardContourRuntime& runtime, const std::vector<uint>& pairs,
                                                const HostCollisionData& collision,
                                                const HostUntanglingData& untangling,
                                                const std::vector<std::uint8_t>* side_flip = nullptr);

/// One live, undone, unevaluated default result per combo direction.
void prp_initialize_runtime_combo_state(PrpStandardContourRuntime& runtime);

/// Anchor counts, candidate count, the largest and the initial ring levels.
void prp_initialize_runtime_adaptive_state(PrpStandardContourRuntime& runtime);

/// The initial ring level of a side whose largest hop is kmax and which has `anchors`
/// anchors: 3 when kmax is 0, else max(3, min(kmax, ⌈√anchors⌉)).
uint prp_initial_ring_level(uint kmax, uint anchors);

/// Points and weights of the pairs: ef_pair_pos_3D and ef_pair_length of each pair.
void prp_build_runtime_contour_points(const std::vector<uint>& pairs, const HostUntanglingData& untangling,
                                      std::vector<float3>& points, std::vector<float>& weights);

/// Rebuilds the level candidates of the listed contours (runtimes indexed by contour id) at
/// their current k levels, one task per contour. An id beyond the list throws
/// std::out_of_range.
void prp_build_candidates_for_contours(std::vector<PrpStandardContourRuntime>& runtimes,
                                       const std::vector<uint>& contour_ids, const HostMeshData& mesh,
                                       const HostSimulationData& sim);

}  // namespace qrl
