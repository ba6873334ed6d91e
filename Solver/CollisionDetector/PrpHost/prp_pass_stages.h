#pragma once
// The stages of one PRP untangling pass that the host and the device drivers share: the
// contour classification, the pass statistics, the selection of each contour's best
// result with the merge capture and the finalisation, the suppression of contours adjacent
// to larger ones, the per-contour debug records, the summary log, the determinism
// fingerprints and the response pairs with their region tables. The drivers differ only in
// how normals are computed, how runtimes are set up and how a candidate direction is
// evaluated.

#include "Compute/device.h"
#include "Compute/stream.h"
#include "Solver/CollisionDetector/PrpCore/prp_combo_scoring.h"
#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/untangling_data.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace qrl {

/// Classifies every contour of untangling.intersection_contours into contour_types (type,
/// pair count, loop-pair boundary flags and the two side-closed flags) under the profile
/// scope "classify_contours"; returns the number of contours of a defined type.
uint prp_classify_contours(HostUntanglingData& untangling, const HostCollisionData& collision,
                           const HostMeshData& mesh);

/// The pass counts (mesh sizes, pairs n, contours C, classified u, loop pairs L) written into
/// the scene's debug statistics when prp_debug or collect_iteration_debug is set.
void prp_store_pass_counts(SceneParams& params, const HostMeshData& mesh, uint n, uint C, uint u, uint L);

/// The fingerprint of the contours ("P2_contours": each pair list, then the pair sides),
/// computed and logged only while prp_debug is set.
void prp_log_contours_fingerprint(const HostUntanglingData& untangling);

/// The fingerprint of the classification ("P3_classify"), computed and logged only while
/// prp_debug is set.
void prp_log_classify_fingerprint(uint classified_count, const std::vector<ContourTypeInfo>& types);

/// The fingerprints of the selected results ("P4a_eval_scalars", "P4b_eval_hitlists",
/// "P4c_canonical_hitsets"; with per_field also one "P4f_<field>" line per scalar field),
/// computed and logged only while prp_debug is set.
void prp_log_result_fingerprints(const std::vector<PRPMinContourHitInfo>& results, bool per_field);

/// What the selection and finalisation of a group of contours read.
struct PrpSelectionInputs {
    const HostUntanglingData& untangling;
    const HostCollisionData& collision;
    const HostMeshData& mesh;
    const std::vector<std::vector<uint>>& vert_adj_contours;  // sorted contour-side keys per vertex
    const std::vector<uint2>& contour_object_ids;
    const std::vector<float3>& face_normals;
    const std::vector<float3>& edge_normals;
    const std::vector<float3>& vert_normals;
};

/// Selects the best result of every listed contour into best_results (the response counts
/// accumulate over the groups of one pass when accumulate_counts is set, else they count
/// this group only), captures the pre-finalisation merge data and finalises the selected
/// results. Each step is one profile scope named scope_prefix + "." + its name.
void prp_select_capture_finalise(std::vector<PRPMinContourHitInfo>& best_results,
                                 std::vector<SceneParams::PRPDebugInfo>& contour_debug_infos,
                                 std::vector<PrpStandardContourRuntime>& runtimes,
                                 const std::vector<uint>& contour_ids, bool accumulate_counts,
                                 std::vector<std::vector<uint>>& contour_merge_adjacency,
                                 std::vector<float>& contour_penetration_area, const PrpSelectionInputs& in,
                                 std::string_view scope_prefix);

/// Under the profile scope "suppress_adjacent_contours": the contours adjacent to a larger
/// one lose their response (their pair count and evaluation time are zeroed too); returns
/// them in suppression order.
std::vector<uint> prp_suppress_adjacent_contours(const std::vector<std::vector<uint>>& contour_merge_adjacency,
                                                 const std::vector<float>& contour_penetration_area,
                                                 const std::vector<uint>& active_contours,
                                                 std::vector<PRPMinContourHitInfo>& best_results,
                                                 std::vector<uint>& contour_ef_pair_count,
                                                 std::vector<double>& contour_eval_time_ms);

/// One eval-debug record per contour below untangling_process_contours_count (the caller
/// checks prp_debug).
void prp_write_contour_eval_debug_records(const std::vector<PRPMinContourHitInfo>& best_results,
                                          const std::vector<double>& contour_eval_time_ms,
                                          const std::vector<uint>& contour_ef_pair_count,
                                          const std::vector<uint2>& contour_object_ids,
                                          const std::vector<uint2>& contour_topology_ids,
                                          const HostUntanglingData& untangling, uint process_contours_count);

/// The summary lines of a pass over the contours below process_contours_count: their ids, ray
/// counts, response objectives and displacement costs (with depths: also the penetration
/// depths), then "<label> Total ray-casting time for all contours: {:.2f} ms".
void prp_log_pass_summary(const std::vector<PRPMinContourHitInfo>& best_results, uint process_contours_count,
                          double elapsed_ms, std::string_view label, bool with_depths);

/// Rebuilds the response pairs of the selected results into the untangling record (logging
/// the fingerprint "P5_response_pairs" under prp_debug) under the profile scope
/// "construct_constraints", appends them after the contact pairs of the device collision
/// record, and rebuilds the region tables from them.
void prp_construct_and_apply_responses(compute::Device& device, compute::Stream& stream,
                                       DeviceCollisionData* collision, HostCollisionData* host_collision,
                                       HostUntanglingData& untangling, const HostMeshData& mesh,
                                       const std::vector<float3>& face_normals,
                                       const std::vector<float3>& edge_normals,
                                       const std::vector<float3>& vert_normals,
                                       const std::vector<PRPMinContourHitInfo>& best_results);

}  // namespace qrl
