#include "Solver/SimulationCore/upload_collision_buffers.h"

#include "Solver/SimulationCore/upload_host_vector.h"

namespace qrl::Initializer {

void upload_collision_buffers(const compute::Device& device, compute::Stream& stream, HostSimulationData* host_data,
                              DeviceSimulationData* device_data, HostCollisionData*, DeviceCollisionData*) {
    const HostSimulationData& h = *host_data;
    DeviceSimulationData& d = *device_data;
    stream << upload_host_vector(device, d.sa_collision_active_verts, h.sa_collision_active_verts)
           << upload_host_vector(device, d.sa_collision_active_faces, h.sa_collision_active_faces)
           << upload_host_vector(device, d.sa_collision_active_edges, h.sa_collision_active_edges);
    stream << upload_host_vector(device, d.sa_vert_d_hat, h.sa_vert_d_hat)
           << upload_host_vector(device, d.sa_vert_thickness, h.sa_vert_thickness)
           << upload_host_vector(device, d.sa_vert_friction_mu, h.sa_vert_friction_mu) << compute::synchronize();
}

}  // namespace qrl::Initializer
