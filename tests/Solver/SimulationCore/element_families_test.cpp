/*
 * Checks how scene setup builds the energy element records: stretch springs, stretch faces,
 * bending hinges, stress tets and soft inertia. Each test picks constitutive models through a
 * cloth, rod or tet material, builds a scene, and compares counts, rest quantities and material
 * constants with values derived by hand. Direct calls to is_valid_hinge,
 * is_degenerate_rest_triangle and spring_stiffness test the filters and the stiffness rule alone.
 * Log captures confirm that skipped elements are reported.
 */
#include "Solver/SimulationCore/element_families.h"

#include "Solver/SimulationCore/init_mesh_data.h"
#include "Solver/SimulationCore/init_sim_data.h"
#include "support/test_scenes.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace qrl::test {
namespace {

using Initializer::is_degenerate_rest_triangle;
using Initializer::is_valid_hinge;
using Initializer::spring_stiffness;
using Material::ConstitutiveBendingModelCloth;
using Material::ConstitutiveStretchModelCloth;

// Returns a default cloth material with only its stretch and bending models replaced.
ClothMaterial cloth(ConstitutiveStretchModelCloth stretch, ConstitutiveBendingModelCloth bending) {
    ClothMaterial c;
    c.stretch_model = stretch;
    c.bending_model = bending;
    return c;
}

// The two-triangle square has five edges, two faces and one interior edge, so each model yields
// one of those counts and Empty yields none.
TEST(ElementFamilies, TwoTriangleSquareUnderEachModel) {
    struct Case {
        ConstitutiveStretchModelCloth stretch;
        ConstitutiveBendingModelCloth bending;
        std::size_t springs, faces, hinges;
    };
    const Case cases[] = {
        {ConstitutiveStretchModelCloth::Spring, ConstitutiveBendingModelCloth::Empty, 5, 0, 0},
        {ConstitutiveStretchModelCloth::FEM_BW98, ConstitutiveBendingModelCloth::Empty, 0, 2, 0},
        {ConstitutiveStretchModelCloth::Empty, ConstitutiveBendingModelCloth::DihedralAngle, 0, 0, 1},
        {ConstitutiveStretchModelCloth::Empty, ConstitutiveBendingModelCloth::QuadraticBending, 0, 0, 1},
        {ConstitutiveStretchModelCloth::Empty, ConstitutiveBendingModelCloth::Empty, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stretch " << static_cast<int>(c.stretch) << ", bending "
                                        << static_cast<int>(c.bending));
        const SimScene s({unit_square("square", cloth(c.stretch, c.bending))});
        EXPECT_EQ(s.sim.stretch_springs.edges.size(), c.springs);
        EXPECT_EQ(s.sim.stretch_springs.rest_length.size(), c.springs);
        EXPECT_EQ(s.sim.stretch_faces.faces.size(), c.faces);
        EXPECT_EQ(s.sim.stretch_faces.rest_inverse.size(), c.faces);
        EXPECT_EQ(s.sim.bending_edges.edges.size(), c.hinges);
        EXPECT_EQ(s.sim.bending_edges.rest_angle.size(), c.hinges);
        if (c.hinges == 1) {
            // A flat square has rest angle 0 under either bending model.
            EXPECT_EQ(s.sim.bending_edges.rest_angle[0], 0.0f);
        }
        EXPECT_EQ(s.sim.soft_inertia.vertices, (std::vector<uint>{0, 1, 2, 3}));
        // Families without elements stay empty, heads included; the others get heads of their size.
        EXPECT_TRUE(s.sim.stress_tets.tets.empty());
        EXPECT_TRUE(s.sim.abd_inertia.mass_matrix.empty());
        EXPECT_TRUE(s.sim.stress_tets.gradients.empty());
        // Each spring stores two gradient entries and each face six off-diagonal triplet offsets,
        // so these arrays scale with the element counts.
        EXPECT_EQ(s.sim.stretch_springs.gradients.size(), 2 * c.springs);
        EXPECT_EQ(s.sim.stretch_faces.offdiag_triplet_offsets.size(), 6 * c.faces);
        // A hinge keeps its rank-one Hessian factors instead of gradients and blocks.
        EXPECT_EQ(s.sim.bending_edges.hessian_factors.size(), c.hinges);
        EXPECT_TRUE(s.sim.bending_edges.hessians.empty());
        EXPECT_TRUE(s.sim.bending_edges.gradients.empty());
    }
}

TEST(ElementFamilies, SpringRecords) {
    ClothMaterial c = cloth(ConstitutiveStretchModelCloth::Spring, ConstitutiveBendingModelCloth::Empty);
    // Spring stiffness follows E / (2 (1 + nu)) times thickness: 2e5 / 2.5 * 0.01 = 800 for every
    // spring.
    c.youngs_modulus = 2e5f;
    c.poisson_ratio = 0.25f;
    c.thickness = 0.01f;
    const SimScene s({unit_square("square", c)});
    const auto& springs = s.sim.stretch_springs;
    ASSERT_EQ(springs.edges.size(), 5u);
    // Edge 1 is the diagonal (0, 2) with rest length sqrt(2); edge 0 is a unit side.
    EXPECT_EQ(springs.edges[1], uint2(0, 2));
    EXPECT_FLOAT_EQ(springs.rest_length[0], 1.0f);
    EXPECT_FLOAT_EQ(springs.rest_length[1], std::sqrt(2.0f));
    for (const float k : springs.stiffness) EXPECT_FLOAT_EQ(k, 2e5f / 2.5f * 0.01f);
}

TEST(ElementFamilies, StretchFaceRecordsAreIsometricAtRest) {
    ClothMaterial c = cloth(ConstitutiveStretchModelCloth::FEM_BW98, ConstitutiveBendingModelCloth::Empty);
    c.youngs_modulus = 1e6f;
    c.poisson_ratio = 0.3f;
    c.thickness = 0.002f;
    // A non-planar quad, so the rest frame cannot simply reuse the world x and y axes.
    WorldData w = make_object("tilted", {{0, 0, 0}, {2, 0.5f, 0}, {0.3f, 1, 1.5f}, {-1, 0.2f, 0.4f}},
                              {{0, 1, 2}, {0, 2, 3}}, c);
    const SimScene s({w});
    const auto& faces = s.sim.stretch_faces;
    ASSERT_EQ(faces.faces.size(), 2u);
    for (uint i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const uint3 abc = faces.faces[i];
        const auto& x = s.mesh.sa_rest_x;
        const float3 e1 = x[abc.y] - x[abc.x], e2 = x[abc.z] - x[abc.x];
        // The rest area is half the cross-product length of the two edge vectors from the first
        // vertex.
        EXPECT_FLOAT_EQ(faces.rest_area[i], 0.5f * glm::length(glm::cross(e1, e2)));
        // F = [e1 e2] * rest_inverse maps the rest frame onto the rest triangle: F^T F = I.
        const float2x2& Dinv = faces.rest_inverse[i];
        // f0 and f1 are the columns of [e1 e2] times rest_inverse, with Dinv indexed column first
        // as in glm.
        const float3 f0 = Dinv[0][0] * e1 + Dinv[0][1] * e2;
        const float3 f1 = Dinv[1][0] * e1 + Dinv[1][1] * e2;
        EXPECT_NEAR(glm::dot(f0, f0), 1.0f, 1e-5f);
        EXPECT_NEAR(glm::dot(f1, f1), 1.0f, 1e-5f);
        EXPECT_NEAR(glm::dot(f0, f1), 0.0f, 1e-5f);
        // These are the Lamé constants scaled by thickness: mu = 1e6 / (2 * 1.3) * 0.002 and
        // lambda = 1e6 * 0.3 / (1.3 * 0.4) * 0.002. Both are computed in double and rounded once.
        EXPECT_FLOAT_EQ(faces.mu_lambda[i].x, static_cast<float>(1e6 / 2.6 * 0.002));
        EXPECT_FLOAT_EQ(faces.mu_lambda[i].y, static_cast<float>(1e6 * 0.3 / (1.3 * 0.4) * 0.002));
    }
}

TEST(ElementFamilies, HingeRecords) {
    ClothMaterial c = cloth(ConstitutiveStretchModelCloth::Empty, ConstitutiveBendingModelCloth::DihedralAngle);
    c.area_bending_stiffness = 0.7f;
    // The square folded along its diagonal by lifting vertex 3.
    const SimScene folded({make_object("folded", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 1}},
                                       {{0, 1, 2}, {0, 2, 3}}, c)});
    const auto& h = folded.sim.bending_edges;
    ASSERT_EQ(h.edges.size(), 1u);
    // The record lists the shared edge (0, 2) first and then the wings 1 and 3.
    EXPECT_EQ(h.edges[0], uint4(0, 2, 1, 3));
    EXPECT_EQ(h.bending_stiffness[0], 0.7f);
    EXPECT_NE(h.rest_angle[0], 0.0f);
    EXPECT_TRUE(std::isfinite(h.rest_angle[0]));
    // The flat wing (0, 1, 2) has area 0.5. The lifted wing (0, 2, 3) has edges (1,1,0) and
    // (0,1,1), cross product (1,-1,1) and area sqrt(3)/2. The weight divides the summed area by 3
    // times the hinge length sqrt(2).
    const float A1 = 0.5f, A2 = 0.5f * std::sqrt(3.0f);
    EXPECT_FLOAT_EQ(h.bending_weight[0], (A1 + A2) / (3.0f * std::sqrt(2.0f)));

    // The dihedral model never reads the quadratic bending matrix: the record holds none.
    EXPECT_TRUE(h.quadratic_bending_matrix.empty());

    // The flat square under the quadratic model: rest angle 0, and the quadratic bending
    // matrix annihilates the coordinates of a flat hinge (its cotangent weights form a
    // discrete Laplacian).
    c.bending_model = ConstitutiveBendingModelCloth::QuadraticBending;
    const SimScene flat({unit_square("square", c)});
    const auto& q = flat.sim.bending_edges;
    ASSERT_EQ(q.quadratic_bending_matrix.size(), 1u);
    ASSERT_EQ(q.edges.size(), 1u);
    EXPECT_EQ(q.rest_angle[0], 0.0f);
    // Both flat wings have area 0.5, so the weight is 1 / (3 sqrt 2).
    EXPECT_FLOAT_EQ(q.bending_weight[0], 1.0f / (3.0f * std::sqrt(2.0f)));
    const uint4 e = q.edges[0];
    const auto& x = flat.mesh.sa_rest_x;
    const float4x4& Q = q.quadratic_bending_matrix[0];
    EXPECT_GT(Q[0][0], 0.0f);
    // Q is applied to each axis's four hinge coordinates separately. The positive Q[0][0] keeps an
    // all-zero matrix from passing.
    for (int axis = 0; axis < 3; ++axis) {
        const float4 coords(x[e.x][axis], x[e.y][axis], x[e.z][axis], x[e.w][axis]);
        const float4 r = Q * coords;
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(r[j], 0.0f, 1e-5f) << "axis " << axis << ", row " << j;
    }
}

TEST(ElementFamilies, HingeValidityTest) {
    // Vertex 4 lies on the line from 0 to 1, vertex 5 repeats vertex 1's position, and vertex 6
    // has a NaN coordinate. Index 9 is past the end.
    const std::vector<float3> x = {{0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, -1, 0}, {0.5f, 0, 0}, {1, 0, 0},
                                   {std::nanf(""), 0, 0}};
    EXPECT_TRUE(is_valid_hinge(x, uint4(0, 1, 2, 3)));
    EXPECT_FALSE(is_valid_hinge(x, uint4(0, 1, 2, 2)));   // repeated vertex
    EXPECT_FALSE(is_valid_hinge(x, uint4(0, 1, 2, 9)));   // beyond the positions
    EXPECT_FALSE(is_valid_hinge(x, uint4(0, 1, 2, 4)));   // wing on the hinge line
    EXPECT_FALSE(is_valid_hinge(x, uint4(1, 5, 2, 3)));   // zero-length hinge
    EXPECT_FALSE(is_valid_hinge(x, uint4(0, 1, 2, 6)));   // not a number
}

TEST(ElementFamilies, DegenerateRestTriangles) {
    // A single absolute area cutoff cannot produce these results. The 1e-3 triangle of area 5e-7
    // and the thin one pass, yet the near-collinear one of area about 7e-7 fails, as does the 1e-6
    // triangle.
    EXPECT_FALSE(is_degenerate_rest_triangle(float3(0, 0, 0), float3(1, 0, 0), float3(0, 1, 0)));
    EXPECT_FALSE(is_degenerate_rest_triangle(float3(0, 0, 0), float3(1e-3f, 0, 0), float3(0, 1e-3f, 0)));
    EXPECT_FALSE(is_degenerate_rest_triangle(float3(0, 0, 0), float3(1, 0, 0), float3(0, 1e-4f, 0)));  // thin
    EXPECT_TRUE(is_degenerate_rest_triangle(float3(0, 0, 0), float3(1, 0, 0), float3(1, 0, 0)));   // repeated
    EXPECT_TRUE(is_degenerate_rest_triangle(float3(0, 0, 0), float3(1, 0, 0), float3(2, 0, 0)));   // collinear
    EXPECT_TRUE(is_degenerate_rest_triangle(float3(0, 0, 0), float3(1, 1, 1), float3(3, 3, 3.000001f)));
    EXPECT_TRUE(is_degenerate_rest_triangle(float3(0, 0, 0), float3(1e-6f, 0, 0), float3(0, 1e-6f, 0)));
}

TEST(ElementFamilies, ZeroAreaTriangleIsLeftOutWithWarnings) {
    qrl_test::LogCapture log;
    // Vertex 3 lies on the shared edge (0, 1): triangle (0, 3, 1) has zero area, so its
    // stretch face is left out and the hinge it forms is invalid.
    const ClothMaterial c = cloth(ConstitutiveStretchModelCloth::FEM_BW98, ConstitutiveBendingModelCloth::DihedralAngle);
    const SimScene s({make_object("sliver", {{0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, 0, 0}},
                                  {{0, 1, 2}, {0, 3, 1}}, c)});
    // Only the valid face (0, 1, 2) is kept, and its rest inverse stays finite.
    EXPECT_EQ(s.sim.stretch_faces.faces, (std::vector<uint3>{uint3(0, 1, 2)}));
    for (const float2x2& m : s.sim.stretch_faces.rest_inverse) {
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 2; ++j) EXPECT_TRUE(std::isfinite(m[i][j]));
        }
    }
    EXPECT_TRUE(s.sim.bending_edges.edges.empty());
    // Each filter reports its skip count in one summary line.
    EXPECT_TRUE(log.contains("Skipped 1 stretch face(s) whose rest triangle has zero or near-zero area.")) << log.text();
    EXPECT_TRUE(log.contains("Skipped 1 invalid dihedral edge(s) with repeated vertices or degenerate geometry."))
        << log.text();
}

TEST(ElementFamilies, InvalidHingesAreCountedOverEveryObject) {
    qrl_test::LogCapture log;
    // Two folded-flat squares whose wings coincide (zero-area wing triangles) of which only
    // the first bends; both hinges are counted, neither is selected.
    const auto pinched = [](const std::string& name, const PhysicsMaterial& material) {
        // Vertex 3 at the midpoint of edge (0, 1) collapses the second triangle onto that edge.
        return make_object(name, {{0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, 0, 0}}, {{0, 1, 2}, {0, 3, 1}},
                           material);
    };
    const SimScene s({pinched("a", cloth(ConstitutiveStretchModelCloth::Spring, ConstitutiveBendingModelCloth::DihedralAngle)),
                      pinched("b", cloth(ConstitutiveStretchModelCloth::Spring, ConstitutiveBendingModelCloth::Empty)),
                      unit_square("good", cloth(ConstitutiveStretchModelCloth::Spring,
                                                ConstitutiveBendingModelCloth::DihedralAngle))});
    // Objects a, b and good own vertices 0 to 3, 4 to 7 and 8 to 11. The only valid hinge is the
    // good square's diagonal 8-10 with wings 9 and 11.
    EXPECT_EQ(s.sim.bending_edges.edges, (std::vector<uint4>{uint4(8, 10, 9, 11)}));
    // The count is 2, so b's invalid hinge is counted even though b has no bending model.
    EXPECT_TRUE(log.contains("Skipped 2 invalid dihedral edge(s)")) << log.text();
}

TEST(ElementFamilies, FullyPinnedClothKeepsOnlySoftInertia) {
    WorldData w = unit_square("pinned", cloth(ConstitutiveStretchModelCloth::Spring, ConstitutiveBendingModelCloth::DihedralAngle));
    w.fixed_point_indices = {0, 1, 2, 3};
    w.fixed_point_stiffness = {10, 20, 30, 40};
    const SimScene s({w});
    // With every vertex pinned, all springs, faces and hinges drop out. Soft inertia keeps each
    // vertex with its own pin stiffness and mass.
    EXPECT_TRUE(s.sim.stretch_springs.edges.empty());
    EXPECT_TRUE(s.sim.stretch_faces.faces.empty());
    EXPECT_TRUE(s.sim.bending_edges.edges.empty());
    EXPECT_EQ(s.sim.soft_inertia.vertices, (std::vector<uint>{0, 1, 2, 3}));
    EXPECT_EQ(s.sim.soft_inertia.pin_stiffness, (std::vector<float>{10, 20, 30, 40}));
    EXPECT_EQ(s.sim.soft_inertia.mass, s.mesh.sa_vert_mass);

    // Partly pinned: a spring stays unless both ends are pinned.
    w.fixed_point_indices = {0, 1};
    w.fixed_point_stiffness = {10, 20};
    const SimScene t({w});
    // Only (0, 1) has both ends pinned, so 4 of 5 springs remain. Unpinned vertices get pin
    // stiffness 1.
    EXPECT_EQ(t.sim.stretch_springs.edges.size(), 4u);  // (0, 1) dropped
    EXPECT_EQ(t.sim.soft_inertia.pin_stiffness, (std::vector<float>{10, 20, 1, 1}));
}

TEST(ElementFamilies, RodSceneGetsFiniteSpringStiffness) {
    RodMaterial rod;
    rod.radius = 0.002f;
    rod.twisting_stiffness = 5e4f;
    const SimScene s({unit_square("cloth", cloth(ConstitutiveStretchModelCloth::FEM_BW98,
                                                 ConstitutiveBendingModelCloth::DihedralAngle)),
                      rod_strip(4, "rod", rod)});
    const auto& springs = s.sim.stretch_springs;
    // The strip of 4 quads has 17 edges; the cloth has none (it uses stretch faces).
    ASSERT_EQ(springs.edges.size(), 17u);
    for (std::size_t i = 0; i < springs.edges.size(); ++i) {
        // The rod's vertices follow the cloth's four, so every spring starts at index 4 or above.
        EXPECT_GE(springs.edges[i].x, 4u);
        // Rod stiffness is the twisting stiffness times twice the radius: 5e4 * 0.004 = 200.
        EXPECT_FLOAT_EQ(springs.stiffness[i], 5e4f * 0.004f);
        EXPECT_GT(springs.rest_length[i], 0.0f);
    }
    // With no rigid body, the DOF count equals the vertex count.
    EXPECT_EQ(s.sim.num_dof, s.mesh.num_verts);
    // No rod hinges: bending elements belong to cloth only.
    EXPECT_EQ(s.sim.bending_edges.edges.size(), 1u);
    EXPECT_GT(spring_stiffness(RodMaterial{}), 0.0f);
    // A default rod gets a positive spring stiffness and a rigid material gets zero.
    EXPECT_EQ(spring_stiffness(RigidMaterial{}), 0.0f);
}

TEST(ElementFamilies, TetrahedronRecords) {
    TetMaterial tet_material;
    tet_material.is_shell = false;
    tet_material.youngs_modulus = 3e5f;
    tet_material.poisson_ratio = 0.2f;
    WorldData tet = make_object("tet", {{0, 0, 0}, {2, 0, 0}, {0, 1, 0}, {0, 0, 3}},
                                {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}, tet_material);
    tet.mesh.tets = {{0, 1, 2, 3}};
    const SimScene s({tet});
    const auto& t = s.sim.stress_tets;
    ASSERT_EQ(t.tets.size(), 1u);
    // The edges from vertex 0 are (2,0,0), (0,1,0) and (0,0,3), so the rest volume is 2 * 1 * 3 /
    // 6 = 1.
    EXPECT_FLOAT_EQ(t.rest_volume[0], 1.0f);
    const float3x3 dm(float3(2, 0, 0), float3(0, 1, 0), float3(0, 0, 3));
    const float3x3 product = t.rest_inverse[0] * dm;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(product[i][j], i == j ? 1.0f : 0.0f, 1e-6f);
    }
    // mu = 3e5 / (2 * 1.2) and lambda = 3e5 * 0.2 / (1.2 * 0.6), with no thickness factor for a
    // volume element.
    EXPECT_FLOAT_EQ(t.mu_lambda[0].x, 3e5f / 2.4f);
    EXPECT_FLOAT_EQ(t.mu_lambda[0].y, static_cast<float>(3e5 * 0.2 / (1.2 * 0.6)));
}

}  // namespace
}  // namespace qrl::test
