#pragma once
// Continuous collision of one vertex with the floor, the horizontal plane y = floor_y,
// offset by the vertex's contact thickness d: the vertex's lowest point is y − d.
//
// For a straight move from start_y to end_y the time of impact is the fraction
//     t = ((start_y − d) − floor_y) / (start_y − end_y)
// at which the lowest point reaches the plane, and 1 (no bound) when the move does not
// cross the plane from above: when it ends at or above the plane, and also when it already
// starts at or below it. A vertex that starts on or below the plane is pushed out by the
// ground barrier; bounding its step would stop it there (at t = 0) or give a negative or
// undefined time. The result therefore always lies in [0, 1], and a NaN position yields 1.

#include <algorithm>

namespace qrl {

/// Time of impact in [0, 1] of the move start_y → end_y against the offset floor plane; 1
/// for none.
inline float floor_time_of_impact(float start_y, float end_y, float thickness, float floor_y) {
    const float start_low = start_y - thickness;
    const float end_low = end_y - thickness;
    if (!(end_low < floor_y)) return 1.0f;
    if (!(start_low > floor_y)) return 1.0f;
    // start_y > end_y here, so the quotient is positive; rounding may not push it past 1.
    return std::min((start_low - floor_y) / (start_y - end_y), 1.0f);
}

}  // namespace qrl
