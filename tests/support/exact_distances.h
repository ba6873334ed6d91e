/*
 * Both functions compute in double and return only the distance, never the closest points. The
 * triangle query checks the corner regions, then the edge regions, then the interior, and stops at
 * the first region that holds p. The segment query solves for the closest parameters and clamps
 * them to [0, 1].
 */
#pragma once
// Double-precision closest distances between a point and a triangle (by the Voronoi region
// of the closest feature) and between two segments (clamped closest parameters), as oracles
// for the broad phase's conservativeness.

#include <glm/glm.hpp>

#include <algorithm>

namespace qrl::test {

using dvec3 = glm::dvec3;

inline double point_triangle_distance(const dvec3& p, const dvec3& a, const dvec3& b, const dvec3& c) {
    const dvec3 ab = b - a, ac = c - a, ap = p - a;
    const double d1 = glm::dot(ab, ap), d2 = glm::dot(ac, ap);
    // Both edge projections from a are non-positive, so a is closest. For example, p = (0,0,1)
    // with a at the origin, b = (1,0,0) and c = (0,1,0) gives d1 = d2 = 0 and distance 1.
    if (d1 <= 0 && d2 <= 0) return glm::length(p - a);
    const dvec3 bp = p - b;
    const double d3 = glm::dot(ab, bp), d4 = glm::dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return glm::length(p - b);
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return glm::length(p - (a + ab * (d1 / (d1 - d3))));
    const dvec3 cp = p - c;
    const double d5 = glm::dot(ab, cp), d6 = glm::dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return glm::length(p - c);
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return glm::length(p - (a + ac * (d2 / (d2 - d6))));
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0)
        return glm::length(p - (b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)))));
    // Here p projects inside the triangle, and vb and vc scaled by denom are the weights of b and
    // c.
    const double denom = 1.0 / (va + vb + vc);
    return glm::length(p - (a + ab * (vb * denom) + ac * (vc * denom)));
}

inline double segment_segment_distance(const dvec3& p1, const dvec3& q1, const dvec3& p2, const dvec3& q2) {
    const dvec3 d1 = q1 - p1, d2 = q2 - p2, r = p1 - p2;
    const double a = glm::dot(d1, d1), e = glm::dot(d2, d2), f = glm::dot(d2, r);
    double s = 0, t = 0;
    // Both squared lengths are near zero, so both segments act as points and the distance is |p1 −
    // p2|.
    if (a <= 1e-300 && e <= 1e-300) return glm::length(r);
    if (a <= 1e-300) {
        t = std::clamp(f / e, 0.0, 1.0);
    } else {
        const double c = glm::dot(d1, r);
        if (e <= 1e-300) {
            s = std::clamp(-c / a, 0.0, 1.0);
        } else {
            const double b = glm::dot(d1, d2), denom = a * e - b * b;
            // Parallel segments give denom 0, so s = 0 picks an end and t follows from it.
            s = denom != 0 ? std::clamp((b * f - c * e) / denom, 0.0, 1.0) : 0.0;
            t = (b * s + f) / e;
            if (t < 0) {
                t = 0;
                s = std::clamp(-c / a, 0.0, 1.0);
            } else if (t > 1) {
                t = 1;
                s = std::clamp((b - c) / a, 0.0, 1.0);
            }
        }
    }
    return glm::length((p1 + d1 * s) - (p2 + d2 * t));
}

}  // namespace qrl::test
