/*
 * Runs one device PRP pass in a fixed order. It builds the intersection contours and uploads their
 * per-pair tables, computes the normals on the device and brings them back to the host, then
 * evaluates the active contours in chunks. For each chunk it initialises the runtimes, evaluates
 * and optimises their directions, and selects and finalises results before freeing those runtimes.
 * After every chunk is done, it suppresses adjacent contours, logs the pass, and builds and
 * applies the responses. A DevicePRPEvalContext only borrows: it points at the device and host
 * records and at locals of the pass (normals, timings, adjacency keys), so it is reset before
 * those locals go out of scope.
 */
#include "Solver/CollisionDetector/PrpDevice/prp_device_driver.h"

#include "Compute/log.h"
#include "Solver/CollisionDetector/Intersections/intersection_contours.h"
#include "Solver/CollisionDetector/PrpHost/prp_adaptive_evaluation.h"
#include "Solver/CollisionDetector/PrpCore/prp_candidate_primitives.h"
#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"
#include "Solver/CollisionDetector/PrpHost/prp_debug_stats.h"
#include "Solver/CollisionDetector/PrpDevice/prp_device_normals.h"
#include "Solver/CollisionDetector/PrpCore/prp_host_normals.h"
#include "Solver/CollisionDetector/PrpHost/prp_pass_stages.h"
#include "Solver/CollisionDetector/PrpCore/prp_profiler.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/csr_list.h"
#include "Solver/Utils/resize_device_buffer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

namespace qrl {

namespace {

/// Uploads the first n entries of a host pair table into its device table (sized to n).
template <typename T>
void upload_pair_table(const compute::Device& device, compute::Stream& stream, const std::vector<T>& host,
                       compute::Buffer<T>& table, uint n, std::string_view name) {
    // A longer host table is accepted and only its first n entries are sent. A shorter one is
    // fatal, because the copy reads n entries from host.data().
    if (host.size() < n) {
        compute::log_fatal("Host pair table {} holds {} entries, the pass has {} pairs.", name, host.size(), n);
    }
    resize_device_buffer(device, table, n, name);
    // With n == 0 the copy is skipped, so an empty view is never made; the copy is only queued on
    // the stream.
    if (n != 0) stream << table.view(0, n).copy_from(host.data());
}

/// A tree whose last refit found it broken: the device traversals skip it.
void warn_if_unhealthy(const DeviceLbvhData& tree, const char* name) {
    // An empty health vector counts as healthy, and only a stored 0 in slot 0 warns. The pass goes
    // on either way.
    if (!tree.host_is_healthy.empty() && tree.host_is_healthy[0] == 0u) {
        compute::log_warning("Device PRP: the {} tree is unhealthy; its ray casts find no hits in this pass.", name);
    }
}

/// Downloads the first n entries of a device normal table into host (resized to n).
void download_normals(compute::Stream& stream, const compute::Buffer<float3>& table, std::vector<float3>& host,
                      uint n) {
    // assign zero-fills first, so n == 0 leaves an empty host vector. The queued copy fills it
    // only once the stream is synchronised.
    host.assign(n, float3(0.0f));
    if (n != 0) stream << table.view(0, n).copy_to(host.data());
}

}  // namespace

PrpDeviceComboEvaluator prp_device_combo_evaluator() {
    // The lambda captures nothing and passes its arguments straight to the batched single-combo
    // evaluation.
    return [](DevicePRPEvalContext& ctx, std::vector<PrpStandardContourRuntime>& runtimes,
              const std::vector<uint>& contour_ids, uint combo_idx, bool use_level_candidates) {
        return device_evaluate_batched_contours_of_single_combo(ctx, runtimes, contour_ids, combo_idx,
                                                                use_level_candidates);
    };
}

void prp_compute_contour_identities(const HostUntanglingData& untangling, const HostCollisionData& collision,
                                    const HostMeshData& mesh, std::vector<uint2>& object_ids,
                                    std::vector<uint2>& topology_ids) {
    // Every slot is overwritten in the loop, so the defaults (0 for objects, absent_index for
    // topologies) are never returned.
    const auto C = untangling.intersection_contours.size();
    object_ids.assign(C, uint2(0u));
    topology_ids.assign(C, uint2(absent_index));
    for (uint c = 0; c < C; ++c) {
        const std::vector<uint>& pairs = untangling.intersection_contours[c];
        if (pairs.empty()) compute::log_fatal("Contour {} is empty!", c);
        // A contour's identity is read from its first ef pair only; id.x and id.y become the
        // object pair, and id.z and id.w become the topology pair.
        const uint p = pairs.front();
        const uint4 id = prp_get_contour_side_identity(collision.narrow_phase_list_ef[p],
                                                       untangling.ef_pair_mesh_index[p], &mesh);
        object_ids[c] = uint2(id.x, id.y);
        topology_ids[c] = uint2(id.z, id.w);
    }
}

void evaluate_current_runtime_directions(DevicePRPEvalContext& ctx, std::vector<PrpStandardContourRuntime>& runtimes,
                                         const std::vector<uint>& contour_ids, bool report,
                                         const PrpDeviceComboEvaluator& evaluate) {
    ScopedPRPProfile scope("evaluate_current_runtime_directions");
    // Both closures capture ctx and runtimes by reference and are used only within this call. The
    // build step uses the host mesh and simulation, while the combo step forwards to the given
    // evaluator.
    const PrpBuildCandidatesFn build = [&](const std::vector<uint>& ids) {
        ScopedPRPProfile s("evaluate_current_runtime_directions.build_candidates");
        prp_build_candidates_for_contours(runtimes, ids, *ctx.host_mesh, *ctx.host_sim);
    };
    const PrpEvaluateComboFn evaluate_combo = [&](const std::vector<uint>& ids, uint combo, bool use_level) {
        return evaluate(ctx, runtimes, ids, combo, use_level);
    };
    evaluate_current_runtime_directions_template(runtimes, contour_ids, report, build, evaluate_combo);
}

void device_resolve_intersections_PRP(compute::Device& device, compute::Stream& stream,
                                      DeviceCollisionData* collision, HostCollisionData* host_collision,
                                      DeviceUntanglingData* untangling_record, HostUntanglingData* host_untangling,
                                      DeviceMeshData* mesh_record, HostMeshData* host_mesh,
                                      DeviceSimulationData* sim_record, HostSimulationData* host_sim,
                                      DeviceLbvhData* lbvh_face, DeviceLbvhData* lbvh_edge,
                                      const DevicePRPPrecomputeShaders& shaders, PrpDevicePassState& state,
                                      const PrpDeviceComboEvaluator& evaluate) {
    SceneParams& params = get_scene_params();
    // The debug maps are cleared only in debug mode. The three ray counters below are zeroed on
    // every pass, so their values never carry over between passes.
    if (params.prp_debug) {
        params.prp_debug_info.bool_stats.clear();
        params.prp_debug_info.uint_stats.clear();
        params.prp_debug_info.float_stats.clear();
    }
    for (const char* key : {"prp_ray_retry_count", "prp_ray_max_task_hits", "prp_ray_max_task_capacity"}) {
        params.prp_debug_info.uint_stats[key] = 0;
    }

    // The stats are reset before the total scope opens, so the JSON written at the end covers only
    // this pass.
    reset_prp_profile_stats();
    {
        ScopedPRPProfile total("total");
        // Both trees are checked for null before warn_if_unhealthy dereferences them.
        if (lbvh_face == nullptr || lbvh_edge == nullptr) {
            compute::log_fatal("Device PRP traversal requires LBVH data pointers.");
        }
        warn_if_unhealthy(*lbvh_face, "face");
        warn_if_unhealthy(*lbvh_edge, "edge");

        HostUntanglingData& untangling = *host_untangling;
        DeviceUntanglingData& d_untangling = *untangling_record;
        const HostCollisionData& host = *host_collision;
        const HostMeshData& mesh = *host_mesh;
        const HostSimulationData& sim = *host_sim;
        const uint num_verts = mesh.num_verts, num_edges = mesh.num_edges, num_faces = mesh.num_faces;
        const uint P = host_ef_pair_count(host);

        // The four device pair tables are sized to the pair count P; upload_pair_table resizes
        // them to P again before copying.
        resize_device_buffer(device, d_untangling.ef_pair_mesh_index, P, "ef_pair_mesh_index");
        resize_device_buffer(device, d_untangling.ef_pair_contour_index, P, "ef_pair_contour_index");
        resize_device_buffer(device, d_untangling.ef_pair_length, P, "ef_pair_length");
        resize_device_buffer(device, d_untangling.ef_pair_pos_3D, P, "ef_pair_pos_3D");

        {
            ScopedPRPProfile scope("build_intersection_contours");
            intersection_contour_construction_from_ext_adjacent(untangling, host);
            const uint C = static_cast<uint>(untangling.intersection_contours.size());
            // num_contours is created when empty, and its first entry always ends up equal to C.
            if (untangling.num_contours.empty()) untangling.num_contours.push_back(C);
            untangling.num_contours.front() = C;
            // The uploads come after contour construction, so the device receives the host tables
            // as that construction leaves them.
            upload_pair_table(device, stream, untangling.ef_pair_mesh_index, d_untangling.ef_pair_mesh_index, P,
                              "ef_pair_mesh_index");
            upload_pair_table(device, stream, untangling.ef_pair_contour_index, d_untangling.ef_pair_contour_index,
                              P, "ef_pair_contour_index");
            upload_pair_table(device, stream, untangling.ef_pair_length, d_untangling.ef_pair_length, P,
                              "ef_pair_length");
            upload_pair_table(device, stream, untangling.ef_pair_pos_3D, d_untangling.ef_pair_pos_3D, P,
                              "ef_pair_pos_3D");
        }
        prp_log_contours_fingerprint(untangling);
        const uint C = static_cast<uint>(untangling.intersection_contours.size());

        // K and L feed only the stored pass counts.
        const uint K = prp_classify_contours(untangling, host, mesh);
        const uint L = static_cast<uint>(untangling.loop_vertex_pairs.size());
        prp_store_pass_counts(params, mesh, P, C, K, L);

        std::vector<float3> face_normals, edge_normals, vert_normals;
        {
            ScopedPRPProfile scope("utils.compute_normals");
            // The normals are computed on the device, then downloaded for host selection and
            // responses.
            device_compute_prp_normals(device, stream, d_untangling, *mesh_record, *sim_record, num_faces, num_edges,
                                       num_verts, shaders);
            download_normals(stream, d_untangling.prp_vert_normals, vert_normals, num_verts);
            download_normals(stream, d_untangling.prp_edge_normals, edge_normals, num_edges);
            download_normals(stream, d_untangling.prp_face_normals, face_normals, num_faces);
            // The downloads are only queued until here; without this synchronise, the host vectors
            // could be read while still zero.
            stream.synchronize();
        }

        std::vector<std::vector<uint>> vert_adj_contour_keys;
        std::vector<uint> vert_adj_contours_csr;
        {
            ScopedPRPProfile scope("utils.compute_vert_in_boundary_flag");
            // Builds per-vertex lists of adjacent contour keys, flattened to CSR for the device.
            // The nested form stays on the host for the context and for selection.
            prp_build_vertex_boundary_flags(host, untangling, mesh, vert_adj_contour_keys);
            flatten_to_csr(vert_adj_contours_csr, vert_adj_contour_keys);
            upload_prp_table(device, stream, d_untangling.prp_vert_adj_contours_csr, vert_adj_contours_csr,
                             "prp_vert_adj_contours_csr");
        }

        std::vector<PRPMinContourHitInfo> contour_results(C);
        std::vector<double> contour_raycast_ms(C, 0.0);
        std::vector<uint> contour_ef_counts(C);
        for (uint c = 0; c < C; ++c) {
            contour_ef_counts[c] = static_cast<uint>(untangling.intersection_contours[c].size());
        }
        std::vector<uint> active_contours;
        // Only the first untangling_process_contours_count contours are evaluated; for example, C
        // = 10 with a count of 4 gives active contours 0 to 3.
        for (uint c = 0; c < C && c < params.untangling_process_contours_count; ++c) active_contours.push_back(c);

        const auto t0 = std::chrono::steady_clock::now();
        // Held in an optional so the scope can close before the summary is logged, which keeps
        // logging out of its timing.
        std::optional<ScopedPRPProfile> batched_scope(std::in_place, "find_contours_hits_batched");
        compute::log_info("  GPU PRP contour evaluation: global batched source elements across contours.");

        std::vector<uint2> contour_object_ids, contour_topology_ids;
        {
            ScopedPRPProfile scope("build_standard_runtime");
            prp_compute_contour_identities(untangling, host, mesh, contour_object_ids, contour_topology_ids);
        }

        // Held in an optional so it can be released before the responses are built; it holds only
        // pointers and copied counts.
        std::optional<DevicePRPEvalContext> ctx(std::in_place);
        ctx->contour_count = C;
        ctx->device = &device;
        ctx->stream = &stream;
        ctx->untangling = untangling_record;
        ctx->mesh = mesh_record;
        ctx->sim = sim_record;
        ctx->lbvh_face = lbvh_face;
        ctx->lbvh_edge = lbvh_edge;
        ctx->shaders = &shaders;
        ctx->host_untangling = host_untangling;
        ctx->host_mesh = host_mesh;
        ctx->host_sim = host_sim;
        ctx->host_collision = host_collision;
        ctx->narrow_phase_list_ef = &host.narrow_phase_list_ef;
        ctx->num_verts = num_verts;
        ctx->num_edges = num_edges;
        ctx->num_faces = num_faces;
        ctx->rest_face_area = &mesh.sa_rest_face_area;
        ctx->rest_edge_area = &mesh.sa_rest_edge_area;
        ctx->rest_vert_area = &mesh.sa_rest_vert_area;
        ctx->face_normals = &face_normals;
        ctx->edge_normals = &edge_normals;
        ctx->vert_normals = &vert_normals;
        ctx->contour_raycast_ms = &contour_raycast_ms;
        // The limits are copied by value, while the pass state is shared through a pointer.
        ctx->limits = state.limits;
        ctx->pass_state = &state;
        ctx->vert_adj_contours = &vert_adj_contour_keys;

        // The runtimes of one group at a time (their per-vertex fields make them large): a
        // group is one chunk of the device evaluation, and its runtimes are freed once its
        // results are selected and finalised.
        std::vector<PrpStandardContourRuntime> runtimes(C);
        std::vector<std::vector<uint>> contour_merge_adjacency(C);
        std::vector<float> contour_penetration_area(C, 0.0f);
        const PrpSelectionInputs selection_inputs{untangling,         host,         mesh,         vert_adj_contour_keys,
                                                  contour_object_ids, face_normals, edge_normals, vert_normals};
        const PrpReevaluateFn reevaluate = [&](std::vector<PrpStandardContourRuntime>& rts,
                                               const std::vector<uint>& ids) {
            evaluate_current_runtime_directions(*ctx, rts, ids, false, evaluate);
        };
        std::vector<SceneParams::PRPDebugInfo> no_debug_records;  // the statistics go straight into params
        std::vector<uint> group;
        // The active contours are split into consecutive groups of prp_device_max_chunk_tasks; for
        // example, 2N + 1 contours with a chunk size of N give groups of N, N and 1.
        for (std::size_t first = 0; first < active_contours.size(); first += prp_device_max_chunk_tasks) {
            const std::size_t last = std::min(first + prp_device_max_chunk_tasks, active_contours.size());
            group.assign(active_contours.begin() + static_cast<std::ptrdiff_t>(first),
                         active_contours.begin() + static_cast<std::ptrdiff_t>(last));
            {
                ScopedPRPProfile scope("build_standard_runtime");
                // Grain 1; each worker writes only runtimes[c] for its own contour, and the ids
                // within a group are distinct.
                CpuParallel::parallel_for(
                    0, static_cast<uint>(group.size()),
                    [&](uint i) {
                        const uint c = group[i];
                        prp_initialize_runtime_identity_and_geometry(runtimes[c], c, untangling.intersection_contours[c],
                                                                     host, untangling, mesh, sim);
                    },
                    1);
            }
            {
                ScopedPRPProfile scope("batched_direction_standard");
                // This first evaluation reports; reevaluations during optimisation pass false
                // through the reevaluate closure.
                evaluate_current_runtime_directions(*ctx, runtimes, group, true, evaluate);
                prp_optimize_runtime_directions(runtimes, group, mesh, sim,
                                                params.PRP_direction_optimization_iterations, reevaluate);
                // first != 0 tells the selection whether earlier chunks have already written
                // results.
                prp_select_capture_finalise(contour_results, no_debug_records, runtimes, group, first != 0,
                                            contour_merge_adjacency, contour_penetration_area, selection_inputs,
                                            "batched_direction_standard");
                if (params.prp_debug) {
                    for (const uint c : group) export_runtime_combo_debug(runtimes[c], params.prp_debug_info);
                }
            }
            // Resetting each runtime frees its per-vertex fields before the next chunk fills other
            // slots.
            for (const uint c : group) runtimes[c] = PrpStandardContourRuntime{};
        }

        // Runs only after all chunks, since suppression needs merge adjacency and penetration
        // areas from every active contour.
        const std::vector<uint> suppressed =
            prp_suppress_adjacent_contours(contour_merge_adjacency, contour_penetration_area, active_contours,
                                           contour_results, contour_ef_counts, contour_raycast_ms);
        for (const uint c : suppressed) compute::log_info("  Suppressed contour: {}", c);
        // The stage count is recorded only in debug statistics: 5 when any contour was suppressed,
        // otherwise 4.
        const uint pass_stage_count = suppressed.empty() ? 4u : 5u;

        // Releases the runtimes, the adjacency, the context and the batched scope, so the elapsed
        // time ends before responses are built.
        runtimes = {};
        contour_merge_adjacency = {};
        contour_penetration_area = {};
        ctx.reset();
        batched_scope.reset();
        const auto t1 = std::chrono::steady_clock::now();
        compute::log_info("End of ray-casting for all contours.");

        // The nanosecond count is converted to milliseconds; for example, 2,500,000 ns gives 2.5
        // ms.
        const double elapsed_ms =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) * 1e-6;
        prp_log_pass_summary(contour_results, params.untangling_process_contours_count, elapsed_ms, "GPU", false);

        if (params.prp_debug) {
            params.prp_debug_info.uint_stats["prp.regress.pass_stage_count"] = pass_stage_count;
            prp_write_contour_eval_debug_records(contour_results, contour_raycast_ms, contour_ef_counts,
                                                 contour_object_ids, contour_topology_ids, untangling,
                                                 params.untangling_process_contours_count);
        }

        prp_log_result_fingerprints(contour_results, false);
        // Responses are built from the final results and the host copies of the normals downloaded
        // earlier.
        prp_construct_and_apply_responses(device, stream, collision, host_collision, untangling, mesh, face_normals,
                                          edge_normals, vert_normals, contour_results);
    }
    // The report is written only when a folder for it is configured.
    dump_prp_profile_stats_to_json(params.prp_profile_output_dir, prp_profile_gpu_file_name);
}

}  // namespace qrl
