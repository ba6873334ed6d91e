#pragma once
// Per-element rules of moving the state along a Newton step, shared by the kernels and the
// host loops of step_application.h.
//
// DOF-to-vertex map: a soft vertex copies its DOF; a vertex of an affine body with first
// DOF d and body-frame coordinates X (`sa_scaled_model_x`) is the body's affine map
//     x = q[d] + X.x·q[d+1] + X.y·q[d+2] + X.z·q[d+3].
// The map is linear in q, so it turns DOF positions into vertex positions and a DOF step
// into the vertex step alike.
//
// Per-DOF step lengths: every DOF and every vertex of an affine body uses the length stored
// at the body's first (translation) DOF, so a body moves by one length and stays affine.

#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/vertex_dof_flags.h"

namespace qrl {

/// The image of vertex v under the DOF values q (any indexable sequence of float3).
template <typename Dofs>
inline float3 apply_q_to_x_of_vertex(VertexToDofMap map, const float3& body_frame_x, const Dofs& q) {
    const uint d = map.dof_index();
    if (!map.is_rigid_body()) return q[d];
    return q[d] + body_frame_x.x * q[d + 1] + body_frame_x.y * q[d + 2] + body_frame_x.z * q[d + 3];
}

/// The DOF whose step length DOF i uses: its own, or its body's translation DOF.
inline uint step_length_dof(uint i, DofProperty property) { return i - property.body_slot(); }

/// True when alpha is a usable uniform step length: within [0, 1] and not NaN.
inline bool is_safe_step_length(float alpha) { return alpha >= 0.0f && alpha <= 1.0f; }

}  // namespace qrl
