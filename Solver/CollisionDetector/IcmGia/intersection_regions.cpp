#include "Solver/CollisionDetector/IcmGia/intersection_regions.h"

#include "Compute/log.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/csr_list.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <set>

namespace qrl {

using CollisionPair::EfPair;

namespace {

/// Whether the bit changes from a group's pair with edge (a, b) to its next pair with edge
/// (a2, b2).
bool region_bit_flips(const uint2& prev, const uint2& cur) {
    if (prev.x == cur.x && prev.y == cur.y) return true;
    return prev.x != cur.x && prev.y != cur.y && cur.x != cur.y;
}

/// The classification of contour c; Undefined for a contour without one.
const ContourTypeInfo& contour_info(const HostUntanglingData& u, uint c) {
    static const ContourTypeInfo undefined{};
    return c < u.contour_types.size() ? u.contour_types[c] : undefined;
}

/// The loop vertices of contour c: the vertex of each of its loop pairs.
std::set<uint> contour_loop_vertices(const HostUntanglingData& u, const std::vector<EfPair>& pairs, uint nv, uint c) {
    std::set<uint> out;
    for (const uint p : contour_info(u, c).loop_pairs) {
        const uint v = pairs[p].indices[0] & CollisionPair::mask_vertex_index;
        if (v < nv) out.insert(v);
    }
    return out;
}

/// The vertices of the faces on side s that contour c's pairs cross, without the contour's
/// loop vertices (loop-vertex pairs, whose words all name one vertex, cross no face).
std::set<uint> crossed_face_vertices(const HostUntanglingData& u, const std::vector<EfPair>& pairs, uint nv, uint c,
                                     uint s, const std::set<uint>& loop_vertices) {
    std::set<uint> out;
    for (const uint p : u.intersection_contours[c]) {
        if (u.ef_pair_mesh_index[p] == s) continue;
        const auto idx = CollisionPair::mask_ef_pair_indices(pairs[p]);
        if (idx[0] == idx[1]) continue;
        for (uint k = 2; k < 5; ++k) {
            if (idx[k] < nv && !loop_vertices.contains(idx[k])) out.insert(idx[k]);
        }
    }
    return out;
}

/// The per-vertex value lists of the vertex region table (none without a table).
std::vector<std::vector<uint>> vertex_region_lists(const HostUntanglingData& u, uint nv) {
    std::vector<std::vector<uint>> lists(nv);
    const auto& csr = u.vert_region_indices_csr;
    if (csr.size() < static_cast<std::size_t>(nv) + 1u) return lists;
    for (uint v = 0; v < nv; ++v) lists[v].assign(csr.begin() + csr[v], csr.begin() + csr[v + 1]);
    return lists;
}

/// No hop limit in the flood.
constexpr uint unlimited_hops = 0xFFFFFFFFu;

/// Whether two vertex sets share a vertex.
bool sets_meet(const std::set<uint>& a, const std::set<uint>& b) {
    const std::set<uint>& small = a.size() <= b.size() ? a : b;
    const std::set<uint>& large = a.size() <= b.size() ? b : a;
    return std::any_of(small.begin(), small.end(), [&](uint v) { return large.contains(v); });
}

/// The ascending union of sorted lists, without repeats.
template <typename... Lists>
std::vector<uint> sorted_union(const Lists&... lists) {
    std::vector<uint> out;
    (out.insert(out.end(), lists.begin(), lists.end()), ...);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

/// The region tables from the per-vertex value lists (sorted and made unique here): an edge's
/// and a face's lists are the unions of their vertices' lists.
void write_region_tables(HostUntanglingData& untangling, const HostMeshData& mesh,
                         std::vector<std::vector<uint>>& vert_lists) {
    const uint ne = mesh.num_edges;
    for (auto& list : vert_lists) list = sorted_union(list);
    std::vector<std::vector<uint>> edge_lists(ne);
    for (uint e = 0; e < ne; ++e) {
        const uint2 ab = mesh.sa_edges[e];
        edge_lists[e] = sorted_union(vert_lists[ab.x], vert_lists[ab.y]);
    }
    std::vector<std::vector<uint>> face_lists(mesh.num_faces);
    for (uint f = 0; f < mesh.num_faces; ++f) {
        const uint3 abc = mesh.sa_faces[f];
        face_lists[f] = sorted_union(vert_lists[abc.x], vert_lists[abc.y], vert_lists[abc.z]);
    }
    flatten_to_csr(untangling.vert_region_indices_csr, vert_lists);
    flatten_to_csr(untangling.edge_region_indices_csr, edge_lists);
    flatten_to_csr(untangling.face_region_indices_csr, face_lists);
}

/// The pairs 0 … n − 1 contour by contour, each contour walked along its curve: from a pair
/// with at most one neighbour when the contour has one (an open chain), else from its first
/// pair, always stepping to the first unvisited neighbour and backing up only at a dead end.
/// Pairs outside every contour follow in increasing id order. Without adjacency lists (no
/// curve to walk) this is the increasing id order.
std::vector<uint> pairs_in_curve_order(const HostUntanglingData& u, uint n) {
    std::vector<uint> order;
    order.reserve(n);
    std::vector<std::uint8_t> placed(n, 0);
    const auto& adj = u.ef_pair_adj_pairs_ext;
    if (adj.size() >= n) {
        std::vector<uint> path;
        for (const auto& contour : u.intersection_contours) {
            if (contour.empty()) continue;
            uint start = contour.front();
            for (const uint p : contour) {
                if (p < n && adj[p].size() < 2) {
                    start = p;
                    break;
                }
            }
            if (start >= n || placed[start]) continue;
            placed[start] = 1;
            order.push_back(start);
            path.assign(1, start);
            while (!path.empty()) {
                const auto& next = adj[path.back()];
                const auto it = std::find_if(next.begin(), next.end(), [&](uint w) { return w < n && !placed[w]; });
                if (it == next.end()) {
                    path.pop_back();
                    continue;
                }
                placed[*it] = 1;
                order.push_back(*it);
                path.push_back(*it);
            }
        }
    }
    for (uint i = 0; i < n; ++i) {
        if (!placed[i]) order.push_back(i);
    }
    return order;
}

}  // namespace

void host_identify_region(HostUntanglingData& untangling, const HostCollisionData& collision,
                          const HostMeshData& mesh) {
    const uint n = host_ef_pair_count(collision);
    untangling.ef_pair_region_bit.assign(n, 0u);
    if (n == 0) return;
    const auto& indices = collision.narrow_phase_list_ef_indices;
    std::vector<uint2> edge_of(n);
    CpuParallel::parallel_for(0, n, [&](uint i) { edge_of[i] = mesh.sa_edges[indices[i].x]; });

    const std::vector<uint> order = pairs_in_curve_order(untangling, n);
    std::vector<uint> bit(n, 0u);
    for (uint side = 0; side < 2; ++side) {
        std::vector<uint> group;
        for (const uint i : order) {
            if (untangling.ef_pair_mesh_index[i] == side) group.push_back(i);
        }
        if (group.empty()) continue;
        const uint m = static_cast<uint>(group.size());
        std::vector<uint> flag(m);
        CpuParallel::parallel_for(0, m, [&](uint j) {
            flag[j] = (j == 0 || region_bit_flips(edge_of[group[j - 1]], edge_of[group[j]])) ? 1u : 0u;
        });
        for (uint j = 1; j < m; ++j) flag[j] += flag[j - 1];
        CpuParallel::parallel_for(0, m, [&](uint j) { bit[group[j]] = flag[j] % 2u; });
    }
    CpuParallel::parallel_for(0, n, [&](uint i) {
        untangling.ef_pair_region_bit[i] =
            4u * untangling.ef_pair_contour_index[i] + 2u * untangling.ef_pair_mesh_index[i] + bit[i];
    });
}

std::vector<std::array<int, 2>> host_flood_filling(HostUntanglingData& untangling, const HostCollisionData& collision,
                                                   const HostMeshData& mesh, const HostSimulationData& sim) {
    const uint n = host_ef_pair_count(collision);
    const uint nv = mesh.num_verts;
    const uint ne = mesh.num_edges;
    const auto& pairs = collision.narrow_phase_list_ef;
    const auto& indices = collision.narrow_phase_list_ef_indices;
    const auto& contours = untangling.intersection_contours;
    const uint num_contours = static_cast<uint>(contours.size());

    // Per mesh edge, its pairs in increasing order.
    std::vector<std::vector<uint>> edge_pairs(ne);
    for (uint p = 0; p < n; ++p) edge_pairs[indices[p].x].push_back(p);

    // Augmented geometry: one sub-edge per pair, ending at mesh vertices for now.
    auto& points = untangling.gia_augmented_points;
    auto& aug_edges = untangling.gia_augmented_edges;
    auto& split = untangling.gia_pair_split_edges;
    points.assign(sim.sa_x.begin(), sim.sa_x.begin() + std::min<std::size_t>(nv, sim.sa_x.size()));
    points.resize(nv, float3(0.0f));
    aug_edges = mesh.sa_edges;
    aug_edges.resize(ne);
    split.assign(indices.begin(), indices.begin() + n);
    for (uint p = 0; p < n; ++p) {
        const auto idx = CollisionPair::mask_ef_pair_indices(pairs[p]);
        const float t = pairs[p].bary[0];
        points.push_back(t * sim.sa_x[idx[0]] + (1.0f - t) * sim.sa_x[idx[1]]);
        split[p].x = static_cast<uint>(aug_edges.size());
        aug_edges.push_back(uint2(idx[0], idx[1]));
    }
    // An edge crossed several times is cut at the midpoints between consecutive crossings,
    // ordered from its first vertex to its second.
    for (auto& list : edge_pairs) {
        if (list.size() < 2) continue;
        std::stable_sort(list.begin(), list.end(),
                         [&](uint a, uint b) { return 1.0f - pairs[a].bary[0] < 1.0f - pairs[b].bary[0]; });
        for (std::size_t k = 0; k + 1 < list.size(); ++k) {
            const uint p = list[k];
            const uint q = list[k + 1];
            const uint mid = static_cast<uint>(points.size());
            points.push_back(0.5f * (points[nv + p] + points[nv + q]));
            aug_edges[ne + p].y = mid;
            aug_edges[ne + q].x = mid;
        }
    }

    // Loop vertices per contour.
    std::vector<std::set<uint>> loop_vertices(num_contours);
    for (uint c = 0; c < num_contours; ++c) loop_vertices[c] = contour_loop_vertices(untangling, pairs, nv, c);

    // Seeds: the two ends of every crossing sub-edge go to the two halves of its side.
    auto& halves = untangling.gia_face_point_lists;
    halves.assign(4u * num_contours, {});
    untangling.gia_edge_point_lists.clear();
    for (uint c = 0; c < num_contours; ++c) {
        if (contour_info(untangling, c).type == ContourType::Undefined) continue;
        for (const uint p : contours[c]) {
            const uint2 ab = aug_edges[split[p].x];
            const uint k = untangling.ef_pair_region_bit[p];
            if (ab.x == ab.y) continue;
            if (ab.x < nv && !loop_vertices[c].contains(ab.x)) halves[k].insert(ab.x);
            if (ab.y < nv && !loop_vertices[c].contains(ab.y)) halves[k ^ 1u].insert(ab.y);
        }
    }
    untangling.gia_edge_point_lists = halves;

    // Flood every half from its seeds over mesh edges, never across the contour's crossing
    // edges nor into its loop vertices: without hop limit on a closed side, else two hops.
    std::vector<std::array<bool, 2>> closed(num_contours);
    for (uint c = 0; c < num_contours; ++c) closed[c] = contour_info(untangling, c).mesh_closed;
    const auto flood = [&](uint k) {
        const uint c = k / 4u;
        const uint s = (k / 2u) % 2u;
        const uint hop_limit = closed[c][s] ? unlimited_hops : 2u;
        std::vector<std::uint8_t> cut(ne, 0);
        for (const uint p : contours[c]) cut[indices[p].x] = 1;
        std::vector<std::uint8_t> visited(nv, 0);
        std::vector<uint> distance(nv, 0u);
        std::deque<uint> queue;
        for (const uint v : halves[k]) {
            visited[v] = 1;
            queue.push_back(v);
        }
        for (const uint v : loop_vertices[c]) visited[v] = 1;
        while (!queue.empty()) {
            const uint v = queue.front();
            queue.pop_front();
            if (distance[v] >= hop_limit) continue;
            for (const uint e : mesh.vert_adj_edges[v]) {
                if (cut[e]) continue;
                const uint2 ends = mesh.sa_edges[e];
                const uint w = ends.x != v ? ends.x : ends.y;
                if (visited[w]) continue;
                visited[w] = 1;
                distance[w] = distance[v] + 1u;
                queue.push_back(w);
                halves[k].insert(w);
            }
        }
    };
    for (uint k = 0; k < 4u * num_contours; ++k) flood(k);
    // A closed side whose two halves meet is not cut in two by the contour (its curve is an
    // open chain, say where a crossing was lost): each half then holds the whole mesh, and
    // a region that large would switch contact and CCD off between everything of the two
    // sides. Such a side is treated as open: both halves flood two hops from their seeds.
    for (uint c = 0; c < num_contours; ++c) {
        for (uint s = 0; s < 2; ++s) {
            const uint k = 4u * c + 2u * s;
            if (!closed[c][s] || !sets_meet(halves[k], halves[k + 1])) continue;
            closed[c][s] = false;
            for (const uint half : {k, k + 1}) {
                halves[half] = untangling.gia_edge_point_lists[half];
                flood(half);
            }
        }
    }

    // One half per side: the smaller non-empty one (bit 0 on a tie).
    std::vector<std::array<int, 2>> chosen(num_contours, {no_region_key, no_region_key});
    const auto side_source = [&](uint c, uint s) -> const std::vector<std::set<uint>>& {
        return contour_info(untangling, c).type == ContourType::BBII && closed[c][s] ? untangling.gia_edge_point_lists
                                                                                      : halves;
    };
    const auto set_size = [&](int key) -> std::size_t {
        return key == no_region_key ? 0u : halves[static_cast<uint>(key)].size();
    };
    for (uint c = 0; c < num_contours; ++c) {
        const ContourTypeInfo& info = contour_info(untangling, c);
        if (info.type == ContourType::Undefined) continue;
        for (uint s = 0; s < 2; ++s) {
            const auto& sets = side_source(c, s);
            const uint k0 = 4u * c + 2u * s;
            const std::size_t n0 = sets[k0].size();
            const std::size_t n1 = sets[k0 + 1].size();
            if (n0 == 0 && n1 == 0) continue;
            // A closed side with one empty half: its curve runs through a few of its faces
            // around no vertex of it (a vertex or an edge of the other side poking through);
            // the other half is all the rest of its mesh, no region next to the intersection.
            if (closed[c][s] && (n0 == 0 || n1 == 0)) continue;
            const bool take_second = n0 == 0 || (n1 != 0 && n1 < n0);
            chosen[c][s] = static_cast<int>(k0 + (take_second ? 1u : 0u));
        }
        const auto [k0, k1] = chosen[c];
        const auto other = [](int key) { return key == no_region_key ? key : (key ^ 1); };
        compute::log_info(
            "Contour {} [{}] (mesh_closed=[{},{}]): Invalid region pair {}, NumVerts = {} - {} (Compared to {} = {})",
            c, contour_type_display_string(info.type), info.mesh_closed[0], info.mesh_closed[1],
            uint2(static_cast<uint>(k0), static_cast<uint>(k1)), set_size(k0), set_size(k1), set_size(other(k0)),
            set_size(other(k1)));
    }

    // Region values per vertex; the edge and face tables follow from them.
    std::vector<std::vector<uint>> vert_lists(nv);
    for (uint c = 0; c < num_contours; ++c) {
        const ContourTypeInfo& info = contour_info(untangling, c);
        if (info.type == ContourType::Undefined) continue;
        for (uint s = 0; s < 2; ++s) {
            const int key = chosen[c][s];
            const uint value = 2u * c + s;
            if (key == no_region_key) {
                // No edge of this side crosses (a vertex of the other side poked through
                // its faces): the crossed faces are this side's region, so the pair filters
                // still switch off contact and CCD between the poked vertex and them.
                for (const uint v : crossed_face_vertices(untangling, pairs, nv, c, s, loop_vertices[c])) {
                    vert_lists[v].push_back(value);
                }
                continue;
            }
            for (const uint v : side_source(c, s)[static_cast<uint>(key)]) vert_lists[v].push_back(value);
            if (closed[c][s]) continue;
            for (const uint v : halves[static_cast<uint>(key) ^ 1u]) vert_lists[v].push_back(value);
        }
    }
    write_region_tables(untangling, mesh, vert_lists);
    return chosen;
}

void host_add_contour_bands(HostUntanglingData& untangling, const HostCollisionData& collision,
                            const HostMeshData& mesh, const std::vector<uint>& contours) {
    const uint nv = mesh.num_verts;
    const auto& pairs = collision.narrow_phase_list_ef;
    const uint num_contours = static_cast<uint>(untangling.intersection_contours.size());
    if (untangling.vert_region_indices_csr.size() < static_cast<std::size_t>(nv) + 1u ||
        untangling.gia_edge_point_lists.size() < 4u * num_contours) {
        return;
    }
    std::vector<std::vector<uint>> vert_lists = vertex_region_lists(untangling, nv);
    for (const uint c : contours) {
        if (c >= num_contours || contour_info(untangling, c).type == ContourType::Undefined) continue;
        const std::set<uint> loop_vertices = contour_loop_vertices(untangling, pairs, nv, c);
        for (uint s = 0; s < 2; ++s) {
            const uint value = 2u * c + s;
            for (const uint half : {4u * c + 2u * s, 4u * c + 2u * s + 1u}) {
                for (const uint v : untangling.gia_edge_point_lists[half]) vert_lists[v].push_back(value);
            }
            for (const uint v : crossed_face_vertices(untangling, pairs, nv, c, s, loop_vertices)) {
                vert_lists[v].push_back(value);
            }
        }
    }
    write_region_tables(untangling, mesh, vert_lists);
}

void host_drop_contour_regions(HostUntanglingData& untangling, const HostMeshData& mesh,
                               const std::vector<uint>& contours) {
    if (contours.empty() || untangling.vert_region_indices_csr.size() < static_cast<std::size_t>(mesh.num_verts) + 1u) {
        return;
    }
    std::vector<std::vector<uint>> vert_lists = vertex_region_lists(untangling, mesh.num_verts);
    for (auto& list : vert_lists) {
        std::erase_if(list, [&](uint value) { return std::binary_search(contours.begin(), contours.end(), value / 2u); });
    }
    write_region_tables(untangling, mesh, vert_lists);
}

}  // namespace qrl
