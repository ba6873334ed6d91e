/*
 * Compiles each PRP precompute kernel group once through the async compiler. The compiled flag
 * makes later calls return at once. The normal and buffer-utility groups compile nothing yet.
 */
#include "Solver/CollisionDetector/prp_device_shaders.h"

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

// Not built yet.
void DevicePRPPrecomputeShaders::compile_normals(AsyncCompiler&) {}
void DevicePRPPrecomputeShaders::compile_buffer_utils(AsyncCompiler&) {}

}  // namespace qrl
