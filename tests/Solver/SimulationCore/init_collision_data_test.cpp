/*
 * Checks that init_collision_data turns each object's material and rest geometry into per-vertex
 * thickness, activation distance (d_hat) and friction, marks every vertex, edge and face as
 * collision-active, and logs the force that kappa can provide. Every scene is built by
 * CollisionScene, which runs init_mesh_data first, because collision setup reads the mesh record.
 * SceneParamsScope supplies the scene parameters; the last test shows the call throws without it.
 * The expected values follow one rule seen across the tests: thickness is half the contact offset
 * when that fits inside the vertex's smallest altitude, and d_hat is capped by what remains.
 */
#include "Solver/SimulationCore/init_collision_data.h"

#include "Solver/SimulationCore/init_mesh_data.h"
#include "support/test_scenes.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <stdexcept>

namespace qrl::test {
namespace {

// Members are declared in build order: registration fills objects, mesh init fills mesh, and
// collision init then reads mesh to fill sim and collision.
struct CollisionScene {
    std::vector<WorldData> objects;
    HostMeshData mesh;
    HostSimulationData sim;
    HostCollisionData collision;
    explicit CollisionScene(std::vector<WorldData> o) : objects(registered(std::move(o))) {
        Initializer::init_mesh_data(objects, &mesh);
        Initializer::init_collision_data(objects, &mesh, &sim, &collision);
    }
};

// Builds the expected all-active index list, e.g. n = 4 gives {0, 1, 2, 3}.
std::vector<uint> iota_list(uint n) {
    std::vector<uint> v(n);
    std::iota(v.begin(), v.end(), 0u);
    return v;
}

// Sets only the three collision fields; every other cloth field keeps its default.
ClothMaterial cloth_with(float contact_offset, float d_hat, float friction_mu = 0.5f) {
    ClothMaterial c;
    c.contact_offset = contact_offset;
    c.d_hat = d_hat;
    c.friction_mu = friction_mu;
    return c;
}

TEST(InitCollisionData, UnitSquareIsBoundedByItsSmallestAltitude) {
    SceneParamsScope params;
    qrl_test::LogCapture log;
    // A zero offset gives zero thickness, and the material d_hat of 10 is far above the geometric
    // cap, so the cap wins.
    const CollisionScene s({unit_square("square", cloth_with(0.0f, 10.0f, 0.3f))});
    // Edges 1 and sqrt 2, smallest altitude sqrt 2 / 2: d_v = 0.7071 everywhere.
    const float d_v = std::sqrt(2.0f) / 2.0f;
    for (uint v = 0; v < 4; ++v) {
        EXPECT_EQ(s.sim.sa_vert_thickness[v], 0.0f);
        EXPECT_NEAR(s.sim.sa_vert_d_hat[v], 0.9f * d_v, 1e-6f);
        EXPECT_EQ(s.sim.sa_vert_friction_mu[v], 0.3f);
    }
    // A unit square has 4 vertices, 5 edges (four sides and the diagonal) and 2 faces, and every
    // one of them is active.
    EXPECT_EQ(s.sim.sa_collision_active_verts, iota_list(4));
    EXPECT_EQ(s.sim.sa_collision_active_edges, iota_list(5));
    EXPECT_EQ(s.sim.sa_collision_active_faces, iota_list(2));
    EXPECT_EQ(collision_data_byte_total(s.collision), 0u);  // sized later, by its own allocation
    EXPECT_TRUE(log.contains("Max force per area can provided by kappa 1.00e+08 in d_hat 1.00e-03m and min_dist "
                             "1.00e-05m = "))
        << log.text();
    // 0.25 matches the square's area of 1 spread over its four vertices.
    EXPECT_TRUE(log.contains("(Multiplied by avgArea 0.25000 = ")) << log.text();
}

TEST(InitCollisionData, ThicknessIsHalvedWhenTheContactOffsetDoesNotFit) {
    SceneParamsScope params;
    // A square of legs 0.01 * sqrt 2 has d_v = 0.01: e = 0.009, half the offset (0.01) does
    // not fit, so the thickness is e / 2 = 0.0045 and the activation distance at most 0.0045.
    const float leg = 0.01f * std::sqrt(2.0f);
    WorldData square = make_object("small", {{0, 0, 0}, {leg, 0, 0}, {leg, leg, 0}, {0, leg, 0}},
                                   {{0, 1, 2}, {0, 2, 3}}, cloth_with(0.02f, 1.0f));
    const CollisionScene s({square});
    for (uint v = 0; v < 4; ++v) {
        EXPECT_NEAR(s.sim.sa_vert_thickness[v], 0.0045f, 1e-7f);
        EXPECT_NEAR(s.sim.sa_vert_d_hat[v], 0.0045f, 1e-7f);
    }
    // With a small material d_hat the material's value wins.
    square.physics_material = cloth_with(0.02f, 0.001f);
    // The cap is 0.0045, so the smaller material d_hat of 0.001 is used unchanged.
    const CollisionScene t({square});
    EXPECT_EQ(t.sim.sa_vert_d_hat[0], 0.001f);
}

TEST(InitCollisionData, PinnedObjectsKeepTheMaterialValues) {
    SceneParamsScope params;
    WorldData pinned = unit_square("pinned", cloth_with(0.02f, 0.003f));
    pinned.fixed_point_indices = {0, 1, 2, 3};
    pinned.fixed_point_stiffness = {1, 1, 1, 1};
    WorldData free = unit_square("free", cloth_with(0.02f, 0.003f));
    free.translation = float3(0, 0, 3);
    // The pinned square is listed first, so its vertices are 0 to 3 and the free square's are 4 to
    // 7.
    const CollisionScene s({pinned, free});
    for (uint v = 0; v < 4; ++v) {
        // Thickness is half the 0.02 offset and d_hat is the material's, with no geometric cap
        // applied.
        EXPECT_EQ(s.sim.sa_vert_thickness[v], 0.01f);
        EXPECT_EQ(s.sim.sa_vert_d_hat[v], 0.003f);
    }
    // The free square: offset half 0.01 < e = 0.636, activation distance the material's.
    EXPECT_EQ(s.sim.sa_vert_thickness[4], 0.01f);
    EXPECT_EQ(s.sim.sa_vert_d_hat[4], 0.003f);
    // Both squares are concatenated: 8 vertices and 10 edges, all active.
    EXPECT_EQ(s.sim.sa_collision_active_verts, iota_list(8));
    EXPECT_EQ(s.sim.sa_collision_active_edges, iota_list(10));
}

TEST(InitCollisionData, CoincidentVerticesGiveZeroButFiniteValues) {
    SceneParamsScope params;
    // Vertices 2 and 3 coincide: the altitude of vertex 1 against their zero-length side
    // measures from its midpoint instead of dividing by zero.
    const CollisionScene s({make_object("pinch", {{0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, 1, 0}},
                                        {{0, 1, 2}, {1, 3, 2}}, cloth_with(0.02f, 0.003f))});
    for (uint v = 0; v < 4; ++v) {
        EXPECT_TRUE(std::isfinite(s.sim.sa_vert_thickness[v]));
        EXPECT_TRUE(std::isfinite(s.sim.sa_vert_d_hat[v]));
    }
    for (uint v = 1; v < 4; ++v) {
        EXPECT_EQ(s.sim.sa_vert_thickness[v], 0.0f);  // d_v = 0: nothing fits
        EXPECT_EQ(s.sim.sa_vert_d_hat[v], 0.0f);
    }
    // Vertex 0 is opposite a side of positive length, so half the offset (0.01) still fits.
    EXPECT_EQ(s.sim.sa_vert_thickness[0], 0.01f);
}

TEST(InitCollisionData, RefusesToRunWithoutSceneParameters) {
    // No SceneParamsScope is created here, so the scene parameters are absent.
    std::vector<WorldData> objects = registered({unit_square()});
    HostMeshData mesh;
    Initializer::init_mesh_data(objects, &mesh);
    HostSimulationData sim;
    HostCollisionData collision;
    EXPECT_THROW(Initializer::init_collision_data(objects, &mesh, &sim, &collision), std::runtime_error);
    // The throw leaves no partial per-vertex output behind.
    EXPECT_TRUE(sim.sa_vert_d_hat.empty());
}

}  // namespace
}  // namespace qrl::test
