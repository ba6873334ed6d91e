#pragma once
// Whether a straight segment crosses the inside of a triangle, and where: the crossing's
// barycentric weights on the triangle and its parameter along the segment, in single
// precision. The edge–face intersection kernels and the host ray casts call these same
// functions.
//
// `ray_triangle_intersection` is the Möller–Trumbore test on a ray with a unit direction û
// and a maximum distance: with e1 = b − a, e2 = c − a, n = e1 × e2 and den = (−û)·n,
//   s = ((o − a)·n) / den          the distance along the ray,
//   u = (e2·((−û) × (o − a))) / den the weight of b,
//   v = −(e1·((−û) × (o − a))) / den the weight of c.
// A crossing is kept only when it lies at least `BaryTolerance` inside every edge of the
// triangle (u, v ≥ tol and u + v ≤ 1 − tol) and 0 ≤ s ≤ tmax; a ray nearly parallel to the
// plane (|den| < |n|·`ParallelTolerance`) and a triangle that spans no plane (n = 0, where
// every later quantity would be NaN) are misses, and so is anything computed from
// non-finite input. Every bound is inclusive.
//
// `LineIntersection` runs it on the segment p0 → p1 (û = (p1 − p0)/L, tmax = L) and turns the
// distance into the segment parameter t = s/L. On a miss neither output is written.

#include "Solver/Core/float_n.h"

#include <cmath>

namespace qrl::distance {

namespace detail {

/// The tolerances of the ray–triangle test.
struct TRayTriangleIntersectionDefaultToleranceProvider {
    /// Relative test for a ray parallel to the triangle's plane: |den| < |n|·ParallelTolerance.
    static constexpr float ParallelTolerance = 1e-6f;
    /// Margin a crossing keeps from each edge of the triangle, in barycentric units.
    static constexpr float BaryTolerance = 1e-6f;
};

}  // namespace detail

/// A segment with a squared length below this never crosses anything.
inline constexpr float segment_min_length_squared = 1e-12f;

/// The outcome of a ray–triangle test: on a hit, the distance along the ray, the crossing's
/// weights (w0, w1, w2) on (a, b, c), and the triangle's unit normal turned towards the side
/// the ray comes from.
struct RayTriangleHit {
    bool hit = false;
    float distance = 0.0f;
    float3 bary = float3(0.0f);
    float3 normal = float3(0.0f);
};

/// Crossing of the ray o + s·dir (dir of unit length, 0 ≤ s ≤ tmax) with the inside of the
/// triangle (a, b, c).
template <typename Tol = detail::TRayTriangleIntersectionDefaultToleranceProvider>
inline RayTriangleHit ray_triangle_intersection(const float3& o, const float3& dir, float tmax, const float3& a,
                                                const float3& b, const float3& c) {
    RayTriangleHit out;
    const float3 e1 = b - a;
    const float3 e2 = c - a;
    const float3 n = glm::cross(e1, e2);
    const float n_len = glm::length(n);
    // A triangle that spans no plane has no inside to cross; past this point n ≠ 0, so the
    // parallel test below also rejects den = 0 and every quotient is finite.
    if (!(n_len > 0.0f)) return out;
    const float den = glm::dot(-dir, n);
    // Every test below is written so that a NaN (from non-finite input) reads as a miss.
    if (!(std::abs(den) >= n_len * Tol::ParallelTolerance)) return out;
    const float r = 1.0f / den;
    const float3 q0 = o - a;
    const float s = glm::dot(q0, n) * r;
    if (!(s >= 0.0f && s <= tmax)) return out;
    const float3 q = glm::cross(-dir, q0);
    const float u = glm::dot(e2, q) * r;
    constexpr float upper = 1.0f - Tol::BaryTolerance;
    if (!(u >= Tol::BaryTolerance && u <= upper)) return out;
    const float v = -glm::dot(e1, q) * r;
    if (!(v >= Tol::BaryTolerance && u + v <= upper)) return out;
    out.hit = true;
    out.distance = s;
    out.bary = float3(1.0f - u - v, u, v);
    out.normal = n * (dsl_sign(den) / n_len);
    return out;
}

/// Whether the segment p0 → p1 crosses the inside of the triangle (a, b, c). On a hit,
/// bary = (w0, w1, w2) with crossing w0·a + w1·b + w2·c, and t ∈ [0, 1] with crossing
/// p0 + t·(p1 − p0); on a miss both keep what the caller put there.
inline bool LineIntersection(const float3& p0, const float3& p1, const float3& a, const float3& b, const float3& c,
                             float3& bary, float& t) {
    const float3 d = p1 - p0;
    const float length_squared = glm::dot(d, d);
    if (!(length_squared >= segment_min_length_squared)) return false;
    const float length = std::sqrt(length_squared);
    const float k = 1.0f / length;
    const RayTriangleHit hit = ray_triangle_intersection(p0, d * k, length, a, b, c);
    if (!hit.hit) return false;
    bary = hit.bary;
    t = hit.distance * k;
    return true;
}

}  // namespace qrl::distance
