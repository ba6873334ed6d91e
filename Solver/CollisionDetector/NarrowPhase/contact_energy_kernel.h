#pragma once
// The contact energy of one pair at trial positions, for the energy line search: the
// barrier energy of a pair that acts as a barrier (k1 != 0) and the lagged friction energy of
// a pair that carries friction (fw != 0), from the pair geometry stored at detection (weights,
// normal, area weight) and the positions given. Kernels and host twins call this function.
//
// Barrier: d = |r(x)| with the stored weights; with the thickness ξ and d̂ of the pair's two
// representative vertices (the same ones the barrier pairs use), the energy is
// κ·A·potential(d − ξ) while d < ξ + d̂ (strictly), with the potential of the scene's
// contact_energy_type (see barrier_pair_kernel.h; the log barrier is continued below a tiny
// gap, so a trial state at or inside the thickness gets a large, finite energy). Its
// derivative along the normal is the pair's k1, its second derivative k2.
// Friction: friction_energy_term(fw, n, d(x) − d(x_step_start), 1e-4).
// A pair of a type without vertex weights contributes nothing.
//
// PRP response pairs (the last narrow_phase_count[2] pairs of the list) are not barriers:
// their k1 and k2 are the first and second derivative of a quadratic along their normal n
// about the positions x_ref at which they were built (the Newton iteration's start),
//   u = n·(r(x) − r(x_ref)),   E = k1·u + ½·k2·u²,
// so the line search sees the energy whose gradient (k1·n per unit weight) and Hessian
// (k2·n nᵀ) the Newton system assembled for them; it is lowest at u = −k1/k2.

#include "Solver/CollisionDetector/NarrowPhase/barrier_pair_kernel.h"
#include "Solver/SimulationCore/friction_kernel.h"
#include "Solver/SimulationCore/collision_pair.h"

namespace qrl {

/// (barrier energy, friction energy) of one pair at positions x.
template <typename Positions, typename Floats>
float2 contact_pair_energy(const CollisionPair::CollisionPairTemplate& pair, const Positions& x,
                           const Positions& x_step_start, const Floats& d_hat, const Floats& thickness, float kappa,
                           uint type) {
    float2 e(0.0f);
    if (!contact_pair_type_supported(pair)) return e;
    const float3 r = pair_difference(pair, x);
    if (pair.stiffness_bary.x != 0.0f) {
        const uint2 sides = pair_representative_vertices(pair);
        const float pair_d_hat = 0.5f * (d_hat[sides.x] + d_hat[sides.y]);
        const float pair_thickness = thickness[sides.x] + thickness[sides.y];
        const float d2 = glm::dot(r, r);
        if (contact_pair_is_active(d2, pair_thickness, pair_d_hat, type)) {
            const float area_kappa = pair.normal_area.w * kappa;
            e.x = area_kappa * contact_pair_potential(std::sqrt(d2) - pair_thickness, pair_d_hat, type);
        }
    }
    const float fw = pair.friction.w;
    if (fw != 0.0f) {
        const float3 dx = r - pair_difference(pair, x_step_start);
        e.y = friction_energy_term(fw, float3(pair.normal_area), dx, friction_mollifier_eps);
    }
    return e;
}

/// Energy of one PRP response pair at positions x about the positions x_ref (header comment).
template <typename Positions>
float response_pair_energy(const CollisionPair::CollisionPairTemplate& pair, const Positions& x,
                           const Positions& x_ref) {
    if (!contact_pair_type_supported(pair)) return 0.0f;
    const float u = glm::dot(float3(pair.normal_area), pair_difference(pair, x) - pair_difference(pair, x_ref));
    return pair.stiffness_bary.x * u + 0.5f * pair.stiffness_bary.y * u * u;
}

}  // namespace qrl
