/*
 * Checks how scene setup lays out degrees of freedom: each soft vertex owns one DOF in vertex
 * order, and each affine body after them owns four, a translation followed by the three columns of
 * its affine matrix. Tests build a scene from WorldData objects and read back the vertex and DOF
 * property words, initial positions, the affine-body inertia and orthogonality records, and the
 * log. One test calls init_mesh_data and init_sim_data directly to show that a rejected layout
 * leaves the simulation data unwritten. The mass-matrix tests compare against box moments worked
 * out by hand.
 */
#include "Solver/SimulationCore/dof_layout.h"

#include "Solver/SimulationCore/affine_body_mass_matrix.h"
#include "Solver/SimulationCore/init_mesh_data.h"
#include "Solver/SimulationCore/init_sim_data.h"
#include "support/test_scenes.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qrl::test {
namespace {


// Compares all sixteen entries within tol, indexing column first; the streamed column and row name
// the entry that fails.
void expect_near_matrix(const float4x4& a, const float4x4& b, float tol) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) EXPECT_NEAR(a[c][r], b[c][r], tol) << "column " << c << ", row " << r;
    }
}

// Two four-vertex squares give eight soft vertices, and with no rigid body each vertex's DOF index
// equals its vertex index.
TEST(DofLayout, ClothOnlyMapsEveryVertexToItself) {
    const SimScene s({unit_square("a"), unit_square("b")});
    const auto& sim = s.sim;
    EXPECT_EQ(sim.num_verts_total, 8u);
    EXPECT_EQ(sim.num_verts_soft, 8u);
    EXPECT_EQ(sim.num_verts_rigid, 0u);
    EXPECT_EQ(sim.num_affine_bodies, 0u);
    EXPECT_EQ(sim.num_dof, 8u);
    EXPECT_EQ(sim.sa_num_dof, (std::vector<uint>{8}));
    for (uint v = 0; v < 8; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(sim.sa_vert_to_dof[v].value, v);
        EXPECT_EQ(sim.sa_vert_affine_body_id[v], absent_index);
        // The upper 16 bits hold the mesh index: vertices 0 to 3 come from mesh 0 and vertices 4
        // to 7 from mesh 1. Nothing is pinned, so the low bits are 0.
        EXPECT_EQ(sim.sa_vert_property[v].value, (v < 4 ? 0u : 1u) << 16);
        EXPECT_EQ(sim.sa_dof_property[v].value, 0u);
        EXPECT_EQ(sim.sa_q_initial[v], s.mesh.sa_rest_x[v]);
        EXPECT_EQ(sim.sa_x_initial[v], s.mesh.sa_rest_x[v]);
    }
    // Per-DOF and per-vertex arrays both have size 8 here only because DOFs and vertices coincide
    // in a cloth-only scene.
    for (const auto* v : {&sim.sa_q, &sim.sa_v, &sim.sa_q_tilde, &sim.sa_dq, &sim.sa_q_frame}) EXPECT_EQ(v->size(), 8u);
    for (const auto* v : {&sim.sa_x, &sim.sa_dx, &sim.sa_vert_v, &sim.sa_x_frame}) EXPECT_EQ(v->size(), 8u);
    // The energy buffer is expected at a fixed length of 10240 zeros even for this small scene.
    EXPECT_EQ(sim.sa_system_energy, std::vector<float>(10240, 0.0f));
    EXPECT_TRUE(sim.abd_inertia.dofs.empty());
    EXPECT_TRUE(sim.abd_orthogonality.dofs.empty());
    EXPECT_TRUE(sim.sa_affine_body_mesh_id.empty());
}

// The 10 x 10 grid takes vertices 0 to 99, so the cube's vertices are 100 to 107 and its DOFs are
// 100 to 103. That gives 104 DOFs for 108 vertices.
TEST(DofLayout, RigidCubeAfterClothOwnsFourDofs) {
    WorldData cube = rigid_cube();
    cube.translation = float3(1, 2, 3);
    cube.rotation = float3(0.4f, -0.2f, 0.9f);
    cube.scale = float3(2, 1, 0.5f);
    const SimScene s({cloth_grid(10, 0.1f), cube});
    const auto& sim = s.sim;
    ASSERT_EQ(sim.num_verts_soft, 100u);
    EXPECT_EQ(sim.num_verts_rigid, 8u);
    EXPECT_EQ(sim.num_affine_bodies, 1u);
    ASSERT_EQ(sim.num_dof, 104u);
    // The translation DOF holds 6. Columns 101 to 103 hold their column number 1 to 3 in the upper
    // 16 bits over a low value of 2. The last cloth DOF stays 0.
    EXPECT_EQ(sim.sa_dof_property[100].value, 6u);
    EXPECT_EQ(sim.sa_dof_property[101].value, 0x10002u);
    EXPECT_EQ(sim.sa_dof_property[102].value, 0x20002u);
    EXPECT_EQ(sim.sa_dof_property[103].value, 0x30002u);
    EXPECT_EQ(sim.sa_dof_property[99].value, 0u);
    for (uint d = 100; d < 104; ++d) EXPECT_EQ(sim.sa_is_fixed[d], 0u);
    // The translation DOF starts at the object's translation, whatever its rotation and scale.
    EXPECT_EQ(sim.sa_q_initial[100], float3(1, 2, 3));
    for (uint v = 100; v < 108; ++v) {
        SCOPED_TRACE(v);
        // A rigid vertex maps to its body's first DOF with the top bit set, which tells it apart
        // from a soft vertex's direct index.
        EXPECT_EQ(sim.sa_vert_to_dof[v].value, 100u | 0x80000000u);
        EXPECT_EQ(sim.sa_vert_property[v].value, 2u | (1u << 16));
        EXPECT_EQ(sim.sa_vert_affine_body_id[v], 0u);
        // p + A X reproduces the rest position from the body-frame coordinates.
        const float3 X = sim.sa_scaled_model_x[v];
        // With X the scaled body-frame coordinate, p + X.x a1 + X.y a2 + X.z a3 must reach the
        // world rest position within 1e-5. This holds only if the columns carry the rotation and
        // the scale lives in X.
        const float3 x = sim.sa_q_initial[100] + X.x * sim.sa_q_initial[101] + X.y * sim.sa_q_initial[102] +
                         X.z * sim.sa_q_initial[103];
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(x[c], s.mesh.sa_rest_x[v][c], 1e-5f);
    }
    for (uint d = 0; d < 104; ++d) EXPECT_EQ(sim.sa_v_initial[d], float3(0.0f));
    EXPECT_EQ(sim.sa_affine_body_mesh_id, (std::vector<uint>{1}));
    EXPECT_EQ(sim.abd_inertia.dofs, (std::vector<uint4>{uint4(100, 101, 102, 103)}));
    EXPECT_EQ(sim.abd_orthogonality.dofs, (std::vector<uint3>{uint3(101, 102, 103)}));
    // With no pinned vertex, the body's pin stiffness is 1 and its orthogonality stiffness is 1e6.
    EXPECT_EQ(sim.abd_inertia.pin_stiffness, (std::vector<float>{1.0f}));
    EXPECT_EQ(sim.abd_orthogonality.stiffness, (std::vector<float>{1e6f}));
    // The orthogonality volume is the enclosed volume of the solid (2 x 1 x 0.5).
    ASSERT_EQ(sim.abd_orthogonality.volume.size(), 1u);
    EXPECT_NEAR(sim.abd_orthogonality.volume[0], 1.0f, 1e-5f);
}

TEST(DofLayout, UnrotatedBodyColumnsAreTheUnitAxes) {
    const SimScene s({cloth_grid(10, 0.1f), rigid_cube()});
    // Without rotation or scale the columns are exactly the unit axes, so no tolerance is needed.
    EXPECT_EQ(s.sim.sa_q_initial[101], float3(1, 0, 0));
    EXPECT_EQ(s.sim.sa_q_initial[102], float3(0, 1, 0));
    EXPECT_EQ(s.sim.sa_q_initial[103], float3(0, 0, 1));
}

// Pinning cube vertex 5 alone gives all eight cube vertices the pinned low value 3 instead of 2,
// and it fixes all four DOFs.
TEST(DofLayout, OnePinnedVertexPinsTheWholeBody) {
    WorldData cube = rigid_cube();
    cube.fixed_point_indices = {5};
    cube.fixed_point_stiffness = {250.0f};
    const SimScene s({cloth_grid(10, 0.1f), cube});
    const auto& sim = s.sim;
    for (uint v = 100; v < 108; ++v) EXPECT_EQ(sim.sa_vert_property[v].value, 3u | (1u << 16)) << v;
    // The pinned bit adds 1 to each DOF word: 6 becomes 7, and each column's low value goes from 2
    // to 3.
    EXPECT_EQ(sim.sa_dof_property[100].value, 7u);
    EXPECT_EQ(sim.sa_dof_property[101].value, 0x10003u);
    EXPECT_EQ(sim.sa_dof_property[102].value, 0x20003u);
    EXPECT_EQ(sim.sa_dof_property[103].value, 0x30003u);
    for (uint d = 100; d < 104; ++d) EXPECT_EQ(sim.sa_is_fixed[d], 1u);
    // The body takes the 250 given for its one pinned vertex, and cloth DOF 0 stays free.
    EXPECT_EQ(sim.abd_inertia.pin_stiffness, (std::vector<float>{250.0f}));
    EXPECT_EQ(sim.sa_is_fixed[0], 0u);
}

TEST(DofLayout, PinnedSoftVertexCarriesTheFixedBit) {
    WorldData square = unit_square();
    square.fixed_point_indices = {2};
    square.fixed_point_stiffness = {9.0f};
    const SimScene s({square});
    // Pinning vertex 2 of the only mesh (index 0) sets low value 1 in its vertex and DOF words and
    // marks only DOF 2 as fixed.
    EXPECT_EQ(s.sim.sa_vert_property[2].value, 1u);
    EXPECT_EQ(s.sim.sa_dof_property[2].value, 1u);
    EXPECT_EQ(s.sim.sa_is_fixed, (std::vector<uint>{0, 0, 1, 0}));
}

TEST(DofLayout, SolidUnitCubeMassMatrixAtDensity1000) {
    const SimScene s({rigid_cube()});
    // Unit volume at density 1000 gives a mass of 1000. Each diagonal second moment is the
    // integral of x^2 dm = 1000 / 12, and every off-diagonal entry is zero for a centred cube.
    const float J = 1000.0f / 12.0f;
    float4x4 expected(0.0f);
    expected[0][0] = 1000.0f;
    expected[1][1] = expected[2][2] = expected[3][3] = J;
    ASSERT_EQ(s.sim.abd_inertia.mass_matrix.size(), 1u);
    expect_near_matrix(s.sim.abd_inertia.mass_matrix[0], expected, 1e-3f);
}

TEST(DofLayout, SolidMassMatrixFollowsScaleAndOffsetAndAGivenMass) {
    // Scale (2, 1, 1): the box [-1, 1] x [-0.5, 0.5]^2 of mass 2000; J_xx = 2000 / 3,
    // J_yy = J_zz = 2000 / 12. Translation and rotation do not enter the body frame.
    WorldData cube = rigid_cube();
    cube.scale = float3(2, 1, 1);
    cube.translation = float3(5, 5, 5);
    cube.rotation = float3(1, 2, 3);
    const SimScene s({cube});
    float4x4 expected(0.0f);
    expected[0][0] = 2000.0f;
    expected[1][1] = 2000.0f / 3.0f;
    expected[2][2] = expected[3][3] = 2000.0f / 12.0f;
    expect_near_matrix(s.sim.abd_inertia.mass_matrix[0], expected, 1e-2f);

    // A body off its origin: first moments m * centre, second moments shifted.
    WorldData shifted = rigid_cube();
    // Moving the cube by +1 in x puts its centre at x = 1. The first moment is then m * 1 = 1000,
    // and the x second moment becomes 1000 * (1 + 1/12).
    for (auto& p : shifted.mesh.positions) p[0] += 1.0f;
    const SimScene t({shifted});
    const float4x4& M = t.sim.abd_inertia.mass_matrix[0];
    EXPECT_NEAR(M[0][1], 1000.0f, 1e-3f);
    EXPECT_NEAR(M[1][0], 1000.0f, 1e-3f);
    EXPECT_NEAR(M[1][1], 1000.0f * (1.0f + 1.0f / 12.0f), 1e-2f);
    EXPECT_NEAR(M[0][2], 0.0f, 1e-3f);

    // A given body mass replaces the density in the integral as in the object's mass.
    RigidMaterial heavy = solid_rigid();
    heavy.mass = 6.0f;
    const SimScene u({rigid_cube("heavy", heavy)});
    EXPECT_FLOAT_EQ(u.mesh.sa_mesh_mass[0], 6.0f);
    EXPECT_NEAR(u.sim.abd_inertia.mass_matrix[0][0][0], 6.0f, 1e-5f);
    // Mass 6 over unit volume gives a second moment of 6 / 12 = 0.5.
    EXPECT_NEAR(u.sim.abd_inertia.mass_matrix[0][1][1], 0.5f, 1e-5f);
}

TEST(DofLayout, ShellBodyMassMatrixSumsItsVertexMasses) {
    RigidMaterial shell;
    shell.is_solid = false;
    shell.is_shell = true;
    shell.thickness = 0.01f;
    const SimScene s({rigid_cube("shell", shell)});
    const float4x4& M = s.sim.abd_inertia.mass_matrix[0];
    // m is the body mass; every coordinate is +-0.5, so J_xx = m / 4.
    const float m = s.mesh.sa_mesh_mass[0];
    // The expected mass 60 equals six unit faces times thickness 0.01 times 1000.
    EXPECT_NEAR(m, 60.0f, 1e-3f);
    EXPECT_NEAR(M[0][0], m, 1e-3f);
    EXPECT_NEAR(M[1][1], m / 4.0f, 1e-3f);
}

TEST(DofLayout, RodAfterRigidIsRefusedBeforeAnythingIsWritten) {
    // The rigid cube takes global vertices 0 to 7 and the rod follows it, so soft DOF 0 would map
    // to vertex 8. init_sim_data throws rather than build a non-identity soft mapping.
    std::vector<WorldData> objects = registered({rigid_cube(), rod_strip(3)});
    HostMeshData mesh;
    Initializer::init_mesh_data(objects, &mesh);
    HostSimulationData sim;
    try {
        Initializer::init_sim_data(objects, &mesh, &sim);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Soft DOF 0 maps to mesh vertex 8, but the DOF layout requires the identity mapping (soft mesh "
                  "vertices must be the first 8 global vertices). Materials sorting after Rigid (e.g. Rod) cannot be "
                  "mixed with Rigid bodies in one scene.");
    }
    // The counts, initial positions and spring records are still empty after the throw, so the
    // check runs before anything is written.
    EXPECT_EQ(sim.num_dof, 0u);
    EXPECT_TRUE(sim.sa_q_initial.empty());
    EXPECT_TRUE(sim.stretch_springs.edges.empty());
}

TEST(DofLayout, MassMatricesAreLoggedForAtMost19Bodies) {
    // Builds 19 and then 20 cubes spaced 2 apart. Both runs log the count, but only the 19-body
    // run logs per-body mass matrices.
    for (const uint bodies : {19u, 20u}) {
        SCOPED_TRACE(bodies);
        std::vector<WorldData> objects;
        for (uint b = 0; b < bodies; ++b) {
            objects.push_back(rigid_cube("cube"));
            objects.back().translation = float3(2.0f * static_cast<float>(b), 0, 0);
        }
        qrl_test::LogCapture log;
        const SimScene s(objects);
        EXPECT_EQ(s.sim.num_affine_bodies, bodies);
        EXPECT_TRUE(log.contains("      num Affine Body    = " + std::to_string(bodies)));
        if (bodies == 19) {
            EXPECT_TRUE(log.contains("Affine Body 18 Mass Matrix : \n"));
            // Body 0 prints 999.9 rather than 1000 because of float rounding. Body 18's last
            // diagonal entry is 1000 / 12 = 83.33.
            EXPECT_TRUE(log.contains("Affine Body 0 Mass Matrix : (999.9")) << log.text();
            EXPECT_TRUE(log.contains("Affine Body 18 Mass Matrix : (0, 0, 0, 83.33")) << log.text();
        } else {
            EXPECT_FALSE(log.contains("Mass Matrix"));
        }
    }
}

TEST(DofLayout, ElementCountsAreLogged) {
    qrl_test::LogCapture log;
    ClothMaterial cloth;
    cloth.stretch_model = Material::ConstitutiveStretchModelCloth::Spring;
    // A spring square plus one cube gives 5 springs (four sides and the diagonal) and one diagonal
    // hinge. That makes 4 + 4 = 8 DOFs and 4 + 8 = 12 vertices.
    const SimScene s({unit_square("square", cloth), rigid_cube()});
    EXPECT_TRUE(log.contains("Initialized energy element counts:\n"
                             "      num Stretch Spring = 5 (<23)\n"
                             "      num Stretch Face   = 0 (<14)\n"
                             "      num Bending Edge   = 1 (<19)\n"
                             "      num Stress Tet     = 0 (<0)\n"
                             "      num Affine Body    = 1 (<2)\n"
                             "      Total DOF   = 8, NumVertSoft = 4, NumAffineBodies = 1\n"
                             "      Total Verts = 12, NumVertSoft = 4, NumVertRigid    = 8\n"))
        << log.text();
}

}  // namespace
}  // namespace qrl::test
