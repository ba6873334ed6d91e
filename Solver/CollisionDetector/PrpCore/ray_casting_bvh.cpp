/*
 * Builds bounding-volume hierarchies over faces or edges and answers batched vertex and edge ray
 * casts against them. build_hierarchy checks every index, stores the mesh positions by pointer and
 * has Builder split the primitive slots at the centroid median until a node holds at most eight;
 * nodes are appended depth first, so the root is node 0. Each cast function supplies a per-request
 * lambda that walks the tree with traverse and filters targets by id range, allowed list, hop
 * distance and shared vertices. run_batched spreads the requests over the workers and merges the
 * hits per group in request order. BVHCache keeps one hierarchy per key and builds under its
 * mutex.
 */
#include "Solver/CollisionDetector/PrpCore/ray_casting_bvh.h"

#include "Compute/log.h"
#include "Compute/scheduler.h"
#include "Solver/CollisionDetector/PrpCore/ray_casting_kernel.h"
#include "Solver/CollisionDetector/Intersections/segment_triangle_intersection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace qrl::RayCasting {

namespace {

// A node covering more than 8 slots is split, otherwise it is a leaf: 20 primitives give a root
// split into 10 and 10, and each of those splits into two leaves of 5.
constexpr uint leaf_max_prims = 8;
// 100 requests form 4 blocks, the last one holding requests 96 to 99.
constexpr uint requests_per_block = 32;
// Only a starting reserve: the traversal stack grows past 64 entries when the tree needs it.
constexpr std::size_t initial_stack_size = 64;

// uint3 primitives (faces) have 3 vertices; every other primitive type here (uint2 edges) has 2.
template <typename Prim>
constexpr int prim_vertex_count = std::is_same_v<Prim, uint3> ? 3 : 2;

/// Componentwise minimum and maximum that ignore NaN coordinates: a NaN vertex cannot be
/// hit, and it must not hide the other primitives of its node.
void grow_box(float3& lo, float3& hi, const float3& p) {
    // std::fmin and std::fmax return the other operand when one is NaN, so a NaN coordinate leaves
    // lo and hi as they were.
    for (int k = 0; k < 3; ++k) {
        lo[k] = std::fmin(lo[k], p[k]);
        hi[k] = std::fmax(hi[k], p[k]);
    }
}

/// Ordering of centroid coordinates for the median split; NaN sorts last, so the
/// comparison stays a strict weak order.
bool centroid_less(float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// Fills bvh while reading the positions and the primitive list; centroid is indexed by primitive
// id, not by slot in prim_indices.
template <typename Prim>
struct Builder {
    CachedBVH& bvh;
    const std::vector<float3>& x;
    const std::vector<Prim>& list;
    std::vector<float3> centroid;  // by primitive id

    // Covers the slots [begin, end) of bvh.prim_indices and returns the new node's index; the
    // children are built after their parent, so parents always precede children.
    int32_t build_node(uint begin, uint end) {
        float3 lo(std::numeric_limits<float>::infinity());
        float3 hi(-std::numeric_limits<float>::infinity());
        for (uint s = begin; s < end; ++s) {
            const Prim& p = list[bvh.prim_indices[s]];
            for (int j = 0; j < prim_vertex_count<Prim>; ++j) grow_box(lo, hi, x[p[j]]);
        }
        // The index is taken before the recursion, and the children are stored through
        // bvh.nodes[i] after it, because the recursive emplace_back calls may move the vector's
        // storage.
        const int32_t i = static_cast<int32_t>(bvh.nodes.size());
        bvh.nodes.emplace_back();
        bvh.nodes[i].aabb_min = lo;
        bvh.nodes[i].aabb_max = hi;
        if (end - begin > leaf_max_prims) {
            // Axis choice, e.g. extents (2, 5, 5) give axis 1 (y wins the tie with z), and (5, 5,
            // 1) give axis 0 because x wins its tie with y.
            const float3 ext = hi - lo;
            // The largest extent wins; ties go to the lower axis.
            const int axis = (ext.y >= ext.z && ext.y > ext.x) ? 1 : ((ext.z > ext.y && ext.z > ext.x) ? 2 : 0);
            // The split is by count, not by position: 9 slots become 4 and 5; nth_element only
            // partitions, so neither half is sorted.
            const uint mid = (begin + end) / 2;
            std::nth_element(bvh.prim_indices.begin() + begin, bvh.prim_indices.begin() + mid,
                             bvh.prim_indices.begin() + end,
                             [&](uint a, uint b) { return centroid_less(centroid[a][axis], centroid[b][axis]); });
            const int32_t left = build_node(begin, mid);
            const int32_t right = build_node(mid, end);
            bvh.nodes[i].left = left;
            bvh.nodes[i].right = right;
        } else {
            // left is not written here; traverse treats a node whose left is negative as a leaf
            // and reads this slot range.
            bvh.nodes[i].prim_start = static_cast<int32_t>(begin);
            bvh.nodes[i].prim_count = static_cast<int32_t>(end - begin);
        }
        return i;
    }
};

template <typename Prim>
void build_hierarchy(CachedBVH& bvh, const std::vector<uint>& prims, const std::vector<float3>& positions,
                     const std::vector<Prim>& list, uint kind) {
    // A copy, because the builder reorders the slots; the caller's list stays as it was.
    bvh.prim_indices = prims;
    // Only the address is kept: the casts read positions through it, so this vector must still
    // exist when a cast runs.
    bvh.positions = &positions;
    bvh.kind = kind;
    bvh.nodes.clear();
    const std::size_t m = prims.size();
    // A binary tree with at least one primitive per leaf has at most 2m − 1 nodes, so this reserve
    // covers the whole build.
    if (bvh.nodes.capacity() < 2 * m + 1) bvh.nodes.reserve(2 * m + 1);
    // Every id and every vertex index is checked before any centroid is read, so the build reads
    // only valid entries.
    uint max_id = 0;
    for (const uint id : prims) {
        if (id >= list.size()) compute::log_fatal("Ray-casting BVH primitive {} out of range {}.", id, list.size());
        for (int j = 0; j < prim_vertex_count<Prim>; ++j) {
            if (list[id][j] >= positions.size()) {
                compute::log_fatal("Ray-casting BVH primitive {} has vertex {} out of range {}.", id, list[id][j],
                                   positions.size());
            }
        }
        max_id = std::max(max_id, id);
    }
    // Sized max_id + 1 so that centroids can be indexed by id: prims {3, 7} give 8 entries. An
    // empty list still gets one entry.
    Builder<Prim> b{bvh, positions, list, std::vector<float3>(m == 0 ? 1 : std::size_t(max_id) + 1, float3(0.0f))};
    for (const uint id : prims) {
        float3 c(0.0f);
        for (int j = 0; j < prim_vertex_count<Prim>; ++j) c += positions[list[id][j]];
        // The centroid is the mean of the primitive's vertices (3 for a face, 2 for an edge).
        b.centroid[id] = prim_vertex_count<Prim> == 3 ? c / 3.0f : c * 0.5f;
    }
    // With no primitives, nodes stays empty, and run_batched then returns empty groups without
    // casting.
    if (m > 0) b.build_node(0, static_cast<uint>(m));
}

// any_target_count turns off the range test. Otherwise id − begin < count admits [begin, begin +
// count) without computing that sum: begin 10 and count 5 admit 14 but not 15, and id 9 fails the
// first test. allowed must be sorted ascending for the binary search.
bool target_admitted(uint id, uint begin, uint count, const std::vector<uint>* allowed) {
    if (count != any_target_count && !(id >= begin && id - begin < count)) return false;
    return allowed == nullptr || std::binary_search(allowed->begin(), allowed->end(), id);
}

/// Depth-first traversal from the root: enters(lo, hi) decides whether a node is entered,
/// leaf(prim) examines one primitive slot. The right child is taken first.
template <typename Enters, typename Leaf>
void traverse(const CachedBVH& bvh, std::vector<int32_t>& stack, BatchedRaycastStats& st, Enters&& enters,
              Leaf&& leaf) {
    // The root is node 0. Left is pushed before right, so the right child is popped first.
    stack.clear();
    stack.push_back(0);
    while (!stack.empty()) {
        const CachedBVH::BVHNode& node = bvh.nodes[static_cast<std::size_t>(stack.back())];
        stack.pop_back();
        // Counted before the box test, so rejected nodes count as visits too.
        ++st.node_visits;
        if (!enters(node.aabb_min, node.aabb_max)) continue;
        if (node.left < 0) {
            for (int32_t s = node.prim_start; s < node.prim_start + node.prim_count; ++s) {
                ++st.prim_tests;
                leaf(bvh.prim_indices[static_cast<std::size_t>(s)]);
            }
        } else {
            stack.push_back(node.left);
            stack.push_back(node.right);
        }
    }
}

/// The frame shared by both casts ("vertex" or "edge" rays, named by what): nothing for an
/// empty hierarchy, no request or the other kind; then the requests in blocks of 32 over the
/// workers, each with its own hit list and counters, and the merge in request order on the
/// calling thread. cast_one(r, stack, hits, counters) casts request r, whose group is
/// already checked.
template <typename Request, typename CastOne>
std::vector<std::vector<HitInfo>> run_batched(const CachedBVH& bvh, uint kind, const char* what,
                                              const std::vector<Request>& requests, uint group_count,
                                              BatchedRaycastStats* stats, CastOne&& cast_one) {
    // One hit list per group. All lists stay empty when there is no tree, no request, or the tree
    // holds the other primitive kind.
    std::vector<std::vector<HitInfo>> out(group_count);
    if (bvh.nodes.empty() || requests.empty() || bvh.kind != kind) return out;
    if (bvh.positions == nullptr) compute::log_fatal("Batched {} raycast BVH has null vertex-position storage.", what);
    const uint64 n = requests.size();
    std::vector<std::vector<HitInfo>> hits(n);
    std::vector<BatchedRaycastStats> counters(stats != nullptr ? n : 0);
    compute::parallel_blocks((n + requests_per_block - 1) / requests_per_block, [&](uint64 block) {
        // Each block has its own stack, reused for all of its requests, so no worker shares one.
        std::vector<int32_t> stack;
        stack.reserve(initial_stack_size);
        const uint64 last = std::min(n, (block + 1) * requests_per_block);
        for (uint64 r = block * requests_per_block; r < last; ++r) {
            if (requests[r].group_idx >= group_count) {
                compute::log_fatal("Batched {} ray request {} has group_idx {} out of range {}.", what, r,
                                   requests[r].group_idx, group_count);
            }
            // Each request writes only its own hits[r] and counters[r]. The sums are formed
            // afterwards on the calling thread, so workers never write shared counters.
            BatchedRaycastStats local;
            cast_one(static_cast<uint>(r), stack, hits[r], local);
            if (stats != nullptr) counters[r] = local;
        }
    });
    if (stats != nullptr) {
        stats->request_count += n;
        for (const BatchedRaycastStats& c : counters) {
            stats->node_visits += c.node_visits;
            stats->prim_tests += c.prim_tests;
            stats->filter_rejects += c.filter_rejects;
            stats->hop_rejects += c.hop_rejects;
            stats->hit_count += c.hit_count;
        }
    }
    // The hits of a group come in request order, and within a request in traversal order, whatever
    // order the blocks ran in.
    for (uint64 r = 0; r < n; ++r) {
        std::vector<HitInfo>& group = out[requests[r].group_idx];
        group.insert(group.end(), hits[r].begin(), hits[r].end());
    }
    return out;
}

/// The ray length of a request: min(call limit, request limit), or 0 when the request is
/// disabled (negative or NaN limit) or admits no target.
template <typename Request>
float request_length(const Request& rq, float max_dist) {
    // The negated comparison also catches a NaN limit. target_count 0 admits nothing, so the ray
    // is not cast.
    if (!(rq.max_dist >= 0.0f) || rq.target_count == 0) return 0.0f;
    // E.g. call limit 2 and request limit 0.5 give 0.5, while a negative call limit gives 0. A NaN
    // call limit makes std::min return NaN, which the check below turns into 0.
    const float t = std::min(max_dist, rq.max_dist);
    return t > 0.0f ? t : 0.0f;
}

}  // namespace

// The overload picks the face kind; run_batched compares it with the cast's kind.
void CachedBVH::build(const std::vector<uint>& prims, const std::vector<float3>& x, const std::vector<uint3>& faces) {
    build_hierarchy(*this, prims, x, faces, bvh_kind_faces);
}

void CachedBVH::build(const std::vector<uint>& prims, const std::vector<float3>& x, const std::vector<uint2>& edges) {
    build_hierarchy(*this, prims, x, edges, bvh_kind_edges);
}

void CachedBVH::compute_swept_aabb(const float3& p0, const float3& p1, const float3& dir, float t, float3& out_min,
                                   float3& out_max) {
    swept_aabb(p0, p1, dir, t, out_min, out_max);
}

std::vector<std::vector<HitInfo>> CachedBVH::ray_cast_from_verts_batched(
    const std::vector<BatchedVertRayRequest>& requests, const std::vector<uint3>& faces, uint group_count,
    float max_dist, BatchedRaycastStats* stats) const {
    const auto cast_one = [&](uint r, std::vector<int32_t>& stack, std::vector<HitInfo>& hits,
                              BatchedRaycastStats& st) {
        const BatchedVertRayRequest& rq = requests[r];
        // The frame runs a request only with position storage.
        const std::vector<float3>& x = *positions;
        const std::size_t nv = x.size();
        if (rq.src_vert >= nv) {
            compute::log_fatal("Batched vertex ray request {} has source vertex {} out of range {}.", r, rq.src_vert, nv);
        }
        // flip reverses the ray, but the hit records the request's unflipped dir.
        const float3 d = rq.flip != 0 ? -rq.dir : rq.dir;
        const float t = request_length(rq, max_dist);
        if (t == 0.0f) return;
        const float3 o = x[rq.src_vert];
        // The ray runs as the segment o → e, with its length already capped by request_length.
        const float3 e = o + t * d;
        // A ray with a non-finite end crosses no triangle in the exact test either.
        if (!all_finite(o) || !all_finite(e)) return;
        // A zero direction component gives an infinite inverse here.
        const float3 inv_d = 1.0f / d;
        // Passed to ray_enters_box together with the ray.
        const float ray_scale = std::max(max_abs_component(o), max_abs_component(e));
        traverse(
            *this, stack, st,
            [&](const float3& lo, const float3& hi) { return ray_enters_box(o, d, inv_d, t, ray_scale, lo, hi); },
            [&](uint f) {
                // The target filter runs before the face's range checks, and its rejects are
                // counted.
                if (!target_admitted(f, rq.target_begin, rq.target_count, rq.allowed_targets)) {
                    ++st.filter_rejects;
                    return;
                }
                if (f >= faces.size()) {
                    compute::log_fatal("Batched vertex ray request {} reached target face {} out of range {}.", r, f,
                                       faces.size());
                }
                const uint3 v = faces[f];
                if (v.x >= nv || v.y >= nv || v.z >= nv) {
                    compute::log_fatal(
                        "Batched vertex ray request {} reached face {} with vertex ids ({}, {}, {}) out of range {}.", r,
                        f, v.x, v.y, v.z, nv);
                }
                // The hop filter applies only when a hop table is given and max_hop is not
                // no_hop_limit. A single vertex beyond max_hop rejects the whole face.
                if (rq.hop_dist != nullptr && rq.max_hop != no_hop_limit) {
                    const std::vector<uint>& hop = *rq.hop_dist;
                    if (v.x >= hop.size() || v.y >= hop.size() || v.z >= hop.size()) {
                        compute::log_fatal(
                            "Batched vertex ray request {} reached face {} with vertex ids ({}, {}, {}) out of "
                            "hop-distance range {}.",
                            r, f, v.x, v.y, v.z, hop.size());
                    }
                    if (hop[v.x] > rq.max_hop || hop[v.y] > rq.max_hop || hop[v.z] > rq.max_hop) {
                        ++st.hop_rejects;
                        return;
                    }
                }
                // Faces that contain the source vertex are skipped without being counted.
                if (v.x == rq.src_vert || v.y == rq.src_vert || v.z == rq.src_vert) return;
                float3 bary(0.0f);
                float s = 0.0f;
                if (!distance::LineIntersection(o, e, x[v.x], x[v.y], x[v.z], bary, s)) return;
                // s is a fraction of the segment, so the distance is t·s: t 2 and s 0.25 record
                // 0.5.
                if (!(s >= 0.0f && s <= 1.0f)) return;
                HitInfo h;
                // flip 0 records a vertex → face (VF) hit; otherwise the face is the source and
                // the vertex the target (FV).
                if (rq.flip == 0) {
                    h.type = hit_type_vf;
                    h.src_prim = rq.src_vert;
                    h.dst_prim = f;
                    h.src_verts[0] = rq.src_vert;
                    h.dst_verts[0] = v.x, h.dst_verts[1] = v.y, h.dst_verts[2] = v.z;
                } else {
                    h.type = hit_type_fv;
                    h.src_prim = f;
                    h.dst_prim = rq.src_vert;
                    h.src_verts[0] = v.x, h.src_verts[1] = v.y, h.src_verts[2] = v.z;
                    h.dst_verts[0] = rq.src_vert;
                }
                h.group = rq.group_idx;
                // Stores the first two of LineIntersection's three weights.
                h.bary = float2(bary.x, bary.y);
                h.dir = rq.dir;
                h.dist = t * s;
                hits.push_back(h);
                ++st.hit_count;
            });
    };
    return run_batched(*this, bvh_kind_faces, "vertex", requests, group_count, stats, cast_one);
}

std::vector<std::vector<HitInfo>> CachedBVH::ray_cast_from_edges_batched(
    const std::vector<BatchedEdgeRayRequest>& requests, const std::vector<uint2>& src_edges,
    const std::vector<uint2>& dst_edges, uint group_count, float max_dist, BatchedRaycastStats* stats) const {
    const auto cast_one = [&](uint r, std::vector<int32_t>& stack, std::vector<HitInfo>& hits,
                              BatchedRaycastStats& st) {
        const BatchedEdgeRayRequest& rq = requests[r];
        // The frame runs a request only with position storage.
        const std::vector<float3>& x = *positions;
        const std::size_t nv = x.size();
        // The source edge and its vertices are checked before the sweep is built.
        if (rq.src_edge >= src_edges.size()) {
            compute::log_fatal("Batched edge ray request {} has source edge {} out of range {}.", r, rq.src_edge,
                               src_edges.size());
        }
        const uint2 ab = src_edges[rq.src_edge];
        if (ab.x >= nv || ab.y >= nv) {
            compute::log_fatal("Batched edge ray request {} reached source edge {} with vertex ids ({}, {}) out of range {}.",
                               r, rq.src_edge, ab.x, ab.y, nv);
        }
        const float t = request_length(rq, max_dist);
        if (t == 0.0f) return;
        const float3 pa = x[ab.x];
        const float3 pb = x[ab.y];
        const float3 d = rq.dir;
        // A sweep with a non-finite corner meets no edge in the exact test either.
        if (!all_finite(pa) || !all_finite(pb) || !all_finite(pa + t * d) || !all_finite(pb + t * d)) return;
        // Built once per request and shared by the box test and the exact test.
        const EdgeSweep sweep = make_edge_sweep(pa, pb, d, t, rq.target_proj_min);
        traverse(
            *this, stack, st, [&](const float3& lo, const float3& hi) { return edge_sweep_enters_box(sweep, lo, hi); },
            [&](uint j) {
                if (!target_admitted(j, rq.target_begin, rq.target_count, rq.allowed_targets)) {
                    ++st.filter_rejects;
                    return;
                }
                if (j >= dst_edges.size()) {
                    compute::log_fatal("Batched edge ray request {} reached target edge {} out of range {}.", r, j,
                                       dst_edges.size());
                }
                const uint2 q = dst_edges[j];
                if (q.x >= nv || q.y >= nv) {
                    compute::log_fatal(
                        "Batched edge ray request {} reached target edge {} with vertex ids ({}, {}) out of range {}.",
                        r, j, q.x, q.y, nv);
                }
                if (rq.hop_dist != nullptr && rq.max_hop != no_hop_limit) {
                    const std::vector<uint>& hop = *rq.hop_dist;
                    if (q.x >= hop.size() || q.y >= hop.size()) {
                        compute::log_fatal(
                            "Batched edge ray request {} reached target edge {} with vertex ids ({}, {}) out of "
                            "hop-distance range {}.",
                            r, j, q.x, q.y, hop.size());
                    }
                    if (hop[q.x] > rq.max_hop || hop[q.y] > rq.max_hop) {
                        ++st.hop_rejects;
                        return;
                    }
                }
                // Target edges that share a vertex with the source edge are skipped without being
                // counted.
                if (q.x == ab.x || q.x == ab.y || q.y == ab.x || q.y == ab.y) return;
                float T = 0.0f, alpha = 0.0f, beta = 0.0f;
                if (!edge_sweep_hits_edge(sweep, x[q.x], x[q.y], T, alpha, beta)) return;
                HitInfo h;
                h.type = hit_type_ee;
                h.group = rq.group_idx;
                h.src_prim = rq.src_edge;
                h.dst_prim = j;
                h.src_verts[0] = ab.x, h.src_verts[1] = ab.y;
                h.dst_verts[0] = q.x, h.dst_verts[1] = q.y;
                // Stores the complements of the two edge parameters: alpha 0.25 becomes 0.75.
                h.bary = float2(1.0f - alpha, 1.0f - beta);
                h.dir = rq.dir;
                // T is the travel along dir found by the exact test.
                h.dist = T;
                hits.push_back(h);
                ++st.hit_count;
            });
    };
    return run_batched(*this, bvh_kind_edges, "edge", requests, group_count, stats, cast_one);
}

uint64_t BVHCache::vector_hash(const std::vector<uint>& v) {
    // Seeded with the length and mixed element by element, so order matters; an empty list hashes
    // to 0.
    uint64_t s = v.size();
    for (const uint x : v) s ^= static_cast<uint64_t>(x) + 0x9E3779B97F4A7C15ull + (s << 6) + (s >> 2);
    return s;
}

template <typename Prim>
const CachedBVH* BVHCache::lookup_or_build(const std::vector<uint>& prims, const std::vector<float3>& positions,
                                           const std::vector<Prim>& list, uint key) {
    // Key 0xFFFFFFFF means the primitive list's hash; any other key is used as it is. Positions
    // and the list are not part of the key, so a key found in the cache returns the hierarchy
    // built earlier under it.
    const uint64_t k = key == 0xFFFFFFFFu ? vector_hash(prims) : static_cast<uint64_t>(key);
    // Held through the build: one hierarchy is built at a time, and never twice.
    std::lock_guard lock(mutex_);
    const auto it = cache_.find(k);
    if (it != cache_.end()) return &it->second;
    CachedBVH bvh;
    // The list's element type picks the face or edge build.
    bvh.build(prims, positions, list);
    // The built hierarchy is moved into the cache, and the pointer refers to the cache's stored
    // element.
    return &cache_.emplace(k, std::move(bvh)).first->second;
}

// The face overload of the cache lookup.
const CachedBVH* BVHCache::get_or_build(const std::vector<uint>& prims, const std::vector<float3>& positions,
                                        const std::vector<uint3>& faces, uint key) {
    return lookup_or_build(prims, positions, faces, key);
}

// The edge overload of the cache lookup.
const CachedBVH* BVHCache::get_or_build(const std::vector<uint>& prims, const std::vector<float3>& positions,
                                        const std::vector<uint2>& edges, uint key) {
    return lookup_or_build(prims, positions, edges, key);
}

}  // namespace qrl::RayCasting
