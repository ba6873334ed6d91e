#pragma once
// A triangle mesh as read from an OBJ file or given as arrays. Index triples and pairs are
// 32-bit unsigned; an index the file does not give (a missing normal or texture index) is
// stored as 0xFFFFFFFF.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace SimMesh {

struct TriangleMeshData {
    std::vector<std::array<float, 3>> positions;               // model space, file order
    std::vector<std::array<float, 2>> uvs;                     // texture coordinates, file order
    std::vector<std::array<std::uint32_t, 3>> faces;           // accepted triangles
    std::vector<std::array<std::uint32_t, 3>> face_normal_indices;
    std::vector<std::array<std::uint32_t, 3>> face_uv_indices;
    std::vector<std::uint32_t> uv_to_vertex;                   // per texture coordinate: a vertex using it
    std::vector<std::array<std::uint32_t, 2>> edges;           // unique, smaller index first, sorted
    std::vector<std::array<std::uint32_t, 4>> dihedral_edges;  // edge, then the two opposite vertices
    std::vector<std::array<std::uint32_t, 4>> tets;            // no input path fills it
    std::vector<std::string> material_names;                   // materials of the MTL files
    std::vector<std::int32_t> face_material_ids;               // -1 for none, parallel to faces
    std::vector<std::array<std::uint32_t, 3>> invalid_faces;   // rejected triangles (two equal corners)
    std::vector<std::array<std::uint32_t, 3>> invalid_face_normal_indices;
    std::vector<std::array<std::uint32_t, 3>> invalid_face_uv_indices;
    std::vector<std::int32_t> invalid_face_material_ids;
    bool has_uv = false;  // the file had texture coordinates
};

}  // namespace SimMesh
