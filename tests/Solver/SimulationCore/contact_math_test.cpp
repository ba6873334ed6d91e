/*
 * Tests the scalar contact potentials that act when a gap d falls below the activation distance
 * d_hat. There is a barrier form and a penalty form, chosen by an energy-type code, and each has
 * energy, first-derivative and second-derivative functions. The tests check values at d = d_hat,
 * the penalty's closed form, and the barrier's sign and convexity inside the range. They also
 * check finite-difference agreement, identical host and kernel results, and what happens at d ≤ 0.
 */
#include "Solver/SimulationCore/contact_math.h"

#include "support/fd_helpers.h"
#include "support/kernel_test_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace qrl {
namespace {

TEST(ContactPotential, EnergyTypeSelectsTheForm) {
    // Only type 0 selects the penalty; any other value, negative ones included, selects the
    // barrier.
    EXPECT_FALSE(contact_uses_barrier(0));
    EXPECT_TRUE(contact_uses_barrier(1));
    EXPECT_TRUE(contact_uses_barrier(-1));
    EXPECT_TRUE(contact_uses_barrier(2));
}

TEST(ContactPotential, BothFormsVanishAtTheActivationDistance) {
    for (float d_hat : {1e-3f, 0.5f, 2.0f}) {
        SCOPED_TRACE(d_hat);
        EXPECT_EQ(barrier_energy(d_hat, d_hat), 0.0f);
        EXPECT_EQ(barrier_first_derivative(d_hat, d_hat), 0.0f);
        EXPECT_EQ(penalty_energy(d_hat, d_hat), 0.0f);
        EXPECT_EQ(penalty_first_derivative(d_hat, d_hat), 0.0f);
        // Curvature stays positive: b″(d_hat) = 1 + 2 − 0 − 3 = 0 for the barrier, 1 for the penalty.
        EXPECT_EQ(barrier_second_derivative(d_hat, d_hat), 0.0f);
        EXPECT_EQ(penalty_second_derivative(d_hat, d_hat), 1.0f);
    }
}

TEST(ContactPotential, PenaltyScaledByStiffnessWeight) {
    const float d_hat = 1.5f;
    // With d_hat - d = 0.5 the penalty gives 0.125, -0.5 and 1, which fits ½(d_hat - d)², -(d_hat
    // - d) and 1; the weight 2 scales these to 0.25, -1 and 2.
    const float d = d_hat - 0.5f;
    const float kw = 2.0f;
    EXPECT_FLOAT_EQ(kw * penalty_energy(d, d_hat), 0.25f);
    EXPECT_FLOAT_EQ(kw * penalty_first_derivative(d, d_hat), -1.0f);
    EXPECT_FLOAT_EQ(kw * penalty_second_derivative(d, d_hat), 2.0f);
}

TEST(ContactPotential, BarrierInsideTheRangeRepelsAndIsConvex) {
    const float d_hat = 1e-3f;
    for (float ratio : {0.01f, 0.1f, 0.5f, 0.9f, 0.999f}) {
        const float d = ratio * d_hat;
        SCOPED_TRACE(ratio);
        EXPECT_GT(barrier_energy(d, d_hat), 0.0f);
        EXPECT_LT(barrier_first_derivative(d, d_hat), 0.0f);  // λ = −k1 is a non-negative force
        EXPECT_GT(barrier_second_derivative(d, d_hat), 0.0f);
        // The evaluated form (r + 2)·r − 2 ln(d/d_hat) − 3 equals the expanded one.
        const double r = double(d_hat) / double(d);
        const double expanded = r * r + 2.0 * r - 2.0 * std::log(double(d) / double(d_hat)) - 3.0;
        EXPECT_NEAR(barrier_second_derivative(d, d_hat), expanded, 1e-5 * std::abs(expanded) + 1e-6);
    }
}

TEST(ContactPotential, BarrierDerivativesMatchFiniteDifferences) {
    for (float d_hat : {1e-3f, 1.0f}) {
        for (float ratio : {0.05f, 0.2f, 0.5f, 0.8f, 0.95f}) {
            const double d = double(ratio * d_hat);
            SCOPED_TRACE(testing::Message() << "d_hat " << d_hat << " d " << d);
            // The step is relative to d, so x ± h stays positive at both d_hat scales; the
            // tolerances are also relative to the finite-difference values.
            const double h = 1e-3 * d;
            auto b = [&](double x) { return double(barrier_energy(float(x), d_hat)); };
            auto b1 = [&](double x) { return double(barrier_first_derivative(float(x), d_hat)); };
            const double fd1 = test::fd_derivative(b, d, h);
            const double fd2 = test::fd_derivative(b1, d, h);
            EXPECT_NEAR(b1(d), fd1, 1e-3 * std::abs(fd1));
            EXPECT_NEAR(barrier_second_derivative(float(d), d_hat), fd2, 1e-3 * std::abs(fd2));
        }
    }
}

TEST(ContactPotential, KernelEvaluationMatchesHostBitForBit) {
    struct Out {
        float e, k1, k2, pe, pk1;
    };
    std::vector<float> gaps;
    // The gaps run from 2.5e-5 to 9.75e-4, all below d_hat = 1e-3, so every barrier evaluation
    // lies inside the active range.
    for (int i = 1; i < 40; ++i) gaps.push_back(float(i) * 2.5e-5f);
    const float d_hat = 1e-3f;
    test::KernelTestDevice dev;
    auto eval = [d_hat](float d) {
        return Out{barrier_energy(d, d_hat), barrier_first_derivative(d, d_hat), barrier_second_derivative(d, d_hat),
                   penalty_energy(d, d_hat), penalty_first_derivative(d, d_hat)};
    };
    const std::vector<Out> in_kernel = dev.map<Out>(gaps, eval);
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        const Out host = eval(gaps[i]);
        // memcmp over the whole struct demands identical bits for all five outputs, not values
        // within a tolerance.
        EXPECT_EQ(std::memcmp(&host, &in_kernel[i], sizeof(Out)), 0) << "d = " << gaps[i];
    }
}

TEST(ContactPotential, BarrierIsNotGuardedAtNonPositiveGaps) {
    // A zero gap gives a non-finite second derivative and a negative gap a non-finite first
    // derivative, so callers must keep d above zero before using the barrier.
    EXPECT_FALSE(std::isfinite(barrier_second_derivative(0.0f, 1e-3f)));
    EXPECT_FALSE(std::isfinite(barrier_first_derivative(-1e-4f, 1e-3f)));
}

}  // namespace
}  // namespace qrl
