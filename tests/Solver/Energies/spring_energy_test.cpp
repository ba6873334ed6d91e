// Spring energy: the closed-form cases of the projected Hessian and the length floor, on
// both evaluation orders (kernel and CPU twin).

#include "Solver/Energies/spring_energy.h"

#include "support/fd_helpers.h"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

namespace qrl::test {
namespace {

template <SpringEvalOrder order>
void check_cases() {
    const float k = 3.0f;
    // Coincident end points: floored length, n = 0, no gradient; lateral factor clamped to 0.
    {
        const float3 p(0.3f, -0.2f, 0.1f);
        const SpringGradientHessian r = spring_gradient_hessian<order>(p, p, 0.5f, k);
        EXPECT_EQ(r.gradient, float3(0.0f));
        EXPECT_EQ(r.hessian, float3x3(0.0f));
        EXPECT_FLOAT_EQ(spring_energy(p, p, 0.5f, k), 0.5f * k * 0.25f);
    }
    // Compressed (l = 1 < L₀ = 2): H = k n nᵀ only.
    {
        const SpringGradientHessian r = spring_gradient_hessian<order>(float3(1, 0, 0), float3(0, 0, 0), 2.0f, k);
        EXPECT_FLOAT_EQ(r.gradient.x, -k);
        EXPECT_EQ(to_eigen(r.hessian), (Eigen::Matrix3d() << k, 0, 0, 0, 0, 0, 0, 0, 0).finished());
    }
    // Stretched (l = 2 > L₀ = 1): eigenvalue k along n, k(1 − L₀/l) = k/2 across.
    {
        const float3 d = glm::normalize(float3(1, 2, -2)) * 2.0f;
        const SpringGradientHessian r = spring_gradient_hessian<order>(d, float3(0.0f), 1.0f, k);
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(to_eigen(r.hessian));
        EXPECT_NEAR(es.eigenvalues()[0], k / 2, 1e-5);
        EXPECT_NEAR(es.eigenvalues()[1], k / 2, 1e-5);
        EXPECT_NEAR(es.eigenvalues()[2], k, 1e-5);
        EXPECT_NEAR((to_eigen(r.gradient) - k * to_eigen(d) / 2.0).norm(), 0.0, 1e-5);
    }
    // At rest: no energy or gradient, H = k n nᵀ.
    {
        const float3 d(0.0f, 0.0f, 1.5f);
        const SpringGradientHessian r = spring_gradient_hessian<order>(d, float3(0.0f), 1.5f, k);
        EXPECT_EQ(spring_energy(d, float3(0.0f), 1.5f, k), 0.0f);
        EXPECT_EQ(r.gradient, float3(0.0f));
        EXPECT_FLOAT_EQ(r.hessian[2][2], k);
        EXPECT_FLOAT_EQ(r.hessian[0][0], 0.0f);
    }
}

TEST(SpringEnergy, ClosedFormCasesInKernelOrder) { check_cases<SpringEvalOrder::kernel>(); }
TEST(SpringEnergy, ClosedFormCasesInCpuOrder) { check_cases<SpringEvalOrder::host>(); }

TEST(SpringEnergy, SpringHessianRowsSumToZero) {
    // The stored blocks are H, −H, −H, H: the 6x6 matrix annihilates a common translation.
    std::vector<float3> g(2);
    std::vector<float3x3> h(4);
    const SpringGradientHessian r =
        spring_gradient_hessian<SpringEvalOrder::kernel>(float3(0.2f, 0.9f, -0.4f), float3(-0.3f, 0.1f, 0.5f), 0.7f, 2.0f);
    store_spring(0, r, g, h);
    EXPECT_EQ(g[0] + g[1], float3(0.0f));
    EXPECT_EQ(h[0] + h[1], float3x3(0.0f));
    EXPECT_EQ(h[2] + h[3], float3x3(0.0f));
}

}  // namespace
}  // namespace qrl::test
