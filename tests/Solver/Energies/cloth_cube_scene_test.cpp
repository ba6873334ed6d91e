// A small cloth (3x3 vertices, springs, triangles and hinges, one corner pinned) and one
// rigid cube on the floor, filled by hand into the host records. The kernels, driven in the
// order of a GPU Newton iteration, and the CPU twins, in the order of a CPU iteration, must
// produce the same gradients and Hessian blocks in every record.

#include "energy_harness.h"
#include "energy_set.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <map>

namespace qrl::test {
namespace {

// Builds the cloth-and-cube scene in the host records from a fixed seed, sizes every record's
// Newton outputs, uploads them and builds an EnergySet over the device copies. Both tests use that
// one scene. The first checks that the floor reaches both bodies, then runs a device iteration and
// a host iteration, each writing its own copy of the outputs, and compares them record by record.
// The second resets the energy slots, dispatches every energy kernel once and requires every slot
// to be finite and strictly positive.
constexpr uint kGrid = 3;                 // cloth vertices per side
constexpr uint kSoft = kGrid * kGrid;     // cloth vertices, DOFs 0..8
// The cube's DOFs follow the soft ones: its translation is DOF 9 and the three columns of its
// matrix are DOFs 10..12, the order in which sa_q is filled below.
constexpr uint kCubeDof = kSoft;          // the cube's four DOFs 9..12
constexpr float kHalf = 0.05f;            // half edge of the cube

class ClothCubeScene : public ::testing::Test {
protected:
    EnergyTestScene s;
    std::unique_ptr<EnergySet> energies;

    void SetUp() override {
        // A fixed seed, so every jittered position and offset is the same on each run.
        Rng rng(77);
        SceneParams& p = *s.params;
        p.use_floor = true;
        p.floor = float3(0.0f);
        p.stiffness_collision = 1e4f;
        // Type 1 is the one the ground harnesses name Barrier; 0 is Penalty.
        p.contact_energy_type = 1;
        p.stiffness_bending_ui = 1.0f;
        auto& sim = s.sim;
        auto& mesh = s.mesh;

        // Cloth: a flat 0.2 x 0.2 grid at rest, deformed and lowered to the floor; vertex 4
        // starts just below the floor (the continued barrier acts on it).
        std::vector<float3> rest;
        for (uint i = 0; i < kGrid; ++i)
            for (uint j = 0; j < kGrid; ++j) rest.push_back(float3(0.1f * j, 0.0f, 0.1f * i));
        for (uint v = 0; v < kSoft; ++v) {
            // x and z jitter by up to ±0.01 about the grid point; the height is replaced next, in
            // [2e-4, 1.6e-3], which is of the order of the d_hat of 1e-3 set below.
            float3 x = rest[v] + float3(uniform(rng, -0.01f, 0.01f), 0.0f, uniform(rng, -0.01f, 0.01f));
            x.y = uniform(rng, 2e-4f, 1.6e-3f);
            if (v == 4) x.y = -1e-4f;
            sim.sa_x.push_back(x);
            // The step-start position is a small random offset back from x, so each vertex has a
            // nonzero slide for the friction term.
            sim.sa_x_step_start.push_back(x - float3(uniform(rng, -3e-4f, 3e-4f), uniform(rng, -5e-4f, 5e-4f),
                                                     uniform(rng, -3e-4f, 3e-4f)));
        }
        std::vector<uint3> tris;
        for (uint i = 0; i + 1 < kGrid; ++i)
            for (uint j = 0; j + 1 < kGrid; ++j) {
                // a, b, c, d are the corners of grid cell (i, j); for cell (0, 0) they are 0, 1,
                // 3, 4, and the triangles are (0, 1, 4) and (0, 4, 3), split along the a–d
                // diagonal.
                const uint a = i * kGrid + j, b = a + 1, c = a + kGrid, d = c + 1;
                tris.push_back(uint3(a, b, d));
                tris.push_back(uint3(a, d, c));
            }
        // Edges with their opposite vertices; edges with two opposites become hinges.
        std::map<std::pair<uint, uint>, std::vector<uint>> edge_wings;
        for (const uint3& t : tris)
            for (int k = 0; k < 3; ++k) {
                // The key is sorted, so both triangles that share an edge add their opposite
                // vertex to one list: edge 0–4 gets wings 1 and 3. In this grid that gives 16
                // edges, of which 8 have two wings; std::map also fixes the record order.
                const uint a = t[k], b = t[(k + 1) % 3], o = t[(k + 2) % 3];
                edge_wings[{std::min(a, b), std::max(a, b)}].push_back(o);
            }

        // Cube: eight corners around its origin, tilted slightly, its bottom at the floor.
        const Eigen::Matrix3d a =
            1.02 * Eigen::AngleAxisd(0.08, Eigen::Vector3d(0.3, 0.2, 0.9).normalized()).toRotationMatrix();
        // y = kHalf + 3e-4 puts the bottom face 3e-4 above the floor before the tilt; the tilt
        // lowers some corners further.
        const float3 translation(0.5f, kHalf + 3e-4f, 0.1f);
        std::vector<float3> corners;
        for (int k = 0; k < 8; ++k)
            corners.push_back(float3(k & 1 ? kHalf : -kHalf, k & 2 ? kHalf : -kHalf, k & 4 ? kHalf : -kHalf));

        // DOF and vertex layout.
        sim.num_verts_soft = kSoft;
        sim.num_verts_rigid = 8;
        sim.num_verts_total = kSoft + 8;
        sim.num_affine_bodies = 1;
        sim.num_dof = kSoft + 4;
        // The soft DOFs are the cloth positions themselves. The cube's translation and its three
        // columns follow them, which matches kCubeDof..kCubeDof + 3.
        sim.sa_q = std::vector<float3>(sim.sa_x.begin(), sim.sa_x.end());
        sim.sa_q.push_back(translation);
        for (int c = 0; c < 3; ++c) sim.sa_q.push_back(to_float3(a.col(c)));
        // q_tilde is q jittered by ±2e-3 for every DOF, so each inertia term has a nonzero
        // displacement.
        for (const float3& q : sim.sa_q) sim.sa_q_tilde.push_back(q + uniform3(rng, -2e-3f, 2e-3f));
        sim.sa_is_fixed.assign(sim.num_dof, 0u);
        sim.sa_is_fixed[0] = 1u;  // the pinned cloth corner
        sim.sa_scaled_model_x.assign(kSoft, float3(0.0f));
        for (uint v = 0; v < kSoft; ++v) sim.sa_vert_to_dof.push_back(VertexToDofMap{v});
        for (int k = 0; k < 8; ++k) {
            // World position of a corner: translation plus A times the body-frame corner.
            const Eigen::Vector3d x = to_eigen(translation) + a * to_eigen(corners[k]);
            sim.sa_x.push_back(to_float3(x));
            // The step-start position slides sideways by up to ±2e-4 and sits 1e-4 higher.
            sim.sa_x_step_start.push_back(to_float3(x) + float3(uniform(rng, -2e-4f, 2e-4f), 1e-4f, 0.0f));
            // Rigid vertices carry their body-frame corner here; the soft entries were set to zero
            // above.
            sim.sa_scaled_model_x.push_back(corners[k]);
            // Every corner maps to the cube's first DOF with the rigid flag set.
            sim.sa_vert_to_dof.push_back(VertexToDofMap{kCubeDof | VertexToDofMap::flag_is_rigid_body});
        }
        sim.sa_vert_d_hat.assign(sim.num_verts_total, 1e-3f);
        sim.sa_vert_thickness.assign(sim.num_verts_total, 1e-4f);
        sim.sa_vert_friction_mu.assign(sim.num_verts_total, 0.4f);
        mesh.sa_rest_vert_area.assign(sim.num_verts_total, 2.5e-3f);
        mesh.sa_vert_is_fixed.assign(sim.num_verts_total, 0u);
        mesh.sa_vert_is_fixed[0] = 1u;
        sim.sa_dof_locks.assign(sim.num_dof, 0u);

        // Element records.
        for (uint v = 0; v < kSoft; ++v) {
            sim.soft_inertia.vertices.push_back(v);
            sim.soft_inertia.mass.push_back(0.01f);
            // The pinned corner gets 1e3 and every other vertex 1.
            sim.soft_inertia.pin_stiffness.push_back(v == 0 ? 1e3f : 1.0f);
        }
        for (const auto& [edge, wings] : edge_wings) {
            sim.stretch_springs.edges.push_back(uint2(edge.first, edge.second));
            // The rest length comes from the undeformed grid, not from the jittered positions, so
            // every spring starts stretched or compressed.
            sim.stretch_springs.rest_length.push_back(glm::length(rest[edge.first] - rest[edge.second]));
            sim.stretch_springs.stiffness.push_back(100.0f);
            // Edges on the boundary have one wing: they become springs only.
            if (wings.size() != 2) continue;
            const uint4 hinge(edge.first, edge.second, wings[0], wings[1]);
            sim.bending_edges.edges.push_back(hinge);
            sim.bending_edges.rest_angle.push_back(
                signed_dihedral_angle(rest[hinge[0]], rest[hinge[1]], rest[hinge[2]], rest[hinge[3]]));
            sim.bending_edges.bending_stiffness.push_back(0.05f);
            sim.bending_edges.bending_weight.push_back(0.5f);
            sim.bending_edges.quadratic_bending_matrix.push_back(float4x4(0.0f));
        }
        for (const uint3& t : tris) {
            float area = 0.0f;
            sim.stretch_faces.faces.push_back(t);
            // Rest inverse and area come from the flat rest triangle; the area is written through
            // the pointer.
            sim.stretch_faces.rest_inverse.push_back(stretch_rest_inverse(rest[t[0]], rest[t[1]], rest[t[2]], &area));
            sim.stretch_faces.rest_area.push_back(area);
            sim.stretch_faces.mu_lambda.push_back(float2(50.0f, 20.0f));
        }
        sim.abd_inertia.dofs.push_back(uint4(kCubeDof, kCubeDof + 1, kCubeDof + 2, kCubeDof + 3));
        sim.abd_inertia.pin_stiffness.push_back(1.0f);
        Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
        for (const float3& c : corners) {
            const Eigen::Vector4d w(1.0, c.x, c.y, c.z);
            // Unit mass spread equally over the 8 corners with w = (1, X̄). By symmetry the cross
            // terms cancel, so m = diag(1, kHalf², kHalf², kHalf²) = diag(1, 0.0025, 0.0025,
            // 0.0025).
            m += 0.125 * w * w.transpose();
        }
        float4x4 mm;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) mm[i][j] = float(m(j, i));
        sim.abd_inertia.mass_matrix.push_back(mm);
        sim.abd_orthogonality.dofs.push_back(uint3(kCubeDof + 1, kCubeDof + 2, kCubeDof + 3));
        sim.abd_orthogonality.stiffness.push_back(1e3f);
        // (2·kHalf)³ = 1e-3, the cube's volume.
        sim.abd_orthogonality.volume.push_back(8 * kHalf * kHalf * kHalf);
        // Outputs must be sized before the upload so that the device records get buffers of the
        // same sizes.
        Initializer::size_newton_scratch(sim.soft_inertia);
        Initializer::size_newton_scratch(sim.stretch_springs);
        Initializer::size_newton_scratch(sim.stretch_faces);
        Initializer::size_newton_scratch(sim.bending_edges);
        Initializer::size_newton_scratch(sim.abd_inertia);
        Initializer::size_newton_scratch(sim.abd_orthogonality);
        s.upload();

        // Built after the upload because it works on the device copies.
        energies = std::make_unique<EnergySet>(s.dsim, s.dmesh, s.compiler);
    }

    void expect_same_outputs(const auto& host, const auto& device, const char* name) {
        // The download callback copies each device buffer back so that the device outputs can be
        // compared with the host ones.
        expect_same_element_outputs(host, device, [&](const auto& b) { return s.download(b); }, name);
    }
};

TEST_F(ClothCubeScene, KernelsAndCpuTwinsProduceTheSameBlocks) {
    // The floor reaches cloth vertices and cube corners alike.
    const SceneParams& p = *s.params;
    // This test reads the floor settings from the scene parameters: a floor at y = 0, enabled.
    const GroundSettings settings{p.floor.y, p.use_floor, p.stiffness_collision, p.contact_energy_type};
    int cloth_contacts = 0, cube_contacts = 0;
    for (uint v = 0; v < s.sim.num_verts_total; ++v) {
        const GroundVertex gv = gather_ground_vertex(v, s.sim.sa_x, s.sim.sa_x_step_start, s.mesh.sa_vert_is_fixed,
                                                     s.mesh.sa_rest_vert_area, s.sim.sa_vert_thickness,
                                                     s.sim.sa_vert_d_hat, s.sim.sa_vert_friction_mu);
        // Evaluates the ground term on the host for each of the 17 vertices; indices below kSoft
        // are cloth, the rest are cube corners.
        if (ground_vertex_gradient_hessian(gv, settings).active) ++(v < kSoft ? cloth_contacts : cube_contacts);
    }
    EXPECT_GE(cloth_contacts, 4);
    EXPECT_GE(cube_contacts, 2);

    // The device pass and the host pass each write their own output copy, so running them one
    // after the other leaves both sets of outputs to compare.
    energies->device_iteration(s.stream(), s.dsim, *s.params);
    energies->host_iteration(s.sim, s.mesh);
    expect_same_outputs(s.sim.soft_inertia, s.dsim.soft_inertia, "soft inertia + ground");
    expect_same_outputs(s.sim.stretch_springs, s.dsim.stretch_springs, "springs");
    expect_same_outputs(s.sim.stretch_faces, s.dsim.stretch_faces, "stretch faces");
    expect_same_outputs(s.sim.bending_edges, s.dsim.bending_edges, "bending");
    expect_same_outputs(s.sim.abd_inertia, s.dsim.abd_inertia, "affine inertia + ground");
    expect_same_outputs(s.sim.abd_orthogonality, s.dsim.abd_orthogonality, "orthogonality");
}

TEST_F(ClothCubeScene, EnergyReportFillsEverySlotWithFiniteValues) {
    const SceneParams& p = *s.params;
    auto& d = s.dsim;
    auto& st = s.stream();
    // Zeroes the slots so that each slot holds only the dispatches below.
    s.reset_slots();
    auto& e = *energies;
    // The soft and affine inertia kernels get counts of 9 vertices and 1 body.
    e.soft->device_compute_energy(st, d.soft_inertia, d.sa_x, s.substep_dt(), d.num_verts_soft);
    e.abd->device_compute_energy(st, d.abd_inertia, d.sa_q, s.substep_dt(), 1);
    e.ortho->device_compute_energy(st, d.abd_orthogonality, d.sa_q, 1);
    // The ground kernel covers all 17 vertices, soft and rigid, with the floor forced on.
    e.ground->device_compute_energy(st, d.sa_x, p.floor.y, true, p.stiffness_collision, p.contact_energy_type,
                                  d.num_verts_total);
    e.springs->device_compute_energy(st, d.stretch_springs, d.sa_x, d.stretch_springs.edges.size());
    e.faces->device_compute_energy(st, d.stretch_faces, d.sa_x, d.stretch_faces.faces.size());
    e.bending->device_compute_energy(st, d.bending_edges, d.sa_x, p.stiffness_bending_ui, d.bending_edges.edges.size());
    const std::vector<float> slots = s.slots();
    for (uint k = 0; k < num_energy_slots; ++k) {
        EXPECT_TRUE(std::isfinite(slots[k])) << "slot " << k;
        // Strictly positive: each term that a slot counts has to carry some energy in this scene.
        EXPECT_GT(slots[k], 0.0f) << "slot " << k;
    }
}

}  // namespace
}  // namespace qrl::test
