/*
 * Tests prp_finalize_selected_best_hit_infos, which recomputes the penetration measures and the
 * anchor coverage of each selected contour's best hit info from its hits and from that contour's
 * edge-face pairs. Fixture holds an eight-vertex mesh with unit masses, area and normal tables,
 * and it installs its own SceneParams; runtimes_with wraps the pair indices of a single contour.
 * The results are compared with prp_eval_penetration_v2 and, on random input, with
 * prp_fill_combo_eval_info. Further tests check that no-response and out-of-range contours are
 * skipped, that log lines and statistics appear only under prp_debug, and that bad roles or
 * indices abort with specific messages.
 */
#include "Solver/CollisionDetector/PrpHost/prp_finalisation.h"

#include "Solver/CollisionDetector/PrpHost/prp_selection.h"
#include "Solver/SimulationCore/scene_params.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <random>

namespace {

using namespace qrl;
using RayCasting::HitInfo;

// This is the expected response_objective and cost_per_covered when no anchor is covered.
const float inf = std::numeric_limits<float>::infinity();
// This is the vertex count of the fixture mesh; the death cases use 8 and 9 as the first indices
// out of range.
constexpr uint nv = 8;

// Only the type, the vertex words, the flag and dist vary between hits; the default dist of 0.1 is
// the depth that the skip test expects back for a single hit.
HitInfo make_hit(uint type, std::array<uint, 3> src, std::array<uint, 3> dst, uint flag, float dist = 0.1f) {
    HitInfo h;
    h.type = type;
    h.src_prim = 0;
    h.dst_prim = 0;
    for (int k = 0; k < 3; ++k) {
        h.src_verts[k] = src[k];
        h.dst_verts[k] = dst[k];
    }
    h.flag = flag;
    h.dist = dist;
    h.dir = float3(0, 1, 0);
    h.bary = float2(0.25f, 0.25f);
    return h;
}

// indices holds two edge vertices followed by three face vertices, which is the layout the
// coverage cases are written against.
CollisionPair::EfPair ef(std::array<uint, 5> v) {
    CollisionPair::EfPair p;
    for (int k = 0; k < 5; ++k) p.indices[k] = v[k];
    return p;
}

/// Eight vertices, one face, one edge, unit masses and areas, and the edge-face pairs given.
struct Fixture {
    // Each fixture installs a fresh SceneParams through set_scene_params_ptr, so prp_debug starts
    // at its default in every test.
    std::shared_ptr<SceneParams> params = std::make_shared<SceneParams>();
    HostMeshData mesh;
    HostUntanglingData untangling;
    HostCollisionData collision;
    std::vector<float> face_area = {0.5f}, edge_area = {0.25f}, vert_area = std::vector<float>(nv, 0.125f);
    std::vector<float3> face_normals = {float3(0, 1, 0)}, edge_normals = {float3(0, 1, 0)};
    std::vector<float3> vert_normals = std::vector<float3>(nv, float3(0, 1, 0));

    // sides fills ef_pair_mesh_index, one role per pair; the death test shows that roles other
    // than 0 and 1 abort.
    Fixture(std::vector<CollisionPair::EfPair> pairs, std::vector<uint> sides) {
        set_scene_params_ptr(params);
        mesh.num_verts = nv;
        mesh.sa_vert_mass.assign(nv, 1.0f);
        collision.narrow_phase_list_ef = std::move(pairs);
        untangling.ef_pair_mesh_index = std::move(sides);
    }

    // ids lists contour indices, and both best and runtimes are indexed by them.
    void finalize(std::vector<PRPMinContourHitInfo>& best, const std::vector<PrpStandardContourRuntime>& runtimes,
                  const std::vector<uint>& ids) const {
        prp_finalize_selected_best_hit_infos(best, runtimes, ids, &untangling, &collision, &mesh, face_area, edge_area,
                                             vert_area, face_normals, edge_normals, vert_normals);
    }
};

std::vector<PrpStandardContourRuntime> runtimes_with(std::vector<uint> ef_pairs) {
    std::vector<PrpStandardContourRuntime> r(1);
    r[0].ef_pairs = std::move(ef_pairs);
    return r;
}

TEST(PrpFinalisation, CoverageTable) {
    // Pair 0: edge (0, 1), face (4, 5, 6); pair 1 the same primitives with bit 31 on every word.
    const uint b = CollisionPair::flag_pair_type_bit;
    const struct {
        const char* name;
        uint side;  // the role of both pairs
        std::vector<HitInfo> hits;
        uint covered;
    } cases[] = {
        {"VF from the edge side", 0, {make_hit(0, {0}, {4, 5, 6}, 0)}, 2},
        {"VF marks on the wrong sides", 0, {make_hit(0, {0}, {4, 5, 6}, 1)}, 0},
        {"the same marks cover pairs whose edge lies on side 1", 1, {make_hit(0, {0}, {4, 5, 6}, 1)}, 2},
        {"EE touching one edge vertex and one face vertex", 0, {make_hit(1, {1, 7}, {6, 7}, 0)}, 2},
        {"FV: face on side 1, vertex on side 0", 0, {make_hit(2, {4, 2, 3}, {0}, 1)}, 2},
        {"the edge side alone", 0, {make_hit(0, {0}, {2, 3, 7}, 0)}, 0},
        {"one hit marks the edge, another the face", 0,
         {make_hit(0, {0}, {2, 3, 7}, 0), make_hit(0, {7}, {5, 2, 3}, 0)}, 2},
        {"the second hit on the other side", 0, {make_hit(0, {0}, {2, 3, 7}, 0), make_hit(0, {7}, {5, 2, 3}, 1)}, 0},
        {"an unknown hit type marks nothing", 0, {make_hit(5, {0}, {4, 5, 6}, 0)}, 0},
    };
    // A hit marks its source vertices on side flag and its target vertices on the other side, and
    // a pair is covered when one of its edge vertices is marked on its role side and one of its
    // face vertices on the opposite side. For example, a VF hit with flag 0 marks vertex 0 on side
    // 0 and vertices 4, 5 and 6 on side 1, which covers both pairs when their role is 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both pairs share the case's role, so the expected count is either 0 or 2.
        Fixture f({ef({0, 1, 4, 5, 6}), ef({0 | b, 1 | b, 4 | b, 5 | b, 6 | b})}, {c.side, c.side});
        std::vector<PRPMinContourHitInfo> best(1);
        best[0].hits = c.hits;
        best[0].combo_idx = 3;
        best[0].eligible = true;
        best[0].kring_src = 4;
        // Contour 0 uses pairs 0 and 1, giving anchor_count 2.
        f.finalize(best, runtimes_with({0, 1}), {0});
        const PRPMinContourHitInfo& r = best[0];
        EXPECT_EQ(r.covered_anchor_count, c.covered);
        EXPECT_EQ(r.anchor_count, 2u);
        // Coverage is the covered count over anchor_count; for example, 2 / 2 gives 1.0.
        EXPECT_EQ(r.coverage, static_cast<float>(c.covered) / 2.0f);
        EXPECT_EQ(r.hit_count, c.hits.size());
        // The penetration fields must equal a direct evaluation of the same hits with the
        // fixture's tables.
        const PrpPenetrationMeasures m = prp_eval_penetration_v2(c.hits, f.face_area, f.edge_area, f.vert_area,
                                                                 f.mesh.sa_vert_mass, f.face_normals, f.edge_normals,
                                                                 f.vert_normals);
        EXPECT_EQ(r.depth, m.depth);
        EXPECT_EQ(r.volume, m.volume);
        EXPECT_EQ(r.objective, m.objective);
        EXPECT_EQ(r.area, m.area);
        EXPECT_EQ(r.cost, m.cost);
        EXPECT_EQ(r.response_objective, prp_response_key(m.objective, r.coverage));
        // Cost is divided by the number of covered anchors, and the result is infinity when none
        // is covered.
        EXPECT_EQ(r.cost_per_covered, c.covered > 0 ? m.cost / static_cast<float>(c.covered) : inf);
        EXPECT_EQ(r.combo_idx, 3u);  // untouched fields
        EXPECT_TRUE(r.eligible);
        EXPECT_EQ(r.kring_src, 4u);
    }
}

// The finalisation recounts coverage with the rule the combo scoring uses: both agree on
// random hits and pairs.
TEST(PrpFinalisation, CoverageAgreesWithTheComboScoring) {
    // A fixed seed makes the 200 trials repeatable.
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint> vert(0, nv - 1), type(0, 2), bit(0, 1);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<CollisionPair::EfPair> pairs;
        std::vector<uint> sides;
        // Pair counts cycle from 1 to 5 and hit counts from 0 to 3 with the trial number, so empty
        // hit lists are included.
        const uint n_pairs = 1 + trial % 5;
        for (uint p = 0; p < n_pairs; ++p) {
            pairs.push_back(ef({vert(rng), vert(rng), vert(rng), vert(rng), vert(rng)}));
            sides.push_back(bit(rng));
        }
        Fixture f(pairs, sides);
        std::vector<HitInfo> hits;
        for (int h = 0; h < trial % 4; ++h) {
            hits.push_back(make_hit(type(rng), {vert(rng), vert(rng), vert(rng)}, {vert(rng), vert(rng), vert(rng)},
                                    bit(rng), 0.01f * static_cast<float>(h + 1)));
        }
        std::vector<uint> ids(n_pairs);
        for (uint p = 0; p < n_pairs; ++p) ids[p] = p;
        auto runtimes = runtimes_with(ids);
        // prp_fill_combo_eval_info on the same runtime and hits serves as the reference values.
        PRPMinContourHitInfo oracle;
        prp_fill_combo_eval_info(oracle, runtimes[0], hits, f.untangling, f.collision, f.mesh, f.face_area,
                                 f.edge_area, f.vert_area, f.face_normals, f.edge_normals, f.vert_normals);
        std::vector<PRPMinContourHitInfo> best(1);
        best[0].hits = hits;
        f.finalize(best, runtimes, {0});
        SCOPED_TRACE(trial);
        EXPECT_EQ(best[0].covered_anchor_count, oracle.covered_anchor_count);
        EXPECT_EQ(best[0].anchor_count, oracle.anchor_count);
        EXPECT_EQ(best[0].coverage, oracle.coverage);
        EXPECT_EQ(best[0].response_objective, oracle.response_objective);
        EXPECT_EQ(best[0].cost_per_covered, oracle.cost_per_covered);
        EXPECT_EQ(best[0].objective, oracle.objective);
    }
}

TEST(PrpFinalisation, SkipsNoResponseAndUnknownContoursAndHandlesEmptyLists) {
    Fixture f({ef({0, 1, 4, 5, 6})}, {0});
    std::vector<PrpStandardContourRuntime> runtimes(3);
    runtimes[0].ef_pairs = {0};
    runtimes[1].ef_pairs = {0};
    std::vector<PRPMinContourHitInfo> best(3);
    // This marks best[0] as a no-response result; being terminal and holding no hits, it must pass
    // through with its depth unchanged.
    prp_clear_suppressed_contour_response(best[0], 0);
    best[0].terminal = true;
    best[0].depth = 5.0f;  // a no-response result is left alone
    best[1].coverage = 1.0f;  // no hits, not terminal: re-evaluated
    best[1].covered_anchor_count = 1;
    best[1].response_objective = 1.0f;
    best[1].cost_per_covered = 1.0f;
    best[2].coverage = 1.0f;  // contour without pairs
    best[2].anchor_count = 9;
    best[2].hits = {make_hit(0, {0}, {4, 5, 6}, 0)};
    // Ids 3 and 7 lie past the three entries and must be skipped without aborting, and runtime 2
    // has no pairs.
    f.finalize(best, runtimes, {0, 1, 2, 3, 7});
    EXPECT_EQ(best[0].depth, 5.0f);
    EXPECT_EQ(best[1].coverage, 0.0f);
    EXPECT_EQ(best[1].covered_anchor_count, 0u);
    // best[1] has no hits, so its single anchor stays uncovered and both ratio fields become
    // infinity.
    EXPECT_EQ(best[1].anchor_count, 1u);
    EXPECT_EQ(best[1].response_objective, inf);
    EXPECT_EQ(best[1].cost_per_covered, inf);
    // A contour without pairs gets zero anchors and coverage 0, but its hit is still measured.
    EXPECT_EQ(best[2].coverage, 0.0f);
    EXPECT_EQ(best[2].anchor_count, 0u);
    EXPECT_EQ(best[2].hit_count, 1u);
    EXPECT_EQ(best[2].depth, 0.1f);
}

TEST(PrpFinalisation, DebugLinesAndStatisticsOnlyWithPrpDebug) {
    Fixture f({ef({0, 1, 4, 5, 6}), ef({2, 3, 4, 5, 6})}, {0, 0});
    std::vector<PRPMinContourHitInfo> best(1);
    best[0].hits = {make_hit(0, {0}, {4, 5, 6}, 0, 0.5f)};
    // The values before finalisation differ from what the single hit yields, so the log line and
    // the statistics show a change.
    best[0].hit_count = 7;
    best[0].depth = 1.0f;
    best[0].objective = 2.0f;
    best[0].cost = 3.0f;
    best[0].covered_anchor_count = 2;
    best[0].coverage = 1.0f;
    {
        qrl_test::LogCapture log;
        auto copy = best;
        f.finalize(copy, runtimes_with({0, 1}), {0});
        EXPECT_FALSE(log.contains("[Finalize response evaluation]"));
        EXPECT_TRUE(f.params->prp_debug_info.uint_stats.empty());
        // Only pair 0 is covered: the hit marks vertex 0 and face 4, 5, 6, while pair 1's edge (2,
        // 3) is never marked.
        EXPECT_EQ(copy[0].covered_anchor_count, 1u);
    }
    f.params->prp_debug = true;
    qrl_test::LogCapture log;
    f.finalize(best, runtimes_with({0, 1}), {0});
    const PRPMinContourHitInfo& r = best[0];
    // The expected line pairs each value before and after finalisation, with floats formatted as
    // {:.6e}.
    EXPECT_TRUE(log.contains(fmt::format(
        "  [Finalize response evaluation] Contour 0: hits 7 -> 1, coverage 2/2 (1.000000) -> 1/2 (0.500000), depth "
        "{:.6e} -> {:.6e}, objective {:.6e} -> {:.6e}, cost {:.6e} -> {:.6e}.",
        1.0f, r.depth, 2.0f, r.objective, 3.0f, r.cost)));
    const auto& u = f.params->prp_debug_info.uint_stats;
    const auto& fl = f.params->prp_debug_info.float_stats;
    EXPECT_EQ(u.at("prp.c0.finalize.pre_hit_count"), 7u);
    EXPECT_EQ(u.at("prp.c0.finalize.post_hit_count"), 1u);
    EXPECT_EQ(u.at("prp.c0.finalize.pre_covered_anchor_count"), 2u);
    EXPECT_EQ(u.at("prp.c0.finalize.post_covered_anchor_count"), 1u);
    EXPECT_EQ(fl.at("prp.c0.finalize.pre_contour_coverage"), 1.0f);
    EXPECT_EQ(fl.at("prp.c0.finalize.post_contour_coverage"), 0.5f);
    EXPECT_EQ(fl.at("prp.c0.finalize.pre_penetration_depth"), 1.0f);
    // The depth after finalisation, 0.5, is the dist of the single hit.
    EXPECT_EQ(fl.at("prp.c0.finalize.post_penetration_depth"), 0.5f);
    EXPECT_EQ(fl.at("prp.c0.finalize.pre_penetration_objective"), 2.0f);
    EXPECT_EQ(fl.at("prp.c0.finalize.post_penetration_objective"), r.objective);
    EXPECT_EQ(fl.at("prp.c0.finalize.pre_displacement_cost"), 3.0f);
    EXPECT_EQ(fl.at("prp.c0.finalize.post_displacement_cost"), r.cost);
    // Four uint and eight float keys show that nothing else is written.
    EXPECT_EQ(u.size(), 4u);
    EXPECT_EQ(fl.size(), 8u);
}

TEST(PrpFinalisationDeathTest, RangeAndRoleChecks) {
    const struct {
        const char* name;
        std::vector<CollisionPair::EfPair> pairs;
        std::vector<uint> sides;
        std::vector<uint> contour_pairs;
        HitInfo hit;
        bool terminal;
        const char* message;
    } cases[] = {
        {"terminal with hits", {ef({0, 1, 4, 5, 6})}, {0}, {0}, make_hit(0, {0}, {4, 5, 6}, 0), true,
         "PRP no-response contour 0 unexpectedly contains 1 materialized Hits."},
        {"hit role", {ef({0, 1, 4, 5, 6})}, {0}, {0}, make_hit(0, {0}, {4, 5, 6}, 2), false,
         "Finalized PRP Hit has invalid source mesh role 2."},
        {"source vertex", {ef({0, 1, 4, 5, 6})}, {0}, {0}, make_hit(0, {8}, {4, 5, 6}, 0), false,
         "Finalized PRP source vertex 8 exceeds vertex count 8."},
        {"target vertex", {ef({0, 1, 4, 5, 6})}, {0}, {0}, make_hit(0, {0}, {4, 9, 6}, 0), false,
         "Finalized PRP target vertex 9 exceeds vertex count 8."},
        {"pair beyond the roles", {ef({0, 1, 4, 5, 6})}, {}, {0}, make_hit(0, {0}, {4, 5, 6}, 0), false,
         "Finalized PRP contour pair 0 exceeds EF storage."},
        {"pair beyond the pairs", {}, {0}, {0}, make_hit(0, {0}, {4, 5, 6}, 0), false,
         "Finalized PRP contour pair 0 exceeds EF storage."},
        {"pair role", {ef({0, 1, 4, 5, 6})}, {3}, {0}, make_hit(0, {0}, {4, 5, 6}, 0), false,
         "Finalized PRP EF pair 0 has invalid mesh role 3."},
        {"pair vertex", {ef({0, 1, 4, 5, 8})}, {1}, {0}, make_hit(0, {0}, {4, 5, 6}, 0), false,
         "Finalized PRP EF pair 0 references a vertex outside 8 vertices."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty sides table and an empty pairs table give the same EF-storage message, so a
        // listed pair missing from either table is fatal.
        Fixture f(c.pairs, c.sides);
        std::vector<PRPMinContourHitInfo> best(1);
        best[0].hits = {c.hit};
        best[0].terminal = c.terminal;
        // The message is matched as a regular expression against the child's output.
        EXPECT_DEATH(f.finalize(best, runtimes_with(c.contour_pairs), {0}), c.message);
    }
}

}  // namespace
