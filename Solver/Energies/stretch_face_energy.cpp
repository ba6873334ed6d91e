/*
 * Drives the membrane stretch energy of cloth triangles on the GPU and on the CPU. compile builds
 * two kernels that capture the energy buffer view: one passes each triangle's A·Ψ to
 * add_block_energy for slot energy_slot_stretch_face, the other writes each triangle's gradient
 * and F-space Hessian factors into the record's hessian_factors. The device entry points dispatch
 * these kernels over n triangles through the record's kernel view. host_evaluate runs the same
 * per-triangle function over the host record, and its second overload reads that slot from a host
 * copy of the energies. compile must run before either device call.
 */
#include "Solver/Energies/stretch_face_energy.h"

#include "Solver/Utils/cpu_parallel.h"

namespace qrl {

using compute::BlockContext;
using compute::BufferView;
using Constitutions::StretchFaceView;

StretchFaceEnergy::StretchFaceEnergy(BufferView<float> system_energy) : sa_system_energy(system_energy) {}

void StretchFaceEnergy::compile(AsyncCompiler& compiler) {
    // Copied into a local so that the [=] lambda captures the view itself rather than reaching it
    // through this.
    const BufferView<float> slots = sa_system_energy;

    shader_energy = compiler.device.compile(
        compute::block_kernel([=](BlockContext& block, const StretchFaceView& rec, BufferView<float3> x) {
            // f is the triangle index; its vertex positions are gathered through the record's face
            // indices.
            add_block_energy(block, slots, energy_slot_stretch_face, [&](uint f) {
                const uint3 v = rec.faces[f];
                return stretch_face_energy(x[v[0]], x[v[1]], x[v[2]], rec.rest_inverse[f], rec.rest_area[f],
                                           rec.mu_lambda[f]);
            });
        }),
        compiler.option);

    shader_evaluate = compiler.device.compile(
        compute::thread_kernel([=](uint f, const StretchFaceView& rec, BufferView<float3> x) {
            const uint3 v = rec.faces[f];
            stretch_face_gradient_hessian(f, x[v[0]], x[v[1]], x[v[2]], rec.rest_inverse[f], rec.rest_area[f],
                                          rec.mu_lambda[f], rec.hessian_factors);
        }),
        compiler.option);
}

void StretchFaceEnergy::device_compute_energy(compute::Stream& stream, const Record& record,
                                              const compute::Buffer<float3>& x, std::size_t n) {
    stream << shader_energy(Constitutions::kernel_view(record), x.view()).dispatch(static_cast<uint>(n));
}

void StretchFaceEnergy::device_evaluate(compute::Stream& stream, const Record& record,
                                        const compute::Buffer<float3>& x, std::size_t n) {
    stream << shader_evaluate(Constitutions::kernel_view(record), x.view()).dispatch(static_cast<uint>(n));
}

void StretchFaceEnergy::host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>& /*mesh*/) {
    auto& rec = sim.stretch_faces;
    // An empty family returns before the loop and leaves hessian_factors as it was.
    if (rec.faces.empty()) return;
    const auto& x = sim.sa_x;
    // Each triangle writes only its own factors[f], so the iterations need no synchronisation.
    CpuParallel::parallel_for(
        0, static_cast<uint>(rec.faces.size()),
        [&](uint f) {
            const uint3 v = rec.faces[f];
            stretch_face_gradient_hessian(f, x[v[0]], x[v[1]], x[v[2]], rec.rest_inverse[f], rec.rest_area[f],
                                          rec.mu_lambda[f], rec.hessian_factors);
        },
        256);
}

double StretchFaceEnergy::host_evaluate(const std::vector<float>& energies) {
    // at() throws std::out_of_range when the vector is shorter than the slot index.
    return static_cast<double>(energies.at(energy_slot_stretch_face));
}

}  // namespace qrl
