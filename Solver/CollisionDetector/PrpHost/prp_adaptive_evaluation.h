#pragma once
// The adaptive evaluation of the candidate directions of a batch of PRP contours, and the
// optional refinement of each contour's best direction.
//
// evaluate_current_runtime_directions_template evaluates every live combo of every listed
// contour at small k-ring levels first. A result is eligible when it is scored and its hit
// cluster lies strictly inside both rings (or a ring already covers its side), so larger
// rings cannot change it; eligible combos are done. A combo whose response key K is not
// below the best eligible K of its contour is pruned. A side's ring level doubles (0 → 1 →
// 2 → 4 …, capped at the side's largest hop) only while a live combo still needs it. One
// evaluation call per combo index and level serves every contour that needs that combo.
//
// prp_optimize_runtime_directions refines each contour's best direction by trust-region
// steps in the plane perpendicular to it, from a gradient and curvature of the displacement
// cost of the kept hits along their characteristic normals, re-evaluating each step through
// the adaptive loop and keeping it only when the result ranks better.

#include "Solver/CollisionDetector/PrpCore/prp_combo_scoring.h"
#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"

#include <cstddef>
#include <functional>
#include <vector>

namespace qrl {

/// Fills level_candidates of the listed contours at their current k_src and k_dst.
using PrpBuildCandidatesFn = std::function<void(const std::vector<uint>& contour_ids)>;
/// Evaluates one combo of the listed contours; the result is indexed by contour id.
using PrpEvaluateComboFn =
    std::function<std::vector<PRPMinContourHitInfo>(const std::vector<uint>& contour_ids, uint combo_idx,
                                                    bool use_kring_levels)>;
/// Re-evaluates the active combos of the listed contours.
using PrpReevaluateFn =
    std::function<void(std::vector<PrpStandardContourRuntime>& runtimes, const std::vector<uint>& contour_ids)>;

/// The number of expansion levels after which a still-active contour is fatal.
inline constexpr uint prp_max_expansion_levels = 65;

/// Whether result r may be selected at the runtime's current ring levels.
bool prp_result_eligible_at_levels(const PRPMinContourHitInfo& r, const PrpStandardContourRuntime& runtime);

/// The index of the best eligible and scored result (first best kept under
/// prp_combo_result_better), or results.size() when there is none.
std::size_t prp_best_result_index(const std::vector<PRPMinContourHitInfo>& results);

/// Evaluates the active combos of the listed contours (runtimes indexed by contour id) level
/// by level until every contour has finished. An id outside runtimes or outside a returned
/// vector throws std::out_of_range; an empty callback throws std::bad_function_call; a combo
/// index outside the combo lists, an unevaluated live combo, a stalled expansion and more
/// than prp_max_expansion_levels levels are fatal. With verbose and prp_debug each
/// contour's best result is logged.
void evaluate_current_runtime_directions_template(std::vector<PrpStandardContourRuntime>& runtimes,
                                                  const std::vector<uint>& contour_ids, bool verbose,
                                                  const PrpBuildCandidatesFn& build_candidates,
                                                  const PrpEvaluateComboFn& evaluate);

/// The unnormalised normal that characterises a hit at positions x: the target face's
/// normal for VF, the source face's for FV, e_src × e_dst for EE (the vector between the two
/// edge points when that is shorter than 1e-8), (0, 1, 0) otherwise.
float3 get_hit_characteristic_normal(const RayCasting::HitInfo& hit, const std::vector<float3>& x);

/// Refines the best direction of every listed contour by at most `iterations` trust-region
/// steps (0: nothing happens), re-evaluating the stepped directions with reevaluate.
/// Reads mesh.sa_vert_mass and sim.sa_x.
void prp_optimize_runtime_directions(std::vector<PrpStandardContourRuntime>& runtimes,
                                     const std::vector<uint>& contour_ids, const HostMeshData& mesh,
                                     const HostSimulationData& sim, uint iterations, const PrpReevaluateFn& reevaluate);

}  // namespace qrl
