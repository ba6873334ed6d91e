#pragma once
// Orthogonality of the affine bodies: keeps a body's affine matrix A (columns c0, c1, c2,
// the body's second to fourth DOF points) close to a rotation with
//     E = κ·V·‖AᵀA − I‖²_F = κ·V·Σᵢⱼ (cᵢ·cⱼ − δᵢⱼ)²,
// κ the body's orthogonality stiffness, V its volume. Gradient and Hessian are the exact
// derivatives (not projected; the Hessian may be indefinite), with F = 4κV:
//     gᵢ = F·Σⱼ (cᵢ·cⱼ − δᵢⱼ)·cⱼ,
//     Hᵢᵢ = F·((|cᵢ|² − 1)·I + cᵢcᵢᵀ + c0c0ᵀ + c1c1ᵀ + c2c2ᵀ),
//     Hᵢₖ = F·((cᵢ·cₖ)·I + cₖcᵢᵀ) for i < k, Hₖᵢ = Hᵢₖᵀ.
// The translation point takes no part. The kernels read the DOF positions through the view
// given to the constructor. Energy slot 6.

#include "Compute/shader.h"
#include "Solver/Energies/energy.h"
#include "Solver/SimulationCore/constitution_views.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"

#include <cstddef>

namespace qrl {

struct AbdOrthoGradientHessian {
    float3 gradient[3];      // per column cᵢ
    float3x3 hessian[3][3];  // [i][k]: rows of cᵢ, columns of cₖ
};

inline float abd_ortho_energy(const float3 (&c)[3], float stiffness, float volume) {
    float e = 0.0f;
    for (uint i = 0; i < 3; ++i)
        for (uint j = 0; j < 3; ++j) {
            const float t = glm::dot(c[i], c[j]) - (i == j ? 1.0f : 0.0f);
            e = e + t * t;
        }
    return e * (stiffness * volume);
}

inline AbdOrthoGradientHessian abd_ortho_gradient_hessian(const float3 (&c)[3], float stiffness, float volume) {
    const float f = 4.0f * stiffness * volume;
    AbdOrthoGradientHessian r;
    for (uint i = 0; i < 3; ++i) {
        float3 sum(0.0f);
        for (uint j = 0; j < 3; ++j) sum = sum + (glm::dot(c[i], c[j]) - (i == j ? 1.0f : 0.0f)) * c[j];
        r.gradient[i] = f * sum;
    }
    const float3x3 cc = outer_product(c[0], c[0]) + outer_product(c[1], c[1]) + outer_product(c[2], c[2]);
    for (uint i = 0; i < 3; ++i)
        r.hessian[i][i] = f * (float3x3(glm::dot(c[i], c[i]) - 1.0f) + outer_product(c[i], c[i]) + cc);
    for (uint i = 0; i < 3; ++i)
        for (uint k = i + 1; k < 3; ++k) {
            r.hessian[i][k] = f * (float3x3(glm::dot(c[i], c[k])) + outer_product(c[k], c[i]));
            r.hessian[k][i] = glm::transpose(r.hessian[i][k]);
        }
    return r;
}

/// Writes the three gradients and nine Hessian blocks of body b.
template <typename Gradients, typename Hessians>
void store_abd_ortho(uint b, const AbdOrthoGradientHessian& r, Gradients& gradients, Hessians& hessians) {
    for (uint i = 0; i < 3; ++i) {
        gradients[3 * b + i] = r.gradient[i];
        for (uint k = 0; k < 3; ++k) hessians[9 * b + 3 * i + k] = r.hessian[i][k];
    }
}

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
