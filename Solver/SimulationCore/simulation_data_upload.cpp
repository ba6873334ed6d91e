/*
 * Copies a host simulation record into a device record, enqueuing every transfer on one stream.
 * The five counts are plain fields and are copied directly. Members with host contents are
 * uploaded through Uploader. Per-iteration scratch buffers are only created at their size and get
 * no contents here. Each element family is uploaded only when its defining member is non-empty,
 * its own members first and the four shared head members after. The stream ends with a synchronize
 * command enqueued after every transfer.
 */
#include "Solver/SimulationCore/simulation_data_upload.h"

#include "Solver/SimulationCore/upload_host_vector.h"

namespace qrl::Initializer {

namespace {

// Binds device and stream so each transfer is a single call; buffer and host vector must share the
// element type T.
struct Uploader {
    const compute::Device& device;
    compute::Stream& stream;

    template <typename T>
    void operator()(compute::Buffer<T>& buffer, const std::vector<T>& host) {
        stream << upload_host_vector(device, buffer, host);
    }
};

// Replaces the buffer with a fresh one of n elements and uploads nothing, so its contents must be
// written before they are read.
template <typename T>
void create(const compute::Device& device, compute::Buffer<T>& buffer, std::size_t n) {
    buffer = device.create_buffer<T>(n);
}

/// The four head members every element record shares (vert_adj_elements stays host-only).
template <template <template <typename...> class> class Record>
void upload_head(Uploader& up, const Record<std::vector>& host, Record<compute::Buffer>& device) {
    // Every family calls this after its own members, so the shared members are enqueued last for
    // each record.
    up(device.offdiag_triplet_offsets, host.offdiag_triplet_offsets);
    up(device.gradients, host.gradients);
    up(device.hessians, host.hessians);
    up(device.vert_adj_elements_csr, host.vert_adj_elements_csr);
}

}  // namespace

// Both pointers are dereferenced unchecked, so neither may be null.
void upload_sim_buffers(const compute::Device& device, compute::Stream& stream, HostSimulationData* host_sim,
                        DeviceSimulationData* device_sim) {
    const HostSimulationData& h = *host_sim;
    DeviceSimulationData& d = *device_sim;
    Uploader up{device, stream};

    // Counts are plain fields rather than containers, so they are copied directly instead of
    // uploaded.
    d.num_verts_total = h.num_verts_total;
    d.num_verts_soft = h.num_verts_soft;
    d.num_verts_rigid = h.num_verts_rigid;
    d.num_affine_bodies = h.num_affine_bodies;
    d.num_dof = h.num_dof;

    // DOF state.
    up(d.sa_num_dof, h.sa_num_dof);
    up(d.sa_q_initial, h.sa_q_initial);
    up(d.sa_v_initial, h.sa_v_initial);
    up(d.sa_is_fixed, h.sa_is_fixed);
    up(d.sa_dof_property, h.sa_dof_property);
    // The six iterate buffers are created at num_dof elements with no upload; only the initial
    // state, fixed flags and DOF properties carry host data.
    const std::size_t num_dof = h.num_dof;
    for (auto* buffer : {&d.sa_q, &d.sa_v, &d.sa_q_iter_start, &d.sa_q_step_start, &d.sa_q_tilde, &d.sa_dq})
        create(device, *buffer, num_dof);

    // Vertex state.
    up(d.sa_x_initial, h.sa_x_initial);
    up(d.sa_vert_v_initial, h.sa_vert_v_initial);
    up(d.sa_scaled_model_x, h.sa_scaled_model_x);
    up(d.sa_vert_to_dof, h.sa_vert_to_dof);
    up(d.sa_vert_property, h.sa_vert_property);
    // Widening to size_t before the addition keeps a large soft plus rigid count from wrapping in
    // uint arithmetic.
    const std::size_t num_verts = static_cast<std::size_t>(h.num_verts_soft) + h.num_verts_rigid;
    for (auto* buffer : {&d.sa_x, &d.sa_vert_v, &d.sa_x_step_start, &d.sa_x_iter_start, &d.sa_dx})
        create(device, *buffer, num_verts);

    // Sized from the host vector's length so both records have the same number of energy slots;
    // nothing is uploaded.
    create(device, d.sa_system_energy, h.sa_system_energy.size());

    // Hessian layout.
    up(d.sa_cgA_offdiag_triplet, h.sa_cgA_offdiag_triplet);
    up(d.sa_cgA_offdiag_triplet_info, h.sa_cgA_offdiag_triplet_info);
    up(d.vert_adj_dofs_csr, h.vert_adj_dofs_csr);

    // Element records: element members first, then the head members.
    if (!h.stretch_springs.edges.empty()) {
        up(d.stretch_springs.edges, h.stretch_springs.edges);
        up(d.stretch_springs.rest_length, h.stretch_springs.rest_length);
        up(d.stretch_springs.stiffness, h.stretch_springs.stiffness);
        upload_head(up, h.stretch_springs, d.stretch_springs);
    }
    if (!h.stretch_faces.faces.empty()) {
        up(d.stretch_faces.faces, h.stretch_faces.faces);
        up(d.stretch_faces.mu_lambda, h.stretch_faces.mu_lambda);
        up(d.stretch_faces.rest_area, h.stretch_faces.rest_area);
        up(d.stretch_faces.rest_inverse, h.stretch_faces.rest_inverse);
        upload_head(up, h.stretch_faces, d.stretch_faces);
    }
    if (!h.bending_edges.edges.empty()) {
        up(d.bending_edges.edges, h.bending_edges.edges);
        up(d.bending_edges.bending_weight, h.bending_edges.bending_weight);
        up(d.bending_edges.rest_angle, h.bending_edges.rest_angle);
        up(d.bending_edges.bending_stiffness, h.bending_edges.bending_stiffness);
        up(d.bending_edges.quadratic_bending_matrix, h.bending_edges.quadratic_bending_matrix);
        upload_head(up, h.bending_edges, d.bending_edges);
    }
    if (!h.stress_tets.tets.empty()) {
        up(d.stress_tets.tets, h.stress_tets.tets);
        up(d.stress_tets.mu_lambda, h.stress_tets.mu_lambda);
        up(d.stress_tets.rest_volume, h.stress_tets.rest_volume);
        up(d.stress_tets.rest_inverse, h.stress_tets.rest_inverse);
        upload_head(up, h.stress_tets, d.stress_tets);
    }
    if (!h.soft_inertia.vertices.empty()) {
        up(d.soft_inertia.vertices, h.soft_inertia.vertices);
        up(d.soft_inertia.mass, h.soft_inertia.mass);
        up(d.soft_inertia.pin_stiffness, h.soft_inertia.pin_stiffness);
        upload_head(up, h.soft_inertia, d.soft_inertia);
    }
    // The per-body mesh ids are uploaded only when affine bodies exist, which is why they sit
    // inside the inertia block.
    if (!h.abd_inertia.dofs.empty()) {
        up(d.sa_affine_body_mesh_id, h.sa_affine_body_mesh_id);
        up(d.abd_inertia.dofs, h.abd_inertia.dofs);
        up(d.abd_inertia.mass_matrix, h.abd_inertia.mass_matrix);
        up(d.abd_inertia.pin_stiffness, h.abd_inertia.pin_stiffness);
        upload_head(up, h.abd_inertia, d.abd_inertia);
    }
    if (!h.abd_orthogonality.dofs.empty()) {
        up(d.abd_orthogonality.volume, h.abd_orthogonality.volume);
        up(d.abd_orthogonality.stiffness, h.abd_orthogonality.stiffness);
        up(d.abd_orthogonality.dofs, h.abd_orthogonality.dofs);
        upload_head(up, h.abd_orthogonality, d.abd_orthogonality);
    }

    // Uploaded in every scene, including one with only soft vertices.
    up(d.sa_vert_affine_body_id, h.sa_vert_affine_body_id);
    // Enqueued after every transfer and creation above.
    stream << compute::synchronize();
}

}  // namespace qrl::Initializer
