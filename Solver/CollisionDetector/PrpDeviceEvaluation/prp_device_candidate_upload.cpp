/*
 * Packs chunks of at most prp_device_max_chunk_tasks contour runtimes into device tables, runs the
 * chunk evaluator on each, and re-evaluates on the host any chunk that meets a device limit. The
 * static tables (candidate ranges, concatenated id lists with prefixes, vf, ee and fv requests,
 * hop values) come from the runtimes' candidate lists alone, and are repacked only when the
 * chunk's signature differs from the one cached in ctx. The dynamic tables depend on the combo's
 * direction and the current positions, so they are rebuilt for every chunk. The results are merged
 * by runtime index into one list of ctx.contour_count records, and each chunk's evaluation time is
 * added to its contours.
 */
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_candidate_upload.h"

#include "Solver/CollisionDetector/PrpHost/prp_batched_evaluation.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_batched_evaluation.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_host_fallback.h"
#include "Solver/CollisionDetector/PrpCore/prp_profiler.h"
#include "Solver/Utils/fingerprint.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>

namespace qrl {

namespace {

// The candidate lists of a task in signature order: V0, E0, F0, V1, E1, F1.
constexpr std::array<uint, prp_family_count> signature_families = {
    prp_family_verts + 0, prp_family_edges + 0, prp_family_faces + 0,
    prp_family_verts + 1, prp_family_edges + 1, prp_family_faces + 1};

// The flag picks the family set; the static pack, the dynamic pack and the signature all go
// through here, so a chunk's tables come from one set.
const PrpStandardContourRuntime::Families& candidate_lists(const PrpStandardContourRuntime& r, bool use_level) {
    return use_level ? r.level_candidates : r.base_candidates;
}

// The host lists of the static task tables of one chunk.
struct StaticTables {
    // Each field holds one entry per task, in chunk order.
    std::vector<uint> contour_idx;
    // Pairs of (lowest id, span) built by prp_candidate_span.
    std::vector<uint2> target_face_range, target_edge_range, source_face_range;
    // Each prefix starts at 0 and gains one end per task, so task t's ids are [prefix[t], prefix[t
    // + 1]).
    std::vector<uint> src_face_prefix, src_face_ids;
    std::vector<uint> dst_face_prefix, dst_face_ids;
    std::vector<uint> dst_edge_prefix, dst_edge_ids;
    // hop_values runs parallel to hop_verts: one pair of side-0 and side-1 hops per vertex.
    std::vector<uint> hop_prefix, hop_verts;
    std::vector<uint2> hop_values;
};

// Appends to the hop table the vertices a task's hits can reach, ascending (those of its six
// candidate lists), with their boundary hops on side 0 and side 1, and the new end to the
// table's prefix.
void append_task_hops(StaticTables& t, const PrpStandardContourRuntime& r,
                      const PrpStandardContourRuntime::Families& lists, const HostMeshData& mesh) {
    // The start of this task's segment, so that sorting and deduplication leave earlier tasks'
    // vertices alone.
    const std::size_t first = t.hop_verts.size();
    for (uint s = 0; s < 2; ++s) {
        const auto& verts = lists[prp_family_verts + s];
        t.hop_verts.insert(t.hop_verts.end(), verts.begin(), verts.end());
        // An edge adds its two endpoints and a face its three corners.
        for (const uint e : lists[prp_family_edges + s]) {
            t.hop_verts.insert(t.hop_verts.end(), {mesh.sa_edges[e].x, mesh.sa_edges[e].y});
        }
        for (const uint f : lists[prp_family_faces + s]) {
            t.hop_verts.insert(t.hop_verts.end(), {mesh.sa_faces[f].x, mesh.sa_faces[f].y, mesh.sa_faces[f].z});
        }
    }
    const auto begin = t.hop_verts.begin() + static_cast<std::ptrdiff_t>(first);
    // Example: V0 = {5} and an E0 edge (5, 7) append 5, 5, 7, which sort and unique reduce to 5,
    // 7.
    std::sort(begin, t.hop_verts.end());
    t.hop_verts.erase(std::unique(begin, t.hop_verts.end()), t.hop_verts.end());
    for (std::size_t k = first; k < t.hop_verts.size(); ++k) {
        const uint v = t.hop_verts[k];
        // A vertex that prp_dense_or_sparse_value cannot resolve on a side takes absent_index, the
        // fallback passed in.
        t.hop_values.emplace_back(prp_dense_or_sparse_value(r.hop_dist[0], r.frontier_level_pairs[0], v, absent_index),
                                  prp_dense_or_sparse_value(r.hop_dist[1], r.frontier_level_pairs[1], v, absent_index));
    }
    // Checked after the append and before the size is narrowed to 32 bits in the prefix.
    if (t.hop_verts.size() > std::numeric_limits<uint>::max()) {
        compute::log_fatal("PRP hop table holds {} vertices, more than a 32-bit prefix can address.",
                           t.hop_verts.size());
    }
    t.hop_prefix.push_back(static_cast<uint>(t.hop_verts.size()));
}

// Appends an id list to a concatenated id table and its new end to the table's prefix.
void append_ids(std::vector<uint>& ids, std::vector<uint>& prefix, const std::vector<uint>& list) {
    ids.insert(ids.end(), list.begin(), list.end());
    // As for the hop table, the size is checked before it is narrowed into the prefix.
    if (ids.size() > std::numeric_limits<uint>::max()) {
        compute::log_fatal("PRP candidate table holds {} ids, more than a 32-bit prefix can address.", ids.size());
    }
    prefix.push_back(static_cast<uint>(ids.size()));
}

// One (id, task) request per candidate of the list.
void append_requests(std::vector<uint>& ids, std::vector<uint>& tasks, const std::vector<uint>& list, uint task) {
    // tasks runs parallel to ids: for list {3, 8} and task 2 it gains 2, 2.
    ids.insert(ids.end(), list.begin(), list.end());
    tasks.insert(tasks.end(), list.size(), task);
}

void pack_and_upload_static(DevicePRPEvalContext& ctx, const std::vector<PrpStandardContourRuntime>& runtimes,
                            const std::vector<uint>& chunk, bool use_level) {
    ScopedPRPProfile scope("evaluate_current_runtime_directions.update_runtime_candidates_pack_upload.static");
    // The request lists live in ctx and are rebuilt whole on every static pack, so nothing from an
    // earlier chunk is left in them.
    ctx.prp_batch_vf_request_src_ids.clear();
    ctx.prp_batch_vf_request_task_id.clear();
    ctx.prp_batch_ee_request_src_ids.clear();
    ctx.prp_batch_ee_request_task_id.clear();
    ctx.prp_batch_fv_request_dst_ids.clear();
    ctx.prp_batch_fv_request_task_id.clear();

    StaticTables t;
    t.src_face_prefix = {0u};
    t.dst_face_prefix = {0u};
    t.dst_edge_prefix = {0u};
    t.hop_prefix = {0u};
    // The task index is the position in the chunk, the same numbering the device batch uses.
    for (uint task = 0; task < chunk.size(); ++task) {
        const PrpStandardContourRuntime& r = runtimes[chunk[task]];
        const auto& lists = candidate_lists(r, use_level);
        const auto& V0 = lists[prp_family_verts + 0];
        const auto& V1 = lists[prp_family_verts + 1];
        const auto& E0 = lists[prp_family_edges + 0];
        const auto& E1 = lists[prp_family_edges + 1];
        const auto& F0 = lists[prp_family_faces + 0];
        const auto& F1 = lists[prp_family_faces + 1];
        t.contour_idx.push_back(r.contour_idx);
        // Target ranges come from the side-1 lists and source ranges from side 0; an empty list
        // gives (candidate_ranges begin, 0).
        t.target_face_range.push_back(prp_candidate_span(F1, r.candidate_ranges[prp_family_faces + 1].begin));
        t.target_edge_range.push_back(prp_candidate_span(E1, r.candidate_ranges[prp_family_edges + 1].begin));
        t.source_face_range.push_back(prp_candidate_span(F0, r.candidate_ranges[prp_family_faces + 0].begin));
        append_ids(t.src_face_ids, t.src_face_prefix, F0);
        append_ids(t.dst_face_ids, t.dst_face_prefix, F1);
        append_ids(t.dst_edge_ids, t.dst_edge_prefix, E1);
        // V0 feeds the vf requests and E0 the ee requests by source id; V1 feeds the fv requests
        // by destination id.
        append_requests(ctx.prp_batch_vf_request_src_ids, ctx.prp_batch_vf_request_task_id, V0, task);
        append_requests(ctx.prp_batch_ee_request_src_ids, ctx.prp_batch_ee_request_task_id, E0, task);
        append_requests(ctx.prp_batch_fv_request_dst_ids, ctx.prp_batch_fv_request_task_id, V1, task);
        append_task_hops(t, r, lists, *ctx.host_mesh);
    }

    const compute::Device& device = *ctx.device;
    compute::Stream& stream = *ctx.stream;
    DeviceUntanglingData& d = *ctx.untangling;
    upload_prp_table(device, stream, d.prp_batch_task_contour_idx, t.contour_idx, "prp_batch_task_contour_idx");
    upload_prp_table(device, stream, d.prp_batch_task_target_face_range, t.target_face_range, "prp_batch_task_target_face_range");
    upload_prp_table(device, stream, d.prp_batch_task_target_edge_range, t.target_edge_range, "prp_batch_task_target_edge_range");
    upload_prp_table(device, stream, d.prp_batch_task_source_face_range, t.source_face_range, "prp_batch_task_source_face_range");
    upload_prp_table(device, stream, d.prp_batch_task_src_face_prefix, t.src_face_prefix, "prp_batch_task_src_face_prefix");
    upload_prp_table(device, stream, d.prp_batch_task_src_face_ids, t.src_face_ids, "prp_batch_task_src_face_ids");
    upload_prp_table(device, stream, d.prp_batch_task_dst_face_prefix, t.dst_face_prefix, "prp_batch_task_dst_face_prefix");
    upload_prp_table(device, stream, d.prp_batch_task_dst_face_ids, t.dst_face_ids, "prp_batch_task_dst_face_ids");
    upload_prp_table(device, stream, d.prp_batch_task_dst_edge_prefix, t.dst_edge_prefix, "prp_batch_task_dst_edge_prefix");
    upload_prp_table(device, stream, d.prp_batch_task_dst_edge_ids, t.dst_edge_ids, "prp_batch_task_dst_edge_ids");
    upload_prp_table(device, stream, d.prp_batch_vf_request_src_ids, ctx.prp_batch_vf_request_src_ids, "prp_batch_vf_request_src_ids");
    upload_prp_table(device, stream, d.prp_batch_vf_request_task_id, ctx.prp_batch_vf_request_task_id, "prp_batch_vf_request_task_id");
    upload_prp_table(device, stream, d.prp_batch_ee_request_src_ids, ctx.prp_batch_ee_request_src_ids, "prp_batch_ee_request_src_ids");
    upload_prp_table(device, stream, d.prp_batch_ee_request_task_id, ctx.prp_batch_ee_request_task_id, "prp_batch_ee_request_task_id");
    upload_prp_table(device, stream, d.prp_batch_fv_request_dst_ids, ctx.prp_batch_fv_request_dst_ids, "prp_batch_fv_request_dst_ids");
    upload_prp_table(device, stream, d.prp_batch_fv_request_task_id, ctx.prp_batch_fv_request_task_id, "prp_batch_fv_request_task_id");
    upload_prp_table(device, stream, d.prp_batch_task_hop_prefix, t.hop_prefix, "prp_batch_task_hop_prefix");
    upload_prp_table(device, stream, d.prp_batch_task_hop_verts, t.hop_verts, "prp_batch_task_hop_verts");
    upload_prp_table(device, stream, d.prp_batch_task_hop_values, t.hop_values, "prp_batch_task_hop_values");
    // The uploads read the host lists of t when the stream runs them, and t ends here.
    stream.synchronize();
}

void pack_and_upload_dynamic(DevicePRPEvalContext& ctx, const std::vector<PrpStandardContourRuntime>& runtimes,
                             const std::vector<uint>& chunk, uint combo_idx, bool use_level) {
    ScopedPRPProfile scope("evaluate_current_runtime_directions.update_runtime_candidates_pack_upload.dynamic");
    const std::vector<float3>& x = ctx.host_sim->sa_x;
    const std::vector<uint2>& edges = ctx.host_mesh->sa_edges;
    // Emptied per chunk: one entry per task of this chunk only.
    std::vector<float> target_edge_proj_min;
    target_edge_proj_min.reserve(chunk.size());
    ctx.prp_batch_ee_request_ray_max_dist.clear();
    for (const uint c : chunk) {
        const PrpStandardContourRuntime& r = runtimes[c];
        const float3 d = r.combo_dirs[combo_idx];
        const auto& lists = candidate_lists(r, use_level);
        const auto& E0 = lists[prp_family_edges + 0];
        const auto& E1 = lists[prp_family_edges + 1];
        // A task without side-1 edges keeps lo = hi = 0.
        float lo = 0.0f, hi = 0.0f;
        // Example: one E1 edge whose endpoints project to 2 and 5 along d gives lo = 2 and hi = 5.
        if (!E1.empty()) {
            lo = std::numeric_limits<float>::max();
            hi = std::numeric_limits<float>::lowest();
            for (const uint e : E1) {
                for (const uint v : {edges[e].x, edges[e].y}) {
                    const float p = dot(d, x[v]);
                    lo = std::min(lo, p);
                    hi = std::max(hi, p);
                }
            }
        }
        target_edge_proj_min.push_back(lo);
        // The squared length of d goes to prp_edge_ray_max_dist together with both endpoint
        // projections and hi.
        const float d2 = dot(d, d);
        // One distance per E0 entry in task order, the same order the static pack used for the ee
        // requests, so entry k belongs to ee request k.
        for (const uint e : E0) {
            ctx.prp_batch_ee_request_ray_max_dist.push_back(
                prp_edge_ray_max_dist(dot(d, x[edges[e].x]), dot(d, x[edges[e].y]), hi, d2));
        }
    }
    DeviceUntanglingData& dev = *ctx.untangling;
    upload_prp_table(*ctx.device, *ctx.stream, dev.prp_batch_task_target_edge_proj_min, target_edge_proj_min, "prp_batch_task_target_edge_proj_min");
    upload_prp_table(*ctx.device, *ctx.stream, dev.prp_batch_ee_request_ray_max_dist, ctx.prp_batch_ee_request_ray_max_dist, "prp_batch_ee_request_ray_max_dist");
}

}  // namespace

// Min and max only, so gaps are covered: {7, 3, 9} gives (3, 7); an empty list gives
// (fallback_first, 0).
uint2 prp_candidate_span(const std::vector<uint>& ids, uint fallback_first) {
    if (ids.empty()) return {fallback_first, 0u};
    const auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
    return {*lo, *hi - *lo + 1u};
}

// Key layout: the flag, the chunk size, then for each task its runtime index, contour, k_src and
// k_dst, and for each of the six families its size, first id, last id and a fingerprint of its
// contents. Equal keys reuse the tables already uploaded.
std::vector<std::uint64_t> prp_static_pack_signature(const std::vector<PrpStandardContourRuntime>& runtimes,
                                                     const std::vector<uint>& chunk, bool use_level_candidates) {
    std::vector<std::uint64_t> key;
    key.reserve(2 + chunk.size() * (4 + 4 * prp_family_count));
    key.push_back(use_level_candidates ? 1u : 0u);
    key.push_back(chunk.size());
    for (const uint c : chunk) {
        const PrpStandardContourRuntime& r = runtimes[c];
        key.insert(key.end(), {c, r.contour_idx, r.k_src, r.k_dst});
        const auto& lists = candidate_lists(r, use_level_candidates);
        for (const uint family : signature_families) {
            const std::vector<uint>& list = lists[family];
            Fingerprint contents;
            contents.add_all(list);
            key.push_back(list.size());
            key.push_back(list.empty() ? absent_index : list.front());
            key.push_back(list.empty() ? absent_index : list.back());
            key.push_back(contents.value());
        }
    }
    return key;
}

void update_runtime_candidates_pack_upload(DevicePRPEvalContext& ctx,
                                           const std::vector<PrpStandardContourRuntime>& runtimes,
                                           const std::vector<uint>& chunk, uint combo_idx, bool use_level_candidates) {
    ScopedPRPProfile scope("evaluate_current_runtime_directions.update_runtime_candidates_pack_upload");
    std::vector<std::uint64_t> signature = prp_static_pack_signature(runtimes, chunk, use_level_candidates);
    // On a miss the tables are repacked before the key is stored, so the cache only names tables
    // that have been uploaded.
    if (!ctx.static_pack_cache.valid || ctx.static_pack_cache.key != signature) {
        pack_and_upload_static(ctx, runtimes, chunk, use_level_candidates);
        ctx.static_pack_cache.valid = true;
        ctx.static_pack_cache.key = std::move(signature);
    }
    // The dynamic tables are rebuilt on every call, hit or miss, since they depend on combo_idx
    // and the positions.
    pack_and_upload_dynamic(ctx, runtimes, chunk, combo_idx, use_level_candidates);
}

// Wraps evaluate_batched_combos as a chunk evaluator.
PrpDeviceComboEvaluator prp_device_chunk_evaluator() {
    return [](DevicePRPEvalContext& ctx, std::vector<PrpStandardContourRuntime>& runtimes,
              const std::vector<uint>& chunk, uint combo_idx, bool use_level_candidates) {
        return evaluate_batched_combos(ctx, runtimes, chunk, combo_idx, use_level_candidates);
    };
}

std::vector<PRPMinContourHitInfo> device_evaluate_batched_contours_of_single_combo(
    DevicePRPEvalContext& ctx, std::vector<PrpStandardContourRuntime>& runtimes,
    const std::vector<uint>& contour_ids, uint combo_idx, bool use_level_candidates,
    const PrpDeviceComboEvaluator& evaluate_chunk) {
    // Indexed by runtime index through at(), so every listed id must be below ctx.contour_count.
    std::vector<PRPMinContourHitInfo> results(ctx.contour_count);
    std::vector<uint> chunk;
    chunk.reserve(prp_device_max_chunk_tasks);
    // Example: with a chunk size of 32, 70 ids give the chunks [0, 32), [32, 64) and [64, 70).
    for (std::size_t s = 0; s < contour_ids.size(); s += prp_device_max_chunk_tasks) {
        const std::size_t e = std::min(s + prp_device_max_chunk_tasks, contour_ids.size());
        chunk.assign(contour_ids.begin() + static_cast<std::ptrdiff_t>(s),
                     contour_ids.begin() + static_cast<std::ptrdiff_t>(e));
        // The tables must be in place before the evaluator reads them.
        update_runtime_candidates_pack_upload(ctx, runtimes, chunk, combo_idx, use_level_candidates);

        const auto t0 = std::chrono::steady_clock::now();
        // Cleared so that only a limit met by this chunk leads to the host evaluation.
        ctx.met_limit = PrpDeviceLimit::none;
        std::vector<PRPMinContourHitInfo> chunk_results =
            evaluate_chunk(ctx, runtimes, chunk, combo_idx, use_level_candidates);
        const auto t1 = std::chrono::steady_clock::now();
        if (ctx.met_limit != PrpDeviceLimit::none) {
            // Without a pass state the report uses a state that ends with this chunk, so the
            // record that the limit was reported is not kept.
            PrpDevicePassState this_call{ctx.limits};
            prp_report_device_limit(ctx.pass_state != nullptr ? *ctx.pass_state : this_call, ctx.met_limit,
                                    static_cast<uint>(chunk.size()));
            ctx.met_limit = PrpDeviceLimit::none;
            // The host evaluation charges its own time to the chunk's contours.
            chunk_results = prp_host_evaluate_contours(ctx, runtimes, chunk, combo_idx, use_level_candidates);
        }
        // t1 is taken before any host evaluation, so ms covers the chunk evaluator alone.
        const double ms =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) * 1e-6;
        for (const uint c : chunk) {
            // Each contour is charged the whole chunk's time: 4 ms for a chunk of 32 contours adds
            // 4 ms to each of them.
            if (ctx.contour_raycast_ms != nullptr) ctx.contour_raycast_ms->at(runtimes[c].contour_idx) += ms;
            // Only the chunk's own records are moved across; at() throws if a returned list is too
            // short for a listed index.
            results.at(c) = std::move(chunk_results.at(c));
        }
    }
    return results;
}

}  // namespace qrl
