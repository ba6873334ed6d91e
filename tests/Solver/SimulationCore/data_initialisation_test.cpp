// The whole data initialisation in the solver's order on a cloth plus a rigid cube: every
// step runs, the device records mirror the host records, and the collision arrays come last.

#include "support/test_scenes.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qrl::test {
namespace {

template <typename T>
bool bytes_equal(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

TEST(DataInitialisation, ClothAndRigidCubeInTheSolversOrder) {
    ClothMaterial cloth;
    cloth.stretch_model = Material::ConstitutiveStretchModelCloth::FEM_BW98;
    cloth.bending_model = Material::ConstitutiveBendingModelCloth::DihedralAngle;
    DeviceScene s({cloth_grid(6, 0.1f, "cloth", cloth), rigid_cube("cube")});

    EXPECT_EQ(s.device_mesh.num_verts, s.host_mesh.num_verts);
    EXPECT_EQ(s.device_sim.num_dof, 36u + 4u);
    EXPECT_TRUE(bytes_equal(s.download(s.device_mesh.sa_rest_x), s.host_mesh.sa_rest_x));
    EXPECT_TRUE(bytes_equal(s.download(s.device_mesh.face_adj_faces_csr), s.host_mesh.face_adj_faces_csr));
    EXPECT_TRUE(bytes_equal(s.download(s.device_sim.sa_q_initial), s.host_sim.sa_q_initial));
    EXPECT_TRUE(bytes_equal(s.download(s.device_sim.sa_cgA_offdiag_triplet_info), s.host_sim.sa_cgA_offdiag_triplet_info));
    EXPECT_TRUE(bytes_equal(s.download(s.device_sim.stretch_faces.rest_inverse), s.host_sim.stretch_faces.rest_inverse));
    EXPECT_TRUE(bytes_equal(s.download(s.device_sim.abd_inertia.mass_matrix), s.host_sim.abd_inertia.mass_matrix));
    EXPECT_TRUE(bytes_equal(s.download(s.device_sim.sa_collision_active_edges), s.host_sim.sa_collision_active_edges));
    EXPECT_TRUE(bytes_equal(s.download(s.device_sim.sa_vert_d_hat), s.host_sim.sa_vert_d_hat));
    // Families without elements get no device buffers; the PCG vectors exist on both sides.
    EXPECT_FALSE(s.device_sim.stretch_springs.edges.valid());
    EXPECT_FALSE(s.device_sim.stress_tets.tets.valid());
    EXPECT_EQ(s.device_sim.sa_cgX.size(), 40u);
    EXPECT_EQ(s.host_sim.sa_block_result.size(), 2u);
    EXPECT_EQ(s.device_sim.sa_system_energy.size(), 10240u);
}

}  // namespace
}  // namespace qrl::test
