#pragma once
// The first stage of one chunk's device evaluation: every ray of the chunk is cast in one
// traversal per primitive kind (VF, EE, FV), each task's hits go into a fixed window of raw
// slots, the indexed exact filter counts per task the stored hits inside the task's exact
// candidate domain, and the host reads the counts back. A pass in which some task found
// more hits than its window holds is repeated with a larger window.
//
// The window (per-task capacity) starts from the request counts. A pass reads back every
// task's exact raw count, also past the window, so the next capacity
//   min(2^20, max(2 · capacity, largest raw count))
// fits every task and one retry suffices. A task with more hits than the largest capacity,
// or a traversal that met its stack depth or node budget, is a limit of the chunk
// (prp_device_limits.h): the stage stops and leaves it in batch.limit.
//
// prp_total_counts is the shared counter table of a chunk. With R = T rounded up to 256:
//   0 .. T − 1        per task: exact-domain hits, later the task's compact write cursor
//   T + 1 .. T + 6    counters of the hit-CSR and compaction stages
//   R .. R + T − 1    per task: slot offset of its exact-domain hits (block scan)
//   2R .. 2R + 3      exact-domain hits of VF, EE, FV and of all kinds
//   2R + 4            compact hit count N (scan total)
//   2R + 5            compact overflow flag of the exact scatter
//   2R + 6            raw hit total (scan total of the raw counts)
//   2R + 7 ..         five per-task scratch arrays of the cluster selection
//   7R + 7            the traversal limit flags of the current pass (last slot)
// The block scan that writes the slot offsets runs in one block of 256 threads, which keeps
// them in task order; this and the counter slots T + 1 .. T + 6 below R need T ≤ 249.

#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_eval_context.h"
#include "Solver/Core/float_n.h"

#include <cstdint>
#include <vector>

namespace qrl {

/// Threads of one scan block, and so the task slots that keep their order.
inline constexpr uint prp_scan_block_tasks = 256;
/// Ray-casting passes of one chunk at most.
inline constexpr uint prp_ray_max_passes = 8;

/// Slots of prp_total_counts (header comment), for R = T rounded up to 256.
inline uint prp_slot_exact_offsets(uint R) { return R; }
inline uint prp_slot_kind_totals(uint R) { return 2 * R; }
inline uint prp_slot_compact_count(uint R) { return 2 * R + 4; }
inline uint prp_slot_compact_overflow(uint R) { return 2 * R + 5; }
inline uint prp_slot_raw_total(uint R) { return 2 * R + 6; }
inline uint prp_slot_traversal_flags(uint R) { return 7 * R + 7; }
/// The length of prp_total_counts: max(7R + 8, 100).
inline uint prp_total_counts_size(uint R) { return R * 7 + 8 > 100 ? R * 7 + 8 : 100; }

/// T rounded up to a multiple of 256; fatal when the batch does not fit one scan block with
/// its six counter slots (T + 7 > 256).
uint prp_task_slot_count(uint T);

/// An element count a kernel indexes with 32 bits, from a 64-bit product: fatal (naming
/// the table) when it reaches 2^31, so doubling it in resize_device_buffer still fits.
uint prp_checked_table_size(std::uint64_t count, const char* table);

/// The starting per-task capacity of T tasks with total_requests requests in all, at most
/// max_task_requests on one task: with avg = ⌈total / T⌉ and (floor, s1, s2) = (4096, 3, 2)
/// for T ≤ 8, (1024, 2, 1) for T ≤ 23, (8192, 4, 3) above,
///   min(2^20, max(avg << s2, max(floor, max(max_task_requests, avg) << s1))),
/// in 64 bits.
uint prp_initial_ray_capacity(uint T, std::uint64_t total_requests, uint max_task_requests);

/// The capacity after a pass that overflowed capacity with largest_raw_count hits on one
/// task: min(max_capacity, max(2 · capacity, largest_raw_count)), in 64 bits.
uint prp_next_ray_capacity(uint capacity, uint largest_raw_count, uint max_capacity = prp_ray_max_task_capacity);

/// Adds one to counts[id] for every id of task_ids; an id ≥ task_count is fatal.
void count_requests_per_task(uint task_count, std::vector<uint>& counts, const std::vector<uint>& task_ids);

/// Casts the chunk's rays until every task's hits fit (batch.T, R, contour_ids and dirs set,
/// directions and request tables uploaded) and fills the ray-casting block of the batch
/// with the fitted pass's read-backs, within ctx.limits (start and largest capacity, the
/// traversals' stack depth and node budget). Raises the ray statistics
/// "prp_ray_retry_count", "prp_ray_max_task_hits" and "prp_ray_max_task_capacity". Returns
/// whether any hit was stored (then every stored hit lies in its task's exact domain and
/// batch.N is their count); false as well when a limit was met (batch.limit). Broken
/// invariants are fatal.
bool prp_device_batched_ray_casting(DevicePRPEvalContext& ctx, PrpDeviceBatch& batch);

}  // namespace qrl
