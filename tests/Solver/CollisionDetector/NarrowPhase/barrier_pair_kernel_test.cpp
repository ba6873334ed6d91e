#include "Solver/CollisionDetector/NarrowPhase/barrier_pair_kernel.h"
#include "Solver/CollisionDetector/NarrowPhase/contact_energy_kernel.h"

#include "distance_oracle.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace qrl {
namespace {

using CollisionPair::CollisionPairTemplate;

constexpr float kKappa = 1e4f;

// Four vertices (p, t0, t1, t2) or (a0, a1, b0, b1) with per-vertex contact settings; the
// thickness and d̂ of a pair are those of vertices 0 and 1 (point–triangle) or 0 and 2
// (edge–edge), as the barrier pairs take them.
struct PairScene {
    bool vf;
    std::vector<float3> x;
    std::vector<float> thickness{0.001f, 0.001f, 0.001f, 0.001f};
    std::vector<float> d_hat{1e-3f, 1e-3f, 1e-3f, 1e-3f};
    float area = 0.3f;

    uint second() const { return vf ? 1u : 2u; }
    float pair_thickness() const { return thickness[0] + thickness[second()]; }
    float pair_d_hat() const { return 0.5f * (d_hat[0] + d_hat[second()]); }

    BarrierPairResult detect(uint type) const {
        if (vf)
            return vf_barrier_pair(x[0], x[1], x[2], x[3], 0u, uint3(1, 2, 3), pair_thickness(), pair_d_hat(), area,
                                   kKappa, type);
        return ee_barrier_pair(x[0], x[1], x[2], x[3], uint2(0, 1), uint2(2, 3), pair_thickness(), pair_d_hat(),
                               area, kKappa, type);
    }
    float energy(const CollisionPairTemplate& pair, const std::vector<float3>& at, uint type) const {
        return contact_pair_energy(pair, at, x, d_hat, thickness, kKappa, type).x;
    }
};

// The first primitive lies at height z above the second one, which spans the plane z = 0.
PairScene vf_scene(float z) {
    return {true, {float3(0.25f, 0.25f, z), float3(0, 0, 0), float3(1, 0, 0), float3(0, 1, 0)}};
}
PairScene ee_scene(float z) {
    return {false, {float3(-1, 0.3f, z), float3(1, 0.3f, z), float3(0.4f, -1, 0), float3(0.4f, 1, 0)}};
}

TEST(BarrierPair, StiffnessMatchesFiniteDifferencesOfTheEnergyAlongTheNormal) {
    // Gaps x = d − thickness as multiples of d̂: exact barrier, then the continued one.
    const std::vector<float> gaps = {0.9f, 0.5f, 0.1f, 0.01f, -0.01f, -0.5f};
    for (uint type : {contact_energy_type_quadratic, contact_energy_type_log_barrier})
        for (bool vf : {true, false})
            for (float g : gaps) {
                SCOPED_TRACE(::testing::Message() << "type " << type << (vf ? " VF" : " EE") << " gap " << g);
                const float d_hat = 1e-3f;
                const float z = 0.002f + g * d_hat;
                const PairScene scene = vf ? vf_scene(z) : ee_scene(z);
                const BarrierPairResult r = scene.detect(type);
                ASSERT_TRUE(r.active);
                ASSERT_TRUE(r.finite);
                EXPECT_NEAR(r.pair.normal_area.z, 1.0f, 1e-6f);
                // Move the first primitive along the normal; the stored geometry is reused.
                // A step small against the scale on which the potential bends: the
                // distance to the activation edge, and for the barrier also the gap.
                const double x = double(g) * d_hat;
                const double h = 0.03 * (type == contact_energy_type_quadratic
                                             ? d_hat - x
                                             : std::min(std::abs(x), d_hat - x));
                const auto shifted = [&](double s) {
                    std::vector<float3> at = scene.x;
                    const uint moved = vf ? 1u : 2u;
                    for (uint k = 0; k < moved; ++k) at[k].z = static_cast<float>(z + s);
                    return at;
                };
                const std::vector<float3> xp = shifted(h), xm = shifted(-h);
                const double zp = xp[0].z, zm = xm[0].z, z0 = z;  // the steps actually taken
                const double ep = scene.energy(r.pair, xp, type), em = scene.energy(r.pair, xm, type);
                const double e0 = scene.energy(r.pair, scene.x, type);
                const double k1 = (ep - em) / (zp - zm);
                const double k2 = 2.0 * ((ep - e0) / (zp - z0) - (e0 - em) / (z0 - zm)) / (zp - zm);
                EXPECT_NEAR(r.k1, k1, 1e-2 * std::abs(k1) + 1e-9);
                EXPECT_NEAR(r.k2, k2, 1e-2 * std::abs(k2) + 1e-9);
                EXPECT_LT(r.k1, 0.0f);  // repelling
                EXPECT_GT(r.k2, 0.0f);
            }
}

TEST(BarrierPair, ActivationIsStrictAtThicknessPlusDHat) {
    for (uint type : {contact_energy_type_quadratic, contact_energy_type_log_barrier}) {
        PairScene scene = vf_scene(0.5f);
        scene.x[0] = float3(0.25f, 0.25f, 0.5f);  // closest point (0.25, 0.25, 0) exactly
        scene.thickness = {0.125f, 0.125f, 0.125f, 0.125f};
        scene.d_hat = {0.25f, 0.25f, 0.25f, 0.25f};
        EXPECT_FALSE(scene.detect(type).active);
        std::vector<float3> at_reach = scene.x;
        scene.x[0].z = std::nextafter(0.5f, 0.0f);
        const BarrierPairResult inside = scene.detect(type);
        EXPECT_TRUE(inside.active);
        // The energy test is the same strict one.
        EXPECT_EQ(scene.energy(inside.pair, at_reach, type), 0.0f);
        EXPECT_GT(scene.energy(inside.pair, scene.x, type), 0.0f);
    }
}

TEST(BarrierPair, RecordReproducesTheClosestPointVector) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-0.01f, 0.01f);
    for (int k = 0; k < 2000; ++k) {
        PairScene scene{k % 2 == 0, {}};
        for (int i = 0; i < 4; ++i) scene.x.push_back(float3(u(rng), u(rng), u(rng)));
        scene.d_hat = {1.0f, 1.0f, 1.0f, 1.0f};  // everything is active
        const BarrierPairResult r = scene.detect(contact_energy_type_log_barrier);
        ASSERT_TRUE(r.active);
        const uint type = CollisionPair::pair_type_from_indices(r.pair);
        EXPECT_EQ(type, scene.vf ? CollisionPair::pair_type_point_triangle : CollisionPair::pair_type_edge_edge);
        EXPECT_EQ(CollisionPair::mask_pair_indices(r.pair), uint4(0, 1, 2, 3));
        const float3 diff = pair_difference(r.pair, scene.x);
        // Its length is the exact distance, and the normal its direction.
        using test::to_vec3d;
        const double exact =
            scene.vf ? test::oracle_point_triangle_distance(to_vec3d(scene.x[0]), to_vec3d(scene.x[1]),
                                                            to_vec3d(scene.x[2]), to_vec3d(scene.x[3]))
                     : test::oracle_segment_segment_distance(to_vec3d(scene.x[0]), to_vec3d(scene.x[1]),
                                                             to_vec3d(scene.x[2]), to_vec3d(scene.x[3]));
        EXPECT_NEAR(glm::length(diff), exact, 1e-6);
        EXPECT_NEAR(glm::length(diff), r.d, 1e-7f);
        if (r.d > 1e-5f) {
            EXPECT_LT(glm::length(diff / r.d - float3(r.pair.normal_area)), 1e-4f);
        }
        EXPECT_EQ(r.pair.normal_area.w, scene.area);
        EXPECT_EQ(r.pair.friction, float4(0.0f));
    }
}

TEST(BarrierPair, PairsAtOrInsideTheThickness) {
    const float kw = kKappa * 0.3f;
    // Quadratic penalty at distance 0: fallback normal, k1 = −κw(thickness + d̂), k2 = κw.
    const PairScene touching = vf_scene(0.0f);
    const BarrierPairResult q = touching.detect(contact_energy_type_quadratic);
    ASSERT_TRUE(q.active);
    EXPECT_EQ(float3(q.pair.normal_area), float3(0, 1, 0));
    EXPECT_FLOAT_EQ(q.k1, -kw * (0.002f + 1e-3f));
    EXPECT_FLOAT_EQ(q.k2, kw);
    // The log barrier at distance 0 and a few microns off the face: finite and repelling.
    for (float z : {0.0f, 1e-6f, 4e-6f, 1e-4f}) {
        SCOPED_TRACE(z);
        const BarrierPairResult b = vf_scene(z).detect(contact_energy_type_log_barrier);
        ASSERT_TRUE(b.active);
        EXPECT_TRUE(b.finite);
        EXPECT_LT(b.k1, 0.0f);
        EXPECT_GT(b.k2, 0.0f);
        EXPECT_TRUE(std::isfinite(touching.energy(b.pair, vf_scene(z).x, contact_energy_type_log_barrier)));
    }
    // Unknown energy types record the pair without stiffness; the log barrier needs d̂ > 0.
    const BarrierPairResult none = vf_scene(0.001f).detect(2u);
    EXPECT_TRUE(none.active);
    EXPECT_EQ(none.k1, 0.0f);
    EXPECT_EQ(none.k2, 0.0f);
    PairScene no_reach = vf_scene(0.001f);
    no_reach.d_hat = {0.0f, 0.0f, 0.0f, 0.0f};
    EXPECT_FALSE(no_reach.detect(contact_energy_type_log_barrier).active);
    EXPECT_TRUE(no_reach.detect(contact_energy_type_quadratic).active);
}

}  // namespace
}  // namespace qrl
