/*
 * Runs the CPU PRP untangling pass. It builds host normals and intersection contours, then
 * classifies the contours. Next it ray-casts the active contours in batches of fixed size and
 * suppresses adjacent contours. It then turns the best hits into response pairs, uploads them to
 * the device and applies them on the host. Each contour's runtime is built per batch from
 * per-object BVH caches shared by all batches, and it is reset after its batch. Under prp_debug,
 * stage hashes P2 to P5 are logged so that the outputs of two runs can be compared. Profile scopes
 * time each stage.
 */
#include "Solver/CollisionDetector/prp_host_driver.h"

#include "Compute/log.h"
#include "Compute/scheduler.h"
#include "Solver/CollisionDetector/intersection_contours.h"
#include "Solver/CollisionDetector/prp_adaptive_evaluation.h"
#include "Solver/CollisionDetector/prp_batched_evaluation.h"
#include "Solver/CollisionDetector/prp_contour_runtime.h"
#include "Solver/CollisionDetector/prp_debug_stats.h"
#include "Solver/CollisionDetector/prp_finalisation.h"
#include "Solver/CollisionDetector/prp_hit_clusters.h"
#include "Solver/CollisionDetector/prp_host_normals.h"
#include "Solver/CollisionDetector/prp_profiler.h"
#include "Solver/CollisionDetector/prp_response_pairs.h"
#include "Solver/CollisionDetector/prp_selection.h"
#include "Solver/CollisionDetector/ray_casting_bvh.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/fingerprint.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace qrl {

// Logs only under prp_debug, as a zero-padded 16-digit hex value.
void prp_log_det_hash(const char* stage, std::uint64_t hash) {
    if (!get_scene_params().prp_debug) return;
    compute::log_info("[DET] {} {:016x}", stage, hash);
}

// Builds the consecutive id list prefix[object] .. prefix[object + 1] - 1 once per object and
// returns the stored list afterwards. For example, prefix {0, 4, 9} and object 1 give ids 4 to 8.
// The prefix table must hold object + 2 entries.
const std::vector<uint>& MeshElementIdCache::get_or_build(const std::vector<uint>& prefix, uint object) {
    std::lock_guard<std::mutex> lock(mutex_);
    // try_emplace inserts an empty list only on first use. The whole build happens under the lock,
    // so no caller sees a half-filled list.
    auto [it, inserted] = lists_.try_emplace(object);
    if (inserted) {
        const uint first = prefix[object];
        const uint last = prefix[object + 1];
        it->second.reserve(last - first);
        for (uint id = first; id < last; ++id) it->second.push_back(id);
    }
    return it->second;
}

namespace {

// Fingerprint items: unsigned values widened to 64 bits, signed values sign-extended, lists
// as their element count followed by their raw bytes.
void add_uint(Fingerprint& f, std::uint64_t value) { f.add(value); }
void add_int(Fingerprint& f, std::int64_t value) { f.add(value); }
template <typename T>
void add_list(Fingerprint& f, const std::vector<T>& values) {
    // The count comes first, so list boundaries affect the hash. For example, contours {1, 2}, {3}
    // and {1}, {2, 3} hash differently.
    add_uint(f, values.size());
    f.add_all(values);
}

// Reads the enum's 32-bit pattern as signed and sign-extends it, so 0xFFFFFFFF hashes as -1.
std::int64_t signed_type(ContourType type) {
    return static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(type)));
}

std::uint64_t contours_fingerprint(const HostUntanglingData& untangling) {
    Fingerprint f;
    for (const std::vector<uint>& contour : untangling.intersection_contours) add_list(f, contour);
    // The side indices are copied into a uint list, so the hashed bytes are 4-byte values whatever
    // the source element type is.
    const std::vector<uint> sides(untangling.ef_pair_mesh_index.begin(), untangling.ef_pair_mesh_index.end());
    add_list(f, sides);
    return f.value();
}

// Hashes the classified count, then for each contour in order its type, both mesh_closed flags and
// its boundary flag list.
std::uint64_t classify_fingerprint(uint classified, const std::vector<ContourTypeInfo>& types) {
    Fingerprint f;
    add_uint(f, classified);
    for (const ContourTypeInfo& info : types) {
        add_int(f, signed_type(info.type));
        add_uint(f, info.mesh_closed[0]);
        add_uint(f, info.mesh_closed[1]);
        add_list(f, info.loop_pair_boundary_flags);
    }
    return f.value();
}

// The hashed scalars of a selected result, each added with the fingerprint item rules.
struct ScalarField {
    const char* name;
    void (*add)(Fingerprint&, const PRPMinContourHitInfo&);
};
// The order of this table fixes how the P4a hash is composed. Adding, removing or reordering an
// entry changes every logged hash.
constexpr ScalarField scalar_fields[] = {
    {"contour_idx", [](Fingerprint& f, const PRPMinContourHitInfo& r) { add_uint(f, r.contour_idx); }},
    {"combo_idx", [](Fingerprint& f, const PRPMinContourHitInfo& r) { add_uint(f, r.combo_idx); }},
    {"sep_dir",
     [](Fingerprint& f, const PRPMinContourHitInfo& r) {
         // Direction components are hashed one by one rather than as one raw struct.
         f.add(r.sep_dir.x);
         f.add(r.sep_dir.y);
         f.add(r.sep_dir.z);
     }},
    {"depth", [](Fingerprint& f, const PRPMinContourHitInfo& r) { f.add(r.depth); }},
    {"volume", [](Fingerprint& f, const PRPMinContourHitInfo& r) { f.add(r.volume); }},
    {"objective", [](Fingerprint& f, const PRPMinContourHitInfo& r) { f.add(r.objective); }},
    {"area", [](Fingerprint& f, const PRPMinContourHitInfo& r) { f.add(r.area); }},
    {"cost", [](Fingerprint& f, const PRPMinContourHitInfo& r) { f.add(r.cost); }},
    {"hit_count", [](Fingerprint& f, const PRPMinContourHitInfo& r) { add_uint(f, r.hit_count); }},
    {"unculled", [](Fingerprint& f, const PRPMinContourHitInfo& r) { add_uint(f, r.unculled); }},
    {"kring_src", [](Fingerprint& f, const PRPMinContourHitInfo& r) { add_uint(f, r.kring_src); }},
    {"kring_dst", [](Fingerprint& f, const PRPMinContourHitInfo& r) { add_uint(f, r.kring_dst); }},
    {"eligible", [](Fingerprint& f, const PRPMinContourHitInfo& r) { add_uint(f, r.eligible); }},
    {"terminal", [](Fingerprint& f, const PRPMinContourHitInfo& r) { add_uint(f, r.terminal); }},
};

// A hit as the 68 bytes of its fields without the record's padding (which holds no defined
// value): the eleven ids, the two barycentric weights, the three direction components and
// the distance.
using PackedHit = std::array<unsigned char, 68>;

// The layout is 5 four-byte ids (20 bytes), two 12-byte vertex triples (24 bytes) and six floats
// (24 bytes), which makes 68 bytes. Padding bytes never enter the hash.
PackedHit pack_hit(const RayCasting::HitInfo& h) {
    PackedHit out{};
    std::size_t at = 0;
    const auto put = [&](const void* data, std::size_t size) {
        std::memcpy(out.data() + at, data, size);
        at += size;
    };
    put(&h.type, 4);
    put(&h.group, 4);
    put(&h.flag, 4);
    put(&h.src_prim, 4);
    put(&h.dst_prim, 4);
    put(h.src_verts, 12);
    put(h.dst_verts, 12);
    const float values[6] = {h.bary.x, h.bary.y, h.dir.x, h.dir.y, h.dir.z, h.dist};
    put(values, sizeof(values));
    return out;
}

// Logs four kinds of hash. P4a covers every scalar of every result, result by result. P4f, under
// prp_debug only, hashes one field across all results. P4b covers each hit list in its stored
// order. P4c covers each hit list after sorting, so the same set of hits in a different order
// gives the same P4c but a different P4b.
void log_result_fingerprints(const std::vector<PRPMinContourHitInfo>& results) {
    Fingerprint scalars;
    for (const PRPMinContourHitInfo& r : results) {
        for (const ScalarField& field : scalar_fields) field.add(scalars, r);
    }
    prp_log_det_hash("P4a_eval_scalars", scalars.value());

    if (get_scene_params().prp_debug) {
        for (const ScalarField& field : scalar_fields) {
            Fingerprint f;
            for (const PRPMinContourHitInfo& r : results) field.add(f, r);
            compute::log_info("[DET] P4f_{} {:016x}", field.name, f.value());
        }
    }

    Fingerprint hitlists;
    Fingerprint canonical;
    std::vector<PackedHit> packed;
    for (const PRPMinContourHitInfo& r : results) {
        // The buffer is reused across results; the resize plus the transform overwrites every
        // entry.
        packed.resize(r.hits.size());
        std::transform(r.hits.begin(), r.hits.end(), packed.begin(), pack_hit);
        add_list(hitlists, packed);
        // std::array compares lexicographically, so this orders the packed hits by their bytes.
        std::sort(packed.begin(), packed.end());  // bytewise, as unsigned bytes
        add_list(canonical, packed);
    }
    prp_log_det_hash("P4b_eval_hitlists", hitlists.value());
    prp_log_det_hash("P4c_canonical_hitsets", canonical.value());
}

// Hashes both response tables, each with its length first.
std::uint64_t response_fingerprint(const HostUntanglingData& untangling) {
    Fingerprint f;
    add_list(f, untangling.target_point_template_pairs);
    add_list(f, untangling.target_point_template_pairs_indices);
    return f.value();
}

/// Classifies every contour and completes its record (pair count and mesh_closed flags).
uint classify_contours(HostUntanglingData& untangling, const HostCollisionData& collision,
                       const HostMeshData& mesh) {
    // Every record is reset first, so nothing from an earlier call survives.
    const auto& contours = untangling.intersection_contours;
    untangling.contour_types.assign(contours.size(), ContourTypeInfo{});
    ScopedPRPProfile scope("classify_contours");
    const std::vector<std::uint8_t> boundary = compute_ef_pair_boundary_flags(collision, mesh);
    const std::vector<uint> sides(untangling.ef_pair_mesh_index.begin(), untangling.ef_pair_mesh_index.end());
    uint classified = 0;
    for (std::size_t c = 0; c < contours.size(); ++c) {
        ContourTypeInfo& info = untangling.contour_types[c];
        const std::vector<uint>& contour = contours[c];
        // pair_count is the number of EF pairs in the contour.
        info.pair_count = static_cast<uint>(contour.size());
        info.type = classify_contour_type(collision.narrow_phase_list_ef, sides, untangling.ef_pair_adj_pairs_ext,
                                          boundary, info.loop_pair_boundary_flags, contour);
        // mesh_closed[s] is true only if the contour has at least one pair on side s and none of
        // those pairs is a non-loop pair with exactly one extended adjacent pair. A side with no
        // pairs counts as not closed.
        for (uint s = 0; s < 2; ++s) {
            bool any = false;
            bool closed = true;
            for (const uint p : contour) {
                if (sides[p] != s) continue;
                any = true;
                const CollisionPair::EfPair& pair = collision.narrow_phase_list_ef[p];
                // A loop pair is one whose two indices are equal; such pairs never open a side.
                const bool loop = pair.indices[0] == pair.indices[1];
                if (!loop && untangling.ef_pair_adj_pairs_ext[p].size() == 1) closed = false;
            }
            info.mesh_closed[s] = any && closed;
        }
        // The return value counts contours whose type is not Undefined, so u == C means every
        // contour was classified.
        if (info.type != ContourType::Undefined) ++classified;
    }
    return classified;
}

// Joins the values with two-digit scientific notation; for example, 0.00123 becomes "1.23e-03".
std::string float_list(const std::vector<float>& values) {
    std::string out;
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (k != 0) out += ", ";
        out += fmt::format("{:.2e}", values[k]);
    }
    return out;
}

// Reports only the first min(size, processed_count) contours. The objective column is
// prp_response_key of the objective and the coverage, not the raw objective.
void log_summary(const std::vector<PRPMinContourHitInfo>& best_results, uint processed_count, double elapsed_ms) {
    std::vector<uint> ids, rays;
    std::vector<float> objectives, costs, depths;
    for (uint c = 0; c < best_results.size() && c < processed_count; ++c) {
        const PRPMinContourHitInfo& r = best_results[c];
        ids.push_back(c);
        rays.push_back(r.hit_count);
        objectives.push_back(prp_response_key(r.objective, r.coverage));
        costs.push_back(r.cost);
        depths.push_back(r.depth);
    }
    compute::log_info("  Active contours = [{}]", fmt::join(ids, ", "));
    compute::log_info("  => Ray Count = [{}]", fmt::join(rays, ", "));
    compute::log_info("  => Response Objectives = {}", float_list(objectives));
    compute::log_info("  => Displacement Costs = {}", float_list(costs));
    compute::log_info("  => Penetration Depths = {}", float_list(depths));
    compute::log_info("  CPU Total ray-casting time for all contours: {:.2f} ms", elapsed_ms);
}

// Does nothing unless prp_debug or collect_iteration_debug is set. Several values are stored under
// two keys each, and every key is overwritten on each call.
void store_pass_counts(SceneParams& params, const HostMeshData& mesh, uint n, uint C, uint u, uint L) {
    if (!params.prp_debug && !params.collect_iteration_debug) return;
    auto& uints = params.prp_debug_info.uint_stats;
    uints["num_verts"] = mesh.num_verts;
    uints["num_edges"] = mesh.num_edges;
    uints["num_faces"] = mesh.num_faces;
    uints["num_pairs"] = n;
    uints["num_contours"] = C;
    uints["classified_contour_count"] = u;
    uints["num_loop_pairs"] = L;
    uints["contour_count"] = C;
    uints["ef_pair_count"] = n;
    uints["loop_vertex_count"] = L;
    params.prp_debug_info.bool_stats["all_contours_classifiable_into_7_types"] = u == C;
}

}  // namespace

void host_resolve_intersections_PRP(compute::Device& device, compute::Stream& stream,
                                    DeviceCollisionData* collision, HostCollisionData* host_collision,
                                    HostUntanglingData* untangling_record, HostMeshData* mesh_record,
                                    HostSimulationData* sim_record) {
    SceneParams& params = get_scene_params();
    HostUntanglingData& untangling = *untangling_record;
    const HostCollisionData& host = *host_collision;
    const HostMeshData& mesh = *mesh_record;
    const HostSimulationData& sim = *sim_record;

    // The profiler is reset before the total scope opens, so the report covers only this call.
    reset_prp_profile_stats();
    {
        ScopedPRPProfile total("total");
        if (params.prp_debug) {
            params.prp_debug_info.bool_stats.clear();
            params.prp_debug_info.uint_stats.clear();
            params.prp_debug_info.float_stats.clear();
        }

        // n counts the EF pairs; the three normal tables below start at zero and are sized from
        // the mesh counts.
        const uint n = host_ef_pair_count(host);
        std::vector<float3> face_normals(mesh.num_faces, float3(0.0f));
        std::vector<float3> edge_normals(mesh.num_edges, float3(0.0f));
        std::vector<float3> vert_normals(mesh.num_verts, float3(0.0f));
        {
            ScopedPRPProfile scope("utils.compute_normals");
            prp_compute_host_normals(mesh, sim, face_normals, edge_normals, vert_normals);
        }
        {
            ScopedPRPProfile scope("build_intersection_contours");
            // The contours must exist before anything below reads intersection_contours.
            intersection_contour_construction_from_ext_adjacent(untangling, host);
        }
        prp_log_det_hash("P2_contours", contours_fingerprint(untangling));

        const uint C = static_cast<uint>(untangling.intersection_contours.size());
        // Classification fills contour_types, which the P3 hash and the debug output read later.
        const uint u = classify_contours(untangling, host, mesh);
        prp_log_det_hash("P3_classify", classify_fingerprint(u, untangling.contour_types));
        const uint L = static_cast<uint>(untangling.loop_vertex_pairs.size());
        compute::log_info("  #EF pairs = {}, #contours = {}, #classified_contours = {}, #loop_pairs = {}", n, C, u,
                          L);
        store_pass_counts(params, mesh, n, C, u, L);

        // The response tables start empty for this call.
        untangling.target_point_template_pairs.clear();
        untangling.target_point_template_pairs_indices.clear();
        // One cache per element kind and per role; every batch and every parallel runtime build
        // shares them.
        MeshElementIdCache face_ids, edge_ids;
        RayCasting::BVHCache target_faces, target_edges, source_faces;

        // Filled with the contours adjacent to each vertex and read by the batched evaluation
        // through the context.
        std::vector<std::vector<uint>> vert_adj_contours(mesh.num_verts);
        {
            ScopedPRPProfile scope("utils.compute_vert_in_boundary_flag");
            prp_build_vertex_boundary_flags(host, untangling, mesh, vert_adj_contours);
        }

        std::vector<PRPMinContourHitInfo> best_results(C);
        std::vector<double> contour_eval_time_ms(C, 0.0);
        std::vector<uint> contour_ef_pair_count(C);
        for (uint c = 0; c < C; ++c) {
            contour_ef_pair_count[c] = static_cast<uint>(untangling.intersection_contours[c].size());
        }
        // Contours that are never evaluated keep absent_index in both id pairs.
        std::vector<uint2> contour_object_ids(C, uint2(absent_index));
        std::vector<uint2> contour_topology_ids(C, uint2(absent_index));
        // Per-contour debug records exist only under prp_debug and are indexed by contour id.
        std::vector<SceneParams::PRPDebugInfo> contour_debug_infos(params.prp_debug ? C : 0u);

        // The timed span starts here, so it includes building the buckets.
        const auto start = std::chrono::steady_clock::now();
        // Held in an optional so it can be closed at the reset below, before the end time is
        // taken.
        std::optional<ScopedPRPProfile> batched_scope(std::in_place, "find_contours_hits_batched");
        std::optional<PrpHitBuckets> buckets;
        {
            ScopedPRPProfile scope("init_shared_adjacency_buckets");
            buckets.emplace(PrpHitBuckets::for_mesh(mesh));
        }

        std::vector<std::vector<uint>> contour_merge_adjacency;
        std::vector<float> contour_penetration_area;
        std::vector<PrpStandardContourRuntime> runtimes;
        std::vector<uint> active_contours;
        // The active contours are the first min(C, untangling_process_contours_count) contour ids.
        if (C > 0) {
            contour_merge_adjacency.resize(C);
            contour_penetration_area.assign(C, 0.0f);
            runtimes.resize(C);
            for (uint c = 0; c < C && c < params.untangling_process_contours_count; ++c) active_contours.push_back(c);
        }

        const uint B = params.PRP_cpu_contour_batch_size;
        // A batch size of zero is fatal, because the batch count below divides by B.
        if (B == 0) compute::log_fatal("PRP_cpu_contour_batch_size must be positive.");
        const uint N = static_cast<uint>(active_contours.size());
        // This is ceil(N / B). For example, N = 10 and B = 4 give 3 batches of 4, 4 and 2
        // contours.
        const uint batch_count = N == 0 ? 0u : (N - 1) / B + 1;
        compute::log_info("  CPU PRP contour evaluation: {} contours, {} batches (up to {} contours/batch).", N,
                          batch_count, B);

        const PrpBatchedEvaluationContext context{C,
                                                  mesh,
                                                  sim,
                                                  vert_adj_contours,
                                                  *buckets,
                                                  face_normals,
                                                  edge_normals,
                                                  vert_normals,
                                                  untangling,
                                                  host,
                                                  mesh.sa_rest_face_area,
                                                  mesh.sa_rest_edge_area,
                                                  mesh.sa_rest_vert_area,
                                                  contour_eval_time_ms};
        // All three callbacks capture by reference. reevaluate reruns the direction template with
        // false, where the first pass at the start of each batch passes true.
        const PrpBuildCandidatesFn build = [&](const std::vector<uint>& ids) {
            prp_build_candidates_for_contours(runtimes, ids, mesh, sim);
        };
        const PrpEvaluateComboFn evaluate = [&](const std::vector<uint>& ids, uint combo, bool use_kring_levels) {
            return evaluate_batched_contours_of_single_combo(context, runtimes, ids, combo, use_kring_levels);
        };
        const PrpReevaluateFn reevaluate = [&](std::vector<PrpStandardContourRuntime>& rts,
                                               const std::vector<uint>& ids) {
            evaluate_current_runtime_directions_template(rts, ids, false, build, evaluate);
        };

        // Sets up the runtime of contour c with its side identity, geometry and hierarchies.
        const auto build_standard_runtime = [&](uint c) {
            // Parallel calls each get a distinct c, so each one writes only its own runtime and
            // its own slots of the id tables.
            PrpStandardContourRuntime& r = runtimes[c];
            const std::vector<uint>& pairs = untangling.intersection_contours[c];
            r.contour_idx = c;
            r.ef_pairs = pairs;
            // An empty contour keeps only its index and empty pairs; it gets no hierarchies.
            if (pairs.empty()) return;
            prp_initialize_runtime_identity_and_geometry(r, c, pairs, host, untangling, mesh, sim, nullptr,
                                                         &contour_object_ids, &contour_topology_ids);
            const uint o0 = r.object_ids[0], o1 = r.object_ids[1];
            // One cache per role, so the object id alone keys its hierarchy.
            r.bvh_target_faces =
                target_faces.get_or_build(face_ids.get_or_build(mesh.prefix_num_faces, o1), sim.sa_x, mesh.sa_faces, o1);
            r.bvh_target_edges =
                target_edges.get_or_build(edge_ids.get_or_build(mesh.prefix_num_edges, o1), sim.sa_x, mesh.sa_edges, o1);
            r.bvh_source_faces =
                source_faces.get_or_build(face_ids.get_or_build(mesh.prefix_num_faces, o0), sim.sa_x, mesh.sa_faces, o0);
        };

        // These totals are reported once all batches are done.
        uint max_expansion_src = 0, max_expansion_dst = 0, unfinished_total = 0;
        for (uint b = 0; b < batch_count; ++b) {
            // Batch b covers active_contours[b * B, min((b + 1) * B, N)). For example, N = 10, B =
            // 4 and b = 2 give [8, 10).
            const auto first = active_contours.begin() + static_cast<std::ptrdiff_t>(b) * B;
            const auto last = active_contours.begin() + std::min<std::size_t>(std::size_t(b + 1) * B, N);
            const std::vector<uint> batch(first, last);
            {
                ScopedPRPProfile scope("build_standard_runtime");
                // The grain size is 1, so each contour runtime is its own task.
                CpuParallel::parallel_for(
                    0, static_cast<uint>(batch.size()), [&](uint i) { build_standard_runtime(batch[i]); }, 1);
            }
            uint unfinished = 0;
            {
                ScopedPRPProfile scope("batched_direction_standard");
                evaluate_current_runtime_directions_template(runtimes, batch, true, build, evaluate);
                for (const uint c : batch) {
                    const PrpStandardContourRuntime& r = runtimes[c];
                    // The expansion is k - k0 when both levels are set, clamped at zero.
                    if (r.k_src != absent_index && r.k_src0 != absent_index) {
                        max_expansion_src = std::max(max_expansion_src, r.k_src >= r.k_src0 ? r.k_src - r.k_src0 : 0u);
                    }
                    if (r.k_dst != absent_index && r.k_dst0 != absent_index) {
                        max_expansion_dst = std::max(max_expansion_dst, r.k_dst >= r.k_dst0 ? r.k_dst - r.k_dst0 : 0u);
                    }
                    // Unfinished runtimes are counted before direction optimisation runs.
                    if (!r.finished) ++unfinished;
                }
                // Optimisation reruns evaluation through the reevaluate callback.
                prp_optimize_runtime_directions(runtimes, batch, mesh, sim, params.PRP_direction_optimization_iterations,
                                                reevaluate);
                {
                    ScopedPRPProfile s("batched_direction_standard.select_runtime_best_results");
                    // The last argument is false only for the first batch.
                    select_runtime_best_results(best_results, contour_debug_infos, runtimes, batch, b != 0);
                }
                {
                    ScopedPRPProfile s("batched_direction_standard.capture_pre_finalize_contour_merge");
                    // This runs between selection and finalisation, so it reads the selected
                    // results before they are finalised.
                    prp_capture_pre_finalize_contour_merge_data(contour_merge_adjacency, contour_penetration_area,
                                                                best_results, batch, vert_adj_contours,
                                                                contour_object_ids);
                }
                {
                    ScopedPRPProfile s("batched_direction_standard.finalize_selected_best_hit_infos");
                    prp_finalize_selected_best_hit_infos(best_results, runtimes, batch, &untangling, &host, &mesh,
                                                         mesh.sa_rest_face_area, mesh.sa_rest_edge_area,
                                                         mesh.sa_rest_vert_area, face_normals, edge_normals,
                                                         vert_normals);
                }
                unfinished_total += unfinished;
            }
            // Resetting the runtimes drops each batch's state before the next batch starts.
            for (const uint c : batch) runtimes[c] = PrpStandardContourRuntime{};
        }
        compute::log_info(
            "  CPU PRP batches complete: {}/{}, {} contours; [Adaptive Krings] max expansion src {}/dst {}, {} "
            "unfinished.",
            batch_count, batch_count, N, max_expansion_src, max_expansion_dst, unfinished_total);

        {
            // Suppression waits until all batches are done because the merge adjacency spans
            // contours from any batch. A suppressed contour has its pair count and time zeroed and
            // its response cleared.
            ScopedPRPProfile scope("suppress_adjacent_contours");
            const std::vector<uint> suppressed =
                prp_select_pre_finalize_contours_to_suppress(contour_merge_adjacency, contour_penetration_area,
                                                             active_contours);
            for (const uint c : suppressed) {
                contour_ef_pair_count[c] = 0;
                contour_eval_time_ms[c] = 0.0;
                prp_clear_suppressed_contour_response(best_results[c], c);
            }
            compute::log_info("  Suppressed contours: [{}]", fmt::join(suppressed, ", "));
        }

        // The state used only by evaluation is dropped before the end time is taken.
        active_contours = {};
        runtimes = {};
        contour_penetration_area = {};
        contour_merge_adjacency = {};
        buckets.reset();
        // Closing this scope records the batched stage's time.
        batched_scope.reset();
        const auto end = std::chrono::steady_clock::now();

        if (params.prp_debug) {
            // The per-contour stats are copied into the shared maps by key, so a later contour's
            // value replaces an earlier contour's value for the same key.
            for (uint c = 0; c < C && c < params.untangling_process_contours_count; ++c) {
                const SceneParams::PRPDebugInfo& info = contour_debug_infos[c];
                for (const auto& [key, value] : info.bool_stats) params.prp_debug_info.bool_stats[key] = value;
                for (const auto& [key, value] : info.uint_stats) params.prp_debug_info.uint_stats[key] = value;
                for (const auto& [key, value] : info.float_stats) params.prp_debug_info.float_stats[key] = value;
                prp_write_contour_eval_debug(c, best_results[c], static_cast<float>(contour_eval_time_ms[c]),
                                             contour_ef_pair_count[c],
                                             {contour_object_ids[c][0], contour_object_ids[c][1]},
                                             {contour_topology_ids[c][0], contour_topology_ids[c][1]},
                                             untangling.contour_types[c].type);
            }
        }
        compute::log_info("End of ray-casting for all contours.");
        // Nanoseconds become milliseconds; for example, 2,500,000 ns gives 2.5 ms.
        const double elapsed_ms =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) * 1e-6;
        log_summary(best_results, params.untangling_process_contours_count, elapsed_ms);

        // Hashes all C results, including the default ones of contours that were never processed.
        log_result_fingerprints(best_results);
        {
            ScopedPRPProfile scope("construct_constraints");
            // The response pairs are built from the best results, hashed as P5, then uploaded, in
            // that order.
            make_response_from_min_hitinfo(untangling.target_point_template_pairs,
                                           untangling.target_point_template_pairs_indices, &mesh, face_normals,
                                           edge_normals, vert_normals, best_results);
            prp_log_det_hash("P5_response_pairs", response_fingerprint(untangling));
            upload_response_pairs_to_gpu(device, stream, &untangling, host_collision, collision);
        }
        // The constraints are applied on the host after the upload has been enqueued.
        host_apply_untangling_constraint(untangling.target_point_template_pairs,
                                         untangling.target_point_template_pairs_indices,
                                         host.narrow_phase_list_ef_indices, &mesh, &untangling);
    }
    // The report is written only when a folder for it is configured.
    dump_prp_profile_stats_to_json(params.prp_profile_output_dir, prp_profile_cpu_file_name);
}

}  // namespace qrl
