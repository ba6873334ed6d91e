// Scenes the simulation-data initialisation refuses: the error names the cause, and the
// host record keeps every member it held before the call.

#include "Solver/SimulationCore/element_dofs.h"
#include "support/test_scenes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <string>

namespace qrl::test {
namespace {

/// A disc of n triangles around a centre vertex: the centre has n neighbouring DOFs.
WorldData fan(uint n, const std::string& name) {
    Positions p = {{0, 0, 0}};
    Triangles t;
    for (uint i = 0; i < n; ++i) {
        const float a = 2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(n);
        p.push_back({std::cos(a), 0.0f, std::sin(a)});
        t.push_back({0, 1 + (i + 1) % n, 1 + i});
    }
    return make_object(name, p, t);
}

WorldData scaled_rigid_cube(const std::string& name, float side) {
    WorldData cube = rigid_cube(name);
    for (auto& p : cube.mesh.positions)
        for (float& c : p) c *= side;
    return cube;
}

/// Every element record member (head included) and the DOF, layout and state members
/// init_sim_data writes are equal in the two records.
void expect_same_sim_data(const HostSimulationData& a, const HostSimulationData& b) {
    visit_element_families(
        [](const auto& ra, const auto& rb) {
            Constitutions::for_each_device_member([](const auto& x, const auto& y) { EXPECT_TRUE(x == y); }, ra, rb);
            EXPECT_EQ(ra.vert_adj_elements, rb.vert_adj_elements);
        },
        a, b);
    EXPECT_EQ(a.num_dof, b.num_dof);
    EXPECT_EQ(a.num_verts_total, b.num_verts_total);
    EXPECT_EQ(a.num_affine_bodies, b.num_affine_bodies);
    EXPECT_TRUE(a.sa_q_initial == b.sa_q_initial);
    EXPECT_TRUE(a.sa_x_initial == b.sa_x_initial);
    EXPECT_EQ(a.vert_adj_dofs, b.vert_adj_dofs);
    EXPECT_EQ(a.vert_adj_dofs_csr, b.vert_adj_dofs_csr);
    EXPECT_TRUE(a.sa_cgA_offdiag_triplet_info == b.sa_cgA_offdiag_triplet_info);
    EXPECT_EQ(a.sa_system_energy, b.sa_system_energy);
}

TEST(InitSimData, RefusedScenesLeaveTheRecordUntouched) {
    struct Case {
        const char* label;
        std::function<WorldData()> object;
        std::string message;
    };
    const Case cases[] = {
        // The Hessian layout runs last, after the DOF layout and the element records.
        {"a DOF with 300 neighbours", [] { return fan(300, "fan"); }, "Adjacent count out of range 300"},
        {"rigid cube with corners at 2e7: infinite mass matrix", [] { return scaled_rigid_cube("huge", 4e7f); },
         "Mesh 0 ('huge') has non-finite rest data in element 0 of Affine Body Inertia"},
        {"rigid cube of side 4e9", [] { return scaled_rigid_cube("giant", 4e9f); },
         "Mesh 0 ('giant') has non-finite rest data in element 0 of Affine Body Inertia"},
    };
    // A record filled by an accepted scene first.
    SimScene accepted({cloth_grid(4, 0.1f, "cloth"), rigid_cube("cube")});
    const HostSimulationData before = accepted.sim;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<WorldData> objects = registered({c.object()});
        HostMeshData mesh;
        Initializer::init_mesh_data(objects, &mesh);
        try {
            Initializer::init_sim_data(objects, &mesh, &accepted.sim);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        expect_same_sim_data(accepted.sim, before);
    }
    // The fan is refused for its crowded DOF alone: with fewer triangles it is accepted.
    const std::vector<WorldData> small = registered({fan(200, "fan")});
    HostMeshData mesh;
    Initializer::init_mesh_data(small, &mesh);
    HostSimulationData sim;
    EXPECT_NO_THROW(Initializer::init_sim_data(small, &mesh, &sim));
    EXPECT_EQ(sim.num_dof, 201u);
}

}  // namespace
}  // namespace qrl::test
