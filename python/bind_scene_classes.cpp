// Python registration of the scene-building types: the two enums, the fixed-point request,
// WorldData and ConstWorldData.

#include "python/bindings.h"
#include "python/world_data_wrapper.h"
#include "Solver/SimulationCore/scene_params.h"

#include <pybind11/stl.h>

#include <string>

namespace qrl::python {

namespace {

using Initializer::WorldData;
namespace M = Material;

// Copies the view into an owned std::string, the type given to each model-name default below.
std::string text(std::string_view s) { return std::string(s); }

/// Setters return the object they were called on, so that calls chain.
constexpr auto kSame = py::return_value_policy::reference;

/// A material of kind Mat with the common fields the Python setters take; friction_mu and
/// is_shell keep the record's defaults (0.5, true).
template <typename Mat>
Mat material_with(float contact_offset, float mass, float density, float d_hat) {
    // Default-constructing Mat first means every field not written here, and not written by the
    // calling setter afterwards, keeps the record's default value.
    Mat mat;
    mat.contact_offset = contact_offset;
    mat.mass = mass;
    mat.density = density;
    mat.d_hat = d_hat;
    return mat;
}

/// Replaces the object's material and sets the matching simulation type; a material with a
/// value out of range is refused with RuntimeError and the object keeps its material.
WorldDataWrapper& store_material(WorldDataWrapper& w, M::MaterialType type, PhysicsMaterial material) {
    // Validation runs before either assignment, so on refusal simulation_type stays as it was too,
    // not only physics_material.
    validate_material(material, w.record().name);
    w.record().simulation_type = type;
    // The material arrives by value, so it is moved into the record rather than copied a second
    // time.
    w.record().physics_material = std::move(material);
    return w;
}

/// The read-only methods WorldData and ConstWorldData share; the two docstrings are given
/// for WorldData only (nullptr: none).
template <typename Wrapper>
void def_record_getters(py::class_<Wrapper>& cls, const char* fixed_points_doc, const char* rest_positions_doc) {
    // Every getter reads through record(), which both wrapper types provide, so one template
    // serves both classes. get_fixed_point_indices returns the vector by value through pybind11's
    // STL caster, which builds a new Python list; editing that list leaves the record's pins
    // unchanged.
    cls.def("get_name", [](const Wrapper& w) { return w.record().name; })
        .def("get_registration_index", [](const Wrapper& w) { return w.record().registration_id; })
        .def("get_fixed_point_indices", [](const Wrapper& w) { return w.record().fixed_point_indices; },
             fixed_points_doc)
        .def("get_rest_positions", [](const Wrapper& w) { return rest_positions_array(w.record()); },
             rest_positions_doc)
        .def("get_rest_translation", [](const Wrapper& w) { return float3_list(w.record().translation); })
        .def("get_rest_rotation", [](const Wrapper& w) { return float3_list(w.record().rotation); })
        .def("get_rest_scale", [](const Wrapper& w) { return float3_list(w.record().scale); });
}

}  // namespace

void bind_enums(py::module_& m) {
    // export_values also places Cloth, Tetrahedral, Rigid and Rod in module scope, so m.Cloth is
    // the same member as m.MaterialType.Cloth.
    py::enum_<M::MaterialType>(m, "MaterialType")
        .value("Cloth", M::MaterialType::Cloth)
        .value("Tetrahedral", M::MaterialType::Tetrahedral)
        .value("Rigid", M::MaterialType::Rigid)
        .value("Rod", M::MaterialType::Rod)
        .export_values();
    // No export_values here: Off, HessianOnly and Full are not added to module scope and are
    // reached as QuasiStaticInertiaMode members.
    py::enum_<QuasiStaticInertiaMode>(m, "QuasiStaticInertiaMode")
        .value("Off", QuasiStaticInertiaMode::Off)
        .value("HessianOnly", QuasiStaticInertiaMode::HessianOnly)
        .value("Full", QuasiStaticInertiaMode::Full);
}

// Neither WorldData nor ConstWorldData gets a py::init in these registrations, so Python code
// cannot construct either class through them.
void bind_scene_classes(py::module_& m) {
    // `method` has no Python type of its own: reading or assigning it raises TypeError.
    py::class_<Initializer::MakeFixedPointsInterface>(m, "MakeFixedPointsInterface")
        .def(py::init<>())
        .def_readwrite("method", &Initializer::MakeFixedPointsInterface::method)
        .def_readwrite("range", &Initializer::MakeFixedPointsInterface::range);

    // The class object is kept in a variable so def_record_getters can add the shared getters
    // after the chained setters below.
    py::class_<WorldDataWrapper> world_data(m, "WorldData");
    world_data
        .def(
            "set_name",
            [](WorldDataWrapper& w, const std::string& name) -> WorldDataWrapper& {
                w.record().name = name;
                // Returning w under kSame hands back the existing Python object without pybind11
                // taking ownership, so obj.set_name("a").set_scale(2.0) keeps acting on the same
                // WorldData.
                return w;
            },
            kSame)
        .def(
            "set_simulation_type",
            [](WorldDataWrapper& w, M::MaterialType type) -> WorldDataWrapper& {
                // Changes only the type tag; physics_material keeps whatever material was stored
                // before, whereas the set_physics_material_* setters write both together.
                w.record().simulation_type = type;
                return w;
            },
            kSame)
        .def(
            "set_auto_scaling",
            [](WorldDataWrapper& w, bool enabled) -> WorldDataWrapper& {
                w.record().set_auto_scaling(enabled);
                return w;
            },
            kSame, "Scale meshes whose maximum AABB span exceeds 1.5 m down to 0.5 m", py::arg("enabled"))
        .def(
            "set_physics_material_cloth",
            [](WorldDataWrapper& w, const std::string& stretch_model, const std::string& bending_model,
               float thickness, float youngs_modulus, float poisson_ratio, float area_bending_stiffness, float d_hat,
               float contact_offset) -> WorldDataWrapper& {
                // Cloth takes no mass or density: they keep the record's defaults.
                const MaterialCommon defaults;
                auto mat = material_with<ClothMaterial>(contact_offset, defaults.mass, defaults.density, d_hat);
                // Model names arrive as text and become enum values through the parse functions;
                // each default is the text the matching *_to_string function gives for that model.
                mat.stretch_model = M::parse_cloth_stretch_model(stretch_model);
                mat.bending_model = M::parse_cloth_bending_model(bending_model);
                mat.thickness = thickness;
                mat.youngs_modulus = youngs_modulus;
                mat.poisson_ratio = poisson_ratio;
                mat.area_bending_stiffness = area_bending_stiffness;
                // The material is stored only after every field is filled, so store_material
                // validates the complete cloth material and sets the type to Cloth in the same
                // step.
                return store_material(w, M::MaterialType::Cloth, mat);
            },
            kSame,
            py::arg("stretch_model") = text(M::cloth_stretch_model_to_string(M::ConstitutiveStretchModelCloth::FEM_BW98)),
            py::arg("bending_model") =
                text(M::cloth_bending_model_to_string(M::ConstitutiveBendingModelCloth::DihedralAngle)),
            py::arg("thickness") = 0.001f, py::arg("youngs_modulus") = 1e6f, py::arg("poisson_ratio") = 0.35f,
            py::arg("area_bending_stiffness") = 0.05f, py::arg("d_hat") = 0.001f, py::arg("contact_offset") = 0.0f)
        .def(
            "set_physics_material_tet",
            [](WorldDataWrapper& w, const std::string& model, float youngs_modulus, float poisson_ratio,
               float density, float mass, float d_hat, float contact_offset) -> WorldDataWrapper& {
                // Tet, rigid and rod pass the caller's mass and density to material_with; only
                // cloth falls back to the MaterialCommon defaults.
                auto mat = material_with<TetMaterial>(contact_offset, mass, density, d_hat);
                // Set after material_with: tet materials store is_shell as false, while the cloth,
                // rigid and rod setters leave the default of true.
                mat.is_shell = false;
                mat.model = M::parse_tet_model(model);
                mat.youngs_modulus = youngs_modulus;
                mat.poisson_ratio = poisson_ratio;
                return store_material(w, M::MaterialType::Tetrahedral, mat);
            },
            kSame, py::arg("model") = text(M::tet_model_to_string(M::ConstitutiveModelTet::Spring)),
            py::arg("youngs_modulus") = 1e6f, py::arg("poisson_ratio") = 0.35f, py::arg("density") = 1000.0f,
            py::arg("mass") = 0.0f, py::arg("d_hat") = 0.001f, py::arg("contact_offset") = 0.0f)
        .def(
            "set_physics_material_rigid",
            [](WorldDataWrapper& w, const std::string& model, float thickness, float stiffness, float density,
               float mass, float d_hat, float contact_offset) -> WorldDataWrapper& {
                auto mat = material_with<RigidMaterial>(contact_offset, mass, density, d_hat);
                mat.model = M::parse_rigid_model(model);
                // is_solid has no Python parameter, so every rigid material stored through this
                // setter has it true.
                mat.is_solid = true;
                mat.thickness = thickness;
                mat.stiffness = stiffness;
                return store_material(w, M::MaterialType::Rigid, mat);
            },
            kSame, py::arg("model") = text(M::rigid_model_to_string(M::ConstitutiveModelRigid::Orthogonality)),
            py::arg("thickness") = 0.001f, py::arg("stiffness") = 1e6f, py::arg("density") = 1000.0f,
            py::arg("mass") = 0.0f, py::arg("d_hat") = 0.001f, py::arg("contact_offset") = 0.0f)
        .def(
            "set_physics_material_rod",
            [](WorldDataWrapper& w, const std::string& model, float radius, float bending_stiffness,
               float twisting_stiffness, float density, float mass, float d_hat,
               float contact_offset) -> WorldDataWrapper& {
                auto mat = material_with<RodMaterial>(contact_offset, mass, density, d_hat);
                mat.model = M::parse_rod_model(model);
                // Radius and the two stiffnesses are written without a check in this setter;
                // store_material's validation is the only check it applies.
                mat.radius = radius;
                mat.bending_stiffness = bending_stiffness;
                mat.twisting_stiffness = twisting_stiffness;
                return store_material(w, M::MaterialType::Rod, mat);
            },
            kSame, py::arg("model") = text(M::rod_model_to_string(M::ConstitutiveModelRod::Spring)),
            py::arg("radius") = 0.001f, py::arg("bending_stiffness") = 1e4f, py::arg("twisting_stiffness") = 1e4f,
            py::arg("density") = 1000.0f, py::arg("mass") = 0.0f, py::arg("d_hat") = 0.001f,
            py::arg("contact_offset") = 0.0f)
        .def(
            "add_fixed_point_by_method",
            [](WorldDataWrapper& w, const std::string& method, float stiffness, float range) -> WorldDataWrapper& {
                add_fixed_points_by_method(w.record(), method, stiffness, range);
                return w;
            },
            kSame,
            "Pin the vertices of a region of the object's bounding box (Left, Right, Front, Back, Up, Down, "
            "LeftFront, LeftBack, RightFront, RightBack; any other text pins every vertex) within `range` of its "
            "side. `stiffness` weights each pin's inertia term; the default 1e6 is the stiffness the JSON scene "
            "loader gives its pins and holds them at their targets. A small value (near 1) pins no better than a "
            "free vertex.",
            py::arg("method"), py::arg("stiffness") = Initializer::default_fixed_point_stiffness,
            py::arg("range") = 0.001f)
        .def(
            "add_fixed_point_by_indices",
            [](WorldDataWrapper& w, const Int32Array& indices, float stiffness) -> WorldDataWrapper& {
                add_fixed_points_by_indices(w.record(), indices, stiffness);
                return w;
            },
            kSame,
            "Pin the listed local vertex ids (negative values are skipped). `stiffness` weights each pin's inertia "
            "term; the default 1e6 is the stiffness the JSON scene loader gives its pins and holds them at their "
            "targets. A small value (near 1) pins no better than a free vertex.",
            py::arg("indices"), py::arg("stiffness") = Initializer::default_fixed_point_stiffness)
        .def(
            "set_translation",
            [](WorldDataWrapper& w, float x, float y, float z) -> WorldDataWrapper& {
                // Translation and rotation are stored as given, with three components and no range
                // check, while set_scale below takes a single factor.
                w.record().translation = float3(x, y, z);
                return w;
            },
            kSame)
        .def(
            "set_rotation",
            [](WorldDataWrapper& w, float x, float y, float z) -> WorldDataWrapper& {
                w.record().rotation = float3(x, y, z);
                return w;
            },
            kSame)
        .def(
            "set_scale",
            [](WorldDataWrapper& w, float s) -> WorldDataWrapper& {
                // One factor for all three axes goes through set_uniform_scale; get_rest_scale
                // still reports three components.
                set_uniform_scale(w.record(), s);
                return w;
            },
            kSame)
        .def(
            "set_face_orientation",
            [](WorldDataWrapper& w, bool along_triangle_winding) -> WorldDataWrapper& {
                // The bool becomes the record's unsigned code: true stores 1, false stores 2, and
                // the Python default is true.
                w.record().face_orientation = along_triangle_winding ? 1u : 2u;
                return w;
            },
            kSame, py::arg("along_triangle_winding") = true)
        .def("get_id", [](const WorldDataWrapper& w) { return w.record().registration_id; });
    // Added after the setters so WorldData has both; get_id above returns the same registration_id
    // as get_registration_index.
    def_record_getters(world_data, "Return currently registered fixed-point local vertex indices as a Python list",
                       "Return rest positions (after object transform) as an (N,3) float32 numpy array");

    // ConstWorldData gets only the shared getters, so it has no setters and no get_id, and its
    // getters carry no docstrings.
    py::class_<ConstWorldDataWrapper> const_world_data(m, "ConstWorldData");
    def_record_getters(const_world_data, nullptr, nullptr);
}

}  // namespace qrl::python
