#include "Solver/CollisionDetector/Intersections/segment_triangle_intersection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace qrl {
namespace {

using distance::LineIntersection;
using distance::ray_triangle_intersection;

const float3 A(0.0f, 0.0f, 0.0f), B(1.0f, 0.0f, 0.0f), C(0.0f, 1.0f, 0.0f);
const float3 untouched_bary(-7.0f, -8.0f, -9.0f);
constexpr float untouched_t = -5.0f;

TEST(SegmentTriangleIntersection, WorkedExampleGivesWeightsParameterAndNormal) {
    float3 bary = untouched_bary;
    float t = untouched_t;
    ASSERT_TRUE(LineIntersection(float3(0.25f, 0.5f, 1.0f), float3(0.25f, 0.5f, -1.0f), A, B, C, bary, t));
    EXPECT_FLOAT_EQ(bary.x, 0.25f);
    EXPECT_FLOAT_EQ(bary.y, 0.25f);
    EXPECT_FLOAT_EQ(bary.z, 0.5f);
    EXPECT_FLOAT_EQ(t, 0.5f);

    const auto hit = ray_triangle_intersection(float3(0.25f, 0.5f, 1.0f), float3(0.0f, 0.0f, -1.0f), 2.0f, A, B, C);
    ASSERT_TRUE(hit.hit);
    EXPECT_FLOAT_EQ(hit.distance, 1.0f);
    EXPECT_EQ(hit.normal, float3(0.0f, 0.0f, 1.0f));
}

struct Case {
    std::string name;
    float3 p0, p1, a, b, c;
    bool hit;
    float t;  // expected segment parameter on a hit
};

// Every row runs through LineIntersection; on a miss both outputs must keep the caller's
// values, on a hit t must match and the weights must reproduce the crossing point.
TEST(SegmentTriangleIntersection, EdgeCaseTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // u is the weight of B (x here), v the weight of C (y here).
    const std::vector<Case> cases = {
        {"crossing in the interior", {0.3f, 0.3f, 1.0f}, {0.3f, 0.3f, -1.0f}, A, B, C, true, 0.5f},
        {"zero-length segment", {0.3f, 0.3f, 0.0f}, {0.3f, 0.3f, 0.0f}, A, B, C, false, 0.0f},
        {"segment shorter than 1e-6", {0.3f, 0.3f, 4e-7f}, {0.3f, 0.3f, -4e-7f}, A, B, C, false, 0.0f},
        {"parallel inside the plane", {0.1f, 0.2f, 0.0f}, {0.4f, 0.2f, 0.0f}, A, B, C, false, 0.0f},
        {"parallel above the plane", {0.1f, 0.2f, 0.5f}, {0.4f, 0.2f, 0.5f}, A, B, C, false, 0.0f},
        {"starts on the plane inside", {0.3f, 0.3f, 0.0f}, {0.3f, 0.3f, 1.0f}, A, B, C, true, 0.0f},
        {"ends on the plane inside", {0.3f, 0.3f, 1.0f}, {0.3f, 0.3f, 0.0f}, A, B, C, true, 1.0f},
        {"stops short of the plane", {0.3f, 0.3f, 1.0f}, {0.3f, 0.3f, 0.1f}, A, B, C, false, 0.0f},
        {"points away from the plane", {0.3f, 0.3f, 0.1f}, {0.3f, 0.3f, 1.0f}, A, B, C, false, 0.0f},
        {"crossing outside the triangle", {0.8f, 0.8f, 1.0f}, {0.8f, 0.8f, -1.0f}, A, B, C, false, 0.0f},
        {"u below the margin", {5e-7f, 0.3f, 1.0f}, {5e-7f, 0.3f, -1.0f}, A, B, C, false, 0.0f},
        {"v below the margin", {0.3f, 5e-7f, 1.0f}, {0.3f, 5e-7f, -1.0f}, A, B, C, false, 0.0f},
        {"u + v beyond the margin", {0.5f, 0.4999998f, 1.0f}, {0.5f, 0.4999998f, -1.0f}, A, B, C, false, 0.0f},
        {"u and v just inside the margins", {3e-6f, 3e-6f, 1.0f}, {3e-6f, 3e-6f, -1.0f}, A, B, C, true, 0.5f},
        {"collinear triangle", {0.3f, 0.0f, 1.0f}, {0.3f, 0.0f, -1.0f}, A, B, float3(2.0f, 0.0f, 0.0f), false, 0.0f},
        {"coincident corners", {0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, -1.0f}, A, A, C, false, 0.0f},
        {"NaN end point", {0.3f, 0.3f, 1.0f}, {nan, 0.3f, -1.0f}, A, B, C, false, 0.0f},
        {"infinite end point", {0.3f, 0.3f, 1.0f}, {0.3f, 0.3f, -inf}, A, B, C, false, 0.0f},
        {"NaN corner", {0.3f, 0.3f, 1.0f}, {0.3f, 0.3f, -1.0f}, A, B, float3(0.0f, nan, 0.0f), false, 0.0f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        float3 bary = untouched_bary;
        float t = untouched_t;
        const bool hit = LineIntersection(k.p0, k.p1, k.a, k.b, k.c, bary, t);
        ASSERT_EQ(hit, k.hit);
        if (!hit) {
            EXPECT_EQ(bary, untouched_bary);
            EXPECT_EQ(t, untouched_t);
            continue;
        }
        EXPECT_NEAR(t, k.t, 1e-6f);
        EXPECT_NEAR(bary.x + bary.y + bary.z, 1.0f, 1e-6f);
        const float3 on_segment = k.p0 + t * (k.p1 - k.p0);
        const float3 on_triangle = bary.x * k.a + bary.y * k.b + bary.z * k.c;
        EXPECT_LT(glm::length(on_segment - on_triangle), 1e-6f);
    }
}

// Random triangles and segments against a double-precision plane crossing: a crossing clearly
// inside the segment and the triangle is found with the oracle's weights and parameter, one
// clearly outside is not; a reversed segment gives the same weights, t becomes 1 − t and the
// ray's normal turns over. The exact test (symbolic_segment_triangle_crossing) agrees with
// the oracle wherever the oracle decides, with its weights and parameter.
TEST(SegmentTriangleIntersection, AgreesWithDoublePrecisionOracleAndIsSymmetric) {
    std::mt19937 rng(20261215);
    std::uniform_real_distribution<float> coord(-1.0f, 1.0f);
    auto random_point = [&] { return float3(coord(rng), coord(rng), coord(rng)); };
    int hits = 0, misses = 0;
    for (int i = 0; i < 20000; ++i) {
        const float3 a = random_point(), b = random_point(), c = random_point();
        const float3 p0 = random_point(), p1 = random_point();
        const glm::dvec3 da(a), db(b), dc(c), dp0(p0), dp1(p1);
        const glm::dvec3 n = glm::cross(db - da, dc - da);
        const glm::dvec3 d = dp1 - dp0;
        const double den = -glm::dot(d, n);
        // Skip nearly degenerate or nearly parallel cases: their outcome depends on rounding.
        if (glm::length(n) < 1e-2 || std::abs(den) < 1e-2 * glm::length(n) * glm::length(d)) continue;
        const double t_ref = glm::dot(dp0 - da, n) / den;
        const glm::dvec3 x = dp0 + t_ref * d;
        // Weights of x on the triangle from sub-triangle areas against the normal.
        const double area2 = glm::dot(n, n);
        const double wb = glm::dot(glm::cross(x - da, dc - da), n) / area2;
        const double wc = glm::dot(glm::cross(db - da, x - da), n) / area2;
        const double wa = 1.0 - wb - wc;
        const double margin = 1e-3;
        const bool inside = t_ref > margin && t_ref < 1.0 - margin && wa > margin && wb > margin && wc > margin;
        const bool outside = t_ref < -margin || t_ref > 1.0 + margin || wa < -margin || wb < -margin || wc < -margin;

        float3 bary = untouched_bary;
        float t = untouched_t;
        const bool hit = LineIntersection(p0, p1, a, b, c, bary, t);
        const distance::SegmentTriangleCrossing exact =
            distance::symbolic_segment_triangle_crossing(p0, p1, a, b, c, uint2(3, 4), uint3(0, 1, 2));
        if (inside || outside) {
            EXPECT_EQ(exact.hit, inside) << "case " << i;
        }
        if (inside && exact.hit) {
            EXPECT_NEAR(exact.t, t_ref, 1e-5) << "case " << i;
            EXPECT_NEAR(exact.bary.x, wa, 1e-5) << "case " << i;
            EXPECT_NEAR(exact.bary.y, wb, 1e-5) << "case " << i;
            EXPECT_NEAR(exact.bary.z, wc, 1e-5) << "case " << i;
        }
        if (inside) {
            ASSERT_TRUE(hit) << "case " << i;
            ++hits;
            EXPECT_NEAR(t, t_ref, 1e-4) << "case " << i;
            EXPECT_NEAR(bary.x, wa, 1e-4) << "case " << i;
            EXPECT_NEAR(bary.y, wb, 1e-4) << "case " << i;
            EXPECT_NEAR(bary.z, wc, 1e-4) << "case " << i;

            float3 rbary = untouched_bary;
            float rt = untouched_t;
            ASSERT_TRUE(LineIntersection(p1, p0, a, b, c, rbary, rt)) << "case " << i;
            EXPECT_NEAR(rt, 1.0f - t, 1e-4f) << "case " << i;
            EXPECT_NEAR(glm::length(rbary - bary), 0.0f, 1e-4f) << "case " << i;

            const float len = glm::length(p1 - p0);
            const auto fwd = ray_triangle_intersection(p0, (p1 - p0) / len, len, a, b, c);
            const auto bwd = ray_triangle_intersection(p1, (p0 - p1) / len, len, a, b, c);
            ASSERT_TRUE(fwd.hit && bwd.hit) << "case " << i;
            EXPECT_NEAR(glm::length(fwd.normal + bwd.normal), 0.0f, 1e-5f) << "case " << i;
            EXPECT_NEAR(glm::length(fwd.normal), 1.0f, 1e-5f) << "case " << i;
            // The normal points to the side the ray comes from.
            EXPECT_GT(glm::dot(fwd.normal, p0 - a), 0.0f) << "case " << i;
        } else if (outside) {
            ASSERT_FALSE(hit) << "case " << i;
            ++misses;
            EXPECT_EQ(bary, untouched_bary);
            EXPECT_EQ(t, untouched_t);
        }
    }
    // Both branches must have been exercised for the comparison to mean anything.
    EXPECT_GT(hits, 500);
    EXPECT_GT(misses, 500);
}

}  // namespace
}  // namespace qrl
