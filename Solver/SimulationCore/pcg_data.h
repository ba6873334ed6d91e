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

}  // namespace qrl::Initializer
