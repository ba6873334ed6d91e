#pragma once
// The last stage of one chunk's device evaluation of a candidate direction: the per-task
// device summary (debug statistics only), the compaction of the hits the cluster selection
// kept, their read-back, grouping by task and rebuild into hit records, and the host scoring
// that the CPU path of PRP uses as well, into one result record per contour runtime.
//
// The compaction order comes from atomic slot allocation and differs from run to run; each
// task's hits are put into the canonical order of prp_sort_hits_canonically before they are
// scored and kept, the order the host evaluation uses too, so the scores, the hit lists and
// everything built from them have the same bits in every run and on both paths.

#include "Solver/CollisionDetector/PrpCore/prp_combo_scoring.h"
#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_eval_context.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/mesh_data.h"

#include <vector>

namespace qrl {

/// The hit record of a compact hit: index word w, attribute word a, the task's direction and
/// the host mesh's faces and edges. group and flag are 0; bary holds the weights of the first
/// face vertex and the second (vertex–face, face–vertex) or of the first vertex of each edge
/// (edge–edge).
RayCasting::HitInfo prp_rebuild_hit_info(const uint2& w, const float4& a, const float3& dir,
                                         const std::vector<uint3>& faces, const std::vector<uint2>& edges);

/// Records the device summary of the batch's T tasks: resets prp_batch_combo_summary, adds
/// every kept hit to its task's record and enqueues the download of the T records into
/// batch.combo_summaries. The cluster selection calls it, when prp_debug is set, after its
/// culling kernel and before its flag downloads; its synchronisation completes the download.
void prp_device_record_combo_summary(DevicePRPEvalContext& ctx, PrpDeviceBatch& batch);

/// Stores the "prp.gpu.shadow_eval." statistics of the downloaded summaries (hit counts
/// summed lane by lane with 32-bit wrap, the largest depth from 0.0), each only while
/// prp_debug is set. Called after the selection's checks have passed.
void prp_device_store_shadow_eval_stats(const std::vector<PRPDeviceComboSummary>& summaries);

/// Compacts the kept hits of the batch's N compact hits, reads them back, groups them by
/// task and scores each task on the host. Returns one record per runtime (indexed by runtime
/// index); only the batch's tasks are filled: their header (contour, combo, direction,
/// unculled count, ring levels) always, their scores and hits when they kept a hit. With
/// prp_debug the raw and kept counts are added to "prp.gpu.host_eval.raw_hit_count" and
/// "prp.gpu.host_eval.valid_hit_count" (saturating). A compacted hit whose task is not below
/// T is fatal. The runtimes are read, never written.
std::vector<PRPMinContourHitInfo> prp_device_evaluate_kept_hits(DevicePRPEvalContext& ctx, PrpDeviceBatch& batch,
                                                                const std::vector<PrpStandardContourRuntime>& runtimes);

}  // namespace qrl
