// The intersection resolver wired into the solver: the untangling records built with the
// other records, the edge-face detection inside the contact-list update (with buffer growth),
// the pass before the response (count statistic, clearing, preprocessing, contours), the
// per-method refusal before a frame changes anything, the display curves and the contour
// submesh export.

#include "Solver/CollisionDetector/Resolver/intersection_resolver.h"
#include "Solver/CollisionDetector/PrpHost/prp_response_pairs.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_cluster_selection.h"
#include "Solver/CollisionDetector/PrpDevice/prp_device_normals.h"
#include "Solver/CollisionDetector/PrpCore/prp_host_normals.h"
#include "Solver/SimulationCore/init_mesh_data.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "Solver/Utils/non_finite_error.h"
#include "solver_fixture.h"
#include "support/bitwise_equal.h"
#include "support/intersection_fixtures.h"
#include "support/log_capture.h"
#include "support/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qrl::test {
namespace {

constexpr uint grid_n = 5;  // vertices per side of both cloths

/// A 5 x 5 grid of spacing 0.25 in the y = 0.5 plane (x, z in [0, 1]) and a 5 x 5 wall in the
/// plane z = 0.55 (x in [0.03, 0.93], y in [0.03, 1.03]) through it, both above the ground
/// plane at y = 0. The wall crosses six
/// edges of the floor grid (the three edges along z at x = 0.25, 0.5, 0.75 and the three
/// diagonals that cross z = 0.55 at x = 0.2, 0.45, 0.7; the fourth at x = 0.95 misses the
/// wall), and nine wall edges (the five vertical and four diagonal edges between y = 0.28
/// and y = 0.53) cross the grid: 15 crossing edge-face pairs, one open intersection curve
/// from one side border of the wall to the other. `wall_shift_x` moves the wall along x.
std::vector<WorldData> crossing_cloths(float wall_shift_x = 0.0f) {
    Positions wall;
    for (uint i = 0; i < grid_n; ++i) {
        for (uint j = 0; j < grid_n; ++j) {
            wall.push_back({0.03f + wall_shift_x + 0.225f * static_cast<float>(j), 0.25f * static_cast<float>(i) + 0.03f,
                            0.55f});
        }
    }
    WorldData floor = cloth_grid(grid_n, 0.25f, "floor");
    for (auto& x : floor.mesh.positions) x[1] += 0.5f;
    // The wall takes the floor grid's triangles over its own vertices.
    Triangles triangles;
    for (uint i = 0; i + 1 < grid_n; ++i) {
        for (uint j = 0; j + 1 < grid_n; ++j) {
            const uint a = i * grid_n + j, b = a + 1, c = a + grid_n, d = c + 1;
            triangles.push_back({a, c, b});
            triangles.push_back({b, c, d});
        }
    }
    return {floor, make_object("wall", wall, triangles)};
}

constexpr uint crossing_pairs = 15;

struct CrossingScene {
    SolverFixture f;
    explicit CrossingScene(bool detect = true, float wall_shift_x = 0.0f) : f(crossing_cloths(wall_shift_x)) {
        SceneParams& p = *f->scene_params;
        p.use_self_collision = true;
        p.use_untangling = true;
        p.print_pcg_info = false;
        p.print_collision_info = false;
        f.init();
        if (detect) f->detect_intersections();
    }
    uint host_count() const { return f.solver->host_collision_data->narrow_phase_count[narrow_phase_slot_ef]; }
};

/// The edge and face vertex ids of pair i, bit 31 cleared.
std::array<uint, 5> pair_vertices(const HostCollisionData& c, uint i) {
    std::array<uint, 5> v{};
    for (int k = 0; k < 5; ++k) v[k] = c.narrow_phase_list_ef[i].indices[k] & 0x7fffffffu;
    return v;
}

TEST(IntersectionResolverWired, UntanglingRecordsAreBuiltWithTheOtherRecords) {
    SolverFixture f(crossing_cloths());
    f->scene_params->use_untangling = true;
    f.init();
    const HostMeshData& mesh = *f->host_mesh_data;
    ASSERT_EQ(f->host_untangling_data, &f->solver_data.host_untangling_data);
    ASSERT_EQ(f->untangling_data, &f->solver_data.untangling_data);
    ASSERT_EQ(f->intersection_resolver, &f->solver_helper.intersection_resolver);
    const auto verts = untangling_extent_size(UntanglingExtent::verts, mesh.num_verts, mesh.num_faces, mesh.num_edges);
    EXPECT_EQ(f->host_untangling_data->ef_pair_contour_index.size(),
              untangling_extent_size(UntanglingExtent::edges, mesh.num_verts, mesh.num_faces, mesh.num_edges));
    EXPECT_EQ(f->untangling_data->prp_vert_normals.size(), f->host_untangling_data->prp_vert_normals.size());
    EXPECT_GE(f->host_untangling_data->prp_vert_normals.size(), verts);
    // The resolver's compile points the detection at the records.
    EXPECT_EQ(f->intersection_resolver->detection.collision_data, f->collision_data);
    EXPECT_EQ(f->intersection_resolver->host_sim_data, f->host_sim_data);
    EXPECT_EQ(f->intersection_resolver->lbvh_data_edge, f->lbvh_data_edge);
}

TEST(IntersectionResolverWired, UntanglingRecordsAreSizedOnlyOnceUntanglingIsOn) {
    SolverFixture f(crossing_cloths());
    SceneParams& p = *f->scene_params;
    p.use_self_collision = true;
    p.print_pcg_info = false;
    p.print_collision_info = false;
    f.init();
    // Without untangling nothing reads the records: they stay empty through a frame.
    EXPECT_FALSE(f->untangling_data->ef_pair_contour_index.valid());
    EXPECT_TRUE(f->host_untangling_data->ef_pair_contour_index.empty());
    f->physics_step_GPU();
    EXPECT_FALSE(f->untangling_data->prp_vert_normals.valid());
    EXPECT_TRUE(f->host_untangling_data->prp_vert_normals.empty());

    // Turned on after initialisation: the detection sizes both records first, as init_data
    // would have.
    p.use_untangling = true;
    f->detect_intersections();
    const HostMeshData& mesh = *f->host_mesh_data;
    for_each_untangling_data_member(
        [&](const char* name, UntanglingExtent extent, const auto& device) {
            EXPECT_EQ(device.size(), untangling_extent_size(extent, mesh.num_verts, mesh.num_faces, mesh.num_edges))
                << name;
        },
        *f->untangling_data);
    EXPECT_FALSE(f->host_untangling_data->ef_pair_contour_index.empty());
    EXPECT_GT(f->host_untangling_data->intersection_contours.size(), 0u);  // the crossing sheets
}

TEST(IntersectionResolverWired, RefusedSceneLeavesTheUntanglingRecordsAlone) {
    SolverFixture f({unit_square("cloth"), WorldData{}});
    f->scene_params->use_untangling = true;
    EXPECT_THROW(f->init_data(*f->device_ptr, *f->stream_ptr), std::runtime_error);  // an object without vertices
    EXPECT_EQ(f->host_untangling_data, nullptr);
    EXPECT_TRUE(f->solver_data.host_untangling_data.ef_pair_contour_index.empty());
    EXPECT_FALSE(f->solver_data.untangling_data.ef_pair_contour_index.valid());
}

TEST(IntersectionResolverWired, DetectionThroughTheContactUpdateFindsEveryCrossing) {
    CrossingScene s;
    NewtonSolver& solver = *s.f;
    const HostCollisionData& c = *solver.host_collision_data;
    ASSERT_EQ(s.host_count(), crossing_pairs);
    // The preprocessed list went back to the device with its count.
    const std::vector<uint> device_counts = s.f.download(solver.collision_data->narrow_phase_count);
    EXPECT_EQ(device_counts[narrow_phase_slot_ef], crossing_pairs);
    const std::vector<CollisionPair::EfPair> device_list = s.f.download(solver.collision_data->narrow_phase_list_ef);
    const std::vector<uint2> device_indices = s.f.download(solver.collision_data->narrow_phase_list_ef_indices);
    for (uint i = 0; i < crossing_pairs; ++i) {
        EXPECT_EQ(device_indices[i], c.narrow_phase_list_ef_indices[i]) << i;  // still paired slot by slot
        EXPECT_EQ(pair_vertices(c, i), (std::array<uint, 5>{device_list[i].indices[0] & 0x7fffffffu,
                                                            device_list[i].indices[1] & 0x7fffffffu,
                                                            device_list[i].indices[2] & 0x7fffffffu,
                                                            device_list[i].indices[3] & 0x7fffffffu,
                                                            device_list[i].indices[4] & 0x7fffffffu}));
    }
    // Every pair joins an edge of one cloth to a face of the other, each pair once; six
    // floor edges and nine wall edges.
    const uint floor_verts = grid_n * grid_n;
    std::set<std::array<uint, 5>> distinct;
    uint floor_edges = 0;
    for (uint i = 0; i < crossing_pairs; ++i) {
        const auto v = pair_vertices(c, i);
        distinct.insert(v);
        const bool edge_on_floor = v[0] < floor_verts;
        EXPECT_EQ(v[1] < floor_verts, edge_on_floor) << i;
        for (int k = 2; k < 5; ++k) EXPECT_NE(v[k] < floor_verts, edge_on_floor) << i;
        floor_edges += edge_on_floor ? 1u : 0u;
    }
    EXPECT_EQ(distinct.size(), crossing_pairs);
    EXPECT_EQ(floor_edges, 6u);

    // One open curve from one wall border to the other: a BBII contour (both boundary pairs
    // on the wall's side), with every pair in it and the sides following the pairs' edges.
    const HostUntanglingData& u = *solver.host_untangling_data;
    ASSERT_EQ(u.intersection_contours.size(), 1u);
    EXPECT_EQ(u.intersection_contours[0].size(), crossing_pairs);
    EXPECT_EQ(u.num_contours, std::vector<uint>{1u});
    ASSERT_EQ(u.contour_types.size(), 1u);
    EXPECT_EQ(u.contour_types[0].type, ContourType::BBII);
    const uint first_side = u.ef_pair_mesh_index[u.intersection_contours[0][0]];
    const bool first_on_floor = pair_vertices(c, u.intersection_contours[0][0])[0] < floor_verts;
    for (uint i = 0; i < crossing_pairs; ++i) {
        EXPECT_EQ(u.ef_pair_contour_index[i], 0u);
        const bool on_floor = pair_vertices(c, i)[0] < floor_verts;
        EXPECT_EQ(u.ef_pair_mesh_index[i], on_floor == first_on_floor ? first_side : 1u - first_side) << i;
    }

    // The display curves: one point per pair, a segment from both ends of every link.
    SolverInterface::Positions points, colours;
    SolverInterface::Edges segments;
    solver.get_visualize_curves(points, segments, colours);
    EXPECT_EQ(points.size(), crossing_pairs);
    EXPECT_EQ(segments.size(), colours.size());
    EXPECT_EQ(segments.size(), 2u * (crossing_pairs - 1));
}

// The detection's kernels append in block order; with the blocks run in two different
// shuffled orders (serial mode) the pass still gives byte-identical sorted lists, adjacency,
// intersection points, contours and "[DET]" fingerprints. The scene is large enough that the
// candidate and pair dispatches span many blocks.
TEST(IntersectionResolverWired, ShuffledDispatchOrdersGiveTheSamePass) {
    constexpr uint n = 17;
    const float h = 1.0f / static_cast<float>(n - 1);
    WorldData floor = cloth_grid(n, h, "floor");
    for (auto& x : floor.mesh.positions) x[1] += 0.5f;
    Positions wall;
    for (uint i = 0; i < n; ++i)
        for (uint j = 0; j < n; ++j)
            wall.push_back({0.031f + 0.9f * h * static_cast<float>(j), h * static_cast<float>(i) + 0.0313f, 0.5517f});
    Triangles triangles;
    for (uint i = 0; i + 1 < n; ++i)
        for (uint j = 0; j + 1 < n; ++j) {
            const uint a = i * n + j, b = a + 1, c = a + n, d = c + 1;
            triangles.push_back({a, c, b});
            triangles.push_back({b, c, d});
        }
    const std::vector<WorldData> scene = {floor, make_object("wall", wall, triangles)};

    struct Pass {
        std::vector<CollisionPair::EfPair> list;
        std::vector<uint2> indices;
        std::vector<std::vector<uint>> adjacency, contours;
        std::vector<float3> points;
        std::vector<std::string> fingerprints;
        uint candidates = 0;
    };
    const auto run = [&](std::uint64_t seed) {
        SolverFixture f(scene);
        SceneParams& p = *f->scene_params;
        p.use_self_collision = true;
        p.use_untangling = true;
        p.prp_debug = true;
        p.print_pcg_info = false;
        p.print_collision_info = false;
        f.init();
        qrl_test::LogCapture log;
        compute::set_serial_mode(true);
        compute::set_serial_block_shuffle(seed);
        f->detect_intersections();
        compute::set_serial_block_shuffle(0);
        compute::set_serial_mode(false);
        const HostCollisionData& c = *f->host_collision_data;
        const HostUntanglingData& u = *f->host_untangling_data;
        Pass r;
        const uint count = c.narrow_phase_count[narrow_phase_slot_ef];
        r.list.assign(c.narrow_phase_list_ef.begin(), c.narrow_phase_list_ef.begin() + count);
        r.indices.assign(c.narrow_phase_list_ef_indices.begin(), c.narrow_phase_list_ef_indices.begin() + count);
        r.adjacency = u.ef_pair_adj_pairs_ext;
        r.contours = u.intersection_contours;
        r.points.assign(u.ef_pair_pos_3D.begin(), u.ef_pair_pos_3D.begin() + count);
        r.candidates = c.broad_phase_count[broad_phase_slot_ef];
        std::istringstream lines(log.text());
        for (std::string line; std::getline(lines, line);)
            if (line.find("[DET]") != std::string::npos) r.fingerprints.push_back(line);
        return r;
    };
    const Pass a = run(3), b = run(1234567);
    ASSERT_GT(a.candidates, 4u * 256u);
    ASSERT_GT(a.list.size(), 2u * (n - 1));
    ASSERT_EQ(a.list.size(), b.list.size());
    EXPECT_EQ(std::memcmp(a.list.data(), b.list.data(), a.list.size() * sizeof(CollisionPair::EfPair)), 0);
    EXPECT_EQ(std::memcmp(a.indices.data(), b.indices.data(), a.indices.size() * sizeof(uint2)), 0);
    EXPECT_TRUE(bitwise_equal(a.points, b.points));
    EXPECT_EQ(a.adjacency, b.adjacency);
    EXPECT_EQ(a.contours, b.contours);
    EXPECT_FALSE(a.fingerprints.empty());
    EXPECT_EQ(a.fingerprints, b.fingerprints);
}

TEST(IntersectionResolverWired, GrownListsRerunTheDetection) {
    CrossingScene s(false);
    NewtonSolver& solver = *s.f;
    DeviceCollisionData& d = *solver.collision_data;
    const compute::Device& device = *solver.device_ptr;
    // Lists too short for this scene: the broad phase's edge-face candidates and the pair
    // lists grow inside the retried stages, which rerun the detection.
    d.broad_phase_list_ef = device.create_buffer<uint>(2);
    d.narrow_phase_list_ef = device.create_buffer<CollisionPair::EfPair>(1);
    d.narrow_phase_list_ef_indices = device.create_buffer<uint2>(1);
    solver.detect_intersections();
    EXPECT_EQ(s.host_count(), crossing_pairs);
    EXPECT_GE(d.narrow_phase_list_ef.size(), crossing_pairs);
    EXPECT_GE(d.narrow_phase_list_ef_indices.size(), crossing_pairs);
    ASSERT_EQ(solver.host_untangling_data->intersection_contours.size(), 1u);
    EXPECT_EQ(solver.host_untangling_data->intersection_contours[0].size(), crossing_pairs);
}

TEST(IntersectionResolverWired, PassWithoutPairsClearsThePreviousResultsAndRecordsTheCount) {
    CrossingScene s;
    NewtonSolver& solver = *s.f;
    SceneParams& p = *solver.scene_params;
    p.collect_iteration_debug = true;
    p.prp_debug = false;
    HostUntanglingData& u = *solver.host_untangling_data;
    u.vert_region_indices_csr = {1u, 2u};
    u.target_point_template_pairs.resize(3);
    solver.host_collision_data->narrow_phase_count[narrow_phase_slot_ef] = 0;
    solver.intersection_resolver->host_resolve(*solver.device_ptr, *solver.stream_ptr);
    EXPECT_TRUE(u.intersection_contours.empty());
    EXPECT_TRUE(u.contour_types.empty());
    EXPECT_TRUE(u.target_point_template_pairs.empty());
    EXPECT_TRUE(u.vert_region_indices_csr.empty());
    EXPECT_EQ(u.num_contours, std::vector<uint>{0u});
    EXPECT_EQ(p.prp_debug_info.uint_stats.at("intersection_resolver_input_ef_pair_count"), 0u);
    // Nothing went to the device: it still holds the list of the detection.
    EXPECT_EQ(s.f.download(solver.collision_data->narrow_phase_count)[narrow_phase_slot_ef], crossing_pairs);

    // Without a statistic switch nothing is recorded.
    p.collect_iteration_debug = false;
    p.prp_debug_info.uint_stats.clear();
    solver.intersection_resolver->host_resolve(*solver.device_ptr, *solver.stream_ptr);
    EXPECT_TRUE(p.prp_debug_info.uint_stats.empty());
}

// A pass that stops with an error (a VF response whose stiffness is not finite, from a
// setting written into the record past its checks) passes the frame's error on and leaves no
// half pass behind: no contours, no responses, no pairs; PRP on the host and on the device.
// The cloth through the box gives VF responses.
TEST(IntersectionResolverWired, PassStoppedByAnErrorLeavesNoResults) {
    for (const bool device_prp : {false, true}) {
        SCOPED_TRACE(device_prp ? "PRP on the device" : "PRP on the host");
        SolverFixture f(cloth_through_box(6));
        NewtonSolver& solver = *f;
        SceneParams& p = *solver.scene_params;
        p.use_self_collision = p.use_untangling = p.use_untangling_PRP = true;
        p.use_gpu_untangling = device_prp;
        p.use_floor = false;
        p.print_pcg_info = p.print_collision_info = false;
        f.init();
        const HostUntanglingData& u = *solver.host_untangling_data;
        const auto pass = [&] {
            solver.detect_intersections();
            solver.intersection_resolver->host_resolve(*solver.device_ptr, *solver.stream_ptr);
        };
        pass();
        ASSERT_TRUE(std::any_of(u.target_point_template_pairs_indices.begin(),
                                u.target_point_template_pairs_indices.end(),
                                [](const uint4& t) { return t.w == prp_response_kind_vf; }));
        const std::size_t contours = u.intersection_contours.size();

        p.stiffness_untangling = std::numeric_limits<float>::infinity();
        EXPECT_THROW(pass(), NonFiniteSystemError);
        EXPECT_TRUE(u.intersection_contours.empty());
        EXPECT_TRUE(u.contour_types.empty());
        EXPECT_TRUE(u.target_point_template_pairs.empty());
        EXPECT_TRUE(u.target_point_template_pairs_indices.empty());
        EXPECT_TRUE(u.vert_region_indices_csr.empty());
        EXPECT_EQ(solver.host_collision_data->narrow_phase_count[narrow_phase_slot_ef], 0u);

        // With the setting back the next pass resolves the same contours.
        p.stiffness_untangling = 1e8f;
        pass();
        EXPECT_EQ(u.intersection_contours.size(), contours);
        EXPECT_FALSE(u.target_point_template_pairs.empty());
    }
}

TEST(IntersectionResolverWired, PassWithoutAMethodPreprocessesAndHandsTheListBack) {
    CrossingScene s;
    NewtonSolver& solver = *s.f;
    SceneParams& p = *solver.scene_params;
    p.collect_iteration_debug = true;
    const std::vector<CollisionPair::EfPair> before(solver.host_collision_data->narrow_phase_list_ef.begin(),
                                                    solver.host_collision_data->narrow_phase_list_ef.begin() +
                                                        crossing_pairs);
    // No method flag: the pass downloads and preprocesses again, computes no response and
    // hands the same list back.
    ASSERT_EQ(selected_untangling_method(p), UntanglingMethod::none);
    solver.intersection_resolver->host_resolve(*solver.device_ptr, *solver.stream_ptr);
    ASSERT_EQ(s.host_count(), crossing_pairs);
    EXPECT_EQ(p.prp_debug_info.uint_stats.at("intersection_resolver_input_ef_pair_count"), crossing_pairs);
    EXPECT_TRUE(solver.host_untangling_data->intersection_contours.empty());  // no method builds none
    const std::vector<CollisionPair::EfPair> device_list = s.f.download(solver.collision_data->narrow_phase_list_ef);
    for (uint i = 0; i < crossing_pairs; ++i) {
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(device_list[i].indices[k], before[i].indices[k]);
            EXPECT_EQ(solver.host_collision_data->narrow_phase_list_ef[i].indices[k], before[i].indices[k]);
        }
    }
}

// ICM and GIA passes leave the CCD line search on (it skips the marked candidates only) and
// build the region tables the pair filters read; with the line search switched off by the
// scene, the first pass says once that no step is bounded. ICM gets the wall moved past the
// floor's edge: on the centred wall no shift of the wall changes the curve's length, its
// pairs' directions cancel, and ICM holds the contour without regions.
TEST(IntersectionResolverWired, IcmAndGiaPassesKeepTheCcdLineSearchAndBuildRegions) {
    for (const bool gia : {false, true}) {
        SCOPED_TRACE(gia ? "GIA" : "ICM");
        for (const bool ccd : {true, false}) {
            CrossingScene s(false, gia ? 0.0f : 0.5f);
            SceneParams& p = *s.f->scene_params;
            p.use_untangling_GIA = gia;
            p.use_untangling_ICM = !gia;
            p.use_ccd_linesearch = ccd;
            p.nonlinear_iter_count = 1;
            NewtonSolver& solver = *s.f;
            qrl_test::LogCapture log;
            for (int frame = 0; frame < 2; ++frame) solver.physics_step_GPU();
            EXPECT_GT(s.host_count(), 0u);
            EXPECT_EQ(p.use_ccd_linesearch, ccd);
            // The last pass's tables: values past the n + 1 offsets.
            EXPECT_GT(solver.host_untangling_data->vert_region_indices_csr.size(), solver.host_mesh_data->num_verts + 1u);
            const std::string warning = std::string(gia ? "GIA" : "ICM") +
                                        " untangling runs with use_ccd_linesearch off: no step is bounded against new "
                                        "crossings.";
            const std::string text = log.text();
            std::size_t count = 0;
            for (std::size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) ++count;
            EXPECT_EQ(count, ccd ? 0u : 1u);
            EXPECT_FALSE(log.contains("cannot untangle")) << text;
        }
    }
}

// The centred wall: its pairs' directions cancel (no shift of the wall changes the curve's
// length), so ICM gives the contour no response, keeps no region of it (the tables hold only
// their offsets, so contact and CCD hold the pairs) and says once, on both step paths, that
// PRP untangles it.
TEST(IntersectionResolverWired, IcmHoldsAContourWhoseDirectionsCancel) {
    for (const bool host_path : {false, true}) {
        SCOPED_TRACE(host_path ? "host step" : "device step");
        CrossingScene s(false);
        SceneParams& p = *s.f->scene_params;
        p.use_untangling_ICM = true;
        p.nonlinear_iter_count = 1;
        NewtonSolver& solver = *s.f;
        qrl_test::LogCapture log;
        for (int frame = 0; frame < 2; ++frame) host_path ? solver.physics_step_CPU() : solver.physics_step_GPU();
        ASSERT_GT(s.host_count(), 0u);
        const HostCollisionData& c = *solver.host_collision_data;
        for (uint k = 0; k < s.host_count(); ++k) EXPECT_EQ(c.narrow_phase_list_ef[k].scale, 0.0f) << k;
        EXPECT_EQ(solver.host_untangling_data->vert_region_indices_csr.size(), solver.host_mesh_data->num_verts + 1u);
        const std::string text = log.text();
        const std::string warning = "ICM cannot untangle contour 0";
        const std::size_t first = text.find(warning);
        ASSERT_NE(first, std::string::npos) << text;
        EXPECT_EQ(text.find("cannot untangle", first + warning.size()), std::string::npos);
        EXPECT_NE(text.find("PRP (use_untangling_PRP) untangles it", first), std::string::npos);
    }
}

struct RefusalCase {
    const char* name;
    bool prp, icm, gia, gpu;
    const char* message;
    uint batch_size = 32;
};

TEST(IntersectionResolverWired, FramesRefuseAMethodWithoutItsCodeBeforeAnythingChanges) {
    const RefusalCase cases[] = {
        {"PRP with no contour per batch", true, false, false, false,
         "SceneParams.PRP_cpu_contour_batch_size = 0 is out of range: it must be a whole number in [1, 8388608].", 0},
        {"two methods", true, true, false, false,
         "Invalid untangling configuration: multiple methods enabled (PRP=true, ICM=true, GIA=false). Only one "
         "method may be enabled at a time."},
        {"GIA on the device", false, false, true, true,
         "Invalid untangling configuration: use_gpu_untangling is only supported for PRP (ICM=false, GIA=true)."},
    };
    CrossingScene s(false);
    NewtonSolver& solver = *s.f;
    SceneParams& p = *solver.scene_params;
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        p.use_untangling_PRP = c.prp;
        p.use_untangling_ICM = c.icm;
        p.use_untangling_GIA = c.gia;
        p.use_gpu_untangling = c.gpu;
        p.PRP_cpu_contour_batch_size = c.batch_size;
        const uint frame = p.current_frame;
        const std::vector<float3> x = solver.host_sim_data->sa_x_frame;
        const std::vector<float3> v = solver.host_sim_data->sa_v_frame;
        for (const bool gpu : {true, false}) {
            try {
                gpu ? solver.physics_step_GPU() : solver.physics_step_CPU();
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
        EXPECT_EQ(p.current_frame, frame);
        EXPECT_EQ(solver.host_sim_data->sa_x_frame, x);
        EXPECT_EQ(solver.host_sim_data->sa_v_frame, v);
        EXPECT_EQ(p.use_untangling_PRP, c.prp);  // a refused choice is not written
        EXPECT_EQ(p.use_untangling_ICM, c.icm);
        EXPECT_EQ(p.use_untangling_GIA, c.gia);
    }
}

TEST(IntersectionResolverWired, UntanglingWithoutSelfCollisionStepsWithoutThePass) {
    SolverFixture f({cloth_grid(4, 0.1f)});
    SceneParams& p = *f->scene_params;
    p.use_self_collision = false;
    p.use_untangling = true;
    p.print_pcg_info = false;
    f.init();
    const uint frame = p.current_frame;
    EXPECT_NO_THROW(f->physics_step_CPU());
    EXPECT_EQ(p.current_frame, frame + 1);
    EXPECT_FALSE(p.use_untangling_PRP);
}

// The resolver builds the device PRP kernel set at compile, whatever the method, after the
// device mesh tables exist: its normal kernels run on the solver's records and agree with
// the host normals.
TEST(IntersectionResolverWired, CompileBuildsThePrpKernelSetWhateverTheMethod) {
    struct Case {
        const char* name;
        bool untangling, prp, icm, gia;
    };
    for (const Case& c : {Case{"no untangling", false, false, false, false}, Case{"PRP", true, true, false, false},
                          Case{"ICM", true, false, true, false}, Case{"GIA", true, false, false, true}}) {
        SCOPED_TRACE(c.name);
        SolverFixture f(crossing_cloths());
        SceneParams& p = *f->scene_params;
        p.use_untangling = c.untangling;
        p.use_untangling_PRP = c.prp;
        p.use_untangling_ICM = c.icm;
        p.use_untangling_GIA = c.gia;
        f.init();
        const DevicePRPPrecomputeShaders& shaders = f->intersection_resolver->prp_shaders;
        ASSERT_TRUE(shaders.compiled);
        EXPECT_TRUE(shaders.fn_face_normals && shaders.fn_accumulate_normals_a && shaders.fn_accumulate_normals_b);
        EXPECT_TRUE(shaders.fn_clear_uint && shaders.fn_fill_uint && shaders.fn_buffer_util_2 && shaders.fn_buffer_util_3);

        const HostMeshData& mesh = *f->host_mesh_data;
        // Without untangling the solver holds no untangling buffers, nor the nested mesh
        // adjacency lists the host pass reads; the kernels run on buffers sized as untangling
        // would size them, and the host pass on the lists it would build.
        EXPECT_EQ(f->untangling_data->prp_face_normals.valid(), c.untangling);
        EXPECT_EQ(mesh.vert_adj_faces.empty(), !c.untangling);
        if (!c.untangling) {
            init_untangling_buffers(*f->untangling_data, *f->device_ptr, mesh.num_verts, mesh.num_faces,
                                    mesh.num_edges);
            Initializer::build_mesh_adjacency_lists(*f->host_mesh_data);
        }
        HostSimulationData sim;
        sim.sa_x = f.download(f->sim_data->sa_x);
        device_compute_prp_normals(*f->device_ptr, *f->stream_ptr, *f->untangling_data, *f->mesh_data, *f->sim_data,
                                   mesh.num_faces, mesh.num_edges, mesh.num_verts, shaders);
        std::vector<float3> face, edge, vert;
        prp_compute_host_normals(mesh, sim, face, edge, vert);
        const auto expect_equal = [&](const compute::Buffer<float3>& device, const std::vector<float3>& host) {
            std::vector<float3> got = f.download(device);
            got.resize(host.size());
            EXPECT_TRUE(bitwise_equal(got, host));  // one shared formula: the same bits
        };
        expect_equal(f->untangling_data->prp_face_normals, face);
        expect_equal(f->untangling_data->prp_edge_normals, edge);
        expect_equal(f->untangling_data->prp_vert_normals, vert);
    }
}

TEST(IntersectionResolverWired, MethodChoiceAndAvailability) {
    SceneParams p;
    EXPECT_EQ(selected_untangling_method(p), UntanglingMethod::none);
    p.use_untangling_GIA = true;
    EXPECT_EQ(selected_untangling_method(p), UntanglingMethod::GIA);
    p.use_untangling_ICM = true;
    EXPECT_EQ(selected_untangling_method(p), UntanglingMethod::ICM);
    p.use_untangling_PRP = true;
    EXPECT_EQ(selected_untangling_method(p), UntanglingMethod::PRP);
    for (const UntanglingMethod m :
         {UntanglingMethod::none, UntanglingMethod::PRP, UntanglingMethod::ICM, UntanglingMethod::GIA}) {
        EXPECT_TRUE(untangling_method_available(m)) << untangling_method_name(m);
    }
    // Settings without the pass are neither checked nor completed.
    SceneParams q;
    q.use_untangling = false;
    q.use_untangling_PRP = q.use_untangling_ICM = true;
    EXPECT_NO_THROW(require_untangling_method_available(q));
    q.use_untangling = true;
    q.use_self_collision = false;
    EXPECT_NO_THROW(require_untangling_method_available(q));
}

TEST(IntersectionResolverWired, DevicePrpRefusesScenesBeyondItsCoverageTables) {
    EXPECT_TRUE(prp_device_coverage_mask_fits(16'000'000));
    EXPECT_FALSE(prp_device_coverage_mask_fits(17'000'000));
    SceneParams p;
    p.use_untangling = p.use_self_collision = p.use_untangling_PRP = true;
    p.use_gpu_untangling = true;
    EXPECT_NO_THROW(require_untangling_method_available(p, 1'000'000));
    const SceneParams before = p;
    try {
        require_untangling_method_available(p, 17'000'000);
        ADD_FAILURE() << "a scene beyond the device tables was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("PRP on the device cannot run on 17000000 vertices"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(p.use_gpu_untangling, before.use_gpu_untangling);
    EXPECT_EQ(p.use_untangling_PRP, before.use_untangling_PRP);
    // The host pass has no such tables.
    p.use_gpu_untangling = false;
    EXPECT_NO_THROW(require_untangling_method_available(p, 17'000'000));
}

// ---- contour submesh export ----

struct ObjSide {
    std::string header;
    std::vector<float3> vertices;
    std::vector<std::array<uint, 3>> faces;  // file indices, 1-based
};

/// The two side sections of an exported file, after checking its first two lines.
std::vector<ObjSide> read_export(const std::string& path, const std::string& object_line) {
    std::ifstream in(path);
    std::string line;
    EXPECT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "# contour submesh export");
    EXPECT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, object_line);
    std::vector<ObjSide> sides;
    while (std::getline(in, line)) {
        if (line.rfind("# side ", 0) == 0) {
            sides.push_back({line, {}, {}});
        } else if (line.rfind("v ", 0) == 0) {
            std::istringstream s(line.substr(2));
            float3 v(0.0f);
            s >> v.x >> v.y >> v.z;
            sides.back().vertices.push_back(v);
        } else if (line.rfind("f ", 0) == 0) {
            std::istringstream s(line.substr(2));
            std::array<uint, 3> f{};
            s >> f[0] >> f[1] >> f[2];
            sides.back().faces.push_back(f);
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    return sides;
}

/// The expected submesh of one side: the contour's vertices of that side inside `object`,
/// grown `rings` times by the mesh-edge neighbours inside the object (brute force over all
/// edges), and the faces of the object whose three corners are in the set.
std::pair<std::vector<uint>, std::vector<uint>> expected_side(const NewtonSolver& solver, uint side, uint rings) {
    const HostMeshData& mesh = *solver.host_mesh_data;
    const HostCollisionData& c = *solver.host_collision_data;
    const HostUntanglingData& u = *solver.host_untangling_data;
    std::set<uint> verts;
    uint object = 0;
    for (const uint t : u.intersection_contours[0]) {
        const auto v = pair_vertices(c, t);
        if (u.ef_pair_mesh_index[t] == side) {
            verts.insert({v[0], v[1]});
            object = mesh.sa_vert_mesh_index[v[0]];
        } else {
            verts.insert({v[2], v[3], v[4]});
        }
    }
    for (uint r = 0; r < rings; ++r) {
        std::set<uint> grown = verts;
        for (const uint2& e : mesh.sa_edges) {
            if (verts.contains(e.x) && mesh.sa_vert_mesh_index[e.y] == object) grown.insert(e.y);
            if (verts.contains(e.y) && mesh.sa_vert_mesh_index[e.x] == object) grown.insert(e.x);
        }
        verts = grown;
    }
    std::vector<uint> faces;
    for (uint f = mesh.prefix_num_faces[object]; f < mesh.prefix_num_faces[object + 1]; ++f) {
        const uint3& t = mesh.sa_faces[f];
        if (verts.contains(t.x) && verts.contains(t.y) && verts.contains(t.z)) faces.push_back(f);
    }
    return {std::vector<uint>(verts.begin(), verts.end()), faces};
}

TEST(ContourExport, RingZeroAndOneOnTheCrossingGrids) {
    CrossingScene s;
    NewtonSolver& solver = *s.f;
    const ScopedTempDir tmp("qrl_contour_export");
    const std::filesystem::path dir = tmp.path / "rings";
    for (const uint rings : {0u, 1u}) {
        SCOPED_TRACE(rings);
        const std::vector<std::string> written = solver.export_contour_submeshes(dir.string(), 0, rings);
        const std::string path = (dir / ("export_contour_0_ring_" + std::to_string(rings) + ".obj")).string();
        ASSERT_EQ(written, std::vector<std::string>{path});
        const std::vector<ObjSide> sides = read_export(path, "o contour_0_ring_" + std::to_string(rings));
        ASSERT_EQ(sides.size(), 2u);
        uint offset = 0;
        for (uint side = 0; side < 2; ++side) {
            const auto [verts, faces] = expected_side(solver, side, rings);
            const uint object = solver.host_mesh_data->sa_vert_mesh_index[verts[0]];
            EXPECT_EQ(sides[side].header, "# side " + std::to_string(side) + ", mesh " +
                                              std::to_string(solver.query_registration_id_from_sorted_index(object)));
            ASSERT_EQ(sides[side].vertices.size(), verts.size());
            for (std::size_t k = 0; k < verts.size(); ++k) {
                const float3 x = solver.host_sim_data->sa_x_frame[verts[k]];
                EXPECT_NEAR(sides[side].vertices[k].x, x.x, 1e-5f);
                EXPECT_NEAR(sides[side].vertices[k].y, x.y, 1e-5f);
                EXPECT_NEAR(sides[side].vertices[k].z, x.z, 1e-5f);
            }
            ASSERT_EQ(sides[side].faces.size(), faces.size());
            for (std::size_t k = 0; k < faces.size(); ++k) {
                const uint3 t = solver.host_mesh_data->sa_faces[faces[k]];
                const auto file_index = [&](uint v) {
                    return offset + static_cast<uint>(std::lower_bound(verts.begin(), verts.end(), v) - verts.begin()) +
                           1;
                };
                EXPECT_EQ(sides[side].faces[k], (std::array<uint, 3>{file_index(t.x), file_index(t.y), file_index(t.z)}));
            }
            offset += static_cast<uint>(verts.size());
        }
        if (rings == 1) {
            // One ring more: strictly more vertices on both sides than the contour's own.
            for (uint side = 0; side < 2; ++side) {
                EXPECT_GT(sides[side].vertices.size(), expected_side(solver, side, 0).first.size()) << side;
            }
        }
    }
}

TEST(ContourExport, ErrorsInTheirOrder) {
    CrossingScene s(false);
    NewtonSolver& solver = *s.f;
    const ScopedTempDir tmp("qrl_contour_export");
    const std::string dir = tmp.file("errors");
    const auto message = [&](uint contour) {
        try {
            solver.export_contour_submeshes(dir, contour, 1);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message(0), "No intersection contours available. Run collision detection or a simulation step first.");
    solver.detect_intersections();
    ASSERT_EQ(solver.host_untangling_data->intersection_contours.size(), 1u);
    EXPECT_EQ(message(1), "Contour index 1 is out of range [0, 1).");

    HostUntanglingData& u = *solver.host_untangling_data;
    const HostUntanglingData saved = u;
    // Each case breaks one thing of the records; the first failing check speaks.
    struct Case {
        const char* name;
        void (*apply)(HostUntanglingData&, uint first_pair, uint second_pair);
        std::string expected;
    };
    const uint p0 = u.intersection_contours[0][0], p1 = u.intersection_contours[0][1];
    const Case cases[] = {
        {"empty contour", [](HostUntanglingData& r, uint, uint) { r.intersection_contours[0].clear(); },
         "Contour 0 is empty."},
        {"sides not populated", [](HostUntanglingData& r, uint, uint) { r.ef_pair_mesh_index.resize(3); },
         "Contour export requires ef_pair_mesh_index to be populated on host."},
        {"pair out of range", [](HostUntanglingData& r, uint, uint) { r.intersection_contours[0].push_back(100000u); },
         "Contour 0 references invalid pair index 100000."},
        {"side out of range", [](HostUntanglingData& r, uint a, uint) { r.ef_pair_mesh_index[a] = 2; },
         "Contour 0 pair " + std::to_string(p0) + " has invalid side index 2."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.apply(u, p0, p1);
        EXPECT_EQ(message(0), c.expected);
        u = saved;
    }

    // Two pairs whose edges lie on the floor: on different sides, the second pair's edge
    // claims the side the first one's face gave to the wall; a second pair whose face lies on
    // the floor too claims the wall's side for the floor.
    HostCollisionData& col = *solver.host_collision_data;
    const HostMeshData& mesh = *solver.host_mesh_data;
    std::vector<uint> contour = u.intersection_contours[0];
    std::stable_partition(contour.begin(), contour.end(),
                          [&](uint t) { return mesh.sa_vert_mesh_index[pair_vertices(col, t)[0]] == 0u; });
    const uint a = contour[0], b = contour[1];
    ASSERT_EQ(mesh.sa_vert_mesh_index[pair_vertices(col, a)[0]], 0u);
    ASSERT_EQ(mesh.sa_vert_mesh_index[pair_vertices(col, b)[0]], 0u);
    u.intersection_contours[0] = {a, b};
    u.ef_pair_mesh_index[a] = 0;
    u.ef_pair_mesh_index[b] = 1;
    EXPECT_EQ(message(0), "Contour 0 mixes multiple edge objects on side 1: 1 vs 0.");
    u.ef_pair_mesh_index[b] = 0;
    const CollisionPair::EfPair kept = col.narrow_phase_list_ef[b];
    for (int k = 2; k < 5; ++k) col.narrow_phase_list_ef[b].indices[k] = k;  // floor vertices
    EXPECT_EQ(message(0), "Contour 0 mixes multiple face objects on side 1: 1 vs 0.");
    col.narrow_phase_list_ef[b] = kept;
    u = saved;

    // A directory that cannot be made: the file cannot be opened, and nothing is written.
    const std::filesystem::path blocker = tmp.write("blocker", "x");
    const std::string bad_dir = (blocker / "sub").string();
    try {
        solver.export_contour_submeshes(bad_dir, 0, 0);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to open file: " + bad_dir + "/export_contour_0_ring_0.obj");
    }
}

TEST(ContourExport, EmptyDirectoryWritesIntoTheCurrentOne) {
    CrossingScene s;
    const std::filesystem::path previous = std::filesystem::current_path();
    const ScopedTempDir tmp("qrl_contour_export");
    const std::filesystem::path& dir = tmp.path;
    std::filesystem::current_path(dir);
    const std::vector<std::string> written = s.f->export_contour_submeshes("", 0, 2);
    std::filesystem::current_path(previous);
    EXPECT_EQ(written, std::vector<std::string>{"./export_contour_0_ring_2.obj"});
    EXPECT_TRUE(std::filesystem::exists(dir / "export_contour_0_ring_2.obj"));
}

}  // namespace
}  // namespace qrl::test
