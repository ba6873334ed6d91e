#pragma once
// Closest points between a point and a triangle and between two segments, as weights on
// the primitives' corners, in single precision. Kernels (continuous collision detection,
// barrier pairs) and their host twins call these same functions.
//
// The functions return weights, not distances: a point–triangle query gives (w0, w1, w2)
// with closest point q = w0·t0 + w1·t1 + w2·t2; an edge–edge query gives (a0, a1, b0, b1)
// with closest points qa = a0·A0 + a1·A1 and qb = b0·B0 + b1·B1. The weights of one
// primitive sum to 1. Callers form the difference vector (and its length) from them.
//
// Both queries return the true closest points, whatever the region (interior, edge, end
// point) and however degenerate the geometry: outside the triangle's interior every edge
// is examined, a collapsed triangle is treated as its edges, a zero-length edge as its
// point, and nearly parallel segments compare the interior solution with the end-point
// candidates. A distance computed from these weights therefore never overestimates the
// true distance by more than float rounding, which the contact and CCD stages rely on.

#include "Solver/Core/float_n.h"

#include <cfloat>
#include <cmath>

namespace qrl::distance {

/// Below this squared sine of the angle between two segments the line–line solution is
/// ill-conditioned and the end-point candidates are examined as well.
inline constexpr float near_parallel_sin_squared = 1e-4f;
/// Regulariser of the squared-sine denominator |u|²·|v|².
inline constexpr float sin_squared_regulariser = 1e-8f;

/// Solves the symmetric 2x2 system [[m00, m01], [m01, m11]]·x = r (m[c][r] is column c,
/// row r). Fails, leaving x unchanged, only when the determinant is exactly 0.
inline bool Solve2x2(const float2x2& m, const float2& r, float2& x) {
    const float m00 = m[0][0];
    const float m01 = m[1][0];
    const float m11 = m[1][1];
    const float det = m00 * m11 - m01 * m01;
    if (det == 0.0f) return false;
    x = float2((m11 / det) * r.x + (-m01 / det) * r.y, (-m01 / det) * r.x + (m00 / det) * r.y);
    return true;
}

/// Barycentric weights (1 − u − v, u, v) of the projection of p on the plane of the
/// triangle; false (weights untouched) when the triangle spans no plane.
inline bool point_plane_barycentric_solve(const float3& p, const float3& t0, const float3& t1, const float3& t2,
                                          float3& weights) {
    const float3 e1 = t1 - t0;
    const float3 e2 = t2 - t0;
    const float3 q = p - t0;
    const float g01 = glm::dot(e1, e2);
    const float2x2 gram(glm::dot(e1, e1), g01, g01, glm::dot(e2, e2));
    float2 uv(0.0f);
    if (!Solve2x2(gram, float2(glm::dot(e1, q), glm::dot(e2, q)), uv)) return false;
    weights = float3((1.0f - uv.x) - uv.y, uv.x, uv.y);
    return true;
}

/// Barycentric weights of the projection of p on the triangle's plane; the centroid
/// (1/3, 1/3, 1/3) when the triangle spans no plane.
inline float3 PointPlaneBarycentric(const float3& p, const float3& t0, const float3& t1, const float3& t2) {
    float3 w(1.0f / 3.0f);
    point_plane_barycentric_solve(p, t0, t1, t2, w);
    return w;
}

/// Weights (1 − t, t) of the projection of p on the line through e0, e1, t unclamped; the
/// midpoint (0.5, 0.5) for a zero-length edge (any point of it is then the closest one).
inline float2 PointEdgeWeights(const float3& p, const float3& e0, const float3& e1) {
    const float3 r = e1 - e0;
    const float len_sq = glm::dot(r, r);
    float2 w(0.5f);
    if (len_sq > 0.0f) {
        const float t = glm::dot(r, p - e0) / len_sq;
        w = float2(1.0f - t, t);
    }
    return w;
}

/// Weights of the closest point of the segment (e0, e1) to p: PointEdgeWeights clamped to
/// the segment, so beyond an end the point is that end, (1, 0) or (0, 1).
inline float2 PointSegmentWeights(const float3& p, const float3& e0, const float3& e1) {
    return glm::clamp(PointEdgeWeights(p, e0, e1), float2(0.0f), float2(1.0f));
}

/// Weights (1 − s, s, 1 − q, q) of the closest points of the two infinite lines through
/// (a0, a1) and (b0, b1); all 0.5 when the lines are parallel (singular system).
inline float4 LineLineWeights(const float3& a0, const float3& a1, const float3& b0, const float3& b1) {
    const float3 u = a1 - a0;
    const float3 v = b1 - b0;
    const float3 w = b0 - a0;
    const float uv = -glm::dot(u, v);
    const float2x2 gram(glm::dot(u, u), uv, uv, glm::dot(v, v));
    float2 sq(0.0f);
    float4 result(0.5f);
    if (Solve2x2(gram, float2(glm::dot(u, w), -glm::dot(v, w)), sq))
        result = float4(1.0f - sq.x, sq.x, 1.0f - sq.y, sq.y);
    return result;
}

/// Squared distance between the points the edge–edge weights c pick on (a0, a1) and (b0, b1).
inline float edge_edge_weights_distance_squared(const float4& c, const float3& a0, const float3& a1, const float3& b0,
                                                const float3& b1) {
    const float3 r = (c.x * a0 + c.y * a1) - (c.z * b0 + c.w * b1);
    return glm::dot(r, r);
}

/// The closest pair among the four end-point candidates: a0 against segment b, a1 against
/// segment b, b0 against segment a, b1 against segment a, in that order; ties keep the
/// earlier candidate and candidate 0 wins when every distance is NaN. (Argument order:
/// first end of a, both ends of b, second end of a.)
inline float4 EdgeEdgeBoundaryWeights(const float3& a0, const float3& b0, const float3& b1, const float3& a1) {
    const float2 wa0 = PointSegmentWeights(a0, b0, b1);
    const float2 wa1 = PointSegmentWeights(a1, b0, b1);
    const float2 wb0 = PointSegmentWeights(b0, a0, a1);
    const float2 wb1 = PointSegmentWeights(b1, a0, a1);
    const float4 candidates[4] = {float4(1.0f, 0.0f, wa0.x, wa0.y), float4(0.0f, 1.0f, wa1.x, wa1.y),
                                  float4(wb0.x, wb0.y, 1.0f, 0.0f), float4(wb1.x, wb1.y, 0.0f, 1.0f)};
    float best = FLT_MAX;
    uint index = 0;
    for (uint i = 0; i < 4; ++i) {
        const float d2 = edge_edge_weights_distance_squared(candidates[i], a0, a1, b0, b1);
        if (d2 < best) {
            best = d2;
            index = i;
        }
    }
    return candidates[index];
}

/// The closest points of two segments: their weights, the common normal u × v of the
/// segments' directions, and whether the closest points lie strictly inside both segments
/// of clearly non-parallel lines (the distance is then the one along the normal).
struct EdgeEdgeClosest {
    float4 weights;
    float3 normal;
    bool interior_crossing;
};

/// See EdgeEdgeClosestWeights.
inline EdgeEdgeClosest edge_edge_closest(const float3& a0, const float3& a1, const float3& b0, const float3& b1) {
    const float3 u = a1 - a0;
    const float3 v = b1 - b0;
    const float3 n = glm::cross(u, v);
    const float sin_sq = glm::dot(n, n) / (glm::dot(u, u) * glm::dot(v, v) + sin_squared_regulariser);
    const float4 c = LineLineWeights(a0, a1, b0, b1);
    const bool on_segments = glm::all(glm::greaterThanEqual(c, float4(0.0f))) &&
                             glm::all(glm::lessThanEqual(c, float4(1.0f)));
    if (on_segments && !(sin_sq < near_parallel_sin_squared))
        return {c, n, glm::all(glm::greaterThan(c, float4(0.0f)))};  // not near parallel: n != 0
    const float4 boundary = EdgeEdgeBoundaryWeights(a0, b0, b1, a1);
    if (on_segments && edge_edge_weights_distance_squared(c, a0, a1, b0, b1) <
                           edge_edge_weights_distance_squared(boundary, a0, a1, b0, b1))
        return {c, n, false};
    return {boundary, n, false};
}

/// Closest-point weights (a0, a1, b0, b1) of the segments (a0, a1) and (b0, b1).
/// The line–line solution is taken when it lies on both segments and the segments are
/// clearly not parallel; otherwise the closest of the end-point candidates, or the
/// line–line solution when it lies on both segments and is closer (a shallow crossing,
/// where the end points are all far from the crossing point).
inline float4 EdgeEdgeClosestWeights(const float3& a0, const float3& a1, const float3& b0, const float3& b1) {
    return edge_edge_closest(a0, a1, b0, b1).weights;
}

/// Closest-point weights (w0, w1, w2) on the triangle (t0, t1, t2) for the point p.
/// The plane projection when it falls inside the triangle (every weight in [0, 1]);
/// otherwise, or when the triangle is collapsed to a segment or a point, the closest of
/// the closest points of the three edges (examined in the order (t1, t2), (t0, t2),
/// (t0, t1); ties keep the earlier edge).
inline float3 PointTriangleClosestWeights(const float3& p, const float3& t0, const float3& t1, const float3& t2) {
    float3 c(0.0f);
    if (point_plane_barycentric_solve(p, t0, t1, t2, c) &&
        glm::all(glm::greaterThanEqual(c, float3(0.0f))) && glm::all(glm::lessThanEqual(c, float3(1.0f))))
        return c;
    const float2 w12 = PointSegmentWeights(p, t1, t2);
    const float2 w02 = PointSegmentWeights(p, t0, t2);
    const float2 w01 = PointSegmentWeights(p, t0, t1);
    const float3 candidates[3] = {float3(0.0f, w12.x, w12.y), float3(w02.x, 0.0f, w02.y),
                                  float3(w01.x, w01.y, 0.0f)};
    float best = FLT_MAX;
    uint index = 0;
    for (uint i = 0; i < 3; ++i) {
        const float3 r = candidates[i].x * (t0 - p) + candidates[i].y * (t1 - p) + candidates[i].z * (t2 - p);
        const float d2 = glm::dot(r, r);
        if (d2 < best) {
            best = d2;
            index = i;
        }
    }
    return candidates[index];
}

/// Squared distance from p to the line through e0 and e1, |(e1 − e0) × (p − e0)|² / |e1 − e0|²
/// (|p − e0|² for a zero-length edge). Unlike the distance to a foot point formed from
/// weights, it keeps full precision when p is close to a long edge.
inline float point_line_distance_squared(const float3& p, const float3& e0, const float3& e1) {
    const float3 r = e1 - e0;
    const float3 q = p - e0;
    const float len_sq = glm::dot(r, r);
    if (!(len_sq > 0.0f)) return glm::dot(q, q);
    const float3 c = glm::cross(r, q);
    return glm::dot(c, c) / len_sq;
}

/// Squared distance from p to the plane through t0 with normal n (n != 0).
inline float point_plane_distance_squared(const float3& p, const float3& t0, const float3& n) {
    const float s = glm::dot(n / std::sqrt(glm::dot(n, n)), p - t0);
    return s * s;
}

/// Squared distance between p and the point of the triangle with weights w. The distance
/// is formed from the closest feature the weights name (the plane for interior weights, an
/// edge's line when one weight is 0, a corner otherwise), not by subtracting the closest
/// point: near a large triangle the subtraction would leave rounding noise of the
/// triangle's size in a distance that may be far smaller, and continuous collision
/// detection must see a touching pair at distance 0.
inline float point_triangle_weights_distance_squared(const float3& w, const float3& p, const float3& t0,
                                                     const float3& t1, const float3& t2) {
    const bool p0 = w.x > 0.0f, p1 = w.y > 0.0f, p2 = w.z > 0.0f;
    if (p0 && p1 && p2) {
        const float3 n = glm::cross(t1 - t0, t2 - t0);
        if (glm::dot(n, n) > 0.0f) return point_plane_distance_squared(p, t0, n);
    } else if (!p0 && p1 && p2) {
        return point_line_distance_squared(p, t1, t2);
    } else if (p0 && !p1 && p2) {
        return point_line_distance_squared(p, t0, t2);
    } else if (p0 && p1 && !p2) {
        return point_line_distance_squared(p, t0, t1);
    }
    const float3 r = w.x * (t0 - p) + w.y * (t1 - p) + w.z * (t2 - p);
    return glm::dot(r, r);
}

/// Squared distance between the points of the segments with weights c, formed like
/// point_triangle_weights_distance_squared: along the common normal when both points are
/// inside their segments and the segments are clearly not parallel, from an end point to the other segment's line when one is.
inline float edge_edge_weights_distance_squared_precise(const float4& c, const float3& a0, const float3& a1,
                                                        const float3& b0, const float3& b1) {
    const bool a_inside = c.x > 0.0f && c.y > 0.0f;
    const bool b_inside = c.z > 0.0f && c.w > 0.0f;
    if (a_inside && b_inside) {
        // The common normal gives the distance only for clearly non-parallel lines: for
        // (nearly) parallel coplanar edges it is 0 whatever their separation in the plane.
        const float3 u = a1 - a0;
        const float3 v = b1 - b0;
        const float3 n = glm::cross(u, v);
        const float nn = glm::dot(n, n);
        if (nn > 0.0f && !(nn / (glm::dot(u, u) * glm::dot(v, v) + sin_squared_regulariser) < near_parallel_sin_squared))
            return point_plane_distance_squared(b0, a0, n);
    } else if (a_inside) {
        return point_line_distance_squared(c.z * b0 + c.w * b1, a0, a1);
    } else if (b_inside) {
        return point_line_distance_squared(c.x * a0 + c.y * a1, b0, b1);
    }
    return edge_edge_weights_distance_squared(c, a0, a1, b0, b1);
}

/// The squared point–triangle distance, from the closest-point weights.
inline float PointTriangleDistanceSquared(const float3& p, const float3& t0, const float3& t1, const float3& t2) {
    return point_triangle_weights_distance_squared(PointTriangleClosestWeights(p, t0, t1, t2), p, t0, t1, t2);
}

/// The squared segment–segment distance, from the closest-point weights.
inline float EdgeEdgeDistanceSquared(const float3& a0, const float3& a1, const float3& b0, const float3& b1) {
    const EdgeEdgeClosest c = edge_edge_closest(a0, a1, b0, b1);
    // The case edge_edge_weights_distance_squared_precise measures along the common normal,
    // with the normal already at hand.
    if (c.interior_crossing) return point_plane_distance_squared(b0, a0, c.normal);
    return edge_edge_weights_distance_squared_precise(c.weights, a0, a1, b0, b1);
}

}  // namespace qrl::distance
