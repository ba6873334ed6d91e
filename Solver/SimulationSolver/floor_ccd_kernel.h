#pragma once
// Continuous collision of one vertex with the floor, the horizontal plane y = floor_y,
// offset by the vertex's contact thickness ξ: the vertex's lowest point is y − ξ.
//
// The vertex moves in a straight line from start_y to end_y; its distance to the plane is
// d(t) = (start_y − floor_y) + t·(end_y − start_y), exactly linear. The bound keeps the same
// slack as the additive CCD of vertex–face and edge–edge pairs (accd.h), so that a step
// never ends on the offset plane, where the ground barrier is unbounded, nor closer than
// float rounding can resolve:
// - with d0 = d(0) and the rounding margin ρ = 2^-19·max(|start_y|, |floor_y|) (the bounded
//   move ends between the plane and its start, so no coordinate it reaches is larger), the
//   distance kept is ξ_eff = accd_effective_thickness(d0, ξ, ρ): ξ + ρ for a vertex farther
//   than ξ + 2ρ, else half of its distance above a floor (ξ or ρ), d0 itself (no move
//   toward the plane) when it is within that floor;
// - the move stops where the distance is ξ_eff + 0.01·(d0 − ξ_eff), the additive CCD's
//   target: t = (d0 − target) / (start_y − end_y); a move that ends at or above the target
//   is not bounded (1).
// A vertex that starts on or below the offset plane (d0 ≤ ξ) is not bounded either: the
// ground barrier (continued below its tiny minimum gap) pushes it out, and bounding its step
// would hold it there. The result always lies in [0, 1]; a NaN or infinite start or a NaN
// end yields 1 (the non-finite state is the linear solve's to report), an end at −∞ 0.

#include "Solver/CollisionDetector/NarrowPhase/accd.h"

#include <algorithm>
#include <cmath>

namespace qrl {

/// Time of impact in [0, 1] of the move start_y → end_y against the offset floor plane, with
/// the additive CCD's slack (header comment); 1 for none.
inline float floor_time_of_impact(float start_y, float end_y, float thickness, float floor_y) {
    const float d0 = start_y - floor_y;
    const float d1 = end_y - floor_y;
    if (!(d1 < d0) || !(d0 > thickness)) return 1.0f;
    const float rho = accd_rounding_margin_scale * std::max(std::abs(start_y), std::abs(floor_y));
    const float kept = accd_effective_thickness(d0, thickness, rho);
    const float target = kept + accd_gap_fraction * (d0 - kept);
    if (!(d1 < target)) return 1.0f;
    // target ≤ d0 and end_y < start_y here, so the quotient is not negative; rounding may
    // not push it past 1.
    return std::min((d0 - target) / (start_y - end_y), 1.0f);
}

}  // namespace qrl
