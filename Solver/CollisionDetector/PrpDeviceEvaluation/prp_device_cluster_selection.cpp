/*
 * Runs the cluster-selection stage of one chunk's device evaluation, and checks whether a full
 * chunk's coverage mask fits 32-bit sizes. prp_device_select_clusters first checks the
 * counter-table layout and sizes the root and mask tables. It then enqueues the statistics
 * kernels, the five selection passes and the culling in one stream order, queues the downloads of
 * its own words and of the two earlier stages, and waits once. Only after that wait are the error
 * flag, the compact overflow and the keyed-CSR results checked and the chunk's limit chosen.
 */
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_cluster_selection.h"

#include "Compute/log.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_cluster_culling_kernel.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_candidate_upload.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_hit_csr.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_host_evaluation.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_ray_casting.h"
#include "Solver/CollisionDetector/PrpCore/prp_profiler.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/resize_device_buffer.h"

#include <cstdint>

namespace qrl {

namespace {

/// The largest coverage mask, in words, that 32-bit indices and counts can address.
constexpr std::uint64_t max_coverage_mask_words = 0xFFFFFFFFull;

/// The first slot of the selection's five per-task scratch arrays in prp_total_counts, just
/// past the counters of the ray casting and the exact filter (slots 2R to 2R + 6).
uint selection_scratch_slot(uint R) {
    // With R = 256 the scratch begins at slot 519, and the five arrays of T words each follow back
    // to back, so with T = 32 best_root ends at slot 678.
    return 2 * R + 7;
}

/// Fatal unless the counter table has the slot layout the selection relies on: the batch
/// fits one scan block of task slots (so the slot offsets are in task order and the
/// keyed-CSR words T + 1 to T + 6 lie below R), R is the batch's rounded task count, and
/// the five scratch arrays fit the table.
void check_task_slot_layout(const PrpDeviceBatch& batch, std::size_t counter_slots) {
    // R is recomputed from T, so a batch whose stored R disagrees is caught instead of shifting
    // every slot offset used below.
    const uint R = prp_task_slot_count(batch.T);
    // Example: T = 32 and R = 256 need 519 + 160 = 679 slots; the sum is formed in 64 bits, so a
    // large T cannot wrap it.
    const std::uint64_t needed = std::uint64_t(selection_scratch_slot(R)) + 5ull * batch.T;
    if (batch.T == 0 || batch.R != R || counter_slots < needed) {
        compute::log_fatal(
            "GPU PRP cluster selection: task slot layout broken (tasks={}, task slots={}, expected {}, counter "
            "slots={}, needed={}).",
            batch.T, batch.R, R, counter_slots, needed);
    }
}

}  // namespace

void prp_device_select_clusters(DevicePRPEvalContext& ctx, PrpDeviceBatch& batch) {
    const compute::Device& device = *ctx.device;
    compute::Stream& stream = *ctx.stream;
    DeviceUntanglingData& u = *ctx.untangling;
    const DeviceMeshData& mesh = *ctx.mesh;
    const DevicePRPPrecomputeShaders& k = *ctx.shaders;
    // T, R and N come from the earlier stages; U is the coverage row width the exact filtering
    // copied from the task tables.
    const uint T = batch.T;
    const uint R = batch.R;
    const uint N = batch.N;
    const uint U = batch.coverage_row_verts;

    // Read once: the device summary (which sizes its table and host records itself) and
    // its statistics follow this value even if the switch changes meanwhile.
    const bool debug = get_scene_params().prp_debug;

    {
        // Both scopes close after stream.synchronize, so the profiles include the device work of
        // this stage, not only its enqueueing.
        ScopedPRPProfile culling("evaluate_batched_combos.cluster_culling");
        ScopedPRPProfile selection("evaluate_batched_combos.cluster_culling.device_selection");

        // Checked before any resize or dispatch, so the scratch views below can never reach past
        // the end of prp_total_counts.
        check_task_slot_layout(batch, u.prp_total_counts.size());
        // The root tables hold N entries and most kernels are dispatched over N, so at least one
        // compact hit is required.
        if (N == 0) compute::log_fatal("GPU PRP cluster selection called without compact hits ({} tasks).", T);

        // Sizes in 64 bits: a row length that overflows the mask stops here, before any
        // table is resized.
        const std::uint64_t stride = prp_coverage_row_words(batch.coverage_row_verts);
        // A coverage_rows limit of 0 means unset and falls back to prp_max_dense_roots(T).
        const std::uint64_t cap = ctx.limits.coverage_rows != 0 ? ctx.limits.coverage_rows : prp_max_dense_roots(T);
        const std::uint64_t mask_words = cap * stride;
        // Example: 2048 rows of 4 words make 8192 words; only a product above 0xFFFFFFFF is fatal.
        if (mask_words > max_coverage_mask_words) {
            compute::log_fatal("GPU PRP coverage dense mask exceeds uint range: roots={}, stride={}", cap, stride);
        }
        batch.coverage_stride = static_cast<uint>(stride);
        batch.max_dense_roots = static_cast<uint>(cap);
        const uint stride32 = batch.coverage_stride;
        const uint cap32 = batch.max_dense_roots;
        const uint mask32 = static_cast<uint>(mask_words);

        // The root statistics are indexed by compact hit, like the union-find parents, so each
        // table is sized to N.
        resize_device_buffer(device, u.prp_runtime_root_task_idx, N, "prp_runtime_root_task_idx");
        resize_device_buffer(device, u.prp_runtime_root_hit_count, N, "prp_runtime_root_hit_count");
        resize_device_buffer(device, u.prp_runtime_root_kept_hit_count, N, "prp_runtime_root_kept_hit_count");
        resize_device_buffer(device, u.prp_runtime_root_boundary_attached, N, "prp_runtime_root_boundary_attached");
        resize_device_buffer(device, u.prp_runtime_root_coverage_count, N, "prp_runtime_root_coverage_count");
        resize_device_buffer(device, u.prp_runtime_root_canonical_key, N, "prp_runtime_root_canonical_key");
        resize_device_buffer(device, u.prp_runtime_root_canonical_key_high, N, "prp_runtime_root_canonical_key_high");
        resize_device_buffer(device, u.prp_runtime_root_dense_id, N, "prp_runtime_root_dense_id");
        resize_device_buffer(device, u.prp_runtime_valid_root_count, 1, "prp_runtime_valid_root_count");
        // The mask holds one row of stride32 words for each dense root, cap32 rows in all.
        resize_device_buffer(device, u.prp_runtime_coverage_dense_mask, mask32, "prp_runtime_coverage_dense_mask");
        resize_device_buffer(device, u.prp_batch_selected_roots, T, "prp_batch_selected_roots");

        // one views a single word of a buffer, for the flags and the valid-root counter.
        const auto one = [](const compute::Buffer<uint>& b, std::size_t slot = 0) { return b.view(slot, 1); };
        const auto slot_view = [&](std::size_t slot, std::size_t count) { return u.prp_total_counts.view(slot, count); };
        // The five scratch arrays reuse prp_total_counts past the earlier counters; the layout
        // check above guarantees they fit.
        const std::size_t scratch = selection_scratch_slot(R);
        const auto best_coverage = slot_view(scratch, T);
        const auto best_kept_hits = slot_view(scratch + T, T);
        const auto best_key_high = slot_view(scratch + 2 * std::size_t(T), T);
        const auto best_key_low = slot_view(scratch + 3 * std::size_t(T), T);
        const auto best_root = slot_view(scratch + 4 * std::size_t(T), T);
        // The union-find's change flag serves as the selection's error flag, and the statistics
        // block clears it before any kernel can raise it.
        const auto error_flag = one(u.prp_runtime_cc_changed);
        const auto converged = one(u.prp_runtime_cc_aux_flag);
        const auto valid_roots = one(u.prp_runtime_valid_root_count);

        const auto indices = u.prp_runtime_uint2_indices.view();
        const auto task_id = u.prp_batch_compact_task_id.view();
        const auto flags = u.prp_runtime_flags.view();
        const auto parent = u.prp_runtime_cc_parent.view();
        const auto faces = mesh.sa_faces.view();
        const auto edges = mesh.sa_edges.view();
        const auto hop_prefix = u.prp_batch_task_hop_prefix.view();
        const auto hop_verts = u.prp_batch_task_hop_verts.view();
        const auto hop_values = u.prp_batch_task_hop_values.view();
        const auto limit = u.prp_batch_task_locality_max_hop.view();
        const auto root_task = u.prp_runtime_root_task_idx.view();
        const auto root_hits = u.prp_runtime_root_hit_count.view();
        const auto root_kept = u.prp_runtime_root_kept_hit_count.view();
        const auto root_attached = u.prp_runtime_root_boundary_attached.view();
        const auto root_coverage = u.prp_runtime_root_coverage_count.view();
        const auto root_key_low = u.prp_runtime_root_canonical_key.view();
        const auto root_key_high = u.prp_runtime_root_canonical_key_high.view();
        const auto root_dense = u.prp_runtime_root_dense_id.view();
        const auto mask = u.prp_runtime_coverage_dense_mask.view();
        const auto selected = u.prp_batch_selected_roots.view();

        // Statistics.
        stream << k.fn_cc_compress(parent, converged, N).dispatch(N)
               << k.fn_reset_root_stats(root_task, root_hits, root_kept, root_attached, root_coverage, root_key_low,
                                        root_key_high, root_dense, N)
                      .dispatch(N)
               << k.fn_clear_uint(error_flag).dispatch(1) << k.fn_clear_uint(valid_roots).dispatch(1)
               << k.fn_clear_uint(mask).dispatch(mask32)
               << k.fn_accumulate_root_stats(indices, task_id, flags, parent, faces, edges,
                                             u.prp_vert_adj_contours_csr.view(), u.prp_batch_task_contour_idx.view(),
                                             hop_prefix, hop_verts, hop_values, limit, root_task, root_hits,
                                             root_kept, root_attached, root_key_high, error_flag, N)
                      .dispatch(N)
               << k.fn_assign_dense_root_ids(root_hits, root_attached, root_dense, valid_roots, error_flag, N, cap32)
                      .dispatch(N)
               << k.fn_mark_root_coverage(indices, task_id, flags, parent, faces, edges, hop_prefix, hop_verts,
                                          hop_values, limit, u.prp_batch_task_ef_vert_prefix.view(),
                                          u.prp_batch_task_ef_verts.view(), root_dense, mask, N, U, stride32, cap32)
                      .dispatch(N)
               << k.fn_count_root_coverage(root_task, root_hits, root_attached, root_dense,
                                           u.prp_batch_task_ef_prefix.view(), u.prp_batch_task_ef_edges.view(),
                                           u.prp_batch_task_ef_faces.view(), mask, root_coverage, U, stride32, cap32,
                                           N)
                      .dispatch(N)
               << k.fn_root_canonical_key_low(indices, flags, parent, root_key_low, root_key_high, error_flag, N)
                      .dispatch(N);

        // Selection: scratch start values, five passes, the per-task result, the culling.
        stream << k.fn_clear_uint(best_coverage).dispatch(T) << k.fn_clear_uint(best_kept_hits).dispatch(T)
               << k.fn_fill_uint(best_key_high, absent_index).dispatch(T)
               << k.fn_fill_uint(best_key_low, absent_index).dispatch(T) << k.fn_fill_uint(best_root, N).dispatch(T);
        // Each pass is its own dispatch, so the stream runs it after the previous one. The first
        // pass compares against the start values set just above: 0 for the maxima, absent_index
        // for the key minima and N for no root.
        for (uint pass = 0; pass < 5; ++pass) {
            stream << k.fn_select_task_root(root_task, root_hits, root_attached, root_coverage, root_kept,
                                            root_key_low, root_key_high, best_coverage, best_kept_hits,
                                            best_key_high, best_key_low, best_root, pass, N)
                          .dispatch(N);
        }
        // Dispatched over the R rounded slots for T tasks; a task whose best_root is still N gets
        // no selected cluster.
        stream << k.fn_write_task_selection(best_root, selected, T).dispatch(R)
               << k.fn_cull_to_selected_component(indices, task_id, parent, faces, edges, hop_prefix, hop_verts,
                                                  hop_values, limit, selected, flags, N)
                      .dispatch(N);

        // Enqueued before the downloads, so the summary's work is queued ahead of the single wait.
        if (debug) prp_device_record_combo_summary(ctx, batch);

        // One wait for the words of this stage and of the two before it.
        batch.valid_root_count = 0;
        // This only enqueues the hit-CSR flag downloads. Like the two words below and the exact
        // filter's compact overflow, they reach batch at the synchronize.
        prp_device_download_hit_csr_flags(ctx, batch);
        stream << valid_roots.copy_to(&batch.valid_root_count) << error_flag.copy_to(&batch.selection_error);
        stream.synchronize();

        // More candidate clusters than rows raise the error flag too; with every request
        // within the rows, the flag can only mean a parent outside the hits.
        const bool rows_exceeded = batch.valid_root_count > cap32;
        // A raised flag together with too many rows is not fatal here: it becomes the
        // coverage_rows limit below, and the chunk goes to the host.
        if (batch.selection_error != 0 && !rows_exceeded) {
            compute::log_fatal(
                "GPU PRP device cluster selection failed: coverage dense mask or valid root count overflow or invalid "
                "component parent (hits={}, valid_roots={}, max_dense_roots={})",
                N, batch.valid_root_count, cap32);
        }
        // The exact filtering queued this download before the wait, so only now does it hold the
        // device word.
        if (batch.compact_overflow != 0) {
            compute::log_fatal("GPU indexed exact filter wrote past compact hit capacity {} for {} active contours.", N,
                               T);
        }
        // Runs after the two fatal checks above, so the deferred checks keep their fixed order.
        prp_check_keyed_csr_results(batch);
        batch.limit = prp_hit_csr_limit(batch);
        // The coverage-row limit is recorded only when the hit CSR met none, so the probe cap and
        // the round budget take precedence.
        if (batch.limit == PrpDeviceLimit::none && rows_exceeded) batch.limit = PrpDeviceLimit::coverage_rows;
        // Statistics are stored only for chunks whose device results are kept.
        if (debug && batch.limit == PrpDeviceLimit::none) prp_device_store_shadow_eval_stats(batch.combo_summaries);
    }
}

bool prp_device_coverage_mask_fits(uint num_verts) {
    // num_verts stands in as the row's vertex count, since a task's pair vertices are distinct
    // mesh vertices and no row can be wider. The row count is the default one for a full chunk of
    // prp_device_max_chunk_tasks tasks.
    const std::uint64_t words = prp_max_dense_roots(static_cast<uint>(prp_device_max_chunk_tasks)) *
                                prp_coverage_row_words(num_verts);
    // The mask is sized through resize_device_buffer, so its element cap must hold as well as the
    // 32-bit word bound.
    return words <= max_coverage_mask_words && words <= max_resize_device_buffer_count;
}

}  // namespace qrl
