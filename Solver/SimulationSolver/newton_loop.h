#pragma once
// The Newton loop of one frame, shared by the device and the host frame step; the stages
// of one iteration come from the step that runs it.
//
// Each iteration: `current_nonlinear_iter` = i; build the system (energies, assembly,
// contact); solve; the step-size gate; the line search. The loop runs while
// i < `nonlinear_iter_count` or the pinned vertices are not yet settled (the line search
// always reports them settled, so at least one iteration runs, also for a count of 0), ends
// early when the line search reports convergence, and never runs more than 100 iterations:
// a hundredth iteration without convergence ends the frame with the warning "Solver is not
// converged in 100 iters".
//
// Step-size gate: the first solve of the frame sets the reference norm; a later solve whose
// step is longer than 6 times the reference (strictly) is solved once more with the
// regularisation `pcg_lm_escalation_factor` when `pcg_lm_adaptive` is set, and that step is
// used as it is. A reference of 0 switches the gate off for the frame.
//
// A solve that leaves the step at zero although the right-hand side is not zero (the
// conjugate gradient stopped before its first update) has not found a direction, so the
// short step it gives does not count as convergence.

#include "Solver/SimulationCore/scene_params.h"

#include <functional>
#include <optional>

namespace qrl {

/// What one linear solve reports to the loop.
struct NewtonSolveOutcome {
    float infinity_norm = 0.0f;  // largest Euclidean length of a DOF's step
    bool found_direction = true;  // false: no update although the right-hand side is not zero
};

struct NewtonLoopStages {
    /// Resets and assembles the system of the iteration whose index is `current_nonlinear_iter`.
    std::function<void()> build_system;
    /// Solves the system (with the regularisation when given) into `sa_dq` and `sa_dx`.
    std::function<NewtonSolveOutcome(std::optional<float> regularization)> solve;
    /// The line search: moves the iterate and sets (pinned_ok, converged).
    std::function<void(bool& pinned_ok, bool& converged)> line_search;
};

inline constexpr unsigned kMaxNewtonIterations = 100;
inline constexpr float kNewtonGateFactor = 6.0f;

/// Runs the loop; returns the number of iterations run.
unsigned run_newton_loop(SceneParams& params, const NewtonLoopStages& stages);

}  // namespace qrl
