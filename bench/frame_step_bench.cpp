// Frames per second of a pinned n x n cloth (self-collision off) on all workers, on the
// device path and the host path, with the share of each stage, next to the memory floor of
// one Newton iteration's system work: the bytes the energy evaluation, the assembly and the
// conjugate-gradient iterations must move at least, over the all-worker memcpy bandwidth.

#include "Compute/compute.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "bench_solver.h"
#include "bench_support.h"

#include <cstdio>
#include <memory>

using namespace qrl;

namespace {

/// A solver over one n x n cloth pinned at two corners, initialised on a CPU device.
std::unique_ptr<NewtonSolver> make_solver(uint n) {
    auto solver = std::make_unique<NewtonSolver>();
    solver->create_device("", "cpu");
    Initializer::WorldData cloth = bench::cloth_grid(n, 1.0f / static_cast<float>(n));
    cloth.set_pinned_verts_from_indices({0, n - 1}, 1e9f, Initializer::FixedPointDefaultAnimation{});
    cloth.registration_id = 0;
    solver->world_data.push_back(cloth);
    solver->scene_params->use_self_collision = false;
    bench::quiet_init_solver(*solver);
    return solver;
}

void run(uint n, bool device_path, double bandwidth) {
    auto solver = make_solver(n);
    compute::set_log_level(compute::LogLevel::error);  // the PCG iteration cap warns every iteration
    auto step = [&] { device_path ? solver->physics_step_GPU() : solver->physics_step_CPU(); };
    for (int warm = 0; warm < 3; ++warm) step();
    solver->stage_times.reset();
    const uint frames = n <= 100 ? 30 : 8;
    for (uint f = 0; f < frames; ++f) step();
    const FrameStageTimes& t = solver->stage_times;
    const double per_frame = t.frame / t.frames;
    const auto& r = solver->pcg_solver->last_result;

    // Floor of one iteration: per DOF the system vectors (b, diagonal block, x, r, z, p, q),
    // per off-diagonal triplet its block, read once per CG iteration and written once by
    // the assembly.
    const HostSimulationData& sim = *solver->host_sim_data;
    const double dof = sim.num_dof, triplets = static_cast<double>(sim.sa_cgA_offdiag_triplet.size());
    const double block = sizeof(MatrixTriplet3x3), vec = sizeof(float3), mat = sizeof(float3x3);
    const double assembly_bytes = triplets * block + dof * (vec + mat);
    const double cg_iteration_bytes = triplets * block + dof * (mat + 8 * vec);
    const double floor = (assembly_bytes + (r.iterations + 1) * cg_iteration_bytes) / bandwidth;
    std::printf("%3ux%-3u %-6s %7.1f fps (%7.2f ms/frame)  energies %4.1f%%  assembly %4.1f%%  PCG %4.1f%% "
                "(%u it)  line search %4.1f%%  | system floor %.2f ms/iteration\n",
                n, n, device_path ? "device" : "host", 1.0 / per_frame, 1e3 * per_frame, 100 * t.energies / t.frame,
                100 * t.assembly / t.frame, 100 * t.linear_solve / t.frame, r.iterations, 100 * t.line_search / t.frame,
                1e3 * floor);
}

}  // namespace

int main() {
    const double bandwidth = bench::all_worker_memcpy_bandwidth();
    std::printf("workers: %u, all-worker memcpy bandwidth %.1f GB/s\n", compute::worker_count(), bandwidth / 1e9);
    for (uint n : {100u, 300u}) {
        run(n, true, bandwidth);
        run(n, false, bandwidth);
    }
    return 0;
}
