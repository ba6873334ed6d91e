#pragma once
// Area of a triangle from its three corners, as the rest measures and the bending weights
// compute it: half the length of the cross product of the two edges leaving a.

#include "Solver/Core/float_n.h"

namespace qrl {

inline float triangle_area(const float3& a, const float3& b, const float3& c) {
    return 0.5f * glm::length(glm::cross(b - a, c - a));
}

}  // namespace qrl
