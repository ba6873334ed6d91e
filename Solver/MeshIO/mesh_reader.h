#pragma once
// OBJ mesh reader (with optional MTL material libraries).

#include "Solver/MeshIO/triangle_mesh_data.h"

#include <string_view>

namespace SimMesh {

/// Reads the OBJ file at `path` into `mesh` and rebuilds its edges and dihedral records.
/// `positions` is overwritten; the triangle lists, the invalid lists and `material_names`
/// are appended to. Triangles with two equal corners are reported on standard error and
/// listed only in the invalid lists. Returns false, leaving `mesh` unchanged, when the file
/// is missing, is a directory, cannot be parsed, or a face uses a vertex or texture index
/// outside the file's lists; the reason is written to standard error.
bool read_mesh_file(std::string_view path, TriangleMeshData& mesh);

}  // namespace SimMesh
