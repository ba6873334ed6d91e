#pragma once
// Inertia and pinning of the affine bodies over the AbdInertia family: the energy kernel,
// the evaluation kernel and its CPU twin. The per-body formulas are in
// abd_inertia_energy_kernel.h. Energy slot 5.

#include "Compute/shader.h"
#include "Solver/Energies/abd_inertia_energy_kernel.h"
#include "Solver/Energies/energy.h"
#include "Solver/SimulationCore/constitution_views.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"

#include <cstddef>

namespace qrl {

class AbdInertiaEnergy : public Energy {
public:
    using Record = Constitutions::AbdInertia<compute::Buffer>;

    AbdInertiaEnergy(compute::BufferView<float3> sa_q_tilde, compute::BufferView<uint> sa_is_fixed,
                     compute::BufferView<float> sa_system_energy);

    void compile(AsyncCompiler& compiler) override;
    using Energy::device_compute_energy;
    /// One energy-kernel dispatch over n bodies with DOF positions q.
    void device_compute_energy(compute::Stream& stream, const Record& record, const compute::Buffer<float3>& q,
                               float h, std::size_t n);
    /// One evaluation-kernel dispatch over n bodies with DOF positions q.
    void device_evaluate(compute::Stream& stream, const Record& record, const compute::Buffer<float3>& q, float h,
                         std::size_t n);
    /// The same evaluation on the CPU over the host record, positions `sa_q`.
    void host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>& mesh);
    double host_evaluate(const std::vector<float>& energies) override;

private:
    compute::BufferView<uint> sa_is_fixed;
    compute::BufferView<float3> sa_q_tilde;
    compute::BufferView<float> sa_system_energy;
    compute::Shader<Constitutions::AbdInertiaView, compute::BufferView<float3>, float, bool, uint> shader_energy;
    compute::Shader<Constitutions::AbdInertiaView, compute::BufferView<float3>, float, bool, bool, uint>
        shader_evaluate;
};

}  // namespace qrl
