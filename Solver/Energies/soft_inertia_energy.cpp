/*
 * Inertia of the soft vertices on the device and the CPU. compile builds a block kernel that sums
 * each vertex's inertia energy into the soft-inertia slot, and a thread kernel that writes each
 * vertex's gradient and Hessian block into the record; host_evaluate repeats that evaluation on
 * the CPU. The dispatchers and the CPU twin read the quasi-static switches from the scene
 * parameters at call time. The evaluation overwrites the record's entries, so it must run before
 * terms that add on top of them, such as the ground contact.
 */
#include "Solver/Energies/soft_inertia_energy.h"

#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qrl {

using compute::BlockContext;
using compute::BufferView;
using Constitutions::SoftInertiaView;

SoftInertiaEnergy::SoftInertiaEnergy(BufferView<float3> q_tilde, BufferView<uint> is_fixed,
                                     BufferView<float> system_energy)
    : sa_is_fixed(is_fixed), sa_q_tilde(q_tilde), sa_system_energy(system_energy) {}

void SoftInertiaEnergy::compile(AsyncCompiler& compiler) {
    // Copied into locals so that the [=] lambdas below capture the views themselves rather than
    // reaching them through this.
    const BufferView<uint> is_fixed = sa_is_fixed;
    const BufferView<float3> q_tilde = sa_q_tilde;
    const BufferView<float> slots = sa_system_energy;

    shader_energy = compiler.device.compile(
        compute::block_kernel([=](BlockContext& block, const SoftInertiaView& rec, BufferView<float3> x, float h,
                                  bool quasi_static, uint mode) {
            add_block_energy(block, slots, energy_slot_soft_inertia, [&](uint i) {
                // Static mode is passed as false here: it only drops Hessian blocks, and the
                // energy switch follows the gradient switch, so static mode never changes the
                // energy.
                if (!inertia_switches(is_fixed[i] != 0u, quasi_static, false, mode).energy) return 0.0f;
                // The position is gathered through rec.vertices, while q_tilde, mass and pin
                // stiffness are indexed by the record entry i.
                return soft_inertia_energy(x[rec.vertices[i]], q_tilde[i], rec.mass[i], rec.pin_stiffness[i], h);
            });
        }),
        compiler.option);

    shader_evaluate = compiler.device.compile(
        compute::thread_kernel([=](uint i, const SoftInertiaView& rec, BufferView<float3> q, float h,
                                   bool quasi_static, bool static_mode, uint mode) {
            const InertiaSwitches on = inertia_switches(is_fixed[i] != 0u, quasi_static, static_mode, mode);
            const SoftInertiaGradientHessian r =
                soft_inertia_gradient_hessian(q[i], q_tilde[i], rec.mass[i], rec.pin_stiffness[i], h, on);
            // These are plain stores, not additions: this evaluation sets the entries that later
            // terms add onto.
            rec.gradients[i] = r.gradient;
            rec.hessians[i] = r.hessian;
        }),
        compiler.option);
}

void SoftInertiaEnergy::device_compute_energy(compute::Stream& stream, const Record& record,
                                              const compute::Buffer<float3>& x, float h, std::size_t n) {
    const SceneParams& params = get_scene_params();
    stream << shader_energy(Constitutions::kernel_view(record), x.view(), h, params.use_quasi_static_mode,
                            static_cast<uint>(params.qs_inertia_mode))
                  .dispatch(static_cast<uint>(n));
}

void SoftInertiaEnergy::device_evaluate(compute::Stream& stream, const Record& record,
                                        const compute::Buffer<float3>& q, float h, std::size_t n) {
    const SceneParams& params = get_scene_params();
    stream << shader_evaluate(Constitutions::kernel_view(record), q.view(), h, params.use_quasi_static_mode,
                              params.use_static_mode, static_cast<uint>(params.qs_inertia_mode))
                  .dispatch(static_cast<uint>(n));
}

void SoftInertiaEnergy::host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>& /*mesh*/) {
    auto& rec = sim.soft_inertia;
    // With no soft vertices there is nothing to evaluate.
    if (rec.vertices.empty()) return;
    const SceneParams& params = get_scene_params();
    const float h = params.get_substep_dt();
    const bool quasi_static = params.use_quasi_static_mode;
    const bool static_mode = params.use_static_mode;
    const uint mode = static_cast<uint>(params.qs_inertia_mode);
    CpuParallel::parallel_for(
        0, sim.num_verts_soft,
        [&](uint i) {
            const InertiaSwitches on = inertia_switches(sim.sa_is_fixed[i] != 0u, quasi_static, static_mode, mode);
            const SoftInertiaGradientHessian r = soft_inertia_gradient_hessian(
                sim.sa_q[i], sim.sa_q_tilde[i], rec.mass[i], rec.pin_stiffness[i], h, on);
            rec.gradients[i] = r.gradient;
            rec.hessians[i] = r.hessian;
        },
        256);
}

double SoftInertiaEnergy::host_evaluate(const std::vector<float>& energies) {
    // at() throws if the energy vector has no soft-inertia slot.
    return static_cast<double>(energies.at(energy_slot_soft_inertia));
}

}  // namespace qrl
