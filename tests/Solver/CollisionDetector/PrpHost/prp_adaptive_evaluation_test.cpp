/*
 * Tests for the adaptive ring-level loop `evaluate_current_runtime_directions_template`, for
 * `get_hit_characteristic_normal`, and for `prp_optimize_runtime_directions`. Most tests use
 * hand-built runtimes and a `ScriptedLoop`. Its build callback records the levels of contour 0,
 * and its evaluation callback returns scripted results, so the chosen levels, pruning and
 * eligibility can be checked exactly. One test runs the real candidate build and batched
 * evaluation with 1 and 8 workers and compares the outcomes. The optimiser tests pass a callback
 * that overwrites the result, which forces steps to be accepted or rejected.
 */
#include "Solver/CollisionDetector/PrpHost/prp_adaptive_evaluation.h"

#include "Compute/scheduler.h"
#include "support/prp_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

using namespace qrl;
using RayCasting::HitInfo;

/// A runtime with `combos` live combos and the given ring levels, nothing else set up.
PrpStandardContourRuntime scripted_runtime(uint combos, uint k0_src, uint k0_dst, uint kmax_src, uint kmax_dst) {
    // All combos point along +z, are listed as active in index order and start with cleared flags.
    // `k_src` and `k_dst` are left for the loop to set from the `*0` fields, so the first built
    // level is (k0_src, k0_dst).
    PrpStandardContourRuntime r;
    r.combo_dirs.assign(combos, float3(0, 0, 1));
    for (uint j = 0; j < combos; ++j) r.active_combos.push_back(j);
    r.combo_done.assign(combos, 0);
    r.combo_pruned.assign(combos, 0);
    r.combo_evaluated.assign(combos, 0);
    r.combo_results.resize(combos);
    r.k_src0 = k0_src;
    r.k_dst0 = k0_dst;
    r.kmax_src = kmax_src;
    r.kmax_dst = kmax_dst;
    return r;
}

/// A scored result with key K and hit cluster reaching the given hops.
PRPMinContourHitInfo scored(float K, uint hop_src, uint hop_dst) {
    // A single hit with one of one anchors covered gives coverage 1. The key `K` goes into both
    // `objective` and `response_objective`. The hop values let a case put the cluster on or inside
    // a frontier; for example, hop_src equal to k_src makes the termination table expect the
    // source ring to grow.
    PRPMinContourHitInfo r;
    r.hits.resize(1);
    r.hit_count = 1;
    r.covered_anchor_count = 1;
    r.anchor_count = 1;
    r.coverage = 1.0f;
    r.objective = K;
    r.response_objective = K;
    r.max_frontier_hop_src = hop_src;
    r.max_frontier_hop_dst = hop_dst;
    return r;
}

/// What a scripted evaluation returns for contour c, combo j at ring levels (k_src, k_dst).
using Script = std::function<PRPMinContourHitInfo(uint c, uint j, uint k_src, uint k_dst)>;

// Holds `runtimes` by reference, so the state the loop leaves behind is read through the caller's
// vector. `evaluations` counts calls of the evaluation callback, not results.
struct ScriptedLoop {
    std::vector<PrpStandardContourRuntime>& runtimes;
    Script script;
    std::vector<std::pair<uint, uint>> levels_built;  // (k_src, k_dst) of contour 0 per build
    uint evaluations = 0;

    void run(const std::vector<uint>& ids) {
        evaluate_current_runtime_directions_template(
            runtimes, ids, true,
            [&](const std::vector<uint>& active) {
                for (const uint c : active) {
                    // Only contour 0 is logged, once per candidate build, so `levels_built` is the
                    // sequence of levels it was evaluated at.
                    if (c == 0) levels_built.push_back({runtimes[c].k_src, runtimes[c].k_dst});
                }
            },
            [&](const std::vector<uint>& listed, uint j, bool use_levels) {
                // Every test that uses this helper passes `true` for ring levels, so the loop must
                // forward it.
                EXPECT_TRUE(use_levels);
                ++evaluations;
                // The vector is indexed by contour id and sized to all runtimes; contours not
                // listed keep default records. A shorter vector makes the loop throw
                // `out_of_range`, as a later test shows.
                std::vector<PRPMinContourHitInfo> out(runtimes.size());
                for (const uint c : listed) out[c] = script(c, j, runtimes[c].k_src, runtimes[c].k_dst);
                return out;
            });
    }
};

// Termination of the adaptive loop on scripted results: which ring levels are visited,
// whether the contour ends with a usable result, and which combos end pruned.
TEST(PrpAdaptiveEvaluation, TerminationTable) {
    test::SceneParamsScope scope;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        PrpStandardContourRuntime runtime;
        Script script;
        std::vector<std::pair<uint, uint>> levels;
        bool no_response;
        std::vector<std::uint8_t> pruned;
    };
    // Combo 0 always scores 2.0 with hops (1, 1). Combo 1 scores `K1` with a source hop of 5,
    // which is past the starting level 3.
    const auto pruning_case = [&](float K1) {
        return Case{"second combo against the best key",
                    scripted_runtime(2, 3, 3, 8, 8),
                    [K1](uint, uint j, uint, uint) { return j == 0 ? scored(2.0f, 1, 1) : scored(K1, 5, 1); },
                    {},
                    false,
                    {}};
    };
    std::vector<Case> cases;
    // Keys 1, 2 and 3 with hops inside levels (3, 3) make every combo eligible at the first build,
    // so nothing grows and nothing is pruned.
    cases.push_back({"eligible at once", scripted_runtime(3, 3, 3, 8, 8),
                     [](uint, uint j, uint, uint) { return scored(1.0f + float(j), 1, 2); },
                     {{3, 3}},
                     false,
                     {0, 0, 0}});
    // With no score, both rings grow until they reach their maxima. Source levels go 0, 1, 2, 4,
    // 5, with 8 capped at kmax 5. Destination levels go 0, 1, 2, 3, with 4 capped at 3, and then
    // stay at 3. The contour ends with `explicit_no_response`.
    cases.push_back({"never scored grows both sides to their maximum", scripted_runtime(2, 0, 0, 5, 3),
                     [](uint, uint, uint, uint) { return PRPMinContourHitInfo{}; },
                     {{0, 0}, {1, 1}, {2, 2}, {4, 3}, {5, 3}},
                     true,
                     {0, 0}});
    // The hop equals the current `k_src`, so the cluster always touches the source frontier. Only
    // the source grows: 2, 4, 8, then 9 from the cap. `k_dst` stays at 4.
    cases.push_back({"scored cluster at the source frontier grows only the source", scripted_runtime(1, 2, 4, 9, 9),
                     [](uint, uint, uint k_src, uint) { return scored(1.0f, k_src, 1); },
                     {{2, 4}, {4, 4}, {8, 4}, {9, 4}},
                     false,
                     {0}});
    // A key of 1.0 beats combo 0's 2.0, so combo 1 is kept, and its frontier hop grows the source
    // once, from 3 to 6.
    Case below = pruning_case(1.0f);
    below.levels = {{3, 3}, {6, 3}};
    below.pruned = {0, 0};
    cases.push_back(std::move(below));
    // A key equal to 2.0, above it, or NaN does not beat the best key, so combo 1 is pruned after
    // the first build and no growth happens.
    for (const float K1 : {2.0f, 3.0f, nan}) {
        Case c = pruning_case(K1);
        c.levels = {{3, 3}};
        c.pruned = {0, 1};
        cases.push_back(std::move(c));
    }
    // The script is null but never called, because with no active combos there is nothing to
    // evaluate. One build still happens at (3, 3), and the contour ends with no response.
    Case no_combos{"no active combos", scripted_runtime(2, 3, 3, 8, 8), nullptr, {{3, 3}}, true, {0, 0}};
    no_combos.runtime.active_combos.clear();
    cases.push_back(std::move(no_combos));

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PrpStandardContourRuntime> runtimes = {c.runtime};
        // Values the loop has to overwrite. A first logged level of (77, 77) would show that the
        // levels were not reset from `k_src0` and `k_dst0`.
        runtimes[0].k_src = runtimes[0].k_dst = 77;  // reset by the loop
        runtimes[0].finished = true;
        ScriptedLoop loop{runtimes, c.script, {}, 0};
        loop.run({0u});
        const PrpStandardContourRuntime& r = runtimes[0];
        EXPECT_EQ(loop.levels_built, c.levels);
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.explicit_no_response, c.no_response);
        EXPECT_EQ(r.combo_pruned, c.pruned);
        EXPECT_EQ(r.candidate_count, 0u);
        for (const uint j : r.active_combos) {
            EXPECT_TRUE(r.combo_evaluated[j]);
            const PRPMinContourHitInfo& res = r.combo_results[j];
            EXPECT_EQ(res.combo_idx, j);
            EXPECT_EQ(res.contour_idx, 0u);
            // A result counts as eligible only when its combo is done and
            // `prp_result_eligible_at_levels` accepts it at the final levels.
            EXPECT_EQ(res.eligible, prp_result_eligible_at_levels(res, r) && r.combo_done[j]);
            EXPECT_TRUE(r.combo_done[j] || r.combo_pruned[j]);
        }
    }
}

// With prp_debug every evaluation writes its level statistics under
// "prp.c<c>.combo<j>.range<level>.".
TEST(PrpAdaptiveEvaluation, LevelStatistics) {
    test::SceneParamsScope scope;
    // With `prp_debug` on, each evaluation writes statistics keyed by a range index, which counts
    // the builds from 0.
    scope.params->prp_debug = true;
    std::vector<PrpStandardContourRuntime> runtimes = {scripted_runtime(1, 2, 4, 9, 9)};
    ScriptedLoop loop{runtimes,
                      [](uint, uint, uint k_src, uint) {
                          PRPMinContourHitInfo r = scored(1.0f, k_src, 1);
                          r.unculled = 7;
                          r.anchor_count = 3;
                          return r;
                      },
                      {},
                      0};
    loop.run({0u});
    const auto& stats = scope.params->prp_debug_info.uint_stats;
    // These are the source levels of the source-frontier case (2, 4, 8, 9), one per range index.
    // `raw_hits` is taken from `unculled` (7) and `kept_hits` from `hit_count` (1).
    const uint k_src[] = {2, 4, 8, 9};
    for (uint level = 0; level < 4; ++level) {
        const std::string prefix = "prp.c0.combo0.range" + std::to_string(level) + ".";
        EXPECT_EQ(stats.at(prefix + "k_src"), k_src[level]);
        EXPECT_EQ(stats.at(prefix + "k_dst"), 4u);
        EXPECT_EQ(stats.at(prefix + "raw_hits"), 7u);
        EXPECT_EQ(stats.at(prefix + "kept_hits"), 1u);
        EXPECT_EQ(stats.at(prefix + "covered_anchors"), 1u);
        EXPECT_EQ(stats.at(prefix + "anchors"), 3u);
    }
    // Four builds write ranges 0 to 3 only.
    EXPECT_EQ(stats.count("prp.c0.combo0.range4.k_src"), 0u);
}

// Contours share one evaluation per combo and level; an id beyond the runtimes or beyond the
// returned vector throws, an empty callback throws bad_function_call.
TEST(PrpAdaptiveEvaluation, SharedEvaluationsAndBadArguments) {
    test::SceneParamsScope scope;
    std::vector<PrpStandardContourRuntime> runtimes = {scripted_runtime(2, 3, 3, 8, 8), scripted_runtime(2, 3, 3, 8, 8)};
    ScriptedLoop loop{runtimes, [](uint, uint, uint, uint) { return scored(1.0f, 1, 1); }, {}, 0};
    loop.run({0u, 1u});
    // Two contours and two combos give 2 evaluations, not 4, because each call covers every listed
    // contour for one combo.
    EXPECT_EQ(loop.evaluations, 2u);  // one per combo for both contours
    // Id 2 is past the two runtimes.
    EXPECT_THROW(loop.run({2u}), std::out_of_range);
    // An empty returned vector has no slot for contour 0.
    EXPECT_THROW(evaluate_current_runtime_directions_template(
                     runtimes, {0u}, false, [](const std::vector<uint>&) {},
                     [](const std::vector<uint>&, uint, bool) { return std::vector<PRPMinContourHitInfo>(); }),
                 std::out_of_range);
    // Null callbacks fail when the loop calls them, before any runtime is touched.
    EXPECT_THROW(evaluate_current_runtime_directions_template(runtimes, {0u}, false, nullptr, nullptr),
                 std::bad_function_call);
}

// The loop with the real candidate builds and batched evaluations on a grid through two
// boxes: every contour finishes, every combo ends done or pruned, and the outcome is the
// same for 1 and 8 workers.
TEST(PrpAdaptiveEvaluation, RealScenePassIsWorkerCountIndependent) {
    test::SceneParamsScope scope;
    const test::TangledScene s = test::grid_through_two_boxes();
    std::vector<std::vector<PrpStandardContourRuntime>> outcomes;
    for (const uint workers : {1u, 8u}) {
        // Each pass binds its own scheduler, so the worker count is the only difference between
        // the two runs.
        compute::Scheduler scheduler(workers);
        scheduler.bind();
        test::PrpPass pass(s);
        const PrpBatchedEvaluationContext ctx = pass.context();
        const std::vector<uint> ids = pass.all_contours();
        evaluate_current_runtime_directions_template(
            pass.runtimes, ids, true,
            [&](const std::vector<uint>& active) {
                prp_build_candidates_for_contours(pass.runtimes, active, s.mesh, s.sim);
            },
            [&](const std::vector<uint>& listed, uint j, bool levels) {
                return evaluate_batched_contours_of_single_combo(ctx, pass.runtimes, listed, j, levels);
            });
        scheduler.unbind();
        // The runtimes are moved out because `pass` goes out of scope at the end of the iteration.
        outcomes.push_back(std::move(pass.runtimes));
    }
    bool some_result = false;
    for (std::size_t c = 0; c < outcomes[0].size(); ++c) {
        const PrpStandardContourRuntime& a = outcomes[0][c];
        const PrpStandardContourRuntime& b = outcomes[1][c];
        EXPECT_TRUE(a.finished);
        EXPECT_EQ(a.k_src, b.k_src);
        EXPECT_EQ(a.k_dst, b.k_dst);
        EXPECT_EQ(a.explicit_no_response, b.explicit_no_response);
        EXPECT_EQ(a.combo_done, b.combo_done);
        EXPECT_EQ(a.combo_pruned, b.combo_pruned);
        EXPECT_LE(a.k_src, a.kmax_src);
        for (const uint j : a.active_combos) {
            EXPECT_TRUE(a.combo_done[j] || a.combo_pruned[j]);
            EXPECT_EQ(a.combo_results[j].response_objective, b.combo_results[j].response_objective);
            EXPECT_EQ(a.combo_results[j].hit_count, b.combo_results[j].hit_count);
        }
        const std::size_t best = prp_best_result_index(a.combo_results);
        EXPECT_EQ(best, prp_best_result_index(b.combo_results));
        // `prp_best_result_index` returns the size when no combo has a usable result, which must
        // match `explicit_no_response` exactly.
        EXPECT_EQ(best == a.combo_results.size(), a.explicit_no_response);
        some_result = some_result || best != a.combo_results.size();
    }
    // Guards against a scene in which every contour ends with no response, since that would make
    // the comparisons trivial.
    EXPECT_TRUE(some_result);
}

TEST(PrpAdaptiveEvaluation, HitCharacteristicNormal) {
    const std::vector<float3> x = {float3(0, 0, 0), float3(1, 0, 0), float3(0, 1, 0), float3(0, 0, 2),
                                   float3(2, 0, 0), float3(3, 0, 0)};
    // Builds a hit from a type, source and destination vertex triples, and barycentric pair.
    // Unused slots hold `absent_index`.
    const auto hit = [](uint type, std::array<uint, 3> src, std::array<uint, 3> dst, float a, float b) {
        HitInfo h;
        h.type = type;
        std::copy(src.begin(), src.end(), h.src_verts);
        std::copy(dst.begin(), dst.end(), h.dst_verts);
        h.bary = float2(a, b);
        return h;
    };
    // Worked values for the cases below. VF uses target face 0, 1, 2: (1,0,0)×(0,1,0) = (0,0,1).
    // FV uses source face 0, 2, 1, which has the reversed winding, giving (0,0,−1). EE:
    // (1,0,0)×(0,0,2) = (0,−2,0). For the parallel edges the cross product is zero, and the
    // expected (1.75,0,0) is the gap between 0.25·x0+0.75·x1 = (0.75,0,0) and 0.5·x4+0.5·x5 =
    // (2.5,0,0). Type 7 expects (0,1,0).
    const uint none = absent_index;
    const struct {
        const char* name;
        HitInfo hit;
        float3 expected;
    } cases[] = {
        {"VF: target face", hit(0, {3, none, none}, {0, 1, 2}, 0, 0), float3(0, 0, 1)},
        {"FV: source face", hit(2, {0, 2, 1}, {3, none, none}, 0, 0), float3(0, 0, -1)},
        {"EE: edge cross product", hit(1, {0, 1, none}, {0, 3, none}, 0.5f, 0.5f), float3(0, -2, 0)},
        {"EE: parallel edges", hit(1, {0, 1, none}, {4, 5, none}, 0.25f, 0.5f), float3(1.75f, 0, 0)},
        {"other type", hit(7, {0, 1, 2}, {0, 1, 2}, 0, 0), float3(0, 1, 0)},
    };
    for (const auto& c : cases) {
        const float3 n = get_hit_characteristic_normal(c.hit, x);
        EXPECT_FLOAT_EQ(n.x, c.expected.x) << c.name;
        EXPECT_FLOAT_EQ(n.y, c.expected.y) << c.name;
        EXPECT_FLOAT_EQ(n.z, c.expected.z) << c.name;
    }
}

/// One contour whose only combo holds an eligible result with a VF hit on a tilted face,
/// so the direction (0, 0, 1) has a tangential gradient.
struct OptimiserFixture {
    HostMeshData mesh;
    HostSimulationData sim;
    std::vector<PrpStandardContourRuntime> runtimes;
    // The target face (0,0,0), (1,0,1), (0,1,0) has normal (−1,0,1), so +z is not aligned with it.
    // Its vertex 3 lies near the face, and the hit distance is 0.05. The ring levels are fixed at
    // 3 because kmax equals the start level.
    OptimiserFixture() {
        mesh.sa_vert_mass.assign(4, 1.0f);
        sim.sa_x = {float3(0, 0, 0), float3(1, 0, 1), float3(0, 1, 0), float3(0.2f, 0.2f, 0.5f)};
        runtimes = {scripted_runtime(1, 3, 3, 3, 3)};
        PRPMinContourHitInfo r = scored(4.0f, 0, 0);
        r.eligible = true;
        r.sep_dir = float3(0, 0, 1);
        HitInfo& h = r.hits[0];
        h.type = RayCasting::hit_type_vf;
        h.src_verts[0] = 3;
        h.dst_verts[0] = 0, h.dst_verts[1] = 1, h.dst_verts[2] = 2;
        h.bary = float2(0.3f, 0.3f);
        h.dist = 0.05f;
        // The stored result and `combo_dirs` agree, so the optimiser starts from a consistent
        // direction.
        runtimes[0].combo_results[0] = r;
        runtimes[0].combo_dirs[0] = r.sep_dir;
    }
};

// With 0 iterations nothing changes and nothing is re-evaluated.
TEST(PrpAdaptiveEvaluation, OptimiserOffChangesNothing) {
    OptimiserFixture f;
    const auto before = f.runtimes[0].combo_results[0];
    // Zero iterations must return before any re-evaluation; the callback fails the test if it is
    // reached.
    prp_optimize_runtime_directions(f.runtimes, {0u}, f.mesh, f.sim, 0,
                                    [](std::vector<PrpStandardContourRuntime>&, const std::vector<uint>&) {
                                        ADD_FAILURE() << "re-evaluated";
                                    });
    EXPECT_EQ(f.runtimes[0].combo_dirs[0], float3(0, 0, 1));
    EXPECT_EQ(f.runtimes[0].combo_results[0].response_objective, before.response_objective);
    EXPECT_EQ(f.runtimes[0].combo_results[0].opt_iter_count, 0u);
}

// Every step rejected: each re-evaluation sees one stepped unit direction with only the
// chosen combo active, and afterwards the direction, the result (apart from the counters)
// and the active list are restored. The trust radius halves from 0.3 to its floor 0.01 in
// five rejections, which stops the contour. Accepted steps keep the new direction and run
// for the whole iteration count.
TEST(PrpAdaptiveEvaluation, OptimiserRejectsAndAccepts) {
    // Rejecting runs get 20 iterations so that the trust-radius floor, not the count, is what
    // stops them. Accepting runs get 3.
    for (const bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "accept" : "reject");
        OptimiserFixture f;
        f.runtimes[0].active_combos = {0};
        uint calls = 0;
        float3 last_dir(0.0f);
        prp_optimize_runtime_directions(
            f.runtimes, {0u}, f.mesh, f.sim, accept ? 3u : 20u,
            [&](std::vector<PrpStandardContourRuntime>& runtimes, const std::vector<uint>& ids) {
                ++calls;
                EXPECT_EQ(ids, std::vector<uint>{0u});
                PrpStandardContourRuntime& r = runtimes[0];
                EXPECT_EQ(r.active_combos, std::vector<uint>{0u});
                const float3 d = r.combo_dirs[0];
                EXPECT_NEAR(length(d), 1.0f, 1e-5f);
                // A tangential step of at most the trust radius (at most 1) from the current direction.
                const float3 current = normalize(r.combo_results[0].sep_dir);
                // A unit tangential step of length t gives cos = 1/√(1+t²). With t ≤ 1 this is at
                // least 0.707, and with the rejecting radius t ≤ 0.3 it is at least 0.958, hence
                // the bound 0.95.
                EXPECT_GT(dot(d, current), 0.7f);
                EXPECT_LT(dot(d, current), 1.0f - 1e-7f);
                if (!accept) {
                    EXPECT_GT(dot(d, current), 0.95f);
                }
                last_dir = d;
                // Writes back the evaluation of the stepped direction that the optimiser reads
                // after the callback.
                PRPMinContourHitInfo res = r.combo_results[0];  // the evaluation of the new direction
                res.sep_dir = d;
                // Accepting runs return 3, 2, 1, each below the previous key starting from 4.
                // Rejecting runs always return 5, which is worse than 4.
                res.response_objective = accept ? 4.0f - float(calls) : 5.0f;
                res.objective = res.response_objective;
                res.eligible = true;
                r.combo_results[0] = res;
            });
        const PrpStandardContourRuntime& r = f.runtimes[0];
        EXPECT_EQ(r.active_combos, std::vector<uint>{0u});
        if (accept) {
            EXPECT_EQ(calls, 3u);
            EXPECT_EQ(r.combo_results[0].opt_accepted_count, 3u);
            EXPECT_EQ(r.combo_results[0].response_objective, 1.0f);
            EXPECT_EQ(r.combo_dirs[0], last_dir);
            EXPECT_EQ(r.combo_results[0].opt_accepted_count, r.combo_results[0].opt_iter_count);
        } else {
            // The radius goes 0.3, 0.15, 0.075, 0.0375, 0.01875, and the next halving, 0.009375,
            // falls below the 0.01 floor, so five rejected steps are made.
            EXPECT_EQ(calls, 5u);
            EXPECT_EQ(r.combo_dirs[0], float3(0, 0, 1));
            EXPECT_EQ(r.combo_results[0].response_objective, 4.0f);
            EXPECT_EQ(r.combo_results[0].sep_dir, float3(0, 0, 1));
            EXPECT_EQ(r.combo_results[0].opt_iter_count, 5u);
            EXPECT_EQ(r.combo_results[0].opt_accepted_count, 0u);
        }
    }
}

using PrpAdaptiveEvaluationDeathTest = ::testing::Test;

TEST(PrpAdaptiveEvaluationDeathTest, ComboOutsideItsListsIsFatal) {
    // The threadsafe style re-runs the test binary in the child process instead of forking a
    // process that may hold scheduler threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::SceneParamsScope scope;
    std::vector<PrpStandardContourRuntime> runtimes = {scripted_runtime(2, 3, 3, 8, 8)};
    // Combo 1 stays active while `combo_results` has only one entry, which is the mismatch the
    // loop reports as fatal.
    runtimes[0].combo_results.resize(1);
    EXPECT_DEATH(evaluate_current_runtime_directions_template(
                     runtimes, {0u}, false, [](const std::vector<uint>&) {},
                     [](const std::vector<uint>&, uint, bool) { return std::vector<PRPMinContourHitInfo>(1); }),
                 "Invalid PRP combo 1 for contour 0\\.");
}

}  // namespace
