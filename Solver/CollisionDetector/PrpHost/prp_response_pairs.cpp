/*
 * Turns each contour's selected PRP hits into untangling collision pairs, appends them after the
 * contact pairs in the host and device narrow-phase lists, and builds per-vertex, per-edge and
 * per-face region tables from them. make_response_from_min_hitinfo builds one pair per hit through
 * prp_make_response_pair, then checks VF stiffness on the calling thread.
 * upload_response_pairs_to_gpu appends the untangling record's pairs and updates both count slots.
 * host_apply_untangling_constraint decodes each pair's packed z word (512 × contour + orientation
 * classes + side flag) into contour-side keys, so the packing in prp_make_response_pair and the
 * decoding there must stay in step.
 */
#include "Solver/CollisionDetector/PrpHost/prp_response_pairs.h"

#include "Compute/log.h"
#include "Solver/CollisionDetector/PrpCore/prp_profiler.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/concurrent_nested_vector.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/csr_list.h"
#include "Solver/Utils/non_finite_error.h"
#include "Solver/Utils/resize_device_buffer.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace qrl {

namespace {

constexpr float response_offset = 0.003f;  // the response pushes this far past the deepest hit
// Floor on the averaged rest area, so a pair whose primitives have zero rest area still gets a
// nonzero area and stiffness.
constexpr float min_pair_area = 3e-6f;
constexpr float min_cosine_length = 1e-12f;

/// n·d / (|n| |d|), or 0 when either is shorter than 1e-12.
float direction_cosine(const float3& n, const float3& d) {
    const float ln = glm::length(n), ld = glm::length(d);
    // The negated comparisons also send NaN lengths to 0, because any comparison with NaN is
    // false.
    if (!(ln > min_cosine_length) || !(ld > min_cosine_length)) return 0.0f;
    return glm::dot(n, d) / (ln * ld);
}

/// The sorted union of sorted, duplicate-free lists.
std::vector<uint> sorted_union(std::initializer_list<const std::vector<uint>*> lists) {
    // set_union of sorted inputs keeps one copy of a value found in several lists; e.g. {1,3} and
    // {2,3} give {1,2,3}. The result goes into merged and is swapped back, so out is never both
    // read and written.
    std::vector<uint> out, merged;
    for (const std::vector<uint>* l : lists) {
        merged.clear();
        std::set_union(out.begin(), out.end(), l->begin(), l->end(), std::back_inserter(merged));
        out.swap(merged);
    }
    return out;
}

}  // namespace

// Clamps the response factor at −response_depth; e.g. with response_depth 0.05, depth 0.01 gives
// max(−0.013, −0.05) = −0.013 and depth 0.1 gives −0.05. A negative depth below −0.003 gives a
// positive factor.
float prp_response_factor(float depth, float response_depth) {
    return std::max(-response_offset - depth, -response_depth);
}

void prp_check_vf_stiffness(const RayCasting::HitInfo& hit, const CollisionPair::CollisionPairTemplate& pair,
                            float C) {
    // Only VF pairs are checked; EE and FV pairs pass whatever their stiffness.
    if (hit.type != RayCasting::hit_type_vf) return;
    const float k1 = pair.stiffness_bary.x, k = pair.stiffness_bary.y;
    // The message reports stiffness_bary.y under the name k2.
    if (std::isfinite(k) && std::isfinite(k1)) return;
    throw_non_finite("Invalid stiffness computed for VF pair: vid {}, fid {}, area {}, C {}, k1 {}, k2 {}",
                     hit.src_prim, hit.dst_prim, pair.normal_area.w, C, k1, k);
}

uint prp_orientation_class(float cosine) {
    // Three classes: 0 when the cosine is below −0.1, 2 when above 0.1, and 1 when within ±0.1 or
    // not finite; e.g. 0.5 gives 2 and −0.05 gives 1.
    if (!std::isfinite(cosine) || std::fabs(cosine) <= 0.1f) return 1u;
    return cosine > 0.1f ? 2u : 0u;
}

PrpResponsePair prp_make_response_pair(const RayCasting::HitInfo& hit, uint contour, float depth,
                                       float response_depth, float stiffness, const HostMeshData& mesh,
                                       const std::vector<float3>& face_normals,
                                       const std::vector<float3>& edge_normals,
                                       const std::vector<float3>& vert_normals) {
    float3 n_src(0.0f), n_dst(0.0f);
    float area_src = 0.0f, area_dst = 0.0f;
    PrpResponsePair r;
    uint4& idx = r.pair.indices;
    // The normal is the hit direction unless the FV case flips it.
    float3 normal = hit.dir;
    switch (hit.type) {
        case RayCasting::hit_type_vf:
            n_src = vert_normals[hit.src_prim];
            n_dst = face_normals[hit.dst_prim];
            area_src = mesh.sa_rest_vert_area[hit.src_prim];
            area_dst = mesh.sa_rest_face_area[hit.dst_prim];
            // Vertex first, then the face's three vertices.
            idx = uint4(hit.src_verts[0], hit.dst_verts[0], hit.dst_verts[1], hit.dst_verts[2]);
            r.index = uint4(hit.src_prim, hit.dst_prim, 0u, prp_response_kind_vf);
            break;
        case RayCasting::hit_type_ee:
            n_src = edge_normals[hit.src_prim];
            n_dst = edge_normals[hit.dst_prim];
            area_src = mesh.sa_rest_edge_area[hit.src_prim];
            area_dst = mesh.sa_rest_edge_area[hit.dst_prim];
            idx = uint4(hit.src_verts[0], hit.src_verts[1], hit.dst_verts[0], hit.dst_verts[1]);
            r.index = uint4(hit.src_prim, hit.dst_prim, 0u, prp_response_kind_ee);
            break;
        case RayCasting::hit_type_fv:
            n_src = face_normals[hit.src_prim];
            n_dst = vert_normals[hit.dst_prim];
            area_src = mesh.sa_rest_face_area[hit.src_prim];
            area_dst = mesh.sa_rest_vert_area[hit.dst_prim];
            // FV stores the vertex first and the face second, in both the vertex words and the
            // primitive words, so it has the same layout as VF; the normal is flipped to match the
            // swapped roles.
            idx = uint4(hit.dst_verts[0], hit.src_verts[0], hit.src_verts[1], hit.src_verts[2]);
            r.index = uint4(hit.dst_prim, hit.src_prim, 0u, prp_response_kind_fv);
            normal = -hit.dir;
            break;
        default: compute::log_fatal("Unknown PRP hit type while classifying RayCasting Solution.");
    }
    const uint o_src = prp_orientation_class(direction_cosine(n_src, hit.dir));
    const uint o_dst = prp_orientation_class(direction_cosine(n_dst, hit.dir));
    // 3·o_src + o_dst lies in 0..8, so the low nine bits hold at most 17 and the contour sits
    // above them; e.g. contour 2, o_src 2, o_dst 0, flag 1 gives 1024 + 12 + 1 = 1037, which
    // decodes to contour 2, side 1. The contour must stay below 2^23 for the word to fit in a
    // uint.
    r.index.z = 512u * contour + 2u * (3u * o_src + o_dst) + (hit.flag & 1u);

    const float C = prp_response_factor(depth, response_depth);
    // The two rest areas are averaged; e.g. 2e-6 and 2e-6 average to 2e-6, which is raised to
    // 3e-6.
    const float A = std::max(min_pair_area, 0.5f * (area_src + area_dst));
    const float k = A * stiffness;
    // k1 is the clamped factor times the area-scaled stiffness; stiffness_bary then holds k1, k
    // and the first two barycentric coordinates of the hit.
    const float k1 = C * k;
    r.pair.normal_area = float4(normal, A);
    r.pair.stiffness_bary = float4(k1, k, hit.bary.x, hit.bary.y);
    r.pair.friction = float4(0.0f);
    // VF and FV both become point-triangle pairs, since both store the vertex first.
    CollisionPair::set_pair_type(r.pair, hit.type == RayCasting::hit_type_ee ? CollisionPair::pair_type_edge_edge
                                                                               : CollisionPair::pair_type_point_triangle);
    return r;
}

void make_response_from_min_hitinfo(std::vector<CollisionPair::CollisionPairTemplate>& pairs,
                                    std::vector<uint4>& indices, const HostMeshData* mesh_data,
                                    const std::vector<float3>& face_normals,
                                    const std::vector<float3>& edge_normals,
                                    const std::vector<float3>& vert_normals,
                                    const std::vector<PRPMinContourHitInfo>& best_results) {
    const SceneParams& params = get_scene_params();
    const float response_depth = params.untangling_response_depth;
    const float stiffness = params.stiffness_untangling;
    // The size on entry is kept so that a failed check can undo every pair this call added,
    // including those of earlier contours.
    const std::size_t on_entry = pairs.size();
    for (std::size_t c = 0; c < best_results.size(); ++c) {
        const PRPMinContourHitInfo& b = best_results[c];
        if (b.hits.empty()) continue;
        const std::size_t first = pairs.size();
        const auto n = static_cast<uint>(b.hits.size());
        // Both lists are grown before the parallel loop, so each worker writes its own slot and no
        // worker causes a reallocation.
        pairs.resize(first + n);
        indices.resize(first + n);
        CpuParallel::parallel_for(
            0, n,
            [&](uint i) {
                // The contour number packed into the pair is the position in best_results, which
                // the region pass later decodes.
                const PrpResponsePair r = prp_make_response_pair(b.hits[i], static_cast<uint>(c), b.depth,
                                                                 response_depth, stiffness, *mesh_data, face_normals,
                                                                 edge_normals, vert_normals);
                pairs[first + i] = r.pair;
                indices[first + i] = r.index;
            },
            32);
        // Checked on this thread once the contour's pairs are made, so no worker throws; a
        // refused pass leaves both lists as they came in.
        const float C = prp_response_factor(b.depth, response_depth);
        try {
            // C is the same factor each pair of this contour was built with, so the error message
            // reports the value that produced k1.
            for (uint i = 0; i < n; ++i) prp_check_vf_stiffness(b.hits[i], pairs[first + i], C);
        } catch (...) {
            pairs.resize(on_entry);
            indices.resize(on_entry);
            throw;
        }
    }
}

void upload_response_pairs_to_gpu(const compute::Device& device, compute::Stream& stream,
                                  const HostUntanglingData* untangling_data, HostCollisionData* host_collision_data,
                                  DeviceCollisionData* collision_data) {
    const auto& pairs = untangling_data->target_point_template_pairs;
    const auto& tuples = untangling_data->target_point_template_pairs_indices;
    const auto n = static_cast<uint>(pairs.size());
    // With no response pairs, neither the lists nor the counts are touched.
    if (n == 0) return;
    if (tuples.size() != pairs.size()) {
        compute::log_fatal("PRP response pair/index count mismatch: {} pairs vs {} indices.", n, tuples.size());
    }
    HostCollisionData& h = *host_collision_data;
    DeviceCollisionData& d = *collision_data;
    // The responses go into slots b to c − 1, directly after the contact pairs already counted.
    const uint b = h.narrow_phase_count[narrow_phase_slot_pairs];
    const uint c = b + n;
    // The host lists only ever grow here.
    if (h.narrow_phase_list.size() < c) h.narrow_phase_list.resize(c);
    if (h.narrow_phase_list_indices.size() < c) h.narrow_phase_list_indices.resize(c);

    if (d.narrow_phase_list.size() < c || d.narrow_phase_list_indices.size() < c) {
        // The contact pairs must fit in the current device lists before they can be saved through
        // the host.
        if (b > d.narrow_phase_list.size() || b > d.narrow_phase_list_indices.size()) {
            compute::log_fatal("Contact pair count {} exceeds the device pair lists ({} pairs, {} indices).", b,
                               d.narrow_phase_list.size(), d.narrow_phase_list_indices.size());
        }
        // Growth drops the contents: the b contact pairs of this iteration go through the host.
        if (b > 0) {
            stream << d.narrow_phase_list.view(0, b).copy_to(h.narrow_phase_list.data())
                   << d.narrow_phase_list_indices.view(0, b).copy_to(h.narrow_phase_list_indices.data())
                   << compute::synchronize();
        }
        resize_device_buffer(device, d.narrow_phase_list, c, "narrow_phase_list");
        resize_device_buffer(device, d.narrow_phase_list_indices, c, "narrow_phase_list_indices");
        if (b > 0) {
            stream << d.narrow_phase_list.view(0, b).copy_from(h.narrow_phase_list.data())
                   << d.narrow_phase_list_indices.view(0, b).copy_from(h.narrow_phase_list_indices.data());
        }
    }
    CollisionPair::CollisionPairTemplate* list = h.narrow_phase_list.data();
    uint2* list_indices = h.narrow_phase_list_indices.data();
    CpuParallel::parallel_for(0, n, [&](uint i) {
        list[b + i] = pairs[i];
        // Only the first two words of each index tuple, the source and destination primitives, are
        // stored in the narrow-phase index list.
        list_indices[b + i] = uint2(tuples[i].x, tuples[i].y);
    });
    // The pair count and the response count change together on both sides: every contact
    // dispatch is sized from the host copy, and the energy tells response pairs by the second.
    uint* counts = h.narrow_phase_count.data();
    // The pair slot is set to the new total, while the response slot is increased, so it counts
    // response pairs added by earlier calls as well.
    counts[narrow_phase_slot_pairs] = c;
    counts[narrow_phase_slot_response_pairs] += n;
    // Only the two count slots and the new range b to c − 1 are copied to the device; the contact
    // pairs already there are left in place.
    stream << d.narrow_phase_count.view(narrow_phase_slot_pairs, 1).copy_from(counts + narrow_phase_slot_pairs)
           << d.narrow_phase_count.view(narrow_phase_slot_response_pairs, 1)
                  .copy_from(counts + narrow_phase_slot_response_pairs)
           << d.narrow_phase_list.view(b, n).copy_from(list + b)
           << d.narrow_phase_list_indices.view(b, n).copy_from(list_indices + b);
}

void host_apply_untangling_constraint(const std::vector<CollisionPair::CollisionPairTemplate>& pairs,
                                      const std::vector<uint4>& indices, const std::vector<uint2>& ef_indices,
                                      const HostMeshData* mesh_data, HostUntanglingData* untangling_data) {
    if (indices.size() != pairs.size()) {
        compute::log_fatal("PRP response pair/index count mismatch before CCD cull upload: {} pairs vs {} indices.",
                           pairs.size(), indices.size());
    }
    ScopedPRPProfile profile("upload_vertex_region_indices");
    const HostMeshData& mesh = *mesh_data;
    HostUntanglingData& u = *untangling_data;
    // m is the number of edge-face pairs; each of the three per-pair arrays must hold at least m
    // entries.
    const auto m = static_cast<uint>(u.ef_pair_mesh_index.size());
    if (ef_indices.size() < m || u.ef_pair_contour_index.size() < m) {
        compute::log_fatal(
            "EF region upload expects {} pair indices and contour indices, got {} EF indices and {} contour indices.",
            m, ef_indices.size(), u.ef_pair_contour_index.size());
    }
    ConcurrentNestedVector vert_keys(mesh.num_verts);

    // Pass 1: the source primitive's vertices get side f, the target primitive's side 1 − f.
    // Word layouts: VF (src, dst, dst, dst), FV (dst, src, src, src), EE (src, src, dst, dst).
    CpuParallel::parallel_for(0, static_cast<uint>(pairs.size()), [&](uint i) {
        const uint4 t = indices[i];
        // Decodes the word packed by prp_make_response_pair; e.g. 1037 gives contour 2 and f 1, so
        // src key 5 and dst key 4. Each contour has the two keys 2c and 2c + 1, one per side.
        const uint contour = t.z / 512u;
        const uint f = t.z & 1u;
        const uint src = 2 * contour + f, dst = 2 * contour + (1 - f);
        const uint4 v = CollisionPair::mask_pair_indices(pairs[i]);
        // Any kind other than VF or FV is read with the EE layout.
        const uint4 keys = t.w == prp_response_kind_vf   ? uint4(src, dst, dst, dst)
                           : t.w == prp_response_kind_fv ? uint4(dst, src, src, src)
                                                         : uint4(src, src, dst, dst);
        for (uint k = 0; k < 4; ++k) vert_keys.push_back(v[k], keys[k]);
    });
    // Pass 2: the edge of an edge-face pair lies on its side, the face on the other.
    CpuParallel::parallel_for(0, m, [&](uint e) {
        // The mesh index picks the side; e.g. contour 3 with mesh index 0 gives key 6 for the edge
        // vertices and 7 for the face vertices.
        const uint key = 2 * u.ef_pair_contour_index[e] + u.ef_pair_mesh_index[e];
        const uint2 edge = mesh.sa_edges[ef_indices[e].x];
        const uint3 face = mesh.sa_faces[ef_indices[e].y];
        vert_keys.push_back(edge.x, key);
        vert_keys.push_back(edge.y, key);
        for (uint k = 0; k < 3; ++k) vert_keys.push_back(face[k], key ^ 1u);
    });
    // One unordered key list per vertex, which may contain repeats.
    std::vector<std::vector<uint>> verts = vert_keys.take();
    // Pass 3: appends arrive in any order; sorting makes the tables deterministic.
    CpuParallel::parallel_for(
        0, mesh.num_verts,
        [&](uint v) {
            std::vector<uint>& l = verts[v];
            // Sorting and removing repeats also meets the input rule of sorted_union below.
            std::sort(l.begin(), l.end());
            l.erase(std::unique(l.begin(), l.end()), l.end());
        },
        32);
    std::vector<std::vector<uint>> faces(mesh.num_faces), edges(mesh.num_edges);
    CpuParallel::parallel_for(
        0, mesh.num_faces,
        [&](uint f) {
            const uint3 t = mesh.sa_faces[f];
            // A face's regions are the union of its vertices' regions; e.g. vertex lists {4,5},
            // {5} and {} give {4,5}.
            faces[f] = sorted_union({&verts[t.x], &verts[t.y], &verts[t.z]});
        },
        32);
    CpuParallel::parallel_for(
        0, mesh.num_edges,
        [&](uint e) {
            const uint2 t = mesh.sa_edges[e];
            edges[e] = sorted_union({&verts[t.x], &verts[t.y]});
        },
        32);
    // The three nested tables are flattened into the CSR fields of the untangling record.
    flatten_to_csr(u.vert_region_indices_csr, verts);
    flatten_to_csr(u.edge_region_indices_csr, edges);
    flatten_to_csr(u.face_region_indices_csr, faces);
}

}  // namespace qrl
