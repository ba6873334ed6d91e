#include "Solver/SimulationCore/upload_mesh_buffers.h"

#include "Solver/SimulationCore/upload_host_vector.h"

#include <type_traits>

namespace qrl::Initializer {

void upload_mesh_buffers(const compute::Device& device_handle, compute::Stream& stream, HostMeshData* host_data,
                         DeviceMeshData* device_data) {
    HostMeshData& h = *host_data;
    DeviceMeshData& d = *device_data;
    d.num_meshes = h.num_meshes;
    d.num_verts = h.num_verts;
    d.num_faces = h.num_faces;
    d.num_edges = h.num_edges;
    d.num_dihedral_edges = h.num_dihedral_edges;
    d.num_tets = h.num_tets;

    // Nothing writes the mesh record after its initialisation: every device buffer shares
    // its host vector's storage. A member without elements (no hinges, no tetrahedra, or
    // released by the solver after its initialisation) gets no buffer.
    for_each_mesh_data_member(
        [&](const char*, auto& host, auto& device) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(host)>, std::decay_t<decltype(device)>>) {
                if (host.empty()) device = {};
                else share_host_vector(device_handle, device, host);
            }
        },
        h, d);
    stream << compute::synchronize();
}

}  // namespace qrl::Initializer
