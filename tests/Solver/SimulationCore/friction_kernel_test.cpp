/*
 * Checks the friction kernel against closed forms, finite differences and its own device form. The
 * first tests pin the mollifier and the host gradient, Hessian and energy. They cover five cases:
 * no sliding, purely normal motion, the tangential length exactly at ε, far beyond ε, and a zero
 * scale. `sample_inputs` then builds one set of inputs on both sides of ε. The same set is used to
 * compare the kernel's derivatives with finite differences of its energy, and to compare the host
 * form with the form run on the test device, bit for bit. `projector` and `expect_matrix_near`
 * build and compare the expected tangent-plane matrices without using the code under test.
 */
#include "Solver/SimulationCore/friction_kernel.h"

#include "support/fd_helpers.h"
#include "support/kernel_test_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace qrl {
namespace {

// Every expectation below is written in terms of the library's own mollifier width, so the tests
// follow it if it changes.
constexpr float kEps = friction_mollifier_eps;

// Tangent projector of n, written out independently of the code under test.
Eigen::Matrix3d projector(const float3& n) {
    const Eigen::Vector3d e = test::to_eigen(n);
    return Eigen::Matrix3d::Identity() - e * e.transpose();
}

void expect_matrix_near(const float3x3& actual, const Eigen::Matrix3d& expected, double rel) {
    const Eigen::Matrix3d a = test::to_eigen(actual);
    EXPECT_LE(test::fd_relative_error(a, expected), rel) << "actual\n" << a << "\nexpected\n" << expected;
}

TEST(FrictionMollifier, BranchesMeetWithValueAndSlope) {
    EXPECT_EQ(friction_mollifier(0.0f, kEps), 0.0f);
    // At y = ε the second branch gives ε − ε/3 = 2ε/3, the value the first branch must reach.
    EXPECT_FLOAT_EQ(friction_mollifier(kEps, kEps), 2.0f * kEps / 3.0f);
    // Just below ε the first branch gives (nearly) the same value.
    const float below = std::nextafter(kEps, 0.0f);
    EXPECT_NEAR(friction_mollifier(below, kEps), 2.0f * kEps / 3.0f, 1e-10f);
    // 10ε lies on the second branch, whose value is y − ε/3.
    EXPECT_FLOAT_EQ(friction_mollifier(10.0f * kEps, kEps), 10.0f * kEps - kEps / 3.0f);
}

TEST(FrictionGradientHessian, NoSlidingBelowTheThreshold) {
    const float p = 3.0f;
    const float3 n(0, 1, 0);
    // With n the y axis the tangential part is u = (0.99e-6, 0, 0), so the normal component 0.7 is
    // dropped.
    const float3 dx(0.99e-6f, 0.7f, 0.0f);  // |u|² ≈ 9.8e-13 < 1e-12
    const FrictionGradientHessian r = host_friction_gradient_hessian(p, n, dx, kEps);
    EXPECT_EQ(r.gradient, float3(0.0f));
    const double y = 0.99e-6;
    // Below the sliding threshold the gradient and energy vanish, but the Hessian still takes the
    // small-y form p·(2/ε − y/ε²)·P with y = 0.99e-6.
    expect_matrix_near(r.hessian, p * (2.0 / kEps - y / (double(kEps) * kEps)) * projector(n), 1e-5);
    EXPECT_EQ(friction_energy_term(p, n, dx, kEps), 0.0f);
}

TEST(FrictionGradientHessian, DisplacementAlongTheNormal) {
    const float p = 0.5f;
    const float3 n(0, 0, 1);
    const FrictionGradientHessian r = host_friction_gradient_hessian(p, n, float3(0, 0, 0.25f), kEps);
    EXPECT_EQ(r.gradient, float3(0.0f));
    // A purely normal displacement gives u = 0, so the expected Hessian is the y → 0 value
    // p·(2/ε)·P of the small-y form.
    expect_matrix_near(r.hessian, p * (2.0 / kEps) * projector(n), 1e-6);
    EXPECT_EQ(friction_energy_term(p, n, float3(0, 0, 0.25f), kEps), 0.0f);
}

TEST(FrictionGradientHessian, AtTheMollifierWidth) {
    const float p = 2.0f;
    const float3 n(0, 1, 0);
    const float3 dx(kEps, 0.3f, 0.0f);  // u = (ε, 0, 0), y = ε exactly: second branch
    const FrictionGradientHessian r = host_friction_gradient_hessian(p, n, dx, kEps);
    EXPECT_FLOAT_EQ(r.gradient.x, p);  // q·u = (1/ε)·ε
    EXPECT_EQ(r.gradient.y, 0.0f);
    EXPECT_EQ(r.gradient.z, 0.0f);
    // H = (p/ε)·(P − û ûᵀ): only the z-z entry remains.
    Eigen::Matrix3d expected = Eigen::Matrix3d::Zero();
    expected(2, 2) = p / kEps;
    expect_matrix_near(r.hessian, expected, 1e-6);
    // The energy is p times the mollifier value 2ε/3 at y = ε.
    EXPECT_FLOAT_EQ(friction_energy_term(p, n, dx, kEps), p * 2.0f * kEps / 3.0f);
}

TEST(FrictionGradientHessian, FarBeyondTheMollifierWidth) {
    const float p = 1.5f;
    const float3 n = glm::normalize(float3(0.2f, 1.0f, -0.4f));
    // A tangential direction t and a normal offset.
    const float3 t = glm::normalize(glm::cross(n, float3(1, 0, 0)));
    const float3 dx = 10.0f * kEps * t + 0.01f * n;
    const FrictionGradientHessian r = host_friction_gradient_hessian(p, n, dx, kEps);
    const Eigen::Vector3d u_hat = test::to_eigen(t);
    // Beyond ε the gradient is p·û, of length p whatever y is.
    EXPECT_LE(test::fd_relative_error(test::to_eigen(r.gradient), p * u_hat), 1e-4);
    // Beyond ε the Hessian is (p/y)·(P − ûûᵀ) with y = 10ε.
    const Eigen::Matrix3d expected = (p / (10.0 * kEps)) * (projector(n) - u_hat * u_hat.transpose());
    EXPECT_LE((test::to_eigen(r.hessian) - expected).norm(), 1e-3 * expected.norm());
    // The tolerance is relative to the energy's size, about p·10ε.
    EXPECT_NEAR(friction_energy_term(p, n, dx, kEps), p * (10.0 * kEps - kEps / 3.0), 1e-4 * p * 10.0 * kEps);
}

TEST(FrictionGradientHessian, ZeroScaleGivesNothing) {
    const float3 n(0, 1, 0);
    for (float3 dx : {float3(0.0f), float3(3e-5f, 0, 1e-5f), float3(1, 2, 3)}) {
        const FrictionGradientHessian r = host_friction_gradient_hessian(0.0f, n, dx, kEps);
        EXPECT_EQ(r.gradient, float3(0.0f));
        EXPECT_EQ(r.hessian, float3x3(0.0f));
        EXPECT_EQ(friction_energy_term(0.0f, n, dx, kEps), 0.0f);
    }
}

struct FrictionInput {
    float p;
    float3 n;
    float3 dx;
    float eps;
};

std::vector<FrictionInput> sample_inputs() {
    std::vector<FrictionInput> in;
    const float3 normals[] = {float3(0, 1, 0), glm::normalize(float3(0.3f, 0.8f, -0.5f)),
                              glm::normalize(float3(-1.0f, 0.1f, 0.2f))};
    // Tangential lengths on both sides of ε, with a normal offset that friction ignores.
    const float lengths[] = {0.2f, 0.5f, 0.9f, 1.5f, 5.0f};
    for (const float3& n : normals) {
        // t0 is perpendicular to n, and t1 = n × t0 completes an orthonormal tangent basis, so dir
        // below is a unit tangent.
        const float3 t0 = glm::normalize(glm::cross(n, float3(0.3f, -0.2f, 1.0f)));
        const float3 t1 = glm::cross(n, t0);
        for (float l : lengths) {
            const float3 dir = glm::normalize(0.8f * t0 + 0.6f * t1);
            // There are 3 normals × 5 lengths = 15 samples, each with scale 2.5, tangential length
            // l·ε and a normal offset of 0.3ε.
            in.push_back({2.5f, n, l * kEps * dir + 0.3f * kEps * n, kEps});
        }
    }
    return in;
}

TEST(FrictionGradientHessian, GradientAndHessianMatchFiniteDifferences) {
    for (const FrictionInput& c : sample_inputs()) {
        const float3 u = c.dx - glm::dot(c.dx, c.n) * c.n;
        const double y = std::sqrt(double(glm::dot(u, u)));
        SCOPED_TRACE(testing::Message() << "n " << c.n.x << "," << c.n.y << "," << c.n.z << " y/eps " << y / c.eps);
        auto energy = [&](const Eigen::VectorXd& x) {
            return double(friction_energy_term(c.p, c.n, test::to_float3(x), c.eps));
        };
        auto gradient = [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
            return test::to_eigen(friction_gradient_hessian(c.p, c.n, test::to_float3(x), c.eps).gradient);
        };
        const Eigen::VectorXd x0 = test::to_eigen(c.dx);
        // The step is proportional to y. For example, l = 0.9 gives y ± h = 0.9ε ± 0.0027ε, which
        // stays on one side of ε, so the difference never straddles the branch switch.
        const double h = 3e-3 * y;
        // The finite-difference checks use the kernel form, friction_gradient_hessian, run on the
        // host.
        const FrictionGradientHessian r = friction_gradient_hessian(c.p, c.n, c.dx, c.eps);
        EXPECT_LE(test::fd_relative_error(test::to_eigen(r.gradient), test::fd_gradient(energy, x0, h)), 2e-3);
        const Eigen::Matrix3d hess = test::to_eigen(r.hessian);
        // The Hessian is compared with the finite-difference Jacobian of the gradient, not of the
        // energy.
        EXPECT_LE(test::fd_relative_error(hess, test::fd_jacobian(gradient, x0, h)), 2e-3);
        EXPECT_LE((hess - hess.transpose()).norm(), 1e-5 * hess.norm());
        // Positive semi-definite: no projection needed.
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(0.5 * (hess + hess.transpose()));
        // The smallest eigenvalue of the symmetric part may fall below zero only by rounding,
        // relative to the Hessian's norm.
        EXPECT_GE(eig.eigenvalues().minCoeff(), -1e-4 * hess.norm());
    }
}

TEST(FrictionGradientHessian, KernelAndHostFormsAgreeBitForBit) {
    std::vector<FrictionInput> in = sample_inputs();
    in.push_back({3.0f, float3(0, 1, 0), float3(0.99e-6f, 0.7f, 0), kEps});  // no sliding
    in.push_back({2.0f, float3(0, 1, 0), float3(kEps, 0.3f, 0), kEps});      // y = ε
    test::KernelTestDevice dev;
    // Each input is mapped through the kernel on the test device. The results are then compared
    // with EXPECT_EQ, so any rounding difference fails.
    const std::vector<FrictionGradientHessian> gh = dev.map<FrictionGradientHessian>(
        in, [](const FrictionInput& c) { return friction_gradient_hessian(c.p, c.n, c.dx, c.eps); });
    const std::vector<float> energy =
        dev.map<float>(in, [](const FrictionInput& c) { return friction_energy_term(c.p, c.n, c.dx, c.eps); });
    for (std::size_t i = 0; i < in.size(); ++i) {
        SCOPED_TRACE(i);
        const FrictionGradientHessian host = host_friction_gradient_hessian(in[i].p, in[i].n, in[i].dx, in[i].eps);
        EXPECT_EQ(host.gradient, gh[i].gradient);
        EXPECT_EQ(host.hessian, gh[i].hessian);
        EXPECT_EQ(friction_energy_term(in[i].p, in[i].n, in[i].dx, in[i].eps), energy[i]);
    }
}

}  // namespace
}  // namespace qrl
