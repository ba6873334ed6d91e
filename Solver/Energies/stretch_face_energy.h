#pragma once
// Membrane stretch of cloth triangles over the StretchFace family: the energy kernel, the
// evaluation kernel and its CPU twin. The per-triangle formulas are in
// stretch_face_energy_kernel.h. Energy slot 3.

#include "Compute/shader.h"
#include "Solver/Energies/energy.h"
#include "Solver/Energies/stretch_face_energy_kernel.h"
#include "Solver/SimulationCore/constitution_views.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"

#include <cstddef>

namespace qrl {

class StretchFaceEnergy : public Energy {
public:
    using Record = Constitutions::StretchFace<compute::Buffer>;

    explicit StretchFaceEnergy(compute::BufferView<float> sa_system_energy);

    void compile(AsyncCompiler& compiler) override;
    using Energy::device_compute_energy;
    /// One energy-kernel dispatch over n triangles with vertex positions x.
    void device_compute_energy(compute::Stream& stream, const Record& record, const compute::Buffer<float3>& x,
                               std::size_t n);
    /// One evaluation-kernel dispatch over n triangles with vertex positions x.
    void device_evaluate(compute::Stream& stream, const Record& record, const compute::Buffer<float3>& x,
                         std::size_t n);
    /// The same evaluation on the CPU over the host record, positions `sa_x`.
    void host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>& mesh);
    double host_evaluate(const std::vector<float>& energies) override;

private:
    compute::BufferView<float> sa_system_energy;
    compute::Shader<Constitutions::StretchFaceView, compute::BufferView<float3>> shader_energy;
    compute::Shader<Constitutions::StretchFaceView, compute::BufferView<float3>> shader_evaluate;
};

}  // namespace qrl
