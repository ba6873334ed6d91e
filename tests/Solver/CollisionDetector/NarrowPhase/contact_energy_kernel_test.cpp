#include "Solver/CollisionDetector/NarrowPhase/contact_energy_kernel.h"

#include "Solver/CollisionDetector/ContactAssembly/contact_hessian_kernel.h"

#include <gtest/gtest.h>

#include <vector>

namespace qrl {
namespace {

using CollisionPair::CollisionPairTemplate;

// Vertex 0 above the face (1, 2, 3) in the plane z = 0, its closest point the corner 1 at
// the origin, so the pair's distance is the height of vertex 0.
CollisionPairTemplate corner_pair(float k1, float fw) {
    CollisionPairTemplate pair;
    pair.indices = uint4(0, 1, 2, 3);
    CollisionPair::set_pair_type(pair, CollisionPair::pair_type_point_triangle);
    pair.normal_area = float4(0, 0, 1, 1.0f);
    pair.stiffness_bary = float4(k1, 0.0f, 1.0f, 0.0f);
    pair.friction = float4(0, 0, 0, fw);
    return pair;
}

struct Scene {
    std::vector<float3> x_start = {float3(0, 0, 1), float3(0), float3(1, 0, 0), float3(0, 1, 0)};
    std::vector<float> thickness = {0.0f, 0.0f, 0.0f, 0.0f};
    std::vector<float> d_hat = {0.001f, 0.001f, 0.001f, 0.001f};

    float2 energy(const CollisionPairTemplate& pair, float height, uint type, float3 slide = float3(0.0f)) const {
        std::vector<float3> x = x_start;
        x[0] = float3(slide.x, slide.y, height);
        return contact_pair_energy(pair, x, x_start, d_hat, thickness, 100.0f, type);
    }
};

TEST(ContactPairEnergy, QuadraticPenaltyValues) {
    const Scene s;
    const CollisionPairTemplate pair = corner_pair(-1.0f, 0.0f);
    EXPECT_EQ(s.energy(pair, 0.0015f, 0).x, 0.0f);
    EXPECT_NEAR(s.energy(pair, 0.0005f, 0).x, 1.25e-5f, 1e-10f);
    EXPECT_EQ(s.energy(pair, 0.001f, 0).x, 0.0f);  // at thickness + d̂ exactly: outside
}

TEST(ContactPairEnergy, BarrierAndFrictionSwitches) {
    const Scene s;
    const float3 slide(0.01f, 0.0f, 0.0f);
    // Energy type 2: no barrier energy, still friction.
    const float2 other = s.energy(corner_pair(-1.0f, 2.0f), 0.0005f, 2u, slide);
    EXPECT_EQ(other.x, 0.0f);
    EXPECT_GT(other.y, 0.0f);
    // A head pair of a later iteration (k1 = 0) gives friction only; with fw = 0 nothing.
    const float2 head = s.energy(corner_pair(0.0f, 2.0f), 0.0005f, 1u, slide);
    EXPECT_EQ(head.x, 0.0f);
    EXPECT_FLOAT_EQ(head.y, friction_energy_term(2.0f, float3(0, 0, 1), float3(slide.x, 0, -0.9995f),
                                                 friction_mollifier_eps));
    EXPECT_EQ(s.energy(corner_pair(0.0f, 0.0f), 0.0005f, 1u, slide), float2(0.0f));
    // A pair of the current iteration (fw = 0) gives the barrier only.
    const float2 current = s.energy(corner_pair(-1.0f, 0.0f), 0.0005f, 1u);
    EXPECT_GT(current.x, 0.0f);
    EXPECT_EQ(current.y, 0.0f);
}

TEST(ContactPairEnergy, PairTypesWithoutWeightsContributeNothing) {
    const Scene s;
    for (uint type : {0u, 3u, 12u}) {
        SCOPED_TRACE(type);
        CollisionPairTemplate pair = corner_pair(-1.0f, 2.0f);
        pair.indices = CollisionPair::mask_pair_indices(pair);
        CollisionPair::set_pair_type(pair, type);
        EXPECT_EQ(s.energy(pair, 0.0005f, 1u, float3(0.01f, 0.0f, 0.0f)), float2(0.0f));
    }
    // Point–point: vertex 0 against vertex 2 (weights (1, 0, −1, 0)).
    CollisionPairTemplate pp = corner_pair(-1.0f, 0.0f);
    pp.indices = uint4(0, 1, 1, 3);
    CollisionPair::set_pair_type(pp, CollisionPair::pair_type_point_point);
    EXPECT_GT(s.energy(pp, 0.0005f, 0u).x, 0.0f);
}

TEST(ContactPairEnergy, LogBarrierStaysFiniteAtAndInsideTheThickness) {
    Scene s;
    s.thickness = {0.001f, 0.001f, 0.001f, 0.001f};
    float previous = 0.0f;
    for (float height : {0.0025f, 0.002f, 0.0015f, 0.0f}) {
        SCOPED_TRACE(height);
        const float e = s.energy(corner_pair(-1.0f, 0.0f), height, 1u).x;
        EXPECT_TRUE(std::isfinite(e));
        EXPECT_GT(e, previous);  // grows as the pair closes
        previous = e;
    }
}

}  // namespace
}  // namespace qrl

namespace qrl {
namespace {

// A response pair's energy is the one whose gradient and Hessian the Newton system
// assembles for it: at x_ref, the finite-difference derivative along any vertex motion δ
// is Σ_k w_k·(g·δ_k) with g from contact_pair_gradient_hessian, and the second derivative
// is (Σ_k w_k δ_k)ᵀ H (Σ_k w_k δ_k).
TEST(ResponsePairEnergy, DerivativesMatchTheAssembledGradientAndHessian) {
    const std::vector<float3> x_ref = {float3(0.3f, 0.3f, -0.01f), float3(0, 0, 0), float3(1, 0, 0), float3(0, 1, 0.1f)};
    const std::vector<float3> deltas = {float3(0.3f, -0.2f, 0.9f), float3(-0.1f, 0.4f, 0.2f), float3(0.2f, 0.1f, -0.5f),
                                        float3(0.0f, -0.3f, 0.1f)};
    for (const uint type : {CollisionPair::pair_type_point_triangle, CollisionPair::pair_type_edge_edge}) {
        SCOPED_TRACE(type);
        CollisionPairTemplate pair;
        pair.indices = uint4(0, 1, 2, 3);
        CollisionPair::set_pair_type(pair, type);
        pair.normal_area = float4(glm::normalize(float3(0.1f, -0.2f, 1.0f)), 0.25f);
        pair.stiffness_bary = float4(-0.013f * 2.5e4f, 2.5e4f, 0.4f, 0.3f);
        const float4 w = CollisionPair::get_pair_vertex_weights(pair);
        const ContactPairGradientHessian gh = contact_pair_gradient_hessian(pair);
        float slope = 0.0f;
        float3 wd(0.0f);
        for (uint k = 0; k < 4; ++k) {
            slope += w[k] * glm::dot(gh.gradient, deltas[k]);
            wd = wd + w[k] * deltas[k];
        }
        const float curvature = glm::dot(wd, gh.hessian * wd);
        const auto energy = [&](double h) {
            std::vector<float3> x = x_ref;
            for (uint k = 0; k < 4; ++k) x[k] = x[k] + static_cast<float>(h) * deltas[k];
            return static_cast<double>(response_pair_energy(pair, x, x_ref));
        };
        EXPECT_EQ(energy(0.0), 0.0);
        const double h = 1e-3;
        EXPECT_NEAR((energy(h) - energy(-h)) / (2 * h), slope, 1e-2 * std::abs(slope));
        EXPECT_NEAR((energy(h) - 2 * energy(0.0) + energy(-h)) / (h * h), curvature, 2e-2 * std::abs(curvature));
    }
    // A pair without vertex weights has no energy.
    CollisionPairTemplate none;
    none.stiffness_bary = float4(-1.0f, 1.0f, 0.0f, 0.0f);
    EXPECT_EQ(response_pair_energy(none, deltas, x_ref), 0.0f);
}

}  // namespace
}  // namespace qrl
