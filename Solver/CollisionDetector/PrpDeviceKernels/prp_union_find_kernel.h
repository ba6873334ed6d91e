#pragma once
// The union step of the union-find over the compact hits of one batch: which hits are
// neighbours, and how two neighbours are united.
//
// Uniting hits a and b: follow each to its root (parent[r] = r), and when the roots differ
// lower the parent of the larger root to the smaller one with an atomic minimum. Parent
// entries therefore only decrease and parent[i] ≤ i always holds, so every parent chain
// strictly decreases to a root, root searches terminate even while other threads hook, and
// a finished component's root is its smallest hit index. A hook that actually lowered an
// entry sets the changed word; a hook lost to a concurrent one is redone in the next round
// (the changed word guarantees that a next round follows).
//
// Product adjacency: two hits of one task are neighbours when the first hit's source
// primitive touches the second's source primitive on the source mesh and the target
// primitives touch on the target mesh. Per type of the first hit (A source, B target; A', B'
// of the candidate), the candidate source elements and the target test are:
//   vertex–face (vertex A, face B):
//     vertices adjacent to A           B' = B
//     faces of A                       B' is a corner of face B
//     edges of A                       face B is a face of edge B'
//   face–vertex (face A, vertex B):
//     the corners of A                 face B' has corner B
//     face A itself                    B' is adjacent to vertex B
//     the edges of A                   edge B' has endpoint B
//   edge–edge (edge A, edge B):
//     the endpoints of A               face B' is a face of edge B
//     the faces of A                   B' is an endpoint of edge B
//     edge A itself                    A' = A and B' shares a face with edge B
//     edges sharing a face with A      B' = B
// The relation is symmetric, so each pair is united from both of its hits. The candidates
// of a source element are the hits of the element's kind in its keyed-CSR row.
//
// Solid interior: a hit where the ray enters a solid object (the all-meshes switch, or an
// object of simulation type Tetrahedral or Rigid) is united with the nearest farther hit of
// the same ray on the same object (distance gap above the distance threshold, ties to the
// lower index) when the ray leaves the object there. Vertex–face and edge–edge rays run
// along the task direction and enter through a face or edge whose normal opposes it;
// face–vertex rays run against it, so entering and leaving swap their normal signs.

#include "Compute/atomic.h"
#include "Compute/buffer.h"
#include "Compute/log.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_keyed_csr_kernel.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/material.h"

namespace qrl {

/// The root of hit a (no path compression).
inline uint prp_union_find_root(compute::BufferView<uint> parent, uint a) {
    for (uint p = compute::atomic_load(parent[a]); p != a; p = compute::atomic_load(parent[a])) a = p;
    return a;
}

/// Hooks the larger of the two roots under the smaller one; raises changed when an entry
/// was lowered.
inline void prp_union_hits(compute::BufferView<uint> parent, compute::BufferView<uint> changed, uint a, uint b) {
    const uint ra = prp_union_find_root(parent, a);
    const uint rb = prp_union_find_root(parent, b);
    if (ra == rb) return;
    const uint hi = ra > rb ? ra : rb;
    const uint lo = ra > rb ? rb : ra;
    const uint old = compute::atomic_fetch_min(parent[hi], lo);
    if (old > lo) compute::atomic_exchange(changed[0], 1u);
}

/// The mesh tables the product adjacency reads, bound when the kernel is built. CSR lists
/// hold n + 1 absolute offsets followed by the values.
struct PrpProductAdjacencyMesh {
    compute::BufferView<uint3> faces;
    compute::BufferView<uint2> edges;
    compute::BufferView<uint3> face_edges;
    compute::BufferView<uint> vert_adj_verts_csr;
    compute::BufferView<uint> vert_adj_faces_csr;
    compute::BufferView<uint> vert_adj_edges_csr;
    compute::BufferView<uint> edge_adj_faces_csr;
    compute::BufferView<uint> edge_adj_edges_csr;
};

/// Calls f(value) for every value of row r of a CSR list.
template <typename Csr, typename F>
void prp_for_each_in_csr_row(const Csr& csr, uint r, F&& f) {
    const uint end = csr[r + 1];
    for (uint k = csr[r]; k < end; ++k) f(csr[k]);
}

template <typename Csr>
bool prp_csr_row_contains(const Csr& csr, uint r, uint value) {
    const uint end = csr[r + 1];
    for (uint k = csr[r]; k < end; ++k) {
        if (csr[k] == value) return true;
    }
    return false;
}

inline bool prp_face_has_corner(const uint3& f, uint v) { return f.x == v || f.y == v || f.z == v; }
inline bool prp_edge_has_endpoint(const uint2& e, uint v) { return e.x == v || e.y == v; }

/// The keyed-CSR tables and batch sizes the union kernel reads.
struct PrpKeyedCsrRows {
    compute::BufferView<uint> count_src;
    compute::BufferView<uint> prefix_src;
    compute::BufferView<uint> data_src;
    compute::BufferView<uint> hash_keys;
};

/// One thread of the product-adjacency union: unites hit tid with every neighbour.
inline void prp_union_components(uint tid, const PrpProductAdjacencyMesh& mesh, const PrpKeyedCsrRows& rows,
                                 compute::BufferView<uint2> words, compute::BufferView<uint> task_ids,
                                 compute::BufferView<uint> parent, compute::BufferView<uint> changed,
                                 compute::BufferView<uint> converged, const PrpKeyedCsrShape& s) {
    if (tid >= s.hit_count || converged[0] != 0u) return;
    const uint2 w = words[tid];
    const uint type = prp_hit_word_type(w);
    const uint a = prp_hit_word_src(w);
    const uint b = prp_hit_word_dst(w);
    const uint task = task_ids[tid];
    // The hits of element (kind, prim) in this task that pass test(A', B').
    const auto visit = [&](uint kind, uint prim, auto&& test) {
        const uint key = prp_keyed_csr_key(task, s.elements_per_task,
                                           prp_element_index(kind, prim, s.num_verts, s.num_edges));
        const uint row = prp_keyed_csr_find_row(rows.hash_keys, key, s.capacity, s.probes);
        if (row == prp_keyed_csr_empty_slot) return;
        const uint begin = rows.prefix_src[row];
        const uint count = rows.count_src[row];
        for (uint i = 0; i < count; ++i) {
            const uint h = rows.data_src[begin + i];
            if (h == tid) continue;
            const uint2 wh = words[h];
            if (prp_hit_word_type(wh) != kind) continue;
            compute::device_assert(prp_hit_word_type(wh) == kind, "Type assertion failed");
            if (test(prp_hit_word_src(wh), prp_hit_word_dst(wh))) prp_union_hits(parent, changed, tid, h);
        }
    };
    if (type == prp_hit_kind_vf) {
        const uint3 fb = mesh.faces[b];
        prp_for_each_in_csr_row(mesh.vert_adj_verts_csr, a, [&](uint u) {
            visit(prp_hit_kind_vf, u, [&](uint, uint b2) { return b2 == b; });
        });
        prp_for_each_in_csr_row(mesh.vert_adj_faces_csr, a, [&](uint g) {
            visit(prp_hit_kind_fv, g, [&](uint, uint b2) { return prp_face_has_corner(fb, b2); });
        });
        prp_for_each_in_csr_row(mesh.vert_adj_edges_csr, a, [&](uint e) {
            visit(prp_hit_kind_ee, e, [&](uint, uint b2) { return prp_csr_row_contains(mesh.edge_adj_faces_csr, b2, b); });
        });
    } else if (type == prp_hit_kind_fv) {
        const uint3 fa = mesh.faces[a];
        const auto corner_test = [&](uint, uint b2) { return prp_face_has_corner(mesh.faces[b2], b); };
        visit(prp_hit_kind_vf, fa.x, corner_test);
        visit(prp_hit_kind_vf, fa.y, corner_test);
        visit(prp_hit_kind_vf, fa.z, corner_test);
        visit(prp_hit_kind_fv, a, [&](uint, uint b2) { return prp_csr_row_contains(mesh.vert_adj_verts_csr, b, b2); });
        const uint3 ea = mesh.face_edges[a];
        const auto endpoint_test = [&](uint, uint b2) { return prp_edge_has_endpoint(mesh.edges[b2], b); };
        visit(prp_hit_kind_ee, ea.x, endpoint_test);
        visit(prp_hit_kind_ee, ea.y, endpoint_test);
        visit(prp_hit_kind_ee, ea.z, endpoint_test);
    } else if (type == prp_hit_kind_ee) {
        const uint2 va = mesh.edges[a];
        const uint2 eb = mesh.edges[b];
        const auto face_of_b = [&](uint, uint b2) { return prp_csr_row_contains(mesh.edge_adj_faces_csr, b, b2); };
        visit(prp_hit_kind_vf, va.x, face_of_b);
        visit(prp_hit_kind_vf, va.y, face_of_b);
        prp_for_each_in_csr_row(mesh.edge_adj_faces_csr, a, [&](uint f) {
            visit(prp_hit_kind_fv, f, [&](uint, uint b2) { return prp_edge_has_endpoint(eb, b2); });
        });
        visit(prp_hit_kind_ee, a, [&](uint a2, uint b2) {
            return a2 == a && prp_csr_row_contains(mesh.edge_adj_edges_csr, b, b2);
        });
        prp_for_each_in_csr_row(mesh.edge_adj_edges_csr, a, [&](uint e2) {
            visit(prp_hit_kind_ee, e2, [&](uint, uint b2) { return b2 == b; });
        });
    }
}

/// The mesh tables and settings of the solid-interior union.
struct PrpSolidInteriorTables {
    compute::BufferView<uint3> faces;
    compute::BufferView<uint2> edges;
    compute::BufferView<uint> face_mesh_index;
    compute::BufferView<uint> vert_mesh_index;
    compute::BufferView<uint> vert_simulation_type;
    compute::BufferView<float3> face_normals;
    compute::BufferView<float3> edge_normals;
    uint all_meshes;
    float normal_eps;
    float dist_eps;
};

/// Whether the object of a vertex with this simulation type counts as a solid.
inline bool prp_is_solid_interior_object(uint simulation_type, uint all_meshes) {
    return all_meshes != 0u || simulation_type == static_cast<uint>(Material::MaterialType::Rigid) ||
           simulation_type == static_cast<uint>(Material::MaterialType::Tetrahedral);
}

/// The normal of the primitive a hit's ray crosses (the target face of a vertex–face hit,
/// the target edge of an edge–edge hit, the source face of a face–vertex hit) and the
/// object that owns it.
struct PrpCrossedPrimitive {
    float3 normal;
    uint object;
    uint first_vertex;
};

inline PrpCrossedPrimitive prp_crossed_primitive(const PrpSolidInteriorTables& m, uint type, uint a, uint b) {
    if (type == prp_hit_kind_ee) {
        const uint v = m.edges[b].x;
        return {m.edge_normals[b], m.vert_mesh_index[v], v};
    }
    const uint f = type == prp_hit_kind_vf ? b : a;
    return {m.face_normals[f], m.face_mesh_index[f], m.faces[f].x};
}

/// +1 when the ray of a hit of this type runs along the task direction, −1 against it.
inline float prp_ray_sign(uint type) { return type == prp_hit_kind_fv ? -1.0f : 1.0f; }

/// One thread of the solid-interior union: an entering hit tid is united with the nearest
/// farther hit of its ray on the same object when the ray leaves the object there.
inline void prp_union_solid_interior(uint tid, const PrpSolidInteriorTables& m, compute::BufferView<uint2> words,
                                     compute::BufferView<float4> attrs, compute::BufferView<uint> task_ids,
                                     compute::BufferView<uint2> task_hit_range, compute::BufferView<float3> dirs,
                                     compute::BufferView<uint> parent, compute::BufferView<uint> changed,
                                     compute::BufferView<uint> converged, uint hit_count) {
    if (tid >= hit_count || converged[0] != 0u) return;
    const uint2 w = words[tid];
    const uint type = prp_hit_word_type(w);
    if (type > prp_hit_kind_fv) return;
    const uint a = prp_hit_word_src(w);
    const uint b = prp_hit_word_dst(w);
    const float z = attrs[tid].z;
    const uint task = task_ids[tid];
    const float3 dir = dirs[task];
    // Along the ray: a vertex–face or edge–edge ray follows dir, a face–vertex ray opposes it.
    const float sign = prp_ray_sign(type);
    const PrpCrossedPrimitive entry = prp_crossed_primitive(m, type, a, b);
    const uint simulation_type = m.vert_simulation_type[entry.first_vertex];
    if (!prp_is_solid_interior_object(simulation_type, m.all_meshes)) return;
    if (!(sign * dot(entry.normal, dir) < -m.normal_eps)) return;
    const uint2 range = task_hit_range[task];
    uint best = hit_count;
    float best_distance = 1e30f;
    for (uint i = 0; i < range.y; ++i) {
        const uint j = range.x + i;
        if (j == tid) continue;
        const uint2 wj = words[j];
        if (prp_hit_word_type(wj) != type) continue;
        const uint aj = prp_hit_word_src(wj);
        const uint bj = prp_hit_word_dst(wj);
        // The ray is named by its fixed end: the source vertex or edge, or the target vertex.
        const bool same_ray = type == prp_hit_kind_fv ? bj == b : aj == a;
        if (!same_ray) continue;
        if (prp_crossed_primitive(m, type, aj, bj).object != entry.object) continue;
        const float d = attrs[j].z - z;
        if (d > m.dist_eps && d < best_distance) {
            best_distance = d;
            best = j;
        }
    }
    if (best >= hit_count) return;
    const uint2 wb = words[best];
    const PrpCrossedPrimitive exit = prp_crossed_primitive(m, type, prp_hit_word_src(wb), prp_hit_word_dst(wb));
    if (sign * dot(exit.normal, dir) > m.normal_eps) prp_union_hits(parent, changed, tid, best);
}

}  // namespace qrl
