// Front-end figures of the solver object on an n x n cloth grid (n from the command line,
// default 1024): data initialisation and kernel compilation, the bookkeeping around one
// frame (target velocities and the four persistent-state copies) against its memory floor,
// the restart, the elastic-energy report, and a state-file save and load.

#include "Compute/compute.h"
#include "bench_support.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "Solver/Utils/cpu_parallel.h"
#include "tests/support/test_scenes.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

using namespace qrl;
using Clock = std::chrono::steady_clock;

using bench::best_seconds;

int main(int argc, char** argv) {
    const uint n = argc > 1 ? static_cast<uint>(std::atoi(argv[1])) : 1024;
    auto solver = std::make_unique<NewtonSolver>();
    solver->create_device("", "cpu");
    Initializer::WorldData cloth = test::cloth_grid(n, 1.0f / static_cast<float>(n), "cloth");
    cloth.translation = float3(0.0f, 0.1f, 0.0f);
    cloth.set_pinned_verts_from_indices({0, n - 1}, 1e3f, {});
    cloth.registration_id = 0;
    solver->world_data.push_back(cloth);
    compute::set_log_level(compute::LogLevel::warning);

    const double t_init = best_seconds(1, [&] { solver->init_data(*solver->device_ptr, *solver->stream_ptr); });
    const double t_compile = best_seconds(1, [&] {
        AsyncCompiler compiler(*solver->device_ptr);
        solver->compile(compiler);
    });
    solver->restart_system();
    const HostSimulationData& sim = *solver->host_sim_data;
    const double verts = sim.num_verts_total, dofs = sim.num_dof;
    std::printf("cloth %u x %u: %.0f vertices; init_data %.1f ms, compile %.2f ms\n", n, n, verts, t_init * 1e3,
                t_compile * 1e3);

    // Bandwidth of a whole-vector copy over all workers, the operation the bookkeeping is made of.
    std::vector<float3> src(sim.num_dof, float3(1.0f)), dst(sim.num_dof);
    const double t_copy = best_seconds(20, [&] { CpuParallel::parallel_copy(src, dst); });
    const double bandwidth = 2.0 * dofs * sizeof(float3) / t_copy;

    // Before a frame: two DOF copies; after: two vertex and two DOF copies (read + write each).
    const double bytes = 2.0 * sizeof(float3) * (2.0 * dofs + 2.0 * verts + 2.0 * dofs);
    const double t_frame = best_seconds(20, [&] {
        solver->physics_step_prev_operation();
        solver->physics_step_post_operation();
    });
    const double t_restart = best_seconds(20, [&] { solver->restart_system(); });
    const double restart_bytes = 2.0 * sizeof(float3) * (2.0 * verts + 2.0 * dofs);
    std::printf("parallel copy bandwidth (read+write): %.1f GB/s\n", bandwidth / 1e9);
    std::printf("frame bookkeeping: %.3f ms for %.1f MB, floor %.3f ms (%.0f %% of bandwidth)\n", t_frame * 1e3,
                bytes / 1e6, bytes / bandwidth * 1e3, 100.0 * bytes / bandwidth / t_frame);
    std::printf("restart: %.3f ms for %.1f MB, floor %.3f ms (%.0f %% of bandwidth)\n", t_restart * 1e3,
                restart_bytes / 1e6, restart_bytes / bandwidth * 1e3, 100.0 * restart_bytes / bandwidth / t_restart);

    std::map<std::string, double> energies;
    const double t_energy = best_seconds(10, [&] {
        energies.clear();
        solver->device_compute_elastic_energy(*solver->stream_ptr, energies);
    });
    std::printf("elastic-energy report: %.3f ms\n", t_energy * 1e3);

    const std::string path = (std::filesystem::temp_directory_path() / "qrl_bench_state.txt").string();
    const double t_save = best_seconds(3, [&] { solver->save_current_frame_state_file(path); });
    const double t_load = best_seconds(3, [&] { solver->load_state_from_state_file(path); });
    std::printf("state file (%.1f MB): save %.1f ms, load %.1f ms\n",
                static_cast<double>(std::filesystem::file_size(path)) / 1e6, t_save * 1e3, t_load * 1e3);
    std::filesystem::remove(path);
    return 0;
}
