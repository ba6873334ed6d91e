#pragma once
// The line search of a Newton iteration: picks the step length alpha in [0, 1] for the
// solved step (`sa_dq` per DOF, `sa_dx` per vertex) and moves the iterate on host and
// device to sa_q_iter_start + alpha·sa_dq (vertices likewise).
//
// 1. With `use_ccd_linesearch` the device state is moved to the full step and the CCD pass
//    bounds it: toi = `toi_per_vert`[0] with `use_global_ccd`, else the smallest entry.
// 2. A step whose largest DOF move is below 0.01·implicit_dt is applied at toi and ends the
//    Newton loop (converged).
// 3. With `use_energy_linesearch` the total energy is backtracked from alpha = toi by
//    halving; a length is accepted when E < E0 + 1e-6·max(1, |E0|) in double precision, so
//    rounding of a float sum never rejects a genuine decrease. Every trial is tested, down
//    to toi·2^-20: the shortest length is relative to the start, since a contact can bound
//    the step to a small toi at which a few halvings already reach any fixed length. When
//    that last trial is rejected too, the search has failed: LineSearchFailedError, which
//    the frame step turns into undoing the frame, like a non-finite value. Only the device
//    state follows the trials.
// 4. The accepted step is applied on both sides: per DOF, each DOF at its own time of
//    impact, when CCD is per DOF and the energy search did not shorten the step; uniformly
//    otherwise.
// 5. Pinned DOFs farther than 1e-3 from both their step and their prediction only warn.
// A NaN time of impact or a non-finite energy throws NonFiniteSystemError; the frame step
// then undoes the frame.
//
// The stages owned by other parts of the solver (the CCD pass, the elastic energy report,
// the contact energy) come in through LineSearchStages.

#include "Compute/buffer.h"
#include "Compute/device.h"
#include "Compute/stream.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationSolver/step_application.h"

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qrl {

/// Halvings of the energy search from its first length toi: the shortest trial is
/// toi·2^-20.
inline constexpr unsigned kMaxLineSearchHalvings = 20;

/// The energy search found no length that lowers the energy (message "  Line search failed,
/// energy = {}, prev state energy = {}"). It follows from the scene (a direction the energy
/// does not descend along, a barrier the step cannot enter), so the frame is undone and the
/// caller gets the error rather than the process ending.
class LineSearchFailedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The solver's parts the line search drives.
struct LineSearchStages {
    HostSimulationData* host_sim = nullptr;
    const StepApplication* step = nullptr;
    compute::Buffer<float>* toi_per_vert = nullptr;   // device, one float per DOF
    std::vector<float>* host_toi_per_vert = nullptr;  // its host mirror
    const HostCollisionData* host_collision = nullptr;  // counters for statistics; may be null
    /// Fills `toi_per_vert` for the trial positions in the device `sa_x`.
    std::function<void(compute::Device&, compute::Stream&)> ccd_pass;
    /// Inserts the elastic and inertial energy terms of the device state, by name.
    std::function<void(compute::Stream&, std::map<std::string, double>&)> elastic_energy;
    /// (contact, friction) energy of the device state over the iteration's contact list.
    std::function<std::pair<double, double>(compute::Stream&)> contact_energy;
    /// The ICM/GIA coupling energy of the device state about the iteration's start; may be
    /// empty (no coupling).
    std::function<double(compute::Stream&)> untangling_energy;
};

/// True when a trial energy is accepted against the energy E0 of the iteration start.
inline bool energy_decrease_accepted(double energy, double energy0) {
    return energy < energy0 + 1e-6 * std::max(1.0, energy0 < 0.0 ? -energy0 : energy0);
}

/// The time of impact the line search uses: entry 0 with global CCD, else the smallest.
float select_time_of_impact(const std::vector<float>& toi_per_vert, bool use_global_ccd);

/// The largest Euclidean length of the elements of v; -1e9 for an empty vector.
float host_max_norm(const std::vector<float3>& v);

/// The largest deviation of a pinned DOF, min(|dq|, |q − q̃|), over the host record; 0 when
/// no DOF is pinned.
float pinned_max_delta(const HostSimulationData& sim);

/// The sum of the terms in key order (double precision), after printing them as a table
/// when `print` is set. A term that is infinite or NaN throws NonFiniteSystemError "{} energy
/// is not valid : {}" (non_finite_error.h).
double sum_energy_terms(const std::map<std::string, double>& terms, float alpha, bool print);

/// The total energy of the device state: the elastic terms plus "Contact", "Friction" and
/// "Untangling Coupling".
double compute_total_energy(const LineSearchStages& stages, compute::Stream& stream, float alpha,
                            const SceneParams& params);

/// One line search; sets both flags (pinned_ok is true on return, see above) and leaves
/// host and device state at the applied step, the stream synchronised.
void line_search(const LineSearchStages& stages, compute::Device& device, compute::Stream& stream,
                 SceneParams& params, bool& pinned_ok, bool& converged);

}  // namespace qrl
