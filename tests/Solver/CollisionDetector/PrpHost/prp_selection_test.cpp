/*
 * Tests the host-side PRP selection helpers using tables of small hand-built records. The tables
 * cover which combo results count as selectable and how the best one is picked by objective and
 * coverage. They cover how per-contour bests are copied, cleared after a self-collision flip or
 * marked terminal, while the response counters in the scene parameters are replaced or added to.
 * They also cover which contours a hit crosses according to per-vertex side keys, how those
 * crossings are captured for merging, and which active contours larger neighbours suppress. Death
 * tests pin the exact messages for mismatched sizes, out-of-range ids and contours that have no
 * selectable response.
 */
#include "Solver/CollisionDetector/PrpHost/prp_selection.h"

#include "Solver/SimulationCore/scene_params.h"
#include "support/log_capture.h"

#include "support/scoped_scene_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using namespace qrl;
using test::ScopedSceneParams;
using RayCasting::HitInfo;

// Non-finite inputs for the tables, which check that objectives, coverages and areas must be
// finite.
const float inf = std::numeric_limits<float>::infinity();
const float nan_f = std::numeric_limits<float>::quiet_NaN();

// Builds a vertex-face hit whose source primitive and only source vertex are both src, with the
// three destination face vertices taken from dst; get_adj_contours reads exactly these vertex
// slots.
HitInfo vf_hit(uint src, uint3 dst, uint flag = 0) {
    HitInfo h;
    h.type = RayCasting::hit_type_vf;
    h.src_prim = src;
    h.src_verts[0] = src;
    h.dst_verts[0] = dst.x;
    h.dst_verts[1] = dst.y;
    h.dst_verts[2] = dst.z;
    h.flag = flag;
    return h;
}

/// A selectable result of combo j with key objective / coverage².
PRPMinContourHitInfo scored(uint j, float objective, float coverage = 1.0f, float depth = 0.1f) {
    // Every field the selectable table checks gets a passing value here, so each table row can
    // break exactly one condition with a single edit.
    PRPMinContourHitInfo r;
    r.combo_idx = j;
    r.objective = objective;
    r.coverage = coverage;
    r.depth = depth;
    r.cost = 1.0f;
    r.eligible = true;
    r.covered_anchor_count = 1;
    r.anchor_count = 1;
    r.hits = {vf_hit(j, uint3(1, 2, 3))};
    r.hit_count = 1;
    return r;
}

// Each row starts from scored(0, 1.0f) and changes one field. Together the rows show that a result
// is selectable only when it is eligible, has at least one hit and one covered anchor, a finite
// objective and a finite, strictly positive coverage.
TEST(PrpSelection, SelectableTable) {
    const float denorm = std::numeric_limits<float>::denorm_min();
    const struct {
        const char* name;
        void (*edit)(PRPMinContourHitInfo&);
        bool selectable;
    } cases[] = {
        {"scored", [](PRPMinContourHitInfo&) {}, true},
        {"not eligible", [](PRPMinContourHitInfo& r) { r.eligible = false; }, false},
        {"no hits", [](PRPMinContourHitInfo& r) { r.hits.clear(); }, false},
        {"nothing covered", [](PRPMinContourHitInfo& r) { r.covered_anchor_count = 0; }, false},
        {"infinite objective", [](PRPMinContourHitInfo& r) { r.objective = inf; }, false},
        {"NaN objective", [](PRPMinContourHitInfo& r) { r.objective = nan_f; }, false},
        {"zero coverage", [](PRPMinContourHitInfo& r) { r.coverage = 0.0f; }, false},
        {"negative coverage", [](PRPMinContourHitInfo& r) { r.coverage = -0.5f; }, false},
        {"NaN coverage", [](PRPMinContourHitInfo& r) { r.coverage = nan_f; }, false},
        {"infinite coverage", [](PRPMinContourHitInfo& r) { r.coverage = inf; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PRPMinContourHitInfo r = scored(0, 1.0f);
        c.edit(r);
        EXPECT_EQ(prp_result_is_selectable(r), c.selectable);
    }
    // The smallest subnormal coverage, paired with a zero objective, still counts as positive and
    // finite, so the result stays selectable.
    PRPMinContourHitInfo subnormal = scored(0, 0.0f, denorm);
    EXPECT_TRUE(prp_result_is_selectable(subnormal));
}

// The function returns an iterator into the vector, or end() when nothing is selectable;
// unselectable entries are skipped even when their objective is lower. In the coverage row, 1.0 /
// 0.5² = 4 loses to 2.0 / 1² = 2, so index 1 wins despite its larger raw objective.
TEST(PrpSelection, FindBestTable) {
    PRPMinContourHitInfo ineligible = scored(0, 0.0f);
    ineligible.eligible = false;
    const struct {
        const char* name;
        std::vector<PRPMinContourHitInfo> results;
        int best;  // −1: none
    } cases[] = {
        {"empty", {}, -1},
        {"none selectable", {ineligible, PRPMinContourHitInfo{}}, -1},
        {"an unselectable better one is skipped", {ineligible, scored(1, 2.0f)}, 1},
        {"a later better one wins", {scored(0, 3.0f), scored(1, 2.0f), scored(2, 4.0f)}, 1},
        {"an exact tie keeps the earlier", {scored(5, 2.0f), scored(5, 2.0f)}, 0},
        {"coverage enters the key", {scored(0, 1.0f, 0.5f), scored(1, 2.0f, 1.0f)}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto it = find_best_result_in_combo_results(c.results);
        // Turns the returned iterator into a position, mapping end() to −1 so it can be compared
        // with the table.
        EXPECT_EQ(it == c.results.end() ? -1 : static_cast<int>(it - c.results.begin()), c.best);
    }
}

// Gives each combo result one upward direction so combo_dirs stays the same length as
// combo_results; no_response sets the explicit no-response flag that lets a contour with nothing
// selectable end as terminal.
PrpStandardContourRuntime runtime_of(uint c, std::vector<PRPMinContourHitInfo> results, bool no_response = false) {
    PrpStandardContourRuntime r;
    r.contour_idx = c;
    r.combo_results = std::move(results);
    r.combo_dirs.assign(r.combo_results.size(), float3(0, 1, 0));
    r.explicit_no_response = no_response;
    return r;
}

// Contour 0 takes combo 1 (objective 1 beats 3). Contour 1's lowest-objective combo, combo 2 at
// 0.5, is flipped, so that contour's record is cleared and a log line is written. Contour 2 has
// nothing selectable but carries the no-response flag. Contour 3 is left out of the list.
TEST(PrpSelection, SelectsCopiesFlipsAndCounts) {
    ScopedSceneParams params;
    std::vector<PrpStandardContourRuntime> runtimes(4);
    runtimes[0] = runtime_of(0, {scored(0, 3.0f), scored(1, 1.0f)});
    PRPMinContourHitInfo flipped = scored(2, 0.5f);
    flipped.self_collision_flipped = true;
    runtimes[1] = runtime_of(1, {scored(0, 3.0f), scored(1, 4.0f), flipped});
    runtimes[2] = runtime_of(2, {PRPMinContourHitInfo{}}, true);
    runtimes[3] = runtime_of(3, {scored(0, 1.0f)});
    std::vector<PRPMinContourHitInfo> best(4);
    best[3].area = 7.0f;  // not listed: stays as it was
    std::vector<SceneParams::PRPDebugInfo> debug;

    qrl_test::LogCapture log;
    // With the last argument false, the counters are replaced. The flipped contour 1 still counts
    // as a response, giving 2 responses (contours 0 and 1) and 1 no-response (contour 2).
    select_runtime_best_results(best, debug, runtimes, {0, 1, 2}, false);
    EXPECT_TRUE(log.contains("Contour 1, Optimal combo 2 is self-collision flipped; skipping response injection for "
                             "this contour this iteration."));

    EXPECT_EQ(best[0].combo_idx, 1u);
    EXPECT_EQ(best[0].objective, 1.0f);
    ASSERT_EQ(best[0].hits.size(), 1u);
    EXPECT_EQ(best[0].hits[0].src_prim, 1u);
    EXPECT_FALSE(best[0].self_collision_flipped);

    // The flipped contour keeps its id and flag, but its hits, objective and kring source are
    // reset and response_objective becomes infinite, the same as a cleared default record.
    EXPECT_EQ(best[1].contour_idx, 1u);
    EXPECT_TRUE(best[1].self_collision_flipped);
    EXPECT_FALSE(best[1].terminal);
    EXPECT_TRUE(best[1].hits.empty());
    EXPECT_EQ(best[1].objective, 0.0f);
    EXPECT_EQ(best[1].kring_src, absent_index);
    EXPECT_EQ(best[1].response_objective, inf);

    // A contour with no selectable result and the no-response flag becomes terminal, with the
    // frontier marked converged and an infinite cost per covered anchor.
    EXPECT_EQ(best[2].contour_idx, 2u);
    EXPECT_TRUE(best[2].terminal);
    EXPECT_FALSE(best[2].self_collision_flipped);
    EXPECT_TRUE(best[2].frontier_converged);
    EXPECT_EQ(best[2].cost_per_covered, inf);

    EXPECT_EQ(best[3].area, 7.0f);
    auto& stats = params->prp_debug_info.uint_stats;
    EXPECT_EQ(stats.at("prp_response_contour_count"), 2u);
    EXPECT_EQ(stats.at("prp_no_response_contour_count"), 1u);

    // A later batch adds; a first batch again replaces.
    select_runtime_best_results(best, debug, runtimes, {3}, true);
    // Adding contour 3's single response gives 2 + 1 = 3, while the no-response counter gains 0
    // and stays at 1.
    EXPECT_EQ(stats.at("prp_response_contour_count"), 3u);
    EXPECT_EQ(stats.at("prp_no_response_contour_count"), 1u);
    select_runtime_best_results(best, debug, runtimes, {2}, false);
    // With false and only contour 2 listed, both counters are overwritten, giving 0 responses and
    // 1 no-response.
    EXPECT_EQ(stats.at("prp_response_contour_count"), 0u);
    EXPECT_EQ(stats.at("prp_no_response_contour_count"), 1u);
    // A new key starts from zero when accumulating.
    stats.clear();
    select_runtime_best_results(best, debug, runtimes, {0}, true);
    EXPECT_EQ(stats.at("prp_response_contour_count"), 1u);
    EXPECT_EQ(stats.at("prp_no_response_contour_count"), 0u);
    // prp_debug is never set in this test, and the debug list stays empty.
    EXPECT_TRUE(debug.empty());
}

// Per-contour debug stats are written only once prp_debug is set. Here the list has one entry:
// contour 0's "prp.c0.combo_count" appears in it, while no key for contour 1 does.
TEST(PrpSelection, DebugExportOnlyWithPrpDebugAndInsideTheList) {
    ScopedSceneParams params;
    std::vector<PrpStandardContourRuntime> runtimes = {runtime_of(0, {scored(0, 1.0f)}),
                                                       runtime_of(1, {scored(0, 1.0f)})};
    std::vector<PRPMinContourHitInfo> best(2);
    std::vector<SceneParams::PRPDebugInfo> debug(1);
    select_runtime_best_results(best, debug, runtimes, {0, 1}, false);
    EXPECT_TRUE(debug[0].uint_stats.empty());
    params->prp_debug = true;
    select_runtime_best_results(best, debug, runtimes, {0, 1}, false);
    EXPECT_EQ(debug[0].uint_stats.at("prp.c0.combo_count"), 1u);
    EXPECT_EQ(debug[0].uint_stats.count("prp.c1.combo_count"), 0u);
}

// When every result is unselectable and explicit_no_response is unset, the call aborts. The
// message names the runtime's contour_idx (6), not its position in the runtimes vector (0).
TEST(PrpSelectionDeathTest, NoSelectableResultWithoutTheNoResponseFlag) {
    ScopedSceneParams params;
    std::vector<PrpStandardContourRuntime> runtimes = {runtime_of(6, {PRPMinContourHitInfo{}})};
    std::vector<PRPMinContourHitInfo> best(1);
    std::vector<SceneParams::PRPDebugInfo> debug;
    EXPECT_DEATH(select_runtime_best_results(best, debug, runtimes, {0}, false),
                 "PRP contour 6 has no selectable response without an explicit no-response terminal state.");
}

// Clearing turns the record back into a default one apart from contour_idx. In the cleared record,
// the frontier is marked converged and response_objective and cost_per_covered are infinite.
TEST(PrpSelection, ClearSuppressedResponseIsTheDefaultRecordWithItsId) {
    PRPMinContourHitInfo r = scored(3, 2.0f);
    r.terminal = true;
    r.self_collision_flipped = true;
    r.full_mesh_evaluated = true;
    r.opt_iter_count = 4;
    r.kring_src = 2;
    prp_clear_suppressed_contour_response(r, 9);
    PRPMinContourHitInfo expected;
    expected.contour_idx = 9;
    EXPECT_EQ(r.contour_idx, 9u);
    EXPECT_EQ(r.combo_idx, 0u);
    // A capacity of zero shows the hit storage is released, not merely emptied.
    EXPECT_EQ(r.hits.capacity(), 0u);
    EXPECT_EQ(r.kring_src, absent_index);
    EXPECT_EQ(r.kring_dst, absent_index);
    EXPECT_TRUE(r.frontier_converged);
    EXPECT_FALSE(r.terminal || r.self_collision_flipped || r.full_mesh_evaluated || r.eligible);
    EXPECT_EQ(r.opt_iter_count, 0u);
    EXPECT_EQ(r.objective, 0.0f);
    EXPECT_EQ(r.response_objective, inf);
    EXPECT_EQ(r.cost_per_covered, inf);
}

/// Vertex keys: vertices 0-2 on side 0 of contour 1 (key 2), vertices 3-5 on side 1 (key 3);
/// vertex 0 and 3 also on contour 2 (keys 4 and 5), vertex 6 on contour 0 side 0 only.
std::vector<std::vector<uint>> adjacency_table() {
    return {{2, 4}, {2}, {2}, {3, 5}, {3}, {3}, {0}, {1, 2}};
}

// In these rows, a hit crosses a contour when its source vertices carry one side's key and every
// destination vertex carries the other side's key. Vertex 0 has keys 2 and 4 and vertex 3 has keys
// 3 and 5, so the pair crosses contours 1 and 2. Against face 3, 4, 5 only contour 1 survives,
// because vertices 4 and 5 carry key 3 alone. Results come back in ascending order.
TEST(PrpSelection, AdjacentContoursTable) {
    const auto adj = adjacency_table();
    HitInfo ee;
    ee.type = RayCasting::hit_type_ee;
    ee.src_verts[0] = 0;
    ee.src_verts[1] = 1;
    ee.dst_verts[0] = 3;
    ee.dst_verts[1] = 4;
    HitInfo fv;
    fv.type = RayCasting::hit_type_fv;
    fv.src_verts[0] = 3;
    fv.src_verts[1] = 4;
    fv.src_verts[2] = 5;
    fv.dst_verts[0] = 0;
    HitInfo unknown = ee;
    // Type 7 is neither VF, EE nor FV, so no contour is reported.
    unknown.type = 7;
    const struct {
        const char* name;
        HitInfo hit;
        uint contour;
        std::vector<uint> expected;
    } cases[] = {
        {"vertex on both contours against a face on contour 1", vf_hit(0, uint3(3, 4, 5)), 0, {1}},
        {"vertex 0 against face 3 alone crosses contours 1 and 2", vf_hit(0, uint3(3, 3, 3)), 0, {1, 2}},
        {"the calling contour is left out", vf_hit(0, uint3(3, 3, 3)), 2, {1}},
        {"EE", ee, 0, {1}},
        {"FV: face on side 1, vertex on side 0", fv, 0, {1}},
        {"same side on both primitives", vf_hit(1, uint3(0, 1, 2)), 0, {}},
        {"source without keys", vf_hit(6, uint3(3, 4, 5)), 5, {}},
        {"a target vertex without the key", vf_hit(1, uint3(3, 4, 6)), 0, {}},
        {"unknown type", unknown, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_adj_contours(c.hit, adj, c.contour), c.expected);
    }
}

// Contour 0's hits reach contours 1 and 2. A neighbour is kept only when both sides of its object
// pair are present and match contour 0's pair in either order. A missing object on contour 0
// itself drops every neighbour. Listed contours get their area copied from best and their merge
// list replaced.
TEST(PrpSelection, MergeCaptureKeepsContoursOfTheSameObjectPair) {
    const auto adj = adjacency_table();
    // Contour 0 has a hit crossing contours 1 and 2.
    const struct {
        const char* name;
        std::vector<uint2> objects;
        std::vector<uint> expected;
    } cases[] = {
        {"same objects in either order", {uint2(5, 9), uint2(9, 5), uint2(5, 9)}, {1, 2}},
        {"a self-intersection is not merged with a pair of objects", {uint2(5, 9), uint2(5, 5), uint2(9, 5)}, {2}},
        {"a side without an object", {uint2(5, 9), uint2(5, absent_index), uint2(5, 9)}, {2}},
        {"the contour itself without an object", {uint2(absent_index, 9), uint2(5, 9), uint2(5, 9)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PRPMinContourHitInfo> best(3);
        best[0].area = 0.25f;
        best[0].hits = {vf_hit(0, uint3(3, 3, 3)), vf_hit(0, uint3(3, 4, 5))};
        best[1].area = 2.0f;
        // The sentinel 42 shows that unlisted contour 2 keeps its old merge list, while listed
        // contour 1 is overwritten with an empty one.
        std::vector<std::vector<uint>> merge(3, std::vector<uint>{42});
        std::vector<float> area(3, -1.0f);
        qrl_test::LogCapture log;
        prp_capture_pre_finalize_contour_merge_data(merge, area, best, {0, 1}, adj, c.objects);
        EXPECT_EQ(merge[0], c.expected);
        EXPECT_TRUE(merge[1].empty());
        EXPECT_EQ(merge[2], std::vector<uint>{42});  // not listed
        EXPECT_EQ(area[0], 0.25f);
        EXPECT_EQ(area[1], 2.0f);
        EXPECT_EQ(area[2], -1.0f);
        // Only the first row finds both neighbours, so only there is the log line with the list
        // [1, 2] expected.
        EXPECT_EQ(log.contains("  => Contour 0: Found adjacent contours from pre-finalize ray-cast hits: [1, 2]"),
                  c.expected.size() == 2);
    }
}

// The size message lists all four lengths. The out-of-range hit is reported even though every
// object pair here is (0, 0).
TEST(PrpSelectionDeathTest, MergeCaptureChecksSizesAndIds) {
    const auto adj = adjacency_table();
    std::vector<PRPMinContourHitInfo> best(2);
    std::vector<std::vector<uint>> merge(2);
    std::vector<float> area(2);
    std::vector<uint2> objects(2, uint2(0, 0));
    std::vector<float> short_area(1);
    EXPECT_DEATH(prp_capture_pre_finalize_contour_merge_data(merge, short_area, best, {0}, adj, objects),
                 "Pre-finalize contour merge storage mismatch: selected 2, adjacency 2, area 1, object ids 2.");
    EXPECT_DEATH(prp_capture_pre_finalize_contour_merge_data(merge, area, best, {2}, adj, objects),
                 "Pre-finalize contour merge target 2 exceeds contour count 2.");
    best[0].hits = {vf_hit(0, uint3(3, 3, 3))};  // crosses contour 2, beyond two contours
    EXPECT_DEATH(prp_capture_pre_finalize_contour_merge_data(merge, area, best, {0}, adj, objects),
                 "Contour 0 pre-finalize Hit references adjacent contour 2 outside 2 contours.");
}

// In these rows, active contours are visited by descending area, with ties broken toward the
// smaller id regardless of their order in active. Each contour not yet suppressed suppresses the
// active neighbours in its own list, including ones already visited. Chain trace: areas 1, 2, 4, 3
// give the order 2, 3, 1, 0; contour 2 suppresses 1 and 3, and contour 0's only neighbour is
// already suppressed, so the result is {1, 3}.
TEST(PrpSelection, SuppressionTable) {
    using Adjacency = std::vector<std::vector<uint>>;
    const struct {
        const char* name;
        Adjacency adjacency;
        std::vector<float> area;
        std::vector<uint> active;
        std::vector<uint> suppressed;
    } cases[] = {
        {"the larger suppresses the smaller", {{1}, {0}}, {1.0f, 2.0f}, {0, 1}, {0}},
        {"equal areas: the smaller id goes first", {{1}, {0}}, {2.0f, 2.0f}, {1, 0}, {1}},
        {"adjacent only to inactive contours", {{1}, {0}, {}}, {5.0f, 1.0f, 0.0f}, {0, 2}, {}},
        {"a suppressed contour suppresses nobody", {{1}, {0, 2}, {1}}, {3.0f, 2.0f, 1.0f}, {0, 1, 2}, {1}},
        {"an asymmetric adjacency suppresses a larger contour", {{}, {0}}, {9.0f, 1.0f}, {0, 1}, {0}},
        {"self-adjacency is ignored", {{0}}, {1.0f}, {0}, {}},
        {"a chain walked by area", {{1}, {0, 2}, {1, 3}, {2}}, {1.0f, 2.0f, 4.0f, 3.0f}, {0, 1, 2, 3}, {1, 3}},
        {"no active contours", {{1}, {0}}, {1.0f, 1.0f}, {}, {}},
        {"an inactive contour with a non-finite area is not looked at", {{1}, {0}}, {1.0f, nan_f}, {0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prp_select_pre_finalize_contours_to_suppress(c.adjacency, c.area, c.active), c.suppressed);
    }
}

TEST(PrpSelectionDeathTest, SuppressionChecks) {
    // The last call activates contour 1, whose adjacency list holds the out-of-range neighbour 5.
    const std::vector<std::vector<uint>> adj = {{1}, {0, 5}};
    EXPECT_DEATH(prp_select_pre_finalize_contours_to_suppress(adj, {1.0f}, {0}),
                 "Pre-finalize contour merge area count 1 does not match adjacency count 2.");
    EXPECT_DEATH(prp_select_pre_finalize_contours_to_suppress(adj, {1.0f, 2.0f}, {2}),
                 "Active contour 2 exceeds pre-finalize merge graph size 2.");
    EXPECT_DEATH(prp_select_pre_finalize_contours_to_suppress(adj, {1.0f, 2.0f}, {0, 0}),
                 "Active contour 0 is duplicated in pre-finalize merge selection.");
    EXPECT_DEATH(prp_select_pre_finalize_contours_to_suppress(adj, {inf, 2.0f}, {0}),
                 "Contour 0 has non-finite pre-finalize penetration area inf during merge selection.");
    EXPECT_DEATH(prp_select_pre_finalize_contours_to_suppress(adj, {1.0f, 2.0f}, {0, 1}),
                 "Contour 1 merge adjacency 5 exceeds graph size 2.");
}

}  // namespace
