// PRP untangling on the host path end to end: a scene started tangled untangles within a
// bounded number of frames on both step paths, checked by brute force over every edge and
// triangle; the run is reproducible across worker counts; the profile report is written only
// when a folder for it is configured; fingerprints are logged only with prp_debug.

#include "Solver/SimulationSolver/newton_solver.h"
#include "solver_fixture.h"
#include "support/bitwise_equal.h"
#include "support/contact_faults.h"
#include "support/intersection_fixtures.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace qrl::test {
namespace {

constexpr uint max_frames = 12;   // frames allowed to untangle
constexpr uint settle_frames = 3;  // frames that must stay untangled after

/// A horizontal 5 x 5 cloth at y = 1 with a vertical 5 x 4 cloth along z = 0.53 (y from 0.43
/// to 1.03) pushed up through it: its top row pokes 0.03 above the horizontal sheet.
std::vector<WorldData> crossing_sheets() {
    WorldData floor = cloth_grid(5, 0.25f, "floor");
    for (auto& x : floor.mesh.positions) x[1] += 1.0f;
    return {floor, vertical_grid(5, 4, 0.2f, 0.11f, 0.43f, 0.53f)};
}

void prp_settings(SceneParams& p) {
    p.use_self_collision = true;
    p.use_untangling = true;
    p.use_untangling_PRP = true;
    p.use_gpu_untangling = false;
    p.print_pcg_info = false;
    p.print_collision_info = false;
    p.nonlinear_iter_count = 3;
}

struct UntangleRun {
    int initial_crossings = 0;
    int final_crossings = -1;
    int non_finite = 0;
    uint frames = 0;
    std::vector<float3> state;  // final positions and velocities
    std::string fingerprints;   // the "[DET]" lines of the run (with prp_debug)
};

UntangleRun run_untangling(bool gpu_step, const std::vector<WorldData>& scene, bool consistent = false) {
    SolverFixture f(scene);
    SceneParams& p = *f->scene_params;
    prp_settings(p);
    p.consistent_solve = consistent;
    p.prp_debug = consistent;
    f.init();
    qrl_test::LogCapture log;
    UntangleRun r;
    f->host_sim_data->sa_x = f->host_sim_data->sa_x_frame;  // the step starts from the frame state
    r.initial_crossings = find_contact_faults(*f, 0.0).crossings;
    for (uint frame = 0; frame < max_frames; ++frame) {
        gpu_step ? f->physics_step_GPU() : f->physics_step_CPU();
        const ContactFaults faults = find_contact_faults(*f, 1e9);  // crossings and finiteness only
        r.non_finite += faults.non_finite;
        r.frames = frame + 1;
        r.final_crossings = faults.crossings;
        if (faults.crossings == 0) break;
    }
    // Once apart, the sheets stay apart.
    for (uint frame = 0; frame < settle_frames && r.final_crossings == 0; ++frame) {
        gpu_step ? f->physics_step_GPU() : f->physics_step_CPU();
        const ContactFaults faults = find_contact_faults(*f, 1e9);
        r.non_finite += faults.non_finite;
        r.final_crossings = faults.crossings;
    }
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("[DET] ", 0) == 0) r.fingerprints += line + "\n";
    }
    r.state = f->host_sim_data->sa_x_frame;
    r.state.insert(r.state.end(), f->host_sim_data->sa_v_frame.begin(), f->host_sim_data->sa_v_frame.end());
    return r;
}

TEST(PrpUntangling, CrossingSheetsUntangleOnBothStepPaths) {
    for (const bool gpu_step : {false, true}) {
        SCOPED_TRACE(gpu_step ? "physics_step_GPU" : "physics_step_CPU");
        const UntangleRun r = run_untangling(gpu_step, crossing_sheets());
        EXPECT_GT(r.initial_crossings, 0);
        EXPECT_EQ(r.final_crossings, 0) << "after " << r.frames << " frames";
        EXPECT_EQ(r.non_finite, 0);
    }
}

TEST(PrpUntangling, ReproducibleWithItsFingerprintsAcrossRunsAndWorkerCounts) {
    compute::set_serial_mode(false);
    const UntangleRun all = run_untangling(false, crossing_sheets(), true);
    compute::set_serial_mode(true);
    const UntangleRun one = run_untangling(false, crossing_sheets(), true);
    compute::set_serial_mode(false);
    const UntangleRun again = run_untangling(false, crossing_sheets(), true);
    EXPECT_EQ(all.frames, one.frames);
    EXPECT_TRUE(bitwise_equal(all.state, one.state)) << "one worker against all";
    EXPECT_TRUE(bitwise_equal(all.state, again.state)) << "two runs on all workers";
    EXPECT_NE(all.fingerprints.find("[DET] P4c_canonical_hitsets"), std::string::npos);
    EXPECT_EQ(all.fingerprints, one.fingerprints);
    EXPECT_EQ(all.fingerprints, again.fingerprints);
}

TEST(PrpUntangling, ProfileReportOnlyWithAFolderAndFingerprintsOnlyWithDebug) {
    // A folder of this process's own: two test processes running this case at once must not share it.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qrl_prp_profile_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    for (const bool configured : {false, true}) {
        SCOPED_TRACE(configured ? "folder and prp_debug set" : "neither set");
        SolverFixture f(crossing_sheets());
        SceneParams& p = *f->scene_params;
        prp_settings(p);
        p.prp_debug = configured;
        p.prp_profile_output_dir = configured ? dir.string() : std::string();
        f.init();
        qrl_test::LogCapture log;
        f->physics_step_CPU();
        EXPECT_TRUE(log.contains("End of ray-casting for all contours."));
        EXPECT_EQ(log.contains("[DET] P2_contours"), configured);
        EXPECT_EQ(log.contains("[DET] P5_response_pairs"), configured);
        EXPECT_EQ(std::filesystem::exists(dir / "prp_profile_latest_cpu.json"), configured);
        EXPECT_EQ(p.prp_debug_info.float_stats.count("untangling_total_time") == 1, configured);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qrl::test
