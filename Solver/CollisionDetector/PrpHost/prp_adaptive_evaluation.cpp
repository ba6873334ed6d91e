/*
 * Searches, on the host, for each contour's separating response in two stages. The expansion stage
 * resets the listed contours. Then, level by level, it lets the candidate callback build
 * candidates, evaluates each open combo across every contour that lists it, and marks combos done
 * or pruned. It grows each side's ring level until no contour stays active. The optimiser then
 * takes each contour's best combo and runs trust-region steps on its direction. form_step installs
 * a proposed direction, the reevaluate callback scores all proposals in one batch, and each
 * proposal is kept or rolled back.
 */
#include "Solver/CollisionDetector/PrpHost/prp_adaptive_evaluation.h"

#include "Compute/log.h"
#include "Solver/SimulationCore/scene_params.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace qrl {

namespace {

using RayCasting::HitInfo;

// Binary search, so the list must be sorted ascending; on an unsorted list a present index can be
// missed.
bool is_listed(const std::vector<uint>& ascending, uint j) {
    return std::binary_search(ascending.begin(), ascending.end(), j);
}

/// The next ring level of a side: 0 grows to 1, any other level doubles, capped at kmax.
uint grown_level(uint k, uint kmax) {
    // With kmax 0 the level stays 0.
    if (k == 0) return std::min(1u, kmax);
    // The product is widened to 64 bits before the cap. With kmax 5 the levels run 0, 1, 2, 4, 5.
    return static_cast<uint>(std::min<std::uint64_t>(2ull * k, kmax));
}

void write_level_statistics(uint c, uint j, uint level, const PrpStandardContourRuntime& r,
                            const PRPMinContourHitInfo& res) {
    // Keys read like prp.c3.combo1.range2.k_src for contour 3, combo 1 and level 2. A later level
    // adds new keys and leaves earlier ones in place.
    auto& stats = get_scene_params().prp_debug_info.uint_stats;
    const std::string prefix = fmt::format("prp.c{}.combo{}.range{}.", c, j, level);
    stats[prefix + "k_src"] = r.k_src;
    stats[prefix + "k_dst"] = r.k_dst;
    stats[prefix + "raw_hits"] = res.unculled;
    stats[prefix + "kept_hits"] = res.hit_count;
    stats[prefix + "covered_anchors"] = res.covered_anchor_count;
    stats[prefix + "anchors"] = res.anchor_count;
}

}  // namespace

bool prp_result_eligible_at_levels(const PRPMinContourHitInfo& r, const PrpStandardContourRuntime& rt) {
    if (!prp_result_is_scored(r)) return false;
    // A side is settled when it already sits at its cap, or when the farthest frontier hop lies
    // strictly inside the ring. With k_src 2, a hop of 1 settles the source side, while a hop of 2
    // does not.
    const bool src_inside = rt.k_src >= rt.kmax_src || r.max_frontier_hop_src < rt.k_src;
    const bool dst_inside = rt.k_dst >= rt.kmax_dst || r.max_frontier_hop_dst < rt.k_dst;
    return src_inside && dst_inside;
}

std::size_t prp_best_result_index(const std::vector<PRPMinContourHitInfo>& results) {
    std::size_t best = results.size();
    for (std::size_t i = 0; i < results.size(); ++i) {
        const PRPMinContourHitInfo& r = results[i];
        if (!r.eligible || !prp_result_is_scored(r)) continue;
        // Ties keep the earlier index, because a later result only replaces the best when
        // prp_combo_result_better holds. When no result is both eligible and scored,
        // results.size() is returned.
        if (best == results.size() || prp_combo_result_better(r, results[best])) best = i;
    }
    return best;
}

void evaluate_current_runtime_directions_template(std::vector<PrpStandardContourRuntime>& runtimes,
                                                  const std::vector<uint>& contour_ids, bool verbose,
                                                  const PrpBuildCandidatesFn& build_candidates,
                                                  const PrpEvaluateComboFn& evaluate) {
    const SceneParams& params = get_scene_params();
    std::size_t combo_count = 0;
    for (const uint c : contour_ids) {
        PrpStandardContourRuntime& r = runtimes.at(c);
        for (auto& list : r.level_candidates) list.clear();
        // Each contour restarts from its initial levels and from a candidate count equal to its
        // anchors on both sides.
        r.candidate_count = r.anchor_count_src + r.anchor_count_dst;
        r.k_src = r.k_src0;
        r.k_dst = r.k_dst0;
        r.finished = false;
        r.explicit_no_response = false;
        for (const uint L : r.active_combos) {
            // Every active combo must index all five per-combo arrays; otherwise the run ends with
            // a fatal log.
            if (L >= r.combo_dirs.size() || L >= r.combo_done.size() || L >= r.combo_pruned.size() ||
                L >= r.combo_results.size() || L >= r.combo_evaluated.size()) {
                compute::log_fatal("Invalid PRP combo {} for contour {}.", L, c);
            }
            r.combo_done[L] = 0;
            r.combo_pruned[L] = 0;
            r.combo_evaluated[L] = 0;
            r.combo_results[L] = PRPMinContourHitInfo{};
        }
        // combo_count is the largest combo table among the contours, so the level loop visits
        // every combo index that any contour can list.
        combo_count = std::max(combo_count, r.combo_dirs.size());
    }

    std::vector<uint> active = contour_ids;
    std::vector<uint> next;
    std::vector<uint> listed;
    for (uint level = 0; !active.empty(); ++level) {
        // The level cap bounds the loop even if contours keep growing.
        if (level >= prp_max_expansion_levels) {
            compute::log_fatal("PRP expansion exceeded {} levels for contours {}.", prp_max_expansion_levels,
                               fmt::format("[{}]", fmt::join(active, ", ")));
        }
        build_candidates(active);
        for (uint j = 0; j < combo_count; ++j) {
            listed.clear();
            for (const uint c : active) {
                const PrpStandardContourRuntime& r = runtimes[c];
                // A combo is evaluated for a contour only while it is listed, not done and not
                // pruned. Each combo index is then scored in one batch call over all such
                // contours.
                if (is_listed(r.active_combos, j) && !r.combo_done[j] && !r.combo_pruned[j]) listed.push_back(c);
            }
            if (listed.empty()) continue;
            // The returned vector is indexed by contour id, not by position in listed. It must
            // therefore be longer than the largest listed id, or at() throws.
            std::vector<PRPMinContourHitInfo> results = evaluate(listed, j, true);
            for (const uint c : listed) {
                PrpStandardContourRuntime& r = runtimes[c];
                PRPMinContourHitInfo& res = results.at(c);
                res.contour_idx = c;
                res.combo_idx = j;
                res.expansion_level_count = level + 1;
                // A combo that is neither eligible nor full-mesh stays open and is re-evaluated at
                // the next, larger level.
                res.full_mesh_evaluated = r.k_src >= r.kmax_src && r.k_dst >= r.kmax_dst;
                res.eligible = prp_result_eligible_at_levels(res, r);
                r.combo_done[j] = (res.eligible || res.full_mesh_evaluated) ? 1 : 0;
                r.combo_evaluated[j] = 1;
                if (params.prp_debug) write_level_statistics(c, j, level, r, res);
                r.combo_results[j] = std::move(res);
            }
        }

        next.clear();
        for (const uint c : active) {
            PrpStandardContourRuntime& r = runtimes[c];
            if (r.active_combos.empty()) {
                r.finished = true;
                r.explicit_no_response = true;
                continue;
            }
            bool have_best = false;
            float best_key = 0.0f;
            for (const uint L : r.active_combos) {
                const PRPMinContourHitInfo& res = r.combo_results[L];
                if (!res.eligible || !prp_result_is_scored(res)) continue;
                // best_key ends as the lowest response_objective among eligible, scored combos of
                // this contour.
                if (!have_best || res.response_objective < best_key) best_key = res.response_objective;
                have_best = true;
            }
            if (have_best) {
                for (const uint L : r.active_combos) {
                    if (!r.combo_evaluated[L] || r.combo_done[L]) continue;
                    // Only combos evaluated and still open can be pruned. One whose objective is
                    // not strictly below best_key, including a NaN objective, is dropped from
                    // further growth.
                    if (!(r.combo_results[L].response_objective < best_key)) r.combo_pruned[L] = 1;
                }
            }
            const bool no_response = !have_best;

            bool live = false, want_src = false, want_dst = false;
            for (const uint L : r.active_combos) {
                if (!r.combo_evaluated[L]) compute::log_fatal("PRP contour {} combo {} was not evaluated.", c, L);
                if (r.combo_done[L] || r.combo_pruned[L]) continue;
                live = true;
                const PRPMinContourHitInfo& res = r.combo_results[L];
                const bool scored = prp_result_is_scored(res);
                // A side grows when it is below its cap and some open combo is unscored, or has a
                // frontier hop that reaches the current ring. For example, k_src 2 with a hop of 2
                // asks for level 4.
                want_src = want_src || (r.k_src < r.kmax_src && (!scored || r.k_src <= res.max_frontier_hop_src));
                want_dst = want_dst || (r.k_dst < r.kmax_dst && (!scored || r.k_dst <= res.max_frontier_hop_dst));
            }
            if (!live) {
                r.finished = true;
                r.explicit_no_response = no_response;
                continue;
            }
            const uint k_src = want_src && r.k_src < r.kmax_src ? grown_level(r.k_src, r.kmax_src) : r.k_src;
            const uint k_dst = want_dst && r.k_dst < r.kmax_dst ? grown_level(r.k_dst, r.kmax_dst) : r.k_dst;
            // The run stops fatally if a live combo remains but neither level would change, since
            // the same evaluation would repeat forever.
            if (k_src == r.k_src && k_dst == r.k_dst) {
                compute::log_fatal("PRP expansion stalled for contour {} at k {}/{}.", c, r.k_src, r.k_dst);
            }
            r.k_src = k_src;
            r.k_dst = k_dst;
            next.push_back(c);
        }
        // Only contours that grew are evaluated at the next level; finished contours keep their
        // results.
        active.swap(next);
    }

    if (verbose && params.prp_debug) {
        for (const uint c : contour_ids) {
            const PrpStandardContourRuntime& r = runtimes[c];
            const std::size_t best = prp_best_result_index(r.combo_results);
            if (best == r.combo_results.size()) {
                compute::log_info("Contour {}: no usable Cluster Culling response.", c);
                continue;
            }
            const PRPMinContourHitInfo& b = r.combo_results[best];
            compute::log_info("Contour {}: combo {}, k {}/{}, hits {}, coverage {}/{}, objective {}.", c, b.combo_idx,
                              b.kring_src, b.kring_dst, b.hit_count, b.covered_anchor_count, b.anchor_count,
                              b.response_objective);
        }
    }
}

// Returns an unnormalised direction: the face cross product for vertex–face and face–vertex hits,
// and the cross product of the two edges for edge–edge hits.
float3 get_hit_characteristic_normal(const HitInfo& hit, const std::vector<float3>& x) {
    const auto face_normal = [&](const uint* v) { return cross(x[v[1]] - x[v[0]], x[v[2]] - x[v[0]]); };
    switch (hit.type) {
        case RayCasting::hit_type_vf: return face_normal(hit.dst_verts);
        case RayCasting::hit_type_fv: return face_normal(hit.src_verts);
        case RayCasting::hit_type_ee: {
            const float3 ea = x[hit.src_verts[1]] - x[hit.src_verts[0]];
            const float3 eb = x[hit.dst_verts[1]] - x[hit.dst_verts[0]];
            const float3 n = cross(ea, eb);
            // When the two edges are nearly parallel, the vector between the two barycentric
            // points is used instead. bary.x weights the source edge's first vertex and bary.y the
            // target edge's first vertex.
            if (length(n) >= 1e-8f) return n;
            const float a = hit.bary.x, b = hit.bary.y;
            const float3 pa = a * x[hit.src_verts[0]] + (1.0f - a) * x[hit.src_verts[1]];
            const float3 pb = b * x[hit.dst_verts[0]] + (1.0f - b) * x[hit.dst_verts[1]];
            return pb - pa;
        }
        // Any other hit type gets the fixed +Y axis.
        default: return float3(0.0f, 1.0f, 0.0f);
    }
}

namespace {

/// Optimiser state of one contour.
struct DirectionOptState {
    // Stays absent_index for a contour that is stopped before its first step.
    uint combo = absent_index;
    uint tried = 0;
    uint accepted = 0;
    // The initial trust radius bounds the length of the tangent-plane offset added to the unit
    // direction.
    float radius = 0.3f;
    bool stopped = false;
};

/// A step prepared for one contour, with what a rejection restores.
struct PendingStep {
    uint contour = 0;
    PRPMinContourHitInfo old_result;
    float3 old_dir = float3(0.0f);
    std::vector<uint> old_active;
    float predicted = 0.0f;     // predicted decrease P
    float gradient_norm = 0.0f;  // |g|_r
};

constexpr float response_offset = 0.003f;  // the depth offset of the displacement cost

bool finite(float v) {
    return std::isfinite(v);
}

/// Forms the step of a contour from its chosen result; false when one cannot be formed.
bool form_step(PrpStandardContourRuntime& r, DirectionOptState& st, const HostMeshData& mesh,
               const HostSimulationData& sim, PendingStep& step) {
    if (st.combo >= r.combo_results.size()) return false;
    const PRPMinContourHitInfo& res = r.combo_results[st.combo];
    const float len2 = dot(res.sep_dir, res.sep_dir);
    // The step needs hits and a finite, non-zero separation direction; d is that direction made
    // unit length.
    if (res.hits.empty() || !all_finite(res.sep_dir) || !(len2 > 1e-12f)) return false;
    const float3 d = res.sep_dir / std::sqrt(len2);
    const float rho = st.radius;

    float3 g(0.0f);
    float3x3 H(0.0f);
    uint contributing = 0;
    for (const HitInfo& h : res.hits) {
        const float3 n = get_hit_characteristic_normal(h, sim.sa_x);
        const float nl = length(n);
        if (!(nl >= 1e-8f) || !all_finite(n)) continue;
        const float3 nh = n / nl;
        const float gamma = dot(d, nh);
        // Hits nearly edge-on to d are skipped, because gamma divides both terms below.
        if (!finite(gamma) || !(std::fabs(gamma) >= 1e-6f)) continue;
        const float m = compute_effective_inverse_mass_weight(h, mesh.sa_vert_mass);
        if (!(m > 1e-8f) || !finite(m)) continue;
        const float w = h.dist;
        const float q = 2.0f / m;
        // Each hit adds to g and to H along its unit normal, weighted by q = 2/m and its distance
        // w. For example, w 0.01, m 1 and gamma 0.5 add −0.02·2·0.013·nh, that is −0.00052·nh, to
        // g.
        g += -(w / gamma) * q * (w + response_offset) * nh;
        H += (q / (gamma * gamma)) * (2.0f * response_offset * w + 3.0f * w * w) * outer_product(nh, nh);
        ++contributing;
    }
    if (contributing == 0) return false;

    // Only the component of g orthogonal to d counts, because the step moves d within its tangent
    // plane and then renormalises.
    const float3 gt = g - dot(g, d) * d;
    // The helper axis is X when d is close to ±Y and Y otherwise, so the cross product stays well
    // conditioned. t1 and t2 then form an orthonormal basis of the plane.
    const float3 aux = std::fabs(d.y) >= 0.9f ? float3(1.0f, 0.0f, 0.0f) : float3(0.0f, 1.0f, 0.0f);
    const float3 t1 = normalize(cross(aux, d));
    const float3 t2 = normalize(cross(d, t1));
    const float g1 = dot(gt, t1), g2 = dot(gt, t2);
    const float gnorm = std::sqrt(g1 * g1 + g2 * g2);
    if (!(gnorm >= 1e-6f) || !finite(gnorm)) return false;
    const float3 Ht1 = H * t1, Ht2 = H * t2;
    const float h11 = dot(t1, Ht1), h12 = dot(t1, Ht2), h21 = dot(t2, Ht1), h22 = dot(t2, Ht2);
    const float det = h11 * h22 - h12 * h21;

    float d1, d2;
    // When the 2×2 restriction of H is positive definite (h11 > 0 and det > 0), the Newton step
    // solves H·δ = −g. Otherwise a steepest-descent step is taken. Its length is gnorm²/κ when the
    // curvature κ along g is positive, and else exactly the trust radius.
    if (h11 > 0.0f && det > 1e-10f && finite(det)) {
        d1 = -(h22 * g1 - h12 * g2) / det;
        d2 = -(-h21 * g1 + h11 * g2) / det;
    } else {
        const float kappa = g1 * (h11 * g1 + h12 * g2) + g2 * (h21 * g1 + h22 * g2);
        const float alpha = kappa > 1e-10f ? gnorm * gnorm / kappa : rho / (gnorm + 1e-20f);
        d1 = -alpha * g1;
        d2 = -alpha * g2;
    }
    const float dl = std::sqrt(d1 * d1 + d2 * d2);
    if (!(dl >= 1e-7f) || !finite(dl)) return false;
    // The trust-region clip keeps the offset's direction. For example, radius 0.3 and length 0.6
    // halve both components.
    if (dl > rho) {
        d1 *= rho / dl;
        d2 *= rho / dl;
    }
    const float3 dn = d + d1 * t1 + d2 * t2;
    const float dn2 = dot(dn, dn);
    if (!all_finite(dn) || !(dn2 > 1e-12f)) return false;
    // lin is the linear model's change g·δ. A negative value gives the predicted decrease;
    // otherwise zero is recorded.
    const float lin = g1 * d1 + g2 * d2;

    ++st.tried;
    step.old_result = res;
    step.old_dir = r.combo_dirs[st.combo];
    step.old_active = r.active_combos;
    // The old result, direction and active list are saved so a rejection can restore them.
    // Restricting active_combos to this combo makes the reevaluation score only it.
    step.predicted = lin < 0.0f ? -lin : 0.0f;
    step.gradient_norm = gnorm;
    r.combo_dirs[st.combo] = dn / std::sqrt(dn2);
    r.active_combos.assign(1, st.combo);
    return true;
}

}  // namespace

void prp_optimize_runtime_directions(std::vector<PrpStandardContourRuntime>& runtimes,
                                     const std::vector<uint>& contour_ids, const HostMeshData& mesh,
                                     const HostSimulationData& sim, uint iterations,
                                     const PrpReevaluateFn& reevaluate) {
    // Nothing runs for zero iterations or no contours.
    if (iterations == 0 || contour_ids.empty()) return;
    std::vector<DirectionOptState> state(contour_ids.size());
    for (std::size_t i = 0; i < contour_ids.size(); ++i) {
        const PrpStandardContourRuntime& r = runtimes.at(contour_ids[i]);
        const std::size_t best = prp_best_result_index(r.combo_results);
        // Contours with no usable best result, or one without hits, never take a step.
        if (best == r.combo_results.size() || r.combo_results[best].hits.empty()) {
            state[i].stopped = true;
        } else {
            state[i].combo = r.combo_results[best].combo_idx;
        }
    }

    std::vector<PendingStep> steps;
    std::vector<std::size_t> step_state;  // position in contour_ids of each step
    std::vector<uint> list;
    for (uint it = 0; it < iterations; ++it) {
        steps.clear();
        step_state.clear();
        list.clear();
        for (std::size_t i = 0; i < contour_ids.size(); ++i) {
            DirectionOptState& st = state[i];
            if (st.stopped) continue;
            const uint c = contour_ids[i];
            PendingStep step;
            step.contour = c;
            if (!form_step(runtimes[c], st, mesh, sim, step)) {
                st.stopped = true;
                continue;
            }
            steps.push_back(std::move(step));
            step_state.push_back(i);
            list.push_back(c);
        }
        if (list.empty()) break;
        // All proposed directions are scored in one call before any is accepted or rejected.
        reevaluate(runtimes, list);
        for (std::size_t k = 0; k < steps.size(); ++k) {
            PendingStep& step = steps[k];
            DirectionOptState& st = state[step_state[k]];
            PrpStandardContourRuntime& r = runtimes[step.contour];
            // The saved active list is restored before the comparison, whatever its outcome.
            r.active_combos = std::move(step.old_active);
            PRPMinContourHitInfo& now = r.combo_results[st.combo];
            const std::vector<PRPMinContourHitInfo> pair = {step.old_result, now};
            // The new result wins only when the shared ranking picks index 1. That happens if it
            // is eligible and scored, and either strictly better or the old result does not
            // qualify. Ties keep the old one.
            if (prp_best_result_index(pair) == 1) {
                ++st.accepted;
                now.opt_iter_count = st.tried;
                now.opt_accepted_count = st.accepted;
                // On acceptance the direction comes from the reevaluated result's sep_dir, not
                // from the proposed dn.
                r.combo_dirs[st.combo] = now.sep_dir;
                const float gain = step.old_result.response_objective - now.response_objective;
                // When the actual gain exceeds three quarters of the predicted decrease, the
                // radius doubles, capped at 1. For example, predicted 0.02 and gain 0.018 take the
                // radius from 0.3 to 0.6.
                if (step.predicted > 1e-20f && gain / step.predicted > 0.75f) st.radius = std::min(2.0f * st.radius, 1.0f);
            } else {
                now = std::move(step.old_result);
                now.opt_iter_count = st.tried;
                now.opt_accepted_count = st.accepted;
                r.combo_dirs[st.combo] = step.old_dir;
                st.radius = std::max(0.5f * st.radius, 0.01f);
                // Each rejection halves the radius, floored at 0.01, and reaching the floor stops
                // the contour. From 0.3, the fifth straight rejection gives 0.009375, which is
                // clamped to 0.01 and stops it.
                if (st.radius <= 0.01f || step.gradient_norm < 1e-6f) st.stopped = true;
            }
        }
    }
}

}  // namespace qrl
