/*
 * Runs the line search of one Newton iteration and its helpers. `line_search` bounds the step by
 * the CCD pass and stops early when the direction is small. Otherwise it backtracks the total
 * energy when that is enabled, then applies the chosen length on host and device and measures how
 * far pinned DOFs strayed. Every energy value comes from the `LineSearchStages` callbacks, summed
 * by `sum_energy_terms`. Trial moves touch only the device state, so `apply_step` must run last to
 * bring both sides to the accepted length and synchronise.
 */
#include "Solver/SimulationSolver/line_search.h"

#include "Compute/log.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/non_finite_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace qrl {

namespace {

constexpr float kSmallStepFactor = 0.01f;  // a step below this times implicit_dt has converged
// Compared in double against the float pinned deviation; a deviation at or above it only produces
// a warning.
constexpr double kPinnedTolerance = 1e-3;

// A named binary maximum, passed as the reduction of `parallel_for_and_reduce`.
float max_of(float a, float b) { return std::max(a, b); }

/// Moves host and device state to the accepted length (see the header, step 4).
void apply_step(const LineSearchStages& stages, compute::Stream& stream, const SceneParams& params, float alpha,
                float toi) {
    // The per-DOF times are used only under per-DOF CCD and only when the accepted length is still
    // toi, up to a 1e-6 slack. From the small-step branch, alpha equals toi, so that branch always
    // takes this path under per-DOF CCD; global CCD or no CCD falls back to the uniform move.
    if (params.use_ccd_linesearch && !params.use_global_ccd && alpha >= toi - 1e-6f) {
        stages.step->device_interpulate_dx_dq_from_array(stream, *stages.toi_per_vert);
        host_interpulate_dx_dq_from_array(*stages.host_sim, *stages.host_toi_per_vert);
    } else {
        stages.step->device_interpulate_dx_dq_from_scalar(stream, alpha);
        host_interpulate_dx_dq_from_scalar(*stages.host_sim, alpha);
    }
    // Callers read the host state right after, so both sides must have finished moving.
    stream.synchronize();
}

// A counter slot the vector does not reach reads as zero rather than out of range.
uint host_count(const std::vector<uint>& counts, uint slot) { return slot < counts.size() ? counts[slot] : 0u; }

/// Writes the collision statistics of the CCD pass.
void record_ccd_statistics(const LineSearchStages& stages, SceneParams& params, float toi) {
    auto& info = params.prp_debug_info;
    info.uint_stats["frame"] = params.current_frame;
    info.uint_stats["nonlinear_iter"] = params.current_nonlinear_iter;
    info.float_stats["ccd_toi"] = toi;
    const HostCollisionData* c = stages.host_collision;
    // A null collision record reports zero for every counter.
    info.uint_stats["broad_phase_vf_count"] = c ? host_count(c->broad_phase_count, broad_phase_slot_vf) : 0u;
    info.uint_stats["broad_phase_ee_count"] = c ? host_count(c->broad_phase_count, broad_phase_slot_ee) : 0u;
    info.uint_stats["narrow_phase_count"] = c ? host_count(c->narrow_phase_count, narrow_phase_slot_pairs) : 0u;
    info.uint_stats["friction_pair_count"] = c ? host_count(c->friction_pair_count, 0) : 0u;
    info.uint_stats["hessian_triplet_count"] = c ? host_count(c->narrow_phase_count, narrow_phase_slot_triplets) : 0u;
}

void log_collision_info(const LineSearchStages& stages, const SceneParams& params, float toi) {
    const HostCollisionData* c = stages.host_collision;
    compute::log_info(
        "  In newton iter {:2}: CCD toi = {:6.5f}, BroadPhase VF/EE = {} / {}, NarrowPhase = {} (Friction = {}), "
        "HessTriplet = {}",
        params.current_nonlinear_iter, toi, c ? host_count(c->broad_phase_count, broad_phase_slot_vf) : 0u,
        c ? host_count(c->broad_phase_count, broad_phase_slot_ee) : 0u,
        c ? host_count(c->narrow_phase_count, narrow_phase_slot_pairs) : 0u,
        c ? host_count(c->friction_pair_count, 0) : 0u,
        c ? host_count(c->narrow_phase_count, narrow_phase_slot_triplets) : 0u);
}

/// Backtracks the energy from alpha = toi; returns the accepted length. Every trial is tested,
/// the last one too; when the shortest, toi·2^-kMaxLineSearchHalvings, is rejected as well the
/// search has failed. The trial moves write the iterate's state buffers, whose storage the
/// host record shares: until apply_step, the host state holds the last trial positions.
float energy_backtracking(const LineSearchStages& stages, compute::Stream& stream, const SceneParams& params,
                          float toi) {
    float alpha = toi;
    // E0 is the energy at the iteration start, so the device state is moved back to alpha 0 before
    // evaluating it, then forward to toi.
    stages.step->device_interpulate_dx_dq_from_scalar(stream, 0.0f);
    const double e0 = compute_total_energy(stages, stream, 0.0f, params);
    stages.step->device_interpulate_dx_dq_from_scalar(stream, alpha);
    double e = compute_total_energy(stages, stream, alpha, params);
    // Only the first trial is checked here; every term of every trial is also checked inside
    // `sum_energy_terms`.
    if (!std::isfinite(e)) throw_non_finite("Energy is not valid : {}", e);

    const std::string toi_text = toi == 1.0f ? std::string() : "CCD toi = " + std::to_string(toi);
    // i counts the halvings done, so trial i has alpha = toi·2^-i. With toi = 0.5, the last trial
    // (i = 20) is about 4.77e-7; rejecting it throws.
    for (uint i = 0;; ++i) {
        if (energy_decrease_accepted(e, e0)) {
            // An immediately accepted full step is not logged.
            if (alpha != 1.0f) {
                compute::log_info(
                    "     Line search {} break : alpha = {:6.5f}, curr energy = {:12.10f} , prev energy {:12.10f} , {}",
                    i, alpha, e, static_cast<float>(e0), toi_text);
            }
            return alpha;
        }
        if (i == 0) {
            compute::log_info("     Line search {} : alpha = {:6.5f}, energy = {:12.10f} , prev state energy {:12.10f} {}",
                              0, alpha, e, static_cast<float>(e0), toi_text.empty() ? toi_text : ", " + toi_text);
        }
        // The limit is tested after the acceptance test, so the shortest trial is still evaluated
        // before failing.
        if (i == kMaxLineSearchHalvings) {
            const std::string message = fmt::format("  Line search failed, energy = {}, prev state energy = {}", e,
                                                    static_cast<float>(e0));
            compute::log_error("{}", message);
            throw LineSearchFailedError(message);
        }
        alpha *= 0.5f;
        stages.step->device_interpulate_dx_dq_from_scalar(stream, alpha);
        e = compute_total_energy(stages, stream, alpha, params);
        compute::log_info("     Line search {} : alpha = {:6.5f}, energy = {:12.10f}", i, alpha, e);
    }
}

}  // namespace

float select_time_of_impact(const std::vector<float>& toi_per_vert, bool use_global_ccd) {
    if (toi_per_vert.empty()) return 1.0f;
    // Global CCD writes its single time of impact into entry 0; the other entries are ignored.
    if (use_global_ccd) return toi_per_vert[0];
    return *std::min_element(toi_per_vert.begin(), toi_per_vert.end());
}

float host_max_norm(const std::vector<float3>& v) {
    // -1e9 is the reduction's identity, so an empty vector yields -1e9.
    return CpuParallel::parallel_for_and_reduce<float>(
        0, static_cast<uint>(v.size()), [&](uint i) { return glm::length(v[i]); }, max_of, -1e9f);
}

float pinned_max_delta(const HostSimulationData& sim) {
    const float delta = CpuParallel::parallel_for_and_reduce<float>(
        0, sim.num_dof,
        [&](uint i) {
            // Free DOFs contribute 0; together with the clamp below, a scene with no pinned DOF
            // returns 0.
            if (sim.sa_is_fixed[i] == 0u) return 0.0f;
            // The minimum lets a pinned DOF pass if either its step is short or it already sits at
            // its prediction.
            return std::min(glm::length(sim.sa_dq[i]), glm::length(sim.sa_q[i] - sim.sa_q_tilde[i]));
        },
        max_of, -1e9f);
    return std::max(delta, 0.0f);
}

double sum_energy_terms(const std::map<std::string, double>& terms, float alpha, bool print) {
    double total = 0.0;
    // `std::map` iterates in key order, so the summation order, and hence the rounding, is fixed.
    for (const auto& [name, value] : terms) total += value;
    if (print) {
        const char* line = "  +----------------------+----------------------+";
        compute::log_info("{}", line);
        compute::log_info("  | {:<20} | {:>20} |", fmt::format("Energy in step {:4.3f}", alpha), "Value");
        compute::log_info("{}", line);
        for (const auto& [name, value] : terms) compute::log_info("  | {:<20} | {:>20.10f} |", name, value);
        compute::log_info("{}", line);
    }
    // The check follows the printout, so the table still shows the offending term.
    for (const auto& [name, value] : terms) {
        if (!std::isfinite(value)) throw_non_finite("{} energy is not valid : {}", name, value);
    }
    return total;
}

double compute_total_energy(const LineSearchStages& stages, compute::Stream& stream, float alpha,
                            const SceneParams& params) {
    std::map<std::string, double> terms;
    stages.elastic_energy(stream, terms);
    const auto [contact, friction] = stages.contact_energy(stream);
    terms["Contact"] = contact;
    terms["Friction"] = friction;
    // An empty coupling callback contributes 0, but the term is still listed.
    terms["Untangling Coupling"] = stages.untangling_energy ? stages.untangling_energy(stream) : 0.0;
    return sum_energy_terms(terms, alpha, params.print_system_energy);
}

void line_search(const LineSearchStages& stages, compute::Device& device, compute::Stream& stream,
                 SceneParams& params, bool& pinned_ok, bool& converged) {
    HostSimulationData& sim = *stages.host_sim;
    // With no DOFs there is nothing to move or test, so both flags are set and the stream is left
    // untouched.
    if (sim.num_dof == 0) {
        pinned_ok = true;
        converged = true;
        return;
    }

    float toi = 1.0f;
    if (params.use_ccd_linesearch) {
        // The CCD pass reads trial positions from the device `sa_x`, so the full step is placed
        // there first.
        stages.step->device_interpulate_dx_dq_from_scalar(stream, 1.0f);
        stages.ccd_pass(device, stream);
        // The host mirror is read right below, so the copy is synchronised first.
        stream << stages.toi_per_vert->copy_to(stages.host_toi_per_vert->data()) << compute::synchronize();
        toi = select_time_of_impact(*stages.host_toi_per_vert, params.use_global_ccd);
        // A NaN time of impact comes from non-finite positions; one outside [0, 1] from a broken CCD.
        if (std::isnan(toi)) throw_non_finite("Invalid Toi {}", toi);
        // NaN is handled above because it fails both comparisons; anything else outside [0, 1] is
        // fatal.
        if (!(toi >= 0.0f && toi <= 1.0f)) compute::log_fatal("Invalid Toi {}", toi);
        if (params.collect_iteration_debug) record_ccd_statistics(stages, params, toi);
        if (params.print_collision_info) log_collision_info(stages, params, toi);
    }

    const float max_dq = host_max_norm(sim.sa_dq);
    if (params.collect_iteration_debug) {
        auto& info = params.prp_debug_info;
        info.uint_stats["frame"] = params.current_frame;
        info.uint_stats["nonlinear_iter"] = params.current_nonlinear_iter;
        info.float_stats["max_dq"] = max_dq;
        info.float_stats["newton_step_inf_norm"] = max_dq;
    }

    // For example, implicit_dt = 0.01 gives a threshold of 1e-4.
    const float threshold = params.implicit_dt * kSmallStepFactor;
    if (max_dq < threshold) {
        if (params.print_pcg_info) {
            compute::log_info("  In newton iter {:2}: Iteration break for small searching direction {} < {}",
                              params.current_nonlinear_iter, max_dq, threshold);
        }
        // Even a converged step is bounded, applied at toi rather than at the full length.
        apply_step(stages, stream, params, toi, toi);
        pinned_ok = true;
        converged = true;
        return;
    }

    converged = false;
    float alpha = toi;
    // Without the energy search, the CCD bound is taken as the length directly.
    if (params.use_energy_linesearch) alpha = energy_backtracking(stages, stream, params, toi);
    apply_step(stages, stream, params, alpha, toi);

    const float max_delta = pinned_max_delta(sim);
    pinned_ok = static_cast<double>(max_delta) < kPinnedTolerance;
    if (!pinned_ok) {
        compute::log_warning("  In newton iter {:2}: Dirichlet point not converged, max delta = {}",
                             params.current_nonlinear_iter, max_delta);
        // The warning does not change the result: `pinned_ok` is true on every return.
        pinned_ok = true;
    }
}

}  // namespace qrl
