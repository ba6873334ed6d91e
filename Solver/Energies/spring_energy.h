#pragma once
// Stretch springs over the StretchSpring family: the energy kernel, the evaluation kernel
// and its CPU twin. The per-spring formulas are in spring_energy_kernel.h. Energy slot 2.

#include "Compute/shader.h"
#include "Solver/Energies/energy.h"
#include "Solver/Energies/spring_energy_kernel.h"
#include "Solver/SimulationCore/constitution_views.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"

#include <cstddef>

namespace qrl {

class SpringEnergy : public Energy {
public:
    using Record = Constitutions::StretchSpring<compute::Buffer>;

    explicit SpringEnergy(compute::BufferView<float> sa_system_energy);

    void compile(AsyncCompiler& compiler) override;
    using Energy::device_compute_energy;
    /// One energy-kernel dispatch over n springs with vertex positions x.
    void device_compute_energy(compute::Stream& stream, const Record& record, const compute::Buffer<float3>& x,
                               std::size_t n);
    /// One evaluation-kernel dispatch over n springs with vertex positions x.
    void device_evaluate(compute::Stream& stream, const Record& record, const compute::Buffer<float3>& x,
                         std::size_t n);
    /// The same evaluation on the CPU over the host record, positions `sa_x`.
    void host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>& mesh);
    double host_evaluate(const std::vector<float>& energies) override;

private:
    compute::BufferView<float> sa_system_energy;
    compute::Shader<Constitutions::StretchSpringView, compute::BufferView<float3>> shader_energy;
    compute::Shader<Constitutions::StretchSpringView, compute::BufferView<float3>> shader_evaluate;
};

}  // namespace qrl
