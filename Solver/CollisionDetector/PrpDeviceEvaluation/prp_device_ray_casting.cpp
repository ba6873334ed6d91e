/*
 * Casts one chunk's ray requests on the device, fits each task's raw hits into a per-task window,
 * and reads back the counts the later stages need. prp_device_batched_ray_casting sizes the
 * counter tables, checks the host request lists, counts requests per task to pick a starting
 * capacity, then loops over passes. Each pass clears its counters, dispatches the VF, EE and FV
 * traversals, scans the raw counts, runs the indexed exact filter with its own scan, and waits
 * once for all read-backs. A pass ends the loop on a traversal limit, on the capacity limit, or
 * when every task fits; otherwise the capacity grows and the pass repeats.
 */
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_ray_casting.h"

#include "Compute/log.h"
#include "Solver/CollisionDetector/PrpCore/prp_profiler.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_scatter_raycast_kernel.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/resize_device_buffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

namespace qrl {

namespace {

using VertexRayShader = decltype(DevicePRPPrecomputeShaders::fn_raycast_vf_scatter);
// cast_vertex_rays takes either vertex shader through one parameter type, which holds only while
// both shaders share this type.
static_assert(std::is_same_v<VertexRayShader, decltype(DevicePRPPrecomputeShaders::fn_raycast_fv_scatter)>);

/// The largest entry of a per-task count list (0 when empty).
uint largest_count(const std::vector<uint>& counts) {
    return counts.empty() ? 0u : *std::max_element(counts.begin(), counts.end());
}

// Raises a debug statistic to value and never lowers it, so across chunks it holds the largest
// value seen.
void raise_uint_stat(const char* key, uint value) {
    uint& stat = get_scene_params().prp_debug_info.uint_stats[key];
    stat = std::max(stat, value);
}

}  // namespace

uint prp_task_slot_count(uint T) {
    // Example: T = 100 gives R = (100 + 255) / 256 · 256 = 256; T = 0 gives R = 0.
    const std::uint64_t R = (static_cast<std::uint64_t>(T) + prp_scan_block_tasks - 1) / prp_scan_block_tasks *
                            prp_scan_block_tasks;
    // The slot offsets come from one scan block (task order), and the counter slots
    // T + 1 .. T + 6 must stay below R.
    if (T + 7ull > prp_scan_block_tasks) {
        // 249 + 7 = 256 passes and 250 + 7 = 257 is fatal, so the message reports 249 usable task
        // slots.
        compute::log_fatal("GPU PRP batch of {} tasks exceeds the {} task slots of one scan block.", T,
                           prp_scan_block_tasks - 7);
    }
    // Past the check R is 256 for every T from 1 to 249.
    return static_cast<uint>(R);
}

uint prp_checked_table_size(std::uint64_t count, const char* table) {
    // The bound leaves room for resize_device_buffer to double the count, and the cast below then
    // loses no bits.
    if (count > max_resize_device_buffer_count) {
        compute::log_fatal("GPU PRP table {} needs {} elements, beyond 32-bit indexing.", table, count);
    }
    return static_cast<uint>(count);
}

uint prp_initial_ray_capacity(uint T, std::uint64_t total_requests, uint max_task_requests) {
    // T = 0 counts as one task so that the ceiling division below is defined.
    const std::uint64_t tasks = std::max<std::uint64_t>(T, 1);
    // Ceiling average: 10 requests over 4 tasks give 3.
    const std::uint64_t avg = (total_requests + tasks - 1) / tasks;
    std::uint64_t floor = 8192, s1 = 4, s2 = 3;
    if (T <= 8) {
        floor = 4096, s1 = 3, s2 = 2;
    } else if (T <= 23) {
        floor = 1024, s1 = 2, s2 = 1;
    }
    // Shifting a 64-bit value of at most 2^32 · 2^4 cannot wrap.
    const std::uint64_t planned =
        std::max(avg << s2, std::max(floor, std::max<std::uint64_t>(max_task_requests, avg) << s1));
    // Example: T = 4, 40 requests, at most 20 on one task: avg 10, (floor, s1, s2) = (4096, 3, 2),
    // so max(40, max(4096, 160)) = 4096, then capped by prp_ray_max_task_capacity.
    return static_cast<uint>(std::min<std::uint64_t>(prp_ray_max_task_capacity, planned));
}

uint prp_next_ray_capacity(uint capacity, uint largest_raw_count, uint max_capacity) {
    // Doubling keeps growth geometric when the overflow is small, and the largest count makes the
    // next window fit it. Example: capacity 4096 with largest 10000 gives 10000; largest 5000
    // gives 8192.
    const std::uint64_t grown = std::max<std::uint64_t>(2ull * capacity, largest_raw_count);
    return static_cast<uint>(std::min<std::uint64_t>(max_capacity, grown));
}

void count_requests_per_task(uint task_count, std::vector<uint>& counts, const std::vector<uint>& task_ids) {
    // Each id is checked against task_count before it indexes counts, so counts must already hold
    // task_count entries.
    for (const uint id : task_ids) {
        if (id >= task_count) {
            compute::log_fatal("GPU PRP request task id {} out of range for {} active tasks.", id, task_count);
        }
        ++counts[id];
    }
}

bool prp_device_batched_ray_casting(DevicePRPEvalContext& ctx, PrpDeviceBatch& batch) {
    const PrpDeviceLimits& limits = ctx.limits;
    const compute::Device& device = *ctx.device;
    compute::Stream& stream = *ctx.stream;
    const DevicePRPPrecomputeShaders& sh = *ctx.shaders;
    DeviceUntanglingData& u = *ctx.untangling;
    const uint T = batch.T;
    const uint R = batch.R;

    // Resized from R on every chunk; the slot layout of prp_total_counts follows the header's
    // table, so R must come from prp_task_slot_count(T).
    resize_device_buffer(device, u.prp_total_counts, prp_total_counts_size(R), "prp_total_counts");
    resize_device_buffer(device, u.prp_runtime_count, R, "prp_runtime_count");
    resize_device_buffer(device, u.prp_runtime_prefix, R, "prp_runtime_prefix");

    const auto check_lengths = [](const char* kind, std::size_t ids, std::size_t tasks) {
        if (ids != tasks) {
            compute::log_fatal("GPU PRP {} request lists differ in length: {} ids, {} task ids.", kind, ids, tasks);
        }
    };
    // Each kernel indexes all lists of its kind by one request index, so every list must match its
    // task ids in length; EE has two such lists.
    check_lengths("VF", ctx.prp_batch_vf_request_src_ids.size(), ctx.prp_batch_vf_request_task_id.size());
    check_lengths("EE", ctx.prp_batch_ee_request_src_ids.size(), ctx.prp_batch_ee_request_task_id.size());
    check_lengths("EE", ctx.prp_batch_ee_request_ray_max_dist.size(), ctx.prp_batch_ee_request_task_id.size());
    check_lengths("FV", ctx.prp_batch_fv_request_dst_ids.size(), ctx.prp_batch_fv_request_task_id.size());
    // Each count later becomes a 32-bit dispatch size.
    const uint vf_count = prp_checked_table_size(ctx.prp_batch_vf_request_task_id.size(), "prp_batch_vf_request_task_id");
    const uint ee_count = prp_checked_table_size(ctx.prp_batch_ee_request_task_id.size(), "prp_batch_ee_request_task_id");
    const uint fv_count = prp_checked_table_size(ctx.prp_batch_fv_request_task_id.size(), "prp_batch_fv_request_task_id");

    // Kept on the batch; only the largest entry and the total feed the starting capacity.
    batch.request_counts.assign(T, 0u);
    count_requests_per_task(T, batch.request_counts, ctx.prp_batch_vf_request_task_id);
    count_requests_per_task(T, batch.request_counts, ctx.prp_batch_ee_request_task_id);
    count_requests_per_task(T, batch.request_counts, ctx.prp_batch_fv_request_task_id);
    const std::uint64_t total_requests = std::uint64_t{vf_count} + ee_count + fv_count;
    // A nonzero limits.start_capacity replaces the computed start; either way the start is capped
    // at max_task_raw_hits.
    batch.capacity = std::min(limits.start_capacity != 0
                                  ? limits.start_capacity
                                  : prp_initial_ray_capacity(T, total_requests, largest_count(batch.request_counts)),
                              limits.max_task_raw_hits);

    // Sized to T before the first pass so each synchronised pass can copy straight into them.
    batch.raw_counts.assign(T, 0u);
    batch.exact_counts.assign(T, 0u);
    batch.exact_offsets.assign(T, 0u);

    const compute::BufferView<uint> counts = u.prp_total_counts.view();
    // The first R slots are the per-task counters, including the counter slots T + 1 .. T + 6 that
    // the clear of task_counters also zeroes each pass.
    const compute::BufferView<uint> task_counters = counts.subview(0, R);
    const compute::BufferView<uint> raw_counts = u.prp_runtime_count.view(0, R);
    const compute::BufferView<uint> raw_prefix = u.prp_runtime_prefix.view(0, R);
    const compute::BufferView<uint> raw_total = counts.subview(prp_slot_raw_total(R), 1);
    const compute::BufferView<uint> traversal_flags = counts.subview(prp_slot_traversal_flags(R), 1);
    const uint stack_depth = limits.traversal_stack_depth;
    const uint node_budget = limits.traversal_node_budget;
    const auto clear = [&](compute::BufferView<uint> v) {
        stream << sh.fn_clear_uint(v).dispatch(static_cast<uint>(v.size()));
    };
    const DeviceLbvhData& faces = *ctx.lbvh_face;
    const DeviceLbvhData& edges = *ctx.lbvh_edge;
    constexpr float max_travel = 1.0f;

    SceneParams::PRPDebugInfo& stats = get_scene_params().prp_debug_info;
    // No loop bound here: every pass returns or continues, and the fatal after prp_ray_max_passes
    // overflowing passes ends a run that never fits.
    for (uint pass = 0;; ++pass) {
        ScopedPRPProfile pass_scope(fmt::format("evaluate_batched_combos.perform_raycasting_single_traversal_{}", pass));
        const uint capacity = batch.capacity;
        // Checked in 64 bits: at T = 249 and capacity 2^20 the product is 261,095,424, below 2^31.
        batch.H = prp_checked_table_size(std::uint64_t{T} * capacity, "prp_batch_uint2_indices");
        // At least one slot, so T = 0 or capacity 0 still resizes to a non-empty buffer.
        const uint slots = std::max(batch.H, 1u);
        resize_device_buffer(device, u.prp_batch_uint2_indices, slots, "prp_batch_uint2_indices");
        resize_device_buffer(device, u.prp_batch_hit_attrs, slots, "prp_batch_hit_attrs");
        resize_device_buffer(device, u.prp_batch_hit_combo_id, slots, "prp_batch_hit_combo_id");

        // Cleared each pass because the traversals write raw counts and limit flags into them; a
        // retry would otherwise start from the previous pass's values.
        clear(raw_counts);
        clear(traversal_flags);
        // VF and FV share one kernel signature: rays from the request vertices against the
        // face tree, limited to each task's face range and sorted face list.
        const auto cast_vertex_rays = [&](const char* scope, const VertexRayShader& shader,
                                          const compute::Buffer<uint>& vertices, const compute::Buffer<uint>& tasks,
                                          const compute::Buffer<uint2>& range, const compute::Buffer<uint>& prefix,
                                          const compute::Buffer<uint>& ids, uint count) {
            // No dispatch for a kind without requests.
            if (count == 0) return;
            ScopedPRPProfile kind(scope);
            stream << shader(ctx.sim->sa_x.view(), ctx.mesh->sa_faces.view(), faces.node_aabbs.view(),
                             faces.children.view(), faces.node_prim_index.view(), faces.is_healthy.view(),
                             vertices.view(), tasks.view(), range.view(), prefix.view(), ids.view(),
                             u.prp_batch_combo_dirs.view(), max_travel, raw_counts, u.prp_batch_uint2_indices.view(),
                             u.prp_batch_hit_attrs.view(), u.prp_batch_hit_combo_id.view(), traversal_flags, capacity,
                             count, stack_depth, node_budget)
                          .dispatch(count);
        };
        // VF casts from source-side request vertices against target faces; FV below casts from
        // target-side vertices against source faces, so one shader type serves both with the
        // tables swapped.
        cast_vertex_rays("evaluate_batched_combos.perform_raycasting.raycast_VF", sh.fn_raycast_vf_scatter,
                         u.prp_batch_vf_request_src_ids, u.prp_batch_vf_request_task_id,
                         u.prp_batch_task_target_face_range, u.prp_batch_task_dst_face_prefix,
                         u.prp_batch_task_dst_face_ids, vf_count);
        // EE has its own kernel, taking a maximum distance per request and a projection minimum
        // per task.
        if (ee_count != 0) {
            ScopedPRPProfile kind("evaluate_batched_combos.perform_raycasting.raycast_EE");
            stream << sh.fn_raycast_ee_scatter(ctx.sim->sa_x.view(), ctx.mesh->sa_edges.view(), edges.node_aabbs.view(),
                                               edges.children.view(), edges.node_prim_index.view(),
                                               edges.is_healthy.view(), u.prp_batch_ee_request_src_ids.view(),
                                               u.prp_batch_ee_request_ray_max_dist.view(),
                                               u.prp_batch_ee_request_task_id.view(),
                                               u.prp_batch_task_target_edge_range.view(),
                                               u.prp_batch_task_target_edge_proj_min.view(),
                                               u.prp_batch_task_dst_edge_prefix.view(),
                                               u.prp_batch_task_dst_edge_ids.view(), u.prp_batch_combo_dirs.view(),
                                               max_travel, raw_counts, u.prp_batch_uint2_indices.view(),
                                               u.prp_batch_hit_attrs.view(), u.prp_batch_hit_combo_id.view(),
                                               traversal_flags, capacity, ee_count, stack_depth, node_budget)
                          .dispatch(ee_count);
        }
        cast_vertex_rays("evaluate_batched_combos.perform_raycasting.raycast_FV", sh.fn_raycast_fv_scatter,
                         u.prp_batch_fv_request_dst_ids, u.prp_batch_fv_request_task_id,
                         u.prp_batch_task_source_face_range, u.prp_batch_task_src_face_prefix,
                         u.prp_batch_task_src_face_ids, fv_count);

        // Raw slot allocation: the prefix of the raw counts in task order and their total.
        clear(raw_prefix);
        clear(raw_total);
        // Scans the R raw counts into raw_prefix with the total in raw_total; the copy of
        // raw_total is only queued and lands at the synchronise below.
        stream << sh.fn_buffer_util_3(raw_counts, raw_prefix, raw_total, 0u).dispatch(R)
               << raw_total.copy_to(&batch.raw_total);

        {
            ScopedPRPProfile exact("evaluate_batched_combos.perform_raycasting.indexed_exact_count");
            // The exact filter accumulates into the task counters, the four kind totals and the
            // overflow flag, so all three are zeroed first.
            clear(task_counters);
            clear(counts.subview(prp_slot_kind_totals(R), 4));
            clear(counts.subview(prp_slot_compact_overflow(R), 1));
            // Dispatched over all H raw slots of this pass's capacity.
            stream << sh.fn_indexed_exact_filter(
                          u.prp_batch_uint2_indices.view(), u.prp_batch_hit_attrs.view(), raw_counts, raw_prefix,
                          u.prp_batch_task_dst_face_prefix.view(), u.prp_batch_task_dst_face_ids.view(),
                          u.prp_batch_task_dst_edge_prefix.view(), u.prp_batch_task_dst_edge_ids.view(),
                          u.prp_batch_task_src_face_prefix.view(), u.prp_batch_task_src_face_ids.view(),
                          task_counters, counts.subview(prp_slot_kind_totals(R), 4),
                          counts.subview(prp_slot_compact_overflow(R), 1), u.prp_runtime_uint2_indices.view(),
                          u.prp_runtime_hit_attrs.view(), u.prp_batch_compact_task_id.view(), capacity, T, batch.H,
                          0u, 0u)
                          .dispatch(batch.H);
            const compute::BufferView<uint> compact_count = counts.subview(prp_slot_compact_count(R), 1);
            clear(compact_count);
            // Scans the per-task exact counts into the exact offsets in task order, with N as the
            // total.
            stream << sh.fn_buffer_util_3(task_counters, counts.subview(prp_slot_exact_offsets(R), R), compact_count,
                                          0u)
                          .dispatch(R);
            // Every read-back of the pass is queued here; none of the batch's vectors or scalars
            // holds this pass's values before the synchronise.
            stream << u.prp_runtime_count.view(0, T).copy_to(batch.raw_counts.data())
                   << counts.subview(0, T).copy_to(batch.exact_counts.data())
                   << counts.subview(prp_slot_exact_offsets(R), T).copy_to(batch.exact_offsets.data())
                   << counts.subview(prp_slot_kind_totals(R), 4).copy_to(batch.kind_totals.data())
                   << compact_count.copy_to(&batch.N) << traversal_flags.copy_to(&batch.traversal_flags);
            // The pass's only host wait; everything tested below depends on it.
            stream.synchronize();
        }

        // A traversal that dropped part of its tree leaves the chunk's hits incomplete.
        if ((batch.traversal_flags & prp_traversal_stack_full) != 0) {
            // The stack flag is tested first, so a pass that met both traversal limits reports
            // traversal_stack.
            batch.limit = PrpDeviceLimit::traversal_stack;
            return false;
        }
        if ((batch.traversal_flags & prp_traversal_budget_spent) != 0) {
            batch.limit = PrpDeviceLimit::traversal_node_budget;
            return false;
        }
        // Raw counts run past the window, so the largest one is the capacity that would have fit
        // this pass.
        const uint largest_raw = largest_count(batch.raw_counts);
        if (largest_raw > capacity) {
            // Counted once per overflowing pass, including one that then stops on the capacity
            // limit.
            ++stats.uint_stats["prp_ray_retry_count"];
            // The window already has the largest allowed size, so growing cannot help and the
            // chunk goes to the limit path.
            if (capacity >= limits.max_task_raw_hits) {
                batch.limit = PrpDeviceLimit::raw_hit_capacity;
                return false;
            }
            // The next capacity fits every count read back, so only counts that change
            // between passes of the same rays can leave a pass unfitted.
            if (pass + 1 == prp_ray_max_passes) {
                // Reached only when prp_ray_max_passes passes in a row all overflowed.
                compute::log_fatal("GPU PRP raycast capacity did not converge after {} retries for {} active tasks.",
                                   prp_ray_max_passes, T);
            }
            // Example: capacity 4096, largest raw count 10000 and max 2^20 give 10000.
            batch.capacity = prp_next_ray_capacity(capacity, largest_raw, limits.max_task_raw_hits);
            continue;
        }

        // kind_totals[3] is the filter's all-kinds total; it must equal N, the total of the
        // exact-offset scan.
        const uint all_kinds = batch.kind_totals[3];
        if (all_kinds != batch.N) {
            compute::log_fatal("GPU indexed exact filter total mismatch: type total {} vs prefix total {}.", all_kinds,
                               batch.N);
        }
        // Equal totals mean every stored raw hit fell inside its task's exact domain.
        if (all_kinds != batch.raw_total) {
            compute::log_fatal("GPU PRP stored hits outside the exact candidate domain: {} stored, {} valid.",
                               batch.raw_total, all_kinds);
        }
        // Raised only for the pass that fit.
        raise_uint_stat("prp_ray_max_task_hits", largest_raw);
        raise_uint_stat("prp_ray_max_task_capacity", capacity);
        // No stored hit returns false with batch.limit left as the loop found it, unlike the limit
        // returns above.
        return batch.raw_total != 0;
    }
}

}  // namespace qrl
