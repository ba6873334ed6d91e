/*
 * Tests the linear BVH of the broad phase, starting with Morton keys and the hierarchy kernels
 * over hand-made keys. Randomized builds and refits must give a valid, healthy tree that is
 * identical across worker counts. Further tests cover the packet overlap test lane by lane,
 * allocation, fatal health errors, and the vertex-face, edge-edge and edge-face candidate queries,
 * checked against a brute-force box oracle and exact narrow-phase distances. The BroadPhase
 * harness owns the scene, device and both trees; tests call build, then set_end_positions and
 * refit, then query, and download device arrays to check them on the host.
 */
#include "Solver/CollisionDetector/BroadPhase/lbvh.h"

#include "Compute/scheduler.h"
#include "Solver/CollisionDetector/BroadPhase/contact_pair_filter.h"
#include "Solver/SimulationCore/collision_data.h"
#include "support/broad_phase_harness.h"
#include "support/exact_distances.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <utility>

namespace qrl::test {
namespace {

using PairSet = std::set<Pair>;

// ---------------------------------------------------------------------------------------
// Keys and hierarchy formulas

TEST(LbvhKeys, MortonCodesAndKeysOfKnownPoints) {
    // Each case pairs a point and a primitive index with its expected 64-bit key; every case shows
    // the index in the low 32 bits and the code in the high 32.
    struct Case {
        float3 q;
        uint index;
        std::uint64_t key;
    };
    // A bin is 1/1024 of the unit cube per axis; 1.5 bins puts a coordinate in the second bin, so
    // the three single-axis cases show x, y and z landing on bits 2, 1 and 0 of the high word.
    const float bin = 1.0f / 1024.0f;
    for (const Case& c : {Case{float3(0.0f), 5, 0x5ull}, Case{float3(1.0f), 5, 0x3FFFFFFF00000005ull},
                          Case{float3(1.5f * bin, 0, 0), 0, 0x4ull << 32}, Case{float3(0, 1.5f * bin, 0), 0, 0x2ull << 32},
                          Case{float3(0, 0, 1.5f * bin), 0, 0x1ull << 32}, Case{float3(0.5f, 0, 0), 7, (0x20000000ull << 32) | 7},
                          Case{float3(-3.0f, 2.0f, NAN), 1, (0x1B6DB6DBull << 32) | 1}}) {
        EXPECT_EQ(compute_morton64(c.q, c.index), c.key) << c.q.x << " " << c.q.y << " " << c.q.z;
    }
    // clz_ulong counts leading zero bits of a 64-bit value and gives 64 for zero.
    EXPECT_EQ(clz_ulong(0), 64);
    EXPECT_EQ(clz_ulong(1), 63);
    EXPECT_EQ(clz_ulong(0x8000000000000000ull), 0);
}

// Builds the hierarchy kernels over given sorted keys and returns children of every node.
std::pair<std::vector<uint2>, uint> hierarchy_of_sorted_keys(const std::vector<std::uint64_t>& keys) {
    // The soup sizes the face tree to one leaf per key.
    BroadPhase bp(triangle_soup(static_cast<uint>(keys.size()), SoupLayout::uniform, 1));
    DeviceLbvhData& d = bp.face_data;
    std::vector<uint> order(keys.size());
    // The sorted order is taken from each key's low 32 bits, which hold the primitive index.
    for (std::size_t i = 0; i < keys.size(); ++i) order[i] = static_cast<uint>(keys[i]);
    // Runs reset, key and order upload, leaf reorder, hierarchy and verification in stream order,
    // then waits so the downloads see finished results.
    bp.kd.stream << bp.face_tree.fn_reset_tree().dispatch(d.num_nodes) << d.sorted_morton_keys.copy_from(keys.data())
                 << d.sorted_order.copy_from(order.data()) << bp.face_tree.fn_reorder_leaves().dispatch(d.num_leaves)
                 << bp.face_tree.fn_make_hierarchy().dispatch(d.num_inner)
                 << bp.face_tree.fn_verify_tree().dispatch(d.num_inner) << compute::synchronize();
    // Returns the children of every node, leaves included, and the first health flag, 1 for a
    // healthy tree.
    return {download(bp.kd, d.children), download(bp.kd, d.is_healthy)[0]};
}

TEST(LbvhHierarchy, EightLeafChildrenTableAndTwoLeafSwap) {
    // Eight distinct codes already in ascending order; 8 leaves give 7 inner nodes at 0..6 and
    // leaves at 7..14, leaf i being node 7 + i.
    const std::vector<std::uint64_t> codes = {0b00001, 0b00010, 0b00100, 0b00101, 0b10011, 0b11000, 0b11001, 0b11110};
    std::vector<std::uint64_t> keys;
    for (uint i = 0; i < 8; ++i) keys.push_back((codes[i] << 32) | i);
    const auto [children, healthy] = hierarchy_of_sorted_keys(keys);
    // Row k holds the children of inner node k; only the first 7 rows are inner nodes, so the leaf
    // rows are cut off below.
    const std::vector<uint2> expected = {{3, 4}, {8, 7}, {10, 9}, {1, 2}, {11, 5}, {14, 6}, {13, 12}};
    EXPECT_EQ(std::vector<uint2>(children.begin(), children.begin() + 7), expected);
    EXPECT_EQ(healthy, 1u);

    // Two equal codes differ only in the index half; the single inner node is the root, its leaves
    // are nodes 1 and 2, and the root lists node 2 first.
    const auto [two, two_healthy] = hierarchy_of_sorted_keys({(7ull << 32) | 0, (7ull << 32) | 1});
    EXPECT_EQ(two[0], uint2(2, 1));
    EXPECT_EQ(two_healthy, 1u);
}

// ---------------------------------------------------------------------------------------
// Construction and refit: a randomized property test

// Checks that the downloaded tree is a binary tree over all leaves whose inner nodes each
// cover a contiguous range of sorted positions; returns the node count reached.
void expect_valid_tree(const DeviceLbvhData& d, const std::vector<uint>& parents, const std::vector<uint2>& children,
                       const std::vector<uint>& prim, const std::vector<uint>& order,
                       const std::vector<std::uint64_t>& sorted_keys, const std::vector<uint>& last_position) {
    // Leaf i, at sorted position i, is node m + i; every check below relies on that layout.
    const uint n = d.num_leaves, m = d.num_inner;
    // Keys must be strictly ascending, so the index half makes every key unique even where codes
    // repeat.
    for (uint i = 1; i < n; ++i) ASSERT_LT(sorted_keys[i - 1], sorted_keys[i]) << i;
    std::vector<uint> seen(n, 0);
    for (uint i = 0; i < n; ++i) {
        ASSERT_EQ(static_cast<uint>(sorted_keys[i]), order[i]);
        ASSERT_LT(order[i], n);
        ++seen[order[i]];
        // A leaf holds its primitive both as its primitive index and in both child fields.
        ASSERT_EQ(prim[m + i], order[i]);
        ASSERT_EQ(children[m + i], uint2(order[i]));
    }
    // Every primitive appears exactly once, so the sorted order is a permutation of 0..n-1.
    ASSERT_EQ(std::count(seen.begin(), seen.end(), 1u), static_cast<std::ptrdiff_t>(n));
    ASSERT_EQ(parents[0], lbvh_invalid_index);
    // With one leaf, node 0 is the root and must carry the only primitive; the traversal below is
    // skipped.
    if (n == 1) {
        ASSERT_EQ(prim[0], order[0]);
        return;
    }
    // Every node is reached once from the root; ranges of sorted positions are contiguous.
    std::vector<uint> lo(d.num_nodes), hi(d.num_nodes), count(d.num_nodes, 0), visits(d.num_nodes, 0);
    std::vector<uint> post;
    // Iterative depth-first walk from the root; post collects nodes in visit order, each parent
    // before its children.
    std::vector<uint> stack = {0};
    while (!stack.empty()) {
        const uint v = stack.back();
        stack.pop_back();
        ASSERT_LT(v, d.num_nodes);
        // A node reached twice would mean two parents point to it.
        ASSERT_EQ(visits[v]++, 0u) << "node " << v << " reached twice";
        post.push_back(v);
        if (v >= m) continue;
        // Inner nodes carry no primitive, and each child must name this node as its parent.
        ASSERT_EQ(prim[v], lbvh_invalid_index);
        for (const uint c : {children[v].x, children[v].y}) {
            ASSERT_EQ(parents[c], v);
            stack.push_back(c);
        }
    }
    // Reaching exactly num_nodes nodes means no node is cut off from the root.
    ASSERT_EQ(post.size(), static_cast<std::size_t>(d.num_nodes));
    // Walking the visit order backwards handles every child before its parent, so both children's
    // lo, hi and count are ready when the parent is reached.
    for (auto it = post.rbegin(); it != post.rend(); ++it) {
        const uint v = *it;
        if (v >= m) {
            // A leaf covers only its own sorted position.
            lo[v] = hi[v] = v - m;
            count[v] = 1;
            continue;
        }
        const uint a = children[v].x, b = children[v].y;
        lo[v] = std::min(lo[a], lo[b]);
        hi[v] = std::max(hi[a], hi[b]);
        count[v] = count[a] + count[b];
        // A range holding as many leaves as its length has no gaps; e.g. children covering 0..1
        // and 3..3 give range 0..3 with count 3, which fails.
        ASSERT_EQ(hi[v] - lo[v] + 1, count[v]) << "node " << v << " covers a range with holes";
        // Each inner node's stored last position must equal the highest sorted position it covers.
        ASSERT_EQ(last_position[v], hi[v]) << "node " << v;
    }
    ASSERT_EQ(count[0], n);
}

// After a refit each inner box is the union of its children's, the flags are settled and
// every leaf box is its primitive's box over both positions, grown by the offset.
void expect_refitted(BroadPhase& bp, const DeviceLbvhData& d, bool face_tree) {
    // Boxes, children, order, per-vertex offsets and end positions are downloaded once; start
    // positions come from the host scene.
    const auto boxes = download(bp.kd, d.node_aabbs);
    const auto children = download(bp.kd, d.children);
    const auto order = download(bp.kd, d.sorted_order);
    const auto off = download(bp.kd, bp.offsets);
    const auto x1 = download(bp.kd, bp.x1);
    const uint m = d.num_inner;
    for (uint i = 0; i < d.num_leaves; ++i) {
        const uint p = order[i];
        Aabb expected;
        uint first;
        if (face_tree) {
            const uint3 f = bp.scene.faces[p];
            // A face leaf box spans the triangle at both its start and its end positions.
            expected = aabb_union(aabb_of_three_points(bp.scene.x[f.x], bp.scene.x[f.y], bp.scene.x[f.z]),
                                  aabb_of_three_points(x1[f.x], x1[f.y], x1[f.z]));
            first = f.x;
        } else {
            const uint2 e = bp.scene.edges[p];
            expected = aabb_union(aabb_of_two_points(bp.scene.x[e.x], bp.scene.x[e.y]), aabb_of_two_points(x1[e.x], x1[e.y]));
            first = e.x;
        }
        // The growth uses only the offset of the primitive's first vertex.
        expected = aabb_expand(expected, off[first]);
        const LbvhNodeBox& b = boxes[m + i];
        ASSERT_EQ(float3(b.lo), expected.cols[0]);
        ASSERT_EQ(float3(b.hi), expected.cols[1]);
        // The w components act as flags: lo.w is 0, hi.w is 2 for every node but the root, which
        // carries 1; with one leaf that leaf carries the root's 1.
        ASSERT_EQ(b.lo.w, 0.0f);
        ASSERT_EQ(b.hi.w, d.num_leaves == 1 ? 1.0f : 2.0f);
    }
    // Each inner box must equal the componentwise min and max of its two child boxes exactly, not
    // merely contain them.
    for (uint v = 0; v < m; ++v) {
        const LbvhNodeBox &a = boxes[children[v].x], &b = boxes[children[v].y];
        ASSERT_EQ(float3(boxes[v].lo), glm::min(float3(a.lo), float3(b.lo))) << v;
        ASSERT_EQ(float3(boxes[v].hi), glm::max(float3(a.hi), float3(b.hi))) << v;
        ASSERT_EQ(boxes[v].lo.w, 0.0f);
        ASSERT_EQ(boxes[v].hi.w, v == 0 ? 1.0f : 2.0f);
    }
}

// Host copies of every build output; the defaulted equality compares them all, so two builds match
// only when every array is identical.
struct BuiltTree {
    std::vector<uint> parents, prim, order;
    std::vector<uint2> children;
    std::vector<std::uint64_t> keys;
    std::vector<uint> last_position;
    bool operator==(const BuiltTree&) const = default;
};

BuiltTree built_tree(BroadPhase& bp, const DeviceLbvhData& d) {
    return {download(bp.kd, d.parents), download(bp.kd, d.node_prim_index), download(bp.kd, d.sorted_order),
            download(bp.kd, d.children), download(bp.kd, d.sorted_morton_keys), download(bp.kd, d.node_last_position)};
}

TEST(LbvhProperty, ValidHealthyAndIdenticalAcrossBuildsAndWorkerCounts) {
    struct Case {
        uint n;
        SoupLayout layout;
    };
    // Sizes 1 and 2 test the smallest trees, coincident layouts force equal codes that only the
    // index half separates, and the large cases run the build at scale.
    const Case cases[] = {{1, SoupLayout::uniform},       {2, SoupLayout::uniform},    {3, SoupLayout::coincident},
                          {257, SoupLayout::clustered},   {257, SoupLayout::coincident}, {65281, SoupLayout::uniform},
                          {100000, SoupLayout::clustered}, {100000, SoupLayout::coincident}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n = " << c.n << " layout " << static_cast<int>(c.layout));
        // Every offset is 1e-3.
        BroadPhase bp(triangle_soup(c.n, c.layout, 7 + c.n), std::vector<float>(3 * c.n, 1e-3f));
        std::vector<BuiltTree> builds;
        // The same scene is built on 8, 1 and 8 workers; the arrays must not depend on worker
        // count or on rebuilding.
        for (const uint workers : {8u, 1u, 8u}) {
            compute::Scheduler scheduler(workers);
            scheduler.bind();
            bp.build();
            scheduler.unbind();
            builds.push_back(built_tree(bp, bp.face_data));
        }
        EXPECT_EQ(builds[0], builds[1]);
        EXPECT_EQ(builds[0], builds[2]);
        EXPECT_EQ(bp.face_data.host_is_healthy[0], 1u);
        const BuiltTree& t = builds[0];
        expect_valid_tree(bp.face_data, t.parents, t.children, t.prim, t.order, t.keys, t.last_position);

        // The scene box is the union of the triangles' boxes, whichever merge stage ran.
        Aabb scene = aabb_of_two_points(bp.scene.x[0], bp.scene.x[0]);
        for (const float3& p : bp.scene.x) scene = aabb_union(scene, aabb_of_two_points(p, p));
        // The first block box must hold the merged box of the whole scene.
        const Aabb got = download(bp.kd, bp.face_data.block_aabbs)[0];
        EXPECT_EQ(got.cols[0], scene.cols[0]);
        EXPECT_EQ(got.cols[1], scene.cols[1]);

        // Refits over moving positions stay healthy and exact, on one worker and on eight.
        for (const uint workers : {1u, 8u, 8u}) {
            compute::Scheduler scheduler(workers);
            scheduler.bind();
            bp.set_end_positions(moved(bp.scene.x, 0.01f, workers));
            bp.refit();
            scheduler.unbind();
            ASSERT_EQ(bp.face_data.host_is_healthy[0], 1u);
            expect_refitted(bp, bp.face_data, true);
            expect_refitted(bp, bp.edge_data, false);
        }
    }
}

// The climb never waits on a node whose other child has not been merged yet, so many
// refits in a row on one worker, on eight and in serial mode all end healthy and exact.
TEST(LbvhProperty, RefitIsHealthyEveryTime) {
    // The cloth gets 120 * 120 offsets of 1e-3; it is built once and then refitted 40 times.
    BroadPhase bp(crumpled_cloth(120), std::vector<float>(120 * 120, 1e-3f));
    bp.build();
    for (uint round = 0; round < 40; ++round) {
        // Rounds 0, 4, 8 and so on run on one worker, the rest on eight; rounds 5, 15, 25 and 35
        // also run in serial mode.
        const uint workers = round % 4 == 0 ? 1u : 8u;
        compute::Scheduler scheduler(workers);
        scheduler.bind();
        // Serial mode is switched off before unbinding, so later rounds and tests start in
        // parallel mode.
        compute::set_serial_mode(round % 10 == 5);
        bp.set_end_positions(moved(bp.scene.x, 1e-3f, round));
        bp.refit();
        compute::set_serial_mode(false);
        scheduler.unbind();
        ASSERT_EQ(bp.face_data.host_is_healthy[0], 1u) << round;
        ASSERT_EQ(bp.edge_data.host_is_healthy[0], 1u) << round;
        // The full box check runs only on rounds 0, 8, 16, 24 and 32.
        if (round % 8 == 0) expect_refitted(bp, bp.face_data, true);
    }
}

// A packet's overlap bits are the strict box test of each lane, also for touching, empty,
// infinite and NaN boxes, and never set for an unused lane.
TEST(LbvhPacket, OverlapBitsEqualTheBoxTestOfEachLane) {
    // A fixed seed keeps the 4000 rounds reproducible.
    std::mt19937 rng(5);
    const float grid[] = {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f};
    std::uniform_int_distribution<int> pick(0, 4), special(0, 19);
    const auto coordinate = [&] {
        // Values 0, 1 and 2 of 0..19 give NaN, +inf and -inf, each one time in twenty.
        switch (special(rng)) {
            case 0: return std::numeric_limits<float>::quiet_NaN();
            case 1: return std::numeric_limits<float>::infinity();
            case 2: return -std::numeric_limits<float>::infinity();
            default: return grid[pick(rng)];  // coarse values, so that many boxes touch
        }
    };
    const auto box = [&] {
        Aabb b;
        for (int a = 0; a < 3; ++a) {
            const float u = coordinate(), v = coordinate();
            // With a chance of one in twenty each, lo takes the larger value or hi the smaller,
            // giving inverted or zero-width axes.
            b.cols[0][a] = special(rng) == 3 ? std::max(u, v) : std::min(u, v);  // sometimes empty
            b.cols[1][a] = special(rng) == 3 ? std::min(u, v) : std::max(u, v);
        }
        return b;
    };
    uint overlaps = 0;
    for (uint round = 0; round < 4000; ++round) {
        // count cycles through 1..lbvh_packet_width, so every fill level of a packet is tested,
        // the full one included.
        const uint count = 1 + round % lbvh_packet_width;
        Aabb queries[lbvh_packet_width];
        for (uint j = 0; j < count; ++j) queries[j] = box();
        const LbvhQueryPacket packet = make_query_packet(queries, count);
        const Aabb node = box();
        const uint bits = lbvh_packet_overlap(node.cols[0], node.cols[1], packet);
        for (uint j = 0; j < lbvh_packet_width; ++j) {
            // Lanes at or past count hold no query and must never report an overlap.
            const bool expected = j < count && aabb_overlap(node, queries[j]);
            ASSERT_EQ(((bits >> j) & 1u) != 0u, expected) << "round " << round << " lane " << j;
            overlaps += expected ? 1u : 0u;
        }
    }
    // Guards against a pass where the random boxes almost never overlap.
    EXPECT_GT(overlaps, 1000u);
}

TEST(LbvhAllocation, LogsTheKindAndLeafCount) {
    KernelTestDevice kd;
    qrl_test::LogCapture log;
    DeviceLbvhData face, edge;
    // Two leaves give one inner node and three nodes in all, with a single block box.
    allocate_lbvh_data(face, kd.device, 2, lbvh_tree_kind_face);
    allocate_lbvh_data(edge, kd.device, 5, lbvh_tree_kind_edge);
    EXPECT_EQ(log.text(), "Allocate for Face-LBVH data : num_leaves = 2\nAllocate for Edge-LBVH data : num_leaves = 5\n");
    EXPECT_EQ(face.num_nodes, 3u);
    EXPECT_EQ(face.num_inner, 1u);
    EXPECT_EQ(face.node_aabbs.size(), 3u);
    EXPECT_EQ(face.block_aabbs.size(), 1u);
    EXPECT_EQ(edge.host_morton_keys.size(), 5u);
    EXPECT_EQ(edge.host_sorted_order.size(), 5u);
    EXPECT_TRUE(edge.host_node_bounds.empty());  // no host stage reads the node arrays
}

TEST(LbvhHealthDeathTest, TreeWithoutLeavesIsRefused) {
    KernelTestDevice kd;
    DeviceLbvhData data;
    // Zero leaves fail at buffer creation, before any tree exists.
    EXPECT_DEATH(allocate_lbvh_data(data, kd.device, 0, lbvh_tree_kind_edge), "Cannot create a buffer of 0 elements");
}

TEST(LbvhHealthDeathTest, RefitWithoutFreshLeafBoxesIsFatal) {
    BroadPhase bp(triangle_soup(300, SoupLayout::uniform, 3));
    bp.build();
    bp.refit();
    // The leaves' ready flags were consumed by the first refit.
    EXPECT_DEATH(bp.face_tree.refit(bp.kd.stream), "LBVH is unhealthy");
}

// ---------------------------------------------------------------------------------------
// Queries against a brute-force strict box-overlap oracle

struct OracleSets {
    PairSet vf, ee, ef;
};

OracleSets brute_force(const TriangleScene& s, const std::vector<float3>& x1, const std::vector<float>& off,
                       const std::vector<float>& dh) {
    // The largest d_hat over all vertices is passed to every query radius.
    const float dmax = *std::max_element(dh.begin(), dh.end());
    // Face leaf boxes are built as in the refit check: start and end triangle boxes grown by the
    // first vertex's offset.
    const auto face_leaf = [&](uint f) {
        const uint3 t = s.faces[f];
        return aabb_expand(aabb_union(aabb_of_three_points(s.x[t.x], s.x[t.y], s.x[t.z]),
                                      aabb_of_three_points(x1[t.x], x1[t.y], x1[t.z])),
                           off[t.x]);
    };
    // An edge box over start and end positions, grown by r: the query radius for a query edge, its
    // own first vertex's offset for a target edge.
    const auto edge_box = [&](uint e, float r) {
        const uint2 v = s.edges[e];
        return aabb_expand(aabb_union(aabb_of_two_points(s.x[v.x], s.x[v.y]), aabb_of_two_points(x1[v.x], x1[v.y])), r);
    };
    OracleSets o;
    for (uint v = 0; v < s.x.size(); ++v) {
        // A vertex query spans its motion from start to end, grown by the radius from its own
        // d_hat and offset and the scene's largest d_hat.
        const Aabb q = aabb_expand(aabb_of_two_points(s.x[v], x1[v]), lbvh_query_radius(dh[v], off[v], dmax));
        // Faces that contain v are skipped, since they are never candidates for v.
        for (uint f = 0; f < s.faces.size(); ++f)
            if (aabb_overlap(face_leaf(f), q) && !vf_shares_vertex(v, s.faces[f])) o.vf.emplace(v, f);
    }
    for (uint e = 0; e < s.edges.size(); ++e) {
        const uint a = s.edges[e].x;
        const Aabb q = edge_box(e, lbvh_query_radius(dh[a], off[a], dmax));
        // Edge-face pairs are kept without any shared-vertex filter.
        for (uint f = 0; f < s.faces.size(); ++f)
            if (aabb_overlap(face_leaf(f), q)) o.ef.emplace(e, f);
        // Only g > e is tested, so each edge pair appears once with the lower index first.
        for (uint g = e + 1; g < s.edges.size(); ++g)
            if (aabb_overlap(edge_box(g, off[s.edges[g].x]), q) && !ee_shares_vertex(s.edges[e], s.edges[g]))
                o.ee.emplace(e, g);
    }
    return o;
}

// A set smaller than the list means some pair was reported more than once.
PairSet as_set(const std::vector<Pair>& pairs) {
    PairSet s(pairs.begin(), pairs.end());
    EXPECT_EQ(s.size(), pairs.size()) << "a pair was reported twice";
    return s;
}

TEST(LbvhQuery, CandidateSetsEqualTheBruteForceOracle) {
    struct Case {
        const char* name;
        TriangleScene scene;
        float step;
    };
    std::vector<Case> cases;
    cases.push_back({"soup", triangle_soup(700, SoupLayout::uniform, 11, 0.06f), 0.02f});
    cases.push_back({"clustered soup", triangle_soup(400, SoupLayout::clustered, 12), 1e-4f});
    cases.push_back({"coincident soup", triangle_soup(120, SoupLayout::coincident, 13), 0.0f});
    cases.push_back({"crumpled cloth", crumpled_cloth(24), 0.005f});
    cases.push_back({"layered cloth", layered_cloth(600, 0.02f, 0.016f).mesh, 0.004f});
    // A one-leaf tree; its corners are its own, so a loose vertex over it makes the pair.
    TriangleScene one = triangle_soup(1, SoupLayout::uniform, 14, 0.1f);
    // Adds a vertex 1e-3 above the centroid that belongs to no face.
    one.x.push_back((one.x[0] + one.x[1] + one.x[2]) / 3.0f + float3(0.0f, 0.0f, 1e-3f));
    cases.push_back({"one triangle", one, 0.01f});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t nv = c.scene.x.size();
        // Two objects' worth of offsets and d_hat: the first and second half of the vertices differ.
        std::vector<float> off(nv), dh(nv);
        for (std::size_t v = 0; v < nv; ++v) {
            off[v] = v < nv / 2 ? 2e-3f : 5e-4f;
            dh[v] = v < nv / 2 ? 1e-3f : 6e-3f;
        }
        BroadPhase bp(c.scene, off, dh);
        bp.build();
        // The same end positions feed both the tree and the oracle.
        const std::vector<float3> x1 = moved(bp.scene.x, c.step, 99);
        bp.set_end_positions(x1);
        bp.refit();
        const OracleSets oracle = brute_force(bp.scene, x1, off, dh);
        // The capacities are meant to hold every pair, so the stored lists are compared as sets
        // and the counts against the oracle sizes.
        const auto [nvf, vf] = bp.query(BroadPhase::Query::vf, 1u << 20);
        const auto [nee, ee] = bp.query(BroadPhase::Query::ee, 1u << 20);
        const auto [nef, ef] = bp.query(BroadPhase::Query::ef, 1u << 20);
        EXPECT_EQ(as_set(vf), oracle.vf);
        EXPECT_EQ(as_set(ee), oracle.ee);
        EXPECT_EQ(as_set(ef), oracle.ef);
        EXPECT_EQ(nvf, oracle.vf.size());
        EXPECT_EQ(nee, oracle.ee.size());
        EXPECT_EQ(nef, oracle.ef.size());
        // Ensures each scene actually produces vertex-face candidates.
        EXPECT_FALSE(oracle.vf.empty());
    }
}

// Every pair the narrow phase would find active (distance within the two contact offsets
// plus the mean of the two d_hat, a face or edge represented by its first vertex) is a
// candidate, also between objects whose d_hat differ tenfold.
TEST(LbvhQuery, CandidatesCoverEveryActivePairOfTheNarrowPhase) {
    const TriangleScene soup = triangle_soup(1500, SoupLayout::uniform, 21, 0.05f);
    const std::size_t nv = soup.x.size();
    std::vector<float> off(nv), dh(nv);
    for (std::size_t v = 0; v < nv; ++v) {
        off[v] = v < nv / 2 ? 1e-3f : 2e-4f;
        // The second half's d_hat is 12.5 times the first's, so mixed pairs need radii that reach
        // past a vertex's own d_hat.
        dh[v] = v < nv / 2 ? 2e-3f : 2.5e-2f;
    }
    BroadPhase bp(soup, off, dh);
    bp.build();
    bp.refit();
    const auto [nvf, vf] = bp.query(BroadPhase::Query::vf, 1u << 22);
    const auto [nee, ee] = bp.query(BroadPhase::Query::ee, 1u << 22);
    const PairSet vf_set = as_set(vf), ee_set = as_set(ee);
    // Distances are measured in double at the start positions.
    const auto X = [&](uint v) { return dvec3(soup.x[v]); };
    uint active = 0, beyond_own_reach = 0;
    for (uint v = 0; v < nv; ++v) {
        for (uint f = 0; f < soup.faces.size(); ++f) {
            const uint3 t = soup.faces[f];
            if (vf_shares_vertex(v, t)) continue;  // never a contact
            // Reach sums both offsets and the mean d_hat, the face taking its first vertex's
            // values; e.g. a first-half vertex and a second-half face give 1e-3 + 2e-4 + 0.5 *
            // (2e-3 + 2.5e-2) = 0.0147.
            const double reach = double(off[v]) + off[t.x] + 0.5 * (double(dh[v]) + dh[t.x]);
            if (point_triangle_distance(X(v), X(t.x), X(t.y), X(t.z)) >= reach) continue;
            ++active;
            // An active pair can lie beyond the vertex's offsets plus its own d_hat only when the
            // face's d_hat is larger, since the mean then exceeds dh[v].
            if (point_triangle_distance(X(v), X(t.x), X(t.y), X(t.z)) >= double(off[v]) + off[t.x] + dh[v])
                ++beyond_own_reach;
            ASSERT_TRUE(vf_set.count({v, f})) << "vertex " << v << " face " << f;
        }
    }
    for (uint e = 0; e < soup.edges.size(); ++e) {
        const uint2 a = soup.edges[e];
        for (uint g = e + 1; g < soup.edges.size(); ++g) {
            const uint2 b = soup.edges[g];
            if (ee_shares_vertex(a, b)) continue;
            // Edges use their first vertices' offsets and d_hat, with the same reach rule as
            // vertex-face pairs.
            const double reach = double(off[a.x]) + off[b.x] + 0.5 * (double(dh[a.x]) + dh[b.x]);
            if (segment_segment_distance(X(a.x), X(a.y), X(b.x), X(b.y)) >= reach) continue;
            ++active;
            ASSERT_TRUE(ee_set.count({e, g})) << "edge " << e << " edge " << g;
        }
    }
    // At least 1000 active pairs keep the coverage check from resting on too few cases.
    EXPECT_GT(active, 1000u);
    // Pairs that a query grown only by its own d_hat would have missed.
    EXPECT_GT(beyond_own_reach, 0u);
}

TEST(LbvhQuery, SharedVertexPairsAreDroppedAndOneLeafReportsOnce) {
    // A lone triangle and a loose vertex above it: the triangle's edges all share a vertex
    // and its corners are its own, so the vertex and edge lists hold only the loose vertex's
    // pair with the one-leaf face tree, once; the edge-face query keeps every pair.
    TriangleScene s;
    // Vertex 3 sits 5e-4 above the triangle's interior, within its offset of 1e-3.
    s.x = {float3(0, 0, 0), float3(1, 0, 0), float3(0, 1, 0), float3(0.2f, 0.2f, 5e-4f)};
    s.faces = {uint3(0, 1, 2)};
    s.edges = unique_edges(s.faces);
    BroadPhase bp(s, std::vector<float>(4, 1e-3f), std::vector<float>(4, 1e-3f));
    bp.build();
    bp.refit();
    // Every two of the three edges share a vertex, so nothing is reported.
    const auto [nee, ee] = bp.query(BroadPhase::Query::ee, 16);
    EXPECT_EQ(nee, 0u);
    EXPECT_TRUE(ee.empty());
    const auto [nvf, vf] = bp.query(BroadPhase::Query::vf, 16);
    // Corners 0, 1 and 2 belong to face 0 and are dropped; only vertex 3 remains, reported once.
    EXPECT_EQ(as_set(vf), (PairSet{{3, 0}}));
    EXPECT_EQ(nvf, 1u);
    const auto [nef, ef] = bp.query(BroadPhase::Query::ef, 16);
    // Edge-face pairs keep the face's own edges, so all three edges pair with face 0.
    EXPECT_EQ(as_set(ef), (PairSet{{0, 0}, {1, 0}, {2, 0}}));
    EXPECT_EQ(nef, 3u);
}

TEST(LbvhQuery, TouchingBoxesAreNoCandidatesAndCountsRunPastCapacity) {
    // Two unit squares' triangles side by side along x, sharing no vertex: their boxes touch.
    TriangleScene s;
    // Vertices 1 and 3 coincide in space but are distinct indices, so the triangles share no
    // vertex.
    s.x = {float3(0, 0, 0), float3(1, 0, 0), float3(0, 1, 0), float3(1, 0, 0), float3(2, 0, 0), float3(1, 1, 0)};
    s.faces = {uint3(0, 1, 2), uint3(3, 4, 5)};
    s.edges = unique_edges(s.faces);
    BroadPhase bp(s);
    bp.build();
    bp.refit();
    // Flat boxes (z extent 0, no offset) overlap nothing, not even their own vertices.
    EXPECT_EQ(bp.query(BroadPhase::Query::vf, 16).first, 0u);

    // Fifty coincident triangles with offset 1e-2 give many overlapping vertex-face pairs.
    BroadPhase wide(triangle_soup(50, SoupLayout::coincident, 5), std::vector<float>(150, 1e-2f));
    wide.build();
    wide.refit();
    // A large capacity first, to learn the full count and the full pair list.
    const auto [full, stored_full] = wide.query(BroadPhase::Query::vf, 1u << 16);
    ASSERT_GT(full, 10u);
    // With capacity 10 the count still covers every pair, while only 10 are stored, each one from
    // the full list.
    const auto [count, stored] = wide.query(BroadPhase::Query::vf, 10);
    EXPECT_EQ(count, full);
    EXPECT_EQ(stored.size(), 10u);
    for (const Pair& p : stored) EXPECT_TRUE(std::find(stored_full.begin(), stored_full.end(), p) != stored_full.end());
    // Capacity 0 stores nothing, yet the count is unchanged.
    EXPECT_EQ(wide.query(BroadPhase::Query::vf, 0).first, full);
}

}  // namespace
}  // namespace qrl::test
