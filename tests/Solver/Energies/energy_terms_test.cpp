// Table-driven tests over every energy term: gradients against central differences of the
// energy kernel, Hessians against central differences of the gradient kernel (with the
// relation each term's Hessian has to the exact one), kernel against CPU twin, and the
// per-block energy sums into the slots.

#include "energy_harness.h"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <functional>

namespace qrl::test {
namespace {

// name becomes the test-name suffix and is what PrintTo shows; make gives every test its own fresh
// harness.
struct TermCase {
    std::string name;
    std::function<std::unique_ptr<TermHarness>()> make;
};
// gtest calls this to print the parameter in failure messages, instead of dumping the
// std::function's bytes.
void PrintTo(const TermCase& c, std::ostream* os) { *os << c.name; }

// Each entry instantiates all four TEST_P bodies below. The stretch-face and ground harnesses
// appear several times with different constructor arguments, each under its own name.
std::vector<TermCase> all_terms() {
    return {
        {"SoftInertia", [] { return std::make_unique<SoftInertiaHarness>(); }},
        {"AbdInertia", [] { return std::make_unique<AbdInertiaHarness>(); }},
        {"Spring", [] { return std::make_unique<SpringHarness>(); }},
        {"AbdOrtho", [] { return std::make_unique<AbdOrthoHarness>(); }},
        {"Bending", [] { return std::make_unique<BendingHarness>(); }},
        {"StretchFace", [] { return std::make_unique<StretchFaceHarness>(true, true); }},
        {"StretchFaceStretchOnly", [] { return std::make_unique<StretchFaceHarness>(true, false); }},
        {"StretchFaceShearOnly", [] { return std::make_unique<StretchFaceHarness>(false, true); }},
        {"GroundSoftBarrier", [] { return std::make_unique<GroundSoftHarness>(1u); }},
        {"GroundSoftPenalty", [] { return std::make_unique<GroundSoftHarness>(0u); }},
        {"GroundAffineBarrier", [] { return std::make_unique<GroundAffineHarness>(1u, 6u); }},
        {"GroundAffinePenalty", [] { return std::make_unique<GroundAffineHarness>(0u, 6u); }},
    };
}

// Points are packed as x0,y0,z0,x1,…, so the finite-difference helpers see one flat vector;
// unflatten undoes this.
Eigen::VectorXd flatten(const std::vector<float3>& p) {
    Eigen::VectorXd x(3 * p.size());
    for (std::size_t i = 0; i < p.size(); ++i) x.segment<3>(3 * i) = to_eigen(p[i]);
    return x;
}
std::vector<float3> unflatten(const Eigen::VectorXd& x) {
    std::vector<float3> p(x.size() / 3);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = to_float3(x.segment<3>(3 * i));
    return p;
}

double max_abs(const Eigen::MatrixXd& m) { return m.cwiseAbs().maxCoeff(); }

/// The Hessian equals the exact one on every eigen-direction of non-negative eigenvalue of
/// the exact one, is symmetric and positive semi-definite.
void expect_projection_of(const Eigen::MatrixXd& h, const Eigen::MatrixXd& exact, double tol) {
    const double scale = std::max(exact.norm(), h.norm());
    EXPECT_LE((h - h.transpose()).norm(), 1e-5 * scale) << "not symmetric";
    // Eigenvalues come from the symmetrized matrix, so a small asymmetry already reported above
    // does not also upset the solver.
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> mine(0.5 * (h + h.transpose()));
    EXPECT_GE(mine.eigenvalues().minCoeff(), -1e-5 * scale) << "not positive semi-definite";
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> ex(exact);
    int checked = 0;
    for (Eigen::Index k = 0; k < ex.eigenvalues().size(); ++k) {
        if (ex.eigenvalues()[k] < 0.0) continue;
        const Eigen::VectorXd v = ex.eigenvectors().col(k);
        EXPECT_LE((h * v - ex.eigenvalues()[k] * v).norm(), tol * scale)
            << "eigenvalue " << ex.eigenvalues()[k] << " of the exact Hessian is not kept";
        ++checked;
    }
    // At least one non-negative direction must exist, otherwise the projection check would have
    // tested nothing.
    EXPECT_GT(checked, 0);
}

class EnergyTerms : public ::testing::TestWithParam<TermCase> {};

// Each term is checked on 12 random single-element configurations from a fixed seed, so failures
// are reproducible.
TEST_P(EnergyTerms, DerivativesMatchFiniteDifferencesOfTheKernels) {
    Rng rng(1234);
    auto harness = GetParam().make();
    int negative_curvature_configs = 0;
    int inactive_configs = 0;
    const int num_configs = 12;
    for (int config = 0; config < num_configs; ++config) {
        SCOPED_TRACE(testing::Message() << "configuration " << config);
        harness->build(1, rng);
        const Eigen::VectorXd x0 = flatten(harness->points());
        const std::vector<double> steps = harness->fd_steps();
        // Both lambdas move the harness's points as a side effect, which is why x0 is restored
        // before the kernels are read at each use.
        const FdScalarFunction energy = [&](const Eigen::VectorXd& x) {
            harness->set_points(unflatten(x));
            return harness->device_energy();
        };
        const FdVectorFunction gradient = [&](const Eigen::VectorXd& x) {
            harness->set_points(unflatten(x));
            return harness->device_derivatives().gradient;
        };
        harness->set_points(unflatten(x0));
        const Derivatives d = harness->device_derivatives();
        const Eigen::VectorXd fd_g = fd_gradient(energy, x0, steps, FdStep::float_rounded);
        // Exact zeros on all three sides mark a configuration where the term does nothing. It is
        // counted and skipped, because a relative error against zero would be meaningless.
        if (fd_g.isZero(0.0) && d.gradient.isZero(0.0) && d.hessian.isZero(0.0)) {
            ++inactive_configs;  // a ground vertex out of reach of the floor
            continue;
        }
        EXPECT_LT(fd_relative_error(d.gradient, fd_g), 1e-3) << "gradient " << d.gradient.transpose()
                                                              << "\nfd       " << fd_g.transpose();

        const Eigen::MatrixXd fd_j = fd_jacobian(gradient, x0, steps, FdStep::float_rounded);
        // The symmetrized finite-difference Jacobian of the gradient kernel stands in for the
        // exact Hessian.
        const Eigen::MatrixXd exact = 0.5 * (fd_j + fd_j.transpose());
        harness->set_points(unflatten(x0));
        switch (harness->check()) {
            case HessianCheck::exact:
                EXPECT_LT(fd_relative_error(d.hessian, exact), 1e-3);
                break;
            case HessianCheck::gauss_newton: {
                // Exact = K∇θ∇θᵀ + K(θ − θ̄)∇²θ: the Hessian plus the left-out curvature term.
                EXPECT_LT(fd_relative_error(d.hessian + harness->hessian_offset(), exact), 2e-3);
                expect_projection_of(d.hessian, d.hessian, 1e-5);  // symmetric, PSD
                break;
            }
            case HessianCheck::projected:
                expect_projection_of(d.hessian, exact, 1e-3);
                break;
            case HessianCheck::projected_in_f_space:
                expect_projection_of(harness->to_f_space(d.hessian), harness->to_f_space(exact), 1e-3);
                break;
            case HessianCheck::psd_only:
                expect_projection_of(d.hessian, d.hessian, 1e-5);
                break;
        }
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> ex(exact);
        // A configuration counts as having negative curvature only if its lowest exact eigenvalue
        // is below −1e-3 of the norm. Smaller negatives could be finite-difference noise.
        if (ex.eigenvalues().minCoeff() < -1e-3 * exact.norm()) ++negative_curvature_configs;
    }
    // With 12 configurations, at most 5 may be inactive.
    EXPECT_LT(inactive_configs, num_configs / 2);
    // The projected terms must have met configurations where the projection acts.
    const HessianCheck kind = harness->check();
    if (kind == HessianCheck::projected || kind == HessianCheck::projected_in_f_space ||
        kind == HessianCheck::psd_only) {
        // Without such configurations, a projected term would pass while its projection was never
        // exercised.
        EXPECT_GT(negative_curvature_configs, 0);
    }
}

TEST_P(EnergyTerms, KernelAndCpuTwinAgree) {
    Rng rng(99);
    auto harness = GetParam().make();
    // 300 elements give many per-element results in one comparison.
    harness->build(300, rng);
    const Derivatives dev = harness->device_derivatives();
    const Derivatives host = harness->host_derivatives();
    ASSERT_GT(max_abs(host.gradient), 0.0);
    // Equal up to the rounding of the few steps the two sides order differently (spring and
    // stretch) and of the order of the atomic adds (affine-body ground contact).
    EXPECT_LE(max_abs(dev.gradient - host.gradient), 1e-5 * max_abs(host.gradient));
    EXPECT_LE(max_abs(dev.hessian - host.hessian), 1e-5 * max_abs(host.hessian));
}

TEST_P(EnergyTerms, EnergySlotSumsEveryElementOnce) {
    Rng rng(7);
    auto harness = GetParam().make();
    // The sizes 255, 256 and 257 sit just below, at and just above a multiple of 256, alongside a
    // single element and a larger count.
    for (uint n : {1u, 255u, 256u, 257u, 1000u}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        harness->build(n, rng);
        const double expected = harness->expected_energy();
        ASSERT_GT(expected, 0.0);
        EXPECT_NEAR(harness->device_energy(), expected, 3e-5 * expected);
        // A second dispatch without clearing the slot adds the same total again.
        harness->dispatch_energy();
        // The tolerance doubles along with the total.
        EXPECT_NEAR(harness->slot_total(), 2.0 * expected, 6e-5 * expected);
    }
}

TEST_P(EnergyTerms, EmptyFamilyLeavesTheSlotsAtZero) {
    Rng rng(3);
    auto harness = GetParam().make();
    // Zero elements: the device dispatch must add nothing, and the host path must still size its
    // gradient to every point.
    harness->build(0, rng);
    harness->device_energy();
    const Derivatives host = harness->host_derivatives();  // returns without work
    EXPECT_EQ(host.gradient.size(), 3 * harness->num_points());
    EXPECT_EQ(harness->slot_total(), 0.0);
}

// The parameter name becomes the test name, so names must stay unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(AllTerms, EnergyTerms, ::testing::ValuesIn(all_terms()),
                         [](const testing::TestParamInfo<TermCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qrl::test
