// Soft-body and affine-body inertia: the quasi-static switch table, pin weights, and the
// closed-form cases, on the kernels and the CPU twins.

#include "energy_harness.h"

#include <gtest/gtest.h>

namespace qrl::test {
namespace {

using Mode = QuasiStaticInertiaMode;

// Each row holds four inputs (quasi-static flag, pinned vertex, quasi-static inertia mode, static
// flag) and the three switches expected for them (energy, gradient, Hessian).
struct SwitchRow {
    bool quasi_static;
    bool fixed;
    Mode mode;
    bool static_mode;
    bool energy, gradient, hessian;
};

// Every row of the switch table, including both static settings of each quasi-static row.
const SwitchRow kSwitchTable[] = {
    {false, false, Mode::Off, false, true, true, true},
    {false, true, Mode::HessianOnly, false, true, true, true},
    {false, false, Mode::Full, true, true, true, false},
    {false, true, Mode::Off, true, true, true, false},
    {true, true, Mode::Off, false, true, true, true},
    {true, true, Mode::HessianOnly, true, true, true, false},
    {true, false, Mode::Off, false, false, false, false},
    {true, false, Mode::Off, true, false, false, false},
    {true, false, Mode::HessianOnly, false, false, false, true},
    {true, false, Mode::HessianOnly, true, false, false, false},
    {true, false, Mode::Full, false, true, true, true},
    {true, false, Mode::Full, true, true, true, false},
};

// Only the three scene-wide settings go into the params; whether the vertex is pinned is set per
// vertex by each test, so callers must also apply row.fixed themselves.
void apply(SceneParams& p, const SwitchRow& row) {
    p.use_quasi_static_mode = row.quasi_static;
    p.use_static_mode = row.static_mode;
    p.qs_inertia_mode = row.mode;
}

// Used as the SCOPED_TRACE label, so a failing row names its four inputs; the mode is printed as
// its integer value.
std::string describe(const SwitchRow& r) {
    return testing::PrintToString(std::make_tuple(r.quasi_static, r.fixed, static_cast<int>(r.mode), r.static_mode));
}

TEST(InertiaSwitches, FollowTheTable) {
    for (const SwitchRow& row : kSwitchTable) {
        SCOPED_TRACE(describe(row));
        // inertia_switches takes its arguments in a different order from the row's fields (fixed,
        // quasi_static, static_mode, mode), so the call reorders them.
        const InertiaSwitches on =
            inertia_switches(row.fixed, row.quasi_static, row.static_mode, static_cast<uint>(row.mode));
        EXPECT_EQ(on.energy, row.energy);
        EXPECT_EQ(on.gradient, row.gradient);
        EXPECT_EQ(on.hessian, row.hessian);
    }
}

// Each row rebuilds a one-vertex scene, so the settings of one row cannot leak into the next.
TEST(SoftInertiaEnergy, SwitchTableOnKernelsAndCpuTwin) {
    Rng rng(11);
    SoftInertiaHarness harness;
    for (const SwitchRow& row : kSwitchTable) {
        SCOPED_TRACE(describe(row));
        harness.build(1, rng);
        EnergyTestScene& s = harness.test_scene();
        apply(*s.params, row);
        // Pinned rows use pin weight 4 rather than 1, so a kernel that drops or ignores the pin
        // weight fails the check.
        const float w = row.fixed ? 4.0f : 1.0f;
        s.sim.sa_is_fixed[0] = row.fixed ? 1u : 0u;
        s.sim.soft_inertia.pin_stiffness[0] = w;
        s.upload();
        const float h = s.substep_dt();
        const float m = s.sim.soft_inertia.mass[0];
        const float3 diff = s.sim.sa_q[0] - s.sim.sa_q_tilde[0];
        // Stiffness k = w·m/h², taken in double; for example w = 4, m = 1, h = 0.01 gives k =
        // 40000. The expected terms are ½k|q − q̃|², k(q − q̃) and k·I.
        const double k = double(w) * m / (double(h) * h);

        // Energy is read only from the device, while the gradient and Hessian are checked on both
        // the kernels and the CPU twin.
        const double e = harness.device_energy();
        EXPECT_NEAR(e, row.energy ? 0.5 * k * glm::dot(diff, diff) : 0.0, 1e-5 * k);
        for (const Derivatives& d : {harness.device_derivatives(), harness.host_derivatives()}) {
            const Eigen::Vector3d g = row.gradient ? Eigen::Vector3d(k * to_eigen(diff)) : Eigen::Vector3d::Zero();
            const Eigen::Matrix3d hess = row.hessian ? Eigen::Matrix3d(k * Eigen::Matrix3d::Identity())
                                                     : Eigen::Matrix3d::Zero();
            // Tolerances scale with k, so rows whose switch is off must give values near zero, not
            // merely small relative ones.
            EXPECT_LE((d.gradient - g).norm(), 1e-5 * k);
            EXPECT_LE((d.hessian - hess).norm(), 1e-5 * k);
        }
    }
}

// With q placed exactly at q̃ the difference is zero, so energy and gradient must be exactly zero
// while the Hessian keeps its diagonal k and its zero off-diagonals.
TEST(SoftInertiaEnergy, VertexAtItsTargetKeepsOnlyTheHessian) {
    Rng rng(12);
    SoftInertiaHarness harness;
    harness.build(1, rng);
    EnergyTestScene& s = harness.test_scene();
    harness.set_points({s.sim.sa_q_tilde[0]});
    EXPECT_EQ(harness.device_energy(), 0.0);
    const Derivatives d = harness.device_derivatives();
    EXPECT_TRUE(d.gradient.isZero(0.0));
    const double k = double(s.sim.soft_inertia.pin_stiffness[0]) * s.sim.soft_inertia.mass[0] /
                     (double(s.substep_dt()) * s.substep_dt());
    EXPECT_NEAR(d.hessian(0, 0), k, 1e-5 * k);
    EXPECT_NEAR(d.hessian(1, 1), k, 1e-5 * k);
    EXPECT_EQ(d.hessian(0, 1), 0.0);
}

// Each row uses one affine body with four DOFs: the translation first, then three columns.
TEST(AbdInertiaEnergy, SwitchTableOnKernelsAndCpuTwin) {
    Rng rng(13);
    AbdInertiaHarness harness;
    for (const SwitchRow& row : kSwitchTable) {
        SCOPED_TRACE(describe(row));
        harness.build(1, rng);
        EnergyTestScene& s = harness.test_scene();
        apply(*s.params, row);
        const float w = row.fixed ? 4.0f : 1.0f;
        // Only the translation DOF decides; a marked column DOF does not pin the body.
        s.sim.sa_is_fixed = {row.fixed ? 1u : 0u, 1u, 0u, 1u};
        s.sim.abd_inertia.pin_stiffness[0] = w;
        s.upload();
        const double h = s.substep_dt();
        const float4x4 mm = s.sim.abd_inertia.mass_matrix[0];
        Eigen::Matrix4d m;
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b) m(a, b) = mm[a][b];
        Eigen::Matrix<double, 12, 1> dq;
        for (int a = 0; a < 4; ++a) dq.segment<3>(3 * a) = to_eigen(s.sim.sa_q[a] - s.sim.sa_q_tilde[a]);
        // Block (a, b) is w/h²·M(a, b)·I₃, so the expected energy is ½·dqᵀ·big·dq and the gradient
        // is big·dq.
        Eigen::Matrix<double, 12, 12> big = Eigen::Matrix<double, 12, 12>::Zero();  // w/h² · M ⊗ I
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b) big.block<3, 3>(3 * a, 3 * b) = w / (h * h) * m(a, b) * Eigen::Matrix3d::Identity();

        const double expected_energy = 0.5 * dq.dot(big * dq);
        EXPECT_NEAR(harness.device_energy(), row.energy ? expected_energy : 0.0, 1e-5 * expected_energy);
        for (const Derivatives& d : {harness.device_derivatives(), harness.host_derivatives()}) {
            const Eigen::VectorXd g = row.gradient ? Eigen::VectorXd(big * dq) : Eigen::VectorXd::Zero(12);
            const Eigen::MatrixXd hess = row.hessian ? Eigen::MatrixXd(big) : Eigen::MatrixXd::Zero(12, 12);
            // The gradient bound scales with |big|·|dq| and the Hessian bound with |big|, keeping
            // both checks relative.
            EXPECT_LE((d.gradient - g).norm(), 1e-5 * big.norm() * dq.norm());
            EXPECT_LE((d.hessian - hess).norm(), 1e-5 * big.norm());
        }
    }
}

// Shifting only the translation DOF by t gives dq = (t, 0, 0, 0), so the energy reduces to
// w·M(0,0)·|t|²/(2h²).
TEST(AbdInertiaEnergy, PureTranslationWeighsTheBodyMass) {
    Rng rng(14);
    AbdInertiaHarness harness;
    harness.build(1, rng);
    EnergyTestScene& s = harness.test_scene();
    std::vector<float3> q = s.sim.sa_q_tilde;
    const float3 t(0.01f, -0.02f, 0.005f);
    q[0] = q[0] + t;
    harness.set_points(q);
    const double h = s.substep_dt();
    const double w = s.sim.abd_inertia.pin_stiffness[0];
    const double mass = s.sim.abd_inertia.mass_matrix[0][0][0];
    const double expected = w * mass * glm::dot(t, t) / (2.0 * h * h);
    EXPECT_NEAR(harness.device_energy(), expected, 1e-4 * expected);

    // At the prediction the gradient vanishes, but DOF 1's Hessian block (rows 3 to 5) still has
    // w/h²·M(1,1) on its diagonal and zero coupling between its axes.
    harness.set_points(s.sim.sa_q_tilde);  // exactly at the prediction
    EXPECT_EQ(harness.device_energy(), 0.0);
    const Derivatives d = harness.device_derivatives();
    EXPECT_TRUE(d.gradient.isZero(0.0));
    const double block11 = w / (h * h) * s.sim.abd_inertia.mass_matrix[0][1][1];
    EXPECT_NEAR(d.hessian(3, 3), block11, 1e-6 * block11);
    EXPECT_NEAR(d.hessian(4, 4), block11, 1e-6 * block11);
    EXPECT_EQ(d.hessian(3, 4), 0.0);
}

}  // namespace
}  // namespace qrl::test
