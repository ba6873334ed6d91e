/*
 * Enqueues the PRP normal pass on the given stream: face normals first, then edge and vertex
 * normals built from the faces each one touches, read through CSR adjacency together with the rest
 * face areas. It first checks that all three kernels are compiled and that each CSR table holds
 * enough offsets, and any failure is fatal. Dispatches are only enqueued, so results are ready
 * after the stream runs them.
 */
#include "Solver/CollisionDetector/prp_device_normals.h"

#include "Compute/log.h"

namespace qrl {

namespace {

/// A CSR table's view, which must hold the n + 1 offsets of n rows.
compute::BufferView<uint> csr_rows(const compute::Buffer<uint>& csr, uint n, const char* name) {
    // A CSR table of n rows needs n + 1 offsets. For example, 3 edges need 4 entries, so a 3-entry
    // table stops here before any kernel reads past its end.
    if (csr.size() < static_cast<std::size_t>(n) + 1) {
        compute::log_fatal("device_compute_prp_normals: {} holds {} entries, fewer than the {} offsets of {} rows.", name,
                           csr.size(), static_cast<std::size_t>(n) + 1, n);
    }
    return csr.view();
}

}  // namespace

void device_compute_prp_normals(compute::Device& /*device: dispatches need only the stream*/, compute::Stream& stream,
                                DeviceUntanglingData& untangling, const DeviceMeshData& mesh,
                                const DeviceSimulationData& sim, uint num_faces, uint num_edges, uint num_verts,
                                const DevicePRPPrecomputeShaders& shaders) {
    // All three kernels must exist even when some counts are zero.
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
    // A zero count skips both the dispatch and its CSR check.
    if (num_edges != 0) {
        const compute::BufferView<uint> csr = csr_rows(mesh.edge_adj_faces_csr, num_edges, "edge_adj_faces_csr");
        // The whole face-normal table is bound, not only its first num_faces entries.
        stream << shaders
                      .fn_accumulate_normals_a(csr, mesh.sa_rest_face_area.view(), untangling.prp_face_normals.view(),
                                               untangling.prp_edge_normals.view(0, num_edges))
                      .dispatch(num_edges);
    }
    if (num_verts != 0) {
        const compute::BufferView<uint> csr = csr_rows(mesh.vert_adj_faces_csr, num_verts, "vert_adj_faces_csr");
        stream << shaders
                      .fn_accumulate_normals_b(csr, mesh.sa_rest_face_area.view(), untangling.prp_face_normals.view(),
                                               untangling.prp_vert_normals.view(0, num_verts))
                      .dispatch(num_verts);
    }
}

}  // namespace qrl
