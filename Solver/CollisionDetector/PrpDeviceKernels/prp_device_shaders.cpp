#include "Solver/CollisionDetector/PrpDeviceKernels/prp_device_shaders.h"

#include "Compute/block.h"
#include "Solver/CollisionDetector/PrpCore/prp_normal_kernel.h"
#include "Solver/Utils/csr_list.h"
#include "Solver/Utils/reduce_helper.h"

namespace qrl {

void DevicePRPPrecomputeShaders::compile(AsyncCompiler& compiler, DeviceMeshData* mesh) {
    if (compiled) return;
    compile_normals(compiler);
    compile_buffer_utils(compiler);
    compile_hit_compaction(compiler);
    compile_product_adjacency_and_union_find(compiler, mesh);
    compile_cluster_culling(compiler);
    compile_batch_keyed_csr(compiler);
    compile_exact_filter_and_raycast(compiler);
    compiled = true;
}

void DevicePRPPrecomputeShaders::compile_normals(AsyncCompiler& compiler) {
    const compute::Device& device = compiler.device;
    // Thread i: face i (one thread per face).
    fn_face_normals = device.compile(
        compute::thread_kernel([](uint i, V<uint3> faces, V<float3> x, VU owner, VU orientation, V<float3> out) {
            out[i] = prp_face_normal_of(i, faces, x, owner, orientation);
        }),
        compiler.option);
    // Thread i: edge i or vertex i, whose adjacent faces are row i of the CSR table.
    const auto accumulate =
        compute::thread_kernel([](uint i, VU adj_faces_csr, V<float> rest_area, V<float3> face_normals, V<float3> out) {
            out[i] = prp_area_weighted_normal(csr_row(adj_faces_csr, i), rest_area, face_normals);
        });
    fn_accumulate_normals_a = device.compile(accumulate, compiler.option);
    fn_accumulate_normals_b = device.compile(accumulate, compiler.option);
}

void DevicePRPPrecomputeShaders::compile_buffer_utils(AsyncCompiler& compiler) {
    const compute::Device& device = compiler.device;
    fn_clear_uint = device.compile(compute::thread_kernel([](uint i, VU buffer) { buffer[i] = 0u; }), compiler.option);
    fn_fill_uint = device.compile(compute::thread_kernel([](uint i, VU buffer, uint value) { buffer[i] = value; }),
                                  compiler.option);
    // Bounded copy: threads at or beyond n leave the destination alone.
    fn_buffer_util_2 = device.compile(compute::thread_kernel([](uint i, VU source, VU destination, uint n) {
                                          if (i < n) destination[i] = source[i];
                                      }),
                                      compiler.option);
    // Slot allocation: element i of the dispatch owns [output[i], output[i] + input[i]), taken
    // from counters[k] with one atomic add per block; counters[k] grows by the input's sum.
    fn_buffer_util_3 = device.compile(
        compute::block_kernel([](compute::BlockContext& block, VU input, VU output, VU counters, uint k) {
            reserve_block_ranges(block, input, output, counters[k]);
        }),
        compiler.option);
}

}  // namespace qrl
