#pragma once
// Selection of one result per PRP contour, the merge data of the selected results, and the
// suppression of contours whose response would duplicate a larger neighbour's.
//
// Per batch of contours the driver calls select_runtime_best_results, then
// prp_capture_pre_finalize_contour_merge_data; after the last batch it calls
// prp_select_pre_finalize_contours_to_suppress once and clears the result of every
// suppressed contour with prp_clear_suppressed_contour_response.
//
// A result is selectable when it is eligible, holds hits, covers at least one anchor, and
// has a finite objective and a finite coverage above 0. Among the selectable combo results
// of a contour the first best one by prp_combo_result_better wins (ties keep the earlier).
// A contour without one must carry the explicit no-response flag.
//
// Contour-side keys are 2·contour + side; keys k and k XOR 1 name the two sides of one
// contour.

#include "Solver/CollisionDetector/PrpCore/prp_combo_scoring.h"
#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"
#include "Solver/CollisionDetector/PrpCore/ray_casting_bvh.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/scene_params.h"

#include <vector>

namespace qrl {

/// The names of the two per-pass counters of select_runtime_best_results.
inline constexpr const char* prp_response_contour_count_key = "prp_response_contour_count";
inline constexpr const char* prp_no_response_contour_count_key = "prp_no_response_contour_count";

/// Whether a result may be selected: eligible and scored (prp_result_is_scored).
bool prp_result_is_selectable(const PRPMinContourHitInfo& r);

/// Sets info to the empty response of contour: every measure 0, no hits (storage released),
/// kring_src = kring_dst = all ones, frontier_converged true, response_objective and
/// cost_per_covered +infinity, every flag but frontier_converged false.
void prp_clear_suppressed_contour_response(PRPMinContourHitInfo& info, uint contour);

/// The position of the best selectable result, or results.end() when none is selectable.
std::vector<PRPMinContourHitInfo>::const_iterator find_best_result_in_combo_results(
    const std::vector<PRPMinContourHitInfo>& results);

/// Selects the result of every listed contour into best_results[c]: a copy of its best
/// selectable combo result, the flipped empty response when that result is
/// self-collision flipped (with a warning), or the no-response state when there is none
/// and the runtime carries explicit_no_response (fatal otherwise). Writes the counters
/// "prp_response_contour_count" (flipped contours included) and
/// "prp_no_response_contour_count" into the scene's uint_stats, added to the stored values
/// when accumulate_counts is set, replacing them otherwise. With prp_debug, exports each
/// runtime's combo statistics into contour_debug_infos[c] (when c is below its size).
/// Every listed id must index best_results and runtimes.
void select_runtime_best_results(std::vector<PRPMinContourHitInfo>& best_results,
                                 std::vector<SceneParams::PRPDebugInfo>& contour_debug_infos,
                                 const std::vector<PrpStandardContourRuntime>& runtimes,
                                 const std::vector<uint>& contour_ids, bool accumulate_counts);

/// The contours, other than contour, whose one side holds every source vertex of the hit
/// and whose other side holds every target vertex, ascending. Vertex ids must index
/// vert_adj_contours.
std::vector<uint> get_adj_contours(const RayCasting::HitInfo& hit,
                                   const std::vector<std::vector<uint>>& vert_adj_contours, uint contour);

/// For every listed contour c: contour_penetration_area[c] = area of best_results[c], and
/// contour_merge_adjacency[c] = the adjacent contours (get_adj_contours over its hits) that
/// separate the same two objects (unordered), ascending. Size mismatches and ids out of
/// range are fatal.
void prp_capture_pre_finalize_contour_merge_data(std::vector<std::vector<uint>>& contour_merge_adjacency,
                                                 std::vector<float>& contour_penetration_area,
                                                 const std::vector<PRPMinContourHitInfo>& best_results,
                                                 const std::vector<uint>& contour_ids,
                                                 const std::vector<std::vector<uint>>& vert_adj_contours,
                                                 const std::vector<uint2>& contour_object_ids);

/// Greedy suppression: the active contours with adjacent contours, by area descending (ties
/// by ascending id), each not yet suppressed one suppressing its active neighbours. Returns
/// the suppressed ids ascending. Size mismatches, ids out of range, duplicated active ids
/// and non-finite areas are fatal.
std::vector<uint> prp_select_pre_finalize_contours_to_suppress(
    const std::vector<std::vector<uint>>& contour_merge_adjacency, const std::vector<float>& contour_penetration_area,
    const std::vector<uint>& active_contours);

}  // namespace qrl
