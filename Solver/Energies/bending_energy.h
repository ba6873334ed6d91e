#pragma once
// Cloth bending over the hinges of the BendingEdge family: ½·k·s·w·(θ − θ̄)² per hinge with
// the Gauss–Newton Hessian (bending_energy_kernel.h), s the scene's bending-stiffness scale.
// Energy slot 4.

#include "Compute/shader.h"
#include "Solver/Energies/bending_energy_kernel.h"
#include "Solver/Energies/energy.h"
#include "Solver/SimulationCore/constitution_views.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"

#include <cstddef>

namespace qrl {

class BendingEnergy : public Energy {
public:
    using Record = Constitutions::BendingEdge<compute::Buffer>;

    explicit BendingEnergy(compute::BufferView<float> sa_system_energy);

    void compile(AsyncCompiler& compiler) override;
    using Energy::device_compute_energy;
    /// One energy-kernel dispatch over n hinges with vertex positions x and stiffness scale s.
    void device_compute_energy(compute::Stream& stream, const Record& record, const compute::Buffer<float3>& x,
                               float scale, std::size_t n);
    /// One evaluation-kernel dispatch over n hinges.
    void device_evaluate(compute::Stream& stream, const Record& record, const compute::Buffer<float3>& x,
                         float scale, std::size_t n);
    /// The same evaluation on the CPU over the host record, positions `sa_x`, scale
    /// `stiffness_bending_ui` of the scene parameters.
    void host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>& mesh);
    double host_evaluate(const std::vector<float>& energies) override;

private:
    compute::BufferView<float> sa_system_energy;
    compute::Shader<Constitutions::BendingEdgeView, compute::BufferView<float3>, float> shader_energy;
    compute::Shader<Constitutions::BendingEdgeView, compute::BufferView<float3>, float> shader_evaluate;
};

}  // namespace qrl
