#pragma once
// Bodies of the three scatter ray-traversal kernels of the device PRP evaluation, one thread
// per ray request:
//   VF  a source-side vertex casts p → p + M·d against the task's target-side faces;
//   EE  a source-side edge sweeps along d by up to min(ray_max_dist, M) against the task's
//       target-side edges;
//   FV  a target-side vertex casts p → p − M·d against the task's source-side faces.
// Each thread walks the face tree (VF, FV) or the edge tree (EE) depth-first with a private
// 64-entry stack, tests the leaves that are candidates of its task (inside the task's
// primitive range and in its sorted list) and appends every hit to its task's window of
// raw slots: hit k of task t goes to slot t·capacity + k, k from one relaxed fetch-add on
// the task's counter. The counter keeps counting past the capacity, so the host sees how
// large the window must be and repeats the pass; hits beyond the window are not stored.
//
// A full stack or an exhausted node budget would drop part of the tree's candidates
// silently, so a thread that meets either raises its bit in the limit flags word (bit 0 a
// full stack, bit 1 the budget); the host reads the word with the pass's counts and hands
// the chunk to the host evaluator (prp_device_limits.h). The stack holds at most 64
// entries; the depth and the budget in force are uniforms, so tests can force them small.
//
// Hit index word: see prp_hit_word.h. Attribute word (float4): VF and FV (weight of the
// face's second vertex, of its third vertex, travel, 0); EE (s on the moving edge, u on the
// hit edge, travel, 0); travel is in multiples of d.

#include "Compute/atomic.h"
#include "Compute/buffer.h"
#include "Solver/CollisionDetector/BroadPhase/lbvh.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_device_limits.h"
#include "Solver/CollisionDetector/PrpCore/prp_hit_word.h"
#include "Solver/CollisionDetector/PrpCore/prp_ray_tests_kernel.h"
#include "Solver/Core/float_n.h"

#include <algorithm>

namespace qrl {

static_assert(prp_traversal_stack_entries == lbvh_traversal_stack_size);

/// Bits of the traversal limit flags word.
inline constexpr uint prp_traversal_stack_full = 1u;
inline constexpr uint prp_traversal_budget_spent = 2u;

/// The arrays of a broad-phase tree that a traversal reads; root is node 0.
struct PrpTraversalTree {
    compute::BufferView<LbvhNodeBox> boxes;
    compute::BufferView<uint2> children;
    compute::BufferView<uint> leaf_index;  // the leaf's primitive; absent_index for an inner node
    compute::BufferView<uint> healthy;     // {1} when usable; 0 skips every traversal
};

/// A task's candidates of one primitive family: a contiguous range {first, count} per task
/// and a sorted list per task (prefix of task count + 1 entries, ids).
struct PrpTaskCandidates {
    compute::BufferView<uint2> ranges;
    compute::BufferView<uint> prefix;
    compute::BufferView<uint> ids;

    bool contains(uint task, const uint2& range, uint prim) const {
        return index_in_range(prim, range.x, range.y) && task_list_contains(prefix, ids, task, prim);
    }
};

/// The per-task raw hit windows shared by the three traversals.
struct PrpRawHitTables {
    compute::BufferView<uint> counts;  // per task, raw hits found (may exceed capacity)
    compute::BufferView<uint2> indices;
    compute::BufferView<float4> attrs;
    compute::BufferView<uint> combo_id;  // the task of each stored hit
    uint capacity = 0;                   // slots per task
};

/// The stack depth and node budget of a traversal (the depth at most the 64 entries of its
/// stack), and the word in which a thread that meets one raises its flag.
struct PrpTraversalLimits {
    compute::BufferView<uint> flags;  // element 0: prp_traversal_stack_full | prp_traversal_budget_spent
    uint stack_depth = prp_traversal_stack_entries;
    uint node_budget = prp_traversal_iteration_budget;
};

/// Counts a hit of task t and stores it when it fits the task's window.
inline void prp_record_raw_hit(const PrpRawHitTables& out, uint t, const uint2& word, const float4& attr) {
    const uint k = compute::atomic_fetch_add(out.counts[t], 1u);
    if (k >= out.capacity) return;
    const uint slot = t * out.capacity + k;
    out.indices[slot] = word;
    out.attrs[slot] = attr;
    out.combo_id[slot] = t;
}

/// Depth-first walk from the root: accepts(box) culls a node with its subtree, visit(prim)
/// runs on the primitive of every accepted leaf. An inner node pushes its first child, then
/// its second, so the second is visited first. A child that finds the stack full is dropped
/// and the walk goes on; a walk that pops more nodes than its budget stops. Either raises its
/// flag, once per thread.
template <typename Accepts, typename Visit>
inline void prp_traverse_tree(const PrpTraversalTree& tree, const PrpTraversalLimits& limits, Accepts&& accepts,
                              Visit&& visit) {
    uint stack[lbvh_traversal_stack_size] = {};
    const int depth = static_cast<int>(std::min(limits.stack_depth, lbvh_traversal_stack_size));
    int sp = 0;
    stack[sp++] = 0;
    uint iterations = 0;
    bool overflow_reported = false;
    const auto push = [&](uint node) {
        if (sp < depth) {
            stack[sp++] = node;
        } else if (!overflow_reported) {
            overflow_reported = true;
            compute::atomic_fetch_or(limits.flags[0], prp_traversal_stack_full);
        }
    };
    while (sp > 0) {
        const uint node = stack[--sp];
        if (accepts(tree.boxes[node])) {
            const uint leaf = tree.leaf_index[node];
            if (leaf != absent_index) {
                visit(leaf);
            } else {
                const uint2 ch = tree.children[node];
                push(ch.x);
                push(ch.y);
            }
        }
        if (++iterations > limits.node_budget) {
            compute::atomic_fetch_or(limits.flags[0], prp_traversal_budget_spent);
            break;
        }
    }
}

/// The common start of a request thread: false (no hit, no count) beyond the request
/// count, on an unhealthy tree or for a task with an empty primitive range; otherwise the
/// request's task and range.
inline bool prp_request_starts(uint i, uint request_count, const PrpTraversalTree& tree,
                               compute::BufferView<uint> request_tasks, const PrpTaskCandidates& candidates, uint& task,
                               uint2& range) {
    if (i >= request_count) return false;
    if (tree.healthy[0] == 0) return false;
    task = request_tasks[i];
    range = candidates.ranges[task];
    return range.y != 0;
}

/// One vertex-ray request (VF with reversed = false, FV with reversed = true): the vertex of
/// request i casts along ±d of its task, over the faces that are candidates of the task.
inline void prp_raycast_vertex_scatter(uint i, bool reversed, compute::BufferView<float3> x,
                                       compute::BufferView<uint3> faces, const PrpTraversalTree& tree,
                                       compute::BufferView<uint> request_verts,
                                       compute::BufferView<uint> request_tasks, const PrpTaskCandidates& candidates,
                                       compute::BufferView<float3> dirs, float max_travel, const PrpRawHitTables& out,
                                       uint request_count, const PrpTraversalLimits& limits) {
    uint t = 0;
    uint2 range(0u);
    if (!prp_request_starts(i, request_count, tree, request_tasks, candidates, t, range)) return;
    const uint v = request_verts[i];
    const float3 p = x[v];
    const float3 d = reversed ? -dirs[t] : dirs[t];
    const float3 e = p + d * max_travel;
    const float3 inv = float3(1.0f) / d;
    const uint kind = reversed ? prp_hit_kind_fv : prp_hit_kind_vf;
    prp_traverse_tree(
        tree, limits,
        [&](const LbvhNodeBox& box) { return ray_box_overlap(p, inv, box, max_travel); },
        [&](uint f) {
            if (!candidates.contains(t, range, f)) return;
            const uint3 F = faces[f];
            // A face around the casting vertex is never hit.
            if (F.x == v || F.y == v || F.z == v) return;
            const float4 h = segment_face_hit(p, e, x[F.x], x[F.y], x[F.z]);
            if (!(h.w > 0.5f && h.z >= 0.0f)) return;
            const uint2 word = reversed ? prp_hit_word(kind, f, v) : prp_hit_word(kind, v, f);
            prp_record_raw_hit(out, t, word, float4(h.x, h.y, h.z * max_travel, 0.0f));
        });
}

/// The sweep of one edge-edge request, set up once before its traversal.
struct PrpEdgeSweep {
    float3 a = float3(0.0f);  // the moving edge a → b
    float3 b = float3(0.0f);
    float3 d = float3(0.0f);  // sweep direction, not normalised
    float reach = 0.0f;       // travel, in multiples of d
    float3 sweep_min = float3(0.0f);  // box of a, b, a + reach·d, b + reach·d
    float3 sweep_max = float3(0.0f);
    float3 plane_normal = float3(0.0f);  // unit normal of the swept quad's plane, when has_plane
    float plane_offset = 0.0f;           // plane_normal · a
    bool has_plane = false;              // (b − a) × d has a direction
    float proj_lo = 0.0f;                // window of x·d that a hit can reach
    float proj_hi = 0.0f;
};

/// Edge a → b swept along d by reach > 0; target_proj_min bounds x·d of the target edges
/// from below.
inline PrpEdgeSweep make_prp_edge_sweep(const float3& a, const float3& b, const float3& d, float reach,
                                        float target_proj_min) {
    PrpEdgeSweep s;
    s.a = a;
    s.b = b;
    s.d = d;
    s.reach = reach;
    const float3 ar = a + d * reach;
    const float3 br = b + d * reach;
    const auto min3 = [](const float3& p, const float3& q) {
        return float3(prp_select(q.x, p.x, p.x < q.x), prp_select(q.y, p.y, p.y < q.y), prp_select(q.z, p.z, p.z < q.z));
    };
    const auto max3 = [](const float3& p, const float3& q) {
        return float3(prp_select(q.x, p.x, p.x > q.x), prp_select(q.y, p.y, p.y > q.y), prp_select(q.z, p.z, p.z > q.z));
    };
    s.sweep_min = min3(min3(a, b), min3(ar, br));
    s.sweep_max = max3(max3(a, b), max3(ar, br));
    const float3 n = glm::cross(b - a, d);
    s.has_plane = glm::dot(n, n) >= 1e-20f;
    s.plane_normal = s.has_plane ? glm::normalize(n) : float3(0.0f);
    s.plane_offset = s.has_plane ? glm::dot(s.plane_normal, a) : 0.0f;
    const float ad = glm::dot(a, d);
    const float bd = glm::dot(b, d);
    const float lo_edge = prp_select(bd, ad, ad < bd);
    const float lo_bound = target_proj_min - 1e-5f;
    s.proj_lo = prp_select(lo_bound, lo_edge, lo_edge > lo_bound);
    s.proj_hi = prp_select(bd, ad, ad > bd) + reach * glm::dot(d, d);
    return s;
}

/// One edge-edge request: edge src_edges[i] sweeps along its task's d against the edges that
/// are candidates of the task, skipping edges that share a vertex with it.
inline void prp_raycast_edge_scatter(uint i, compute::BufferView<float3> x, compute::BufferView<uint2> edges,
                                     const PrpTraversalTree& tree, compute::BufferView<uint> src_edges,
                                     compute::BufferView<float> ray_max_dist, compute::BufferView<uint> request_tasks,
                                     const PrpTaskCandidates& candidates, compute::BufferView<float> target_proj_min,
                                     compute::BufferView<float3> dirs, float max_travel, const PrpRawHitTables& out,
                                     uint request_count, const PrpTraversalLimits& limits) {
    uint t = 0;
    uint2 range(0u);
    if (!prp_request_starts(i, request_count, tree, request_tasks, candidates, t, range)) return;
    const float3 d = dirs[t];
    float reach = ray_max_dist[i];
    if (reach < 0.0f) reach = 0.0f;
    if (reach > max_travel) reach = max_travel;
    if (reach <= 0.0f) return;
    const uint e = src_edges[i];
    const uint2 E = edges[e];
    const PrpEdgeSweep s = make_prp_edge_sweep(x[E.x], x[E.y], d, reach, target_proj_min[t]);
    prp_traverse_tree(
        tree, limits,
        [&](const LbvhNodeBox& box) {
            return edge_sweep_node_overlap(s.sweep_min, s.sweep_max, s.plane_normal, s.plane_offset, s.has_plane,
                                           s.proj_lo, s.proj_hi, s.d, box);
        },
        [&](uint g) {
            if (!candidates.contains(t, range, g)) return;
            const uint2 G = edges[g];
            if (E.x == G.x || E.x == G.y || E.y == G.x || E.y == G.y) return;
            const float4 h = edge_sweep_hit(s.a, s.b, x[G.x], x[G.y], s.sweep_min, s.sweep_max, s.d, s.reach);
            if (!(h.w > 0.5f)) return;
            prp_record_raw_hit(out, t, prp_hit_word(prp_hit_kind_ee, e, g), float4(h.y, h.z, h.x, 0.0f));
        });
}

}  // namespace qrl
