// The hit compaction and per-task summary kernels of the device PRP evaluation; their bodies
// are in prp_hit_compaction_kernel.h.
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_device_shaders.h"
#include "Solver/CollisionDetector/PrpCore/prp_hit_compaction_kernel.h"

namespace qrl {

// Compiles three kernels into the shader handles. Each lambda only forwards its thread index and
// buffer views to a body in prp_hit_compaction_kernel.h, so the lambda's parameter order is the
// order in which the host binds the dispatch arguments.
void DevicePRPPrecomputeShaders::compile_hit_compaction(AsyncCompiler& compiler) {
    fn_compact_valid_hits = compiler.device.compile(
        compute::thread_kernel([](uint i, V<uint2> indices, V<float4> attrs, VU task_ids, VU flags,
                                  V<uint2> out_indices, V<float4> out_attrs, VU out_task_ids, VU counter, uint n) {
            // The thread index i and the bound n go through unchanged, so any range check on i is
            // left to the body.
            prp_compact_valid_hit(i, indices, attrs, task_ids, flags, out_indices, out_attrs, out_task_ids, counter, n);
        }),
        compiler.option);
    // The summary reset gets only the summaries and the task count, so it can be dispatched before
    // the accumulation kernel without any hit buffers.
    fn_reset_combo_summary = compiler.device.compile(
        compute::thread_kernel([](uint i, V<Summary> summaries, uint task_count) {
            prp_reset_combo_summary(i, summaries, task_count);
        }),
        compiler.option);
    fn_combo_summary = compiler.device.compile(
        compute::thread_kernel([](uint i, V<uint2> indices, V<float4> attrs, VU task_ids, VU flags, V<float3> task_dirs,
                                  VU hop_prefix, VU hop_verts, V<uint2> hop_values, V<uint3> faces, V<uint2> edges,
                                  V<float3> x, V<float> vert_area, V<float> edge_area, V<float> face_area,
                                  V<float> vert_mass, V<float3> vert_normals, V<float3> edge_normals,
                                  V<float3> face_normals, V<Summary> summaries, uint n) {
            // The tables are filled by position, in the kernel's parameter order. Many
            // neighbouring views share a type (float3, float), so a swap in either list would
            // still compile and pair the wrong arrays.
            const PrpComboSummaryTables<compute::BufferView> tables{
                indices,   attrs,     task_ids,  flags,     task_dirs,    hop_prefix,   hop_verts,
                hop_values, faces,    edges,     x,         vert_area,    edge_area,    face_area,
                vert_mass, vert_normals, edge_normals, face_normals, summaries};
            prp_accumulate_combo_summary(i, tables, n);
        }),
        compiler.option);
}

}  // namespace qrl
