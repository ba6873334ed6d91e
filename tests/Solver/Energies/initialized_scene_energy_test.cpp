// Device and host evaluation of every term on a scene built by the whole data
// initialisation: a spring cloth and a triangle-stretch cloth, both with dihedral bending
// and one pinned corner, and a solid rigid cube, all resting just above the floor. The
// state is moved off the rest state a little, so every term has gradients; the kernels in
// the GPU iteration order and the host twins in the CPU iteration order must agree.

#include "support/test_scenes.h"
#include "energy_set.h"

#include <gtest/gtest.h>

#include <random>

namespace qrl::test {
namespace {

TEST(InitializedSceneEnergies, KernelsAndHostTwinsAgreeOnClothsAndRigidCube) {
    using Material::ConstitutiveBendingModelCloth;
    using Material::ConstitutiveStretchModelCloth;
    ClothMaterial springs;
    springs.stretch_model = ConstitutiveStretchModelCloth::Spring;
    springs.bending_model = ConstitutiveBendingModelCloth::DihedralAngle;
    ClothMaterial membrane = springs;
    membrane.stretch_model = ConstitutiveStretchModelCloth::FEM_BW98;

    WorldData a = cloth_grid(5, 0.05f, "spring_cloth", springs);
    a.translation = float3(0.0f, 3e-4f, 0.0f);
    a.set_pinned_verts_from_indices({0}, 1e3f, {});
    WorldData b = cloth_grid(5, 0.05f, "membrane_cloth", membrane);
    b.translation = float3(1.0f, 3e-4f, 0.0f);
    b.set_pinned_verts_from_indices({24}, 1e3f, {});
    WorldData cube = rigid_cube("cube");
    cube.translation = float3(0.5f, 0.5f + 3e-4f, 2.0f);

    SceneParams settings;
    settings.use_floor = true;
    settings.floor = float3(0.0f);
    settings.stiffness_collision = 1e4f;
    DeviceScene s({a, b, cube}, settings);
    auto& sim = s.host_sim;
    ASSERT_GT(sim.stretch_springs.edges.size(), 0u);
    ASSERT_GT(sim.stretch_faces.faces.size(), 0u);
    ASSERT_GT(sim.bending_edges.edges.size(), 0u);
    ASSERT_EQ(sim.abd_inertia.dofs.size(), 1u);

    // Current state: DOFs moved off their initial values, vertices from the DOFs
    // (x = p + A·X̄ for the cube), a prediction and a step start nearby.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-1e-3f, 1e-3f);
    auto jitter = [&] { return float3(noise(rng), 0.2f * noise(rng), noise(rng)); };
    const uint n = sim.num_dof, soft = sim.num_verts_soft;
    sim.sa_q = sim.sa_q_initial;
    for (uint i = 0; i < n; ++i) sim.sa_q[i] += jitter();
    sim.sa_x.resize(sim.num_verts_total);
    for (uint v = 0; v < sim.num_verts_total; ++v) {
        const VertexToDofMap map = sim.sa_vert_to_dof[v];
        if (!map.is_rigid_body()) {
            sim.sa_x[v] = sim.sa_q[map.dof_index()];
            continue;
        }
        const uint d = map.dof_index();
        const float3 xb = sim.sa_scaled_model_x[v];
        sim.sa_x[v] = sim.sa_q[d] + xb.x * sim.sa_q[d + 1] + xb.y * sim.sa_q[d + 2] + xb.z * sim.sa_q[d + 3];
    }
    sim.sa_q_tilde = sim.sa_q;
    for (float3& q : sim.sa_q_tilde) q += jitter();
    sim.sa_x_step_start = sim.sa_x;
    for (float3& x : sim.sa_x_step_start) x += jitter();
    s.stream << s.device_sim.sa_q.copy_from(sim.sa_q.data()) << s.device_sim.sa_x.copy_from(sim.sa_x.data())
             << s.device_sim.sa_q_tilde.copy_from(sim.sa_q_tilde.data())
             << s.device_sim.sa_x_step_start.copy_from(sim.sa_x_step_start.data()) << compute::synchronize();

    // The floor is within reach of cloth vertices and cube corners.
    const SceneParams& p = *s.params.params;
    const GroundSettings ground{p.floor.y, p.use_floor, p.stiffness_collision, p.contact_energy_type};
    uint cloth_contacts = 0, cube_contacts = 0;
    for (uint v = 0; v < sim.num_verts_total; ++v) {
        const GroundVertex gv = gather_ground_vertex(v, sim.sa_x, sim.sa_x_step_start, s.host_mesh.sa_vert_is_fixed,
                                                     s.host_mesh.sa_rest_vert_area, sim.sa_vert_thickness,
                                                     sim.sa_vert_d_hat, sim.sa_vert_friction_mu);
        if (ground_vertex_gradient_hessian(gv, ground).active) ++(v < soft ? cloth_contacts : cube_contacts);
    }
    EXPECT_GT(cloth_contacts, 0u);
    EXPECT_GT(cube_contacts, 0u);

    AsyncCompiler compiler(s.device);
    EnergySet energies(s.device_sim, s.device_mesh, compiler);
    energies.device_iteration(s.stream, s.device_sim, p);
    energies.host_iteration(sim, s.host_mesh);
    auto download = [&](const auto& buffer) { return s.download(buffer); };
    expect_same_element_outputs(sim.soft_inertia, s.device_sim.soft_inertia, download, "soft inertia + ground");
    expect_same_element_outputs(sim.stretch_springs, s.device_sim.stretch_springs, download, "springs");
    expect_same_element_outputs(sim.stretch_faces, s.device_sim.stretch_faces, download, "stretch faces");
    expect_same_element_outputs(sim.bending_edges, s.device_sim.bending_edges, download, "bending");
    expect_same_element_outputs(sim.abd_inertia, s.device_sim.abd_inertia, download, "affine inertia + ground");
    expect_same_element_outputs(sim.abd_orthogonality, s.device_sim.abd_orthogonality, download, "orthogonality");
}

}  // namespace
}  // namespace qrl::test
