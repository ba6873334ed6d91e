#include "Solver/Core/dihedral_angle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace qrl {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

TEST(SignedDihedralAngle, SignFollowsTheSideOfTheSecondWing) {
    const float3 p0(0, 0, 0), p1(1, 0, 0), p2(0.5f, 1, 0);
    EXPECT_NEAR(signed_dihedral_angle(p0, p1, p2, float3(0.5f, -1, 1)), kPi / 4, 1e-6f);
    EXPECT_NEAR(signed_dihedral_angle(p0, p1, p2, float3(0.5f, -1, -1)), -kPi / 4, 1e-6f);
}

TEST(SignedDihedralAngle, DegenerateHingesGiveZero) {
    const float3 p0(0, 0, 0), p1(1, 0, 0), p2(0.5f, 1, 0);
    EXPECT_EQ(signed_dihedral_angle(p0, p1, p2, float3(0.3f, -2, 0)), 0.0f);  // flat
    EXPECT_EQ(signed_dihedral_angle(p0, p1, p2, p2), 0.0f);                   // folded: zero triple product
    EXPECT_EQ(signed_dihedral_angle(p0, p1, float3(0.5f, 0, 0), float3(0.5f, -1, 1)), 0.0f);  // wing on the line
}

TEST(SignedDihedralAngle, InvariantUnderTranslation) {
    const float3 t(3, -2, 7);
    const float3 p0(0, 0, 0), p1(1, 0.2f, 0), p2(0.5f, 1, 0.1f), p3(0.4f, -1, 0.6f);
    EXPECT_NEAR(signed_dihedral_angle(p0 + t, p1 + t, p2 + t, p3 + t), signed_dihedral_angle(p0, p1, p2, p3), 1e-5f);
}

}  // namespace
}  // namespace qrl
