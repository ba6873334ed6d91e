#include "Solver/SimulationCore/scene_params.h"

#include <cmath>
#include <fmt/format.h>
#include <mutex>
#include <stdexcept>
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
