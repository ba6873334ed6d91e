// State files and OBJ files of the persistent frame state: exact round trips, the refused
// files (which change nothing), the OBJ layout, and the directory helper.

#include "solver_fixture.h"
#include "support/scoped_temp_dir.h"
#include "Solver/SimulationCore/q_to_x.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qrl::test {
namespace {

namespace fs = std::filesystem;

using TempDir = ScopedTempDir;

// Reads the whole file through its stream buffer into one string, so tests can check exact text
// prefixes and search for sections.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A cloth and a rotated affine cube, with a frame state off the initial one: DOF positions
// and velocities with many significant bits.
struct StateScene : SolverFixture {
    // Runs init so host_sim_data exists, then moves the frame off its initial state. The fixed
    // seed gives the same values on every run. Dividing by 3 and 7 yields floats with many
    // significant bits, so the exact comparisons below would catch any precision lost in a save
    // and load round trip.
    StateScene() : SolverFixture(objects()) {
        init();
        HostSimulationData& sim = *solver->host_sim_data;
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
        for (float3& q : sim.sa_q_frame) q += float3(noise(rng), noise(rng), noise(rng)) / 3.0f;
        for (float3& v : sim.sa_v_frame) v = float3(noise(rng), noise(rng), noise(rng)) / 7.0f;
    }
    // The cube is registered first, so DOF 0 starts an affine body. Its translation, rotation and
    // non-uniform scale keep its columns away from the identity.
    static std::vector<WorldData> objects() {
        WorldData cube = rigid_cube("cube");
        cube.translation = float3(0.0f, 2.0f, 0.0f);
        cube.rotation = float3(0.3f, 0.0f, 0.2f);
        cube.scale = float3(0.5f, 1.0f, 2.0f);
        return {cube, cloth_grid(3, 0.1f, "cloth")};
    }
    HostSimulationData& sim() { return *solver->host_sim_data; }

    // Copies of the four frame arrays. The defaulted == compares every element exactly, which lets
    // a test prove that a refused load wrote nothing.
    struct Snapshot {
        std::vector<float3> q, v, x, xv;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot() { return {sim().sa_q_frame, sim().sa_v_frame, sim().sa_x_frame, sim().sa_vert_v_frame}; }
};

TEST(StateFiles, SaveThenLoadRestoresTheStateExactlyAndRecomputesAffineVertices) {
    StateScene s;
    TempDir dir;
    // The save has to create both "nested" and "deeper" before it can write the file.
    const std::string path = dir.file("nested/deeper/state.txt");  // missing directories are created
    const auto q = s.sim().sa_q_frame;
    const auto v = s.sim().sa_v_frame;
    s->save_current_frame_state_file(path);
    const std::string text = read_file(path);
    // rfind(prefix, 0) == 0 tests for a prefix: the file must open with the State section and a v
    // line.
    EXPECT_EQ(text.rfind("o State\nv ", 0), 0u);
    EXPECT_NE(text.find("\no Velocity\n"), std::string::npos);

    // Scramble the whole frame state, then load.
    for (auto* vec : {&s.sim().sa_q_frame, &s.sim().sa_v_frame, &s.sim().sa_x_frame, &s.sim().sa_vert_v_frame}) {
        // Setting every entry to 9 means any value the load fails to rewrite stays visible.
        for (float3& e : *vec) e = float3(9.0f);
    }
    s->load_state_from_state_file(path);
    EXPECT_EQ(s.sim().sa_q_frame, q);
    EXPECT_EQ(s.sim().sa_v_frame, v);
    // Vertices follow their DOFs: cloth vertices copy them, cube vertices are p + A·u.
    const HostSimulationData& sim = s.sim();
    // For an affine body, d is the translation DOF and d+1..d+3 are the columns of A. For example,
    // u = (1, 0, 0) gives x = q[d] + q[d+1]. The comparison is exact, so the load must evaluate
    // the same expression in the same order.
    for (uint i = 0; i < sim.num_verts_total; ++i) {
        const float3 u = sim.sa_scaled_model_x[i];
        const VertexToDofMap map = sim.sa_vert_to_dof[i];
        const uint d = map.dof_index();
        float3 x = q[d], xv = v[d];
        if (map.is_rigid_body()) {
            x = q[d] + u.x * q[d + 1] + u.y * q[d + 2] + u.z * q[d + 3];
            xv = v[d] + u.x * v[d + 1] + u.y * v[d + 2] + u.z * v[d + 3];
        }
        EXPECT_EQ(sim.sa_x_frame[i], x) << i;
        EXPECT_EQ(sim.sa_vert_v_frame[i], xv) << i;
    }
    // Guards that the rigid branch above actually ran.
    EXPECT_GT(sim.num_affine_bodies, 0u);
}

TEST(StateFiles, PositionsOnlyFileGivesZeroVelocities) {
    StateScene s;
    TempDir dir;
    const std::string path = dir.file("state.txt");
    s->save_current_frame_state_file(path);
    std::string text = read_file(path);
    // The load must accept this file, which has a comment, a stray v line before "o State", a
    // blank line, and positions without a Velocity section. The stray line cannot count as a
    // position: with it, n + 1 positions would be refused, as the next test shows.
    text = "# leading comment\nv 1 2 3\n\n" + text.substr(0, text.find("o Velocity"));
    s->load_state_from_state_file(dir.write("positions_only.txt", text));
    for (const float3& v : s.sim().sa_v_frame) EXPECT_EQ(v, float3(0.0f));
    for (const float3& v : s.sim().sa_vert_v_frame) EXPECT_EQ(v, float3(0.0f));
}

TEST(StateFiles, RefusedStateFilesChangeNothing) {
    StateScene s;
    TempDir dir;
    const uint n = s.sim().num_dof;
    // Builds `lines` position or velocity lines that all carry the same valid triple.
    auto section = [](uint lines, const std::string& value = "0.5 0.25 -1") {
        std::string t;
        for (uint i = 0; i < lines; ++i) t += "v " + value + "\n";
        return t;
    };
    struct Case {
        std::string name;
        std::string text;
        std::string message;
    };
    // Every case is off by a count or has one malformed line, and every case must throw an error
    // whose message starts with "State file". The last two cases have no Velocity section, so they
    // are refused for their position line and not for missing velocities.
    const std::vector<Case> cases = {
        {"too many positions", "o State\n" + section(n + 1) + "o Velocity\n" + section(n), "State file"},
        {"too many velocities", "o State\n" + section(n) + "o Velocity\n" + section(n + 1), "State file"},
        {"short positions", "o State\n" + section(n - 1) + "o Velocity\n" + section(n), "State file"},
        {"short velocities", "o State\n" + section(n) + "o Velocity\n" + section(n - 2), "State file"},
        {"no sections", section(n), "State file"},
        {"unreadable number", "o State\n" + section(n - 1) + "v 1 x 2\no Velocity\n" + section(n), "State file"},
        {"two numbers", "o State\n" + section(n - 1) + "v 1 2\n", "State file"},
        {"not finite", "o State\n" + section(n - 1) + "v 1 nan 2\n", "State file"},
    };
    // After each refused case the full snapshot must still match, so the load has to validate the
    // whole file before it writes any state.
    const auto before = s.snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("bad.txt", c.text);
        try {
            s->load_state_from_state_file(path);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_TRUE(s.snapshot() == before);
    }
    // A missing file gets its own exact message that includes the path.
    const std::string missing = dir.file("missing.txt");
    try {
        s->load_state_from_state_file(missing);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to open state file: " + missing);
    }
    // A path below a regular file cannot be created.
    const std::string blocked = dir.write("plain_file", "x") + "/state.txt";
    EXPECT_THROW(s->save_current_frame_state_file(blocked), std::runtime_error);
    EXPECT_THROW(s->save_mesh_to_obj(blocked), std::runtime_error);
    EXPECT_TRUE(s.snapshot() == before);
}

TEST(ObjFiles, SaveThenLoadRestoresClothPositions) {
    SolverFixture f({cloth_grid(3, 0.1f, "a"), unit_square("b")});
    f.init();
    HostSimulationData& sim = *f->host_sim_data;
    // The value 0.125·v is exact in float. Cloth vertices map one to one onto DOFs, so x and q are
    // given the same value.
    for (uint v = 0; v < sim.num_verts_total; ++v) sim.sa_x_frame[v] = sim.sa_q_frame[v] = float3(0.125f * v, -1.5f, 3.0f);
    TempDir dir;
    const std::string path = dir.file("out/result.obj");
    f->save_mesh_to_obj(path);
    const auto saved = sim.sa_x_frame;
    for (uint v = 0; v < sim.num_verts_total; ++v) sim.sa_x_frame[v] = sim.sa_q_frame[v] = float3(0.0f);
    // Loading an OBJ file restores both the vertex positions and the DOF positions from the file.
    f->load_state_from_obj_file(path);
    EXPECT_EQ(sim.sa_x_frame, saved);
    EXPECT_EQ(sim.sa_q_frame, saved);

    const auto before = sim.sa_x_frame;
    // The first file has 1 vertex while the scene has 13, and the second file does not exist. Both
    // loads are refused.
    EXPECT_THROW(f->load_state_from_obj_file(dir.write("short.obj", "v 0 0 0\nf 1 1 1\n")), std::runtime_error);
    EXPECT_THROW(f->load_state_from_obj_file(dir.file("none.obj")), std::runtime_error);
    std::string bad = read_file(path);
    // Overwrites the first character after the first "\nv " with '?', so one coordinate can no
    // longer be parsed.
    bad.replace(bad.find("\nv ") + 3, 1, "?");
    EXPECT_THROW(f->load_state_from_obj_file(dir.write("bad.obj", bad)), std::runtime_error);
    // None of the three refused loads changed the positions.
    EXPECT_EQ(sim.sa_x_frame, before);
    try {
        // 13 is the 9 vertices of the grid plus the 4 of the square.
        f->load_state_from_obj_file(dir.write("short2.obj", "v 0 0 0\n"));
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Loaded vertex count 1 does not match the number of vertices 13 in the sim data.");
    }
}

// The square is registered first and becomes mesh_0. Face indices in the file are 1-based and
// global, so the triangle's local face (0, 1, 2) is shifted past the square's 4 vertices to become
// 5 6 7.
TEST(ObjFiles, LayoutNamesObjectsBySortedIndexWithGlobalFaceIndices) {
    // Registered: a 3-vertex triangle first, then the 4-vertex square, both cloth; a rigid
    // triangle would sort after them, so a rigid object registered first checks the naming.
    WorldData triangle = make_object("tri", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
    triangle.translation = float3(0.0f, 0.0f, 1.0f);
    SolverFixture f({unit_square("square"), triangle});
    f.init();
    TempDir dir;
    const std::string path = dir.file("layout.obj");
    f->save_mesh_to_obj(path);
    const std::string text = read_file(path);
    EXPECT_EQ(text.rfind("# Simulated Reulst\no mesh_0\nv ", 0), 0u);
    const std::size_t second = text.find("o mesh_1\n");
    ASSERT_NE(second, std::string::npos);
    // 4 + 3 vertices: the second object's first face is 5..7.
    EXPECT_NE(text.find("f 5 6 7\n", second), std::string::npos);
    // The square's first face uses the first three indices, counting from 1.
    EXPECT_NE(text.find("f 1 2 3\n"), std::string::npos);

    // An affine body's vertices do not map one to one onto DOFs: the import is refused.
    WorldData cube = rigid_cube("cube");
    cube.translation = float3(0.0f, 3.0f, 0.0f);
    // With the affine cube registered first, the save still writes an object named mesh_0, but the
    // import is refused and the positions stay unchanged.
    SolverFixture rigid({cube, unit_square("square")});
    rigid.init();
    rigid->save_mesh_to_obj(path);
    const std::string rigid_text = read_file(path);
    EXPECT_NE(rigid_text.find("o mesh_0\n"), std::string::npos);
    const auto before = rigid->host_sim_data->sa_x_frame;
    EXPECT_THROW(rigid->load_state_from_obj_file(path), std::runtime_error);
    EXPECT_EQ(rigid->host_sim_data->sa_x_frame, before);
}

TEST(ObjFiles, DirectoryHelperCreatesMissingParents) {
    TempDir dir;
    const fs::path target = dir.path / "a" / "b" / "file.txt";
    ::testing::internal::CaptureStdout();
    // The helper takes a file path and creates the file's parent directories. It reports the
    // creation on stdout the first time, and prints nothing once the directory exists.
    check_directory_exists(target.string());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::is_directory(target.parent_path()));
    EXPECT_EQ(out, "Created directory: " + target.parent_path().string() + "\n");
    ::testing::internal::CaptureStdout();
    check_directory_exists(target.string());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // file.txt is made a regular file, so creating a directory below it fails. The failure is
    // reported on stderr, and this call returns normally instead of throwing.
    const std::string blocked = (dir.path / "a" / "b" / "file.txt").string();
    std::ofstream(blocked) << "x";
    ::testing::internal::CaptureStderr();
    check_directory_exists(blocked + "/c/d.txt");
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("Error creating directory: ", 0), 0u);
}

}  // namespace
}  // namespace qrl::test
