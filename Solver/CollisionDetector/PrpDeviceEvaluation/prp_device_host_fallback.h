#pragma once
// The host evaluation of candidate directions inside a device PRP pass, for the chunks the
// device evaluation cannot take (a chunk that met one of its limits, prp_device_limits.h): the
// host pass's batched evaluation of one direction (prp_batched_evaluation.h), casting against
// per-object host hierarchies. The hierarchies, the hit buckets sized to the mesh and (when
// the context has none) the per-vertex contour-side keys are built on the first call and kept
// in the context's host_fallback for the rest of the driver call, so a pass that never meets
// a limit builds none of them.

#include "Solver/CollisionDetector/PrpCore/prp_combo_scoring.h"
#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_candidate_upload.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_eval_context.h"

#include <vector>

namespace qrl {

/// Evaluates combo combo_idx of the listed contours on the host and returns
/// ctx.contour_count records indexed by contour id, with the listed contours' evaluations.
/// Points the listed runtimes at host hierarchies of their side objects (the device pass
/// leaves those unset), valid until the context ends. Adds the evaluation time to
/// ctx.contour_raycast_ms.
std::vector<PRPMinContourHitInfo> prp_host_evaluate_contours(DevicePRPEvalContext& ctx,
                                                             std::vector<PrpStandardContourRuntime>& runtimes,
                                                             const std::vector<uint>& contour_ids, uint combo_idx,
                                                             bool use_level_candidates);

/// prp_host_evaluate_contours behind the device evaluator's contract: the device driver with
/// every direction evaluated on the host.
PrpDeviceComboEvaluator prp_host_combo_evaluator();

}  // namespace qrl
