/*
 * Tests load_scene_json, which reads a scene JSON file into the installed SceneParams and passes
 * each shell's WorldData to a callback. The fixture installs a fresh SceneParams before each test.
 * load collects the objects the callback receives, in order. describe renders every compared
 * setting as one string, so a mismatch shows the whole state. Table-driven cases write small JSON
 * texts into per-process temporary directories and reset the settings to starting_params;
 * expectations are built from that same start. expect_refused checks that a refused file throws
 * with a given message prefix, hands over no object and leaves every setting unchanged. LogCapture
 * is used to assert which warnings were logged.
 */
#include "Application/app_simulation_demo_config.h"

#include "Solver/SimulationCore/scene_params.h"
#include "support/log_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace qrl {
namespace {

namespace fs = std::filesystem;
using Initializer::WorldData;
using Material::MaterialType;

// The directories come from build-time macros. kData holds test-only files, kScenes is the folder
// the loader falls back to when a path is not found, and kMeshes holds the meshes these scenes
// point at.
const std::string kData = QRL_TEST_DATA_DIR "/Application/data/";
const std::string kScenes = QRL_RESOURCES_DIR "/Scenes/";
const std::string kMeshes = QRL_RESOURCES_DIR "/InputMesh/";

// The settings a scene file can write, plus a few it cannot, as one comparable text.
std::string describe(const SceneParams& p) {
    // Comparing one string instead of field by field lets EXPECT_EQ print every setting of both
    // sides when any of them differs.
    return fmt::format(
        "scene_id={} use_floor={} use_gpu={} use_self_collision={} use_ccd_linesearch={} use_global_ccd={} "
        "use_energy_linesearch={} print_pcg_info={} print_collision_info={} implicit_dt={} stiffness_collision={} "
        "stiffness_dirichlet={} load_state_frame={} nonlinear_iter_count={} pcg_iter_count={} gravity={} "
        "contact_energy_type={} | d_hat={} damping_rate={} use_untangling={} floor={}",
        p.scene_id, p.use_floor, p.use_gpu, p.use_self_collision, p.use_ccd_linesearch, p.use_global_ccd,
        p.use_energy_linesearch, p.print_pcg_info, p.print_collision_info, p.implicit_dt, p.stiffness_collision,
        p.stiffness_dirichlet, p.load_state_frame, p.nonlinear_iter_count, p.pcg_iter_count, p.gravity,
        p.contact_energy_type, p.d_hat, p.damping_rate, p.use_untangling, p.floor);
}

class SceneLoaderTest : public testing::Test {
protected:
    void SetUp() override {
        params_ = std::make_shared<SceneParams>();
        // A new SceneParams for each test, installed as the one load_scene_json writes to, so no
        // test sees another's settings.
        set_scene_params_ptr(params_);
    }
    void TearDown() override { params_.reset(); }

    // Loads a scene and returns the objects handed to the callback, in order.
    std::vector<WorldData> load(const std::string& path) {
        std::vector<WorldData> objects;
        // The callback copies each WorldData it receives, so the returned objects do not depend on
        // anything the loader keeps.
        load_scene_json([&](const WorldData& w) { objects.push_back(w); }, path);
        return objects;
    }

    static std::map<std::string, WorldData> by_name(const std::vector<WorldData>& objects) {
        std::map<std::string, WorldData> m;
        // emplace keeps the first object with a given name and drops later ones, so lookups
        // through by_name rely on the scene using distinct names.
        for (const auto& w : objects) m.emplace(w.name, w);
        return m;
    }

    static std::vector<std::string> names(const std::vector<WorldData>& objects) {
        std::vector<std::string> n;
        for (const auto& w : objects) n.push_back(w.name);
        return n;
    }

    std::shared_ptr<SceneParams> params_;
};

// A state that differs from the defaults wherever a file could leave a visible trace.
SceneParams starting_params() {
    SceneParams p;
    // Both print switches start false because every case in the key table expects the loader to
    // turn them on.
    p.print_pcg_info = false;
    p.print_collision_info = false;
    // Starts false so the cases can show when the loader forces CCD line search on.
    p.use_ccd_linesearch = false;
    p.scene_id = 9;
    p.nonlinear_iter_count = 3;
    p.gravity = float3(7, 7, 7);
    return p;
}

TEST_F(SceneLoaderTest, TopLevelKeysFollowTheLookupRules) {
    struct Case {
        const char* label;
        const char* json;                          // the file's text; nullptr: the file data/<label>
        std::function<void(SceneParams&)> expect;  // changes besides the two print switches
    };
    // Most cases expect use_ccd_linesearch turned on even when the file says false. The exceptions
    // are contact_energy_type 0 and a file that turns off both the floor and self-collision.
    const auto forced_ccd = [](SceneParams& p) { p.use_ccd_linesearch = true; };
    // Cases whose only change is forced_ccd show input the loader ignores: a real or negative
    // scene_id, a numeric use_floor, a two-element gravity, and values of the wrong JSON kind.
    const std::vector<Case> cases = {
        {"params_only_implicit_dt", R"({"implicit_dt": 0.01})",
         [&](SceneParams& p) {
             forced_ccd(p);
             p.implicit_dt = 0.01f;
         }},
        {"params_scene_id_real", R"({"scene_id": 3.0})", forced_ccd},
        {"params_scene_id_integer", R"({"scene_id": 3})",
         [&](SceneParams& p) {
             forced_ccd(p);
             p.scene_id = 3;
         }},
        {"params_scene_id_negative", R"({"scene_id": -3})", forced_ccd},
        {"params_use_floor_number", R"({"use_floor": 1})", forced_ccd},
        {"params_integers", R"({"nonlinear_iter_count": -1, "pcg_iter_count": 4294967298, "load_state_frame": 2.5})",
         [&](SceneParams& p) {
             forced_ccd(p);
             // -1 stored in the 32-bit unsigned count becomes 4294967295. load_state_frame is not
             // in the expectation, so the real 2.5 leaves it unchanged.
             p.nonlinear_iter_count = 4294967295u;
             p.pcg_iter_count = 2;  // low 32 bits of 2^32 + 2
         }},
        {"params_ccd_forced", R"({"use_ccd_linesearch": false})", forced_ccd},
        {"params_ccd_penalty", R"({"use_ccd_linesearch": false, "contact_energy_type": 0})", [](SceneParams& p) { p.contact_energy_type = 0; }},
        {"params_ccd_nothing_collides", R"({"use_ccd_linesearch": false, "use_floor": false, "use_self_collision": false})",
         [](SceneParams& p) {
             p.use_floor = false;
             p.use_self_collision = false;
         }},
        {"params_gravity_filler", R"({"gravity": [0, "down", 0]})",
         [&](SceneParams& p) {
             forced_ccd(p);
             // A non-number element does not reject the array. The result here is (0, 0, 0).
             p.gravity = float3(0, 0, 0);
         }},
        {"params_gravity_short", R"({"gravity": [1, 2]})", forced_ccd},
        {"params_gravity_long", R"({"gravity": [1, 2, 3, 4]})",
         [&](SceneParams& p) {
             forced_ccd(p);
             // A longer array contributes its first three elements, and the fourth is ignored.
             p.gravity = float3(1, 2, 3);
         }},
        {"params_duplicate_keys", R"({"implicit_dt": 0.02, "gravity": [0, -1, 0], "implicit_dt": 0.5, "gravity": [0, -2, 0]})",
         [&](SceneParams& p) {
             forced_ccd(p);
             // With repeated keys the first occurrence wins: implicit_dt stays 0.02 and gravity
             // (0, -1, 0).
             p.implicit_dt = 0.02f;
             p.gravity = float3(0, -1, 0);
         }},
        {"params_wrong_kinds", R"({"implicit_dt": "0.5", "stiffness_collision": true, "use_gpu": "false"})", forced_ccd},
        {"params_all_keys.json", nullptr,
         [](SceneParams& p) {
             p.scene_id = 5;
             // use_floor and use_self_collision are both false here, the same pair under which
             // params_ccd_nothing_collides keeps use_ccd_linesearch false.
             p.use_floor = false;
             p.use_gpu = false;
             p.use_self_collision = false;
             p.use_ccd_linesearch = false;
             p.use_global_ccd = false;
             p.use_energy_linesearch = true;
             p.implicit_dt = 0.005f;
             p.stiffness_collision = 2e7f;
             p.stiffness_dirichlet = 30.0f;
             p.load_state_frame = 12;
             p.nonlinear_iter_count = 6;
             p.pcg_iter_count = 50;
             p.gravity = float3(0.5f, -3.0f, 10.0f);
             p.contact_energy_type = 2;
         }},
    };
    // The process id in the directory name keeps concurrent runs from sharing files.
    const fs::path dir = fs::temp_directory_path() / ("qrl_scene_keys_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string inline_file = (dir / "params.json").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The temporary stream is flushed and closed at the end of this statement, before the
        // loader opens the file.
        if (c.json != nullptr) std::ofstream(inline_file) << c.json;
        *params_ = starting_params();
        SceneParams expected = starting_params();
        expected.print_pcg_info = true;
        expected.print_collision_info = true;
        c.expect(expected);

        qrl_test::LogCapture log;
        // These files have only top-level settings, so no object is handed to the callback.
        EXPECT_TRUE(load(c.json != nullptr ? inline_file : kData + c.label).empty());
        EXPECT_EQ(describe(*params_), describe(expected));
        EXPECT_EQ(log.text(), "") << "no warning";
    }
    fs::remove_all(dir);
}

/// Loads `path` expecting a refusal whose message starts with `message`; the settings and
/// the registered objects stay as they were.
void expect_refused(SceneParams& params, const std::string& path, const std::string& message) {
    // Resets the settings so that every call starts from the state the final check compares
    // against.
    params = starting_params();
    bool called = false;
    try {
        load_scene_json([&](const WorldData&) { called = true; }, path);
        ADD_FAILURE() << "the file was accepted";
    } catch (const std::runtime_error& e) {
        // rfind(message, 0) returns 0 only when what() starts with message, so the cases give
        // message prefixes.
        EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
    // Catches any object handed over before the refusal, which would show a partial load.
    EXPECT_FALSE(called) << "nothing is registered";
    EXPECT_EQ(describe(params), describe(starting_params())) << "no setting is applied";
}

TEST_F(SceneLoaderTest, FilesThatCannotBeUsedAreRefusedAndChangeNothing) {
    const fs::path dir = fs::temp_directory_path() / ("qrl_scene_refused_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct Case {
        std::string label;
        std::string text;  // the file's bytes; empty: `label` is the path itself
        std::string message;
    };
    // Cases with empty text use their label as the path as given, to test lookup. A bare missing
    // name falls back to kScenes, and kData is a directory that is found but cannot be opened.
    const std::vector<Case> cases = {
        {kData + "not_json.json", "", "Cannot parse json file: " + kData + "not_json.json"},
        {kData + "empty.json", "", "Cannot parse json file: " + kData + "empty.json"},
        {"no_such_scene.json", "", "Cannot find json file at provided path 'no_such_scene.json' nor in '" + kScenes + "'"},
        {kData + "missing/no_such_scene.json", "",
         "Cannot find json file at provided path '" + kData + "missing/no_such_scene.json' nor in '" + kScenes + "'"},
        {kData, "", "Found json candidate '" + kData + "' but failed to open it"},
        {"truncated", R"({"implicit_dt": 0.01, "shells": [{"relative_path": "square.obj")", "Cannot parse json file: "},
        {"binary", std::string("\x7f\x45\x4c\x46\x00\x01\xff\xfe", 8), "Cannot parse json file: "},
        {"root_array", R"([{"implicit_dt": 0.5}])", "The root of json file "},
        {"root_scalar", R"(42)", "The root of json file "},
        {"setting_out_of_range", R"({"implicit_dt": 0, "gravity": [0, -1, 0]})", "Scene file "},
        {"gravity_too_large", R"({"implicit_dt": 0.01, "gravity": [0, -1e30, 0]})", "Scene file "},
        {"material_out_of_range",
         R"({"implicit_dt": 0.01, "shells": [{"relative_path": "square.obj", "material": {"type": "Cloth", "poisson_ratio": 0.5}}]})",
         "Scene file "},
        {"pin_method_none",
         R"({"implicit_dt": 0.01, "shells": [{"relative_path": "square.obj", "fixed_points": [{"method": "Left"}, {"method": "None"}]}]})",
         "Scene file "},
        {"mesh_missing", R"({"implicit_dt": 0.01, "shells": [{"relative_path": "square.obj"}, {"relative_path": "gone.obj"}]})",
         "Scene file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = c.label;
        if (!c.text.empty()) {
            // Only cases with text get a file, written as label.json under the temporary
            // directory.
            path = (dir / (c.label + ".json")).string();
            std::ofstream(path, std::ios::binary) << c.text;
        }
        qrl_test::LogCapture log;
        expect_refused(*params_, path, c.message);
    }
    fs::remove_all(dir);
}

TEST_F(SceneLoaderTest, SceneFilesAreFoundInTheScenesFolder) {
    // The same scene is found by its full path, by its bare name and behind a prefix that does not
    // exist, so the fallback searches kScenes by file name.
    for (const std::string& path : {kScenes + "demo_scene.json", std::string("demo_scene.json"),
                                   std::string("some/other/place/demo_scene.json")}) {
        SCOPED_TRACE(path);
        *params_ = SceneParams{};
        const std::vector<WorldData> objects = load(path);
        EXPECT_EQ(params_->scene_id, 1u);
        EXPECT_EQ(params_->implicit_dt, 0.01f);
        EXPECT_EQ(params_->nonlinear_iter_count, 4u);
        ASSERT_EQ(names(objects), (std::vector<std::string>{"cloth", "block"}));
        EXPECT_EQ(objects[0].simulation_type, MaterialType::Cloth);
        EXPECT_EQ(std::get<ClothMaterial>(objects[0].physics_material).youngs_modulus, 1e5f);
        EXPECT_EQ(objects[0].fixed_point_indices, (std::vector<uint>{0, 3}));
        EXPECT_EQ(objects[1].simulation_type, MaterialType::Rigid);
        EXPECT_EQ(std::get<RigidMaterial>(objects[1].physics_material).density, 500.0f);
        EXPECT_EQ(objects[1].scale, float3(0.2f));
        EXPECT_EQ(objects[1].mesh.faces.size(), 4u);
    }
}

TEST_F(SceneLoaderTest, NoSceneParamsMeansNothingIsLoaded) {
    // With no SceneParams installed, the loader throws before any callback.
    params_.reset();
    bool called = false;
    EXPECT_THROW(load_scene_json([&](const WorldData&) { called = true; }, kScenes + "demo_scene.json"),
                 std::runtime_error);
    EXPECT_FALSE(called);
}

TEST_F(SceneLoaderTest, ShellsInFileOrderWithTheirTransforms) {
    const std::vector<WorldData> objects = load(kData + "shells_basic.json");
    // A shell without model_name is named after its mesh file.
    ASSERT_EQ(names(objects), (std::vector<std::string>{"first", "tetrahedron.obj", "square.obj"}));

    const WorldData& first = objects[0];
    EXPECT_EQ(first.translation, float3(1, 0, 3));
    EXPECT_EQ(first.rotation, float3(0.5f, 0, 0));
    EXPECT_EQ(first.scale, float3(2, 1, 3));
    EXPECT_EQ(first.mesh.positions.size(), 4u);
    EXPECT_EQ(first.mesh.edges.size(), 5u);
    EXPECT_EQ(first.simulation_type, MaterialType::Cloth);
    EXPECT_TRUE(std::holds_alternative<ClothMaterial>(first.physics_material));
    EXPECT_EQ(first.registration_id, 0xFFFFFFFFu);

    EXPECT_EQ(objects[1].translation, float3(0)) << "two elements are not an array of 3";
    EXPECT_EQ(objects[1].scale, float3(2));
    EXPECT_EQ(objects[1].mesh.faces.size(), 4u);
    EXPECT_EQ(objects[2].scale, float3(1)) << "a string scale is ignored";
}

TEST_F(SceneLoaderTest, AShellWithoutAUsableMeshRefusesTheFile) {
    const fs::path dir = fs::temp_directory_path() / ("qrl_scene_no_mesh_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Each shell of the data file that names no usable mesh, alone beside a loadable shell.
    const std::vector<std::pair<std::string, std::string>> shells = {
        {R"({"model_name": "no path at all"})", "Shell 1 ('no path at all'): neither"},
        {R"({"model_name": "missing relative", "relative_path": "no_such_mesh.obj"})", "Shell 1 ('missing relative')"},
        {R"({"model_name": "missing absolute", "absolute_path": "/no/such/dir/mesh.obj"})", "Shell 1 ('missing absolute')"},
        {R"({"model_name": "directory", "relative_path": ""})", "Shell 1 ('directory')"},
        {R"({"model_name": "not strings", "absolute_path": 3, "relative_path": ["square.obj"]})", "Shell 1 ('not strings')"},
        {R"({"absolute_path": ")" + kMeshes + R"("})", "Shell 1: neither"},
        // A NUL would cut the path short at square.obj, a file that exists.
        {R"({"model_name": "nul relative", "relative_path": "square.obj\u0000.txt"})", "Shell 1 ('nul relative')"},
        {R"({"model_name": "nul absolute", "absolute_path": ")" + kMeshes + R"(square.obj\u0000.txt"})",
         "Shell 1 ('nul absolute')"},
    };
    // Each shell under test is placed second, so the message names Shell 1. The loadable first
    // shell shows that nothing earlier in the file is registered either.
    for (const auto& [shell, message] : shells) {
        SCOPED_TRACE(shell);
        const std::string path = (dir / "scene.json").string();
        std::ofstream(path) << R"({"implicit_dt": 0.01, "shells": [{"model_name": "loaded", "relative_path": "square.obj"}, )"
                            << shell << "]}";
        qrl_test::LogCapture log;
        // The full prefix fixes the file path, the refusal phrase, and the shell's index and
        // model_name.
        expect_refused(*params_, path, "Scene file " + path + " refused, nothing loaded: " + message);
    }
    fs::remove_all(dir);
    // The data file as a whole: refused at its first shell.
    qrl_test::LogCapture log;
    // The data file's very first shell already fails, so the refusal names Shell 0.
    expect_refused(*params_, kData + "shells_without_mesh.json",
                   "Scene file " + kData + "shells_without_mesh.json refused, nothing loaded: Shell 0 ('no path at all')");
}

TEST_F(SceneLoaderTest, MaterialAlternativesAndTypeChecks) {
    qrl_test::LogCapture log;
    // A type mismatch skips that shell with a warning instead of refusing the file, unlike a shell
    // without a usable mesh.
    const std::vector<WorldData> objects = load(kData + "shells_materials.json");
    EXPECT_EQ(names(objects), (std::vector<std::string>{"cloth", "cloth wrong kinds", "tet", "tet material",
                                                         "tetrahedral", "rigid", "rigid shell number", "rod",
                                                         "rigid without material", "rigid with unknown type",
                                                         "unknown type", "tet text names cloth", "rod type",
                                                         "material not an object", "last"}));
    // "mismatch rigid cloth", "mismatch tet tet" and "mismatch non-string type" are skipped.
    EXPECT_EQ(log.text(),
              "material_type and material.type mismatch\n"
              "material_type and material.type mismatch\n"
              "material_type and material.type mismatch\n");
    auto m = by_name(objects);

    {
        SCOPED_TRACE("cloth");
        const auto& w = m.at("cloth");
        EXPECT_EQ(w.simulation_type, MaterialType::Cloth);
        const auto& c = std::get<ClothMaterial>(w.physics_material);
        EXPECT_EQ(c.thickness, 0.002f);
        EXPECT_EQ(c.youngs_modulus, 2e5f);
        EXPECT_EQ(c.poisson_ratio, 0.3f);
        EXPECT_EQ(c.area_bending_stiffness, 0.1f);
        EXPECT_EQ(c.mass, 1.5f);
        EXPECT_EQ(c.density, 200.0f);
        EXPECT_EQ(c.d_hat, 0.004f);
        EXPECT_EQ(c.contact_offset, 0.01f);
        EXPECT_EQ(c.friction_mu, 0.2f);
        EXPECT_EQ(c.stretch_model, Material::ConstitutiveStretchModelCloth::Spring);
        EXPECT_EQ(c.bending_model, Material::ConstitutiveBendingModelCloth::QuadraticBending);
        EXPECT_TRUE(c.is_shell);
    }
    {
        SCOPED_TRACE("cloth wrong kinds");
        const auto& c = std::get<ClothMaterial>(m.at("cloth wrong kinds").physics_material);
        // Values of the wrong JSON kind leave the defaults in place.
        EXPECT_EQ(c.thickness, 0.001f);
        EXPECT_EQ(c.density, 1000.0f);
        EXPECT_EQ(c.stretch_model, Material::ConstitutiveStretchModelCloth::FEM_BW98);
        EXPECT_EQ(c.bending_model, Material::ConstitutiveBendingModelCloth::Empty);
    }
    {
        SCOPED_TRACE("tet");
        const auto& w = m.at("tet");
        EXPECT_EQ(w.simulation_type, MaterialType::Tetrahedral);
        const auto& t = std::get<TetMaterial>(w.physics_material);
        EXPECT_EQ(t.youngs_modulus, 3e6f);
        EXPECT_EQ(t.poisson_ratio, 0.45f);
        EXPECT_EQ(t.model, Material::ConstitutiveModelTet::StVK);
        EXPECT_EQ(t.friction_mu, 0.1f);
        EXPECT_TRUE(t.is_shell);
        EXPECT_EQ(std::get<TetMaterial>(m.at("tet material").physics_material).model,
                  Material::ConstitutiveModelTet::Spring);
        EXPECT_EQ(m.at("tet material").simulation_type, MaterialType::Tetrahedral);
        EXPECT_EQ(std::get<TetMaterial>(m.at("tetrahedral").physics_material).model,
                  Material::ConstitutiveModelTet::ARAP);
        EXPECT_EQ(m.at("tetrahedral").simulation_type, MaterialType::Tetrahedral);
    }
    {
        SCOPED_TRACE("rigid");
        const auto& w = m.at("rigid");
        EXPECT_EQ(w.simulation_type, MaterialType::Rigid);
        const auto& r = std::get<RigidMaterial>(w.physics_material);
        EXPECT_EQ(r.thickness, 0.01f);
        EXPECT_EQ(r.stiffness, 5e5f);
        EXPECT_FALSE(r.is_shell);
        EXPECT_TRUE(r.is_solid);
        EXPECT_EQ(r.model, Material::ConstitutiveModelRigid::ARAP);
        EXPECT_EQ(r.mass, 2.0f);
        const auto& numbered = std::get<RigidMaterial>(m.at("rigid shell number").physics_material);
        EXPECT_TRUE(numbered.is_shell) << "only the JSON value false clears is_shell";
        EXPECT_EQ(numbered.model, Material::ConstitutiveModelRigid::Orthogonality);
        EXPECT_EQ(m.at("rigid shell number").simulation_type, MaterialType::Rigid);
    }
    {
        SCOPED_TRACE("rod");
        const auto& w = m.at("rod");
        EXPECT_EQ(w.simulation_type, MaterialType::Rod);
        const auto& r = std::get<RodMaterial>(w.physics_material);
        EXPECT_EQ(r.radius, 0.01f);
        EXPECT_EQ(r.bending_stiffness, 7.0f);
        EXPECT_EQ(r.twisting_stiffness, 8.0f);
        EXPECT_EQ(r.model, Material::ConstitutiveModelRod::Empty);
        EXPECT_EQ(std::get<RodMaterial>(m.at("rod type").physics_material).radius, 0.5f);
        EXPECT_EQ(m.at("rod type").simulation_type, MaterialType::Rod);
    }
    {
        SCOPED_TRACE("no material: the default cloth material, type from material_type");
        const auto& w = m.at("rigid without material");
        EXPECT_EQ(w.simulation_type, MaterialType::Rigid);
        // Without a material object a shell gets a default ClothMaterial whatever material_type
        // says. The thickness of 0.001 is that default.
        EXPECT_EQ(std::get<ClothMaterial>(w.physics_material).thickness, 0.001f);
        EXPECT_EQ(m.at("tet text names cloth").simulation_type, MaterialType::Cloth);
        EXPECT_EQ(m.at("material not an object").simulation_type, MaterialType::Cloth);
        EXPECT_TRUE(std::holds_alternative<ClothMaterial>(m.at("material not an object").physics_material));
    }
    {
        SCOPED_TRACE("fallback alternative");
        const auto& w = m.at("rigid with unknown type");
        EXPECT_EQ(w.simulation_type, MaterialType::Rigid) << "no type check for the fallback";
        const auto& c = std::get<ClothMaterial>(w.physics_material);
        EXPECT_EQ(c.thickness, 0.02f);
        EXPECT_EQ(c.d_hat, 0.003f);
        EXPECT_EQ(c.contact_offset, 0.04f);
        EXPECT_EQ(c.youngs_modulus, 1e6f) << "the fallback reads only three keys";
        EXPECT_EQ(c.friction_mu, 0.5f);
        EXPECT_EQ(m.at("unknown type").simulation_type, MaterialType::Cloth);
    }
}

TEST_F(SceneLoaderTest, FixedPointEntries) {
    qrl_test::LogCapture log;
    const std::vector<WorldData> objects = load(kData + "shells_fixed_points.json");
    // A shell whose fixed-point list is empty still loads, and so do the shells after it.
    EXPECT_EQ(names(objects), (std::vector<std::string>{"left", "animated", "empty list", "after"}));
    EXPECT_EQ(log.text(), "");
    auto m = by_name(objects);

    const auto& left = m.at("left");
    // Each pinned vertex gets one stiffness entry and one animation entry, in the same order.
    EXPECT_EQ(left.fixed_point_indices, (std::vector<uint>{0, 3}));
    EXPECT_EQ(left.fixed_point_stiffness, (std::vector<float>{1e6f, 1e6f}));
    ASSERT_EQ(left.fixed_point_animations.size(), 2u);
    // Entry 1 is vertex 3, which has no animation keys: all switches are off and the scale is the
    // identity.
    const Initializer::FixedPointDefaultAnimation& plain = left.fixed_point_animations[1];
    EXPECT_EQ(plain.vid, 3u);
    EXPECT_FALSE(plain.use_translate || plain.use_rotate || plain.use_scale || plain.use_setting_position);
    EXPECT_EQ(plain.scale, float3(1));
    EXPECT_EQ(plain.translate, float3(0));
    EXPECT_EQ(plain.rotAngVelDeg, 0.0f);

    const auto& animated = m.at("animated");
    // Vertex 1 appears twice because pins from separate entries are appended, not merged.
    EXPECT_EQ(animated.fixed_point_indices, (std::vector<uint>{1, 2, 0, 1}));
    ASSERT_EQ(animated.fixed_point_animations.size(), 4u);
    const Initializer::FixedPointDefaultAnimation& a = animated.fixed_point_animations[0];
    EXPECT_EQ(a.vid, 1u);
    EXPECT_TRUE(a.use_translate);
    EXPECT_EQ(a.translate, float3(0)) << "a two-element array is ignored";
    EXPECT_TRUE(a.use_rotate);
    EXPECT_EQ(a.rotCenter, float3(1, 2, 3));
    EXPECT_EQ(a.rotAxis, float3(0, 0, 1));
    EXPECT_EQ(a.rotAngVelDeg, 90.0f);
    EXPECT_TRUE(a.use_scale) << "a scale array switches scaling on";
    EXPECT_EQ(a.scale, float3(2, 1, 2));
    EXPECT_TRUE(a.use_setting_position);
    EXPECT_EQ(a.setting_position, float3(1, 2, 3));
    EXPECT_FALSE(animated.fixed_point_animations[2].use_rotate) << "the Front entry has its own template";

    EXPECT_TRUE(m.at("empty list").fixed_point_indices.empty());
    EXPECT_TRUE(m.at("after").fixed_point_indices.empty());
}

TEST_F(SceneLoaderTest, AbsoluteMeshPathsAndUnreadableMeshes) {
    const fs::path dir = fs::temp_directory_path() / ("qrl_scene_loader_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string bad_mesh = QRL_TEST_DATA_DIR "/Application/data/broken_mesh.obj";
    const std::string scene = (dir / "absolute.json").string();
    // The first shell gives both paths and the second points to a missing absolute file. Doubled
    // braces are literal braces in fmt.
    std::ofstream(scene) << fmt::format(
        R"({{"shells": [
              {{"absolute_path": "{0}square.obj", "relative_path": "tetrahedron.obj"}},
              {{"model_name": "fallback", "absolute_path": "{0}gone.obj", "relative_path": "tetrahedron.obj"}}
           ]}})",
        kMeshes);

    std::vector<WorldData> objects;
    {
        qrl_test::LogCapture log;
        objects = load(scene);
        // A missing absolute path only logs a warning and falls back to relative_path, and the
        // shell is kept.
        EXPECT_EQ(log.text(), "absolute_dir '" + kMeshes + "gone.obj' not found\n");
    }
    ASSERT_EQ(names(objects), (std::vector<std::string>{"square.obj", "fallback"}));
    EXPECT_EQ(objects[0].mesh.faces.size(), 2u) << "the absolute path wins";
    EXPECT_EQ(objects[1].mesh.faces.size(), 4u) << "then the relative one";

    // A mesh file that cannot be read refuses the whole file.
    std::ofstream(scene) << fmt::format(
        R"({{"implicit_dt": 0.01, "shells": [{{"relative_path": "square.obj"}}, {{"model_name": "broken", "absolute_path": "{0}"}}]}})",
        bad_mesh);
    qrl_test::LogCapture log;
    // The mesh reader writes its own error to stderr, which is captured so the test can check it.
    testing::internal::CaptureStderr();
    expect_refused(*params_, scene,
                   "Scene file " + scene + " refused, nothing loaded: Cannot read mesh file '" + bad_mesh + "'");
    const std::string reader_output = testing::internal::GetCapturedStderr();
    EXPECT_NE(reader_output.find("Error : "), std::string::npos);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qrl
