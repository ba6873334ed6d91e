#pragma once
// Small host helpers of the intersection resolver: set operations on sorted id lists,
// membership questions on the host mesh's adjacency lists, and small uint vectors turned
// into id lists.

#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/mesh_data.h"

#include <vector>

namespace qrl {

/// Merges of two ascending uint lists with multiset semantics: an id that occurs m times in
/// A and n times in B occurs min(m, n) times in the intersection and max(0, m − n) times in
/// the difference; the copies come from A. Unsorted inputs give unspecified results.
namespace SetOperation {
/// The elements of A that also occur in B, ascending.
std::vector<uint> get_elements_in_both_A_and_B(const std::vector<uint>& A, const std::vector<uint>& B);
/// The elements of A that do not occur in B, ascending.
std::vector<uint> A_remove_B(const std::vector<uint>& A, const std::vector<uint>& B);
}  // namespace SetOperation

// Membership tests on the host mesh. The ids must be valid for the mesh: nothing is
// range-checked.

/// Whether vert is one of the two vertices of edge.
bool edge_contains_vert(const HostMeshData* mesh, uint edge, uint vert);
/// Whether vert is one of the three vertices of face.
bool face_contains_vert(const HostMeshData* mesh, uint face, uint vert);
/// Whether face occurs in the adjacent-face list of edge.
bool face_contains_edge(const HostMeshData* mesh, uint face, uint edge);
/// Whether edge b occurs in the adjacent-edge list of edge a.
bool edges_adjacent(const HostMeshData* mesh, uint a, uint b);
/// Whether vertex b occurs in the adjacent-vertex list of vertex a (false for a = b unless
/// a lists itself).
bool verts_adjacent(const HostMeshData* mesh, uint a, uint b);

/// The components of a small uint vector as a list, in order.
std::vector<uint> vec_to_list(const uint2& v);
std::vector<uint> vec_to_list(const uint3& v);
std::vector<uint> vec_to_list(const uint4& v);

}  // namespace qrl
