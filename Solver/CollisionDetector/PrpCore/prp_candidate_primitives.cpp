/*
 * Works out which object and topology component each side of a contour belongs to, builds hop and
 * rest-geodesic distance fields from each side's anchors, and narrows each side's k-ring base
 * candidates with the intrinsic side test. calculate_hop_dist_and_geom_dist_in_mesh produces the
 * hop_dist and geom_dist fields. build_standard_candidates_at_level reads them to keep only
 * candidates within k hops. When a side has no base vertices, that side's frontier is grown ring
 * by ring with prp_expand_side_frontier_one_ring instead. The side test reads the rest distances
 * and lazily fills the runtime's per-side deformed distance cache, its running min/max and its
 * shortened set, so even a yes/no query changes the runtime.
 */
#include "Solver/CollisionDetector/PrpCore/prp_candidate_primitives.h"

#include "Compute/log.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <queue>

namespace qrl {

namespace {

using CollisionPair::mask_vertex_index;

constexpr float reached_limit = 1.7014117e38f;  // 2^127
// Added to the ratio denominator so two zero distances give 0/1e-6 = 0 instead of a division by
// zero.
constexpr float ratio_eps = 1e-6f;

// Both the largest-float unreached marker and infinities fail this test, so every caller can treat
// them alike.
bool is_reached(float d) {
    return std::isfinite(d) && d < reached_limit;
}

uint topology_label(const HostMeshData& mesh, uint v) {
    // A negative component index becomes absent_index, so "no component" is one distinct label
    // that callers can test for.
    const int c = mesh.vert_component_index[v];
    return c < 0 ? absent_index : static_cast<uint>(c);
}

/// (object, topology) of one labelled vertex list of a pair.
std::pair<uint, uint> identity_of(const HostMeshData& mesh, const char* label, const uint* verts, uint count) {
    // The first vertex fixes the object and component, and the loop then checks every vertex
    // against them, the first included; verts[0] is read unconditionally, so count must be at
    // least 1.
    const uint first = verts[0];
    if (first >= mesh.num_verts) {
        compute::log_fatal("{} vertex {} exceeds mesh vertex count {}.", label, first, mesh.num_verts);
    }
    const uint topology = topology_label(mesh, first);
    if (topology == absent_index) compute::log_fatal("{} vertex {} has no topology component label.", label, first);
    const uint object = mesh.sa_vert_mesh_index[first];
    for (uint k = 0; k < count; ++k) {
        const uint v = verts[k];
        if (v >= mesh.num_verts) {
            compute::log_fatal("{} vertex {} exceeds mesh vertex count {}.", label, v, mesh.num_verts);
        }
        if (mesh.sa_vert_mesh_index[v] != object || topology_label(mesh, v) != topology) {
            compute::log_fatal("{} vertices do not share one registered object and topology component.", label);
        }
    }
    return {object, topology};
}

/// Dijkstra from the anchors inside [begin, end) over vert_adj_verts; the queue pops the
/// smallest (distance, vertex), stale entries are skipped.
template <typename Dist, typename Weight>
void dijkstra(std::vector<Dist>& dist, const HostMeshData& mesh, const std::vector<uint>& anchors, uint begin,
              uint end, Weight&& weight) {
    using Entry = std::pair<Dist, uint>;
    // Min-heap on (distance, vertex), so equal distances pop the smaller vertex id first.
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
    for (const uint a : anchors) {
        // A duplicate anchor is just relaxed twice, which leaves the result unchanged.
        dist[a] = Dist(0);
        queue.push({Dist(0), a});
    }
    while (!queue.empty()) {
        const auto [d, v] = queue.top();
        queue.pop();
        // A vertex can sit in the queue several times; only the entry that still matches its best
        // distance is expanded.
        if (d > dist[v]) continue;
        for (const uint m : mesh.vert_adj_verts[v]) {
            // Neighbours outside [begin, end) are never relaxed, so a field never crosses into
            // another object's vertices.
            if (m < begin || m >= end) continue;
            const Dist nd = d + weight(v, m);
            if (nd < dist[m]) {
                dist[m] = nd;
                queue.push({nd, m});
            }
        }
    }
}

/// Keeps the entries of `list` for which keep(id) holds, in order.
template <typename Keep>
void keep_if(std::vector<uint>& list, Keep&& keep) {
    list.erase(std::remove_if(list.begin(), list.end(), [&](uint id) { return !keep(id); }), list.end());
}

}  // namespace

PrpIntrinsicSideOptions PrpIntrinsicSideOptions::from(const SceneParams& p) {
    PrpIntrinsicSideOptions o;
    o.use_intrinsic = p.PRP_use_intrinsic_contour_side_candidates;
    o.tau = p.PRP_intrinsic_tau;
    o.use_rest = p.PRP_use_rest_geodesic_distance_for_intrinsic_candidates;
    o.use_deformed = p.PRP_use_deformed_boundary_distance_for_intrinsic_candidates;
    o.use_blended = p.PRP_use_blended_intrinsic_coordinates;
    o.blend_weight = p.PRP_intrinsic_blend_weight;
    return o;
}

uint4 prp_get_contour_side_identity(const CollisionPair::EfPair& pair, uint edge_side, const HostMeshData* mesh) {
    if (edge_side > 1) compute::log_fatal("EF edge side {} is invalid while resolving contour identity.", edge_side);
    if (mesh == nullptr) compute::log_fatal("Mesh data is null while resolving contour identity.");
    if (mesh->sa_vert_mesh_index.size() != mesh->num_verts || mesh->vert_component_index.size() != mesh->num_verts) {
        compute::log_fatal("Contour identity requires {} object and topology labels, got {} and {}.", mesh->num_verts,
                           mesh->sa_vert_mesh_index.size(), mesh->vert_component_index.size());
    }
    uint verts[5];
    // Each stored index is masked with mask_vertex_index before it is used as a vertex id; indices
    // 0–1 are the edge and 2–4 the face.
    for (uint k = 0; k < 5; ++k) verts[k] = pair.indices[k] & mask_vertex_index;
    const auto [edge_object, edge_topology] = identity_of(*mesh, "EF edge", verts, 2);
    const auto [face_object, face_topology] = identity_of(*mesh, "EF face", verts + 2, 3);
    // Slots 0–1 hold the objects and 2–3 the components, indexed by side: with edge_side = 1 the
    // edge's object goes to out[1] and its component to out[3], and the face fills out[0] and
    // out[2].
    uint4 out(absent_index);
    out[edge_side] = edge_object;
    out[2 + edge_side] = edge_topology;
    out[1 - edge_side] = face_object;
    out[3 - edge_side] = face_topology;
    return out;
}

void calculate_hop_dist_and_geom_dist_in_mesh(std::array<std::vector<uint>, 2>& hop_dist,
                                              std::array<std::vector<float>, 2>& geom_dist,
                                              std::array<uint, 2>& side_max_hop,
                                              std::array<float, 2>& min_boundary_separation,
                                              std::array<float, 2>& max_boundary_separation,
                                              const HostMeshData& mesh,
                                              const std::array<std::vector<uint>, 2>& side_boundary_verts,
                                              const std::array<uint, 2>& object_ids) {
    const uint n = mesh.num_verts;
    std::array<uint, 2> begin{}, end{};
    for (uint s = 0; s < 2; ++s) {
        const uint o = object_ids[s];
        // prefix_num_verts[o] to prefix_num_verts[o + 1] is object o's vertex range; it bounds
        // both the anchor check and both Dijkstra runs.
        begin[s] = mesh.prefix_num_verts[o];
        end[s] = mesh.prefix_num_verts[o + 1];
        // Every vertex of the whole mesh starts unreached; only vertices of the side's own object
        // can become reached.
        hop_dist[s].assign(n, absent_index);
        geom_dist[s].assign(n, prp_unreached_distance);
        for (const uint a : side_boundary_verts[s]) {
            if (a < begin[s] || a >= end[s]) {
                compute::log_fatal("Boundary vertex {} of mesh {} has non-zero initial hop distance", a, s);
            }
        }
        // Unit weights yield hop counts, while the second run sums rest-shape edge lengths, so
        // geom_dist is a geodesic along mesh edges at rest.
        dijkstra(hop_dist[s], mesh, side_boundary_verts[s], begin[s], end[s], [](uint, uint) { return 1u; });
        dijkstra(geom_dist[s], mesh, side_boundary_verts[s], begin[s], end[s], [&](uint a, uint b) {
            return glm::distance(mesh.sa_rest_x[a], mesh.sa_rest_x[b]);
        });
    }
    // This is a separate loop because the separations read the other side's geom_dist, which
    // exists only after both sides have run.
    for (uint s = 0; s < 2; ++s) {
        uint max_hop = 0;
        for (uint v = begin[s]; v < end[s]; ++v) {
            if (hop_dist[s][v] != absent_index) max_hop = std::max(max_hop, hop_dist[s][v]);
        }
        side_max_hop[s] = max_hop;
        float lo = prp_unreached_distance, hi = 0.0f;
        for (const uint a : side_boundary_verts[s]) {
            // Side s's anchors are measured in side 1 − s's field; for anchors at 0.2 and 0.5 from
            // the other side, lo = 0.2 and hi = 0.5.
            const float d = geom_dist[1 - s][a];
            if (d == prp_unreached_distance) continue;
            lo = std::min(lo, d);
            hi = std::max(hi, d);
        }
        // If no anchor is reached (other object, or disconnected), both separations end as 0.
        min_boundary_separation[s] = lo == prp_unreached_distance ? 0.0f : lo;
        max_boundary_separation[s] = hi;
    }
}

float prp_signed_distance_ratio(float p, float q) {
    const bool rp = is_reached(p), rq = is_reached(q);
    // Negative means closer to the own side: p = 1, q = 3 gives −2/4.000001 ≈ −0.5.
    if (rp && rq) return (p - q) / (p + q + ratio_eps);
    // A distance reached only on the own side counts as fully on that side (−1); one reached only
    // on the other side counts as +1.
    if (rp) return -1.0f;
    if (rq) return 1.0f;
    return 0.0f;
}

float prp_rest_boundary_distance(const PrpStandardContourRuntime& runtime, uint t, uint v) {
    // The +∞ default makes a vertex that neither store knows fail is_reached.
    return prp_dense_or_sparse_value(runtime.geom_dist[t], runtime.sparse_geom_dist[t], v,
                                     std::numeric_limits<float>::infinity());
}

float prp_deformed_boundary_distance(PrpStandardContourRuntime& runtime, uint s, uint v,
                                     const HostSimulationData& sim) {
    // Puts v in deformed_dist_shortened[s] when its current straight-line distance is below its
    // rest geodesic distance; this also happens on cache hits.
    const auto note = [&](float d) {
        if (d < prp_rest_boundary_distance(runtime, s, v)) runtime.deformed_dist_shortened[s].insert(v);
    };
    // A cached value is returned without rereading sim.sa_x, so a position change between calls on
    // the same runtime does not alter it here.
    if (const auto it = runtime.deformed_dist_cache[s].find(v); it != runtime.deformed_dist_cache[s].end()) {
        note(it->second);
        return it->second;
    }
    const std::vector<float3>& x = sim.sa_x;
    if (v >= x.size()) {
        compute::log_fatal("Contour {} candidate vertex {} exceeds current-position array size {}.",
                           runtime.contour_idx, v, x.size());
    }
    if (!all_finite(x[v])) {
        compute::log_fatal("Contour {} candidate vertex {} has a non-finite current position.", runtime.contour_idx,
                           v);
    }
    // Brute-force minimum over all anchors; with no anchors, d stays prp_unreached_distance and is
    // cached as such.
    float d = prp_unreached_distance;
    const std::vector<uint>& anchors = runtime.side_boundary_verts[s];
    for (const uint a : anchors) {
        if (a >= x.size()) {
            compute::log_fatal("Contour {} boundary vertex {} exceeds current-position array size {}.",
                               runtime.contour_idx, a, x.size());
        }
        if (!all_finite(x[a])) {
            compute::log_fatal("Contour {} boundary vertex {} has a non-finite current position.",
                               runtime.contour_idx, a);
        }
        d = std::min(d, glm::distance(x[v], x[a]));
    }
    if (!anchors.empty() && !std::isfinite(d)) {
        compute::log_fatal("Contour {} role {} produced a non-finite deformed boundary distance for vertex {}.",
                           runtime.contour_idx, s, v);
    }
    runtime.deformed_dist_cache[s].emplace(v, d);
    // The running extremes grow only when a vertex is first computed, not on cache hits.
    runtime.deformed_dist_min[s] = std::min(runtime.deformed_dist_min[s], d);
    runtime.deformed_dist_max[s] = std::max(runtime.deformed_dist_max[s], d);
    note(d);
    return d;
}

bool prp_vertex_passes_side_test(PrpStandardContourRuntime& runtime, uint s, uint v, const HostSimulationData* sim,
                                 const PrpIntrinsicSideOptions& o) {
    const float tau = o.tau;
    const float b = prp_rest_boundary_distance(runtime, s, v);
    const float c = prp_rest_boundary_distance(runtime, 1 - s, v);
    // The deformed distance needs positions; build_standard_candidates_at_level refuses a
    // null sim before it gets here.
    const auto deformed = [&](uint t) { return prp_deformed_boundary_distance(runtime, t, v, *sim); };
    // Blended scoring needs all three switches on; otherwise the rest test and the deformed test
    // run independently and both must pass.
    if (o.use_blended && o.use_rest && o.use_deformed) {
        // Both deformed distances are computed, and so cached, before the blend_weight check can
        // reject.
        const float h = deformed(s), l = deformed(1 - s);
        if (!std::isfinite(o.blend_weight)) return false;
        // Rejects a vertex that its own side reaches neither at rest nor in the deformed shape.
        if (!is_reached(b) && !is_reached(h)) return false;
        const float rho_rest = prp_signed_distance_ratio(b, c);
        const float rho_def = prp_signed_distance_ratio(h, l);
        float score = rho_def;
        // Blends only when all four distances are reached: w = 0.5 with rho_def = −0.4 and
        // rho_rest = 0.2 gives −0.1, which passes at the default tau of 0.25.
        if (is_reached(b) && is_reached(c) && is_reached(h) && is_reached(l)) {
            const float w = std::clamp(o.blend_weight, 0.0f, 1.0f);
            score = (1.0f - w) * rho_def + w * rho_rest;
        } else if (is_reached(b) && is_reached(c)) {
            score = rho_rest;
        }
        return score <= tau;
    }
    if (o.use_rest) {
        if (!is_reached(b)) return false;
        // b = 1, c = 0.5 gives 0.5/1.500001 ≈ 0.33 > 0.25, so the vertex is rejected; an unreached
        // c lets it pass.
        if (is_reached(c) && (b - c) / (b + c + ratio_eps) > tau) return false;
    }
    if (o.use_deformed) {
        const float h = deformed(s), l = deformed(1 - s);
        if (!is_reached(h)) return false;
        if (is_reached(l) && (h - l) / (h + l + ratio_eps) > tau) return false;
    }
    return true;
}

bool prp_intrinsic_test_applies(const PrpStandardContourRuntime& r, const PrpIntrinsicSideOptions& o) {
    if (!o.use_intrinsic || (!o.use_rest && !o.use_deformed)) return false;
    // A rest-only test needs both sides in one object and one labelled component, since geom_dist
    // never leaves one object; any deformed use only needs both objects known.
    if (!o.use_deformed) {
        return r.object_ids[0] == r.object_ids[1] && r.topology_ids[0] != absent_index &&
               r.topology_ids[0] == r.topology_ids[1];
    }
    return r.object_ids[0] != absent_index && r.object_ids[1] != absent_index;
}

void build_standard_candidates_at_level(PrpStandardContourRuntime& runtime, uint k_src, uint k_dst,
                                        const HostMeshData& mesh, const HostSimulationData* sim) {
    // Reads the process-wide scene params again on every call.
    build_standard_candidates_at_level(runtime, k_src, k_dst, mesh, sim,
                                       PrpIntrinsicSideOptions::from(get_scene_params()));
}

void build_standard_candidates_at_level(PrpStandardContourRuntime& r, uint k_src, uint k_dst,
                                        const HostMeshData& mesh, const HostSimulationData* sim,
                                        const PrpIntrinsicSideOptions& options) {
    for (uint s = 0; s < 2; ++s) {
        const uint k = s == 0 ? k_src : k_dst;
        std::vector<uint>& verts = r.level_candidates[prp_family_verts + s];
        std::vector<uint>& edges = r.level_candidates[prp_family_edges + s];
        std::vector<uint>& faces = r.level_candidates[prp_family_faces + s];
        verts.clear();
        edges.clear();
        faces.clear();
        const std::vector<uint>& base_verts = r.base_candidates[prp_family_verts + s];
        // A side with no base vertices grows its frontier until frontier_level reaches k or the
        // frontier is exhausted, and leaves its level lists empty.
        if (base_verts.empty()) {
            if (!r.frontier_level_pairs[s].empty()) {
                while (!r.frontier_exhausted[s] && r.frontier_level[s] < k) {
                    prp_expand_side_frontier_one_ring(r, mesh, s);
                }
            }
            continue;
        }
        const std::vector<uint>& hop = r.hop_dist[s];
        // Unreached vertices hold absent_index, so they fall outside every k below absent_index; k
        // = absent_index admits all.
        const auto inside = [&](uint v) { return hop[v] <= k; };
        for (const uint v : base_verts) {
            if (inside(v)) verts.push_back(v);
        }
        for (const uint e : r.base_candidates[prp_family_edges + s]) {
            const uint2 ab = mesh.sa_edges[e];
            // Edges need both ends inside and faces all three, which is stricter than the
            // any-vertex rule of the side test below.
            if (inside(ab.x) && inside(ab.y)) edges.push_back(e);
        }
        for (const uint f : r.base_candidates[prp_family_faces + s]) {
            const uint3 abc = mesh.sa_faces[f];
            if (inside(abc.x) && inside(abc.y) && inside(abc.z)) faces.push_back(f);
        }
    }
    // A runtime that was never set up (no EF pairs) has no anchors to test against.
    r.intrinsic_candidates_active = !r.ef_pairs.empty() && prp_intrinsic_test_applies(r, options);
    for (uint f = 0; f < prp_family_count; ++f) {
        // Keeps the pre-filter list sizes next to the filtered lists.
        r.candidate_counts_before_intrinsic[f] = static_cast<uint>(r.level_candidates[f].size());
    }
    if (r.intrinsic_candidates_active) {
        if (options.use_deformed) {
            if (sim == nullptr) compute::log_fatal("Deformed boundary distance requires host simulation positions.");
            // Both sides' anchors are required because every ratio compares the own and the other
            // side's deformed distance.
            if (r.side_boundary_verts[0].empty() || r.side_boundary_verts[1].empty()) {
                compute::log_fatal("Contour {} cannot compute deformed boundary distance with empty side anchors ({}, {}).",
                                   r.contour_idx, r.side_boundary_verts[0].size(), r.side_boundary_verts[1].size());
            }
        }
        for (uint s = 0; s < 2; ++s) {
            const auto passes = [&](uint v) { return prp_vertex_passes_side_test(r, s, v, sim, options); };
            keep_if(r.level_candidates[prp_family_verts + s], passes);
            // An edge or face survives when any one of its vertices passes; a shared vertex is
            // retested, but its deformed distances come from the cache.
            keep_if(r.level_candidates[prp_family_edges + s], [&](uint e) {
                const uint2 ab = mesh.sa_edges[e];
                return passes(ab.x) || passes(ab.y);
            });
            keep_if(r.level_candidates[prp_family_faces + s], [&](uint f) {
                const uint3 abc = mesh.sa_faces[f];
                return passes(abc.x) || passes(abc.y) || passes(abc.z);
            });
        }
    }
    uint total = 0;
    for (const auto& list : r.level_candidates) total += static_cast<uint>(list.size());
    // The total counts every family of both sides after filtering.
    r.candidate_count = total;
}

void prp_expand_side_frontier_one_ring(PrpStandardContourRuntime& r, const HostMeshData& mesh, uint s) {
    if (r.frontier_exhausted[s]) return;
    if (r.frontier_verts[s].empty()) {
        r.frontier_exhausted[s] = true;
        return;
    }
    const uint o = r.object_ids[s];
    const uint begin = mesh.prefix_num_verts[o], end = mesh.prefix_num_verts[o + 1];
    const uint level = r.frontier_level[s] + 1;
    auto& anchors = r.frontier_anchor_pairs[s];
    auto& levels = r.frontier_level_pairs[s];
    std::vector<PrpStandardContourRuntime::VertAnchor> reached;
    for (const uint f : r.frontier_verts[s]) {
        // The anchor recorded for the frontier vertex, or the vertex itself when it has none.
        const uint anchor = prp_find_vertex_value(anchors, f, f);
        for (const uint m : mesh.vert_adj_verts[f]) {
            if (m >= begin && m < end) reached.emplace_back(m, anchor);
        }
    }
    // Pairs sort by (vertex, anchor), so unique keeps the smallest anchor id for a vertex reached
    // from several frontier vertices.
    std::sort(reached.begin(), reached.end());
    reached.erase(std::unique(reached.begin(), reached.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  reached.end());
    // Vertices reached at an earlier level keep that level.
    std::erase_if(reached,
                  [&](const auto& e) { return prp_find_vertex_value(levels, e.first, absent_index) != absent_index; });
    // If no new vertex is reached, the side is marked exhausted and frontier_level is left
    // unchanged.
    if (reached.empty()) {
        r.frontier_verts[s].clear();
        r.frontier_exhausted[s] = true;
        return;
    }
    std::vector<PrpStandardContourRuntime::VertLevel> new_levels;
    std::vector<uint> new_verts;
    new_levels.reserve(reached.size());
    new_verts.reserve(reached.size());
    for (const auto& [v, a] : reached) {
        new_levels.emplace_back(v, level);
        new_verts.push_back(v);
    }
    const auto by_vertex = [](const auto& a, const auto& b) { return a.first < b.first; };
    const std::size_t old_levels = levels.size();
    // The new entries form a run sorted by vertex; merging it in keeps both levels and anchors
    // sorted by vertex with no full re-sort.
    levels.insert(levels.end(), new_levels.begin(), new_levels.end());
    std::inplace_merge(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(old_levels), levels.end(),
                       by_vertex);
    const std::size_t old_anchors = anchors.size();
    anchors.insert(anchors.end(), reached.begin(), reached.end());
    std::inplace_merge(anchors.begin(), anchors.begin() + static_cast<std::ptrdiff_t>(old_anchors), anchors.end(),
                       by_vertex);
    r.frontier_verts[s] = std::move(new_verts);
    r.frontier_level[s] = level;
    // side_max_hop can grow past the Dijkstra maximum as the frontier expands.
    r.side_max_hop[s] = std::max(r.side_max_hop[s], level);
}

}  // namespace qrl
