/*
 * Stretch springs on the device and the CPU. compile builds a block kernel that sums each spring's
 * energy into the stretch-spring slot, and a thread kernel that computes each spring's gradient
 * and Hessian from its two end vertices and stores them at the spring's index in the record.
 * host_evaluate does the same evaluation on the CPU over every edge of the host record.
 */
#include "Solver/Energies/spring_energy.h"

#include "Solver/Utils/cpu_parallel.h"

namespace qrl {

using compute::BlockContext;
using compute::BufferView;
using Constitutions::StretchSpringView;

SpringEnergy::SpringEnergy(BufferView<float> system_energy) : sa_system_energy(system_energy) {}

void SpringEnergy::compile(AsyncCompiler& compiler) {
    // Local copy, so that the [=] lambda captures the view and not this.
    const BufferView<float> slots = sa_system_energy;

    shader_energy = compiler.device.compile(
        compute::block_kernel([=](BlockContext& block, const StretchSpringView& rec, BufferView<float3> x) {
            add_block_energy(block, slots, energy_slot_stretch_spring, [&](uint e) {
                const uint2 edge = rec.edges[e];
                return spring_energy(x[edge.x], x[edge.y], rec.rest_length[e], rec.stiffness[e]);
            });
        }),
        compiler.option);

    shader_evaluate = compiler.device.compile(
        compute::thread_kernel([=](uint e, const StretchSpringView& rec, BufferView<float3> x) {
            const uint2 edge = rec.edges[e];
            // The kernel instantiates SpringEvalOrder::kernel and the CPU twin
            // SpringEvalOrder::host; the two paths differ only in that template argument.
            const SpringGradientHessian r = spring_gradient_hessian<SpringEvalOrder::kernel>(
                x[edge.x], x[edge.y], rec.rest_length[e], rec.stiffness[e]);
            store_spring(e, r, rec.gradients, rec.hessians);
        }),
        compiler.option);
}

void SpringEnergy::device_compute_energy(compute::Stream& stream, const Record& record,
                                         const compute::Buffer<float3>& x, std::size_t n) {
    // Each of the n indices reads rec.edges, so n must not exceed the record's spring count.
    stream << shader_energy(Constitutions::kernel_view(record), x.view()).dispatch(static_cast<uint>(n));
}

void SpringEnergy::device_evaluate(compute::Stream& stream, const Record& record, const compute::Buffer<float3>& x,
                                   std::size_t n) {
    stream << shader_evaluate(Constitutions::kernel_view(record), x.view()).dispatch(static_cast<uint>(n));
}

void SpringEnergy::host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>& /*mesh*/) {
    auto& rec = sim.stretch_springs;
    const auto& x = sim.sa_x;
    // Ignores any caller count and runs over every edge of the host record, with positions from
    // sim.sa_x.
    CpuParallel::parallel_for(
        0, static_cast<uint>(rec.edges.size()),
        [&](uint e) {
            const uint2 edge = rec.edges[e];
            const SpringGradientHessian r = spring_gradient_hessian<SpringEvalOrder::host>(
                x[edge.x], x[edge.y], rec.rest_length[e], rec.stiffness[e]);
            store_spring(e, r, rec.gradients, rec.hessians);
        },
        256);
}

double SpringEnergy::host_evaluate(const std::vector<float>& energies) {
    // at() throws if the energy vector has no stretch-spring slot.
    return static_cast<double>(energies.at(energy_slot_stretch_spring));
}

}  // namespace qrl
