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
// length is floored at 1e-12 in the gradient and Hessian, and a zero shear direction
// contributes nothing, so such a triangle yields finite (zero) terms instead of NaN. Energy
// slot 3.

#include "Solver/Core/float_n.h"
#include "Solver/Core/large_matrix.h"
#include "Solver/Core/xmatrix.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qrl {

/// Floor of the deformed column lengths |f0|, |f1| in the gradient and Hessian.
inline constexpr float stretch_min_column_length = 1e-12f;

/// Evaluation order of the one step where the two sides differ: the kernels divide the
/// 6x6 matrix p pᵀ by |p|², the CPU twin multiplies it by the float reciprocal 1/|p|². Both
/// are kept so that each side keeps its own rounding; the tests compare the two sides
/// with a tolerance.
enum class StretchEvalOrder { kernel, host };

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

namespace detail {

/// J(row 3v + k, column 3c + k) = W_{v,c} for entry idx = 6v + 3c + k of the 18 non-zeros.
template <uint idx>
void set_stretch_jacobian_entry(LargeMatrix<6, 9>& jac, const XMatrix<2, 3>& w) {
    constexpr uint v = idx / 6, c = (idx / 3) % 2, k = idx % 3;
    jac.template element<3 * c + k, 3 * v + k>() = w.cols[c][v];
}

template <uint... idx>
void set_stretch_jacobian(LargeMatrix<6, 9>& jac, const XMatrix<2, 3>& w, std::integer_sequence<uint, idx...>) {
    (set_stretch_jacobian_entry<idx>(jac, w), ...);
}

}  // namespace detail

struct StretchFaceGradientHessian {
    float3 gradient[3];
    LargeMatrix<9, 9> hessian;  // block (row a, column b) is mat[b][a]
};

template <StretchEvalOrder order>
StretchFaceGradientHessian stretch_face_gradient_hessian(const float3& x0, const float3& x1, const float3& x2,
                                                         const float2x2& rest_inverse, float rest_area,
                                                         const float2& mu_lambda) {
    const float ks = mu_lambda.x;
    const float kh = mu_lambda.y;
    const XMatrix<2, 3> f = stretch_deformation_gradient(x0, x1, x2, rest_inverse);
    const float3 f0 = f.cols[0];
    const float3 f1 = f.cols[1];
    const float l0 = std::max(std::sqrt(glm::dot(f0, f0)), stretch_min_column_length);
    const float l1 = std::max(std::sqrt(glm::dot(f1, f1)), stretch_min_column_length);
    const float s = glm::dot(f0, f1);

    // First derivative in F-space and its image at the vertices.
    const float3 p0 = (ks * ((l0 - 1.0f) * (1.0f / l0))) * f0 + (kh * s) * f1;
    const float3 p1 = (ks * ((l1 - 1.0f) * (1.0f / l1))) * f1 + (kh * s) * f0;
    XMatrix<2, 3> t;
    t.cols[0] = float3(-1.0f, 1.0f, 0.0f);
    t.cols[1] = float3(-1.0f, 0.0f, 1.0f);
    const XMatrix<2, 3> w = t * rest_inverse;
    const XMatrix<3, 2> wt = transpose(w);  // column v = (W_{v,0}, W_{v,1})
    StretchFaceGradientHessian r;
    for (uint v = 0; v < 3; ++v) r.gradient[v] = rest_area * (wt.cols[v][0] * p0 + wt.cols[v][1] * p1);

    // Stretch Hessian: per column, k_s along n_c and k_s·max(1 − 1/l_c, 0) across it.
    LargeMatrix<6, 6> h_stretch;
    set_zero(h_stretch);
    const float3 fc[2] = {f0, f1};
    const float lc[2] = {l0, l1};
    for (uint c = 0; c < 2; ++c) {
        const float rc = 1.0f / lc[c];
        const float3 nc = fc[c] * rc;
        h_stretch.mat[c][c] = ks * (float3x3(std::max(1.0f - rc, 0.0f)) + std::min(rc, 1.0f) * outer_product(nc, nc));
    }

    // Shear Hessian k_h·(u uᵀ + s·S) with its negative eigenvalues removed: in the plane of
    // f and u the eigenvalues are ½(τ ± √(τ² + 12 s²)), q̂ belongs to the larger one; on the
    // rest of S's eigenspaces it is ±s, kept only on the eigenspace of sign(s).
    LargeMatrix<6, 6> swap;
    set_zero(swap);
    swap.element<0, 3>() = 1.0f;
    swap.element<1, 4>() = 1.0f;
    swap.element<2, 5>() = 1.0f;
    swap.element<3, 0>() = 1.0f;
    swap.element<4, 1>() = 1.0f;
    swap.element<5, 2>() = 1.0f;
    const XMatrix<2, 3> u_matrix = f * float2x2(0.0f, 1.0f, 1.0f, 0.0f);
    LargeVector<6> u;
    u.vec[0] = u_matrix.cols[0];
    u.vec[1] = u_matrix.cols[1];
    const float tau = l0 * l0 + l1 * l1;
    const float lambda = 0.5f * (tau + std::sqrt(tau * tau + 12.0f * s * s));
    const LargeVector<6> q = (s * swap) * u + lambda * u;
    const LargeVector<6> q_hat = length_squared(q) > 0.0f ? normalize(q) : q;  // q = 0 only for F = 0
    LargeMatrix<6, 6> identity6;
    set_identity(identity6);
    const LargeMatrix<6, 6> proj = 0.5f * (identity6 + dsl_sign(s) * swap);
    const LargeVector<6> p = proj * q_hat;
    const float p_sq = length_squared(p);
    LargeMatrix<6, 6> pp;
    if (p_sq > 0.0f) {
        if constexpr (order == StretchEvalOrder::kernel) {
            pp = outer_product(p, p) / p_sq;
        } else {
            pp = host_divide(outer_product(p, p), p_sq);
        }
    } else {
        set_zero(pp);  // p = 0 only for F = 0, where |s| = 0 too
    }
    const LargeMatrix<6, 6> h_shear = kh * (lambda * outer_product(q_hat, q_hat) + std::abs(s) * (proj - pp));

    // Element Hessian A·J·H_F·Jᵀ, J the derivative of F's entries with respect to the vertices.
    LargeMatrix<6, 9> jac;
    set_zero(jac);
    detail::set_stretch_jacobian(jac, w, std::make_integer_sequence<uint, 18>{});
    r.hessian = rest_area * jacobian_congruence(jac, h_stretch + h_shear);
    return r;
}

/// Writes the three gradients and nine Hessian blocks of triangle f.
template <typename Gradients, typename Hessians>
void store_stretch_face(uint f, const StretchFaceGradientHessian& r, Gradients& gradients, Hessians& hessians) {
    for (uint v = 0; v < 3; ++v) gradients[3 * f + v] = r.gradient[v];
    for (uint a = 0; a < 3; ++a)
        for (uint b = 0; b < 3; ++b) hessians[9 * f + 3 * a + b] = r.hessian.mat[b][a];
}

}  // namespace qrl
