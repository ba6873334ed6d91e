/*
 * Checks how update_contact_friction_data rewrites a point–triangle pair. A call with the flag
 * true sets the friction weight to 1 and leaves the barrier record untouched. A later call with
 * the flag false stores the pair's weighted relative displacement since the start positions and
 * zeroes k1 and k2, keeping the barycentric coordinates.
 */
#include "Solver/CollisionDetector/NarrowPhase/contact_friction_data_kernel.h"

#include <gtest/gtest.h>

#include <vector>

namespace qrl {
namespace {

using CollisionPair::CollisionPairTemplate;

// A point–triangle pair (vertex 0 against face 1, 2, 3) with k1 = −2, k2 = 5.
CollisionPairTemplate head_pair() {
    CollisionPairTemplate pair;
    pair.indices = uint4(0, 1, 2, 3);
    CollisionPair::set_pair_type(pair, CollisionPair::pair_type_point_triangle);
    pair.normal_area = float4(0, 0, 1, 0.5f);
    // The layout is (k1, k2, a, b), where a = 0.2 and b = 0.3 are the barycentric coordinates that
    // set the face weights.
    pair.stiffness_bary = float4(-2.0f, 5.0f, 0.2f, 0.3f);
    return pair;
}

TEST(ContactFrictionData, IterationZeroSetsTheWeightAndKeepsTheBarrier) {
    const std::vector<float3> x(4, float3(0.0f));
    const std::vector<float> mu = {0.4f, 0.6f, 0.6f, 0.6f};
    CollisionPairTemplate pair = head_pair();
    // Current and start positions are the same all-zero set, so any displacement would be zero;
    // only the weight becomes 1.
    update_contact_friction_data(pair, x, x, mu, true);
    EXPECT_EQ(pair.friction, float4(0.0f, 0.0f, 0.0f, 1.0f));
    EXPECT_EQ(pair.stiffness_bary, head_pair().stiffness_bary);
    EXPECT_EQ(pair.indices, head_pair().indices);
    EXPECT_EQ(pair.normal_area, head_pair().normal_area);
}

TEST(ContactFrictionData, LaterIterationsCarryFrictionOnly) {
    const std::vector<float> mu = {0.4f, 0.6f, 0.6f, 0.6f};
    const std::vector<float3> start = {float3(0.1f, 0.2f, 0.3f), float3(0), float3(1, 0, 0), float3(0, 1, 0)};
    // Each vertex moves by its own displacement.
    const std::vector<float3> moves = {float3(0.5f, 0, 0), float3(0, 0.25f, 0), float3(0, 0, 1), float3(1, 1, 1)};
    std::vector<float3> x(4);
    for (int k = 0; k < 4; ++k) x[k] = start[k] + moves[k];
    CollisionPairTemplate pair = head_pair();
    update_contact_friction_data(pair, x, start, mu, true);
    // The flag-true call must come first, because the flag-false call keeps its weight of 1
    // (checked below).
    update_contact_friction_data(pair, x, start, mu, false);
    // Weights (1, −a, −b, a + b − 1) = (1, −0.2, −0.3, −0.5).
    const float3 expected = moves[0] - 0.2f * moves[1] - 0.3f * moves[2] - 0.5f * moves[3];
    // Worked through, (0.5,0,0) − (0,0.05,0) − (0,0,0.3) − (0.5,0.5,0.5) gives (0, −0.55, −0.8).
    EXPECT_NEAR(pair.friction.x, expected.x, 1e-6f);
    EXPECT_NEAR(pair.friction.y, expected.y, 1e-6f);
    EXPECT_NEAR(pair.friction.z, expected.z, 1e-6f);
    EXPECT_EQ(pair.friction.w, 1.0f);
    EXPECT_EQ(pair.stiffness_bary, float4(0.0f, 0.0f, 0.2f, 0.3f));
    EXPECT_EQ(pair.normal_area, head_pair().normal_area);
}

}  // namespace
}  // namespace qrl
