/*
 * Gathers the ray-cast hits of one combo direction for a batch of PRP contours and turns them into
 * per-contour combo results. Each contour is bound to three bounding-volume hierarchies by
 * PrpRuntimeHierarchies::attach, and prp_gather_batched_hits groups vertex-face, edge-edge and
 * face-vertex ray requests by hierarchy so that one batched cast per hierarchy serves every
 * contour sharing it. evaluate_batched_contours_of_single_combo packs the per-slot hits into one
 * array, flags hits adjacent to their contour, builds hit adjacency one slot at a time, culls hit
 * clusters in parallel per slot and fills each contour's result with its kept hits. The result
 * vector is indexed by contour id, and each listed contour's evaluation time is increased by an
 * equal share of the call's wall time.
 */
#include "Solver/CollisionDetector/PrpHost/prp_batched_evaluation.h"

#include "Compute/log.h"
#include "Solver/CollisionDetector/PrpCore/prp_profiler.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/cpu_parallel.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>

namespace qrl {

// Builds, once per object under the mutex, the list of ids from prefix[object] up to but not
// including prefix[object + 1], so prefix must hold at least object + 2 entries. For example,
// prefix {0, 3, 7} and object 1 give {3, 4, 5, 6}. Later calls for the same object return the
// stored list without reading prefix again.
const std::vector<uint>& MeshElementIdCache::get_or_build(const std::vector<uint>& prefix, uint object) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, inserted] = lists_.try_emplace(object);
    if (inserted) {
        const uint first = prefix[object];
        const uint last = prefix[object + 1];
        it->second.reserve(last - first);
        for (uint id = first; id < last; ++id) it->second.push_back(id);
    }
    return it->second;
}

// Object 1 (object_ids[1]) supplies the target faces and target edges, and object 0 supplies the
// source faces that face-vertex rays cast against. Each hierarchy is built over that object's id
// range taken from the mesh prefix counts.
void PrpRuntimeHierarchies::attach(PrpStandardContourRuntime& r, const HostMeshData& mesh,
                                   const HostSimulationData& sim) {
    const uint o0 = r.object_ids[0], o1 = r.object_ids[1];
    r.bvh_target_faces =
        target_faces.get_or_build(face_ids.get_or_build(mesh.prefix_num_faces, o1), sim.sa_x, mesh.sa_faces, o1);
    r.bvh_target_edges =
        target_edges.get_or_build(edge_ids.get_or_build(mesh.prefix_num_edges, o1), sim.sa_x, mesh.sa_edges, o1);
    r.bvh_source_faces =
        source_faces.get_or_build(face_ids.get_or_build(mesh.prefix_num_faces, o0), sim.sa_x, mesh.sa_faces, o0);
}

namespace {

using RayCasting::BatchedEdgeRayRequest;
using RayCasting::BatchedVertRayRequest;
using RayCasting::CachedBVH;
using RayCasting::HitInfo;

/// The requests of one ray kind, one group per distinct hierarchy, in first-use order.
template <typename Request>
struct RequestGroups {
    // bvhs, requests and counts are parallel vectors with one entry per group; a group's index is
    // its position in bvhs.
    std::vector<const CachedBVH*> bvhs;
    std::vector<std::vector<Request>> requests;
    std::vector<std::size_t> counts;

    // A linear search over the groups seen so far; an unseen hierarchy gets a new empty group at
    // the end, so groups stay in first-use order.
    std::size_t index_of(const CachedBVH* bvh) {
        const auto it = std::find(bvhs.begin(), bvhs.end(), bvh);
        if (it != bvhs.end()) return static_cast<std::size_t>(it - bvhs.begin());
        bvhs.push_back(bvh);
        requests.emplace_back();
        counts.push_back(0);
        return bvhs.size() - 1;
    }
    void count(const CachedBVH* bvh, std::size_t n) { counts[index_of(bvh)] += n; }
    // Only meaningful after the counting pass, which sizes each group before the second pass
    // pushes requests into it.
    void reserve() {
        for (std::size_t g = 0; g < bvhs.size(); ++g) requests[g].reserve(counts[g]);
    }
};

/// The smallest id and the span of an ascending candidate list.
std::pair<uint, uint> target_range(const std::vector<uint>& list) {
    // Assumes the list is ascending. For example, {4, 7, 9} gives begin 4 and span 6, and an empty
    // list gives {0, 0}.
    if (list.empty()) return {0u, 0u};
    return {list.front(), list.back() - list.front() + 1u};
}

}  // namespace

// A point p on the source edge moves to p + t·|d|² along d at ray parameter t, so t = (pmax −
// min(pa, pb)) / |d|² is where the edge's lowest projection reaches the targets' highest one. For
// example, pa = 2, pb = 3, pmax = 5 and d2 = 4 give 0.75001 after the small margin. A near-zero
// direction keeps the full length 1.
float prp_edge_ray_max_dist(float pa, float pb, float pmax, float dir_length2) {
    if (dir_length2 <= 1e-12f) return 1.0f;
    const float m = std::min(pa, pb);
    return std::clamp((pmax - m) / dir_length2 + 1e-5f, 0.0f, 1.0f);
}

std::vector<std::vector<HitInfo>> prp_gather_batched_hits(const PrpBatchedEvaluationContext& ctx,
                                                          const std::vector<PrpStandardContourRuntime>& runtimes,
                                                          const std::vector<uint>& contour_ids, uint combo_idx,
                                                          bool use_kring_levels) {
    // Slot s is the s-th entry of contour_ids. Every request carries s as group_idx, so the
    // batched casts return one hit vector per slot.
    const uint slots = static_cast<uint>(contour_ids.size());
    const HostMeshData& mesh = ctx.mesh;
    std::vector<std::vector<HitInfo>> slot_hits(slots);
    // With k-ring levels the ring-limited candidate lists are used, and otherwise the base lists
    // are.
    const auto candidates = [&](const PrpStandardContourRuntime& r) -> const PrpStandardContourRuntime::Families& {
        return use_kring_levels ? r.level_candidates : r.base_candidates;
    };
    // Index 0 is the source object and index 1 the target object, matching attach: VF casts V0
    // vertices onto F1 faces, EE casts E0 edges against E1 edges, and FV casts V1 vertices back
    // onto F0 faces.
    constexpr uint V0 = prp_family_verts, V1 = prp_family_verts + 1, E0 = prp_family_edges,
                   E1 = prp_family_edges + 1, F0 = prp_family_faces, F1 = prp_family_faces + 1;

    RequestGroups<BatchedVertRayRequest> vf_groups, fv_groups;
    RequestGroups<BatchedEdgeRayRequest> ee_groups;
    {
        ScopedPRPProfile scope("evaluate_batched_contours_of_single_combo.prepare_requests");
        for (uint s = 0; s < slots; ++s) {
            const PrpStandardContourRuntime& r = runtimes[contour_ids[s]];
            const auto& lists = candidates(r);
            // The counting conditions mirror the pushing pass below, where vertex requests are
            // skipped for an empty target list and edge requests need E1 non-empty, so each
            // reserve matches what is later pushed.
            if (!lists[F1].empty()) vf_groups.count(r.bvh_target_faces, lists[V0].size());
            if (!lists[E1].empty()) ee_groups.count(r.bvh_target_edges, lists[E0].size());
            if (!lists[F0].empty()) fv_groups.count(r.bvh_source_faces, lists[V1].size());
        }
        vf_groups.reserve();
        ee_groups.reserve();
        fv_groups.reserve();
        for (uint s = 0; s < slots; ++s) {
            const PrpStandardContourRuntime& r = runtimes[contour_ids[s]];
            const auto& lists = candidates(r);
            const float3 d = r.combo_dirs[combo_idx];
            // Hop limits apply only at k-ring levels: the destination side filters by hop_dist[1]
            // and k_dst, and the source side by hop_dist[0] and k_src; otherwise no_hop_limit is
            // passed.
            const std::vector<uint>* hop_dst = use_kring_levels ? &r.hop_dist[1] : nullptr;
            const std::vector<uint>* hop_src = use_kring_levels ? &r.hop_dist[0] : nullptr;
            const uint max_hop_dst = use_kring_levels ? r.k_dst : RayCasting::no_hop_limit;
            const uint max_hop_src = use_kring_levels ? r.k_src : RayCasting::no_hop_limit;
            // Vertex rays from sources onto the faces of targets (flip 1: rays run along −d).
            const auto add_vert_requests = [&](const CachedBVH* bvh, const std::vector<uint>& sources,
                                               const std::vector<uint>& targets, uint flip,
                                               const std::vector<uint>* hop, uint max_hop) {
                if (targets.empty()) return;
                RequestGroups<BatchedVertRayRequest>& groups = flip ? fv_groups : vf_groups;
                auto& group = groups.requests[groups.index_of(bvh)];
                // The requests keep pointers to the candidate lists inside runtimes, so runtimes
                // must outlive the ray casts below.
                const auto [begin, count] = target_range(targets);
                for (const uint v : sources) {
                    group.push_back(BatchedVertRayRequest{.group_idx = s,
                                                          .src_vert = v,
                                                          .dir = d,
                                                          .flip = flip,
                                                          .target_begin = begin,
                                                          .target_count = count,
                                                          .max_dist = 1.0f,
                                                          .hop_dist = hop,
                                                          .max_hop = max_hop,
                                                          .allowed_targets = &targets});
                }
            };
            add_vert_requests(r.bvh_target_faces, lists[V0], lists[F1], 0u, hop_dst, max_hop_dst);
            if (!lists[E1].empty()) {
                auto& group = ee_groups.requests[ee_groups.index_of(r.bvh_target_edges)];
                const auto [begin, count] = target_range(lists[E1]);
                // Projections of all target edge endpoints onto d; pmax bounds each source edge's
                // ray length and pmin is passed along with the request.
                float pmin = std::numeric_limits<float>::max(), pmax = std::numeric_limits<float>::lowest();
                for (const uint e : lists[E1]) {
                    for (const uint v : {mesh.sa_edges[e].x, mesh.sa_edges[e].y}) {
                        const float p = dot(d, ctx.sim.sa_x[v]);
                        pmin = std::min(pmin, p);
                        pmax = std::max(pmax, p);
                    }
                }
                const float d2 = dot(d, d);
                for (const uint e : lists[E0]) {
                    const uint2 ab = mesh.sa_edges[e];
                    // Per source edge, the ray length is cut at the point where the edge has
                    // passed the farthest target projection, using prp_edge_ray_max_dist.
                    const float max_dist =
                        prp_edge_ray_max_dist(dot(d, ctx.sim.sa_x[ab.x]), dot(d, ctx.sim.sa_x[ab.y]), pmax, d2);
                    group.push_back(BatchedEdgeRayRequest{.group_idx = s,
                                                          .src_edge = e,
                                                          .dir = d,
                                                          .target_begin = begin,
                                                          .target_count = count,
                                                          .max_dist = max_dist,
                                                          .target_proj_min = pmin,
                                                          .hop_dist = hop_dst,
                                                          .max_hop = max_hop_dst,
                                                          .allowed_targets = &lists[E1]});
                }
            }
            add_vert_requests(r.bvh_source_faces, lists[V1], lists[F0], 1u, hop_src, max_hop_src);
        }
    }

    {
        ScopedPRPProfile scope("raycasting");
        // Hits are appended per slot in the order VF groups, then EE groups, then FV groups, each
        // kind taken group by group in first-use order.
        const auto gather = [&](std::vector<std::vector<HitInfo>>&& per_slot) {
            for (uint s = 0; s < slots; ++s) {
                slot_hits[s].insert(slot_hits[s].end(), per_slot[s].begin(), per_slot[s].end());
            }
        };
        {
            ScopedPRPProfile kind("raycasting.raycast_VF");
            for (std::size_t g = 0; g < vf_groups.bvhs.size(); ++g) {
                gather(vf_groups.bvhs[g]->ray_cast_from_verts_batched(vf_groups.requests[g], mesh.sa_faces, slots,
                                                                     1.0f, nullptr));
            }
        }
        {
            ScopedPRPProfile kind("raycasting.raycast_EE");
            for (std::size_t g = 0; g < ee_groups.bvhs.size(); ++g) {
                gather(ee_groups.bvhs[g]->ray_cast_from_edges_batched(ee_groups.requests[g], mesh.sa_edges,
                                                                     mesh.sa_edges, slots, 1.0f, nullptr));
            }
        }
        {
            ScopedPRPProfile kind("raycasting.raycast_FV");
            for (std::size_t g = 0; g < fv_groups.bvhs.size(); ++g) {
                gather(fv_groups.bvhs[g]->ray_cast_from_verts_batched(fv_groups.requests[g], mesh.sa_faces, slots,
                                                                     1.0f, nullptr));
            }
        }
    }

    return slot_hits;
}

std::vector<PRPMinContourHitInfo> evaluate_batched_contours_of_single_combo(
    const PrpBatchedEvaluationContext& ctx, const std::vector<PrpStandardContourRuntime>& runtimes,
    const std::vector<uint>& contour_ids, uint combo_idx, bool use_kring_levels) {
    ScopedPRPProfile whole("evaluate_batched_contours_of_single_combo");
    const auto start = std::chrono::steady_clock::now();
    const SceneParams& params = get_scene_params();
    const uint slots = static_cast<uint>(contour_ids.size());
    const HostMeshData& mesh = ctx.mesh;

    std::vector<PRPMinContourHitInfo> results;
    {
        ScopedPRPProfile scope("evaluate_batched_contours_of_single_combo.init_scratch");
        // Sized to the total contour count so a result can be looked up by contour id; contours
        // not listed keep default-constructed entries.
        results.resize(ctx.contour_count);
    }
    std::vector<std::vector<HitInfo>> slot_hits =
        prp_gather_batched_hits(ctx, runtimes, contour_ids, combo_idx, use_kring_levels);

    std::vector<HitInfo> packed;
    std::vector<uint> slot_offset(slots, 0u), slot_count(slots, 0u), hit_contour;
    std::vector<std::uint8_t> boundary_flags, kept;
    std::vector<uint> component_ids;
    {
        ScopedPRPProfile scope("evaluate_batched_contours_of_single_combo.pack_hits");
        uint total = 0;
        // Exclusive prefix sums give each slot a contiguous range in packed. For example, slot
        // counts {3, 0, 2} give offsets {0, 3, 3} and total 5.
        for (uint s = 0; s < slots; ++s) {
            slot_offset[s] = total;
            slot_count[s] = static_cast<uint>(slot_hits[s].size());
            total += slot_count[s];
        }
        packed.reserve(total);
        hit_contour.reserve(total);
        for (uint s = 0; s < slots; ++s) {
            packed.insert(packed.end(), slot_hits[s].begin(), slot_hits[s].end());
            // hit_contour holds the owning contour id of each packed hit, as needed by the
            // boundary-adjacency test.
            hit_contour.insert(hit_contour.end(), slot_count[s], contour_ids[s]);
        }
        boundary_flags.assign(total, 0);
        // Component ids stay absent_index until cluster culling assigns them.
        component_ids.assign(total, absent_index);
    }
    const uint total = static_cast<uint>(packed.size());

    {
        ScopedPRPProfile scope("evaluate_batched_contours_of_single_combo.mark_boundary_adjacency");
        CpuParallel::parallel_for(
            0, total,
            [&](uint h) { boundary_flags[h] = is_hit_adj_contour(packed[h], ctx.vert_adj_contours, hit_contour[h]); },
            64);
    }

    std::vector<std::vector<uint>> adjacency(total);
    // With fewer than two hits no adjacency is built, and every hit keeps an empty neighbour list.
    if (total >= 2) {
        ScopedPRPProfile scope("evaluate_batched_contours_of_single_combo.build_hit_adjacency");
        const PrpSolidInteriorOptions solid = PrpSolidInteriorOptions::from(params);
        PrpHitBuckets& buckets = ctx.buckets;
        for (uint s = 0; s < slots; ++s) {
            if (slot_count[s] == 0) continue;
            const uint begin = slot_offset[s], end = begin + slot_count[s];
            // The buckets are shared through ctx, so the slots are processed one after another:
            // buckets are filled with one slot's range only, links never cross contours, and the
            // buckets are cleared before the next slot.
            buckets.fill(packed, begin, end);
            CpuParallel::parallel_for(
                begin, end,
                [&](uint h) {
                    adjacency[h] = find_adjacent_hits(packed, h, mesh, buckets.vf_hits_by_src_vert,
                                                      buckets.ee_hits_by_src_edge, buckets.fv_hits_by_src_face, 1u,
                                                      0u, nullptr, 0u);
                },
                32);
            if (params.PRP_solid_interior_adjacency) {
                const uint links = prp_add_solid_interior_links(packed, buckets, mesh, ctx.face_normals,
                                                                ctx.edge_normals, solid, adjacency);
                if (params.prp_debug && links != 0) {
                    compute::log_info(
                        "PRP Solid Interior Adjacency: established {} volumetric connections across solid interior.",
                        links);
                }
            }
            prp_validate_hit_adjacency(s, contour_ids[s], begin, end, packed, adjacency);
            buckets.clear();
        }
    }
    // Zeroed here so that cluster culling only has to mark the hits it keeps.
    kept.assign(total, 0);

    {
        ScopedPRPProfile scope("parallel_cluster_culling");
        const PrpHitClusterContext cull{packed,        slot_offset,   slot_count,     contour_ids,
                                        boundary_flags, adjacency,    component_ids,  kept,
                                        runtimes,      mesh,          ctx.untangling, ctx.collision};
        // Each slot culls only its own packed range, which lets slots run in parallel with a grain
        // of one.
        CpuParallel::parallel_for(0, slots, [&](uint s) { prp_cull_hit_clusters(cull, s); }, 1);
    }

    {
        ScopedPRPProfile scope("evaluate_batched_contours_of_single_combo.assemble_contour_results");
        for (uint s = 0; s < slots; ++s) {
            const uint c = contour_ids[s];
            const PrpStandardContourRuntime& r = runtimes[c];
            PRPMinContourHitInfo& rec = results[c];
            rec.contour_idx = c;
            rec.combo_idx = combo_idx;
            rec.sep_dir = r.combo_dirs[combo_idx];
            if (use_kring_levels) {
                rec.kring_src = r.k_src;
                rec.kring_dst = r.k_dst;
                // The full mesh counts as evaluated only when both ring levels exceed their side's
                // largest hop; evaluations without k-ring levels always count as full.
                rec.full_mesh_evaluated = r.k_src > r.kmax_src && r.k_dst > r.kmax_dst;
            } else {
                rec.kring_src = absent_index;
                rec.kring_dst = absent_index;
                rec.full_mesh_evaluated = true;
            }
            // The raw hit count is recorded even when no hit survives; such a result carries no
            // hits and no fill from prp_fill_combo_eval_info.
            rec.unculled = slot_count[s];
            if (slot_count[s] == 0) continue;
            const uint begin = slot_offset[s], end = begin + slot_count[s];
            std::vector<HitInfo> kept_hits;
            {
                ScopedPRPProfile build("assemble_contour_results.build_hit_list");
                // Kept hits are collected in packed order and then sorted canonically before the
                // result is scored.
                for (uint h = begin; h < end; ++h) {
                    if (kept[h]) kept_hits.push_back(packed[h]);
                }
            }
            if (kept_hits.empty()) continue;
            prp_sort_hits_canonically(kept_hits);
            prp_fill_combo_eval_info(rec, r, kept_hits, ctx.untangling, ctx.collision, mesh, ctx.rest_face_area,
                                     ctx.rest_edge_area, ctx.rest_vert_area, ctx.face_normals, ctx.edge_normals,
                                     ctx.vert_normals);
            // Debug statistics are keyed by the contour id as prp.c<id>.<name>; a component is
            // counted once, at its first hit.
            if (params.prp_debug) {
                std::unordered_set<uint> components;
                uint attached = 0;
                for (uint h = begin; h < end; ++h) {
                    const uint id = component_ids[h];
                    // A component's first hit in slot order decides whether it counts as
                    // boundary attached here.
                    if (id == absent_index || !components.insert(id).second) continue;
                    if (boundary_flags[h]) ++attached;
                }
                SceneParams::PRPDebugInfo& info = get_scene_params().prp_debug_info;
                const std::string prefix = fmt::format("prp.c{}.", c);
                info.uint_stats[prefix + "raw_hit_count"] = slot_count[s];
                info.uint_stats[prefix + "valid_hit_count"] = static_cast<uint>(kept_hits.size());
                info.uint_stats[prefix + "component_count"] = static_cast<uint>(components.size());
                info.uint_stats[prefix + "boundary_attached_component_count"] = attached;
                info.float_stats[prefix + "coverage"] = rec.coverage;
                info.uint_stats[prefix + "covered_anchor_count"] = rec.covered_anchor_count;
                info.uint_stats[prefix + "boundary_anchor_count"] = rec.anchor_count;
            }
            rec.hits = std::move(kept_hits);
        }
    }

    // The call's wall time is split evenly across the listed contours. For example, 12 ms over 4
    // contours adds 3 ms to each. The guard avoids dividing by zero when no contour is listed.
    if (slots != 0) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const double ms =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) * 1e-6;
        for (const uint c : contour_ids) ctx.contour_eval_time_ms[c] += ms / static_cast<double>(slots);
    }
    return results;
}

}  // namespace qrl
