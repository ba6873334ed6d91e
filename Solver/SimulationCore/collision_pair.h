#pragma once
// Pair records passed between the stages of a Newton iteration.
//
// CollisionPair::CollisionPairTemplate: one contact or response pair. Up to four vertex
// indices carry the pair type in their bit 31 (bit k of the type is bit 31 of indices[k]):
//   type 1 point-point     weights (1, 0, -1, 0)
//   type 2 point-edge      weights (1, 0, -a, -b)            a, b: the edge vertices' weights
//   type 4 point-triangle  weights (1, -a, -b, a + b - 1)    a, b: barycentrics of slots 1, 2
//   type 8 edge-edge       weights (a, 1 - a, -b, b - 1)     a, b: the first vertices' weights
// so the pair's difference vector is sum over k of weight k * x[indices[k] & 0x7fffffff];
// any other type (no bit or several) has zero weights. a and b are lanes z, w of
// stiffness_bary.
//
// CollisionPair::EfPair: one edge-face intersection pair: the edge's two vertices, the
// face's three, where the edge crosses the face and the resolver's response.

#include "Solver/Core/float_n.h"

#include <array>
#include <cstddef>
#include <type_traits>

namespace qrl::CollisionPair {

inline constexpr uint flag_pair_type_bit = 0x80000000u;
inline constexpr uint mask_vertex_index = 0x7fffffffu;

inline constexpr uint pair_type_point_point = 1u;
inline constexpr uint pair_type_point_edge = 2u;
inline constexpr uint pair_type_point_triangle = 4u;
inline constexpr uint pair_type_edge_edge = 8u;

struct CollisionPairTemplate {
    /// Four vertex indices; bit 31 of indices[k] is bit k of the pair type.
    uint4 indices = uint4(0u);
    /// xyz the contact normal, w the pair's area weight.
    float4 normal_area = float4(0.0f);
    /// x k1 (first derivative of the potential in the distance), y k2 (second derivative),
    /// z, w the coefficients a, b of the vertex weights.
    float4 stiffness_bary = float4(0.0f);
    /// xyz the lagged friction displacement, w the friction scale (0: no friction).
    float4 friction = float4(0.0f);
};

static_assert(sizeof(CollisionPairTemplate) == 64 && alignof(CollisionPairTemplate) == 16);
static_assert(offsetof(CollisionPairTemplate, indices) == 0 && offsetof(CollisionPairTemplate, normal_area) == 16 &&
              offsetof(CollisionPairTemplate, stiffness_bary) == 32 && offsetof(CollisionPairTemplate, friction) == 48);
static_assert(std::is_trivially_copyable_v<CollisionPairTemplate> && std::is_standard_layout_v<CollisionPairTemplate>);

struct EfPair {
    /// Edge vertex 0, edge vertex 1, face vertex 0, 1, 2. Readers clear bit 31 before use.
    uint indices[5] = {0u, 0u, 0u, 0u, 0u};
    /// t: edge point t·x_e0 + (1 − t)·x_e1; u, v: face point u·x_f0 + v·x_f1 + (1 − u − v)·x_f2.
    float bary[3] = {0.0f, 0.0f, 0.0f};
    /// The response direction attached by the resolver (0 when detected).
    float dir[3] = {0.0f, 0.0f, 0.0f};
    /// The response scale attached by the resolver (0 when detected).
    float scale = 0.0f;
};

static_assert(sizeof(EfPair) == 48 && alignof(EfPair) == 4);
static_assert(offsetof(EfPair, indices) == 0 && offsetof(EfPair, bary) == 20 && offsetof(EfPair, dir) == 32 &&
              offsetof(EfPair, scale) == 44);
static_assert(std::is_trivially_copyable_v<EfPair> && std::is_standard_layout_v<EfPair>);

/// The four vertex indices with bit 31 cleared.
inline uint4 mask_pair_indices(const CollisionPairTemplate& pair) {
    return pair.indices & uint4(mask_vertex_index);
}

/// The 4-bit pair type: bit k is bit 31 of indices[k].
inline uint pair_type_from_indices(const CollisionPairTemplate& pair) {
    uint type = 0u;
    for (uint k = 0; k < 4; ++k) type |= (pair.indices[k] & flag_pair_type_bit) >> (31u - k);
    return type;
}

/// Sets bit 31 of indices[k] for every bit k of type. It only sets bits, so writers call it
/// once, last, on indices whose bit 31 is clear.
inline void set_pair_type(CollisionPairTemplate& pair, uint type) {
    for (uint k = 0; k < 4; ++k) pair.indices[k] = pair.indices[k] | (((type >> k) & 1u) << 31u);
}

/// The signed vertex weights (w0, w1, w2, w3) of the pair's type; zeros unless the type is
/// exactly one bit.
inline float4 get_pair_vertex_weights(const CollisionPairTemplate& pair) {
    float4 weights(0.0f);
    const uint type = pair_type_from_indices(pair);
    const float a = pair.stiffness_bary.z;
    const float b = pair.stiffness_bary.w;
    if (type == pair_type_point_triangle) weights = float4(1.0f, -a, -b, a + b - 1.0f);
    else if (type == pair_type_edge_edge) weights = float4(a, 1.0f - a, -b, b - 1.0f);
    else if (type == pair_type_point_point) weights = float4(1.0f, 0.0f, -1.0f, 0.0f);
    else if (type == pair_type_point_edge) weights = float4(1.0f, 0.0f, -a, -b);
    return weights;
}

/// Host twin of get_pair_vertex_weights: the same rule on a host record.
inline float4 host_get_pair_vertex_weights(const CollisionPairTemplate& pair) {
    return get_pair_vertex_weights(pair);
}

/// Sets every member of an EfPair to zero.
inline void zero_ef_pair(EfPair& pair) {
    for (uint k = 0; k < 5; ++k) pair.indices[k] = 0u;
    for (uint k = 0; k < 3; ++k) {
        pair.bary[k] = 0.0f;
        pair.dir[k] = 0.0f;
    }
    pair.scale = 0.0f;
}

/// The five vertex indices of an EfPair with bit 31 cleared.
inline std::array<uint, 5> mask_ef_pair_indices(const EfPair& pair) {
    std::array<uint, 5> r{};
    for (uint k = 0; k < 5; ++k) r[k] = pair.indices[k] & mask_vertex_index;
    return r;
}

/// Weights of the difference (edge point − face point) in the order of indices:
/// (t, 1 − t, −u, −v, u + v − 1).
inline std::array<float, 5> get_ef_pair_vertex_weights(const EfPair& pair) {
    const float t = pair.bary[0];
    const float u = pair.bary[1];
    const float v = pair.bary[2];
    return {t, 1.0f - t, -u, -v, u + v - 1.0f};
}

}  // namespace qrl::CollisionPair
