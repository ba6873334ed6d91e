// The device PRP pass against the host PRP pass on the solver's own records: after the
// untangling detection of a tangled scene, both drivers run on copies of the same
// preprocessed pairs (the device one with the solver's trees and kernel set) and must select
// the same direction for every contour, with the same scores to the bit, and build the same
// response pairs to the bit (the device gathers hits in no fixed order, but both passes score
// and keep them in one order). Scenes: more contours than one device chunk holds, crossing
// sheets, a cloth through a rigid (solid) box, a strip through two opposite walls of that box
// (two contours that tie), and a fan of triangles folded through its own shared vertex, where
// a candidate direction of a contour reaches hits of which none is attached to the contour's
// boundary; three of them again with direction optimisation. And a consistent_solve run of
// three crossing sheets with direction optimisation, which must not change when the pass
// moves to the device.

#include "Solver/CollisionDetector/Resolver/intersection_resolver.h"
#include "Solver/CollisionDetector/PrpDevice/prp_device_driver.h"
#include "Solver/CollisionDetector/PrpHost/prp_host_driver.h"
#include "Solver/CollisionDetector/PrpCore/prp_profiler.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "solver_fixture.h"
#include "support/bitwise_equal.h"
#include "support/intersection_fixtures.h"
#include "support/sanitized_build.h"
#include "support/log_capture.h"
#include "support/scoped_scene_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qrl::test {
namespace {

/// A 21 x 21 grid (spacing 0.05, y = 0) pierced by a 6 x 6 array of small vertical walls,
/// each of 3 x 3 vertices (spacing 0.037) reaching from y = -0.05 to y = 0.024: one contour
/// per wall, 36 in all. The offsets keep every wall vertex and crossing off the grid's lines.
std::vector<WorldData> grid_with_many_walls() {
    std::vector<WorldData> objects = {cloth_grid(21, 0.05f, "floor")};
    for (uint i = 0; i < 6; ++i) {
        for (uint j = 0; j < 6; ++j) {
            const float x0 = 0.0817f + 0.14f * static_cast<float>(i);
            const float z0 = 0.1133f + 0.14f * static_cast<float>(j);
            objects.push_back(vertical_grid(3, 3, 0.037f, x0, -0.05f, z0, "wall" + std::to_string(6 * i + j)));
        }
    }
    return objects;
}

/// The cloth through the rigid box, moved off the box's centre lines: one contour, whose
/// area has no equal to tie with.
std::vector<WorldData> cloth_through_box_off_centre() {
    std::vector<WorldData> objects = cloth_through_box(12);
    for (auto& x : objects[0].mesh.positions) {
        x[0] += 0.0371f;
        x[2] += 0.0213f;
    }
    return objects;
}

/// A 13 x 7 strip (spacing 0.125, y = 0.1, x in [-0.75, 0.75], z in [-0.375, 0.375], all
/// exact and mirror-symmetric in x) through the rigid unit box: it enters and leaves through
/// the walls x = -0.5 and x = 0.5, one contour on each, mirror images of each other.
std::vector<WorldData> strip_through_box() {
    constexpr uint nx = 13, nz = 7;
    Positions p;
    Triangles t;
    for (uint i = 0; i < nz; ++i) {
        for (uint j = 0; j < nx; ++j) p.push_back({-0.75f + 0.125f * j, 0.1f, -0.375f + 0.125f * i});
    }
    for (uint i = 0; i + 1 < nz; ++i) {
        for (uint j = 0; j + 1 < nx; ++j) {
            const uint a = i * nx + j, b = a + 1, c = a + nx, d = c + 1;
            t.push_back({a, c, b});
            t.push_back({b, c, d});
        }
    }
    return {make_object("strip", p, t), rigid_cube("box")};
}

struct PassCase {
    const char* name;
    std::function<std::vector<WorldData>()> objects;
    uint min_contours;
    /// The scene holds an evaluated (contour, direction) task whose rays hit, but whose hit
    /// clusters all miss the contour boundary, so the selection keeps none of its hits.
    bool has_unattached_task = false;
    /// PRP_direction_optimization_iterations: the optimiser steps from the kept hits of each
    /// contour's best direction, so it reads their order as well as their scores.
    uint optimization_iterations = 0;
};

const PassCase pass_cases[] = {
    {"more_contours_than_a_chunk", grid_with_many_walls, 33},
    {"crossing_sheets", [] { return crossing_unit_sheets(12); }, 1},
    {"cloth_through_rigid_box_off_centre", cloth_through_box_off_centre, 1},
    // The centred cloth: its diagonals pass exactly through two vertical edges of the box,
    // and the crossings there, each reported on one face, close the curve into one contour.
    {"cloth_through_rigid_box", [] { return cloth_through_box(12); }, 1},
    {"fan_through_shared_vertex", [] { return std::vector<WorldData>{bowtie(true)}; }, 2, true},
    {"crossing_sheets_direction_optimisation", [] { return crossing_unit_sheets(12); }, 1, false, 3},
    {"three_sheets_direction_optimisation", [] { return crossing_three_sheets(10); }, 3, false, 3},
    {"more_contours_than_a_chunk_direction_optimisation", grid_with_many_walls, 33, false, 3},
    // Two mirror-image contours between the strip and the box whose penetration areas tie
    // exactly on the host, so the suppression keeps the smaller id. The device pass must
    // score each contour's kept hits in a fixed order to break the tie the same way: in the
    // order the compaction left them, one contour's sum lands a few ulps above the other's
    // in some runs and the other contour is suppressed.
    {"strip_through_rigid_box", strip_through_box, 2},
};

/// The evaluated (contour, direction) tasks of the last pass with raw hits but no kept hit,
/// as "c<contour>.combo<direction>", from the per-direction statistics of the debug record.
std::vector<std::string> unattached_tasks(const SceneParams& p, uint contours) {
    const auto& stats = p.prp_debug_info.uint_stats;
    const auto get = [&](const std::string& key) {
        const auto it = stats.find(key);
        return it == stats.end() ? 0u : it->second;
    };
    std::vector<std::string> tasks;
    for (uint c = 0; c < contours; ++c) {
        const std::string contour = "prp.c" + std::to_string(c) + ".";
        for (uint j = 0; j < get(contour + "combo_count"); ++j) {
            const std::string task = "c" + std::to_string(c) + ".combo" + std::to_string(j);
            const std::string eval = "prp." + task + ".eval.";
            if (get(eval + "present") != 0 && get(eval + "unculled_hit_count") != 0 && get(eval + "hit_count") == 0) {
                tasks.push_back(task);
            }
        }
    }
    return tasks;
}

/// The scopes of the last pass's profile report, leaving out the evaluation of candidate
/// directions, whose stages differ between the passes: "evaluate_batched_contours_of_single_combo"
/// and "init_shared_adjacency_buckets" on the host, "evaluate_current_runtime_directions" on the
/// device, with everything below them.
std::set<std::string> pass_stage_scopes() {
    std::set<std::string> paths;
    const nlohmann::ordered_json report = prp_profile_report();
    for (const auto& e : report["entries"]) {
        const std::string path = e["path"].get<std::string>();
        bool evaluation = false;
        for (const char* scope : {"/evaluate_batched_contours_of_single_combo", "/init_shared_adjacency_buckets",
                                  "/evaluate_current_runtime_directions"}) {
            evaluation = evaluation || path.find(scope) != std::string::npos;
        }
        if (!evaluation) paths.insert(path);
    }
    return paths;
}

/// One pass's outcome: per contour its selected combo, the float statistics of its selected
/// result ("prp.c<i>.eval." keys but the evaluation time), the response pairs and the
/// report's stage scopes.
struct PassResult {
    std::vector<uint> best_combo;
    std::map<std::string, float> eval_floats;
    std::vector<CollisionPair::CollisionPairTemplate> pairs;
    std::vector<uint4> indices;
    std::vector<std::vector<uint>> contours;
    std::vector<std::string> unattached;
    std::set<std::string> scopes;
};

PassResult outcome(const SceneParams& p, const HostUntanglingData& u) {
    PassResult r;
    r.contours = u.intersection_contours;
    for (uint c = 0; c < u.intersection_contours.size(); ++c) {
        const auto it = p.prp_debug_info.uint_stats.find("prp.c" + std::to_string(c) + ".eval.best_combo");
        r.best_combo.push_back(it == p.prp_debug_info.uint_stats.end() ? absent_index : it->second);
    }
    for (const auto& [key, value] : p.prp_debug_info.float_stats) {
        if (key.rfind("prp.c", 0) == 0 && key.find(".eval.") != std::string::npos &&
            key.find("raycast_ms") == std::string::npos) {
            r.eval_floats[key] = value;
        }
    }
    r.pairs = u.target_point_template_pairs;
    r.indices = u.target_point_template_pairs_indices;
    r.unattached = unattached_tasks(p, static_cast<uint>(u.intersection_contours.size()));
    r.scopes = pass_stage_scopes();
    return r;
}

/// Weightless objects without a floor, self-collision and untangling with PRP, quiet logs.
void untangle_with_prp(SceneParams& p) {
    p.gravity = float3(0.0f);
    p.use_floor = false;
    p.use_self_collision = true;
    p.use_untangling = true;
    p.use_untangling_PRP = true;
    p.print_pcg_info = false;
    p.print_collision_info = false;
}

/// A tangled scene after the untangling detection and the host pass's outcome on it; device()
/// runs the device pass, within the solver's device limits, on a copy of the same pairs.
struct PassScene {
    SolverFixture f;
    HostCollisionData collision_before;
    HostUntanglingData untangling_before;
    PassResult host;

    explicit PassScene(const PassCase& pc) : f(pc.objects()) {
        SceneParams& p = *f->scene_params;
        untangle_with_prp(p);
        p.prp_debug = true;
        p.PRP_direction_optimization_iterations = pc.optimization_iterations;
        f.init();
        f->detect_intersections();
        EXPECT_GE(f->host_untangling_data->intersection_contours.size(), pc.min_contours);
        NewtonSolver& s = *f;
        collision_before = *s.host_collision_data;
        untangling_before = *s.host_untangling_data;
        host_resolve_intersections_PRP(*s.device_ptr, *s.stream_ptr, s.collision_data, s.host_collision_data,
                                       s.host_untangling_data, s.host_mesh_data, s.host_sim_data);
        host = outcome(p, *s.host_untangling_data);
    }

    PassResult device() {
        NewtonSolver& s = *f;
        *s.host_collision_data = collision_before;
        *s.host_untangling_data = untangling_before;
        SceneParams& p = *s.scene_params;
        p.prp_debug_info = SceneParams::PRPDebugInfo{};  // no statistic of the host pass reaches the device outcome
        device_resolve_intersections_PRP(*s.device_ptr, *s.stream_ptr, s.collision_data, s.host_collision_data,
                                         s.untangling_data, s.host_untangling_data, s.mesh_data, s.host_mesh_data,
                                         s.sim_data, s.host_sim_data, s.lbvh_data_face, s.lbvh_data_edge,
                                         s.intersection_resolver->prp_shaders,
                                         s.intersection_resolver->prp_device_state);
        return outcome(p, *s.host_untangling_data);
    }
};

void expect_same_outcome(const PassResult& device, const PassResult& host, const PassCase& pc) {
    EXPECT_EQ(device.contours, host.contours);
    // Both reports list the pass's stages under the same scopes, from "total" down.
    EXPECT_TRUE(host.scopes.contains("total/find_contours_hits_batched/batched_direction_standard"));
    EXPECT_EQ(device.scopes, host.scopes);
    EXPECT_EQ(device.best_combo, host.best_combo);
    if (pc.has_unattached_task) {
        EXPECT_FALSE(host.unattached.empty());
    }
    EXPECT_EQ(device.unattached, host.unattached);
    ASSERT_FALSE(host.eval_floats.empty());
    EXPECT_EQ(device.eval_floats, host.eval_floats);
    // Both passes keep and score each direction's hits in one order, so the response pairs
    // agree to the bit, in the same order.
    ASSERT_FALSE(host.pairs.empty());
    ASSERT_EQ(device.pairs.size(), host.pairs.size());
    EXPECT_EQ(device.indices, host.indices);
    for (std::size_t i = 0; i < host.pairs.size(); ++i) {
        EXPECT_EQ(std::memcmp(&device.pairs[i], &host.pairs[i], sizeof(host.pairs[i])), 0) << "pair " << i;
    }
}

TEST(PrpDevicePass, SelectsTheHostPassDirectionsAndResponses) {
    for (const PassCase& pc : pass_cases) {
        SCOPED_TRACE(pc.name);
        PassScene scene(pc);
        expect_same_outcome(scene.device(), scene.host, pc);
    }
}

/// The number of times text occurs in log.
std::size_t occurrences(const std::string& log, const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// Every limit of the device evaluation forced small in turn: the chunks that meet it are
// evaluated on the host, so the pass gives the host pass's directions and response pairs to
// the bit, and the solver warns once, naming the limit; a second pass meets it again without a
// second warning.
TEST(PrpDevicePass, AChunkBeyondALimitOfTheDeviceIsEvaluatedOnTheHost) {
    struct LimitCase {
        const char* name;
        PrpDeviceLimits limits;
        const char* named;  // how the warning names the limit
    };
    const LimitCase cases[] = {
        {"raw hit capacity", {.start_capacity = 1, .max_task_raw_hits = 2}, "raw hit capacity of a task (2 hits)"},
        {"traversal stack", {.traversal_stack_depth = 1}, "ray traversal stack (1 entries)"},
        {"traversal node budget", {.traversal_node_budget = 1}, "ray traversal node budget (1 nodes)"},
        {"union-find rounds", {.union_find_rounds = 1}, "union-find round budget (1 rounds)"},
        {"keyed-CSR probes", {.keyed_csr_probes = 1}, "keyed-CSR probe cap (1 probes)"},
        {"keyed-CSR key space", {.keyed_csr_key_space = 1}, "keyed-CSR key space (1 keys)"},
        {"coverage rows", {.coverage_rows = 1}, "coverage rows of a chunk (1 rows)"},
    };
    // Two chunks; one chunk with direction optimisation.
    const std::vector<PassCase> scenes = kSanitized ? std::vector<PassCase>{pass_cases[0]}
                                                    : std::vector<PassCase>{pass_cases[0], pass_cases[5]};
    for (const PassCase& pc : scenes) {
        SCOPED_TRACE(pc.name);
        PassScene scene(pc);
        for (const LimitCase& c : cases) {
            SCOPED_TRACE(c.name);
            scene.f->intersection_resolver->prp_device_state = PrpDevicePassState{c.limits};
            qrl_test::LogCapture log;
            expect_same_outcome(scene.device(), scene.host, pc);
            const std::string warning = std::string("met the ") + c.named + " of the device evaluation";
            EXPECT_EQ(occurrences(log.text(), warning), 1u) << log.text().substr(0, 2000);
            EXPECT_EQ(occurrences(log.text(), "Device PRP: a chunk of"), 1u);
            log.clear();
            expect_same_outcome(scene.device(), scene.host, pc);
            EXPECT_FALSE(log.contains("Device PRP: a chunk of")) << "reported once per solver";
        }
    }
}

/// The positions after each of `frames` frames of three crossing sheets under consistent_solve
/// with direction optimisation, PRP's pass on the device or on the host.
std::vector<std::vector<float3>> three_sheet_frames(bool gpu_untangling, uint frames) {
    SolverFixture f(crossing_three_sheets(kSanitized ? 6 : 10));
    SceneParams& p = *f->scene_params;
    untangle_with_prp(p);
    p.use_gpu_untangling = gpu_untangling;
    p.consistent_solve = true;
    p.PRP_direction_optimization_iterations = 3;
    p.nonlinear_iter_count = 3;
    f.init();
    std::vector<std::vector<float3>> x;
    for (uint frame = 0; frame < frames; ++frame) {
        f->physics_step_GPU();
        x.push_back(f->host_sim_data->sa_x_frame);
    }
    return x;
}

// Switching use_gpu_untangling must not change a consistent_solve run: both passes score a
// direction's kept hits in one order, so the optimiser, which amplifies the last bits of the
// scores, steps the same way on both.
TEST(PrpDevicePass, ConsistentSolveRunIsTheSameWithEitherPass) {
    constexpr uint frames = 40;
    const auto host = three_sheet_frames(false, frames);
    const auto device = three_sheet_frames(true, frames);
    ASSERT_EQ(host.size(), frames);
    ASSERT_EQ(device.size(), frames);
    for (uint frame = 0; frame < frames; ++frame) {
        ASSERT_TRUE(bitwise_equal(device[frame], host[frame])) << "frame " << frame;
    }
}

}  // namespace
}  // namespace qrl::test

