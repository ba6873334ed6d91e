#pragma once
// Scoring of one PRP candidate direction (a combo) of one contour: the result record filled
// from the hits its evaluation kept, and the total order by which every PRP selection ranks
// results.
//
// Penetration measures of a hit list, with a the area weight and n the normal of the hit's
// source primitive (vertex for VF, edge for EE, face for FV) and m the hit's effective
// inverse mass:
//   volume    = Σ a·|n·dir|·dist
//   depth     = max dist
//   area      = Σ a
//   cost      = Σ (dist + 0.003)² / m   (hits with m ≤ 1e-8 add nothing)
//   objective = area · depth²
// The response key K = objective / coverage² (double precision, +∞ when undefined or beyond
// the float range) ranks results; depth, cost, the hit count and the combo index break ties.
//
// Sums run over blocks of 256 hits in parallel; every block starts from zero and the block
// partials are combined in block order, so the results have the same bits for any worker
// count.

#include "Solver/CollisionDetector/PrpCore/ray_casting_bvh.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/untangling_data.h"

#include <limits>
#include <vector>

namespace qrl {

struct PrpStandardContourRuntime;

/// The evaluation result of one combo of one contour.
struct PRPMinContourHitInfo {
    uint contour_idx = 0;
    uint combo_idx = 0;                      // index into the runtime's combo_dirs
    float3 sep_dir = float3(0.0f);           // the evaluated direction
    float depth = 0.0f;                      // largest penetration depth of a hit
    float volume = 0.0f;                     // penetration volume
    float objective = 0.0f;                  // area · depth²
    float area = 0.0f;                       // summed area weight of the hits
    float cost = 0.0f;                       // displacement cost
    uint hit_count = 0;                      // kept hits
    uint unculled = 0;                       // hits before culling
    uint max_frontier_hop_src = 0;           // largest side-0 hop among the hits' source vertices
    uint max_frontier_hop_dst = 0;           // largest side-1 hop among the hits' target vertices
    uint kring_src = absent_index;           // ring levels at evaluation; all ones: not by ring level
    uint kring_dst = absent_index;
    bool frontier_converged = true;          // the hits stay strictly inside both rings
    bool full_mesh_evaluated = false;        // both rings covered their whole side
    bool self_collision_flipped = false;
    float coverage = 0.0f;                   // covered_anchor_count / anchor_count
    uint covered_anchor_count = 0;           // edge-face pairs of the contour the hits cover
    uint anchor_count = 0;                   // edge-face pairs of the contour
    float response_objective = std::numeric_limits<float>::infinity();  // the response key K
    float cost_per_covered = std::numeric_limits<float>::infinity();    // cost / covered_anchor_count
    bool eligible = false;                   // may be selected
    bool terminal = false;                   // explicit no-response state
    uint expansion_level_count = 0;          // 1-based expansion level that produced it
    uint opt_iter_count = 0;                 // direction-optimisation steps tried
    uint opt_accepted_count = 0;             // optimisation steps accepted
    std::vector<RayCasting::HitInfo> hits;   // the kept hits
};

/// Puts hits into the order in which every PRP path scores and keeps a direction's hits:
/// ascending (type, src_prim, dst_prim), then by the bits of dist, bary.x and bary.y (a key
/// no two hits of one evaluation share). The scores are sums over the list, and the direction
/// optimiser steps from them and from sums of its own over the list, so the host and the
/// device evaluations, which gather the same hits in different orders, must both sort them
/// to agree to the last bit.
void prp_sort_hits_canonically(std::vector<RayCasting::HitInfo>& hits);

/// The five penetration measures of a hit list.
struct PrpPenetrationMeasures {
    float volume = 0.0f;
    float depth = 0.0f;
    float area = 0.0f;
    float objective = 0.0f;
    float cost = 0.0f;
};

/// The response key K of objective and coverage: objective / coverage² in double precision,
/// +∞ unless objective is finite, coverage positive and finite and the quotient finite and
/// within the float range.
float prp_response_key(float objective, float coverage);

/// Stops the process when a hit's flag is above 1 or one of its source or target vertices
/// (by type) is not below num_verts: the checks of the finalisation, which the penetration
/// measures and the coverage count rely on.
void prp_check_finalized_hits(const std::vector<RayCasting::HitInfo>& hits, uint num_verts);

/// The number of the edge-face pairs ef_pairs that the hits cover: the hits place their
/// source vertices on the side of their flag and their target vertices on the other side;
/// a pair whose edge lies on side s (ef_pair_mesh_index) is covered when one of its edge
/// vertices lies on side s and one of its face vertices on side 1 − s. Lenient (the combo
/// evaluation): flags are read modulo 2 and vertex ids out of range are ignored. Strict
/// (the finalisation): a flag or pair role above 1, a vertex id out of range or a pair id
/// beyond the edge-face storage is fatal.
uint prp_count_covered_anchors(const std::vector<RayCasting::HitInfo>& hits, const std::vector<uint>& ef_pairs,
                               const HostUntanglingData& untangling, const HostCollisionData& collision,
                               uint num_verts, bool strict);

/// Whether a result is scored: it has hits, covers a pair, and has a finite objective and a
/// finite positive coverage.
bool prp_result_is_scored(const PRPMinContourHitInfo& r);

/// The inverse mass the hit's relative displacement sees through the barycentric weights of
/// its two primitives, each vertex mass floored at 1e-8; 1 for an unknown hit type.
float compute_effective_inverse_mass_weight(const RayCasting::HitInfo& hit, const std::vector<float>& vert_mass);

/// The penetration measures of hits (formulas in the header comment). Area weights and
/// normals are per face, edge and vertex, in that order.
PrpPenetrationMeasures prp_eval_penetration_v2(const std::vector<RayCasting::HitInfo>& hits,
                                               const std::vector<float>& face_area,
                                               const std::vector<float>& edge_area,
                                               const std::vector<float>& vert_area,
                                               const std::vector<float>& vert_mass,
                                               const std::vector<float3>& face_normals,
                                               const std::vector<float3>& edge_normals,
                                               const std::vector<float3>& vert_normals);

/// The lane-wise minimum (from all ones) and maximum (from 0) of the hop distances the hits
/// reach: lane 0 side-0 hops of source vertices, lane 1 side-1 hops of target vertices,
/// lane 2 side-1 hops of source vertices, lane 3 side-0 hops of target vertices. A vertex's
/// hop comes from the runtime's hop_dist, past its end from frontier_level_pairs; unreached
/// vertices are skipped.
struct PrpHitHopRange {
    uint4 min = uint4(absent_index);
    uint4 max = uint4(0u);
};
PrpHitHopRange compute_hit_min_max_frontier_hop(const PrpStandardContourRuntime& runtime,
                                                const std::vector<RayCasting::HitInfo>& hits);

/// Fills the measures, coverage, response key and frontier fields of `result` from hits
/// (in the order of prp_sort_hits_canonically, so that the sums do not depend on the path
/// that gathered them). The caller sets contour_idx, combo_idx, sep_dir, unculled, kring_src
/// and kring_dst first.
void prp_fill_combo_eval_info(PRPMinContourHitInfo& result, const PrpStandardContourRuntime& runtime,
                              const std::vector<RayCasting::HitInfo>& hits, const HostUntanglingData& untangling,
                              const HostCollisionData& collision, const HostMeshData& mesh,
                              const std::vector<float>& face_area, const std::vector<float>& edge_area,
                              const std::vector<float>& vert_area, const std::vector<float3>& face_normals,
                              const std::vector<float3>& edge_normals, const std::vector<float3>& vert_normals);

/// Whether a ranks strictly before b: by K, then depth, then cost (smaller first; a finite
/// value before a non-finite one; values within max(|x_a|, |x_b|)·1e-5 + 1e-7 tie), then
/// fewer hits, then the smaller combo index.
bool prp_combo_result_better(const PRPMinContourHitInfo& a, const PRPMinContourHitInfo& b);

}  // namespace qrl
