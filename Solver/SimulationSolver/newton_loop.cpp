/*
 * Runs one frame's Newton iterations through the caller's stages, in the order build, solve,
 * optional regularised re-solve, line search.
 */
#include "Solver/SimulationSolver/newton_loop.h"

#include "Compute/log.h"

namespace qrl {

unsigned run_newton_loop(SceneParams& params, const NewtonLoopStages& stages) {
    bool pinned_ok = false;
    bool converged = false;
    // A negative value marks that no solve has run yet this frame, since an infinity norm is never
    // negative.
    float first_dq_norm = -1.0f;
    uint i = 0;
    while (i < params.nonlinear_iter_count || !pinned_ok) {
        params.current_nonlinear_iter = i;
        stages.build_system();

        NewtonSolveOutcome outcome = stages.solve(std::nullopt);
        if (first_dq_norm < 0.0f) {
            first_dq_norm = outcome.infinity_norm;
        } else if (params.pcg_lm_adaptive && first_dq_norm > 0.0f &&
                   outcome.infinity_norm > kNewtonGateFactor * first_dq_norm) {
            compute::log_warning("Newton delta gate: |dq|_inf = {:.3e} > {} x first step {:.3e}; re-solving with lambda = {}",
                                 outcome.infinity_norm, kNewtonGateFactor, first_dq_norm,
                                 params.pcg_lm_escalation_factor);
            outcome = stages.solve(params.pcg_lm_escalation_factor);
        }

        stages.line_search(pinned_ok, converged);
        // Overrides the line search's verdict after it has run, so a solve that found no direction
        // keeps the loop going.
        if (!outcome.found_direction) converged = false;

        // Tested before the increment: at index 99 the loop returns 100, whether or not it
        // converged.
        if (i + 1 == kMaxNewtonIterations) {
            if (!converged) compute::log_warning("Solver is not converged in 100 iters");
            return i + 1;
        }
        ++i;
        if (converged) break;
    }
    return i;
}

}  // namespace qrl
