// Newton loop rules with scripted stages: iteration counts, the 100-iteration cap and its
// warning, the step-size gate at and above 6 times the first step, and solves that found no
// direction.

#include "Solver/SimulationSolver/newton_loop.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace qrl {
namespace {

/// Stages whose solve returns the scripted norms in turn (the last one repeated) and whose
/// line search reports convergence from iteration `converge_at` on.
struct ScriptedStages {
    // The solve returns the norm at index (builds so far − 1), clamped to the last entry. A
    // re-solve within the same iteration therefore sees the same norm again.
    std::vector<float> norms{1.0f};
    // ~0u is never reached within the 100-iteration cap, so the line search never reports
    // convergence.
    uint converge_at = ~0u;
    bool found_direction = true;
    // An empty entry is a plain solve. A value is the lambda of a gate-triggered re-solve.
    std::vector<std::optional<float>> solves;  // the regularisation of every solve
    std::vector<uint> iterations;              // current_nonlinear_iter at every build

    NewtonLoopStages stages(SceneParams& params) {
        NewtonLoopStages s;
        s.build_system = [this, &params] { iterations.push_back(params.current_nonlinear_iter); };
        s.solve = [this](std::optional<float> lambda) {
            solves.push_back(lambda);
            // This relies on build_system having run before every solve. With no build yet, size()
            // − 1 would wrap around.
            const std::size_t k = std::min(iterations.size() - 1, norms.size() - 1);
            return NewtonSolveOutcome{norms[k], found_direction};
        };
        s.line_search = [this, &params](bool& pinned_ok, bool& converged) {
            pinned_ok = true;
            // Convergence is keyed to the iteration index, so converge_at = 1 ends the loop after
            // the second iteration.
            converged = params.current_nonlinear_iter >= converge_at;
        };
        return s;
    }
};

TEST(NewtonLoop, IterationCounts) {
    struct Case {
        const char* name;
        uint nonlinear_iter_count;
        uint converge_at;
        bool found_direction;
        uint expected;
        bool warns;
    };
    const Case cases[] = {
        {"count 0 runs one iteration", 0, ~0u, true, 1, false},
        {"count 3 without convergence", 3, ~0u, true, 3, false},
        {"convergence ends early", 10, 1, true, 2, false},
        {"a step below the threshold in the first iteration ends the frame", 50, 0, true, 1, false},
        {"the cap without convergence", 500, ~0u, true, 100, true},
        {"convergence in the hundredth iteration", 500, 99, true, 100, false},
        {"a solve without a direction is not convergence", 500, 0, false, 100, true},
    };
    // Each case gets fresh params and a fresh script, so no recorded solves or builds carry over
    // between cases.
    for (const Case& c : cases) {
        SceneParams params;
        params.nonlinear_iter_count = c.nonlinear_iter_count;
        ScriptedStages script;
        script.converge_at = c.converge_at;
        script.found_direction = c.found_direction;
        qrl_test::LogCapture log;
        EXPECT_EQ(run_newton_loop(params, script.stages(params)), c.expected) << c.name;
        // ASSERT stops the case here, so the loop below never indexes past the recorded builds.
        ASSERT_EQ(script.iterations.size(), c.expected) << c.name;
        for (uint i = 0; i < c.expected; ++i) EXPECT_EQ(script.iterations[i], i) << c.name;
        // After the loop, the counter stays at the index of the last iteration, not the count.
        EXPECT_EQ(params.current_nonlinear_iter, c.expected - 1) << c.name;
        EXPECT_EQ(log.contains("Solver is not converged in 100 iters"), c.warns) << c.name;
    }
}

TEST(NewtonLoop, StepSizeGate) {
    struct Case {
        const char* name;
        bool adaptive;
        std::vector<float> norms;
        std::vector<std::optional<float>> solves;
    };
    const std::optional<float> none;
    // In the case with norms {1, 6.5, 2}, iteration 1 sees 6.5 > 6·1 and gets a plain solve plus
    // one re-solve. Iteration 2 sees 2, giving four solves in all. In the case with norms {1,
    // 100}, the repeated 100 triggers one re-solve in each of iterations 1 and 2.
    const Case cases[] = {
        {"exactly 6 times does not re-solve", true, {1.0f, 6.0f, 6.0f}, {none, none, none}},
        {"above 6 times re-solves once", true, {1.0f, 6.5f, 2.0f}, {none, none, 0.25f, none}},
        {"the re-solve is not gated again", true, {1.0f, 100.0f}, {none, none, 0.25f, none, 0.25f}},
        {"off without pcg_lm_adaptive", false, {1.0f, 100.0f}, {none, none, none}},
        {"a first step of 0 switches the gate off", true, {0.0f, 100.0f}, {none, none, none}},
    };
    for (const Case& c : cases) {
        SceneParams params;
        params.nonlinear_iter_count = 3;
        params.pcg_lm_adaptive = c.adaptive;
        // The 0.25 here must match the optional values in the cases and the lambda in the expected
        // log text.
        params.pcg_lm_escalation_factor = 0.25f;
        ScriptedStages script;
        script.norms = c.norms;
        qrl_test::LogCapture log;
        run_newton_loop(params, script.stages(params));
        EXPECT_EQ(script.solves, c.solves) << c.name;
        // Any 0.25 solve means the gate fired, so the gate log line is expected exactly then.
        const bool resolved = std::count(c.solves.begin(), c.solves.end(), std::optional<float>(0.25f)) > 0;
        EXPECT_EQ(log.contains("Newton delta gate: |dq|_inf = "), resolved) << c.name;
        if (resolved) {
            EXPECT_TRUE(log.contains("> 6 x first step 1.000e+00; re-solving with lambda = 0.25")) << c.name;
        }
    }
}

}  // namespace
}  // namespace qrl
