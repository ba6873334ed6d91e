#pragma once
// The lagged friction data of one contact pair, written into the pair's friction lane by
// the friction pass, in kernels and host twins.
//
// Friction is lagged over a time step: its scale and frame come from the pairs found at the
// first Newton iteration. At iteration 0 a pair's friction lane becomes (0, 0, 0, fw) with
// fw = −μ·k1 (μ the mean friction coefficient of the pair's two sides, k1 < 0 inside an
// active barrier, so fw >= 0), and the pair keeps acting as a barrier. At later iterations
// of the step the same pairs carry friction only: k1 and k2 are set to 0 (the barrier of the
// iteration comes from the pairs found anew) and dx becomes the pair's relative displacement
// since the start of the step, d(x) − d(x_step_start), d the weighted sum of the pair's
// vertex positions. Indices, normal, area weight and the weight coefficients never change.

#include "Solver/CollisionDetector/NarrowPhase/barrier_pair_kernel.h"
#include "Solver/SimulationCore/collision_pair.h"

namespace qrl {

/// Refreshes the friction lane of one pair of the iteration-0 head. x are the current
/// positions, x_step_start those at the start of the step, mu the per-vertex friction
/// coefficients.
template <typename Positions, typename Floats>
void update_contact_friction_data(CollisionPair::CollisionPairTemplate& pair, const Positions& x,
                                  const Positions& x_step_start, const Floats& mu, bool first_iteration) {
    if (first_iteration) {
        const uint2 sides = pair_representative_vertices(pair);
        const float pair_mu = 0.5f * (mu[sides.x] + mu[sides.y]);
        pair.friction = float4(0.0f, 0.0f, 0.0f, -pair_mu * pair.stiffness_bary.x);
        return;
    }
    const float3 dx = pair_difference(pair, x) - pair_difference(pair, x_step_start);
    pair.friction = float4(dx, pair.friction.w);
    pair.stiffness_bary.x = 0.0f;
    pair.stiffness_bary.y = 0.0f;
}

}  // namespace qrl
