#pragma once
// Independent double-precision closest distances between a point and a triangle and
// between two segments, the oracles of the distance, CCD and barrier tests. Written from
// the geometry directly: the minimum over every feature (interior, edges, end points), with
// no shortcut on which region is examined.

#include "Solver/Core/float_n.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

namespace qrl::test {

using Vec3d = Eigen::Vector3d;

inline Vec3d to_vec3d(const float3& v) { return {v.x, v.y, v.z}; }

/// Distance from p to the segment (a, b); a point for a zero-length segment.
inline double oracle_point_segment_distance(const Vec3d& p, const Vec3d& a, const Vec3d& b) {
    const Vec3d r = b - a;
    const double len_sq = r.squaredNorm();
    double t = 0.0;
    if (len_sq > 0.0) t = std::clamp(r.dot(p - a) / len_sq, 0.0, 1.0);
    return (a + t * r - p).norm();
}

/// Distance from p to the triangle (a, b, c), degenerate triangles included.
inline double oracle_point_triangle_distance(const Vec3d& p, const Vec3d& a, const Vec3d& b, const Vec3d& c) {
    double best = std::min({oracle_point_segment_distance(p, a, b), oracle_point_segment_distance(p, b, c),
                            oracle_point_segment_distance(p, a, c)});
    const Vec3d n = (b - a).cross(c - a);
    const double n_sq = n.squaredNorm();
    if (n_sq > 0.0) {
        // Barycentric coordinates of the projection through signed sub-areas.
        const Vec3d q = p - n * (n.dot(p - a) / n_sq);
        const double wa = (c - b).cross(q - b).dot(n) / n_sq;
        const double wb = (a - c).cross(q - c).dot(n) / n_sq;
        const double wc = 1.0 - wa - wb;
        if (wa >= 0.0 && wb >= 0.0 && wc >= 0.0) best = std::min(best, (q - p).norm());
    }
    return best;
}

/// Distance between the segments (a0, a1) and (b0, b1), parallel and zero-length ones
/// included.
inline double oracle_segment_segment_distance(const Vec3d& a0, const Vec3d& a1, const Vec3d& b0, const Vec3d& b1) {
    double best = std::min({oracle_point_segment_distance(a0, b0, b1), oracle_point_segment_distance(a1, b0, b1),
                            oracle_point_segment_distance(b0, a0, a1), oracle_point_segment_distance(b1, a0, a1)});
    const Vec3d u = a1 - a0;
    const Vec3d v = b1 - b0;
    const Vec3d w = a0 - b0;
    const double a = u.dot(u), b = u.dot(v), c = v.dot(v), d = u.dot(w), e = v.dot(w);
    const double den = a * c - b * b;
    if (den > 1e-14 * a * c) {
        const double s = (b * e - c * d) / den;
        const double t = (a * e - b * d) / den;
        if (s >= 0.0 && s <= 1.0 && t >= 0.0 && t <= 1.0) best = std::min(best, (a0 + s * u - b0 - t * v).norm());
    }
    return best;
}

}  // namespace qrl::test
