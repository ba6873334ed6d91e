#pragma once
// Orthogonality of the affine bodies over the AbdOrthogonality family: the energy kernel,
// the evaluation kernel and its CPU twin. The per-body formulas are in
// abd_ortho_energy_kernel.h. The kernels read the DOF positions through the view given to
// the constructor. Energy slot 6.

#include "Compute/shader.h"
#include "Solver/Energies/abd_ortho_energy_kernel.h"
#include "Solver/Energies/energy.h"
#include "Solver/SimulationCore/constitution_views.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"

#include <cstddef>

namespace qrl {

class AbdOrthoEnergy : public Energy {
public:
    using Record = Constitutions::AbdOrthogonality<compute::Buffer>;

    AbdOrthoEnergy(compute::BufferView<float> sa_system_energy, compute::BufferView<float3> sa_q);

    void compile(AsyncCompiler& compiler) override;
    using Energy::device_compute_energy;
    /// One energy-kernel dispatch over n bodies. The kernel reads the DOF positions through
    /// the view given to the constructor; `q` is not passed on.
    void device_compute_energy(compute::Stream& stream, const Record& record, const compute::Buffer<float3>& q,
                               std::size_t n);
    /// One evaluation-kernel dispatch over n bodies (positions as for the energy).
    void device_evaluate(compute::Stream& stream, const Record& record, const compute::Buffer<float3>& q,
                         std::size_t n);
    /// The same evaluation on the CPU over the host record, positions `sa_q`.
    void host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>& mesh);
    double host_evaluate(const std::vector<float>& energies) override;

private:
    compute::BufferView<float> sa_system_energy;
    compute::BufferView<float3> sa_q;
    compute::Shader<Constitutions::AbdOrthogonalityView> shader_energy;
    compute::Shader<Constitutions::AbdOrthogonalityView> shader_evaluate;
};

}  // namespace qrl
