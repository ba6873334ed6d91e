/*
 * Runs the dihedral bending term per hinge. The block kernel adds the hinges' energies into slot
 * 4. The evaluation kernel and its CPU twin both call bending_gradient_hessian, which stores each
 * hinge's rank-one factors in hessian_factors rather than explicit gradients and blocks. On the
 * device, the positions and the stiffness scale are kernel arguments; the CPU twin takes them from
 * sim.sa_x and the scene parameters.
 */
#include "Solver/Energies/bending_energy.h"

#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qrl {

using compute::BlockContext;
using compute::BufferView;
using Constitutions::BendingEdgeView;

BendingEnergy::BendingEnergy(BufferView<float> system_energy) : sa_system_energy(system_energy) {}

void BendingEnergy::compile(AsyncCompiler& compiler) {
    const BufferView<float> slots = sa_system_energy;

    shader_energy = compiler.device.compile(
        compute::block_kernel([=](BlockContext& block, const BendingEdgeView& rec, BufferView<float3> x, float scale) {
            // Each thread reads its hinge's four vertex indices: (p0, p1) is the shared edge and
            // p2, p3 are the wings. It returns that hinge's energy for the block sum.
            add_block_energy(block, slots, energy_slot_bending, [&](uint e) {
                const uint4 v = rec.edges[e];
                return bending_energy(x[v[0]], x[v[1]], x[v[2]], x[v[3]], rec.rest_angle[e],
                                      rec.bending_stiffness[e], scale, rec.bending_weight[e]);
            });
        }),
        compiler.option);

    shader_evaluate = compiler.device.compile(
        compute::thread_kernel([=](uint e, const BendingEdgeView& rec, BufferView<float3> x, float scale) {
            const uint4 v = rec.edges[e];
            // Only hessian_factors[e] is written, so hinges can run in parallel without atomics
            // even when they share vertices.
            bending_gradient_hessian(e, x[v[0]], x[v[1]], x[v[2]], x[v[3]], rec.rest_angle[e], rec.bending_stiffness[e],
                                     scale, rec.bending_weight[e], rec.hessian_factors);
        }),
        compiler.option);
}

void BendingEnergy::device_compute_energy(compute::Stream& stream, const Record& record,
                                          const compute::Buffer<float3>& x, float scale, std::size_t n) {
    stream << shader_energy(Constitutions::kernel_view(record), x.view(), scale).dispatch(static_cast<uint>(n));
}

void BendingEnergy::device_evaluate(compute::Stream& stream, const Record& record, const compute::Buffer<float3>& x,
                                    float scale, std::size_t n) {
    stream << shader_evaluate(Constitutions::kernel_view(record), x.view(), scale).dispatch(static_cast<uint>(n));
}

void BendingEnergy::host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>& /*mesh*/) {
    auto& rec = sim.bending_edges;
    if (rec.edges.empty()) return;
    // The device path gets its scale from the caller while the CPU path reads it here, so the two
    // paths agree only when callers pass this same value.
    const float scale = get_scene_params().stiffness_bending_ui;
    const auto& x = sim.sa_x;
    CpuParallel::parallel_for(
        0, static_cast<uint>(rec.edges.size()),
        [&](uint e) {
            const uint4 v = rec.edges[e];
            bending_gradient_hessian(e, x[v[0]], x[v[1]], x[v[2]], x[v[3]], rec.rest_angle[e], rec.bending_stiffness[e],
                                     scale, rec.bending_weight[e], rec.hessian_factors);
        },
        256);
}

double BendingEnergy::host_evaluate(const std::vector<float>& energies) {
    // energies must hold at least five entries, or at() throws std::out_of_range.
    return static_cast<double>(energies.at(energy_slot_bending));
}

}  // namespace qrl
