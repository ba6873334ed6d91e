/*
 * Writes PRP debug statistics into a SceneParams::PRPDebugInfo through DebugWriter, which puts a
 * fixed key prefix in front of each entry and stores it in the uint, float or bool map.
 * export_runtime_combo_debug walks one contour runtime. It writes the combo count, the
 * intrinsic-candidate settings, per-side candidate counts and deformed-distance statistics, then
 * for each combo its optimisation flags and two result groups built by write_group and
 * write_result_block. prp_write_contour_eval_debug stores a contour's selected result, its
 * metadata and its best direction into the scene's own debug info. The prefix depends only on the
 * contour id, so repeated calls overwrite the same keys instead of adding new ones.
 */
#include "Solver/CollisionDetector/PrpHost/prp_debug_stats.h"

#include "Solver/CollisionDetector/PrpHost/prp_selection.h"

#include <algorithm>
#include <string>

namespace qrl {

namespace {

/// Writes into one record under keys that share a prefix.
struct DebugWriter {
    // Held by reference, so a writer must not outlive the record it writes into.
    SceneParams::PRPDebugInfo& info;
    // Prepended verbatim to every key, so it carries its own trailing separator: "prp.c3." plus
    // "hit_count" gives "prp.c3.hit_count".
    std::string prefix;

    // Each setter assigns through operator[], which creates the key on its first write and
    // replaces any earlier value after that.
    void u(const std::string& key, uint value) const { info.uint_stats[prefix + key] = value; }
    void f(const std::string& key, float value) const { info.float_stats[prefix + key] = value; }
    void b(const std::string& key, bool value) const { info.bool_stats[prefix + key] = value; }
    /// A flag written into both the bool and the uint map.
    void bu(const std::string& key, bool value) const {
        b(key, value);
        u(key, value ? 1u : 0u);
    }
};

/// The result block of one combo group.
void write_result_block(const DebugWriter& w, const PRPMinContourHitInfo& r) {
    w.u("hit_count", r.hit_count);
    w.u("unculled_hit_count", r.unculled);
    w.u("opt_iter_count", r.opt_iter_count);
    w.u("opt_accepted_count", r.opt_accepted_count);
    w.bu("self_collision_flipped", r.self_collision_flipped);
    w.f("penetration_depth", r.depth);
    w.f("penetration_volume", r.volume);
    w.f("penetration_objective", r.objective);
    w.f("response_objective", r.objective);
    w.f("displacement_cost", r.cost);
    w.u("covered_anchor_count", r.covered_anchor_count);
    w.u("boundary_anchor_count", r.anchor_count);
    w.b("response_eligible", r.eligible);
    w.b("frontier_converged", r.frontier_converged);
    w.b("full_mesh_evaluated", r.full_mesh_evaluated);
    // True only when there is at least one anchor and all of them are covered; zero anchors give
    // false even though covered equals anchor_count then.
    w.b("full_contour_coverage", r.anchor_count != 0 && r.covered_anchor_count == r.anchor_count);
    w.u("expansion_level_count", r.expansion_level_count);
    w.u("evaluated_kring_src", r.kring_src);
    w.u("evaluated_kring_dst", r.kring_dst);
    w.u("max_frontier_hop_src", r.max_frontier_hop_src);
    w.u("max_frontier_hop_dst", r.max_frontier_hop_dst);
    w.f("best_direction.x", r.sep_dir.x);
    w.f("best_direction.y", r.sep_dir.y);
    w.f("best_direction.z", r.sep_dir.z);
}

/// "present" and "has_valid_hits" of a group, then its result block when present.
void write_group(const DebugWriter& w, bool present, const PRPMinContourHitInfo& r) {
    w.bu("present", present);
    // Selectability is asked only of a present group, so an absent group always reads false here.
    w.bu("has_valid_hits", present && prp_result_is_selectable(r));
    if (present) write_result_block(w, r);
}

}  // namespace

void export_runtime_combo_debug(const PrpStandardContourRuntime& runtime, SceneParams::PRPDebugInfo& debug_info) {
    const SceneParams& params = get_scene_params();
    // Returns before any key is built, so with prp_debug off the record is left untouched.
    if (!params.prp_debug) return;
    // Contour 7, for example, gives the prefix "prp.c7.".
    const std::string p = "prp.c" + std::to_string(runtime.contour_idx) + ".";
    const auto combo_count = static_cast<uint>(runtime.combo_dirs.size());
    DebugWriter{debug_info, p}.u("combo_count", combo_count);

    const DebugWriter in{debug_info, p + "intrinsic_contour_side_candidates."};
    in.b("use_rest_geodesic_distance", params.PRP_use_rest_geodesic_distance_for_intrinsic_candidates);
    in.b("use_blended_coordinates", params.PRP_use_blended_intrinsic_coordinates);
    in.f("blend_weight", params.PRP_intrinsic_blend_weight);
    in.b("enabled", params.PRP_use_intrinsic_contour_side_candidates);
    in.b("applied", runtime.intrinsic_candidates_active);
    // The bool and uint maps are separate, so enabled and applied keep one entry in each map under
    // the same key.
    in.u("enabled", params.PRP_use_intrinsic_contour_side_candidates ? 1u : 0u);
    in.u("applied", runtime.intrinsic_candidates_active ? 1u : 0u);
    in.bu("use_deformed_boundary_distance", params.PRP_use_deformed_boundary_distance_for_intrinsic_candidates);
    // The two sides fold into one value: the smaller of their minimum separations and, below, the
    // larger of their maximum separations.
    in.f("min_boundary_separation",
         std::min(runtime.min_boundary_separation[0], runtime.min_boundary_separation[1]));
    in.f("max_boundary_separation",
         std::max(runtime.max_boundary_separation[0], runtime.max_boundary_separation[1]));

    // r is the side role; prp_family_* + r selects the role-r entry of each candidate family, both
    // in the before-counts and in level_candidates.
    for (uint r = 0; r < 2; ++r) {
        const DebugWriter s{debug_info, in.prefix + "role" + std::to_string(r) + "."};
        s.u("vertex_count_before", runtime.candidate_counts_before_intrinsic[prp_family_verts + r]);
        s.u("edge_count_before", runtime.candidate_counts_before_intrinsic[prp_family_edges + r]);
        s.u("face_count_before", runtime.candidate_counts_before_intrinsic[prp_family_faces + r]);
        s.u("vertex_count_after", static_cast<uint>(runtime.level_candidates[prp_family_verts + r].size()));
        s.u("edge_count_after", static_cast<uint>(runtime.level_candidates[prp_family_edges + r].size()));
        s.u("face_count_after", static_cast<uint>(runtime.level_candidates[prp_family_faces + r].size()));
        // q is the number of deformed-distance queries cached for this side; shortened is how many
        // of them are listed as shortened.
        const auto q = static_cast<uint>(runtime.deformed_dist_cache[r].size());
        const auto shortened = static_cast<uint>(runtime.deformed_dist_shortened[r].size());
        s.u("deformed_distance_query_count", q);
        s.u("deformed_distance_shortened_count", shortened);
        // With no queries, the ratio, minimum and maximum are written as 0 instead of dividing by
        // zero or reading the stored extremes; 3 shortened out of 12 gives 0.25.
        s.f("deformed_distance_shortened_ratio",
            q == 0 ? 0.0f : static_cast<float>(shortened) / static_cast<float>(q));
        s.f("deformed_distance_min", q == 0 ? 0.0f : runtime.deformed_dist_min[r]);
        s.f("deformed_distance_max", q == 0 ? 0.0f : runtime.deformed_dist_max[r]);
    }

    // Default result for combos that have no stored result, so every combo index below combo_count
    // still writes a full set of keys.
    const PRPMinContourHitInfo empty;
    for (uint j = 0; j < combo_count; ++j) {
        // A runtime whose combo lists are shorter than its directions reads as unevaluated.
        const PRPMinContourHitInfo& R = j < runtime.combo_results.size() ? runtime.combo_results[j] : empty;
        const DebugWriter c{debug_info, p + "combo" + std::to_string(j) + "."};
        // A combo counts as selected for optimisation once it has run at least one iteration.
        c.bu("opt_selected", R.opt_iter_count != 0);
        c.u("opt_iter_count", R.opt_iter_count);
        c.u("opt_accepted_count", R.opt_accepted_count);
        // Flag lists shorter than the combo count read as not pruned here and as not evaluated
        // below.
        c.bu("objective_pruned", j < runtime.combo_pruned.size() && runtime.combo_pruned[j] != 0);
        const bool evaluated = j < runtime.combo_evaluated.size() && runtime.combo_evaluated[j] != 0;
        // Both groups are written from the same result R: eval is present when the combo was
        // evaluated, opt_eval when the optimisation accepted at least once.
        write_group(DebugWriter{debug_info, c.prefix + "eval."}, evaluated, R);
        write_group(DebugWriter{debug_info, c.prefix + "opt_eval."}, R.opt_accepted_count != 0, R);
    }
}

void prp_write_contour_eval_debug(uint contour, const PRPMinContourHitInfo& result, float raycast_ms,
                                  uint ef_pair_count, const std::array<uint, 2>& object_ids,
                                  const std::array<uint, 2>& topology_ids, ContourType contour_type) {
    // Writes into the scene's global debug info instead of a record passed in, and checks no
    // prp_debug flag itself.
    SceneParams::PRPDebugInfo& info = get_scene_params().prp_debug_info;
    const std::string c = "prp.c" + std::to_string(contour) + ".";
    const DebugWriter e{info, c + "eval."};
    e.u("best_combo", result.combo_idx);
    e.u("hit_count", result.hit_count);
    e.u("unculled_hit_count", result.unculled);
    e.f("penetration_depth", result.depth);
    e.f("penetration_volume", result.volume);
    e.f("penetration_objective", result.objective);
    e.f("response_objective", result.objective);
    e.f("coverage", result.coverage);
    e.u("covered_anchor_count", result.covered_anchor_count);
    e.u("boundary_anchor_count", result.anchor_count);
    e.f("raycast_ms", raycast_ms);
    e.f("displacement_cost", result.cost);
    const DebugWriter m{info, c + "meta."};
    m.u("contour_ef_pair_count", ef_pair_count);
    m.u("object_id0", object_ids[0]);
    m.u("object_id1", object_ids[1]);
    // A self intersection needs the same object on both sides and equal topology ids that are not
    // absent_index, so two absent ids never count.
    m.b("is_self_intersection",
        object_ids[0] == object_ids[1] && topology_ids[0] != absent_index && topology_ids[0] == topology_ids[1]);
    // Writes under the bare contour prefix, so these keys sit beside eval and meta, e.g.
    // "prp.c7.opt.best_direction.x".
    const DebugWriter top{info, c};
    top.u("contour_type", static_cast<uint>(contour_type));
    top.f("opt.best_direction.x", result.sep_dir.x);
    top.f("opt.best_direction.y", result.sep_dir.y);
    top.f("opt.best_direction.z", result.sep_dir.z);
}

}  // namespace qrl
