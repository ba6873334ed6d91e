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
// is never formed, so the Hessian is positive semi-definite whenever K >= 0). The record
// keeps the rank-one factors (g, K, K·(θ − θ̄)) of each hinge (rank_one_hessian.h), and
// the readers form the gradients and blocks.

#include "Solver/Core/dihedral_angle.h"
#include "Solver/Core/float_n.h"
#include "Solver/Core/padded_block.h"
#include "Solver/Core/rank_one_hessian.h"

#include <algorithm>
#include <cmath>

namespace qrl {

/// The gradient of θ as padded vectors (fourth lanes zero): g[j] = ∂θ/∂p_j of the hinge
/// (p0, p1, p2, p3), all given padded. Each lane is formed with the operations, and in the
/// order, of a float3 evaluation of the formula above; only the registers are wider.
inline void padded_bending_angle_gradient(const float4& p0, const float4& p1, const float4& p2, const float4& p3,
                                          float4 (&g)[4]) {
    const float4 e = p0 - p1;
    const float l = std::max(std::sqrt(padded_dot(e, e)), 1e-6f);
    const float4 n1 = padded_cross(e, p2 - p1);
    const float4 n2 = padded_cross(p3 - p1, e);
    // The squared normal lengths scale with L⁴, so their floor does too (1e-12 for a unit
    // hinge): small meshes bend like large ones, and zero-area wings stay finite.
    const float area_floor = 1e-12f * (l * l) * (l * l);
    const float a1 = std::max(padded_dot(n1, n1), area_floor);
    const float a2 = std::max(padded_dot(n2, n2), area_floor);
    const float la1 = l * a1;
    const float la2 = l * a2;
    g[2] = -(l / a1) * n1;
    g[3] = -(l / a2) * n2;
    g[0] = (padded_dot(e, p2 - p1) / la1) * n1 + (padded_dot(e, p3 - p1) / la2) * n2;
    g[1] = -(padded_dot(e, p2 - p0) / la1) * n1 - (padded_dot(e, p3 - p0) / la2) * n2;
}

struct BendingAngleGradient {
    float3 g[4];
};

/// The gradient of θ with respect to (p0, p1, p2, p3).
inline BendingAngleGradient bending_angle_gradient(const float3& p0, const float3& p1, const float3& p2,
                                                   const float3& p3) {
    float4 g[4];
    padded_bending_angle_gradient(padded(p0), padded(p1), padded(p2), padded(p3), g);
    BendingAngleGradient r;
    for (uint j = 0; j < 4; ++j) store_padded(r.g[j], g[j]);
    return r;
}

inline float bending_energy(const float3& p0, const float3& p1, const float3& p2, const float3& p3,
                            float rest_angle, float stiffness, float scale, float weight) {
    const float d = signed_dihedral_angle(p0, p1, p2, p3) - rest_angle;
    return ((((0.5f * stiffness) * scale) * weight) * d) * d;
}

/// Gradient and Hessian of hinge e with respect to (p0, p1, p2, p3), written straight into
/// the output as the hinge's rank-one factors: factors[e] holds g = ∂θ/∂p, the Hessian scale
/// K and the gradient scale K·(θ − θ̄), so gradient a is (K·(θ − θ̄))·gₐ and block (a, b)
/// is K·(gₐ g_bᵀ) with the unscaled outer product formed first (rank_one_hessian.h). The
/// kernel and its CPU twin both call this function, so they agree bit for bit.
template <typename Factors>
void bending_gradient_hessian(uint e, const float3& p0, const float3& p1, const float3& p2, const float3& p3,
                              float rest_angle, float stiffness, float scale, float weight, Factors& factors) {
    const float4 q0 = padded(p0), q1 = padded(p1), q2 = padded(p2), q3 = padded(p3);
    const float d = padded_signed_dihedral_angle(q0, q1, q2, q3) - rest_angle;
    float4 g[4];
    padded_bending_angle_gradient(q0, q1, q2, q3, g);
    const float k = (stiffness * scale) * weight;
    factors[e] = pack_rank_one_factors(g, k, k * d);
}

/// The four gradients and sixteen Hessian blocks of one hinge as values, for callers that
/// inspect a single hinge.
struct BendingGradientHessian {
    float3 gradient[4];
    float3x3 hessian[4][4];  // [a][b]: rows of vertex a, columns of vertex b
};

inline BendingGradientHessian bending_gradient_hessian(const float3& p0, const float3& p1, const float3& p2,
                                                       const float3& p3, float rest_angle, float stiffness,
                                                       float scale, float weight) {
    float4x4 f[1];
    bending_gradient_hessian(0, p0, p1, p2, p3, rest_angle, stiffness, scale, weight, f);
    BendingGradientHessian r;
    for (uint a = 0; a < 4; ++a) {
        r.gradient[a] = rank_one_gradient(f[0], a);
        for (uint b = 0; b < 4; ++b) r.hessian[a][b] = rank_one_block(f[0], a, b);
    }
    return r;
}

}  // namespace qrl
