/*
 * Runs the affine-body orthogonality term. compile builds a block kernel that sums each body's
 * orthogonality energy into slot 6, and a thread kernel that writes each body's three column
 * gradients and nine Hessian blocks into the record. The CPU twin repeats that evaluation body by
 * body with the same kernel-header functions, so both paths use one formula. Both kernels read the
 * DOF positions through the view bound at construction, not through any argument.
 */
#include "Solver/Energies/abd_ortho_energy.h"

#include "Solver/Utils/cpu_parallel.h"

namespace qrl {

using compute::BlockContext;
using compute::BufferView;
using Constitutions::AbdOrthogonalityView;

AbdOrthoEnergy::AbdOrthoEnergy(BufferView<float> system_energy, BufferView<float3> q)
    : sa_system_energy(system_energy), sa_q(q) {}

void AbdOrthoEnergy::compile(AsyncCompiler& compiler) {
    // The kernels capture these local copies by value, so they keep reading the buffers that were
    // bound when compile ran.
    const BufferView<float> slots = sa_system_energy;
    const BufferView<float3> q = sa_q;

    shader_energy = compiler.device.compile(
        compute::block_kernel([=](BlockContext& block, const AbdOrthogonalityView& rec) {
            add_block_energy(block, slots, energy_slot_abd_orthogonality, [&](uint b) {
                float3 c[3];
                gather_abd_ortho_columns(q, rec.dofs[b], c);
                return abd_ortho_energy(c, rec.stiffness[b], rec.volume[b]);
            });
        }),
        compiler.option);

    shader_evaluate = compiler.device.compile(
        compute::thread_kernel([=](uint b, const AbdOrthogonalityView& rec) {
            float3 c[3];
            gather_abd_ortho_columns(q, rec.dofs[b], c);
            store_abd_ortho(b, abd_ortho_gradient_hessian(c, rec.stiffness[b], rec.volume[b]), rec.gradients,
                            rec.hessians);
        }),
        compiler.option);
}

void AbdOrthoEnergy::device_compute_energy(compute::Stream& stream, const Record& record,
                                           const compute::Buffer<float3>& /*q*/, std::size_t n) {
    // The q argument is not used: the kernel reads sa_q, so that buffer must already hold the
    // current positions before this dispatch.
    stream << shader_energy(Constitutions::kernel_view(record)).dispatch(static_cast<uint>(n));
}

void AbdOrthoEnergy::device_evaluate(compute::Stream& stream, const Record& record,
                                     const compute::Buffer<float3>& /*q*/, std::size_t n) {
    stream << shader_evaluate(Constitutions::kernel_view(record)).dispatch(static_cast<uint>(n));
}

void AbdOrthoEnergy::host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>& /*mesh*/) {
    auto& rec = sim.abd_orthogonality;
    // An empty record leaves gradients and Hessians untouched and skips the parallel loop.
    if (rec.dofs.empty()) return;
    const auto& q = sim.sa_q;
    CpuParallel::parallel_for(
        0, static_cast<uint>(rec.dofs.size()),
        [&](uint b) {
            float3 c[3];
            // Each body b reads its three matrix columns through rec.dofs[b] and writes only its
            // own slots 3b to 3b+2 and 9b to 9b+8, so bodies never share outputs.
            gather_abd_ortho_columns(q, rec.dofs[b], c);
            store_abd_ortho(b, abd_ortho_gradient_hessian(c, rec.stiffness[b], rec.volume[b]), rec.gradients,
                            rec.hessians);
        },
        32);
}

double AbdOrthoEnergy::host_evaluate(const std::vector<float>& energies) {
    return static_cast<double>(energies.at(energy_slot_abd_orthogonality));
}

}  // namespace qrl
