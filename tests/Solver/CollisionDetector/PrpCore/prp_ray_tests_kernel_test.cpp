// The ray–primitive tests of the device PRP casts: slab and sweep culling, the edge sweep's
// inclusive bounds and parallel rejection, the index tests, and the segment–face hit against
// the host segment–triangle test.
#include "Solver/CollisionDetector/PrpCore/prp_ray_tests_kernel.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_scatter_raycast_kernel.h"
#include "Solver/CollisionDetector/PrpCore/ray_casting_kernel.h"
#include "Solver/CollisionDetector/Intersections/segment_triangle_intersection.h"

#include "support/kernel_test_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace qrl {
namespace {

// The fourth component of each corner is unused and set to 0.
LbvhNodeBox box(const float3& lo, const float3& hi) { return {float4(lo, 0.0f), float4(hi, 0.0f)}; }

TEST(PrpRayTests, RayBoxOverlap) {
    struct Case {
        const char* name;
        float3 origin, dir;
        float3 lo, hi;
        float t_max;
        bool expected;
    };
    const Case cases[] = {
        {"starts inside", {0.5f, 0.5f, 0.5f}, {1.0f, 0.3f, 0.2f}, {0, 0, 0}, {1, 1, 1}, 1.0f, true},
        {"starts inside, zero reach", {0.5f, 0.5f, 0.5f}, {1.0f, 0.3f, 0.2f}, {0, 0, 0}, {1, 1, 1}, 0.0f, true},
        {"entered exactly at t_max", {0, 0, 0}, {1.0f, 0.25f, 0.5f}, {2, -1, -1}, {3, 1, 2}, 2.0f, true},
        {"entered just beyond t_max", {0, 0, 0}, {1.0f, 0.25f, 0.5f}, {2, -1, -1}, {3, 1, 2}, 1.999f, false},
        {"box behind the origin", {0, 0, 0}, {1.0f, 0.25f, 0.5f}, {-3, -1, -1}, {-2, 1, 1}, 10.0f, false},
        {"parallel, inside the slab", {0, 0.5f, 0.5f}, {1, 0, 0}, {2, 0, 0}, {3, 1, 1}, 2.5f, true},
        {"parallel, outside the slab", {0, 2.0f, 0.5f}, {1, 0, 0}, {2, 0, 0}, {3, 1, 1}, 5.0f, false},
        {"passes beside the box", {0, 0, 0}, {1, 1, 0}, {2, 0, -1}, {3, 1, 1}, 10.0f, false},
        {"starts inside, leaves through a corner", {0, 0, 0}, {1, 1, 1}, {-1, -1, -1}, {0.5f, 0.5f, 0.5f}, 1.0f, true},
    };
    for (const Case& c : cases) {
        // The test passes the reciprocal of the direction. A zero component gives an infinity,
        // which the parallel cases rely on.
        EXPECT_EQ(ray_box_overlap(c.origin, float3(1.0f) / c.dir, box(c.lo, c.hi), c.t_max), c.expected) << c.name;
    }
}

TEST(PrpRayTests, EdgeSweepHitBoundsAreInclusive) {
    // Edge (0,0,0) → (1,0,0) swept along +z.
    const float3 a(0, 0, 0), b(1, 0, 0), dir(0, 0, 1);
    struct Case {
        const char* name;
        float3 c, d;
        float reach;
        float4 expected;
    };
    const Case cases[] = {
        {"crossing at t = reach", {0.5f, -1, 1}, {0.5f, 1, 1}, 1.0f, {1.0f, 0.5f, 0.5f, 1.0f}},
        {"crossing just beyond reach", {0.5f, -1, 1}, {0.5f, 1, 1}, 0.999f, float4(0.0f)},
        {"at the moving edge's first end", {0, -1, 0.5f}, {0, 1, 0.5f}, 1.0f, {0.5f, 0.0f, 0.5f, 1.0f}},
        {"at the moving edge's second end", {1, -1, 0.5f}, {1, 1, 0.5f}, 1.0f, {0.5f, 1.0f, 0.5f, 1.0f}},
        {"at the target's first end", {0.25f, 0, 0.5f}, {0.25f, 1, 0.5f}, 1.0f, {0.5f, 0.25f, 0.0f, 1.0f}},
        {"at the target's second end", {0.25f, -1, 0.5f}, {0.25f, 0, 0.5f}, 1.0f, {0.5f, 0.25f, 1.0f, 1.0f}},
        {"at t = 0", {0.5f, -1, 0}, {0.5f, 1, 0}, 1.0f, {0.0f, 0.5f, 0.5f, 1.0f}},
        {"target parallel to the moving edge", {0.2f, 0, 0.5f}, {0.8f, 0, 0.5f}, 1.0f, float4(0.0f)},
        {"target in the sweep's plane", {0.2f, 0, 0.3f}, {0.7f, 0, 0.6f}, 1.0f, float4(0.0f)},
        {"target beside the edge", {1.5f, -1, 0.5f}, {1.5f, 1, 0.5f}, 1.0f, float4(0.0f)},
        {"target behind the edge", {0.5f, -1, -0.5f}, {0.5f, 1, -0.5f}, 1.0f, float4(0.0f)},
    };
    for (const Case& c : cases) {
        // Built the same way for every case; only reach changes, which is what the boundary cases
        // at t = reach test.
        const PrpEdgeSweep s = make_prp_edge_sweep(a, b, dir, c.reach, -INFINITY);
        EXPECT_EQ(edge_sweep_hit(a, b, c.c, c.d, s.sweep_min, s.sweep_max, dir, c.reach), c.expected) << c.name;
    }
}

// Sweeps that graze a target edge at an end of either edge, where a parameter lands on 0 or
// 1 only up to rounding: the device leaf test accepts exactly the hits that the host edge
// cast accepts, with the same travel and parameters.
TEST(PrpRayTests, EdgeSweepHitDecidesGrazingHitsAsTheHostEdgeCast) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    uint accepted = 0, rejected = 0;
    for (int i = 0; i < 40000; ++i) {
        const float3 a(u(rng), u(rng), u(rng)), b(u(rng), u(rng), u(rng)), dir(u(rng), u(rng), u(rng));
        const float3 k(u(rng), u(rng), u(rng));
        const float reach = 1.0f;
        const float tau = unit(rng);
        // The point of the sweep that the target edge passes through: a moving end (kinds 0, 1)
        // or an inner point (kinds 2, 3), met by the target at an end (kinds 2, 3) or inside.
        const int kind = i % 4;
        // Kinds 0 and 1 put the graze at an end of the moving edge, where s is exactly 1 or 0.
        const float s_graze = kind == 0 ? 1.0f : kind == 1 ? 0.0f : unit(rng);
        const float3 p = a + s_graze * (b - a) + tau * dir;
        const float u_graze = kind == 2 ? 0.0f : kind == 3 ? 1.0f : unit(rng);
        // c is placed so that the target edge c → c + k passes through p at parameter u_graze,
        // which is exactly 0 or 1 for kinds 2 and 3.
        const float3 c = p - u_graze * k;
        const float3 c2 = c + k;

        const PrpEdgeSweep ds = make_prp_edge_sweep(a, b, dir, reach, -INFINITY);
        const float4 h = edge_sweep_hit(a, b, c, c2, ds.sweep_min, ds.sweep_max, dir, reach);
        const RayCasting::EdgeSweep hs = RayCasting::make_edge_sweep(a, b, dir, reach, -INFINITY);
        float T = 0.0f, alpha = 0.0f, beta = 0.0f;
        const bool host_hit = RayCasting::edge_sweep_hits_edge(hs, c, c2, T, alpha, beta);
        // The decision must agree with the host cast, and on a hit all four values must match bit
        // for bit.
        ASSERT_EQ(h.w > 0.5f, host_hit) << i << " kind " << kind;
        if (host_hit) {
            ++accepted;
            EXPECT_EQ(h, float4(T, alpha, beta, 1.0f)) << i;
        } else {
            ++rejected;
        }
    }
    // Both outcomes occur often: the end cases are decided by rounding.
    EXPECT_GT(accepted, 5000u);
    EXPECT_GT(rejected, 5000u);
}

TEST(PrpRayTests, EdgeSweepNodeOverlap) {
    struct Case {
        const char* name;
        float3 a, b, dir;
        float target_proj_min;
        bool use_plane;
        float3 lo, hi;
        bool expected;
    };
    const float3 o(0, 0, 0), x(1, 0, 0), xy(1, 1, 0), z(0, 0, 1);
    // The sweep box of o → x along z spans x from 0 to 1 and z from 0 to 1, and touching it at x =
    // 1 counts. For o → xy the sweep plane holds the line x = y and the z axis, so only boxes
    // crossing x = y pass the plane test. The last two cases differ only in the lower projection
    // bound, 0.9 against 0.5, for a box that reaches 0.5.
    const Case cases[] = {
        {"box touching the sweep box on a face", o, x, z, -INFINITY, true, {1, -1, 0}, {2, 1, 1}, true},
        {"box just beside the sweep box", o, x, z, -INFINITY, true, {1.001f, -1, 0}, {2, 1, 1}, false},
        {"box straddling the sweep plane", o, xy, z, -INFINITY, true, {0.4f, 0.4f, 0}, {0.6f, 0.6f, 1}, true},
        {"box off the sweep plane", o, xy, z, -INFINITY, true, {0.8f, 0, 0}, {1, 0.2f, 1}, false},
        {"no plane: the plane test is skipped", o, xy, z, -INFINITY, false, {0.8f, 0, 0}, {1, 0.2f, 1}, true},
        {"box below the projection window", o, xy, z, 0.9f, true, {0, 0, 0}, {0.5f, 0.5f, 0.5f}, false},
        {"box reaching the projection window", o, xy, z, 0.5f, true, {0, 0, 0}, {0.5f, 0.5f, 0.5f}, true},
    };
    for (const Case& c : cases) {
        const PrpEdgeSweep s = make_prp_edge_sweep(c.a, c.b, c.dir, 1.0f, c.target_proj_min);
        // Every moving edge in the table is non-parallel to its direction, so each sweep has a
        // plane and the use_plane flag alone decides whether the plane test runs.
        ASSERT_TRUE(s.has_plane) << c.name;
        EXPECT_EQ(edge_sweep_node_overlap(s.sweep_min, s.sweep_max, s.plane_normal, s.plane_offset,
                                          c.use_plane && s.has_plane, s.proj_lo, s.proj_hi, s.d, box(c.lo, c.hi)),
                  c.expected)
            << c.name;
    }
    // A moving edge parallel to the direction spans no plane.
    EXPECT_FALSE(make_prp_edge_sweep(o, z, z * 2.0f, 1.0f, 0.0f).has_plane);
}

TEST(PrpRayTests, IndexInRange) {
    struct Case {
        uint x, first, count;
        bool expected;
    };
    // The range is the half-open [first, first + count), and a count of 0 accepts nothing. The
    // last two cases share x and first; only the count whose end stays below 2^32 accepts.
    const Case cases[] = {{5, 5, 1, true},   {6, 5, 1, false}, {4, 5, 1, false},          {0, 0, 0, false},
                          {7, 7, 0, false},  {9, 0, 10, true}, {0xFFFFFFF5u, 0xFFFFFFF0u, 0x20u, false},
                          {0xFFFFFFF5u, 0xFFFFFFF0u, 0x0Fu, true}};
    for (const Case& c : cases) EXPECT_EQ(index_in_range(c.x, c.first, c.count), c.expected) << c.x << " " << c.first;
}

// Ids that count how often they are read.
struct CountingIds {
    const std::vector<uint>* ids;
    // mutable lets the const operator[] count reads.
    mutable uint reads = 0;
    uint operator[](uint i) const {
        ++reads;
        return (*ids)[i];
    }
};

TEST(PrpRayTests, TaskListContains) {
    // Row r spans ids[prefix[r]] up to prefix[r + 1]: row 0 is {1, 4, 9}, row 1 is empty, row 2 is
    // {2, 2, 5, 8} with a repeat, and row 3 is {6}.
    const std::vector<uint> prefix{0, 3, 3, 7, 8};
    const std::vector<uint> ids{1, 4, 9, 2, 2, 5, 8, 6};
    struct Case {
        uint row, key;
        bool expected;
    };
    // Keys below, between and above a row's entries are rejected, and so is a key found only in
    // another row.
    const Case cases[] = {{0, 1, true},  {0, 4, true},  {0, 9, true},  {0, 0, false}, {0, 5, false}, {0, 10, false},
                          {1, 4, false}, {2, 2, true},  {2, 8, true},  {2, 3, false}, {2, 9, false}, {3, 6, true},
                          {3, 5, false}};
    for (const Case& c : cases) {
        CountingIds counting{&ids};
        EXPECT_EQ(task_list_contains(prefix, counting, c.row, c.key), c.expected) << c.row << " " << c.key;
        if (c.row == 1) {
            EXPECT_EQ(counting.reads, 0u) << "an empty row reads no id";
        }
    }
}

// The kernel-side segment–face hit against the host segment–triangle test, and the reported
// crossing against the segment's and the triangle's own points.
TEST(PrpRayTests, SegmentFaceHitAgreesWithTheHostSegmentTriangleTest) {
    struct Query {
        float3 p0, p1, a, b, c;
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<Query> queries;
    for (int k = 0; k < 4000; ++k) {
        // Triangles lie in z = 0. p1.z is about −0.5·p0.z, so most segments cross the triangle's
        // plane.
        Query q{{u(rng), u(rng), u(rng)}, {}, {u(rng), u(rng), 0}, {u(rng), u(rng), 0}, {u(rng), u(rng), 0}};
        q.p1 = q.p0 + float3(0.3f * u(rng), 0.3f * u(rng), -1.5f * q.p0.z + 0.3f * u(rng));
        if (k % 10 == 0) q.p1 = float3(q.p1.x, q.p1.y, q.p0.z);  // parallel to the triangle's plane
        if (k % 10 == 1) q.p1 = q.p0;                            // no segment
        queries.push_back(q);
    }
    // On the border of the triangle (a vertex as the crossing point): never a hit.
    queries.push_back({{0, 0, 1}, {0, 0, -1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    // This segment crosses at (0.5, 0, 0), the midpoint of edge a–b.
    queries.push_back({{0.5f, 0, 1}, {0.5f, 0, -1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    test::KernelTestDevice kd;
    // Runs segment_face_hit once per query on the test device and returns the results in query
    // order.
    const std::vector<float4> got = kd.map<float4>(
        queries, [](const Query& q) { return segment_face_hit(q.p0, q.p1, q.a, q.b, q.c); });
    uint hits = 0;
    for (std::size_t k = 0; k < queries.size(); ++k) {
        const Query& q = queries[k];
        float3 bary(-1.0f);
        float t = -1.0f;
        // The host test reports barycentrics and t. The kernel packs them as (bary.y, bary.z, t,
        // 1).
        const bool host = distance::LineIntersection(q.p0, q.p1, q.a, q.b, q.c, bary, t);
        if (!host) {
            EXPECT_EQ(got[k], float4(0.0f)) << k;
            continue;
        }
        ++hits;
        EXPECT_EQ(got[k], float4(bary.y, bary.z, t, 1.0f)) << k;
        const float3 on_segment = q.p0 + got[k].z * (q.p1 - q.p0);
        // The weight of a is 1 minus the other two, so both reconstructions must meet within 1e-4.
        const float3 on_face = (1.0f - got[k].x - got[k].y) * q.a + got[k].x * q.b + got[k].y * q.c;
        EXPECT_LT(glm::length(on_segment - on_face), 1e-4f) << k;
        EXPECT_GE(got[k].z, 0.0f);
        EXPECT_LE(got[k].z, 1.0f);
    }
    // The random queries must produce enough hits for the comparisons above to mean something.
    EXPECT_GT(hits, 200u);
    EXPECT_EQ(got[queries.size() - 1], float4(0.0f));
    EXPECT_EQ(got[queries.size() - 2], float4(0.0f));
}

}  // namespace
}  // namespace qrl
