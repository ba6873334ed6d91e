// Frames per second of an n x n cloth (100 and 300 by default) falling onto a rigid box standing on the floor,
// self-collision on, on the device path and the host path, with the share of each stage
// of a frame (the contact-list update and tree rebuild under "collision"; the contact
// assembly under "assembly"; the swept CCD and the contact energy under "line search").
// The cloth starts inside the contact reach of the box top (thickness plus d_hat), so the
// contact stages carry real pairs from the first frame on.

#include "Compute/compute.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "bench_solver.h"
#include "bench_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <memory>

using namespace qrl;

namespace {

std::unique_ptr<NewtonSolver> make_solver(uint n) {
    auto solver = std::make_unique<NewtonSolver>();
    solver->create_device("", "cpu");
    std::vector<Initializer::WorldData> objects = bench::cloth_and_cube(n);
    ClothMaterial cloth = std::get<ClothMaterial>(objects[0].physics_material);
    cloth.contact_offset = 0.002f;
    objects[0].physics_material = cloth;
    objects[0].translation = float3(-0.5f, 0.5025f, -0.5f);  // 1 m wide, 2.5 mm above the box top
    RigidMaterial box = std::get<RigidMaterial>(objects[1].physics_material);
    box.contact_offset = 0.002f;
    objects[1].physics_material = box;
    objects[1].scale = float3(0.6f);
    objects[1].translation = float3(0.0f, 0.3f, 0.0f);
    for (const auto& o : objects) solver->world_data.push_back(o);
    SceneParams& p = *solver->scene_params;
    p.use_self_collision = true;
    p.use_floor = true;
    p.floor = float3(0.0f);
    p.use_ccd_linesearch = true;
    p.use_energy_linesearch = true;
    bench::quiet_init_solver(*solver);
    return solver;
}

void run(uint n, bool device_path) {
    auto solver = make_solver(n);
    compute::set_log_level(compute::LogLevel::error);
    auto step = [&] { device_path ? solver->physics_step_GPU() : solver->physics_step_CPU(); };
    step();
    solver->stage_times.reset();
    const uint frames = 6;
    uint max_pairs = 0;
    for (uint f = 0; f < frames; ++f) {
        step();
        max_pairs = std::max(max_pairs, solver->host_collision_data->narrow_phase_count[narrow_phase_slot_pairs]);
    }
    const FrameStageTimes& t = solver->stage_times;
    const double per_frame = t.frame / t.frames;
    std::printf("%3ux%-3u %-6s %6.2f fps (%8.2f ms/frame)  collision %4.1f%%  energies %4.1f%%  assembly %4.1f%%  "
                "PCG %4.1f%%  line search %4.1f%%  | up to %u contact pairs\n",
                n, n, device_path ? "device" : "host", 1.0 / per_frame, 1e3 * per_frame, 100 * t.collision / t.frame,
                100 * t.energies / t.frame, 100 * t.assembly / t.frame, 100 * t.linear_solve / t.frame,
                100 * t.line_search / t.frame, max_pairs);
}

}  // namespace

// Arguments: the cloth resolutions to run (default 100 and 300).
int main(int argc, char** argv) {
    std::vector<uint> sizes;
    for (int k = 1; k < argc; ++k) sizes.push_back(static_cast<uint>(std::strtoul(argv[k], nullptr, 10)));
    if (sizes.empty()) sizes = {100, 300};
    std::printf("workers: %u\n", compute::worker_count());
    for (uint n : sizes) {
        if (n < 2) continue;
        run(n, true);
        run(n, false);
    }
    return 0;
}
