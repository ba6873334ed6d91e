/*
 * Tests WorldData. It checks the defaults, then the rest transform, which maps model positions
 * through scale, rotation about z then y then x, and translation. It checks auto scaling, which
 * brings a mesh whose scaled span exceeds 1.5 m down to 0.5 m about its bounding-box centre. Any
 * earlier scaling is undone before the span is measured again, and non-finite spans or factors
 * with no finite inverse are refused. It also checks mesh loading from arrays or files, which
 * replaces the geometry, keeps unrelated members, and keeps the previous mesh when a load throws.
 */
#include "Solver/SimulationCore/world_data.h"

#include "Solver/SimulationCore/rest_transform.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace qrl::Initializer {
namespace {

using Positions = std::vector<std::array<float, 3>>;
using Triangles = std::vector<std::array<uint, 3>>;

constexpr float kPi = std::numbers::pi_v<float>;

// Checks each component within tol and tags a failure with the label and component index.
void expect_near3(const std::array<float, 3>& a, const std::array<float, 3>& b, float tol, const char* what = "") {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tol) << what << " component " << k;
}

TEST(WorldDataTest, NewRecordHasTheDefaults) {
    const WorldData w;
    EXPECT_EQ(w.name, "unnamed");
    EXPECT_EQ(w.translation, float3(0.0f));
    EXPECT_EQ(w.rotation, float3(0.0f));
    EXPECT_EQ(w.scale, float3(1.0f));
    EXPECT_FALSE(w.use_auto_scaling);
    ASSERT_TRUE(std::holds_alternative<ClothMaterial>(w.physics_material));
    EXPECT_TRUE(std::get<ClothMaterial>(w.physics_material).is_shell);
    EXPECT_EQ(w.simulation_type, Material::MaterialType::Cloth);
    EXPECT_TRUE(w.mesh.positions.empty());
    EXPECT_TRUE(w.fixed_point_indices.empty());
    EXPECT_EQ(w.face_orientation, 0u);
    EXPECT_EQ(w.registration_id, 0xFFFFFFFFu);
    EXPECT_EQ(w.sorted_index, 0xFFFFFFFFu);
    EXPECT_EQ(w.auto_scale_factor, 1.0f);
    EXPECT_EQ(w.auto_scale_center, float3(0.0f));
}

TEST(WorldDataTest, RestTransformScalesThenRotatesZYXThenTranslates) {
    struct Case {
        const char* label;
        float3 translation, rotation, scale;
        std::array<float, 3> point, expected;
    };
    // Rotating (0,1,0) by +pi/2 about x gives (0,0,-1), the reverse of the right-handed sense for
    // x and y, while z turns the right-handed way. In the scale case, (1,1,0) scales to (1,2,0),
    // and a quarter turn about z then gives (-2,1,0). In the translation case, (1,0,0) times 2
    // plus (1,2,3) gives (3,2,3).
    const std::vector<Case> cases = {
        {"x turns by the negative angle", float3(0), float3(kPi / 2, 0, 0), float3(1), {0, 1, 0}, {0, 0, -1}},
        {"x, negative angle the other way", float3(0), float3(-kPi / 2, 0, 0), float3(1), {0, 1, 0}, {0, 0, 1}},
        {"y turns by the negative angle", float3(0), float3(0, kPi / 2, 0), float3(1), {1, 0, 0}, {0, 0, 1}},
        {"z turns by the positive angle", float3(0), float3(0, 0, kPi / 2), float3(1), {1, 0, 0}, {0, 1, 0}},
        {"z acts before x", float3(0), float3(kPi / 2, 0, kPi / 2), float3(1), {1, 0, 0}, {0, 0, -1}},
        {"scale acts before the rotation", float3(0), float3(0, 0, kPi / 2), float3(1, 2, 3), {1, 1, 0}, {-2, 1, 0}},
        {"translation last", float3(1, 2, 3), float3(0), float3(2), {1, 0, 0}, {3, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WorldData w;
        // A single point with no faces is enough to exercise the transform.
        w.load_mesh_from_array({c.point}, {});
        w.translation = c.translation;
        w.rotation = c.rotation;
        w.scale = c.scale;
        const Positions rest = w.get_rest_positions();
        ASSERT_EQ(rest.size(), 1u);
        expect_near3(rest[0], c.expected, 1e-6f);
        // The two-entry buffer must come back equal to the one-entry result, so the overload
        // replaces the contents rather than appending.
        Positions out{{9, 9, 9}, {9, 9, 9}};
        w.get_rest_positions(out);
        EXPECT_EQ(out, rest);
    }
}

// A mesh spanning 3 m along x (from -1 to 2), 1 m along y and 0.5 m along z.
Positions three_metre_mesh() { return {{-1, 0, 0}, {2, 0, 0.5f}, {0, 1, 0}, {0.5f, 0.25f, 0.25f}}; }
// Two triangles share edge 1-2.
Triangles three_metre_faces() { return {{0, 1, 2}, {1, 3, 2}}; }

TEST(WorldDataTest, AutoScalingShrinksWideMeshesAboutTheirCentre) {
    qrl_test::LogCapture log;
    WorldData w;
    w.name = "wide";
    w.load_mesh_from_array(three_metre_mesh(), three_metre_faces());
    EXPECT_EQ(w.auto_scale_factor, 1.0f) << "scaling is off by default";
    w.set_auto_scaling(true);

    // A 3 m span goes to 0.5 m, a factor of 1/6. The centre is the bounding-box middle: ((-1+2)/2,
    // (0+1)/2, (0+0.5)/2).
    const float f = 0.5f / 3.0f;
    const float3 c(0.5f, 0.5f, 0.25f);
    EXPECT_FLOAT_EQ(w.auto_scale_factor, f);
    EXPECT_EQ(w.auto_scale_center, c);
    const Positions original = three_metre_mesh();
    for (std::size_t i = 0; i < original.size(); ++i) {
        const float3 p(original[i][0], original[i][1], original[i][2]);
        // Each vertex moves toward the centre. For example, (2,0,0.5) becomes (0.5+1.5/6,
        // 0.5-0.5/6, 0.25+0.25/6) = (0.75, 0.4167, 0.2917).
        const float3 e = c + f * (p - c);
        expect_near3(w.mesh.positions[i], {e.x, e.y, e.z}, 1e-6f);
    }
    EXPECT_TRUE(log.contains("Auto-scaled mesh 'wide' from max span 3 m to 0.5 m (factor 0.16666"));

    // The rest transform applies on top of the scaled model positions.
    w.translation = float3(10, 0, 0);
    const Positions rest = w.get_rest_positions();
    // The translation is added after scaling, so vertex 1 lands at x = 10.75.
    expect_near3(rest[1], {10 + c.x + f * (2 - c.x), c.y + f * (0 - c.y), c.z + f * (0.5f - c.z)}, 1e-5f);

    // Switching off restores the model positions.
    w.set_auto_scaling(false);
    EXPECT_EQ(w.auto_scale_factor, 1.0f);
    EXPECT_EQ(w.auto_scale_center, float3(0.0f));
    // The tolerance allows for round-off in dividing by the factor.
    for (std::size_t i = 0; i < original.size(); ++i) expect_near3(w.mesh.positions[i], original[i], 1e-5f);
}

TEST(WorldDataTest, AutoScalingMeasuresTheScaledSpan) {
    WorldData w;
    // 3 m times 0.4 is 1.2 m, below the 1.5 m threshold, so nothing changes.
    w.scale = float3(0.4f);  // 3 m * 0.4 = 1.2 m: small enough
    w.load_mesh_from_array(three_metre_mesh(), three_metre_faces());
    w.set_auto_scaling(true);
    EXPECT_EQ(w.auto_scale_factor, 1.0f);
    EXPECT_EQ(w.mesh.positions, three_metre_mesh());

    // Growing the scale past 1.5 m: undo, set, apply as every scale writer does.
    w.undo_auto_scaling();
    // A scale of -1 still spans 3 m, giving the factor 0.5/3.
    w.scale = float3(-1.0f, 1.0f, 1.0f);  // the magnitude of the scale counts
    w.apply_auto_scaling_if_needed();
    EXPECT_FLOAT_EQ(w.auto_scale_factor, 0.5f / 3.0f);

    // And back: the scaling is undone before measuring again.
    w.undo_auto_scaling();
    w.scale = float3(0.4f);
    w.apply_auto_scaling_if_needed();
    EXPECT_EQ(w.auto_scale_factor, 1.0f);
    for (std::size_t i = 0; i < 4; ++i) expect_near3(w.mesh.positions[i], three_metre_mesh()[i], 1e-5f);
}

TEST(WorldDataTest, LoadingANewMeshWhileScalingRestartsTheMeasurement) {
    WorldData w;
    // With the switch already on, each load measures the new mesh.
    w.set_auto_scaling(true);
    w.load_mesh_from_array(three_metre_mesh(), three_metre_faces());
    ASSERT_FLOAT_EQ(w.auto_scale_factor, 0.5f / 3.0f);

    const Positions four_metres = {{0, 0, 0}, {4, 0, 0}, {0, 1, 0}};
    w.load_mesh_from_array(four_metres, {{0, 1, 2}});
    // A 4 m span gives 0.5/4 = 0.125 about the centre (2, 0.5, 0). Vertex (4,0,0) goes to (2+0.25,
    // 0.5-0.0625, 0).
    EXPECT_FLOAT_EQ(w.auto_scale_factor, 0.125f);
    EXPECT_EQ(w.auto_scale_center, float3(2.0f, 0.5f, 0.0f));
    expect_near3(w.mesh.positions[1], {2.25f, 0.4375f, 0.0f}, 1e-6f);
    EXPECT_EQ(w.mesh.faces.size(), 1u);
    // A single triangle has 3 edges.
    EXPECT_EQ(w.mesh.edges.size(), 3u);

    // A small mesh is not scaled and the factor returns to 1.
    w.load_mesh_from_array({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
    EXPECT_EQ(w.auto_scale_factor, 1.0f);
    EXPECT_EQ(w.mesh.positions[1], (std::array<float, 3>{1, 0, 0}));
}

TEST(WorldDataTest, NonFiniteInputIsRejectedOnlyWhenScaling) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    WorldData w;
    w.name = "broken";
    // With scaling off, the NaN position is stored unchecked.
    w.load_mesh_from_array({{0, 0, 0}, {nan, 0, 0}, {3, 0, 0}}, {});  // scaling off: accepted
    try {
        // Turning scaling on measures the mesh, meets the NaN and throws.
        w.set_auto_scaling(true);
        ADD_FAILURE() << "a NaN position cannot be measured";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Mesh 'broken' contains a non-finite vertex position.");
    }
    EXPECT_FALSE(w.use_auto_scaling) << "the switch stays off when the mesh cannot be scaled";
    EXPECT_EQ(w.auto_scale_factor, 1.0f);
    EXPECT_EQ(w.mesh.positions.size(), 3u);

    WorldData v;
    v.name = "huge";
    v.load_mesh_from_array({{0, 0, 0}, {1, 0, 0}}, {});
    v.scale = float3(std::numeric_limits<float>::infinity(), 1, 1);
    // Setting the field directly skips the setter, so the span is measured only inside
    // apply_auto_scaling_if_needed.
    v.use_auto_scaling = true;
    try {
        v.apply_auto_scaling_if_needed();
        ADD_FAILURE() << "an infinite span cannot be scaled";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Mesh 'huge' has a non-finite span while applying auto scaling.");
    }

    // A finite span whose scaling factor has no finite inverse: undoing it would give
    // infinite positions, so it is refused and the mesh stays unscaled.
    WorldData u;
    u.name = "vast";
    // The span of 2e38 is finite, but the factor 0.5/2e38 is about 2.5e-39, and its inverse, about
    // 4e38, exceeds the float maximum of about 3.4e38.
    const Positions vast = {{-1e38f, 0, 0}, {1e38f, 0, 0}, {0, 1, 0}};
    u.load_mesh_from_array(vast, {{0, 1, 2}});
    EXPECT_THROW(u.set_auto_scaling(true), std::runtime_error);
    EXPECT_FALSE(u.use_auto_scaling);
    EXPECT_EQ(u.auto_scale_factor, 1.0f);
    EXPECT_EQ(u.mesh.positions, vast);
}

TEST(WorldDataTest, LoadMeshFromArrayKeepsTheMembersItDoesNotReplace) {
    WorldData w;
    // textured.obj supplies uvs and per-face uv indices, so the test can see which members survive
    // the load.
    w.load_mesh_from_path(QRL_TEST_DATA_DIR "/Solver/MeshIO/data/textured.obj");
    ASSERT_FALSE(w.mesh.uvs.empty());
    ASSERT_FALSE(w.mesh.face_uv_indices.empty());
    w.mesh.tets = {{0, 1, 2, 3}};
    const auto kept = w.mesh;
    w.load_mesh_from_array({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 1, 2}, {0, 3, 1}});
    EXPECT_EQ(w.mesh.positions.size(), 4u);
    EXPECT_EQ(w.mesh.faces, (Triangles{{0, 1, 2}, {0, 3, 1}}));
    // Two triangles sharing edge 0-1 have 6 - 1 = 5 edges and one dihedral edge.
    EXPECT_EQ(w.mesh.edges.size(), 5u);
    EXPECT_EQ(w.mesh.dihedral_edges.size(), 1u);
    EXPECT_EQ(w.mesh.uvs, kept.uvs);
    EXPECT_EQ(w.mesh.uv_to_vertex, kept.uv_to_vertex);
    EXPECT_EQ(w.mesh.material_names, kept.material_names);
    EXPECT_EQ(w.mesh.has_uv, kept.has_uv);
    EXPECT_EQ(w.mesh.tets, kept.tets);
    EXPECT_TRUE(w.mesh.face_uv_indices.empty()) << "per-face lists of the old faces are cleared";
    EXPECT_TRUE(w.mesh.face_normal_indices.empty());
    EXPECT_TRUE(w.mesh.face_material_ids.empty());
}

TEST(WorldDataTest, RejectedReloadKeepsThePreviousScaledMesh) {
    // With scaling on, a reload with a non-finite position is refused and nothing of the
    // mesh already loaded is lost, its scaling included.
    WorldData w;
    w.name = "kept";
    w.set_auto_scaling(true);
    // The 3 m span scales by 1/6, so the factor is not 1.
    w.load_mesh_from_array({{0, 0, 0}, {3, 0, 0}, {0, 3, 0}}, {{0, 1, 2}});
    const auto positions = w.mesh.positions;
    const float factor = w.auto_scale_factor;
    ASSERT_NE(factor, 1.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(w.load_mesh_from_array({{0, 0, 0}, {nan, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}), std::runtime_error);
    EXPECT_EQ(w.mesh.positions, positions);
    EXPECT_EQ(w.mesh.faces.size(), 1u);
    EXPECT_EQ(w.mesh.edges.size(), 3u);
    EXPECT_EQ(w.auto_scale_factor, factor);
    w.set_auto_scaling(false);  // the kept scaling still undoes exactly
    // Undoing the kept factor maps the scaled x back to 3.
    EXPECT_FLOAT_EQ(w.mesh.positions[1][0], 3.0f);
}

TEST(WorldDataTest, LoadMeshFromPathReplacesTheMeshOrKeepsItOnError) {
    WorldData w;
    // The square has 4 vertices and two triangles sharing a diagonal: 5 edges and 1 dihedral edge.
    w.load_mesh_from_path(QRL_RESOURCES_DIR "/InputMesh/square.obj");
    EXPECT_EQ(w.mesh.positions.size(), 4u);
    EXPECT_EQ(w.mesh.faces.size(), 2u);
    EXPECT_EQ(w.mesh.edges.size(), 5u);
    EXPECT_EQ(w.mesh.dihedral_edges.size(), 1u);

    // Loading replaces rather than appends.
    w.load_mesh_from_path(QRL_RESOURCES_DIR "/InputMesh/tetrahedron.obj");
    EXPECT_EQ(w.mesh.positions.size(), 4u);
    EXPECT_EQ(w.mesh.faces.size(), 4u);
    // Each of the tetrahedron's 6 edges joins two faces, so there are 6 dihedral edges.
    EXPECT_EQ(w.mesh.dihedral_edges.size(), 6u);

    const auto before = w.mesh.faces;
    // Both a missing file and a directory path must throw. Stderr is captured so the loader's
    // output is discarded.
    for (const char* path : {QRL_RESOURCES_DIR "/InputMesh/no_such_mesh.obj", QRL_RESOURCES_DIR "/InputMesh"}) {
        testing::internal::CaptureStderr();
        EXPECT_THROW(w.load_mesh_from_path(path), std::runtime_error) << path;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(w.mesh.faces, before) << "a failed load keeps the mesh";
    }
}

}  // namespace
}  // namespace qrl::Initializer
