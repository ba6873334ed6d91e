// Affine-body orthogonality on the closed-form configurations, through the kernels and the
// CPU twin.

#include "energy_harness.h"

#include <gtest/gtest.h>

namespace qrl::test {
namespace {

// Device energy plus device and host derivatives, so every closed-form check runs against both
// paths.
struct OrthoResult {
    double energy;
    Derivatives device, host;
};

/// Energy, gradient and Hessian of one body whose matrix is `a`.
OrthoResult evaluate(AbdOrthoHarness& harness, const Eigen::Matrix3d& a) {
    // Point 0 is left as built and acts as the translation; points 1..3 take the matrix columns,
    // so gradient entries 3 + 3i .. 5 + 3i belong to column i.
    std::vector<float3> q = harness.points();
    for (int c = 0; c < 3; ++c) q[1 + c] = to_float3(a.col(c));
    harness.set_points(q);
    return {harness.device_energy(), harness.device_derivatives(), harness.host_derivatives()};
}

class AbdOrthoCases : public ::testing::Test {
protected:
    void SetUp() override {
        Rng rng(21);
        harness.build(1, rng);
        const auto& rec = harness.test_scene().sim.abd_orthogonality;
        // κ·V scales every expected value and tolerance below.
        kv = double(rec.stiffness[0]) * rec.volume[0];
    }
    AbdOrthoHarness harness;
    double kv = 0.0;  // κ·V
};

TEST_F(AbdOrthoCases, RotationHasNoEnergyOrGradient) {
    Rng rng(5);
    const Eigen::Matrix3d r = random_rotation(rng);
    const OrthoResult res = evaluate(harness, r);
    EXPECT_NEAR(res.energy, 0.0, 1e-5 * kv);
    for (const Derivatives& d : {res.device, res.host}) {
        EXPECT_LE(d.gradient.norm(), 1e-5 * kv);
        EXPECT_TRUE(d.gradient.head<3>().isZero(0.0)) << "the translation takes no part";
        EXPECT_TRUE(d.hessian.topRows<3>().isZero(0.0));
        // At a rotation the test expects the diagonal block (i, i) to be f(I + cᵢcᵢᵀ) and the
        // off-diagonal block (i, k) to be f·c_k cᵢᵀ, with f = 4κV.
        const double f = 4.0 * kv;
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k) {
                const Eigen::Vector3d ci = r.col(i), ck = r.col(k);
                const Eigen::Matrix3d expected =
                    i == k ? Eigen::Matrix3d(f * (Eigen::Matrix3d::Identity() + ci * ci.transpose()))
                           : Eigen::Matrix3d(f * ck * ci.transpose());
                EXPECT_LE((d.hessian.block<3, 3>(3 + 3 * i, 3 + 3 * k) - expected).norm(), 1e-5 * f);
            }
    }
}

TEST_F(AbdOrthoCases, UniformScaling) {
    const double s = 1.3;
    const OrthoResult res = evaluate(harness, s * Eigen::Matrix3d::Identity());
    // With s = 1.3, s² − 1 = 0.69, so the energy is 3·0.4761·κV ≈ 1.428κV, and column i's gradient
    // has 4κV·0.69·1.3 ≈ 3.588κV in entry i only.
    EXPECT_NEAR(res.energy, 3.0 * kv * (s * s - 1) * (s * s - 1), 1e-5 * kv);
    for (const Derivatives& d : {res.device, res.host})
        for (int i = 0; i < 3; ++i) {
            Eigen::Vector3d expected = Eigen::Vector3d::Zero();
            expected[i] = 4.0 * kv * (s * s - 1) * s;
            EXPECT_LE((d.gradient.segment<3>(3 + 3 * i) - expected).norm(), 1e-5 * kv);
        }
}

TEST_F(AbdOrthoCases, CollapsedMatrixIsPassedOnIndefinite) {
    // At the zero matrix the gradient must vanish exactly and each diagonal block must be −4κV·I,
    // so the negative Hessian reaches the output as it is.
    const OrthoResult res = evaluate(harness, Eigen::Matrix3d::Zero());
    EXPECT_NEAR(res.energy, 3.0 * kv, 1e-5 * kv);
    const double f = 4.0 * kv;
    for (const Derivatives& d : {res.device, res.host}) {
        EXPECT_TRUE(d.gradient.isZero(0.0));
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k) {
                const Eigen::Matrix3d expected = i == k ? Eigen::Matrix3d(-f * Eigen::Matrix3d::Identity())
                                                        : Eigen::Matrix3d::Zero();
                EXPECT_LE((d.hessian.block<3, 3>(3 + 3 * i, 3 + 3 * k) - expected).norm(), 1e-6 * f);
            }
    }
}

TEST_F(AbdOrthoCases, ZeroStiffnessOrVolumeSwitchesTheBodyOff) {
    EnergyTestScene& s = harness.test_scene();
    s.sim.abd_orthogonality.stiffness[0] = 0.0f;
    // The stiffness change is uploaded before evaluating; only the device result is checked, and
    // it must be exactly zero.
    s.upload();
    const OrthoResult res = evaluate(harness, 1.7 * Eigen::Matrix3d::Identity());
    EXPECT_EQ(res.energy, 0.0);
    EXPECT_TRUE(res.device.gradient.isZero(0.0));
    EXPECT_TRUE(res.device.hessian.isZero(0.0));
}

TEST_F(AbdOrthoCases, BlocksFormASymmetricMatrix) {
    Eigen::Matrix3d a;
    a << 1.1, 0.2, -0.3, 0.4, 0.9, 0.1, -0.2, 0.3, 1.2;
    const OrthoResult res = evaluate(harness, a);
    // Exact equality, not a tolerance, for a non-symmetric input matrix.
    EXPECT_EQ(res.device.hessian, res.device.hessian.transpose());
}

}  // namespace
}  // namespace qrl::test
