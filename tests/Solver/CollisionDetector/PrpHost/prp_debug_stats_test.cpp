/*
 * Checks how PRP debug statistics are written into the scene's debug maps under keys of the form
 * "prp.c<contour>.". runtime() builds one contour with three combos in different states.
 * export_runtime_combo_debug is run on it first with prp_debug off, which must leave every map
 * empty, and then with it on, after which per-contour, per-side and per-combo keys are read back.
 * A second test calls prp_write_contour_eval_debug four times on one contour, checks the
 * self-intersection flag after each call, and then checks the exact sizes of the uint and float
 * maps.
 */
#include "Solver/CollisionDetector/PrpHost/prp_debug_stats.h"

#include "Solver/SimulationCore/scene_params.h"

#include "support/scoped_scene_params.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace qrl;
using test::ScopedSceneParams;

/// Contour 4 with three combos: 0 evaluated and selectable, 1 never evaluated, 2 evaluated,
/// optimised and pruned.
PrpStandardContourRuntime runtime() {
    // Combo 0 gets a full set of evaluation fields, while combo 2 gets only optimiser counts and
    // the self-collision flip, so its hits and anchor counts keep their defaults.
    PrpStandardContourRuntime r;
    r.contour_idx = 4;
    r.combo_dirs = {float3(1, 0, 0), float3(0, 1, 0), float3(0, 0, 1)};
    r.combo_results.resize(3);
    PRPMinContourHitInfo& a = r.combo_results[0];
    a.eligible = true;
    a.hits.resize(2);
    a.hit_count = 2;
    a.unculled = 5;
    a.covered_anchor_count = 3;
    a.anchor_count = 3;
    a.coverage = 1.0f;
    a.objective = 0.5f;
    a.response_objective = 0.125f;
    a.depth = 0.25f;
    a.volume = 0.75f;
    a.cost = 2.0f;
    a.kring_src = 3;
    a.kring_dst = 4;
    a.max_frontier_hop_src = 2;
    a.max_frontier_hop_dst = 1;
    a.expansion_level_count = 2;
    a.sep_dir = float3(0.5f, -0.25f, 1.0f);
    r.combo_results[2].opt_iter_count = 3;
    r.combo_results[2].opt_accepted_count = 1;
    r.combo_results[2].self_collision_flipped = true;
    // combo_evaluated and combo_pruned are indexed by combo; combo 1 is set in neither, which
    // makes it the never-evaluated case.
    r.combo_evaluated = {1, 0, 1};
    r.combo_pruned = {0, 0, 1};
    r.intrinsic_candidates_active = true;
    // Read back as role0/role1 pairs for vertices, edges and faces in that order: 10 and 11, 20
    // and 21, 30 and 31.
    r.candidate_counts_before_intrinsic = {10, 11, 20, 21, 30, 31};
    // level_candidates is indexed by family offset plus role, so role 1 of vertices gets two
    // candidates and role 0 of faces gets one; the test expects these back as vertex_count_after 2
    // and face_count_after 1.
    r.level_candidates[prp_family_verts + 1] = {1, 2};
    r.level_candidates[prp_family_faces + 0] = {7};
    // Per-role separations; the test expects the smaller minimum (0.25) and the larger maximum
    // (2.0) across both roles.
    r.min_boundary_separation = {0.5f, 0.25f};
    r.max_boundary_separation = {1.0f, 2.0f};
    // Role 1 has four cached distances and one shortened entry, so its shortened ratio is 1 / 4 =
    // 0.25; role 0 has no cached distances at all.
    r.deformed_dist_cache[1] = {{1, 0.5f}, {2, 0.75f}, {3, 1.0f}, {4, 1.0f}};
    r.deformed_dist_shortened[1] = {2};
    // Role 0 keeps the unreached sentinel as its running minimum, and because it has no queries
    // the export must report 0 rather than that sentinel.
    r.deformed_dist_min = {prp_unreached_distance, 0.5f};
    r.deformed_dist_max = {0.0f, 1.0f};
    return r;
}

TEST(PrpDebugStats, RuntimeComboExport) {
    ScopedSceneParams scope;
    SceneParams::PRPDebugInfo info;
    // prp_debug has not been set yet, so this call is expected to write no statistics.
    export_runtime_combo_debug(runtime(), info);
    EXPECT_TRUE(info.uint_stats.empty() && info.bool_stats.empty() && info.float_stats.empty());

    // The intrinsic blend settings are expected under the contour's intrinsic group as
    // use_blended_coordinates and blend_weight.
    scope.params->prp_debug = true;
    scope.params->PRP_use_blended_intrinsic_coordinates = true;
    scope.params->PRP_intrinsic_blend_weight = 0.75f;
    // The same info object is reused, but because the first call left it empty, every key read
    // below comes from this call.
    export_runtime_combo_debug(runtime(), info);
    const auto& u = info.uint_stats;
    const auto& b = info.bool_stats;
    const auto& f = info.float_stats;
    const std::string in = "prp.c4.intrinsic_contour_side_candidates.";
    EXPECT_EQ(u.at("prp.c4.combo_count"), 3u);
    EXPECT_TRUE(b.at(in + "use_rest_geodesic_distance"));
    EXPECT_TRUE(b.at(in + "use_blended_coordinates"));
    EXPECT_EQ(f.at(in + "blend_weight"), 0.75f);
    EXPECT_TRUE(b.at(in + "enabled"));
    // enabled and applied are each written twice under the same name, once as a bool and once as a
    // uint.
    EXPECT_EQ(u.at(in + "enabled"), 1u);
    EXPECT_TRUE(b.at(in + "applied"));
    EXPECT_EQ(u.at(in + "applied"), 1u);
    EXPECT_EQ(u.at(in + "use_deformed_boundary_distance"), 1u);
    EXPECT_EQ(f.at(in + "min_boundary_separation"), 0.25f);
    EXPECT_EQ(f.at(in + "max_boundary_separation"), 2.0f);
    const struct {
        const char* key;
        uint value;
    } per_side[] = {
        {"role0.vertex_count_before", 10}, {"role1.vertex_count_before", 11}, {"role0.edge_count_before", 20},
        {"role1.edge_count_before", 21},   {"role0.face_count_before", 30},   {"role1.face_count_before", 31},
        {"role0.vertex_count_after", 0},   {"role1.vertex_count_after", 2},   {"role0.face_count_after", 1},
        {"role1.face_count_after", 0},     {"role0.deformed_distance_query_count", 0},
        {"role1.deformed_distance_query_count", 4}, {"role1.deformed_distance_shortened_count", 1},
    };
    // The key is streamed on failure so that a mismatch names the side and the count.
    for (const auto& c : per_side) EXPECT_EQ(u.at(in + c.key), c.value) << c.key;
    // A side without queries reports zeros, not its running extremes.
    EXPECT_EQ(f.at(in + "role0.deformed_distance_shortened_ratio"), 0.0f);
    EXPECT_EQ(f.at(in + "role0.deformed_distance_min"), 0.0f);
    EXPECT_EQ(f.at(in + "role0.deformed_distance_max"), 0.0f);
    EXPECT_EQ(f.at(in + "role1.deformed_distance_shortened_ratio"), 0.25f);
    EXPECT_EQ(f.at(in + "role1.deformed_distance_min"), 0.5f);
    EXPECT_EQ(f.at(in + "role1.deformed_distance_max"), 1.0f);

    // Combo 0: evaluated, selectable, not optimised.
    const std::string c0 = "prp.c4.combo0.";
    EXPECT_FALSE(b.at(c0 + "opt_selected"));
    EXPECT_EQ(u.at(c0 + "objective_pruned"), 0u);
    EXPECT_TRUE(b.at(c0 + "eval.present"));
    EXPECT_TRUE(b.at(c0 + "eval.has_valid_hits"));
    EXPECT_EQ(u.at(c0 + "eval.has_valid_hits"), 1u);
    EXPECT_EQ(u.at(c0 + "eval.hit_count"), 2u);
    EXPECT_EQ(u.at(c0 + "eval.unculled_hit_count"), 5u);
    EXPECT_EQ(f.at(c0 + "eval.penetration_depth"), 0.25f);
    EXPECT_EQ(f.at(c0 + "eval.penetration_volume"), 0.75f);
    EXPECT_EQ(f.at(c0 + "eval.penetration_objective"), 0.5f);
    EXPECT_EQ(f.at(c0 + "eval.response_objective"), 0.5f);  // the objective, not the response key
    EXPECT_EQ(f.at(c0 + "eval.displacement_cost"), 2.0f);
    EXPECT_EQ(u.at(c0 + "eval.covered_anchor_count"), 3u);
    // anchor_count is exported under the name boundary_anchor_count.
    EXPECT_EQ(u.at(c0 + "eval.boundary_anchor_count"), 3u);
    EXPECT_TRUE(b.at(c0 + "eval.response_eligible"));
    // Full coverage agrees with 3 of 3 anchors covered and coverage 1.0.
    EXPECT_TRUE(b.at(c0 + "eval.full_contour_coverage"));
    EXPECT_EQ(u.at(c0 + "eval.evaluated_kring_src"), 3u);
    EXPECT_EQ(u.at(c0 + "eval.evaluated_kring_dst"), 4u);
    EXPECT_EQ(u.at(c0 + "eval.max_frontier_hop_src"), 2u);
    EXPECT_EQ(u.at(c0 + "eval.expansion_level_count"), 2u);
    // sep_dir is exported as best_direction, so its y component is -0.25.
    EXPECT_EQ(f.at(c0 + "eval.best_direction.y"), -0.25f);
    // An unoptimised combo gets opt_eval.present set to false and no opt_eval value keys.
    EXPECT_FALSE(b.at(c0 + "opt_eval.present"));
    EXPECT_EQ(u.count(c0 + "opt_eval.hit_count"), 0u);

    // Combo 1: never evaluated: only the two group flags.
    const std::string c1 = "prp.c4.combo1.";
    EXPECT_FALSE(b.at(c1 + "eval.present"));
    EXPECT_FALSE(b.at(c1 + "eval.has_valid_hits"));
    // count is used rather than at so that a missing key fails the check instead of throwing.
    EXPECT_EQ(u.count(c1 + "eval.hit_count"), 0u);
    EXPECT_EQ(b.count(c1 + "eval.full_contour_coverage"), 0u);

    // Combo 2: evaluated and optimised, not selectable, pruned.
    const std::string c2 = "prp.c4.combo2.";
    EXPECT_TRUE(b.at(c2 + "opt_selected"));
    EXPECT_EQ(u.at(c2 + "opt_iter_count"), 3u);
    EXPECT_EQ(u.at(c2 + "opt_accepted_count"), 1u);
    EXPECT_TRUE(b.at(c2 + "objective_pruned"));
    EXPECT_TRUE(b.at(c2 + "eval.present"));
    // Combo 2 was evaluated but holds no hits, and its has_valid_hits is expected to be false.
    EXPECT_FALSE(b.at(c2 + "eval.has_valid_hits"));
    EXPECT_TRUE(b.at(c2 + "opt_eval.present"));
    EXPECT_EQ(u.at(c2 + "opt_eval.opt_iter_count"), 3u);
    EXPECT_EQ(u.at(c2 + "opt_eval.self_collision_flipped"), 1u);
    EXPECT_FALSE(b.at(c2 + "opt_eval.full_contour_coverage"));  // no anchors
    // No key exists for a combo index past the three in the runtime.
    EXPECT_EQ(u.count("prp.c4.combo3.opt_iter_count"), 0u);
}

TEST(PrpDebugStats, ContourEvalExport) {
    ScopedSceneParams scope;
    // One result is reused for every call; only the meta keys depend on the per-call object and
    // topology pairs.
    PRPMinContourHitInfo r;
    r.combo_idx = 2;
    r.hit_count = 6;
    r.unculled = 9;
    r.depth = 0.125f;
    r.volume = 0.5f;
    r.objective = 0.25f;
    r.coverage = 0.75f;
    r.covered_anchor_count = 3;
    r.anchor_count = 4;
    r.cost = 8.0f;
    r.sep_dir = float3(1, 2, 3);
    // Only equal objects together with an equal, non-absent topology pair count as
    // self-intersection; an absent topology, a differing topology or differing objects each give
    // false.
    const struct {
        std::array<uint, 2> objects, topology;
        bool self;
    } cases[] = {
        {{4, 4}, {absent_index, absent_index}, false},
        {{4, 4}, {1, 1}, true},
        {{4, 4}, {1, 2}, false},
        {{4, 5}, {1, 1}, false},
    };
    for (const auto& c : cases) {
        // Contour 7, a raycast time of 1.5 ms and 11 EF pairs stay fixed, so repeated calls
        // overwrite the same keys.
        prp_write_contour_eval_debug(7, r, 1.5f, 11, c.objects, c.topology, ContourType::BIBI);
        EXPECT_EQ(scope.params->prp_debug_info.bool_stats.at("prp.c7.meta.is_self_intersection"), c.self);
    }
    const auto& u = scope.params->prp_debug_info.uint_stats;
    const auto& f = scope.params->prp_debug_info.float_stats;
    EXPECT_EQ(u.at("prp.c7.eval.best_combo"), 2u);
    EXPECT_EQ(u.at("prp.c7.eval.hit_count"), 6u);
    EXPECT_EQ(u.at("prp.c7.eval.unculled_hit_count"), 9u);
    EXPECT_EQ(f.at("prp.c7.eval.penetration_depth"), 0.125f);
    EXPECT_EQ(f.at("prp.c7.eval.penetration_volume"), 0.5f);
    EXPECT_EQ(f.at("prp.c7.eval.penetration_objective"), 0.25f);
    // The response objective is expected to equal the penetration objective, 0.25.
    EXPECT_EQ(f.at("prp.c7.eval.response_objective"), 0.25f);
    EXPECT_EQ(f.at("prp.c7.eval.coverage"), 0.75f);
    EXPECT_EQ(u.at("prp.c7.eval.covered_anchor_count"), 3u);
    EXPECT_EQ(u.at("prp.c7.eval.boundary_anchor_count"), 4u);
    EXPECT_EQ(f.at("prp.c7.eval.raycast_ms"), 1.5f);
    EXPECT_EQ(f.at("prp.c7.eval.displacement_cost"), 8.0f);
    EXPECT_EQ(u.at("prp.c7.meta.contour_ef_pair_count"), 11u);
    // The object ids come from the last case, objects 4 and 5.
    EXPECT_EQ(u.at("prp.c7.meta.object_id0"), 4u);
    EXPECT_EQ(u.at("prp.c7.meta.object_id1"), 5u);
    EXPECT_EQ(u.at("prp.c7.contour_type"), 6u);
    EXPECT_EQ(f.at("prp.c7.opt.best_direction.x"), 1.0f);
    EXPECT_EQ(f.at("prp.c7.opt.best_direction.z"), 3.0f);
    // Exact sizes show that nothing beyond the keys read is written: nine uint keys, and ten float
    // keys made of seven eval values plus the x, y and z of best_direction.
    EXPECT_EQ(u.size(), 9u);
    EXPECT_EQ(f.size(), 10u);
}

}  // namespace
