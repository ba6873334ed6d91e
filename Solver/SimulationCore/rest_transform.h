#pragma once
// Rest transform of a scene object: M = T * Rx(a) * Ry(b) * Rz(c) * S, with Rx and Ry
// turning by the negative angle in the right-handed sense and Rz by the positive one.
// Every stage that places an object (scene description, Initializer, animation targets)
// uses this one matrix.

#include "Solver/Core/float_n.h"

namespace qrl::Initializer {

/// The 4x4 rest transform of translation t, Euler angles r = (a, b, c) in radians and
/// per-axis scale s, formed in single precision.
float4x4 make_rest_transform(const float3& t, const float3& r, const float3& s);

/// M * (p, 1), the world position of model point p.
inline float3 apply_rest_transform(const float4x4& m, const float3& p) {
    const float4 w = m * float4(p.x, p.y, p.z, 1.0f);
    return float3(w.x, w.y, w.z);
}

}  // namespace qrl::Initializer
