#pragma once
// Evaluation of one candidate direction (combo) for a list of PRP contours at once.
//
// Per contour (its position in the list is its slot), rays run along the combo direction
// between the contour's two sides: vertex rays from side-0 vertices onto side-1 faces (VF),
// swept side-0 edges onto side-1 edges (EE) and reversed rays from side-1 vertices onto
// side-0 faces (FV). Requests of all slots that use the same cached hierarchy go into one
// batched cast. A slot's hits (VF, then EE, then FV, each in request order) are linked into
// a hit graph, one boundary-attached cluster is kept (prp_hit_clusters.h), put into the
// canonical hit order and scored (prp_combo_scoring.h).
//
// The result is a vector of one record per contour of the context; only the listed
// contours' records are filled. The runtimes are read, never written, and must not move
// while a call runs (requests point into their candidate lists and hop arrays).

#include "Solver/CollisionDetector/PrpCore/prp_combo_scoring.h"
#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"
#include "Solver/CollisionDetector/PrpHost/prp_hit_clusters.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace qrl {

/// Object id → the ascending global ids of that object's faces (or edges), built on first
/// request from the per-object prefix offsets. Thread-safe; a returned list stays valid and
/// unchanged until the cache is destroyed.
class MeshElementIdCache {
public:
    const std::vector<uint>& get_or_build(const std::vector<uint>& prefix, uint object);

private:
    std::unordered_map<uint, std::vector<uint>> lists_;  // node-based: entries never move
    std::mutex mutex_;
};

/// The per-object hierarchies that runtimes cast against: the faces and the edges of the
/// side-1 object and the faces of the side-0 object, each built once per object at the
/// current positions and kept (one cache per role, so the object id alone keys it). They
/// must not outlive the positions they were built from.
struct PrpRuntimeHierarchies {
    MeshElementIdCache face_ids, edge_ids;
    RayCasting::BVHCache target_faces, target_edges, source_faces;

    /// Points the runtime's bvh_target_faces, bvh_target_edges and bvh_source_faces at the
    /// hierarchies of its side objects, building those on first request. Thread-safe.
    void attach(PrpStandardContourRuntime& runtime, const HostMeshData& mesh, const HostSimulationData& sim);
};

/// What every evaluation of one driver pass shares. The evaluator reads it, except for the
/// hit buckets (filled and emptied again per slot) and contour_eval_time_ms (accumulated).
struct PrpBatchedEvaluationContext {
    uint contour_count = 0;                                    // size of the result vector
    const HostMeshData& mesh;
    const HostSimulationData& sim;                             // sa_x
    const std::vector<std::vector<uint>>& vert_adj_contours;   // sorted contour-side keys per vertex
    PrpHitBuckets& buckets;                                    // empty on entry and on return
    const std::vector<float3>& face_normals;
    const std::vector<float3>& edge_normals;
    const std::vector<float3>& vert_normals;
    const HostUntanglingData& untangling;
    const HostCollisionData& collision;
    const std::vector<float>& rest_face_area;                  // sa_rest_face_area
    const std::vector<float>& rest_edge_area;                  // sa_rest_edge_area
    const std::vector<float>& rest_vert_area;                  // sa_rest_vert_area
    std::vector<double>& contour_eval_time_ms;                 // per contour, milliseconds
};

/// The distance limit of an edge ray from a source edge whose endpoints project to pa and
/// pb on dir (d·x), against target edges whose endpoints project no farther than pmax:
/// 1 when |dir|² ≤ 1e-12, else (pmax − min(pa, pb))/|dir|² + 1e-5 clamped to [0, 1].
float prp_edge_ray_max_dist(float pa, float pb, float pmax, float dir_length2);

/// The hits of combo combo_idx of every listed contour before any culling, one list per
/// list position: VF hits, then EE, then FV, each kind's hits in request order. The
/// arguments are those of evaluate_batched_contours_of_single_combo.
std::vector<std::vector<RayCasting::HitInfo>> prp_gather_batched_hits(
    const PrpBatchedEvaluationContext& context, const std::vector<PrpStandardContourRuntime>& runtimes,
    const std::vector<uint>& contour_ids, uint combo_idx, bool use_kring_levels);

/// Evaluates combo combo_idx of every listed contour (runtimes indexed by contour id). With
/// use_kring_levels the level candidates and the hop filters of the current ring levels are
/// used, else the base candidates without hop filter. Listed ids must be below
/// context.contour_count and runtimes.size(); combo_idx must index each listed runtime's
/// combo_dirs. Hierarchy look-ups, the adjacency validation and the casts' own checks are
/// fatal on a broken invariant.
std::vector<PRPMinContourHitInfo> evaluate_batched_contours_of_single_combo(
    const PrpBatchedEvaluationContext& context, const std::vector<PrpStandardContourRuntime>& runtimes,
    const std::vector<uint>& contour_ids, uint combo_idx, bool use_kring_levels);

}  // namespace qrl
