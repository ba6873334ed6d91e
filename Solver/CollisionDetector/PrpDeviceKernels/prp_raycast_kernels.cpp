// The indexed exact filter and the three scatter ray traversals of the device PRP pass.
// The bodies are in prp_exact_filter_kernel.h and prp_scatter_raycast_kernel.h; the
// geometric and index tests they call are in prp_ray_tests_kernel.h.
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_device_shaders.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_exact_filter_kernel.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_scatter_raycast_kernel.h"

namespace qrl {

namespace {

template <typename T>
using V = compute::BufferView<T>;
using VU = V<uint>;

// VF and FV share one parameter list; only the direction's sign and the hit word differ.
template <bool Reversed>
auto vertex_scatter_kernel() {
    // Reversed is a template argument, so VF and FV are two separately compiled kernels with one
    // parameter list. The host binds the same argument layout to both.
    return compute::thread_kernel([](uint i, V<float3> x, V<uint3> faces, V<LbvhNodeBox> boxes, V<uint2> children,
                                     VU leaf_index, VU healthy, VU request_verts, VU request_tasks, V<uint2> ranges,
                                     VU list_prefix, VU list_ids, V<float3> dirs, float max_travel, VU counts,
                                     V<uint2> raw_indices, V<float4> raw_attrs, VU combo_id, VU limit_flags,
                                     uint capacity, uint request_count, uint stack_depth, uint node_budget) {
        // The loose views are grouped per call. The tree arrays go into PrpTraversalTree and the
        // task ranges and sorted lists into PrpTaskCandidates. The window tables and per-task
        // capacity go into PrpRawHitTables, and the flags word with the stack-depth and
        // node-budget uniforms into PrpTraversalLimits.
        prp_raycast_vertex_scatter(i, Reversed, x, faces, PrpTraversalTree{boxes, children, leaf_index, healthy},
                                   request_verts, request_tasks, PrpTaskCandidates{ranges, list_prefix, list_ids},
                                   dirs, max_travel, PrpRawHitTables{counts, raw_indices, raw_attrs, combo_id, capacity},
                                   request_count, PrpTraversalLimits{limit_flags, stack_depth, node_budget});
    });
}

}  // namespace

// One exact filter kernel serves both of its passes: the mode uniform chooses counting or
// scattering. The three traversals fill the raw windows that the filter then reads.
void DevicePRPPrecomputeShaders::compile_exact_filter_and_raycast(AsyncCompiler& compiler) {
    // These parameters initialise PrpExactFilterArgs by position, so their order must follow the
    // struct's member order. Most are uint views or uints, so the type checker would not catch a
    // reordering.
    fn_indexed_exact_filter = compiler.device.compile(
        compute::thread_kernel([](uint tid, V<uint2> raw_indices, V<float4> raw_attrs, VU raw_count, VU raw_prefix,
                                  VU dst_face_prefix, VU dst_face_ids, VU dst_edge_prefix, VU dst_edge_ids,
                                  VU src_face_prefix, VU src_face_ids, VU task_kept, VU kind_totals, VU overflow,
                                  V<uint2> compact_indices, V<float4> compact_attrs, VU compact_task_id,
                                  uint per_task_capacity, uint task_count, uint thread_count, uint compact_capacity,
                                  uint mode) {
            // The three lists give each kind its domain: target faces for VF, target edges for EE
            // and source faces for FV. A hit of kind 3 finds no list and is dropped.
            prp_indexed_exact_filter(
                tid, PrpExactFilterArgs{raw_indices, raw_attrs, raw_count, raw_prefix,
                                        PrpTaskList{dst_face_prefix, dst_face_ids},
                                        PrpTaskList{dst_edge_prefix, dst_edge_ids},
                                        PrpTaskList{src_face_prefix, src_face_ids}, task_kept, kind_totals, overflow,
                                        compact_indices, compact_attrs, compact_task_id, per_task_capacity,
                                        task_count, thread_count, compact_capacity, mode});
        }),
        compiler.option);

    // VF casts along +d and writes its word as (vf, v, f), with the vertex in word x.
    fn_raycast_vf_scatter = compiler.device.compile(vertex_scatter_kernel<false>(), compiler.option);

    // EE has its own layout. It adds per-request source edges and maximum distances, plus the
    // per-task lower bound on x·d of the target edges, and it takes edges instead of faces.
    fn_raycast_ee_scatter = compiler.device.compile(
        compute::thread_kernel([](uint i, V<float3> x, V<uint2> edges, V<LbvhNodeBox> boxes, V<uint2> children,
                                  VU leaf_index, VU healthy, VU src_edges, V<float> ray_max_dist, VU request_tasks,
                                  V<uint2> ranges, V<float> target_proj_min, VU list_prefix, VU list_ids,
                                  V<float3> dirs, float max_travel, VU counts, V<uint2> raw_indices,
                                  V<float4> raw_attrs, VU combo_id, VU limit_flags, uint capacity, uint request_count,
                                  uint stack_depth, uint node_budget) {
            // The body clamps ray_max_dist[i] to [0, max_travel]. A request whose reach ends up
            // zero records and counts nothing.
            prp_raycast_edge_scatter(i, x, edges, PrpTraversalTree{boxes, children, leaf_index, healthy}, src_edges,
                                     ray_max_dist, request_tasks, PrpTaskCandidates{ranges, list_prefix, list_ids},
                                     target_proj_min, dirs, max_travel,
                                     PrpRawHitTables{counts, raw_indices, raw_attrs, combo_id, capacity},
                                     request_count, PrpTraversalLimits{limit_flags, stack_depth, node_budget});
        }),
        compiler.option);

    // FV casts along −d and writes its word as (fv, f, v), with the face in word x, which is the
    // word the exact filter tests against the source faces.
    fn_raycast_fv_scatter = compiler.device.compile(vertex_scatter_kernel<true>(), compiler.option);
}

}  // namespace qrl
