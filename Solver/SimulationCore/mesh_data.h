#pragma once
// MeshData: topology and rest geometry of every registered scene object, concatenated in
// the solver's sorted object order. MeshData<std::vector> is the host instance, filled
// once per initialisation; MeshData<compute::Buffer> the device instance, whose buffers
// hold the same element types byte for byte. The host-side members at the end are
// std::vector in both instances and stay empty on the device side.

#include "Compute/buffer.h"
#include "Solver/Core/float_n.h"

#include <vector>

namespace qrl {

template <template <typename...> class Container>
struct MeshData {
    // Head: counts, copied verbatim to the device instance.
    uint num_meshes = 0;
    uint num_verts = 0;
    uint num_faces = 0;
    uint num_edges = 0;
    uint num_dihedral_edges = 0;
    uint num_tets = 0;

    // Per-vertex, per-element and per-object containers (global ids).
    Container<float3> sa_rest_x;                    // rest position in world space
    Container<float3> sa_rest_v;                    // initial velocity (zero)
    Container<float3> sa_model_x;                   // position as loaded (model space)
    Container<float3> sa_scaled_model_x;            // model position times the object's scale
    Container<float2> sa_material_x;                // (model x, model z)
    Container<uint3> sa_faces;
    Container<uint2> sa_edges;
    Container<uint4> sa_dihedral_edges;
    Container<uint4> sa_tetrahedrons;
    Container<uint> sa_mesh_face_orientation;       // per object
    Container<float> sa_mesh_mass;                  // per object
    Container<float> sa_vert_mass;                  // lumped, at least 1e-7
    Container<float> sa_vert_mass_inv;              // 0 for pinned vertices
    Container<uint> sa_vert_is_fixed;
    Container<float> sa_vert_fixed_stiffness;
    Container<uint> sa_vert_simulation_type;
    Container<uint> sa_vert_local_index;
    Container<uint> sa_vert_mesh_index;
    Container<uint> sa_face_mesh_index;
    Container<uint> sa_edge_mesh_index;
    Container<uint> sa_dihedral_edge_mesh_index;
    Container<uint> sa_tet_mesh_index;
    Container<float> sa_mesh_surface_area;          // per object
    Container<float> sa_mesh_volume;                // per object
    Container<float> sa_rest_vert_area;
    Container<float> sa_rest_edge_area;
    Container<float> sa_rest_face_area;
    Container<float> sa_rest_tet_volume;
    Container<float> sa_rest_vert_volume;
    Container<float> sa_vert_material_thickness;
    Container<float> sa_edge_material_thickness;
    Container<float> sa_face_material_thickness;
    Container<float3> sa_mesh_translation;          // per object
    Container<float3> sa_mesh_scale;                // per object
    Container<float3> sa_mesh_rotation;             // per object, Euler angles in radians
    Container<uint> vert_adj_verts_csr;
    Container<uint> vert_adj_faces_csr;
    Container<uint> vert_adj_edges_csr;
    Container<uint> vert_adj_dihedral_edges_csr;
    Container<uint> vert_adj_tets_csr;
    Container<uint2> sa_edge_adj_faces;             // 0xFFFFFFFF where absent
    Container<uint4> sa_edge_adj_edges;             // 0xFFFFFFFF where absent
    Container<uint3> sa_face_adj_edges;             // edges (a,b), (b,c), (c,a)
    Container<uint3> sa_face_adj_faces;             // 0xFFFFFFFF where absent
    Container<uint> edge_adj_faces_csr;
    Container<uint> edge_adj_edges_csr;
    Container<uint> face_adj_faces_csr;

    // Host-side members (filled only in the host instance).
    std::vector<uint> prefix_num_verts;             // M + 1 entries, last = num_verts
    std::vector<uint> prefix_num_faces;
    std::vector<uint> prefix_num_edges;
    std::vector<uint> prefix_num_dihedral_edges;
    std::vector<uint> prefix_num_tets;
    std::vector<uint> sorted_to_registration;
    std::vector<uint> registration_to_sorted;
    std::vector<int> vert_component_index;
    std::vector<std::vector<uint>> vert_adj_verts;
    std::vector<std::vector<uint>> vert_adj_faces;
    std::vector<std::vector<uint>> vert_adj_edges;
    std::vector<std::vector<uint>> vert_adj_dihedral_edges;
    std::vector<std::vector<uint>> vert_adj_tets;
    std::vector<std::vector<uint>> edge_adj_faces;
    std::vector<std::vector<uint>> edge_adj_edges;
    std::vector<std::vector<uint>> face_adj_faces;
    std::vector<uint> fixed_verts;
    std::vector<std::vector<uint>> mesh_fixed_verts;
};

/// Calls f(name, member...) for every container member of the mesh records (host-only
/// vectors included, which stay empty in a device record), in declaration order.
template <typename F, typename... Records>
void for_each_mesh_data_member(F&& f, Records&... r) {
    f("sa_rest_x", r.sa_rest_x...);
    f("sa_rest_v", r.sa_rest_v...);
    f("sa_model_x", r.sa_model_x...);
    f("sa_scaled_model_x", r.sa_scaled_model_x...);
    f("sa_material_x", r.sa_material_x...);
    f("sa_faces", r.sa_faces...);
    f("sa_edges", r.sa_edges...);
    f("sa_dihedral_edges", r.sa_dihedral_edges...);
    f("sa_tetrahedrons", r.sa_tetrahedrons...);
    f("sa_mesh_face_orientation", r.sa_mesh_face_orientation...);
    f("sa_mesh_mass", r.sa_mesh_mass...);
    f("sa_vert_mass", r.sa_vert_mass...);
    f("sa_vert_mass_inv", r.sa_vert_mass_inv...);
    f("sa_vert_is_fixed", r.sa_vert_is_fixed...);
    f("sa_vert_fixed_stiffness", r.sa_vert_fixed_stiffness...);
    f("sa_vert_simulation_type", r.sa_vert_simulation_type...);
    f("sa_vert_local_index", r.sa_vert_local_index...);
    f("sa_vert_mesh_index", r.sa_vert_mesh_index...);
    f("sa_face_mesh_index", r.sa_face_mesh_index...);
    f("sa_edge_mesh_index", r.sa_edge_mesh_index...);
    f("sa_dihedral_edge_mesh_index", r.sa_dihedral_edge_mesh_index...);
    f("sa_tet_mesh_index", r.sa_tet_mesh_index...);
    f("sa_mesh_surface_area", r.sa_mesh_surface_area...);
    f("sa_mesh_volume", r.sa_mesh_volume...);
    f("sa_rest_vert_area", r.sa_rest_vert_area...);
    f("sa_rest_edge_area", r.sa_rest_edge_area...);
    f("sa_rest_face_area", r.sa_rest_face_area...);
    f("sa_rest_tet_volume", r.sa_rest_tet_volume...);
    f("sa_rest_vert_volume", r.sa_rest_vert_volume...);
    f("sa_vert_material_thickness", r.sa_vert_material_thickness...);
    f("sa_edge_material_thickness", r.sa_edge_material_thickness...);
    f("sa_face_material_thickness", r.sa_face_material_thickness...);
    f("sa_mesh_translation", r.sa_mesh_translation...);
    f("sa_mesh_scale", r.sa_mesh_scale...);
    f("sa_mesh_rotation", r.sa_mesh_rotation...);
    f("vert_adj_verts_csr", r.vert_adj_verts_csr...);
    f("vert_adj_faces_csr", r.vert_adj_faces_csr...);
    f("vert_adj_edges_csr", r.vert_adj_edges_csr...);
    f("vert_adj_dihedral_edges_csr", r.vert_adj_dihedral_edges_csr...);
    f("vert_adj_tets_csr", r.vert_adj_tets_csr...);
    f("sa_edge_adj_faces", r.sa_edge_adj_faces...);
    f("sa_edge_adj_edges", r.sa_edge_adj_edges...);
    f("sa_face_adj_edges", r.sa_face_adj_edges...);
    f("sa_face_adj_faces", r.sa_face_adj_faces...);
    f("edge_adj_faces_csr", r.edge_adj_faces_csr...);
    f("edge_adj_edges_csr", r.edge_adj_edges_csr...);
    f("face_adj_faces_csr", r.face_adj_faces_csr...);
    f("prefix_num_verts", r.prefix_num_verts...);
    f("prefix_num_faces", r.prefix_num_faces...);
    f("prefix_num_edges", r.prefix_num_edges...);
    f("prefix_num_dihedral_edges", r.prefix_num_dihedral_edges...);
    f("prefix_num_tets", r.prefix_num_tets...);
    f("sorted_to_registration", r.sorted_to_registration...);
    f("registration_to_sorted", r.registration_to_sorted...);
    f("vert_component_index", r.vert_component_index...);
    f("vert_adj_verts", r.vert_adj_verts...);
    f("vert_adj_faces", r.vert_adj_faces...);
    f("vert_adj_edges", r.vert_adj_edges...);
    f("vert_adj_dihedral_edges", r.vert_adj_dihedral_edges...);
    f("vert_adj_tets", r.vert_adj_tets...);
    f("edge_adj_faces", r.edge_adj_faces...);
    f("edge_adj_edges", r.edge_adj_edges...);
    f("face_adj_faces", r.face_adj_faces...);
    f("fixed_verts", r.fixed_verts...);
    f("mesh_fixed_verts", r.mesh_fixed_verts...);
}

using HostMeshData = MeshData<std::vector>;
using DeviceMeshData = MeshData<compute::Buffer>;

}  // namespace qrl
