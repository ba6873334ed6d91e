// Translation between registration ids, sorted indices, local and global vertex ids, and
// the per-object read-back and overwrite of the persistent frame state. Host data only.

#include "Solver/SimulationSolver/solver_interface.h"

#include "Compute/log.h"
#include "Solver/Utils/csr_list.h"

#include <cmath>
#include <fmt/format.h>
#include <span>
#include <stdexcept>

namespace qrl {

namespace {

// The host mesh record the queries read: the solver's own, empty before data initialisation
// so that every id is out of range then.
const MeshData<std::vector>& query_mesh(const MeshData<std::vector>* pointer, const MeshData<std::vector>& own) {
    return pointer != nullptr ? *pointer : own;
}

// Walks objects in sorted order but stores object k at out[sorted_to_registration[k]], so the
// result is indexed by registration id. With sorted_to_registration = {2, 0, 1}, sorted object 0
// fills out[2].
template <typename Out, typename Fill>
void read_back_per_object(const MeshData<std::vector>& mesh, std::vector<Out>& out, Fill&& fill) {
    out.resize(mesh.num_meshes);
    for (uint k = 0; k < mesh.num_meshes; ++k) fill(k, out[mesh.sorted_to_registration[k]]);
}

// Elements [first, last) of a global index list, with the object's first vertex subtracted.
template <typename Element, std::size_t N>
void local_elements(const std::vector<Element>& global, uint first, uint last, uint vertex_offset,
                    std::vector<std::array<uint, N>>& out) {
    // Example: an object whose first vertex is global 100, with face (100, 101, 102), yields the
    // local face (0, 1, 2).
    out.resize(last - first);
    for (uint e = first; e < last; ++e) {
        for (std::size_t c = 0; c < N; ++c) out[e - first][c] = global[e][static_cast<int>(c)] - vertex_offset;
    }
}

}  // namespace

uint SolverInterface::query_sorted_index_from_registration_id(uint registration_id) const {
    const MeshData<std::vector>& mesh = query_mesh(host_mesh_data, solver_data.host_mesh_data);
    // An out-of-range id yields invalid_id with a warning instead of throwing; callers must test
    // for it.
    if (registration_id < mesh.registration_to_sorted.size()) return mesh.registration_to_sorted[registration_id];
    compute::log_warning("Invalid registration_id {}. Out of range.", registration_id);
    return invalid_id;
}

uint SolverInterface::query_registration_id_from_sorted_index(uint sorted_index) const {
    const MeshData<std::vector>& mesh = query_mesh(host_mesh_data, solver_data.host_mesh_data);
    if (sorted_index < mesh.num_meshes) return mesh.sorted_to_registration[sorted_index];
    compute::log_warning("Invalid sorted index {}. Out of range.", sorted_index);
    return invalid_id;
}

uint SolverInterface::query_local_vid_from_global_vid(uint global_vid) const {
    const MeshData<std::vector>& mesh = query_mesh(host_mesh_data, solver_data.host_mesh_data);
    // Unlike the other queries, an out-of-range id returns invalid_id here without a warning.
    if (global_vid < mesh.sa_vert_local_index.size()) return mesh.sa_vert_local_index[global_vid];
    return invalid_id;
}

uint SolverInterface::query_registration_id_from_global_vid(uint global_vid) const {
    const MeshData<std::vector>& mesh = query_mesh(host_mesh_data, solver_data.host_mesh_data);
    // An out-of-range vertex passes invalid_id as the sorted index; the next query returns
    // invalid_id with a warning when that value is not below num_meshes.
    const uint k = global_vid < mesh.sa_vert_mesh_index.size() ? mesh.sa_vert_mesh_index[global_vid] : invalid_id;
    return query_registration_id_from_sorted_index(k);
}

uint SolverInterface::query_global_vid_from_registration_id_and_local_vid(uint registration_id, uint local_vid) const {
    const uint k = query_sorted_index_from_registration_id(registration_id);
    if (k == invalid_id) return invalid_id;
    const MeshData<std::vector>& mesh = query_mesh(host_mesh_data, solver_data.host_mesh_data);
    const uint b = mesh.prefix_num_verts[k];
    // The object's vertex count comes from consecutive prefix entries; local_vid must be below it.
    const uint n = mesh.prefix_num_verts[k + 1] - b;
    if (local_vid < n) return b + local_vid;
    compute::log_warning("Invalid local_vid {} for registration_id {}. Out of range.", local_vid, registration_id);
    return invalid_id;
}

std::vector<uint> SolverInterface::query_vert_adj_edges(uint global_vid) const {
    const MeshData<std::vector>& mesh = query_mesh(host_mesh_data, solver_data.host_mesh_data);
    // The bound is num_verts, the vertex count of the mesh record, before the CSR row is read.
    if (global_vid < mesh.num_verts) {
        const std::span<const uint> edges = csr_row(mesh.vert_adj_edges_csr, global_vid);
        return std::vector<uint>(edges.begin(), edges.end());
    }
    compute::log_warning("Invalid global_vid {}. Out of range.", global_vid);
    return {};
}

// Current positions are read from the frame state (sa_x_frame), one Positions entry per object, in
// registration order.
void SolverInterface::get_curr_vertices_to_host(std::vector<Positions>& out) const {
    const MeshData<std::vector>& mesh = query_mesh(host_mesh_data, solver_data.host_mesh_data);
    read_back_per_object(mesh, out, [&](uint k, Positions& entry) {
        const uint b = mesh.prefix_num_verts[k], e = mesh.prefix_num_verts[k + 1];
        entry.resize(e - b);
        for (uint v = b; v < e; ++v) {
            const float3& x = host_sim_data->sa_x_frame[v];
            entry[v - b] = {x.x, x.y, x.z};
        }
    });
}

// Same layout as get_curr_vertices_to_host, but from the rest positions stored in the mesh record.
void SolverInterface::get_rest_vertices_to_host(std::vector<Positions>& out) const {
    const MeshData<std::vector>& mesh = query_mesh(host_mesh_data, solver_data.host_mesh_data);
    read_back_per_object(mesh, out, [&](uint k, Positions& entry) {
        const uint b = mesh.prefix_num_verts[k], e = mesh.prefix_num_verts[k + 1];
        entry.resize(e - b);
        for (uint v = b; v < e; ++v) entry[v - b] = {mesh.sa_rest_x[v].x, mesh.sa_rest_x[v].y, mesh.sa_rest_x[v].z};
    });
}

void SolverInterface::get_triangles_to_host(std::vector<Triangles>& out) const {
    const MeshData<std::vector>& mesh = query_mesh(host_mesh_data, solver_data.host_mesh_data);
    read_back_per_object(mesh, out, [&](uint k, Triangles& entry) {
        // Faces are returned with object-local vertex ids, matching the per-object position lists.
        local_elements(mesh.sa_faces, mesh.prefix_num_faces[k], mesh.prefix_num_faces[k + 1], mesh.prefix_num_verts[k],
                       entry);
    });
}

void SolverInterface::get_edges_to_host(std::vector<Edges>& out) const {
    const MeshData<std::vector>& mesh = query_mesh(host_mesh_data, solver_data.host_mesh_data);
    read_back_per_object(mesh, out, [&](uint k, Edges& entry) {
        local_elements(mesh.sa_edges, mesh.prefix_num_edges[k], mesh.prefix_num_edges[k + 1], mesh.prefix_num_verts[k],
                       entry);
    });
}

void SolverInterface::get_visualize_curves(Positions& points, Edges& segments, Positions& colours) const {
    // Without a resolver, the outputs are cleared so the caller never keeps curves from an earlier
    // call.
    if (intersection_resolver == nullptr) {
        points.clear();
        segments.clear();
        colours.clear();
        return;
    }
    intersection_resolver->get_intersection_curves(points, segments, colours);
}

void SolverInterface::get_object_sim_result_by_registration_id(uint registration_id, Positions& vertices,
                                                               Triangles& faces) const {
    const uint k = query_sorted_index_from_registration_id(registration_id);
    const MeshData<std::vector>& mesh = query_mesh(host_mesh_data, solver_data.host_mesh_data);
    // An unknown registration id arrives here as invalid_id; the message reports that sorted
    // index, not the registration id.
    if (k >= mesh.num_meshes) throw std::runtime_error(fmt::format("Invalid sorted index {}. Out of range.", k));
    const uint b = mesh.prefix_num_verts[k], e = mesh.prefix_num_verts[k + 1];
    Positions positions(e - b);
    for (uint v = b; v < e; ++v) {
        const float3& x = host_sim_data->sa_x_frame[v];
        positions[v - b] = {x.x, x.y, x.z};
    }
    Triangles triangles;
    local_elements(mesh.sa_faces, mesh.prefix_num_faces[k], mesh.prefix_num_faces[k + 1], b, triangles);
    // Both outputs are assigned only after both results are built.
    vertices = std::move(positions);
    faces = std::move(triangles);
}

void SolverInterface::set_object_sim_result_by_registration_id(uint registration_id, const Positions& positions) {
    const uint k = query_sorted_index_from_registration_id(registration_id);
    const MeshData<std::vector>& mesh = query_mesh(host_mesh_data, solver_data.host_mesh_data);
    if (k >= mesh.num_meshes) throw std::runtime_error(fmt::format("Invalid sorted index {}. Out of range.", k));
    const uint b = mesh.prefix_num_verts[k], e = mesh.prefix_num_verts[k + 1];
    // The list must cover the object exactly, one position per local vertex.
    if (positions.size() != e - b) {
        throw std::runtime_error(fmt::format(
            "Input vertex count {} does not match the number of vertices {} for the mesh with registration id {}.",
            positions.size(), e - b, registration_id));
    }
    // A rigid body's vertices follow its body DOFs: the next frame would overwrite them.
    if (world_data[k].simulation_type == Material::MaterialType::Rigid) {
        throw std::runtime_error(fmt::format(
            "Mesh {} is a rigid body: its vertex positions follow its body and cannot be set directly.",
            registration_id));
    }
    // Every position is checked before the write loop, so whatever check_start_position does with
    // a bad position happens before any vertex changes.
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const auto& p = positions[i];
        check_start_position(*scene_params, float3(p[0], p[1], p[2]), static_cast<uint>(i), world_data[k].name);
    }
    SimulationData<std::vector>& sim = *host_sim_data;
    for (uint i = 0; i < e - b; ++i) {
        const float3 x(positions[i][0], positions[i][1], positions[i][2]);
        sim.sa_x_frame[b + i] = x;
        const VertexToDofMap map = sim.sa_vert_to_dof[b + i];
        // Only vertices mapped to their own DOF update sa_q_frame as well; velocities are left as
        // they are.
        if (!map.is_rigid_body()) sim.sa_q_frame[map.dof_index()] = x;
    }
}

}  // namespace qrl
