#pragma once
// Signed dihedral angle of a hinge: p0, p1 span the hinge edge, p2 is the wing vertex of
// the first triangle, p3 the wing of the second. One float formula, shared by the rest
// angles of the bending elements and by the bending energy on host and device.

#include "Solver/Core/float_n.h"

#include <algorithm>
#include <cmath>

namespace qrl {

/// The angle in [-pi, pi]; 0 for a flat hinge, for a wing on the hinge line and for a
/// completely folded hinge (zero triple product). The sign is that of
/// (N1 x N2) . (p0 - p1) with the triangle normals N1 = (p1 - p2) x (p0 - p2) and
/// N2 = (p0 - p3) x (p1 - p3).
inline float signed_dihedral_angle(const float3& p0, const float3& p1, const float3& p2, const float3& p3) {
    const float3 n1 = glm::cross(p1 - p2, p0 - p2);
    const float3 n2 = glm::cross(p0 - p3, p1 - p3);
    float c = glm::dot(n1, n2) / std::max(std::sqrt(glm::dot(n1, n1) * glm::dot(n2, n2)), 1e-12f);
    c = std::min(c, 1.0f);
    c = std::max(c, -1.0f);
    const float sigma = dsl_sign(glm::dot(glm::cross(n1, n2), p0 - p1));
    return sigma * std::acos(c);
}

}  // namespace qrl
