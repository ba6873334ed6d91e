#pragma once
// The device direction evaluator of the PRP pass: one candidate direction (combo) of a list
// of contours, evaluated in chunks of at most 32 contours. Task t of a chunk is the chunk's
// contour at position t, so task indices restart at 0 in every chunk.
//
// Per chunk the candidate primitives and ray requests of the tasks are packed into host
// lists and uploaded into the PRP batch tables of the device untangling record:
// - static tables (depend on the candidate lists only): per task its contour, the id spans
//   {first id, last − first + 1} of its target faces, target edges and source faces (an
//   empty list gives {first id of the side object's range, 0}), the prefix and id tables of
//   its source faces F0, target faces F1 and target edges E1, and the ray requests
//   (vertex-face from V0, edge-edge from E0, face-vertex from V1; one (id, task) entry per
//   candidate, in task order, list order inside a task);
// - dynamic tables (depend on the direction d too): per task the smallest projection p·d of
//   an endpoint of its target edges (0 without target edges), and per edge-edge request the
//   travel limit of its edge (prp_edge_ray_max_dist against the largest such projection).
// The static tables are uploaded again only when the chunk's signature changes: the flag,
// the chunk size and per contour its id, contour_idx, ring levels and, per candidate list,
// its length, first and last id and a 64-bit hash of all its ids (so lists with equal ends
// but different inner ids never share tables).
//
// Then evaluate_batched_combos evaluates the chunk; its wall time is charged to every contour
// of the chunk. A chunk that meets a limit of the device evaluation is evaluated on the host
// instead.

#include "Compute/buffer.h"
#include "Compute/device.h"
#include "Compute/log.h"
#include "Compute/stream.h"
#include "Solver/CollisionDetector/PrpCore/prp_combo_scoring.h"
#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_eval_context.h"
#include "Solver/Utils/resize_device_buffer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace qrl {

/// The largest number of contours (tasks) of one device evaluation.
inline constexpr std::size_t prp_device_max_chunk_tasks = 32;

/// Sizes the device table to at least max(n, 1) elements (n = host.size(), through
/// resize_device_buffer) and, when the host list is not empty, enqueues one upload of the
/// whole list. An empty list leaves the table's former contents in place. The stream reads
/// the host list when it runs the upload, so the list must stay unchanged until the next
/// synchronisation. A list too long for 32-bit indexing is fatal.
template <typename T>
void upload_prp_table(const compute::Device& device, compute::Stream& stream, compute::Buffer<T>& table,
                      const std::vector<T>& host, std::string_view name) {
    if (host.size() > max_resize_device_buffer_count) {
        compute::log_fatal("GPU PRP table {} needs {} elements, beyond 32-bit indexing.", name, host.size());
    }
    const uint n = static_cast<uint>(host.size());
    resize_device_buffer(device, table, n == 0 ? 1u : n, name);
    if (n != 0) stream << table.view(0, n).copy_from(host.data());
}

/// {smallest id, largest − smallest + 1} of an ascending non-empty id list; {fallback_first,
/// 0} for an empty one.
uint2 prp_candidate_span(const std::vector<uint>& ids, uint fallback_first);

/// The static signature of a chunk (see the file comment).
std::vector<std::uint64_t> prp_static_pack_signature(const std::vector<PrpStandardContourRuntime>& runtimes,
                                                     const std::vector<uint>& chunk, bool use_level_candidates);

/// Packs and uploads the tables of one chunk (at most prp_device_max_chunk_tasks contours)
/// for combo `combo_idx`: the static ones when the signature differs from the cached one,
/// the dynamic ones always.
void update_runtime_candidates_pack_upload(DevicePRPEvalContext& ctx,
                                           const std::vector<PrpStandardContourRuntime>& runtimes,
                                           const std::vector<uint>& chunk, uint combo_idx, bool use_level_candidates);

/// Evaluates one combo of the listed contours (for a chunk: with its tables uploaded);
/// returns one record per contour of the context, indexed by contour id. The runtimes are
/// read; a host evaluation also points them at its hierarchies.
using PrpDeviceComboEvaluator = std::function<std::vector<PRPMinContourHitInfo>(
    DevicePRPEvalContext& ctx, std::vector<PrpStandardContourRuntime>& runtimes, const std::vector<uint>& chunk,
    uint combo_idx, bool use_level_candidates)>;

/// The device chunk evaluation (evaluate_batched_combos).
PrpDeviceComboEvaluator prp_device_chunk_evaluator();

/// Evaluates combo `combo_idx` of every listed contour in chunks (pack, upload, evaluate_chunk)
/// and returns ctx.contour_count records indexed by contour id: the listed contours hold
/// their evaluation, the others stay default. A chunk whose evaluation met a limit
/// (ctx.met_limit) is reported through ctx.pass_state (once per limit and state) and
/// evaluated again on the host (prp_device_host_fallback.h). Listed ids index runtimes and
/// are below ctx.contour_count; every listed runtime has combo `combo_idx`.
std::vector<PRPMinContourHitInfo> device_evaluate_batched_contours_of_single_combo(
    DevicePRPEvalContext& ctx, std::vector<PrpStandardContourRuntime>& runtimes,
    const std::vector<uint>& contour_ids, uint combo_idx, bool use_level_candidates,
    const PrpDeviceComboEvaluator& evaluate_chunk = prp_device_chunk_evaluator());

}  // namespace qrl
