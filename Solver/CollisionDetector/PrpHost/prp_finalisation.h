#pragma once
// Finalisation of the selected PRP results, between selection and the response pairs: each
// selected result's hit list is re-evaluated (penetration measures), its anchor coverage is
// recounted from the hits, and every vertex and edge-face pair id that the response pairs
// and region tables will use is range-checked.
//
// Coverage: the hits mark their source vertices on the side of their flag and their target
// vertices on the other side; an edge-face pair whose edge lies on side s is covered when one
// of its edge vertices is marked on side s and one of its face vertices on side 1 − s.

#include "Solver/CollisionDetector/PrpCore/prp_combo_scoring.h"
#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/untangling_data.h"

#include <vector>

namespace qrl {

/// For every listed contour c below the sizes of best_results and runtimes (others are
/// skipped): a no-response result is left alone (fatal when it holds hits); any other gets
/// its penetration measures and hit_count from its hits, its covered_anchor_count,
/// anchor_count and coverage over the runtime's ef_pairs, its response_objective and
/// cost_per_covered. Out-of-range vertex ids, hit flags above 1, edge-face pair ids beyond
/// the edge-face storage and pair roles above 1 are fatal. With prp_debug the values before
/// and after are logged and stored under "prp.c<c>.finalize.*".
void prp_finalize_selected_best_hit_infos(std::vector<PRPMinContourHitInfo>& best_results,
                                          const std::vector<PrpStandardContourRuntime>& runtimes,
                                          const std::vector<uint>& contour_ids,
                                          const HostUntanglingData* untangling_data,
                                          const HostCollisionData* collision_data, const HostMeshData* mesh_data,
                                          const std::vector<float>& face_area, const std::vector<float>& edge_area,
                                          const std::vector<float>& vert_area,
                                          const std::vector<float3>& face_normals,
                                          const std::vector<float3>& edge_normals,
                                          const std::vector<float3>& vert_normals);

}  // namespace qrl
