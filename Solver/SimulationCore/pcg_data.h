#pragma once
// Work vectors of the conjugate-gradient solve, sized for num_dof on the host and on the
// device: solution, right-hand side, diagonal blocks, preconditioner, the four CG vectors,
// two partial sums per block of 256 DOFs and the reduction results read back by the solver.

#include "Compute/device.h"
#include "Compute/stream.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"

namespace qrl::Initializer {

/// Host vectors are resized (existing entries kept, new ones zero), device buffers created
/// anew without contents. Records nothing on the stream; the stream and the mesh data are
/// not used.
void resize_pcg_data(const compute::Device& device, compute::Stream& stream, HostMeshData* host_mesh,
                     HostSimulationData* host_sim, DeviceSimulationData* device_sim);

/// The host system and CG vectors that only the host frame reads (`sa_cgB`, `sa_cgA_diag`,
/// `sa_cgMinv`, `sa_cgR`, `sa_cgZ`, `sa_cgP`, `sa_cgQ`): release_host_pcg_scratch frees them,
/// size_host_pcg_scratch gives each that is not `num_dof` long that length, zero-filled.
/// `sa_cgX`, the row locks and the reduction arrays stay: the device solve reads back into
/// them.
void release_host_pcg_scratch(HostSimulationData& sim);
void size_host_pcg_scratch(HostSimulationData& sim);

}  // namespace qrl::Initializer
