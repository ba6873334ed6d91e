/*
 * Loads an OBJ file through tinyobjloader into a TriangleMeshData. The file is parsed with
 * triangulation, and every face corner is checked against the vertex and texture lists before
 * anything in `mesh` is written. Positions and texture coordinates are then copied, and index
 * triples are built per triangle. Triangles go to the regular or the invalid lists depending on
 * whether two corners share a vertex. The edge and dihedral records are rebuilt last, from the
 * whole regular face list.
 */
#include "Solver/MeshIO/mesh_reader.h"

#include "Solver/MeshIO/surface_edges.h"

#include <tiny_obj_loader.h>

#include <filesystem>
#include <iostream>
#include <string>

namespace SimMesh {

namespace {

using Triple = std::array<std::uint32_t, 3>;

// The first face corner whose vertex or texture index lies outside the file's lists, as
// an error text; empty when every corner is in range. A missing texture index (-1) is
// allowed.
std::string find_out_of_range_corner(const tinyobj::attrib_t& attrib, const std::vector<tinyobj::shape_t>& shapes) {
    // The counts are signed so that a negative index from the parser compares below zero instead
    // of wrapping around.
    const auto num_vertices = static_cast<long long>(attrib.vertices.size() / 3);
    const auto num_uvs = static_cast<long long>(attrib.texcoords.size() / 2);
    for (const auto& shape : shapes) {
        const auto& indices = shape.mesh.indices;
        for (std::size_t c = 0; c < indices.size(); ++c) {
            const long long v = indices[c].vertex_index;
            const long long t = indices[c].texcoord_index;
            if (v < 0 || v >= num_vertices) {
                // After triangulation the corners come three per face, so c / 3 is the face number
                // within its shape; for example, corner 7 belongs to face 2.
                return "Face " + std::to_string(c / 3) + " of shape '" + shape.name + "' uses vertex index " +
                       std::to_string(v) + " but the file has " + std::to_string(num_vertices) + " vertices\n";
            }
            // A texture index of -1 means the corner has none; any other negative value, or one at
            // or past the list's end, is rejected.
            if (t != -1 && (t < 0 || t >= num_uvs)) {
                return "Face " + std::to_string(c / 3) + " of shape '" + shape.name + "' uses texture index " +
                       std::to_string(t) + " but the file has " + std::to_string(num_uvs) +
                       " texture coordinates\n";
            }
        }
    }
    return {};
}

}  // namespace

bool read_mesh_file(std::string_view path, TriangleMeshData& mesh) {
    const std::string file(path);
    std::error_code ec;
    // With the error code, a path that cannot be queried does not throw; is_directory then returns
    // false and the parse step handles the file.
    if (std::filesystem::is_directory(file, ec)) {
        std::cerr << "Error : " << file << " is a directory, not a mesh file\n";
        return false;
    }

    tinyobj::ObjReaderConfig config;
    // Polygons are split into triangles so that each shape's index list holds whole triples, which
    // the loops below rely on.
    config.triangulate = true;
    config.triangulation_method = "simple";
    config.vertex_color = true;
    // Material libraries named in the file are looked up in the file's own directory.
    config.mtl_search_path = std::filesystem::path(file).parent_path().string();

    tinyobj::ObjReader reader;
    if (!reader.ParseFromFile(file, config)) {
        if (!reader.Warning().empty()) std::cerr << "Warning : " << reader.Warning();
        if (!reader.Error().empty()) std::cerr << "Error : " << reader.Error();
        return false;
    }

    const tinyobj::attrib_t& attrib = reader.GetAttrib();
    const std::vector<tinyobj::shape_t>& shapes = reader.GetShapes();
    const std::vector<tinyobj::material_t>& materials = reader.GetMaterials();

    // This check runs before `mesh` is touched, so a rejected file leaves it as it was.
    if (const std::string error = find_out_of_range_corner(attrib, shapes); !error.empty()) {
        std::cerr << "Error : " << error;
        return false;
    }

    std::size_t num_triangles = 0;
    for (const auto& shape : shapes) num_triangles += shape.mesh.indices.size() / 3;

    const std::size_t num_vertices = attrib.vertices.size() / 3;
    mesh.positions.resize(num_vertices);
    for (std::size_t i = 0; i < num_vertices; ++i) {
        mesh.positions[i] = {attrib.vertices[3 * i + 0], attrib.vertices[3 * i + 1], attrib.vertices[3 * i + 2]};
    }
    // The reserves are added to what `mesh` already holds, because these lists are appended to
    // while `positions` is replaced.
    mesh.faces.reserve(mesh.faces.size() + num_triangles);
    mesh.face_normal_indices.reserve(mesh.face_normal_indices.size() + num_triangles);
    mesh.face_uv_indices.reserve(mesh.face_uv_indices.size() + num_triangles);
    mesh.face_material_ids.reserve(mesh.face_material_ids.size() + num_triangles);
    mesh.material_names.reserve(mesh.material_names.size() + materials.size());

    const std::size_t num_uvs = attrib.texcoords.size() / 2;
    mesh.has_uv = num_uvs > 0;
    if (mesh.has_uv) {
        mesh.uvs.resize(num_uvs);
        mesh.uv_to_vertex.resize(num_uvs);
        for (std::size_t i = 0; i < num_uvs; ++i) {
            mesh.uvs[i] = {attrib.texcoords[2 * i + 0], attrib.texcoords[2 * i + 1]};
            // Each UV starts out mapped to the vertex with the same number and is remapped below
            // by the corners that use it; a UV shared by several vertices ends with the last such
            // corner's vertex.
            mesh.uv_to_vertex[i] = static_cast<std::uint32_t>(i);
        }
    }

    for (const auto& shape : shapes) {
        const auto& indices = shape.mesh.indices;
        const std::size_t triangles = indices.size() / 3;
        for (std::size_t f = 0; f < triangles; ++f) {
            Triple v{}, n{}, t{};
            for (std::size_t k = 0; k < 3; ++k) {
                const tinyobj::index_t& corner = indices[3 * f + k];
                v[k] = static_cast<std::uint32_t>(corner.vertex_index);
                n[k] = static_cast<std::uint32_t>(corner.normal_index);  // -1 becomes 0xFFFFFFFF
                t[k] = static_cast<std::uint32_t>(corner.texcoord_index);
            }
            if (mesh.has_uv) {
                for (std::size_t k = 0; k < 3; ++k) {
                    // Only corners that have a texture index write here, since t[k] for a missing
                    // one is 0xFFFFFFFF.
                    if (indices[3 * f + k].texcoord_index >= 0) mesh.uv_to_vertex[t[k]] = v[k];
                }
            }
            // When a shape's material list is shorter than its triangle count, the remaining
            // triangles get -1.
            const std::int32_t material = f < shape.mesh.material_ids.size() ? shape.mesh.material_ids[f] : -1;
            // A triangle with a repeated vertex has no area; it is put only into the invalid
            // lists, with its normal, UV and material entries kept at the same position.
            if (v[0] == v[1] || v[0] == v[2] || v[1] == v[2]) {
                std::cerr << "Illigal Face Input " << f << " : " << v[0] << "/" << v[1] << "/" << v[2];
                mesh.invalid_faces.push_back(v);
                mesh.invalid_face_normal_indices.push_back(n);
                mesh.invalid_face_uv_indices.push_back(t);
                mesh.invalid_face_material_ids.push_back(material);
            } else {
                mesh.faces.push_back(v);
                mesh.face_normal_indices.push_back(n);
                mesh.face_uv_indices.push_back(t);
                mesh.face_material_ids.push_back(material);
            }
        }
    }

    for (const auto& material : materials) mesh.material_names.push_back(material.name);

    // The edges are built from every face in `mesh.faces`, including faces appended by earlier
    // reads.
    extract_edges_from_surface(mesh.faces, mesh.edges, mesh.dihedral_edges, true);
    return true;
}

}  // namespace SimMesh
