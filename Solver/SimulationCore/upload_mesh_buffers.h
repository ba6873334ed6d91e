#pragma once
// Upload of the host mesh data to its device twin: the head counts are copied and each
// container member gets a device buffer that shares its host vector's storage (nothing
// writes the mesh record after its initialisation), so the host record must keep its
// storage while the device record lives; the call returns after a stream synchronisation.

#include "Compute/device.h"
#include "Compute/stream.h"
#include "Solver/SimulationCore/mesh_data.h"

namespace qrl::Initializer {

/// Fills the device record over the host record: the head counts, and for every container
/// member a buffer sharing the host vector (see for_each_mesh_data_member). Members whose
/// host vectors are empty (the hinge members without hinges, the tetrahedron members
/// without tetrahedra, members released after the initialisation) get no buffer (their
/// previous one is dropped). The host-side members of the device record stay empty.
void upload_mesh_buffers(const compute::Device& device, compute::Stream& stream, HostMeshData* host_data,
                         DeviceMeshData* device_data);

}  // namespace qrl::Initializer
