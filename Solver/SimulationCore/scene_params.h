#pragma once
// The process-wide simulation settings: time step, iteration counts, feature switches,
// stiffnesses, untangling and PRP options, print switches and debug statistics. One record
// is shared by every solver of the process; solvers own it through shared pointers and the
// process-wide pointer only keeps a weak reference to it.

#include "Solver/Core/float_n.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qrl {

/// How the inertia energies behave while a quasi-static switch is on.
enum class QuasiStaticInertiaMode : std::uint32_t { Off = 0, HessianOnly = 1, Full = 2 };

struct SceneParams {
    /// Debug statistics written by the stages while `collect_iteration_debug` is set.
    struct PRPDebugInfo {
        std::unordered_map<std::string, bool> bool_stats;
        std::unordered_map<std::string, uint> uint_stats;
        std::unordered_map<std::string, float> float_stats;
    };

    bool prp_debug = false;
    PRPDebugInfo prp_debug_info;
    std::string prp_profile_output_dir;  // folder for the PRP profile reports; empty (default): none written
    bool use_gpu = true;
    bool fix_scene = false;  // the scene does not move: frames keep every position
    bool use_energy_linesearch = false;  // the line search also requires the energy to decrease
    bool use_ccd_linesearch = true;  // the line search caps the step at the first time of impact
    bool use_global_ccd = true;  // continuous collision detection over all candidate pairs
    bool use_quasi_static_mode = false;  // free vertices and bodies keep only the inertia parts qs_inertia_mode names
    bool use_static_mode = false;  // no inertia Hessian blocks (energy and gradient stay)
    // The inertia parts free elements keep in quasi-static mode.
    QuasiStaticInertiaMode qs_inertia_mode = QuasiStaticInertiaMode::HessianOnly;
    bool print_system_energy = false;
    bool print_pcg_info = true;
    bool print_collision_info = true;
    bool use_floor = true;  // ground contact against the plane y = floor.y
    bool use_self_collision = true;  // contact between the scene's own primitives
    bool ignore_near_zero_dist_pairs = true;
    bool use_untangling = false;  // resolve existing intersections; the method is one of ICM, GIA, PRP
    bool use_gpu_untangling = false;
    bool use_untangling_ICM = false;
    bool use_untangling_GIA = false;
    bool use_untangling_PRP = false;
    bool accumulate_ICM_correction = true;
    bool GIA_use_EF_response = true;
    // The untangling and PRP settings below carry ranges too (checked like the settings of a
    // frame, see validate_step_settings): counts are bounded where a product of them would
    // leave 32 bits, factors where a response would leave the float range.
    // In [0, 100]; trust-region steps of each contour's best separation direction per PRP pass
    // (0: none). Each step re-evaluates the contours it moves; 100 steps summed over the largest
    // contour count still fit a 32-bit statistic.
    uint PRP_direction_optimization_iterations = 0;
    // m, in (0, 1]; how far a PRP response pushes a contour's two sides apart in one Newton
    // step at most (a response moves them by min(depth + 0.003, this)).
    float untangling_response_depth = 0.003f;
    // In [1, 8388608]; the contours PRP resolves in a pass (those with ids below it). A
    // response key 512·contour + 17 must fit 32 bits, and at least one contour must be
    // resolvable, or PRP could never act.
    uint untangling_process_contours_count = 256;
    uint PRP_cpu_contour_batch_size = 32;  // in [1, 8388608]; contours evaluated together per host PRP batch
    bool PRP_use_intrinsic_contour_side_candidates = true;
    float PRP_intrinsic_tau = 0.25f;  // in [0, 1]; largest side ratio a vertex may have to stay a candidate of its contour side
    bool PRP_use_blended_intrinsic_coordinates = false;
    float PRP_intrinsic_blend_weight = 0.5f;  // in [0, 1]; weight of the rest-shape side ratio against the deformed one
    bool PRP_use_rest_geodesic_distance_for_intrinsic_candidates = true;
    bool PRP_use_deformed_boundary_distance_for_intrinsic_candidates = true;
    bool PRP_solid_interior_adjacency = true;
    bool PRP_solid_interior_adjacency_all_meshes = false;
    // In [0, 1]; margin on the cosine between a hit's face normal and the ray below which the
    // ray counts as entering or leaving a solid (cosines lie in [-1, 1]).
    float PRP_solid_interior_adjacency_normal_eps = 1e-4f;
    float PRP_solid_interior_adjacency_dist_eps = 1e-5f;  // m, in [0, 1]; least ray distance between an entry and its exit hit
    bool pcg_lm_adaptive = true;
    float pcg_lm_escalation_factor = 0.1f;  // in [0, 1e6]; regularisation factor of the Newton step gate's re-solve
    bool consistent_solve = false;
    bool output_per_frame = false;
    bool output_per_iteration = false;
    uint scene_id = 0;
    uint load_state_frame = 0;
    uint num_substep = 1;  // substeps per frame: each substep advances get_substep_dt()
    uint nonlinear_iter_count = 1;  // Newton iterations per substep
    uint pcg_iter_count = 100;  // conjugate-gradient iterations per Newton iteration at most
    uint current_frame = 0;  // frames completed so far
    uint current_nonlinear_iter = 0;  // Newton iteration in progress
    uint current_pcg_it = 0;  // conjugate-gradient iteration in progress
    uint current_substep = 0;
    bool collect_iteration_debug = true;
    uint collision_detection_frequece = 1;
    uint contact_energy_type = 1;  // contact potential: 0 quadratic penalty, otherwise the log barrier
    // Settings a frame reads carry a range (see validate_step_settings): a value outside it is
    // refused when set from Python and before every frame, since it would put a NaN or an
    // infinity into the Newton system.
    float implicit_dt = 1.0f / 60.0f;  // s, in [1e-5, 1]; frame length of the implicit solve, split into num_substep substeps
    float explicit_dt = 1e-4f;  // s; kept for scene files, nothing steps with it
    float dt = 1.0f / 60.0f;  // s; set with inv_dt and inv_dt_squared by update_dt; the solve uses implicit_dt
    float inv_dt = 1.0f / (1.0f / 60.0f);  // 1/s; 1 / dt
    float inv_dt_squared = (1.0f / (1.0f / 60.0f)) * (1.0f / (1.0f / 60.0f));  // 1/s²; inv_dt²
    float stiffness_bending_ui = 1.0f;  // in [0, 1e6]; dimensionless scale of every hinge's bending stiffness
    float stiffness_collision = 1e8f;  // in (0, 1e12]; contact stiffness κ per unit rest area (the barrier is weighted by κ·area)
    // In (0, 1e12]; stiffness of a PRP response pair per unit rest area (the pair's k is its
    // primitives' mean rest area times this), bounded like stiffness_collision.
    float stiffness_untangling = 1e8f;
    float stiffness_dirichlet = 1e9f;  // read from scene files; pins use their own stiffness
    float damping_rate = 2.0f;  // 1/s, in [0, 1e3]; velocity damping rate of the prediction
    // m, in (0, 1]; scene-wide activation distance, read by the start-up stiffness report only:
    // contacts use the per-vertex sa_vert_d_hat built from each material's d_hat.
    float d_hat = 1e-3f;
    float3 gravity = float3(0.0f, -9.8f, 0.0f);  // m/s², each component in [-1e3, 1e3]
    float3 floor = float3(0.0f, 0.0f, 0.0f);  // m, each component in [-1e4, 1e4]; a point of the ground plane (only y is read)

    /// dt = x, inv_dt = 1/x, inv_dt_squared = inv_dt * inv_dt (no check: 0 gives infinities).
    void update_dt(float x);
    /// The step length of one substep: implicit_dt / num_substep.
    float get_substep_dt() const;
    float get_bending_stiffness_scaling() const;
    /// Checks the untangling switches and the untangling and PRP settings against their
    /// ranges, and picks PRP when untangling is on without a method. An inconsistent setting
    /// throws std::runtime_error naming the offending values and leaves the record unchanged. Callers run it when the settings are made or before a
    /// frame changes any state, never from inside a Newton iteration, where a refusal would
    /// leave the frame half done.
    void validate_untangling_configuration();
    /// Checks every setting a frame reads against its range (given at each member): finite
    /// values only, bounded so that the Newton system stays finite in single precision.
    /// Throws std::runtime_error naming the first setting out of range; changes nothing.
    /// The solver runs it at initialisation and before every frame, because the record is
    /// shared and written in place (gravity.y, floor.y, scene files, other solvers).
    void validate_step_settings() const;
    /// Throws std::runtime_error when `value` lies outside the range of the named setting, one
    /// of those validate_step_settings checks ("gravity" and "floor" per component); a name
    /// without a range passes. Setters use it to refuse a value before storing it. Counts have
    /// the overload taking uint.
    static void check_setting(std::string_view name, float value);
    static void check_setting(std::string_view name, uint value);
};

/// Largest coordinate magnitude (m) accepted for a position, a pin target or the floor:
/// beyond it a float resolves no better than 1 mm, the default activation distance, and
/// contact distances lose their meaning.
inline constexpr float max_abs_coordinate = 1e4f;

/// Makes the process-wide pointer refer (weakly) to the given record.
void set_scene_params_ptr(const std::shared_ptr<SceneParams>& params);
/// A shared reference to the live record, empty when none is alive.
std::shared_ptr<SceneParams> get_scene_params_ptr();
/// The live record; throws std::runtime_error when no solver keeps one alive. The
/// reference stays valid only while some owner holds the record.
SceneParams& get_scene_params();

}  // namespace qrl
