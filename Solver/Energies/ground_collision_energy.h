#pragma once
// Ground contact with lagged friction: the energy kernel, the evaluation kernels for soft
// vertices and for vertices of affine bodies, and their CPU twin. The per-vertex formulas
// and the scatter onto an affine body are in ground_collision_energy_kernel.h. Energy slots
// 1 (contact) and 7 (friction).

#include "Compute/shader.h"
#include "Solver/Energies/energy.h"
#include "Solver/Energies/ground_collision_energy_kernel.h"
#include "Solver/SimulationCore/constitution_views.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/vertex_dof_flags.h"

#include <cstddef>

namespace qrl {

class GroundCollisionEnergy : public Energy {
public:
    using SoftRecord = Constitutions::SoftInertia<compute::Buffer>;
    using AffineRecord = Constitutions::AbdInertia<compute::Buffer>;

    GroundCollisionEnergy(compute::BufferView<float> sa_rest_vert_area, compute::BufferView<uint> sa_vert_is_fixed,
                          compute::BufferView<float> sa_vert_thickness, compute::BufferView<float> sa_vert_d_hat,
                          compute::BufferView<float> sa_vert_friction_mu, compute::BufferView<float3> sa_x_step_start,
                          compute::BufferView<float3> sa_x, compute::BufferView<float3> sa_scaled_model_x,
                          compute::BufferView<VertexToDofMap> sa_vert_to_dof,
                          compute::BufferView<float> sa_system_energy);

    void compile(AsyncCompiler& compiler) override;
    using Energy::device_compute_energy;
    /// Energy kernel over n vertices with positions x: contact into slot 1, friction into slot 7.
    void device_compute_energy(compute::Stream& stream, const compute::Buffer<float3>& x, float floor_y,
                               bool use_floor, float stiffness, uint contact_energy_type, std::size_t n);
    /// Soft-vertex kernel over the first n vertices: adds onto the soft inertia record.
    void device_compute_energy(compute::Stream& stream, const SoftRecord& record, float floor_y, bool use_floor,
                               float stiffness, uint contact_energy_type, std::size_t n);
    /// Affine-body kernel over the n vertices from first_rigid_vertex on: adds onto the
    /// affine inertia record with atomics.
    void device_compute_energy(compute::Stream& stream, const AffineRecord& record, float floor_y, bool use_floor,
                               float stiffness, uint first_rigid_vertex, uint contact_energy_type, std::size_t n);
    /// The CPU twin of both evaluation kernels, with the scene parameters' settings.
    void host_evaluate(SimulationData<std::vector>& sim, MeshData<std::vector>& mesh);
    double host_evaluate(const std::vector<float>& energies) override;

private:
    compute::BufferView<float> sa_rest_vert_area;
    compute::BufferView<uint> sa_vert_is_fixed;
    compute::BufferView<float> sa_vert_thickness;
    compute::BufferView<float> sa_vert_d_hat;
    compute::BufferView<float> sa_vert_friction_mu;
    compute::BufferView<float3> sa_x;
    compute::BufferView<float3> sa_x_step_start;
    compute::BufferView<float3> sa_scaled_model_x;
    compute::BufferView<float> sa_system_energy;
    compute::BufferView<VertexToDofMap> sa_vert_to_dof;
    compute::Shader<compute::BufferView<float3>, float, bool, float, uint> shader_energy;
    compute::Shader<Constitutions::SoftInertiaView, float, bool, float, uint> shader_soft;
    compute::Shader<Constitutions::AbdInertiaView, float, bool, float, uint, uint> shader_affine;
};

}  // namespace qrl
