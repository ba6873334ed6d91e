/*
 * Computes the ABD inertia term of each element on the device and repeats its gradient and Hessian
 * pass on the host. compile builds two kernels from the fixed flags, q_tilde and energy-slot views
 * passed to the constructor: one adds each element's energy into the ABD-inertia slot, the other
 * stores each element's gradients and Hessians in the record. The device methods dispatch these
 * kernels with scene parameters read at call time, so compile must run first. The host overload
 * taking a vector of floats reads back the summed slot.
 */
#include "Solver/Energies/abd_inertia_energy.h"

#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qrl {

using compute::BlockContext;
using compute::BufferView;
using Constitutions::AbdInertiaView;

AbdInertiaEnergy::AbdInertiaEnergy(BufferView<float3> q_tilde, BufferView<uint> is_fixed,
                                   BufferView<float> system_energy)
    : sa_is_fixed(is_fixed), sa_q_tilde(q_tilde), sa_system_energy(system_energy) {}

void AbdInertiaEnergy::compile(AsyncCompiler& compiler) {
    // Local copies of the member views, so the [=] lambdas capture the views themselves and the
    // kernels do not depend on this object.
    const BufferView<uint> is_fixed = sa_is_fixed;
    const BufferView<float3> q_tilde = sa_q_tilde;
    const BufferView<float> slots = sa_system_energy;

    shader_energy = compiler.device.compile(
        compute::block_kernel([=](BlockContext& block, const AbdInertiaView& rec, BufferView<float3> q, float h,
                                  bool quasi_static, uint mode) {
            // Each element's returned value is added into the energy_slot_abd_inertia entry of
            // slots; an element whose switches turn energy off returns 0.
            add_block_energy(block, slots, energy_slot_abd_inertia, [&](uint e) {
                const uint4 dofs = rec.dofs[e];
                // Only the fixed flag of the element's first DOF decides. Static mode is passed as
                // false here, so the energy pass ignores use_static_mode while both evaluate paths
                // honour it.
                if (!inertia_switches(is_fixed[dofs[0]] != 0u, quasi_static, false, mode).energy) return 0.0f;
                float3 d[4];
                abd_inertia_displacements(q, q_tilde, dofs, d);
                return abd_inertia_energy(d, rec.mass_matrix[e], rec.pin_stiffness[e], h);
            });
        }),
        compiler.option);

    shader_evaluate = compiler.device.compile(
        compute::thread_kernel([=](uint e, const AbdInertiaView& rec, BufferView<float3> q, float h,
                                   bool quasi_static, bool static_mode, uint mode) {
            const uint4 dofs = rec.dofs[e];
            const InertiaSwitches on = inertia_switches(is_fixed[dofs[0]] != 0u, quasi_static, static_mode, mode);
            float3 d[4];
            abd_inertia_displacements(q, q_tilde, dofs, d);
            const float4x4 mass_matrix = rec.mass_matrix[e];
            const AbdInertiaGradientHessian r =
                abd_inertia_gradient_hessian(d, mass_matrix, rec.pin_stiffness[e], h, on);
            // Writes only gradients and Hessians into the record; this pass computes no energy.
            store_abd_inertia(e, r, mass_matrix, rec.gradients, rec.hessians);
        }),
        compiler.option);
}

void AbdInertiaEnergy::device_compute_energy(compute::Stream& stream, const Record& record,
                                             const compute::Buffer<float3>& q, float h, std::size_t n) {
    const SceneParams& params = get_scene_params();
    // Scene parameters are read at each dispatch, so changing them takes effect without
    // recompiling. One thread runs per element, for n elements.
    stream << shader_energy(Constitutions::kernel_view(record), q.view(), h, params.use_quasi_static_mode,
                            static_cast<uint>(params.qs_inertia_mode))
                  .dispatch(static_cast<uint>(n));
}

void AbdInertiaEnergy::device_evaluate(compute::Stream& stream, const Record& record,
                                       const compute::Buffer<float3>& q, float h, std::size_t n) {
    const SceneParams& params = get_scene_params();
    stream << shader_evaluate(Constitutions::kernel_view(record), q.view(), h, params.use_quasi_static_mode,
                              params.use_static_mode, static_cast<uint>(params.qs_inertia_mode))
                  .dispatch(static_cast<uint>(n));
}

void AbdInertiaEnergy::host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>& /*mesh*/) {
    auto& rec = sim.abd_inertia;
    // With no elements it returns before reading any scene parameters.
    if (rec.dofs.empty()) return;
    const SceneParams& params = get_scene_params();
    // Unlike the device methods, which take h from the caller, the host pass takes h from the
    // scene's substep.
    const float h = params.get_substep_dt();
    const bool quasi_static = params.use_quasi_static_mode;
    const bool static_mode = params.use_static_mode;
    const uint mode = static_cast<uint>(params.qs_inertia_mode);
    const auto& q = sim.sa_q;
    const auto& q_tilde = sim.sa_q_tilde;
    CpuParallel::parallel_for(
        0, static_cast<uint>(rec.dofs.size()),
        [&](uint e) {
            const uint4 dofs = rec.dofs[e];
            const InertiaSwitches on =
                inertia_switches(sim.sa_is_fixed[dofs[0]] != 0u, quasi_static, static_mode, mode);
            float3 d[4];
            abd_inertia_displacements(q, q_tilde, dofs, d);
            const AbdInertiaGradientHessian r =
                abd_inertia_gradient_hessian(d, rec.mass_matrix[e], rec.pin_stiffness[e], h, on);
            store_abd_inertia(e, r, rec.mass_matrix[e], rec.gradients, rec.hessians);
        },
        32);
}

// at() throws std::out_of_range if the energies vector does not reach the ABD-inertia slot.
double AbdInertiaEnergy::host_evaluate(const std::vector<float>& energies) {
    return static_cast<double>(energies.at(energy_slot_abd_inertia));
}

}  // namespace qrl
