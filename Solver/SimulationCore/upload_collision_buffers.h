#pragma once
// Upload of the collision-related members of the host simulation data to the device.

#include "Compute/device.h"
#include "Compute/stream.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/simulation_data.h"

namespace qrl::Initializer {

/// Gives the device the three collision-active lists, then sa_vert_d_hat, sa_vert_thickness
/// and sa_vert_friction_mu. Nothing writes them after the initialisation, so each device
/// buffer shares its host vector's storage (an empty list gets an empty buffer of its own).
/// The collision records are created by the allocation steps that follow; this step does
/// not touch them.
void upload_collision_buffers(const compute::Device& device, compute::Stream& stream, HostSimulationData* host_data,
                              DeviceSimulationData* device_data, HostCollisionData* host_collision_data,
                              DeviceCollisionData* collision_data);

}  // namespace qrl::Initializer
