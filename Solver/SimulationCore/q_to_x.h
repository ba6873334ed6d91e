#pragma once
// The q-to-x map of one vertex: a soft vertex is its own DOF; a vertex of an affine body
// with first DOF d and body-frame coordinates u sits at
//     x = q[d] + u.x·q[d+1] + u.y·q[d+2] + u.z·q[d+3],
// the body's translation plus its affine matrix (columns q[d+1..d+3]) applied to u. The
// same map takes DOF steps and velocities to vertex steps and velocities.

#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/vertex_dof_flags.h"

namespace qrl {

/// The image of vertex data under the q-to-x map; `q` is any indexable per-DOF array.
template <typename DofValues>
float3 q_to_x(const DofValues& q, VertexToDofMap map, const float3& body_x) {
    const uint d = map.dof_index();
    if (!map.is_rigid_body()) return q[d];
    return q[d] + body_x.x * q[d + 1] + body_x.y * q[d + 2] + body_x.z * q[d + 3];
}

}  // namespace qrl
