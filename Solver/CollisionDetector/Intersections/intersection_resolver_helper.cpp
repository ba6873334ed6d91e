/*
 * Two groups of small helpers used by the intersection resolver. The first is set algebra on
 * ascending id lists through the standard sorted-range algorithms. The second is membership tests
 * on the host mesh: direct comparisons against an edge's or face's vertex ids, and linear scans of
 * its adjacency lists. The last group converts uint2/3/4 vectors into id lists.
 */
#include "Solver/CollisionDetector/Intersections/intersection_resolver_helper.h"

#include <algorithm>
#include <iterator>

namespace qrl {

namespace SetOperation {

// Both inputs must be sorted ascending, or the result is unspecified. With duplicates, an id
// appears min(count in A, count in B) times. The reserve is an upper bound on the output size.
std::vector<uint> get_elements_in_both_A_and_B(const std::vector<uint>& A, const std::vector<uint>& B) {
    std::vector<uint> out;
    out.reserve(std::min(A.size(), B.size()));
    std::set_intersection(A.begin(), A.end(), B.begin(), B.end(), std::back_inserter(out));
    return out;
}

// This also requires sorted input; an id appearing in A more often than in B keeps the surplus
// copies.
std::vector<uint> A_remove_B(const std::vector<uint>& A, const std::vector<uint>& B) {
    std::vector<uint> out;
    out.reserve(A.size());
    std::set_difference(A.begin(), A.end(), B.begin(), B.end(), std::back_inserter(out));
    return out;
}

}  // namespace SetOperation

namespace {
bool list_contains(const std::vector<uint>& list, uint id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}
}  // namespace

bool edge_contains_vert(const HostMeshData* mesh, uint edge, uint vert) {
    const uint2 e = mesh->sa_edges[edge];
    return e.x == vert || e.y == vert;
}

bool face_contains_vert(const HostMeshData* mesh, uint face, uint vert) {
    const uint3 f = mesh->sa_faces[face];
    return f.x == vert || f.y == vert || f.z == vert;
}

// The test runs through the edge's face list, not the face's vertices, so it depends on
// edge_adj_faces being complete.
bool face_contains_edge(const HostMeshData* mesh, uint face, uint edge) {
    return list_contains(mesh->edge_adj_faces[edge], face);
}

// The result is directional: it scans only a's list, so it matches b's view only if the mesh lists
// are symmetric.
bool edges_adjacent(const HostMeshData* mesh, uint a, uint b) { return list_contains(mesh->edge_adj_edges[a], b); }

bool verts_adjacent(const HostMeshData* mesh, uint a, uint b) { return list_contains(mesh->vert_adj_verts[a], b); }

std::vector<uint> vec_to_list(const uint2& v) { return {v.x, v.y}; }
std::vector<uint> vec_to_list(const uint3& v) { return {v.x, v.y, v.z}; }
std::vector<uint> vec_to_list(const uint4& v) { return {v.x, v.y, v.z, v.w}; }

}  // namespace qrl
