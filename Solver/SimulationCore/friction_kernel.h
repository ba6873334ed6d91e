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

#include "Solver/Core/float_lanes.h"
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

/// Gradient and Hessian with respect to dx of friction_energy_term plus a potential along
/// the normal whose first and second derivatives in n·dx are k1 and k2 (0 for friction
/// alone), on plain numbers: T is float for one contact or FloatLanes for four side by side
/// (each lane gives the bits of the float form). The Hessian is stored by column,
/// hessian[c][r], and is symmetric bit for bit.
template <typename T>
struct FrictionTerms {
    T gradient[3];
    T hessian[3][3];
};

template <typename T>
FrictionTerms<T> friction_terms(T p, const T (&n)[3], const T (&dx)[3], float eps, T k1 = T(0.0f),
                                T k2 = T(0.0f)) {
    // u = P·dx = dx − (n·dx)·n, s = |u|², y = |u|.
    const T n_dx = n[0] * dx[0] + n[1] * dx[1] + n[2] * dx[2];
    T u[3];
#pragma GCC unroll 3
    for (int r = 0; r < 3; ++r) u[r] = dx[r] - n_dx * n[r];
    const T s = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
    const T y = lane_sqrt(s);
    const auto below_eps = y < T(eps);
    const T y_over_eps_sq = y * T(1.0f / (eps * eps));
    // q = f1(y) / y, and f = f1′(y) − q: −y/ε² below ε, −1/y from ε on.
    const T q = choose(
        below_eps, [&] { return T(2.0f / eps) - y_over_eps_sq; }, [&] { return T(1.0f) / y; });
    const T f = choose(
        below_eps, [&] { return T(0.0f) - y_over_eps_sq; }, [&] { return T(0.0f) - q; });
    const T pq = p * q;
    // g = k1·n + p·q·u and H = k2·n nᵀ + p·q·P + p·f·û ûᵀ = p·q·I + (k2 − p·q)·n nᵀ + (p·f/s)·u uᵀ;
    // without sliding the u terms are 0.
    const auto sliding = !(s < T(friction_min_sliding_squared));
    const T u_coef = choose(
        sliding, [&] { return pq; }, [&] { return T(0.0f); });
    const T uu_coef = choose(
        sliding, [&] { return p * f / s; }, [&] { return T(0.0f); });
    const T nn_coef = k2 - pq;
    FrictionTerms<T> t;
#pragma GCC unroll 3
    for (int r = 0; r < 3; ++r) t.gradient[r] = k1 * n[r] + u_coef * u[r];
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) {
#pragma GCC unroll 3
        for (int r = c; r < 3; ++r) {
            const T h = nn_coef * (n[r] * n[c]) + uu_coef * (u[r] * u[c]);
            t.hessian[c][r] = r == c ? h + pq : h;
            t.hessian[r][c] = t.hessian[c][r];
        }
    }
    return t;
}

/// One contact's terms as a vector and a matrix.
inline FrictionGradientHessian as_vectors(const FrictionTerms<float>& t) {
    FrictionGradientHessian r;
    r.gradient = float3(t.gradient[0], t.gradient[1], t.gradient[2]);
    for (int c = 0; c < 3; ++c) r.hessian[c] = float3(t.hessian[c][0], t.hessian[c][1], t.hessian[c][2]);
    return r;
}

/// friction_terms on one contact without a normal potential, as vectors.
inline FrictionGradientHessian friction_gradient_hessian(float p, const float3& n, const float3& dx, float eps) {
    return as_vectors(friction_terms<float>(p, {n.x, n.y, n.z}, {dx.x, dx.y, dx.z}, eps));
}

/// Host entry point of the same computation, for host loops over contacts.
FrictionGradientHessian host_friction_gradient_hessian(const float& p, const float3& n, const float3& dx,
                                                       const float& eps);

}  // namespace qrl
