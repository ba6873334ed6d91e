#pragma once
// Scripted motion of a pinned vertex: an optional scaling, an optional rotation about an
// axis through a centre and an optional translation, all driven by the elapsed time.

#include "Solver/Core/float_n.h"

namespace qrl::Initializer {

struct FixedPointDefaultAnimation {
    uint vid = 0;  // the pinned vertex's index in its object's mesh
    bool use_translate = false;
    float3 translate = float3(0.0f);  // translation velocity (length per time unit)
    bool use_scale = false;
    float3 scale = float3(1.0f);  // per-axis scale factor reached at t = 1 (linear in t)
    bool use_rotate = false;
    float3 rotCenter = float3(0.0f);  // a point on the rotation axis
    float3 rotAxis = float3(0.0f);    // axis direction, any non-zero length
    float rotAngVelDeg = 0.0f;        // angular velocity in degrees per time unit
    bool use_setting_position = false;
    float3 setting_position = float3(0.0f);
};

/// Position p moved by the template's motion at time t: scaling, then rotation, then
/// translation, each only when switched on. The scaling multiplies p per axis, about the
/// origin, by 1 + t * (scale - 1); the rotation turns p by t * rotAngVelDeg degrees about
/// the axis through rotCenter (right-handed); the translation adds t * translate.
float3 animate_fixed_point(const FixedPointDefaultAnimation& anim, float t, float3 p);

}  // namespace qrl::Initializer
