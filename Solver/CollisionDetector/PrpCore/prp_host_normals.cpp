/*
 * Builds two per-element inputs of the host PRP driver: normals for every face, edge and vertex
 * from the current positions, and per-vertex lists of contour-side keys from the narrow-phase
 * edge–face pairs. The normals come from three parallel loops whose only shared state is the
 * face-normal list, written by the first loop and read by the other two. The key pass scatters
 * keys from each pair into per-vertex buckets concurrently, then orders each bucket so that the
 * result does not depend on thread scheduling.
 */
#include "Solver/CollisionDetector/PrpCore/prp_host_normals.h"

#include "Compute/log.h"
#include "Solver/CollisionDetector/PrpCore/prp_normal_kernel.h"
#include "Solver/Utils/concurrent_nested_vector.h"
#include "Solver/Utils/cpu_parallel.h"

#include <algorithm>

namespace qrl {

void prp_compute_host_normals(const HostMeshData& mesh, const HostSimulationData& sim, std::vector<float3>& face_normals,
                              std::vector<float3>& edge_normals, std::vector<float3>& vert_normals) {
    // Resizing first lets each parallel iteration write only its own entry without
    // synchronisation, and every entry is overwritten, so values from an earlier call never
    // survive.
    face_normals.resize(mesh.num_faces);
    edge_normals.resize(mesh.num_edges);
    vert_normals.resize(mesh.num_verts);
    const std::vector<float3>& x = sim.sa_x;
    // Edges and vertices read the face normals, so the face pass completes first.
    CpuParallel::parallel_for(0, mesh.num_faces, [&](uint f) {
        face_normals[f] = prp_face_normal_of(f, mesh.sa_faces, x, mesh.sa_face_mesh_index, mesh.sa_mesh_face_orientation);
    });
    CpuParallel::parallel_for(0, mesh.num_edges, [&](uint e) {
        // Each edge reads only face normals finished by the previous loop, and its adjacency list
        // fixes the summation order, so the result is the same for any worker count.
        edge_normals[e] = prp_area_weighted_normal(mesh.edge_adj_faces[e], mesh.sa_rest_face_area, face_normals);
    });
    CpuParallel::parallel_for(0, mesh.num_verts, [&](uint v) {
        vert_normals[v] = prp_area_weighted_normal(mesh.vert_adj_faces[v], mesh.sa_rest_face_area, face_normals);
    });
}

void prp_build_vertex_boundary_flags(std::span<const CollisionPair::EfPair> ef_pairs,
                                     std::span<const uint> ef_pair_contour_index,
                                     std::span<const uint> ef_pair_mesh_index, uint num_verts,
                                     std::vector<std::vector<uint>>& vert_adj_contours) {
    const uint n = static_cast<uint>(ef_pairs.size());
    // Both lists are indexed by pair i inside the loop, so each needs at least n entries; extra
    // entries are ignored.
    if (ef_pair_contour_index.size() < n || ef_pair_mesh_index.size() < n) {
        compute::log_fatal("Vertex contour keys expect {} contour and side indices, got {} and {}.", n,
                           ef_pair_contour_index.size(), ef_pair_mesh_index.size());
    }
    ConcurrentNestedVector keys(num_verts);
    CpuParallel::parallel_for(0, n, [&](uint i) {
        const CollisionPair::EfPair& p = ef_pairs[i];
        if (p.indices[0] == p.indices[1]) return;  // a loop-vertex pair marks no side
        // Example: contour 3 on side 1 gives k = 7 for the edge's vertices and k ^ 1 = 6 for the
        // face's; a vertex touched from both sides of contour 3 ends up holding both 6 and 7.
        const uint k = 2u * ef_pair_contour_index[i] + ef_pair_mesh_index[i];
        // The edge lies on the pair's side, the face on the other side.
        for (int j = 0; j < 2; ++j) keys.push_back(p.indices[j] & CollisionPair::mask_vertex_index, k);
        // Words 2 to 4 are the face's vertices; a vertex can receive the same key from several
        // pairs, and the sort below collapses those repeats.
        for (int j = 2; j < 5; ++j) keys.push_back(p.indices[j] & CollisionPair::mask_vertex_index, k ^ 1u);
    });
    vert_adj_contours = keys.take();
    // The append order depends on scheduling; sorting and de-duplicating removes it.
    CpuParallel::parallel_for(0, num_verts, [&](uint v) {
        std::vector<uint>& list = vert_adj_contours[v];
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    });
}

void prp_build_vertex_boundary_flags(const HostCollisionData& collision, const HostUntanglingData& untangling,
                                     const HostMeshData& mesh, std::vector<std::vector<uint>>& vert_adj_contours) {
    // A count list without the edge–face slot means no pairs, so every vertex gets an empty list.
    const uint n = collision.narrow_phase_count.size() > narrow_phase_slot_ef
                       ? collision.narrow_phase_count[narrow_phase_slot_ef]
                       : 0u;
    if (n > collision.narrow_phase_list_ef.size()) {
        compute::log_fatal("Vertex contour keys: {} edge-face pairs counted, {} listed.", n,
                           collision.narrow_phase_list_ef.size());
    }
    // Only the first n entries of the list are live; the list may hold more.
    prp_build_vertex_boundary_flags(std::span(collision.narrow_phase_list_ef.data(), n),
                                    untangling.ef_pair_contour_index, untangling.ef_pair_mesh_index, mesh.num_verts,
                                    vert_adj_contours);
}

}  // namespace qrl
