#pragma once
// One barrier contact pair: from a point–triangle or edge–edge configuration to the pair
// record the later contact stages read (normal, area weight, k1, k2, vertex weights), and
// the contact potential those stages share. Kernels and host twins call these functions.
//
// The pair's difference vector r runs from the closest point of the second primitive (the
// face, or edge b) to that of the first (the vertex, or edge a), d = |r|. With thickness ξ
// and activation distance d̂ of the pair, the pair is active while d < ξ + d̂ (strictly)
// and then acts through the potential of its gap x = d − ξ, weighted by κw (the contact
// stiffness times the pair's area weight):
//   contact_energy_type 0: the quadratic penalty ½(x − d̂)²;
//   contact_energy_type 1: the logarithmic barrier −(x − d̂)²·ln(x/d̂), continued below
//                          x = 1e-6·d̂ by its second-order expansion there, so a pair at or
//                          inside its thickness keeps finite, repelling k1 and k2;
//   any other type:        no potential (k1 = k2 = 0).
// k1 = κw·∂E/∂x and k2 = κw·∂²E/∂x² are the first and second derivatives of the pair's
// energy along the normal. The log barrier has no extent without a positive d̂: such a
// pair is not active. The continuation is the ground contact's, shared through its
// potential functions.

#include "Solver/CollisionDetector/NarrowPhase/distance.h"
#include "Solver/Core/float_n.h"
#include "Solver/Energies/ground_collision_energy_kernel.h"
#include "Solver/SimulationCore/collision_pair.h"

#include <cmath>

namespace qrl {

inline constexpr uint contact_energy_type_quadratic = 0u;
inline constexpr uint contact_energy_type_log_barrier = 1u;

/// Below this distance the normal r/d is replaced by the fallback normal (0, 1, 0). The
/// single-precision product 5e-6 × 5e-6.
inline constexpr float barrier_pair_small_distance = 5e-6f * 5e-6f;

/// The contact potential per unit weight of the gap x = d − ξ.
inline float contact_pair_potential(float x, float d_hat, uint type) {
    if (type == contact_energy_type_quadratic) return ground_potential(x, d_hat, false);
    if (type == contact_energy_type_log_barrier) return ground_potential(x, d_hat, true);
    return 0.0f;
}

/// Its first derivative in x.
inline float contact_pair_potential_first_derivative(float x, float d_hat, uint type) {
    if (type == contact_energy_type_quadratic) return ground_potential_first_derivative(x, d_hat, false);
    if (type == contact_energy_type_log_barrier) return ground_potential_first_derivative(x, d_hat, true);
    return 0.0f;
}

/// Its second derivative in x.
inline float contact_pair_potential_second_derivative(float x, float d_hat, uint type) {
    if (type == contact_energy_type_quadratic) return ground_potential_second_derivative(x, d_hat, false);
    if (type == contact_energy_type_log_barrier) return ground_potential_second_derivative(x, d_hat, true);
    return 0.0f;
}

/// Whether a pair at squared distance d2 acts: strictly inside thickness + d̂, and for the
/// log barrier only with a positive d̂.
inline bool contact_pair_is_active(float d2, float thickness, float d_hat, uint type) {
    if (type == contact_energy_type_log_barrier && !(d_hat > 0.0f)) return false;
    const float reach = thickness + d_hat;
    return d2 < reach * reach;
}

/// Whether the pair's type is one whose vertex weights are defined (point–point,
/// point–edge, point–triangle, edge–edge). Any other type has zero weights, and so no
/// difference vector: the contact stages give such a pair no energy or force rather than
/// reading its zero vector as a distance of 0.
inline bool contact_pair_type_supported(const CollisionPair::CollisionPairTemplate& pair) {
    const uint type = CollisionPair::pair_type_from_indices(pair);
    return type == CollisionPair::pair_type_point_point || type == CollisionPair::pair_type_point_edge ||
           type == CollisionPair::pair_type_point_triangle || type == CollisionPair::pair_type_edge_edge;
}

/// The vertices whose thickness and d̂ stand for the pair's two primitives: the first
/// vertex of each (slot 0, and slot 1 of a point–triangle pair or slot 2 otherwise).
/// Keep these slots: they are the vertices the barrier stage read when it activated the
/// pair (the vertex and the face's first vertex, or each edge's first vertex), so the
/// energy, the friction data and the assembly give the pair the thickness, d̂ and μ it was
/// activated with. Any other choice can take both values from one primitive and give a
/// pair between two objects the thickness and d̂ of one of them.
inline uint2 pair_representative_vertices(const CollisionPair::CollisionPairTemplate& pair) {
    const uint4 idx = CollisionPair::mask_pair_indices(pair);
    const bool triangle = CollisionPair::pair_type_from_indices(pair) == CollisionPair::pair_type_point_triangle;
    return uint2(idx.x, triangle ? idx.y : idx.z);
}

/// The pair's difference vector at positions x: the sum of weight k times x[index k].
template <typename Positions>
float3 pair_difference(const CollisionPair::CollisionPairTemplate& pair, const Positions& x) {
    const uint4 idx = CollisionPair::mask_pair_indices(pair);
    const float4 w = CollisionPair::get_pair_vertex_weights(pair);
    float3 r(0.0f);
    for (uint k = 0; k < 4; ++k)
        if (w[k] != 0.0f) r = r + w[k] * float3(x[idx[k]]);
    return r;
}

/// A barrier pair as evaluated: whether it acts, whether its stiffness is finite, the
/// values of the diagnostic lines and the record to append.
struct BarrierPairResult {
    bool active;
    bool finite;
    float d;
    float d2;
    float k1;
    float k2;
    CollisionPair::CollisionPairTemplate pair;
};

/// The pair with difference vector r, record indices (bit 31 still clear), pair type and
/// weight coefficients (a, b).
inline BarrierPairResult make_barrier_pair(const float3& r, const uint4& indices, uint pair_type, float a, float b,
                                           float thickness, float d_hat, float area, float kappa, uint type) {
    BarrierPairResult res{};
    res.d2 = glm::dot(r, r);
    res.active = contact_pair_is_active(res.d2, thickness, d_hat, type);
    if (!res.active) return res;
    res.d = std::sqrt(res.d2);
    const float3 n = res.d < barrier_pair_small_distance ? float3(0.0f, 1.0f, 0.0f) : r / res.d;
    const float kw = kappa * area;
    const float x = res.d - thickness;
    res.k1 = kw * contact_pair_potential_first_derivative(x, d_hat, type);
    res.k2 = kw * contact_pair_potential_second_derivative(x, d_hat, type);
    res.finite = std::isfinite(res.k1) && std::isfinite(res.k2) && std::isfinite(res.d);
    res.pair.indices = indices;
    res.pair.normal_area = float4(n, area);
    res.pair.stiffness_bary = float4(res.k1, res.k2, a, b);
    res.pair.friction = float4(0.0f);
    CollisionPair::set_pair_type(res.pair, pair_type);
    return res;
}

/// Vertex v at p against face f = (t0, t1, t2): record (v, f.x, f.y, f.z), type
/// point–triangle, (a, b) the closest point's weights on t0 and t1.
inline BarrierPairResult vf_barrier_pair(const float3& p, const float3& t0, const float3& t1, const float3& t2, uint v,
                                         const uint3& f, float thickness, float d_hat, float area, float kappa,
                                         uint type) {
    const float3 c = distance::PointTriangleClosestWeights(p, t0, t1, t2);
    const float3 r = c.x * (p - t0) + c.y * (p - t1) + c.z * (p - t2);
    return make_barrier_pair(r, uint4(v, f.x, f.y, f.z), CollisionPair::pair_type_point_triangle, c.x, c.y,
                             thickness, d_hat, area, kappa, type);
}

/// Edge ea = (a0, a1) against edge eb = (b0, b1): record (ea.x, ea.y, eb.x, eb.y), type
/// edge–edge, (a, b) the closest points' weights on a0 and b0.
inline BarrierPairResult ee_barrier_pair(const float3& a0, const float3& a1, const float3& b0, const float3& b1,
                                         const uint2& ea, const uint2& eb, float thickness, float d_hat, float area,
                                         float kappa, uint type) {
    const float4 c = distance::EdgeEdgeClosestWeights(a0, a1, b0, b1);
    const float3 r = (c.x * a0 + c.y * a1) - (c.z * b0 + c.w * b1);
    return make_barrier_pair(r, uint4(ea.x, ea.y, eb.x, eb.y), CollisionPair::pair_type_edge_edge, c.x, c.z,
                             thickness, d_hat, area, kappa, type);
}

}  // namespace qrl
