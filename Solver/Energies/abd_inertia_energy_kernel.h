#pragma once
// Inertia of the affine bodies. A body's four DOF points are its translation p and the
// columns of its affine matrix A (a body point X̄ sits at p + A·X̄); with its 4x4 mass
// matrix M over (1, X̄), pin weight w and the displacements dₐ = qₐ − q̃ₐ of the DOF points
// from their predictions,
//     E = w / (2h²) · Σₐ Σ_b M[a][b] (dₐ·d_b),   gradient of point a: w / h² · Σ_b M[a][b] d_b,
//     Hessian block (a, b): w / h² · M[a][b] · I.
// M[a][b] is component b of column a of `mass_matrix`. The quasi-static switches act as for
// soft vertices, with the pinned test on the body's translation DOF. Energy slot 5.

#include "Solver/Core/float_n.h"
#include "Solver/Energies/inertia_switches.h"

namespace qrl {

struct AbdInertiaGradientHessian {
    float3 gradient[4];   // per DOF point: translation, then the three matrix columns
    float hessian_scale;  // block (a, b) is (hessian_scale · M[a][b]) · I
};

/// The displacements d[a] = q[dofs[a]] − q̃[dofs[a]] of a body's four DOF points (from
/// device views or host vectors alike).
template <typename Positions, typename Targets>
void abd_inertia_displacements(const Positions& q, const Targets& q_tilde, const uint4& dofs, float3 (&d)[4]) {
    for (uint a = 0; a < 4; ++a) d[a] = q[dofs[a]] - q_tilde[dofs[a]];
}

/// Gradients and Hessian scale of one body from the displacements d[a] = q − q̃ of its DOF points.
inline AbdInertiaGradientHessian abd_inertia_gradient_hessian(const float3 (&d)[4], const float4x4& mass_matrix,
                                                              float pin_stiffness, float h,
                                                              const InertiaSwitches& on) {
    const float inv = 1.0f / (h * h);
    const float k = pin_stiffness * inv;
    AbdInertiaGradientHessian r;
    r.hessian_scale = on.hessian ? k : 0.0f;
    for (uint a = 0; a < 4; ++a) {
        float3 g(0.0f);
        if (on.gradient) {
            for (uint b = 0; b < 4; ++b) g = g + mass_matrix[a][b] * d[b];
        }
        r.gradient[a] = k * g;
    }
    return r;
}

/// The Hessian block (a, b) of a body.
inline float3x3 abd_inertia_hessian_block(float hessian_scale, const float4x4& mass_matrix, uint a, uint b) {
    return float3x3(hessian_scale * mass_matrix[a][b]);
}

/// Energy of one body (callers test the energy switch).
inline float abd_inertia_energy(const float3 (&d)[4], const float4x4& mass_matrix, float pin_stiffness, float h) {
    const float inv = 1.0f / (h * h);
    float e = 0.0f;
    for (uint a = 0; a < 4; ++a)
        for (uint b = 0; b < 4; ++b) e = e + ((inv * glm::dot(d[a], d[b])) * mass_matrix[a][b]) / 2.0f;
    return e * pin_stiffness;
}

/// Writes the four gradients and sixteen Hessian blocks of body e.
template <typename Gradients, typename Hessians>
void store_abd_inertia(uint e, const AbdInertiaGradientHessian& r, const float4x4& mass_matrix,
                       Gradients& gradients, Hessians& hessians) {
    for (uint a = 0; a < 4; ++a) {
        gradients[4 * e + a] = r.gradient[a];
        for (uint b = 0; b < 4; ++b)
            hessians[16 * e + 4 * a + b] = abd_inertia_hessian_block(r.hessian_scale, mass_matrix, a, b);
    }
}

}  // namespace qrl
