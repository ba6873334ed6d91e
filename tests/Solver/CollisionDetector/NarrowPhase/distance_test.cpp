#include "Solver/CollisionDetector/NarrowPhase/distance.h"

#include "distance_oracle.h"
#include "support/kernel_test_device.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace qrl {
namespace {

using test::Vec3d;
using test::to_vec3d;

// Smallest distance over a dense grid of points of the triangle: an upper bound of the true
// distance that is within the grid spacing of it.
double sampled_point_triangle_distance(const Vec3d& p, const Vec3d& a, const Vec3d& b, const Vec3d& c, int n) {
    double best = 1e300;
    for (int i = 0; i <= n; ++i)
        for (int j = 0; i + j <= n; ++j) {
            const double u = double(i) / n, v = double(j) / n;
            best = std::min(best, ((1.0 - u - v) * a + u * b + v * c - p).norm());
        }
    return best;
}

double sampled_segment_segment_distance(const Vec3d& a0, const Vec3d& a1, const Vec3d& b0, const Vec3d& b1, int n) {
    double best = 1e300;
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j) {
            const double s = double(i) / n, t = double(j) / n;
            best = std::min(best, ((1.0 - s) * a0 + s * a1 - (1.0 - t) * b0 - t * b1).norm());
        }
    return best;
}

float3 random_point(std::mt19937& rng, float lo, float hi) {
    std::uniform_real_distribution<float> u(lo, hi);
    return float3(u(rng), u(rng), u(rng));
}

// Weights of one primitive: each in [0, 1], summing to 1.
template <int N>
void expect_valid_weights(const std::array<float, N>& w) {
    float sum = 0.0f;
    for (float x : w) {
        EXPECT_GE(x, 0.0f);
        EXPECT_LE(x, 1.0f);
        sum += x;
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
}

struct TriangleCase {
    const char* name;
    float3 t0, t1, t2;
};

// Checks the point–triangle weights for p: valid weights whose point is as close as the
// exact distance (never farther), and no farther than the best point of a dense sample.
void check_point_triangle(const float3& p, const TriangleCase& tri, int samples) {
    const float3 w = distance::PointTriangleClosestWeights(p, tri.t0, tri.t1, tri.t2);
    expect_valid_weights<3>({w.x, w.y, w.z});
    const Vec3d q = double(w.x) * to_vec3d(tri.t0) + double(w.y) * to_vec3d(tri.t1) + double(w.z) * to_vec3d(tri.t2);
    const double ours = (q - to_vec3d(p)).norm();
    const double exact =
        test::oracle_point_triangle_distance(to_vec3d(p), to_vec3d(tri.t0), to_vec3d(tri.t1), to_vec3d(tri.t2));
    EXPECT_NEAR(ours, exact, 2e-5 * (1.0 + exact));
    EXPECT_NEAR(std::sqrt(distance::PointTriangleDistanceSquared(p, tri.t0, tri.t1, tri.t2)), exact,
                2e-5 * (1.0 + exact));
    if (samples > 0) {
        const double sampled = sampled_point_triangle_distance(to_vec3d(p), to_vec3d(tri.t0), to_vec3d(tri.t1),
                                                               to_vec3d(tri.t2), samples);
        EXPECT_LE(ours, sampled + 2e-5 * (1.0 + sampled));
    }
}

TEST(PointTriangleClosestWeights, EveryRegionAgainstSamplingAndExactOracles) {
    const std::vector<TriangleCase> triangles = {
        {"right", float3(0, 0, 0), float3(1, 0, 0), float3(0, 1, 0)},
        {"obtuse", float3(0, 0, 0), float3(2, 0, 0), float3(1.9f, 0.2f, 0.1f)},
        {"sliver", float3(0, 0, 0), float3(1, 0, 0), float3(0.5f, 1e-3f, 0)},
        {"tilted", float3(0.3f, -0.2f, 0.5f), float3(-0.4f, 0.7f, 0.1f), float3(0.6f, 0.5f, -0.8f)},
        {"small", float3(1e-3f, 0, 0), float3(1.3e-3f, 0, 0), float3(1e-3f, 2e-4f, 0)},
    };
    std::mt19937 rng(7);
    // The seven regions, told apart by which weights are 0 or 1.
    std::array<int, 7> regions{};
    for (const TriangleCase& tri : triangles) {
        SCOPED_TRACE(tri.name);
        const float3 centre = (tri.t0 + tri.t1 + tri.t2) / 3.0f;
        const float size = glm::length(tri.t1 - tri.t0) + glm::length(tri.t2 - tri.t0);
        for (int k = 0; k < 400; ++k) {
            const float3 p = centre + size * random_point(rng, -1.0f, 1.0f);
            check_point_triangle(p, tri, k < 40 ? 120 : 0);
            const float3 w = distance::PointTriangleClosestWeights(p, tri.t0, tri.t1, tri.t2);
            const int zeros = (w.x == 0.0f) + (w.y == 0.0f) + (w.z == 0.0f);
            if (zeros == 0) ++regions[0];
            else if (zeros == 1) ++regions[1 + (w.x == 0.0f ? 0 : w.y == 0.0f ? 1 : 2)];
            else ++regions[4 + (w.x == 1.0f ? 0 : w.y == 1.0f ? 1 : 2)];
        }
    }
    for (int r = 0; r < 7; ++r) EXPECT_GT(regions[r], 0) << "region " << r << " never reached";
}

TEST(PointTriangleClosestWeights, ClosestEdgeIsNotTheOneOppositeTheFirstNegativeWeight) {
    // The plane weights are (1.75, -0.25, -0.5): the edge opposite the first negative
    // weight is (t0, t2), whose closest point is t0 at distance 1.14, while edge (t0, t1)
    // passes at distance 0.54.
    const TriangleCase tri{"skewed", float3(0, 0, 0), float3(4, 0, 0), float3(-4, 1, 0)};
    const float3 p(1.0f, -0.5f, 0.2f);
    const float3 w = distance::PointTriangleClosestWeights(p, tri.t0, tri.t1, tri.t2);
    EXPECT_EQ(w.z, 0.0f);
    EXPECT_NEAR(w.y, 0.25f, 1e-6f);
    EXPECT_NEAR(distance::PointTriangleDistanceSquared(p, tri.t0, tri.t1, tri.t2), 0.29f, 1e-6f);
    check_point_triangle(p, tri, 200);
}

TEST(PointTriangleClosestWeights, InteriorProjectionAndPointOnAnEdge) {
    const float3 t0(0, 0, 0), t1(1, 0, 0), t2(0, 1, 0);
    const float3 w = distance::PointTriangleClosestWeights(float3(0.25f, 0.25f, 0.7f), t0, t1, t2);
    EXPECT_NEAR(w.x, 0.5f, 1e-6f);
    EXPECT_NEAR(w.y, 0.25f, 1e-6f);
    EXPECT_NEAR(w.z, 0.25f, 1e-6f);
    const float3 on_edge = distance::PointTriangleClosestWeights(float3(0.5f, 0.0f, 0.0f), t0, t1, t2);
    EXPECT_EQ(on_edge.z, 0.0f);
}

TEST(PointTriangleClosestWeights, DegenerateTrianglesUseTheirEdges) {
    const std::vector<TriangleCase> triangles = {
        {"collinear", float3(0, 0, 0), float3(1, 0, 0), float3(3, 0, 0)},
        {"two corners equal", float3(0, 0, 0), float3(1, 1, 0), float3(1, 1, 0)},
        {"point", float3(0.5f, 0.5f, 0.5f), float3(0.5f, 0.5f, 0.5f), float3(0.5f, 0.5f, 0.5f)},
    };
    std::mt19937 rng(11);
    for (const TriangleCase& tri : triangles) {
        SCOPED_TRACE(tri.name);
        for (int k = 0; k < 200; ++k) check_point_triangle(random_point(rng, -2.0f, 4.0f), tri, k < 20 ? 100 : 0);
    }
    // A point at the far end of a collinear triangle is at distance 0 from it, not at the
    // distance of the centroid.
    const TriangleCase& line = triangles[0];
    EXPECT_NEAR(distance::PointTriangleDistanceSquared(float3(3, 0, 0), line.t0, line.t1, line.t2), 0.0f, 1e-12f);
}

struct EdgePairCase {
    const char* name;
    float3 a0, a1, b0, b1;
};

void check_edge_edge(const EdgePairCase& e, int samples) {
    const float4 w = distance::EdgeEdgeClosestWeights(e.a0, e.a1, e.b0, e.b1);
    expect_valid_weights<2>({w.x, w.y});
    expect_valid_weights<2>({w.z, w.w});
    const Vec3d qa = double(w.x) * to_vec3d(e.a0) + double(w.y) * to_vec3d(e.a1);
    const Vec3d qb = double(w.z) * to_vec3d(e.b0) + double(w.w) * to_vec3d(e.b1);
    const double ours = (qa - qb).norm();
    const double exact =
        test::oracle_segment_segment_distance(to_vec3d(e.a0), to_vec3d(e.a1), to_vec3d(e.b0), to_vec3d(e.b1));
    EXPECT_NEAR(ours, exact, 2e-5 * (1.0 + exact));
    EXPECT_NEAR(std::sqrt(distance::EdgeEdgeDistanceSquared(e.a0, e.a1, e.b0, e.b1)), exact, 2e-5 * (1.0 + exact));
    if (samples > 0) {
        const double sampled = sampled_segment_segment_distance(to_vec3d(e.a0), to_vec3d(e.a1), to_vec3d(e.b0),
                                                                to_vec3d(e.b1), samples);
        EXPECT_LE(ours, sampled + 2e-5 * (1.0 + sampled));
    }
}

TEST(EdgeEdgeClosestWeights, RandomSegmentsAgainstSamplingAndExactOracles) {
    std::mt19937 rng(3);
    int interior = 0, boundary = 0;
    for (int k = 0; k < 3000; ++k) {
        const EdgePairCase e{"random", random_point(rng, -1, 1), random_point(rng, -1, 1), random_point(rng, -1, 1),
                             random_point(rng, -1, 1)};
        check_edge_edge(e, k < 40 ? 150 : 0);
        const float4 w = distance::EdgeEdgeClosestWeights(e.a0, e.a1, e.b0, e.b1);
        (w.x == 0.0f || w.x == 1.0f || w.z == 0.0f || w.z == 1.0f) ? ++boundary : ++interior;
    }
    EXPECT_GT(interior, 100);
    EXPECT_GT(boundary, 100);
}

TEST(EdgeEdgeClosestWeights, DegenerateAndParallelSegments) {
    const std::vector<EdgePairCase> cases = {
        {"zero-length a", float3(0.3f, 0.2f, 0.1f), float3(0.3f, 0.2f, 0.1f), float3(0, 0, 0), float3(1, 0, 0)},
        {"zero-length both", float3(0, 1, 0), float3(0, 1, 0), float3(1, 0, 0), float3(1, 0, 0)},
        {"parallel offset", float3(0, 0, 0), float3(1, 0, 0), float3(0.5f, 0.3f, 0), float3(2, 0.3f, 0)},
        {"parallel disjoint", float3(0, 0, 0), float3(1, 0, 0), float3(2, 0.1f, 0), float3(3, 0.1f, 0)},
        {"collinear overlapping", float3(0, 0, 0), float3(2, 0, 0), float3(1, 0, 0), float3(3, 0, 0)},
        {"antiparallel", float3(0, 0, 0), float3(1, 0, 0), float3(0.8f, 0, 0.2f), float3(-0.5f, 0, 0.2f)},
        // sin² just below the near-parallel threshold, crossing mid-way: the end points are
        // all far from the crossing, so only the interior solution is right.
        {"shallow crossing", float3(-1, -0.004f, 0), float3(1, 0.004f, 0), float3(-1, 0.004f, 1e-4f),
         float3(1, -0.004f, 1e-4f)},
        {"short edges", float3(0, 0, 0), float3(1e-4f, 0, 0), float3(5e-5f, -1e-4f, 2e-5f),
         float3(5e-5f, 1e-4f, 2e-5f)},
    };
    // Parallel diagonals of a flat cloth grid, side by side in their plane; rounding makes
    // the lines cross far away, so the line-line solution falls inside both segments.
    const EdgePairCase coplanar{"coplanar nearly parallel", float3(0, 0, -0.0599999987f),
                                float3(-0.060000062f, 0, -3.7252903e-09f), float3(0.060000062f, 0, -3.7252903e-09f),
                                float3(0, 0, 0.0599999949f)};
    EXPECT_NEAR(std::sqrt(distance::EdgeEdgeDistanceSquared(coplanar.a0, coplanar.a1, coplanar.b0, coplanar.b1)),
                0.0848528, 1e-5);
    for (const EdgePairCase& e : cases) {
        SCOPED_TRACE(e.name);
        check_edge_edge(e, 300);
    }
    // The shallow crossing is 1e-4 apart at the crossing point.
    const EdgePairCase& shallow = cases[6];
    EXPECT_NEAR(std::sqrt(distance::EdgeEdgeDistanceSquared(shallow.a0, shallow.a1, shallow.b0, shallow.b1)), 1e-4,
                1e-6);
    // Collinear overlap: the first candidate with distance 0 (a1 against b) wins the tie.
    const float4 w = distance::EdgeEdgeClosestWeights(cases[4].a0, cases[4].a1, cases[4].b0, cases[4].b1);
    EXPECT_EQ(w, float4(0.0f, 1.0f, 0.5f, 0.5f));
}

TEST(EdgeEdgeClosestWeights, InteriorSolutionReturnedUnchanged) {
    const float3 a0(0, 0, 0), a1(1, 0, 0), b0(0.25f, -1, 1), b1(0.25f, 1, 1);
    const float4 w = distance::EdgeEdgeClosestWeights(a0, a1, b0, b1);
    EXPECT_EQ(w, distance::LineLineWeights(a0, a1, b0, b1));
    EXPECT_NEAR(w.y, 0.25f, 1e-6f);
    EXPECT_NEAR(w.w, 0.5f, 1e-6f);
}

TEST(DistanceSquared, SmallDistancesToLargePrimitivesKeepTheirPrecision) {
    // Rounding of a closest point formed from weights would be about 1e-7 of the
    // primitives' size; the distances below are far smaller.
    const float3 t0(-2.3f, -2.1f, 0.0f), t1(3.1f, -1.9f, 0.0f), t2(-1.7f, 3.3f, 0.0f);
    const float3 a0(-3.3f, 0.7f, 0.0f), a1(2.9f, -0.6f, 0.0f), b0(0.1f, -2.7f, 0.0f), b1(0.3f, 3.1f, 0.0f);
    for (float h : {0.0f, 1e-9f, 1e-7f, 1e-5f}) {
        SCOPED_TRACE(h);
        const float expected = h * h;
        const float tolerance = 1e-5f * expected;
        // Above the face, between two crossing edges, and from an end point to an edge.
        EXPECT_NEAR(distance::PointTriangleDistanceSquared(float3(0.3f, 0.7f, h), t0, t1, t2), expected, tolerance);
        EXPECT_NEAR(distance::EdgeEdgeDistanceSquared(a0, a1, b0 + float3(0, 0, h), b1 + float3(0, 0, h)), expected,
                    tolerance);
        EXPECT_NEAR(distance::EdgeEdgeDistanceSquared(a0, a1, a1 + float3(0, 0, h), float3(5, 5, h)), expected,
                    tolerance);
    }
}

TEST(DistanceHelpers, SingularSystemsAndZeroLengthEdges) {
    float2 x(7.0f, 8.0f);
    EXPECT_FALSE(distance::Solve2x2(float2x2(1.0f, 2.0f, 2.0f, 4.0f), float2(1.0f, 1.0f), x));
    EXPECT_EQ(x, float2(7.0f, 8.0f));
    EXPECT_TRUE(distance::Solve2x2(float2x2(2.0f, 1.0f, 1.0f, 2.0f), float2(3.0f, 3.0f), x));
    EXPECT_NEAR(x.x, 1.0f, 1e-6f);
    EXPECT_NEAR(x.y, 1.0f, 1e-6f);
    EXPECT_EQ(distance::PointPlaneBarycentric(float3(5, 5, 5), float3(0), float3(1, 0, 0), float3(2, 0, 0)),
              float3(1.0f / 3.0f));
    EXPECT_EQ(distance::PointEdgeWeights(float3(1, 2, 3), float3(1, 1, 1), float3(1, 1, 1)), float2(0.5f));
    EXPECT_EQ(distance::LineLineWeights(float3(0), float3(1, 0, 0), float3(0, 1, 0), float3(1, 1, 0)), float4(0.5f));
}

TEST(DistanceKernels, KernelResultsEqualHostResultsBitForBit) {
    struct Config {
        float3 p[4];
    };
    std::mt19937 rng(5);
    std::vector<Config> configs(2000);
    for (Config& c : configs)
        for (float3& q : c.p) q = random_point(rng, -1.0f, 1.0f);
    configs[0].p[3] = configs[0].p[2];  // a degenerate triangle and a zero-length edge
    struct Out {
        float3 vf;
        float4 ee;
    };
    test::KernelTestDevice dev;
    const auto compute = [](const Config& c) {
        return Out{distance::PointTriangleClosestWeights(c.p[0], c.p[1], c.p[2], c.p[3]),
                   distance::EdgeEdgeClosestWeights(c.p[0], c.p[1], c.p[2], c.p[3])};
    };
    const std::vector<Out> device = dev.map<Out>(configs, compute);
    for (std::size_t i = 0; i < configs.size(); ++i) {
        const Out host = compute(configs[i]);
        // Bitwise, so that NaN results would compare too.
        EXPECT_EQ(std::memcmp(&host.vf, &device[i].vf, 3 * sizeof(float)), 0) << i;
        EXPECT_EQ(std::memcmp(&host.ee, &device[i].ee, sizeof(float4)), 0) << i;
    }
}

}  // namespace
}  // namespace qrl
