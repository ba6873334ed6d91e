#pragma once
// Ray casting over cached bounding-volume hierarchies for the host PRP evaluation: short
// rays from vertices toward faces (VF), from faces back toward vertices (FV) and swept
// edges toward edges (EE), cast in batches and returned grouped by a caller-chosen index.
//
// CachedBVH is a median-split hierarchy over a subset of the mesh's faces or edges: node 0
// is the root, nodes are stored in depth-first pre-order (left subtree first), a node with
// more than 8 primitives splits at the median centroid along its box's longest axis (ties
// to the lower axis), so leaves hold 1 to 8 primitives and every inner node has two
// children. Boxes hold the primitives' vertices exactly, taken from the positions at build
// time; casts read the current contents of the same positions vector. BVHCache keeps one
// hierarchy per key for its whole lifetime.
//
// Results do not depend on the worker count: each request writes its own hit list and
// counters, and the lists are merged in request order, each request's hits in traversal
// order (right subtree before left).

#include "Solver/Core/float_n.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qrl::RayCasting {

/// Hit types.
inline constexpr uint hit_type_vf = 0;  // vertex ray onto a face
inline constexpr uint hit_type_ee = 1;  // swept edge onto an edge
inline constexpr uint hit_type_fv = 2;  // face reached by a reversed vertex ray
/// Hierarchy kinds.
inline constexpr uint bvh_kind_faces = 1;
inline constexpr uint bvh_kind_edges = 2;
/// A target count that admits every target; a hop limit that disables the hop filter.
inline constexpr uint any_target_count = 0xFFFFFFFFu;
inline constexpr uint no_hop_limit = 0xFFFFFFFFu;

/// Number of meaningful source and target vertices of a hit type; (0, 0) for an unknown type.
inline std::pair<uint, uint> hit_vertex_counts(uint type) {
    switch (type) {
        case hit_type_vf: return {1u, 3u};
        case hit_type_ee: return {2u, 2u};
        case hit_type_fv: return {3u, 1u};
        default: return {0u, 0u};
    }
}

/// One hit.
struct HitInfo {
    uint type = 0;                                                 // hit_type_vf, _ee or _fv
    uint group = 0;                                                // the request's group_idx
    uint flag = 0;                                                 // 0 here; later stages set bit 0
    uint src_prim = 0;
    uint dst_prim = 0;
    uint src_verts[3] = {absent_index, absent_index, absent_index};  // padded with all-ones
    uint dst_verts[3] = {absent_index, absent_index, absent_index};
    float2 bary = float2(0.0f);  // VF/FV: the face weights of its vertices 0 and 1; EE: of a and of q0
    float3 dir = float3(0.0f);   // the request's dir as given, never negated
    float dist = 0.0f;           // distance along dir, in units of |dir|
};

/// Counters of a batched cast; the casts add to them, never reset them.
struct BatchedRaycastStats {
    uint64_t request_count = 0;   // requests cast
    uint64_t node_visits = 0;     // nodes taken from the traversal stack
    uint64_t prim_tests = 0;      // leaf primitive slots examined
    uint64_t filter_rejects = 0;  // rejected by the target range or the allowed list
    uint64_t hop_rejects = 0;     // rejected by the hop filter
    uint64_t hit_count = 0;       // accepted intersections
};

/// A vertex ray (VF, or FV when flipped).
struct BatchedVertRayRequest {
    uint group_idx = 0;                     // output group of the hits
    uint src_vert = 0;                      // ray origin
    float3 dir = float3(0.0f);              // cast direction (its length scales max_dist)
    uint flip = 0;                          // 0: along dir, VF hits; 1: along −dir, FV hits
    uint target_begin = 0;                  // targets [begin, begin + count)
    uint target_count = any_target_count;   // any_target_count: every target; 0: none
    float max_dist = 0.0f;                  // limit in units of |dir|; negative disables the request
    const std::vector<uint>* hop_dist = nullptr;         // per vertex; null: no hop filter
    uint max_hop = no_hop_limit;                          // largest admitted hop of a target vertex
    const std::vector<uint>* allowed_targets = nullptr;  // ascending; null: no list filter
};

/// A swept-edge ray (EE).
struct BatchedEdgeRayRequest {
    uint group_idx = 0;
    uint src_edge = 0;
    float3 dir = float3(0.0f);
    uint target_begin = 0;
    uint target_count = any_target_count;
    float max_dist = 0.0f;
    float target_proj_min = 0.0f;  // a lower bound of dir·x over the target edges' endpoints
    const std::vector<uint>* hop_dist = nullptr;
    uint max_hop = no_hop_limit;
    const std::vector<uint>* allowed_targets = nullptr;
};

struct CachedBVH {
    struct BVHNode {
        float3 aabb_min = float3(0.0f);
        float3 aabb_max = float3(0.0f);
        int32_t left = -1;        // −1 for a leaf
        int32_t right = -1;
        int32_t prim_start = -1;  // first slot of a leaf in prim_indices, −1 for an inner node
        int32_t prim_count = 0;   // primitives of a leaf, 0 for an inner node
        BVHNode() = default;
    };

    std::vector<BVHNode> nodes;
    std::vector<uint> prim_indices;                  // the subset, reordered by the build
    const std::vector<float3>* positions = nullptr;  // not owned; must outlive the hierarchy
    uint kind = 0;                                   // bvh_kind_faces or bvh_kind_edges

    /// Builds a face hierarchy over the face ids prims.
    void build(const std::vector<uint>& prims, const std::vector<float3>& positions, const std::vector<uint3>& faces);
    /// Builds an edge hierarchy over the edge ids prims.
    void build(const std::vector<uint>& prims, const std::vector<float3>& positions, const std::vector<uint2>& edges);

    /// The box of p0, p1, p0 + t·dir and p1 + t·dir.
    static void compute_swept_aabb(const float3& p0, const float3& p1, const float3& dir, float t, float3& out_min,
                                   float3& out_max);

    /// Casts every request of a face hierarchy (faces: the list it was built from) and
    /// returns group_count hit lists. The ray of a request runs from its source vertex along
    /// dir (−dir when flipped) for min(max_dist, request max_dist) times dir. A request out
    /// of range (group, source vertex, a reached face or vertex) is a broken invariant and
    /// fatal. stats may be null.
    std::vector<std::vector<HitInfo>> ray_cast_from_verts_batched(const std::vector<BatchedVertRayRequest>& requests,
                                                                  const std::vector<uint3>& faces, uint group_count,
                                                                  float max_dist, BatchedRaycastStats* stats) const;
    /// The same for swept source edges (resolved in src_edges) over an edge hierarchy
    /// (dst_edges: the list it was built from).
    std::vector<std::vector<HitInfo>> ray_cast_from_edges_batched(const std::vector<BatchedEdgeRayRequest>& requests,
                                                                  const std::vector<uint2>& src_edges,
                                                                  const std::vector<uint2>& dst_edges,
                                                                  uint group_count, float max_dist,
                                                                  BatchedRaycastStats* stats) const;
};

/// Hierarchies by key, built on first request and kept until the cache dies. Lookups and
/// builds are serialised by one mutex; a returned pointer stays valid while the cache lives.
class BVHCache {
public:
    /// Hash of a subset: s = size, then s ^= v + 0x9E3779B97F4A7C15 + (s << 6) + (s >> 2) per
    /// element; 0 for an empty list.
    static uint64_t vector_hash(const std::vector<uint>& v);

    /// The hierarchy stored under key (vector_hash(prims) when key is 0xFFFFFFFF), built over
    /// the faces prims when missing. A stored hierarchy is returned as it is: neither the
    /// subset nor the geometry is compared.
    const CachedBVH* get_or_build(const std::vector<uint>& prims, const std::vector<float3>& positions,
                                  const std::vector<uint3>& faces, uint key);
    /// The same over edges.
    const CachedBVH* get_or_build(const std::vector<uint>& prims, const std::vector<float3>& positions,
                                  const std::vector<uint2>& edges, uint key);

private:
    template <typename Prim>
    const CachedBVH* lookup_or_build(const std::vector<uint>& prims, const std::vector<float3>& positions,
                                     const std::vector<Prim>& list, uint key);

    std::unordered_map<uint64_t, CachedBVH> cache_;  // node-based: entries never move
    std::mutex mutex_;
};

}  // namespace qrl::RayCasting
