/*
 * Scores the hits of one contour combination and ranks combinations. prp_fill_combo_eval_info
 * drives the scoring. It sums per-hit area, volume and cost terms and takes the maximum depth,
 * then counts how many of the contour's EF pairs the hits cover on both sides, forms the key
 * objective/coverage², and takes each side's hop range of the hit vertices.
 * prp_combo_result_better compares filled results by that key, then by depth, cost, hit count and
 * combo index. Per-hit reductions run in parallel blocks of 256 and are folded in block order, so
 * the float results do not depend on thread timing.
 */
#include "Solver/CollisionDetector/PrpCore/prp_combo_scoring.h"

#include "Compute/log.h"
#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"
#include "Solver/CollisionDetector/PrpCore/prp_hit_compaction_kernel.h"
#include "Solver/CollisionDetector/PrpCore/prp_profiler.h"
#include "Solver/Utils/cpu_parallel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <tuple>

namespace qrl {

namespace {

using RayCasting::HitInfo;
using RayCasting::hit_vertex_counts;

uint hit_block_count(std::size_t hits) {
    // Rounds up: 257 hits give 2 blocks, 0 hits give 0.
    return static_cast<uint>((hits + 255) / 256);
}

/// Runs per_block(first, last, partial) over blocks of 256 hits in parallel, each partial
/// starting from init, and folds the partials in block order with combine.
template <typename T, typename PerBlock, typename Combine>
T reduce_hit_blocks(std::size_t count, const T& init, PerBlock&& per_block, Combine&& combine) {
    const uint blocks = hit_block_count(count);
    // One partial per block, so no two threads write the same accumulator.
    std::vector<T> partials(blocks, init);
    CpuParallel::parallel_for(
        0, blocks,
        [&](uint k) {
            const std::size_t first = std::size_t(k) * 256;
            const std::size_t last = std::min(count, first + 256);
            per_block(first, last, partials[k]);
        },
        1);
    T result = init;
    // Folding in fixed block order keeps float sums identical from run to run.
    for (const T& p : partials) combine(result, p);
    return result;
}

/// The hop of vertex v on side s: hop_dist, past its end frontier_level_pairs, else all ones.
uint vertex_hop(const PrpStandardContourRuntime& r, uint s, uint v) {
    return prp_dense_or_sparse_value(r.hop_dist[s], r.frontier_level_pairs[s], v, absent_index);
}

/// Orders two values of one key: −1 a first, +1 b first, 0 tie or both non-finite.
int compare_key(float a, float b) {
    const bool fa = std::isfinite(a), fb = std::isfinite(b);
    // A finite value ranks before a non-finite one.
    if (fa != fb) return fa ? -1 : 1;
    if (!fa) return 0;
    // Relative tolerance 1e-5 plus absolute 1e-7: 1.0 against 1.000005 gives tol ≈ 1.01e-5, so
    // they tie.
    const float tol = std::max(std::fabs(a), std::fabs(b)) * 1e-5f + 1e-7f;
    if (a + tol < b) return -1;
    if (b + tol < a) return 1;
    return 0;
}

}  // namespace

float prp_response_key(float objective, float coverage) {
    // Zero, negative or NaN coverage gives +∞, which puts uncovering combinations last.
    if (!std::isfinite(objective) || !std::isfinite(coverage) || !(coverage > 0.0f)) {
        return std::numeric_limits<float>::infinity();
    }
    const double c = coverage;
    // Computed in double so a tiny coverage squared cannot overflow mid-way; objective 0.02 at
    // coverage 0.5 gives 0.08, and halving the coverage quadruples the key.
    const double q = static_cast<double>(objective) / (c * c);
    if (!std::isfinite(q) || q > static_cast<double>(std::numeric_limits<float>::max())) {
        return std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(q);
}


void prp_sort_hits_canonically(std::vector<HitInfo>& hits) {
    // The key in three 64-bit words (type and source, target and distance bits, the weights'
    // bits), sorted with the hits' positions and applied once: the hits themselves are large.
    struct Key {
        std::array<std::uint64_t, 3> words;
        std::size_t at;
    };
    std::vector<Key> keys(hits.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
        const HitInfo& h = hits[i];
        // The words compare lexicographically as unsigned integers; for non-negative dist and
        // weights the bit order matches numeric order.
        keys[i] = {{(std::uint64_t(h.type) << 32) | h.src_prim,
                    (std::uint64_t(h.dst_prim) << 32) | std::bit_cast<uint>(h.dist),
                    (std::uint64_t(std::bit_cast<uint>(h.bary.x)) << 32) | std::bit_cast<uint>(h.bary.y)},
                   i};
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.words < b.words; });
    std::vector<HitInfo> sorted;
    sorted.reserve(hits.size());
    // Each large hit is copied once, into its final place, and the new vector replaces the old
    // one.
    for (const Key& k : keys) sorted.push_back(hits[k.at]);
    hits = std::move(sorted);
}

void prp_check_finalized_hits(const std::vector<HitInfo>& hits, uint num_verts) {
    for (const HitInfo& h : hits) {
        // flag is the source mesh role and may only be 0 or 1; vertex ranges are checked for as
        // many vertices as the hit type uses.
        if (h.flag > 1) compute::log_fatal("Finalized PRP Hit has invalid source mesh role {}.", h.flag);
        const auto [n_src, n_dst] = RayCasting::hit_vertex_counts(h.type);
        for (uint k = 0; k < n_src; ++k) {
            const uint v = h.src_verts[k];
            if (v >= num_verts) compute::log_fatal("Finalized PRP source vertex {} exceeds vertex count {}.", v, num_verts);
        }
        for (uint k = 0; k < n_dst; ++k) {
            const uint v = h.dst_verts[k];
            if (v >= num_verts) compute::log_fatal("Finalized PRP target vertex {} exceeds vertex count {}.", v, num_verts);
        }
    }
}

uint prp_count_covered_anchors(const std::vector<HitInfo>& hits, const std::vector<uint>& ef_pairs,
                               const HostUntanglingData& untangling, const HostCollisionData& collision,
                               uint num_verts, bool strict) {
    if (strict) prp_check_finalized_hits(hits, num_verts);
    // Only the pairs' vertices are ever asked about: the hits mark those, by their position in
    // the pairs' sorted vertex list, so the work follows the hits and the pairs, not the mesh.
    std::vector<std::array<uint, 5>> pair_verts;
    std::vector<uint> pair_sides;
    pair_verts.reserve(ef_pairs.size());
    pair_sides.reserve(ef_pairs.size());
    std::vector<uint> verts;
    verts.reserve(5 * ef_pairs.size());
    for (const uint e : ef_pairs) {
        if (strict && (e >= untangling.ef_pair_mesh_index.size() || e >= collision.narrow_phase_list_ef.size())) {
            compute::log_fatal("Finalized PRP contour pair {} exceeds EF storage.", e);
        }
        const uint role = untangling.ef_pair_mesh_index[e];
        if (strict && role > 1) compute::log_fatal("Finalized PRP EF pair {} has invalid mesh role {}.", e, role);
        // The five masked vertex ids of the pair: 0–1 the edge, 2–4 the face.
        const std::array<uint, 5> v = CollisionPair::mask_ef_pair_indices(collision.narrow_phase_list_ef[e]);
        for (const uint id : v) {
            if (strict && id >= num_verts) {
                compute::log_fatal("Finalized PRP EF pair {} references a vertex outside {} vertices.", e, num_verts);
            }
            // Without strict, out-of-range ids stay out of the lookup list but are kept in
            // pair_verts, where marked() reports them unmarked.
            if (id < num_verts) verts.push_back(id);
        }
        pair_verts.push_back(v);
        // The low bit of the role is taken as the side of the pair's edge; its face is then
        // checked on the other side.
        pair_sides.push_back(role & 1u);
    }
    std::sort(verts.begin(), verts.end());
    verts.erase(std::unique(verts.begin(), verts.end()), verts.end());
    const auto position = [&](uint id) -> std::size_t {
        const auto at = std::lower_bound(verts.begin(), verts.end(), id);
        // An id that is no pair's vertex maps to verts.size(), the extra last slot.
        return at != verts.end() && *at == id ? static_cast<std::size_t>(at - verts.begin()) : verts.size();
    };
    // Whether the hits place each pair vertex on side 0 and on side 1.
    std::array<std::vector<std::uint8_t>, 2> on_side = {std::vector<std::uint8_t>(verts.size() + 1, 0),
                                                        std::vector<std::uint8_t>(verts.size() + 1, 0)};
    for (const HitInfo& h : hits) {
        // A hit's source vertices mark side flag and its target vertices the other side.
        const uint f = h.flag & 1u;
        const auto [n_src, n_dst] = RayCasting::hit_vertex_counts(h.type);
        for (uint k = 0; k < n_src + n_dst; ++k) {
            const bool source = k < n_src;
            const uint v = source ? h.src_verts[k] : h.dst_verts[k - n_src];
            if (v < num_verts) on_side[source ? f : 1 - f][position(v)] = 1;
        }
    }
    on_side[0].back() = on_side[1].back() = 0;  // the slot of vertices that are no pair's
    uint covered = 0;
    for (std::size_t k = 0; k < pair_verts.size(); ++k) {
        const std::array<uint, 5>& v = pair_verts[k];
        const uint s = pair_sides[k];
        const auto marked = [&](uint side, uint id) { return id < num_verts && on_side[side][position(id)] != 0; };
        const bool edge = marked(s, v[0]) || marked(s, v[1]);
        const bool face = marked(1 - s, v[2]) || marked(1 - s, v[3]) || marked(1 - s, v[4]);
        // A pair counts when any edge vertex is hit on its side and any face vertex on the
        // opposite side; 3 of 4 pairs gives coverage 0.75 later.
        if (edge && face) ++covered;
    }
    return covered;
}

bool prp_result_is_scored(const PRPMinContourHitInfo& r) {
    return !r.hits.empty() && r.covered_anchor_count != 0 && std::isfinite(r.objective) &&
           std::isfinite(r.coverage) && r.coverage > 0.0f;
}

float compute_effective_inverse_mass_weight(const HitInfo& hit, const std::vector<float>& vert_mass) {
    // Weights of the source vertices, then the target vertices: bary holds the first two
    // weights of a face (VF, FV) or the first-vertex weight of each edge (EE).
    const float a = hit.bary.x, b = hit.bary.y;
    // c is the third face weight, so a face's weights sum to 1.
    const float c = 1.0f - a - b;
    const auto weighted = [&](std::initializer_list<float> src_w, std::initializer_list<float> dst_w) {
        return prp_hit_effective_inverse_mass(hit.src_verts, std::data(src_w), static_cast<uint>(src_w.size()),
                                              hit.dst_verts, std::data(dst_w), static_cast<uint>(dst_w.size()),
                                              vert_mass);
    };
    switch (hit.type) {
        case RayCasting::hit_type_vf: return weighted({1.0f}, {a, b, c});
        case RayCasting::hit_type_ee: return weighted({a, 1.0f - a}, {b, 1.0f - b});
        case RayCasting::hit_type_fv: return weighted({a, b, c}, {1.0f});
        // Unknown hit types get weight 1.
        default: return 1.0f;
    }
}

PrpPenetrationMeasures prp_eval_penetration_v2(const std::vector<HitInfo>& hits, const std::vector<float>& face_area,
                                               const std::vector<float>& edge_area,
                                               const std::vector<float>& vert_area,
                                               const std::vector<float>& vert_mass,
                                               const std::vector<float3>& face_normals,
                                               const std::vector<float3>& edge_normals,
                                               const std::vector<float3>& vert_normals) {
    PrpPenetrationMeasures m = reduce_hit_blocks(
        hits.size(), PrpPenetrationMeasures{},
        [&](std::size_t first, std::size_t last, PrpPenetrationMeasures& p) {
            for (std::size_t i = first; i < last; ++i) {
                const HitInfo& h = hits[i];
                float a = 0.0f;
                float3 n(0.0f);
                // The source primitive supplies area and normal: a vertex for VF, an edge for EE,
                // a face for FV; other types add zero area and volume but still count toward depth
                // and cost.
                if (h.type == RayCasting::hit_type_vf) {
                    a = vert_area[h.src_prim];
                    n = vert_normals[h.src_prim];
                } else if (h.type == RayCasting::hit_type_ee) {
                    a = edge_area[h.src_prim];
                    n = edge_normals[h.src_prim];
                } else if (h.type == RayCasting::hit_type_fv) {
                    a = face_area[h.src_prim];
                    n = face_normals[h.src_prim];
                }
                p.volume += prp_hit_volume_term(a, n, h.dir, h.dist);
                p.depth = std::max(p.depth, h.dist);
                p.area += a;
                p.cost += prp_hit_cost_term(h.dist, compute_effective_inverse_mass_weight(h, vert_mass));
            }
        },
        [](PrpPenetrationMeasures& acc, const PrpPenetrationMeasures& p) {
            acc.volume += p.volume;
            // Depth combines by maximum, the other measures by sum.
            acc.depth = std::max(acc.depth, p.depth);
            acc.area += p.area;
            acc.cost += p.cost;
        });
    // Area 0.3 at depth 0.1 gives objective 0.003; depth counts quadratically.
    m.objective = m.area * m.depth * m.depth;
    return m;
}

PrpHitHopRange compute_hit_min_max_frontier_hop(const PrpStandardContourRuntime& runtime,
                                                const std::vector<HitInfo>& hits) {
    ScopedPRPProfile profile("compute_standard_hit_max_frontier_hop");
    return reduce_hit_blocks(
        hits.size(), PrpHitHopRange{},
        [&](std::size_t first, std::size_t last, PrpHitHopRange& p) {
            // Lanes: 0 source vertices on side 0, 1 target vertices on side 1, 2 source on side 1,
            // 3 target on side 0; vertices without a hop on that side are skipped.
            const auto take = [&](uint lane, uint side, uint v) {
                const uint hop = vertex_hop(runtime, side, v);
                if (hop == absent_index) return;
                p.min[lane] = std::min(p.min[lane], hop);
                p.max[lane] = std::max(p.max[lane], hop);
            };
            for (std::size_t i = first; i < last; ++i) {
                const HitInfo& h = hits[i];
                const auto [n_src, n_dst] = RayCasting::hit_vertex_counts(h.type);
                for (uint k = 0; k < n_src; ++k) {
                    take(0, 0, h.src_verts[k]);
                    take(2, 1, h.src_verts[k]);
                }
                for (uint k = 0; k < n_dst; ++k) {
                    take(1, 1, h.dst_verts[k]);
                    take(3, 0, h.dst_verts[k]);
                }
            }
        },
        [](PrpHitHopRange& acc, const PrpHitHopRange& p) {
            for (int lane = 0; lane < 4; ++lane) {
                acc.min[lane] = std::min(acc.min[lane], p.min[lane]);
                acc.max[lane] = std::max(acc.max[lane], p.max[lane]);
            }
        });
}

void prp_fill_combo_eval_info(PRPMinContourHitInfo& result, const PrpStandardContourRuntime& runtime,
                              const std::vector<HitInfo>& hits, const HostUntanglingData& untangling,
                              const HostCollisionData& collision, const HostMeshData& mesh,
                              const std::vector<float>& face_area, const std::vector<float>& edge_area,
                              const std::vector<float>& vert_area, const std::vector<float3>& face_normals,
                              const std::vector<float3>& edge_normals, const std::vector<float3>& vert_normals) {
    const PrpPenetrationMeasures m = prp_eval_penetration_v2(hits, face_area, edge_area, vert_area, mesh.sa_vert_mass,
                                                             face_normals, edge_normals, vert_normals);
    result.depth = m.depth;
    result.volume = m.volume;
    result.objective = m.objective;
    result.area = m.area;
    result.cost = m.cost;
    result.hit_count = static_cast<uint>(hits.size());

    const std::size_t n = runtime.ef_pairs.size();
    // With no EF pairs, coverage is 0, so the response key becomes +∞.
    if (n == 0) {
        result.covered_anchor_count = 0;
        result.anchor_count = 0;
        result.coverage = 0.0f;
    } else {
        const uint covered = prp_count_covered_anchors(hits, runtime.ef_pairs, untangling, collision,
                                                       mesh.num_verts, false);
        result.covered_anchor_count = covered;
        result.anchor_count = static_cast<uint>(n);
        result.coverage = static_cast<float>(covered) / static_cast<float>(n);
        // cost_per_covered is left untouched when nothing is covered.
        if (covered > 0) result.cost_per_covered = result.cost / static_cast<float>(covered);
    }
    result.response_objective = prp_response_key(result.objective, result.coverage);

    const PrpHitHopRange hops = compute_hit_min_max_frontier_hop(runtime, hits);
    result.max_frontier_hop_src = hops.max[0];
    result.max_frontier_hop_dst = hops.max[1];
    // Only lanes 0 and 1 are used; converged means both maxima lie strictly inside the k-rings, so
    // kring_src and kring_dst must be set before this call.
    result.frontier_converged =
        result.max_frontier_hop_src < result.kring_src && result.max_frontier_hop_dst < result.kring_dst;
}

bool prp_combo_result_better(const PRPMinContourHitInfo& a, const PRPMinContourHitInfo& b) {
    // The key is recomputed from objective and coverage here, not read from response_objective.
    const std::array<std::pair<float, float>, 3> keys = {std::pair{prp_response_key(a.objective, a.coverage), prp_response_key(b.objective, b.coverage)},
                                                         std::pair{a.depth, b.depth}, std::pair{a.cost, b.cost}};
    for (const auto& [x, y] : keys) {
        const int order = compare_key(x, y);
        if (order != 0) return order < 0;
    }
    // Ties within tolerance on all three keys go to fewer hits, then to the lower combo index.
    if (a.hit_count != b.hit_count) return a.hit_count < b.hit_count;
    return a.combo_idx < b.combo_idx;
}

}  // namespace qrl
