// The untangling pass with PRP on the host path, on two n x n sheets pushed through each
// other at 90 degrees (20 and 100 by default): one frame of one Newton iteration from the
// tangled start, repeated from a restart, with the time of the detection (tree rebuild and
// contact-list update, which runs the edge-face intersection query) and of the PRP pass read
// from its profiler, and the share of detection, contours (linking and classification) and
// PRP evaluation (the batched direction evaluation and the suppression) in detection plus
// PRP pass. The pair download and preprocessing between the two is not in either clock.
// No memory floor: the pass is bound by its branchy per-contour work, not by streaming.
//
// Then the PRP pass alone, host against device, on the pairs of the tangled start (one
// detection, each pass run on a fresh copy of the detected pairs): the pass time and, from
// the profiler, the share of the ray casting (device: the ray-casting passes with their exact
// filtering; host: the batched casts), of the cluster stage (device: hit CSR, union-find and
// cluster selection; host: the hit-graph clusters) and of the host scoring of the kept hits.

#include "Compute/compute.h"
#include "Solver/CollisionDetector/intersection_resolver.h"
#include "Solver/CollisionDetector/prp_device_driver.h"
#include "Solver/CollisionDetector/prp_host_driver.h"
#include "Solver/CollisionDetector/prp_profiler.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "bench_solver.h"
#include "support/intersection_fixtures.h"

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace qrl;

namespace {

std::unique_ptr<NewtonSolver> make_solver(uint n) {
    auto solver = std::make_unique<NewtonSolver>();
    solver->create_device("", "cpu");
    std::vector<Initializer::WorldData> objects = test::crossing_unit_sheets(n);
    for (uint k = 0; k < objects.size(); ++k) objects[k].registration_id = objects[k].sorted_index = k;
    for (const auto& o : objects) solver->world_data.push_back(o);
    SceneParams& p = *solver->scene_params;
    p.gravity = float3(0.0f);
    p.use_floor = false;
    p.use_self_collision = true;
    p.use_untangling = true;
    p.use_untangling_PRP = true;
    p.use_gpu_untangling = false;
    p.nonlinear_iter_count = 1;
    bench::quiet_init_solver(*solver);
    return solver;
}

/// The summed total (ms) of the profiled paths of the last PRP pass that `keep` accepts.
template <typename Keep>
double profiled_ms(const nlohmann::ordered_json& report, Keep keep) {
    double ms = 0.0;
    for (const auto& e : report["entries"]) {
        if (keep(e["path"].get<std::string>())) ms += e["total_ms"].get<double>();
    }
    return ms;
}

void run(uint n) {
    auto solver = make_solver(n);
    compute::set_log_level(compute::LogLevel::error);
    constexpr int repeats = 5;
    double best_pass = 1e30, detection = 0.0, prp = 0.0, contours = 0.0, evaluation = 0.0;
    uint pairs = 0;
    std::size_t contour_count = 0;
    for (int r = 0; r < repeats; ++r) {
        solver->restart_system();
        solver->stage_times.reset();
        solver->physics_step_CPU();
        const nlohmann::ordered_json report = prp_profile_report();
        const double det = 1e3 * solver->stage_times.collision;
        const double total = profiled_ms(report, [](const std::string& p) { return p == "total"; });
        if (det + total >= best_pass) continue;
        best_pass = det + total;
        detection = det;
        prp = total;
        contours = profiled_ms(report, [](const std::string& p) {
            return p == "total/build_intersection_contours" || p == "total/classify_contours";
        });
        evaluation = profiled_ms(report, [](const std::string& p) {
            return p == "total/find_contours_hits_batched" || p == "total/suppress_adjacent_contours";
        });
        pairs = solver->host_collision_data->narrow_phase_count[narrow_phase_slot_ef];
        contour_count = solver->host_untangling_data->intersection_contours.size();
    }
    const double other = prp - contours - evaluation;
    std::printf("%3ux%-3u %6u ef pairs %3zu contours | pass %9.3f ms: detection %5.1f%% (%8.3f ms)  contours %5.1f%% "
                "(%8.3f ms)  PRP evaluation %5.1f%% (%8.3f ms)  other PRP %5.1f%% (%8.3f ms)\n",
                n, n, pairs, contour_count, best_pass, 100 * detection / best_pass, detection,
                100 * contours / best_pass, contours, 100 * evaluation / best_pass, evaluation,
                100 * other / best_pass, other);
}

/// The summed total (ms) of the outermost profiled scopes whose path holds one of `words`
/// (a scope inside another such scope is already counted in it).
double outermost_ms(const nlohmann::ordered_json& report, std::initializer_list<const char*> words) {
    const auto holds = [&](const std::string& path) {
        for (const char* w : words) {
            if (path.find(w) != std::string::npos) return true;
        }
        return false;
    };
    double ms = 0.0;
    for (const auto& e : report["entries"]) {
        if (holds(e["path"].get<std::string>()) && !holds(e["parent"].get<std::string>())) {
            ms += e["total_ms"].get<double>();
        }
    }
    return ms;
}

/// The PRP pass alone on the host and on the device, best of five each.
void run_passes(uint n) {
    auto solver = make_solver(n);
    compute::set_log_level(compute::LogLevel::error);
    NewtonSolver& s = *solver;
    s.detect_intersections();
    const HostCollisionData pairs = *s.host_collision_data;
    const HostUntanglingData contours = *s.host_untangling_data;
    for (const bool device : {false, true}) {
        double best = 1e30, raycast = 0.0, clusters = 0.0, scoring = 0.0;
        for (int r = 0; r < 5; ++r) {
            *s.host_collision_data = pairs;
            *s.host_untangling_data = contours;
            const auto t0 = std::chrono::steady_clock::now();
            if (device) {
                device_resolve_intersections_PRP(*s.device_ptr, *s.stream_ptr, s.collision_data, s.host_collision_data,
                                                 s.untangling_data, s.host_untangling_data, s.mesh_data,
                                                 s.host_mesh_data, s.sim_data, s.host_sim_data, s.lbvh_data_face,
                                                 s.lbvh_data_edge, s.intersection_resolver->prp_shaders);
            } else {
                host_resolve_intersections_PRP(*s.device_ptr, *s.stream_ptr, s.collision_data, s.host_collision_data,
                                               s.host_untangling_data, s.host_mesh_data, s.host_sim_data);
            }
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            if (ms >= best) continue;
            best = ms;
            const nlohmann::ordered_json report = prp_profile_report();
            // Device scopes, then the host pass's scopes of the same stage.
            raycast = outermost_ms(report, {"perform_raycasting", "raycasting"});
            clusters = outermost_ms(report, {"cluster_culling", "build_hit_adjacency", "mark_boundary_adjacency"});
            scoring = outermost_ms(report, {"host_evaluation", "assemble_contour_results"});
        }
        std::printf("%3ux%-3u %s PRP pass %9.3f ms: ray casting %5.1f%% (%8.3f ms)  cluster stage %5.1f%% (%8.3f ms)  "
                    "host scoring %5.1f%% (%8.3f ms)\n",
                    n, n, device ? "device" : "host  ", best, 100 * raycast / best, raycast, 100 * clusters / best,
                    clusters, 100 * scoring / best, scoring);
    }
}

}  // namespace

// Arguments: the sheet resolutions to run (default 20 and 100).
int main(int argc, char** argv) {
    std::vector<uint> sizes;
    for (int k = 1; k < argc; ++k) sizes.push_back(static_cast<uint>(std::strtoul(argv[k], nullptr, 10)));
    if (sizes.empty()) sizes = {20, 100};
    std::printf("workers: %u\n", compute::worker_count());
    for (uint n : sizes) {
        if (n < 2) continue;
        run(n);
    }
    for (uint n : sizes) {
        if (n < 2) continue;
        run_passes(n);
    }
    return 0;
}
