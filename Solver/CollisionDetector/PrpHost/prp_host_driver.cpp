/*
 * Runs one CPU PRP pass from start to end. Normals are computed once into zeroed arrays and shared
 * by evaluation, selection and response building. Contours are then built, classified and
 * fingerprinted, and the per-vertex contour-side keys are filled. The active contours are
 * processed in batches. Each batch sets up its runtimes in parallel, evaluates and optimises their
 * directions, and writes selection, merge data and finalised results into best_results, which is
 * indexed by contour and outlives the batch. The batch's runtimes are then cleared. Only after the
 * last batch are adjacent contours suppressed and the debug statistics merged. The responses are
 * then built from best_results.
 */
#include "Solver/CollisionDetector/PrpHost/prp_host_driver.h"

#include "Compute/log.h"
#include "Compute/scheduler.h"
#include "Solver/CollisionDetector/Intersections/intersection_contours.h"
#include "Solver/CollisionDetector/PrpHost/prp_adaptive_evaluation.h"
#include "Solver/CollisionDetector/PrpHost/prp_batched_evaluation.h"
#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"
#include "Solver/CollisionDetector/PrpHost/prp_debug_stats.h"
#include "Solver/CollisionDetector/PrpHost/prp_finalisation.h"
#include "Solver/CollisionDetector/PrpHost/prp_hit_clusters.h"
#include "Solver/CollisionDetector/PrpCore/prp_host_normals.h"
#include "Solver/CollisionDetector/PrpHost/prp_pass_stages.h"
#include "Solver/CollisionDetector/PrpCore/prp_profiler.h"
#include "Solver/CollisionDetector/PrpHost/prp_response_pairs.h"
#include "Solver/CollisionDetector/PrpHost/prp_selection.h"
#include "Solver/CollisionDetector/PrpCore/ray_casting_bvh.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/fingerprint.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace qrl {

void prp_log_det_hash(const char* stage, std::uint64_t hash) {
    if (!get_scene_params().prp_debug) return;
    compute::log_info("[DET] {} {:016x}", stage, hash);
}

void host_resolve_intersections_PRP(compute::Device& device, compute::Stream& stream,
                                    DeviceCollisionData* collision, HostCollisionData* host_collision,
                                    HostUntanglingData* untangling_record, HostMeshData* mesh_record,
                                    HostSimulationData* sim_record) {
    SceneParams& params = get_scene_params();
    HostUntanglingData& untangling = *untangling_record;
    const HostCollisionData& host = *host_collision;
    const HostMeshData& mesh = *mesh_record;
    const HostSimulationData& sim = *sim_record;

    // Resetting before the "total" scope opens makes the profile report cover only this pass; the
    // report is dumped after that scope closes so "total" is included.
    reset_prp_profile_stats();
    {
        ScopedPRPProfile total("total");
        // The global debug maps are emptied here and refilled later from the per-contour debug
        // infos, so no statistics from a previous pass remain.
        if (params.prp_debug) {
            params.prp_debug_info.bool_stats.clear();
            params.prp_debug_info.uint_stats.clear();
            params.prp_debug_info.float_stats.clear();
        }

        const uint n = host_ef_pair_count(host);
        std::vector<float3> face_normals(mesh.num_faces, float3(0.0f));
        std::vector<float3> edge_normals(mesh.num_edges, float3(0.0f));
        std::vector<float3> vert_normals(mesh.num_verts, float3(0.0f));
        {
            ScopedPRPProfile scope("utils.compute_normals");
            prp_compute_host_normals(mesh, sim, face_normals, edge_normals, vert_normals);
        }
        {
            ScopedPRPProfile scope("build_intersection_contours");
            // The contours must exist before classification, fingerprinting and the runtime
            // set-up, all of which read untangling.intersection_contours.
            intersection_contour_construction_from_ext_adjacent(untangling, host);
        }
        prp_log_contours_fingerprint(untangling);

        const uint C = static_cast<uint>(untangling.intersection_contours.size());
        // u counts the contours whose type is not Undefined; the summary compares it with C.
        const uint u = prp_classify_contours(untangling, host, mesh);
        prp_log_classify_fingerprint(u, untangling.contour_types);
        const uint L = static_cast<uint>(untangling.loop_vertex_pairs.size());
        compute::log_info("  #EF pairs = {}, #contours = {}, #classified_contours = {}, #loop_pairs = {}", n, C, u,
                          L);
        prp_store_pass_counts(params, mesh, n, C, u, L);

        PrpRuntimeHierarchies hierarchies;

        // Each vertex gets a list of contour-side keys (2·contour + side). Both the evaluation
        // context and the selection inputs read this list, so it is filled before either is built.
        std::vector<std::vector<uint>> vert_adj_contours(mesh.num_verts);
        {
            ScopedPRPProfile scope("utils.compute_vert_in_boundary_flag");
            prp_build_vertex_boundary_flags(host, untangling, mesh, vert_adj_contours);
        }

        std::vector<PRPMinContourHitInfo> best_results(C);
        std::vector<double> contour_eval_time_ms(C, 0.0);
        std::vector<uint> contour_ef_pair_count(C);
        for (uint c = 0; c < C; ++c) {
            contour_ef_pair_count[c] = static_cast<uint>(untangling.intersection_contours[c].size());
        }
        // These stay absent_index for contours whose runtime is never initialised, such as empty
        // contours or contours beyond the processing limit.
        std::vector<uint2> contour_object_ids(C, uint2(absent_index));
        std::vector<uint2> contour_topology_ids(C, uint2(absent_index));
        // Sized C only under prp_debug; it is read only inside the prp_debug block below, so it
        // stays empty otherwise.
        std::vector<SceneParams::PRPDebugInfo> contour_debug_infos(params.prp_debug ? C : 0u);

        const auto start = std::chrono::steady_clock::now();
        // Held in an optional so the scope can be closed explicitly just before the end time is
        // taken, instead of at the end of the block.
        std::optional<ScopedPRPProfile> batched_scope(std::in_place, "find_contours_hits_batched");
        // One set of buckets serves every batch. It sits in an optional so its per-primitive
        // storage can be released once evaluation is over.
        std::optional<PrpHitBuckets> buckets;
        {
            ScopedPRPProfile scope("init_shared_adjacency_buckets");
            buckets.emplace(PrpHitBuckets::for_mesh(mesh));
        }

        std::vector<std::vector<uint>> contour_merge_adjacency;
        std::vector<float> contour_penetration_area;
        std::vector<PrpStandardContourRuntime> runtimes;
        std::vector<uint> active_contours;
        if (C > 0) {
            contour_merge_adjacency.resize(C);
            contour_penetration_area.assign(C, 0.0f);
            runtimes.resize(C);
            // The active contours are the first min(C, untangling_process_contours_count) indices
            // in ascending order; for example, C = 10 with a limit of 4 gives 0, 1, 2, 3.
            for (uint c = 0; c < C && c < params.untangling_process_contours_count; ++c) active_contours.push_back(c);
        }

        const uint B = params.PRP_cpu_contour_batch_size;
        // B must be positive because the batch count below divides by it.
        if (B == 0) compute::log_fatal("PRP_cpu_contour_batch_size must be positive.");
        const uint N = static_cast<uint>(active_contours.size());
        // Ceiling division: N = 10 and B = 4 give (10 − 1) / 4 + 1 = 3 batches holding 4, 4 and 2
        // contours.
        const uint batch_count = N == 0 ? 0u : (N - 1) / B + 1;
        compute::log_info("  CPU PRP contour evaluation: {} contours, {} batches (up to {} contours/batch).", N,
                          batch_count, B);

        const PrpBatchedEvaluationContext context{C,
                                                  mesh,
                                                  sim,
                                                  vert_adj_contours,
                                                  *buckets,
                                                  face_normals,
                                                  edge_normals,
                                                  vert_normals,
                                                  untangling,
                                                  host,
                                                  mesh.sa_rest_face_area,
                                                  mesh.sa_rest_edge_area,
                                                  mesh.sa_rest_vert_area,
                                                  contour_eval_time_ms};
        const PrpSelectionInputs selection_inputs{untangling,   host,         mesh,         vert_adj_contours,
                                                  contour_object_ids, face_normals, edge_normals, vert_normals};
        const PrpBuildCandidatesFn build = [&](const std::vector<uint>& ids) {
            prp_build_candidates_for_contours(runtimes, ids, mesh, sim);
        };
        const PrpEvaluateComboFn evaluate = [&](const std::vector<uint>& ids, uint combo, bool use_kring_levels) {
            return evaluate_batched_contours_of_single_combo(context, runtimes, ids, combo, use_kring_levels);
        };
        // Reevaluation runs the same build and evaluate callbacks with the flag false, where the
        // first evaluation of each batch passes true.
        const PrpReevaluateFn reevaluate = [&](std::vector<PrpStandardContourRuntime>& rts,
                                               const std::vector<uint>& ids) {
            evaluate_current_runtime_directions_template(rts, ids, false, build, evaluate);
        };

        // Sets up the runtime of contour c with its side identity, geometry and hierarchies.
        const auto build_standard_runtime = [&](uint c) {
            PrpStandardContourRuntime& r = runtimes[c];
            const std::vector<uint>& pairs = untangling.intersection_contours[c];
            r.contour_idx = c;
            r.ef_pairs = pairs;
            // An empty contour keeps only its index and empty pairs: no identity, geometry or
            // hierarchies, and its object and topology ids stay absent_index.
            if (pairs.empty()) return;
            prp_initialize_runtime_identity_and_geometry(r, c, pairs, host, untangling, mesh, sim, nullptr,
                                                         &contour_object_ids, &contour_topology_ids);
            hierarchies.attach(r, mesh, sim);
        };

        uint max_expansion_src = 0, max_expansion_dst = 0, unfinished_total = 0;
        for (uint b = 0; b < batch_count; ++b) {
            // Batch b covers active positions [b·B, min((b+1)·B, N)); with N = 10 and B = 4, batch
            // 2 is positions 8 and 9.
            const auto first = active_contours.begin() + static_cast<std::ptrdiff_t>(b) * B;
            const auto last = active_contours.begin() + std::min<std::size_t>(std::size_t(b + 1) * B, N);
            const std::vector<uint> batch(first, last);
            {
                ScopedPRPProfile scope("build_standard_runtime");
                // Grain size 1: each contour of the batch is one task, and each task writes the
                // runtime of its own contour.
                CpuParallel::parallel_for(
                    0, static_cast<uint>(batch.size()), [&](uint i) { build_standard_runtime(batch[i]); }, 1);
            }
            uint unfinished = 0;
            {
                ScopedPRPProfile scope("batched_direction_standard");
                evaluate_current_runtime_directions_template(runtimes, batch, true, build, evaluate);
                for (const uint c : batch) {
                    const PrpStandardContourRuntime& r = runtimes[c];
                    // Expansion is how far k grew from its initial k0, clamped to 0 if it shrank,
                    // with absent values skipped; for example k_src0 = 2 and k_src = 5 give 3.
                    if (r.k_src != absent_index && r.k_src0 != absent_index) {
                        max_expansion_src = std::max(max_expansion_src, r.k_src >= r.k_src0 ? r.k_src - r.k_src0 : 0u);
                    }
                    if (r.k_dst != absent_index && r.k_dst0 != absent_index) {
                        max_expansion_dst = std::max(max_expansion_dst, r.k_dst >= r.k_dst0 ? r.k_dst - r.k_dst0 : 0u);
                    }
                    // Unfinished runtimes are counted after the first evaluation and before
                    // direction optimisation.
                    if (!r.finished) ++unfinished;
                }
                prp_optimize_runtime_directions(runtimes, batch, mesh, sim, params.PRP_direction_optimization_iterations,
                                                reevaluate);
                // b != 0 makes the first batch start the accumulated counts afresh and every later
                // batch add to them.
                prp_select_capture_finalise(best_results, contour_debug_infos, runtimes, batch, b != 0,
                                            contour_merge_adjacency, contour_penetration_area, selection_inputs,
                                            "batched_direction_standard");
                unfinished_total += unfinished;
            }
            // Resetting a runtime frees that contour's evaluation state; everything kept from it
            // is already in best_results and the merge data.
            for (const uint c : batch) runtimes[c] = PrpStandardContourRuntime{};
        }
        compute::log_info(
            "  CPU PRP batches complete: {}/{}, {} contours; [Adaptive Krings] max expansion src {}/dst {}, {} "
            "unfinished.",
            batch_count, batch_count, N, max_expansion_src, max_expansion_dst, unfinished_total);

        // Suppression runs only after all batches because merge adjacency can link contours
        // evaluated in different batches. It zeroes the pair count, time and response of each
        // suppressed contour.
        const std::vector<uint> suppressed =
            prp_suppress_adjacent_contours(contour_merge_adjacency, contour_penetration_area, active_contours,
                                           best_results, contour_ef_pair_count, contour_eval_time_ms);
        compute::log_info("  Suppressed contours: [{}]", fmt::join(suppressed, ", "));

        // Assigning {} releases the storage of these evaluation-only structures before the debug
        // and response stages.
        active_contours = {};
        runtimes = {};
        contour_penetration_area = {};
        contour_merge_adjacency = {};
        buckets.reset();
        batched_scope.reset();
        const auto end = std::chrono::steady_clock::now();

        if (params.prp_debug) {
            // Per-contour statistics are copied in contour order, so when two contours use the
            // same key, the later contour's value is the one kept.
            for (uint c = 0; c < C && c < params.untangling_process_contours_count; ++c) {
                const SceneParams::PRPDebugInfo& info = contour_debug_infos[c];
                for (const auto& [key, value] : info.bool_stats) params.prp_debug_info.bool_stats[key] = value;
                for (const auto& [key, value] : info.uint_stats) params.prp_debug_info.uint_stats[key] = value;
                for (const auto& [key, value] : info.float_stats) params.prp_debug_info.float_stats[key] = value;
            }
            prp_write_contour_eval_debug_records(best_results, contour_eval_time_ms, contour_ef_pair_count,
                                                 contour_object_ids, contour_topology_ids, untangling,
                                                 params.untangling_process_contours_count);
        }
        compute::log_info("End of ray-casting for all contours.");
        // Nanoseconds × 1e-6 gives milliseconds, measured from before the buckets were set up
        // until after evaluation storage was released.
        const double elapsed_ms =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) * 1e-6;
        prp_log_pass_summary(best_results, params.untangling_process_contours_count, elapsed_ms, "CPU", true);

        prp_log_result_fingerprints(best_results, true);
        // Responses are built from every entry of best_results, including the cleared ones of
        // suppressed contours.
        prp_construct_and_apply_responses(device, stream, collision, host_collision, untangling, mesh, face_normals,
                                          edge_normals, vert_normals, best_results);
    }
    // The report is written only when a folder for it is configured.
    dump_prp_profile_stats_to_json(params.prp_profile_output_dir, prp_profile_cpu_file_name);
}

}  // namespace qrl
