/*
 * Turns the device's edge-face intersection records into the list the untangling step uses.
 * download_intersection_list copies the records and their (edge id, face id) keys to the host and
 * checks every index against the mesh. preprocess_ef_pairs then sorts them into one canonical
 * order, links each record to its neighbours, drops isolated near-degenerate records, appends
 * loop-vertex records and fills the untangling positions and lengths. hand_back_ef_pairs uploads
 * the result, and host_preprocess_ef_pairs runs these last two in order. All of them share the
 * count in the EF slot of narrow_phase_count, which they clamp or rewrite in place.
 */
#include "Solver/CollisionDetector/Intersections/ef_pair_preprocessing.h"

#include "Compute/log.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/fingerprint.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>

namespace qrl {

using CollisionPair::EfPair;

namespace {

/// The loop-vertex pair of vertex m: all five vertex words m, bary (1, 1, 0), no response.
EfPair make_loop_vertex_pair(uint m) {
    // Every index is m, so compute_points_and_lengths sees t = 1 and face weights (1, 0, 0): the
    // 3-D point is x[m] and both material points are X[m].
    EfPair p;
    for (uint k = 0; k < 5; ++k) p.indices[k] = m;
    p.bary[0] = 1.0f;
    p.bary[1] = 1.0f;
    p.bary[2] = 0.0f;
    return p;
}

/// Pair order of the canonical list: edge id, face id, then the record bytes as an unsigned
/// byte string. Pairs with equal keys are byte-identical, so any sort gives the same list.
bool canonical_less(const uint2& ia, const EfPair& pa, const uint2& ib, const EfPair& pb) {
    // memcmp orders the raw bytes, not the float values of the weights; the order only needs to be
    // total and the same on every run.
    if (ia.x != ib.x) return ia.x < ib.x;
    if (ia.y != ib.y) return ia.y < ib.y;
    return std::memcmp(&pa, &pb, sizeof(EfPair)) < 0;
}

/// Sorts I and P into the canonical order: the sort permutes ids, the records move once.
void sort_canonical(std::vector<uint2>& I, std::vector<EfPair>& P) {
    // std::sort is not stable, but keys that compare equal are byte-identical, so every valid
    // permutation gives the same lists; the parallel gather then copies each record once.
    const uint n = static_cast<uint>(I.size());
    std::vector<uint> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](uint a, uint b) { return canonical_less(I[a], P[a], I[b], P[b]); });
    std::vector<uint2> sorted_indices(n);
    std::vector<EfPair> sorted_pairs(n);
    CpuParallel::parallel_for(0, n, [&](uint k) {
        sorted_indices[k] = I[order[k]];
        sorted_pairs[k] = P[order[k]];
    });
    I = std::move(sorted_indices);
    P = std::move(sorted_pairs);
}

/// The three "[DET]" fingerprints of the sorted lists, logged at info level.
void fingerprint_sorted(const std::vector<uint2>& I, const std::vector<EfPair>& P, EfPairPreprocessReport& report) {
    // Counts neighbouring equal (edge, face) keys in the sorted list: keys (3,7), (3,7), (3,7),
    // (4,1) give 2.
    const uint n = static_cast<uint>(I.size());
    std::uint64_t duplicates = 0;
    for (uint k = 1; k < n; ++k) duplicates += (I[k] == I[k - 1]) ? 1u : 0u;

    // Covers both lists in order, so it changes if any id or any record byte differs.
    Fingerprint sorted_ef;
    sorted_ef.add(n);
    sorted_ef.add_all(I);
    sorted_ef.add_all(P);

    // Covers only the ids and the duplicate count, so a difference here with an equal multiset
    // value points at the keys.
    Fingerprint sorted_indices;
    sorted_indices.add(n);
    sorted_indices.add_all(I);
    sorted_indices.add(duplicates);

    // Feeds each key right before its record, interleaving the two lists instead of hashing one
    // after the other.
    Fingerprint multiset;
    multiset.add(n);
    for (uint k = 0; k < n; ++k) {
        multiset.add(I[k]);
        multiset.add(P[k]);
    }

    report.has_fingerprints = true;
    report.sorted_ef = sorted_ef.value();
    report.sorted_indices = sorted_indices.value();
    report.canonical_multiset = multiset.value();
    report.duplicate_keys = duplicates;
    compute::log_info("[DET] P0_sorted_ef {:016x}", report.sorted_ef);
    compute::log_info("[DET] P0a_sorted_indices {:016x} (duplicate_keys={})", report.sorted_indices, duplicates);
    compute::log_info("[DET] P0b_canonical_multiset {:016x}", report.canonical_multiset);
}

/// Removes the near-degenerate pairs that have no regular neighbour, unless that would
/// remove every pair. Rebuilds the adjacency when pairs were removed.
void filter_degenerate_pairs(std::vector<uint2>& I, std::vector<EfPair>& P, std::vector<std::vector<uint>>& A,
                             const HostMeshData& mesh, EfPairPreprocessReport& report) {
    // A is indexed by pre-filter ids, so the degenerate flags must be computed for all pairs
    // before any of them is dropped.
    const uint n = static_cast<uint>(I.size());
    std::vector<std::uint8_t> degenerate(n, 0);
    uint D = 0;
    for (uint i = 0; i < n; ++i) {
        degenerate[i] = is_degenerate_ef_pair(P[i]) ? 1 : 0;
        D += degenerate[i];
    }
    report.degenerate_count = D;
    if (D == 0) return;
    std::vector<uint> retained;
    retained.reserve(n);
    uint K = 0;
    for (uint i = 0; i < n; ++i) {
        if (!degenerate[i]) {
            retained.push_back(i);
            continue;
        }
        // A degenerate pair stays when at least one neighbour is regular. Example: with n = 5,
        // pairs 1 and 4 degenerate and only pair 1 next to pair 0, D = 2, K = 1 and pair 4 is
        // removed.
        const bool next_to_regular = std::any_of(A[i].begin(), A[i].end(), [&](uint j) { return !degenerate[j]; });
        if (next_to_regular) {
            retained.push_back(i);
            ++K;
        }
    }
    report.degenerate_kept = K;
    // This is empty only when every pair is degenerate, since every regular pair is retained; then
    // all n pairs are kept unchanged.
    if (retained.empty()) {
        compute::log_info(
            "All {} EF pairs are boundary/degenerate (pure boundary intersection complex); retaining all pairs for "
            "contour solver.",
            n);
        return;
    }
    compute::log_info(
        "Degenerate EF candidates from proximity search: {} total, {} adjacent to non-degenerate EF pairs, {} isolated "
        "and removed",
        D, K, D - K);
    // Nothing was removed, so the ids and the adjacency stay valid without a rebuild.
    if (D == K) return;
    std::vector<uint2> kept_indices(retained.size());
    std::vector<EfPair> kept_pairs(retained.size());
    for (std::size_t k = 0; k < retained.size(); ++k) {
        kept_indices[k] = I[retained[k]];
        kept_pairs[k] = P[retained[k]];
    }
    I = std::move(kept_indices);
    P = std::move(kept_pairs);
    // Retained ids are renumbered 0..size-1, so neighbour lists built on the old ids would point
    // at the wrong pairs.
    A = build_ef_pair_adjacency(I, mesh);
}

/// Appends the loop-vertex pairs of the loop records to I, P and A; returns the records
/// kept in loop_vertex_pairs. Without GIA one pair per record, linked to its source pair;
/// with GIA one pair per distinct loop vertex (ascending), linked to every source pair of
/// that vertex in record order.
std::vector<uint2> add_loop_vertex_pairs(std::vector<uint2>& I, std::vector<EfPair>& P,
                                         std::vector<std::vector<uint>>& A, const std::vector<uint2>& loop_index_pairs,
                                         const std::vector<uint2>& loop_records, bool gia) {
    // New pairs get ids starting at P.size(). Each link is written in both directions: the new
    // pair lists its sources, and each source lists the new pair.
    const uint records = static_cast<uint>(loop_records.size());
    std::vector<uint2> kept;
    if (!gia) {
        for (uint r = 0; r < records; ++r) {
            const uint id = static_cast<uint>(P.size());
            const uint source = loop_records[r].y;
            P.push_back(make_loop_vertex_pair(loop_records[r].x));
            I.push_back(loop_index_pairs[r]);
            A.push_back({source});
            A[source].push_back(id);
        }
        return loop_records;
    }
    // Example with GIA: records (9, src 2), (4, src 0), (9, src 5) sort stably to order 1, 0, 2.
    // Vertex 4 gets one pair linked to 0. Vertex 9 gets one pair linked to 2 and 5, keyed by
    // record 0's index pair, the first of that vertex in record order.
    std::vector<uint> by_vertex(records);
    std::iota(by_vertex.begin(), by_vertex.end(), 0u);
    std::stable_sort(by_vertex.begin(), by_vertex.end(),
                     [&](uint a, uint b) { return loop_records[a].x < loop_records[b].x; });
    for (uint k = 0; k < records;) {
        const uint m = loop_records[by_vertex[k]].x;
        const uint first = by_vertex[k];
        const uint id = static_cast<uint>(P.size());
        P.push_back(make_loop_vertex_pair(m));
        I.push_back(loop_index_pairs[first]);
        std::vector<uint> sources;
        for (; k < records && loop_records[by_vertex[k]].x == m; ++k) sources.push_back(loop_records[by_vertex[k]].y);
        for (const uint s : sources) A[s].push_back(id);
        A.push_back(std::move(sources));
        kept.push_back(loop_records[first]);
    }
    return kept;
}

/// Points and lengths: the edge point in 3-D, both points in material space, and half the
/// summed distance to the adjacent pairs' points.
void compute_points_and_lengths(const std::vector<EfPair>& P, const std::vector<std::vector<uint>>& A,
                                const HostMeshData& mesh, const HostSimulationData& sim,
                                HostUntanglingData& untangling) {
    // The second pass reads the 3-D points of neighbours written by the first, so it must start
    // only after the first pass has finished.
    const uint n = static_cast<uint>(P.size());
    untangling.ef_pair_pos_3D.assign(n, float3(0.0f));
    untangling.ef_pair_pos_2d.assign(n, float4(0.0f));
    untangling.ef_pair_length.assign(n, 0.0f);
    const auto& x = sim.sa_x;
    const auto& X = mesh.sa_material_x;
    CpuParallel::parallel_for(0, n, [&](uint k) {
        const auto v = CollisionPair::mask_ef_pair_indices(P[k]);
        const float t = P[k].bary[0];
        const float u = P[k].bary[1];
        const float w = P[k].bary[2];
        // bary[0] weights edge.x: t = 0.25 puts the point a quarter of the way from x[e1] toward
        // x[e0].
        untangling.ef_pair_pos_3D[k] = t * x[v[0]] + (1.0f - t) * x[v[1]];
        const float2 edge_point = t * X[v[0]] + (1.0f - t) * X[v[1]];
        // The face weights u, w go to corners F.x and F.y, and F.z takes the rest, 1 − u − w.
        const float2 face_point = u * X[v[2]] + w * X[v[3]] + (1.0f - u - w) * X[v[4]];
        untangling.ef_pair_pos_2d[k] = float4(edge_point.x, edge_point.y, face_point.x, face_point.y);
    });
    CpuParallel::parallel_for(0, n, [&](uint k) {
        float sum = 0.0f;
        for (const uint j : A[k]) sum += glm::length(untangling.ef_pair_pos_3D[j] - untangling.ef_pair_pos_3D[k]);
        // Half the summed distances to the neighbours: neighbours 0.2 and 0.4 away give 0.3, and a
        // pair with no neighbours gets 0.
        untangling.ef_pair_length[k] = 0.5f * sum;
    });
}

}  // namespace

void download_intersection_list(compute::Stream& stream, const DeviceCollisionData& device_collision,
                                HostCollisionData& host_collision, const HostMeshData& mesh) {
    // count is a reference into the host data, so clamping it here also changes what the later
    // steps read.
    uint& count = host_collision.narrow_phase_count[narrow_phase_slot_ef];
    if (count == 0) return;
    const auto& device_list = device_collision.narrow_phase_list_ef;
    const auto& device_indices = device_collision.narrow_phase_list_ef_indices;
    auto& list = host_collision.narrow_phase_list_ef;
    auto& indices = host_collision.narrow_phase_list_ef_indices;
    if (list.size() != device_list.size()) list.resize(device_list.size());
    if (indices.size() != device_indices.size()) indices.resize(device_indices.size());
    const uint capacity = static_cast<uint>(std::min(device_list.size(), device_indices.size()));
    if (count > capacity) {
        compute::log_warning("EF pair count {} exceeds the {} pairs the device lists hold; reading {} pairs.", count,
                             capacity, capacity);
        count = capacity;
        if (count == 0) return;
    }
    // The synchronize is needed before the host reads list and indices below.
    const uint n = count;
    stream << device_list.view(0, n).copy_to(list.data()) << device_indices.view(0, n).copy_to(indices.data())
           << compute::synchronize();

    // The first invalid pair (lowest id) is reported, whatever the thread count.
    const uint invalid = CpuParallel::parallel_for_and_reduce<uint>(
        0, n,
        [&](uint i) {
            // Checks the record's keys against the edge and face counts and all five vertex words
            // against the vertex count; min keeps the lowest invalid id, and absent_index is both
            // the start value and the all-valid result.
            const auto v = CollisionPair::mask_ef_pair_indices(list[i]);
            const bool valid = indices[i].x < mesh.num_edges && indices[i].y < mesh.num_faces &&
                               std::all_of(v.begin(), v.end(), [&](uint id) { return id < mesh.num_verts; });
            return valid ? absent_index : i;
        },
        [](uint a, uint b) { return std::min(a, b); }, absent_index);
    if (invalid != absent_index) {
        const auto v = CollisionPair::mask_ef_pair_indices(list[invalid]);
        compute::log_fatal(
            "Invalid EF pair: pair_idx = {}, edge_id = {}, face_id = {}, edge = {}, face = {} . Num "
            "Verts/Edges/Faces = {}/{}/{}",
            invalid, indices[invalid].x, indices[invalid].y, std::array<uint, 2>{v[0], v[1]},
            std::array<uint, 3>{v[2], v[3], v[4]}, mesh.num_verts, mesh.num_edges, mesh.num_faces);
    }
}

// A record is degenerate when its crossing is within the threshold of an edge end or of the face
// boundary. Example: u = 0.3, v = 0.69 give the third weight 0.01, which is degenerate for any
// threshold above 0.01.
bool is_degenerate_ef_pair(const EfPair& pair) {
    const float t = pair.bary[0];
    const float u = pair.bary[1];
    const float v = pair.bary[2];
    return std::min(t, 1.0f - t) < ef_pair_degenerate_threshold ||
           std::min({u, v, 1.0f - u - v}) < ef_pair_degenerate_threshold;
}

// Two kinds of neighbour. The first holds pairs on the same face whose edge is listed in
// edge_adj_edges of this edge. The second holds pairs whose edge is one of this face's edges and
// whose face lies around this edge, but never on this same edge. The pair itself is excluded from
// both.
std::vector<uint> compute_adj_pairs(uint edge, uint face, uint pair, const std::vector<std::vector<uint>>& edge_pairs,
                                    const std::vector<std::vector<uint>>& face_pairs,
                                    const std::vector<std::vector<uint>>& edge_adj_edges,
                                    const std::vector<std::vector<uint>>& edge_adj_faces,
                                    const std::vector<uint2>& indices) {
    std::vector<uint> adjacent;
    for (const uint e2 : edge_adj_edges[edge]) {
        for (const uint j : edge_pairs[e2]) {
            if (j != pair && indices[j].y == face) adjacent.push_back(j);
        }
    }
    for (const uint j : face_pairs[face]) {
        if (j == pair) continue;
        for (const uint T : edge_adj_faces[edge]) {
            if (indices[j].y == T && indices[j].x != edge) adjacent.push_back(j);
        }
    }
    return adjacent;
}

std::vector<std::vector<uint>> build_ef_pair_adjacency(const std::vector<uint2>& indices, const HostMeshData& mesh) {
    // Built in one thread in ascending pair order, so every list, and every adjacency built from
    // it, comes out in a fixed order.
    const uint n = static_cast<uint>(indices.size());
    std::vector<std::vector<uint>> edge_pairs(mesh.num_edges);
    for (uint i = 0; i < n; ++i) edge_pairs[indices[i].x].push_back(i);
    std::vector<std::vector<uint>> face_pairs(mesh.num_faces);
    // Each face writes only its own list and only reads edge_pairs, so the parallel loop has no
    // shared writes; lists are joined in the face's edge order.
    CpuParallel::parallel_for(0, mesh.num_faces, [&](uint f) {
        const uint3 edges = mesh.sa_face_adj_edges[f];
        for (int s = 0; s < 3; ++s) {
            const auto& list = edge_pairs[edges[s]];
            face_pairs[f].insert(face_pairs[f].end(), list.begin(), list.end());
        }
    });
    std::vector<std::vector<uint>> adjacency(n);
    CpuParallel::parallel_for(0, n, [&](uint i) {
        adjacency[i] = compute_adj_pairs(indices[i].x, indices[i].y, i, edge_pairs, face_pairs, mesh.edge_adj_edges,
                                         mesh.edge_adj_faces, indices);
    });
    return adjacency;
}

// For each face T around the edge, m is T's corner off the edge. When m is also a corner of the
// crossed face, one record (m, pair) and one key (t, face) are appended, where t is an edge of T
// other than the edge.
void find_loop_vertex(uint edge, uint face, uint pair, const HostMeshData& mesh, std::vector<uint2>& loop_index_pairs,
                      std::vector<uint2>& loop_records) {
    const uint a = mesh.sa_edges[edge].x;
    const uint b = mesh.sa_edges[edge].y;
    const uint3 F = mesh.sa_faces[face];
    for (const uint T : mesh.edge_adj_faces[edge]) {
        const uint3 tri = mesh.sa_faces[T];
        // The vertex of T opposite the edge (unsigned wrap-around cancels exactly).
        const uint m = tri.x + tri.y + tri.z - a - b;
        if (m != F.x && m != F.y && m != F.z) continue;
        const uint3 edges = mesh.sa_face_adj_edges[T];
        if (edges.x != edge && edges.y != edge && edges.z != edge) {
            compute::log_fatal("Edge {} not adjacent to face {}", edge, T);
        }
        uint others[2] = {absent_index, absent_index};
        uint k = 0;
        for (int s = 0; s < 3; ++s) {
            // Collects T's edges other than the given edge in sa_face_adj_edges order; k < 2 stops
            // at two entries.
            if (edges[s] != edge && k < 2) others[k++] = edges[s];
        }
        const uint2 first = mesh.sa_edges[others[0]];
        // t is the first of those two edges that has m as an end, or the second edge when the
        // first does not.
        const uint t = (first.x == m || first.y == m) ? others[0] : others[1];
        loop_index_pairs.push_back(uint2(t, face));
        loop_records.push_back(uint2(m, pair));
    }
}

EfPairPreprocessReport preprocess_ef_pairs(HostCollisionData& collision, HostUntanglingData& untangling,
                                           const HostMeshData& mesh, const HostSimulationData& sim,
                                           const SceneParams& params) {
    EfPairPreprocessReport report;
    uint& count = collision.narrow_phase_count[narrow_phase_slot_ef];
    // The count never reads past the lists, whoever filled them.
    count = static_cast<uint>(std::min<std::size_t>(
        {count, collision.narrow_phase_list_ef.size(), collision.narrow_phase_list_ef_indices.size()}));
    const uint n = count;
    report.input_count = n;
    std::vector<uint2> I(collision.narrow_phase_list_ef_indices.begin(),
                         collision.narrow_phase_list_ef_indices.begin() + n);
    std::vector<EfPair> P(collision.narrow_phase_list_ef.begin(), collision.narrow_phase_list_ef.begin() + n);

    // Every method sees the pairs in the canonical order: the contours, the GIA region bits
    // and the responses then do not depend on the order of the device appends.
    const bool gia = params.use_untangling_GIA;
    sort_canonical(I, P);
    // The fingerprints are taken only without GIA and with prp_debug, and before any filtering.
    if (!gia && params.prp_debug) fingerprint_sorted(I, P, report);

    std::vector<std::vector<uint>> A = build_ef_pair_adjacency(I, mesh);
    // Degenerate records are filtered only when ignore_near_zero_dist_pairs is false; count
    // follows the filtered size.
    if (!params.ignore_near_zero_dist_pairs) {
        filter_degenerate_pairs(I, P, A, mesh, report);
        count = static_cast<uint>(I.size());
    }

    // With no pairs left, the host lists and every untangling array are emptied, so
    // hand_back_ef_pairs uploads only a zero count.
    if (count == 0) {
        collision.narrow_phase_list_ef.clear();
        collision.narrow_phase_list_ef_indices.clear();
        untangling.loop_vertex_pairs.clear();
        untangling.ef_pair_id_pairs.clear();
        untangling.ef_pair_adj_pairs_ext.clear();
        untangling.ef_pair_pos_2d.clear();
        untangling.ef_pair_pos_3D.clear();
        untangling.ef_pair_length.clear();
        return report;
    }

    std::vector<uint2> loop_index_pairs;
    std::vector<uint2> loop_records;
    // Runs over the filtered pairs only, before any loop-vertex pair is appended, so each source
    // id i is a position in the sorted list.
    for (uint i = 0; i < count; ++i) find_loop_vertex(I[i].x, I[i].y, i, mesh, loop_index_pairs, loop_records);
    const uint before = count;
    untangling.loop_vertex_pairs = add_loop_vertex_pairs(I, P, A, loop_index_pairs, loop_records, gia);
    // count now includes the appended loop-vertex pairs, which sit after the sorted pairs and
    // outside the canonical order.
    count = static_cast<uint>(P.size());
    report.count_before_augmentation = before;
    report.loop_pair_count = count - before;
    compute::log_info("EF pairs count = {} (= {} orig pairs + {} loop vertex pairs)", count, before, count - before);

    untangling.ef_pair_id_pairs.resize(count);
    CpuParallel::parallel_for(0, count, [&](uint k) {
        untangling.ef_pair_id_pairs[k] =
            uint2(A[k].size() > 0 ? A[k][0] : absent_index, A[k].size() > 1 ? A[k][1] : absent_index);
    });
    compute_points_and_lengths(P, A, mesh, sim, untangling);
    // The host lists are replaced, so their sizes equal count from here on.
    collision.narrow_phase_list_ef_indices = std::move(I);
    collision.narrow_phase_list_ef = std::move(P);
    untangling.ef_pair_adj_pairs_ext = std::move(A);
    return report;
}

void hand_back_ef_pairs(compute::Stream& stream, DeviceCollisionData& device_collision,
                        const HostCollisionData& host_collision, GrowEfPairList grow, std::string_view name) {
    const uint count = host_collision.narrow_phase_count[narrow_phase_slot_ef];
    // The uploads below read count entries from each host list.
    if (host_collision.narrow_phase_list_ef.size() < count || host_collision.narrow_phase_list_ef_indices.size() < count) {
        compute::log_fatal("The host edge-face lists hold {} and {} entries, fewer than their count {}.",
                           host_collision.narrow_phase_list_ef.size(),
                           host_collision.narrow_phase_list_ef_indices.size(), count);
    }
    // grow runs before the copies, so the device lists hold count entries; with count 0 they keep
    // their size.
    if (count > 0) grow(device_collision.narrow_phase_list_ef, device_collision.narrow_phase_list_ef_indices, count, name);
    // The count is uploaded even when it is 0, so the device sees an empty list.
    stream << device_collision.narrow_phase_count.view(narrow_phase_slot_ef, 1)
                  .copy_from(&host_collision.narrow_phase_count[narrow_phase_slot_ef]);
    if (count > 0) {
        stream << device_collision.narrow_phase_list_ef.view(0, count).copy_from(
                      host_collision.narrow_phase_list_ef.data())
               << device_collision.narrow_phase_list_ef_indices.view(0, count).copy_from(
                      host_collision.narrow_phase_list_ef_indices.data());
    }
    // Waits for the copies, which read the host vectors, before the caller can change them.
    stream << compute::synchronize();
}

EfPairPreprocessReport host_preprocess_ef_pairs(compute::Stream& stream, DeviceCollisionData& device_collision,
                                                HostCollisionData& host_collision, HostUntanglingData& untangling,
                                                const HostMeshData& mesh, const HostSimulationData& sim,
                                                const SceneParams& params, GrowEfPairList grow) {
    // Preprocessing must finish before the upload, because it rewrites the count and both host
    // lists.
    const EfPairPreprocessReport report = preprocess_ef_pairs(host_collision, untangling, mesh, sim, params);
    hand_back_ef_pairs(stream, device_collision, host_collision, grow, "narrow_phase_list_ef (augmented)");
    return report;
}

}  // namespace qrl
