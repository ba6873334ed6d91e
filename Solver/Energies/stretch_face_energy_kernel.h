#pragma once
// Membrane (in-plane) elasticity of cloth triangles. For triangle (x0, x1, x2) with rest
// area A, inverse rest edge matrix D⁻¹ (columns (a, b) and (c, d), in the triangle's own
// rest frame) and weights (k_s, k_h) = `mu_lambda`, the deformation gradient is
// F = [x1 − x0, x2 − x0]·D⁻¹ with columns f0, f1 (orthonormal under a rigid motion), and
//     Ψ = (k_s/2)·((|f0| − 1)² + (|f1| − 1)²) + (k_h/2)·(f0·f1)²,   element energy A·Ψ.
// The gradient maps P = ∂Ψ/∂F to the vertices with W = T·D⁻¹ (T = [(−1, 1, 0), (−1, 0, 1)]):
// g_v = A·(W_{v,0}·P0 + W_{v,1}·P1). The Hessian is the congruence A·J·H_F·Jᵀ of a
// positive semi-definite F-space Hessian: the stretch blocks with their lateral eigenvalue
// clamped at zero, plus the shear Hessian k_h·(u uᵀ + s·S) (u = (f1; f0), S the swap of the
// two columns, s = f0·f1) with its negative eigenvalues set to zero in closed form.
//
// A deformed triangle with a zero-length column (or F = 0) would divide by zero; the column
// length is floored at 1e-12 in the gradient and Hessian, and a shear term whose direction
// vanishes contributes nothing, so such a triangle yields finite (zero) terms instead of NaN. Energy
// slot 3.

#include "Solver/Core/float_n.h"
#include "Solver/Core/padded_block.h"
#include "Solver/Core/stretch_face_factors.h"
#include "Solver/Core/xmatrix.h"

#include <algorithm>
#include <cmath>

namespace qrl {

/// Floor of the deformed column lengths |f0|, |f1| in the gradient and Hessian.
inline constexpr float stretch_min_column_length = 1e-12f;

/// F = [x1 − x0, x2 − x0]·D⁻¹.
inline XMatrix<2, 3> stretch_deformation_gradient(const float3& x0, const float3& x1, const float3& x2,
                                                  const float2x2& rest_inverse) {
    XMatrix<2, 3> edges;
    edges.cols[0] = x1 - x0;
    edges.cols[1] = x2 - x0;
    return edges * rest_inverse;
}

/// A·Ψ of one triangle.
inline float stretch_face_energy(const float3& x0, const float3& x1, const float3& x2, const float2x2& rest_inverse,
                                 float rest_area, const float2& mu_lambda) {
    const XMatrix<2, 3> f = stretch_deformation_gradient(x0, x1, x2, rest_inverse);
    const float l0 = std::sqrt(glm::dot(f.cols[0], f.cols[0]));
    const float l1 = std::sqrt(glm::dot(f.cols[1], f.cols[1]));
    const float s = glm::dot(f.cols[0], f.cols[1]);
    const float psi = (mu_lambda.x / 2.0f) * ((l0 - 1.0f) * (l0 - 1.0f) + (l1 - 1.0f) * (l1 - 1.0f)) +
                      (mu_lambda.y / 2.0f) * (s * s);
    return rest_area * psi;
}

/// Gradient and projected Hessian of A·Ψ of triangle f with respect to (x0, x1, x2), written
/// straight into the output in F-space form: factors[f] holds A·P and the F-space Hessian
/// blocks H_00, H_11, H_01, from which the readers form gradient v and block (a, b)
/// (stretch_face_factors.h).
///
/// The F-space Hessian H_F (blocks H_cd, c, d ∈ {0, 1}, 3x3 each, variables f0 then f1) is
/// the stretch part, block-diagonal with H_cc = k_s·(max(1 − 1/l_c, 0)·I + min(1/l_c, 1)·n_c n_cᵀ),
/// plus the projected shear part k_h·(λ q̂q̂ᵀ + |s|·(Π − p̂p̂ᵀ)) with λ = ½(τ + √(τ² + 12 s²)),
/// τ = l0² + l1², q = s·(f0; f1) + λ·(f1; f0), Π = ½(I + σS), σ = sign(s), p = Π q̂. Written on
/// the two 3-vector halves: p is parallel to (d; σd) with d = f0 + σ·f1 (Π q's first half is
/// (s + σλ)·d, its second σ times the first), so with m = I − d dᵀ/|d|²
///     |s|·(Π − p̂p̂ᵀ) = ½·[[|s|·m, s·m], [s·m, |s|·m]].
/// Hence H_00 and H_11 are an isotropic term plus three rank-one terms, and H_01 = H_10ᵀ is
/// ½k_h·s·I + (k_h λ/|q|²)·q_0 q_1ᵀ − (k_h σ|s|/(2|d|²))·d dᵀ.
///
/// The derivative J of F's entries with respect to the vertices is sparse,
/// J(row 3v + k, column 3c + k) = W_{v,c}, so block (a, b) of A·J·H_F·Jᵀ is
///     A·Σ_{c,d} W_{a,c}·W_{b,d}·H_cd,
/// and block (b, a) is its transpose since H_F is symmetric; the readers form them. The
/// kernel and its CPU twin both call this function, so they agree bit for bit.
template <typename Factors>
void stretch_face_gradient_hessian(uint f, const float3& x0, const float3& x1, const float3& x2,
                                   const float2x2& rest_inverse, float rest_area, const float2& mu_lambda,
                                   Factors& factors) {
    const float ks = mu_lambda.x;
    const float kh = mu_lambda.y;
    const float a = rest_inverse[0][0], b = rest_inverse[0][1];
    const float c = rest_inverse[1][0], d = rest_inverse[1][1];

    // F = [x1 − x0, x2 − x0]·D⁻¹, the columns with zero fourth lanes.
    const float4 o = padded(x0);
    const float4 e1 = padded(x1) - o;
    const float4 e2 = padded(x2) - o;
    const float4 f0 = a * e1 + b * e2;
    const float4 f1 = c * e1 + d * e2;
    const float l0 = std::max(std::sqrt(padded_dot(f0, f0)), stretch_min_column_length);
    const float l1 = std::max(std::sqrt(padded_dot(f1, f1)), stretch_min_column_length);
    const float r0 = 1.0f / l0;
    const float r1 = 1.0f / l1;
    const float s = padded_dot(f0, f1);

    // First derivative in F-space, scaled by A.
    const float4 p0 = (rest_area * ks * ((l0 - 1.0f) * r0)) * f0 + (rest_area * kh * s) * f1;
    const float4 p1 = (rest_area * ks * ((l1 - 1.0f) * r1)) * f1 + (rest_area * kh * s) * f0;

    // Shear eigen-direction q = (q0; q1) of the larger eigenvalue λ in the plane of f and u.
    const float tau = l0 * l0 + l1 * l1;
    const float lambda = 0.5f * (tau + std::sqrt(tau * tau + 12.0f * s * s));
    const float4 q0 = s * f0 + lambda * f1;
    const float4 q1 = s * f1 + lambda * f0;
    const float q_sq = padded_dot(q0, q0) + padded_dot(q1, q1);
    const float q_coef = q_sq > 0.0f ? kh * lambda / q_sq : 0.0f;  // q = 0 only for F = 0
    // The sign(s) eigenspace of S without p: direction d, removed with weight ½k_h|s|/|d|².
    // |d|² ≥ 2|s|, so d = 0 only where s = 0 and the term vanishes anyway.
    const float sigma = dsl_sign(s);
    const float4 dir = f0 + sigma * f1;
    const float d_sq = padded_dot(dir, dir);
    const float half_abs = 0.5f * kh * std::abs(s);
    const float d_coef = d_sq > 0.0f ? half_abs / d_sq : 0.0f;
    const PaddedBlock dd = padded_outer(-d_coef, dir, dir);

    // F-space blocks; stretch along f_c with weight k_s·min(1/l_c, 1)/l_c².
    const PaddedBlock h00 = padded_diagonal(ks * std::max(1.0f - r0, 0.0f) + half_abs) +
                            padded_outer(ks * std::min(r0, 1.0f) * (r0 * r0), f0, f0) +
                            padded_outer(q_coef, q0, q0) + dd;
    const PaddedBlock h11 = padded_diagonal(ks * std::max(1.0f - r1, 0.0f) + half_abs) +
                            padded_outer(ks * std::min(r1, 1.0f) * (r1 * r1), f1, f1) +
                            padded_outer(q_coef, q1, q1) + dd;
    const PaddedBlock h01 = padded_diagonal(0.5f * kh * s) + padded_outer(q_coef, q0, q1) + sigma * dd;
    factors[f] = pack_stretch_face_factors(p0, p1, h00, h11, h01);
}

}  // namespace qrl
