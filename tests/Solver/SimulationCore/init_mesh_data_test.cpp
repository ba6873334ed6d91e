/*
 * Tests init_mesh_data, which concatenates registered objects into one HostMeshData. The tests
 * cover per-object prefix offsets, the maps between mesh order and registration ids, sorted edges,
 * adjacency lists with their CSR copies, and connected components. They also check rest areas and
 * volumes with their floors, masses, pins, and material_thickness. Adjacency lists can be released
 * and rebuilt from the CSR arrays. A table of bad scenes checks that each error is thrown as
 * std::runtime_error with a message prefix, and that the output record stays untouched.
 */
#include "Solver/SimulationCore/init_mesh_data.h"

#include "support/test_scenes.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace qrl::test {
namespace {

using Initializer::init_mesh_data;
using Initializer::material_thickness;


// Runs the initialiser on a fresh record and returns it by value, so each test gets its own copy.
HostMeshData build(const std::vector<WorldData>& objects) {
    HostMeshData m;
    init_mesh_data(objects, &m);
    return m;
}

// The lists of a CSR vector, unflattened.
std::vector<std::vector<uint>> lists_of(const std::vector<uint>& csr, uint n) {
    // The offsets index the same vector, so list i is the slice csr[csr[i]] to csr[csr[i+1]]; the
    // data follows a header of n+1 offsets.
    std::vector<std::vector<uint>> out(n);
    for (uint i = 0; i < n; ++i) out[i].assign(csr.begin() + csr[i], csr.begin() + csr[i + 1]);
    return out;
}

// First object: 4 vertices, 2 faces, 5 edges; second: a single triangle with 3 vertices, 1 face, 3
// edges. The totals are 7, 3 and 8, and only the square's diagonal is a dihedral edge.
TEST(InitMeshData, TwoObjectsAreConcatenatedWithOffsetsAndObjectIndices) {
    WorldData first = unit_square("first");
    first.translation = float3(0, 0, 5);
    WorldData second = unit_square("second");
    second.load_mesh_from_array({{0, 0, 0}, {1, 0, 0}, {1, 2, 3}}, {{0, 1, 2}});
    second.scale = float3(2, 1, 1);
    second.face_orientation = 2;
    std::vector<WorldData> objects = {first, second};
    // Meshes keep the vector's order; the two maps only record that input 0 carries registration
    // id 1, which makes both maps {1, 0}.
    objects[0].registration_id = 1;  // sorted order differs from registration order
    objects[1].registration_id = 0;

    const HostMeshData m = build(objects);
    EXPECT_EQ(m.num_meshes, 2u);
    EXPECT_EQ(m.num_verts, 7u);
    EXPECT_EQ(m.num_faces, 3u);
    EXPECT_EQ(m.num_edges, 8u);
    EXPECT_EQ(m.num_dihedral_edges, 1u);
    EXPECT_EQ(m.num_tets, 0u);
    EXPECT_EQ(m.prefix_num_verts, (std::vector<uint>{0, 4, 7}));
    EXPECT_EQ(m.prefix_num_faces, (std::vector<uint>{0, 2, 3}));
    EXPECT_EQ(m.prefix_num_edges, (std::vector<uint>{0, 5, 8}));
    EXPECT_EQ(m.prefix_num_dihedral_edges, (std::vector<uint>{0, 1, 1}));
    EXPECT_EQ(m.prefix_num_tets, (std::vector<uint>{0, 0, 0}));
    EXPECT_EQ(m.sorted_to_registration, (std::vector<uint>{1, 0}));
    EXPECT_EQ(m.registration_to_sorted, (std::vector<uint>{1, 0}));

    // The triangle's local face (0,1,2) is shifted by the first object's 4 vertices.
    EXPECT_EQ(m.sa_faces[2], uint3(4, 5, 6));
    EXPECT_EQ(m.sa_faces[1], uint3(0, 2, 3));
    // Edges 5 to 7 belong to the triangle, so both of their endpoints lie at or above the vertex
    // offset 4.
    for (uint e = 5; e < 8; ++e) {
        EXPECT_GE(std::min(m.sa_edges[e].x, m.sa_edges[e].y), 4u);
        EXPECT_EQ(m.sa_edge_mesh_index[e], 1u);
    }
    EXPECT_EQ(m.sa_face_mesh_index, (std::vector<uint>{0, 0, 1}));
    EXPECT_EQ(m.sa_vert_mesh_index, (std::vector<uint>{0, 0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(m.sa_vert_local_index, (std::vector<uint>{0, 1, 2, 3, 0, 1, 2}));
    EXPECT_EQ(m.sa_mesh_face_orientation, (std::vector<uint>{0, 2}));

    // Placement: model, scaled model and rest positions; material coordinates (x, z).
    EXPECT_EQ(m.sa_model_x[6], float3(1, 2, 3));
    EXPECT_EQ(m.sa_scaled_model_x[6], float3(2, 2, 3));
    EXPECT_EQ(m.sa_rest_x[6], float3(2, 2, 3));
    // The square's corner (1,1,0) is moved by the translation (0,0,5).
    EXPECT_EQ(m.sa_rest_x[2], float3(1, 1, 5));
    EXPECT_EQ(m.sa_material_x[6], float2(1, 3));
    EXPECT_EQ(m.sa_mesh_translation[0], float3(0, 0, 5));
    EXPECT_EQ(m.sa_mesh_scale[1], float3(2, 1, 1));
    // Rest velocities start at zero for every vertex.
    for (const float3& v : m.sa_rest_v) EXPECT_EQ(v, float3(0.0f));

    // Every vertex list is ascending and its CSR form matches it.
    EXPECT_EQ(lists_of(m.vert_adj_faces_csr, m.num_verts), m.vert_adj_faces);
    EXPECT_EQ(lists_of(m.vert_adj_edges_csr, m.num_verts), m.vert_adj_edges);
    EXPECT_EQ(lists_of(m.vert_adj_verts_csr, m.num_verts), m.vert_adj_verts);
    EXPECT_EQ(lists_of(m.vert_adj_dihedral_edges_csr, m.num_verts), m.vert_adj_dihedral_edges);
    EXPECT_EQ(lists_of(m.vert_adj_tets_csr, m.num_verts), m.vert_adj_tets);
    // Vertex 0 lies on the diagonal shared by both square faces; vertex 5 (the triangle's local
    // vertex 1) touches only face 2.
    EXPECT_EQ(m.vert_adj_faces[0], (std::vector<uint>{0, 1}));
    EXPECT_EQ(m.vert_adj_faces[5], (std::vector<uint>{2}));
}

// The nested lists released after the initialisation and built again from their CSR forms
// equal the ones init_mesh_data built, for a cloth grid beside a closed cube (boundary and
// interior edges, two objects); a record whose lists are present is left alone.
TEST(InitMeshData, ReleasedAdjacencyListsAreBuiltAgainEqual) {
    WorldData cube = rigid_cube("cube");
    cube.translation = float3(0.0f, 2.0f, 0.0f);
    // The cloth grid and the closed cube give one record with both boundary and interior edges.
    const HostMeshData eager = build(registered({cloth_grid(4, 0.1f, "grid"), cube}));
    HostMeshData m = eager;
    // Releasing clears the nested lists and frees their storage, which the zero capacity confirms.
    Initializer::release_mesh_adjacency_lists(m);
    for (const auto* lists : {&m.vert_adj_verts, &m.vert_adj_faces, &m.vert_adj_edges, &m.edge_adj_faces, &m.edge_adj_edges}) {
        EXPECT_TRUE(lists->empty());
        EXPECT_EQ(lists->capacity(), 0u);
    }
    EXPECT_EQ(m.face_adj_faces, eager.face_adj_faces);  // not one of the released lists
    // Rebuilds the nested lists from the CSR arrays that survived the release.
    Initializer::build_mesh_adjacency_lists(m);
    EXPECT_EQ(m.vert_adj_verts, eager.vert_adj_verts);
    EXPECT_EQ(m.vert_adj_faces, eager.vert_adj_faces);
    EXPECT_EQ(m.vert_adj_edges, eager.vert_adj_edges);
    EXPECT_EQ(m.edge_adj_faces, eager.edge_adj_faces);
    EXPECT_EQ(m.edge_adj_edges, eager.edge_adj_edges);

    // Adds a marker that would vanish if a list that is already present were rebuilt.
    m.vert_adj_verts[0].push_back(12345u);  // present lists are not rebuilt
    Initializer::build_mesh_adjacency_lists(m);
    EXPECT_EQ(m.vert_adj_verts[0].back(), 12345u);
}

TEST(InitMeshData, EdgeAndFaceAdjacencyOfBoundaryAndInteriorEdges) {
    const HostMeshData m = build(registered({unit_square()}));
    // Edges come sorted: (0,1) (0,2) (0,3) (1,2) (2,3); the diagonal (0,2) is interior.
    ASSERT_EQ(m.num_edges, 5u);
    ASSERT_EQ(m.sa_edges[1], uint2(0, 2));
    // The edges follow the face's sides (v0,v1), (v1,v2), (v2,v0); for face (0,1,2) these are
    // edges 0, 3 and 1.
    EXPECT_EQ(m.sa_face_adj_edges[0], uint3(0, 3, 1));  // (0,1) (1,2) (2,0)
    EXPECT_EQ(m.sa_face_adj_edges[1], uint3(1, 4, 2));  // (0,2) (2,3) (3,0)

    // The interior diagonal touches both faces, and its neighbour edges are the other two edges of
    // each face: 0 and 3 from face 0, then 4 and 2 from face 1.
    EXPECT_EQ(m.edge_adj_faces[1], (std::vector<uint>{0, 1}));
    EXPECT_EQ(m.sa_edge_adj_faces[1], uint2(0, 1));
    EXPECT_EQ(m.edge_adj_edges[1], (std::vector<uint>{0, 3, 4, 2}));
    EXPECT_EQ(m.sa_edge_adj_edges[1], uint4(0, 3, 4, 2));

    // A boundary edge has one face, and the fixed-width arrays pad the unused slots with
    // absent_index.
    EXPECT_EQ(m.edge_adj_faces[0], (std::vector<uint>{0}));
    EXPECT_EQ(m.sa_edge_adj_faces[0], uint2(0, absent_index));
    EXPECT_EQ(m.edge_adj_edges[0], (std::vector<uint>{3, 1}));
    EXPECT_EQ(m.sa_edge_adj_edges[0], uint4(3, 1, absent_index, absent_index));

    // The two faces meet only through the diagonal.
    EXPECT_EQ(m.face_adj_faces[0], (std::vector<uint>{1}));
    EXPECT_EQ(m.sa_face_adj_faces[1], uint3(0, absent_index, absent_index));
    EXPECT_EQ(lists_of(m.edge_adj_faces_csr, m.num_edges), m.edge_adj_faces);
    EXPECT_EQ(lists_of(m.edge_adj_edges_csr, m.num_edges), m.edge_adj_edges);
    EXPECT_EQ(lists_of(m.face_adj_faces_csr, m.num_faces), m.face_adj_faces);

    // Rest areas: faces 1/2, the interior edge and the shared corners 1/3, the rest 1/6.
    EXPECT_FLOAT_EQ(m.sa_rest_face_area[0], 0.5f);
    // Each face gives a third of its area 0.5 to each of its edges and vertices. The diagonal and
    // vertex 0 get 1/6 from each of the two faces (1/3), while a boundary edge or vertex 1 gets
    // 1/6 from one face.
    EXPECT_FLOAT_EQ(m.sa_rest_edge_area[1], 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(m.sa_rest_edge_area[0], 1.0f / 6.0f);
    EXPECT_FLOAT_EQ(m.sa_rest_vert_area[0], 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(m.sa_rest_vert_area[1], 1.0f / 6.0f);
    EXPECT_FLOAT_EQ(m.sa_mesh_surface_area[0], 1.0f);
    // All four vertices are connected, so they form one component.
    EXPECT_EQ(m.vert_component_index, (std::vector<int>{0, 0, 0, 0}));
}

TEST(InitMeshData, ComponentsAreCountedPerObject) {
    // Two separate triangles in one object, and a second object.
    WorldData pair = make_object("pair", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 0, 0}, {6, 0, 0}, {5, 1, 0}},
                                 {{0, 1, 2}, {3, 4, 5}});
    const HostMeshData m = build(registered({pair, unit_square()}));
    // The second triangle is a separate component 1, and component numbers restart at 0 for the
    // unit square.
    EXPECT_EQ(m.vert_component_index, (std::vector<int>{0, 0, 0, 1, 1, 1, 0, 0, 0, 0}));
}

TEST(InitMeshData, TinyAreasAreFlooredAndCounted) {
    qrl_test::LogCapture log;
    // A triangle with legs of 1e-4 (area 5e-9): the face, its three vertices and its three
    // edges are floored, seven in all.
    const HostMeshData m = build(registered({make_object("tiny", {{0, 0, 0}, {1e-4f, 0, 0}, {0, 1e-4f, 0}}, {{0, 1, 2}})}));
    // The real face area of 5e-9 is raised to the floor 1e-7; the vertex and edge shares are
    // raised to it as well.
    EXPECT_EQ(m.sa_rest_face_area[0], 1e-7f);
    for (const float a : m.sa_rest_vert_area) EXPECT_EQ(a, 1e-7f);
    for (const float a : m.sa_rest_edge_area) EXPECT_EQ(a, 1e-7f);
    EXPECT_TRUE(log.contains("7 faces have small area < 1e-07, set to 1.000e-07")) << log.text();
}

TEST(InitMeshData, InvertedTetsAreFlooredAndCounted) {
    qrl_test::LogCapture log;
    WorldData tet = make_object("tet", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                                {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}, TetMaterial{});
    // Replaces the default TetMaterial with a solid one, since a shell tetrahedral material throws
    // (see the last case of the error table).
    tet.physics_material = [] {
        TetMaterial t;
        t.is_shell = false;
        return t;
    }();
    tet.mesh.tets = {{0, 1, 2, 3}, {0, 2, 1, 3}};  // the second is inverted
    const HostMeshData m = build(registered({tet}));
    ASSERT_EQ(m.num_tets, 2u);
    EXPECT_FLOAT_EQ(m.sa_rest_tet_volume[0], 1.0f / 6.0f);
    // The swapped vertices give a negative volume, which is floored to 1e-8.
    EXPECT_EQ(m.sa_rest_tet_volume[1], 1e-8f);
    EXPECT_TRUE(log.contains("1 tets have small volume < 1e-08, set to 1.000e-08")) << log.text();
    // The mesh volume is the sum of the tetrahedron volumes after flooring.
    EXPECT_FLOAT_EQ(m.sa_mesh_volume[0], 1.0f / 6.0f + 1e-8f);
    // Vertex volumes are a quarter of their tetrahedra; masses their share of the body.
    EXPECT_FLOAT_EQ(m.sa_rest_vert_volume[0], 0.25f * (1.0f / 6.0f + 1e-8f));
    // Vertex 0 is in both tetrahedra, so its share is a quarter of the whole volume and therefore
    // a quarter of the mass.
    EXPECT_FLOAT_EQ(m.sa_vert_mass[0], 0.25f * m.sa_mesh_mass[0]);
    // Vertex 3 belongs to both tetrahedra.
    EXPECT_EQ(m.vert_adj_tets[3], (std::vector<uint>{0, 1}));
}

TEST(InitMeshData, ClothMassIsAreaTimesThicknessTimesDensitySplitByVertexArea) {
    ClothMaterial cloth;
    cloth.thickness = 0.002f;
    cloth.density = 500.0f;
    WorldData square = unit_square("square", cloth);
    square.fixed_point_indices = {3};
    square.fixed_point_stiffness = {42.0f};
    const HostMeshData m = build(registered({square}));
    // Volume is area 1 times thickness 0.002, and mass is 0.002 times density 500, which is 1.
    // Each vertex then takes its vertex-area share, 1/3 or 1/6.
    EXPECT_FLOAT_EQ(m.sa_mesh_volume[0], 0.002f);
    EXPECT_FLOAT_EQ(m.sa_mesh_mass[0], 1.0f);
    EXPECT_FLOAT_EQ(m.sa_vert_mass[0], 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(m.sa_vert_mass[1], 1.0f / 6.0f);
    EXPECT_FLOAT_EQ(m.sa_vert_mass[3], 1.0f / 6.0f);
    EXPECT_FLOAT_EQ(m.sa_vert_mass_inv[1], 6.0f);
    // The pinned vertex keeps its mass of 1/6, but its inverse mass is 0.
    EXPECT_EQ(m.sa_vert_mass_inv[3], 0.0f);  // pinned
    // Vertex 0 has a third of the area, so a third of the 0.002 volume.
    EXPECT_FLOAT_EQ(m.sa_rest_vert_volume[0], 0.002f / 3.0f);
    for (const float t : m.sa_vert_material_thickness) EXPECT_EQ(t, 0.002f);
    EXPECT_EQ(m.sa_vert_is_fixed, (std::vector<uint>{0, 0, 0, 1}));
    EXPECT_EQ(m.sa_vert_fixed_stiffness[3], 42.0f);
    EXPECT_EQ(m.fixed_verts, (std::vector<uint>{3}));
    EXPECT_EQ(m.mesh_fixed_verts, (std::vector<std::vector<uint>>{{3}}));

    // A given body mass replaces the density.
    cloth.mass = 3.0f;
    const HostMeshData given = build(registered({unit_square("square", cloth)}));
    EXPECT_FLOAT_EQ(given.sa_mesh_mass[0], 3.0f);
    // The given mass of 3 is split the same way: vertex 0 gets 3 times 1/3, which is 1.
    EXPECT_FLOAT_EQ(given.sa_vert_mass[0], 1.0f);
}

TEST(InitMeshData, SolidRigidCubeHasItsEnclosedVolumeAndFloorMassVertices) {
    qrl_test::LogCapture log;
    WorldData cube = rigid_cube();
    cube.translation = float3(3, 4, 5);
    cube.rotation = float3(0.3f, -0.7f, 1.1f);
    const HostMeshData m = build(registered({cube}));
    // The enclosed volume of the unit cube stays 1 after rotation and translation, giving a mass
    // of 1000.
    EXPECT_NEAR(m.sa_mesh_volume[0], 1.0f, 1e-5f);
    EXPECT_NEAR(m.sa_mesh_mass[0], 1000.0f, 1e-2f);
    EXPECT_NEAR(m.sa_mesh_surface_area[0], 6.0f, 1e-5f);
    for (uint v = 0; v < 8; ++v) {
        // The solid material has zero thickness, so vertices get no volume share; their zero mass
        // is raised to 1e-7 and logged once for each vertex.
        EXPECT_EQ(m.sa_rest_vert_volume[v], 0.0f);
        EXPECT_EQ(m.sa_vert_mass[v], 1e-7f);
        EXPECT_TRUE(log.contains(fmt::format("Vert {} in mesh 0 has very small mass 0, volume = 0, weight = 0", v)))
            << log.text();
    }
    EXPECT_EQ(m.sa_vert_material_thickness[0], 0.0f);
}

// Shell cloth and shell rigid bodies give their thickness, non-shell materials give 0, and a rod
// gives its diameter (2 × 0.25 = 0.5). A shell tetrahedral material throws.
TEST(InitMeshData, MaterialThicknessFollowsTheMaterial) {
    WorldData w;
    ClothMaterial cloth;
    cloth.thickness = 0.004f;
    w.physics_material = cloth;
    EXPECT_EQ(material_thickness(w), 0.004f);
    cloth.is_shell = false;
    w.physics_material = cloth;
    EXPECT_EQ(material_thickness(w), 0.0f);
    RodMaterial rod;
    rod.radius = 0.25f;
    w.physics_material = rod;
    EXPECT_EQ(material_thickness(w), 0.5f);
    RigidMaterial shell_rigid;
    shell_rigid.is_shell = true;
    shell_rigid.thickness = 0.01f;
    w.physics_material = shell_rigid;
    EXPECT_EQ(material_thickness(w), 0.01f);
    w.physics_material = solid_rigid();
    EXPECT_EQ(material_thickness(w), 0.0f);
    TetMaterial tet;
    tet.is_shell = false;
    w.physics_material = tet;
    EXPECT_EQ(material_thickness(w), 0.0f);
    tet.is_shell = true;
    w.physics_material = tet;
    w.name = "jelly";
    EXPECT_THROW(
        {
            try {
                material_thickness(w);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Mesh jelly should not have thickness");
                throw;
            }
        },
        std::runtime_error);
}

// Scene errors are thrown as std::runtime_error with a message naming the culprit, and
// the caller's record stays as it was.
TEST(InitMeshData, SceneErrorsThrowAndLeaveTheRecordUnchanged) {
    // Each case holds a label for the trace, a scene factory, and the expected message prefix; an
    // empty message marks the edge-range case that the loop sets up itself.
    struct Case {
        const char* label;
        std::function<std::vector<WorldData>()> scene;
        std::string message;
    };
    // Applies a single change to a registered unit square named "sq".
    const auto square_with = [](const std::function<void(WorldData&)>& change) {
        WorldData w = unit_square("sq");
        change(w);
        return registered({w});
    };
    // Each case breaks one rule: the empty scene, missing vertices, an unused vertex, references
    // out of range, the face-edge count, the registration id, the material type, non-finite input,
    // zero or negative volume, and a shell tetrahedral material.
    const std::vector<Case> cases = {
        {"no objects", [] { return std::vector<WorldData>{}; },
         "The scene holds no objects: register at least one before initialising."},
        {"objects without vertices",
         [] {
             WorldData w;
             w.name = "empty";
             return registered({w});
         },
         "The scene's 1 objects hold no vertices."},
        {"vertex without face",
         [&] { return square_with([](WorldData& w) { w.mesh.positions.push_back({2, 2, 2}); }); },
         "Vertex 4 has no adjacent face!"},
        {"face index outside the object",
         [&] { return square_with([](WorldData& w) { w.mesh.faces[1][2] = 9; }); },
         "Face 1 of mesh 0 ('sq') references vertex 9, outside its 4 vertices."},
        {"edge outside the object's vertex range",
         [&] { return registered({unit_square("a"), unit_square("b")}); }, ""},
        {"face without three edges",
         [&] { return square_with([](WorldData& w) { w.mesh.edges.erase(w.mesh.edges.begin()); }); },
         "Face 0 adj edge count 2 != 3"},
        {"face with a duplicated edge",
         [&] { return square_with([](WorldData& w) { w.mesh.edges.push_back({0, 1}); }); },
         "Face 0 adj edge count 4 != 3"},
        {"pin outside the object",
         [&] {
             // Pin index 7 lies past the square's 4 vertices.
             return square_with([](WorldData& w) {
                 w.fixed_point_indices = {7};
                 w.fixed_point_stiffness = {1.0f};
             });
         },
         "Fixed point 7 of mesh 0 ('sq') is outside its 4 vertices."},
        {"registration id outside the list",
         [&] { return std::vector<WorldData>{unit_square("sq")}; },
         "Mesh 0 ('sq') has registration id 4294967295, outside the 1 registered objects."},
        {"material differs from the simulation type",
         [&] { return square_with([](WorldData& w) { w.simulation_type = Material::MaterialType::Rigid; }); },
         "Mesh 0 ('sq') has simulation type 2 but a material of type 0."},
        {"non-finite position",
         [&] { return square_with([](WorldData& w) { w.mesh.positions[2][1] = std::numeric_limits<float>::infinity(); }); },
         "Vertex 2 of mesh 0 ('sq') has a non-finite rest position."},
        {"cloth of thickness 0",
         [&] {
             ClothMaterial cloth;
             cloth.thickness = 0.0f;
             return registered({unit_square("flat", cloth)});
         },
         "Mesh 0 ('flat') has volume 0:"},
        {"rod of radius 0",
         [&] {
             RodMaterial rod;
             rod.radius = 0.0f;
             return registered({unit_square("cloth"), rod_strip(2, "thread", rod)});
         },
         "Mesh 1 ('thread') has volume 0:"},
        {"inside-out solid",
         [&] {
             WorldData cube = rigid_cube("inside-out");
             // Swapping two corners of every face reverses its winding, so the enclosed volume
             // becomes -1.
             for (auto& f : cube.mesh.faces) std::swap(f[1], f[2]);
             return registered({cube});
         },
         "Mesh 0 ('inside-out') has volume -1:"},
        {"open solid of zero volume",
         [&] { return registered({unit_square("open", solid_rigid())}); },
         "Mesh 0 ('open') has volume 0:"},
        {"tetrahedral object without tetrahedra",
         [&] {
             TetMaterial tet;
             tet.is_shell = false;
             return registered({unit_square("jelly", tet)});
         },
         "Mesh 0 is set as Tetrahedral type but has no tetrahedron elements!"},
        {"rigid material not prepared by the front end",
         [&] { return registered({rigid_cube("box", RigidMaterial{})}); },
         "Mesh 0 ('box') has a rigid material with is_shell true and is_solid true: a rigid body is a shell exactly "
         "when it is not solid."},
        {"tilted rigid cube of side 8e9: infinite areas",
         [&] {
             WorldData cube = rigid_cube("giant");
             for (auto& p : cube.mesh.positions)
                 for (float& c : p) c *= 8e9f;
             cube.rotation = float3(0.3f, 0.4f, 0.5f);
             return registered({cube});
         },
         "Mesh 0 ('giant') has a non-finite rest area (inf at face 0)"},
        {"tetrahedron with a vertex at 1e20: infinite vertex area",
         [&] {
             TetMaterial tet;
             tet.is_shell = false;
             WorldData w = make_object("far", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1e20f}},
                                       {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}}, tet);
             w.mesh.tets = {{0, 1, 2, 3}};
             return registered({w});
         },
         "Mesh 0 ('far') has a non-finite rest area"},
        {"non-shell cloth with a vertex at 4e33",
         [&] {
             ClothMaterial cloth;
             cloth.is_shell = false;
             WorldData w = cloth_grid(3, 0.5f, "sheet", cloth);
             w.mesh.positions[4][1] = 4e33f;
             return registered({w});
         },
         "Mesh 0 ('sheet') has a non-finite rest area"},
        {"tetrahedral shell",
         [&] { return registered({unit_square("jelly", TetMaterial{})}); },
         "Mesh jelly should not have thickness"},
    };
    // SCOPED_TRACE tags any failure with the case label.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<WorldData> scene = c.scene();
        // The appended local edge (1,6) is shifted by the second object's offset 4 to (5,10),
        // which lies outside that object's range [4,8).
        if (c.message.empty()) {
            // An edge of the second object pointing past its own vertices.
            scene[1].mesh.edges.push_back({1, 6});
        }
        const std::string expected =
            c.message.empty() ? "Topology edge (5, 10) crosses registered object 1 vertex range [4, 8)." : c.message;
        HostMeshData m;
        // A sentinel that any write to the record would overwrite.
        m.num_verts = 42;  // marks the record as untouched
        try {
            init_mesh_data(scene, &m);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // rfind with position 0 matches only at the start, so the message may carry further
            // detail after the expected prefix.
            EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
        }
        // The record must keep the sentinel and hold no rest positions after the error.
        EXPECT_EQ(m.num_verts, 42u);
        EXPECT_TRUE(m.sa_rest_x.empty());
    }
}

}  // namespace
}  // namespace qrl::test
