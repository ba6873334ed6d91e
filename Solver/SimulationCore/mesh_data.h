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

using HostMeshData = MeshData<std::vector>;
using DeviceMeshData = MeshData<compute::Buffer>;

}  // namespace qrl
