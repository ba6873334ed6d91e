#include "Solver/SimulationCore/scene_params.h"

#include <cmath>
#include <fmt/format.h>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace qrl {

namespace {
// Non-owning: the record dies with the last solver that holds it. Solvers on several
// threads read and publish it, so every access takes the lock.
std::weak_ptr<SceneParams> g_scene_params;
std::mutex g_scene_params_mutex;

/// The range of one float setting: [lo, hi], or (lo, hi] when lo_open.
struct SettingRange {
    std::string_view name;
    float SceneParams::*member;  // null for gravity and floor, which are checked per component
    float lo;
    float hi;
    bool lo_open;
    bool untangling;  // an untangling or PRP setting: validate_untangling_configuration checks it too
};

// The ranges documented at the members. The time step bounds keep 1/h² and g·h² finite
// and meaningful; the stiffness bounds keep κ·b″ and the bending Hessian below the float
// range once multiplied by areas, lengths and 1/h². The untangling response's stiffness is
// bounded like the contact stiffness, its depth by a metre: k1 = depth·area·stiffness stays
// finite. The PRP ratios and the cosine margin are fractions; the distance margin is a
// length no larger than the activation distance's bound.
constexpr SettingRange kSettingRanges[] = {
    {"implicit_dt", &SceneParams::implicit_dt, 1e-5f, 1.0f, false, false},
    {"gravity", nullptr, -1e3f, 1e3f, false, false},
    {"floor", nullptr, -max_abs_coordinate, max_abs_coordinate, false, false},
    {"damping_rate", &SceneParams::damping_rate, 0.0f, 1e3f, false, false},
    {"stiffness_bending_ui", &SceneParams::stiffness_bending_ui, 0.0f, 1e6f, false, false},
    {"stiffness_collision", &SceneParams::stiffness_collision, 0.0f, 1e12f, true, false},
    {"d_hat", &SceneParams::d_hat, 0.0f, 1.0f, true, false},
    {"pcg_lm_escalation_factor", &SceneParams::pcg_lm_escalation_factor, 0.0f, 1e6f, false, false},
    {"stiffness_untangling", &SceneParams::stiffness_untangling, 0.0f, 1e12f, true, true},
    {"untangling_response_depth", &SceneParams::untangling_response_depth, 0.0f, 1.0f, true, true},
    {"PRP_intrinsic_tau", &SceneParams::PRP_intrinsic_tau, 0.0f, 1.0f, false, true},
    {"PRP_intrinsic_blend_weight", &SceneParams::PRP_intrinsic_blend_weight, 0.0f, 1.0f, false, true},
    {"PRP_solid_interior_adjacency_normal_eps", &SceneParams::PRP_solid_interior_adjacency_normal_eps, 0.0f, 1.0f,
     false, true},
    {"PRP_solid_interior_adjacency_dist_eps", &SceneParams::PRP_solid_interior_adjacency_dist_eps, 0.0f, 1.0f, false,
     true},
};

/// The range [lo, hi] of one count setting (all of them untangling settings).
struct CountRange {
    std::string_view name;
    uint SceneParams::*member;
    uint lo;
    uint hi;
};

// Contour ids stay below untangling_process_contours_count, and a response key
// 512·contour + 17 must not wrap in 32 bits.
constexpr uint max_processed_contours = 0xFFFFFFFFu / 512u + 1u;  // 8388608

constexpr CountRange kCountRanges[] = {
    {"PRP_direction_optimization_iterations", &SceneParams::PRP_direction_optimization_iterations, 0u, 100u},
    {"untangling_process_contours_count", &SceneParams::untangling_process_contours_count, 1u,
     max_processed_contours},
    {"PRP_cpu_contour_batch_size", &SceneParams::PRP_cpu_contour_batch_size, 1u, max_processed_contours},
};

template <typename Range, std::size_t N>
const Range* find_range(const Range (&ranges)[N], std::string_view name) {
    for (const Range& r : ranges) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

/// `label` names the setting in the message: the member, or one component of it.
void check_range(const SettingRange& r, float value, std::string_view label) {
    const bool above_lo = r.lo_open ? value > r.lo : value >= r.lo;
    if (std::isfinite(value) && above_lo && value <= r.hi) return;
    throw std::runtime_error(fmt::format("SceneParams.{} = {} is out of range: it must be a finite value in {}{:g}, {:g}].",
                                         label, value, r.lo_open ? "(" : "[", r.lo, r.hi));
}

void check_range(const CountRange& r, uint value) {
    if (value >= r.lo && value <= r.hi) return;
    throw std::runtime_error(fmt::format("SceneParams.{} = {} is out of range: it must be a whole number in [{}, {}].",
                                         r.name, value, r.lo, r.hi));
}

/// Checks the settings of the tables that have a member, the untangling ones only or all.
void check_member_ranges(const SceneParams& p, bool untangling_only) {
    for (const SettingRange& r : kSettingRanges) {
        if (r.member != nullptr && (r.untangling || !untangling_only)) check_range(r, p.*r.member, r.name);
    }
    for (const CountRange& r : kCountRanges) check_range(r, p.*r.member);
}
}  // namespace

void SceneParams::update_dt(float x) {
    dt = x;
    inv_dt = 1.0f / x;
    inv_dt_squared = inv_dt * inv_dt;
}

float SceneParams::get_substep_dt() const { return implicit_dt / static_cast<float>(num_substep); }

float SceneParams::get_bending_stiffness_scaling() const { return stiffness_bending_ui; }

void SceneParams::validate_untangling_configuration() {
    if (PRP_use_deformed_boundary_distance_for_intrinsic_candidates && !PRP_use_intrinsic_contour_side_candidates) {
        throw std::runtime_error(
            "Deformed boundary distance requires PRP_use_intrinsic_contour_side_candidates=true.");
    }
    if (!std::isfinite(PRP_intrinsic_tau) || PRP_intrinsic_tau < 0.0f || PRP_intrinsic_tau > 1.0f) {
        throw std::runtime_error(
            fmt::format("PRP_intrinsic_tau must be finite and lie in [0, 1], got {}.", PRP_intrinsic_tau));
    }
    check_member_ranges(*this, true);
    if (!use_untangling) return;
    // Every check runs before the one write, so a refused setting leaves the record as it was.
    const bool pick_prp = !use_untangling_ICM && !use_untangling_GIA && !use_untangling_PRP;
    const bool prp = use_untangling_PRP || pick_prp;
    const int methods = int(use_untangling_ICM) + int(use_untangling_GIA) + int(prp);
    if (methods > 1) {
        throw std::runtime_error(fmt::format(
            "Invalid untangling configuration: multiple methods enabled (PRP={}, ICM={}, GIA={}). Only one "
            "method may be enabled at a time.",
            prp, use_untangling_ICM, use_untangling_GIA));
    }
    if ((use_untangling_ICM || use_untangling_GIA) && use_gpu_untangling) {
        throw std::runtime_error(fmt::format(
            "Invalid untangling configuration: use_gpu_untangling is only supported for PRP (ICM={}, GIA={}).",
            use_untangling_ICM, use_untangling_GIA));
    }
    use_untangling_PRP = prp;
}

void SceneParams::check_setting(std::string_view name, float value) {
    if (const SettingRange* r = find_range(kSettingRanges, name)) check_range(*r, value, name);
}

void SceneParams::check_setting(std::string_view name, uint value) {
    if (const CountRange* r = find_range(kCountRanges, name)) check_range(*r, value);
}

void SceneParams::validate_step_settings() const {
    check_member_ranges(*this, false);
    static constexpr std::string_view gravity_labels[] = {"gravity.x", "gravity.y", "gravity.z"};
    static constexpr std::string_view floor_labels[] = {"floor.x", "floor.y", "floor.z"};
    for (int c = 0; c < 3; ++c) {
        check_range(*find_range(kSettingRanges, "gravity"), gravity[c], gravity_labels[c]);
        check_range(*find_range(kSettingRanges, "floor"), floor[c], floor_labels[c]);
    }
}

void set_scene_params_ptr(const std::shared_ptr<SceneParams>& params) {
    std::lock_guard lock(g_scene_params_mutex);
    g_scene_params = params;
}

std::shared_ptr<SceneParams> get_scene_params_ptr() {
    std::lock_guard lock(g_scene_params_mutex);
    return g_scene_params.lock();
}

SceneParams& get_scene_params() {
    SceneParams* params = get_scene_params_ptr().get();
    if (params == nullptr) {
        throw std::runtime_error(
            "SceneParams is not initialized. Create a SolverInterface/NewtonSolver instance first.");
    }
    return *params;
}

}  // namespace qrl
