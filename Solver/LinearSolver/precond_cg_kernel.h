#pragma once
// Per-DOF formulas of the Jacobi-preconditioned conjugate gradient, shared by its kernels
// and its host iteration: the regularisation weight of a DOF and its preconditioner block.
// All arithmetic is single precision, in the order written.

#include "Solver/Core/float_n.h"

#include <cmath>

namespace qrl {

/// a·b summed as a.x·b.x + a.y·b.y + a.z·b.z, in that order.
inline float pcg_dot(const float3& a, const float3& b) {
    return (a.x * b.x + a.y * b.y) + a.z * b.z;
}

/// s = max(((D00 + D11) + D22) * 0.33333334, 0): one third of the trace of the DOF's diagonal
/// block, clamped at 0 (a multiplication by the float nearest 1/3, not a division).
inline float pcg_regularization_scale(const float3x3& d) {
    const float s = ((d[0][0] + d[1][1]) + d[2][2]) * 0.33333334f;
    return s > 0.0f ? s : 0.0f;
}

/// The term λ·s·p that the regularised matrix A + λS adds to q for one DOF; nothing (zero)
/// unless λ > 0.
inline float3 pcg_regularization_term(const float3x3& d, float lambda, const float3& p) {
    return lambda > 0.0f ? (lambda * pcg_regularization_scale(d)) * p : float3(0.0f);
}

/// The Jacobi block of one DOF: diag(1/a0, 1/a1, 1/a2) of the regularised diagonal entries
/// a_k = D_kk + λ·s. An entry not above max(1e-6, 1e-6·m), m the largest |a_k|, gets 0
/// (zero, negative and tiny entries are dropped from z), and so does every entry when
/// m < 1e-10. `failed` is set when an entry of D or a reciprocal is NaN or infinite; the
/// block is returned as computed either way.
inline float3x3 pcg_jacobi_block(const float3x3& d, float lambda, bool& failed) {
    failed = !all_finite(d);
    const float w = lambda * pcg_regularization_scale(d);
    const float a[3] = {d[0][0] + w, d[1][1] + w, d[2][2] + w};
    float m = std::fabs(a[0]);
    for (int k = 1; k < 3; ++k) {
        const float v = std::fabs(a[k]);
        if (!(m > v)) m = v;
    }
    const float thr = 1e-6f > 1e-6f * m ? 1e-6f : 1e-6f * m;
    float3x3 inv(0.0f);
    for (int k = 0; k < 3; ++k) {
        inv[k][k] = (m >= 1e-10f && a[k] > thr) ? 1.0f / a[k] : 0.0f;
        if (!std::isfinite(inv[k][k])) failed = true;
    }
    return inv;
}

}  // namespace qrl
