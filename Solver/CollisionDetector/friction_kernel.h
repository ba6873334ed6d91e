#pragma once
// Lagged friction of one contact, shared by the narrow phase and the ground energy, in
// kernels and on the host.
//
// With P = I − n·nᵀ the tangent projector of the unit normal n, the tangential displacement
// is u = P·dx, y = |u|. The friction energy is p · f0(y) with the mollifier of width ε
//     f0(y) = y²/ε − y³/(3ε²)  for y < ε,   y − ε/3  for y >= ε,
// (f0(0) = 0; both branches meet at y = ε with value 2ε/3 and slope 1), and p the friction
// scale (friction coefficient times the lagged normal force, p >= 0). Its gradient with
// respect to dx is p·q·u with q = f1(y)/y, and its Hessian p·(q·P + (f1′(y) − q)·û·ûᵀ),
// û = u / y; along û the eigenvalue is p·f1′ >= 0, elsewhere in the tangent plane p·q > 0,
// so no eigenvalue projection is needed. Below a squared tangential length of 1e-12 the
// gradient and energy are 0 and the Hessian p·q·P.

#include "Solver/Core/float_n.h"

#include <cmath>

namespace qrl {

/// The mollifier width every caller passes.
inline constexpr float friction_mollifier_eps = 1e-4f;
/// Squared tangential lengths below this count as no sliding.
inline constexpr float friction_min_sliding_squared = 1e-12f;

/// Gradient g (3-vector) and Hessian H (3x3) of the friction energy, both already scaled by p.
struct FrictionGradientHessian {
    float3 gradient;
    float3x3 hessian;
};

/// f0(y): y²/ε − y³/(3ε²) for y < ε, y − ε/3 otherwise.
inline float friction_mollifier(float y, float eps) {
    if (y < eps) return y * y / eps - y * y * y / (3.0f * eps * eps);
    return y - eps / 3.0f;
}

/// The friction energy p · f0(|P·dx|); 0 when the squared tangential length is below 1e-12.
inline float friction_energy_term(float p, const float3& n, const float3& dx, float eps) {
    const float3x3 proj = identity_float3x3() - outer_product(n, n);
    const float3 u = proj * dx;
    const float s = glm::dot(u, u);
    if (s < friction_min_sliding_squared) return 0.0f;
    return p * friction_mollifier(std::sqrt(s), eps);
}

/// Gradient and Hessian of friction_energy_term with respect to dx, both multiplied by p.
inline FrictionGradientHessian friction_gradient_hessian(float p, const float3& n, const float3& dx, float eps) {
    const float3x3 proj = identity_float3x3() - outer_product(n, n);
    const float3 u = proj * dx;
    const float s = glm::dot(u, u);
    const float y = std::sqrt(s);
    const float eps_sq = eps * eps;
    // q = f1(y) / y.
    const float q = y < eps ? 2.0f / eps - y / eps_sq : 1.0f / y;
    float3 g(0.0f);
    float3x3 h = q * proj;
    if (!(s < friction_min_sliding_squared)) {
        const float3 u_hat = u / y;
        const float f1_prime = y < eps ? 2.0f / eps - 2.0f * y / eps_sq : 0.0f;
        const float f = f1_prime - q;
        g = q * u;
        h = q * proj + f * outer_product(u_hat, u_hat);
    }
    return {p * g, p * h};
}

/// Host entry point of the same computation, for host loops over contacts.
FrictionGradientHessian host_friction_gradient_hessian(const float& p, const float3& n, const float3& dx,
                                                       const float& eps);

}  // namespace qrl
