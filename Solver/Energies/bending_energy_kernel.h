#pragma once
// Per-hinge math of the dihedral bending energy, shared by its kernels and its CPU twin. A
// hinge is the edge (p0, p1) shared by the triangles (p0, p1, p2) and (p0, p1, p3); p2 and
// p3 are its wings.
//
// θ is the signed dihedral angle of Solver/Core/dihedral_angle.h, the formula the rest
// angles are computed with.
//
// Gradient of θ (exact away from the floors; the four vectors sum to zero): e = p0 − p1,
// L = max(|e|, 1e-6), N1 = e × (p2 − p1), N2 = (p3 − p1) × e, Aᵢ = max(|Nᵢ|², 1e-12·L⁴),
//     g2 = −(L/A1)·N1,  g3 = −(L/A2)·N2,
//     g0 = (e·(p2 − p1))/(L·A1)·N1 + (e·(p3 − p1))/(L·A2)·N2,
//     g1 = −(e·(p2 − p0))/(L·A1)·N1 − (e·(p3 − p0))/(L·A2)·N2.
// The floors keep degenerate hinges (zero-length edge, zero-area wing) finite.
//
// Energy ½·K·(θ − θ̄)² with K = k·s·w (stiffness, global scale, geometric weight); gradient
// K·(θ − θ̄)·gⱼ; Hessian blocks K·gₐ g_bᵀ (the Gauss–Newton form: the second derivative of θ
// is never formed, so the Hessian is positive semi-definite whenever K >= 0).

#include "Solver/Core/dihedral_angle.h"
#include "Solver/Core/float_n.h"

#include <algorithm>
#include <cmath>

namespace qrl {

struct BendingAngleGradient {
    float3 g[4];
};

inline BendingAngleGradient bending_angle_gradient(const float3& p0, const float3& p1, const float3& p2,
                                                   const float3& p3) {
    const float3 e = p0 - p1;
    const float l = std::max(glm::length(e), 1e-6f);
    const float3 n1 = glm::cross(e, p2 - p1);
    const float3 n2 = glm::cross(p3 - p1, e);
    // The squared normal lengths scale with L⁴, so their floor does too (1e-12 for a unit
    // hinge): small meshes bend like large ones, and zero-area wings stay finite.
    const float area_floor = 1e-12f * (l * l) * (l * l);
    const float a1 = std::max(glm::dot(n1, n1), area_floor);
    const float a2 = std::max(glm::dot(n2, n2), area_floor);
    BendingAngleGradient r;
    r.g[2] = -(l / a1) * n1;
    r.g[3] = -(l / a2) * n2;
    r.g[0] = (glm::dot(e, p2 - p1) / (l * a1)) * n1 + (glm::dot(e, p3 - p1) / (l * a2)) * n2;
    r.g[1] = -(glm::dot(e, p2 - p0) / (l * a1)) * n1 - (glm::dot(e, p3 - p0) / (l * a2)) * n2;
    return r;
}

inline float bending_energy(const float3& p0, const float3& p1, const float3& p2, const float3& p3,
                            float rest_angle, float stiffness, float scale, float weight) {
    const float d = signed_dihedral_angle(p0, p1, p2, p3) - rest_angle;
    return ((((0.5f * stiffness) * scale) * weight) * d) * d;
}

struct BendingGradientHessian {
    float3 gradient[4];
    float3x3 hessian[4][4];  // [a][b]: rows of vertex a, columns of vertex b
};

inline BendingGradientHessian bending_gradient_hessian(const float3& p0, const float3& p1, const float3& p2,
                                                       const float3& p3, float rest_angle, float stiffness,
                                                       float scale, float weight) {
    const float d = signed_dihedral_angle(p0, p1, p2, p3) - rest_angle;
    const BendingAngleGradient dtheta = bending_angle_gradient(p0, p1, p2, p3);
    const float k = (stiffness * scale) * weight;
    BendingGradientHessian r;
    for (uint a = 0; a < 4; ++a) {
        r.gradient[a] = (k * d) * dtheta.g[a];
        for (uint b = 0; b < 4; ++b) r.hessian[a][b] = k * outer_product(dtheta.g[a], dtheta.g[b]);
    }
    return r;
}

/// Writes the four gradients and sixteen Hessian blocks of hinge e.
template <typename Gradients, typename Hessians>
void store_bending(uint e, const BendingGradientHessian& r, Gradients& gradients, Hessians& hessians) {
    for (uint a = 0; a < 4; ++a) {
        gradients[4 * e + a] = r.gradient[a];
        for (uint b = 0; b < 4; ++b) hessians[16 * e + 4 * a + b] = r.hessian[a][b];
    }
}

}  // namespace qrl
