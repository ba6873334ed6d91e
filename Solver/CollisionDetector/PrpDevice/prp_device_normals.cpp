/*
 * Records the normal kernels on the stream in a fixed order: face normals from the current
 * positions first, then edge and vertex normals, each accumulated from those face normals through
 * an adjacency CSR table and weighted by rest face areas. One lambda shares the CSR size check and
 * the dispatch between the edge and vertex passes. Nothing here waits for the stream.
 */
#include "Solver/CollisionDetector/PrpDevice/prp_device_normals.h"

#include "Compute/log.h"

namespace qrl {

void device_compute_prp_normals(compute::Device& /*device: dispatches need only the stream*/, compute::Stream& stream,
                                DeviceUntanglingData& untangling, const DeviceMeshData& mesh,
                                const DeviceSimulationData& sim, uint num_faces, uint num_edges, uint num_verts,
                                const DevicePRPPrecomputeShaders& shaders) {
    // All three kernels are checked before any count is looked at, so a missing kernel is fatal
    // even when every count is zero.
    if (!shaders.fn_face_normals || !shaders.fn_accumulate_normals_a || !shaders.fn_accumulate_normals_b) {
        compute::log_fatal("device_compute_prp_normals: the PRP normal kernels are not compiled.");
    }
    // Edges and vertices read the face normals; the stream runs the dispatches in order.
    if (num_faces != 0) {
        stream << shaders
                      .fn_face_normals(mesh.sa_faces.view(0, num_faces), sim.sa_x.view(),
                                       mesh.sa_face_mesh_index.view(0, num_faces), mesh.sa_mesh_face_orientation.view(),
                                       untangling.prp_face_normals.view(0, num_faces))
                      .dispatch(num_faces);
    }
    // n rows of an adjacency CSR table (which must hold their n + 1 offsets) into out.
    const auto accumulate = [&](const auto& shader, const compute::Buffer<uint>& csr, const char* name,
                                const compute::Buffer<float3>& out, uint n) {
        // A zero count skips both the size check and the dispatch, so an empty CSR table is
        // accepted for zero rows.
        if (n == 0) return;
        // The offsets of n rows need n + 1 entries: with 4 edges a table of 4 entries is fatal and
        // one of 5 passes.
        if (csr.size() < static_cast<std::size_t>(n) + 1) {
            compute::log_fatal("device_compute_prp_normals: {} holds {} entries, fewer than the {} offsets of {} rows.",
                               name, csr.size(), static_cast<std::size_t>(n) + 1, n);
        }
        // Only the output is cut to n rows; the face normals and areas are passed whole, so the
        // kernel can read any face the CSR lists.
        stream << shader(csr.view(), mesh.sa_rest_face_area.view(), untangling.prp_face_normals.view(), out.view(0, n))
                      .dispatch(n);
    };
    accumulate(shaders.fn_accumulate_normals_a, mesh.edge_adj_faces_csr, "edge_adj_faces_csr",
               untangling.prp_edge_normals, num_edges);
    accumulate(shaders.fn_accumulate_normals_b, mesh.vert_adj_faces_csr, "vert_adj_faces_csr",
               untangling.prp_vert_normals, num_verts);
}

}  // namespace qrl
