#pragma once
// A small hand-made DOF system for the tests of the Newton step components: `num_soft`
// soft vertices (DOFs 0..S-1) followed by one affine body whose four DOFs carry
// `body_verts` vertices, with host and device records of the members those components use.
// Tests fill the host record, call upload(), run a kernel or host loop, and compare.

#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/upload_host_vector.h"
#include "support/kernel_test_device.h"

#include <vector>

namespace qrl::test {

/// Calls f(host member, device member) for every member the step components read or write.
template <typename F>
void for_each_step_member(F&& f, HostSimulationData& h, DeviceSimulationData& d) {
    f(h.sa_q_initial, d.sa_q_initial);
    f(h.sa_q, d.sa_q);
    f(h.sa_v, d.sa_v);
    f(h.sa_q_iter_start, d.sa_q_iter_start);
    f(h.sa_q_step_start, d.sa_q_step_start);
    f(h.sa_q_tilde, d.sa_q_tilde);
    f(h.sa_dq, d.sa_dq);
    f(h.sa_scaled_model_x, d.sa_scaled_model_x);
    f(h.sa_x, d.sa_x);
    f(h.sa_dx, d.sa_dx);
    f(h.sa_vert_v, d.sa_vert_v);
    f(h.sa_x_step_start, d.sa_x_step_start);
    f(h.sa_x_iter_start, d.sa_x_iter_start);
    f(h.sa_vert_to_dof, d.sa_vert_to_dof);
    f(h.sa_is_fixed, d.sa_is_fixed);
    f(h.sa_dof_property, d.sa_dof_property);
    f(h.sa_vert_thickness, d.sa_vert_thickness);
}

struct StepSystem {
    KernelTestDevice gpu;
    HostSimulationData host;
    DeviceSimulationData dev;
    HostMeshData host_mesh;
    DeviceMeshData dev_mesh;

    StepSystem(uint num_soft, uint body_verts) {
        const uint bodies = body_verts > 0 ? 1u : 0u;
        host.num_verts_soft = num_soft;
        host.num_verts_rigid = body_verts;
        host.num_verts_total = num_soft + body_verts;
        host.num_affine_bodies = bodies;
        host.num_dof = num_soft + 4 * bodies;
        const uint n = host.num_dof, v = host.num_verts_total;
        for (auto* m : {&host.sa_q_initial, &host.sa_q, &host.sa_v, &host.sa_q_iter_start, &host.sa_q_step_start,
                        &host.sa_q_tilde, &host.sa_dq}) {
            m->assign(n, float3(0.0f));
        }
        for (auto* m : {&host.sa_scaled_model_x, &host.sa_x, &host.sa_dx, &host.sa_vert_v, &host.sa_x_step_start,
                        &host.sa_x_iter_start}) {
            m->assign(v, float3(0.0f));
        }
        host.sa_is_fixed.assign(n, 0u);
        host.sa_dof_property.assign(n, DofProperty{});
        host.sa_vert_to_dof.assign(v, VertexToDofMap{});
        host.sa_vert_thickness.assign(v, 0.0f);
        for (uint i = 0; i < num_soft; ++i) host.sa_vert_to_dof[i].value = i;
        for (uint k = 0; k < 4 * bodies; ++k) {
            DofProperty& p = host.sa_dof_property[num_soft + k];
            p.value = DofProperty::flag_is_rigid_body | (k << DofProperty::shift_body_slot);
            if (k == 0) p.value |= DofProperty::flag_is_translation_dof;
        }
        for (uint j = 0; j < body_verts; ++j) {
            host.sa_vert_to_dof[num_soft + j].value = num_soft | VertexToDofMap::flag_is_rigid_body;
        }
        host_mesh.num_verts = v;
        host_mesh.sa_vert_is_fixed.assign(v, 0u);
        upload();
    }

    /// Marks DOF d (and, for a soft DOF, its vertex) pinned.
    void pin_dof(uint d) {
        host.sa_is_fixed[d] = 1u;
        host.sa_dof_property[d].value |= DofProperty::flag_is_fixex;
        if (d < host.num_verts_soft) host_mesh.sa_vert_is_fixed[d] = 1u;
    }

    void upload() {
        for_each_step_member([&](auto& h, auto& d) { gpu.stream << upload_host_vector(gpu.device, d, h); }, host,
                             dev);
        gpu.stream << upload_host_vector(gpu.device, dev_mesh.sa_vert_is_fixed, host_mesh.sa_vert_is_fixed);
        gpu.stream.synchronize();
    }

    /// The device copy of one member.
    template <typename T>
    std::vector<T> download(const compute::Buffer<T>& buffer) {
        std::vector<T> out(buffer.size());
        gpu.stream << buffer.copy_to(out.data()) << compute::synchronize();
        return out;
    }
};

}  // namespace qrl::test
