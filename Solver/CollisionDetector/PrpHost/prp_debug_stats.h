#pragma once
// PRP debug statistics: what PRP evaluated and chose, per contour and per candidate
// direction (combo), as named entries of a SceneParams::PRPDebugInfo. Keys are dotted
// strings starting with "prp.c" and the contour id; numbers are decimal without leading
// zeros. Every write replaces the value stored under its key; nothing here clears a map.
// Flags listed as "bool + uint" are written into both maps under the same key, the uint copy
// holding 0 or 1.

#include "Solver/CollisionDetector/PrpCore/prp_combo_scoring.h"
#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/untangling_data.h"

#include <array>

namespace qrl {

/// With prp_debug set: the runtime's combo count, the intrinsic-candidate settings and
/// counts per side, and for every combo its optimisation flags and its evaluation and
/// optimisation groups, into debug_info. Does nothing without prp_debug.
void export_runtime_combo_debug(const PrpStandardContourRuntime& runtime, SceneParams::PRPDebugInfo& debug_info);

/// One contour's selected result and metadata into the scene's prp_debug_info (the caller
/// checks prp_debug).
void prp_write_contour_eval_debug(uint contour, const PRPMinContourHitInfo& result, float raycast_ms,
                                  uint ef_pair_count, const std::array<uint, 2>& object_ids,
                                  const std::array<uint, 2>& topology_ids, ContourType contour_type);

}  // namespace qrl
