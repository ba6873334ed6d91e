/*
 * Tests a cached bounding-volume hierarchy built over a subset of a mesh's faces or edges, and the
 * batched ray casts it answers from vertices and from swept edges. A random three-layer mesh and
 * random requests with random filters are cast through the hierarchy. The results are compared bit
 * for bit with a brute-force loop that uses the same intersection routines, and hits must come in
 * traversal order with matching counters. Hand-made cases pin down the node layout and split rule,
 * the slab test, flips, skipped incident primitives, worker-count independence, the cache's keys
 * and pointers, and the fatal range checks.
 */
#include "Solver/CollisionDetector/PrpCore/ray_casting_bvh.h"

#include "Compute/scheduler.h"
#include "Solver/CollisionDetector/PrpCore/ray_casting_kernel.h"
#include "Solver/CollisionDetector/Intersections/segment_triangle_intersection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace qrl::RayCasting {
namespace {

using Groups = std::vector<std::vector<HitInfo>>;

// ----- a random layered mesh -----

// Three crumpled grid layers that pass through each other. Layer 0 sits exactly on a grid
// of spacing 1/16 (so many boxes have planes through its vertices); the other layers are
// jittered in x and z, with every other vertex snapped back onto that grid.
struct Mesh {
    // Positions of all three layers, stacked: layer L's vertices start at index L*n*n, row i,
    // column j at L*n*n + i*n + j.
    std::vector<float3> x;
    // Two triangles per grid cell, (a, c, b) and (b, c, d), so neighbouring cells share a
    // diagonal-free edge set plus one diagonal each.
    std::vector<uint3> faces;
    // Unique undirected edges, smaller index first, in ascending order because they are copied out
    // of an ordered set.
    std::vector<uint2> edges;
    // About 70% of the face and edge indices each, drawn at random, and always in ascending order
    // since indices are visited in order.
    std::vector<uint> face_subset, edge_subset;
};

// With the default n = 18 each layer has 324 vertices and 2*17*17 = 578 faces, so 972 vertices and
// 1734 faces in all. Heights are 0.1*layer plus up to ±0.08, so layer 0 spans [-0.08, 0.08] and
// layer 1 spans [0.02, 0.18]: neighbouring layers overlap and cross.
Mesh random_mesh(uint seed, uint n = 18) {
    Mesh m;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // A power of two, so h*j is exact and even vertices land exactly on planes of spacing 1/16.
    const float h = 1.0f / 16.0f;
    for (uint layer = 0; layer < 3; ++layer) {
        const uint base = static_cast<uint>(m.x.size());
        for (uint i = 0; i < n; ++i) {
            for (uint j = 0; j < n; ++j) {
                float px = h * float(j), pz = h * float(i);
                // Only odd checkerboard vertices of layers 1 and 2 move, by at most 0.3h in x and
                // z; layer 0 and the even vertices keep grid coordinates.
                if (layer > 0 && (i + j) % 2 == 1) {
                    px += 0.3f * h * u(rng);
                    pz += 0.3f * h * u(rng);
                }
                m.x.emplace_back(px, 0.1f * float(layer) + 0.08f * u(rng), pz);
            }
        }
        for (uint i = 0; i + 1 < n; ++i) {
            for (uint j = 0; j + 1 < n; ++j) {
                // Corners of cell (i, j): a = (i, j), b = (i, j+1), c = (i+1, j), d = (i+1, j+1);
                // for base 0, i = j = 0 and n = 18 this gives 0, 1, 18, 19.
                const uint a = base + i * n + j, b = a + 1, c = a + n, d = c + 1;
                m.faces.emplace_back(a, c, b);
                m.faces.emplace_back(b, c, d);
            }
        }
    }
    // Interior edges belong to two triangles; the set with (min, max) pairs keeps each undirected
    // edge once.
    std::set<std::pair<uint, uint>> unique;
    for (const uint3& f : m.faces) {
        for (int k = 0; k < 3; ++k) {
            const uint a = f[k], b = f[(k + 1) % 3];
            unique.emplace(std::min(a, b), std::max(a, b));
        }
    }
    for (const auto& [a, b] : unique) m.edges.emplace_back(a, b);
    // The subsets draw from the same generator after the vertices, so a seed fixes mesh and
    // subsets together.
    for (uint f = 0; f < m.faces.size(); ++f)
        if (rng() % 10 < 7) m.face_subset.push_back(f);
    for (uint e = 0; e < m.edges.size(); ++e)
        if (rng() % 10 < 7) m.edge_subset.push_back(e);
    return m;
}

// Half the results are one of the six axes scaled by 0.5, 0.75, 1.0 or 1.25, so not unit length;
// the other half are normalized Gaussian vectors, which spread evenly over directions.
float3 random_direction(std::mt19937& rng) {
    static const float3 axes[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    // Half the rays are axis-aligned: their origins lie on box planes of many nodes.
    if (rng() % 2 == 0) return axes[rng() % 6] * (0.5f + float(rng() % 4) * 0.25f);
    std::normal_distribution<float> g;
    return glm::normalize(float3(g(rng), g(rng), g(rng)));
}

// Shared request filters, drawn at random: target range, allowed list, hop limit.
struct Filters {
    // One hop value per vertex, each in 0..5; with max_hop 3 every vertex valued 4 or 5 rejects
    // its targets.
    std::vector<uint> hop;
    // Ascending target ids, each kept with even odds; the order is required by the binary search
    // in admitted.
    std::vector<uint> allowed;
};

template <typename Request>
void randomize_filters(Request& rq, std::mt19937& rng, const Filters& f, uint num_targets) {
    // Six equally likely choices: a target id range (whose count may itself be 0), the allowed
    // list, the hop list with limit 3, the hop list without a limit, a zero target count, or no
    // filter.
    switch (rng() % 6) {
        case 0: rq.target_begin = rng() % num_targets, rq.target_count = rng() % num_targets; break;
        case 1: rq.allowed_targets = &f.allowed; break;
        case 2: rq.hop_dist = &f.hop, rq.max_hop = 3; break;
        case 3: rq.hop_dist = &f.hop; break;  // no_hop_limit: the list is not read
        case 4: rq.target_count = 0; break;
        default: break;
    }
    // One request in 20 gets a negative max_dist and one in 20 gets 0, both of which cast nothing;
    // the rest lie in [0, 0.6), partly above the 0.5 call limit used by the harness so clamping is
    // exercised.
    const uint k = rng() % 20;
    rq.max_dist = k == 0 ? -1.0f : (k == 1 ? 0.0f : 0.6f * float(rng() % 1000) / 1000.0f);
}

// Drawn from the caller's generator before the requests, so the same seed reproduces filters and
// requests together.
Filters random_filters(const Mesh& m, uint num_targets, std::mt19937& rng) {
    Filters f;
    for (std::size_t v = 0; v < m.x.size(); ++v) f.hop.push_back(rng() % 6);
    for (uint t = 0; t < num_targets; ++t)
        if (rng() % 2) f.allowed.push_back(t);
    return f;
}

template <typename Request>
bool admitted(const Request& rq, uint id) {
    // The range test is written as id - begin < count rather than id < begin + count, which avoids
    // overflow of the sum; with begin 10 and count 3 ids 10, 11 and 12 pass and 9 fails the first
    // comparison.
    if (rq.target_count != any_target_count && !(id >= rq.target_begin && id - rq.target_begin < rq.target_count))
        return false;
    // Without a list every id passes; otherwise the id must be in the sorted list.
    return rq.allowed_targets == nullptr ||
           std::binary_search(rq.allowed_targets->begin(), rq.allowed_targets->end(), id);
}

template <typename Request, typename Ids>
bool hop_ok(const Request& rq, const Ids& ids, int n) {
    // A missing hop list or no_hop_limit admits everything without reading the list.
    if (rq.hop_dist == nullptr || rq.max_hop == no_hop_limit) return true;
    // Every one of the target's n vertices must be within max_hop; a single vertex beyond it
    // rejects the target.
    for (int k = 0; k < n; ++k)
        if ((*rq.hop_dist)[ids[k]] > rq.max_hop) return false;
    return true;
}

// Brute force over every face of the subset, in subset order.
std::vector<HitInfo> brute_force_vert(const Mesh& m, const BatchedVertRayRequest& rq, float max_dist) {
    std::vector<HitInfo> hits;
    // Written as a negated comparison so that NaN, like a negative limit, returns no hits.
    if (!(rq.max_dist >= 0.0f) || rq.target_count == 0) return hits;
    const float t = std::min(max_dist, rq.max_dist);
    // A zero call or request limit leaves a zero-length segment, which casts nothing.
    if (!(t > 0.0f)) return hits;
    const float3 d = rq.flip ? -rq.dir : rq.dir;
    const float3 o = m.x[rq.src_vert], e = o + t * d;
    for (const uint f : m.face_subset) {
        const uint3 v = m.faces[f];
        if (!admitted(rq, f) || !hop_ok(rq, v, 3)) continue;
        // Faces holding the source vertex are skipped; the segment starts on them and would report
        // a hit at distance 0.
        if (v.x == rq.src_vert || v.y == rq.src_vert || v.z == rq.src_vert) continue;
        float3 bary;
        float s;
        // s is the segment parameter from o to e, kept only in [0, 1]; the distance is t*s, so t =
        // 0.5 and s = 0.4 give 0.2.
        if (!distance::LineIntersection(o, e, m.x[v.x], m.x[v.y], m.x[v.z], bary, s) || !(s >= 0.0f && s <= 1.0f))
            continue;
        HitInfo h;
        // Flipping swaps roles: the face becomes the source and the vertex the target, and the
        // type becomes face-vertex.
        h.type = rq.flip ? hit_type_fv : hit_type_vf;
        h.src_prim = rq.flip ? f : rq.src_vert;
        h.dst_prim = rq.flip ? rq.src_vert : f;
        // The first two barycentric weights are kept; the third follows as one minus their sum.
        h.bary = float2(bary.x, bary.y);
        h.dist = t * s;
        hits.push_back(h);
    }
    return hits;
}

// Sweeps the source edge along dir over length t and tests every subset edge, passing the
// request's lowest target projection to the sweep.
std::vector<HitInfo> brute_force_edge(const Mesh& m, const BatchedEdgeRayRequest& rq, float max_dist) {
    std::vector<HitInfo> hits;
    if (!(rq.max_dist >= 0.0f) || rq.target_count == 0) return hits;
    const float t = std::min(max_dist, rq.max_dist);
    if (!(t > 0.0f)) return hits;
    const uint2 ab = m.edges[rq.src_edge];
    const EdgeSweep sweep = make_edge_sweep(m.x[ab.x], m.x[ab.y], rq.dir, t, rq.target_proj_min);
    for (const uint j : m.edge_subset) {
        const uint2 q = m.edges[j];
        if (!admitted(rq, j) || !hop_ok(rq, q, 2)) continue;
        // Targets sharing a vertex index with the source are skipped; an edge with a different
        // index at the same position is still tested.
        if (q.x == ab.x || q.x == ab.y || q.y == ab.x || q.y == ab.y) continue;
        float T, alpha, beta;
        if (!edge_sweep_hits_edge(sweep, m.x[q.x], m.x[q.y], T, alpha, beta)) continue;
        HitInfo h;
        h.type = hit_type_ee;
        h.src_prim = rq.src_edge;
        h.dst_prim = j;
        // The sweep returns alpha and beta; the hit stores their complements.
        h.bary = float2(1.0f - alpha, 1.0f - beta);
        // T is stored directly as the distance, without the t*s scaling used for vertex rays.
        h.dist = T;
        hits.push_back(h);
    }
    return hits;
}

using Key = std::tuple<uint, uint, uint, uint, uint, uint>;
// Float fields are compared as bit patterns, so equality is exact and -0 differs from +0; sorting
// makes the comparison independent of hit order, which is checked separately.
std::vector<Key> keys(const std::vector<HitInfo>& hits) {
    std::vector<Key> k;
    for (const HitInfo& h : hits) {
        k.emplace_back(h.type, h.src_prim, h.dst_prim, std::bit_cast<uint>(h.bary.x), std::bit_cast<uint>(h.bary.y),
                       std::bit_cast<uint>(h.dist));
    }
    std::sort(k.begin(), k.end());
    return k;
}

std::vector<BatchedVertRayRequest> random_vert_requests(const Mesh& m, const Filters& f, uint count, std::mt19937& rng) {
    std::vector<BatchedVertRayRequest> rqs(count);
    for (uint r = 0; r < count; ++r) {
        BatchedVertRayRequest& rq = rqs[r];
        // One group per request, so the cast's group r holds exactly request r's hits.
        rq.group_idx = r;
        rq.src_vert = rng() % m.x.size();
        rq.dir = random_direction(rng);
        rq.flip = rng() % 2;
        // Targets are numbered over all faces, not only the subset, so ranges and allowed lists
        // may name faces the hierarchy does not hold.
        randomize_filters(rq, rng, f, static_cast<uint>(m.faces.size()));
    }
    return rqs;
}

std::vector<BatchedEdgeRayRequest> random_edge_requests(const Mesh& m, const Filters& f, uint count, std::mt19937& rng) {
    std::vector<BatchedEdgeRayRequest> rqs(count);
    for (uint r = 0; r < count; ++r) {
        BatchedEdgeRayRequest& rq = rqs[r];
        rq.group_idx = r;
        rq.src_edge = rng() % m.edges.size();
        rq.dir = random_direction(rng);
        // The smallest projection onto dir of any subset edge endpoint; it stays infinite only for
        // an empty subset.
        float lo = std::numeric_limits<float>::infinity();
        for (const uint j : m.edge_subset) {
            lo = std::min({lo, glm::dot(rq.dir, m.x[m.edges[j].x]), glm::dot(rq.dir, m.x[m.edges[j].y])});
        }
        rq.target_proj_min = lo;
        randomize_filters(rq, rng, f, static_cast<uint>(m.edges.size()));
    }
    return rqs;
}

// The rank of every primitive in traversal order (right subtree first).
std::map<uint, uint> traversal_rank(const CachedBVH& bvh) {
    std::map<uint, uint> rank;
    std::vector<int32_t> stack = {0};
    while (!stack.empty()) {
        const CachedBVH::BVHNode& n = bvh.nodes[stack.back()];
        stack.pop_back();
        if (n.left < 0) {
            // rank.size() is read before the entry is inserted, so the first primitive gets rank
            // 0, the next rank 1, and so on.
            for (int32_t s = n.prim_start; s < n.prim_start + n.prim_count; ++s) rank.emplace(bvh.prim_indices[s], rank.size());
        } else {
            stack.push_back(n.left);
            stack.push_back(n.right);
        }
    }
    return rank;
}

// ----- the hierarchy -----

void expect_valid_hierarchy(const CachedBVH& bvh, const std::vector<uint>& subset, const std::vector<float3>& x,
                            const auto& list, int verts_per_prim) {
    // Checks the layout the casts rely on: leaves have left < 0, right = -1 and 1 to 8 primitives;
    // inner nodes are in pre-order with the left child right after its parent; each box is the
    // exact union; each subset primitive sits in one leaf.
    ASSERT_FALSE(bvh.nodes.empty());
    // The node vector must have room for at least 2n + 1 nodes for n primitives.
    EXPECT_GE(bvh.nodes.capacity(), 2 * subset.size() + 1);
    std::vector<uint> seen;
    for (std::size_t i = 0; i < bvh.nodes.size(); ++i) {
        const CachedBVH::BVHNode& n = bvh.nodes[i];
        float3 lo(INFINITY), hi(-INFINITY);
        if (n.left < 0) {
            EXPECT_EQ(n.right, -1);
            EXPECT_GE(n.prim_count, 1);
            EXPECT_LE(n.prim_count, 8);
            for (int32_t s = n.prim_start; s < n.prim_start + n.prim_count; ++s) {
                seen.push_back(bvh.prim_indices[s]);
                for (int k = 0; k < verts_per_prim; ++k) {
                    // Works for faces and edges alike, reading the first verts_per_prim vertex ids
                    // of each primitive.
                    lo = glm::min(lo, x[list[bvh.prim_indices[s]][k]]);
                    hi = glm::max(hi, x[list[bvh.prim_indices[s]][k]]);
                }
            }
        } else {
            EXPECT_EQ(n.prim_start, -1);
            EXPECT_EQ(n.prim_count, 0);
            EXPECT_EQ(n.left, static_cast<int32_t>(i) + 1) << "pre-order, left subtree first";
            EXPECT_GT(n.right, n.left);
            lo = glm::min(bvh.nodes[n.left].aabb_min, bvh.nodes[n.right].aabb_min);
            hi = glm::max(bvh.nodes[n.left].aabb_max, bvh.nodes[n.right].aabb_max);
        }
        // Compared with exact equality: a leaf box is the min and max of its vertex positions,
        // with no padding.
        EXPECT_EQ(n.aabb_min, lo) << "the exact box of the node's vertices, no enlargement (node " << i << ")";
        EXPECT_EQ(n.aabb_max, hi) << i;
    }
    std::sort(seen.begin(), seen.end());
    std::vector<uint> expected = subset;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected) << "every primitive in exactly one leaf";
}

// Seed 1 gives a mesh of about 1200 subset faces and a comparable number of subset edges, deep
// enough for many levels.
TEST(CachedBVH, RandomBuildsAreValid) {
    const Mesh m = random_mesh(1);
    CachedBVH faces, edges;
    faces.build(m.face_subset, m.x, m.faces);
    edges.build(m.edge_subset, m.x, m.edges);
    EXPECT_EQ(faces.kind, bvh_kind_faces);
    EXPECT_EQ(edges.kind, bvh_kind_edges);
    // The hierarchy keeps the address of the positions vector, so the mesh must outlive it.
    EXPECT_EQ(faces.positions, &m.x);
    expect_valid_hierarchy(faces, m.face_subset, m.x, m.faces, 3);
    expect_valid_hierarchy(edges, m.edge_subset, m.x, m.edges, 2);
}

// Short edges around given centroids: c ± (s, s, s) keeps the box extents those of the centroids
// plus 2s on every axis.
struct Soup {
    std::vector<float3> x;
    std::vector<uint2> edges;
    std::vector<uint> ids;
};
// Each centroid c becomes an edge from c - 0.01 to c + 0.01, with ids 0, 1, 2, ... in centroid
// order.
Soup edge_soup(const std::vector<float3>& centroids) {
    Soup s;
    for (const float3& c : centroids) {
        const uint a = static_cast<uint>(s.x.size());
        s.x.push_back(c - float3(0.01f));
        s.x.push_back(c + float3(0.01f));
        s.ids.push_back(static_cast<uint>(s.edges.size()));
        s.edges.emplace_back(a, a + 1);
    }
    return s;
}

TEST(CachedBVH, LeafAndSplitTable) {
    struct Case {
        const char* label;
        std::vector<float3> centroids;
        uint node_count;
        std::vector<uint> left_leaf;  // sorted primitive ids of node 1, when split
    };
    // Builds n centroids from f(i as float, i as integer).
    const auto line = [](uint n, auto f) {
        std::vector<float3> c;
        for (uint i = 0; i < n; ++i) c.push_back(f(float(i), i));
        return c;
    };
    // Eight primitives still fit in one leaf; nine split into four on the left and five on the
    // right along the axis of largest centroid extent, with ties going to x before y, smallest
    // coordinates left. In the z case, z = 2*((2k) mod 9) gives 0, 4, 8, 12, 16, 2, 6, 10, 14,
    // whose four smallest belong to ids 0, 1, 5 and 6.
    const std::vector<Case> cases = {
        {"one primitive: one leaf", line(1, [](float i, uint) { return float3(i); }), 1, {}},
        {"eight primitives: one leaf", line(8, [](float i, uint) { return float3(i, 0, 0); }), 1, {}},
        {"nine: a root over four and five, equal extents split along x",
         line(9, [](float i, uint k) { return float3(i, 8 - i, float((2 * k) % 9)); }), 3, {0, 1, 2, 3}},
        {"ey = ez > ex splits along y (smallest y left)",
         line(9, [](float i, uint k) { return float3(0.5f * i, 8 - i, float((2 * k) % 9)); }), 3, {5, 6, 7, 8}},
        {"ez largest splits along z",
         line(9, [](float i, uint k) { return float3(i, 8 - i, 2.0f * float((2 * k) % 9)); }), 3, {0, 1, 5, 6}},
        {"ex = ez > ey splits along x",
         line(9, [](float i, uint k) { return float3(i, 0.5f * i, float((2 * k) % 9)); }), 3, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Soup s = edge_soup(c.centroids);
        CachedBVH bvh;
        bvh.build(s.ids, s.x, s.edges);
        ASSERT_EQ(bvh.nodes.size(), c.node_count);
        expect_valid_hierarchy(bvh, s.ids, s.x, s.edges, 2);
        if (c.node_count == 1) {
            EXPECT_EQ(bvh.nodes[0].prim_start, 0);
            EXPECT_EQ(bvh.nodes[0].prim_count, static_cast<int32_t>(s.ids.size()));
            continue;
        }
        EXPECT_EQ(bvh.nodes[0].left, 1);
        EXPECT_EQ(bvh.nodes[0].right, 2);
        EXPECT_EQ(bvh.nodes[1].prim_count, 4);
        EXPECT_EQ(bvh.nodes[2].prim_count, 5);
        // Node 1's primitives are read as the first four entries of prim_indices.
        std::vector<uint> left(bvh.prim_indices.begin(), bvh.prim_indices.begin() + 4);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left_leaf);
    }
}

// An empty subset builds no nodes; a cast still returns one empty vector per group and leaves the
// statistics as they were.
TEST(CachedBVH, EmptySubsetHasNoNodesAndCastsNothing) {
    const Mesh m = random_mesh(2, 4);
    CachedBVH faces, edges;
    faces.build({}, m.x, m.faces);
    edges.build({}, m.x, m.edges);
    EXPECT_TRUE(faces.nodes.empty());
    EXPECT_TRUE(edges.nodes.empty());
    BatchedVertRayRequest vr;
    vr.dir = float3(0, 1, 0);
    vr.max_dist = 1.0f;
    BatchedEdgeRayRequest er;
    er.dir = float3(0, 1, 0);
    er.max_dist = 1.0f;
    BatchedRaycastStats stats;
    // Preset to 5 so an unchanged value shows that the empty hierarchy counts no requests.
    stats.request_count = 5;
    const auto three_empty = [](const Groups& g) {
        return g.size() == 3 && g[0].empty() && g[1].empty() && g[2].empty();
    };
    EXPECT_TRUE(three_empty(faces.ray_cast_from_verts_batched({vr}, m.faces, 3, 1.0f, &stats)));
    EXPECT_TRUE(three_empty(edges.ray_cast_from_edges_batched({er}, m.edges, m.edges, 3, 1.0f, &stats)));
    EXPECT_EQ(stats.request_count, 5u) << "counters unchanged";
    EXPECT_EQ(stats.node_visits, 0u);
}

// ----- the slab test -----

TEST(RayEntersBox, SlabTableIncludingAxisAlignedRaysOnBoxPlanes) {
    // The unit box is closed: rays starting on its planes, edges or corners count as entering,
    // even when they run along a face or away from it.
    const float3 lo(0.0f), hi(1.0f);
    struct Case {
        const char* label;
        float3 o, d;
        float t;
        bool enters;
    };
    // A subnormal float; its reciprocal overflows to infinity, which the slab test must still
    // handle.
    const float tiny = 1e-39f;  // 1/tiny overflows
    const std::vector<Case> cases = {
        {"through the middle", {0.5f, 0.5f, -1}, {0, 0, 1}, 2, true},
        {"stops short", {0.5f, 0.5f, -1}, {0, 0, 1}, 0.5f, false},
        {"points away", {0.5f, 0.5f, -1}, {0, 0, -1}, 2, false},
        {"starts inside", {0.5f, 0.5f, 0.5f}, {1, 1, 1}, 0.01f, true},
        {"parallel outside the slab", {1.5f, 0.5f, -1}, {0, 0, 1}, 2, false},
        {"axis-aligned, origin on the lower x plane", {0, 0.5f, -1}, {0, 0, 1}, 2, true},
        {"axis-aligned, origin on the upper y plane", {0.5f, 1, -1}, {0, 0, 1}, 2, true},
        {"axis-aligned, origin on an edge of the box", {0, 1, -1}, {0, 0, 1}, 2, true},
        {"negative zero components on the planes", {0, 1, -1}, {-0.0f, -0.0f, 1}, 2, true},
        {"origin on a face, moving along it", {0, 0.5f, 0.5f}, {0, 1, 0}, 2, true},
        {"origin on a corner, moving away", {1, 1, 1}, {0, 0, 1}, 2, true},
        {"tiny component with the origin on the plane", {0, 0.5f, -1}, {tiny, 0, 1}, 2, true},
        {"tiny component outside the slab", {-0.5f, 0.5f, -1}, {tiny, 0, 1}, 2, false},
    };
    for (const Case& c : cases) {
        const float3 e = c.o + c.t * c.d;
        // The larger absolute coordinate of the two segment ends; for "through the middle" the
        // ends are (0.5, 0.5, -1) and (0.5, 0.5, 1), giving 1.
        const float scale = std::max(max_abs_component(c.o), max_abs_component(e));
        EXPECT_EQ(ray_enters_box(c.o, c.d, 1.0f / c.d, c.t, scale, lo, hi), c.enters) << c.label;
    }
    // A flat box (a leaf of triangles in one plane) entered by a ray from a vertex of it.
    EXPECT_TRUE(ray_enters_box(float3(0, 0, 0), float3(0, 0, 1), 1.0f / float3(0, 0, 1), 1.0f, 1.0f, float3(0, 0, 0),
                               float3(1, 1, 0)));
}

// ----- casts against brute force -----

// What the brute-force harness needs of a cast kind.
struct VertCasts {
    // Each seed builds a fresh mesh; 3000 requests per seed.
    static constexpr uint seeds[2] = {3, 4};
    static uint target_count(const Mesh& m) { return static_cast<uint>(m.faces.size()); }
    static auto requests(const Mesh& m, const Filters& f, std::mt19937& rng) {
        return random_vert_requests(m, f, 3000, rng);
    }
    static void build(CachedBVH& bvh, const Mesh& m) { bvh.build(m.face_subset, m.x, m.faces); }
    static Groups cast(const CachedBVH& bvh, const Mesh& m, const std::vector<BatchedVertRayRequest>& rqs, float mx,
                       BatchedRaycastStats* st) {
        return bvh.ray_cast_from_verts_batched(rqs, m.faces, static_cast<uint>(rqs.size()), mx, st);
    }
    static std::vector<HitInfo> brute_force(const Mesh& m, const BatchedVertRayRequest& rq, float mx) {
        return brute_force_vert(m, rq, mx);
    }
    // The face is the source of a flipped (face-vertex) hit and the target otherwise.
    static uint target(const HitInfo& h) { return h.type == hit_type_fv ? h.src_prim : h.dst_prim; }
    // The stored vertex lists: the ray's vertex and the face's three.
    static void check_verts(const Mesh& m, const BatchedVertRayRequest& rq, const HitInfo& h) {
        const uint3 f = m.faces[target(h)];
        // Flipping swaps which vertex list holds the single vertex and which holds the face.
        const uint* vert = rq.flip ? h.dst_verts : h.src_verts;
        const uint* face = rq.flip ? h.src_verts : h.dst_verts;
        EXPECT_EQ(vert[0], rq.src_vert);
        // Unused list entries are filled with absent_index.
        EXPECT_EQ(vert[1], absent_index);
        EXPECT_EQ(uint3(face[0], face[1], face[2]), f);
    }
};

struct EdgeCasts {
    // Two seeds with 2000 requests each; the same edge list serves as both source and target list.
    static constexpr uint seeds[2] = {5, 6};
    static uint target_count(const Mesh& m) { return static_cast<uint>(m.edges.size()); }
    static auto requests(const Mesh& m, const Filters& f, std::mt19937& rng) {
        return random_edge_requests(m, f, 2000, rng);
    }
    static void build(CachedBVH& bvh, const Mesh& m) { bvh.build(m.edge_subset, m.x, m.edges); }
    static Groups cast(const CachedBVH& bvh, const Mesh& m, const std::vector<BatchedEdgeRayRequest>& rqs, float mx,
                       BatchedRaycastStats* st) {
        return bvh.ray_cast_from_edges_batched(rqs, m.edges, m.edges, static_cast<uint>(rqs.size()), mx, st);
    }
    static std::vector<HitInfo> brute_force(const Mesh& m, const BatchedEdgeRayRequest& rq, float mx) {
        return brute_force_edge(m, rq, mx);
    }
    static uint target(const HitInfo& h) { return h.dst_prim; }
    static void check_verts(const Mesh& m, const BatchedEdgeRayRequest& rq, const HitInfo& h) {
        EXPECT_EQ(uint2(h.src_verts[0], h.src_verts[1]), m.edges[rq.src_edge]);
        EXPECT_EQ(uint2(h.dst_verts[0], h.dst_verts[1]), m.edges[h.dst_prim]);
        // Edges fill two of the three slots; the third is absent_index on both sides.
        EXPECT_EQ(h.src_verts[2], absent_index);
        EXPECT_EQ(h.dst_verts[2], absent_index);
    }
};

// Every request's hits equal brute force over the whole subset, in traversal order; the
// counters add up.
template <typename Kind>
void expect_casts_equal_brute_force() {
    // For each seed a mesh, filters and requests are drawn, one batched cast is made, and every
    // request is compared with brute force.
    for (const uint seed : Kind::seeds) {
        SCOPED_TRACE(seed);
        const Mesh m = random_mesh(seed);
        std::mt19937 rng(seed);
        const Filters f = random_filters(m, Kind::target_count(m), rng);
        const auto rqs = Kind::requests(m, f, rng);
        CachedBVH bvh;
        Kind::build(bvh, m);
        BatchedRaycastStats stats;
        // Request limits run up to 0.6, so this call limit of 0.5 clamps some of them.
        const float call_max = 0.5f;
        const Groups got = Kind::cast(bvh, m, rqs, call_max, &stats);
        ASSERT_EQ(got.size(), rqs.size());
        const auto rank = traversal_rank(bvh);
        std::size_t total = 0;
        for (std::size_t r = 0; r < rqs.size(); ++r) {
            // Equal as sorted bit-exact keys, so the hierarchy finds exactly the brute-force hits
            // with identical numbers.
            EXPECT_EQ(keys(got[r]), keys(Kind::brute_force(m, rqs[r], call_max))) << "request " << r;
            total += got[r].size();
            for (std::size_t h = 0; h < got[r].size(); ++h) {
                const HitInfo& hit = got[r][h];
                EXPECT_EQ(hit.group, r);
                EXPECT_EQ(hit.flag, 0u);
                EXPECT_EQ(hit.dir, rqs[r].dir) << "dir is stored as given";
                Kind::check_verts(m, rqs[r], hit);
                if (h > 0) {
                    // A strictly increasing rank means hits follow traversal order, right subtree
                    // first, and no target repeats within one request.
                    EXPECT_LT(rank.at(Kind::target(got[r][h - 1])), rank.at(Kind::target(hit))) << "traversal order";
                }
            }
        }
        // Without enough hits the comparison with brute force could pass vacuously.
        EXPECT_GT(total, 200u) << "the random rays must reach targets";
        EXPECT_EQ(stats.request_count, rqs.size());
        EXPECT_EQ(stats.hit_count, total);
        EXPECT_GT(stats.filter_rejects, 0u);
        EXPECT_GT(stats.hop_rejects, 0u);
        // Each primitive test ends as a filter reject, a hop reject, a hit, or a miss, so tests
        // must at least cover the first three.
        EXPECT_GE(stats.prim_tests, stats.filter_rejects + stats.hop_rejects + stats.hit_count);
    }
}

TEST(BatchedRaycast, VertexCastsEqualBruteForce) { expect_casts_equal_brute_force<VertCasts>(); }
TEST(BatchedRaycast, EdgeCastsEqualBruteForce) { expect_casts_equal_brute_force<EdgeCasts>(); }

// The exact edge test against double precision: an accepted hit's two points agree.
TEST(EdgeSweep, AcceptedHitsMeetInDoublePrecision) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    uint accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        const float3 pa(u(rng), u(rng), u(rng)), pb(u(rng), u(rng), u(rng)), d(u(rng), u(rng), u(rng));
        const float3 q0(u(rng), u(rng), u(rng)), q1(u(rng), u(rng), u(rng));
        const EdgeSweep s = make_edge_sweep(pa, pb, d, 1.0f, -INFINITY);
        float T, a, b;
        if (!edge_sweep_hits_edge(s, q0, q1, T, a, b)) continue;
        ++accepted;
        for (int k = 0; k < 3; ++k) {
            // Both points are recomputed in double: the swept point pa + a(pb - pa) + T d and the
            // target point q0 + b(q1 - q0); they must agree within 1e-3 on each axis.
            const double on_sweep = double(pa[k]) + a * (double(pb[k]) - pa[k]) + double(T) * d[k];
            const double on_target = double(q0[k]) + b * (double(q1[k]) - q0[k]);
            EXPECT_NEAR(on_sweep, on_target, 1e-3) << i;
        }
        EXPECT_TRUE(T >= 0 && T <= 1 && a >= 0 && a <= 1 && b >= 0 && b <= 1);
    }
    // At least 500 accepted hits, so the precision check is not vacuous.
    EXPECT_GT(accepted, 500u);
}

// ----- hand-made cases -----

TEST(BatchedRaycast, HandMadeHitsAndFilters) {
    // Face 0 (0,1,2) in z = 0; vertex 3 above it; face 1 (3,4,5) contains vertex 3.
    const std::vector<float3> x = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.25f, 0.5f, 1}, {2, 0, 1}, {0, 2, -1}};
    // The ray from vertex 3 at (0.25, 0.5, 1) going down meets face 0 at (0.25, 0.5, 0), distance
    // 1; there the weights of vertices 0, 1, 2 are 0.25, 0.25 and 0.5, which gives bary (0.25,
    // 0.25).
    const std::vector<uint3> faces = {uint3(0, 1, 2), uint3(3, 4, 5)};
    CachedBVH bvh;
    bvh.build({0, 1}, x, faces);
    BatchedVertRayRequest rq;
    rq.src_vert = 3;
    rq.dir = float3(0, 0, -1);
    rq.max_dist = 2.0f;
    // The call limit of 5 exceeds the request's 2, so the segment has length 2.
    auto hits = bvh.ray_cast_from_verts_batched({rq}, faces, 1, 5.0f, nullptr)[0];
    ASSERT_EQ(hits.size(), 1u) << "the face holding the source vertex is skipped";
    EXPECT_EQ(hits[0].type, hit_type_vf);
    EXPECT_EQ(hits[0].src_prim, 3u);
    EXPECT_EQ(hits[0].dst_prim, 0u);
    EXPECT_EQ(hits[0].dst_verts[2], 2u);
    EXPECT_EQ(hits[0].src_verts[1], absent_index);
    EXPECT_FLOAT_EQ(hits[0].dist, 1.0f);
    EXPECT_FLOAT_EQ(hits[0].bary.x, 0.25f);
    EXPECT_FLOAT_EQ(hits[0].bary.y, 0.25f);

    // Flipped: runs along −dir, stores dir unchanged, FV with source and target swapped.
    rq.flip = 1;
    // With dir +z and the flip, the segment runs down along the same path as before.
    rq.dir = float3(0, 0, 1);
    hits = bvh.ray_cast_from_verts_batched({rq}, faces, 1, 5.0f, nullptr)[0];
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].type, hit_type_fv);
    EXPECT_EQ(hits[0].src_prim, 0u);
    EXPECT_EQ(hits[0].dst_prim, 3u);
    // The face is now the source, so src_verts holds (0, 1, 2).
    EXPECT_EQ(hits[0].src_verts[1], 1u);
    EXPECT_EQ(hits[0].dst_verts[0], 3u);
    EXPECT_EQ(hits[0].dir, float3(0, 0, 1));

    // Requests that cast nothing still count as requests, with no node visit.
    struct Quiet {
        const char* label;
        uint target_count;
        float max_dist, call_max;
    };
    // Each case passes two identical requests: both are counted, yet none visits a node; NaN fails
    // the non-negative test like -1.
    for (const Quiet& q : {Quiet{"target_count 0", 0, 2, 5}, Quiet{"max_dist 0", any_target_count, 0, 5},
                           Quiet{"negative max_dist", any_target_count, -1, 5},
                           Quiet{"NaN max_dist", any_target_count, NAN, 5},
                           Quiet{"call max_dist 0", any_target_count, 2, 0}}) {
        BatchedVertRayRequest r = rq;
        r.target_count = q.target_count;
        r.max_dist = q.max_dist;
        BatchedRaycastStats st;
        EXPECT_TRUE(bvh.ray_cast_from_verts_batched({r, r}, faces, 1, q.call_max, &st)[0].empty()) << q.label;
        EXPECT_EQ(st.request_count, 2u) << q.label;
        EXPECT_EQ(st.node_visits, 0u) << q.label;
    }
    // Too short by a little: the ray ends above the plane.
    rq.max_dist = 0.999f;
    EXPECT_TRUE(bvh.ray_cast_from_verts_batched({rq}, faces, 1, 5.0f, nullptr)[0].empty());
}

TEST(BatchedRaycast, EdgeHitAndSharedVertexSkip) {
    // Source edge 0: (−1,0,0)–(1,0,0) swept along +z; edge 1 crosses the sweep at z = 1;
    // edge 2 has the same geometry as edge 1 but shares vertex 1 with the source.
    const std::vector<float3> x = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 1}, {0, 1, 1}, {1, 0, 0}};
    // Edge 3 starts at vertex 4, which has the position of vertex 1 but a different index, so it
    // is not skipped.
    const std::vector<uint2> edges = {uint2(0, 1), uint2(2, 3), uint2(1, 3), uint2(4, 3)};
    CachedBVH bvh;
    bvh.build({1, 2, 3}, x, edges);
    BatchedEdgeRayRequest rq;
    rq.dir = float3(0, 0, 1);
    rq.max_dist = 2.0f;
    rq.target_proj_min = -10.0f;
    BatchedRaycastStats st;
    const auto hits = bvh.ray_cast_from_edges_batched({rq}, edges, edges, 1, 5.0f, &st)[0];
    std::set<uint> targets;
    for (const HitInfo& h : hits) targets.insert(h.dst_prim);
    EXPECT_EQ(targets, (std::set<uint>{1, 3})) << "edge 2 shares vertex 1 with the source; edge 3 only its position";
    for (const HitInfo& h : hits) {
        EXPECT_EQ(h.type, hit_type_ee);
        if (h.dst_prim != 1) continue;
        // Edge 1 runs from (0, -1, 1) to (0, 1, 1) and meets the swept edge at (0, 0, 1): distance
        // 1, halfway along both edges, so both stored complements are 0.5.
        EXPECT_FLOAT_EQ(h.dist, 1.0f);
        EXPECT_FLOAT_EQ(h.bary.x, 0.5f);
        EXPECT_FLOAT_EQ(h.bary.y, 0.5f);
    }
    float3 lo, hi;
    // The box of the edge together with its copy moved by dir*2: x from -1 to 1, y 0, z from 0 to
    // 2.
    CachedBVH::compute_swept_aabb(x[0], x[1], rq.dir, 2.0f, lo, hi);
    EXPECT_EQ(lo, float3(-1, 0, 0));
    EXPECT_EQ(hi, float3(1, 0, 2));
}

// Hits of several requests of one group follow request order; the output is the same for
// 1 and 8 workers, counters included.
TEST(BatchedRaycast, GroupsInRequestOrderAndSameForAnyWorkerCount) {
    const Mesh m = random_mesh(7);
    std::mt19937 rng(7);
    const Filters f = random_filters(m, static_cast<uint>(m.faces.size()), rng);
    auto rqs = random_vert_requests(m, f, 2000, rng);
    // Groups are redrawn in 0..4, so each group mixes hundreds of requests.
    for (auto& rq : rqs) rq.group_idx = rng() % 5;
    CachedBVH bvh;
    bvh.build(m.face_subset, m.x, m.faces);
    Groups expected(5);
    // Expected hits come from casting each request alone and appending to its group in request
    // order.
    for (const auto& rq : rqs) {
        const auto one = bvh.ray_cast_from_verts_batched({rq}, m.faces, 5, 0.5f, nullptr);
        expected[rq.group_idx].insert(expected[rq.group_idx].end(), one[rq.group_idx].begin(), one[rq.group_idx].end());
    }
    std::vector<BatchedRaycastStats> stats;
    for (const uint workers : {1u, 8u}) {
        // The scheduler is bound only around the batched call; with 1 and with 8 workers, hits
        // must match in order with bit-exact distances.
        compute::Scheduler scheduler(workers);
        scheduler.bind();
        stats.emplace_back();
        const Groups got = bvh.ray_cast_from_verts_batched(rqs, m.faces, 5, 0.5f, &stats.back());
        scheduler.unbind();
        ASSERT_EQ(got.size(), 5u);
        for (uint g = 0; g < 5; ++g) {
            ASSERT_EQ(got[g].size(), expected[g].size()) << workers;
            for (std::size_t h = 0; h < got[g].size(); ++h) {
                EXPECT_EQ(got[g][h].src_prim, expected[g][h].src_prim);
                EXPECT_EQ(got[g][h].dst_prim, expected[g][h].dst_prim);
                EXPECT_EQ(std::bit_cast<uint>(got[g][h].dist), std::bit_cast<uint>(expected[g][h].dist));
            }
        }
    }
    EXPECT_EQ(stats[0].node_visits, stats[1].node_visits);
    EXPECT_EQ(stats[0].prim_tests, stats[1].prim_tests);
    EXPECT_EQ(stats[0].hit_count, stats[1].hit_count);
}

// ----- the cache -----

TEST(BVHCache, KeysHashAndStablePointers) {
    // The empty vector hashes to 0.
    EXPECT_EQ(BVHCache::vector_hash({}), 0u);
    // Recomputes the hash of {7, 9} by hand: a seed of 2, then each element mixed in with the
    // constant, a left shift by 6 and a right shift by 2, which makes the result depend on order.
    uint64_t s = 2;
    for (const uint v : {7u, 9u}) s ^= v + 0x9E3779B97F4A7C15ull + (s << 6) + (s >> 2);
    EXPECT_EQ(BVHCache::vector_hash({7, 9}), s);
    EXPECT_NE(BVHCache::vector_hash({7, 9}), BVHCache::vector_hash({9, 7}));

    const Mesh m = random_mesh(8, 6);
    BVHCache cache;
    // With the all-ones key the cache keys on the subset: the same subset returns the same
    // hierarchy and another subset a new one.
    const CachedBVH* a = cache.get_or_build(m.face_subset, m.x, m.faces, 0xFFFFFFFFu);
    EXPECT_EQ(cache.get_or_build(m.face_subset, m.x, m.faces, 0xFFFFFFFFu), a) << "same subset, same hierarchy";
    const CachedBVH* b = cache.get_or_build({0, 1, 2}, m.x, m.faces, 0xFFFFFFFFu);
    EXPECT_NE(a, b);
    const CachedBVH* k = cache.get_or_build({0, 1, 2}, m.x, m.faces, 4);
    // An explicit key returns the entry already built under it, ignoring the new subset and even
    // the primitive kind; k still holds the three primitives of {0, 1, 2}.
    EXPECT_EQ(cache.get_or_build({5, 6}, m.x, m.faces, 4), k) << "an explicit key is used as given";
    EXPECT_EQ(cache.get_or_build(m.edge_subset, m.x, m.edges, 4), k) << "and shared across kinds";
    EXPECT_EQ(k->prim_indices.size(), 3u);
    const std::vector<uint> a_prims = a->prim_indices;
    // Adds one entry per face; the first hierarchy must keep its address and contents afterwards.
    for (uint i = 0; i < m.faces.size(); ++i) cache.get_or_build({i}, m.x, m.faces, 1000 + i);
    EXPECT_EQ(cache.get_or_build(m.face_subset, m.x, m.faces, 0xFFFFFFFFu), a) << "entries never move";
    EXPECT_EQ(a->prim_indices, a_prims);
    const CachedBVH* e = cache.get_or_build(m.edge_subset, m.x, m.edges, 0xFFFFFFFFu);
    EXPECT_EQ(e->kind, bvh_kind_edges);

    // Concurrent requests for one key get one hierarchy.
    BVHCache shared;
    std::vector<const CachedBVH*> got(8);
    std::vector<std::thread> threads;
    for (uint i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] { got[i] = shared.get_or_build(m.face_subset, m.x, m.faces, 0xFFFFFFFFu); });
    }
    for (auto& t : threads) t.join();
    for (const CachedBVH* p : got) EXPECT_EQ(p, got[0]);
}

TEST(BatchedRaycastDeathTest, OutOfRangeRequestsAreFatal) {
    // The threadsafe style re-runs the test binary for each death check instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<float3> x = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<uint3> faces = {uint3(0, 1, 2)};
    const std::vector<uint2> edges = {uint2(0, 1)};
    CachedBVH fb, eb;
    fb.build({0}, x, faces);
    eb.build({0}, x, edges);
    BatchedVertRayRequest vr;
    vr.group_idx = 2;
    // group_idx 2 with a group count of 2 is out of range.
    EXPECT_DEATH(fb.ray_cast_from_verts_batched({vr}, faces, 2, 1.0f, nullptr),
                 "Batched vertex ray request 0 has group_idx 2 out of range 2\\.");
    vr.group_idx = 0;
    // Only three positions exist, so vertex 3 is out of range.
    vr.src_vert = 3;
    EXPECT_DEATH(fb.ray_cast_from_verts_batched({vr}, faces, 1, 1.0f, nullptr),
                 "Batched vertex ray request 0 has source vertex 3 out of range 3\\.");
    BatchedEdgeRayRequest er;
    // Only one edge exists, so edge 1 is out of range.
    er.src_edge = 1;
    EXPECT_DEATH(eb.ray_cast_from_edges_batched({er}, edges, edges, 1, 1.0f, nullptr),
                 "Batched edge ray request 0 has source edge 1 out of range 1\\.");
    vr.src_vert = 0;
    vr.dir = float3(0, 0, 1);
    vr.max_dist = 1.0f;
    // A hop list covering vertex 0 only; face 0 needs entries for vertices 0, 1 and 2.
    const std::vector<uint> short_hops = {0};
    vr.hop_dist = &short_hops;
    vr.max_hop = 2;
    const std::vector<float3> above = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.2f, 0.2f, -1}};
    CachedBVH hb;
    // Built on positions that include vertex 3 at (0.2, 0.2, -1), so the source is valid and the
    // ray of length min(1, 2) = 1 reaches face 0, whose vertices the short hop list cannot cover.
    hb.build({0}, above, faces);
    vr.src_vert = 3;
    EXPECT_DEATH(hb.ray_cast_from_verts_batched({vr}, faces, 1, 2.0f, nullptr),
                 "Batched vertex ray request 0 reached face 0 with vertex ids \\(0, 1, 2\\) out of hop-distance range 1\\.");
}

}  // namespace
}  // namespace qrl::RayCasting
