#pragma once
// Upload of the host mesh data to its device twin: the head counts are copied and each
// container member gets a device buffer that shares its host vector's storage (nothing
// writes the mesh record after its initialisation), so the host record must keep its
// storage while the device record lives; the call returns after a stream synchronisation.

#include "Compute/device.h"
#include "Compute/stream.h"
#include "Solver/SimulationCore/mesh_data.h"

namespace qrl::Initializer {

/// Fills the device record from (over) the host record. The dihedral-edge members are uploaded
/// only when the scene has dihedral edges and the tetrahedron members only when it has
/// tetrahedra; otherwise their device buffers stay without a handle, as do the buffers of
/// members whose host vectors are empty (released after the initialisation). The host-side members
/// of the device record stay empty.
void upload_mesh_buffers(const compute::Device& device, compute::Stream& stream, HostMeshData* host_data,
                         DeviceMeshData* device_data);

}  // namespace qrl::Initializer
