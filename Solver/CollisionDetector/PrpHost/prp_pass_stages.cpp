/*
 * Holds the stages of the host PRP pass that sit around evaluation: contour classification with
 * per-side closedness, optional debug counts, a summary log and the response build and upload. It
 * also runs the select, merge-capture and finalise sequence for a batch, clears suppressed
 * contours and writes debug records. Determinism fingerprints of the contours, the classification,
 * the selected results and the response pairs are logged only when prp_debug is set. Each
 * fingerprint adds its items in a fixed order through the helpers below, so equal hashes across
 * runs mean equal data in equal order.
 */
#include "Solver/CollisionDetector/PrpHost/prp_pass_stages.h"

#include "Compute/log.h"
#include "Solver/CollisionDetector/Intersections/intersection_contours.h"
#include "Solver/CollisionDetector/PrpHost/prp_debug_stats.h"
#include "Solver/CollisionDetector/PrpHost/prp_finalisation.h"
#include "Solver/CollisionDetector/PrpHost/prp_host_driver.h"
#include "Solver/CollisionDetector/PrpCore/prp_profiler.h"
#include "Solver/CollisionDetector/PrpHost/prp_response_pairs.h"
#include "Solver/CollisionDetector/PrpHost/prp_selection.h"
#include "Solver/Utils/fingerprint.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace qrl {

namespace {

// Fingerprint items: unsigned values widened to 64 bits, signed values sign-extended, lists
// as their element count followed by their raw bytes.
void add_uint(Fingerprint& f, std::uint64_t value) { f.add(value); }
void add_int(Fingerprint& f, std::int64_t value) { f.add(value); }
template <typename T>
void add_list(Fingerprint& f, const std::vector<T>& values) {
    // The count prefix keeps list boundaries in the hash, so [1, 2] followed by [3] hashes
    // differently from [1] followed by [2, 3].
    add_uint(f, values.size());
    f.add_all(values);
}

// The type goes through uint32 and int32 before widening, so a value with its top bit set hashes
// as a negative 64-bit number; for example, 0xFFFFFFFF becomes −1.
std::int64_t signed_type(ContourType type) {
    return static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(type)));
}

// The hashed scalars of a selected result, each added with the fingerprint item rules.
struct ScalarField {
    const char* name;
    void (*add)(Fingerprint&, const PRPMinContourHitInfo&);
};
// The order of this table is the order in which the combined scalar hash adds the fields, and each
// name labels its per-field hash; reordering or renaming changes the logged fingerprints.
constexpr ScalarField scalar_fields[] = {
    {"contour_idx", [](Fingerprint& f, const PRPMinContourHitInfo& r) { add_uint(f, r.contour_idx); }},
    {"combo_idx", [](Fingerprint& f, const PRPMinContourHitInfo& r) { add_uint(f, r.combo_idx); }},
    {"sep_dir",
     [](Fingerprint& f, const PRPMinContourHitInfo& r) {
         // The components are added one at a time, so only the three floats reach the hash and
         // nothing else stored in the vector type does.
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

// The layout is 5 single ids of 4 bytes, two 12-byte vertex triples and six 4-byte floats: 20 + 24
// + 24 = 68 bytes. Packing avoids hashing padding, and memcpy keeps the host's byte order.
PackedHit pack_hit(const RayCasting::HitInfo& h) {
    PackedHit out{};
    std::size_t at = 0;
    // Each put copies size bytes at offset at and then advances it, so the order of the calls
    // below fixes the byte layout.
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

// Each value is formatted with two decimals in exponent form, and values are joined by ", "; an
// empty vector gives an empty string.
std::string float_list(const std::vector<float>& values) {
    std::string out;
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (k != 0) out += ", ";
        out += fmt::format("{:.2e}", values[k]);
    }
    return out;
}

}  // namespace

// Rebuilds contour_types with one default entry per contour, so no stale classification survives.
// Boundary flags are computed once and shared by all contours. The mesh sides are copied into a
// uint vector before classify_contour_type reads them.
uint prp_classify_contours(HostUntanglingData& untangling, const HostCollisionData& collision,
                           const HostMeshData& mesh) {
    const auto& contours = untangling.intersection_contours;
    untangling.contour_types.assign(contours.size(), ContourTypeInfo{});
    ScopedPRPProfile scope("classify_contours");
    const std::vector<std::uint8_t> boundary = compute_ef_pair_boundary_flags(collision, mesh);
    const std::vector<uint> sides(untangling.ef_pair_mesh_index.begin(), untangling.ef_pair_mesh_index.end());
    uint classified = 0;
    for (std::size_t c = 0; c < contours.size(); ++c) {
        ContourTypeInfo& info = untangling.contour_types[c];
        const std::vector<uint>& contour = contours[c];
        info.pair_count = static_cast<uint>(contour.size());
        info.type = classify_contour_type(collision.narrow_phase_list_ef, sides, untangling.ef_pair_adj_pairs_ext,
                                          boundary, info.loop_pair_boundary_flags, contour);
        // Side s counts as closed only if it has at least one pair and none of its non-loop pairs
        // has exactly one extended adjacent pair. A side with no pairs is therefore never closed.
        for (uint s = 0; s < 2; ++s) {
            bool any = false;
            bool closed = true;
            for (const uint p : contour) {
                if (sides[p] != s) continue;
                any = true;
                const CollisionPair::EfPair& pair = collision.narrow_phase_list_ef[p];
                // A loop pair has equal indices; such pairs are exempt from the single-neighbour
                // test.
                const bool loop = pair.indices[0] == pair.indices[1];
                if (!loop && untangling.ef_pair_adj_pairs_ext[p].size() == 1) closed = false;
            }
            info.mesh_closed[s] = any && closed;
        }
        if (info.type != ContourType::Undefined) ++classified;
    }
    return classified;
}

void prp_store_pass_counts(SceneParams& params, const HostMeshData& mesh, uint n, uint C, uint u, uint L) {
    // Nothing is stored unless prp_debug or collect_iteration_debug is set.
    if (!params.prp_debug && !params.collect_iteration_debug) return;
    auto& uints = params.prp_debug_info.uint_stats;
    uints["num_verts"] = mesh.num_verts;
    uints["num_edges"] = mesh.num_edges;
    uints["num_faces"] = mesh.num_faces;
    uints["num_pairs"] = n;
    uints["num_contours"] = C;
    uints["classified_contour_count"] = u;
    uints["num_loop_pairs"] = L;
    // These repeat the counts above under a second set of key names with the same values.
    uints["contour_count"] = C;
    uints["ef_pair_count"] = n;
    uints["loop_vertex_count"] = L;
    // True when every contour got a type; with no contours, u = C = 0 also gives true.
    params.prp_debug_info.bool_stats["all_contours_classifiable_into_7_types"] = u == C;
}

void prp_log_contours_fingerprint(const HostUntanglingData& untangling) {
    if (!get_scene_params().prp_debug) return;
    Fingerprint f;
    for (const std::vector<uint>& contour : untangling.intersection_contours) add_list(f, contour);
    // The copy into uint gives the hashed bytes the same 4-byte element type as the contour lists.
    const std::vector<uint> sides(untangling.ef_pair_mesh_index.begin(), untangling.ef_pair_mesh_index.end());
    add_list(f, sides);
    prp_log_det_hash("P2_contours", f.value());
}

void prp_log_classify_fingerprint(uint classified_count, const std::vector<ContourTypeInfo>& types) {
    if (!get_scene_params().prp_debug) return;
    Fingerprint f;
    add_uint(f, classified_count);
    for (const ContourTypeInfo& info : types) {
        add_int(f, signed_type(info.type));
        add_uint(f, info.mesh_closed[0]);
        add_uint(f, info.mesh_closed[1]);
        add_list(f, info.loop_pair_boundary_flags);
    }
    prp_log_det_hash("P3_classify", f.value());
}

void prp_log_result_fingerprints(const std::vector<PRPMinContourHitInfo>& results, bool per_field) {
    if (!get_scene_params().prp_debug) return;
    Fingerprint scalars;
    for (const PRPMinContourHitInfo& r : results) {
        // The combined hash adds all fields of one result before moving to the next result.
        for (const ScalarField& field : scalar_fields) field.add(scalars, r);
    }
    prp_log_det_hash("P4a_eval_scalars", scalars.value());

    // Each per-field hash adds that one field across all results, so a mismatch between runs can
    // be traced to a field.
    if (per_field) {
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
        // The packed buffer is reused for every result and only resized, so each result needs no
        // new allocation.
        packed.resize(r.hits.size());
        std::transform(r.hits.begin(), r.hits.end(), packed.begin(), pack_hit);
        add_list(hitlists, packed);
        // P4b keeps the hits in stored order while P4c hashes them sorted, so the same set of hits
        // in a different order changes P4b but not P4c.
        std::sort(packed.begin(), packed.end());  // bytewise, as unsigned bytes
        add_list(canonical, packed);
    }
    prp_log_det_hash("P4b_eval_hitlists", hitlists.value());
    prp_log_det_hash("P4c_canonical_hitsets", canonical.value());
}

void prp_select_capture_finalise(std::vector<PRPMinContourHitInfo>& best_results,
                                 std::vector<SceneParams::PRPDebugInfo>& contour_debug_infos,
                                 std::vector<PrpStandardContourRuntime>& runtimes,
                                 const std::vector<uint>& contour_ids, bool accumulate_counts,
                                 std::vector<std::vector<uint>>& contour_merge_adjacency,
                                 std::vector<float>& contour_penetration_area, const PrpSelectionInputs& in,
                                 std::string_view scope_prefix) {
    // The prefix is copied into a string so it can be joined into the scope names, for example
    // "batched_direction_standard.select_runtime_best_results".
    const std::string prefix(scope_prefix);
    {
        ScopedPRPProfile s(prefix + ".select_runtime_best_results");
        select_runtime_best_results(best_results, contour_debug_infos, runtimes, contour_ids, accumulate_counts);
    }
    {
        ScopedPRPProfile s(prefix + ".capture_pre_finalize_contour_merge");
        // Merge data is captured from the selected results before finalisation runs on them; the
        // suppression step after the batches reads this data.
        prp_capture_pre_finalize_contour_merge_data(contour_merge_adjacency, contour_penetration_area, best_results,
                                                    contour_ids, in.vert_adj_contours, in.contour_object_ids);
    }
    {
        ScopedPRPProfile s(prefix + ".finalize_selected_best_hit_infos");
        prp_finalize_selected_best_hit_infos(best_results, runtimes, contour_ids, &in.untangling, &in.collision,
                                             &in.mesh, in.mesh.sa_rest_face_area, in.mesh.sa_rest_edge_area,
                                             in.mesh.sa_rest_vert_area, in.face_normals, in.edge_normals,
                                             in.vert_normals);
    }
}

std::vector<uint> prp_suppress_adjacent_contours(const std::vector<std::vector<uint>>& contour_merge_adjacency,
                                                 const std::vector<float>& contour_penetration_area,
                                                 const std::vector<uint>& active_contours,
                                                 std::vector<PRPMinContourHitInfo>& best_results,
                                                 std::vector<uint>& contour_ef_pair_count,
                                                 std::vector<double>& contour_eval_time_ms) {
    ScopedPRPProfile scope("suppress_adjacent_contours");
    const std::vector<uint> suppressed = prp_select_pre_finalize_contours_to_suppress(
        contour_merge_adjacency, contour_penetration_area, active_contours);
    // Zeroing the pair count and time keeps suppressed contours out of the debug records and
    // leaves their response cleared.
    for (const uint c : suppressed) {
        contour_ef_pair_count[c] = 0;
        contour_eval_time_ms[c] = 0.0;
        prp_clear_suppressed_contour_response(best_results[c], c);
    }
    return suppressed;
}

void prp_write_contour_eval_debug_records(const std::vector<PRPMinContourHitInfo>& best_results,
                                          const std::vector<double>& contour_eval_time_ms,
                                          const std::vector<uint>& contour_ef_pair_count,
                                          const std::vector<uint2>& contour_object_ids,
                                          const std::vector<uint2>& contour_topology_ids,
                                          const HostUntanglingData& untangling, uint process_contours_count) {
    const std::size_t C = best_results.size();
    // Debug records are written only for contours below min(C, process_contours_count), the same
    // range the driver evaluates.
    for (uint c = 0; c < C && c < process_contours_count; ++c) {
        prp_write_contour_eval_debug(c, best_results[c], static_cast<float>(contour_eval_time_ms[c]),
                                     contour_ef_pair_count[c], {contour_object_ids[c][0], contour_object_ids[c][1]},
                                     {contour_topology_ids[c][0], contour_topology_ids[c][1]},
                                     untangling.contour_types[c].type);
    }
}

void prp_log_pass_summary(const std::vector<PRPMinContourHitInfo>& best_results, uint process_contours_count,
                          double elapsed_ms, std::string_view label, bool with_depths) {
    std::vector<uint> ids, rays;
    std::vector<float> objectives, costs, depths;
    for (uint c = 0; c < best_results.size() && c < process_contours_count; ++c) {
        const PRPMinContourHitInfo& r = best_results[c];
        ids.push_back(c);
        rays.push_back(r.hit_count);
        // The logged objective is the response key built from the objective and the coverage, not
        // the raw objective.
        objectives.push_back(prp_response_key(r.objective, r.coverage));
        costs.push_back(r.cost);
        depths.push_back(r.depth);
    }
    compute::log_info("  Active contours = [{}]", fmt::join(ids, ", "));
    compute::log_info("  => Ray Count = [{}]", fmt::join(rays, ", "));
    compute::log_info("  => Response Objectives = {}", float_list(objectives));
    compute::log_info("  => Displacement Costs = {}", float_list(costs));
    if (with_depths) compute::log_info("  => Penetration Depths = {}", float_list(depths));
    compute::log_info("  {} Total ray-casting time for all contours: {:.2f} ms", label, elapsed_ms);
}

void prp_construct_and_apply_responses(compute::Device& device, compute::Stream& stream,
                                       DeviceCollisionData* collision, HostCollisionData* host_collision,
                                       HostUntanglingData& untangling, const HostMeshData& mesh,
                                       const std::vector<float3>& face_normals,
                                       const std::vector<float3>& edge_normals,
                                       const std::vector<float3>& vert_normals,
                                       const std::vector<PRPMinContourHitInfo>& best_results) {
    // The previous pass's pairs are cleared so the new responses replace them rather than
    // appending to them.
    untangling.target_point_template_pairs.clear();
    untangling.target_point_template_pairs_indices.clear();
    {
        ScopedPRPProfile scope("construct_constraints");
        make_response_from_min_hitinfo(untangling.target_point_template_pairs,
                                       untangling.target_point_template_pairs_indices, &mesh, face_normals,
                                       edge_normals, vert_normals, best_results);
        if (get_scene_params().prp_debug) {
            Fingerprint f;
            add_list(f, untangling.target_point_template_pairs);
            add_list(f, untangling.target_point_template_pairs_indices);
            prp_log_det_hash("P5_response_pairs", f.value());
        }
        upload_response_pairs_to_gpu(device, stream, &untangling, host_collision, collision);
    }
    // The constraint is applied on the host after the upload, using the same pair lists and the
    // narrow-phase EF indices of the host collision record.
    host_apply_untangling_constraint(untangling.target_point_template_pairs,
                                     untangling.target_point_template_pairs_indices,
                                     host_collision->narrow_phase_list_ef_indices, &mesh, &untangling);
}

}  // namespace qrl
