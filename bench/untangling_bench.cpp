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
// cluster selection; host: the hit-graph clusters) and of the host scoring of the kept hits,
// and the time of one evaluation of a candidate direction (device: one chunk of at most 32
// contours; host: one batched evaluation call).
//
// Then the same two passes on a 300 x 300 cloth pierced by k x k small walls (k = 7 and 14:
// 49 and 196 contours), each pass in a child process of its own: the extra peak resident
// memory of the pass (peak during the pass less the resident memory before it), the pass
// time and the time of one evaluation. No memory floor either: what the pass holds is its
// per-contour working state, not a stream of data.

#include "Compute/compute.h"
#include "Solver/CollisionDetector/Resolver/intersection_resolver.h"
#include "Solver/CollisionDetector/PrpDevice/prp_device_driver.h"
#include "Solver/CollisionDetector/PrpHost/prp_host_driver.h"
#include "Solver/CollisionDetector/PrpCore/prp_profiler.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "bench_solver.h"
#include "bench_support.h"
#include "support/intersection_fixtures.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace qrl;

namespace {

/// A 1 x 1 cloth of n x n vertices (y = 0) pierced by a k x k array of small vertical walls of
/// 3 x 3 vertices, each crossing the cloth along a short segment: one contour per wall. The
/// offsets keep the walls' vertices and crossings off the cloth's grid lines.
std::vector<Initializer::WorldData> cloth_pierced_by_walls(uint n, uint k) {
    std::vector<Initializer::WorldData> objects = {test::cloth_grid(n, 1.0f / static_cast<float>(n - 1), "cloth")};
    const float pitch = 1.0f / static_cast<float>(k);
    const float h = 0.3f * pitch;  // wall vertex spacing: walls 0.6 pitch wide, 0.6 pitch tall
    for (uint i = 0; i < k; ++i) {
        for (uint j = 0; j < k; ++j) {
            const float x0 = pitch * (static_cast<float>(i) + 0.2f) + 0.00171f;
            const float z0 = pitch * (static_cast<float>(j) + 0.5f) + 0.00123f;
            objects.push_back(test::vertical_grid(3, 3, h, x0, -1.37f * h, z0, "wall" + std::to_string(k * i + j)));
        }
    }
    return objects;
}

std::unique_ptr<NewtonSolver> make_solver(std::vector<Initializer::WorldData> objects) {
    auto solver = std::make_unique<NewtonSolver>();
    solver->create_device("", "cpu");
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

std::unique_ptr<NewtonSolver> make_solver(uint n) {
    return make_solver(test::crossing_unit_sheets(n));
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

/// The mean time (ms) of one evaluation of a candidate direction in the last PRP pass: of one
/// device chunk ("evaluate_batched_combos") or one host batched call
/// ("evaluate_batched_contours_of_single_combo"), over every path that ends in that scope.
double per_evaluation_ms(const nlohmann::ordered_json& report) {
    double ms = 0.0, count = 0.0;
    for (const auto& e : report["entries"]) {
        const std::string path = e["path"].get<std::string>();
        const std::size_t slash = path.rfind('/');
        const std::string_view last = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
        if (last == "evaluate_batched_combos" || last == "evaluate_batched_contours_of_single_combo") {
            ms += e["total_ms"].get<double>();
            count += e["count"].get<double>();
        }
    }
    return count == 0.0 ? 0.0 : ms / count;
}

/// One PRP pass of the solver's detected pairs, on the device or on the host.
void run_pass(NewtonSolver& s, bool device) {
    if (device) {
        device_resolve_intersections_PRP(*s.device_ptr, *s.stream_ptr, s.collision_data, s.host_collision_data,
                                         s.untangling_data, s.host_untangling_data, s.mesh_data, s.host_mesh_data,
                                         s.sim_data, s.host_sim_data, s.lbvh_data_face, s.lbvh_data_edge,
                                         s.intersection_resolver->prp_shaders,
                                         s.intersection_resolver->prp_device_state);
    } else {
        host_resolve_intersections_PRP(*s.device_ptr, *s.stream_ptr, s.collision_data, s.host_collision_data,
                                       s.host_untangling_data, s.host_mesh_data, s.host_sim_data);
    }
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
        double best = 1e30, raycast = 0.0, clusters = 0.0, scoring = 0.0, evaluation = 0.0;
        for (int r = 0; r < 5; ++r) {
            *s.host_collision_data = pairs;
            *s.host_untangling_data = contours;
            const auto t0 = std::chrono::steady_clock::now();
            run_pass(s, device);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            if (ms >= best) continue;
            best = ms;
            const nlohmann::ordered_json report = prp_profile_report();
            // Device scopes, then the host pass's scopes of the same stage.
            raycast = outermost_ms(report, {"perform_raycasting", "raycasting"});
            clusters = outermost_ms(report, {"cluster_culling", "build_hit_adjacency", "mark_boundary_adjacency"});
            scoring = outermost_ms(report, {"host_evaluation", "assemble_contour_results"});
            evaluation = per_evaluation_ms(report);
        }
        std::printf("%3ux%-3u %s PRP pass %9.3f ms: ray casting %5.1f%% (%8.3f ms)  cluster stage %5.1f%% (%8.3f ms)  "
                    "host scoring %5.1f%% (%8.3f ms)  per evaluation %8.3f ms\n",
                    n, n, device ? "device" : "host  ", best, 100 * raycast / best, raycast, 100 * clusters / best,
                    clusters, 100 * scoring / best, scoring, evaluation);
    }
}

/// Resets the process's peak resident memory to its current resident memory (Linux).
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

/// One pass on the walls scene, in this process: the extra peak resident memory of the first
/// pass, the best pass time of three and its time per evaluation.
void run_walls_pass(uint n, uint k, bool device) {
    auto solver = make_solver(cloth_pierced_by_walls(n, k));
    compute::set_log_level(compute::LogLevel::error);
    NewtonSolver& s = *solver;
    s.detect_intersections();
    const HostCollisionData pairs = *s.host_collision_data;
    const HostUntanglingData contours = *s.host_untangling_data;
    double best = 1e30, evaluation = 0.0, extra_mb = 0.0;
    for (int r = 0; r < 3; ++r) {
        *s.host_collision_data = pairs;
        *s.host_untangling_data = contours;
        reset_peak_rss();
        const std::uint64_t before_kb = bench::status_kb("VmRSS:");
        const auto t0 = std::chrono::steady_clock::now();
        run_pass(s, device);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        const std::uint64_t peak_kb = bench::status_kb("VmHWM:");
        if (r == 0) extra_mb = static_cast<double>(peak_kb - std::min(peak_kb, before_kb)) / 1024.0;
        if (ms >= best) continue;
        best = ms;
        evaluation = per_evaluation_ms(prp_profile_report());
    }
    std::printf("%3ux%-3u cloth, %3zu contours (%u walls, %6u ef pairs), %s PRP pass %9.3f ms, per evaluation "
                "%8.3f ms, extra peak memory %7.1f MB\n",
                n, n, contours.intersection_contours.size(), k * k, pairs.narrow_phase_count[narrow_phase_slot_ef],
                device ? "device" : "host  ", best, evaluation, extra_mb);
}

/// run_walls_pass in a child process, so that one pass's memory does not mix into the next.
bool run_walls_pass_in_child(uint n, uint k, bool device) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        run_walls_pass(n, k, device);
        std::fflush(stdout);
        std::_Exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Arguments: the sheet resolutions to run (default 20 and 100); "walls" runs only the walls
// scene, "sheets" only the crossing sheets.
int main(int argc, char** argv) {
    std::vector<uint> sizes;
    bool sheets = true, walls = true;
    for (int k = 1; k < argc; ++k) {
        if (std::string_view(argv[k]) == "walls") sheets = false;
        else if (std::string_view(argv[k]) == "sheets") walls = false;
        else sizes.push_back(static_cast<uint>(std::strtoul(argv[k], nullptr, 10)));
    }
    if (sizes.empty()) sizes = {20, 100};
    if (!sheets) sizes.clear();
    // Forked before the first solver exists: a child holds only the thread that forked it.
    for (const uint k : walls ? std::vector<uint>{7, 14} : std::vector<uint>{}) {
        for (const bool device : {false, true}) {
            if (!run_walls_pass_in_child(300, k, device)) {
                std::printf("walls %u: the run failed\n", k);
                return 1;
            }
        }
    }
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
