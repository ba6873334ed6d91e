#pragma once
// The gradient and Hessian of a membrane triangle kept in F-space instead of at its
// vertices. With W = T·D⁻¹ (T = [(−1, 1, 0), (−1, 0, 1)], D⁻¹ the inverse rest edge matrix),
// rest area A, the area-scaled first derivative (p0, p1) = A·∂Ψ/∂F and the F-space Hessian
// blocks H_00, H_11, H_01 (H_10 = H_01ᵀ), the triangle's
//     gradient of vertex v   W_{v,0}·p0 + W_{v,1}·p1
//     block (a, b)           A·Σ_{c,d} W_{a,c}·W_{b,d}·H_cd
// follow from 33 floats (132 bytes) and the rest data the record holds anyway, where the
// vertex form takes three 16-byte gradients and six 48-byte blocks (a <= b).
//
// The readers form a gradient or a block where they use it, with the float operations (and
// in the order) that the vertex form was computed with, so they give its bits: the diagonal
// block sums (A·W_{a,0}·W_{a,0})·H_00 + (A·W_{a,1}·W_{a,1})·H_11 + (A·W_{a,0}·W_{a,1})·(H_01 + H_10),
// block (a, b), a < b, the four terms in the order H_00, H_11, H_01, H_10, and block (b, a)
// is the transpose of block (a, b).

#include "Solver/Core/float_n.h"
#include "Solver/Core/padded_block.h"


namespace qrl {

struct StretchFaceFactors {
    float p[2][3];     // p0, p1
    float h[3][3][3];  // H_00, H_11, H_01, each by columns

    friend bool operator==(const StretchFaceFactors&, const StretchFaceFactors&) = default;
};
static_assert(sizeof(StretchFaceFactors) == 33 * sizeof(float));

/// The weights W = T·D⁻¹ by rows: vertex v weighs column c of p (and of H) with w[v][c].
struct StretchWeights {
    float w[3][2];
};

inline StretchWeights stretch_weights(const float2x2& rest_inverse) {
    const float a = rest_inverse[0][0], b = rest_inverse[0][1];
    const float c = rest_inverse[1][0], d = rest_inverse[1][1];
    return {{{-(a + b), -(c + d)}, {a, c}, {b, d}}};
}

namespace detail {

inline void store_xyz(float (&out)[3], const float4& v) {
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
}

inline float4 load_xyz(const float (&in)[3]) { return float4(in[0], in[1], in[2], 0.0f); }

inline PaddedBlock load_block(const float (&in)[3][3]) {
    return {{load_xyz(in[0]), load_xyz(in[1]), load_xyz(in[2])}};
}

}  // namespace detail

inline StretchFaceFactors pack_stretch_face_factors(const float4& p0, const float4& p1, const PaddedBlock& h00,
                                                    const PaddedBlock& h11, const PaddedBlock& h01) {
    StretchFaceFactors f;
    detail::store_xyz(f.p[0], p0);
    detail::store_xyz(f.p[1], p1);
    const PaddedBlock* blocks[3] = {&h00, &h11, &h01};
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 3; ++c) detail::store_xyz(f.h[k][c], blocks[k]->col[c]);
    return f;
}

/// The gradient of vertex v, padded.
inline float4 padded_stretch_face_gradient(const StretchFaceFactors& f, const StretchWeights& w, uint v) {
    return w.w[v][0] * detail::load_xyz(f.p[0]) + w.w[v][1] * detail::load_xyz(f.p[1]);
}

/// Block (a, b) of a triangle of rest area `rest_area`, padded.
inline PaddedBlock padded_stretch_face_block(const StretchFaceFactors& f, const StretchWeights& weights,
                                             float rest_area, uint a, uint b) {
    const auto& w = weights.w;
    const uint i = a < b ? a : b, j = a < b ? b : a;
    const PaddedBlock h00 = detail::load_block(f.h[0]);
    const PaddedBlock h11 = detail::load_block(f.h[1]);
    const PaddedBlock h01 = detail::load_block(f.h[2]);
    const PaddedBlock h10 = transpose(h01);
    const float ai0 = rest_area * w[i][0], ai1 = rest_area * w[i][1];
    if (i == j) return (ai0 * w[i][0]) * h00 + (ai1 * w[i][1]) * h11 + (ai0 * w[i][1]) * (h01 + h10);
    const PaddedBlock upper =
        (ai0 * w[j][0]) * h00 + (ai1 * w[j][1]) * h11 + (ai0 * w[j][1]) * h01 + (ai1 * w[j][0]) * h10;
    return a < b ? upper : transpose(upper);
}

inline float3 stretch_face_gradient(const StretchFaceFactors& f, const float2x2& rest_inverse, uint v) {
    float3 g;
    store_padded(g, padded_stretch_face_gradient(f, stretch_weights(rest_inverse), v));
    return g;
}

inline float3x3 stretch_face_block(const StretchFaceFactors& f, const float2x2& rest_inverse, float rest_area, uint a,
                                   uint b) {
    float3x3 h;
    store_padded(h, padded_stretch_face_block(f, stretch_weights(rest_inverse), rest_area, a, b));
    return h;
}

}  // namespace qrl
