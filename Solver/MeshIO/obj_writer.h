#pragma once
// Writer of several triangle meshes into one OBJ file.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace SimMesh {

/// Writes mesh i as object "mesh_i" with its vertices and its faces renumbered into the
/// file's global one-based vertex numbering; creates missing parent directories. Throws
/// std::runtime_error when the two lists differ in length, a directory cannot be created or
/// the file cannot be opened or written. Returns true.
bool saveToOBJ_combined(const std::vector<std::vector<std::array<float, 3>>>& positions,
                        const std::vector<std::vector<std::array<std::uint32_t, 3>>>& faces, std::string_view path);

}  // namespace SimMesh
