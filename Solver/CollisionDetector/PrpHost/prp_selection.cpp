/*
 * Chooses one result per PRP contour, gathers which selected contours border each other across the
 * same two objects, and picks the contours whose responses are dropped in favour of a larger
 * neighbour. select_runtime_best_results fills best_results from each runtime's combo results and
 * updates two counters in the scene's uint_stats. prp_capture_pre_finalize_contour_merge_data then
 * reads those selected hits through get_adj_contours and the per-vertex contour-side keys, and
 * stores each contour's area and merge neighbours. prp_select_pre_finalize_contours_to_suppress
 * consumes those two tables once, greedily by area.
 */
#include "Solver/CollisionDetector/PrpHost/prp_selection.h"

#include "Compute/log.h"
#include "Solver/CollisionDetector/Intersections/intersection_resolver_helper.h"
#include "Solver/CollisionDetector/PrpHost/prp_debug_stats.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

namespace qrl {

bool prp_result_is_selectable(const PRPMinContourHitInfo& r) {
    return r.eligible && prp_result_is_scored(r);
}

void prp_clear_suppressed_contour_response(PRPMinContourHitInfo& info, uint contour) {
    // A default record is the empty response but for its id; swapping the hit list with an
    // empty one releases its storage.
    info = PRPMinContourHitInfo{};
    info.contour_idx = contour;
    std::vector<RayCasting::HitInfo>().swap(info.hits);
}

// A later result replaces the current best only when prp_combo_result_better says it is strictly
// better, so among equal results the earliest one stays.
std::vector<PRPMinContourHitInfo>::const_iterator find_best_result_in_combo_results(
    const std::vector<PRPMinContourHitInfo>& results) {
    auto best = results.end();
    for (auto it = results.begin(); it != results.end(); ++it) {
        if (!prp_result_is_selectable(*it)) continue;
        if (best == results.end() || prp_combo_result_better(*it, *best)) best = it;
    }
    return best;
}

void select_runtime_best_results(std::vector<PRPMinContourHitInfo>& best_results,
                                 std::vector<SceneParams::PRPDebugInfo>& contour_debug_infos,
                                 const std::vector<PrpStandardContourRuntime>& runtimes,
                                 const std::vector<uint>& contour_ids, bool accumulate_counts) {
    SceneParams& params = get_scene_params();
    // Flipped contours count as responses here even though their hit lists are emptied.
    uint response = 0;
    uint no_response = 0;
    const auto export_debug = [&](const PrpStandardContourRuntime& r, uint c) {
        if (params.prp_debug && c < contour_debug_infos.size()) export_runtime_combo_debug(r, contour_debug_infos[c]);
    };
    for (const uint c : contour_ids) {
        const PrpStandardContourRuntime& r = runtimes[c];
        const auto best = find_best_result_in_combo_results(r.combo_results);
        if (best != r.combo_results.end()) {
            if (best->self_collision_flipped) {
                compute::log_warning(
                    "Contour {}, Optimal combo {} is self-collision flipped; skipping response injection for this "
                    "contour this iteration.",
                    c, best->combo_idx);
                // The clear resets every flag, so the flipped flag has to be set after it, not
                // before.
                prp_clear_suppressed_contour_response(best_results[c], c);
                best_results[c].self_collision_flipped = true;
            } else {
                // The copied result may carry the flag from its combo evaluation; it is forced
                // false so only the branch above marks a flip.
                best_results[c] = *best;
                best_results[c].self_collision_flipped = false;
            }
            export_debug(r, c);
            ++response;
        } else {
            // Every contour must end either with a selectable result or with the runtime's
            // explicit no-response state.
            if (!r.explicit_no_response) {
                compute::log_fatal(
                    "PRP contour {} has no selectable response without an explicit no-response terminal state.",
                    r.contour_idx);
            }
            prp_clear_suppressed_contour_response(best_results[c], c);
            // terminal marks the cleared record as a no-response end state rather than a
            // suppressed or flipped one.
            best_results[c].terminal = true;
            ++no_response;
            export_debug(r, c);
        }
    }
    auto& stats = params.prp_debug_info.uint_stats;
    const auto store = [&](const char* key, uint value) {
        // operator[] inserts a missing key as 0, so the first accumulated pass starts from zero.
        uint& slot = stats[key];  // a new key starts at 0
        slot = accumulate_counts ? slot + value : value;
    };
    store(prp_response_contour_count_key, response);
    store(prp_no_response_contour_count_key, no_response);
}

std::vector<uint> get_adj_contours(const RayCasting::HitInfo& hit,
                                   const std::vector<std::vector<uint>>& vert_adj_contours, uint contour) {
    const auto [n_src, n_dst] = RayCasting::hit_vertex_counts(hit.type);
    // The keys shared by every vertex of one primitive; empty for a primitive without vertices.
    const auto shared_keys = [&](const uint* verts, uint n) {
        std::vector<uint> keys;
        for (uint k = 0; k < n; ++k) {
            // The running list is intersected with each further vertex's keys, so it ends as the
            // keys common to all vertices; with n = 0 the loop does not run and the list stays
            // empty.
            keys = k == 0 ? vert_adj_contours[verts[0]]
                          : SetOperation::get_elements_in_both_A_and_B(keys, vert_adj_contours[verts[k]]);
        }
        // The hit's own contour is removed on both sides, so it never reports itself as adjacent.
        return SetOperation::A_remove_B(keys, {2 * contour, 2 * contour + 1});
    };
    const std::vector<uint> a = shared_keys(hit.src_verts, n_src);
    const std::vector<uint> b = shared_keys(hit.dst_verts, n_dst);
    std::set<uint> adjacent;
    for (const uint ka : a) {
        for (const uint kb : b) {
            // Keys ka and kb differ only in the lowest bit when they are the two sides of one
            // contour: keys 6 and 7 give contour 3, while 6 and 9 belong to different contours and
            // give nothing.
            if ((ka ^ kb) == 1u) adjacent.insert(ka / 2);
        }
    }
    return {adjacent.begin(), adjacent.end()};
}

void prp_capture_pre_finalize_contour_merge_data(std::vector<std::vector<uint>>& contour_merge_adjacency,
                                                 std::vector<float>& contour_penetration_area,
                                                 const std::vector<PRPMinContourHitInfo>& best_results,
                                                 const std::vector<uint>& contour_ids,
                                                 const std::vector<std::vector<uint>>& vert_adj_contours,
                                                 const std::vector<uint2>& contour_object_ids) {
    const std::size_t n = best_results.size();
    // Every table is indexed by contour id, so all of them must have as many entries as
    // best_results.
    if (contour_merge_adjacency.size() != n || contour_penetration_area.size() != n ||
        contour_object_ids.size() != n) {
        compute::log_fatal("Pre-finalize contour merge storage mismatch: selected {}, adjacency {}, area {}, object ids {}.",
                           n, contour_merge_adjacency.size(), contour_penetration_area.size(),
                           contour_object_ids.size());
    }
    // The unordered pair of a contour's side objects, or nothing when a side has no object.
    const auto object_pair = [&](uint c) -> std::pair<uint, uint> {
        const uint2 o = contour_object_ids[c];
        // The pair is ordered by value, so objects (5, 2) and (2, 5) compare equal as (2, 5).
        return {std::min(o.x, o.y), std::max(o.x, o.y)};
    };
    const auto has_objects = [&](uint c) {
        return contour_object_ids[c].x != absent_index && contour_object_ids[c].y != absent_index;
    };
    for (const uint c : contour_ids) {
        if (c >= n) compute::log_fatal("Pre-finalize contour merge target {} exceeds contour count {}.", c, n);
        contour_penetration_area[c] = best_results[c].area;
        std::set<uint> adjacent;
        for (const RayCasting::HitInfo& h : best_results[c].hits) {
            for (const uint d : get_adj_contours(h, vert_adj_contours, c)) {
                if (d >= n) {
                    compute::log_fatal("Contour {} pre-finalize Hit references adjacent contour {} outside {} contours.",
                                       c, d, n);
                }
                // Contours that lack an object on either side are never merge neighbours, and
                // neither are contours paired with themselves.
                if (d == c || !has_objects(c) || !has_objects(d)) continue;
                if (object_pair(c) == object_pair(d)) adjacent.insert(d);
            }
        }
        // The set gives ascending ids without duplicates, even when several hits name the same
        // neighbour.
        contour_merge_adjacency[c].assign(adjacent.begin(), adjacent.end());
        if (!adjacent.empty()) {
            compute::log_warning("  => Contour {}: Found adjacent contours from pre-finalize ray-cast hits: {}", c,
                                 contour_merge_adjacency[c]);
        }
    }
}

std::vector<uint> prp_select_pre_finalize_contours_to_suppress(
    const std::vector<std::vector<uint>>& contour_merge_adjacency, const std::vector<float>& contour_penetration_area,
    const std::vector<uint>& active_contours) {
    const std::size_t n = contour_merge_adjacency.size();
    if (contour_penetration_area.size() != n) {
        compute::log_fatal("Pre-finalize contour merge area count {} does not match adjacency count {}.",
                           contour_penetration_area.size(), n);
    }
    // The active mask both limits which neighbours may be suppressed and catches an id listed
    // twice.
    std::vector<std::uint8_t> active(n, 0);
    for (const uint c : active_contours) {
        if (c >= n) compute::log_fatal("Active contour {} exceeds pre-finalize merge graph size {}.", c, n);
        if (active[c] != 0) compute::log_fatal("Active contour {} is duplicated in pre-finalize merge selection.", c);
        active[c] = 1;
    }
    std::vector<uint> order;
    for (const uint c : active_contours) {
        // A contour without neighbours cannot suppress anything, so it is left out of the order,
        // but a neighbour's list may still suppress it.
        if (contour_merge_adjacency[c].empty()) continue;
        if (!std::isfinite(contour_penetration_area[c])) {
            compute::log_fatal("Contour {} has non-finite pre-finalize penetration area {} during merge selection.", c,
                               contour_penetration_area[c]);
        }
        order.push_back(c);
    }
    std::sort(order.begin(), order.end(), [&](uint a, uint b) {
        const float fa = contour_penetration_area[a], fb = contour_penetration_area[b];
        // Larger areas act first; equal areas go by ascending id, so areas 2.0, 5.0 and 5.0 on
        // contours 0, 1 and 2 give the order 1, 2, 0.
        return fa != fb ? fa > fb : a < b;
    });
    std::vector<std::uint8_t> suppressed(n, 0);
    for (const uint c : order) {
        // A contour already suppressed does not act, so its neighbours can survive unless some
        // other acting contour names them.
        if (suppressed[c] != 0) continue;
        for (const uint d : contour_merge_adjacency[c]) {
            if (d >= n) compute::log_fatal("Contour {} merge adjacency {} exceeds graph size {}.", c, d, n);
            // Only active neighbours are marked; a marked contour keeps its mark even when it
            // comes later in the order.
            if (d != c && active[d] != 0) suppressed[d] = 1;
        }
    }
    std::vector<uint> result;
    // Scanning the mask by index returns the suppressed ids ascending and without duplicates.
    for (uint c = 0; c < n; ++c) {
        if (suppressed[c] != 0) result.push_back(c);
    }
    return result;
}

}  // namespace qrl
