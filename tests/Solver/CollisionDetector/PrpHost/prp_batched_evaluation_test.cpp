#include "Solver/CollisionDetector/PrpHost/prp_batched_evaluation.h"

#include "Compute/scheduler.h"
#include "Solver/CollisionDetector/PrpCore/prp_candidate_primitives.h"
#include "support/prp_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

using namespace qrl;
using RayCasting::HitInfo;
using test::PrpPass;
using test::TangledScene;

/// Compares two hits member by member (the record has padding).
void expect_same_hit(const HitInfo& a, const HitInfo& b) {
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.group, b.group);
    EXPECT_EQ(a.flag, b.flag);
    EXPECT_EQ(a.src_prim, b.src_prim);
    EXPECT_EQ(a.dst_prim, b.dst_prim);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(a.src_verts[k], b.src_verts[k]);
        EXPECT_EQ(a.dst_verts[k], b.dst_verts[k]);
    }
    EXPECT_EQ(a.bary.x, b.bary.x);
    EXPECT_EQ(a.bary.y, b.bary.y);
    EXPECT_EQ(a.dir.x, b.dir.x);
    EXPECT_EQ(a.dir.y, b.dir.y);
    EXPECT_EQ(a.dir.z, b.dir.z);
    EXPECT_EQ(a.dist, b.dist);
}

/// Compares two results field by field, hits included; the group of a hit is its slot, so
/// it is compared only when the slots agree.
void expect_same_result(const PRPMinContourHitInfo& a, const PRPMinContourHitInfo& b, bool same_slots) {
    EXPECT_EQ(a.contour_idx, b.contour_idx);
    EXPECT_EQ(a.combo_idx, b.combo_idx);
    EXPECT_EQ(0, std::memcmp(&a.sep_dir, &b.sep_dir, 12));
    EXPECT_EQ(a.depth, b.depth);
    EXPECT_EQ(a.volume, b.volume);
    EXPECT_EQ(a.objective, b.objective);
    EXPECT_EQ(a.area, b.area);
    EXPECT_EQ(a.cost, b.cost);
    EXPECT_EQ(a.hit_count, b.hit_count);
    EXPECT_EQ(a.unculled, b.unculled);
    EXPECT_EQ(a.max_frontier_hop_src, b.max_frontier_hop_src);
    EXPECT_EQ(a.max_frontier_hop_dst, b.max_frontier_hop_dst);
    EXPECT_EQ(a.kring_src, b.kring_src);
    EXPECT_EQ(a.kring_dst, b.kring_dst);
    EXPECT_EQ(a.frontier_converged, b.frontier_converged);
    EXPECT_EQ(a.full_mesh_evaluated, b.full_mesh_evaluated);
    EXPECT_EQ(a.coverage, b.coverage);
    EXPECT_EQ(a.covered_anchor_count, b.covered_anchor_count);
    EXPECT_EQ(a.anchor_count, b.anchor_count);
    EXPECT_EQ(a.response_objective, b.response_objective);
    EXPECT_EQ(a.cost_per_covered, b.cost_per_covered);
    ASSERT_EQ(a.hits.size(), b.hits.size());
    for (std::size_t i = 0; i < a.hits.size(); ++i) {
        HitInfo hb = b.hits[i];
        if (!same_slots) hb.group = a.hits[i].group;
        expect_same_hit(a.hits[i], hb);
    }
}

void build_levels(PrpPass& pass) {
    prp_build_candidates_for_contours(pass.runtimes, pass.all_contours(), pass.scene.mesh, pass.scene.sim);
}

/// The two contours of a grid through two boxes, set up with level candidates at their
/// initial ring levels.
struct PrpBatchedEvaluationTest : ::testing::Test {
    test::SceneParamsScope scope;
    const TangledScene s = test::grid_through_two_boxes();
    PrpPass pass{s};
    PrpBatchedEvaluationTest() { build_levels(pass); }
};

// Every combo of the two contours of a grid through two boxes, evaluated together, equals
// the evaluation of each contour alone (shared casts change nothing), for 1 and 8 workers
// and with and without ring levels. The buckets are empty afterwards, kept hits are a
// subset of the unculled ones and touch the contour, and the time accumulators grow.
TEST_F(PrpBatchedEvaluationTest, BatchedEqualsSingleContourForAnyWorkerCount) {
    ASSERT_EQ(pass.runtimes.size(), 2u);
    const PrpBatchedEvaluationContext ctx = pass.context();
    const uint combos = static_cast<uint>(pass.runtimes[0].combo_dirs.size());
    ASSERT_GT(combos, 0u);
    uint kept_results = 0;
    for (const bool levels : {true, false}) {
        for (uint j = 0; j < combos && j < pass.runtimes[1].combo_dirs.size(); ++j) {
            std::vector<std::vector<PRPMinContourHitInfo>> runs;
            for (const uint workers : {1u, 8u}) {
                compute::Scheduler scheduler(workers);
                scheduler.bind();
                runs.push_back(evaluate_batched_contours_of_single_combo(ctx, pass.runtimes, {1u, 0u}, j, levels));
                scheduler.unbind();
                EXPECT_TRUE(pass.buckets.empty());
            }
            const auto alone0 = evaluate_batched_contours_of_single_combo(ctx, pass.runtimes, {0u}, j, levels);
            const auto alone1 = evaluate_batched_contours_of_single_combo(ctx, pass.runtimes, {1u}, j, levels);
            for (uint c = 0; c < 2; ++c) {
                SCOPED_TRACE(testing::Message() << "combo " << j << " contour " << c << " levels " << levels);
                expect_same_result(runs[0][c], runs[1][c], true);
                expect_same_result(runs[0][c], c == 0 ? alone0[0] : alone1[1], false);
                const PRPMinContourHitInfo& r = runs[0][c];
                EXPECT_EQ(r.contour_idx, c);
                EXPECT_EQ(r.combo_idx, j);
                EXPECT_EQ(r.hit_count, r.hits.size());
                EXPECT_GE(r.unculled, r.hits.size());
                if (levels) {
                    EXPECT_EQ(r.kring_src, pass.runtimes[c].k_src);
                    EXPECT_EQ(r.kring_dst, pass.runtimes[c].k_dst);
                } else {
                    EXPECT_EQ(r.kring_src, absent_index);
                    EXPECT_EQ(r.kring_dst, absent_index);
                    EXPECT_TRUE(r.full_mesh_evaluated);
                }
                bool touches = r.hits.empty();
                for (const HitInfo& h : r.hits) {
                    EXPECT_EQ(h.group, c == 1 ? 0u : 1u);  // slot of the contour in {1, 0}
                    touches = touches || is_hit_adj_contour(h, pass.vert_adj_contours, c);
                }
                EXPECT_TRUE(touches);
                kept_results += r.hits.empty() ? 0u : 1u;
            }
        }
    }
    EXPECT_GT(kept_results, 0u) << "some combo should keep hits";
    EXPECT_GT(pass.eval_time_ms[0], 0.0);
    EXPECT_GT(pass.eval_time_ms[1], 0.0);
}

// An empty contour list returns the default records, casts nothing and leaves the time
// accumulators alone; a contour without candidate faces or edges gets only its header.
TEST_F(PrpBatchedEvaluationTest, EmptyListAndEmptyCandidates) {
    const PrpBatchedEvaluationContext ctx = pass.context();
    const auto none = evaluate_batched_contours_of_single_combo(ctx, pass.runtimes, {}, 0, true);
    ASSERT_EQ(none.size(), 2u);
    for (const auto& r : none) {
        EXPECT_EQ(r.kring_src, absent_index);
        EXPECT_TRUE(r.frontier_converged);
        EXPECT_TRUE(r.hits.empty());
        EXPECT_EQ(r.unculled, 0u);
    }
    EXPECT_EQ(pass.eval_time_ms, std::vector<double>(2, 0.0));

    PrpStandardContourRuntime& r = pass.runtimes[1];
    for (const uint f : {prp_family_edges + 1, prp_family_faces, prp_family_faces + 1}) r.level_candidates[f].clear();
    const auto only_header = evaluate_batched_contours_of_single_combo(ctx, pass.runtimes, {1u}, 0, true);
    EXPECT_EQ(only_header[1].contour_idx, 1u);
    EXPECT_EQ(only_header[1].unculled, 0u);
    EXPECT_TRUE(only_header[1].hits.empty());
    EXPECT_EQ(only_header[1].kring_src, r.k_src);
    EXPECT_TRUE(std::isinf(only_header[1].response_objective));
}

// Without contour-side keys no cluster touches a contour: slots with hits keep nothing and
// their records keep the default scores, with the raw hit count filled in.
TEST_F(PrpBatchedEvaluationTest, HitsOffTheBoundaryKeepNothing) {
    scope.params->prp_debug = true;
    for (auto& keys : pass.vert_adj_contours) keys.clear();
    const PrpBatchedEvaluationContext ctx = pass.context();
    uint with_hits = 0;
    for (uint j = 0; j < pass.runtimes[0].combo_dirs.size(); ++j) {
        const auto results = evaluate_batched_contours_of_single_combo(ctx, pass.runtimes, {0u}, j, true);
        const PRPMinContourHitInfo& r = results[0];
        with_hits += r.unculled > 0 ? 1u : 0u;
        EXPECT_TRUE(r.hits.empty());
        EXPECT_EQ(r.hit_count, 0u);
        EXPECT_EQ(r.coverage, 0.0f);
        EXPECT_TRUE(std::isinf(r.response_objective));
        EXPECT_EQ(r.contour_idx, 0u);
        EXPECT_EQ(r.combo_idx, j);
    }
    EXPECT_GT(with_hits, 0u);
    EXPECT_TRUE(scope.params->prp_debug_info.uint_stats.empty());
}

// With prp_debug the per-contour statistics of the kept cluster are written under
// "prp.c<c>."; a contour without kept hits writes none.
TEST_F(PrpBatchedEvaluationTest, DebugStatistics) {
    scope.params->prp_debug = true;
    const PrpBatchedEvaluationContext ctx = pass.context();
    const auto& stats = scope.params->prp_debug_info;
    uint checked = 0;
    for (uint j = 0; j < pass.runtimes[0].combo_dirs.size(); ++j) {
        scope.params->prp_debug_info = {};
        const auto results = evaluate_batched_contours_of_single_combo(ctx, pass.runtimes, {0u}, j, true);
        const PRPMinContourHitInfo& r = results[0];
        if (r.hits.empty()) {
            EXPECT_EQ(stats.uint_stats.count("prp.c0.valid_hit_count"), 0u);
            continue;
        }
        ++checked;
        EXPECT_EQ(stats.uint_stats.at("prp.c0.raw_hit_count"), r.unculled);
        EXPECT_EQ(stats.uint_stats.at("prp.c0.valid_hit_count"), r.hit_count);
        EXPECT_GE(stats.uint_stats.at("prp.c0.component_count"), 1u);
        EXPECT_LE(stats.uint_stats.at("prp.c0.boundary_attached_component_count"),
                  stats.uint_stats.at("prp.c0.component_count"));
        EXPECT_EQ(stats.float_stats.at("prp.c0.coverage"), r.coverage);
        EXPECT_EQ(stats.uint_stats.at("prp.c0.covered_anchor_count"), r.covered_anchor_count);
        EXPECT_EQ(stats.uint_stats.at("prp.c0.boundary_anchor_count"), r.anchor_count);
        EXPECT_EQ(stats.uint_stats.count("prp.c1.valid_hit_count"), 0u);
    }
    EXPECT_GT(checked, 0u);
}

// The distance limit of an edge ray.
TEST(PrpBatchedEvaluation, EdgeRayDistanceLimit) {
    const struct {
        float pa, pb, pmax, d2, expected;
    } cases[] = {
        {0.0f, 1.0f, 0.5f, 1.0f, 0.5f + 1e-5f},  // the nearer endpoint decides
        {2.0f, 3.0f, 2.0f, 4.0f, 1e-5f},           // already at the farthest target
        {2.1f, 3.0f, 2.0f, 1.0f, 0.0f},            // beyond it by more than the margin
        {-5.0f, 0.0f, 2.0f, 1.0f, 1.0f},           // clamped to 1
        {0.0f, 0.0f, 0.5f, 1e-13f, 1.0f},          // degenerate direction
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(prp_edge_ray_max_dist(c.pa, c.pb, c.pmax, c.d2), c.expected) << c.pa << " " << c.pmax;
    }
}

}  // namespace
