// Python registration of Float3 and of SceneParams, whose properties read and write the
// process-wide record in place.

#include "python/bindings.h"
#include "python/path_argument.h"
#include "Solver/SimulationCore/scene_params.h"

#include <fmt/format.h>

#include <string>
#include <type_traits>

namespace qrl::python {

namespace py = pybind11;

// Registers float3 itself as Float3, so any bound value of type float3 appears in Python as a
// Float3. The no-argument form gives (0, 0, 0), and __repr__ prints six decimals, e.g.
// Float3(1.000000, -9.800000, 0.000000).
void bind_float3(py::module_& m) {
    // Positional constructor arguments only: Float3(x=1, ...) is a TypeError.
    py::class_<float3>(m, "Float3")
        .def(py::init([]() { return float3(0.0f); }))
        .def(py::init([](float x, float y, float z) { return float3(x, y, z); }))
        .def_readwrite("x", &float3::x)
        .def_readwrite("y", &float3::y)
        .def_readwrite("z", &float3::z)
        .def("__repr__", [](const float3& v) { return fmt::format("Float3({:.6f}, {:.6f}, {:.6f})", v.x, v.y, v.z); });
}

namespace {

using P = SceneParams;

// Builds a def_property getter from a pointer-to-member given as a template argument, so one
// template serves every ranged setting.
template <auto member>
auto read() {
    // Returns a reference to the member itself: for class-typed members pybind11 can hand out the
    // record's own object, and for numbers it converts the value into a new Python int or float.
    return [](P& p) -> auto& { return p.*member; };
}

/// The setter of a ranged setting: a value outside the range is refused with RuntimeError
/// and the record keeps its value. A float3 is checked per component.
template <auto member>
auto write_checked(const char* name) {
    // The parameter type is the member's own type taken by const reference, so the Python value is
    // converted to exactly that type before the check; name is captured for the check_setting
    // calls.
    return [name](P& p, const std::remove_reference_t<decltype(p.*member)>& value) {
        // Chosen at compile time: for a float3 each of the three components goes to check_setting
        // under the same name, e.g. (0, -9.8, 0) makes three calls.
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, float3>) {
            for (int c = 0; c < 3; ++c) P::check_setting(name, value[c]);
        } else {
            P::check_setting(name, value);
        }
        // Reached only when every check returned, so a refused third component still leaves all
        // three components unchanged.
        p.*member = value;
    };
}

}  // namespace

// Three property kinds appear: def_readwrite assigns without any check, def_readonly covers
// num_substep, dt and the current_* counters, which Python can read but not set, and def_property
// pairs read with write_checked for the ranged settings. dt is read-only while implicit_dt and
// explicit_dt are writable, and update_dt is exposed as a method.
void bind_scene_params(py::module_& m) {
    // No constructor: scripts reach the live record through the solver. Object-valued
    // properties (gravity, floor) return references into the record that keep it alive;
    // a component written through such a reference is checked before the next frame.
    py::class_<P>(m, "SceneParams")
        .def_readwrite("prp_debug", &P::prp_debug)
        .def_property("prp_profile_output_dir", read<&P::prp_profile_output_dir>(),
                      [](P& p, const std::string& dir) {
                          // Checked before assigning, so when require_path_without_nul throws, the
                          // old directory stays in the record.
                          require_path_without_nul(dir, "prp_profile_output_dir");
                          p.prp_profile_output_dir = dir;
                      })
        .def_readwrite("use_gpu", &P::use_gpu)
        .def_readwrite("fix_scene", &P::fix_scene)
        .def_readwrite("use_energy_linesearch", &P::use_energy_linesearch)
        .def_readwrite("use_ccd_linesearch", &P::use_ccd_linesearch)
        .def_readwrite("use_global_ccd", &P::use_global_ccd)
        .def_readwrite("use_quasi_static_mode", &P::use_quasi_static_mode)
        .def_readwrite("use_static_mode", &P::use_static_mode)
        .def_readwrite("qs_inertia_mode", &P::qs_inertia_mode)
        .def_readwrite("print_system_energy", &P::print_system_energy)
        .def_readwrite("print_pcg_info", &P::print_pcg_info)
        .def_readwrite("print_collision_info", &P::print_collision_info)
        .def_readwrite("use_floor", &P::use_floor)
        .def_readwrite("use_self_collision", &P::use_self_collision)
        .def_readwrite("ignore_near_zero_dist_pairs", &P::ignore_near_zero_dist_pairs)
        .def_readwrite("use_untangling", &P::use_untangling)
        .def_readwrite("use_gpu_untangling", &P::use_gpu_untangling)
        .def_readwrite("use_untangling_ICM", &P::use_untangling_ICM)
        .def_readwrite("use_untangling_GIA", &P::use_untangling_GIA)
        .def_readwrite("use_untangling_PRP", &P::use_untangling_PRP)
        .def_readwrite("accumulate_ICM_correction", &P::accumulate_ICM_correction)
        .def_readwrite("GIA_use_EF_response", &P::GIA_use_EF_response)
        .def_property("PRP_direction_optimization_iterations", read<&P::PRP_direction_optimization_iterations>(), write_checked<&P::PRP_direction_optimization_iterations>("PRP_direction_optimization_iterations"))
        .def_property("untangling_response_depth", read<&P::untangling_response_depth>(), write_checked<&P::untangling_response_depth>("untangling_response_depth"))
        .def_property("untangling_process_contours_count", read<&P::untangling_process_contours_count>(), write_checked<&P::untangling_process_contours_count>("untangling_process_contours_count"))
        .def_property("PRP_cpu_contour_batch_size", read<&P::PRP_cpu_contour_batch_size>(), write_checked<&P::PRP_cpu_contour_batch_size>("PRP_cpu_contour_batch_size"))
        .def_readwrite("PRP_use_intrinsic_contour_side_candidates", &P::PRP_use_intrinsic_contour_side_candidates)
        .def_property("PRP_intrinsic_tau", read<&P::PRP_intrinsic_tau>(), write_checked<&P::PRP_intrinsic_tau>("PRP_intrinsic_tau"))
        .def_readwrite("PRP_use_blended_intrinsic_coordinates", &P::PRP_use_blended_intrinsic_coordinates)
        .def_property("PRP_intrinsic_blend_weight", read<&P::PRP_intrinsic_blend_weight>(), write_checked<&P::PRP_intrinsic_blend_weight>("PRP_intrinsic_blend_weight"))
        .def_readwrite("PRP_use_rest_geodesic_distance_for_intrinsic_candidates",
                       &P::PRP_use_rest_geodesic_distance_for_intrinsic_candidates)
        .def_readwrite("PRP_use_deformed_boundary_distance_for_intrinsic_candidates",
                       &P::PRP_use_deformed_boundary_distance_for_intrinsic_candidates)
        .def_readwrite("PRP_solid_interior_adjacency", &P::PRP_solid_interior_adjacency)
        .def_readwrite("PRP_solid_interior_adjacency_all_meshes", &P::PRP_solid_interior_adjacency_all_meshes)
        .def_property("PRP_solid_interior_adjacency_normal_eps", read<&P::PRP_solid_interior_adjacency_normal_eps>(), write_checked<&P::PRP_solid_interior_adjacency_normal_eps>("PRP_solid_interior_adjacency_normal_eps"))
        .def_property("PRP_solid_interior_adjacency_dist_eps", read<&P::PRP_solid_interior_adjacency_dist_eps>(), write_checked<&P::PRP_solid_interior_adjacency_dist_eps>("PRP_solid_interior_adjacency_dist_eps"))
        .def_readwrite("pcg_lm_adaptive", &P::pcg_lm_adaptive)
        .def_property("pcg_lm_escalation_factor", read<&P::pcg_lm_escalation_factor>(), write_checked<&P::pcg_lm_escalation_factor>("pcg_lm_escalation_factor"))
        .def_readwrite("consistent_solve", &P::consistent_solve)
        .def_readwrite("output_per_frame", &P::output_per_frame)
        .def_readwrite("output_per_iteration", &P::output_per_iteration)
        .def_readwrite("scene_id", &P::scene_id)
        .def_readwrite("load_state_frame", &P::load_state_frame)
        .def_readonly("num_substep", &P::num_substep)
        .def_readwrite("nonlinear_iter_count", &P::nonlinear_iter_count)
        .def_readwrite("pcg_iter_count", &P::pcg_iter_count)
        .def_readwrite("current_frame", &P::current_frame)
        .def_readonly("current_nonlinear_iter", &P::current_nonlinear_iter)
        .def_readonly("current_pcg_it", &P::current_pcg_it)
        .def_readonly("current_substep", &P::current_substep)
        .def_readwrite("collect_iteration_debug", &P::collect_iteration_debug)
        .def_readwrite("collision_detection_frequece", &P::collision_detection_frequece)
        .def_readwrite("contact_energy_type", &P::contact_energy_type)
        .def_property("implicit_dt", read<&P::implicit_dt>(), write_checked<&P::implicit_dt>("implicit_dt"))
        .def_readwrite("explicit_dt", &P::explicit_dt)
        .def_readonly("dt", &P::dt)
        .def_property("stiffness_bending_ui", read<&P::stiffness_bending_ui>(), write_checked<&P::stiffness_bending_ui>("stiffness_bending_ui"))
        .def_property("stiffness_collision", read<&P::stiffness_collision>(), write_checked<&P::stiffness_collision>("stiffness_collision"))
        .def_property("stiffness_untangling", read<&P::stiffness_untangling>(), write_checked<&P::stiffness_untangling>("stiffness_untangling"))
        .def_readwrite("stiffness_dirichlet", &P::stiffness_dirichlet)
        .def_property("damping_rate", read<&P::damping_rate>(), write_checked<&P::damping_rate>("damping_rate"))
        .def_property("d_hat", read<&P::d_hat>(), write_checked<&P::d_hat>("d_hat"))
        .def_property("gravity", read<&P::gravity>(), write_checked<&P::gravity>("gravity"))
        .def_property("floor", read<&P::floor>(), write_checked<&P::floor>("floor"))
        .def("update_dt", &P::update_dt)
        .def("get_substep_dt", &P::get_substep_dt)
        .def("get_bending_stiffness_scaling", &P::get_bending_stiffness_scaling);
}

}  // namespace qrl::python
