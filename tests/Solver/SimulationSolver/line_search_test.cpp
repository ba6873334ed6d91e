// Line search over a system of four soft DOFs. The CCD pass is replaced by one that writes
// a chosen time of impact per DOF, and the energy by a quadratic of the device positions,
// so the tests can place the minimum and the contacts where each rule shows.

#include "Solver/SimulationSolver/line_search.h"
#include "support/log_capture.h"
#include "support/newton_step_fixtures.h"
#include "Solver/Utils/non_finite_error.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <limits>

namespace qrl {
namespace {

using test::StepSystem;

/// E(q) = scale · Σ |q_i − target_i|² over the device positions.
struct QuadraticEnergy {
    std::vector<float3> target;
    double scale = 1.0;
    double offset = 0.0;
};

struct LineSearchScene {
    StepSystem s{4, 0};
    compute::Buffer<float> toi;
    std::vector<float> host_toi;
    std::vector<float> ccd_result;  // what the CCD pass writes
    StepApplication step;
    QuadraticEnergy energy;
    SceneParams params;
    LineSearchStages stages;
    uint energy_evaluations = 0;

    LineSearchScene() {
        params.implicit_dt = 0.01f;
        params.use_ccd_linesearch = false;
        params.use_energy_linesearch = false;
        params.use_global_ccd = true;
        params.print_collision_info = true;
        for (uint d = 0; d < 4; ++d) {
            s.host.sa_q_iter_start[d] = float3(static_cast<float>(d), 1.0f, 0.0f);
            s.host.sa_dq[d] = float3(0.0f, -0.5f, 0.0f);
            s.host.sa_x_iter_start[d] = s.host.sa_q_iter_start[d];
            s.host.sa_dx[d] = s.host.sa_dq[d];
        }
        energy.target = s.host.sa_q_iter_start;  // minimum at the start unless a test moves it
        ccd_result.assign(4, 1.0f);
    }

    /// Puts the energy minimum at alpha = a along the step.
    void minimum_at(float a) {
        for (uint d = 0; d < 4; ++d) energy.target[d] = s.host.sa_q_iter_start[d] + a * s.host.sa_dq[d];
    }

    void run(bool& pinned_ok, bool& converged) {
        s.upload();
        toi = s.gpu.device.create_buffer<float>(4);
        host_toi.assign(4, 1.0f);
        AsyncCompiler compiler(s.gpu.device);
        step.compile(compiler, compiler.option, s.dev);
        stages.host_sim = &s.host;
        stages.step = &step;
        stages.toi_per_vert = &toi;
        stages.host_toi_per_vert = &host_toi;
        stages.ccd_pass = [this](compute::Device&, compute::Stream& stream) {
            stream << toi.copy_from(ccd_result.data());
        };
        stages.elastic_energy = [this](compute::Stream&, std::map<std::string, double>& terms) {
            ++energy_evaluations;
            const std::vector<float3> q = s.download(s.dev.sa_q);
            double e = energy.offset;
            for (uint d = 0; d < 4; ++d) {
                const float3 r = q[d] - energy.target[d];
                e += energy.scale * static_cast<double>(glm::dot(r, r));
            }
            terms["Quadratic"] = e;
        };
        stages.contact_energy = [](compute::Stream&) { return std::pair<double, double>(0.0, 0.0); };
        line_search(stages, s.gpu.device, s.gpu.stream, params, pinned_ok, converged);
    }

    /// Host and device positions after the search, checked against lengths per DOF.
    void expect_applied(const std::vector<float>& alpha) {
        const std::vector<float3> dev_q = s.download(s.dev.sa_q);
        const std::vector<float3> dev_x = s.download(s.dev.sa_x);
        for (uint d = 0; d < 4; ++d) {
            const float3 expected = s.host.sa_q_iter_start[d] + alpha[d] * s.host.sa_dq[d];
            EXPECT_EQ(s.host.sa_q[d], expected) << "DOF " << d;
            EXPECT_EQ(dev_q[d], expected) << "DOF " << d;
            EXPECT_EQ(s.host.sa_x[d], expected) << "vertex " << d;
            EXPECT_EQ(dev_x[d], expected) << "vertex " << d;
        }
    }
};

TEST(LineSearch, AcceptanceRuleUsesARelativeToleranceInDouble) {
    // A decrease of 1 at 1e8 + 3: the float bound (E0 rounded to float, plus 2^-23) rejects
    // it, the relative bound accepts it.
    EXPECT_TRUE(energy_decrease_accepted(100000002.0, 100000003.0));
    EXPECT_TRUE(energy_decrease_accepted(100000003.0 + 99.0, 100000003.0));
    EXPECT_FALSE(energy_decrease_accepted(100000003.0 + 101.0, 100000003.0));
    // Near zero the tolerance is absolute (1e-6) and the bound itself is rejected.
    EXPECT_TRUE(energy_decrease_accepted(0.9e-6, 0.0));
    EXPECT_FALSE(energy_decrease_accepted(1e-6, 0.0));
    // Negative energies scale with |E0|.
    EXPECT_TRUE(energy_decrease_accepted(-1000.0 + 0.5e-3, -1000.0));
    EXPECT_FALSE(energy_decrease_accepted(-1000.0 + 2e-3, -1000.0));
    EXPECT_FALSE(energy_decrease_accepted(std::numeric_limits<double>::quiet_NaN(), 0.0));
}

TEST(LineSearch, SelectedTimeOfImpactAndNorms) {
    EXPECT_EQ(select_time_of_impact({0.7f, 0.2f, 1.0f}, true), 0.7f);
    EXPECT_EQ(select_time_of_impact({0.7f, 0.2f, 1.0f}, false), 0.2f);
    EXPECT_EQ(host_max_norm({}), -1e9f);
    EXPECT_FLOAT_EQ(host_max_norm({float3(3, 4, 0), float3(0, 0, -6), float3(1)}), 6.0f);
}

TEST(LineSearch, WithoutCcdOrEnergySearchTheFullStepIsApplied) {
    LineSearchScene scene;
    qrl_test::LogCapture log;
    bool pinned_ok = false, converged = true;
    scene.run(pinned_ok, converged);
    EXPECT_TRUE(pinned_ok);
    EXPECT_FALSE(converged);
    scene.expect_applied({1, 1, 1, 1});
    EXPECT_EQ(scene.energy_evaluations, 0u);
    EXPECT_EQ(scene.params.prp_debug_info.float_stats.count("ccd_toi"), 0u);
    EXPECT_FALSE(log.contains("CCD toi"));
}

TEST(LineSearch, SmallStepConvergesAtTheTimeOfImpactAndTheThresholdItselfDoesNot) {
    for (const bool at_threshold : {false, true}) {
        LineSearchScene scene;
        scene.params.use_ccd_linesearch = true;
        scene.params.use_energy_linesearch = true;
        const float threshold = scene.params.implicit_dt * 0.01f;
        const float length = at_threshold ? threshold : 0.5f * threshold;
        for (uint d = 0; d < 4; ++d) scene.s.host.sa_dq[d] = scene.s.host.sa_dx[d] = float3(0.0f, -length, 0.0f);
        scene.ccd_result = {0.5f, 1.0f, 1.0f, 1.0f};
        scene.minimum_at(1.0f);
        bool pinned_ok = false, converged = false;
        scene.run(pinned_ok, converged);
        EXPECT_TRUE(pinned_ok);
        EXPECT_EQ(converged, !at_threshold) << "step length " << length;
        if (!at_threshold) {
            EXPECT_EQ(scene.energy_evaluations, 0u);
            scene.expect_applied({0.5f, 0.5f, 0.5f, 0.5f});
        }
    }
}

TEST(LineSearch, EnergySearchHalvesUntilTheEnergyDecreases) {
    LineSearchScene scene;
    scene.params.use_energy_linesearch = true;
    scene.minimum_at(0.3f);  // E(1) = 0.49 c > E(0) = 0.09 c > E(0.5) = 0.04 c
    qrl_test::LogCapture log;
    bool pinned_ok = false, converged = true;
    scene.run(pinned_ok, converged);
    scene.expect_applied({0.5f, 0.5f, 0.5f, 0.5f});
    EXPECT_FALSE(converged);
    EXPECT_TRUE(log.contains("     Line search 0 : alpha = 1.00000"));
    EXPECT_TRUE(log.contains("     Line search 1 break : alpha = 0.50000"));

    LineSearchScene first;  // accepted at alpha = 1: no line-search message at all
    first.params.use_energy_linesearch = true;
    first.minimum_at(1.0f);
    qrl_test::LogCapture quiet;
    first.run(pinned_ok, converged);
    first.expect_applied({1, 1, 1, 1});
    EXPECT_FALSE(quiet.contains("Line search"));
}

TEST(LineSearch, PerDofTimesOfImpactApplyOnlyToAnUnshortenedStep) {
    struct Case {
        const char* name;
        bool global;
        float minimum;  // energy minimum along the step
        std::vector<float> applied;
    };
    const Case cases[] = {
        {"per DOF, accepted at toi", false, 1.0f, {1.0f, 0.5f, 1.0f, 0.8f}},
        {"per DOF, shortened by the energy search", false, 0.2f, {0.25f, 0.25f, 0.25f, 0.25f}},
        {"global", true, 1.0f, {1.0f, 1.0f, 1.0f, 1.0f}},
    };
    for (const Case& c : cases) {
        LineSearchScene scene;
        scene.params.use_ccd_linesearch = true;
        scene.params.use_energy_linesearch = true;
        scene.params.use_global_ccd = c.global;
        scene.ccd_result = {1.0f, 0.5f, 1.0f, 0.8f};
        scene.minimum_at(c.minimum);
        bool pinned_ok = false, converged = false;
        SCOPED_TRACE(c.name);
        scene.run(pinned_ok, converged);
        scene.expect_applied(c.applied);
        EXPECT_EQ(scene.params.prp_debug_info.float_stats["ccd_toi"], c.global ? 1.0f : 0.5f);
    }
}

TEST(LineSearch, PinnedDeviationOnlyWarns) {
    struct Case {
        const char* name;
        float3 q_tilde_offset;  // of the pinned DOF's predicted position from its end position
        bool warns;
    };
    const Case cases[] = {{"close to its prediction", float3(0.0f, 1e-4f, 0.0f), false},
                          {"far from its prediction", float3(0.0f, 0.1f, 0.0f), true}};
    for (const Case& c : cases) {
        LineSearchScene scene;
        scene.s.pin_dof(2);
        scene.s.host.sa_q_tilde[2] = scene.s.host.sa_q_iter_start[2] + scene.s.host.sa_dq[2] + c.q_tilde_offset;
        qrl_test::LogCapture log;
        bool pinned_ok = false, converged = false;
        scene.run(pinned_ok, converged);
        EXPECT_TRUE(pinned_ok) << c.name;
        EXPECT_EQ(log.contains("Dirichlet point not converged"), c.warns) << c.name;
        EXPECT_NEAR(pinned_max_delta(scene.s.host), glm::length(c.q_tilde_offset), 1e-6f) << c.name;
    }
    LineSearchScene none;
    EXPECT_EQ(pinned_max_delta(none.s.host), 0.0f);
}

TEST(LineSearch, EnergyTermsAreSummedInKeyOrderAndNonFiniteTermsThrow) {
    qrl_test::LogCapture log;
    EXPECT_DOUBLE_EQ(sum_energy_terms({{"b", 1e20}, {"a", 1.0}, {"c", -1e20}}, 0.5f, true), 0.0);
    EXPECT_TRUE(log.contains("Energy in step 0.500"));
    qrl_test::expect_error<NonFiniteSystemError>(
        [] { sum_energy_terms({{"Spring", std::numeric_limits<double>::infinity()}}, 1.0f, false); },
        "Spring energy is not valid : inf");
}

// Every trial is tested down to toi·2^-20, the last one too: the search accepts the only
// decreasing length when it is the 20th halving from toi = 1 or the 7th from a time of
// impact of 0.0092 (7.2e-5, below any fixed shortest length such as 1e-4), and fails with
// LineSearchFailedError, after testing all 21 lengths, when the energy decreases only below
// the 20th halving.
TEST(LineSearch, EnergySearchTestsEveryTrialDownToItsRelativeShortestLength) {
    struct Case {
        const char* name;
        float toi;
        int accepted_halving;  // the only halving whose length decreases the energy; -1: none
    };
    const Case cases[] = {{"toi 1, the last halving", 1.0f, 20},
                          {"toi 0.0092, the 7th halving", 0.0092f, 7},
                          {"toi 1, below the last halving", 1.0f, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineSearchScene scene;
        scene.params.use_energy_linesearch = true;
        scene.params.use_ccd_linesearch = c.toi != 1.0f;
        scene.ccd_result.assign(4, c.toi);
        // Positions near 0, where floats resolve the shortest steps finely.
        for (uint d = 0; d < 4; ++d) scene.s.host.sa_q_iter_start[d] = scene.s.host.sa_x_iter_start[d] = float3(d, 0, 0);
        // E(alpha) = scale·(alpha − a)², lower than E(0) only for alpha < 2a: with a = 0.75·L the
        // length L is accepted and 2L is not; E(0) = 1e3.
        const int k = c.accepted_halving >= 0 ? c.accepted_halving : 21;
        const float a = 0.75f * std::ldexp(c.toi, -k);
        scene.minimum_at(a);
        scene.energy.scale = 1e3 / (static_cast<double>(a) * a);
        qrl_test::LogCapture log;
        bool pinned_ok = false, converged = false;
        if (c.accepted_halving < 0) {
            qrl_test::expect_error<LineSearchFailedError>([&] { scene.run(pinned_ok, converged); },
                                                          "  Line search failed, energy = ");
            EXPECT_EQ(scene.energy_evaluations, 2u + kMaxLineSearchHalvings);  // E0 and 21 lengths
            EXPECT_TRUE(log.contains("     Line search 19 : alpha = 0.00000"));
            continue;
        }
        scene.run(pinned_ok, converged);
        const float alpha = std::ldexp(c.toi, -k);
        scene.expect_applied({alpha, alpha, alpha, alpha});
        EXPECT_EQ(scene.energy_evaluations, 2u + static_cast<uint>(k));
        EXPECT_TRUE(log.contains(fmt::format("     Line search {} break : alpha = {:6.5f}", k, alpha)));
    }
}

using LineSearchDeathTest = ::testing::Test;

/// Runs one line search whose CCD pass writes `ccd`, the energy minimum at `minimum`.
void run_line_search(bool energy_search, float minimum, const std::vector<float>& ccd) {
    LineSearchScene scene;
    scene.params.use_energy_linesearch = energy_search;
    scene.params.use_ccd_linesearch = !ccd.empty();
    if (!ccd.empty()) scene.ccd_result = ccd;
    scene.minimum_at(minimum);
    bool pinned_ok = false, converged = false;
    scene.run(pinned_ok, converged);
}

TEST(LineSearchDeathTest, RisingEnergyThrowsTimesOfImpactOutsideTheUnitAreFatalANanOneThrows) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The energy rises along the whole step: no length is accepted. The search's failure
    // follows from the scene, so it throws (the frame step undoes the frame) rather than
    // ending the process.
    qrl_test::expect_error<LineSearchFailedError>([] { run_line_search(true, -1.0f, {}); }, "Line search failed");
    qrl_test::expect_error<NonFiniteSystemError>(
        [&] { run_line_search(false, 1.0f, std::vector<float>{nan, 1.0f, 1.0f, 1.0f}); }, "Invalid Toi nan");
    EXPECT_DEATH(run_line_search(false, 1.0f, std::vector<float>{-0.5f, 1.0f, 1.0f, 1.0f}), "Invalid Toi -0.5");
}

}  // namespace
}  // namespace qrl
