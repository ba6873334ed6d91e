#pragma once
// Signed dihedral angle of a hinge: p0, p1 span the hinge edge, p2 is the wing vertex of
// the first triangle, p3 the wing of the second. One float formula, shared by the rest
// angles of the bending elements and by the bending energy on host and device.

#include "Solver/Core/float_n.h"
#include "Solver/Core/padded_block.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qrl {

/// The angle in [-pi, pi]; 0 for a flat hinge, for a wing on the hinge line and for a
/// completely folded hinge (zero triple product). With the triangle normals
/// N1 = (p1 - p2) x (p0 - p2) and N2 = (p0 - p3) x (p1 - p3) it is
/// sigma * atan2(|N1 x N2|, N1 . N2), sigma the sign of (N1 x N2) . (p0 - p1). The arc
/// tangent keeps full float precision near 0 and near pi, where the arc cosine of the
/// normalised dot product loses most of it (an error of about 4e-4 rad at 1e-4 rad).
///
/// The points are padded vectors (fourth lanes zero), so the vector arithmetic runs on
/// whole 4-lane registers; every lane is formed as in the float3 form below.
inline float padded_signed_dihedral_angle(const float4& p0, const float4& p1, const float4& p2, const float4& p3) {
    const float4 n1 = padded_cross(p1 - p2, p0 - p2);
    const float4 n2 = padded_cross(p0 - p3, p1 - p3);
    const float4 n1xn2 = padded_cross(n1, n2);
    const float4 e = p0 - p1;
    const float sigma = dsl_sign(padded_dot(n1xn2, e));
    const float cos_part = padded_dot(n1, n2);
    // |N1|·|N2| scales with the fourth power of the mesh size, so its floor does too
    // (1e-12 for a unit hinge); an absolute floor would take over below millimetre edges
    // and turn small bends into angles near ±pi/2. The lengths are multiplied after their
    // square roots, so the product does not underflow for small meshes either. Normals
    // whose product lies below the floor give no reliable direction: their cosine is taken
    // against the floor instead, which moves the angle towards ±pi/2 as it degenerates.
    const float e2 = padded_dot(e, e);
    const float floor = std::max(1e-12f * e2 * e2, std::numeric_limits<float>::min());
    const float product = std::sqrt(padded_dot(n1, n1)) * std::sqrt(padded_dot(n2, n2));
    if (product >= floor) return sigma * std::atan2(std::sqrt(padded_dot(n1xn2, n1xn2)), cos_part);
    const float c = std::clamp(cos_part / floor, -1.0f, 1.0f);
    return sigma * std::atan2(std::sqrt(1.0f - c * c), c);
}

/// The signed dihedral angle of the hinge (p0, p1, p2, p3); see padded_signed_dihedral_angle.
inline float signed_dihedral_angle(const float3& p0, const float3& p1, const float3& p2, const float3& p3) {
    return padded_signed_dihedral_angle(padded(p0), padded(p1), padded(p2), padded(p3));
}

}  // namespace qrl
