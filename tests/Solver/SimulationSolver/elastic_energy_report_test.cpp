// The elastic-energy report of the solver object: eight keys mapped to the right slots,
// each value checked against the host formula of its term summed in double precision,
// slots cleared between calls, the ground switch, and keys the caller already holds.

#include "solver_fixture.h"
#include "Solver/Energies/abd_inertia_energy.h"
#include "Solver/Energies/abd_ortho_energy.h"
#include "Solver/Energies/ground_collision_energy.h"
#include "Solver/Energies/soft_inertia_energy.h"
#include "Solver/Energies/spring_energy.h"
#include "Solver/SimulationCore/q_to_x.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace qrl::test {
namespace {

// The eight keys the report writes; the first test checks that a report into an empty map has
// exactly this many entries.
const std::vector<std::string> keys = {"Inertia Soft Body", "Inertia Rigid Body", "Ground Collision",
                                       "Ground Friction",   "Stretch Spring",     "Stretch Face",
                                       "Cloth Bending",     "ABD Orthogonality"};

// The constructor sets the collision stiffness before init, then perturbs the initial dofs to get
// q and q_tilde. It derives x from q through each vertex's dof mapping, so positions agree with
// the dofs. It jitters x0 separately so current and step-start positions differ, and uploads all
// four so the device report reads these values.
struct EnergyScene : SolverFixture {
    std::vector<float3> q, q_tilde, x, x0;

    EnergyScene() : SolverFixture(objects()) {
        scene_params().stiffness_collision = 1e4f;
        init();
        HostSimulationData& sim = *solver->host_sim_data;
        // The fixed seed makes every EnergyScene identical, so tests that build their own scene
        // start from the same numbers.
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> noise(-2e-3f, 2e-3f);
        // The vertical component is scaled by 0.1, giving at most 2e-4 of vertical noise per
        // jitter against the 3e-4 lift in objects().
        auto jitter = [&] { return float3(noise(rng), 0.1f * noise(rng), noise(rng)); };
        q = sim.sa_q_initial;
        for (float3& v : q) v += jitter();
        q_tilde = q;
        for (float3& v : q_tilde) v += jitter();
        x.resize(sim.num_verts_total);
        for (uint v = 0; v < sim.num_verts_total; ++v) x[v] = q_to_x(q, sim.sa_vert_to_dof[v], sim.sa_scaled_model_x[v]);
        x0 = x;
        for (float3& v : x0) v += jitter();
        upload(solver->sim_data->sa_q, q);
        upload(solver->sim_data->sa_q_tilde, q_tilde);
        upload(solver->sim_data->sa_x, x);
        upload(solver->sim_data->sa_x_step_start, x0);
    }

    SceneParams& scene_params() { return *solver->scene_params; }

    // A spring cloth with vertex 0 pinned at stiffness 1e3, a cloth with the default stretch
    // model, and a rigid cube, listed cube first.
    static std::vector<WorldData> objects() {
        ClothMaterial springs;
        springs.stretch_model = Material::ConstitutiveStretchModelCloth::Spring;
        WorldData a = cloth_grid(5, 0.05f, "spring_cloth", springs);
        a.translation = float3(0.0f, 3e-4f, 0.0f);
        a.set_pinned_verts_from_indices({0}, 1e3f, {});
        WorldData b = cloth_grid(5, 0.05f, "membrane_cloth");
        b.translation = float3(1.0f, 3e-4f, 0.0f);
        WorldData cube = rigid_cube("cube");
        cube.translation = float3(0.5f, 0.5f + 3e-4f, 2.0f);
        return {cube, a, b};
    }

    // Uses a fresh map each call, so keys already held by a caller play no part here.
    std::map<std::string, double> report() {
        std::map<std::string, double> energies;
        solver->device_compute_elastic_energy(*solver->stream_ptr, energies);
        return energies;
    }

    // Host oracles of the terms with closed per-element formulas.
    std::map<std::string, double> expected() const {
        const HostSimulationData& sim = *solver->host_sim_data;
        const HostMeshData& mesh = *solver->host_mesh_data;
        const SceneParams& p = *solver->scene_params;
        // Inertia terms use the substep time step from the scene parameters.
        const float h = p.get_substep_dt();
        std::map<std::string, double> e;
        for (const auto& k : keys) e[k] = 0.0;
        const auto& si = sim.soft_inertia;
        for (uint i = 0; i < si.vertices.size(); ++i) {
            e["Inertia Soft Body"] += soft_inertia_energy(x[si.vertices[i]], q_tilde[i], si.mass[i], si.pin_stiffness[i], h);
        }
        const auto& ai = sim.abd_inertia;
        for (uint b = 0; b < ai.dofs.size(); ++b) {
            // Each rigid body's four dof indices give four displacements of q from q_tilde, one
            // per dof.
            const uint4 d = ai.dofs[b];
            const float3 disp[4] = {q[d.x] - q_tilde[d.x], q[d.y] - q_tilde[d.y], q[d.z] - q_tilde[d.z],
                                    q[d.w] - q_tilde[d.w]};
            e["Inertia Rigid Body"] += abd_inertia_energy(disp, ai.mass_matrix[b], ai.pin_stiffness[b], h);
        }
        const auto& ao = sim.abd_orthogonality;
        for (uint b = 0; b < ao.dofs.size(); ++b) {
            const uint3 d = ao.dofs[b];
            const float3 c[3] = {q[d.x], q[d.y], q[d.z]};
            e["ABD Orthogonality"] += abd_ortho_energy(c, ao.stiffness[b], ao.volume[b]);
        }
        const auto& ss = sim.stretch_springs;
        for (uint s = 0; s < ss.edges.size(); ++s) {
            e["Stretch Spring"] += spring_energy(x[ss.edges[s].x], x[ss.edges[s].y], ss.rest_length[s], ss.stiffness[s]);
        }
        // The ground terms are summed only when the floor is on; ev.x is the collision energy and
        // ev.y the friction energy of one vertex.
        if (p.use_floor) {
            const GroundSettings g{p.floor.y, true, p.stiffness_collision, p.contact_energy_type};
            for (uint v = 0; v < sim.num_verts_total; ++v) {
                const float2 ev = ground_vertex_energy(
                    gather_ground_vertex(v, x, x0, mesh.sa_vert_is_fixed, mesh.sa_rest_vert_area, sim.sa_vert_thickness,
                                         sim.sa_vert_d_hat, sim.sa_vert_friction_mu),
                    g);
                e["Ground Collision"] += ev.x;
                e["Ground Friction"] += ev.y;
            }
        }
        return e;
    }
};

void expect_close(double actual, double expected, const std::string& key) {
    // Relative tolerance 2e-5 plus an absolute 1e-9; for an expected value of 0.5 the allowed
    // difference is 1.0000001e-5.
    EXPECT_NEAR(actual, expected, 2e-5 * std::abs(expected) + 1e-9) << key;
}

TEST(ElasticEnergyReport, EveryKeyHoldsItsTermAndRepeatedCallsAgree) {
    EnergyScene s;
    const auto first = s.report();
    const auto second = s.report();
    ASSERT_EQ(first.size(), 8u);
    for (const auto& k : keys) {
        ASSERT_TRUE(first.count(k)) << k;
        EXPECT_TRUE(std::isfinite(first.at(k))) << k;
        EXPECT_EQ(first.at(k), second.at(k)) << k;  // slots are cleared, not accumulated
    }
    const auto oracle = s.expected();
    // Stretch Face and Cloth Bending have no host formula here, so only their positivity is
    // checked below.
    for (const char* k : {"Inertia Soft Body", "Inertia Rigid Body", "ABD Orthogonality", "Stretch Spring",
                          "Ground Collision", "Ground Friction"}) {
        EXPECT_GT(oracle.at(k), 0.0) << k;  // the scene exercises every checked term
        expect_close(first.at(k), oracle.at(k), k);
    }
    EXPECT_GT(first.at("Stretch Face"), 0.0);
    EXPECT_GT(first.at("Cloth Bending"), 0.0);
}

// Turning the floor off must zero both ground keys and leave the other terms exactly equal.
TEST(ElasticEnergyReport, FloorOffZeroesTheGroundKeysOnly) {
    EnergyScene s;
    const auto with_floor = s.report();
    s.scene_params().use_floor = false;
    const auto without = s.report();
    EXPECT_GT(with_floor.at("Ground Collision"), 0.0);
    EXPECT_EQ(without.at("Ground Collision"), 0.0);
    EXPECT_EQ(without.at("Ground Friction"), 0.0);
    EXPECT_EQ(without.at("Stretch Spring"), with_floor.at("Stretch Spring"));
    EXPECT_EQ(without.at("Inertia Soft Body"), with_floor.at("Inertia Soft Body"));
}

TEST(ElasticEnergyReport, ClothOnlySceneReportsZeroRigidTermsAndKeepsExistingKeys) {
    SolverFixture f({cloth_grid(4, 0.1f, "cloth")});
    f.init();
    // The caller's "Stretch Face" value and an unrelated key are pre-set. The expected 9 entries
    // are the eight report keys plus "Contact", and -7 must survive unchanged.
    std::map<std::string, double> energies = {{"Stretch Face", -7.0}, {"Contact", 3.0}};
    f->device_compute_elastic_energy(*f->stream_ptr, energies);
    EXPECT_EQ(energies.size(), 9u);
    EXPECT_EQ(energies.at("Stretch Face"), -7.0);
    EXPECT_EQ(energies.at("Contact"), 3.0);
    EXPECT_EQ(energies.at("Inertia Rigid Body"), 0.0);
    EXPECT_EQ(energies.at("ABD Orthogonality"), 0.0);
}

// Data is initialised but never compiled; the report must throw and leave the map empty.
TEST(ElasticEnergyReport, RefusedBeforeCompilation) {
    SolverFixture f({unit_square("cloth")});
    f->init_data(*f->device_ptr, *f->stream_ptr);
    std::map<std::string, double> energies;
    EXPECT_THROW(f->device_compute_elastic_energy(*f->stream_ptr, energies), std::runtime_error);
    EXPECT_TRUE(energies.empty());
}

}  // namespace
}  // namespace qrl::test
