/*
 * Re-evaluates each selected PRP result from its materialised hits and records its values before
 * and after. For each listed contour, prp_finalize_selected_best_hit_infos skips out-of-range ids
 * and terminal results, then range-checks the hits. It recomputes the penetration measures and
 * hit_count, recounts anchor coverage over the runtime's edge-face pairs, and derives
 * response_objective and cost_per_covered. With prp_debug, write_finalize_debug logs the change
 * and stores it in the scene's debug info, using FinalizeSnapshot copies taken before and after.
 */
#include "Solver/CollisionDetector/PrpHost/prp_finalisation.h"

#include "Compute/log.h"
#include "Solver/CollisionDetector/PrpHost/prp_selection.h"
#include "Solver/SimulationCore/scene_params.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

namespace qrl {

namespace {

/// The values logged and stored before and after the re-evaluation.
struct FinalizeSnapshot {
    uint hit_count = 0;
    float depth = 0.0f;
    float objective = 0.0f;
    float cost = 0.0f;
    uint covered = 0;
    float coverage = 0.0f;
};

// hit_count is passed in separately from the result, so the pre snapshot keeps the count stored at
// selection before it is replaced.
FinalizeSnapshot snapshot(const PRPMinContourHitInfo& b, uint hit_count) {
    return {hit_count, b.depth, b.objective, b.cost, b.covered_anchor_count, b.coverage};
}

// The same anchors value, the recounted one, is printed next to both the pre and the post covered
// counts.
void write_finalize_debug(uint c, const FinalizeSnapshot& pre, const FinalizeSnapshot& post, uint anchors) {
    compute::log_info(
        "  [Finalize response evaluation] Contour {}: hits {} -> {}, coverage {}/{} ({:.6f}) -> {}/{} ({:.6f}), depth "
        "{:.6e} -> {:.6e}, objective {:.6e} -> {:.6e}, cost {:.6e} -> {:.6e}.",
        c, pre.hit_count, post.hit_count, pre.covered, anchors, pre.coverage, post.covered, anchors, post.coverage,
        pre.depth, post.depth, pre.objective, post.objective, pre.cost, post.cost);
    SceneParams::PRPDebugInfo& info = get_scene_params().prp_debug_info;
    // Keys go under "prp.c<c>.finalize.", with one pre_ and one post_ entry for each snapshot
    // field.
    const std::string p = "prp.c" + std::to_string(c) + ".finalize.";
    info.uint_stats[p + "pre_hit_count"] = pre.hit_count;
    info.uint_stats[p + "post_hit_count"] = post.hit_count;
    info.uint_stats[p + "pre_covered_anchor_count"] = pre.covered;
    info.uint_stats[p + "post_covered_anchor_count"] = post.covered;
    info.float_stats[p + "pre_contour_coverage"] = pre.coverage;
    info.float_stats[p + "post_contour_coverage"] = post.coverage;
    info.float_stats[p + "pre_penetration_depth"] = pre.depth;
    info.float_stats[p + "post_penetration_depth"] = post.depth;
    info.float_stats[p + "pre_penetration_objective"] = pre.objective;
    info.float_stats[p + "post_penetration_objective"] = post.objective;
    info.float_stats[p + "pre_displacement_cost"] = pre.cost;
    info.float_stats[p + "post_displacement_cost"] = post.cost;
}

}  // namespace

void prp_finalize_selected_best_hit_infos(std::vector<PRPMinContourHitInfo>& best_results,
                                          const std::vector<PrpStandardContourRuntime>& runtimes,
                                          const std::vector<uint>& contour_ids,
                                          const HostUntanglingData* untangling_data,
                                          const HostCollisionData* collision_data, const HostMeshData* mesh_data,
                                          const std::vector<float>& face_area, const std::vector<float>& edge_area,
                                          const std::vector<float>& vert_area,
                                          const std::vector<float3>& face_normals,
                                          const std::vector<float3>& edge_normals,
                                          const std::vector<float3>& vert_normals) {
    const bool debug = get_scene_params().prp_debug;
    for (const uint c : contour_ids) {
        // Ids outside either vector are skipped silently, not treated as fatal.
        if (c >= best_results.size() || c >= runtimes.size()) continue;
        PRPMinContourHitInfo& b = best_results[c];
        // Terminal results carry no response; their stored measures are left as they are, and any
        // materialised hit in one is fatal.
        if (b.terminal) {
            if (!b.hits.empty()) {
                compute::log_fatal("PRP no-response contour {} unexpectedly contains {} materialized Hits.", c,
                                   b.hits.size());
            }
            continue;
        }
        // Taken before any field is overwritten, so the debug output compares stored values
        // against recomputed ones.
        const FinalizeSnapshot pre = snapshot(b, b.hit_count);
        // The hits' vertex ids index the masses of the penetration measures: check them first.
        prp_check_finalized_hits(b.hits, mesh_data->num_verts);

        // mesh_data, untangling_data and collision_data are dereferenced without a null check, so
        // they must be non-null whenever a non-terminal contour is listed.
        const PrpPenetrationMeasures m = prp_eval_penetration_v2(b.hits, face_area, edge_area, vert_area,
                                                                 mesh_data->sa_vert_mass, face_normals, edge_normals,
                                                                 vert_normals);
        b.depth = m.depth;
        b.volume = m.volume;
        b.objective = m.objective;
        b.area = m.area;
        b.cost = m.cost;
        // From here on hit_count equals the hit list's length, which may differ from the count
        // stored at selection.
        b.hit_count = static_cast<uint>(b.hits.size());

        const std::vector<uint>& pairs = runtimes[c].ef_pairs;
        const uint covered =
            prp_count_covered_anchors(b.hits, pairs, *untangling_data, *collision_data, mesh_data->num_verts, true);
        const auto anchors = static_cast<uint>(pairs.size());
        b.covered_anchor_count = covered;
        b.anchor_count = anchors;
        // Zero anchors give a coverage of 0 instead of NaN; 3 covered out of 4 anchors gives 0.75.
        b.coverage = anchors == 0 ? 0.0f : static_cast<float>(covered) / static_cast<float>(anchors);
        b.response_objective = prp_response_key(b.objective, b.coverage);
        // No covered anchor gives infinity; cost 2.0 over 4 covered anchors gives 0.5.
        b.cost_per_covered =
            covered > 0 ? b.cost / static_cast<float>(covered) : std::numeric_limits<float>::infinity();

        if (debug) write_finalize_debug(c, pre, snapshot(b, b.hit_count), anchors);
    }
}

}  // namespace qrl
