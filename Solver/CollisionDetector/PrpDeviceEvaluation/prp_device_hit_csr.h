#pragma once
// Third stage of one chunk's device evaluation: the connected components of the compact
// hits of every task. It marks every compact hit valid, publishes each task's range of
// compact hits, builds the keyed primitive CSR (the hits of every (task, source element))
// and runs a fixed budget of union-find rounds, all enqueued without a wait. The flags the
// kernels raise are read back together with the cluster selection's results; the downloads
// and the checks on them are here.
//
// Sizes, for N compact hits, T tasks and E = vertex + edge + face count elements per task:
//   dispatch size Rh = max(N, 1) rounded up to 256;
//   hash capacity C = max(2·max(N, 1), 1024) rounded up to 256 (the table at most half full);
//   round budget B = max(⌈log2(max(M, 1))⌉ + 2, 20), M the largest per-task hit count.
// Keys are task·E + element with 0xFFFFFFFF reserved, so T·E must stay within the key
// space (at most 0xFFFFFFFE); a chunk beyond it meets that limit before any table is sized.
// N must stay at most 0x7FFFFF80 so that C fits 32 bits, which the raw hit capacity
// guarantees (N ≤ 32 · 2^20); beyond it the process stops. Both products are formed in 64
// bits.
//
// After the selection's wait: a hash insertion that found no slot within the probe cap, or
// components that did not settle within the round budget, are limits of the chunk
// (prp_device_limits.h); more keyed-CSR entries than hits, or a fill lookup that fails
// without an insertion overflow, are broken invariants and fatal.

#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_eval_context.h"
#include "Solver/Core/float_n.h"

namespace qrl {

/// The largest compact hit count whose hash capacity fits 32 bits.
inline constexpr uint prp_keyed_csr_max_hits = 0x7FFFFF80u;
/// The smallest number of union-find rounds.
inline constexpr uint prp_union_find_min_rounds = 20u;

/// The hit-parallel dispatch size: max(n, 1) rounded up to a multiple of 256.
std::uint64_t prp_hit_csr_dispatch_size(uint n);

/// The keyed-CSR hash capacity for n compact hits.
std::uint64_t prp_keyed_csr_capacity(uint n);

/// The union-find round budget for a largest per-task hit count m.
uint prp_union_find_round_budget(uint m);

/// Whether the batch's keys fit the key space (the keyed-CSR key space limit); stops the
/// process when its hash capacity leaves the 32-bit range.
bool prp_keyed_csr_keys_fit(uint task_count, std::uint64_t elements_per_task, uint hit_count,
                            std::uint64_t key_space = prp_keyed_csr_max_key_space);

/// Enqueues the valid flags, the task hit ranges, the keyed primitive CSR and the union-find
/// rounds of the batch's compact hits (batch.N > 0), within context.limits (key space,
/// probe cap, rounds). Reads the per-task hit offsets and counts of the exact filtering
/// stage; fills the batch's hit-CSR block. A batch beyond the key space enqueues nothing and
/// sets batch.limit.
void prp_device_build_hit_csr(DevicePRPEvalContext& context, PrpDeviceBatch& batch);

/// Enqueues the downloads of the words the checks below read (the convergence flag and the
/// keyed-CSR counters) into the batch's hit-CSR block. The cluster selection calls it
/// together with its own downloads, before its wait.
void prp_device_download_hit_csr_flags(DevicePRPEvalContext& context, PrpDeviceBatch& batch);

/// After the wait, the limit the stage met: the probe cap (an insertion overflow), then the
/// round budget (the convergence flag still 0); none when it met neither.
PrpDeviceLimit prp_hit_csr_limit(const PrpDeviceBatch& batch);

/// After the wait, in order: the number of keyed-CSR entries against N, a fill failure
/// without an insertion overflow (each fatal).
void prp_check_keyed_csr_results(const PrpDeviceBatch& batch);

}  // namespace qrl
