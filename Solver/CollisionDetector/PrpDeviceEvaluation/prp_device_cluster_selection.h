#pragma once
// The cluster selection of one chunk's device evaluation: for every task, the one hit
// cluster it keeps. On the device it resets and gathers the statistics of every cluster
// (task, hit count, kept-hit count, boundary attachment, coverage of the contour's
// edge–face pairs, canonical key; the coverage rows hold the pairs' vertices only, so the
// mask that is cleared per evaluation follows the contours' pairs, not the mesh), picks
// each task's best candidate in five passes of
// atomic maxima and minima, and rewrites prp_runtime_flags: 1 for every hit of the
// selected cluster, 0 for every other hit. The order of comparison and the kernels are in
// prp_cluster_culling_kernel.h.
//
// The host sizes the tables, records every command on the stream without waiting, then
// downloads the flags and counters of this stage and of the two before it (the keyed-CSR
// words and the union-find's convergence flag) and synchronises once. The deferred checks
// of broken invariants then run in a fixed order, each a fatal error with its own message:
// the selection's error flag (a parent outside the hits), the exact filter's compact
// overflow, the keyed CSR's entry count and a fill failure without an insertion overflow.
// Then the limits the chunk may have met, in this order: the keyed CSR's probe cap, the
// union-find's round budget, the coverage rows (more candidate clusters than rows); the
// first one met goes to batch.limit. With prp_debug set, the per-task device summary is
// recorded before the downloads and its statistics stored when no limit was met.

#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_eval_context.h"

namespace qrl {

/// Selects one cluster per task of the batch and culls every other compact hit (see above).
/// Expects the batch's N ≥ 1 compact hits, their flags set to 1 and the union-find parents
/// on the device; leaves the selected roots in prp_batch_selected_roots (N: none), or the
/// limit met in batch.limit. The coverage rows are ctx.limits.coverage_rows when set, else
/// 64 per task, at least 2048.
void prp_device_select_clusters(DevicePRPEvalContext& ctx, PrpDeviceBatch& batch);

/// Whether the coverage mask of a full chunk fits the device tables' 32-bit sizes for any
/// contours of a mesh of num_verts vertices: a row holds 2 bits per vertex of a task's
/// edge-face pairs, at most 2 per mesh vertex, for each of the chunk's largest number of
/// clusters. The selection stops the process when the mask does not fit, so a scene beyond
/// this bound is refused before a frame.
bool prp_device_coverage_mask_fits(uint num_verts);

}  // namespace qrl
