#pragma once
// LBVH: the broad phase's linear bounding-volume hierarchies, one over all triangles (the
// face tree) and one over all edges (the edge tree). Each tree is an LbvhData record (its
// device arrays, a few host mirrors and its counts) plus an LBVH object holding a pointer
// to it and the kernels bound to its arrays.
//
// Per frame (self-collision on) both trees are rebuilt from the step-start positions:
// reduce_*_tree_aabb (scene box and representative points), then construct_tree (Morton
// keys, a host sort, the hierarchy). The hierarchy then stays fixed for the frame; every
// broad-phase pass rewrites the leaf boxes over a start and an end position array
// (update_*_tree_leave_aabb), refits the inner boxes bottom-up (refit) and queries
// candidate pairs into the collision record's lists (broad_phase_query_*).
//
// A tree has at least one leaf. An unhealthy tree (inconsistent links, a refit that could
// not complete) is an internal fault: refit stops the process with its message rather than
// let the queries report no candidates, which would let continuous collision detection
// pass objects through each other.

#include "Compute/buffer.h"
#include "Compute/device.h"
#include "Compute/shader.h"
#include "Compute/stream.h"
#include "Solver/CollisionDetector/BroadPhase/lbvh_kernel.h"
#include "Solver/Core/float_n.h"
#include "Solver/Core/xmatrix.h"
#include "Solver/Utils/async_compiler.h"

#include <cstdint>
#include <vector>

namespace qrl {

/// Tree kinds: the primitive family a tree is built over (only used by the allocation log).
inline constexpr uint lbvh_tree_kind_vert = 0;
inline constexpr uint lbvh_tree_kind_face = 1;
inline constexpr uint lbvh_tree_kind_edge = 2;

/// Depth bound of a tree over unique 64-bit keys: every inner node below the root shares a
/// strictly longer key prefix than its parent, so a root-to-leaf path has at most 64 inner
/// nodes, and a depth-first traversal never holds more than that many pending nodes.
inline constexpr uint lbvh_traversal_stack_size = 64;

template <template <typename...> class Container>
struct LbvhData {
    // Device arrays; n = num_leaves, node arrays have 2n - 1 entries indexed by node number.
    Container<float3> leaf_centers;             // never created: the node boxes hold the points
    Container<Aabb> block_aabbs;                // per block of 256 primitives; [0] the scene box
    Container<std::uint64_t> morton_keys;       // per primitive until the host sorts them in place
    Container<std::uint64_t> sorted_morton_keys;  // per sorted position, ascending
    Container<uint> sorted_order;               // primitive at each sorted position
    Container<uint> parents;                    // per node; lbvh_invalid_index for the root
    Container<uint2> children;                  // inner node: its children; leaf of p: (p, p)
    Container<uint> node_prim_index;            // leaf: its primitive; inner: lbvh_invalid_index
    Container<uint> node_last_position;         // inner node: the last sorted position it covers
    Container<LbvhNodeBox> node_aabbs;          // boxes with the refit flags in w
    Container<uint> is_healthy;                 // 1 while usable, 0 after a detected failure
    Container<uint> device_num_leaves;          // {n}, for the kernels' node numbering

    // Host members.
    // After a rebuild: the keys in ascending order, and the primitive at each sorted position.
    // The device's morton_keys and sorted_morton_keys share the first, sorted_order the second.
    std::vector<std::uint64_t> host_morton_keys;
    std::vector<uint> host_sorted_order;
    std::vector<uint> host_parents;               // empty: no host stage reads the node arrays
    std::vector<uint2> host_children;             // likewise
    std::vector<LbvhNodeBox> host_node_aabbs;     // likewise
    std::vector<Aabb> host_node_bounds;           // likewise
    std::vector<uint> host_node_prim_index;       // likewise
    std::vector<uint> host_is_healthy;            // host copy of is_healthy after each refit

    uint num_leaves = 0;
    uint num_nodes = 0;
    uint num_inner = 0;
    uint tree_kind = 0;
};

/// Calls f(name, member...) for every container member of the tree records, in
/// declaration order.
template <typename F, typename... Records>
void for_each_lbvh_data_member(F&& f, Records&... r) {
    f("leaf_centers", r.leaf_centers...);
    f("block_aabbs", r.block_aabbs...);
    f("morton_keys", r.morton_keys...);
    f("sorted_morton_keys", r.sorted_morton_keys...);
    f("sorted_order", r.sorted_order...);
    f("parents", r.parents...);
    f("children", r.children...);
    f("node_prim_index", r.node_prim_index...);
    f("node_last_position", r.node_last_position...);
    f("node_aabbs", r.node_aabbs...);
    f("is_healthy", r.is_healthy...);
    f("device_num_leaves", r.device_num_leaves...);
    f("host_morton_keys", r.host_morton_keys...);
    f("host_sorted_order", r.host_sorted_order...);
    f("host_parents", r.host_parents...);
    f("host_children", r.host_children...);
    f("host_node_aabbs", r.host_node_aabbs...);
    f("host_node_bounds", r.host_node_bounds...);
    f("host_node_prim_index", r.host_node_prim_index...);
    f("host_is_healthy", r.host_is_healthy...);
}

using DeviceLbvhData = LbvhData<compute::Buffer>;

/// Fills the counts and kind, logs "Allocate for {Vert|Face|Edge}-LBVH data : num_leaves =
/// n", creates every device array (replacing the previous ones), sizes the host key, order
/// and health members and empties the host node members.
/// n must be at least 1 (the solver refuses scenes without faces or edges before this).
void allocate_lbvh_data(DeviceLbvhData& data, const compute::Device& device, uint num_leaves, uint tree_kind);

class LBVH {
public:
    template <typename T>
    using Buffer = compute::Buffer<T>;
    template <typename T>
    using View = compute::BufferView<T>;

    /// The tree this object works on; set by the owner before compile().
    DeviceLbvhData* lbvh_data = nullptr;

    /// Builds the kernels, bound to the arrays of the tree lbvh_data points to now.
    void compile(AsyncCompiler& compiler);

    /// Scene box and representative points of a face (edge) tree; enqueued, no wait.
    void reduce_face_tree_aabb(compute::Stream& stream, const Buffer<float3>& positions, const Buffer<uint3>& faces);
    void reduce_edge_tree_aabb(compute::Stream& stream, const Buffer<float3>& positions, const Buffer<uint2>& edges);
    /// Builds the hierarchy from the scene box computed just before. Waits once for the
    /// device (the keys are sorted on the host) and returns with the last commands queued.
    void construct_tree(compute::Stream& stream);

    /// Leaf boxes covering each primitive from its start to its end positions, grown by
    /// the contact offset of its first vertex; enqueued, no wait.
    void update_face_tree_leave_aabb(compute::Stream& stream, const Buffer<float>& offsets,
                                     const Buffer<float3>& start_positions, const Buffer<float3>& end_positions,
                                     const Buffer<uint3>& faces);
    void update_edge_tree_leave_aabb(compute::Stream& stream, const Buffer<float>& offsets,
                                     const Buffer<float3>& start_positions, const Buffer<float3>& end_positions,
                                     const Buffer<uint2>& edges);
    /// Recomputes the inner boxes bottom-up from the leaf boxes just written, downloads the
    /// health flag, waits, and stops the process if the tree is unhealthy.
    void refit(compute::Stream& stream);
    /// Stops the process when the last downloaded health flag is not 1.
    void check_health() const;

    /// Candidate pairs appended to `pair_list` (pair k in words 2k, 2k + 1), counted through
    /// the one-element `counter` (which keeps counting past the list's capacity). Vertices
    /// against this (face) tree, without the pairs of a face and one of its own corners
    /// (never a contact); enqueued, no wait.
    void broad_phase_query_from_verts(compute::Stream& stream, const Buffer<float3>& start_positions,
                                      const Buffer<float3>& end_positions, const Buffer<uint3>& faces,
                                      View<uint> counter, const Buffer<uint>& pair_list, const Buffer<float>& d_hat,
                                      const Buffer<float>& offsets);
    /// Edges against this (edge) tree, each unordered pair of distinct edges that share no
    /// vertex once, lower first. Each edge looks only for the edges after it in the tree's
    /// leaf order, so every pair is found by one traversal.
    void broad_phase_query_from_edges(compute::Stream& stream, const Buffer<float3>& start_positions,
                                      const Buffer<float3>& end_positions, const Buffer<uint2>& edges,
                                      View<uint> counter, const Buffer<uint>& pair_list, const Buffer<float>& d_hat,
                                      const Buffer<float>& offsets);
    /// Edges against this (face) tree, with no index filter (pairs sharing a vertex included).
    void broad_phase_query_from_edges_unculled(compute::Stream& stream, const Buffer<float3>& start_positions,
                                               const Buffer<float3>& end_positions, const Buffer<uint2>& edges,
                                               View<uint> counter, const Buffer<uint>& pair_list,
                                               const Buffer<float>& d_hat, const Buffer<float>& offsets);

    // Kernels, in build order of their stages.
    compute::Shader<View<float3>, View<uint2>> fn_reduce_edge_aabb;
    compute::Shader<View<float3>, View<uint3>> fn_reduce_face_aabb;
    compute::Shader<> fn_reduce_block_aabbs;
    compute::Shader<> fn_reduce_block_aabbs_atomic;
    compute::Shader<> fn_reset_tree;
    compute::Shader<> fn_morton_keys;
    compute::Shader<> fn_reorder_leaves;
    compute::Shader<> fn_make_hierarchy;
    compute::Shader<> fn_verify_tree;
    compute::Shader<View<uint>, View<LbvhNodeBox>, View<float3>, View<float3>, View<uint2>, View<float>>
        fn_update_edge_leave_aabb;
    compute::Shader<View<uint>, View<LbvhNodeBox>, View<float3>, View<float3>, View<uint3>, View<float>>
        fn_update_face_leave_aabb;
    compute::Shader<View<LbvhNodeBox>> fn_refit_reset;
    compute::Shader<View<LbvhNodeBox>> fn_refit_climb;
    // Queries: node boxes, children, node primitives, start and end positions, [faces or edges],
    // counter, pair list, health flag, d_hat, offsets, capacity in pairs, the scene's
    // largest d_hat.
    compute::Shader<View<LbvhNodeBox>, View<uint2>, View<uint>, View<float3>, View<float3>, View<uint3>, View<uint>,
                    View<uint>, View<uint>, View<float>, View<float>, uint, float>
        fn_query_vf;
    using EdgeQueryShader = compute::Shader<View<LbvhNodeBox>, View<uint2>, View<uint>, View<float3>, View<float3>,
                                            View<uint2>, View<uint>, View<uint>, View<uint>, View<float>, View<float>,
                                            uint, float>;
    EdgeQueryShader fn_query_ee;
    EdgeQueryShader fn_query_ef;

private:
    void reduce_blocks(compute::Stream& stream, uint num_primitives);
    void enqueue_edge_query(const EdgeQueryShader& shader, compute::Stream& stream,
                            const Buffer<float3>& start_positions, const Buffer<float3>& end_positions,
                            const Buffer<uint2>& edges, View<uint> counter, const Buffer<uint>& pair_list,
                            const Buffer<float>& d_hat, const Buffer<float>& offsets);
};

}  // namespace qrl
