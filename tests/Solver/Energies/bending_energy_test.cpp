// Dihedral bending: the signed angle, the rest state, degenerate hinges and invariances.

#include "energy_harness.h"

#include <gtest/gtest.h>

#include <numbers>

namespace qrl::test {
namespace {

constexpr float kPi4 = std::numbers::pi_v<float> / 4.0f;

TEST(BendingEnergy, UsesTheSignedAngle) {
    // θ = +π/4 for this wing; against a rest angle of −π/4 the energy sees a change of π/2
    // (an unsigned angle would see none). Mirroring the hinge in z mirrors its gradient.
    const float3 p0(0, 0, 0), p1(1, 0, 0), p2(0.5f, 1, 0), up(0.5f, -1, 1), down(0.5f, -1, -1);
    const float k = 2.0f, scale = 1.5f, weight = 0.5f, stiffness = k * scale * weight;
    EXPECT_NEAR(bending_energy(p0, p1, p2, up, -kPi4, k, scale, weight), 0.5f * stiffness * 4 * kPi4 * kPi4, 1e-5f);
    EXPECT_NEAR(bending_energy(p0, p1, p2, down, -kPi4, k, scale, weight), 0.0f, 1e-10f);
    const BendingGradientHessian a = bending_gradient_hessian(p0, p1, p2, up, 0.0f, k, scale, weight);
    const BendingGradientHessian b = bending_gradient_hessian(p0, p1, p2, down, 0.0f, k, scale, weight);
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(a.gradient[k].x, b.gradient[k].x, 1e-6f);
        EXPECT_NEAR(a.gradient[k].y, b.gradient[k].y, 1e-6f);
        EXPECT_NEAR(a.gradient[k].z, -b.gradient[k].z, 1e-6f);
    }
    EXPECT_GT(std::abs(a.gradient[3].z), 0.1f);
}

TEST(BendingEnergy, DegenerateHingesStayFinite) {
    const float3 p0(0, 0, 0), p1(1, 0, 0), p2(0.5f, 1, 0);
    // A wing on the hinge line: N1 = 0, θ = 0 and g2 = 0, everything finite.
    const float3 on_line(0.3f, 0, 0);
    const BendingAngleGradient g = bending_angle_gradient(p0, p1, on_line, float3(0.5f, -1, 1));
    EXPECT_EQ(g.g[2], float3(0.0f));
    // Coincident hinge vertices: the length floor keeps everything finite.
    const BendingAngleGradient gc = bending_angle_gradient(p0, p0, p2, float3(0.5f, -1, 1));
    const BendingGradientHessian r = bending_gradient_hessian(p0, p1, on_line, float3(0.5f, -1, 1), 0.4f, 1, 1, 1);
    const BendingGradientHessian rc = bending_gradient_hessian(p0, p0, p2, float3(0.5f, -1, 1), 0.4f, 1, 1, 1);
    for (int k = 0; k < 4; ++k) {
        EXPECT_TRUE(all_finite(g.g[k]));
        EXPECT_TRUE(all_finite(gc.g[k]));
        EXPECT_TRUE(all_finite(r.gradient[k]));
        EXPECT_TRUE(all_finite(rc.gradient[k]));
        for (int b = 0; b < 4; ++b) {
            EXPECT_TRUE(all_finite(r.hessian[k][b]));
            EXPECT_TRUE(all_finite(rc.hessian[k][b]));
        }
    }
    EXPECT_TRUE(std::isfinite(bending_energy(p0, p0, p2, p2, 0.4f, 1, 1, 1)));
}

TEST(BendingEnergy, SmallMeshesBendLikeLargeOnes) {
    // The same hinge bent by 0.05 rad at unit size and shrunk to 10 mm, 0.5 mm and 10 um
    // edges: the angle is the same and the angle gradient scales with 1/size.
    const float bend = 0.05f;
    const float3 p0(0, 0, 0), p1(1, 0, 0), p2(0.4f, 1, 0);
    const float3 p3(0.6f, -std::cos(bend), std::sin(bend));
    const float theta = signed_dihedral_angle(p0, p1, p2, p3);
    EXPECT_NEAR(std::abs(theta), bend, 1e-5f);
    const BendingAngleGradient g = bending_angle_gradient(p0, p1, p2, p3);
    for (float size : {1e-2f, 5e-4f, 1e-5f}) {
        SCOPED_TRACE(size);
        const float3 q0 = size * p0, q1 = size * p1, q2 = size * p2, q3 = size * p3;
        EXPECT_NEAR(signed_dihedral_angle(q0, q1, q2, q3), theta, 1e-4f);
        const BendingAngleGradient gs = bending_angle_gradient(q0, q1, q2, q3);
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(glm::length(size * gs.g[k] - g.g[k]), 0.0f, 1e-3f * glm::length(g.g[3]));
        }
    }
}

TEST(BendingEnergy, RestStateHasZeroGradientAndTheExactHessian) {
    Rng rng(31);
    BendingHarness harness(0.0f);  // every hinge at its rest angle
    for (int config = 0; config < 5; ++config) {
        harness.build(1, rng);
        EXPECT_EQ(harness.device_energy(), 0.0);
        const Eigen::VectorXd x0 = [&] {
            Eigen::VectorXd x(12);
            const auto p = harness.points();
            for (int k = 0; k < 4; ++k) x.segment<3>(3 * k) = to_eigen(p[k]);
            return x;
        }();
        const Derivatives d = harness.device_derivatives();
        EXPECT_TRUE(d.gradient.isZero(0.0));
        EXPECT_GT(d.hessian.norm(), 0.1);
        // At rest the Gauss–Newton form is the exact Hessian.
        const FdVectorFunction gradient = [&](const Eigen::VectorXd& x) {
            std::vector<float3> p(4);
            for (int k = 0; k < 4; ++k) p[k] = to_float3(x.segment<3>(3 * k));
            harness.set_points(p);
            return harness.device_derivatives().gradient;
        };
        const Eigen::MatrixXd fd = fd_jacobian(gradient, x0, 1e-3);
        EXPECT_LT(fd_relative_error(d.hessian, 0.5 * (fd + fd.transpose())), 2e-3);
    }
}

TEST(BendingEnergy, TranslationInvarianceAndScale) {
    Rng rng(32);
    BendingHarness harness;
    harness.build(1, rng);
    const double e0 = harness.device_energy();
    const Derivatives d0 = harness.device_derivatives();
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (int k = 0; k < 4; ++k) sum += d0.gradient.segment<3>(3 * k);
    EXPECT_LE(sum.norm(), 1e-5 * d0.gradient.norm());

    std::vector<float3> p = harness.points();
    for (float3& v : p) v = v + float3(0.25f, -0.5f, 0.125f);
    harness.set_points(p);
    EXPECT_NEAR(harness.device_energy(), e0, 1e-4 * e0);
    EXPECT_LE((harness.device_derivatives().gradient - d0.gradient).norm(), 1e-4 * d0.gradient.norm());

    harness.test_scene().params->stiffness_bending_ui = 0.0f;
    EXPECT_EQ(harness.device_energy(), 0.0);
    for (const Derivatives& d : {harness.device_derivatives(), harness.host_derivatives()}) {
        EXPECT_TRUE(d.gradient.isZero(0.0));
        EXPECT_TRUE(d.hessian.isZero(0.0));
    }
}

}  // namespace
}  // namespace qrl::test
