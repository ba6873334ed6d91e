/*
 * Evaluates one combo for a chunk of runtimes. prp_device_begin_batch validates each listed
 * runtime and uploads its direction, then ray casting, exact filtering, the hit CSR, cluster
 * selection and evaluation of the kept hits run in sequence on one shared batch. Any stage may set
 * batch.limit; the later stages are then skipped and the limit is handed to the caller through
 * ctx.met_limit. When casting reports no hit, or filtering returns false with no limit set, each
 * listed task gets only a header record.
 */
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_batched_evaluation.h"

#include "Compute/log.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_cluster_selection.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_exact_filtering.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_hit_csr.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_host_evaluation.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_ray_casting.h"
#include "Solver/CollisionDetector/PrpCore/prp_profiler.h"
#include "Solver/Utils/resize_device_buffer.h"

#include <algorithm>

namespace qrl {

void prp_device_begin_batch(DevicePRPEvalContext& ctx, PrpDeviceBatch& batch,
                            const std::vector<PrpStandardContourRuntime>& runtimes,
                            const std::vector<uint>& contour_ids, uint combo_idx) {
    // Cleared first, so a reused batch keeps no entries from an earlier chunk; the position of a
    // runtime in contour_ids becomes its task index.
    batch.contour_ids.clear();
    batch.dirs.clear();
    batch.combo_idx = combo_idx;
    for (const uint r : contour_ids) {
        if (r >= runtimes.size()) {
            compute::log_fatal("GPU PRP contour {} is out of range for {} runtimes.", r, runtimes.size());
        }
        const PrpStandardContourRuntime& runtime = runtimes[r];
        const auto& active = runtime.active_combos;
        // binary_search requires active_combos sorted ascending; the second test keeps
        // combo_dirs[combo_idx] in range.
        if (!std::binary_search(active.begin(), active.end(), combo_idx) || combo_idx >= runtime.combo_dirs.size()) {
            compute::log_fatal("Combo idx {} is not active for contour {}", combo_idx, r);
        }
        // A combo_done shorter than combo_idx counts as not converged rather than as an error.
        if (combo_idx < runtime.combo_done.size() && runtime.combo_done[combo_idx] != 0) {
            compute::log_fatal("Combo idx {} is already converged for contour {}", combo_idx, r);
        }
        batch.contour_ids.push_back(r);
        batch.dirs.push_back(runtime.combo_dirs[combo_idx]);
    }
    batch.T = static_cast<uint>(batch.contour_ids.size());
    batch.R = prp_task_slot_count(batch.T);
    DeviceUntanglingData& u = *ctx.untangling;
    // Sized to at least one entry, so a chunk with T = 0 never requests an empty buffer.
    resize_device_buffer(*ctx.device, u.prp_batch_combo_dirs, std::max(batch.T, 1u), "prp_batch_combo_dirs");
    *ctx.stream << u.prp_batch_combo_dirs.view(0, batch.T).copy_from(batch.dirs.data());
}

void prp_fill_task_result_header(PRPMinContourHitInfo& record, const PrpStandardContourRuntime& runtime,
                                 uint runtime_index, uint combo_idx) {
    record.contour_idx = runtime_index;
    record.combo_idx = combo_idx;
    record.sep_dir = runtime.combo_dirs[combo_idx];
    record.kring_src = runtime.k_src;
    record.kring_dst = runtime.k_dst;
}

std::vector<PRPMinContourHitInfo> evaluate_batched_combos(DevicePRPEvalContext& ctx,
                                                          const std::vector<PrpStandardContourRuntime>& runtimes,
                                                          const std::vector<uint>& contour_ids, uint combo_idx,
                                                          bool /*use_level_candidates*/) {
    ScopedPRPProfile scope("evaluate_batched_combos");
    // Sized to the whole runtime list so that records are addressed by runtime index, not by task
    // position.
    std::vector<PRPMinContourHitInfo> results(runtimes.size());
    if (contour_ids.empty()) return results;

    PrpDeviceBatch batch;
    prp_device_begin_batch(ctx, batch, runtimes, contour_ids, combo_idx);
    const bool any_hit = prp_device_batched_ray_casting(ctx, batch);
    if (any_hit && prp_device_exact_filtering(ctx, batch, runtimes)) {
        prp_device_build_hit_csr(ctx, batch);
        // Each of the two later stages may set a limit, so batch.limit is checked again before
        // each one runs.
        if (batch.limit == PrpDeviceLimit::none) prp_device_select_clusters(ctx, batch);
        if (batch.limit == PrpDeviceLimit::none) return prp_device_evaluate_kept_hits(ctx, batch, runtimes);
    }
    if (batch.limit != PrpDeviceLimit::none) {
        // The records stay default; the caller sees ctx.met_limit and replaces them.
        ctx.met_limit = batch.limit;
        return results;
    }
    // Only the listed runtimes get a header; every other record stays default.
    for (const uint r : batch.contour_ids) prp_fill_task_result_header(results[r], runtimes[r], r, combo_idx);
    return results;
}

}  // namespace qrl
