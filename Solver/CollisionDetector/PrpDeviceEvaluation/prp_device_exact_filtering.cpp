/*
 * Packs the per-task edge-face pair tables of a chunk and runs the indexed exact filter, which
 * compacts each task's raw ray hits into its exact-domain slots. prp_device_exact_filtering
 * enqueues the filter first. It rebuilds and uploads the task tables only when the chunk's contour
 * list differs from the cached key, then passes the cached coverage row width to the batch for the
 * cluster selection. Nothing here waits on the stream, so the overflow download and the host lists
 * being uploaded are only settled at a later synchronisation.
 */
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_exact_filtering.h"

#include "Compute/log.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_candidate_upload.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_ray_casting.h"
#include "Solver/CollisionDetector/PrpCore/prp_profiler.h"
#include "Solver/Utils/resize_device_buffer.h"

#include <algorithm>

namespace qrl {

namespace {

// Masking before sorting and lookup makes a flagged and an unflagged word name the same vertex.
constexpr uint vertex_word_mask = 0x7FFFFFFFu;  // bit 31 of an EF index word is a flag

}  // namespace

std::vector<std::uint64_t> prp_task_table_key(const std::vector<uint>& contour_ids) {
    std::vector<std::uint64_t> key;
    key.reserve(contour_ids.size() + 1);
    // A fixed leading word followed by the contour ids in task order. The tables are reused only
    // for the same contours in the same order; the contours' pair lists are not part of the key.
    key.push_back(0x00000000FFFFFFFFull);
    for (const uint r : contour_ids) key.push_back(r);
    return key;
}

void prp_build_task_tables(const DevicePRPEvalContext& ctx, PrpDeviceBatch& batch,
                           const std::vector<PrpStandardContourRuntime>& runtimes) {
    const uint T = batch.T;
    const std::vector<CollisionPair::EfPair>& pairs = *ctx.narrow_phase_list_ef;
    const std::vector<uint>& pair_side = ctx.host_untangling->ef_pair_mesh_index;

    // Every task gets the all-ones locality limit; this builder never narrows it.
    batch.task_locality_max_hop.assign(T, 0xFFFFFFFFu);
    // Prefix tables start at 0 and gain one running total per task, T + 1 entries in all; a task
    // without pairs repeats the previous total.
    batch.task_ef_prefix.assign(1, 0u);
    batch.task_ef_edges.clear();
    batch.task_ef_faces.clear();
    batch.task_ef_vert_prefix.assign(1, 0u);
    batch.task_ef_verts.clear();
    batch.task_ef_row_verts = 0;
    for (uint t = 0; t < T; ++t) {
        const PrpStandardContourRuntime& r = runtimes[batch.contour_ids[t]];
        for (const uint p : r.ef_pairs) {
            // Every index of a task is checked before any of its words are read, so a bad pair
            // stops the process before it indexes past the pair lists.
            if (p >= pairs.size() || p >= pair_side.size()) {
                compute::log_fatal("GPU PRP contour {} lists EF pair {} beyond the {} pairs of the pass.",
                                   r.contour_idx, p, pairs.size());
            }
        }
        // The task's pair vertices, ascending and unique; the records name them by position.
        const std::size_t first = batch.task_ef_verts.size();
        for (const uint p : r.ef_pairs) {
            // Five words per pair, all with the flag bit cleared: words 0 and 1 are the edge ends
            // and words 2 to 4 the face corners, as the records below show.
            for (uint k = 0; k < 5; ++k) batch.task_ef_verts.push_back(pairs[p].indices[k] & vertex_word_mask);
        }
        // Only this task's range is sorted and deduplicated. erase never reallocates, so begin
        // stays valid for the lookups below.
        const auto begin = batch.task_ef_verts.begin() + static_cast<std::ptrdiff_t>(first);
        std::sort(begin, batch.task_ef_verts.end());
        batch.task_ef_verts.erase(std::unique(begin, batch.task_ef_verts.end()), batch.task_ef_verts.end());
        const auto local = [&](uint word) {
            // The position inside the task's own range. Example: pair words {7, 9, 3, 7 with bit
            // 31 set, 12} give the vertices {3, 7, 9, 12}, the edge record (1, 2, side) and the
            // face record (0, 1, 3).
            const auto at = std::lower_bound(begin, batch.task_ef_verts.end(), word & vertex_word_mask);
            return static_cast<uint>(at - begin);
        };
        for (const uint p : r.ef_pairs) {
            const uint* w = pairs[p].indices;
            batch.task_ef_edges.push_back(uint3(local(w[0]), local(w[1]), pair_side[p]));
            batch.task_ef_faces.push_back(uint3(local(w[2]), local(w[3]), local(w[4])));
        }
        const std::uint64_t records = batch.task_ef_edges.size();
        const std::uint64_t verts = batch.task_ef_verts.size();
        // Totals of 0xFFFFFFFF or more are refused, so every prefix entry fits a uint.
        if (records >= 0xFFFFFFFFull || verts >= 0xFFFFFFFFull) {
            compute::log_fatal("GPU PRP task EF records exceed uint range.");
        }
        batch.task_ef_prefix.push_back(static_cast<uint>(records));
        batch.task_ef_vert_prefix.push_back(static_cast<uint>(verts));
        // verts − first is this task's vertex count; the largest one in the chunk becomes the
        // coverage row width.
        batch.task_ef_row_verts = std::max(batch.task_ef_row_verts, static_cast<uint>(verts - first));
    }
}

bool prp_device_exact_filtering(DevicePRPEvalContext& ctx, PrpDeviceBatch& batch,
                                const std::vector<PrpStandardContourRuntime>& runtimes) {
    // With no compact hits nothing is resized, filtered or uploaded, and coverage_row_verts is
    // left as it was.
    if (batch.N == 0) return false;
    const compute::Device& device = *ctx.device;
    compute::Stream& stream = *ctx.stream;
    const DevicePRPPrecomputeShaders& sh = *ctx.shaders;
    DeviceUntanglingData& u = *ctx.untangling;
    const uint T = batch.T;
    const uint R = batch.R;
    const uint N = batch.N;

    // The compact outputs are sized to N, the hit count the filter writes into.
    resize_device_buffer(device, u.prp_runtime_uint2_indices, N, "prp_runtime_uint2_indices");
    resize_device_buffer(device, u.prp_runtime_hit_attrs, N, "prp_runtime_hit_attrs");
    resize_device_buffer(device, u.prp_batch_compact_task_id, N, "prp_batch_compact_task_id");
    {
        ScopedPRPProfile scope("evaluate_batched_combos.perform_raycasting.indexed_exact_scatter");
        const compute::BufferView<uint> counts = u.prp_total_counts.view();
        const compute::BufferView<uint> task_counters = counts.subview(0, R);
        // The overflow word is cleared before the filter runs, so a set value after the wait can
        // only come from this scatter.
        const compute::BufferView<uint> overflow = counts.subview(prp_slot_compact_overflow(R), 1);
        // Each task's write cursor starts at its slot offset.
        stream << sh.fn_buffer_util_2(counts.subview(prp_slot_exact_offsets(R), R), task_counters, T).dispatch(R)
               << sh.fn_clear_uint(overflow).dispatch(1)
               << sh.fn_indexed_exact_filter(
                      u.prp_batch_uint2_indices.view(), u.prp_batch_hit_attrs.view(), u.prp_runtime_count.view(0, R),
                      u.prp_runtime_prefix.view(0, R), u.prp_batch_task_dst_face_prefix.view(),
                      u.prp_batch_task_dst_face_ids.view(), u.prp_batch_task_dst_edge_prefix.view(),
                      u.prp_batch_task_dst_edge_ids.view(), u.prp_batch_task_src_face_prefix.view(),
                      u.prp_batch_task_src_face_ids.view(), task_counters,
                      counts.subview(prp_slot_kind_totals(R), 4), overflow, u.prp_runtime_uint2_indices.view(),
                      u.prp_runtime_hit_attrs.view(), u.prp_batch_compact_task_id.view(), batch.capacity, T,
                      batch.raw_total, N, 1u)
                      .dispatch(batch.raw_total)
               << overflow.copy_to(&batch.compact_overflow);
    }

    std::vector<std::uint64_t> key = prp_task_table_key(batch.contour_ids);
    PrpUploadCache& cache = ctx.task_table_cache;
    // On a cache hit the batch's task lists stay empty, and the device keeps the tables of the
    // earlier upload.
    if (!cache.valid || cache.key != key) {
        prp_build_task_tables(ctx, batch, runtimes);
        upload_prp_table(device, stream, u.prp_batch_task_ef_prefix, batch.task_ef_prefix, "prp_batch_task_ef_prefix");
        upload_prp_table(device, stream, u.prp_batch_task_ef_edges, batch.task_ef_edges, "prp_batch_task_ef_edges");
        upload_prp_table(device, stream, u.prp_batch_task_ef_faces, batch.task_ef_faces, "prp_batch_task_ef_faces");
        upload_prp_table(device, stream, u.prp_batch_task_ef_vert_prefix, batch.task_ef_vert_prefix,
                         "prp_batch_task_ef_vert_prefix");
        upload_prp_table(device, stream, u.prp_batch_task_ef_verts, batch.task_ef_verts, "prp_batch_task_ef_verts");
        upload_prp_table(device, stream, u.prp_batch_task_locality_max_hop, batch.task_locality_max_hop,
                         "prp_batch_task_locality_max_hop");
        // Kept in the context because a later batch that hits the cache builds no tables of its
        // own.
        ctx.task_ef_row_verts = batch.task_ef_row_verts;
        cache.valid = true;
        cache.key = std::move(key);
    }
    // Set on every path that reaches here, from the context, so it matches the task tables now on
    // the device.
    batch.coverage_row_verts = ctx.task_ef_row_verts;
    return true;
}

}  // namespace qrl
