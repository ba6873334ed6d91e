#pragma once
// The compiled kernels of the device PRP pass: surface normals, buffer utilities (clear,
// fill, bounded copy, slot allocation by block scan), the scatter ray traversals and the
// indexed exact filter, the keyed primitive CSR, the product-adjacency union-find with its
// solid-interior links, the cluster statistics, selection and culling, and the hit
// compaction and per-task summaries.
//
// The record is built once by compile() and kept for the solver's lifetime. Each group
// builder lives next to the kernel bodies it compiles:
//   compile_normals, compile_buffer_utils          prp_device_shaders.cpp
//   compile_hit_compaction                         prp_hit_compaction_kernels.cpp
//   compile_product_adjacency_and_union_find       prp_union_find_kernels.cpp
//   compile_cluster_culling                        prp_cluster_culling_kernels.cpp
//   compile_batch_keyed_csr                        prp_keyed_csr_kernels.cpp
//   compile_exact_filter_and_raycast               prp_raycast_kernels.cpp
//
// Every kernel is one-dimensional in blocks of 256; thread i is dispatch index i. Kernels
// with a count argument do nothing at or beyond it; the others expect exactly one thread per
// element.

#include "Compute/buffer.h"
#include "Compute/shader.h"
#include "Solver/CollisionDetector/BroadPhase/lbvh_kernel.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "Solver/Utils/async_compiler.h"

namespace qrl {

class DevicePRPPrecomputeShaders {
public:
    template <typename T>
    using V = compute::BufferView<T>;
    using VU = V<uint>;
    using Box = LbvhNodeBox;
    using Summary = PRPDeviceComboSummary;

    // Normals: faces, positions, face owner object, orientation words, face normals out.
    compute::Shader<V<uint3>, V<float3>, VU, VU, V<float3>> fn_face_normals;
    // Edge / vertex normals: adjacency CSR, face weights, face normals, normals out.
    compute::Shader<VU, V<float>, V<float3>, V<float3>> fn_accumulate_normals_a;
    compute::Shader<VU, V<float>, V<float3>, V<float3>> fn_accumulate_normals_b;

    // Buffer utilities.
    compute::Shader<VU> fn_clear_uint;
    compute::Shader<VU, uint> fn_fill_uint;
    compute::Shader<VU, VU, uint> fn_buffer_util_2;       // bounded copy
    compute::Shader<VU, VU, VU, uint> fn_buffer_util_3;   // slot allocation by block scan

    // Scatter ray traversals.
    // Each ends with the raw tables, the limit flags word, then capacity, request count,
    // stack depth and node budget.
    compute::Shader<V<float3>, V<uint3>, V<Box>, V<uint2>, VU, VU, VU, VU, V<uint2>, VU, VU, V<float3>, float, VU,
                    V<uint2>, V<float4>, VU, VU, uint, uint, uint, uint>
        fn_raycast_vf_scatter;
    compute::Shader<V<float3>, V<uint2>, V<Box>, V<uint2>, VU, VU, VU, V<float>, VU, V<uint2>, V<float>, VU, VU,
                    V<float3>, float, VU, V<uint2>, V<float4>, VU, VU, uint, uint, uint, uint>
        fn_raycast_ee_scatter;
    compute::Shader<V<float3>, V<uint3>, V<Box>, V<uint2>, VU, VU, VU, VU, V<uint2>, VU, VU, V<float3>, float, VU,
                    V<uint2>, V<float4>, VU, VU, uint, uint, uint, uint>
        fn_raycast_fv_scatter;

    // Hit compaction and summaries.
    compute::Shader<V<uint2>, V<float4>, VU, VU, V<uint2>, V<float4>, VU, VU, uint> fn_compact_valid_hits;
    compute::Shader<V<Summary>, uint> fn_reset_combo_summary;
    compute::Shader<V<uint2>, V<float4>, VU, VU, V<float3>, VU, VU, V<uint2>, V<uint3>, V<uint2>, V<float3>,
                    V<float>, V<float>, V<float>, V<float>, V<float3>, V<float3>, V<float3>, V<Summary>, uint>
        fn_combo_summary;

    // Indexed exact filter.
    compute::Shader<V<uint2>, V<float4>, VU, VU, VU, VU, VU, VU, VU, VU, VU, VU, VU, V<uint2>, V<float4>, VU, uint,
                    uint, uint, uint, uint>
        fn_indexed_exact_filter;

    // Cluster culling: union-find steps, statistics, selection and culling.
    compute::Shader<VU, uint> fn_cc_init_parent;
    compute::Shader<VU, VU, uint> fn_cc_compress;
    compute::Shader<VU, VU> fn_cc_check_converged;
    compute::Shader<VU, VU, VU, VU, VU, VU, VU, VU, uint> fn_reset_root_stats;
    compute::Shader<V<uint2>, VU, VU, VU, V<uint3>, V<uint2>, VU, VU, VU, VU, V<uint2>, VU, VU, VU, VU, VU, VU, VU,
                    uint>
        fn_accumulate_root_stats;
    compute::Shader<VU, VU, VU, VU, VU, uint, uint> fn_assign_dense_root_ids;
    compute::Shader<V<uint2>, VU, VU, VU, V<uint3>, V<uint2>, VU, VU, V<uint2>, VU, VU, VU, VU, VU, uint, uint, uint,
                    uint>
        fn_mark_root_coverage;
    compute::Shader<VU, VU, VU, VU, VU, V<uint3>, V<uint3>, VU, VU, uint, uint, uint, uint> fn_count_root_coverage;
    compute::Shader<V<uint2>, VU, VU, VU, VU, VU, uint> fn_root_canonical_key_low;
    compute::Shader<VU, VU, VU, VU, VU, VU, VU, VU, VU, VU, VU, VU, uint, uint> fn_select_task_root;
    compute::Shader<VU, VU, uint> fn_write_task_selection;
    compute::Shader<V<uint2>, VU, VU, V<uint3>, V<uint2>, VU, VU, V<uint2>, VU, VU, VU, uint>
        fn_cull_to_selected_component;

    // Keyed primitive CSR.
    compute::Shader<VU, VU, VU, VU, uint> fn_keyed_csr_gather_row_counts;
    compute::Shader<VU, VU, VU, VU, uint> fn_keyed_csr_scatter_row_offsets;
    compute::Shader<VU, VU, VU, uint> fn_keyed_csr_clear_row_cursors;
    compute::Shader<V<uint2>, VU, VU, VU, VU, VU, VU, uint, uint, uint, uint, uint, uint> fn_keyed_csr_insert_count;
    compute::Shader<V<uint2>, VU, VU, VU, VU, VU, VU, uint, uint, uint, uint, uint, uint> fn_keyed_csr_fill;

    // Product adjacency and solid-interior union-find.
    compute::Shader<VU, VU, VU, VU, V<uint2>, V<float4>, VU, VU, VU, VU, uint, uint, uint, uint, uint, uint>
        fn_union_components;
    compute::Shader<V<uint2>, V<float4>, VU, V<uint2>, V<float3>, VU, VU, VU, V<uint3>, V<uint2>, VU, VU, VU,
                    V<float3>, V<float3>, uint, uint, float, float>
        fn_union_solid_interior;

    bool compiled = false;

    /// Builds every kernel once (a second call does nothing). mesh is the device mesh record,
    /// whose tables must exist: the union-find kernel binds some of them when it is built.
    void compile(AsyncCompiler& compiler, DeviceMeshData* mesh);

    void compile_normals(AsyncCompiler& compiler);
    void compile_buffer_utils(AsyncCompiler& compiler);
    void compile_hit_compaction(AsyncCompiler& compiler);
    void compile_product_adjacency_and_union_find(AsyncCompiler& compiler, DeviceMeshData* mesh);
    void compile_cluster_culling(AsyncCompiler& compiler);
    void compile_batch_keyed_csr(AsyncCompiler& compiler);
    void compile_exact_filter_and_raycast(AsyncCompiler& compiler);
};

}  // namespace qrl
