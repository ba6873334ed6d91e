/*
 * Builds and prunes the hit graph of one contour's ray hits. PrpHitBuckets index a range of hit
 * ids by source vertex, edge or face, and FV hits also by target vertex. fill and clear touch only
 * the entries recorded in the touched lists, so the mesh-sized buckets can be reused across slots
 * without a full reset. find_adjacent_hits uses these buckets and mesh adjacency to find hits on
 * neighbouring primitives, prp_add_solid_interior_links links consecutive hits along one ray
 * through a solid object, and prp_validate_hit_adjacency checks that links stay inside their slot
 * and run both ways. prp_cull_hit_clusters then keeps one boundary-attached component, chosen by
 * anchor coverage, size and canonical key.
 */
#include "Solver/CollisionDetector/PrpHost/prp_hit_clusters.h"

#include "Compute/log.h"
#include "Solver/SimulationCore/material.h"

#include <algorithm>

namespace qrl {

namespace {

using RayCasting::HitInfo;
using RayCasting::hit_type_ee;
using RayCasting::hit_type_fv;
using RayCasting::hit_type_vf;

bool contains(const std::vector<uint>& list, uint x) {
    return std::find(list.begin(), list.end(), x) != list.end();
}

bool face_has_vertex(const uint3& f, uint v) {
    return f.x == v || f.y == v || f.z == v;
}

bool edge_has_vertex(const uint2& e, uint v) {
    return e.x == v || e.y == v;
}

// Binary search, so keys must be sorted ascending, as the vert_adj_contours lists are.
bool has_key(const std::vector<uint>& keys, uint key) {
    const auto it = std::lower_bound(keys.begin(), keys.end(), key);
    return it != keys.end() && *it == key;
}

/// Appends id to entry p of bucket, recording p as touched when the entry was empty.
void bucket_append(std::vector<std::vector<uint>>& bucket, std::vector<uint>& touched, uint p, uint id) {
    std::vector<uint>& entry = bucket[p];
    // An entry becomes non-empty only here, so each primitive is recorded once in touched until
    // the next clear, however many hits share it.
    if (entry.empty()) touched.push_back(p);
    entry.push_back(id);
}

void bucket_clear(std::vector<std::vector<uint>>& bucket, std::vector<uint>& touched) {
    // Only touched entries are cleared, so the cost follows the number of primitives used, not the
    // size of the mesh.
    for (const uint p : touched) bucket[p].clear();
    touched.clear();
}

// VF maps to 0, EE to 1 and any other type to 2; the canonical key sorts hit types by these codes.
uint hit_type_code(uint type) {
    return type == hit_type_vf ? 0u : (type == hit_type_ee ? 1u : 2u);
}

}  // namespace

PrpHitBuckets PrpHitBuckets::for_mesh(const HostMeshData& mesh) {
    PrpHitBuckets b;
    // Sized by the mesh element counts so that a primitive id indexes its entry directly; fill
    // expects every src_prim and dst_prim to be below these sizes.
    b.vf_hits_by_src_vert.resize(mesh.num_verts);
    b.ee_hits_by_src_edge.resize(mesh.num_edges);
    b.fv_hits_by_src_face.resize(mesh.num_faces);
    b.fv_hits_by_dst_vert.resize(mesh.num_verts);
    return b;
}

// Ids are positions in hits from begin up to end; types other than VF, EE and FV are not bucketed,
// and an FV hit goes into two buckets, by source face and by target vertex.
void PrpHitBuckets::fill(const std::vector<HitInfo>& hits, uint begin, uint end) {
    for (uint id = begin; id < end; ++id) {
        const HitInfo& h = hits[id];
        if (h.type == hit_type_vf) {
            bucket_append(vf_hits_by_src_vert, touched_vf_src_verts, h.src_prim, id);
        } else if (h.type == hit_type_ee) {
            bucket_append(ee_hits_by_src_edge, touched_ee_src_edges, h.src_prim, id);
        } else if (h.type == hit_type_fv) {
            bucket_append(fv_hits_by_src_face, touched_fv_src_faces, h.src_prim, id);
            bucket_append(fv_hits_by_dst_vert, touched_fv_dst_verts, h.dst_prim, id);
        }
    }
}

void PrpHitBuckets::clear() {
    bucket_clear(vf_hits_by_src_vert, touched_vf_src_verts);
    bucket_clear(ee_hits_by_src_edge, touched_ee_src_edges);
    bucket_clear(fv_hits_by_src_face, touched_fv_src_faces);
    bucket_clear(fv_hits_by_dst_vert, touched_fv_dst_verts);
}

bool PrpHitBuckets::empty() const {
    return touched_vf_src_verts.empty() && touched_ee_src_edges.empty() && touched_fv_src_faces.empty() &&
           touched_fv_dst_verts.empty();
}

// Packs the type into bits 62–63, the low 30 bits of src_prim into bits 31–60 and the low 31 bits
// of dst_prim into bits 0–30, so keys order by type, then source, then target; an EE hit from 5 to
// 9 gives (1<<62)|(5<<31)|9.
std::uint64_t hit_canonical_key(const HitInfo& hit) {
    const std::uint64_t t = hit_type_code(hit.type);
    return (t << 62) | (std::uint64_t(hit.src_prim & 0x3FFFFFFFu) << 31) | std::uint64_t(hit.dst_prim & 0x7FFFFFFFu);
}

bool is_hit_adj_contour(const HitInfo& hit, const std::vector<std::vector<uint>>& vert_adj_contours, uint contour) {
    // flag is the hit's source side s; keys are 2·contour + side, so contour 4 with flag 1 needs
    // source key 9 and target key 8.
    const uint s = hit.flag;
    const uint src_key = 2u * contour + s;
    const uint dst_key = 2u * contour + (s ^ 1u);
    // Only the first n_src and n_dst vertex entries are checked; a single vertex lacking its key
    // rejects the hit.
    const auto [n_src, n_dst] = RayCasting::hit_vertex_counts(hit.type);
    for (uint k = 0; k < n_src; ++k) {
        if (!has_key(vert_adj_contours[hit.src_verts[k]], src_key)) return false;
    }
    for (uint k = 0; k < n_dst; ++k) {
        if (!has_key(vert_adj_contours[hit.dst_verts[k]], dst_key)) return false;
    }
    return true;
}

std::vector<uint> find_adjacent_hits(const std::vector<HitInfo>& hits, uint hit_id, const HostMeshData& mesh,
                                     const std::vector<std::vector<uint>>& vf_bucket,
                                     const std::vector<std::vector<uint>>& ee_bucket,
                                     const std::vector<std::vector<uint>>& fv_bucket, uint bucket_stride,
                                     uint bucket_offset, const std::vector<uint>* filter, uint filter_value) {
    std::vector<uint> out;
    const HitInfo& h = hits[hit_id];
    const uint p = h.src_prim, q = h.dst_prim;
    // Visits the entry of primitive prim in bucket and adds the candidates of `type` that
    // meet cond.
    const auto visit = [&](const std::vector<std::vector<uint>>& bucket, uint prim, uint type, auto&& cond) {
        // The entry is read at bucket_offset + bucket_stride·prim; with stride 1 and offset 0 this
        // is the plain per-primitive entry.
        for (const uint j : bucket[bucket_offset + bucket_stride * prim]) {
            if (j == hit_id) continue;
            const HitInfo& c = hits[j];
            if (c.type != type || !cond(c)) continue;
            // With a filter, a candidate j is kept only when its filter value equals filter_value.
            if (filter != nullptr && (*filter)[j] != filter_value) continue;
            out.push_back(j);
        }
    };
    // For a VF hit from vertex p onto face q, the neighbours are VF hits from an adjacent vertex
    // onto the same face, FV hits from a face around p onto a vertex of q, and EE hits from an
    // edge at p onto an edge bordering q.
    if (h.type == hit_type_vf) {
        const uint3 f = mesh.sa_faces[q];
        for (const uint u : mesh.vert_adj_verts[p]) visit(vf_bucket, u, hit_type_vf, [&](const HitInfo& c) {
            return c.dst_prim == q;
        });
        for (const uint g : mesh.vert_adj_faces[p]) visit(fv_bucket, g, hit_type_fv, [&](const HitInfo& c) {
            return face_has_vertex(f, c.dst_prim);
        });
        for (const uint e : mesh.vert_adj_edges[p]) visit(ee_bucket, e, hit_type_ee, [&](const HitInfo& c) {
            return contains(mesh.edge_adj_faces[c.dst_prim], q);
        });
    } else if (h.type == hit_type_ee) {
        // For an EE hit from edge p onto edge q, the neighbours are VF hits from an endpoint of p
        // onto a face at q, FV hits from a face at p onto an endpoint of q, EE hits from p onto an
        // edge adjacent to q, and EE hits from an edge adjacent to p onto q.
        const uint2 e = mesh.sa_edges[p];
        const uint2 g = mesh.sa_edges[q];
        for (const uint v : {e.x, e.y}) visit(vf_bucket, v, hit_type_vf, [&](const HitInfo& c) {
            return contains(mesh.edge_adj_faces[q], c.dst_prim);
        });
        for (const uint f : mesh.edge_adj_faces[p]) visit(fv_bucket, f, hit_type_fv, [&](const HitInfo& c) {
            return edge_has_vertex(g, c.dst_prim);
        });
        visit(ee_bucket, p, hit_type_ee, [&](const HitInfo& c) {
            return c.src_prim == p && contains(mesh.edge_adj_edges[q], c.dst_prim);
        });
        for (const uint e2 : mesh.edge_adj_edges[p]) visit(ee_bucket, e2, hit_type_ee, [&](const HitInfo& c) {
            return c.dst_prim == q;
        });
    } else if (h.type == hit_type_fv) {
        // For an FV hit from face p onto vertex q, the neighbours are VF hits from a vertex of p
        // onto a face containing q, FV hits from p onto a vertex adjacent to q, and EE hits from
        // an edge of p onto an edge at q.
        const uint3 f = mesh.sa_faces[p];
        for (const uint v : {f.x, f.y, f.z}) visit(vf_bucket, v, hit_type_vf, [&](const HitInfo& c) {
            return face_has_vertex(mesh.sa_faces[c.dst_prim], q);
        });
        visit(fv_bucket, p, hit_type_fv, [&](const HitInfo& c) { return contains(mesh.vert_adj_verts[q], c.dst_prim); });
        const uint3 fe = mesh.sa_face_adj_edges[p];
        for (const uint e : {fe.x, fe.y, fe.z}) visit(ee_bucket, e, hit_type_ee, [&](const HitInfo& c) {
            return edge_has_vertex(mesh.sa_edges[c.dst_prim], q);
        });
    }
    // Candidates come out in bucket order, and the hit itself is never among them.
    return out;
}

PrpSolidInteriorOptions PrpSolidInteriorOptions::from(const SceneParams& params) {
    return {params.PRP_solid_interior_adjacency_all_meshes, params.PRP_solid_interior_adjacency_normal_eps,
            params.PRP_solid_interior_adjacency_dist_eps};
}

uint prp_add_solid_interior_links(const std::vector<HitInfo>& hits, const PrpHitBuckets& buckets,
                                  const HostMeshData& mesh, const std::vector<float3>& face_normals,
                                  const std::vector<float3>& edge_normals, const PrpSolidInteriorOptions& options,
                                  std::vector<std::vector<uint>>& adjacency) {
    uint links = 0;
    std::vector<uint> sorted;
    // A primitive counts as solid by the simulation type of its first vertex: tetrahedral and
    // rigid count, and with all_meshes every mesh does.
    const auto is_solid = [&](uint first_vertex) {
        if (options.all_meshes) return true;
        const auto type = static_cast<Material::MaterialType>(mesh.sa_vert_simulation_type[first_vertex]);
        return type == Material::MaterialType::Tetrahedral || type == Material::MaterialType::Rigid;
    };
    // Adds each direction only if it is missing; links counts the entries added, so a new pair
    // adds 2 and an already linked pair adds 0.
    const auto link = [&](uint a, uint b) {
        if (!contains(adjacency[a], b)) {
            adjacency[a].push_back(b);
            ++links;
        }
        if (!contains(adjacency[b], a)) {
            adjacency[b].push_back(a);
            ++links;
        }
    };
    // One pass over the lists of one bucket: key(h) names the primitive the ray crosses,
    // faces says whether it is a face (else an edge), entering_first whether the ray runs
    // along dir (enters at the nearer hit) or against it.
    const auto pass = [&](const std::vector<std::vector<uint>>& bucket, const std::vector<uint>& touched, bool faces,
                          bool along_dir, auto&& key) {
        for (const uint p : touched) {
            const std::vector<uint>& list = bucket[p];
            // A ray with a single hit has no consecutive pair to link.
            if (list.size() < 2) continue;
            sorted.assign(list.begin(), list.end());
            // Sorts the hits of one ray by distance; the stable sort keeps bucket order when
            // distances tie.
            std::stable_sort(sorted.begin(), sorted.end(),
                             [&](uint a, uint b) { return hits[a].dist < hits[b].dist; });
            for (std::size_t k = 0; k + 1 < sorted.size(); ++k) {
                const uint a = sorted[k], b = sorted[k + 1];
                const uint ka = key(hits[a]), kb = key(hits[b]);
                const uint first_a = faces ? mesh.sa_faces[ka].x : mesh.sa_edges[ka].x;
                const uint first_b = faces ? mesh.sa_faces[kb].x : mesh.sa_edges[kb].x;
                // Faces compare their own mesh index, while edges compare the mesh index of their
                // first vertices.
                const bool same_object = faces ? mesh.sa_face_mesh_index[ka] == mesh.sa_face_mesh_index[kb]
                                               : mesh.sa_vert_mesh_index[first_a] == mesh.sa_vert_mesh_index[first_b];
                if (!same_object || !is_solid(first_a)) continue;
                // Written as a negation so that a NaN gap is skipped as well; hits closer together
                // than dist_eps are never linked.
                if (!(hits[b].dist - hits[a].dist > options.dist_eps)) continue;
                const float3 d = hits[a].dir;
                const float3& na = faces ? face_normals[ka] : edge_normals[ka];
                const float3& nb = faces ? face_normals[kb] : edge_normals[kb];
                const float da = dot(d, na), db = dot(d, nb);
                // Along dir, the first normal must point against d and the second along it, both
                // by more than normal_eps; with normal_eps 0.1, da −0.5 and db 0.7 cross. Against
                // dir the signs swap.
                const bool crosses = along_dir ? (da < -options.normal_eps && db > options.normal_eps)
                                               : (da > options.normal_eps && db < -options.normal_eps);
                if (crosses) link(a, b);
            }
        }
    };
    // VF hits grouped by source vertex cross their target faces along dir, FV hits grouped by
    // target vertex cross their source faces against it, and EE hits grouped by source edge cross
    // their target edges along it.
    pass(buckets.vf_hits_by_src_vert, buckets.touched_vf_src_verts, true, true, [](const HitInfo& h) {
        return h.dst_prim;
    });
    pass(buckets.fv_hits_by_dst_vert, buckets.touched_fv_dst_verts, true, false, [](const HitInfo& h) {
        return h.src_prim;
    });
    pass(buckets.ee_hits_by_src_edge, buckets.touched_ee_src_edges, false, true, [](const HitInfo& h) {
        return h.dst_prim;
    });
    return links;
}

void prp_validate_hit_adjacency(uint slot, uint contour, uint slot_begin, uint slot_end,
                                const std::vector<HitInfo>& hits, const std::vector<std::vector<uint>>& adjacency) {
    // Each link h→j must point inside [slot_begin, slot_end) and have the reverse link j→h; the
    // first link that breaks either rule is fatal.
    for (uint h = slot_begin; h < slot_end; ++h) {
        for (const uint j : adjacency[h]) {
            if (j < slot_begin || j >= slot_end) {
                compute::log_fatal(
                    "PRP hit adjacency escaped its slot: slot={}, local_src={}, src_global={}, dst_global={}, "
                    "slot=[{}, {}).",
                    slot, h - slot_begin, h, j, slot_begin, slot_end);
            }
            if (!contains(adjacency[j], h)) {
                const HitInfo& a = hits[h];
                const HitInfo& b = hits[j];
                compute::log_fatal(
                    "PRP hit adjacency is not dual: slot={}, contour={}, src_global={}, dst_global={}, src(type={}, "
                    "src_id={}, dst_id={}), dst(type={}, src_id={}, dst_id={}).",
                    slot, contour, h, j, hit_type_code(a.type), a.src_prim, a.dst_prim, hit_type_code(b.type),
                    b.src_prim, b.dst_prim);
            }
        }
    }
}

void prp_cull_hit_clusters(const PrpHitClusterContext& ctx, uint slot) {
    // The slot's n hits sit at [slot_offset, slot_offset + n) in hits, adjacency, boundary_flags,
    // component_ids and kept; members below are local indices into that range.
    const uint n = ctx.slot_count[slot];
    if (n == 0) return;
    const uint begin = ctx.slot_offset[slot];
    const uint end = begin + n;
    const PrpStandardContourRuntime& runtime = ctx.runtimes[ctx.contour_ids[slot]];
    const uint num_verts = ctx.mesh.num_verts;

    // Components by depth-first search from the lowest unvisited local index.
    std::vector<std::uint8_t> visited(n, 0);
    std::vector<uint> stack;
    std::vector<uint> members;
    struct Component {
        uint first = 0;  // into `order`
        uint count = 0;
    };
    std::vector<uint> order;  // members of the boundary-attached components, component after component
    std::vector<Component> components;
    // Scanning i upward makes the discovery order, and with it the component ids, deterministic.
    for (uint i = 0; i < n; ++i) {
        if (visited[i]) continue;
        members.clear();
        visited[i] = 1;
        stack.assign(1, i);
        bool attached = false;
        while (!stack.empty()) {
            const uint u = stack.back();
            stack.pop_back();
            members.push_back(u);
            attached = attached || ctx.boundary_flags[begin + u] != 0;
            for (const uint j : ctx.adjacency[begin + u]) {
                // Links that leave the slot are ignored here.
                if (j < begin || j >= end) continue;
                const uint local = j - begin;
                if (visited[local]) continue;
                visited[local] = 1;
                stack.push_back(local);
            }
        }
        // Components with no boundary-flagged member get no id, are left out of order and can
        // never be kept; their component_ids entries are not written.
        if (!attached) continue;
        const uint id = static_cast<uint>(components.size());
        components.push_back({static_cast<uint>(order.size()), static_cast<uint>(members.size())});
        for (const uint u : members) {
            ctx.component_ids[begin + u] = id;
            order.push_back(u);
        }
    }

    // Scoring: the side vertex sets of a component, as sorted vertex lists.
    std::vector<uint> side_verts[2];
    const auto in_side = [&](uint k, uint v) {
        return std::binary_search(side_verts[k].begin(), side_verts[k].end(), v);
    };
    int best = -1;
    uint best_coverage = 0, best_size = 0;
    std::uint64_t best_key = 0;
    for (std::size_t ci = 0; ci < components.size(); ++ci) {
        const Component& comp = components[ci];
        side_verts[0].clear();
        side_verts[1].clear();
        // Ends up as the smallest canonical key among the members, used as the last tie-break.
        std::uint64_t key = ~std::uint64_t(0);
        for (uint m = comp.first; m < comp.first + comp.count; ++m) {
            const HitInfo& h = ctx.hits[begin + order[m]];
            // Source vertices go to side flag&1 and target vertices to the other side; ids at or
            // beyond num_verts are dropped.
            const uint s = h.flag & 1u;
            const auto [n_src, n_dst] = RayCasting::hit_vertex_counts(h.type);
            for (uint k = 0; k < n_src; ++k) {
                if (h.src_verts[k] < num_verts) side_verts[s].push_back(h.src_verts[k]);
            }
            for (uint k = 0; k < n_dst; ++k) {
                if (h.dst_verts[k] < num_verts) side_verts[s ^ 1u].push_back(h.dst_verts[k]);
            }
            key = std::min(key, hit_canonical_key(h));
        }
        for (auto& list : side_verts) {
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
        }
        uint coverage = 0;
        // A pair whose edge lies on side k is covered when side k holds one of its edge vertices
        // idx[0..1] and the other side holds one of its face vertices idx[2..4]; the top bit of
        // each index is cleared first.
        for (const uint p : runtime.ef_pairs) {
            const uint k = ctx.untangling.ef_pair_mesh_index[p];
            const CollisionPair::EfPair& pair = ctx.collision.narrow_phase_list_ef[p];
            uint idx[5];
            for (int w = 0; w < 5; ++w) idx[w] = pair.indices[w] & 0x7FFFFFFFu;
            const bool edge_in = in_side(k, idx[0]) || in_side(k, idx[1]);
            const bool face_in = in_side(k ^ 1u, idx[2]) || in_side(k ^ 1u, idx[3]) || in_side(k ^ 1u, idx[4]);
            if (edge_in && face_in) ++coverage;
        }
        // Higher coverage wins, then more members, then the smaller key; two components with 3
        // covered pairs and 5 members each go to the one with the lower key.
        const bool better = best < 0 || coverage > best_coverage ||
                            (coverage == best_coverage &&
                             (comp.count > best_size || (comp.count == best_size && key < best_key)));
        if (better) {
            best = static_cast<int>(ci);
            best_coverage = coverage;
            best_size = comp.count;
            best_key = key;
        }
    }
    // With no boundary-attached component, nothing is marked.
    if (best < 0) return;
    const Component& chosen = components[static_cast<std::size_t>(best)];
    // Only the chosen component's entries of kept are set to 1; the entries of other hits are not
    // written.
    for (uint m = chosen.first; m < chosen.first + chosen.count; ++m) ctx.kept[begin + order[m]] = 1;
}

}  // namespace qrl
