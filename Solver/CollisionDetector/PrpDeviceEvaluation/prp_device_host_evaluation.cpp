/*
 * Turns one chunk's compact hits into the host result records of its contour runtimes.
 * prp_device_evaluate_kept_hits compacts the hits still flagged valid on the device, waits, reads
 * the survivors back and groups them by task, then per task in parallel rebuilds each hit as a
 * RayCasting::HitInfo, sorts the list canonically and scores it. prp_device_record_combo_summary
 * instead enqueues a per-task summary kernel and its download without a wait, and
 * prp_device_store_shadow_eval_stats folds such summaries into debug statistics. Records are
 * indexed by runtime index, not by task position.
 */
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_host_evaluation.h"

#include "Compute/log.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_batched_evaluation.h"
#include "Solver/CollisionDetector/PrpCore/prp_hit_compaction_kernel.h"
#include "Solver/CollisionDetector/PrpCore/prp_profiler.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/resize_device_buffer.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace qrl {

namespace {

/// stats[key] += value, saturating at all ones.
void add_saturating(SceneParams::PRPDebugInfo& info, const std::string& key, uint value) {
    // Widened to 64 bits so the sum cannot wrap: 0xFFFFFFF0 + 0x20 stores 0xFFFFFFFF. A key not
    // yet present starts at 0 through operator[].
    const std::uint64_t sum = std::uint64_t(info.uint_stats[key]) + value;
    info.uint_stats[key] = static_cast<uint>(std::min<std::uint64_t>(sum, 0xFFFFFFFFull));
}

}  // namespace

RayCasting::HitInfo prp_rebuild_hit_info(const uint2& w, const float4& a, const float3& dir,
                                         const std::vector<uint3>& faces, const std::vector<uint2>& edges) {
    const uint kind = prp_hit_word_kind(w);
    const uint src = prp_hit_word_src(w);
    const uint dst = prp_hit_word_dst(w);
    // a.x and a.y go with the kind and both primitives to prp_hit_vertices, which returns both
    // vertex triples and their weights; a.z is the distance.
    const PrpHitVertices v = prp_hit_vertices(kind, src, dst, a.x, a.y, faces, edges);
    RayCasting::HitInfo h;
    h.type = kind;
    // group and flag are not carried by the packed word, so every rebuilt hit gets 0 for both.
    h.group = 0;
    h.flag = 0;
    h.src_prim = src;
    h.dst_prim = dst;
    for (uint k = 0; k < 3; ++k) {
        h.src_verts[k] = v.src[k];
        h.dst_verts[k] = v.dst[k];
    }
    // Face hits: the weights of the face's first two vertices; edge hits: of each edge's first.
    h.bary = kind == prp_hit_kind_vf   ? float2(v.dst_w[0], v.dst_w[1])
             : kind == prp_hit_kind_ee ? float2(v.src_w[0], v.dst_w[0])
                                       : float2(v.src_w[0], v.src_w[1]);
    // The caller passes one direction per task (the record's sep_dir), shared by all its hits.
    h.dir = dir;
    h.dist = a.z;
    return h;
}

// Must follow, on the same stream, the stages that write the compact hits and flags; the copy at
// the end is only enqueued, so batch.combo_summaries holds data only after a later wait.
void prp_device_record_combo_summary(DevicePRPEvalContext& ctx, PrpDeviceBatch& batch) {
    ScopedPRPProfile scope("evaluate_batched_combos.device_summary");
    DeviceUntanglingData& u = *ctx.untangling;
    const DevicePRPPrecomputeShaders& k = *ctx.shaders;
    const uint T = batch.T;
    resize_device_buffer(*ctx.device, u.prp_batch_combo_summary, T, "prp_batch_combo_summary");
    // Sized to T before the enqueued copy writes T summaries into it; the vector must stay in
    // place until the stream has run.
    batch.combo_summaries.assign(T, PRPDeviceComboSummary{});
    const DeviceMeshData& mesh = *ctx.mesh;
    *ctx.stream << k.fn_reset_combo_summary(u.prp_batch_combo_summary.view(), T).dispatch(T)
                << k.fn_combo_summary(u.prp_runtime_uint2_indices.view(), u.prp_runtime_hit_attrs.view(),
                                      u.prp_batch_compact_task_id.view(), u.prp_runtime_flags.view(),
                                      u.prp_batch_combo_dirs.view(), u.prp_batch_task_hop_prefix.view(),
                                      u.prp_batch_task_hop_verts.view(), u.prp_batch_task_hop_values.view(),
                                      mesh.sa_faces.view(), mesh.sa_edges.view(), ctx.sim->sa_x.view(),
                                      mesh.sa_rest_vert_area.view(), mesh.sa_rest_edge_area.view(),
                                      mesh.sa_rest_face_area.view(), mesh.sa_vert_mass.view(),
                                      u.prp_vert_normals.view(), u.prp_edge_normals.view(),
                                      u.prp_face_normals.view(), u.prp_batch_combo_summary.view(), batch.N)
                       .dispatch(batch.N)
                << u.prp_batch_combo_summary.view(0, T).copy_to(batch.combo_summaries.data());
}

// Sums counts0 over every summary and keeps the largest eval0.y; starting at 0, no summaries or
// only negative depths record a depth of 0.
void prp_device_store_shadow_eval_stats(const std::vector<PRPDeviceComboSummary>& summaries) {
    uint4 counts(0u);
    float max_depth = 0.0f;
    for (const PRPDeviceComboSummary& s : summaries) {
        counts += s.counts0;  // 32-bit wrapping sums
        if (s.eval0.y > max_depth) max_depth = s.eval0.y;
    }
    SceneParams& params = get_scene_params();
    // Overwrites the stored stat instead of adding to it, and stores nothing unless prp_debug is
    // set.
    const auto store_uint = [&](const char* key, uint value) {
        if (params.prp_debug) params.prp_debug_info.uint_stats[key] = value;
    };
    store_uint("prp.gpu.shadow_eval.valid_hit_count", counts.x);
    store_uint("prp.gpu.shadow_eval.vf_hit_count", counts.y);
    store_uint("prp.gpu.shadow_eval.ee_hit_count", counts.z);
    store_uint("prp.gpu.shadow_eval.fv_hit_count", counts.w);
    if (params.prp_debug) params.prp_debug_info.float_stats["prp.gpu.shadow_eval.max_penetration_depth"] = max_depth;
}

std::vector<PRPMinContourHitInfo> prp_device_evaluate_kept_hits(DevicePRPEvalContext& ctx, PrpDeviceBatch& batch,
                                                                const std::vector<PrpStandardContourRuntime>& runtimes) {
    std::vector<PRPMinContourHitInfo> results(runtimes.size());
    const uint T = batch.T;
    const uint N = batch.N;
    // contour_ids maps a task position to its runtime index; both it and exact_counts are indexed
    // per task below.
    if (batch.contour_ids.size() != T || batch.exact_counts.size() != T) {
        compute::log_fatal("PRP host evaluation got {} tasks with {} contours and {} exact hit counts.", T,
                           batch.contour_ids.size(), batch.exact_counts.size());
    }
    ScopedPRPProfile whole("evaluate_batched_combos.host_evaluation");
    DeviceUntanglingData& u = *ctx.untangling;
    const DevicePRPPrecomputeShaders& k = *ctx.shaders;
    compute::Stream& stream = *ctx.stream;
    batch.compacted_hit_count = 0;

    {
        ScopedPRPProfile scope("evaluate_batched_combos.host_evaluation.compact_valid_hits");
        // At least one element so the buffers exist for N = 0; the kernel then runs no threads and
        // K stays 0.
        const uint capacity = std::max(N, 1u);
        resize_device_buffer(*ctx.device, u.prp_batch_uint2_indices, capacity, "prp_batch_uint2_indices");
        resize_device_buffer(*ctx.device, u.prp_batch_hit_attrs, capacity, "prp_batch_hit_attrs");
        resize_device_buffer(*ctx.device, u.prp_batch_hit_combo_id, capacity, "prp_batch_hit_combo_id");
        // The compaction counter is slot T + 3 of the shared counter table.
        const compute::BufferView<uint> counter = u.prp_total_counts.view(std::size_t(T) + 3, 1);
        // The synchronize is required: K decides how much to read back, so the count must be on
        // the host before the readback is sized.
        stream << k.fn_clear_uint(counter).dispatch(1)
               << k.fn_compact_valid_hits(u.prp_runtime_uint2_indices.view(), u.prp_runtime_hit_attrs.view(),
                                          u.prp_batch_compact_task_id.view(), u.prp_runtime_flags.view(),
                                          u.prp_batch_uint2_indices.view(), u.prp_batch_hit_attrs.view(),
                                          u.prp_batch_hit_combo_id.view(), counter, N)
                      .dispatch(N)
               << counter.copy_to(&batch.compacted_hit_count) << compute::synchronize();
    }
    const uint K = batch.compacted_hit_count;
    // The readback reads K entries of buffers sized max(N, 1), so K must not exceed N.
    if (K > N) compute::log_fatal("PRP hit compaction kept {} hits of {} compact hits.", K, N);

    std::vector<uint2> kept_indices;
    std::vector<float4> kept_attrs;
    std::vector<uint> kept_tasks;
    // With K = 0 nothing is read and each task below gets only its header.
    if (K > 0) {
        kept_indices.resize(K);
        kept_attrs.resize(K);
        kept_tasks.resize(K);
        ScopedPRPProfile scope("evaluate_batched_combos.host_evaluation.readback_valid_buffers");
        stream << u.prp_batch_uint2_indices.view(0, K).copy_to(kept_indices.data())
               << u.prp_batch_hit_attrs.view(0, K).copy_to(kept_attrs.data())
               << u.prp_batch_hit_combo_id.view(0, K).copy_to(kept_tasks.data()) << compute::synchronize();
    }

    SceneParams& params = get_scene_params();
    if (params.prp_debug) {
        // Accumulated across calls with saturation, so these counts total every chunk evaluated
        // while debugging is on.
        add_saturating(params.prp_debug_info, "prp.gpu.host_eval.raw_hit_count", N);
        add_saturating(params.prp_debug_info, "prp.gpu.host_eval.valid_hit_count", K);
    }

    std::vector<std::vector<uint2>> task_indices(T);
    std::vector<std::vector<float4>> task_attrs(T);
    {
        ScopedPRPProfile scope("evaluate_batched_combos.host_evaluation.group_valid_by_task");
        std::vector<uint> counts(T, 0u);
        // A counting pass first: it checks every task id before any serves as an index, and the
        // counts let each task's vectors reserve exactly.
        for (uint m = 0; m < K; ++m) {
            const uint t = kept_tasks[m];
            if (t >= T) compute::log_fatal("Compacted PRP hit has invalid task id {} for {} active contours.", t, T);
            ++counts[t];
        }
        for (uint t = 0; t < T; ++t) {
            task_indices[t].reserve(counts[t]);
            task_attrs[t].reserve(counts[t]);
        }
        // Appended in compaction order, which a task's hits keep until the canonical sort.
        for (uint m = 0; m < K; ++m) {
            task_indices[kept_tasks[m]].push_back(kept_indices[m]);
            task_attrs[kept_tasks[m]].push_back(kept_attrs[m]);
        }
    }

    const HostMeshData& mesh = *ctx.host_mesh;
    const uint combo = batch.combo_idx;
    // The profiler scopes open on this thread, captured so each worker's PrpProfileNesting nests
    // its scopes under them.
    const std::vector<std::string> scopes = prp_profile_open_scopes();
    // One work item per task; each writes only the record of its own runtime (the runtimes of
    // a chunk are distinct).
    CpuParallel::parallel_for(
        0, T,
        [&](uint b) {
            const PrpProfileNesting nesting(scopes);
            const uint r = batch.contour_ids[b];
            const PrpStandardContourRuntime& runtime = runtimes[r];
            PRPMinContourHitInfo& rec = results[r];
            // The header and the unculled count (the task's exact-filter hit count) are set even
            // for a task with no kept hit, which then returns with an empty hit list.
            prp_fill_task_result_header(rec, runtime, r, combo);
            rec.unculled = batch.exact_counts[b];
            const std::vector<uint2>& words = task_indices[b];
            if (words.empty()) return;

            const std::vector<float4>& attrs = task_attrs[b];
            const uint n = static_cast<uint>(words.size());
            std::vector<RayCasting::HitInfo> hits(n);
            {
                ScopedPRPProfile scope("evaluate_batched_combos.host_evaluation.reconstruct_hitinfo");
                // Each index writes only its own element of hits, so the inner loop needs no
                // locking.
                CpuParallel::parallel_for(0, n, [&](uint i) {
                    hits[i] = prp_rebuild_hit_info(words[i], attrs[i], rec.sep_dir, mesh.sa_faces, mesh.sa_edges);
                });
                // The compaction leaves a task's hits in the order its atomic slots were taken,
                // which changes from run to run; the host evaluation gathers them in yet another
                // order. Both score them in the one canonical order.
                prp_sort_hits_canonically(hits);
            }
            {
                // The scoring reads the runtime's hop fields through the dense-or-sparse
                // lookup, so no sparse hop values need to be built here.
                ScopedPRPProfile scope("evaluate_batched_combos.host_evaluation.ensure_sparse_hop");
            }
            // Scores the sorted hits against the runtime with the host mesh and the context's rest
            // areas and normals; hits are moved into the record only after this reads them.
            prp_fill_combo_eval_info(rec, runtime, hits, *ctx.host_untangling, *ctx.host_collision, mesh,
                                     *ctx.rest_face_area, *ctx.rest_edge_area, *ctx.rest_vert_area,
                                     *ctx.face_normals, *ctx.edge_normals, *ctx.vert_normals);
            {
                ScopedPRPProfile scope("evaluate_batched_combos.host_evaluation.store_hit_list");
                rec.hits = std::move(hits);
            }
        },
        1);
    return results;
}

}  // namespace qrl
