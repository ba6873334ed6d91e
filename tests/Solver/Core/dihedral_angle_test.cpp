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

/// The same formula in double precision from the same float corners.
double reference_angle(const float3& p0, const float3& p1, const float3& p2, const float3& p3) {
    const glm::dvec3 a(p0), b(p1), c(p2), d(p3);
    const glm::dvec3 n1 = glm::cross(b - c, a - c), n2 = glm::cross(a - d, b - d);
    const glm::dvec3 n = glm::cross(n1, n2);
    const double sigma = glm::dot(n, a - b) > 0.0 ? 1.0 : -1.0;
    return sigma * std::atan2(glm::length(n), glm::dot(n1, n2));
}

TEST(SignedDihedralAngle, NearFlatAndNearFoldedHingesKeepFloatPrecision) {
    // Hinge along x, first wing in the xy-plane, second wing turned by `bend` about the
    // hinge: the angle is bend (0 flat, pi folded onto the first wing).
    const float3 p0(0, 0, 0), p1(1, 0, 0), p2(0.4f, 1, 0);
    for (const double bend : {1e-5, 1e-4, 1e-3, 0.05, 1.0, 3.0, kPi - 1e-3, kPi - 1e-4, -1e-4, -(kPi - 1e-4)}) {
        for (const float size : {1.0f, 1e-3f}) {
            SCOPED_TRACE(testing::Message() << "bend " << bend << ", size " << size);
            const float3 p3(0.6f, static_cast<float>(-std::cos(bend)), static_cast<float>(std::sin(bend)));
            const float3 q0 = size * p0, q1 = size * p1, q2 = size * p2, q3 = size * p3;
            const double ref = reference_angle(q0, q1, q2, q3);
            EXPECT_NEAR(ref, bend, 1e-6);
            const double theta = signed_dihedral_angle(q0, q1, q2, q3);
            EXPECT_NEAR(theta, ref, 1e-6 + 1e-5 * std::abs(ref));
        }
    }
}

TEST(SignedDihedralAngle, InvariantUnderTranslation) {
    const float3 t(3, -2, 7);
    const float3 p0(0, 0, 0), p1(1, 0.2f, 0), p2(0.5f, 1, 0.1f), p3(0.4f, -1, 0.6f);
    EXPECT_NEAR(signed_dihedral_angle(p0 + t, p1 + t, p2 + t, p3 + t), signed_dihedral_angle(p0, p1, p2, p3), 1e-5f);
}

}  // namespace
}  // namespace qrl
