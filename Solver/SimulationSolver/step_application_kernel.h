#pragma once
// Per-element rules of moving the state along a Newton step, shared by the kernels and the
// host loops of step_application.h.
//
// The DOF-to-vertex map itself is q_to_x (q_to_x.h).
//
// Per-DOF step lengths: every DOF and every vertex of an affine body uses the length stored
// at the body's first (translation) DOF, so a body moves by one length and stays affine.

#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/vertex_dof_flags.h"

namespace qrl {

/// The DOF whose step length DOF i uses: its own, or its body's translation DOF.
inline uint step_length_dof(uint i, DofProperty property) { return i - property.body_slot(); }

/// True when alpha is a usable uniform step length: within [0, 1] and not NaN.
inline bool is_safe_step_length(float alpha) { return alpha >= 0.0f && alpha <= 1.0f; }

}  // namespace qrl
