#pragma once
// A Gauss–Newton element over four vertices whose gradient is c·gₐ and whose Hessian blocks
// are K·gₐ g_bᵀ (a, b = 0..3) is kept as its factors instead of its blocks: one float4x4
// per element, column a holding gₐ in its first three lanes, the fourth lane of column 0
// holding K and that of column 1 holding c; the other two fourth lanes are zero. That is
// 64 bytes in place of ten 48-byte blocks and four 16-byte gradients.
//
// A reader forms a gradient or a block where it uses it, with the float operations (and in
// the order) the element kernel once stored them with: gradient c·gₐ lane by lane, block
// (a, b) entry (r, s) = K·(g_b[s]·gₐ[r]). Block (b, a) is then bit for bit the transpose of
// block (a, b) (the products commute exactly), so the factors give the same bits as the
// stored upper blocks and their transposes.

#include "Solver/Core/float_n.h"
#include "Solver/Core/padded_block.h"

namespace qrl {

/// The factors of one element: g[a] padded (fourth lanes zero), Hessian scale k, gradient
/// scale c.
inline float4x4 pack_rank_one_factors(const float4 (&g)[4], float k, float c) {
    return float4x4(float4(g[0].x, g[0].y, g[0].z, k), float4(g[1].x, g[1].y, g[1].z, c), g[2], g[3]);
}

/// gₐ padded (fourth lane zero).
inline float4 rank_one_vector(const float4x4& f, uint a) {
    return float4(f[a].x, f[a].y, f[a].z, 0.0f);
}

inline float rank_one_hessian_scale(const float4x4& f) { return f[0].w; }
inline float rank_one_gradient_scale(const float4x4& f) { return f[1].w; }

/// The gradient c·gₐ of vertex a, padded.
inline float4 padded_rank_one_gradient(const float4x4& f, uint a) {
    return rank_one_gradient_scale(f) * rank_one_vector(f, a);
}

/// Block (a, b), K·gₐ g_bᵀ, padded.
inline PaddedBlock padded_rank_one_block(const float4x4& f, uint a, uint b) {
    return rank_one_hessian_scale(f) * padded_outer(1.0f, rank_one_vector(f, a), rank_one_vector(f, b));
}

inline float3 rank_one_gradient(const float4x4& f, uint a) {
    float3 g;
    store_padded(g, padded_rank_one_gradient(f, a));
    return g;
}

inline float3x3 rank_one_block(const float4x4& f, uint a, uint b) {
    float3x3 h;
    store_padded(h, padded_rank_one_block(f, a, b));
    return h;
}

}  // namespace qrl
