/*
 * Tests saveToOBJ_combined, which writes several meshes into one OBJ file with one object per
 * mesh. Vertices are numbered globally from 1, so each later mesh's face indices are shifted by
 * the vertex counts of the meshes before it. Each test runs in a private temporary directory named
 * from the process id and test name, removed before and after the test. The checks cover the exact
 * file text, the log lines for created directories and the saved file, and the runtime_error
 * thrown for unusable paths or mismatched inputs.
 */
#include "Solver/MeshIO/obj_writer.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace SimMesh {
namespace {

namespace fs = std::filesystem;

class ObjWriterTest : public testing::Test {
protected:
    void SetUp() override {
        // Process id plus test name keeps parallel runs and separate tests from sharing a
        // directory; remove_all clears anything left by an interrupted earlier run.
        root_ = fs::temp_directory_path() /
                ("qrl_obj_writer_" + std::to_string(::getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Reads the whole file into one string for exact comparison.
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path root_;
};

TEST_F(ObjWriterTest, CombinesMeshesWithGlobalOneBasedNumbering) {
    qrl_test::LogCapture log;
    const fs::path file = root_ / "nested" / "dir" / "out.obj";
    const std::vector<std::vector<std::array<float, 3>>> positions = {
        {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
        {{0.5f, 0.25f, 1}, {1.0f / 3.0f, 2, 3}, {-1, -2, -3}, {1e-7f, 123456789.0f, 0}},
    };
    // Face indices are local to each mesh. In the file, mesh_1's face (0,1,2) becomes 4 5 6
    // because mesh_0 contributed 3 vertices.
    const std::vector<std::vector<std::array<std::uint32_t, 3>>> faces = {{{0, 1, 2}}, {{0, 1, 2}, {0, 2, 3}}};
    ASSERT_TRUE(saveToOBJ_combined(positions, faces, file.string()));
    // Coordinates print with six significant digits, so 1/3 becomes 0.333333 and 123456789 becomes
    // 1.23457e+08.
    EXPECT_EQ(slurp(file),
              "# Simulated by Quorl\n"
              "o mesh_0\n"
              "v 0 0 0\n"
              "v 1 0 0\n"
              "v 0 1 0\n"
              "f 1 2 3\n"
              "o mesh_1\n"
              "v 0.5 0.25 1\n"
              "v 0.333333 2 3\n"
              "v -1 -2 -3\n"
              "v 1e-07 1.23457e+08 0\n"
              "f 4 5 6\n"
              "f 4 6 7\n");
    // Both missing parent levels are created and logged.
    EXPECT_TRUE(log.contains("Created directory: " + file.parent_path().string()));
    EXPECT_TRUE(log.contains("OBJ file saved: " + file.string()));

    // Writing again replaces the file and creates no directory.
    log.clear();
    // Empty input still writes the header line.
    ASSERT_TRUE(saveToOBJ_combined({}, {}, file.string()));
    EXPECT_EQ(slurp(file), "# Simulated by Quorl\n");
    EXPECT_FALSE(log.contains("Created directory"));
}

TEST_F(ObjWriterTest, CallerErrorsThrow) {
    fs::create_directories(root_);
    const fs::path a_file = root_ / "plain_file";
    std::ofstream(a_file) << "x";

    // A directory where the file should go.
    EXPECT_THROW(saveToOBJ_combined({}, {}, root_.string()), std::runtime_error);
    // A file where a parent directory should be.
    try {
        saveToOBJ_combined({}, {}, (a_file / "sub" / "out.obj").string());
        ADD_FAILURE() << "the directory cannot be created";
    } catch (const std::runtime_error& e) {
        // The message names the directory that could not be created, the one below the plain file.
        EXPECT_EQ(std::string(e.what()), "Failed to create directory: " + (a_file / "sub").string());
    }
    // Fewer triangle lists than meshes.
    EXPECT_THROW(saveToOBJ_combined({{{0, 0, 0}}}, {}, (root_ / "x.obj").string()), std::runtime_error);
    EXPECT_FALSE(fs::exists(root_ / "x.obj"));
}

}  // namespace
}  // namespace SimMesh
