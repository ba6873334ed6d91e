#pragma once
// A hand-filled simulation state for energy tests: host SimulationData and MeshData, their
// device twins, a CPU device and stream, and the process-wide scene parameters. Tests fill
// the host records, call upload() (which creates each device buffer at its host length on
// the first call and refills the same buffers afterwards, so views taken by energies stay
// valid), construct and compile the energies, and read results back with download().

#include "Solver/SimulationCore/element_dofs.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/upload_host_vector.h"
#include "Solver/Utils/async_compiler.h"
#include "support/kernel_test_device.h"

#include <memory>
#include <vector>

namespace qrl::test {

class EnergyTestScene {
public:
    KernelTestDevice dev;
    std::shared_ptr<SceneParams> params = std::make_shared<SceneParams>();
    HostSimulationData sim;
    HostMeshData mesh;
    DeviceSimulationData dsim;
    DeviceMeshData dmesh;
    AsyncCompiler compiler{dev.device};

    EnergyTestScene() {
        set_scene_params_ptr(params);
        sim.sa_system_energy.assign(10240, 0.0f);
    }

    compute::Stream& stream() { return dev.stream; }

    /// Uploads every non-empty member the energies read or write.
    void upload() {
        up(dsim.sa_q, sim.sa_q);
        up(dsim.sa_q_tilde, sim.sa_q_tilde);
        up(dsim.sa_is_fixed, sim.sa_is_fixed);
        up(dsim.sa_x, sim.sa_x);
        up(dsim.sa_x_step_start, sim.sa_x_step_start);
        up(dsim.sa_scaled_model_x, sim.sa_scaled_model_x);
        up(dsim.sa_vert_to_dof, sim.sa_vert_to_dof);
        up(dsim.sa_vert_d_hat, sim.sa_vert_d_hat);
        up(dsim.sa_vert_thickness, sim.sa_vert_thickness);
        up(dsim.sa_vert_friction_mu, sim.sa_vert_friction_mu);
        up(dsim.sa_system_energy, sim.sa_system_energy);
        up(dmesh.sa_rest_vert_area, mesh.sa_rest_vert_area);
        up(dmesh.sa_vert_is_fixed, mesh.sa_vert_is_fixed);
        dsim.num_verts_total = sim.num_verts_total;
        dsim.num_verts_soft = sim.num_verts_soft;
        dsim.num_verts_rigid = sim.num_verts_rigid;
        dsim.num_affine_bodies = sim.num_affine_bodies;
        dsim.num_dof = sim.num_dof;

        visit_element_families(
            [&](auto& device_record, const auto& host_record) {
                Constitutions::for_each_device_member([&](auto& d, const auto& h) { up(d, h); }, device_record,
                                                      host_record);
            },
            dsim, sim);

        dev.stream << compute::synchronize();
    }

    template <typename T>
    std::vector<T> download(const compute::Buffer<T>& b) {
        std::vector<T> out(b.size());
        if (b.valid()) dev.stream << b.copy_to(out.data()) << compute::synchronize();
        return out;
    }

    /// Zeroes the device energy slots.
    void reset_slots() {
        std::vector<float> zeros(dsim.sa_system_energy.size(), 0.0f);
        dev.stream << dsim.sa_system_energy.copy_from(zeros.data()) << compute::synchronize();
    }
    std::vector<float> slots() {
        std::vector<float> out = download(dsim.sa_system_energy);
        out.resize(8);
        return out;
    }

    /// The substep length every caller passes as h.
    float substep_dt() const { return params->get_substep_dt(); }

private:
    template <typename T>
    void up(compute::Buffer<T>& buffer, const std::vector<T>& host) {
        if (!host.empty()) dev.stream << upload_host_vector(dev.device, buffer, host);
    }
};

}  // namespace qrl::test
