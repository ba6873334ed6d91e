#pragma once
// Orthogonality of the affine bodies: keeps a body's affine matrix A (columns c0, c1, c2,
// the body's second to fourth DOF points) close to a rotation with
//     E = κ·V·‖AᵀA − I‖²_F = κ·V·Σᵢⱼ (cᵢ·cⱼ − δᵢⱼ)²,
// κ the body's orthogonality stiffness, V its volume. Gradient and Hessian are the exact
// derivatives (not projected; the Hessian may be indefinite), with F = 4κV:
//     gᵢ = F·Σⱼ (cᵢ·cⱼ − δᵢⱼ)·cⱼ,
//     Hᵢᵢ = F·((|cᵢ|² − 1)·I + cᵢcᵢᵀ + c0c0ᵀ + c1c1ᵀ + c2c2ᵀ),
//     Hᵢₖ = F·((cᵢ·cₖ)·I + cₖcᵢᵀ) for i < k, Hₖᵢ = Hᵢₖᵀ.
// The translation point takes no part. Energy slot 6.

#include "Solver/Core/float_n.h"

namespace qrl {

struct AbdOrthoGradientHessian {
    float3 gradient[3];      // per column cᵢ
    float3x3 hessian[3][3];  // [i][k]: rows of cᵢ, columns of cₖ
};

/// The three matrix columns c[i] = q[dofs[i]] of a body (from device views or host vectors alike).
template <typename Positions>
void gather_abd_ortho_columns(const Positions& q, const uint3& dofs, float3 (&c)[3]) {
    for (uint i = 0; i < 3; ++i) c[i] = q[dofs[i]];
}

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

}  // namespace qrl
