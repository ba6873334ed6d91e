#pragma once
// The contact potential of a gap d against an activation distance d_hat, shared by the
// ground energy and the narrow phase, on the host and in kernels. Two forms, chosen by the
// scene parameter contact_energy_type: 0 the quadratic penalty, any other value the
// logarithmic barrier
//     b(d) = −(d − d_hat)² · ln(d / d_hat).
// Both vanish at d = d_hat together with their first derivative. A contact acts only while
// d < d_hat (strictly); callers test that themselves, and multiply the results by their
// stiffness weight κw: energy κw·b, force coefficient k1 = κw·b′, curvature k2 = κw·b″.
// The barrier is defined for 0 < d < d_hat only; d <= 0 gives non-finite values.

#include <cmath>

namespace qrl {

/// contact_energy_type 0 selects the quadratic penalty, every other value the barrier.
inline bool contact_uses_barrier(int contact_energy_type) {
    return contact_energy_type != 0;
}

/// b(d) = −(d − d_hat)² · ln(d / d_hat).
inline float barrier_energy(float d, float d_hat) {
    const float diff = d - d_hat;
    return -(diff * diff) * std::log(d / d_hat);
}

/// b′(d) = (d_hat − d) · (2·ln(d / d_hat) − d_hat / d + 1).
inline float barrier_first_derivative(float d, float d_hat) {
    return (d_hat - d) * (2.0f * std::log(d / d_hat) - d_hat / d + 1.0f);
}

/// b″(d) = (d_hat / d)² + 2·d_hat / d − 2·ln(d / d_hat) − 3, evaluated as
/// (r + 2)·r − 2·ln(d / d_hat) − 3 with r = d_hat / d.
inline float barrier_second_derivative(float d, float d_hat) {
    const float r = d_hat / d;
    return (r + 2.0f) * r - 2.0f * std::log(d / d_hat) - 3.0f;
}

/// ½ · (d − d_hat)².
inline float penalty_energy(float d, float d_hat) {
    const float diff = d - d_hat;
    return 0.5f * (diff * diff);
}

/// d − d_hat.
inline float penalty_first_derivative(float d, float d_hat) {
    return d - d_hat;
}

/// 1.
inline float penalty_second_derivative(float /*d*/, float /*d_hat*/) {
    return 1.0f;
}

}  // namespace qrl
