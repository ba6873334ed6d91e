#pragma once
// Cluster culling of the device PRP path: the union-find start, compression and
// convergence steps, the statistics of every hit cluster, the choice of one cluster per
// task and the culling of every other hit.
//
// The N compact hits of a batch each belong to one task (a contour paired with the
// candidate direction under evaluation). The union-find leaves a forest in the parent
// table; a cluster is named by its root r (parent[r] = r), and every per-root table is
// indexed by hit index, only its roots' entries carrying meaning. Of the clusters of a task
// only candidates take part in the selection: non-empty and boundary attached (some hit
// has every source vertex on side 0 and every target vertex on side 1 of the task's
// contour). The selected candidate has, in this order of comparison,
//   1. the largest coverage count (edge–face pairs of the contour whose edge has a vertex
//      and whose face has a vertex touched by the cluster's kept hits, the edge on its own
//      side, the face on the other),
//   2. the largest kept-hit count (hits within the task's locality limit),
//   3. the smallest canonical key, the least (type, source primitive, target primitive)
//      over its hits as the 64-bit value type·2^62 + A·2^31 + B, compared in two 32-bit
//      words, high = (type << 30) | (A >> 1) first, then low = ((A & 1) << 31) | B,
//   4. the smallest root index.
// Each criterion is one pass of 32-bit atomic maxima or minima over all roots into the
// task's scratch entry, a pass only considering roots equal to the scratch entries of the
// earlier passes: maxima and minima commute, so the selection does not depend on thread
// order. A task without candidates selects N and keeps no hit.
//
// Hit index word w (uint2): type = w.x >> 30 (0 vertex–face, 1 edge–edge, anything else
// read as face–vertex), source primitive A = w.x & 0x3FFFFFFF, target primitive
// B = w.y & 0x3FFFFFFF.
//
// Boundary hops: per task t, the vertices its hits can reach (those of its candidate
// primitives) stand ascending in entries hop_prefix[t] .. hop_prefix[t + 1] − 1 of hop_verts,
// with (side-0 hop, side-1 hop) in hop_values; a vertex not listed has no hop (all ones).
//
// Coverage: the coverage of a cluster only asks about the vertices of its task's edge–face
// pairs, so a row holds one bit per such vertex and side. Task t's pair vertices stand
// ascending, without repeats, in entries ef_vert_prefix[t] .. ef_vert_prefix[t + 1] − 1 of
// ef_verts; a vertex's local index is its position there less ef_vert_prefix[t], and the
// task's edge and face records hold local indices. With U the largest number of pair
// vertices of a task of the batch, row d occupies words d·stride to d·stride + stride − 1,
// stride = ceil(2U / 32), and bit j = s·U + local marks that vertex on side s. A row's size
// thus follows the contours' pairs, not the mesh.
//
// The formulas take their tables as anything indexable (device views or host vectors);
// the kernel bodies below are one-dimensional thread kernels that do nothing at or beyond
// their count. Every kernel-side failure raises the error flag (one uint), never more.

#include "Compute/atomic.h"
#include "Compute/buffer.h"
#include "Solver/CollisionDetector/PrpCore/prp_hit_compaction_kernel.h"
#include "Solver/Core/float_n.h"

#include <algorithm>
#include <cstdint>

namespace qrl {

// ---------------------------------------------------------------------------------------
// Formulas

/// The source and target vertices of the hit with index word w: its type read as 0
/// vertex–face, 1 edge–edge, anything else face–vertex.
template <typename Faces, typename Edges>
PrpHitVertices prp_cluster_hit_vertices(const uint2& w, const Faces& faces, const Edges& edges) {
    return prp_hit_vertices(prp_hit_word_kind(w), prp_hit_word_src(w), prp_hit_word_dst(w), 0.0f, 0.0f, faces, edges);
}

/// High word of a hit's canonical key: (type << 30) | (A >> 1), the type being the raw bits
/// 30–31 of w.x.
inline uint prp_canonical_key_high(const uint2& w) {
    return (w.x & 0xC0000000u) | (prp_hit_word_src(w) >> 1);
}

/// Low word of a hit's canonical key: (A << 31) | B in 32 bits, so only bit 0 of A survives.
inline uint prp_canonical_key_low(const uint2& w) {
    return (prp_hit_word_src(w) << 31) | prp_hit_word_dst(w);
}

/// Whether vertex v's list in the contour-side CSR (entries csr[v] to csr[v + 1] − 1 of the
/// same table) holds key 2·contour + side.
template <typename Csr>
bool prp_vertex_touches_contour_side(const Csr& csr, uint v, uint key) {
    const uint begin = csr[v];
    const uint end = csr[v + 1];
    for (uint k = begin; k < end; ++k) {
        if (csr[k] == key) return true;
    }
    return false;
}

/// Whether every source vertex touches side 0 (key 2c) and every target vertex side 1
/// (key 2c + 1) of contour c.
template <typename Csr>
bool prp_hit_boundary_attached(const PrpHitVertices& v, const Csr& csr, uint contour) {
    const uint src_key = 2u * contour;
    const uint dst_key = src_key + 1u;
    for (uint k = 0; k < v.src_count; ++k) {
        if (!prp_vertex_touches_contour_side(csr, v.src[k], src_key)) return false;
    }
    for (uint k = 0; k < v.dst_count; ++k) {
        if (!prp_vertex_touches_contour_side(csr, v.dst[k], dst_key)) return false;
    }
    return true;
}

/// The least target-side boundary hop of the hit's target vertices for task t (all ones
/// when it has none).
template <typename Prefix, typename Verts, typename Values>
uint prp_target_min_hop(const Prefix& prefix, const Verts& verts, const Values& values, uint task,
                        const PrpHitVertices& v) {
    uint m = absent_index;
    for (uint k = 0; k < v.dst_count; ++k) m = std::min(m, prp_task_vertex_hop(prefix, verts, values, task, 1u, v.dst[k]));
    return m;
}

/// The locality rule: kept without a limit (all ones) or when the least target hop is
/// within it.
inline bool prp_within_locality(uint target_min_hop, uint limit) {
    return limit == absent_index || target_min_hop <= limit;
}

/// Words per coverage row of U local vertices, ceil(2U / 32) formed as (2U + 30) >> 5 (equal
/// for every U, 2U being even), in 64 bits so that no count wraps it.
inline std::uint64_t prp_coverage_row_words(uint row_verts) {
    return ((std::uint64_t(row_verts) << 1) + 30u) >> 5;
}

/// Coverage rows of a batch of T tasks: 64 per task, at least 2048.
inline std::uint64_t prp_max_dense_roots(uint task_count) {
    const std::uint64_t rows = std::uint64_t(task_count) << 6;
    return rows > 2048u ? rows : 2048u;
}

/// Bit index j = s·U + local of the pair vertex with that local index on side s in a
/// coverage row of U local vertices.
inline std::uint64_t prp_coverage_bit(uint side, uint row_verts, uint local) {
    return std::uint64_t(side) * row_verts + local;
}

/// Mask word of bit j in row d.
inline std::uint64_t prp_coverage_word(uint row, uint stride, std::uint64_t bit) {
    return std::uint64_t(row) * stride + (bit >> 5);
}

inline uint prp_coverage_bit_mask(std::uint64_t bit) {
    return 1u << (bit & 31u);
}

/// Whether bit j of coverage row d is set.
template <typename Mask>
bool prp_coverage_test(const Mask& mask, uint row, uint stride, std::uint64_t bit) {
    return (mask[prp_coverage_word(row, stride, bit)] & prp_coverage_bit_mask(bit)) != 0u;
}

/// Whether the edge–face pair with edge record (e0, e1, side of the edge) and face record
/// (f0, f1, f2), vertices as local indices, is covered by coverage row d: a vertex of the
/// edge marked on the edge's side and a vertex of the face marked on the other side.
template <typename Mask>
bool prp_ef_pair_covered(const Mask& mask, uint row, uint stride, uint row_verts, const uint3& edge,
                         const uint3& face) {
    const uint s = edge.z;
    const uint o = s ^ 1u;
    const bool edge_in = prp_coverage_test(mask, row, stride, prp_coverage_bit(s, row_verts, edge.x)) ||
                         prp_coverage_test(mask, row, stride, prp_coverage_bit(s, row_verts, edge.y));
    const bool face_in = prp_coverage_test(mask, row, stride, prp_coverage_bit(o, row_verts, face.x)) ||
                         prp_coverage_test(mask, row, stride, prp_coverage_bit(o, row_verts, face.y)) ||
                         prp_coverage_test(mask, row, stride, prp_coverage_bit(o, row_verts, face.z));
    return edge_in && face_in;
}

// ---------------------------------------------------------------------------------------
// Kernel bodies

namespace prp_cc_detail {

using VU = compute::BufferView<uint>;

inline void raise_flag(VU flag) {
    compute::atomic_exchange(flag[0], 1u);
}

}  // namespace prp_cc_detail

/// Every hit its own parent: parent, n.
struct PrpCcInitParentKernel {
    void operator()(uint i, compute::BufferView<uint> parent, uint n) const {
        if (i < n) parent[i] = i;
    }
};

/// Replaces every parent by its root unless the union-find has converged: parent,
/// converged flag, n. A thread may read entries that others are replacing; both the old and
/// the new value lead to the same root.
///
/// A table that is no forest must not run the chase out of the table or around a cycle: a
/// chain that reaches an index at or beyond n stops there and stores that index, a chain
/// longer than n (a cycle) stores all ones. Either way the entry stays out of range, and
/// the statistics kernels report it through the error flag.
struct PrpCcCompressKernel {
    void operator()(uint i, compute::BufferView<uint> parent, compute::BufferView<uint> converged, uint n) const {
        using namespace prp_cc_detail;
        if (i >= n) return;
        if (compute::atomic_load(converged[0]) != 0u) return;
        uint p = compute::atomic_load(parent[i]);
        for (uint steps = 0; p < n; ++steps) {
            const uint q = compute::atomic_load(parent[p]);
            if (q == p) break;
            if (steps == n) {
                p = absent_index;
                break;
            }
            p = q;
        }
        compute::atomic_exchange(parent[i], p);
    }
};

/// One thread: sets the convergence flag when no parent changed in the round, then clears
/// the changed word.
struct PrpCcCheckConvergedKernel {
    void operator()(uint, compute::BufferView<uint> changed, compute::BufferView<uint> converged) const {
        if (changed[0] == 0u) converged[0] = 1u;
        changed[0] = 0u;
    }
};

/// Reset values of the per-root tables: task idx, hit count, kept count, boundary attached,
/// coverage count, key low, key high, dense id; n.
struct PrpResetRootStatsKernel {
    void operator()(uint i, compute::BufferView<uint> task_idx, compute::BufferView<uint> hit_count,
                    compute::BufferView<uint> kept_hit_count, compute::BufferView<uint> boundary_attached,
                    compute::BufferView<uint> coverage_count, compute::BufferView<uint> key_low,
                    compute::BufferView<uint> key_high, compute::BufferView<uint> dense_id, uint n) const {
        if (i >= n) return;
        task_idx[i] = absent_index;
        hit_count[i] = 0u;
        kept_hit_count[i] = 0u;
        boundary_attached[i] = 0u;
        coverage_count[i] = 0u;
        key_low[i] = absent_index;
        key_high[i] = absent_index;
        dense_id[i] = absent_index;
    }
};

/// Per valid hit: its root's task, hit count, kept count, boundary attachment and the high
/// word of the canonical key. A parent at or beyond N raises the error flag.
struct PrpAccumulateRootStatsKernel {
    void operator()(uint i, compute::BufferView<uint2> indices, compute::BufferView<uint> task_id,
                    compute::BufferView<uint> flags, compute::BufferView<uint> parent, compute::BufferView<uint3> faces,
                    compute::BufferView<uint2> edges, compute::BufferView<uint> vert_adj_contours,
                    compute::BufferView<uint> task_contour, compute::BufferView<uint> hop_prefix,
                    compute::BufferView<uint> hop_verts, compute::BufferView<uint2> hop_values,
                    compute::BufferView<uint> locality_max_hop, compute::BufferView<uint> root_task_idx,
                    compute::BufferView<uint> root_hit_count, compute::BufferView<uint> root_kept_hit_count,
                    compute::BufferView<uint> root_boundary_attached, compute::BufferView<uint> root_key_high,
                    compute::BufferView<uint> error_flag, uint n) const {
        using namespace prp_cc_detail;
        if (i >= n || flags[i] == 0u) return;
        const uint2 w = indices[i];
        const uint t = task_id[i];
        const uint c = task_contour[t];
        const uint r = parent[i];
        if (r >= n) {
            raise_flag(error_flag);
            return;
        }
        // Every hit of a cluster belongs to one task, so all writers store the same value.
        compute::atomic_exchange(root_task_idx[r], t);
        compute::atomic_fetch_add(root_hit_count[r], 1u);
        compute::atomic_fetch_min(root_key_high[r], prp_canonical_key_high(w));
        const PrpHitVertices v = prp_cluster_hit_vertices(w, faces, edges);
        if (prp_hit_boundary_attached(v, vert_adj_contours, c)) compute::atomic_exchange(root_boundary_attached[r], 1u);
        if (prp_within_locality(prp_target_min_hop(hop_prefix, hop_verts, hop_values, t, v), locality_max_hop[t])) {
            compute::atomic_fetch_add(root_kept_hit_count[r], 1u);
        }
    }
};

/// Gives every non-empty, boundary-attached root a coverage row below cap: hit count,
/// boundary attached, dense id, valid root counter, error flag; N, cap. Requests beyond cap
/// still count, get no row and raise the error flag.
struct PrpAssignDenseRootIdsKernel {
    void operator()(uint r, compute::BufferView<uint> root_hit_count, compute::BufferView<uint> root_boundary_attached,
                    compute::BufferView<uint> root_dense_id, compute::BufferView<uint> valid_root_count,
                    compute::BufferView<uint> error_flag, uint n, uint cap) const {
        if (r >= n) return;
        if (root_hit_count[r] > 0u && root_boundary_attached[r] > 0u) {
            const uint slot = compute::atomic_fetch_add(valid_root_count[0], 1u);
            if (slot < cap) {
                root_dense_id[r] = slot;
            } else {
                prp_cc_detail::raise_flag(error_flag);
                root_dense_id[r] = absent_index;
            }
        } else {
            root_dense_id[r] = absent_index;
        }
    }
};

/// Marks, in its root's coverage row, the source vertices (side 0) and target vertices
/// (side 1) of every valid hit within its task's locality limit that are vertices of the
/// task's edge–face pairs (the only ones a coverage count asks about). Hits of roots without
/// a row and bad parents are skipped silently.
struct PrpMarkRootCoverageKernel {
    void operator()(uint i, compute::BufferView<uint2> indices, compute::BufferView<uint> task_id,
                    compute::BufferView<uint> flags, compute::BufferView<uint> parent, compute::BufferView<uint3> faces,
                    compute::BufferView<uint2> edges, compute::BufferView<uint> hop_prefix,
                    compute::BufferView<uint> hop_verts, compute::BufferView<uint2> hop_values,
                    compute::BufferView<uint> locality_max_hop, compute::BufferView<uint> ef_vert_prefix,
                    compute::BufferView<uint> ef_verts, compute::BufferView<uint> root_dense_id,
                    compute::BufferView<uint> mask, uint n, uint row_verts, uint stride, uint cap) const {
        if (i >= n || flags[i] == 0u) return;
        const uint r = parent[i];
        if (r >= n) return;
        const uint d = root_dense_id[r];
        if (d >= cap) return;
        const uint t = task_id[i];
        const PrpHitVertices v = prp_cluster_hit_vertices(indices[i], faces, edges);
        if (!prp_within_locality(prp_target_min_hop(hop_prefix, hop_verts, hop_values, t, v), locality_max_hop[t])) {
            return;
        }
        const uint first = ef_vert_prefix[t];
        const auto mark = [&](uint side, uint u) {
            const uint at = task_list_find(ef_vert_prefix, ef_verts, t, u);
            if (at == absent_index) return;
            const std::uint64_t bit = prp_coverage_bit(side, row_verts, at - first);
            compute::atomic_fetch_or(mask[prp_coverage_word(d, stride, bit)], prp_coverage_bit_mask(bit));
        };
        for (uint k = 0; k < v.src_count; ++k) mark(0u, v.src[k]);
        for (uint k = 0; k < v.dst_count; ++k) mark(1u, v.dst[k]);
    }
};

/// Per candidate root with a coverage row: the number of its task's edge–face pairs that
/// the row covers.
struct PrpCountRootCoverageKernel {
    void operator()(uint r, compute::BufferView<uint> root_task_idx, compute::BufferView<uint> root_hit_count,
                    compute::BufferView<uint> root_boundary_attached, compute::BufferView<uint> root_dense_id,
                    compute::BufferView<uint> ef_prefix, compute::BufferView<uint3> ef_edges,
                    compute::BufferView<uint3> ef_faces, compute::BufferView<uint> mask,
                    compute::BufferView<uint> root_coverage_count, uint row_verts, uint stride, uint cap,
                    uint n) const {
        if (r >= n) return;
        if (root_hit_count[r] == 0u || root_boundary_attached[r] == 0u) return;
        const uint d = root_dense_id[r];
        if (d >= cap) return;
        const uint t = root_task_idx[r];
        uint count = 0;
        for (uint k = ef_prefix[t]; k < ef_prefix[t + 1]; ++k) {
            if (prp_ef_pair_covered(mask, d, stride, row_verts, ef_edges[k], ef_faces[k])) ++count;
        }
        root_coverage_count[r] = count;
    }
};

/// The low key word of every root: the least low word among its valid hits whose high word
/// equals the root's (final) high word. A parent at or beyond N raises the error flag.
struct PrpRootCanonicalKeyLowKernel {
    void operator()(uint i, compute::BufferView<uint2> indices, compute::BufferView<uint> flags,
                    compute::BufferView<uint> parent, compute::BufferView<uint> root_key_low,
                    compute::BufferView<uint> root_key_high, compute::BufferView<uint> error_flag, uint n) const {
        if (i >= n || flags[i] == 0u) return;
        const uint r = parent[i];
        if (r >= n) {
            prp_cc_detail::raise_flag(error_flag);
            return;
        }
        const uint2 w = indices[i];
        if (root_key_high[r] == prp_canonical_key_high(w)) {
            compute::atomic_fetch_min(root_key_low[r], prp_canonical_key_low(w));
        }
    }
};

/// One pass (0 to 4) of the per-task selection over all candidate roots: coverage maximum,
/// kept-count maximum, key high minimum, key low minimum, root minimum, each among the
/// roots tied on the earlier values. Pass p only reads scratch entries finished by earlier
/// passes and writes its own.
struct PrpSelectTaskRootKernel {
    void operator()(uint r, compute::BufferView<uint> root_task_idx, compute::BufferView<uint> root_hit_count,
                    compute::BufferView<uint> root_boundary_attached, compute::BufferView<uint> root_coverage_count,
                    compute::BufferView<uint> root_kept_hit_count, compute::BufferView<uint> root_key_low,
                    compute::BufferView<uint> root_key_high, compute::BufferView<uint> best_coverage,
                    compute::BufferView<uint> best_kept_hits, compute::BufferView<uint> best_key_high,
                    compute::BufferView<uint> best_key_low, compute::BufferView<uint> best_root, uint pass,
                    uint n) const {
        if (r >= n) return;
        if (root_hit_count[r] == 0u || root_boundary_attached[r] == 0u) return;
        const uint t = root_task_idx[r];
        const uint cov = root_coverage_count[r];
        const uint kept = root_kept_hit_count[r];
        const uint high = root_key_high[r];
        const uint low = root_key_low[r];
        if (pass == 0u) {
            compute::atomic_fetch_max(best_coverage[t], cov);
            return;
        }
        if (cov != best_coverage[t]) return;
        if (pass == 1u) {
            compute::atomic_fetch_max(best_kept_hits[t], kept);
            return;
        }
        if (kept != best_kept_hits[t]) return;
        if (pass == 2u) {
            compute::atomic_fetch_min(best_key_high[t], high);
            return;
        }
        if (high != best_key_high[t]) return;
        if (pass == 3u) {
            compute::atomic_fetch_min(best_key_low[t], low);
            return;
        }
        if (low != best_key_low[t]) return;
        compute::atomic_fetch_min(best_root[t], r);
    }
};

/// selected[t] = best_root[t] for t < T.
struct PrpWriteTaskSelectionKernel {
    void operator()(uint t, compute::BufferView<uint> best_root, compute::BufferView<uint> selected_roots,
                    uint task_count) const {
        if (t < task_count) selected_roots[t] = best_root[t];
    }
};

/// Keeps (flag 1) a valid hit whose parent is its task's selected root and which passes
/// the locality rule; every other hit ends with flag 0, and a culled hit stays culled.
struct PrpCullToSelectedComponentKernel {
    void operator()(uint i, compute::BufferView<uint2> indices, compute::BufferView<uint> task_id,
                    compute::BufferView<uint> parent, compute::BufferView<uint3> faces, compute::BufferView<uint2> edges,
                    compute::BufferView<uint> hop_prefix, compute::BufferView<uint> hop_verts,
                    compute::BufferView<uint2> hop_values, compute::BufferView<uint> locality_max_hop,
                    compute::BufferView<uint> selected_roots, compute::BufferView<uint> flags, uint n) const {
        if (i >= n || flags[i] == 0u) return;
        const uint t = task_id[i];
        const uint s = selected_roots[t];
        if (s >= n || parent[i] != s) {
            flags[i] = 0u;
            return;
        }
        const uint limit = locality_max_hop[t];
        if (limit != absent_index) {
            const PrpHitVertices v = prp_cluster_hit_vertices(indices[i], faces, edges);
            if (!prp_within_locality(prp_target_min_hop(hop_prefix, hop_verts, hop_values, t, v), limit)) {
                flags[i] = 0u;
                return;
            }
        }
        flags[i] = 1u;
    }
};

}  // namespace qrl
