/*
 * Merges the scene's objects into one global mesh record: each object's vertices and elements are
 * placed at prefix offsets, then adjacency, connected components, rest measures and masses are
 * derived from the merged arrays. init_mesh_data runs the steps in a fixed order because each
 * reads what earlier steps filled. Face edges need the vertex-to-edge lists, edge and face
 * neighbourhoods need the face edges, rest measures need the adjacency lists, and vertex masses
 * need the object volumes. All work happens on a local record, which is moved into the caller's
 * only after every check passes. release_mesh_adjacency_lists and build_mesh_adjacency_lists drop
 * some nested lists and restore them from their CSR copies.
 */
#include "Solver/SimulationCore/init_mesh_data.h"

#include "Compute/log.h"
#include "Solver/Core/triangle_area.h"
#include "Solver/SimulationCore/rest_transform.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/csr_list.h"
#include "Solver/Utils/release_storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <variant>

namespace qrl::Initializer {
namespace {

// Floor for face, vertex and edge rest areas; smaller values are raised to it and counted for a
// single warning.
constexpr float kAreaFloor = 1e-7f;
// Floor for tetrahedron volumes; inverted and degenerate tetrahedra are raised to it as well.
constexpr float kTetVolumeFloor = 1e-8f;
// Smallest vertex mass; lighter vertices are raised to it, with a warning for each.
constexpr float kMassFloor = 1e-7f;

// Marked noreturn, so callers such as material_thickness need no return statement after it.
template <typename... Args>
[[noreturn]] void throw_scene_error(fmt::format_string<Args...> f, Args&&... args) {
    throw std::runtime_error(fmt::format(f, std::forward<Args>(args)...));
}

// Narrows to 32 bits; this is exact for counts that validate_scene_objects has checked against
// absent_index.
uint count_of(std::size_t n) { return static_cast<uint>(n); }

float3 to_float3(const std::array<float, 3>& p) { return float3(p[0], p[1], p[2]); }

bool is_finite(const float3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Checks of the scene objects that must hold before any index is used: every element and
// pin index lies inside its object, the material matches the simulation type, the
// registration ids index the object list, and the totals fit 32-bit ids.
void validate_scene_objects(const std::vector<WorldData>& world_data) {
    // totals holds running sums of vertices, faces, edges, dihedral edges and tetrahedra, in that
    // order. 64 bits keep the sums from wrapping before the 32-bit check.
    const uint num_meshes = count_of(world_data.size());
    std::uint64_t totals[5] = {0, 0, 0, 0, 0};
    for (uint k = 0; k < num_meshes; ++k) {
        const WorldData& w = world_data[k];
        const auto& mesh = w.mesh;
        if (w.registration_id >= num_meshes) {
            throw_scene_error("Mesh {} ('{}') has registration id {}, outside the {} registered objects.", k, w.name,
                              w.registration_id, num_meshes);
        }
        // The material variant's alternative index must equal the simulation type's value, so the
        // enum and the variant list share one order.
        if (w.physics_material.index() != static_cast<std::size_t>(w.simulation_type)) {
            throw_scene_error("Mesh {} ('{}') has simulation type {} but a material of type {}.", k, w.name,
                              static_cast<uint>(w.simulation_type), w.physics_material.index());
        }
        // The front end settles is_shell from is_solid; a rigid material where the two
        // disagree has not been prepared and would be simulated as the wrong kind of body.
        if (const auto* rigid = std::get_if<RigidMaterial>(&w.physics_material);
            rigid != nullptr && rigid->is_shell == rigid->is_solid) {
            throw_scene_error(
                "Mesh {} ('{}') has a rigid material with is_shell {} and is_solid {}: a rigid body is a shell exactly "
                "when it is not solid.",
                k, w.name, rigid->is_shell, rigid->is_solid);
        }
        const std::uint64_t n = mesh.positions.size();
        // p is the global id of this object's first vertex; it is used only to report an offending
        // edge in merged numbering.
        const std::uint64_t p = totals[0];
        for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
            for (const uint v : mesh.faces[f]) {
                if (v >= n) {
                    throw_scene_error("Face {} of mesh {} ('{}') references vertex {}, outside its {} vertices.", f,
                                      k, w.name, v, n);
                }
            }
        }
        for (const auto& e : mesh.edges) {
            if (e[0] >= n || e[1] >= n) {
                throw_scene_error("Topology edge ({}, {}) crosses registered object {} vertex range [{}, {}).",
                                  p + e[0], p + e[1], k, p, p + n);
            }
        }
        for (std::size_t d = 0; d < mesh.dihedral_edges.size(); ++d) {
            for (const uint v : mesh.dihedral_edges[d]) {
                if (v >= n) {
                    throw_scene_error("Dihedral edge {} of mesh {} ('{}') references vertex {}, outside its {} vertices.",
                                      d, k, w.name, v, n);
                }
            }
        }
        for (std::size_t t = 0; t < mesh.tets.size(); ++t) {
            for (const uint v : mesh.tets[t]) {
                if (v >= n) {
                    throw_scene_error("Tetrahedron {} of mesh {} ('{}') references vertex {}, outside its {} vertices.",
                                      t, k, w.name, v, n);
                }
            }
        }
        // Pins are paired by position, so the index list and the stiffness list must have equal
        // length.
        if (w.fixed_point_indices.size() != w.fixed_point_stiffness.size()) {
            throw_scene_error("Mesh {} ('{}') has {} fixed-point indices but {} fixed-point stiffnesses.", k, w.name,
                              w.fixed_point_indices.size(), w.fixed_point_stiffness.size());
        }
        for (const uint v : w.fixed_point_indices) {
            if (v >= n) {
                throw_scene_error("Fixed point {} of mesh {} ('{}') is outside its {} vertices.", v, k, w.name, n);
            }
        }
        totals[0] += n;
        totals[1] += mesh.faces.size();
        totals[2] += mesh.edges.size();
        totals[3] += mesh.dihedral_edges.size();
        totals[4] += mesh.tets.size();
    }
    // Every device record needs at least one element; an empty scene is the caller's mistake.
    if (num_meshes == 0) throw_scene_error("The scene holds no objects: register at least one before initialising.");
    if (totals[0] == 0) throw_scene_error("The scene's {} objects hold no vertices.", num_meshes);
    // The 64-bit totals are compared with absent_index, so a total of 2^32 - 1 is refused as well
    // as anything larger.
    for (const std::uint64_t t : totals) {
        // All ones is the "absent" id, so every count stays below it.
        if (t >= absent_index) throw_scene_error("The scene holds {} elements of one kind, beyond 32-bit ids.", t);
    }
}

struct Aabb {
    float3 lo, hi;
};

// Step: counts, prefixes and the registration maps.
void count_and_prefix(const std::vector<WorldData>& world_data, HostMeshData& m) {
    // Prefixes are exclusive, with the total appended. Objects with 4 and 6 vertices give
    // prefix_num_verts = [0, 4, 10], so object k's vertices are [prefix[k], prefix[k + 1]).
    const uint num_meshes = count_of(world_data.size());
    m.num_meshes = num_meshes;
    m.prefix_num_verts.assign(num_meshes + 1, 0);
    m.prefix_num_faces.assign(num_meshes + 1, 0);
    m.prefix_num_edges.assign(num_meshes + 1, 0);
    m.prefix_num_dihedral_edges.assign(num_meshes + 1, 0);
    m.prefix_num_tets.assign(num_meshes + 1, 0);
    m.sorted_to_registration.assign(num_meshes, 0);
    m.registration_to_sorted.assign(num_meshes, 0);
    uint nv = 0, nf = 0, ne = 0, nd = 0, nt = 0;
    for (uint k = 0; k < num_meshes; ++k) {
        const WorldData& w = world_data[k];
        m.sorted_to_registration[k] = w.registration_id;
        // registration_to_sorted inverts sorted_to_registration; the registration id was
        // range-checked before it is used here.
        m.registration_to_sorted[w.registration_id] = k;
        m.prefix_num_verts[k] = nv;
        m.prefix_num_faces[k] = nf;
        m.prefix_num_edges[k] = ne;
        m.prefix_num_dihedral_edges[k] = nd;
        m.prefix_num_tets[k] = nt;
        nv += count_of(w.mesh.positions.size());
        nf += count_of(w.mesh.faces.size());
        ne += count_of(w.mesh.edges.size());
        nd += count_of(w.mesh.dihedral_edges.size());
        nt += count_of(w.mesh.tets.size());
    }
    m.prefix_num_verts[num_meshes] = m.num_verts = nv;
    m.prefix_num_faces[num_meshes] = m.num_faces = nf;
    m.prefix_num_edges[num_meshes] = m.num_edges = ne;
    m.prefix_num_dihedral_edges[num_meshes] = m.num_dihedral_edges = nd;
    m.prefix_num_tets[num_meshes] = m.num_tets = nt;
    compute::log_info("Mesh : (numVerts : {}) (numFaces : {})  (numEdges : {}) (numDihedralEdges : {}), (numTets : {})",
                      nv, nf, ne, nd, nt);
}

// Sizes and zeroes every per-element and per-object array from the counts, so place_object can
// write by global index from parallel tasks. Neighbour slots start at absent_index to mark no
// neighbour.
void size_containers(HostMeshData& m) {
    const uint V = m.num_verts, F = m.num_faces, E = m.num_edges, D = m.num_dihedral_edges, T = m.num_tets,
               M = m.num_meshes;
    m.sa_rest_x.assign(V, float3(0.0f));
    m.sa_rest_v.assign(V, float3(0.0f));
    m.sa_model_x.assign(V, float3(0.0f));
    m.sa_scaled_model_x.assign(V, float3(0.0f));
    m.sa_material_x.assign(V, float2(0.0f));
    m.sa_faces.assign(F, uint3(0u));
    m.sa_edges.assign(E, uint2(0u));
    m.sa_dihedral_edges.assign(D, uint4(0u));
    m.sa_tetrahedrons.assign(T, uint4(0u));
    m.sa_mesh_face_orientation.assign(M, 0u);
    m.sa_mesh_mass.assign(M, 0.0f);
    m.sa_vert_mass.assign(V, 0.0f);
    m.sa_vert_mass_inv.assign(V, 0.0f);
    m.sa_vert_is_fixed.assign(V, 0u);
    m.sa_vert_fixed_stiffness.assign(V, 0.0f);
    m.sa_vert_simulation_type.assign(V, 0u);
    m.sa_vert_local_index.assign(V, 0u);
    m.sa_vert_mesh_index.assign(V, 0u);
    m.sa_face_mesh_index.assign(F, 0u);
    m.sa_edge_mesh_index.assign(E, 0u);
    m.sa_dihedral_edge_mesh_index.assign(D, 0u);
    m.sa_tet_mesh_index.assign(T, 0u);
    m.sa_mesh_surface_area.assign(M, 0.0f);
    m.sa_mesh_volume.assign(M, 0.0f);
    m.sa_rest_vert_area.assign(V, 0.0f);
    m.sa_rest_edge_area.assign(E, 0.0f);
    m.sa_rest_face_area.assign(F, 0.0f);
    m.sa_rest_tet_volume.assign(T, 0.0f);
    m.sa_rest_vert_volume.assign(V, 0.0f);
    m.sa_vert_material_thickness.assign(V, 0.0f);
    m.sa_edge_material_thickness.assign(E, 0.0f);
    m.sa_face_material_thickness.assign(F, 0.0f);
    m.sa_mesh_translation.assign(M, float3(0.0f));
    m.sa_mesh_scale.assign(M, float3(0.0f));
    m.sa_mesh_rotation.assign(M, float3(0.0f));
    m.sa_edge_adj_faces.assign(E, uint2(absent_index));
    m.sa_edge_adj_edges.assign(E, uint4(absent_index));
    m.sa_face_adj_edges.assign(F, uint3(absent_index));
    m.sa_face_adj_faces.assign(F, uint3(absent_index));
    m.fixed_verts.clear();
    m.mesh_fixed_verts.assign(M, {});
}

// Step: placement, global ids, object indices, pins and per-object statistics.
void place_object(const WorldData& w, uint k, HostMeshData& m) {
    const auto& mesh = w.mesh;
    const uint p = m.prefix_num_verts[k];
    const uint nv = count_of(mesh.positions.size());
    m.sa_mesh_translation[k] = w.translation;
    m.sa_mesh_rotation[k] = w.rotation;
    m.sa_mesh_scale[k] = w.scale;
    m.sa_mesh_face_orientation[k] = w.face_orientation;

    // One transform per object maps model coordinates to rest positions; the scale is also applied
    // on its own for sa_scaled_model_x.
    const float4x4 transform = make_rest_transform(w.translation, w.rotation, w.scale);
    const uint sim_type = static_cast<uint>(w.simulation_type);
    CpuParallel::parallel_for(0, nv, [&](uint i) {
        // Global vertex id g = prefix + local index, and each task writes only its own g.
        const uint g = p + i;
        const float3 model = to_float3(mesh.positions[i]);
        m.sa_model_x[g] = model;
        m.sa_scaled_model_x[g] = model * w.scale;
        m.sa_rest_x[g] = apply_rest_transform(transform, model);
        m.sa_rest_v[g] = float3(0.0f);
        m.sa_vert_mesh_index[g] = k;
        m.sa_vert_simulation_type[g] = sim_type;
        m.sa_vert_local_index[g] = i;
        // Material coordinates take the model's x and z components.
        m.sa_material_x[g] = float2(model.x, model.z);
    });

    // Checked after the parallel loop so the throw happens on the calling thread; a non-finite
    // rest position stops the object before its elements are placed.
    for (uint i = 0; i < nv; ++i) {
        if (!is_finite(m.sa_rest_x[p + i])) {
            throw_scene_error("Vertex {} of mesh {} ('{}') has a non-finite rest position.", i, k, w.name);
        }
    }

    const uint fp = m.prefix_num_faces[k];
    CpuParallel::parallel_for(0, count_of(mesh.faces.size()), [&](uint i) {
        const auto& f = mesh.faces[i];
        // Element indices are shifted by the object's vertex prefix to become global ids.
        m.sa_faces[fp + i] = uint3(f[0] + p, f[1] + p, f[2] + p);
        m.sa_face_mesh_index[fp + i] = k;
    });
    const uint ep = m.prefix_num_edges[k];
    CpuParallel::parallel_for(0, count_of(mesh.edges.size()), [&](uint i) {
        const auto& e = mesh.edges[i];
        m.sa_edges[ep + i] = uint2(e[0] + p, e[1] + p);
        m.sa_edge_mesh_index[ep + i] = k;
    });
    const uint dp = m.prefix_num_dihedral_edges[k];
    CpuParallel::parallel_for(0, count_of(mesh.dihedral_edges.size()), [&](uint i) {
        const auto& d = mesh.dihedral_edges[i];
        m.sa_dihedral_edges[dp + i] = uint4(d[0] + p, d[1] + p, d[2] + p, d[3] + p);
        m.sa_dihedral_edge_mesh_index[dp + i] = k;
    });
    const uint tp = m.prefix_num_tets[k];
    CpuParallel::parallel_for(0, count_of(mesh.tets.size()), [&](uint i) {
        const auto& t = mesh.tets[i];
        m.sa_tetrahedrons[tp + i] = uint4(t[0] + p, t[1] + p, t[2] + p, t[3] + p);
        m.sa_tet_mesh_index[tp + i] = k;
    });

    auto& pins = m.mesh_fixed_verts[k];
    pins.resize(w.fixed_point_indices.size());
    // A pin listed twice appears twice in fixed_verts and in the object's pin list, and the later
    // stiffness wins.
    for (std::size_t j = 0; j < w.fixed_point_indices.size(); ++j) {
        const uint g = p + w.fixed_point_indices[j];
        m.sa_vert_is_fixed[g] = 1u;
        m.sa_vert_fixed_stiffness[g] = w.fixed_point_stiffness[j];
        m.fixed_verts.push_back(g);
        pins[j] = g;
    }

    // The box starts inverted, so the first point replaces both corners in the min/max reduction.
    const Aabb empty_box{float3(3.4028235e38f), float3(-3.4028235e38f)};
    const Aabb box = CpuParallel::parallel_for_and_reduce<Aabb>(
        0, nv, [&](uint i) { return Aabb{m.sa_rest_x[p + i], m.sa_rest_x[p + i]}; },
        [](const Aabb& a, const Aabb& b) { return Aabb{glm::min(a.lo, b.lo), glm::max(a.hi, b.hi)}; }, empty_box, 256);
    const uint ne = count_of(mesh.edges.size());
    // The average edge length is only logged; nothing stored depends on it.
    const float edge_length_sum = CpuParallel::parallel_for_and_reduce_sum<float>(0, ne, [&](uint i) {
        const uint2 e = m.sa_edges[ep + i];
        return glm::length(m.sa_rest_x[e.x] - m.sa_rest_x[e.y]);
    });
    compute::log_info(
        "Mesh {:<2} : numVerts = {:<5}, numFaces = {:<5}, numEdges = {:<5}, numTets = {:5} avgEdgeLength = {:2.4f}, "
        "AABB range = {}",
        k, nv, mesh.faces.size(), ne, mesh.tets.size(), edge_length_sum / static_cast<float>(ne), box.hi - box.lo);
}

// Step: vertex adjacency, in ascending element order, each list flattened right after.
void build_vertex_adjacency(HostMeshData& m) {
    // Each list fills in ascending element id, because the loops visit the elements in order.
    const uint V = m.num_verts;
    m.vert_adj_faces.assign(V, {});
    for (uint f = 0; f < m.num_faces; ++f) {
        for (int j = 0; j < 3; ++j) m.vert_adj_faces[m.sa_faces[f][j]].push_back(f);
    }
    flatten_to_csr(m.vert_adj_faces_csr, m.vert_adj_faces);
    m.vert_adj_edges.assign(V, {});
    for (uint e = 0; e < m.num_edges; ++e) {
        for (int j = 0; j < 2; ++j) m.vert_adj_edges[m.sa_edges[e][j]].push_back(e);
    }
    flatten_to_csr(m.vert_adj_edges_csr, m.vert_adj_edges);
    m.vert_adj_dihedral_edges.assign(V, {});
    for (uint d = 0; d < m.num_dihedral_edges; ++d) {
        for (int j = 0; j < 4; ++j) m.vert_adj_dihedral_edges[m.sa_dihedral_edges[d][j]].push_back(d);
    }
    flatten_to_csr(m.vert_adj_dihedral_edges_csr, m.vert_adj_dihedral_edges);
    m.vert_adj_tets.assign(V, {});
    for (uint t = 0; t < m.num_tets; ++t) {
        for (int j = 0; j < 4; ++j) m.vert_adj_tets[m.sa_tetrahedrons[t][j]].push_back(t);
    }
    flatten_to_csr(m.vert_adj_tets_csr, m.vert_adj_tets);
    // Vertex neighbours come from the edge list only, so vertices joined through a face or
    // tetrahedron but not by an edge are not neighbours here.
    m.vert_adj_verts.assign(V, {});
    for (uint e = 0; e < m.num_edges; ++e) {
        const uint2 ab = m.sa_edges[e];
        m.vert_adj_verts[ab.x].push_back(ab.y);
        m.vert_adj_verts[ab.y].push_back(ab.x);
    }
    flatten_to_csr(m.vert_adj_verts_csr, m.vert_adj_verts);
}

// Step: connected components of each object's edge graph; the graph must stay inside the
// object's vertex range.
void label_components(HostMeshData& m) {
    // -1 marks unvisited. Component ids restart at 0 in each object, so a component is identified
    // by its object and its index together.
    m.vert_component_index.assign(m.num_verts, -1);
    std::vector<uint> stack;
    for (uint k = 0; k < m.num_meshes; ++k) {
        const uint p = m.prefix_num_verts[k], q = m.prefix_num_verts[k + 1];
        uint c = 0;
        for (uint v = p; v < q; ++v) {
            if (m.vert_component_index[v] != -1) continue;
            if (c == absent_index) throw_scene_error("Topology component count overflow in registered object {}.", k);
            m.vert_component_index[v] = static_cast<int>(c);
            // Depth-first search with an explicit stack, so a large component does not deepen the
            // call stack.
            stack.push_back(v);
            while (!stack.empty()) {
                const uint u = stack.back();
                stack.pop_back();
                for (const uint w : m.vert_adj_verts[u]) {
                    // The edge graph must stay inside [p, q), the object's vertex range; an edge
                    // into another object is a scene error.
                    if (w < p || w >= q) {
                        throw_scene_error("Topology edge ({}, {}) crosses registered object {} vertex range [{}, {}).",
                                          u, w, k, p, q);
                    }
                    if (m.vert_component_index[w] == -1) {
                        m.vert_component_index[w] = static_cast<int>(c);
                        stack.push_back(w);
                    }
                }
            }
            ++c;
        }
    }
}

// Step: the three edges of every face, slot 0 = (a, b), 1 = (b, c), 2 = (c, a).
void find_face_edges(HostMeshData& m) {
    // Per face: 0 when its edges were found, else the number of distinct edges found plus
    // one, or absent_index when three were found but one side has none. Checked after the loop
    // so that a scene error can be thrown on the calling thread.
    constexpr uint kMaxKept = 16;
    std::vector<uint> status(m.num_faces, 0u);
    CpuParallel::parallel_for(0, m.num_faces, [&](uint f) {
        const uint3 abc = m.sa_faces[f];
        std::array<uint, kMaxKept> found{};
        uint kept = 0, count = 0;
        for (int j = 0; j < 3; ++j) {
            // Each edge of the face appears in the lists of both its ends, so the find against
            // found keeps one copy. Only edges whose two ends are both corners of the face are
            // counted.
            for (const uint e : m.vert_adj_edges[abc[j]]) {
                const uint2 uv = m.sa_edges[e];
                const bool in_face = (uv.x == abc.x || uv.x == abc.y || uv.x == abc.z) &&
                                     (uv.y == abc.x || uv.y == abc.y || uv.y == abc.z);
                if (!in_face || std::find(found.begin(), found.begin() + kept, e) != found.begin() + kept) continue;
                if (kept < kMaxKept) found[kept++] = e;
                ++count;
            }
        }
        // Storing count + 1 keeps 0 for success, so a face with no edge at all stores 1 and the
        // message reports a count of 0.
        if (count != 3) {
            status[f] = count + 1;
            return;
        }
        uint3 slots(absent_index);
        for (uint i = 0; i < 3; ++i) {
            const uint2 uv = m.sa_edges[found[i]];
            for (int s = 0; s < 3; ++s) {
                // Slot s is the side from corner s to corner s + 1: for face (5, 7, 9), edge (9,
                // 5) lands in slot 2. Two distinct edges over the same side leave another slot
                // empty, which gives the absent_index status.
                const uint a = abc[s], b = abc[(s + 1) % 3];
                if ((uv.x == a && uv.y == b) || (uv.x == b && uv.y == a)) slots[s] = found[i];
            }
        }
        m.sa_face_adj_edges[f] = slots;
        if (slots.x == absent_index || slots.y == absent_index || slots.z == absent_index) status[f] = absent_index;
    });
    // Faces are checked in order, so the lowest offending face is the one reported.
    for (uint f = 0; f < m.num_faces; ++f) {
        if (status[f] == absent_index) throw_scene_error("Can not find adjacent edge for face {}", f);
        if (status[f] != 0) throw_scene_error("Face {} adj edge count {} != 3", f, status[f] - 1);
    }
}

// Steps: faces of every edge, then the edge and face neighbourhoods.
void build_edge_and_face_adjacency(HostMeshData& m) {
    m.edge_adj_faces.assign(m.num_edges, {});
    for (uint f = 0; f < m.num_faces; ++f) {
        for (int s = 0; s < 3; ++s) {
            // Every slot holds a valid edge here, because find_face_edges throws otherwise.
            const uint e = m.sa_face_adj_edges[f][s];
            auto& faces = m.edge_adj_faces[e];
            // The fixed pair keeps the first two faces of each edge in face order; any further
            // faces stay only in edge_adj_faces.
            if (faces.size() < 2) m.sa_edge_adj_faces[e][static_cast<int>(faces.size())] = f;
            faces.push_back(f);
        }
    }

    m.edge_adj_edges.assign(m.num_edges, {});
    CpuParallel::parallel_for(0, m.num_edges, [&](uint e) {
        auto& out = m.edge_adj_edges[e];
        out.reserve(2 * m.edge_adj_faces[e].size());
        // Each face on the edge adds its other two edges, so an edge shared by two faces gets four
        // neighbours, which exactly fill the fixed uint4.
        for (const uint f : m.edge_adj_faces[e]) {
            const uint3 slots = m.sa_face_adj_edges[f];
            if (slots.x == e) {
                out.push_back(slots.y);
                out.push_back(slots.z);
            } else if (slots.y == e) {
                out.push_back(slots.x);
                out.push_back(slots.z);
            } else if (slots.z == e) {
                out.push_back(slots.x);
                out.push_back(slots.y);
            } else {
                compute::log_fatal("Can not find adjacent edge");
            }
        }
        uint4 first(absent_index);
        for (std::size_t i = 0; i < std::min<std::size_t>(4, out.size()); ++i) first[static_cast<int>(i)] = out[i];
        m.sa_edge_adj_edges[e] = first;
    });

    m.face_adj_faces.assign(m.num_faces, {});
    CpuParallel::parallel_for(0, m.num_faces, [&](uint f) {
        auto& out = m.face_adj_faces[f];
        for (int s = 0; s < 3; ++s) {
            // For a face whose three edges each border exactly one other face, entry s of the
            // fixed uint3 is the neighbour across side s. A boundary side adds nothing and shifts
            // the later neighbours down.
            for (const uint g : m.edge_adj_faces[m.sa_face_adj_edges[f][s]]) {
                if (g != f) out.push_back(g);
            }
        }
        uint3 first(absent_index);
        for (std::size_t i = 0; i < std::min<std::size_t>(3, out.size()); ++i) first[static_cast<int>(i)] = out[i];
        m.sa_face_adj_faces[f] = first;
    });

    // Flattened only after the parallel loops have filled every nested list.
    flatten_to_csr(m.edge_adj_faces_csr, m.edge_adj_faces);
    flatten_to_csr(m.edge_adj_edges_csr, m.edge_adj_edges);
    flatten_to_csr(m.face_adj_faces_csr, m.face_adj_faces);
}

// Step: rest areas, volumes and thickness per element; floors counted and reported.
void compute_rest_measures(const std::vector<WorldData>& world_data, const std::vector<float>& thickness,
                           HostMeshData& m) {
    std::vector<char> shell(m.num_meshes);
    // Shell flags per object, read by the vertex volume rule below.
    for (uint k = 0; k < m.num_meshes; ++k) shell[k] = material_common(world_data[k].physics_material).is_shell;

    // Rest measures assume every vertex touches a face, so vertices used only by tetrahedra, or by
    // nothing, are refused first.
    for (uint v = 0; v < m.num_verts; ++v) {
        if (m.vert_adj_faces[v].empty()) throw_scene_error("Vertex {} has no adjacent face!", v);
    }
    // Relaxed counters are enough because they are read only after the loops; small_areas counts
    // floored faces, vertices and edges together.
    std::atomic<uint> small_areas{0}, small_volumes{0};
    const auto& x = m.sa_rest_x;

    CpuParallel::parallel_for(0, m.num_faces, [&](uint f) {
        const uint3 abc = m.sa_faces[f];
        float area = triangle_area(x[abc.x], x[abc.y], x[abc.z]);
        if (area < kAreaFloor) {
            small_areas.fetch_add(1, std::memory_order_relaxed);
            area = kAreaFloor;
        }
        m.sa_rest_face_area[f] = area;
        m.sa_face_material_thickness[f] = thickness[m.sa_face_mesh_index[f]];
    });

    CpuParallel::parallel_for(0, m.num_tets, [&](uint t) {
        const uint4 abcd = m.sa_tetrahedrons[t];
        const float3 a = x[abcd.x];
        // Signed volume from the triple product: positive when b - a, c - a and d - a form a
        // right-handed set, negative otherwise. The !(volume >= floor) form also floors NaN and
        // negative volumes.
        float volume = glm::dot(x[abcd.y] - a, glm::cross(x[abcd.z] - a, x[abcd.w] - a)) / 6.0f;
        if (!(volume >= kTetVolumeFloor)) {
            small_volumes.fetch_add(1, std::memory_order_relaxed);
            volume = kTetVolumeFloor;
        }
        m.sa_rest_tet_volume[t] = volume;
    });

    CpuParallel::parallel_for(0, m.num_verts, [&](uint v) {
        const uint k = m.sa_vert_mesh_index[v];
        double sum = 0.0;
        // Each face gives a third of its area to each corner, summed in double: six faces of area
        // 0.3 give 0.6.
        for (const uint f : m.vert_adj_faces[v]) sum += static_cast<double>(m.sa_rest_face_area[f]) / 3.0;
        if (sum < static_cast<double>(kAreaFloor)) {
            small_areas.fetch_add(1, std::memory_order_relaxed);
            sum = static_cast<double>(kAreaFloor);
        }
        const float area = static_cast<float>(sum);
        m.sa_rest_vert_area[v] = area;
        m.sa_vert_material_thickness[v] = thickness[k];
        // Shells and vertices without tetrahedra get area times thickness; a solid's tetrahedral
        // vertex gets a quarter of each adjacent tetrahedron's volume.
        if (shell[k] || m.vert_adj_tets[v].empty()) {
            m.sa_rest_vert_volume[v] = area * thickness[k];
        } else {
            double volume = 0.0;
            for (const uint t : m.vert_adj_tets[v]) volume += static_cast<double>(m.sa_rest_tet_volume[t]) * 0.25;
            m.sa_rest_vert_volume[v] = static_cast<float>(volume);
        }
    });

    CpuParallel::parallel_for(0, m.num_edges, [&](uint e) {
        double sum = 0.0;
        // An edge takes a third of each adjacent face's area; an edge with no face is floored and
        // counted.
        for (const uint f : m.edge_adj_faces[e]) sum += static_cast<double>(m.sa_rest_face_area[f]) / 3.0;
        if (m.edge_adj_faces[e].empty() || sum < static_cast<double>(kAreaFloor)) {
            small_areas.fetch_add(1, std::memory_order_relaxed);
            sum = static_cast<double>(kAreaFloor);
        }
        m.sa_rest_edge_area[e] = static_cast<float>(sum);
        m.sa_edge_material_thickness[e] = thickness[m.sa_edge_mesh_index[e]];
    });

    if (const uint s = small_areas.load(); s > 0) {
        compute::log_warning("{} faces have small area < {}, set to {:.3e}", s, kAreaFloor, kAreaFloor);
    }
    if (const uint t = small_volumes.load(); t > 0) {
        compute::log_warning("{} tets have small volume < {}, set to {:.3e}", t, kTetVolumeFloor, kTetVolumeFloor);
    }
}

// Step: volume, surface area and body mass of every object.
void compute_object_volumes_and_masses(const std::vector<WorldData>& world_data, const std::vector<float>& thickness,
                                       HostMeshData& m) {
    const auto& x = m.sa_rest_x;
    for (uint k = 0; k < m.num_meshes; ++k) {
        const WorldData& w = world_data[k];
        const MaterialCommon& material = material_common(w.physics_material);
        const uint fp = m.prefix_num_faces[k], nf = m.prefix_num_faces[k + 1] - fp;
        const uint tp = m.prefix_num_tets[k], nt = m.prefix_num_tets[k + 1] - tp;
        double volume = 0.0;
        // Shell volume is area times thickness summed over faces, which matches the per-vertex
        // volumes above, as they split the same product into thirds.
        if (material.is_shell) {
            volume = CpuParallel::parallel_for_and_reduce_sum<double>(0, nf, [&](uint i) {
                return static_cast<double>(m.sa_rest_face_area[fp + i]) * static_cast<double>(thickness[k]);
            });
        } else if (nt == 0) {
            if (w.simulation_type == Material::MaterialType::Tetrahedral) {
                throw_scene_error("Mesh {} is set as Tetrahedral type but has no tetrahedron elements!", k);
            }
            // Enclosed volume by the divergence theorem: signed tetrahedra with the origin.
            volume = CpuParallel::parallel_for_and_reduce_sum<double>(0, nf, [&](uint i) {
                const uint3 abc = m.sa_faces[fp + i];
                const glm::dvec3 a(x[abc.x]), b(x[abc.y]), c(x[abc.z]);
                // dot(a, cross(b - a, c - a)) equals dot(a, cross(b, c)), six times the signed
                // volume of tetrahedron (0, a, b, c); a closed, outward-wound surface sums to a
                // positive enclosed volume.
                return glm::dot(a, glm::cross(b - a, c - a)) / 6.0;
            });
        } else {
            // Solids with tetrahedra sum their already floored tetrahedron volumes.
            volume = CpuParallel::parallel_for_and_reduce_sum<double>(
                0, nt, [&](uint i) { return static_cast<double>(m.sa_rest_tet_volume[tp + i]); });
        }
        const float volume_f = static_cast<float>(volume);
        // The negated comparison refuses NaN as well as zero and negative volumes.
        if (!(volume_f > 0.0f) || !std::isfinite(volume_f)) {
            throw_scene_error(
                "Mesh {} ('{}') has volume {}: a simulated object needs a positive, finite volume (a shell a positive "
                "thickness, a rod a positive radius, a solid a closed, outward-wound surface).",
                k, w.name, volume_f);
        }
        const double surface_area = CpuParallel::parallel_for_and_reduce_sum<double>(
            0, nf, [&](uint i) { return static_cast<double>(m.sa_rest_face_area[fp + i]); });
        // A nonzero material mass overrides density: volume 0.5 with density 1000 gives mass 500
        // unless a mass is given.
        const float mass = material.mass != 0.0f ? material.mass : volume_f * material.density;
        if (!(mass >= 0.0f) || !std::isfinite(mass)) {
            throw_scene_error("Mesh {} ('{}') has body mass {}: the mass must be finite and not negative.", k, w.name,
                              mass);
        }
        m.sa_mesh_volume[k] = volume_f;
        m.sa_mesh_surface_area[k] = static_cast<float>(surface_area);
        m.sa_mesh_mass[k] = mass;
        const uint nv = m.prefix_num_verts[k + 1] - m.prefix_num_verts[k];
        const std::string area_text =
            material.is_shell ? fmt::format(", surface area = {}", static_cast<float>(surface_area)) : std::string();
        compute::log_info("Mesh {}'s volume = {}{}, body mass = {}, avg vert mass = {}", k, volume_f, area_text, mass,
                          mass / static_cast<float>(nv));
    }
}

// Step: each vertex takes its volume share of its object's mass.
void compute_vertex_masses(HostMeshData& m) {
    CpuParallel::parallel_for(0, m.num_verts, [&](uint v) {
        const uint k = m.sa_vert_mesh_index[v];
        // weight is the vertex volume over the object volume. A vertex volume of 0.01 in an object
        // of volume 2 and mass 500 gives 0.005 * 500 = 2.5.
        const float weight = m.sa_rest_vert_volume[v] / m.sa_mesh_volume[k];
        float mass = weight * m.sa_mesh_mass[k];
        if (mass < kMassFloor) {
            compute::log_warning("Vert {} in mesh {} has very small mass {}, volume = {}, weight = {}", v, k, mass,
                                 m.sa_rest_vert_volume[v], weight);
            mass = kMassFloor;
        }
        m.sa_vert_mass[v] = mass;
        // Pinned vertices keep their mass but get an inverse mass of 0.
        m.sa_vert_mass_inv[v] = m.sa_vert_is_fixed[v] != 0u ? 0.0f : 1.0f / mass;
    });
}

// Step: every derived measure must be finite. A size or position near the float limit can
// overflow an area, volume or mass (or leave 0/0 in a vertex's share of its object's mass)
// while every position is finite; the solver would meet the infinity or NaN in its first
// evaluation, so such a scene is refused here, naming the object.
void check_finite_measures(const std::vector<WorldData>& world_data, const HostMeshData& m) {
    // Walks each array in index order and throws at the first non-finite value, naming that
    // element's object through the matching index array.
    const auto check = [&](const std::vector<float>& values, const std::vector<uint>& object_of, const char* quantity,
                           const char* element) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (std::isfinite(values[i])) continue;
            const uint k = object_of[i];
            throw_scene_error(
                "Mesh {} ('{}') has a non-finite {} ({} at {} {}): its size or positions are beyond the float range "
                "of the derived measures.",
                k, world_data[k].name, quantity, values[i], element, i);
        }
    };
    check(m.sa_rest_face_area, m.sa_face_mesh_index, "rest area", "face");
    check(m.sa_rest_edge_area, m.sa_edge_mesh_index, "rest area", "edge");
    check(m.sa_rest_vert_area, m.sa_vert_mesh_index, "rest area", "vertex");
    check(m.sa_rest_tet_volume, m.sa_tet_mesh_index, "rest volume", "tetrahedron");
    check(m.sa_rest_vert_volume, m.sa_vert_mesh_index, "rest volume", "vertex");
    check(m.sa_vert_mass, m.sa_vert_mesh_index, "mass", "vertex");
    check(m.sa_vert_mass_inv, m.sa_vert_mesh_index, "inverse mass", "vertex");
    // Per-object arrays use the identity map as their object index.
    std::vector<uint> objects(m.num_meshes);
    for (uint k = 0; k < m.num_meshes; ++k) objects[k] = k;
    check(m.sa_mesh_surface_area, objects, "surface area", "object");
}

}  // namespace

float material_thickness(const WorldData& world) {
    const PhysicsMaterial& material = world.physics_material;
    // Non-shell materials have no thickness. Shells take the material's thickness and rods their
    // diameter; a shell material of any other kind is an error.
    if (!material_common(material).is_shell) return 0.0f;
    if (const auto* cloth = std::get_if<ClothMaterial>(&material)) return cloth->thickness;
    if (const auto* rigid = std::get_if<RigidMaterial>(&material)) return rigid->thickness;
    if (const auto* rod = std::get_if<RodMaterial>(&material)) return 2.0f * rod->radius;
    throw_scene_error("Mesh {} should not have thickness", world.name);
}

void init_mesh_data(const std::vector<WorldData>& world_data, HostMeshData* mesh_data) {
    // Validation runs before anything indexes into the scene's arrays.
    validate_scene_objects(world_data);

    // Built aside and moved in at the end, so a scene error leaves the caller's record as
    // it was.
    HostMeshData m;
    count_and_prefix(world_data, m);
    size_containers(m);
    // Objects are placed in list order, so object k's ranges begin at its prefixes.
    for (uint k = 0; k < m.num_meshes; ++k) place_object(world_data[k], k, m);
    build_vertex_adjacency(m);
    label_components(m);
    find_face_edges(m);
    build_edge_and_face_adjacency(m);

    // One thickness per object, shared by the rest measures and the object volumes.
    std::vector<float> thickness(m.num_meshes);
    for (uint k = 0; k < m.num_meshes; ++k) thickness[k] = material_thickness(world_data[k]);
    compute_rest_measures(world_data, thickness, m);
    compute_object_volumes_and_masses(world_data, thickness, m);
    compute_vertex_masses(m);
    check_finite_measures(world_data, m);

    *mesh_data = std::move(m);
}

namespace {

/// The nested lists of the record and the CSR form each is rebuilt from, with its length.
template <typename F>
void for_each_rebuildable_list(HostMeshData& m, F&& f) {
    // Only these five lists are covered; the dihedral, tetrahedron and face-face lists keep their
    // nested form.
    f(m.vert_adj_verts, m.vert_adj_verts_csr, m.num_verts);
    f(m.vert_adj_faces, m.vert_adj_faces_csr, m.num_verts);
    f(m.vert_adj_edges, m.vert_adj_edges_csr, m.num_verts);
    f(m.edge_adj_faces, m.edge_adj_faces_csr, m.num_edges);
    f(m.edge_adj_edges, m.edge_adj_edges_csr, m.num_edges);
}

}  // namespace

void release_mesh_adjacency_lists(HostMeshData& mesh) {
    // Frees the nested lists and keeps the CSR copies they are rebuilt from.
    for_each_rebuildable_list(mesh, [](auto& lists, const auto&, uint) { release_storage(lists); });
}

void build_mesh_adjacency_lists(HostMeshData& mesh) {
    for_each_rebuildable_list(mesh, [](std::vector<std::vector<uint>>& lists, const std::vector<uint>& csr, uint n) {
        // Lists that are already present, or a length of zero, are left as they are, so a second
        // call does nothing.
        if (!lists.empty() || n == 0) return;
        // n lists need n + 1 offsets, so a CSR of n or fewer entries cannot hold them.
        if (csr.size() <= n) compute::log_fatal("Adjacency CSR of {} entries cannot hold {} lists", csr.size(), n);
        lists.resize(n);
        CpuParallel::parallel_for(0, n, [&](uint i) {
            // Each task copies row i of the CSR into its own list.
            const std::span<const uint> row = csr_row(csr, i);
            lists[i].assign(row.begin(), row.end());
        });
    });
}

}  // namespace qrl::Initializer
