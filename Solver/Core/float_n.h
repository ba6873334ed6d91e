#pragma once
// The fixed-size vector and matrix types shared by host code and kernels, taken from the
// compute layer so that host vectors and device buffers hold the same bytes, and the small
// helpers on them that kernels and their host twins share.

#include "Compute/types.h"

#include <algorithm>
#include <cmath>

using namespace compute::types;  // NOLINT: the kernel-language types are the project's vocabulary

namespace qrl {

/// The all-ones 32-bit id: no element, no body, not registered. Every count of elements
/// stays below it, so it never names a real element.
inline constexpr uint absent_index = 0xFFFFFFFFu;

/// The 3x3 outer product a bᵀ: column k is a * b[k], so entry (row r, column k) is a[r] * b[k].
inline float3x3 outer_product(const float3& a, const float3& b) {
    return float3x3(a * b[0], a * b[1], a * b[2]);
}

/// 1 for x > 0, -1 for x < 0, and 0 otherwise (for 0, -0 and NaN alike).
inline float dsl_sign(float x) {
    const float v = x;
    return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f);
}

/// A 3x3 local set to the identity matrix.
inline float3x3 identity_float3x3() {
    return float3x3(1.0f);
}

/// Whether any component is NaN.
inline bool any_is_nan(const float3& v) {
    return std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.z);
}

/// Largest absolute component of a vector: the coordinate magnitude that sets the size of
/// float rounding near it.
inline float max_abs_component(const float3& v) {
    return std::max(std::abs(v.x), std::max(std::abs(v.y), std::abs(v.z)));
}

/// Whether every component is finite (neither NaN nor infinite).
inline bool all_finite(const float3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}
inline bool all_finite(const float3x3& m) {
    return all_finite(m[0]) && all_finite(m[1]) && all_finite(m[2]);
}

}  // namespace qrl
