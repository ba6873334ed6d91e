#include "Solver/SimulationCore/upload_mesh_buffers.h"

#include "Solver/SimulationCore/upload_host_vector.h"

namespace qrl::Initializer {

void upload_mesh_buffers(const compute::Device& device, compute::Stream& stream, HostMeshData* host_data,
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
    // its host vector's storage. A member the solver released after its initialisation
    // (empty) gets no buffer.
    const auto share = [&](auto& buffer, auto& host) {
        if (host.empty()) buffer = {};
        else share_host_vector(device, buffer, host);
    };

    share(d.sa_mesh_translation, h.sa_mesh_translation);
    share(d.sa_mesh_rotation, h.sa_mesh_rotation);
    share(d.sa_mesh_scale, h.sa_mesh_scale);
    share(d.sa_model_x, h.sa_model_x);
    share(d.sa_material_x, h.sa_material_x);
    share(d.sa_scaled_model_x, h.sa_scaled_model_x);
    share(d.sa_rest_x, h.sa_rest_x);
    share(d.sa_rest_v, h.sa_rest_v);
    share(d.sa_faces, h.sa_faces);
    share(d.sa_edges, h.sa_edges);
    share(d.sa_mesh_face_orientation, h.sa_mesh_face_orientation);

    if (h.num_dihedral_edges != 0) {
        share(d.sa_dihedral_edges, h.sa_dihedral_edges);
        share(d.sa_dihedral_edge_mesh_index, h.sa_dihedral_edge_mesh_index);
    }

    if (!h.sa_tetrahedrons.empty()) {
        share(d.sa_tetrahedrons, h.sa_tetrahedrons);
        share(d.sa_tet_mesh_index, h.sa_tet_mesh_index);
        share(d.sa_rest_tet_volume, h.sa_rest_tet_volume);
    }

    share(d.sa_mesh_mass, h.sa_mesh_mass);
    share(d.sa_vert_mass, h.sa_vert_mass);
    share(d.sa_vert_mass_inv, h.sa_vert_mass_inv);
    share(d.sa_vert_is_fixed, h.sa_vert_is_fixed);
    share(d.sa_vert_fixed_stiffness, h.sa_vert_fixed_stiffness);
    share(d.sa_vert_mesh_index, h.sa_vert_mesh_index);
    share(d.sa_edge_mesh_index, h.sa_edge_mesh_index);
    share(d.sa_face_mesh_index, h.sa_face_mesh_index);
    share(d.sa_vert_simulation_type, h.sa_vert_simulation_type);
    share(d.sa_vert_local_index, h.sa_vert_local_index);
    share(d.sa_mesh_surface_area, h.sa_mesh_surface_area);
    share(d.sa_mesh_volume, h.sa_mesh_volume);
    share(d.sa_rest_vert_area, h.sa_rest_vert_area);
    share(d.sa_rest_edge_area, h.sa_rest_edge_area);
    share(d.sa_rest_face_area, h.sa_rest_face_area);
    share(d.sa_rest_vert_volume, h.sa_rest_vert_volume);
    share(d.sa_vert_material_thickness, h.sa_vert_material_thickness);
    share(d.sa_edge_material_thickness, h.sa_edge_material_thickness);
    share(d.sa_face_material_thickness, h.sa_face_material_thickness);
    share(d.vert_adj_verts_csr, h.vert_adj_verts_csr);
    share(d.vert_adj_faces_csr, h.vert_adj_faces_csr);
    share(d.vert_adj_edges_csr, h.vert_adj_edges_csr);
    share(d.vert_adj_dihedral_edges_csr, h.vert_adj_dihedral_edges_csr);
    share(d.vert_adj_tets_csr, h.vert_adj_tets_csr);
    share(d.sa_edge_adj_faces, h.sa_edge_adj_faces);
    share(d.sa_edge_adj_edges, h.sa_edge_adj_edges);
    share(d.sa_face_adj_edges, h.sa_face_adj_edges);
    share(d.sa_face_adj_faces, h.sa_face_adj_faces);
    share(d.edge_adj_faces_csr, h.edge_adj_faces_csr);
    share(d.edge_adj_edges_csr, h.edge_adj_edges_csr);
    share(d.face_adj_faces_csr, h.face_adj_faces_csr);
    stream << compute::synchronize();
}

}  // namespace qrl::Initializer
