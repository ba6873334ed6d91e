// The union step of the hit union-find (product adjacency and solid-interior links) and the
// insertion and fill passes of the keyed primitive CSR that the product adjacency reads.
#include "Compute/log.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_device_shaders.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_keyed_csr_kernel.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_union_find_kernel.h"

namespace qrl {

namespace {

/// Views of the device mesh tables the product adjacency reads. They are bound into the
/// kernel once: the mesh tables are created before the kernels and never re-created.
PrpProductAdjacencyMesh bind_product_adjacency_mesh(DeviceMeshData& mesh) {
    // The views must follow the field order of PrpProductAdjacencyMesh, because the aggregate
    // binds them by position. The face_edges field is filled from sa_face_adj_edges, and a swapped
    // pair would compile but read the wrong table.
    return {mesh.sa_faces.view(),           mesh.sa_edges.view(),           mesh.sa_face_adj_edges.view(),
            mesh.vert_adj_verts_csr.view(), mesh.vert_adj_faces_csr.view(), mesh.vert_adj_edges_csr.view(),
            mesh.edge_adj_faces_csr.view(), mesh.edge_adj_edges_csr.view()};
}

}  // namespace

// Compiles the two union kernels and the two keyed-CSR passes into this object's shader slots.
// Views of the mesh tables are taken here and captured by the first kernel, so the mesh must
// already hold its device buffers when this runs.
void DevicePRPPrecomputeShaders::compile_product_adjacency_and_union_find(AsyncCompiler& compiler,
                                                                          DeviceMeshData* mesh) {
    using compute::thread_kernel;
    using VW = V<uint2>;
    const compute::Device& device = compiler.device;
    const compute::ShaderOption& option = compiler.option;
    // A null mesh ends the run here, before any view is taken.
    if (mesh == nullptr) compute::log_fatal("The PRP union-find kernels need the device mesh tables.");
    // The adjacency views are captured by value into the kernel lambda below. Every later launch
    // of fn_union_components reads these same views, and no mesh buffer is passed at dispatch.
    const PrpProductAdjacencyMesh adjacency = bind_product_adjacency_mesh(*mesh);

    // One thread per compact hit. Threads at or past hit_count, or any thread once converged[0] is
    // nonzero, return at once. The trailing uniforms must be passed in PrpKeyedCsrShape field
    // order: num_verts, num_edges, elements_per_task, capacity, hit_count, probes.
    fn_union_components = device.compile(
        thread_kernel([adjacency](uint i, VU count_src, VU prefix_src, VU data_src, VU hash_keys, VW words,
                                  V<float4> /*attrs*/, VU task_ids, VU parent, VU changed, VU converged,
                                  uint num_verts, uint num_edges, uint elements_per_task, uint capacity,
                                  uint hit_count, uint probes) {
            prp_union_components(
                i, adjacency, PrpKeyedCsrRows{count_src, prefix_src, data_src, hash_keys}, words, task_ids, parent,
                changed, converged,
                PrpKeyedCsrShape{num_verts, num_edges, elements_per_task, capacity, hit_count, probes});
        }),
        option);

    // Unlike the product-adjacency kernel, this one takes every mesh table as a launch argument,
    // so the caller supplies faces, edges, owners, simulation types and normals on each dispatch.
    fn_union_solid_interior = device.compile(
        thread_kernel([](uint i, VW words, V<float4> attrs, VU task_ids, V<uint2> task_hit_range, V<float3> dirs,
                         VU parent, VU changed, VU converged, V<uint3> faces, V<uint2> edges, VU face_mesh_index,
                         VU vert_mesh_index, VU vert_simulation_type, V<float3> face_normals,
                         V<float3> edge_normals, uint hit_count, uint all_meshes, float normal_eps,
                         float dist_eps) {
            // The brace list fills PrpSolidInteriorTables in declaration order. The three trailing
            // scalars set the all-meshes switch and the normal and distance thresholds.
            const PrpSolidInteriorTables tables{faces,        edges,        face_mesh_index, vert_mesh_index,
                                                vert_simulation_type, face_normals, edge_normals,
                                                all_meshes,   normal_eps,   dist_eps};
            prp_union_solid_interior(i, tables, words, attrs, task_ids, task_hit_range, dirs, parent, changed,
                                     converged, hit_count);
        }),
        option);

    // The last uniform is the probe cap (prp_keyed_csr_max_probes in production).
    fn_keyed_csr_insert_count = device.compile(
        thread_kernel([](uint i, VW words, VU task_ids, VU hash_keys, VU count_src, VU touched_rows,
                         VU touched_counter, VU overflow_flag, uint num_verts, uint num_edges,
                         uint elements_per_task, uint capacity, uint hit_count, uint probes) {
            // The shape is built from the same uniform order as for the union kernel. The same
            // capacity and probes must be passed to every pass that uses hash_keys.
            prp_keyed_csr_insert_count(
                i, words, task_ids, hash_keys, count_src, touched_rows, touched_counter, overflow_flag,
                PrpKeyedCsrShape{num_verts, num_edges, elements_per_task, capacity, hit_count, probes});
        }),
        option);

    fn_keyed_csr_fill = device.compile(
        thread_kernel([](uint i, VW words, VU task_ids, VU hash_keys, VU prefix_src, VU fill_counts, VU data_src,
                         VU failure_flag, uint num_verts, uint num_edges, uint elements_per_task, uint capacity,
                         uint hit_count, uint probes) {
            // The fill pass takes the same shape uniforms as the counting pass, and the same hash
            // table, so both passes address the rows the same way.
            prp_keyed_csr_fill(i, words, task_ids, hash_keys, prefix_src, fill_counts, data_src, failure_flag,
                               PrpKeyedCsrShape{num_verts, num_edges, elements_per_task, capacity, hit_count, probes});
        }),
        option);
}

}  // namespace qrl
