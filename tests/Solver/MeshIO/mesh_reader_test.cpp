/*
 * Checks read_mesh_file against small OBJ files by reading each into a fresh TriangleMeshData
 * while capturing standard error, then comparing the filled fields: positions, faces, derived edge
 * and dihedral lists, per-corner normal and texture indices, materials, and the separate lists
 * that receive rejected faces. A successful read is expected to print nothing. A face with a
 * repeated corner is reported on standard error but does not fail the read. A failed read must
 * return false and leave the caller's record exactly as it was.
 */
#include "Solver/MeshIO/mesh_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace SimMesh {
namespace {

using Triple = std::array<std::uint32_t, 3>;
// All-ones 32-bit value the reader stores in a corner slot that has no normal or texture index.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Builds the path of a named file under the data directory from the QRL_TEST_DATA_DIR macro; an
// empty name yields the directory itself.
std::string fixture(const char* name) { return std::string(QRL_TEST_DATA_DIR "/Solver/MeshIO/data/") + name; }

// Reads a fixture and returns what the reader wrote to standard error.
std::string read_capturing_stderr(const std::string& path, TriangleMeshData& mesh, bool& ok) {
    // Capture starts just before the read and ends just after it, so only the reader's own output
    // lands in the returned string.
    testing::internal::CaptureStderr();
    ok = read_mesh_file(path, mesh);
    return testing::internal::GetCapturedStderr();
}

TEST(MeshReaderTest, EdgeAndDihedralCounts) {
    struct Case {
        const char* file;
        std::size_t positions, faces, edges, dihedrals;
    };
    // Counts follow from the geometry: two triangles sharing edge (0,2) give 5 edges and 1
    // dihedral, and a closed tetrahedron gives 6 edges, each shared by two faces, so 6 dihedrals.
    // The quad file is expected to give the same counts as two triangles.
    for (const Case& c : {Case{"two_triangles.obj", 4, 2, 5, 1}, Case{"tet_surface.obj", 4, 4, 6, 6},
                          Case{"quad.obj", 4, 2, 5, 1}}) {
        SCOPED_TRACE(c.file);
        TriangleMeshData mesh;
        bool ok = false;
        EXPECT_EQ(read_capturing_stderr(fixture(c.file), mesh, ok), "");
        ASSERT_TRUE(ok);
        EXPECT_EQ(mesh.positions.size(), c.positions);
        EXPECT_EQ(mesh.faces.size(), c.faces);
        EXPECT_EQ(mesh.edges.size(), c.edges);
        EXPECT_EQ(mesh.dihedral_edges.size(), c.dihedrals);
        EXPECT_TRUE(mesh.invalid_faces.empty());
        // The per-face side lists hold one entry per accepted face even when the file has no
        // normals or texture coordinates, and material id -1 means no material was assigned.
        EXPECT_EQ(mesh.face_normal_indices.size(), c.faces);
        EXPECT_EQ(mesh.face_uv_indices.size(), c.faces);
        EXPECT_EQ(mesh.face_material_ids, std::vector<std::int32_t>(c.faces, -1));
        EXPECT_TRUE(mesh.tets.empty());
    }
}

TEST(MeshReaderTest, TwoTrianglesWithoutTextureCoordinates) {
    TriangleMeshData mesh;
    bool ok = false;
    read_capturing_stderr(fixture("two_triangles.obj"), mesh, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(mesh.positions[2], (std::array<float, 3>{1, 1, 0}));
    EXPECT_EQ(mesh.faces, (std::vector<Triple>{{0, 1, 2}, {0, 2, 3}}));
    // Edges come sorted, smaller index first, with no duplicates.
    EXPECT_EQ(mesh.edges, (std::vector<std::array<std::uint32_t, 2>>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {2, 3}}));
    // The record is the shared edge (0,2) followed by the opposite vertices of the two faces in
    // face order, 1 then 3.
    EXPECT_EQ(mesh.dihedral_edges, (std::vector<std::array<std::uint32_t, 4>>{{0, 2, 1, 3}}));
    EXPECT_FALSE(mesh.has_uv);
    EXPECT_TRUE(mesh.uvs.empty());
    EXPECT_TRUE(mesh.uv_to_vertex.empty());
    // With no normals or texture coordinates in the file, every corner slot in both side lists
    // holds kNone.
    EXPECT_EQ(mesh.face_normal_indices, (std::vector<Triple>{{kNone, kNone, kNone}, {kNone, kNone, kNone}}));
    EXPECT_EQ(mesh.face_uv_indices, (std::vector<Triple>{{kNone, kNone, kNone}, {kNone, kNone, kNone}}));
    EXPECT_TRUE(mesh.material_names.empty());
}

TEST(MeshReaderTest, RepeatedCornerGoesToTheInvalidLists) {
    TriangleMeshData mesh;
    bool ok = false;
    const std::string err = read_capturing_stderr(fixture("repeated_corner.obj"), mesh, ok);
    ASSERT_TRUE(ok);
    // The message carries the rejected face's corner indices, yet the read still returns true.
    EXPECT_EQ(err, "Illigal Face Input 1 : 0/0/1");
    EXPECT_EQ(mesh.faces, (std::vector<Triple>{{0, 1, 2}}));
    EXPECT_EQ(mesh.face_normal_indices, (std::vector<Triple>{{0, 0, 0}}));
    // The rejected face keeps its normal indices, kNone texture slots and material id -1 in
    // parallel invalid lists, so those lists stay index-aligned with invalid_faces.
    EXPECT_EQ(mesh.invalid_faces, (std::vector<Triple>{{0, 0, 1}}));
    EXPECT_EQ(mesh.invalid_face_normal_indices, (std::vector<Triple>{{0, 0, 0}}));
    EXPECT_EQ(mesh.invalid_face_uv_indices, (std::vector<Triple>{{kNone, kNone, kNone}}));
    EXPECT_EQ(mesh.invalid_face_material_ids, (std::vector<std::int32_t>{-1}));
    EXPECT_EQ(mesh.edges.size(), 3u) << "the rejected face adds no edge";
    // Only one valid triangle remains, so no edge is shared and no dihedral is produced.
    EXPECT_TRUE(mesh.dihedral_edges.empty());
}

TEST(MeshReaderTest, TextureCoordinatesNormalsAndMaterials) {
    TriangleMeshData mesh;
    bool ok = false;
    EXPECT_EQ(read_capturing_stderr(fixture("textured.obj"), mesh, ok), "");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(mesh.has_uv);
    ASSERT_EQ(mesh.uvs.size(), 5u);
    EXPECT_EQ(mesh.uvs[4], (std::array<float, 2>{0.5f, 0.5f}));
    EXPECT_EQ(mesh.faces, (std::vector<Triple>{{0, 1, 2}, {0, 2, 3}}));
    // Texture indices are per corner and independent of vertex indices. The second face uses
    // vertices 0,2,3 with texture coordinates 3,2,0, so texture 0 ends on vertex 3, texture 3 on
    // vertex 0, and unused texture 4 maps to itself.
    EXPECT_EQ(mesh.face_uv_indices, (std::vector<Triple>{{0, 1, 2}, {3, 2, 0}}));
    EXPECT_EQ(mesh.face_normal_indices, (std::vector<Triple>{{0, 0, 0}, {0, 0, 0}}));
    // Each texture coordinate maps to the vertex of the last corner using it; unused ones to themselves.
    EXPECT_EQ(mesh.uv_to_vertex, (std::vector<std::uint32_t>{3, 1, 2, 0, 4}));
    EXPECT_EQ(mesh.material_names, (std::vector<std::string>{"red", "blue"}));
    // Each face's material id indexes material_names: face 0 uses red and face 1 uses blue.
    EXPECT_EQ(mesh.face_material_ids, (std::vector<std::int32_t>{0, 1}));
}

TEST(MeshReaderTest, UnreferencedTextureCoordinatesAreStillRead) {
    TriangleMeshData mesh;
    bool ok = false;
    read_capturing_stderr(fixture("unreferenced_uv.obj"), mesh, ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(mesh.has_uv);
    // Texture coordinates that no face references are still stored and switch has_uv on. With no
    // corner to map from, each maps to its own index.
    EXPECT_EQ(mesh.uvs, (std::vector<std::array<float, 2>>{{0.25f, 0.75f}, {0.5f, 0.5f}}));
    EXPECT_EQ(mesh.uv_to_vertex, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(mesh.face_uv_indices, (std::vector<Triple>{{kNone, kNone, kNone}}));
}

TEST(MeshReaderTest, FailuresAreReportedAndLeaveTheRecordUnchanged) {
    struct Case {
        std::string path;
        std::string expected_text;  // part of what standard error receives
    };
    // fixture("") names the data directory itself, which must be rejected. The two bad-index files
    // exercise the range check on vertex and texture references.
    const std::vector<Case> cases = {
        {fixture("no_such_file.obj"), "Error : "},
        {fixture(""), "is a directory"},
        {fixture("bad_vertex_index.obj"), "uses vertex index 8 but the file has 3 vertices"},
        {fixture("bad_uv_index.obj"), "uses texture index 4 but the file has 2 texture coordinates"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TriangleMeshData mesh;
        // Seed the record with recognisable data so the test can show a failed read neither clears
        // nor partly fills it; ok starts true to show it is overwritten.
        mesh.positions = {{7, 7, 7}};
        mesh.faces = {{0, 0, 0}};
        bool ok = true;
        const std::string err = read_capturing_stderr(c.path, mesh, ok);
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find("Error : "), std::string::npos) << err;
        EXPECT_NE(err.find(c.expected_text), std::string::npos) << err;
        EXPECT_EQ(mesh.positions, (std::vector<std::array<float, 3>>{{7, 7, 7}}));
        EXPECT_EQ(mesh.faces, (std::vector<Triple>{{0, 0, 0}}));
        EXPECT_FALSE(mesh.has_uv);
    }
}

}  // namespace
}  // namespace SimMesh
