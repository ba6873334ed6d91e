/*
 * Tests PRP hit clustering: bucketing hits by source primitive, finding adjacent hits, testing
 * whether a hit touches a contour's boundary, building canonical keys, culling each slot's
 * clusters down to one kept component, adding links through solid interiors, and validating the
 * adjacency. Neighbourhood restates adjacency from face and edge vertex words, and a union-find
 * labelling restates the cluster ids and the kept choice, so both serve as independent oracles.
 * Culling runs under a scheduler with one worker and with eight, one slot per parallel iteration,
 * and both runs must match the oracle. Death tests check the messages for adjacency that leaves
 * its slot or is one-way.
 */
#include "Solver/CollisionDetector/PrpHost/prp_hit_clusters.h"

#include "Compute/scheduler.h"
#include "Solver/Utils/cpu_parallel.h"
#include "support/host_union_find.h"
#include "support/intersection_fixtures.h"
#include "support/test_scenes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <tuple>

namespace {

using namespace qrl;
using qrl::test::HostUnionFind;
using RayCasting::HitInfo;
using RayCasting::hit_type_ee;
using RayCasting::hit_type_fv;
using RayCasting::hit_type_vf;

/// A hit of the given type between source primitive p and target primitive q, its vertex
/// words taken from the mesh.
HitInfo make_hit(const HostMeshData& mesh, uint type, uint p, uint q, uint flag = 0) {
    // The vertex words follow the primitives: one word for a vertex, the two ends of an edge, the
    // three corners of a face; for VF the source word is p itself.
    HitInfo h;
    h.type = type;
    h.flag = flag;
    h.src_prim = p;
    h.dst_prim = q;
    const auto set_face = [&](uint* out, uint f) {
        out[0] = mesh.sa_faces[f].x;
        out[1] = mesh.sa_faces[f].y;
        out[2] = mesh.sa_faces[f].z;
    };
    const auto set_edge = [&](uint* out, uint e) {
        out[0] = mesh.sa_edges[e].x;
        out[1] = mesh.sa_edges[e].y;
    };
    if (type == hit_type_vf) {
        h.src_verts[0] = p;
        set_face(h.dst_verts, q);
    } else if (type == hit_type_ee) {
        set_edge(h.src_verts, p);
        set_edge(h.dst_verts, q);
    } else {
        set_face(h.src_verts, p);
        h.dst_verts[0] = q;
    }
    return h;
}

/// Mesh neighbourhood restated from the vertex words alone.
struct Neighbourhood {
    // Holds a reference to the mesh, so it must not outlive it.
    const HostMeshData& mesh;
    bool face_has(uint f, uint v) const {
        const uint3 t = mesh.sa_faces[f];
        return t.x == v || t.y == v || t.z == v;
    }
    bool edge_has(uint e, uint v) const { return mesh.sa_edges[e].x == v || mesh.sa_edges[e].y == v; }
    bool edge_in_face(uint e, uint f) const { return face_has(f, mesh.sa_edges[e].x) && face_has(f, mesh.sa_edges[e].y); }
    // This is a linear scan over all edges on every call, which keeps the oracle independent of
    // any mesh adjacency tables.
    bool verts_linked(uint a, uint b) const {
        if (a == b) return false;
        for (uint e = 0; e < mesh.num_edges; ++e) {
            if (edge_has(e, a) && edge_has(e, b)) return true;
        }
        return false;
    }
    // Two distinct edges of one face; an edge is never linked to itself.
    bool edges_share_face(uint a, uint b) const {
        if (a == b) return false;
        for (uint f = 0; f < mesh.num_faces; ++f) {
            if (edge_in_face(a, f) && edge_in_face(b, f)) return true;
        }
        return false;
    }
    /// Whether hits a and b (in this order of types) are linked.
    bool ordered(const HitInfo& a, const HitInfo& b) const {
        // Each pair of types is checked in one order only, and linked tries both orders, so an FV
        // hit followed by a VF hit goes through the VF-FV rule. Two VF hits are linked when their
        // source vertices share an edge and their target face is the same.
        if (a.type == hit_type_vf && b.type == hit_type_vf) {
            return verts_linked(a.src_prim, b.src_prim) && a.dst_prim == b.dst_prim;
        }
        // For VF then FV, the FV source face contains the VF vertex and the VF target face
        // contains the FV target vertex.
        if (a.type == hit_type_vf && b.type == hit_type_fv) {
            return face_has(b.src_prim, a.src_prim) && face_has(a.dst_prim, b.dst_prim);
        }
        // For VF then EE, the EE source edge contains the VF vertex and the EE target edge lies in
        // the VF target face.
        if (a.type == hit_type_vf && b.type == hit_type_ee) {
            return edge_has(b.src_prim, a.src_prim) && edge_in_face(b.dst_prim, a.dst_prim);
        }
        // For two EE hits, one side is the same edge and the other side is two distinct edges of
        // one face.
        if (a.type == hit_type_ee && b.type == hit_type_ee) {
            return (a.src_prim == b.src_prim && edges_share_face(a.dst_prim, b.dst_prim)) ||
                   (edges_share_face(a.src_prim, b.src_prim) && a.dst_prim == b.dst_prim);
        }
        // For EE then FV, the EE source edge lies in the FV source face and the EE target edge
        // contains the FV target vertex.
        if (a.type == hit_type_ee && b.type == hit_type_fv) {
            return edge_in_face(a.src_prim, b.src_prim) && edge_has(a.dst_prim, b.dst_prim);
        }
        // For two FV hits, the source face is the same and the target vertices share an edge.
        if (a.type == hit_type_fv && b.type == hit_type_fv) {
            return a.src_prim == b.src_prim && verts_linked(a.dst_prim, b.dst_prim);
        }
        // Any other order of types is handled by the reversed call in linked.
        return false;
    }
    bool linked(const HitInfo& a, const HitInfo& b) const { return ordered(a, b) || ordered(b, a); }
};

/// Distinct random hits over the mesh, dense enough that many are neighbours.
std::vector<HitInfo> random_hits(const HostMeshData& mesh, uint count, uint seed) {
    // The (type, p, q) set rejects repeats, so the loop only ends once count distinct triples
    // exist; count must not exceed the number of possible triples.
    std::mt19937 rng(seed);
    std::set<std::tuple<uint, uint, uint>> seen;
    std::vector<HitInfo> hits;
    while (hits.size() < count) {
        // type is drawn as 0, 1 or 2 and compared with the three hit-type constants to pick the
        // primitive ranges.
        const uint type = rng() % 3;
        const uint p = type == hit_type_vf ? rng() % mesh.num_verts
                                           : (type == hit_type_ee ? rng() % mesh.num_edges : rng() % mesh.num_faces);
        const uint q = type == hit_type_vf ? rng() % mesh.num_faces
                                           : (type == hit_type_ee ? rng() % mesh.num_edges : rng() % mesh.num_verts);
        if (seen.insert({type, p, q}).second) hits.push_back(make_hit(mesh, type, p, q));
    }
    return hits;
}

// find_adjacent_hits against the neighbourhood restated from the vertex words, over random
// hits on a small grid: the same set, no duplicates, symmetric; a filter keeps exactly the
// matching candidates, and an interleaved bucket layout (stride 2, offset 1) gives the
// same lists.
TEST(PrpHitClusters, AdjacencyMatchesBruteForceNeighbourhood) {
    // A small cloth grid; 260 hits over it are dense enough that many of them share primitives.
    const test::SimScene scene({test::cloth_grid(4, 0.25f)});
    const HostMeshData& mesh = scene.mesh;
    const std::vector<HitInfo> hits = random_hits(mesh, 260, 7);
    const uint n = static_cast<uint>(hits.size());
    // The buckets are sized from the mesh, then given hits 0 to n.
    PrpHitBuckets buckets = PrpHitBuckets::for_mesh(mesh);
    buckets.fill(hits, 0, n);
    const Neighbourhood oracle{mesh};

    // Each bucket list is copied to the odd positions of a list twice as long, the layout read
    // with stride 2 and offset 1; even positions stay empty and must never be read.
    std::vector<std::vector<uint>> interleaved[3];
    const std::vector<std::vector<uint>>* plain[3] = {&buckets.vf_hits_by_src_vert, &buckets.ee_hits_by_src_edge,
                                                      &buckets.fv_hits_by_src_face};
    for (int k = 0; k < 3; ++k) {
        interleaved[k].resize(2 * plain[k]->size());
        for (std::size_t p = 0; p < plain[k]->size(); ++p) interleaved[k][2 * p + 1] = (*plain[k])[p];
    }
    // filter[j] is j mod 3, and passing filter value 1 must keep exactly the neighbours with that
    // value, in the same order.
    std::vector<uint> filter(n);
    for (uint j = 0; j < n; ++j) filter[j] = j % 3;

    std::vector<std::vector<uint>> adjacency(n);
    uint link_count = 0;
    for (uint h = 0; h < n; ++h) {
        // Stride 1, offset 0 and no filter give the plain layout.
        adjacency[h] = find_adjacent_hits(hits, h, mesh, buckets.vf_hits_by_src_vert, buckets.ee_hits_by_src_edge,
                                          buckets.fv_hits_by_src_face, 1, 0, nullptr, 0);
        std::set<uint> expected;
        for (uint j = 0; j < n; ++j) {
            if (j != h && oracle.linked(hits[h], hits[j])) expected.insert(j);
        }
        const std::set<uint> got(adjacency[h].begin(), adjacency[h].end());
        // Comparing the set's size with the list's size detects duplicate neighbours.
        EXPECT_EQ(got.size(), adjacency[h].size()) << "duplicate neighbour of hit " << h;
        EXPECT_EQ(got, expected) << "hit " << h << " type " << hits[h].type;
        link_count += static_cast<uint>(got.size());

        EXPECT_EQ(find_adjacent_hits(hits, h, mesh, interleaved[0], interleaved[1], interleaved[2], 2, 1, nullptr, 0),
                  adjacency[h]);
        std::vector<uint> filtered;
        for (const uint j : adjacency[h]) {
            if (filter[j] == 1) filtered.push_back(j);
        }
        EXPECT_EQ(find_adjacent_hits(hits, h, mesh, buckets.vf_hits_by_src_vert, buckets.ee_hits_by_src_edge,
                                     buckets.fv_hits_by_src_face, 1, 0, &filter, 1),
                  filtered);
    }
    // This guards against the comparison passing trivially because few hits are linked.
    EXPECT_GT(link_count, 100u) << "the fixture should link many hits";
    // The full adjacency must validate as slot 0 of contour 0, covering hits 0 to n.
    prp_validate_hit_adjacency(0, 0, 0, n, hits, adjacency);

    EXPECT_FALSE(buckets.empty());
    // After clear, every per-primitive entry must be empty.
    buckets.clear();
    EXPECT_TRUE(buckets.empty());
    for (const auto* b : plain) {
        for (const auto& entry : *b) EXPECT_TRUE(entry.empty());
    }
}

TEST(PrpHitClusters, BoundaryTestAndCanonicalKey) {
    const test::SimScene scene({test::cloth_grid(3, 0.5f)});
    const HostMeshData& mesh = scene.mesh;
    // Contour 1: vertices 0..3 on side 0 (key 2), vertices 4..8 on side 1 (key 3); vertex 3
    // lies on both sides, vertex 8 on side 1 of contour 0 only.
    std::vector<std::vector<uint>> keys(mesh.num_verts);
    // Keys follow 2 × contour + side, so contour 0 uses keys 0 and 1 and contour 1 uses keys 2 and
    // 3.
    for (uint v = 0; v < 4; ++v) keys[v] = {2u};
    keys[3] = {2u, 3u};
    for (uint v = 4; v < 8; ++v) keys[v] = {0u, 3u};
    keys[8] = {1u};
    // The vertex words are overwritten after make_hit, so only the words, the type and the flag
    // feed is_hit_adj_contour.
    HitInfo vf = make_hit(mesh, hit_type_vf, 0, 0);
    vf.dst_verts[0] = 4, vf.dst_verts[1] = 5, vf.dst_verts[2] = 6;
    HitInfo ee = make_hit(mesh, hit_type_ee, 0, 0);
    ee.src_verts[0] = 1, ee.src_verts[1] = 3, ee.dst_verts[0] = 3, ee.dst_verts[1] = 7;
    HitInfo fv = make_hit(mesh, hit_type_fv, 0, 0);
    fv.src_verts[0] = 0, fv.src_verts[1] = 1, fv.src_verts[2] = 2, fv.dst_verts[0] = 8;
    HitInfo flipped = vf;
    flipped.flag = 1;
    HitInfo padded = vf;  // padding beyond the vertex count is never read
    padded.src_verts[1] = 12345;
    const struct {
        const HitInfo& hit;
        uint contour;
        bool expected;
    } cases[] = {
        {vf, 1, true},  {vf, 0, false},     {ee, 1, true},      {fv, 1, false},
        {fv, 0, false}, {flipped, 1, false}, {padded, 1, true},
    };
    // vf touches contour 1 because source vertex 0 has key 2 and its target face 4, 5, 6 has key
    // 3; with flag 1 the sides swap and the test fails. fv fails for both contours because its
    // target vertex 8 has only key 1 and its source face only key 2.
    for (const auto& c : cases) {
        EXPECT_EQ(is_hit_adj_contour(c.hit, keys, c.contour), c.expected) << c.hit.type << " " << c.contour;
    }
    // The expected key puts the EE type at bit 62, the source primitive shifted by 31 and the
    // target primitive at the bottom, with the two top bits of the source word and the top bit of
    // the target word dropped.
    HitInfo k;
    k.type = hit_type_ee;
    k.src_prim = 0xC0000005u;
    k.dst_prim = 0x80000007u;
    EXPECT_EQ(hit_canonical_key(k), (1ull << 62) | (5ull << 31) | 7ull);
    // A type outside the three known ones is expected to give top three bits 100.
    k.type = 9;
    EXPECT_EQ(hit_canonical_key(k) >> 61, 4ull);
}

// Cluster culling over random slots against a union-find labelling: the boundary-attached
// components numbered by their lowest local index, and the kept one chosen by coverage
// (counted over dense side sets), size and smallest canonical key; for 1 and 8 workers.
TEST(PrpHitClusters, CullingMatchesUnionFindOracle) {
    constexpr uint num_verts = 40;
    HostMeshData mesh;
    mesh.num_verts = num_verts;
    std::mt19937 rng(11);
    // Contours with random EF pairs over the vertices.
    const uint contours = 6;
    HostCollisionData collision;
    HostUntanglingData untangling;
    std::vector<PrpStandardContourRuntime> runtimes(contours);
    for (uint c = 0; c < contours; ++c) {
        for (uint k = 0; k < 5; ++k) {
            CollisionPair::EfPair pair{};
            // Word 2, the first face vertex, carries the high bit; the oracle masks every word
            // with 0x7FFFFFFF before indexing, so the culling must ignore that bit as well.
            for (int w = 0; w < 5; ++w) pair.indices[w] = (rng() % num_verts) | (w == 2 ? 0x80000000u : 0u);
            // ef_pairs stores global pair indices, five per contour, and each pair gets a random
            // role of 0 or 1.
            runtimes[c].ef_pairs.push_back(static_cast<uint>(collision.narrow_phase_list_ef.size()));
            collision.narrow_phase_list_ef.push_back(pair);
            untangling.ef_pair_mesh_index.push_back(rng() % 2);
        }
    }
    // Slots: contour per slot, random hit counts (one empty, one single hit).
    const std::vector<uint> contour_ids = {3, 0, 5, 1, 2, 4};
    const std::vector<uint> counts = {0, 1, 17, 40, 9, 60};
    std::vector<uint> offset(counts.size());
    std::vector<HitInfo> hits;
    std::vector<std::uint8_t> boundary;
    std::vector<std::vector<uint>> adjacency;
    for (std::size_t s = 0; s < counts.size(); ++s) {
        offset[s] = static_cast<uint>(hits.size());
        const uint n = counts[s];
        for (uint i = 0; i < n; ++i) {
            HitInfo h;
            h.type = rng() % 3;
            h.flag = rng() % 2;
            // The primitive ids are random and unrelated to the vertex words; in the oracle they
            // only feed the canonical key.
            h.src_prim = rng() % 50;
            h.dst_prim = rng() % 50;
            const auto [ns, nd] = RayCasting::hit_vertex_counts(h.type);
            for (uint k = 0; k < ns; ++k) h.src_verts[k] = rng() % num_verts;
            for (uint k = 0; k < nd; ++k) h.dst_verts[k] = rng() % num_verts;
            hits.push_back(h);
            // About one hit in five is flagged as touching the boundary.
            boundary.push_back(rng() % 5 == 0 ? 1 : 0);
            adjacency.emplace_back();
        }
        // Sparse symmetric links inside the slot; a few small clusters tie on coverage.
        for (uint i = 0; i < n; ++i) {
            for (uint j = i + 1; j < n; ++j) {
                // A link probability of 2 / (n + 1) per pair keeps components small as slots grow.
                if (rng() % (n + 1) < 2) {
                    adjacency[offset[s] + i].push_back(offset[s] + j);
                    adjacency[offset[s] + j].push_back(offset[s] + i);
                }
            }
        }
    }
    const uint total = static_cast<uint>(hits.size());

    // Oracle.
    std::vector<uint> expected_ids(total, absent_index);
    // Hits outside any boundary-attached component keep absent_index and are not kept.
    std::vector<std::uint8_t> expected_kept(total, 0);
    uint slots_with_kept = 0;
    for (std::size_t s = 0; s < counts.size(); ++s) {
        const uint n = counts[s], b = offset[s];
        // The union-find works on local indices while adjacency holds global ones, hence j - b.
        HostUnionFind uf(n);
        for (uint i = 0; i < n; ++i) {
            for (const uint j : adjacency[b + i]) uf.unite(i, j - b);
        }
        std::vector<uint> roots_in_order;  // components by lowest member
        // Scanning i upward records each root at its lowest member, which fixes the numbering
        // order of components.
        for (uint i = 0; i < n; ++i) {
            if (std::find(roots_in_order.begin(), roots_in_order.end(), uf.find(i)) == roots_in_order.end()) {
                roots_in_order.push_back(uf.find(i));
            }
        }
        struct Score {
            uint root, coverage, size;
            std::uint64_t key;
        };
        std::vector<Score> attached;
        for (const uint root : roots_in_order) {
            bool is_attached = false;
            uint size = 0;
            std::uint64_t key = ~0ull;
            // Dense per-side vertex marks: source vertices go on side flag and target vertices on
            // the other side.
            std::vector<std::uint8_t> side[2] = {std::vector<std::uint8_t>(num_verts, 0),
                                                 std::vector<std::uint8_t>(num_verts, 0)};
            for (uint i = 0; i < n; ++i) {
                if (uf.find(i) != root) continue;
                const HitInfo& h = hits[b + i];
                is_attached = is_attached || boundary[b + i];
                ++size;
                key = std::min(key, hit_canonical_key(h));
                const auto [ns, nd] = RayCasting::hit_vertex_counts(h.type);
                for (uint k = 0; k < ns; ++k) side[h.flag][h.src_verts[k]] = 1;
                for (uint k = 0; k < nd; ++k) side[h.flag ^ 1][h.dst_verts[k]] = 1;
            }
            // A component without any boundary hit gets no id and can never be kept.
            if (!is_attached) continue;
            uint coverage = 0;
            // A pair counts when one of its edge vertices is marked on its role side and one of
            // its three face vertices on the opposite side.
            for (const uint p : runtimes[contour_ids[s]].ef_pairs) {
                const uint k = untangling.ef_pair_mesh_index[p];
                const auto& idx = collision.narrow_phase_list_ef[p].indices;
                const auto v = [&](int w) { return idx[w] & 0x7FFFFFFFu; };
                if ((side[k][v(0)] || side[k][v(1)]) && (side[k ^ 1][v(2)] || side[k ^ 1][v(3)] || side[k ^ 1][v(4)])) {
                    ++coverage;
                }
            }
            // Ids count attached components only, in lowest-member order, so the first attached
            // component gets 0 even when earlier unattached ones exist.
            for (uint i = 0; i < n; ++i) {
                if (uf.find(i) == root) expected_ids[b + i] = static_cast<uint>(attached.size());
            }
            attached.push_back({root, coverage, size, key});
        }
        if (attached.empty()) continue;
        // The best component has the highest coverage, then the larger size, then the smaller
        // canonical key; negating coverage and size lets min_element choose it, and on a full tie
        // min_element returns the first entry.
        const Score best = *std::min_element(attached.begin(), attached.end(), [](const Score& x, const Score& y) {
            return std::make_tuple(-int(x.coverage), -int(x.size), x.key) <
                   std::make_tuple(-int(y.coverage), -int(y.size), y.key);
        });
        for (uint i = 0; i < n; ++i) expected_kept[b + i] = uf.find(i) == best.root;
        ++slots_with_kept;
    }
    // This ensures that enough slots exercise the kept choice.
    EXPECT_GE(slots_with_kept, 3u);

    for (const uint workers : {1u, 8u}) {
        compute::Scheduler scheduler(workers);
        scheduler.bind();
        std::vector<uint> ids(total, absent_index);
        std::vector<std::uint8_t> kept(total, 0);
        const PrpHitClusterContext ctx{hits, offset, counts, contour_ids, boundary, adjacency, ids, kept,
                                       runtimes, mesh, untangling, collision};
        // Each slot writes only its own range of ids and kept, and both worker counts must
        // reproduce the oracle exactly.
        CpuParallel::parallel_for(0, static_cast<uint>(counts.size()), [&](uint s) { prp_cull_hit_clusters(ctx, s); },
                                  1);
        scheduler.unbind();
        EXPECT_EQ(ids, expected_ids) << workers;
        EXPECT_EQ(kept, expected_kept) << workers;
    }
}

// Tie-breaks of the kept cluster: equal coverage keeps the larger component, equal size the
// one holding the smaller canonical key; a lone hit is kept only with its boundary flag.
TEST(PrpHitClusters, KeptClusterTieBreaks) {
    HostMeshData mesh;
    mesh.num_verts = 10;
    HostCollisionData collision;
    HostUntanglingData untangling;
    std::vector<PrpStandardContourRuntime> runtimes(1);  // no EF pairs: every coverage is 0
    // Every hit has the same vertex words, so only the primitive ids, and through them the
    // canonical key, tell hits apart.
    const auto hit = [](uint src, uint dst) {
        HitInfo h;
        h.type = hit_type_fv;
        h.src_prim = src;
        h.dst_prim = dst;
        h.src_verts[0] = h.src_verts[1] = h.src_verts[2] = 0;
        h.dst_verts[0] = 1;
        return h;
    };
    const struct {
        const char* name;
        std::vector<HitInfo> hits;
        std::vector<std::vector<uint>> adjacency;
        std::vector<std::uint8_t> boundary;
        std::vector<std::uint8_t> kept;
    } cases[] = {
        {"larger wins", {hit(9, 9), hit(5, 5), hit(6, 6)}, {{}, {2}, {1}}, {1, 1, 0}, {0, 1, 1}},
        {"smaller key wins", {hit(9, 9), hit(3, 4), hit(5, 1)}, {{}, {}, {}}, {1, 1, 1}, {0, 1, 0}},
        {"full tie keeps the first", {hit(3, 4), hit(3, 4)}, {{}, {}}, {1, 1}, {1, 0}},
        {"lone hit off the boundary", {hit(1, 1)}, {{}}, {0}, {0}},
        {"lone hit on the boundary", {hit(1, 1)}, {{}}, {1}, {1}},
        {"nothing attached", {hit(1, 1), hit(2, 2)}, {{1}, {0}}, {0, 0}, {0, 0}},
    };
    // In "larger wins", hit 0 is alone while hits 1 and 2 form a linked pair, so the pair is kept.
    // In "smaller key wins", three lone boundary hits differ only by key, and (3, 4) is expected
    // over (5, 1) and (9, 9) because the source primitive dominates the key.
    for (const auto& c : cases) {
        const uint n = static_cast<uint>(c.hits.size());
        std::vector<uint> ids(n, absent_index);
        std::vector<std::uint8_t> kept(n, 0);
        // A single slot covers all hits of contour 0.
        const std::vector<uint> offset = {0}, count = {n}, contour_ids = {0};
        const PrpHitClusterContext ctx{c.hits, offset, count, contour_ids, c.boundary, c.adjacency, ids, kept,
                                       runtimes, mesh,   untangling, collision};
        prp_cull_hit_clusters(ctx, 0);
        EXPECT_EQ(kept, c.kept) << c.name;
        // An isolated hit off the boundary must keep absent_index.
        for (uint i = 0; i < n; ++i) {
            if (!c.boundary[i] && c.adjacency[i].empty()) {
                EXPECT_EQ(ids[i], absent_index) << c.name;
            }
        }
    }
}

/// Two faces of one object and a third of another; every vertex of the given type.
HostMeshData solid_mesh(Material::MaterialType type) {
    // Faces 0 and 1 and edges 0 and 1 belong to object 0, while face 2 and edge 2 belong to object
    // 1, so second_prim 1 stays inside one object and 2 crosses to another.
    HostMeshData mesh;
    mesh.num_verts = 9;
    mesh.num_faces = 3;
    mesh.num_edges = 3;
    mesh.sa_faces = {uint3(0, 1, 2), uint3(3, 4, 5), uint3(6, 7, 8)};
    mesh.sa_edges = {uint2(0, 1), uint2(3, 4), uint2(6, 7)};
    mesh.sa_face_mesh_index = {0, 0, 1};
    mesh.sa_vert_mesh_index = {0, 0, 0, 0, 0, 0, 1, 1, 1};
    // Every vertex stores the material type as the enum's integer value.
    mesh.sa_vert_simulation_type.assign(9, static_cast<uint>(type));
    return mesh;
}

// Solid-interior links of one ray (VF, FV and EE rays through faces or edges 0 and 1): made
// only through a solid object between opposite-facing crossings farther apart than the
// distance margin.
TEST(PrpHitClusters, SolidInteriorLinks) {
    using Material::MaterialType;
    const float3 up(0, 0, 1), down(0, 0, -1);
    struct Case {
        const char* name;
        uint type;
        MaterialType material;
        bool all_meshes;
        float dist_a, dist_b;
        float3 normal_a, normal_b;
        uint second_prim;  // 1: same object; 2: another object
        bool linked;
    };
    const Case cases[] = {
        {"VF through a rigid body", hit_type_vf, MaterialType::Rigid, false, 0.1f, 0.4f, down, up, 1, true},
        {"VF through a tet mesh", hit_type_vf, MaterialType::Tetrahedral, false, 0.1f, 0.4f, down, up, 1, true},
        {"VF through cloth", hit_type_vf, MaterialType::Cloth, false, 0.1f, 0.4f, down, up, 1, false},
        {"VF through cloth, all meshes", hit_type_vf, MaterialType::Cloth, true, 0.1f, 0.4f, down, up, 1, true},
        {"VF equal distances", hit_type_vf, MaterialType::Rigid, false, 0.3f, 0.3f, down, up, 1, false},
        {"VF leaving first", hit_type_vf, MaterialType::Rigid, false, 0.1f, 0.4f, up, down, 1, false},
        {"VF other object", hit_type_vf, MaterialType::Rigid, false, 0.1f, 0.4f, down, up, 2, false},
        {"FV against the ray", hit_type_fv, MaterialType::Rigid, false, 0.1f, 0.4f, up, down, 1, true},
        {"FV along the ray", hit_type_fv, MaterialType::Rigid, false, 0.1f, 0.4f, down, up, 1, false},
        {"EE through a rigid body", hit_type_ee, MaterialType::Rigid, false, 0.1f, 0.4f, down, up, 1, true},
        {"EE other object", hit_type_ee, MaterialType::Rigid, false, 0.1f, 0.4f, down, up, 2, false},
    };
    // The cases expect a link only for rigid or tetrahedral material, or for cloth when all_meshes
    // is set; only when the nearer crossing faces against the ray and the farther one along it
    // (reversed for FV); only for distinct distances; and only within one object.
    for (const Case& c : cases) {
        const HostMeshData mesh = solid_mesh(c.material);
        std::vector<float3> face_normals(3, float3(0.0f)), edge_normals(3, float3(0.0f));
        // Face and edge normals are set alike, so the outcome does not depend on which table a hit
        // type reads.
        face_normals[0] = edge_normals[0] = c.normal_a;
        face_normals[c.second_prim] = edge_normals[c.second_prim] = c.normal_b;
        // Listed farther hit first: the links follow distance, not list order.
        std::vector<HitInfo> hits(2);
        for (uint k = 0; k < 2; ++k) {
            HitInfo& h = hits[k];
            // Hit 0 takes primitive second_prim at the farther distance dist_b, and hit 1 takes
            // primitive 0 at dist_a.
            const uint key = k == 0 ? c.second_prim : 0u;
            h.type = c.type;
            h.dir = up;
            h.dist = k == 0 ? c.dist_b : c.dist_a;
            // For FV the varied primitive is the source face; for VF and EE it is the target.
            if (c.type == hit_type_fv) {
                h.src_prim = key;
                h.dst_prim = 0;
            } else {
                h.src_prim = 0;
                h.dst_prim = key;
            }
        }
        // The buckets are sized by hand to the mesh's 9 vertices, 3 edges and 3 faces before fill.
        PrpHitBuckets buckets;
        buckets.vf_hits_by_src_vert.resize(9);
        buckets.ee_hits_by_src_edge.resize(3);
        buckets.fv_hits_by_src_face.resize(3);
        buckets.fv_hits_by_dst_vert.resize(9);
        buckets.fill(hits, 0, 2);
        std::vector<std::vector<uint>> adjacency(2);
        PrpSolidInteriorOptions options;
        options.all_meshes = c.all_meshes;
        const uint links = prp_add_solid_interior_links(hits, buckets, mesh, face_normals, edge_normals, options,
                                                        adjacency);
        // The return value counts directed entries, so one link counts as 2.
        EXPECT_EQ(links, c.linked ? 2u : 0u) << c.name;
        EXPECT_EQ(adjacency[0], c.linked ? std::vector<uint>{1} : std::vector<uint>{}) << c.name;
        EXPECT_EQ(adjacency[1], c.linked ? std::vector<uint>{0} : std::vector<uint>{}) << c.name;
        // An existing link is not repeated.
        if (c.linked) {
            EXPECT_EQ(prp_add_solid_interior_links(hits, buckets, mesh, face_normals, edge_normals, options, adjacency),
                      0u);
            EXPECT_EQ(adjacency[0].size(), 1u);
        }
    }
}

using PrpHitClustersDeathTest = ::testing::Test;

TEST(PrpHitClustersDeathTest, BrokenAdjacencyIsFatal) {
    // The threadsafe style re-executes the test binary for each death check, the gtest option for
    // processes that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<HitInfo> hits(4);
    hits[2].type = hit_type_ee;
    hits[2].src_prim = 7;
    // Slot 0 covers hits 0 to 2, and hit 1 links to hit 3, which lies outside it.
    std::vector<std::vector<uint>> escaped = {{}, {3}, {}, {1}};
    EXPECT_DEATH(prp_validate_hit_adjacency(0, 5, 0, 2, hits, escaped),
                 "PRP hit adjacency escaped its slot: slot=0, local_src=1, src_global=1, dst_global=3, slot=\\[0, 2\\)\\.");
    // Hit 2 links to hit 3 with no link back; the message prints both hits' type and primitive
    // ids, and its parentheses and brackets are escaped because it is a regular expression.
    std::vector<std::vector<uint>> one_way = {{}, {}, {3}, {}};
    EXPECT_DEATH(prp_validate_hit_adjacency(1, 5, 2, 4, hits, one_way),
                 "PRP hit adjacency is not dual: slot=1, contour=5, src_global=2, dst_global=3, src\\(type=1, "
                 "src_id=7, dst_id=0\\), dst\\(type=0, src_id=0, dst_id=0\\)\\.");
}

}  // namespace
