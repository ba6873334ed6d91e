// Triangle stretch on chosen deformation gradients. The rest triangle (0, e_x, e_y) has
// D⁻¹ = I, so the deformed vertices (0, f0, f1) give F = [f0 f1] directly.

#include "energy_harness.h"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

namespace qrl::test {
namespace {

class StretchCases : public ::testing::Test {
protected:
    StretchFaceHarness harness{true, true};

    struct Result {
        double energy;
        Derivatives device, host;
        Eigen::MatrixXd f_space;  // the device Hessian in F-space
    };

    Result at(const float3& f0, const float3& f1, float ks, float kh, float area = 0.5f) {
        Rng rng(41);
        harness.build(1, rng);
        auto& rec = harness.test_scene().sim.stretch_faces;
        rec.rest_inverse[0] = float2x2(1.0f);
        rec.rest_area[0] = area;
        rec.mu_lambda[0] = float2(ks, kh);
        harness.set_points({float3(0.0f), f0, f1});
        Result r{harness.device_energy(), harness.device_derivatives(), harness.host_derivatives(), {}};
        r.f_space = harness.to_f_space(r.device.hessian);
        return r;
    }
    static Eigen::Matrix<double, 6, 1> stack(const float3& a, const float3& b) {
        Eigen::Matrix<double, 6, 1> v;
        v << to_eigen(a), to_eigen(b);
        return v;
    }
    static Eigen::Matrix<double, 6, 6> swap() {
        Eigen::Matrix<double, 6, 6> s = Eigen::Matrix<double, 6, 6>::Zero();
        s.block<3, 3>(0, 3) = s.block<3, 3>(3, 0) = Eigen::Matrix3d::Identity();
        return s;
    }
    /// k_h·(u uᵀ + s·S) with its negative eigenvalues set to zero, by a dense eigen-decomposition.
    static Eigen::Matrix<double, 6, 6> clamped_shear(const float3& f0, const float3& f1, float kh) {
        const double s = glm::dot(f0, f1);
        const Eigen::Matrix<double, 6, 1> u = stack(f1, f0);
        const Eigen::Matrix<double, 6, 6> exact = kh * (u * u.transpose() + s * swap());
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> es(exact);
        return es.eigenvectors() * es.eigenvalues().cwiseMax(0.0).asDiagonal() * es.eigenvectors().transpose();
    }
};

TEST_F(StretchCases, UndeformedTriangle) {
    Rng rng(3);
    const Eigen::Matrix3d rot = random_rotation(rng);
    const float3 f0 = to_float3(rot.col(0)), f1 = to_float3(rot.col(1));
    const float ks = 1.5f, kh = 0.7f;
    const Result r = at(f0, f1, ks, kh);
    EXPECT_NEAR(r.energy, 0.0, 1e-12);
    EXPECT_LE(r.device.gradient.norm(), 1e-6);
    // Stretch: k_s·diag(n0 n0ᵀ, n1 n1ᵀ); shear: λ = 2, Π = I/2, |s| = 0, so k_h·u uᵀ.
    Eigen::Matrix<double, 6, 6> expected = Eigen::Matrix<double, 6, 6>::Zero();
    expected.block<3, 3>(0, 0) = ks * rot.col(0) * rot.col(0).transpose();
    expected.block<3, 3>(3, 3) = ks * rot.col(1) * rot.col(1).transpose();
    const Eigen::Matrix<double, 6, 1> u = stack(f1, f0);
    expected += kh * u * u.transpose();
    EXPECT_LE((r.f_space - expected).norm(), 1e-5);
}

TEST_F(StretchCases, StretchBlocksClampTheLateralCurvature) {
    // Column 0 compressed to 0.5: k_s n nᵀ only. Column 1 stretched to 2: k_s(½I + ½n nᵀ).
    const float ks = 2.0f;
    const Result r = at(float3(0.5f, 0, 0), float3(0, 2.0f, 0), ks, 0.0f);
    Eigen::Matrix<double, 6, 6> expected = Eigen::Matrix<double, 6, 6>::Zero();
    expected(0, 0) = ks;
    expected.block<3, 3>(3, 3) = ks * 0.5 * Eigen::Matrix3d::Identity();
    expected(4, 4) += ks * 0.5;
    EXPECT_LE((r.f_space - expected).norm(), 1e-5);
}

TEST_F(StretchCases, StretchedColumnEnergyAndGradient) {
    // k_s = 1, k_h = 0, A = 1, f0 = (2, 0, 0), f1 = (0, 1, 0): energy ½, P0 = (1, 0, 0), P1 = 0.
    const Result r = at(float3(2, 0, 0), float3(0, 1, 0), 1.0f, 0.0f, 1.0f);
    EXPECT_NEAR(r.energy, 0.5, 1e-7);
    Eigen::VectorXd g(9);
    g << -1, 0, 0, 1, 0, 0, 0, 0, 0;  // g0 = −(P0 + P1), g1 = P0, g2 = P1
    EXPECT_LE((r.device.gradient - g).norm(), 1e-6);
    EXPECT_LE((r.host.gradient - g).norm(), 1e-6);
}

TEST_F(StretchCases, ShearHessianIsTheClampedExactOne) {
    // For sheared F, the shear part (k_s = 0) equals k_h·(u uᵀ + s·S) with its negative
    // eigenvalues set to zero, computed here by a dense eigen-decomposition.
    const float kh = 1.3f;
    const std::pair<float3, float3> shapes[] = {
        {float3(1, 0.3f, 0), float3(0.2f, 1, 0)},
        {float3(0.7f, -0.4f, 0.2f), float3(0.5f, 0.9f, -0.3f)},
        {float3(1.4f, 0.1f, 0.0f), float3(-0.6f, 0.5f, 0.2f)},  // s < 0
        {float3(0.3f, 0.0f, 0.0f), float3(0.25f, 0.1f, 0.0f)},
    };
    for (const auto& [f0, f1] : shapes) {
        const Result r = at(f0, f1, 0.0f, kh);
        const double s = glm::dot(f0, f1);
        ASSERT_NE(s, 0.0);
        const Eigen::Matrix<double, 6, 6> clamped = clamped_shear(f0, f1, kh);
        EXPECT_LE((r.f_space - clamped).norm(), 1e-5 * clamped.norm()) << "s = " << s;
    }
}

TEST_F(StretchCases, ShearHessianAroundZeroShearAndDegenerateColumns) {
    // Where the sign of s switches, at s = 0 exactly (σ = 0, Π = I/2) and with one column of
    // zero length, the shear part still equals the clamped exact Hessian, on the kernel and
    // on the CPU twin alike.
    const float kh = 0.9f;
    const std::pair<float3, float3> shapes[] = {
        {float3(1.5f, 0, 0), float3(0, 0.7f, 0)},  // s = 0, unequal lengths
        {float3(0.6f, 0.8f, 0), float3(0, 0, 1.2f)},  // s = 0, columns off the axes
        {float3(1, 0, 0), float3(1e-4f, 0.9f, 0)},  // s just above 0
        {float3(1, 0, 0), float3(-1e-4f, 0.9f, 0)},  // s just below 0
        {float3(0.8f, 0.3f, 0), float3(0.0f)},  // column 1 of zero length
        {float3(0.0f), float3(0, 1.1f, 0.2f)},  // column 0 of zero length
        {float3(1, 0, 0), float3(-0.9f, 0.1f, 0)},  // nearly antiparallel, s < 0
        {float3(1, 0, 0), float3(0.95f, 0.05f, 0)},  // nearly parallel, s > 0
    };
    for (const auto& [f0, f1] : shapes) {
        const Result r = at(f0, f1, 0.0f, kh);
        const double s = glm::dot(f0, f1);
        const Eigen::Matrix<double, 6, 6> clamped = clamped_shear(f0, f1, kh);
        EXPECT_LE((r.f_space - clamped).norm(), 1e-5 * clamped.norm()) << "s = " << s;
        EXPECT_LE((r.host.hessian - r.device.hessian).norm(), 1e-6 * r.device.hessian.norm()) << "s = " << s;
        EXPECT_LE((r.host.gradient - r.device.gradient).norm(), 1e-6 * std::max(1.0, r.device.gradient.norm()));
    }
}

TEST_F(StretchCases, ElementHessianIsSymmetricAndGradientsSumToZero) {
    const Result r = at(float3(1.2f, 0.3f, -0.1f), float3(-0.2f, 0.8f, 0.4f), 1.1f, 0.6f);
    EXPECT_LE((r.device.hessian - r.device.hessian.transpose()).norm(), 1e-6 * r.device.hessian.norm());
    const Eigen::Vector3d sum =
        r.device.gradient.segment<3>(0) + r.device.gradient.segment<3>(3) + r.device.gradient.segment<3>(6);
    EXPECT_LE(sum.norm(), 1e-6 * r.device.gradient.norm());
}

TEST_F(StretchCases, CollapsedTriangleStaysFinite) {
    // F = 0 and a zero-length column would divide by zero; the outputs stay finite.
    for (const auto& [f0, f1] : {std::pair{float3(0.0f), float3(0.0f)}, std::pair{float3(0.0f), float3(0, 1.5f, 0)},
                                 std::pair{float3(0.8f, 0, 0), float3(0.0f)}}) {
        const Result r = at(f0, f1, 1.0f, 1.0f);
        EXPECT_TRUE(std::isfinite(r.energy));
        EXPECT_TRUE(r.device.gradient.allFinite());
        EXPECT_TRUE(r.device.hessian.allFinite());
        EXPECT_TRUE(r.host.gradient.allFinite());
        EXPECT_TRUE(r.host.hessian.allFinite());
    }
}

}  // namespace
}  // namespace qrl::test
