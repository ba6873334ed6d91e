#include "Solver/SimulationCore/upload_sim_buffers.h"

#include "Solver/SimulationCore/element_adjacency.h"
#include "Solver/SimulationCore/element_dofs.h"
#include "Solver/SimulationCore/hessian_layout.h"
#include "Solver/SimulationCore/upload_host_vector.h"

#include <algorithm>
#include <vector>

namespace qrl::Initializer {

namespace {

struct Uploader {
    const compute::Device& device;
    compute::Stream& stream;

    template <typename T>
    void operator()(compute::Buffer<T>& buffer, const std::vector<T>& host) {
        stream << upload_host_vector(device, buffer, host);
    }
};

template <typename T>
void create(const compute::Device& device, compute::Buffer<T>& buffer, std::size_t n) {
    buffer = device.create_buffer<T>(n);
}

/// Creates the device triplets as the layout gives them (index words, zero blocks), through
/// a staging vector of a bounded size rather than a host copy of the whole array.
void create_layout_triplets(const compute::Device& device, compute::Stream& stream,
                            compute::Buffer<MatrixTriplet3x3>& buffer, const std::vector<uint3>& info) {
    create(device, buffer, info.size());
    constexpr std::size_t chunk = std::size_t{1} << 16;
    std::vector<MatrixTriplet3x3> staging(std::min(chunk, info.size()));
    for (std::size_t first = 0; first < info.size(); first += chunk) {
        const std::size_t n = std::min(chunk, info.size() - first);
        for (std::size_t k = 0; k < n; ++k) staging[k] = layout_triplet(info[first + k]);
        stream << buffer.view(first, n).copy_from(staging.data()) << compute::synchronize();
    }
}

}  // namespace

void upload_sim_buffers(const compute::Device& device, compute::Stream& stream, HostSimulationData* host_sim,
                        DeviceSimulationData* device_sim) {
    HostSimulationData& h = *host_sim;
    DeviceSimulationData& d = *device_sim;
    Uploader up{device, stream};
    // Members nothing writes after the initialisation (the initial state, the per-vertex and
    // per-DOF tables, the Hessian layout) are held once: the device buffer shares the host
    // vector's storage.
    const auto share = [&](auto& buffer, auto& host) { share_host_vector(device, buffer, host); };

    d.num_verts_total = h.num_verts_total;
    d.num_verts_soft = h.num_verts_soft;
    d.num_verts_rigid = h.num_verts_rigid;
    d.num_affine_bodies = h.num_affine_bodies;
    d.num_dof = h.num_dof;

    // DOF state.
    up(d.sa_num_dof, h.sa_num_dof);
    share(d.sa_q_initial, h.sa_q_initial);
    share(d.sa_v_initial, h.sa_v_initial);
    share(d.sa_is_fixed, h.sa_is_fixed);
    share(d.sa_dof_property, h.sa_dof_property);
    // The iterate's state is held once as well: each path writes the host and the device twin
    // with the same formula from the same inputs, and every copy between them is a copy onto
    // itself, which does nothing.
    const auto share_state = [&](compute::Buffer<float3>& buffer, std::vector<float3>& host, std::size_t n) {
        if (n != 0 && host.size() == n) share(buffer, host);
        else create(device, buffer, n);
    };
    const std::size_t num_dof = h.num_dof;
    share_state(d.sa_q, h.sa_q, num_dof);
    share_state(d.sa_v, h.sa_v, num_dof);
    share_state(d.sa_q_iter_start, h.sa_q_iter_start, num_dof);
    share_state(d.sa_q_step_start, h.sa_q_step_start, num_dof);
    share_state(d.sa_q_tilde, h.sa_q_tilde, num_dof);
    share_state(d.sa_dq, h.sa_dq, num_dof);

    // Vertex state.
    share(d.sa_x_initial, h.sa_x_initial);
    share(d.sa_vert_v_initial, h.sa_vert_v_initial);
    share(d.sa_scaled_model_x, h.sa_scaled_model_x);
    share(d.sa_vert_to_dof, h.sa_vert_to_dof);
    share(d.sa_vert_property, h.sa_vert_property);
    const std::size_t num_verts = static_cast<std::size_t>(h.num_verts_soft) + h.num_verts_rigid;
    share_state(d.sa_x, h.sa_x, num_verts);
    share_state(d.sa_vert_v, h.sa_vert_v, num_verts);
    share_state(d.sa_x_step_start, h.sa_x_step_start, num_verts);
    share_state(d.sa_x_iter_start, h.sa_x_iter_start, num_verts);
    share_state(d.sa_dx, h.sa_dx, num_verts);

    create(device, d.sa_system_energy, h.sa_system_energy.size());

    // Hessian layout. The triplets, like the families' gradients and Hessian blocks, are
    // Newton scratch: uploaded when the host holds them, else created from the layout.
    if (!h.sa_cgA_offdiag_triplet.empty()) up(d.sa_cgA_offdiag_triplet, h.sa_cgA_offdiag_triplet);
    else create_layout_triplets(device, stream, d.sa_cgA_offdiag_triplet, h.sa_cgA_offdiag_triplet_info);
    share(d.sa_cgA_offdiag_triplet_info, h.sa_cgA_offdiag_triplet_info);
    share(d.vert_adj_dofs_csr, h.vert_adj_dofs_csr);

    // Element records with elements; every device member of each. The Newton scratch is the
    // device's own; the element data (indices, rest data, triplet offsets, adjacency) is
    // read-only after the initialisation and shared.
    visit_element_families(
        [&](auto& device_record, auto& host_record) {
            if (element_dofs(host_record).empty()) return;
            Constitutions::for_each_device_member(
                [&](auto& buffer, auto& host) {
                    const std::size_t scratch = newton_scratch_length(host_record, &host);
                    if (scratch != 0) {
                        if (host.empty()) create(device, buffer, scratch);
                        else up(buffer, host);
                    } else if (!host.empty()) {
                        share(buffer, host);
                    } else {
                        buffer = {};  // a member the family leaves empty has no device twin
                    }
                },
                device_record, host_record);
        },
        d, h);
    if (!h.abd_inertia.dofs.empty()) up(d.sa_affine_body_mesh_id, h.sa_affine_body_mesh_id);

    share(d.sa_vert_affine_body_id, h.sa_vert_affine_body_id);
    stream << compute::synchronize();
}

}  // namespace qrl::Initializer
