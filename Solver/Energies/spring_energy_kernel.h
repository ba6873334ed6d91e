#pragma once
// Stretch springs. A spring (i, j) with rest length L₀ and stiffness k, d = xᵢ − xⱼ,
// l = |d|, n = d / l, has
//     E = ½ k (l − L₀)²,   gradient k (l − L₀) n at i and the opposite at j,
// and the Hessian blocks ±H with the projected second derivative
//     H = k n nᵀ + k · max(1 − L₀/l, 0) · (I − n nᵀ),
// whose lateral factor is clamped so that a compressed spring adds no negative curvature.
// The length is floored at the float machine epsilon for the gradient and Hessian, which
// keeps coincident end points finite. Energy slot 2.

#include "Solver/Core/float_n.h"

#include <algorithm>
#include <cmath>

namespace qrl {

/// Floor of the spring length in the gradient and Hessian: 2⁻²³.
inline constexpr float spring_min_length = 1.1920929e-7f;

/// Evaluation order of the spring formulas. The kernel forms |d| with the vector length and
/// n nᵀ as (1/l)²·d dᵀ; the CPU twin forms |d| as √(dz² + (dx² + dy²)) with fused
/// multiply-adds and n nᵀ from the components of n. Both orders are kept so that each side
/// keeps its own rounding; the two agree to a few float ulps, which the tests check.
enum class SpringEvalOrder { kernel, host };

struct SpringGradientHessian {
    float3 gradient;   // at vertex i; vertex j gets its negative
    float3x3 hessian;  // block (i, i); (i, j) and (j, i) are −H, (j, j) is H
};

template <SpringEvalOrder order>
SpringGradientHessian spring_gradient_hessian(const float3& xi, const float3& xj, float rest_length,
                                              float stiffness) {
    const float3 d = xi - xj;
    float length;
    if constexpr (order == SpringEvalOrder::kernel) {
        length = glm::length(d);
    } else {
        length = std::sqrt(std::fma(d.z, d.z, std::fma(d.x, d.x, d.y * d.y)));
    }
    const float l = std::max(length, spring_min_length);
    const float3 n = d / l;
    const float3 g = (stiffness * n) * (l - rest_length);
    const float c = std::max(1.0f - rest_length * (1.0f / l), 0.0f);
    const float kc = stiffness * c;
    float3x3 nn;
    if constexpr (order == SpringEvalOrder::kernel) {
        const float inv_l = 1.0f / l;
        nn = (inv_l * inv_l) * outer_product(d, d);
    } else {
        nn = outer_product(n, n);
    }
    const float3x3 hess = stiffness * nn + kc * (identity_float3x3() - nn);
    return {g, hess};
}

/// E = ½ k (l − L₀)² with the unfloored length.
inline float spring_energy(const float3& xi, const float3& xj, float rest_length, float stiffness) {
    const float3 d = xi - xj;
    const float l = std::sqrt(glm::dot(d, d));
    return 0.5f * stiffness * (l - rest_length) * (l - rest_length);
}

/// Writes the two gradients and four Hessian blocks of spring e.
template <typename Gradients, typename Hessians>
void store_spring(uint e, const SpringGradientHessian& r, Gradients& gradients, Hessians& hessians) {
    gradients[2 * e] = r.gradient;
    gradients[2 * e + 1] = -r.gradient;
    hessians[4 * e] = r.hessian;
    hessians[4 * e + 1] = -r.hessian;
    hessians[4 * e + 2] = -r.hessian;
    hessians[4 * e + 3] = r.hessian;
}

}  // namespace qrl
