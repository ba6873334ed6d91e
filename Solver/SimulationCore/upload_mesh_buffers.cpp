#include "Solver/SimulationCore/upload_mesh_buffers.h"

#include "Solver/SimulationCore/upload_host_vector.h"

namespace qrl::Initializer {

void upload_mesh_buffers(const compute::Device& device, compute::Stream& stream, HostMeshData* host_data,
                         DeviceMeshData* device_data) {
    const HostMeshData& h = *host_data;
    DeviceMeshData& d = *device_data;
    d.num_meshes = h.num_meshes;
    d.num_verts = h.num_verts;
    d.num_faces = h.num_faces;
    d.num_edges = h.num_edges;
    d.num_dihedral_edges = h.num_dihedral_edges;
    d.num_tets = h.num_tets;

    stream << upload_host_vector(device, d.sa_mesh_translation, h.sa_mesh_translation)
           << upload_host_vector(device, d.sa_mesh_rotation, h.sa_mesh_rotation)
           << upload_host_vector(device, d.sa_mesh_scale, h.sa_mesh_scale)
           << upload_host_vector(device, d.sa_model_x, h.sa_model_x)
           << upload_host_vector(device, d.sa_material_x, h.sa_material_x)
           << upload_host_vector(device, d.sa_scaled_model_x, h.sa_scaled_model_x)
           << upload_host_vector(device, d.sa_rest_x, h.sa_rest_x)
           << upload_host_vector(device, d.sa_rest_v, h.sa_rest_v)
           << upload_host_vector(device, d.sa_faces, h.sa_faces)
           << upload_host_vector(device, d.sa_edges, h.sa_edges)
           << upload_host_vector(device, d.sa_mesh_face_orientation, h.sa_mesh_face_orientation);

    if (h.num_dihedral_edges != 0) {
        stream << upload_host_vector(device, d.sa_dihedral_edges, h.sa_dihedral_edges)
               << upload_host_vector(device, d.sa_dihedral_edge_mesh_index, h.sa_dihedral_edge_mesh_index);
    }

    if (!h.sa_tetrahedrons.empty()) {
        stream << upload_host_vector(device, d.sa_tetrahedrons, h.sa_tetrahedrons)
               << upload_host_vector(device, d.sa_tet_mesh_index, h.sa_tet_mesh_index)
               << upload_host_vector(device, d.sa_rest_tet_volume, h.sa_rest_tet_volume);
    }

    stream << upload_host_vector(device, d.sa_mesh_mass, h.sa_mesh_mass)
           << upload_host_vector(device, d.sa_vert_mass, h.sa_vert_mass)
           << upload_host_vector(device, d.sa_vert_mass_inv, h.sa_vert_mass_inv)
           << upload_host_vector(device, d.sa_vert_is_fixed, h.sa_vert_is_fixed)
           << upload_host_vector(device, d.sa_vert_fixed_stiffness, h.sa_vert_fixed_stiffness)
           << upload_host_vector(device, d.sa_vert_mesh_index, h.sa_vert_mesh_index)
           << upload_host_vector(device, d.sa_edge_mesh_index, h.sa_edge_mesh_index)
           << upload_host_vector(device, d.sa_face_mesh_index, h.sa_face_mesh_index)
           << upload_host_vector(device, d.sa_vert_simulation_type, h.sa_vert_simulation_type)
           << upload_host_vector(device, d.sa_vert_local_index, h.sa_vert_local_index)
           << upload_host_vector(device, d.sa_mesh_surface_area, h.sa_mesh_surface_area)
           << upload_host_vector(device, d.sa_mesh_volume, h.sa_mesh_volume)
           << upload_host_vector(device, d.sa_rest_vert_area, h.sa_rest_vert_area)
           << upload_host_vector(device, d.sa_rest_edge_area, h.sa_rest_edge_area)
           << upload_host_vector(device, d.sa_rest_face_area, h.sa_rest_face_area)
           << upload_host_vector(device, d.sa_rest_vert_volume, h.sa_rest_vert_volume)
           << upload_host_vector(device, d.sa_vert_material_thickness, h.sa_vert_material_thickness)
           << upload_host_vector(device, d.sa_edge_material_thickness, h.sa_edge_material_thickness)
           << upload_host_vector(device, d.sa_face_material_thickness, h.sa_face_material_thickness)
           << upload_host_vector(device, d.vert_adj_verts_csr, h.vert_adj_verts_csr)
           << upload_host_vector(device, d.vert_adj_faces_csr, h.vert_adj_faces_csr)
           << upload_host_vector(device, d.vert_adj_edges_csr, h.vert_adj_edges_csr)
           << upload_host_vector(device, d.vert_adj_dihedral_edges_csr, h.vert_adj_dihedral_edges_csr)
           << upload_host_vector(device, d.vert_adj_tets_csr, h.vert_adj_tets_csr)
           << upload_host_vector(device, d.sa_edge_adj_faces, h.sa_edge_adj_faces)
           << upload_host_vector(device, d.sa_edge_adj_edges, h.sa_edge_adj_edges)
           << upload_host_vector(device, d.sa_face_adj_edges, h.sa_face_adj_edges)
           << upload_host_vector(device, d.sa_face_adj_faces, h.sa_face_adj_faces)
           << upload_host_vector(device, d.edge_adj_faces_csr, h.edge_adj_faces_csr)
           << upload_host_vector(device, d.edge_adj_edges_csr, h.edge_adj_edges_csr)
           << upload_host_vector(device, d.face_adj_faces_csr, h.face_adj_faces_csr)
           << compute::synchronize();
}

}  // namespace qrl::Initializer
