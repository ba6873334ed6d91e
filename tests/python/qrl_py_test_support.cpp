// Test-support extension module for the qrl_py tests: reaches the module's native version
// gate, shows native records that the Python API does not expose (materials, orientation,
// pin stiffness), fills the debug statistics that only solver stages write and runs the
// solver's intersection detection outside a frame, and sets the response pairs that only the
// untangling methods write.

#include "python/py_newton_builder.h"
#include "python/version_gate.h"
#include "python/world_data_wrapper.h"
#include "Solver/SimulationCore/scene_params.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <variant>
#include <vector>

namespace py = pybind11;
using namespace qrl;
using namespace qrl::python;

namespace {

// Flattens a material into a dict. The shared fields come from material_common; std::visit then
// adds the fields of the active alternative, chosen at compile time by its exact type. Key names
// overlap between alternatives: "youngs_modulus" appears for cloth and tet, and "model" for tet,
// rigid and rod.
py::dict material_fields(const PhysicsMaterial& material) {
    py::dict d;
    // The variant index tells a test which alternative is held, which the overlapping keys alone
    // cannot.
    d["alternative"] = material.index();
    const MaterialCommon& c = material_common(material);
    d["contact_offset"] = c.contact_offset;
    d["mass"] = c.mass;
    d["density"] = c.density;
    d["d_hat"] = c.d_hat;
    d["friction_mu"] = c.friction_mu;
    d["is_shell"] = c.is_shell;
    std::visit(
        [&d](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, ClothMaterial>) {
                // Each enum is turned into its name and copied into a std::string, so the dict
                // holds its own text.
                d["stretch_model"] = std::string(Material::cloth_stretch_model_to_string(m.stretch_model));
                d["bending_model"] = std::string(Material::cloth_bending_model_to_string(m.bending_model));
                d["thickness"] = m.thickness;
                d["youngs_modulus"] = m.youngs_modulus;
                d["poisson_ratio"] = m.poisson_ratio;
                d["area_bending_stiffness"] = m.area_bending_stiffness;
            } else if constexpr (std::is_same_v<T, TetMaterial>) {
                d["model"] = std::string(Material::tet_model_to_string(m.model));
                d["youngs_modulus"] = m.youngs_modulus;
                d["poisson_ratio"] = m.poisson_ratio;
            } else if constexpr (std::is_same_v<T, RigidMaterial>) {
                d["model"] = std::string(Material::rigid_model_to_string(m.model));
                d["is_solid"] = m.is_solid;
                d["thickness"] = m.thickness;
                d["stiffness"] = m.stiffness;
            } else {
                d["model"] = std::string(Material::rod_model_to_string(m.model));
                d["radius"] = m.radius;
                d["bending_stiffness"] = m.bending_stiffness;
                d["twisting_stiffness"] = m.twisting_stiffness;
            }
        },
        material);
    return d;
}

// Snapshot of the wrapped record. Mesh positions and faces are returned whole; edges and
// fixed-point animations only as counts.
py::dict record_fields(const WorldDataWrapper& w) {
    const Initializer::WorldData& r = w.record();
    py::dict d;
    d["simulation_type"] = r.simulation_type;
    d["face_orientation"] = r.face_orientation;
    d["use_auto_scaling"] = r.use_auto_scaling;
    d["auto_scale_factor"] = r.auto_scale_factor;
    d["material"] = material_fields(r.physics_material);
    d["fixed_point_stiffness"] = r.fixed_point_stiffness;
    d["num_fixed_point_animations"] = r.fixed_point_animations.size();
    d["positions"] = r.mesh.positions;
    d["triangles"] = r.mesh.faces;
    d["num_edges"] = r.mesh.edges.size();
    return d;
}

}  // namespace

PYBIND11_MODULE(qrl_py_test_support, m) {
    // Importing qrl_py first registers SceneParams, PyNewtonBuilder and WorldDataWrapper with
    // pybind11. Without that import, calls below that take these types fail argument conversion.
    py::module_::import("qrl_py");  // the bound types live there

    m.def("python_version_mismatch", &python_version_mismatch);
    m.def("compiled_python_version", &compiled_python_version);

    m.def("record_fields", &record_fields);
    // Replaces the three stat maps wholesale rather than merging, so any key missing from the
    // Python dicts is gone afterwards.
    m.def("fill_prp_debug_info",
          [](SceneParams& params, const std::unordered_map<std::string, bool>& bools,
             const std::unordered_map<std::string, uint>& uints,
             const std::unordered_map<std::string, float>& floats) {
              params.prp_debug_info.bool_stats = bools;
              params.prp_debug_info.uint_stats = uints;
              params.prp_debug_info.float_stats = floats;
          });
    // Rows of indices and values pair up by position; records is an independent list. Extra value
    // rows are ignored.
    m.def("set_response_pairs",
          [](PyNewtonBuilder& solver, const std::vector<std::array<uint, 4>>& indices,
             const std::vector<std::array<float, 8>>& values, const std::vector<std::array<uint, 4>>& records,
             const std::vector<std::array<float, 3>>& iter_start) {
              // values: normal x, y, z, area, k1, k2, a, b; iter_start: the iteration-start
              // positions the export weighs (all vertices).
              solver.require_init();
              std::vector<float3>& x = solver.solver->host_sim_data->sa_x_iter_start;
              // The size check runs before any write, so a mismatched iter_start leaves the
              // positions untouched; pybind11 raises the exception as a Python RuntimeError.
              if (iter_start.size() != x.size()) throw std::runtime_error("iter_start needs one row per vertex");
              for (std::size_t i = 0; i < x.size(); ++i) x[i] = float3(iter_start[i][0], iter_start[i][1], iter_start[i][2]);
              HostUntanglingData& u = *solver.solver->host_untangling_data;
              // Every call starts from default-constructed templates, so a field not set below
              // (friction, for one) never carries over from an earlier call.
              u.target_point_template_pairs.assign(indices.size(), {});
              for (std::size_t i = 0; i < indices.size(); ++i) {
                  CollisionPair::CollisionPairTemplate& pair = u.target_point_template_pairs[i];
                  // at() throws when values has fewer rows than indices.
                  const auto& v = values.at(i);
                  pair.indices = uint4(indices[i][0], indices[i][1], indices[i][2], indices[i][3]);
                  pair.normal_area = float4(v[0], v[1], v[2], v[3]);
                  pair.stiffness_bary = float4(v[4], v[5], v[6], v[7]);
              }
              // The record list is rebuilt from scratch, one uint4 per row, whatever its length
              // relative to the pairs.
              u.target_point_template_pairs_indices.clear();
              for (const auto& r : records) u.target_point_template_pairs_indices.push_back(uint4(r[0], r[1], r[2], r[3]));
          });
    m.def("detect_intersections", [](PyNewtonBuilder& solver) {
        solver.require_init();
        // This module holds its own copy of the solver's code, whose process-wide settings
        // pointer starts empty: point it at the solver's record.
        set_scene_params_ptr(solver.solver->scene_params);
        solver.solver->detect_intersections();
    });
}
