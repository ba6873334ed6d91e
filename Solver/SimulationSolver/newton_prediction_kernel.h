#pragma once
// Per-DOF formulas of the frame's start and end, shared by the kernels and their host
// loops (newton_prediction.h).
//
// Prediction: the inertial target q̃ of one DOF for a step of length h,
//     q̃ = base + h · (h·g + v)
// where base is the start-of-frame position (the initial position in static mode), the
// gravity term h·g acts only on DOFs that move freely under gravity (a free soft vertex or
// the translation DOF of an affine body; never a pinned DOF or a column of an affine
// matrix), and the velocity term is dropped in the quasi-static and static modes.
//
// Velocity update: v = (q − q_step_start) / h · exp(−damping · h), after which the frame's
// end position becomes the next frame's start.

#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/vertex_dof_flags.h"

#include <cmath>

namespace qrl {

/// True when gravity acts on the DOF: not pinned, and either soft or a body's translation DOF.
inline bool dof_feels_gravity(DofProperty property) {
    if (property.is_fixed()) return false;
    return !property.is_rigid_body() || property.is_translation_dof();
}

/// The predicted position of one DOF. `q_step_start` and `q_initial` are the DOF's
/// start-of-frame and initial positions, v its start-of-frame velocity.
inline float3 predict_position(const float3& q_step_start, const float3& q_initial, const float3& v,
                               DofProperty property, float h, const float3& gravity, bool quasi_static,
                               bool static_mode) {
    const float3 base = static_mode ? q_initial : q_step_start;
    float3 a = dof_feels_gravity(property) ? h * gravity : float3(0.0f);
    if (!quasi_static && !static_mode) a = a + v;
    return base + h * a;
}

/// The damped velocity of one DOF after a frame of length h that moved it from
/// `q_step_start` to q.
inline float3 updated_velocity(const float3& q, const float3& q_step_start, float h, float damping_rate) {
    return (q - q_step_start) / h * std::exp(-damping_rate * h);
}

}  // namespace qrl
