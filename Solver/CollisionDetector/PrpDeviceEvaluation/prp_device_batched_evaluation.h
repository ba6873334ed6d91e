#pragma once
// The device evaluation of one candidate direction (combo) for a chunk of at most 32
// contour runtimes, after the packing step has uploaded the chunk's candidate and request
// tables. Each listed runtime with the combo is one task (task t = position t of the list).
// The stages run in this order, each reading what the earlier ones left in the batch and
// in the device tables: ray casting with capacity retries, exact filtering into compact
// hits with the per-task tables, the hit CSR and union-find, the cluster selection, and the
// host evaluation of the kept hits.

#include "Solver/CollisionDetector/PrpCore/prp_combo_scoring.h"
#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_eval_context.h"

#include <vector>

namespace qrl {

/// Entry of a chunk: checks that the combo is active and not yet converged for every listed
/// runtime (fatal otherwise, as is a listed index beyond the runtime list), sets the chunk
/// block of the batch (contour_ids, combo_idx, T, R, dirs) and uploads the directions into
/// prp_batch_combo_dirs. contour_ids must not be empty.
void prp_device_begin_batch(DevicePRPEvalContext& ctx, PrpDeviceBatch& batch,
                            const std::vector<PrpStandardContourRuntime>& runtimes,
                            const std::vector<uint>& contour_ids, uint combo_idx);

/// The result of a task without kept hits: the runtime index, the combo, its direction and
/// the current ring levels; everything else default.
void prp_fill_task_result_header(PRPMinContourHitInfo& record, const PrpStandardContourRuntime& runtime,
                                 uint runtime_index, uint combo_idx);

/// Evaluates combo combo_idx of the listed runtimes on the device (profile scope
/// "evaluate_batched_combos"). Returns one record per runtime of the list `runtimes`,
/// indexed by runtime index; only the listed runtimes' records are filled. An empty list
/// returns default records and touches no device table. A chunk that meets a limit of
/// ctx.limits stops at that stage, leaves the limit in ctx.met_limit and returns default
/// records, which the caller replaces. use_level_candidates is the packing step's flag;
/// the uploaded tables already reflect it.
std::vector<PRPMinContourHitInfo> evaluate_batched_combos(DevicePRPEvalContext& ctx,
                                                          const std::vector<PrpStandardContourRuntime>& runtimes,
                                                          const std::vector<uint>& contour_ids, uint combo_idx,
                                                          bool use_level_candidates);

}  // namespace qrl
