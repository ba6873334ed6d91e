// Data initialisation of the solver object: the scene order, materials made consistent
// with the simulation types, the refused scenes (which change nothing), the pointer block,
// and the records built from the sorted objects.

#include "Solver/SimulationCore/element_adjacency.h"
#include "Solver/SimulationCore/hessian_layout.h"
#include "Solver/SimulationCore/init_mesh_data.h"
#include "solver_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <variant>

namespace qrl::test {
namespace {

using Material::MaterialType;

// A cube with its last triangle removed: an open surface.
WorldData open_box(const std::string& name, const PhysicsMaterial& material) {
    Triangles t = cube_triangles();
    t.pop_back();
    return make_object(name, cube_positions(), t, material);
}

WorldData typed(WorldData w, MaterialType type) {
    w.simulation_type = type;
    return w;
}

TEST(DataInitialisation, MixedRegistrationSortsSoftTypesBeforeRigidBodies) {
    WorldData cube = rigid_cube("rigid0");
    cube.translation = float3(3.0f, 1.0f, 0.0f);  // above the floor
    WorldData rod = rod_strip(4, "rod2");
    rod.translation = float3(0.0f, 0.0f, 2.0f);
    WorldData late_cloth = unit_square("cloth3");
    late_cloth.translation = float3(0.0f, 0.0f, -2.0f);
    SolverFixture f({unit_square("cloth0"), cube, rod, late_cloth});
    // Registration: cloth 0, rigid 1, rod 2, cloth 3.
    f.init();
    const std::vector<std::string> order = {"cloth0", "cloth3", "rod2", "rigid0"};
    const std::vector<uint> ids = {0, 3, 2, 1};
    ASSERT_EQ(f->world_data.size(), 4u);
    for (uint k = 0; k < 4; ++k) {
        EXPECT_EQ(f->world_data[k].name, order[k]);
        EXPECT_EQ(f->world_data[k].registration_id, ids[k]);
        EXPECT_EQ(f->world_data[k].sorted_index, k);
        EXPECT_EQ(f->host_mesh_data->sorted_to_registration[k], ids[k]);
        EXPECT_EQ(f->query_sorted_index_from_registration_id(ids[k]), k);
    }
    // Soft vertices first: the rod's vertices are soft DOFs, the cube is one affine body.
    const HostSimulationData& sim = *f->host_sim_data;
    EXPECT_EQ(sim.num_verts_soft, 4u + 4u + 10u);
    EXPECT_EQ(sim.num_affine_bodies, 1u);
    EXPECT_EQ(sim.num_dof, sim.num_verts_soft + 4u);
}

TEST(DataInitialisation, MaterialsFollowTheSimulationType) {
    ClothMaterial cloth;
    cloth.youngs_modulus = 123.0f;
    cloth.friction_mu = 0.1f;
    cloth.is_shell = false;
    RigidMaterial thick_solid = solid_rigid();
    thick_solid.thickness = 0.02f;
    RigidMaterial hollow = solid_rigid();
    hollow.is_solid = false;
    hollow.thickness = 0.005f;
    SolverFixture f({
        unit_square("cloth", cloth),
        typed(make_object("cube_as_cloth", cube_positions(), cube_triangles(), ClothMaterial{}), MaterialType::Rigid),
        make_object("solid", cube_positions(), cube_triangles(), thick_solid),
        make_object("hollow", cube_positions(), cube_triangles(), hollow),
    });
    for (uint k = 1; k < 4; ++k) f->world_data[k].translation = float3(2.0f * k, 1.0f, 0.0f);  // above the floor
    f->init_data(*f->device_ptr, *f->stream_ptr);

    const auto& w = f->world_data;
    const ClothMaterial& c = std::get<ClothMaterial>(w[0].physics_material);
    EXPECT_EQ(c.youngs_modulus, 123.0f);  // kept
    EXPECT_EQ(c.friction_mu, 0.1f);
    EXPECT_TRUE(c.is_shell);  // set
    // Rigid typed with a cloth material: the rigid defaults, closed and solid.
    ASSERT_TRUE(std::holds_alternative<RigidMaterial>(w[1].physics_material));
    const RigidMaterial& r = std::get<RigidMaterial>(w[1].physics_material);
    EXPECT_EQ(r.model, Material::ConstitutiveModelRigid::Orthogonality);
    EXPECT_EQ(r.stiffness, 1e6f);
    EXPECT_EQ(r.thickness, 0.0f);
    EXPECT_FALSE(r.is_shell);
    EXPECT_EQ(std::get<RigidMaterial>(w[2].physics_material).thickness, 0.0f);  // closed solid
    const RigidMaterial& h = std::get<RigidMaterial>(w[3].physics_material);
    EXPECT_TRUE(h.is_shell);
    EXPECT_EQ(h.thickness, 0.005f);  // non-solid closed mesh keeps its thickness
}

TEST(DataInitialisation, TetAndRodShellFlags) {
    std::vector<WorldData> objects = {typed(unit_square("tet_typed"), MaterialType::Tetrahedral),
                                      typed(unit_square("rod_typed"), MaterialType::Rod)};
    objects[0].registration_id = 0;
    objects[1].registration_id = 1;
    SolverInterface::prepare_world_data(objects);
    ASSERT_TRUE(std::holds_alternative<TetMaterial>(objects[0].physics_material));
    EXPECT_FALSE(material_common(objects[0].physics_material).is_shell);
    ASSERT_TRUE(std::holds_alternative<RodMaterial>(objects[1].physics_material));
    EXPECT_TRUE(material_common(objects[1].physics_material).is_shell);
    EXPECT_EQ(std::get<RodMaterial>(objects[1].physics_material).radius, 1e-3f);
}

WorldData moved(WorldData w, const float3& translation) {
    w.translation = translation;
    return w;
}

ClothMaterial cloth_with_youngs_modulus(float e) {
    ClothMaterial m;
    m.youngs_modulus = e;
    return m;
}

TEST(DataInitialisation, AFloorAboveTheSceneIsRefused) {
    SolverFixture f({unit_square("cloth")});
    f->scene_params->floor.y = 10.0f;
    EXPECT_THROW(f->init_data(*f->device_ptr, *f->stream_ptr), std::runtime_error);
    EXPECT_EQ(f->host_mesh_data, nullptr);
    f->scene_params->use_floor = false;  // without a floor the same scene initialises
    EXPECT_NO_THROW(f->init_data(*f->device_ptr, *f->stream_ptr));
}

TEST(DataInitialisation, RefusedScenesNameTheirFaultAndChangeNothing) {
    RigidMaterial hollow = solid_rigid();
    hollow.is_solid = false;
    WorldData empty = unit_square("empty_one");
    empty.mesh = {};
    struct Case {
        std::string name;
        std::vector<WorldData> objects;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"open solid box", {unit_square("cloth"), open_box("box", solid_rigid())}, "The solid mesh is not closed: box"},
        {"open hollow box",
         {open_box("box", hollow)},
         "Non-closed mesh simulation is currently not supported for rigid body box"},
        {"empty mesh", {unit_square("cloth"), empty}, "Mesh empty_one has no vertex positions."},
        {"no objects", {}, "The scene holds no objects: register at least one before initialising."},
        {"rigid body below the floor",
         {unit_square("cloth"), make_object("sunk", cube_positions(), cube_triangles(), solid_rigid())},
         "Vertex 0 of object 'sunk' is below the floor (y = -0.5 < floor.y = 0): an object must start on or above the "
         "floor. Move the object up, lower the floor or set use_floor = False."},
        {"translation beyond the coordinate range", {moved(unit_square("far"), float3(0.0f, 2e4f, 0.0f))},
         "Vertex 0 of object 'far' is at (0, 20000, 0): every coordinate must be finite and within +-10000 m."},
        {"non-finite translation", {moved(unit_square("lost"), float3(NAN, 0.0f, 0.0f))}, "Vertex 0 of mesh 0 ('lost') has a non-finite rest position."},
        {"material out of range", {unit_square("stiff", cloth_with_youngs_modulus(1e30f))},
         "Material of object 'stiff': youngs_modulus = 1e+30 is out of range: it must be a finite value in (0, 1e+12]."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SolverFixture f(c.objects);
        // A rigid registered first would sort last: the refused call must keep the order.
        const std::vector<WorldData> before = f->world_data;
        try {
            f->init_data(*f->device_ptr, *f->stream_ptr);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        ASSERT_EQ(f->world_data.size(), before.size());
        for (std::size_t k = 0; k < before.size(); ++k) {
            EXPECT_EQ(f->world_data[k].name, before[k].name);
            EXPECT_EQ(f->world_data[k].sorted_index, before[k].sorted_index);
            EXPECT_EQ(f->world_data[k].physics_material.index(), before[k].physics_material.index());
        }
        EXPECT_EQ(f->host_mesh_data, nullptr);
        EXPECT_EQ(f->solver_data.host_mesh_data.num_meshes, 0u);
        EXPECT_FALSE(f->solver_data.sim_data.sa_x.valid());
    }
}

TEST(DataInitialisation, UntanglingScenesInitialise) {
    SolverFixture f({unit_square("cloth")});
    f->scene_params->use_untangling = true;
    EXPECT_NO_THROW(f.init());
    EXPECT_EQ(f->host_untangling_data, &f->solver_data.host_untangling_data);
    EXPECT_TRUE(f->untangling_data->ef_pair_contour_index.valid());
}

// The read-only device records share the host storage: the mesh record and the Hessian
// layout hold one copy, which both sides see; a mesh member released after the
// initialisation has no device buffer.
TEST(DataInitialisation, ReadOnlyDeviceRecordsShareTheHostStorage) {
    SolverFixture f({cloth_grid(4, 0.1f, "grid")});
    f.init();
    std::size_t shared = 0;
    for_each_mesh_data_member(
        [&](const char* name, auto& host, auto& device) {
            if constexpr (std::is_same_v<std::decay_t<decltype(device)>, std::decay_t<decltype(host)>>) {
                return;  // the host-only members
            } else {
                if (host.empty()) {  // no elements, or released after the initialisation
                    EXPECT_FALSE(device.valid()) << name;
                    return;
                }
                EXPECT_TRUE(device.shares_storage()) << name;
                EXPECT_EQ(static_cast<const void*>(device.data()), static_cast<const void*>(host.data())) << name;
                EXPECT_EQ(device.size(), host.size()) << name;
                ++shared;
            }
        },
        f->solver_data.host_mesh_data, f->solver_data.mesh_data);
    EXPECT_GT(shared, 20u);
    // Members only the element families are built from are gone once the records exist.
    const HostMeshData& mesh = *f->host_mesh_data;
    EXPECT_TRUE(mesh.sa_dihedral_edges.empty() && mesh.sa_edge_mesh_index.empty() &&
                mesh.sa_dihedral_edge_mesh_index.empty());
    EXPECT_FALSE(f->mesh_data->sa_dihedral_edges.valid());
    EXPECT_FALSE(element_dofs(f->host_sim_data->bending_edges).empty());  // the hinges were built
    const HostSimulationData& h = *f->host_sim_data;
    const DeviceSimulationData& d = *f->sim_data;
    EXPECT_EQ(d.vert_adj_dofs_csr.data(), h.vert_adj_dofs_csr.data());
    // The iterate's state too: both paths write it with the same formulas from the same inputs.
    EXPECT_EQ(d.sa_x.data(), h.sa_x.data());
    EXPECT_EQ(d.sa_q.data(), h.sa_q.data());
    // A second initialisation shares the new host vectors, not the released ones.
    f.init();
    EXPECT_EQ(f->mesh_data->sa_faces.data(), f->host_mesh_data->sa_faces.data());
    EXPECT_EQ(f->sim_data->vert_adj_dofs_csr.data(), f->host_sim_data->vert_adj_dofs_csr.data());
}

// The element records' data (indices, rest data, triplet offsets, adjacency) shares the
// host storage; their Newton scratch, which the frames write, has device buffers of its own.
TEST(DataInitialisation, ElementDataSharesTheHostStorage) {
    SolverFixture f({cloth_grid(4, 0.1f, "grid")});
    f.init();
    std::size_t shared = 0, scratch = 0;
    visit_element_families(
        [&](const auto& h, const auto& d) {
            if (element_dofs(h).empty()) return;
            Constitutions::for_each_device_member(
                [&](const auto& device, const auto& host) {
                    if (Initializer::newton_scratch_length(h, &host) != 0) {
                        EXPECT_TRUE(device.valid()) << h.log_name;
                        EXPECT_FALSE(device.shares_storage()) << h.log_name;
                        ++scratch;
                    } else if (!host.empty()) {
                        EXPECT_TRUE(device.shares_storage()) << h.log_name;
                        EXPECT_EQ(static_cast<const void*>(device.data()), static_cast<const void*>(host.data()))
                            << h.log_name;
                        EXPECT_EQ(device.size(), host.size()) << h.log_name;
                        ++shared;
                    } else {
                        EXPECT_FALSE(device.valid()) << h.log_name;
                    }
                },
                d, h);
        },
        *f->host_sim_data, *f->sim_data);
    EXPECT_GE(scratch, 3u);  // soft inertia's gradients and blocks, the faces' and hinges' factors
    EXPECT_GT(shared, 10u);
}

// The nested mesh adjacency lists only the intersection resolver reads are freed after the
// initialisation and built again, equal to the initialisation's, once untangling is on.
TEST(DataInitialisation, ResolverAdjacencyListsAreBuiltWhenUntanglingIsOn) {
    SolverFixture f({cloth_grid(4, 0.1f, "grid")});
    f->scene_params->use_untangling = false;
    f.init();
    HostMeshData eager;
    Initializer::init_mesh_data(f->world_data, &eager);
    const HostMeshData& m = *f->host_mesh_data;
    EXPECT_TRUE(m.vert_adj_verts.empty());
    EXPECT_TRUE(m.edge_adj_edges.empty());
    const std::vector<uint> adj = f->query_vert_adj_edges(5);  // the query reads the CSR form
    EXPECT_EQ(adj, eager.vert_adj_edges[5]);
    f->physics_step_GPU();
    EXPECT_TRUE(m.vert_adj_faces.empty());

    f->scene_params->use_self_collision = true;
    f->scene_params->use_untangling = true;
    f->scene_params->use_untangling_ICM = true;
    f->physics_step_GPU();
    EXPECT_EQ(m.vert_adj_verts, eager.vert_adj_verts);
    EXPECT_EQ(m.vert_adj_faces, eager.vert_adj_faces);
    EXPECT_EQ(m.vert_adj_edges, eager.vert_adj_edges);
    EXPECT_EQ(m.edge_adj_faces, eager.edge_adj_faces);
    EXPECT_EQ(m.edge_adj_edges, eager.edge_adj_edges);
}

TEST(DataInitialisation, HostNewtonScratchWaitsForTheHostFrame) {
    SolverFixture f({unit_square("cloth")});
    f->scene_params->print_pcg_info = false;
    f.init();
    const auto expect_scratch = [&](bool host_sized) {
        const HostSimulationData& host = *f->host_sim_data;
        const DeviceSimulationData& device = *f->sim_data;
        visit_element_families(
            [&](const auto& h, const auto& d) {
                if (element_dofs(h).empty()) return;
                std::remove_cvref_t<decltype(h)>::visit_newton_scratch(
                    [&](const auto& hm, const auto& dm) {
                        const std::size_t n = Initializer::newton_scratch_length(h, &hm);
                        EXPECT_GT(n, 0u) << h.log_name;
                        EXPECT_EQ(dm.size(), n) << h.log_name;  // the device twin always exists
                        EXPECT_EQ(hm.size(), host_sized ? n : 0u) << h.log_name;
                    },
                    h, d);
            },
            host, device);
        // The layout's info is released once the device triplets exist; each side's
        // triplets carry its index words from their creation on, through every frame.
        EXPECT_TRUE(host.sa_cgA_offdiag_triplet_info.empty());
        EXPECT_FALSE(device.sa_cgA_offdiag_triplet_info.valid());
        const std::vector<uint3> info = Initializer::triplet_layout_info(host.vert_adj_dofs_csr, host.num_dof);
        const auto expect_layout = [&](const std::vector<MatrixTriplet3x3>& triplets, const char* side) {
            ASSERT_EQ(triplets.size(), info.size()) << side;
            for (std::size_t p = 0; p < info.size(); ++p) {
                const MatrixTriplet3x3& t = triplets[p];
                EXPECT_EQ(uint3(t.indices[0], t.indices[1], t.indices[2]), info[p]) << side << " slot " << p;
            }
        };
        expect_layout(f.download(device.sa_cgA_offdiag_triplet), "device");
        if (host_sized) expect_layout(host.sa_cgA_offdiag_triplet, "host");
        else EXPECT_TRUE(host.sa_cgA_offdiag_triplet.empty());
    };
    expect_scratch(false);
    f->physics_step_GPU();
    expect_scratch(false);
    f->physics_step_CPU();
    expect_scratch(true);
    f->physics_step_CPU();
    expect_scratch(true);
}

// The host system and CG vectors exist only once a host frame ran; the device frame reads
// its solution back into the host sa_cgX, which is always there.
TEST(DataInitialisation, HostPcgVectorsWaitForTheHostFrame) {
    SolverFixture f({unit_square("cloth")});
    f->scene_params->print_pcg_info = false;
    f.init();
    const HostSimulationData& h = *f->host_sim_data;
    const auto expect_host_sized = [&](bool sized) {
        const std::size_t n = sized ? h.num_dof : 0u;
        EXPECT_EQ(h.sa_cgB.size(), n);
        EXPECT_EQ(h.sa_cgA_diag.size(), n);
        EXPECT_EQ(h.sa_cgMinv.size(), n);
        for (const auto* v : {&h.sa_cgR, &h.sa_cgZ, &h.sa_cgP, &h.sa_cgQ}) EXPECT_EQ(v->size(), n);
        EXPECT_EQ(h.sa_cgX.size(), h.num_dof);
        EXPECT_EQ(f->sim_data->sa_cgB.size(), h.num_dof);
    };
    expect_host_sized(false);
    f->physics_step_GPU();
    expect_host_sized(false);
    f->physics_step_CPU();
    expect_host_sized(true);
}

TEST(DataInitialisation, RecordsAndPointerBlockMatchTheSortedScene) {
    WorldData cube = rigid_cube("cube");
    cube.translation = float3(0.0f, 2.0f, 0.0f);
    SolverFixture f({cube, cloth_grid(3, 0.1f, "grid")});
    f.init();
    EXPECT_EQ(f->host_mesh_data, &f->solver_data.host_mesh_data);
    EXPECT_EQ(f->mesh_data, &f->solver_data.mesh_data);
    EXPECT_EQ(f->host_sim_data, &f->solver_data.host_sim_data);
    EXPECT_EQ(f->sim_data, &f->solver_data.sim_data);
    const HostMeshData& m = *f->host_mesh_data;
    EXPECT_EQ(m.num_meshes, 2u);
    EXPECT_EQ(m.num_verts, 9u + 8u);
    EXPECT_EQ(m.prefix_num_verts[1], 9u);  // the grid first
    // Device records hold the host contents; the collision arrays are uploaded too.
    EXPECT_EQ(f.download(f->mesh_data->sa_rest_x).size(), m.sa_rest_x.size());
    EXPECT_EQ(f.download(f->sim_data->sa_vert_thickness), f->host_sim_data->sa_vert_thickness);
    EXPECT_EQ(f->sim_data->sa_cgB.size(), f->host_sim_data->num_dof);

    // Collision records: counters and per-DOF arrays on both sides, device pair lists of one
    // block each, the host pair lists left for the downloads.
    const HostCollisionData& hc = *f->host_collision_data;
    const DeviceCollisionData& dc = *f->collision_data;
    EXPECT_EQ(f->host_collision_data, &f->solver_data.host_collision_data);
    EXPECT_EQ(f->collision_data, &f->solver_data.collision_data);
    const uint nv = m.num_verts, nd = f->host_sim_data->num_dof;
    for_each_collision_data_member(
        [](const char* name, const auto& host, const auto& device) {
            if (!is_collision_count_member(name)) return;
            EXPECT_GT(host.size(), 0u) << name;
            EXPECT_EQ(device.size(), host.size()) << name;
        },
        hc, dc);
    EXPECT_EQ(hc.toi_per_vert.size(), nd);
    EXPECT_EQ(hc.pervert_adj_offsets.size(), nd + 1);
    EXPECT_EQ(hc.pervert_intersection_count.size(), nv);
    // The pair lists start with one block and grow from need.
    EXPECT_EQ(dc.broad_phase_list_vf.size(), 2u * initial_pair_list_capacity);
    EXPECT_EQ(dc.broad_phase_list_ef.size(), 2u * initial_pair_list_capacity);
    EXPECT_EQ(dc.narrow_phase_list.size(), initial_pair_list_capacity);
    EXPECT_TRUE(hc.narrow_phase_list.empty());
    EXPECT_EQ(hc.triplet.sa_cgA_contact_offdiag_triplet.size(), initial_pair_list_capacity);
    EXPECT_EQ(dc.triplet.sa_cgA_contact_offdiag_triplet.size(), hc.triplet.sa_cgA_contact_offdiag_triplet.size());

    // A second initialisation rebuilds everything from the (already sorted) objects.
    qrl_test::LogCapture log;
    f.init();
    // The host and the device record each report their size.
    const std::string text = log.text();
    std::size_t lines = 0;
    for (std::size_t at = text.find("Allocated collision buffer size"); at != std::string::npos;
         at = text.find("Allocated collision buffer size", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u);
    // The face tree first, then the edge tree, each with its leaf count also on the device.
    const std::size_t face_line = text.find(fmt::format("Allocate for Face-LBVH data : num_leaves = {}", m.num_faces));
    const std::size_t edge_line = text.find(fmt::format("Allocate for Edge-LBVH data : num_leaves = {}", m.num_edges));
    ASSERT_NE(face_line, std::string::npos) << text;
    ASSERT_NE(edge_line, std::string::npos) << text;
    EXPECT_LT(face_line, edge_line);
    EXPECT_EQ(f.download(f->lbvh_data_face->device_num_leaves), std::vector<uint>{m.num_faces});
    EXPECT_EQ(f.download(f->lbvh_data_edge->device_num_leaves), std::vector<uint>{m.num_edges});
    // Compilation wires every component to this solver's records.
    EXPECT_EQ(f->lbvh_face, &f->solver_helper.lbvh_face);
    EXPECT_EQ(f->lbvh_face->lbvh_data, f->lbvh_data_face);
    EXPECT_EQ(f->lbvh_edge->lbvh_data, f->lbvh_data_edge);
    EXPECT_EQ(f->narrow_phase_detector->collision_data, f->collision_data);
    EXPECT_EQ(f->narrow_phase_detector->host_collision_data, f->host_collision_data);
    EXPECT_TRUE(log.contains("JIT Compiling LBVH construction kernels..."));
    EXPECT_TRUE(log.contains("JIT Compiling Narrow Phase Detector..."));
    EXPECT_EQ(f->pcg_solver, &f->solver_helper.pcg_solver);
    EXPECT_EQ(f->pcg_solver->sim_data, f->sim_data);
    EXPECT_EQ(f->pcg_solver->host_mesh_data, f->host_mesh_data);
    // The compile steps run in their order.
    const std::size_t energy_step = text.find("JIT Compiling Energy Kernels...");
    const std::size_t lbvh_step = text.find("JIT Compiling LBVH construction kernels...");
    const std::size_t detector_step = text.find("JIT Compiling Narrow Phase Detector...");
    const std::size_t solver_step = text.find("JIT Compiling Solver...");
    const std::size_t resolver_step = text.find("JIT Compiling Intersection Resolver...");
    ASSERT_NE(solver_step, std::string::npos);
    ASSERT_NE(resolver_step, std::string::npos);
    EXPECT_LT(energy_step, lbvh_step);
    EXPECT_LT(lbvh_step, detector_step);
    EXPECT_LT(detector_step, solver_step);
    EXPECT_LT(solver_step, resolver_step);
    EXPECT_EQ(f->host_mesh_data->num_verts, 17u);
    EXPECT_EQ(f->world_data[0].name, "grid");
    std::map<std::string, double> energies;
    f->device_compute_elastic_energy(*f->stream_ptr, energies);
    EXPECT_EQ(energies.size(), 8u);
}

}  // namespace
}  // namespace qrl::test
