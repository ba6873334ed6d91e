#pragma once
// Readers of tetrahedral meshes: a line-based text format ("Vertex id x y z",
// "Tet id a b c d") and legacy ASCII VTK with tetrahedral cells. Both append to their out
// lists, report problems on standard error and return false instead of ending the process.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace SimMesh {

/// Reads "Vertex" and "Tet" lines; other lines are ignored and ids play no part (vertices
/// are numbered by the order of their lines). Returns true when the whole file was read.
bool read_tet_file_t(std::string_view path, std::vector<std::array<float, 3>>& positions,
                     std::vector<std::array<std::uint32_t, 4>>& tets);

/// Reads the POINTS and CELLS blocks of a legacy ASCII VTK file up to CELL_TYPES. Returns
/// false on a read error, a cell that is not a tetrahedron, or a file that yields no
/// positions or no tetrahedra.
bool read_tet_file_vtk(std::string_view path, std::vector<std::array<float, 3>>& positions,
                       std::vector<std::array<std::uint32_t, 4>>& tets);

}  // namespace SimMesh
