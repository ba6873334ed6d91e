/*
 * Tests the contour candidate primitives: rest distance fields, per-level candidate lists, the
 * intrinsic side test, contour side identity, fatal input checks and one-ring frontier growth. The
 * fields computed by calculate_hop_dist_and_geom_dist_in_mesh are checked against breadth-first
 * search and Bellman-Ford in double precision, both built here from the raw edge list.
 * runtime_over prepares a runtime in the order the code needs it: candidate ranges first, then
 * anchors, then the distance fields, which build_standard_candidates_at_level later reads. Scenes
 * are either two crossing grids, one object per side, or one self-intersecting grid whose two
 * sides are both object 0.
 */
#include "Solver/CollisionDetector/PrpCore/prp_candidate_primitives.h"

#include "support/intersection_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <queue>
#include <random>

namespace {

using namespace qrl;
using qrl::test::TangledScene;

// Marker for a vertex that no anchor reaches; geom_dist holds it wherever the Bellman-Ford oracle
// returns infinity, and the side-test table also uses it as a rest distance.
constexpr float unreached = std::numeric_limits<float>::max();

/// Hop distances by breadth-first search over the edge list, inside [begin, end).
std::vector<uint> bfs_hops(const HostMeshData& mesh, const std::vector<uint>& anchors, uint begin, uint end) {
    // Adjacency is rebuilt from sa_edges in both directions, so the oracle shares no neighbour
    // data with the code it checks.
    std::vector<std::vector<uint>> adj(mesh.num_verts);
    for (const uint2 e : mesh.sa_edges) {
        adj[e.x].push_back(e.y);
        adj[e.y].push_back(e.x);
    }
    // All anchors start at hop 0 before the loop, so the search gives each vertex its hop count to
    // the nearest anchor; vertices it never reaches keep absent_index.
    std::vector<uint> hop(mesh.num_verts, absent_index);
    std::queue<uint> q;
    for (const uint a : anchors) {
        hop[a] = 0;
        q.push(a);
    }
    while (!q.empty()) {
        const uint v = q.front();
        q.pop();
        for (const uint m : adj[v]) {
            // Neighbours outside [begin, end) are skipped, so the search stays inside one object;
            // with crossing grids, side 1 starts at prefix_num_verts[1] and every object 0 vertex
            // stays absent_index.
            if (m < begin || m >= end || hop[m] != absent_index) continue;
            hop[m] = hop[v] + 1;
            q.push(m);
        }
    }
    return hop;
}

/// Rest geodesic distances by Bellman-Ford relaxation in double over the edge list.
std::vector<double> bellman_ford(const HostMeshData& mesh, const std::vector<uint>& anchors, uint begin, uint end) {
    std::vector<double> d(mesh.num_verts, std::numeric_limits<double>::infinity());
    for (const uint a : anchors) d[a] = 0.0;
    // Passes over all edges repeat until one changes nothing; edge lengths are non-negative, so
    // the loop ends. Edges with either endpoint outside the range are ignored.
    for (bool changed = true; changed;) {
        changed = false;
        for (const uint2 e : mesh.sa_edges) {
            if (e.x < begin || e.x >= end || e.y < begin || e.y >= end) continue;
            const float3 pa = mesh.sa_rest_x[e.x], pb = mesh.sa_rest_x[e.y];
            // Edge length is taken from rest positions, in double, to serve as an accurate
            // reference for the float field.
            const double w = std::sqrt(double(pa.x - pb.x) * (pa.x - pb.x) + double(pa.y - pb.y) * (pa.y - pb.y) +
                                       double(pa.z - pb.z) * (pa.z - pb.z));
            // Each undirected edge is relaxed both ways.
            for (const auto& [u, v] : {std::pair{e.x, e.y}, std::pair{e.y, e.x}}) {
                // The 1e-12 margin stops another pass from being triggered by a rounding-level
                // gain.
                if (d[u] + w < d[v] - 1e-12) {
                    d[v] = d[u] + w;
                    changed = true;
                }
            }
        }
    }
    return d;
}

/// A runtime over objects (o0, o1) of the mesh with the given anchors and its distance fields.
PrpStandardContourRuntime runtime_over(const HostMeshData& mesh, uint o0, uint o1, std::vector<uint> a0,
                                       std::vector<uint> a1) {
    PrpStandardContourRuntime r;
    // One pair index and object/topology ids for both sides; the ranges must be initialized before
    // the anchors are set and the fields computed.
    r.ef_pairs = {0u};
    r.object_ids = {o0, o1};
    r.topology_ids = {0u, 0u};
    prp_initialize_runtime_candidate_ranges(r, &mesh);
    r.side_boundary_verts = {std::move(a0), std::move(a1)};
    // Fills hop_dist, geom_dist, side_max_hop and both separation arrays of r in place.
    calculate_hop_dist_and_geom_dist_in_mesh(r.hop_dist, r.geom_dist, r.side_max_hop, r.min_boundary_separation,
                                             r.max_boundary_separation, mesh, r.side_boundary_verts, r.object_ids);
    return r;
}

/// Random anchors of object o, ascending and unique.
std::vector<uint> random_anchors(const HostMeshData& mesh, uint o, uint count, std::mt19937& rng) {
    // Object o owns vertices [prefix_num_verts[o], prefix_num_verts[o + 1]); the set makes the
    // picks unique and ascending. count must not exceed the object's vertex count, or the loop
    // never ends.
    const uint begin = mesh.prefix_num_verts[o], end = mesh.prefix_num_verts[o + 1];
    std::set<uint> s;
    std::uniform_int_distribution<uint> pick(begin, end - 1);
    while (s.size() < count) s.insert(pick(rng));
    return {s.begin(), s.end()};
}

// A grid with a wall through it; and one grid whose two sides are both on it.
TEST(PrpDistanceFields, MatchBreadthFirstSearchAndBellmanFordOnGrids) {
    const TangledScene two = test::crossing_grids();
    const TangledScene self({test::cloth_grid(7, 0.13f)});
    std::mt19937 rng(5);
    for (const TangledScene* scene : {&two, &self}) {
        const HostMeshData& mesh = scene->mesh;
        // With a single grid, o1 is 0, so both sides lie on the same object.
        const uint o1 = mesh.num_meshes > 1 ? 1u : 0u;
        for (uint trial = 0; trial < 6; ++trial) {
            SCOPED_TRACE(trial);
            // Anchor counts cycle from 1 to 3 on side 0 and from 1 to 4 on side 1 across trials.
            const PrpStandardContourRuntime r = runtime_over(mesh, 0, o1, random_anchors(mesh, 0, 1 + trial % 3, rng),
                                                             random_anchors(mesh, o1, 1 + trial % 4, rng));
            for (uint s = 0; s < 2; ++s) {
                const uint begin = mesh.prefix_num_verts[r.object_ids[s]];
                const uint end = mesh.prefix_num_verts[r.object_ids[s] + 1];
                const std::vector<uint> hops = bfs_hops(mesh, r.side_boundary_verts[s], begin, end);
                const std::vector<double> geo = bellman_ford(mesh, r.side_boundary_verts[s], begin, end);
                // The whole hop field must match, including absent_index for vertices outside the
                // side's object.
                EXPECT_EQ(r.hop_dist[s], hops);
                uint max_hop = 0;
                for (uint v = 0; v < mesh.num_verts; ++v) {
                    if (std::isinf(geo[v])) {
                        EXPECT_EQ(r.geom_dist[s][v], unreached) << v;
                    } else {
                        // Relative tolerance 1e-5 * (1 + d) allows for float accumulation along
                        // long paths against the double oracle.
                        EXPECT_NEAR(r.geom_dist[s][v], geo[v], 1e-5 * (1.0 + geo[v])) << v;
                    }
                    if (hops[v] != absent_index) max_hop = std::max(max_hop, hops[v]);
                }
                // side_max_hop is the largest hop among reached vertices only.
                EXPECT_EQ(r.side_max_hop[s], max_hop);
                // Separations: this side's anchors measured in the other side's field.
                double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
                const uint other_begin = mesh.prefix_num_verts[r.object_ids[1 - s]];
                const uint other_end = mesh.prefix_num_verts[r.object_ids[1 - s] + 1];
                // A side's separation is the min and max of the other side's rest field at this
                // side's anchors, skipping unreached ones; with none reached, lo becomes 0 and hi
                // stays 0.
                const std::vector<double> other = bellman_ford(mesh, r.side_boundary_verts[1 - s], other_begin,
                                                               other_end);
                for (const uint a : r.side_boundary_verts[s]) {
                    if (std::isinf(other[a])) continue;
                    lo = std::min(lo, other[a]);
                    hi = std::max(hi, other[a]);
                }
                if (std::isinf(lo)) lo = 0.0;
                EXPECT_NEAR(r.min_boundary_separation[s], lo, 1e-5);
                EXPECT_NEAR(r.max_boundary_separation[s], hi, 1e-5);
                // With two objects, each side's anchors lie outside the other side's object, so
                // all are unreached and the maximum separation is exactly 0.
                if (scene == &two) {
                    EXPECT_EQ(r.max_boundary_separation[s], 0.0f);
                }
            }
        }
    }
}

// Level candidates without the intrinsic test: the vertices within k hops, the edges and
// faces all of whose vertices are; all ones admits everything, also unreached vertices.
TEST(PrpLevelCandidates, KRingsMatchTheHopOracle) {
    const TangledScene two = test::crossing_grids();
    const HostMeshData& mesh = two.mesh;
    // Anchors 6 and 12 on object 0 and the fourth vertex of object 1.
    PrpStandardContourRuntime r = runtime_over(mesh, 0, 1, {6u, 12u}, {mesh.prefix_num_verts[1] + 3});
    PrpIntrinsicSideOptions off;
    off.use_intrinsic = false;
    // Side 1 gets half the level, rounded down (k = 7 gives side 1 level 3), while absent_index
    // stays absent_index on both sides and means every level.
    for (const uint k : {0u, 1u, 2u, 3u, 7u, absent_index}) {
        SCOPED_TRACE(k);
        // No simulation data is passed; with use_intrinsic off, the positions are never read.
        build_standard_candidates_at_level(r, k, k == absent_index ? k : k / 2, mesh, nullptr, off);
        EXPECT_FALSE(r.intrinsic_candidates_active);
        for (uint s = 0; s < 2; ++s) {
            const uint ks = s == 0 ? k : (k == absent_index ? k : k / 2);
            // With ks = absent_index this holds for every vertex, unreached ones included, which
            // is why that level admits everything.
            const auto in = [&](uint v) { return r.hop_dist[s][v] <= ks; };
            std::vector<uint> verts, edges, faces;
            const uint o = r.object_ids[s];
            for (uint v = mesh.prefix_num_verts[o]; v < mesh.prefix_num_verts[o + 1]; ++v) {
                if (in(v)) verts.push_back(v);
            }
            for (uint e = mesh.prefix_num_edges[o]; e < mesh.prefix_num_edges[o + 1]; ++e) {
                if (in(mesh.sa_edges[e].x) && in(mesh.sa_edges[e].y)) edges.push_back(e);
            }
            for (uint f = mesh.prefix_num_faces[o]; f < mesh.prefix_num_faces[o + 1]; ++f) {
                const uint3 t = mesh.sa_faces[f];
                if (in(t.x) && in(t.y) && in(t.z)) faces.push_back(f);
            }
            EXPECT_EQ(r.level_candidates[prp_family_verts + s], verts);
            EXPECT_EQ(r.level_candidates[prp_family_edges + s], edges);
            EXPECT_EQ(r.level_candidates[prp_family_faces + s], faces);
            if (k == 0) {
                // At level 0 only anchors have hop 0, and anchors are given ascending, so the
                // vertex list equals the anchor list.
                EXPECT_EQ(verts, r.side_boundary_verts[s]);
            }
            if (k == absent_index) {
                EXPECT_EQ(r.level_candidates[prp_family_verts + s], r.base_candidates[prp_family_verts + s]);
                EXPECT_EQ(r.level_candidates[prp_family_faces + s], r.base_candidates[prp_family_faces + s]);
            }
        }
        // candidate_count is the sum over all families; with the intrinsic test off, the counts
        // before it equal the final list sizes.
        uint total = 0;
        for (uint f = 0; f < prp_family_count; ++f) {
            EXPECT_EQ(r.candidate_counts_before_intrinsic[f], r.level_candidates[f].size());
            total += static_cast<uint>(r.level_candidates[f].size());
        }
        EXPECT_EQ(r.candidate_count, total);
    }
    // Unreached vertices only enter at all ones.
    r.hop_dist[0][0] = absent_index;
    // Vertex 0 is marked unreached: absent_index is above 100, so the vertex is dropped at level
    // 100 and enters once at level absent_index.
    build_standard_candidates_at_level(r, 100u, 100u, mesh, nullptr, off);
    EXPECT_EQ(std::count(r.level_candidates[0].begin(), r.level_candidates[0].end(), 0u), 0);
    build_standard_candidates_at_level(r, absent_index, absent_index, mesh, nullptr, off);
    EXPECT_EQ(std::count(r.level_candidates[0].begin(), r.level_candidates[0].end(), 0u), 1);
}

// With the rest test on one self-intersecting grid, a vertex stays when its rest distance
// ratio passes, an edge or face when one of its vertices does.
TEST(PrpLevelCandidates, IntrinsicRestTestOnOneComponent) {
    // One grid, with anchors near its start on side 0 and near its end on side 1, both on object
    // 0.
    const TangledScene self({test::cloth_grid(7, 0.13f)});
    const HostMeshData& mesh = self.mesh;
    PrpStandardContourRuntime r = runtime_over(mesh, 0, 0, {0u, 1u, 7u}, {40u, 47u, 48u});
    PrpIntrinsicSideOptions rest;
    // Only the rest part of the test is requested; with use_deformed off, no positions are needed,
    // so sim may be null.
    rest.use_deformed = false;
    build_standard_candidates_at_level(r, absent_index, absent_index, mesh, nullptr, rest);
    ASSERT_TRUE(r.intrinsic_candidates_active);
    for (uint s = 0; s < 2; ++s) {
        const std::vector<double> own = bellman_ford(mesh, r.side_boundary_verts[s], 0, mesh.num_verts);
        const std::vector<double> other = bellman_ford(mesh, r.side_boundary_verts[1 - s], 0, mesh.num_verts);
        // The oracle's pass rule: with own 1 and other 3, (1 - 3) / 4 = -0.5 passes; with own 3
        // and other 1, 0.5 exceeds 0.25 and fails.
        const auto passes = [&](uint v) { return (own[v] - other[v]) / (own[v] + other[v] + 1e-6) <= 0.25; };
        std::vector<uint> verts, edges, faces;
        for (uint v = 0; v < mesh.num_verts; ++v) {
            if (passes(v)) verts.push_back(v);
        }
        for (uint e = 0; e < mesh.num_edges; ++e) {
            // An edge or face stays if any one of its vertices passes, unlike the level rule,
            // which needs all of them.
            if (passes(mesh.sa_edges[e].x) || passes(mesh.sa_edges[e].y)) edges.push_back(e);
        }
        for (uint f = 0; f < mesh.num_faces; ++f) {
            const uint3 t = mesh.sa_faces[f];
            if (passes(t.x) || passes(t.y) || passes(t.z)) faces.push_back(f);
        }
        EXPECT_EQ(r.level_candidates[prp_family_verts + s], verts);
        EXPECT_EQ(r.level_candidates[prp_family_edges + s], edges);
        EXPECT_EQ(r.level_candidates[prp_family_faces + s], faces);
        // The test must reject at least one vertex, while the count before it still holds every
        // vertex, since the level is absent_index.
        EXPECT_LT(verts.size(), mesh.num_verts);
        EXPECT_EQ(r.candidate_counts_before_intrinsic[prp_family_verts + s], mesh.num_verts);
    }
    // Two objects with only the rest flag: the test does not apply.
    const TangledScene two = test::crossing_grids();
    PrpStandardContourRuntime q = runtime_over(two.mesh, 0, 1, {6u}, {two.mesh.prefix_num_verts[1]});
    // Rest-only options do not activate the test for two different objects.
    build_standard_candidates_at_level(q, 2u, 2u, two.mesh, nullptr, rest);
    EXPECT_FALSE(q.intrinsic_candidates_active);
    // ... while the deformed flag makes it apply to any two objects.
    build_standard_candidates_at_level(q, 2u, 2u, two.mesh, &two.sim, PrpIntrinsicSideOptions{});
    EXPECT_TRUE(q.intrinsic_candidates_active);
}

// The intrinsic side test on vertex 0 of side 0: rest distances b (own) and c (other) are
// set in the fields; the deformed distances h (own) and l (other) are the distances from
// vertex 0 to the anchors 1 (side 0) and 2 (side 1) at the current positions.
struct SideCase {
    const char* name;
    PrpIntrinsicSideOptions options;
    // b and c go to geom_dist[0][0] and geom_dist[1][0]; vertex 1 sits at (h, 0, 0) and vertex 2
    // at (0, l, 0), so their distances from vertex 0 at the origin are h and l.
    float b, c, h, l;
    bool pass;
    bool deformed_computed;  // whether the test had to compute a deformed distance
};

// Builds side-test options; blend weight defaults to 0.5 and tau to 0.25.
PrpIntrinsicSideOptions opts(bool rest, bool deformed, bool blended = false, float weight = 0.5f, float tau = 0.25f) {
    PrpIntrinsicSideOptions o;
    o.use_rest = rest;
    o.use_deformed = deformed;
    o.use_blended = blended;
    o.blend_weight = weight;
    o.tau = tau;
    return o;
}

TEST(PrpIntrinsicSideTest, Table) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Worked cases: b = 1.5, c = 1 gives (1.5 - 1) / 2.5 = 0.2, which passes tau 0.25 and fails
    // tau 0.1. Blended half and half mixes rest 0.5 and deformed -0.5 into 0, which passes.
    // Weights outside [0, 1] clamp, and non-finite weights reject.
    const SideCase cases[] = {
        {"rest closer to own side", opts(true, false), 1, 3, 0, 0, true, false},
        {"rest closer to other side", opts(true, false), 3, 1, 0, 0, false, false},
        {"rest ratio 0.2 under tau 0.25", opts(true, false), 1.5f, 1, 0, 0, true, false},
        {"rest ratio 0.2 over tau 0.1", opts(true, false, false, 0.5f, 0.1f), 1.5f, 1, 0, 0, false, false},
        {"rest own unreached", opts(true, false), unreached, 1, 0, 0, false, false},
        {"rest other unreached", opts(true, false), 1, unreached, 0, 0, true, false},
        {"rest other past 2^127", opts(true, false), 1, 2e38f, 0, 0, true, false},
        {"deformed closer to own side", opts(false, true), 9, 1, 1, 3, true, true},
        {"deformed closer to other side", opts(false, true), 1, 9, 3, 1, false, true},
        {"rest rejects first, no deformed distance", opts(true, true), 3, 1, 1, 3, false, false},
        {"rest passes, deformed rejects", opts(true, true), 1, 3, 3, 1, false, true},
        {"both pass", opts(true, true), 1, 3, 1, 3, true, true},
        {"blended half and half", opts(true, true, true, 0.5f), 3, 1, 1, 3, true, true},
        {"blended pure rest", opts(true, true, true, 1.0f), 3, 1, 1, 3, false, true},
        {"blended weight 1.5 clamps to 1", opts(true, true, true, 1.5f), 3, 1, 1, 3, false, true},
        {"blended weight -1 clamps to 0", opts(true, true, true, -1.0f), 3, 1, 1, 3, true, true},
        {"blended weight 1.5 is pure rest", opts(true, true, true, 1.5f), 1.5f, 1, 1, 3, true, true},
        {"blended weight -1 is pure deformed", opts(true, true, true, -1.0f), 1, 3, 1.5f, 1, true, true},
        {"blended NaN weight refused", opts(true, true, true, nan), 1, 3, 1, 3, false, true},
        {"blended infinite weight refused", opts(true, true, true, inf), 1, 3, 1, 3, false, true},
        {"blended rest other unreached uses deformed", opts(true, true, true, 1.0f), 3, unreached, 1, 3, true, true},
        {"blended rest own unreached uses deformed", opts(true, true, true, 1.0f), unreached, 1, 1, 3, true, true},
        {"blended without deformed flag is the rest test", opts(true, false, true, 0.0f), 3, 1, 1, 3, false,
         false},
    };
    for (const SideCase& k : cases) {
        SCOPED_TRACE(k.name);
        PrpStandardContourRuntime r;
        // Side 0 is anchored at vertex 1 and side 1 at vertex 2, so the deformed distances are h
        // and l.
        r.side_boundary_verts = {std::vector<uint>{1u}, std::vector<uint>{2u}};
        r.geom_dist = {std::vector<float>{k.b, 0.0f, 0.0f}, std::vector<float>{k.c, 0.0f, 0.0f}};
        HostSimulationData sim;
        sim.sa_x = {float3(0.0f), float3(k.h, 0.0f, 0.0f), float3(0.0f, k.l, 0.0f)};
        // Checks vertex 0 against side 0 with the case's options.
        EXPECT_EQ(prp_vertex_passes_side_test(r, 0, 0, &sim, k.options), k.pass);
        // A deformed distance is cached only when the test reaches it; a rest rejection before the
        // deformed check leaves the cache empty.
        EXPECT_EQ(r.deformed_dist_cache[0].count(0u), k.deformed_computed ? 1u : 0u);
        if (k.deformed_computed) {
            EXPECT_EQ(r.deformed_dist_cache[0].at(0u), k.h);
            EXPECT_EQ(r.deformed_dist_min[0], k.h);
            EXPECT_EQ(r.deformed_dist_max[0], k.h);
            // The vertex is recorded as shortened when its deformed distance is below its rest
            // distance, such as h = 1 against b = 9.
            EXPECT_EQ(r.deformed_dist_shortened[0].count(0u), k.h < k.b ? 1u : 0u);
        }
    }
}

// Signed ratio of reached and unreached distances, and the rest distance lookup past the
// dense field.
TEST(PrpIntrinsicSideTest, SignedRatioAndSparseLookup) {
    // Ratio (a - b) / (a + b + 1e-6): 1 and 3 give -2 / (4 + 1e-6).
    EXPECT_FLOAT_EQ(prp_signed_distance_ratio(1.0f, 3.0f), -2.0f / (4.0f + 1e-6f));
    // An unreached side gives ±1; NaN against unreached gives 0.
    EXPECT_EQ(prp_signed_distance_ratio(1.0f, unreached), -1.0f);
    EXPECT_EQ(prp_signed_distance_ratio(unreached, 1.0f), 1.0f);
    EXPECT_EQ(prp_signed_distance_ratio(std::numeric_limits<float>::quiet_NaN(), unreached), 0.0f);
    PrpStandardContourRuntime r;
    r.geom_dist[1] = {0.5f, 0.25f};
    // The dense field of side 1 has two entries, and farther vertices are looked up in the sparse
    // map.
    r.sparse_geom_dist[1] = {{3u, 2.0f}, {9u, 4.0f}};
    EXPECT_EQ(prp_rest_boundary_distance(r, 1, 1), 0.25f);
    EXPECT_EQ(prp_rest_boundary_distance(r, 1, 9), 4.0f);
    // A vertex in neither the dense field nor the sparse map gives infinity, not the unreached
    // marker.
    EXPECT_EQ(prp_rest_boundary_distance(r, 1, 5), std::numeric_limits<float>::infinity());
    // The cache answers a second time without reading positions again.
    r.side_boundary_verts = {std::vector<uint>{1u}, std::vector<uint>{0u}};
    HostSimulationData sim;
    sim.sa_x = {float3(0.0f), float3(2.0f, 0.0f, 0.0f), float3(0.0f)};
    // The distance from vertex 0 to side 0's anchor at vertex 1 is 2.
    EXPECT_EQ(prp_deformed_boundary_distance(r, 0, 0, sim), 2.0f);
    sim.sa_x[1] = float3(5.0f, 0.0f, 0.0f);
    // Vertex 1 moved to x = 5, but the cached 2 is returned.
    EXPECT_EQ(prp_deformed_boundary_distance(r, 0, 0, sim), 2.0f);
    // A side without anchors gives the unreached marker.
    r.side_boundary_verts[0].clear();
    // With side 0 emptied, an uncached vertex gets the unreached marker.
    EXPECT_EQ(prp_deformed_boundary_distance(r, 0, 2, sim), unreached);
}

// The side identity follows the pair's edge side.
TEST(PrpContourSideIdentity, EdgeSideNamesTheEdgeObject) {
    const TangledScene s = test::crossing_grids();
    ASSERT_FALSE(s.crossings.empty());
    const CollisionPair::EfPair& pair = s.crossings[0].pair;
    // indices[0] is an edge vertex and indices[2] a face vertex; their mesh indices name the two
    // objects.
    const uint edge_object = s.mesh.sa_vert_mesh_index[pair.indices[0]];
    const uint face_object = s.mesh.sa_vert_mesh_index[pair.indices[2]];
    ASSERT_NE(edge_object, face_object);
    EXPECT_EQ(prp_get_contour_side_identity(pair, 0, &s.mesh), uint4(edge_object, face_object, 0u, 0u));
    // Side 1 swaps the two objects in the result.
    EXPECT_EQ(prp_get_contour_side_identity(pair, 1, &s.mesh), uint4(face_object, edge_object, 0u, 0u));
    // Bit 31 flags are ignored.
    CollisionPair::EfPair flagged = pair;
    // Setting bit 31 on every index leaves the identity unchanged.
    for (uint& w : flagged.indices) w |= 0x80000000u;
    EXPECT_EQ(prp_get_contour_side_identity(flagged, 0, &s.mesh), uint4(edge_object, face_object, 0u, 0u));
}

using PrpCandidatePrimitivesDeathTest = ::testing::Test;

TEST(PrpCandidatePrimitivesDeathTest, BrokenInputsAreFatal) {
    // Threadsafe style re-executes the test binary for each death check instead of forking the
    // running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TangledScene s = test::crossing_grids();
    const CollisionPair::EfPair pair = s.crossings[0].pair;
    EXPECT_DEATH(prp_get_contour_side_identity(pair, 2, &s.mesh),
                 "EF edge side 2 is invalid while resolving contour identity.");
    EXPECT_DEATH(prp_get_contour_side_identity(pair, 0, nullptr), "Mesh data is null while resolving contour identity.");
    CollisionPair::EfPair mixed = pair;
    // A face vertex taken from the edge's object, so the face spans two objects.
    mixed.indices[4] = mixed.indices[0];  // a face vertex from the edge's object
    EXPECT_DEATH(prp_get_contour_side_identity(mixed, 0, &s.mesh),
                 "EF face vertices do not share one registered object and topology component.");
    CollisionPair::EfPair outside = pair;
    // Index equal to num_verts is one past the last vertex.
    outside.indices[1] = s.mesh.num_verts;
    EXPECT_DEATH(prp_get_contour_side_identity(outside, 0, &s.mesh),
                 fmt::format("EF edge vertex {} exceeds mesh vertex count {}.", s.mesh.num_verts, s.mesh.num_verts));
    HostMeshData unlabelled = s.mesh;
    // A component label of -1 marks the vertex as unlabelled.
    unlabelled.vert_component_index[pair.indices[0]] = -1;
    EXPECT_DEATH(prp_get_contour_side_identity(pair, 0, &unlabelled),
                 fmt::format("EF edge vertex {} has no topology component label.", pair.indices[0]));

    // An anchor outside its side's object.
    PrpStandardContourRuntime r;
    r.object_ids = {0u, 1u};
    // Vertex 0 belongs to object 0 but is listed as an anchor of side 1 on object 1, so its hop
    // start is rejected.
    r.side_boundary_verts = {std::vector<uint>{0u}, std::vector<uint>{0u}};
    EXPECT_DEATH(calculate_hop_dist_and_geom_dist_in_mesh(r.hop_dist, r.geom_dist, r.side_max_hop,
                                                          r.min_boundary_separation, r.max_boundary_separation,
                                                          s.mesh, r.side_boundary_verts, r.object_ids),
                 "Boundary vertex 0 of mesh 1 has non-zero initial hop distance");

    // The deformed distance needs positions and anchors on both sides.
    PrpStandardContourRuntime q = runtime_over(s.mesh, 0, 1, {6u}, {s.mesh.prefix_num_verts[1]});
    // contour_idx appears in the messages below.
    q.contour_idx = 4;
    // Default options need the deformed distance, so null positions are fatal.
    EXPECT_DEATH(build_standard_candidates_at_level(q, 2u, 2u, s.mesh, nullptr, PrpIntrinsicSideOptions{}),
                 "Deformed boundary distance requires host simulation positions.");
    q.side_boundary_verts[1].clear();
    EXPECT_DEATH(build_standard_candidates_at_level(q, 2u, 2u, s.mesh, &s.sim, PrpIntrinsicSideOptions{}),
                 "Contour 4 cannot compute deformed boundary distance with empty side anchors \\(1, 0\\).");
    HostSimulationData bad = s.sim;
    // Vertex 6 is side 0's anchor; the message pattern accepts either wording through regex
    // alternation.
    bad.sa_x[6].x = std::numeric_limits<float>::quiet_NaN();
    // Side 1's anchor is restored, so the failure comes only from the NaN position.
    q.side_boundary_verts[1] = {s.mesh.prefix_num_verts[1]};
    EXPECT_DEATH(build_standard_candidates_at_level(q, 2u, 2u, s.mesh, &bad, PrpIntrinsicSideOptions{}),
                 "Contour 4 (candidate|boundary) vertex 6 has a non-finite current position.");
}

// A runtime that was never set up gets empty candidates instead of an anchor failure.
TEST(PrpLevelCandidates, ARuntimeWithoutPairsHasNoCandidates) {
    const TangledScene s = test::crossing_grids();
    PrpStandardContourRuntime r;
    // A default runtime at the all-levels setting yields no candidates and raises no anchor
    // failure.
    build_standard_candidates_at_level(r, absent_index, absent_index, s.mesh, nullptr, PrpIntrinsicSideOptions{});
    EXPECT_FALSE(r.intrinsic_candidates_active);
    EXPECT_EQ(r.candidate_count, 0u);
}

// Frontier rings against breadth-first layers; each reached vertex inherits the smallest
// anchor among its predecessors in the previous ring.
TEST(PrpFrontierExpansion, RingsMatchBreadthFirstLayers) {
    const TangledScene two = test::crossing_grids();
    const HostMeshData& mesh = two.mesh;
    // Three anchors on object 0; end is the first vertex past object 0.
    const std::vector<uint> anchors = {3u, 12u, 20u};
    PrpStandardContourRuntime r;
    r.object_ids = {0u, 1u};
    r.frontier_verts[0] = anchors;
    // The frontier starts at the anchors, each paired with level 0.
    for (const uint a : anchors) r.frontier_level_pairs[0].emplace_back(a, 0u);
    const uint end = mesh.prefix_num_verts[1];
    const std::vector<uint> hops = bfs_hops(mesh, anchors, 0, end);
    // Oracle anchors layer by layer.
    std::map<uint, uint> anchor_of;
    for (const uint a : anchors) anchor_of[a] = a;
    const uint max_hop = *std::max_element(hops.begin(), hops.begin() + end);
    for (uint level = 1; level <= max_hop; ++level) {
        for (uint v = 0; v < end; ++v) {
            if (hops[v] != level) continue;
            uint best = absent_index;
            // Each vertex on level L takes the smallest anchor among its neighbours on level L -
            // 1; a vertex next to regions from anchors 3 and 12 takes 3.
            for (const uint m : mesh.vert_adj_verts[v]) {
                if (m < end && hops[m] == level - 1) best = std::min(best, anchor_of[m]);
            }
            anchor_of[v] = best;
        }
    }
    for (uint level = 1; level <= max_hop; ++level) {
        // Each call advances the frontier by exactly one ring.
        prp_expand_side_frontier_one_ring(r, mesh, 0);
        EXPECT_EQ(r.frontier_level[0], level);
        EXPECT_FALSE(r.frontier_exhausted[0]);
        std::vector<uint> ring;
        for (uint v = 0; v < end; ++v) {
            if (hops[v] == level) ring.push_back(v);
        }
        EXPECT_EQ(r.frontier_verts[0], ring);
    }
    EXPECT_EQ(r.side_max_hop[0], max_hop);
    // Level pairs cover every vertex of object 0, so every vertex is reached from the anchors.
    ASSERT_EQ(r.frontier_level_pairs[0].size(), end);
    for (const auto& [v, level] : r.frontier_level_pairs[0]) EXPECT_EQ(level, hops[v]) << v;
    // Anchor pairs cover the reached vertices past level 0, ascending.
    for (const auto& [v, a] : r.frontier_anchor_pairs[0]) EXPECT_EQ(a, anchor_of.at(v)) << v;
    // Anchor pairs exclude the level-0 anchors, so there are end - 3 of them.
    EXPECT_EQ(r.frontier_anchor_pairs[0].size(), end - anchors.size());
    EXPECT_TRUE(std::is_sorted(r.frontier_anchor_pairs[0].begin(), r.frontier_anchor_pairs[0].end()));
    // Nothing new is left: exhausted, the level stays.
    prp_expand_side_frontier_one_ring(r, mesh, 0);
    EXPECT_TRUE(r.frontier_exhausted[0]);
    EXPECT_TRUE(r.frontier_verts[0].empty());
    EXPECT_EQ(r.frontier_level[0], max_hop);

    // A side without base lists grows its frontier to the requested level during a build.
    PrpStandardContourRuntime g;
    g.object_ids = {0u, 1u};
    g.frontier_verts[0] = anchors;
    for (const uint a : anchors) g.frontier_level_pairs[0].emplace_back(a, 0u);
    PrpIntrinsicSideOptions off;
    off.use_intrinsic = false;
    // Without base lists, a build at level 2 grows side 0's frontier to ring 2 but leaves no
    // candidates.
    build_standard_candidates_at_level(g, 2u, 0u, mesh, nullptr, off);
    EXPECT_EQ(g.frontier_level[0], 2u);
    EXPECT_EQ(g.candidate_count, 0u);
    // At absent_index, the build keeps growing until the frontier is exhausted.
    build_standard_candidates_at_level(g, absent_index, 0u, mesh, nullptr, off);
    EXPECT_TRUE(g.frontier_exhausted[0]);
    EXPECT_EQ(g.frontier_level[0], max_hop);
}

}  // namespace
