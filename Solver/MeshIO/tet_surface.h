#pragma once
// Boundary surface of a tetrahedral mesh.

#include <array>
#include <cstdint>
#include <vector>

namespace SimMesh {

/// Finds the boundary triangles of `tets` (those belonging to exactly one tetrahedron),
/// oriented to face away from their tetrahedron, in ascending order of their sorted
/// corners; the vertices they touch, ascending; and splits the tetrahedra into those with a
/// surface vertex and the interior ones, in index order. The four outputs are replaced.
/// Throws std::runtime_error when a tetrahedron index is not below the number of positions.
void extract_surface_face_and_vert_from_tets(const std::vector<std::array<float, 3>>& positions,
                                             const std::vector<std::array<std::uint32_t, 4>>& tets,
                                             std::vector<std::uint32_t>& interior_tets,
                                             std::vector<std::uint32_t>& surface_tets,
                                             std::vector<std::array<std::uint32_t, 3>>& surface_faces,
                                             std::vector<std::uint32_t>& surface_verts);

}  // namespace SimMesh
