/*
 * Finds a scene JSON file, parses it and, only when every part is valid, writes its settings into
 * the process-wide SceneParams and hands each built scene object to the caller's callback. Parsing
 * keeps the first of any repeated keys in an object. The small read_* helpers write a target only
 * when the key holds a value of the expected kind, so absent or mistyped entries keep the value
 * the target already had. Settings go into a copy of the parameters and objects into a local list,
 * and both are committed only after every shell has been built. Each shell resolves its mesh path,
 * transform, material and fixed points in that order.
 */
#include "Application/app_simulation_demo_config.h"

#include "Compute/log.h"
#include "Solver/SimulationCore/scene_params.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace qrl {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Built once on first call. The trailing slash lets callers append a scene name directly.
const std::string& scene_folder() {
    static const std::string folder = std::string(QRL_RESOURCES_DIR) + "/Scenes/";
    return folder;
}

// build_shell appends "relative_path" to this folder with no separator, so the slash must stay.
const std::string& mesh_folder() {
    static const std::string folder = std::string(QRL_RESOURCES_DIR) + "/InputMesh/";
    return folder;
}

// ---- parsing: of repeated keys in one object, the first one is kept ----

json parse_keeping_first_keys(const std::string& text) {
    // keys_seen[d] holds the keys already read in the object whose members sit at depth d.
    std::vector<std::unordered_set<std::string>> keys_seen;
    // nlohmann calls this with the parent's depth at object_start and the object's own depth at
    // key. The new object's key set is therefore slot d + 1, and clearing it stops sibling objects
    // from sharing keys. Returning false for a key drops that member, so {"a":1,"a":2} keeps a =
    // 1.
    const json::parser_callback_t keep_first = [&](int depth, json::parse_event_t event, json& parsed) {
        const auto d = static_cast<std::size_t>(depth);
        if (event == json::parse_event_t::object_start) {
            // Grows the vector so that slot d + 1 exists before it is cleared.
            if (keys_seen.size() < d + 2) keys_seen.resize(d + 2);
            keys_seen[d + 1].clear();
        } else if (event == json::parse_event_t::key) {
            // Grows the vector so that slot d exists even if no object_start reached this depth
            // first.
            if (keys_seen.size() < d + 1) keys_seen.resize(d + 1);
            return keys_seen[d].insert(parsed.get<std::string>()).second;
        }
        return true;
    };
    // With exceptions off, a syntax error returns a discarded value, which load_scene_json checks
    // with is_discarded.
    return json::parse(text, keep_first, /*allow_exceptions=*/false);
}

// ---- lookups: a missing key or a value of the wrong kind leaves the target unchanged ----

const json* member(const json& object, const char* key) {
    // Returning null for a non-object lets every reader be called on any JSON value without a
    // prior check.
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Accepts only a true or false literal: 1 or "true" leaves out unchanged. The result reports
// whether out was written.
bool read_bool(const json& object, const char* key, bool& out) {
    const json* v = member(object, key);
    if (!v || !v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
}

// Any JSON number, converted to float.
bool read_number(const json& object, const char* key, float& out) {
    const json* v = member(object, key);
    if (!v || !v->is_number()) return false;
    // The value is narrowed through double, so large integers round: 16777217 is stored as
    // 16777216.
    out = static_cast<float>(v->get<double>());
    return true;
}

// Only an unsigned integer literal.
bool read_unsigned(const json& object, const char* key, uint& out) {
    const json* v = member(object, key);
    // Only a non-negative integer literal passes: -1 or 2.0 leaves out unchanged.
    if (!v || !v->is_number_unsigned()) return false;
    // Values above 32 bits keep their low 32 bits: 4294967297 becomes 1.
    out = static_cast<uint>(v->get<std::uint64_t>());
    return true;
}

// An unsigned or signed integer literal; its low 32 bits are stored.
bool read_integer(const json& object, const char* key, uint& out) {
    const json* v = member(object, key);
    if (!v || !v->is_number_integer()) return false;
    out = v->is_number_unsigned() ? static_cast<uint>(v->get<std::uint64_t>())
                                  : static_cast<uint>(static_cast<std::uint64_t>(v->get<std::int64_t>()));
    return true;
}

const std::string* read_string(const json& object, const char* key) {
    const json* v = member(object, key);
    // The pointer points into the parsed document and is valid only while that document lives.
    return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// An array of at least three elements; the first three are read, a non-number reading as
// the filler.
bool read_array3(const json& object, const char* key, float filler, float3& out) {
    const json* v = member(object, key);
    // A shorter array leaves out unchanged, and elements past the third are ignored. With filler
    // 0, [1,"x",3] gives (1,0,3).
    if (!v || !v->is_array() || v->size() < 3) return false;
    for (int i = 0; i < 3; ++i) {
        const json& e = (*v)[static_cast<std::size_t>(i)];
        out[i] = e.is_number() ? static_cast<float>(e.get<double>()) : filler;
    }
    return true;
}

// ---- top-level settings ----

void apply_scene_params(const json& root, SceneParams& params) {
    // Each missing key keeps the value already in params, which load_scene_json passes in as a
    // copy of the current settings.
    read_unsigned(root, "scene_id", params.scene_id);
    read_bool(root, "use_floor", params.use_floor);
    read_bool(root, "use_gpu", params.use_gpu);
    read_bool(root, "use_self_collision", params.use_self_collision);
    read_bool(root, "use_ccd_linesearch", params.use_ccd_linesearch);
    read_bool(root, "use_global_ccd", params.use_global_ccd);
    read_bool(root, "use_energy_linesearch", params.use_energy_linesearch);
    // Whatever the file says, a loaded scene prints the solver and collision statistics.
    params.print_pcg_info = true;
    params.print_collision_info = true;
    read_number(root, "implicit_dt", params.implicit_dt);
    read_number(root, "stiffness_collision", params.stiffness_collision);
    read_number(root, "stiffness_dirichlet", params.stiffness_dirichlet);
    read_integer(root, "load_state_frame", params.load_state_frame);
    read_integer(root, "nonlinear_iter_count", params.nonlinear_iter_count);
    read_integer(root, "pcg_iter_count", params.pcg_iter_count);
    read_array3(root, "gravity", 0.0f, params.gravity);
    read_unsigned(root, "contact_energy_type", params.contact_energy_type);

    // The barrier needs the CCD-bounded line search whenever anything can collide.
    if (params.contact_energy_type == 1 && (params.use_self_collision || params.use_floor)) {
        // This check must run after every read, because it uses the final values. For example,
        // contact_energy_type 1 with use_floor true forces CCD line search even when the file sets
        // it to false.
        params.use_ccd_linesearch = true;
    }
}

// ---- materials ----

void read_material_common(const json& m, MaterialCommon& common) {
    // Runs after the kind-specific reads, and each absent key keeps the struct's default.
    read_number(m, "mass", common.mass);
    read_number(m, "density", common.density);
    read_number(m, "d_hat", common.d_hat);
    read_number(m, "contact_offset", common.contact_offset);
    read_number(m, "friction_mu", common.friction_mu);
}

// Pairs the built material with whether the type text matched no known kind. build_shell skips its
// mismatch check for such fallbacks.
struct ShellMaterial {
    PhysicsMaterial material;
    bool is_fallback = false;  // the type text named no alternative
};

// Each branch starts from a default-constructed struct, so only the keys listed there can change
// it. Tetrahedral accepts three spellings.
ShellMaterial read_material(const json& m, const std::string& type) {
    using Material::MaterialType;
    if (type == "Cloth") {
        ClothMaterial c;
        read_number(m, "thickness", c.thickness);
        read_number(m, "youngs_modulus", c.youngs_modulus);
        read_number(m, "poisson_ratio", c.poisson_ratio);
        read_number(m, "area_bending_stiffness", c.area_bending_stiffness);
        read_material_common(m, c);
        if (const std::string* s = read_string(m, "stretch_model")) c.stretch_model = Material::parse_cloth_stretch_model(*s);
        if (const std::string* s = read_string(m, "bending_model")) c.bending_model = Material::parse_cloth_bending_model(*s);
        c.is_shell = true;
        return {c, false};
    }
    if (type == "Tet" || type == "Tetrahedral" || type == "TetMaterial") {
        TetMaterial t;
        read_number(m, "youngs_modulus", t.youngs_modulus);
        read_number(m, "poisson_ratio", t.poisson_ratio);
        read_material_common(m, t);
        if (const std::string* s = read_string(m, "model")) t.model = Material::parse_tet_model(*s);
        t.is_shell = true;
        return {t, false};
    }
    if (type == "Rigid") {
        RigidMaterial r;
        read_number(m, "thickness", r.thickness);
        read_number(m, "stiffness", r.stiffness);
        read_material_common(m, r);
        const json* shell = member(m, "is_shell");
        // is_shell stays true unless the key is literally false. A missing or non-boolean value
        // counts as true.
        r.is_shell = !(shell && shell->is_boolean() && !shell->get<bool>());
        if (const std::string* s = read_string(m, "model")) r.model = Material::parse_rigid_model(*s);
        r.is_solid = true;
        return {r, false};
    }
    if (type == "Rod") {
        RodMaterial r;
        read_number(m, "radius", r.radius);
        read_number(m, "bending_stiffness", r.bending_stiffness);
        read_number(m, "twisting_stiffness", r.twisting_stiffness);
        read_material_common(m, r);
        if (const std::string* s = read_string(m, "model")) r.model = Material::parse_rod_model(*s);
        r.is_shell = true;
        return {r, false};
    }
    // An unknown type such as "Plate" gives a cloth material with only three fields read. Mass,
    // density and friction keep their defaults.
    ClothMaterial fallback;
    read_number(m, "thickness", fallback.thickness);
    read_number(m, "d_hat", fallback.d_hat);
    read_number(m, "contact_offset", fallback.contact_offset);
    return {fallback, true};
}

// The simulation type a material type text names when checked against "material_type".
Material::MaterialType type_named_by_material(const std::string& type) {
    // Uses the same spellings as read_material, so the mismatch check compares against the kind
    // that was actually built.
    if (type == "Tet" || type == "Tetrahedral" || type == "TetMaterial") return Material::MaterialType::Tetrahedral;
    if (type == "Rigid") return Material::MaterialType::Rigid;
    if (type == "Rod") return Material::MaterialType::Rod;
    return Material::MaterialType::Cloth;
}

// ---- fixed points ----

Initializer::MakeFixedPointsInterface read_fixed_point_request(const json& entry) {
    Initializer::MakeFixedPointsInterface request;
    if (const std::string* method = read_string(entry, "method")) {
        request.method = Initializer::parse_fixed_method_py(*method);
    }
    // "range" is read only when it is a number. The method is set only from a string.
    read_number(entry, "range", request.range);
    if (const json* info = member(entry, "fixed_info"); info && info->is_object()) {
        Initializer::FixedPointDefaultAnimation& a = request.fixed_info;
        read_bool(*info, "use_translate", a.use_translate);
        read_array3(*info, "translate", 0.0f, a.translate);
        read_bool(*info, "use_rotate", a.use_rotate);
        read_array3(*info, "rotCenter", 0.0f, a.rotCenter);
        read_array3(*info, "rotAxis", 0.0f, a.rotAxis);
        read_number(*info, "rotAngVelDeg", a.rotAngVelDeg);
        read_bool(*info, "use_scale", a.use_scale);
        // A usable "scale" array turns use_scale on even if use_scale was false. A non-number axis
        // reads as 1, which leaves that axis unscaled.
        if (read_array3(*info, "scale", 1.0f, a.scale)) a.use_scale = true;
        read_bool(*info, "use_setting_position", a.use_setting_position);
        // Likewise, reading the position turns on use_setting_position.
        if (read_array3(*info, "setting_position", 0.0f, a.setting_position)) a.use_setting_position = true;
    }
    return request;
}

// ---- shells ----

// Whether `path` names a regular file. The operating system reads a path only up to its
// first NUL, so a path holding one would name another file (a prefix of it): never usable.
bool is_mesh_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    std::error_code ec;
    // The error_code overload returns false on a missing path or a permission error instead of
    // throwing.
    return fs::is_regular_file(path, ec);
}

// The scene object of one shell (number `index` in the file), or nothing when the shell is
// skipped by the rules (a material type mismatch, with a warning). Throws std::runtime_error
// when the shell names no usable mesh file, the mesh cannot be read, a pin request or a
// material value is invalid: such a file is refused as a whole.
std::optional<Initializer::WorldData> build_shell(const json& shell, std::size_t index) {
    std::string mesh_path;
    // An absolute path takes precedence. The relative path is tried only when the absolute one is
    // missing or unusable.
    if (const std::string* absolute = read_string(shell, "absolute_path")) {
        if (is_mesh_file(*absolute)) {
            mesh_path = *absolute;
        } else {
            compute::log_warning("absolute_dir '{}' not found", *absolute);
        }
    }
    if (mesh_path.empty()) {
        if (const std::string* relative = read_string(shell, "relative_path")) {
            const std::string candidate = mesh_folder() + *relative;
            if (is_mesh_file(candidate)) {
                mesh_path = candidate;
            } else {
                compute::log_warning("relative_path '{}' (checked '{}') not found", *relative, candidate);
            }
        }
    }
    if (mesh_path.empty()) {
        const std::string* model_name = read_string(shell, "model_name");
        // The message uses the shell's position in the array, with the model name appended when
        // one is given.
        throw std::runtime_error(fmt::format(
            "Shell {}{}: neither 'absolute_path' nor 'relative_path' exist or point to a valid file.", index,
            model_name ? fmt::format(" ('{}')", *model_name) : std::string()));
    }

    Initializer::WorldData world;
    const std::string* model_name = read_string(shell, "model_name");
    // Without a model name, the mesh's file name is used, for example "cloth.obj".
    world.name = model_name ? *model_name : fs::path(mesh_path).filename().string();
    world.load_mesh_from_path(mesh_path);

    read_array3(shell, "translation", 0.0f, world.translation);
    read_array3(shell, "rotation", 0.0f, world.rotation);
    // A number gives a uniform scale, and an array is read per axis. The scale is assigned between
    // undo_auto_scaling and apply_auto_scaling_if_needed, and only when a value was actually read;
    // a string or a short array leaves the mesh as loaded.
    if (const json* scale = member(shell, "scale")) {
        float3 s(1.0f);
        bool given = false;
        if (scale->is_number()) {
            s = float3(static_cast<float>(scale->get<double>()));
            given = true;
        } else {
            given = read_array3(shell, "scale", 1.0f, s);
        }
        if (given) {
            world.undo_auto_scaling();
            world.scale = s;
            world.apply_auto_scaling_if_needed();
        }
    }

    const json* material_type = member(shell, "material_type");
    const std::string* material_type_text = material_type && material_type->is_string()
                                                ? material_type->get_ptr<const std::string*>()
                                                : nullptr;
    if (material_type_text) {
        const std::string& t = *material_type_text;
        // Only these exact texts select a kind. Any other text, "Tet" included, selects Cloth.
        world.simulation_type = t == "Rigid"         ? Material::MaterialType::Rigid
                                : t == "Tetrahedral" ? Material::MaterialType::Tetrahedral
                                : t == "Rod"         ? Material::MaterialType::Rod
                                                     : Material::MaterialType::Cloth;
    }

    const json* material = member(shell, "material");
    // From an array, only its first object element is used. An array with no objects leaves
    // material null, so nothing is read.
    if (material && material->is_array()) {
        const json* first_object = nullptr;
        for (const json& e : *material) {
            if (e.is_object()) {
                first_object = &e;
                break;
            }
        }
        material = first_object;
    }
    if (material && material->is_object()) {
        const std::string* type_text = read_string(*material, "type");
        // The type is taken from material.type, then from the shell's material_type, then defaults
        // to "Cloth".
        const std::string type = type_text            ? *type_text
                                 : material_type_text ? *material_type_text
                                                      : std::string("Cloth");
        ShellMaterial parsed = read_material(*material, type);
        world.physics_material = parsed.material;
        // index() is cast straight to MaterialType, so PhysicsMaterial's alternatives and the enum
        // must list the kinds in the same order.
        const auto alternative = static_cast<Material::MaterialType>(parsed.material.index());
        // Only a completely absent key lets the material decide the kind. A material_type that is
        // present but not a string still goes through the check below.
        if (material_type == nullptr) {
            world.simulation_type = alternative;
        } else if (!parsed.is_fallback && type_named_by_material(type) != world.simulation_type) {
            compute::log_warning("material_type and material.type mismatch");
            return std::nullopt;
        }
    }
    // Runs whether or not a material object was read, so a default material is checked too.
    validate_material(world.physics_material, world.name);

    if (const json* fixed_points = member(shell, "fixed_points"); fixed_points && fixed_points->is_array()) {
        for (const json& entry : *fixed_points) {
            // Non-object entries are skipped. Every kept entry uses the default fixed-point
            // stiffness.
            if (!entry.is_object()) continue;
            world.add_fixed_point_info(read_fixed_point_request(entry), Initializer::default_fixed_point_stiffness);
        }
    }
    return world;
}

}  // namespace

void load_scene_json(const SceneObjectCallback& callback, std::string_view path) {
    // Fetched before the path is resolved, so a failure here comes before any file is touched.
    SceneParams& params = get_scene_params();

    const std::string given(path);
    std::error_code ec;
    std::string resolved;
    // Resolution order is an existing rooted path, then Scenes/ plus the path as given, then
    // Scenes/ plus its file name alone. For example, "a/b/drop.json" falls back to
    // Scenes/drop.json.
    if (fs::path(given).has_root_directory() && fs::exists(given, ec)) {
        resolved = given;
    } else if (fs::exists(scene_folder() + given, ec)) {
        resolved = scene_folder() + given;
    } else if (const std::string by_name = scene_folder() + fs::path(given).filename().string();
               fs::exists(by_name, ec)) {
        resolved = by_name;
    } else {
        throw std::runtime_error(
            fmt::format("Cannot find json file at provided path '{}' nor in '{}'", given, scene_folder()));
    }

    std::ifstream in;
    // A directory is never opened, so it fails the open check below.
    if (!fs::is_directory(resolved, ec)) in.open(resolved, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error(fmt::format("Found json candidate '{}' but failed to open it", resolved));
    // Reads the whole file as raw bytes. Binary or empty content is then refused by the parse
    // checks.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();

    // A file that is not a JSON object (truncated, empty, binary, an array or a scalar) is
    // refused; so is a file with an unusable shell or setting. Everything is read and checked
    // before anything is applied, so a refused file changes no setting and registers nothing.
    const json root = parse_keeping_first_keys(text);
    if (root.is_discarded()) throw std::runtime_error(fmt::format("Cannot parse json file: {}", given));
    if (!root.is_object()) {
        throw std::runtime_error(
            fmt::format("The root of json file {} is a JSON {}, not an object of scene settings", given, root.type_name()));
    }

    // The copy starts from the current values, so keys absent from the file keep today's settings
    // rather than defaults.
    SceneParams staged = params;
    std::vector<Initializer::WorldData> objects;
    try {
        apply_scene_params(root, staged);
        // Step settings are validated before any mesh is loaded, so a bad setting fails without
        // reading meshes.
        staged.validate_step_settings();
        if (const json* shells = member(root, "shells"); shells && shells->is_array()) {
            for (std::size_t i = 0; i < shells->size(); ++i) {
                const json& shell = (*shells)[i];
                // Skipped entries still advance i, so error messages name the array position.
                if (!shell.is_object()) continue;
                if (std::optional<Initializer::WorldData> world = build_shell(shell, i)) objects.push_back(std::move(*world));
            }
        }
    } catch (const std::runtime_error& e) {
        // Only std::runtime_error is wrapped with the file name; other exceptions pass through. In
        // both cases the staged copy and the object list are dropped.
        throw std::runtime_error(fmt::format("Scene file {} refused, nothing loaded: {}", given, e.what()));
    }

    // Settings are committed before the first callback, so a callback that throws leaves the new
    // settings in place. Objects are passed to the callback in file order.
    params = std::move(staged);
    for (const Initializer::WorldData& world : objects) callback(world);
}

}  // namespace qrl
