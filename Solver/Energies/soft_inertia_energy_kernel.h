#pragma once
// Inertia of the soft vertices. Soft vertex i with mass m, position q, inertial target q̃
// (the prediction, which carries gravity and the velocity) and pin weight w (its pinning
// stiffness when pinned, else 1) contributes
//     E = w·m·|q − q̃|² / (2h²),   gradient w·m·(q − q̃) / h²,   Hessian w·m / h² · I,
// each part switched by the quasi-static settings (inertia_switches.h). Pinned vertices
// are held by this same term. Energy slot 0.

#include "Solver/Core/float_n.h"
#include "Solver/Energies/inertia_switches.h"

namespace qrl {

struct SoftInertiaGradientHessian {
    float3 gradient;
    float3x3 hessian;
};

/// Gradient and Hessian block of one soft vertex at DOF position q.
inline SoftInertiaGradientHessian soft_inertia_gradient_hessian(const float3& q, const float3& q_tilde, float mass,
                                                                float pin_stiffness, float h,
                                                                const InertiaSwitches& on) {
    const float k = mass * (1.0f / (h * h));
    const float3 g = on.gradient ? k * (q - q_tilde) : float3(0.0f);
    const float3x3 hess = on.hessian ? float3x3(k) : float3x3(0.0f);
    return {pin_stiffness * g, pin_stiffness * hess};
}

/// Energy of one soft vertex at position x (callers test the energy switch).
inline float soft_inertia_energy(const float3& x, const float3& q_tilde, float mass, float pin_stiffness, float h) {
    const float3 d = x - q_tilde;
    const float e = (1.0f / (h * h)) * glm::dot(d, d) * mass / 2.0f;
    return pin_stiffness * e;
}

}  // namespace qrl
