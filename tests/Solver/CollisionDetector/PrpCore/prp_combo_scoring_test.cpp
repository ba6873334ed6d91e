/*
 * Checks the PRP combo-scoring functions: the response key built from objective and coverage, the
 * effective inverse-mass weight of a hit, the penetration measures over a hit list, the canonical
 * hit sort, the frontier hop lanes, the filling of a contour's combo evaluation record, and the
 * comparator that ranks combo results. The helpers `hit`, `random_hits` and `CoverageScene` build
 * the inputs: single hits, seeded random scenes over 40 primitives, and a fixed three-pair
 * contour. Each parallel path runs with a `compute::Scheduler` of 1 and then 8 workers, bound
 * before the call and unbound after it. The results must match a serial oracle or each other bit
 * for bit.
 */
#include "Solver/CollisionDetector/PrpCore/prp_combo_scoring.h"

#include "Compute/scheduler.h"
#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"
#include "support/bitwise_equal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>

namespace {

using namespace qrl;
using RayCasting::HitInfo;

const float inf = std::numeric_limits<float>::infinity();
const float nan_f = std::numeric_limits<float>::quiet_NaN();

// Builds a HitInfo from a source and a target vertex triple and a barycentric pair (a, b). The
// direction defaults to +y and the flag to 0; the caller fills unused vertex slots with filler ids
// such as 9 or absent_index.
HitInfo hit(uint type, uint src_prim, std::array<uint, 3> src, std::array<uint, 3> dst, float a, float b, float dist,
            float3 dir = float3(0, 1, 0), uint flag = 0) {
    HitInfo h;
    h.type = type;
    h.src_prim = src_prim;
    for (int k = 0; k < 3; ++k) {
        h.src_verts[k] = src[k];
        h.dst_verts[k] = dst[k];
    }
    h.bary = float2(a, b);
    h.dist = dist;
    h.dir = dir;
    h.flag = flag;
    return h;
}

TEST(PrpResponseKey, Table) {
    const float max = std::numeric_limits<float>::max();
    const float denorm = std::numeric_limits<float>::denorm_min();
    // The key behaves as objective / coverage², for example 0.5 / 0.5² = 2. It is inf when
    // coverage is zero, negative, NaN or infinite, when the objective is NaN or infinite, and when
    // the quotient overflows (1e30 / 1e-10) or the square of a denormal coverage underflows. A
    // zero objective still gives 0 for a denormal coverage.
    const struct {
        float objective, coverage, key;
    } cases[] = {
        {0.5f, 0.5f, 2.0f}, {0.0f, 1.0f, 0.0f},   {1.0f, 0.0f, inf},       {nan_f, 1.0f, inf},
        {inf, 1.0f, inf},   {1.0f, nan_f, inf},   {1.0f, -0.5f, inf},      {1.0f, inf, inf},
        {1e30f, 1e-5f, inf}, {max, 1.0f, max},    {1e-30f, denorm, inf},   {0.0f, denorm, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.objective << " / " << c.coverage);
        EXPECT_EQ(prp_response_key(c.objective, c.coverage), c.key);
    }
    // Coverage above 1 is not clamped: 1 / 3² must equal the double quotient 1/9 rounded to float.
    EXPECT_EQ(prp_response_key(1.0f, 3.0f), static_cast<float>(1.0 / 9.0));
}

TEST(PrpInverseMassWeight, Table) {
    const std::vector<float> mass = {1.0f, 2.0f, 4.0f, 0.5f, 0.0f};
    const float z = 1e8f;  // 1 / the floored mass of vertex 4
    // The weights square the barycentric coordinates over each vertex mass. Type 0 gives its one
    // source weight 1 and its targets a, b, 1-a-b, so the first row is 1/1 + 0.2²/2 + 0.3²/4 +
    // 0.5²/0.5. Type 1 uses a, 1-a on the sources and b, 1-b on the targets. Type 2 mirrors type
    // 0, and any other type (7 here) gives 1.
    const struct {
        HitInfo h;
        float expected;
    } cases[] = {
        {hit(0, 0, {0, 9, 9}, {1, 2, 3}, 0.2f, 0.3f, 0), 1.0f + 0.04f / 2 + 0.09f / 4 + 0.25f / 0.5f},
        {hit(1, 0, {0, 1, 9}, {2, 3, 9}, 0.2f, 0.3f, 0), 0.04f + 0.64f / 2 + 0.09f / 4 + 0.49f / 0.5f},
        {hit(2, 0, {1, 2, 3}, {0, 9, 9}, 0.2f, 0.3f, 0), 0.04f / 2 + 0.09f / 4 + 0.25f / 0.5f + 1.0f},
        {hit(7, 0, {0, 0, 0}, {0, 0, 0}, 0.2f, 0.3f, 0), 1.0f},
        {hit(0, 0, {4, 9, 9}, {1, 2, 3}, 0.0f, 0.0f, 0), z + 1.0f / 0.5f},
    };
    // The tolerance is relative (1e-6 of the expected value), so the 1e8 row is held as tightly as
    // the small ones.
    for (const auto& c : cases) EXPECT_NEAR(compute_effective_inverse_mass_weight(c.h, mass), c.expected,
                                            1e-6f * c.expected);
}

// Per-primitive areas, masses and unit normals, indexed by a hit's src_prim or vertex ids, plus
// the hits themselves.
struct HitScene {
    std::vector<float> face_area, edge_area, vert_area, mass;
    std::vector<float3> face_n, edge_n, vert_n;
    std::vector<HitInfo> hits;
};

// Deterministic for a given seed. Every seventh mass (i = 0, 7, 14, ...) is zero to exercise the
// mass floor. Types are drawn from 0 to 3, so type 3 hits land outside the three primitive
// families. b is at most 1-a, so the third barycentric weight is never negative, and distances
// stay below 0.01.
HitScene random_hits(uint count, uint seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f), s(-1.0f, 1.0f);
    HitScene h;
    const uint n = 40;
    for (uint i = 0; i < n; ++i) {
        h.face_area.push_back(u(rng));
        h.edge_area.push_back(u(rng));
        h.vert_area.push_back(u(rng));
        h.mass.push_back(i % 7 == 0 ? 0.0f : u(rng));
        h.face_n.push_back(glm::normalize(float3(s(rng), s(rng), s(rng))));
        h.edge_n.push_back(glm::normalize(float3(s(rng), s(rng), s(rng))));
        h.vert_n.push_back(glm::normalize(float3(s(rng), s(rng), s(rng))));
    }
    std::uniform_int_distribution<uint> id(0, n - 1), type(0, 3);
    for (uint k = 0; k < count; ++k) {
        const float a = u(rng), b = (1.0f - a) * u(rng);
        h.hits.push_back(hit(type(rng), id(rng), {id(rng), id(rng), id(rng)}, {id(rng), id(rng), id(rng)}, a, b,
                             0.01f * u(rng), glm::normalize(float3(s(rng), s(rng), s(rng)))));
    }
    return h;
}

// Passes the scene arrays in the order prp_eval_penetration_v2 takes them.
PrpPenetrationMeasures measures(const HitScene& h) {
    return prp_eval_penetration_v2(h.hits, h.face_area, h.edge_area, h.vert_area, h.mass, h.face_n, h.edge_n,
                                   h.vert_n);
}

// The measures against a serial double-precision oracle, and the same bits for 1 and 8
// workers (the blocks combine in block order).
TEST(PrpPenetrationMeasures, MatchASerialOracleForAnyWorkerCount) {
    const HitScene h = random_hits(1500, 9);
    // The oracle accumulates in double. A hit reads area and normal from the vertex, edge or face
    // arrays for types 0, 1 and 2, while type 3 adds no area and no volume. Each hit still raises
    // depth and, when its weight exceeds 1e-8, adds (dist + 0.003)² / weight to the cost.
    double volume = 0, depth = 0, area = 0, cost = 0;
    for (const HitInfo& x : h.hits) {
        double a = 0;
        float3 n(0.0f);
        if (x.type == 0) a = h.vert_area[x.src_prim], n = h.vert_n[x.src_prim];
        if (x.type == 1) a = h.edge_area[x.src_prim], n = h.edge_n[x.src_prim];
        if (x.type == 2) a = h.face_area[x.src_prim], n = h.face_n[x.src_prim];
        volume += a * std::fabs(double(glm::dot(n, x.dir))) * x.dist;
        depth = std::max(depth, double(x.dist));
        area += a;
        const double m = compute_effective_inverse_mass_weight(x, h.mass);
        if (m > 1e-8) cost += (x.dist + 0.003) * (x.dist + 0.003) / m;
    }
    std::vector<PrpPenetrationMeasures> runs;
    for (const uint workers : {1u, 8u}) {
        compute::Scheduler scheduler(workers);
        scheduler.bind();
        runs.push_back(measures(h));
        scheduler.unbind();
    }
    const PrpPenetrationMeasures& m = runs[0];
    EXPECT_NEAR(m.volume, volume, 1e-4 * volume);
    // Depth is a plain maximum with no rounding, so it is compared exactly, not within a
    // tolerance.
    EXPECT_EQ(m.depth, static_cast<float>(depth));
    EXPECT_NEAR(m.area, area, 1e-4 * area);
    EXPECT_NEAR(m.cost, cost, 1e-4 * cost);
    // The objective is area × depth², computed from the stored float fields.
    EXPECT_EQ(m.objective, m.area * m.depth * m.depth);
    // A bytewise comparison, so the 1- and 8-worker runs must agree in every field and in any
    // padding bytes.
    EXPECT_EQ(std::memcmp(&runs[0], &runs[1], sizeof(PrpPenetrationMeasures)), 0);

    // No hits: zeros. One hit at distance 0 still costs 0.003² over its inverse mass.
    const PrpPenetrationMeasures none = prp_eval_penetration_v2({}, {}, {}, {}, {}, {}, {}, {});
    EXPECT_EQ(none.volume + none.depth + none.area + none.objective + none.cost, 0.0f);
    HitScene one = h;
    one.hits = {hit(0, 3, {1, 9, 9}, {2, 3, 4}, 0.5f, 0.25f, 0.0f)};
    const float w = compute_effective_inverse_mass_weight(one.hits[0], one.mass);
    EXPECT_FLOAT_EQ(measures(one).cost, 0.003f * 0.003f / w);
    EXPECT_EQ(measures(one).depth, 0.0f);
}

// The canonical order: (type, src_prim, dst_prim) ascending, then the bits of dist and the
// weights; any permutation of a hit list sorts to the same list, so its measures have the
// same bits whichever order the hits were gathered in (and differ without the sort).
TEST(PrpCanonicalHitOrder, AnyGatherOrderScoresTheSame) {
    HitScene h = random_hits(1500, 21);
    // Only 13 distinct dst_prim values, so many hits share (type, src_prim, dst_prim) and the
    // later keys must break those ties.
    for (std::size_t k = 0; k < h.hits.size(); ++k) h.hits[k].dst_prim = static_cast<uint>(k % 13);
    // Equal (type, src, dst) with different distances, and equal distances with other weights.
    h.hits.push_back(h.hits[0]);
    h.hits.back().dist += 0.001f;
    h.hits.push_back(h.hits[0]);
    h.hits.back().bary.y += 0.01f;

    HitScene sorted = h;
    prp_sort_hits_canonically(sorted.hits);
    const auto key = [](const HitInfo& x) {
        return std::make_tuple(x.type, x.src_prim, x.dst_prim, std::bit_cast<uint>(x.dist),
                               std::bit_cast<uint>(x.bary.x), std::bit_cast<uint>(x.bary.y));
    };
    for (std::size_t k = 1; k < sorted.hits.size(); ++k) {
        // Strictly increasing keys: after sorting no two hits may have equal keys, which the two
        // added hits test by differing only in dist or in bary.y.
        ASSERT_LT(key(sorted.hits[k - 1]), key(sorted.hits[k])) << k;
    }

    const PrpPenetrationMeasures canonical = measures(sorted);
    std::mt19937 rng(5);
    bool gather_order_shows = false;
    for (int run = 0; run < 4; ++run) {
        HitScene shuffled = h;
        std::shuffle(shuffled.hits.begin(), shuffled.hits.end(), rng);
        const PrpPenetrationMeasures unsorted = measures(shuffled);
        // Records whether any shuffled, unsorted list scores differently, since float sums depend
        // on the order of addition.
        gather_order_shows |= std::memcmp(&unsorted, &canonical, sizeof(unsorted)) != 0;
        prp_sort_hits_canonically(shuffled.hits);
        // Every shuffle sorts back to the same key sequence, so the measures computed next must
        // match the canonical ones bit for bit.
        for (std::size_t k = 0; k < sorted.hits.size(); ++k) ASSERT_EQ(key(shuffled.hits[k]), key(sorted.hits[k]));
        const PrpPenetrationMeasures again = measures(shuffled);
        EXPECT_EQ(std::memcmp(&again, &canonical, sizeof(again)), 0) << "run " << run;
    }
    EXPECT_TRUE(gather_order_shows);  // the sums do see the order: the sort is what makes them agree
}

// Hop lanes over many hits against a serial scan, for 1 and 8 workers.
TEST(PrpFrontierHops, MatchASerialScanForAnyWorkerCount) {
    const HitScene h = random_hits(1200, 4);
    PrpStandardContourRuntime r;
    std::mt19937 rng(8);
    std::uniform_int_distribution<uint> hop(0, 12);
    for (uint s = 0; s < 2; ++s) {
        r.hop_dist[s].resize(30);  // vertices 30 to 39 fall back to the frontier pairs
        // About one entry in thirteen is absent_index (when the first draw is 12); the others take
        // a second draw from 0 to 12.
        for (uint& x : r.hop_dist[s]) x = hop(rng) == 12 ? absent_index : hop(rng);
        // Side 0 lists every vertex from 30 to 39 and side 1 every other one (30, 32, ..., 38),
        // each at level 20 + v.
        for (uint v = 30; v < 40; v += 1 + s) r.frontier_level_pairs[s].emplace_back(v, 20 + v);
    }
    PrpHitHopRange expected;
    // The serial lookup reads the dense field below vertex 30 and otherwise takes the last
    // matching frontier pair. A vertex with no level is skipped, so an untouched lane keeps min
    // absent_index and max 0.
    const auto take = [&](uint lane, uint side, uint v) {
        uint x = absent_index;
        if (v < 30) x = r.hop_dist[side][v];
        for (const auto& [u, level] : r.frontier_level_pairs[side]) x = (v >= 30 && u == v) ? level : x;
        if (x == absent_index) return;
        expected.min[lane] = std::min(expected.min[lane], x);
        expected.max[lane] = std::max(expected.max[lane], x);
    };
    for (const HitInfo& x : h.hits) {
        // Type 0 has one source and three targets, type 1 two of each, type 2 three sources and
        // one target; any other type contributes no vertices.
        const uint ns = x.type == 0 ? 1 : x.type == 1 ? 2 : x.type == 2 ? 3 : 0;
        const uint nd = x.type == 0 ? 3 : x.type == 1 ? 2 : x.type == 2 ? 1 : 0;
        // Lane 0 takes side-0 hops of sources, lane 2 side-1 hops of sources, lane 1 side-1 hops
        // of targets and lane 3 side-0 hops of targets.
        for (uint k = 0; k < ns; ++k) take(0, 0, x.src_verts[k]), take(2, 1, x.src_verts[k]);
        for (uint k = 0; k < nd; ++k) take(1, 1, x.dst_verts[k]), take(3, 0, x.dst_verts[k]);
    }
    for (const uint workers : {1u, 8u}) {
        compute::Scheduler scheduler(workers);
        scheduler.bind();
        const PrpHitHopRange got = compute_hit_min_max_frontier_hop(r, h.hits);
        scheduler.unbind();
        EXPECT_EQ(got.min, expected.min) << workers;
        EXPECT_EQ(got.max, expected.max) << workers;
    }
}

/// A runtime over three pairs: pair 0 edge (0,1) face (5,6,7) on side 0; pair 1 edge (2,3)
/// face (5,6,8) on side 1; pair 2 edge (9,10) face (11,12,13) on side 0.
struct CoverageScene {
    PrpStandardContourRuntime runtime;
    HostUntanglingData untangling;
    HostCollisionData collision;
    HostMeshData mesh;
    std::vector<float> area = std::vector<float>(20, 1.0f);
    std::vector<float3> normals = std::vector<float3>(20, float3(0, 1, 0));
    CoverageScene() {
        const uint words[3][5] = {{0, 1, 5, 6, 7}, {2, 3, 5, 6, 8}, {9, 10, 11, 12, 13}};
        for (const auto& w : words) {
            CollisionPair::EfPair p;
            // Bit 31 is set on the third word, the first face vertex, of each pair.
            for (int k = 0; k < 5; ++k) p.indices[k] = w[k] | (k == 2 ? 0x80000000u : 0u);
            collision.narrow_phase_list_ef.push_back(p);
        }
        // Only pair 1 sits on side 1, matching the struct comment.
        untangling.ef_pair_mesh_index = {0u, 1u, 0u};
        // The contour holds all three pairs, so every fill reports anchor_count 3.
        runtime.ef_pairs = {0u, 1u, 2u};
        mesh.num_verts = 20;
        mesh.sa_vert_mass.assign(20, 1.0f);
        // All hops start absent; each test sets only the vertices it reads.
        runtime.hop_dist[0].assign(20, absent_index);
        runtime.hop_dist[1].assign(20, absent_index);
    }
    // The kring values default to 4. The same unit areas and +y normals serve the face, edge and
    // vertex families.
    PRPMinContourHitInfo fill(const std::vector<HitInfo>& hits, uint kring_src = 4, uint kring_dst = 4) const {
        PRPMinContourHitInfo r;
        r.kring_src = kring_src;
        r.kring_dst = kring_dst;
        prp_fill_combo_eval_info(r, runtime, hits, untangling, collision, mesh, area, area, area, normals, normals,
                                 normals);
        return r;
    }
};

TEST(PrpFillComboEvalInfo, CoverageKeyAndFrontier) {
    CoverageScene s;
    // No hits.
    const PRPMinContourHitInfo none = s.fill({});
    EXPECT_EQ(none.hit_count, 0u);
    EXPECT_EQ(none.covered_anchor_count, 0u);
    EXPECT_EQ(none.anchor_count, 3u);
    EXPECT_EQ(none.coverage, 0.0f);
    EXPECT_EQ(none.response_objective, inf);
    EXPECT_EQ(none.cost_per_covered, inf);
    // The two convergence checks fit a rule that each maximum hop must be strictly below its
    // kring. With no hits, 0 against kring_src 0 fails; later, 3 against kring_dst 3 fails and 3
    // against 4 holds.
    EXPECT_EQ(none.max_frontier_hop_src + none.max_frontier_hop_dst, 0u);
    EXPECT_TRUE(none.frontier_converged);
    EXPECT_FALSE(s.fill({}, 0u, 4u).frontier_converged);

    // A VF hit covers pair 0; an EE hit with flag 1 puts its source on side 1 and covers pair 1.
    s.runtime.hop_dist[0][0] = 2;
    s.runtime.hop_dist[1][5] = 3;
    s.runtime.hop_dist[1][6] = 1;
    s.runtime.hop_dist[1][2] = 5;
    const HitInfo vf = hit(0, 0, {0, absent_index, absent_index}, {5, 6, 7}, 0.3f, 0.3f, 0.02f);
    const HitInfo ee = hit(1, 0, {2, 4, absent_index}, {6, 14, absent_index}, 0.5f, 0.5f, 0.01f, float3(0, 1, 0), 1);
    const PRPMinContourHitInfo r = s.fill({vf, ee});
    EXPECT_EQ(r.hit_count, 2u);
    EXPECT_EQ(r.covered_anchor_count, 2u);
    // Pairs 0 and 1 are covered out of three anchors, so coverage is 2/3.
    EXPECT_EQ(r.coverage, 2.0f / 3.0f);
    EXPECT_EQ(r.depth, 0.02f);
    // Each hit's source primitive has area 1, so the two hits sum to 2. The objective is then 2 ×
    // 0.02², with 0.02 being the deeper hit.
    EXPECT_EQ(r.area, 2.0f);
    EXPECT_EQ(r.objective, 2.0f * 0.02f * 0.02f);
    EXPECT_EQ(r.response_objective, prp_response_key(r.objective, r.coverage));
    EXPECT_EQ(r.cost_per_covered, r.cost / 2.0f);
    // Lane 0: side-0 hops of sources (vertex 0: 2); lane 1: side-1 hops of targets (5: 3, 6: 1).
    EXPECT_EQ(r.max_frontier_hop_src, 2u);
    EXPECT_EQ(r.max_frontier_hop_dst, 3u);
    EXPECT_TRUE(r.frontier_converged);
    EXPECT_FALSE(s.fill({vf, ee}, 4u, 3u).frontier_converged);
    // Lane 2 holds the side-1 hop 5 of source vertex 2. Lane 3 finds no side-0 target hop, so it
    // keeps min absent_index and max 0.
    const PrpHitHopRange lanes = compute_hit_min_max_frontier_hop(s.runtime, {vf, ee});
    EXPECT_EQ(lanes.min, uint4(2u, 1u, 5u, absent_index));
    EXPECT_EQ(lanes.max, uint4(2u, 3u, 5u, 0u));

    // Hops past the dense field come from the frontier pairs.
    PrpStandardContourRuntime sparse;
    sparse.frontier_level_pairs[0] = {{0u, 7u}, {3u, 9u}};
    // The sparse runtime has no dense field, so vertex 0 takes level 7 from its frontier pair.
    const PrpHitHopRange far = compute_hit_min_max_frontier_hop(sparse, {vf});
    EXPECT_EQ(far.max[0], 7u);

    // A contour without pairs.
    s.runtime.ef_pairs.clear();
    const PRPMinContourHitInfo empty = s.fill({vf});
    EXPECT_EQ(empty.anchor_count, 0u);
    EXPECT_EQ(empty.coverage, 0.0f);
    EXPECT_EQ(empty.response_objective, inf);
}

// Stores a key computed from the given objective and coverage; all other record fields keep their
// defaults.
PRPMinContourHitInfo scored(float objective, float coverage, float depth, float cost, uint hits, uint combo) {
    PRPMinContourHitInfo r;
    r.objective = objective;
    r.coverage = coverage;
    r.response_objective = prp_response_key(objective, coverage);
    r.depth = depth;
    r.cost = cost;
    r.hit_count = hits;
    r.combo_idx = combo;
    return r;
}

// Ties within the tolerance fall through to the next key, in the order K, depth, cost, hit
// count, combo index; a finite value ranks before a non-finite one.
TEST(PrpComboComparator, TieOrderTable) {
    const struct {
        const char* name;
        PRPMinContourHitInfo a, b;
        bool a_first;
    } cases[] = {
        {"smaller K", scored(1, 1, 9, 9, 9, 9), scored(2, 1, 0, 0, 0, 0), true},
        {"K tie, smaller depth", scored(1, 1, 1, 9, 9, 9), scored(1.000001f, 1, 2, 0, 0, 0), true},
        {"K and depth tie, smaller cost", scored(1, 1, 1, 1, 9, 9), scored(1, 1, 1.000001f, 2, 0, 0), true},
        {"keys tie, fewer hits", scored(1, 1, 1, 1, 3, 9), scored(1, 1, 1, 1.000001f, 4, 0), true},
        {"all tie, smaller combo", scored(1, 1, 1, 1, 3, 2), scored(1, 1, 1, 1, 3, 5), true},
        {"just past the tolerance", scored(1, 1, 9, 9, 9, 9), scored(1.00002f, 1, 0, 0, 0, 0), true},
        {"finite K before infinite", scored(100, 1, 9, 9, 9, 9), scored(1, 0, 0, 0, 0, 0), true},
        {"NaN objective is infinite K", scored(nan_f, 1, 0, 0, 0, 0), scored(5, 1, 9, 9, 9, 9), false},
        {"both K infinite, depth decides", scored(1, 0, 2, 0, 0, 0), scored(1, 0, 1, 9, 9, 9), false},
        {"infinite depth after finite", scored(1, 1, inf, 0, 0, 0), scored(1, 1, 3, 9, 9, 9), false},
        {"both depths NaN, cost decides", scored(1, 1, nan_f, 1, 9, 9), scored(1, 1, nan_f, 2, 0, 0), true},
        {"tiny values tie by the absolute term", scored(0, 1, 1e-8f, 5e-8f, 1, 0), scored(0, 1, 0, 0, 2, 1),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prp_combo_result_better(c.a, c.b), c.a_first);
        EXPECT_EQ(prp_combo_result_better(c.b, c.a), !c.a_first);
    }
}

// Random records drawn from few values (so ties are common): irreflexive, asymmetric, and
// exactly one of the two orders holds for different combo indices.
TEST(PrpComboComparator, PropertiesOnRandomRecords) {
    std::mt19937 rng(21);
    // Neighbours within the tolerance, zero, infinity and NaN make ties and non-finite comparisons
    // frequent.
    const float values[] = {0.0f, 1e-8f, 1.0f, 1.000001f, 1.5f, 2.0f, inf, nan_f};
    const float coverages[] = {0.0f, 0.5f, 1.0f};
    std::uniform_int_distribution<int> v(0, 7), c(0, 2), n(0, 3);
    std::vector<PRPMinContourHitInfo> records;
    for (uint i = 0; i < 300; ++i) {
        records.push_back(scored(values[v(rng)], coverages[c(rng)], values[v(rng)], values[v(rng)],
                                 static_cast<uint>(n(rng)), i));
    }
    for (const auto& a : records) {
        EXPECT_FALSE(prp_combo_result_better(a, a));
        for (const auto& b : records) {
            const bool ab = prp_combo_result_better(a, b), ba = prp_combo_result_better(b, a);
            EXPECT_FALSE(ab && ba);
            // The combo index is the last key, so distinct indices must always be ordered one way
            // or the other.
            if (a.combo_idx != b.combo_idx) {
                EXPECT_TRUE(ab || ba);
            }
        }
    }
    // Only objective and coverage count, not a stale stored key.
    PRPMinContourHitInfo stale = scored(1, 1, 0, 0, 0, 0);
    stale.response_objective = 1e-9f;
    // A comparator that read the stored 1e-9 would put this record first. Recomputed, its K is 1
    // against the other's 0.5, so it loses.
    EXPECT_FALSE(prp_combo_result_better(stale, scored(0.5f, 1, 9, 9, 9, 9)));
}

// The scored test.
TEST(PrpComboComparator, ScoredResults) {
    PRPMinContourHitInfo r = scored(1, 0.5f, 1, 1, 1, 0);
    r.hits.resize(1);
    r.covered_anchor_count = 1;
    EXPECT_TRUE(prp_result_is_scored(r));
    // The base record has hits, a finite objective, positive coverage and a covered anchor. Each
    // copy below breaks exactly one of these and must not count as scored.
    PRPMinContourHitInfo no_hits = r;
    no_hits.hits.clear();
    PRPMinContourHitInfo nan_objective = r;
    nan_objective.objective = nan_f;
    PRPMinContourHitInfo zero_coverage = r;
    zero_coverage.coverage = 0.0f;
    PRPMinContourHitInfo uncovered = r;
    uncovered.covered_anchor_count = 0;
    for (const auto& x : {no_hits, nan_objective, zero_coverage, uncovered}) EXPECT_FALSE(prp_result_is_scored(x));
}

}  // namespace
