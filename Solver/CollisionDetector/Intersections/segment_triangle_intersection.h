#pragma once
// Whether a straight segment crosses the inside of a triangle, and where: the crossing's
// barycentric weights on the triangle and its parameter along the segment. Two tests with
// two uses:
//
// `ray_triangle_intersection` / `LineIntersection`: the Möller–Trumbore test in single
// precision, used by the host and device ray casts of PRP. On a ray with a unit direction û
// and a maximum distance, with e1 = b − a, e2 = c − a, n = e1 × e2 and den = (−û)·n,
//   s = ((o − a)·n) / den          the distance along the ray,
//   u = (e2·((−û) × (o − a))) / den the weight of b,
//   v = −(e1·((−û) × (o − a))) / den the weight of c.
// A crossing is kept only when it lies at least `BaryTolerance` inside every edge of the
// triangle (u, v ≥ tol and u + v ≤ 1 − tol) and 0 ≤ s ≤ tmax; a ray nearly parallel to the
// plane (|den| < |n|·`ParallelTolerance`) and a triangle that spans no plane (n = 0, where
// every later quantity would be NaN) are misses, and so is anything computed from
// non-finite input. Every bound is inclusive. `LineIntersection` runs it on the segment
// p0 → p1 (û = (p1 − p0)/L, tmax = L) and turns the distance into the segment parameter
// t = s/L. On a miss neither output is written.
//
// `symbolic_segment_triangle_crossing`: the exact test of the edge–face intersection
// detection, on mesh vertices with global ids. With the orientations (exact_orientation.h)
//   D0 = orient3d(a, b, c, p0), D1 = orient3d(a, b, c, p1)      the ends' sides of the plane,
//   Vbc = orient3d(p0, p1, b, c), Vca = orient3d(p0, p1, c, a), Vab = orient3d(p0, p1, a, b)
// the segment crosses the triangle when D0 and D1 have opposite signs and Vbc, Vca, Vab one
// common sign, every sign taken exactly under the symbolic perturbation of the vertices.
// No sign is ever 0, so a segment through a shared edge or corner of a mesh is counted on
// exactly one of the faces around it, and the crossings of two meshes link up into closed
// curves: each pair of triangles of the two meshes meets the perturbed surfaces' curve in 0
// or 2 crossing ends. The crossing X has weights (Vbc, Vca, Vab) / (Vbc + Vca + Vab) on
// (a, b, c) (sub-volumes of the line with the triangle's edges) and segment parameter
// t = D0 / (D0 − D1), both from the double estimates; a crossing on an edge or a corner gets
// weight exactly 0 where its orientation is exactly 0. The weights are clamped to [0, 1] and
// rounded so that the third float is (1 − w0) − w1 and not below 0.

#include "Solver/Core/exact_orientation.h"
#include "Solver/Core/float_n.h"

#include <algorithm>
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

/// The outcome of symbolic_segment_triangle_crossing: on a hit, the crossing's weights
/// (w0, w1, w2) on (a, b, c) and its parameter t from p0 (0) to p1 (1).
struct SegmentTriangleCrossing {
    bool hit = false;
    float t = 0.0f;
    float3 bary = float3(0.0f);
};

/// Whether the segment p0 → p1 (vertex ids edge.x, edge.y) crosses the triangle (a, b, c)
/// (vertex ids face.x, face.y, face.z) under the symbolic perturbation (header comment). The
/// five ids must be distinct and the coordinates finite. A segment lying in the triangle's
/// plane (D0 = D1 = 0 exactly) gets t = 0.5 and, if its signs say it crosses, equal weights.
inline SegmentTriangleCrossing symbolic_segment_triangle_crossing(const float3& p0, const float3& p1, const float3& a,
                                                                  const float3& b, const float3& c, const uint2& edge,
                                                                  const uint3& face) {
    SegmentTriangleCrossing out;
    const SymbolicOrientation d0 = orient3d_symbolic(a, face.x, b, face.y, c, face.z, p0, edge.x);
    const SymbolicOrientation d1 = orient3d_symbolic(a, face.x, b, face.y, c, face.z, p1, edge.y);
    if (d0.sign == d1.sign) return out;
    const SymbolicOrientation vab = orient3d_symbolic(p0, edge.x, p1, edge.y, a, face.x, b, face.y);
    const SymbolicOrientation vbc = orient3d_symbolic(p0, edge.x, p1, edge.y, b, face.y, c, face.z);
    if (vbc.sign != vab.sign) return out;
    const SymbolicOrientation vca = orient3d_symbolic(p0, edge.x, p1, edge.y, c, face.z, a, face.x);
    if (vca.sign != vab.sign) return out;
    out.hit = true;
    // Every exact volume has the common sign s or is 0; an estimate of the wrong sign is
    // rounding around 0.
    const double s = static_cast<double>(vab.sign);
    const double wa = std::max(s * vbc.value, 0.0);
    const double wb = std::max(s * vca.value, 0.0);
    const double wc = std::max(s * vab.value, 0.0);
    const double sum = wa + wb + wc;
    if (sum > 0.0) {
        // A weight that is exactly 0 stays 0 in all three floats, the third one included.
        out.bary.x = static_cast<float>(wa / sum);
        out.bary.y = wc == 0.0 ? 1.0f - out.bary.x : std::min(static_cast<float>(wb / sum), 1.0f - out.bary.x);
    } else {
        out.bary.x = out.bary.y = 1.0f / 3.0f;
    }
    out.bary.z = (1.0f - out.bary.x) - out.bary.y;
    const double gap = d0.value - d1.value;
    const double t = gap != 0.0 ? d0.value / gap : 0.5;
    out.t = static_cast<float>(std::clamp(t, 0.0, 1.0));
    return out;
}

}  // namespace qrl::distance
