#pragma once
// Signed dihedral angle of a hinge: p0, p1 span the hinge edge, p2 is the wing vertex of
// the first triangle, p3 the wing of the second. One float formula, shared by the rest
// angles of the bending elements and by the bending energy on host and device.

#include "Solver/Core/float_n.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qrl {

/// The angle in [-pi, pi]; 0 for a flat hinge, for a wing on the hinge line and for a
/// completely folded hinge (zero triple product). The sign is that of
/// (N1 x N2) . (p0 - p1) with the triangle normals N1 = (p1 - p2) x (p0 - p2) and
/// N2 = (p0 - p3) x (p1 - p3).
inline float signed_dihedral_angle(const float3& p0, const float3& p1, const float3& p2, const float3& p3) {
    const float3 n1 = glm::cross(p1 - p2, p0 - p2);
    const float3 n2 = glm::cross(p0 - p3, p1 - p3);
    // |N1|·|N2| scales with the fourth power of the mesh size, so its floor does too
    // (1e-12 for a unit hinge); an absolute floor would take over below millimetre edges
    // and turn small bends into angles near ±pi/2. The lengths are multiplied after their
    // square roots, so the product does not underflow for small meshes either.
    const float e2 = glm::dot(p0 - p1, p0 - p1);
    const float floor = std::max(1e-12f * e2 * e2, std::numeric_limits<float>::min());
    float c = glm::dot(n1, n2) / std::max(std::sqrt(glm::dot(n1, n1)) * std::sqrt(glm::dot(n2, n2)), floor);
    c = std::min(c, 1.0f);
    c = std::max(c, -1.0f);
    const float sigma = dsl_sign(glm::dot(glm::cross(n1, n2), p0 - p1));
    return sigma * std::acos(c);
}

}  // namespace qrl
