#pragma once
// The second stage of one chunk's device evaluation. After the fitted ray-casting pass the
// per-task exact-domain counts are scanned into slot offsets; the exact filter's scatter
// pass packs the stored hits into the compact hit tables (prp_runtime_uint2_indices,
// prp_runtime_hit_attrs, prp_batch_compact_task_id), grouped by task in task order. Then
// the per-task tables of the cluster stage are built on the host and uploaded: the
// vertices of each task's edge-face pairs (ascending, unique) and the pairs' records, which
// name their vertices by position in that list, and the locality limits. They depend only on
// the chunk's runtimes and are kept on the device for the rest of the resolve call
// (task_table_cache); their size follows the pairs, not the mesh.
//
// The scatter's overflow flag is downloaded without a wait; the cluster selection checks it
// after its own wait (batch.compact_overflow).

#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_eval_context.h"

#include <cstdint>
#include <vector>

namespace qrl {

/// The key of a chunk's task tables: 0xFFFFFFFF, then the runtime index of every task.
std::vector<std::uint64_t> prp_task_table_key(const std::vector<uint>& contour_ids);

/// Fills the host task tables of the batch (task_ef_prefix, task_ef_edges, task_ef_faces,
/// task_ef_vert_prefix, task_ef_verts, task_ef_row_verts, task_locality_max_hop) from the
/// chunk's runtimes, the host EF pair list and ef_pair_mesh_index. Fatal when a runtime
/// lists a pair beyond the pass's pairs or the records exceed the uint range.
void prp_build_task_tables(const DevicePRPEvalContext& ctx, PrpDeviceBatch& batch,
                           const std::vector<PrpStandardContourRuntime>& runtimes);

/// Compact scatter and task tables. Returns false, touching nothing, when the fitted pass
/// stored no hit (batch.N = 0): the chunk's results then carry only their header fields.
bool prp_device_exact_filtering(DevicePRPEvalContext& ctx, PrpDeviceBatch& batch,
                                const std::vector<PrpStandardContourRuntime>& runtimes);

}  // namespace qrl
