/*
 * Gives the device the collision-active lists and per-vertex collision tables: non-empty host
 * vectors are shared, empty ones get their own zero-length buffer, then the stream is
 * synchronised.
 */
#include "Solver/SimulationCore/upload_collision_buffers.h"

#include "Solver/SimulationCore/upload_host_vector.h"

namespace qrl::Initializer {

void upload_collision_buffers(const compute::Device& device, compute::Stream& stream, HostSimulationData* host_data,
                              DeviceSimulationData* device_data, HostCollisionData*, DeviceCollisionData*) {
    HostSimulationData& h = *host_data;
    DeviceSimulationData& d = *device_data;
    const auto share = [&](auto& buffer, auto& host) {
        // share_host_vector expects a non-empty vector, so an empty one is uploaded instead, which
        // creates a zero-length buffer.
        if (host.empty()) stream << upload_host_vector(device, buffer, host);
        else share_host_vector(device, buffer, host);
    };
    share(d.sa_collision_active_verts, h.sa_collision_active_verts);
    share(d.sa_collision_active_faces, h.sa_collision_active_faces);
    share(d.sa_collision_active_edges, h.sa_collision_active_edges);
    share(d.sa_vert_d_hat, h.sa_vert_d_hat);
    share(d.sa_vert_thickness, h.sa_vert_thickness);
    share(d.sa_vert_friction_mu, h.sa_vert_friction_mu);
    stream << compute::synchronize();
}

}  // namespace qrl::Initializer
