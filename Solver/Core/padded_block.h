#pragma once
// PaddedBlock: a 3x3 block held as three float4 columns whose fourth lanes are zero, and
// 3-vectors held the same way (a float4 with w = 0). Block arithmetic then runs on whole
// 4-lane registers instead of splitting every float3 column into a pair and a single lane,
// and a column is written into a float3 or float3x3 slot (16 bytes, the fourth lane being
// that slot's padding) in one move. Used by element kernels whose Hessian blocks are sums
// of scaled 3x3 blocks and outer products.
//
// Every operation keeps the fourth lanes at zero as long as its inputs have them at zero;
// `padded` makes such a vector from a float3 and the dot product relies on it.

#include "Solver/Core/float_n.h"

#include <cstring>

namespace qrl {

struct PaddedBlock {
    float4 col[3];  // column c of the block; lane 3 is zero
};

/// v with a zero fourth lane.
inline float4 padded(const float3& v) {
    return float4(v.x, v.y, v.z, 0.0f);
}

/// x·y of two padded vectors, summed (x0 y0 + x1 y1) + x2 y2 like the float3 dot.
inline float padded_dot(const float4& x, const float4& y) {
    const float4 p = x * y;
    return (p.x + p.y) + p.z;
}

/// x × y of two padded vectors, each lane formed like the float3 cross product
/// (x_y y_z − y_y x_z, x_z y_x − y_z x_x, x_x y_y − y_x x_y). The fourth lanes stay in
/// place (0·0 − 0·0), so every factor is a single shuffle.
inline float4 padded_cross(const float4& x, const float4& y) {
    return float4(x.y, x.z, x.x, x.w) * float4(y.z, y.x, y.y, y.w) -
           float4(y.y, y.z, y.x, y.w) * float4(x.z, x.x, x.y, x.w);
}

inline PaddedBlock operator+(const PaddedBlock& x, const PaddedBlock& y) {
    return {{x.col[0] + y.col[0], x.col[1] + y.col[1], x.col[2] + y.col[2]}};
}

inline PaddedBlock operator*(float k, const PaddedBlock& x) {
    return {{k * x.col[0], k * x.col[1], k * x.col[2]}};
}

/// k·I.
inline PaddedBlock padded_diagonal(float k) {
    return {{float4(k, 0.0f, 0.0f, 0.0f), float4(0.0f, k, 0.0f, 0.0f), float4(0.0f, 0.0f, k, 0.0f)}};
}

/// k·x yᵀ: column j is x·(k·y_j), so entry (row r, column j) is k·x_r·y_j.
inline PaddedBlock padded_outer(float k, const float4& x, const float4& y) {
    const float4 ky = k * y;
    return {{ky.x * x, ky.y * x, ky.z * x}};
}

inline PaddedBlock transpose(const PaddedBlock& x) {
    const float4& c0 = x.col[0];
    const float4& c1 = x.col[1];
    const float4& c2 = x.col[2];
    return {{float4(c0.x, c1.x, c2.x, 0.0f), float4(c0.y, c1.y, c2.y, 0.0f), float4(c0.z, c1.z, c2.z, 0.0f)}};
}

/// Writes the block into a float3x3 (the same 48 bytes, column by column). One copy per
/// column keeps the columns in registers; a single 48-byte copy made the compiler write the
/// block to the stack as well.
inline void store_padded(float3x3& out, const PaddedBlock& x) {
    static_assert(sizeof(float3x3) == sizeof(PaddedBlock) && alignof(float3x3) == alignof(PaddedBlock));
    for (int c = 0; c < 3; ++c) std::memcpy(static_cast<void*>(&out[c]), &x.col[c], sizeof(out[c]));
}

/// Writes a padded vector into a float3 (the same 16 bytes).
inline void store_padded(float3& out, const float4& x) {
    static_assert(sizeof(float3) == sizeof(float4) && alignof(float3) == alignof(float4));
    std::memcpy(static_cast<void*>(&out), &x, sizeof(out));
}

}  // namespace qrl
