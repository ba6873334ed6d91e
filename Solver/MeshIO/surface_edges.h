#pragma once
// Unique edges and bending (dihedral) records of a triangle list.

#include <array>
#include <cstdint>
#include <vector>

namespace SimMesh {

/// Fills `edges` with the unique edges of `faces` (smaller index first, sorted) and, when
/// with_dihedral is set, `dihedral_edges` with one record (e0, e1, o_j, o_l) for every pair
/// of triangles j before l sharing the edge (e0, e1), o being each triangle's third vertex.
/// Both outputs are cleared first.
void extract_edges_from_surface(const std::vector<std::array<std::uint32_t, 3>>& faces,
                                std::vector<std::array<std::uint32_t, 2>>& edges,
                                std::vector<std::array<std::uint32_t, 4>>& dihedral_edges, bool with_dihedral);

}  // namespace SimMesh
