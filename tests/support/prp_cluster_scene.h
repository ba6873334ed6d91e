#pragma once
// Hit-cluster scenes for the device cluster culling: a triangulated grid, a batch of tasks
// (each a contour with its edge–face pairs and contour-side keys), and the compact hits of
// the batch grouped by task, their clusters given directly as parent arrays (no union-find
// runs). The scene holds both the device tables and the host records that the host path's
// culling (prp_cull_hit_clusters) reads, so the two can be held against each other.

#include "Compute/compute.h"
#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"
#include "Solver/CollisionDetector/PrpHost/prp_hit_clusters.h"
#include "Solver/CollisionDetector/PrpCore/ray_casting_bvh.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "Solver/Utils/csr_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace qrl::test {

/// One compact hit: type (0 VF, 1 EE, 2 FV), source primitive a, target primitive b.
struct ClusterHit {
    uint type = 0;
    uint a = 0;
    uint b = 0;
};

/// An edge–face pair of a contour: the edge's vertices, the face's vertices, the edge's side.
struct ClusterEfPair {
    uint e0 = 0, e1 = 0;
    uint f0 = 0, f1 = 0, f2 = 0;
    uint side = 0;
};

/// A task hop table (prefix per task, vertices ascending, their (side-0, side-1) hops).
struct HopTable {
    std::vector<uint> prefix{0u};
    std::vector<uint> verts;
    std::vector<uint2> values;
};

/// The task hop table of dense hop rows ((2t + s)·V + v): per task the vertices with a hop on
/// either side; a vertex unreached on both sides is left out, so a lookup of it finds none.
inline HopTable sparse_hop_table(const std::vector<uint>& dense, uint T, uint V) {
    HopTable h;
    for (uint t = 0; t < T; ++t) {
        for (uint v = 0; v < V; ++v) {
            const uint h0 = dense[2 * std::size_t(t) * V + v];
            const uint h1 = dense[(2 * std::size_t(t) + 1) * V + v];
            if (h0 == absent_index && h1 == absent_index) continue;
            h.verts.push_back(v);
            h.values.emplace_back(h0, h1);
        }
        h.prefix.push_back(static_cast<uint>(h.verts.size()));
    }
    return h;
}

struct ClusterScene {
    HostMeshData mesh;  // num_verts, sa_faces, sa_edges
    uint T = 0;
    std::vector<uint> task_contour;                  // per task
    std::vector<std::vector<ClusterEfPair>> task_ef;  // per task: its contour's pairs
    std::vector<std::vector<uint>> vert_adj_contours;  // per vertex: sorted contour-side keys
    std::vector<uint> locality;                       // per task: hop limit, all ones for none
    std::vector<uint> hop_dense;                      // (2t + s)·V + v; all ones: unreached

    // Compact hits, grouped by task in task order.
    std::vector<ClusterHit> hits;
    std::vector<uint> task_of;  // per hit
    std::vector<uint> valid;    // per hit: 1 valid, 0 already culled
    std::vector<uint> root;     // per hit: smallest hit index of its cluster
    std::vector<uint> parent;   // per hit: a forest whose roots are `root`

    uint V() const { return mesh.num_verts; }
    uint N() const { return static_cast<uint>(hits.size()); }

    std::vector<uint2> index_words() const {
        std::vector<uint2> w;
        for (const ClusterHit& h : hits) w.emplace_back((h.type << 30) | h.a, h.b);
        return w;
    }
    std::vector<uint> adj_contours_csr() const {
        std::vector<uint> csr;
        flatten_to_csr(csr, vert_adj_contours);
        return csr;
    }
    std::vector<uint> ef_prefix() const {
        std::vector<uint> p(1, 0u);
        for (const auto& list : task_ef) p.push_back(p.back() + static_cast<uint>(list.size()));
        return p;
    }
    /// Per task, the vertices of its pairs, ascending and unique: the local vertices of its
    /// coverage rows.
    std::vector<std::vector<uint>> task_ef_verts() const {
        std::vector<std::vector<uint>> out(T);
        for (uint t = 0; t < T; ++t) {
            std::set<uint> verts;
            for (const ClusterEfPair& p : task_ef[t]) verts.insert({p.e0, p.e1, p.f0, p.f1, p.f2});
            out[t].assign(verts.begin(), verts.end());
        }
        return out;
    }
    std::vector<uint> ef_vert_prefix() const {
        std::vector<uint> p(1, 0u);
        for (const auto& list : task_ef_verts()) p.push_back(p.back() + static_cast<uint>(list.size()));
        return p;
    }
    std::vector<uint> ef_verts() const {
        std::vector<uint> out;
        for (const auto& list : task_ef_verts()) out.insert(out.end(), list.begin(), list.end());
        return out;
    }
    /// The largest number of pair vertices of a task (the coverage rows' local vertices).
    uint ef_row_verts() const {
        uint n = 0;
        for (const auto& list : task_ef_verts()) n = std::max(n, static_cast<uint>(list.size()));
        return n;
    }
    /// The pairs' edge records (local e0, local e1, side) and face records (local f0, f1, f2).
    std::vector<uint3> ef_edges() const {
        std::vector<uint3> out;
        const auto verts = task_ef_verts();
        for (uint t = 0; t < T; ++t) {
            for (const ClusterEfPair& p : task_ef[t]) out.emplace_back(local(verts[t], p.e0), local(verts[t], p.e1), p.side);
        }
        return out;
    }
    std::vector<uint3> ef_faces() const {
        std::vector<uint3> out;
        const auto verts = task_ef_verts();
        for (uint t = 0; t < T; ++t) {
            for (const ClusterEfPair& p : task_ef[t]) {
                out.emplace_back(local(verts[t], p.f0), local(verts[t], p.f1), local(verts[t], p.f2));
            }
        }
        return out;
    }
    static uint local(const std::vector<uint>& verts, uint v) {
        return static_cast<uint>(std::lower_bound(verts.begin(), verts.end(), v) - verts.begin());
    }

    /// The task hop table of hop_dense.
    HopTable hop_table() const { return sparse_hop_table(hop_dense, T, V()); }
    /// Every cluster's parent made its root directly (what a converged union-find leaves).
    void flatten_parents() { parent = root; }

    /// Source and target vertices of hit i, from the mesh.
    std::pair<std::vector<uint>, std::vector<uint>> hit_vertices(uint i) const {
        const ClusterHit& h = hits[i];
        const auto face = [&](uint f) {
            const uint3 t = mesh.sa_faces[f];
            return std::vector<uint>{t.x, t.y, t.z};
        };
        const auto edge = [&](uint e) {
            const uint2 t = mesh.sa_edges[e];
            return std::vector<uint>{t.x, t.y};
        };
        if (h.type == 0) return {{h.a}, face(h.b)};
        if (h.type == 1) return {edge(h.a), edge(h.b)};
        return {face(h.a), {h.b}};
    }

    /// Hit i as the host path's hit record (flag 0: source on side 0).
    RayCasting::HitInfo host_hit(uint i) const {
        RayCasting::HitInfo out;
        out.type = hits[i].type;
        out.src_prim = hits[i].a;
        out.dst_prim = hits[i].b;
        const auto [src, dst] = hit_vertices(i);
        std::copy(src.begin(), src.end(), out.src_verts);
        std::copy(dst.begin(), dst.end(), out.dst_verts);
        return out;
    }

    /// The host records of the edge–face pairs: pair ids per contour (runtimes indexed by
    /// contour), the pair list and the side of each pair's edge.
    struct HostPairs {
        std::vector<PrpStandardContourRuntime> runtimes;
        HostCollisionData collision;
        HostUntanglingData untangling;
    };
    HostPairs host_pairs() const {
        HostPairs out;
        const uint contours = task_contour.empty() ? 0u : *std::max_element(task_contour.begin(), task_contour.end()) + 1u;
        out.runtimes.resize(contours);
        for (uint t = 0; t < T; ++t) {
            PrpStandardContourRuntime& r = out.runtimes[task_contour[t]];
            r.contour_idx = task_contour[t];
            for (const ClusterEfPair& p : task_ef[t]) {
                r.ef_pairs.push_back(static_cast<uint>(out.collision.narrow_phase_list_ef.size()));
                CollisionPair::EfPair pair;
                // Bit 31 of each word is a flag that readers clear; set it on one word to
                // show that both paths do.
                pair.indices[0] = p.e0 | 0x80000000u;
                pair.indices[1] = p.e1;
                pair.indices[2] = p.f0;
                pair.indices[3] = p.f1;
                pair.indices[4] = p.f2;
                out.collision.narrow_phase_list_ef.push_back(pair);
                out.untangling.ef_pair_mesh_index.push_back(p.side);
            }
        }
        return out;
    }
};

/// A triangulated n × n vertex grid: two faces per cell, edges in first-seen order.
inline HostMeshData cluster_grid_mesh(uint n) {
    HostMeshData mesh;
    mesh.num_verts = n * n;
    std::set<std::pair<uint, uint>> seen;
    const auto add_edge = [&](uint a, uint b) {
        const auto key = std::minmax(a, b);
        if (seen.insert(key).second) mesh.sa_edges.emplace_back(key.first, key.second);
    };
    for (uint y = 0; y + 1 < n; ++y) {
        for (uint x = 0; x + 1 < n; ++x) {
            const uint v = y * n + x;
            for (const uint3 f : {uint3(v, v + 1, v + n + 1), uint3(v, v + n + 1, v + n)}) {
                mesh.sa_faces.push_back(f);
                add_edge(f.x, f.y);
                add_edge(f.y, f.z);
                add_edge(f.z, f.x);
            }
        }
    }
    mesh.num_faces = static_cast<uint>(mesh.sa_faces.size());
    mesh.num_edges = static_cast<uint>(mesh.sa_edges.size());
    return mesh;
}

/// Adds a cluster of the given hits to task t (tasks must be filled in order); the hits
/// form a chain of parents towards the first (a forest that needs compression).
inline void add_cluster(ClusterScene& s, uint t, const std::vector<ClusterHit>& members, uint valid = 1u) {
    const uint first = s.N();
    for (uint k = 0; k < members.size(); ++k) {
        s.hits.push_back(members[k]);
        s.task_of.push_back(t);
        s.valid.push_back(valid);
        s.root.push_back(first);
        s.parent.push_back(k == 0 ? first : first + k - 1);
    }
}

/// An empty scene of T tasks over an n × n grid, task t on contour t, no keys, no pairs,
/// no hop limits and every hop 0.
inline ClusterScene empty_cluster_scene(uint n, uint T) {
    ClusterScene s;
    s.mesh = cluster_grid_mesh(n);
    s.T = T;
    for (uint t = 0; t < T; ++t) s.task_contour.push_back(t);
    s.task_ef.resize(T);
    s.vert_adj_contours.resize(s.V());
    s.locality.assign(T, absent_index);
    s.hop_dense.assign(std::size_t(2) * T * s.V(), 0u);
    return s;
}

/// Puts vertex v on side `side` of contour c.
inline void touch(ClusterScene& s, uint v, uint c, uint side) {
    auto& keys = s.vert_adj_contours[v];
    const uint key = 2u * c + side;
    if (!std::binary_search(keys.begin(), keys.end(), key)) keys.insert(std::upper_bound(keys.begin(), keys.end(), key), key);
}

/// A random batch: T tasks on distinct contours, random side keys (so that some hits are
/// boundary attached and some not), random edge–face pairs, clusters of random hits with
/// chained parents, and random hops. With limits, some tasks get a finite hop limit; with
/// invalid hits, some hits start culled.
inline ClusterScene random_cluster_scene(uint seed, uint T, bool limits, bool invalid_hits) {
    std::mt19937 rng(seed);
    const auto pick = [&](uint n) { return std::uniform_int_distribution<uint>(0, n - 1)(rng); };
    ClusterScene s = empty_cluster_scene(6, T);
    const uint V = s.V();
    // Contours 0..T-1 shuffled over the tasks.
    std::shuffle(s.task_contour.begin(), s.task_contour.end(), rng);
    for (uint v = 0; v < V; ++v) {
        for (uint c = 0; c < T; ++c) {
            if (pick(3) != 0) touch(s, v, c, 0);
            if (pick(3) != 0) touch(s, v, c, 1);
        }
    }
    for (uint t = 0; t < T; ++t) {
        const uint pairs = pick(6);
        for (uint k = 0; k < pairs; ++k) {
            const uint2 e = s.mesh.sa_edges[pick(s.mesh.num_edges)];
            const uint3 f = s.mesh.sa_faces[pick(s.mesh.num_faces)];
            s.task_ef[t].push_back({e.x, e.y, f.x, f.y, f.z, pick(2)});
        }
        if (limits && pick(2) == 0) s.locality[t] = pick(4);
    }
    for (uint& h : s.hop_dense) h = pick(6);
    // Some vertices unreached on both sides of a task: the hop table leaves them out.
    for (uint t = 0; t < T; ++t) {
        for (uint v = 0; v < V; ++v) {
            if (pick(4) != 0) continue;
            s.hop_dense[2 * std::size_t(t) * V + v] = absent_index;
            s.hop_dense[(2 * std::size_t(t) + 1) * V + v] = absent_index;
        }
    }
    for (uint t = 0; t < T; ++t) {
        const uint n = pick(14);
        std::vector<std::vector<ClusterHit>> clusters;
        for (uint k = 0; k < n; ++k) {
            const uint type = pick(3);
            const uint a = type == 0 ? pick(V) : (type == 1 ? pick(s.mesh.num_edges) : pick(s.mesh.num_faces));
            const uint b = type == 0 ? pick(s.mesh.num_faces) : (type == 1 ? pick(s.mesh.num_edges) : pick(V));
            if (clusters.empty() || pick(3) == 0) clusters.emplace_back();
            clusters[pick(static_cast<uint>(clusters.size()))].push_back({type, a, b});
        }
        for (const auto& c : clusters) {
            if (!c.empty()) add_cluster(s, t, c);
        }
    }
    // Random forests: each hit's parent is any earlier hit of its cluster.
    for (uint i = 0; i < s.N(); ++i) {
        if (i != s.root[i]) s.parent[i] = s.root[i] + pick(i - s.root[i]);
    }
    if (invalid_hits) {
        for (uint i = 0; i < s.N(); ++i) s.valid[i] = pick(5) == 0 ? 0u : 1u;
    }
    return s;
}

/// What the cluster stage must leave, recomputed on the host from the scene alone: per
/// index the per-root statistics (reset values where the index is no root of a cluster with
/// valid hits), whether it is a candidate, per task the selected root (N: none), per hit the
/// final flag. Boundary attachment and keys come from the host path's functions.
struct ClusterExpectation {
    std::vector<uint> task_idx, hit_count, kept_hit_count, boundary_attached, coverage_count, key_low, key_high;
    std::vector<uint> candidate;
    std::vector<uint> selected;
    std::vector<uint> flags;
};

inline ClusterExpectation expected_cluster_culling(const ClusterScene& s) {
    const uint N = s.N();
    ClusterExpectation e;
    e.task_idx.assign(N, absent_index);
    e.hit_count.assign(N, 0u);
    e.kept_hit_count.assign(N, 0u);
    e.boundary_attached.assign(N, 0u);
    e.coverage_count.assign(N, 0u);
    e.key_low.assign(N, absent_index);
    e.key_high.assign(N, absent_index);
    e.candidate.assign(N, 0u);
    std::vector<std::uint64_t> key(N, ~std::uint64_t(0));
    std::vector<std::set<std::pair<uint, uint>>> marked(N);  // (side, vertex) per root
    std::vector<uint> kept(N, 0u);
    for (uint i = 0; i < N; ++i) {
        if (!s.valid[i]) continue;
        const uint t = s.task_of[i];
        const uint r = s.root[i];
        const auto [src, dst] = s.hit_vertices(i);
        uint min_hop = absent_index;
        for (const uint v : dst) min_hop = std::min(min_hop, s.hop_dense[(2 * std::size_t(t) + 1) * s.V() + v]);
        kept[i] = s.locality[t] == absent_index || min_hop <= s.locality[t];
        e.task_idx[r] = t;
        ++e.hit_count[r];
        e.kept_hit_count[r] += kept[i];
        if (is_hit_adj_contour(s.host_hit(i), s.vert_adj_contours, s.task_contour[t])) e.boundary_attached[r] = 1;
        key[r] = std::min(key[r], hit_canonical_key(s.host_hit(i)));
        if (kept[i]) {
            for (const uint v : src) marked[r].insert({0u, v});
            for (const uint v : dst) marked[r].insert({1u, v});
        }
    }
    for (uint r = 0; r < N; ++r) {
        if (e.hit_count[r] == 0) continue;
        e.key_high[r] = static_cast<uint>(key[r] >> 32);
        e.key_low[r] = static_cast<uint>(key[r]);
        if (!e.boundary_attached[r]) continue;
        e.candidate[r] = 1;
        const auto has = [&](uint side, uint v) { return marked[r].count({side, v}) != 0; };
        for (const ClusterEfPair& p : s.task_ef[e.task_idx[r]]) {
            const uint o = p.side ^ 1u;
            if ((has(p.side, p.e0) || has(p.side, p.e1)) && (has(o, p.f0) || has(o, p.f1) || has(o, p.f2))) {
                ++e.coverage_count[r];
            }
        }
    }
    // Largest coverage, then kept count, then smallest key, then smallest root.
    e.selected.assign(s.T, N);
    for (uint r = 0; r < N; ++r) {
        if (!e.candidate[r]) continue;
        uint& best = e.selected[e.task_idx[r]];
        const auto rank = [&](uint x) {
            return std::make_tuple(-std::int64_t(e.coverage_count[x]), -std::int64_t(e.kept_hit_count[x]), key[x], x);
        };
        if (best == N || rank(r) < rank(best)) best = r;
    }
    e.flags.assign(N, 0u);
    for (uint i = 0; i < N; ++i) e.flags[i] = s.valid[i] && kept[i] && s.root[i] == e.selected[s.task_of[i]];
    return e;
}

/// A device buffer holding the host list (at least one element).
template <typename T>
compute::Buffer<T> upload_list(const compute::Device& device, compute::Stream& stream, const std::vector<T>& list) {
    auto buffer = device.create_buffer<T>(std::max<std::size_t>(list.size(), 1));
    if (!list.empty()) stream << buffer.copy_from(list.data());
    return buffer;
}

/// The first n elements of a device table.
template <typename T>
std::vector<T> download_list(compute::Stream& stream, const compute::Buffer<T>& buffer, std::size_t n) {
    std::vector<T> out(n);
    if (n != 0) stream << buffer.view(0, n).copy_to(out.data()) << compute::synchronize();
    return out;
}

/// Puts the scene's tables where the cluster stage reads them: the compact hits, their
/// tasks, flags and parents, the task tables, the contour-side CSR and the mesh's faces and
/// edges; a zeroed counter table of max(7R + 8, 100) slots (R = 256), a zero changed word
/// and the given convergence flag. Every table the stage writes is left for it to create.
inline void upload_cluster_scene(const ClusterScene& s, const compute::Device& device, compute::Stream& stream,
                                 DeviceUntanglingData& u, DeviceMeshData& mesh, uint converged) {
    mesh.sa_faces = upload_list(device, stream, s.mesh.sa_faces);
    mesh.sa_edges = upload_list(device, stream, s.mesh.sa_edges);
    u.prp_runtime_uint2_indices = upload_list(device, stream, s.index_words());
    u.prp_batch_compact_task_id = upload_list(device, stream, s.task_of);
    u.prp_runtime_flags = upload_list(device, stream, s.valid);
    u.prp_runtime_cc_parent = upload_list(device, stream, s.parent);
    u.prp_vert_adj_contours_csr = upload_list(device, stream, s.adj_contours_csr());
    u.prp_batch_task_contour_idx = upload_list(device, stream, s.task_contour);
    const HopTable hops = s.hop_table();
    u.prp_batch_task_hop_prefix = upload_list(device, stream, hops.prefix);
    u.prp_batch_task_hop_verts = upload_list(device, stream, hops.verts);
    u.prp_batch_task_hop_values = upload_list(device, stream, hops.values);
    u.prp_batch_task_locality_max_hop = upload_list(device, stream, s.locality);
    u.prp_batch_task_ef_prefix = upload_list(device, stream, s.ef_prefix());
    u.prp_batch_task_ef_edges = upload_list(device, stream, s.ef_edges());
    u.prp_batch_task_ef_faces = upload_list(device, stream, s.ef_faces());
    u.prp_batch_task_ef_vert_prefix = upload_list(device, stream, s.ef_vert_prefix());
    u.prp_batch_task_ef_verts = upload_list(device, stream, s.ef_verts());
    u.prp_total_counts = device.create_buffer<uint>(std::max<std::size_t>(7 * 256 + 8, 100));
    u.prp_runtime_cc_changed = upload_list(device, stream, std::vector<uint>{0u});
    u.prp_runtime_cc_aux_flag = upload_list(device, stream, std::vector<uint>{converged});
    stream.synchronize();
}

/// What the cluster stage leaves in the untangling record: parents, per-root tables,
/// selected roots, final flags, the valid root count and the error flag.
struct ClusterTables {
    std::vector<uint> parent, task_idx, hit_count, kept_hit_count, boundary_attached, coverage_count, key_low,
        key_high, dense_id, selected, flags;
    uint valid_roots = 0;
    uint error = 0;
};

inline ClusterTables download_cluster_tables(compute::Stream& stream, const DeviceUntanglingData& u, uint N, uint T) {
    ClusterTables r;
    r.parent = download_list(stream, u.prp_runtime_cc_parent, N);
    r.task_idx = download_list(stream, u.prp_runtime_root_task_idx, N);
    r.hit_count = download_list(stream, u.prp_runtime_root_hit_count, N);
    r.kept_hit_count = download_list(stream, u.prp_runtime_root_kept_hit_count, N);
    r.boundary_attached = download_list(stream, u.prp_runtime_root_boundary_attached, N);
    r.coverage_count = download_list(stream, u.prp_runtime_root_coverage_count, N);
    r.key_low = download_list(stream, u.prp_runtime_root_canonical_key, N);
    r.key_high = download_list(stream, u.prp_runtime_root_canonical_key_high, N);
    r.dense_id = download_list(stream, u.prp_runtime_root_dense_id, N);
    r.selected = download_list(stream, u.prp_batch_selected_roots, T);
    r.flags = download_list(stream, u.prp_runtime_flags, N);
    r.valid_roots = download_list(stream, u.prp_runtime_valid_root_count, 1)[0];
    r.error = download_list(stream, u.prp_runtime_cc_changed, 1)[0];
    return r;
}

/// The tables against the host recomputation of the scene; coverage rows only as a set
/// (their order comes from atomic slot allocation).
inline void expect_cluster_tables(const ClusterScene& s, const ClusterTables& r, const std::string& what) {
    const ClusterExpectation e = expected_cluster_culling(s);
    EXPECT_EQ(r.parent, s.root) << what;
    EXPECT_EQ(r.task_idx, e.task_idx) << what;
    EXPECT_EQ(r.hit_count, e.hit_count) << what;
    EXPECT_EQ(r.kept_hit_count, e.kept_hit_count) << what;
    EXPECT_EQ(r.boundary_attached, e.boundary_attached) << what;
    EXPECT_EQ(r.coverage_count, e.coverage_count) << what;
    EXPECT_EQ(r.key_low, e.key_low) << what;
    EXPECT_EQ(r.key_high, e.key_high) << what;
    EXPECT_EQ(r.selected, e.selected) << what;
    EXPECT_EQ(r.flags, e.flags) << what;
    const uint candidates = static_cast<uint>(std::count(e.candidate.begin(), e.candidate.end(), 1u));
    EXPECT_EQ(r.valid_roots, candidates) << what;
    EXPECT_EQ(r.error, 0u) << what;
    std::set<uint> rows;
    for (uint i = 0; i < s.N(); ++i) {
        if (e.candidate[i]) {
            EXPECT_LT(r.dense_id[i], candidates) << what << " root " << i;
            rows.insert(r.dense_id[i]);
        } else {
            EXPECT_EQ(r.dense_id[i], absent_index) << what << " index " << i;
        }
    }
    EXPECT_EQ(rows.size(), candidates) << what;
}

}  // namespace qrl::test
