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

// PRP settings whose values would poison the search: a NaN blend weight, negative (or NaN)
// interior-adjacency margins, and a contour count whose response keys 512·contour + 17 would
// wrap in 32 bits (contour ids stay below untangling_process_contours_count).
void check_prp_settings(const SceneParams& p) {
    if (!std::isfinite(p.PRP_intrinsic_blend_weight)) {
        throw std::runtime_error(
            fmt::format("PRP_intrinsic_blend_weight must be finite, got {}.", p.PRP_intrinsic_blend_weight));
    }
    const std::pair<const char*, float> margins[] = {
        {"PRP_solid_interior_adjacency_normal_eps", p.PRP_solid_interior_adjacency_normal_eps},
        {"PRP_solid_interior_adjacency_dist_eps", p.PRP_solid_interior_adjacency_dist_eps}};
    for (const auto& [name, eps] : margins) {
        if (!(eps >= 0.0f)) throw std::runtime_error(fmt::format("{} must not be negative, got {}.", name, eps));
    }
    constexpr uint max_contours = 0xFFFFFFFFu / 512u + 1u;  // 8388608
    if (p.untangling_process_contours_count > max_contours) {
        throw std::runtime_error(fmt::format("untangling_process_contours_count must be at most {}, got {}.",
                                             max_contours, p.untangling_process_contours_count));
    }
}

/// The range of one setting a frame reads: [lo, hi], or (lo, hi] when lo_open.
struct SettingRange {
    std::string_view name;
    float lo;
    float hi;
    bool lo_open;
};

// The ranges documented at the members. The time step bounds keep 1/h² and g·h² finite
// and meaningful; the stiffness bounds keep κ·b″ and the bending Hessian below the float
// range once multiplied by areas, lengths and 1/h².
constexpr SettingRange kSettingRanges[] = {
    {"implicit_dt", 1e-5f, 1.0f, false},
    {"gravity", -1e3f, 1e3f, false},
    {"floor", -max_abs_coordinate, max_abs_coordinate, false},
    {"damping_rate", 0.0f, 1e3f, false},
    {"stiffness_bending_ui", 0.0f, 1e6f, false},
    {"stiffness_collision", 0.0f, 1e12f, true},
    {"d_hat", 0.0f, 1.0f, true},
    {"pcg_lm_escalation_factor", 0.0f, 1e6f, false},
};

const SettingRange* find_range(std::string_view name) {
    for (const SettingRange& r : kSettingRanges) {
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
    check_prp_settings(*this);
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
    if (const SettingRange* r = find_range(name)) check_range(*r, value, name);
}

void SceneParams::validate_step_settings() const {
    const std::pair<std::string_view, float> scalars[] = {
        {"implicit_dt", implicit_dt},           {"damping_rate", damping_rate},
        {"stiffness_bending_ui", stiffness_bending_ui}, {"stiffness_collision", stiffness_collision},
        {"d_hat", d_hat},                       {"pcg_lm_escalation_factor", pcg_lm_escalation_factor},
    };
    for (const auto& [name, value] : scalars) check_setting(name, value);
    static constexpr std::string_view gravity_labels[] = {"gravity.x", "gravity.y", "gravity.z"};
    static constexpr std::string_view floor_labels[] = {"floor.x", "floor.y", "floor.z"};
    for (int c = 0; c < 3; ++c) {
        check_range(*find_range("gravity"), gravity[c], gravity_labels[c]);
        check_range(*find_range("floor"), floor[c], floor_labels[c]);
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
