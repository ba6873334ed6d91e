#pragma once
// The kept hits of a batch of device PRP tasks: their compaction into dense tables and the
// per-task summary of their penetration, and the hit-word decoding that the host evaluation
// shares with the summary.
//
// A compact hit is three entries of index-aligned tables: the index word w (prp_hit_word.h),
// the attribute word a (a.x, a.y locate the hit on its primitives, a.z is the travel
// distance d along the task's direction) and the task id. A type of 3 never reaches these
// kernels; it is read as face–vertex like 2.
//
// Vertex weights of a hit from its attribute word (each primitive's vertices in the order of
// sa_faces / sa_edges):
//   vertex–face  source (1)              target face (1 − a.x − a.y, a.x, a.y)
//   edge–edge    source edge (1 − a.x, a.x)  target edge (1 − a.y, a.y)
//   face–vertex  source face (1 − a.x − a.y, a.x, a.y)  target (1)
//
// Per kept hit, with A the area weight and n the normal of the source primitive, dir the
// task's direction, e = d + 0.003 and M = Σ w²/max(m, 1e-8) over the hit's vertices (w their
// weights, m their masses), the summary adds
//   volume = A·|n·dir|·d,  objective = A·e²,  cost = e²/M when M > 1e-8, else 0,
// counts the hit by type, keeps the largest d (from 0, so negative depths and NaN never win)
// and the range of boundary hop distances of its vertices. A task's hops are listed for the
// vertices its hits can reach: ascending in entries hop_prefix[t] .. hop_prefix[t + 1] − 1
// of hop_verts, with (side-0 hop, side-1 hop) in hop_values. The summaries are debug
// statistics: they are accumulated by atomics in no fixed order, so their float sums may
// differ in the last bits from run to run.
//
// The per-hit formulas are functions of plain values that the host scoring of a hit list
// (prp_combo_scoring) calls as well; the kernel bodies are templates over the tables they
// index (device buffer views in the kernels).

#include "Compute/atomic.h"
#include "Solver/CollisionDetector/PrpCore/prp_hit_word.h"
#include "Solver/CollisionDetector/PrpCore/prp_ray_tests_kernel.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/untangling_data.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace qrl {

/// Added to every penetration depth in the objective and the displacement cost.
inline constexpr float prp_hit_depth_offset = 0.003f;
/// Masses are floored here before they are inverted.
inline constexpr float prp_hit_min_mass = 1e-8f;
/// An effective inverse mass at or below this contributes no displacement cost.
inline constexpr float prp_hit_min_inverse_mass = 1e-8f;

/// The hit type of an index word: 1 edge–edge, 0 vertex–face, anything else face–vertex.
inline uint prp_hit_word_kind(const uint2& w) {
    const uint t = prp_hit_word_type(w);
    return t == prp_hit_kind_ee ? prp_hit_kind_ee : (t == prp_hit_kind_vf ? prp_hit_kind_vf : prp_hit_kind_fv);
}

/// The vertices of a hit's two primitives with their weights; entries past a count hold
/// all ones (ids) and 0 (weights).
struct PrpHitVertices {
    uint src_count = 0;
    uint dst_count = 0;
    uint src[3] = {absent_index, absent_index, absent_index};
    uint dst[3] = {absent_index, absent_index, absent_index};
    float src_w[3] = {0.0f, 0.0f, 0.0f};
    float dst_w[3] = {0.0f, 0.0f, 0.0f};
};

/// The vertices and weights of the hit (kind, src, dst) located by attribute lanes (x, y);
/// faces[f] and edges[e] give the vertex ids of a face (uint3) and an edge (uint2).
template <typename Faces, typename Edges>
PrpHitVertices prp_hit_vertices(uint kind, uint src, uint dst, float x, float y, const Faces& faces,
                                const Edges& edges) {
    PrpHitVertices h;
    const auto face = [&](uint f, uint* ids, float* w) {
        const uint3 v = faces[f];
        ids[0] = v.x;
        ids[1] = v.y;
        ids[2] = v.z;
        w[0] = 1.0f - x - y;
        w[1] = x;
        w[2] = y;
    };
    const auto vertex = [](uint v, uint* ids, float* w) {
        ids[0] = v;
        w[0] = 1.0f;
    };
    if (kind == prp_hit_kind_vf) {
        h.src_count = 1;
        h.dst_count = 3;
        vertex(src, h.src, h.src_w);
        face(dst, h.dst, h.dst_w);
    } else if (kind == prp_hit_kind_ee) {
        h.src_count = 2;
        h.dst_count = 2;
        const uint2 a = edges[src];
        const uint2 b = edges[dst];
        h.src[0] = a.x;
        h.src[1] = a.y;
        h.src_w[0] = 1.0f - x;
        h.src_w[1] = x;
        h.dst[0] = b.x;
        h.dst[1] = b.y;
        h.dst_w[0] = 1.0f - y;
        h.dst_w[1] = y;
    } else {
        h.src_count = 3;
        h.dst_count = 1;
        face(src, h.src, h.src_w);
        vertex(dst, h.dst, h.dst_w);
    }
    return h;
}

/// 1 / max(m, 1e-8).
inline float prp_floored_inverse_mass(float m) { return 1.0f / std::max(m, prp_hit_min_mass); }

/// Σ w²·(1/max(m, 1e-8)) over the source vertices, then the target vertices, folded left
/// in that order; mass[v] is the mass of vertex v.
template <typename Mass>
float prp_hit_effective_inverse_mass(const uint* src, const float* src_w, uint src_count, const uint* dst,
                                     const float* dst_w, uint dst_count, const Mass& mass) {
    // Every term is at least 0 (or NaN), so starting from 0 leaves the first term's bits.
    float sum = 0.0f;
    for (uint k = 0; k < src_count; ++k) sum += src_w[k] * src_w[k] * prp_floored_inverse_mass(mass[src[k]]);
    for (uint k = 0; k < dst_count; ++k) sum += dst_w[k] * dst_w[k] * prp_floored_inverse_mass(mass[dst[k]]);
    return sum;
}

/// (d + 0.003)² / M when M > 1e-8, else 0.
inline float prp_hit_cost_term(float depth, float inverse_mass) {
    if (!(inverse_mass > prp_hit_min_inverse_mass)) return 0.0f;
    const float e = depth + prp_hit_depth_offset;
    return e * e / inverse_mass;
}

/// A·|n·dir|·d.
inline float prp_hit_volume_term(float area, const float3& normal, const float3& dir, float depth) {
    return area * std::fabs(glm::dot(normal, dir)) * depth;
}

// ---- Kernel bodies -------------------------------------------------------------------

/// Thread i of fn_compact_valid_hits: a kept hit (flags[i] ≠ 0, i < n) takes the next slot
/// of counter[0] and is copied there with its task id.
template <typename Words, typename Attrs, typename Uints>
void prp_compact_valid_hit(uint i, const Words& indices, const Attrs& attrs, const Uints& task_ids,
                           const Uints& flags, const Words& out_indices, const Attrs& out_attrs,
                           const Uints& out_task_ids, const Uints& counter, uint n) {
    if (i >= n) return;
    if (flags[i] == 0u) return;
    const uint slot = compute::atomic_fetch_add(counter[0], 1u);
    out_indices[slot] = indices[i];
    out_attrs[slot] = attrs[i];
    out_task_ids[slot] = task_ids[i];
}

/// Task t's boundary hop of vertex v on side s from the task hop table (all ones when v is
/// not listed for t).
template <typename Prefix, typename Verts, typename Values>
uint prp_task_vertex_hop(const Prefix& prefix, const Verts& verts, const Values& values, uint task, uint side,
                         uint v) {
    const uint at = task_list_find(prefix, verts, task, v);
    if (at == absent_index) return absent_index;
    const uint2 h = values[at];
    return side == 0u ? h.x : h.y;
}

/// The empty summary: counts and sums 0, hop minima all ones, hop maxima 0.
inline PRPDeviceComboSummary prp_empty_combo_summary() {
    PRPDeviceComboSummary s;
    s.counts0 = uint4(0u);
    s.eval0 = float4(0.0f);
    s.eval1 = float4(0.0f);
    s.frontier0 = uint4(absent_index);
    s.frontier1 = uint4(0u);
    return s;
}

/// Thread i of fn_reset_combo_summary.
template <typename Summaries>
void prp_reset_combo_summary(uint i, const Summaries& summaries, uint task_count) {
    if (i >= task_count) return;
    summaries[i] = prp_empty_combo_summary();
}

/// The tables fn_combo_summary reads, in its argument order; Table<T> indexes elements of T.
template <template <typename> class Table>
struct PrpComboSummaryTables {
    Table<uint2> indices;
    Table<float4> attrs;
    Table<uint> task_ids;
    Table<uint> flags;
    Table<float3> task_dirs;
    Table<uint> hop_prefix;  // the task hop table (header comment)
    Table<uint> hop_verts;
    Table<uint2> hop_values;
    Table<uint3> faces;
    Table<uint2> edges;
    Table<float3> x;  // bound for the kernel's signature; positions are not read
    Table<float> vert_area;
    Table<float> edge_area;
    Table<float> face_area;
    Table<float> vert_mass;
    Table<float3> vert_normals;
    Table<float3> edge_normals;
    Table<float3> face_normals;
    Table<PRPDeviceComboSummary> summaries;
};

/// Thread i of fn_combo_summary: adds kept hit i (i < n) to its task's summary.
template <template <typename> class Table>
void prp_accumulate_combo_summary(uint i, const PrpComboSummaryTables<Table>& t, uint n) {
    if (i >= n) return;
    if (t.flags[i] == 0u) return;
    const uint2 w = t.indices[i];
    const float4 a = t.attrs[i];
    const uint kind = prp_hit_word_kind(w);
    const uint src = prp_hit_word_src(w);
    const uint dst = prp_hit_word_dst(w);
    const uint task = t.task_ids[i];
    const float3 dir = t.task_dirs[task];
    const float d = a.z;
    const float e = d + prp_hit_depth_offset;

    const PrpHitVertices hv = prp_hit_vertices(kind, src, dst, a.x, a.y, t.faces, t.edges);
    float area = 0.0f;
    float3 normal(0.0f);
    if (kind == prp_hit_kind_vf) {
        area = t.vert_area[src];
        normal = t.vert_normals[src];
    } else if (kind == prp_hit_kind_ee) {
        area = t.edge_area[src];
        normal = t.edge_normals[src];
    } else {
        area = t.face_area[src];
        normal = t.face_normals[src];
    }
    const float inverse_mass = prp_hit_effective_inverse_mass(hv.src, hv.src_w, hv.src_count, hv.dst, hv.dst_w,
                                                              hv.dst_count, t.vert_mass);
    const float volume = prp_hit_volume_term(area, normal, dir, d);
    const float objective = area * e * e;
    const float cost = prp_hit_cost_term(d, inverse_mass);

    PRPDeviceComboSummary& s = t.summaries[task];
    compute::atomic_fetch_add(s.counts0.x, 1u);
    uint& by_kind = kind == prp_hit_kind_vf ? s.counts0.y : (kind == prp_hit_kind_ee ? s.counts0.z : s.counts0.w);
    compute::atomic_fetch_add(by_kind, 1u);
    compute::atomic_fetch_add(s.eval0.x, volume);
    compute::atomic_fetch_max(s.eval0.y, d);
    compute::atomic_fetch_add(s.eval0.z, area);
    compute::atomic_fetch_add(s.eval0.w, area);
    compute::atomic_fetch_add(s.eval1.x, objective);
    compute::atomic_fetch_add(s.eval1.y, cost);
    compute::atomic_fetch_add(s.eval1.z, cost);

    // Hop ranges: lane x side-0 / lane z side-1 hops of source vertices, lane y side-1 /
    // lane w side-0 hops of target vertices.
    // The side-0 hop of each vertex goes to lane0, its side-1 hop to lane1.
    const auto take = [&](const uint* verts, uint count, int lane0, int lane1) {
        for (uint k = 0; k < count; ++k) {
            const uint v = verts[k];
            const uint hops[2] = {prp_task_vertex_hop(t.hop_prefix, t.hop_verts, t.hop_values, task, 0u, v),
                                  prp_task_vertex_hop(t.hop_prefix, t.hop_verts, t.hop_values, task, 1u, v)};
            const int lanes[2] = {lane0, lane1};
            for (int side = 0; side < 2; ++side) {
                if (hops[side] == absent_index) continue;
                compute::atomic_fetch_min(s.frontier0[lanes[side]], hops[side]);
                compute::atomic_fetch_max(s.frontier1[lanes[side]], hops[side]);
            }
        }
    };
    take(hv.src, hv.src_count, 0, 2);
    take(hv.dst, hv.dst_count, 3, 1);
}

}  // namespace qrl
