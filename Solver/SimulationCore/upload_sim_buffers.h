#pragma once
// Device side of the simulation data: copies the filled host record into the device
// record. Uploaded members get a buffer of the host length (re-created when an existing
// buffer has another length) and the whole host vector; created members (the per-frame
// state the solver overwrites) get a fresh buffer of their length without contents.
// Element records without elements get no device buffers at all. The Newton scratch (the
// families' gradients and Hessian blocks, the off-diagonal triplets; see
// size_host_newton_scratch) is uploaded when the host record holds it and otherwise created
// zero-filled at its length. Members nothing writes after the initialisation, and the
// iterate's state, which both step paths write with the same values, are not copied: their
// device buffers share the host vectors' storage, which must stay in place while the device
// record lives (the initial DOF and vertex state, `sa_scaled_model_x`, the per-vertex and
// per-DOF tables, `sa_vert_affine_body_id`, the Hessian layout `sa_cgA_offdiag_triplet_info`,
// `vert_adj_dofs_csr`, every element member but the Newton scratch, and the state `sa_q`,
// `sa_v`, `sa_q_iter_start`, `sa_q_step_start`, `sa_q_tilde`, `sa_dq`, `sa_x`, `sa_vert_v`,
// `sa_x_step_start`, `sa_x_iter_start`, `sa_dx`).

#include "Compute/device.h"
#include "Compute/stream.h"
#include "Solver/SimulationCore/simulation_data.h"

namespace qrl::Initializer {

/// Fills `device_sim` from `host_sim`: the counts, the DOF and vertex state, the Hessian
/// layout and every non-empty element record. Records all commands on `stream` and returns
/// after synchronising it. The host-only, collision, colouring and linear-solve members
/// are not touched.
void upload_sim_buffers(const compute::Device& device, compute::Stream& stream, HostSimulationData* host_sim,
                        DeviceSimulationData* device_sim);

}  // namespace qrl::Initializer
