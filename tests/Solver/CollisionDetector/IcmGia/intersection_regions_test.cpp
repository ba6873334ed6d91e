#include "Solver/CollisionDetector/IcmGia/intersection_regions.h"

#include "Solver/CollisionDetector/Intersections/intersection_contours.h"
#include "Solver/Utils/csr_list.h"
#include "support/intersection_fixtures.h"
#include "support/log_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace qrl {
namespace {

using CollisionPair::EfPair;
using test::HostRun;
using test::TangledScene;

/// List i of a CSR table.
std::vector<uint> csr_list(const std::vector<uint>& csr, uint i) {
    return std::vector<uint>(csr.begin() + csr[i], csr.begin() + csr[i + 1]);
}

// The region bit of every pair: per side in id order, flipping unless exactly one endpoint
// stays in place (or the new edge is degenerate with no endpoint in place); the first pair
// of each side has bit 1.
TEST(IntersectionRegions, RegionBitTable) {
    HostMeshData mesh;
    mesh.sa_edges = {{0, 1}, {0, 2}, {2, 3}, {3, 3}, {1, 0}, {2, 2}};
    struct Row {
        uint edge, side, contour, bit;
    };
    const Row rows[] = {
        {0, 0, 0, 1},  // first of side 0
        {2, 1, 0, 1},  // first of side 1
        {0, 0, 0, 0},  // the same edge again: flips
        {1, 0, 0, 0},  // (0 1) -> (0 2): first end in place, keeps
        {2, 1, 0, 0},  // the same edge again on side 1: flips
        {2, 0, 1, 1},  // (0 2) -> (2 3): nothing in place, flips
        {3, 0, 1, 1},  // (2 3) -> (3 3): second end in place, keeps
        {4, 0, 1, 0},  // (3 3) -> (1 0): nothing in place, flips
        {5, 0, 1, 0},  // (1 0) -> (2 2): nothing in place but degenerate, keeps
    };
    HostCollisionData collision;
    collision.narrow_phase_count.assign(narrow_phase_count_size, 0u);
    HostUntanglingData u;
    for (const Row& r : rows) {
        collision.narrow_phase_list_ef.push_back(EfPair{});
        collision.narrow_phase_list_ef_indices.push_back(uint2(r.edge, 0));
        u.ef_pair_mesh_index.push_back(r.side);
        u.ef_pair_contour_index.push_back(r.contour);
    }
    collision.narrow_phase_count[narrow_phase_slot_ef] = static_cast<uint>(std::size(rows));
    host_identify_region(u, collision, mesh);
    ASSERT_EQ(u.ef_pair_region_bit.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(u.ef_pair_region_bit[i], 4 * rows[i].contour + 2 * rows[i].side + rows[i].bit) << i;
    }

    collision.narrow_phase_count[narrow_phase_slot_ef] = 0;
    host_identify_region(u, collision, mesh);
    EXPECT_TRUE(u.ef_pair_region_bit.empty());
}

/// Hand-made pairs on the mesh edges of a 5 x 5 grid (vertex (i, j) = 5 i + j), all in one
/// contour on side 0, with hand-set keys and classification.
struct HandContour {
    TangledScene scene{{test::cloth_grid(5, 0.25f)}};
    HostCollisionData collision;
    HostUntanglingData u;

    struct Pair {
        uint a, b;  // the edge's vertices
        float t;
        uint key;
    };
    HandContour(const std::vector<Pair>& pairs, ContourType type, std::array<bool, 2> closed) {
        collision.narrow_phase_count.assign(narrow_phase_count_size, 0u);
        u.intersection_contours.resize(1);
        for (const Pair& p : pairs) {
            const uint e = test::edge_id(scene.mesh, p.a, p.b);
            EXPECT_NE(e, absent_index);
            const uint2 ab = scene.mesh.sa_edges[e];
            EfPair r;
            const uint words[5] = {ab.x, ab.y, 20, 21, 15};
            std::copy(std::begin(words), std::end(words), r.indices);
            r.bary[0] = ab.x == p.a ? p.t : 1.0f - p.t;  // t is the weight of a
            r.bary[1] = r.bary[2] = 0.3f;
            u.intersection_contours[0].push_back(static_cast<uint>(collision.narrow_phase_list_ef.size()));
            collision.narrow_phase_list_ef.push_back(r);
            collision.narrow_phase_list_ef_indices.push_back(uint2(e, 30));
            u.ef_pair_mesh_index.push_back(0);
            u.ef_pair_contour_index.push_back(0);
            u.ef_pair_region_bit.push_back(ab.x == p.a ? p.key : p.key ^ 1u);
        }
        collision.narrow_phase_count[narrow_phase_slot_ef] = static_cast<uint>(pairs.size());
        ContourTypeInfo info;
        info.type = type;
        info.mesh_closed = closed;
        info.pair_count = static_cast<uint>(pairs.size());
        u.contour_types = {info};
    }

    std::vector<std::array<int, 2>> flood() { return host_flood_filling(u, collision, scene.mesh, scene.sim); }
    /// The values vertex v should carry: 0 when it is in side 0's region, and 1 on the
    /// vertices of the face every pair crosses (side 1 has no seeds, so its region is the
    /// crossed faces).
    static std::vector<uint> values(bool in_side_0, uint v) {
        std::vector<uint> out;
        if (in_side_0) out.push_back(0);
        if (v == 20 || v == 21 || v == 15) out.push_back(1);
        return out;
    }
    std::vector<uint> vert_list(uint v) const { return csr_list(u.vert_region_indices_csr, v); }
};

/// Vertices within `hops` edges of the seeds, never over a cut edge: the oracle of a half.
std::set<uint> band(const HostMeshData& mesh, const std::set<uint>& seeds, const std::set<uint>& cut, uint hops) {
    std::vector<uint> dist(mesh.num_verts, absent_index);
    std::deque<uint> q;
    for (const uint s : seeds) {
        dist[s] = 0;
        q.push_back(s);
    }
    while (!q.empty()) {
        const uint v = q.front();
        q.pop_front();
        for (uint e = 0; e < mesh.num_edges; ++e) {
            const uint2 ab = mesh.sa_edges[e];
            if (cut.contains(e) || (ab.x != v && ab.y != v)) continue;
            const uint w = ab.x == v ? ab.y : ab.x;
            if (dist[w] != absent_index || dist[v] + 1 > hops) continue;
            dist[w] = dist[v] + 1;
            q.push_back(w);
        }
    }
    std::set<uint> out;
    for (uint v = 0; v < mesh.num_verts; ++v)
        if (dist[v] != absent_index) out.insert(v);
    return out;
}

// A once-crossed edge seeds its first vertex into the pair's half and its second into the
// other; a twice-crossed edge is cut at the midpoint of its crossings and seeds only its
// extreme pieces' mesh vertices. An open side's region is the two-hop band around the seeds
// on both halves, never over the crossing edges.
TEST(IntersectionRegions, SeedsSplitEdgesAndTheTwoHopBand) {
    // Edge 6-7 crossed once, edge 11-12 at t = 0.3 and t = 0.8 (weights of 11), all key 0.
    HandContour h({{6, 7, 0.5f, 0}, {11, 12, 0.3f, 0}, {11, 12, 0.8f, 0}}, ContourType::BIBI, {false, false});
    ASSERT_EQ(h.scene.mesh.sa_edges[test::edge_id(h.scene.mesh, 11, 12)], uint2(11, 12));
    qrl_test::LogCapture log;
    const auto chosen = h.flood();
    const uint nv = h.scene.mesh.num_verts, ne = h.scene.mesh.num_edges;
    const auto& pts = h.u.gia_augmented_points;
    const auto& x = h.scene.sim.sa_x;
    // Points: positions, the three crossings, one midpoint.
    ASSERT_EQ(pts.size(), nv + 3 + 1);
    const auto crossing = [&](uint a, uint b, float t) { return t * x[a] + (1.0f - t) * x[b]; };
    EXPECT_LT(glm::length(pts[nv + 1] - crossing(11, 12, 0.3f)), 1e-6f);
    EXPECT_LT(glm::length(pts[nv + 3] - 0.5f * (pts[nv + 1] + pts[nv + 2])), 1e-6f);
    // Sub-edges: pair 2 (nearer 11) ends at the midpoint, pair 1 starts there.
    const auto& sub = h.u.gia_augmented_edges;
    ASSERT_EQ(sub.size(), ne + 3);
    EXPECT_EQ(sub[ne + 0], uint2(6, 7));
    EXPECT_EQ(sub[ne + 2], uint2(11, nv + 3));
    EXPECT_EQ(sub[ne + 1], uint2(nv + 3, 12));
    for (uint p = 0; p < 3; ++p) EXPECT_EQ(h.u.gia_pair_split_edges[p], uint2(ne + p, 30));
    // Seeds: key 0 takes 6 and 11; key 1 takes 7 and 12 (pair 1's far end).
    ASSERT_EQ(h.u.gia_edge_point_lists.size(), 4u);
    EXPECT_EQ(h.u.gia_edge_point_lists[0], (std::set<uint>{6, 11}));
    EXPECT_EQ(h.u.gia_edge_point_lists[1], (std::set<uint>{7, 12}));
    EXPECT_TRUE(h.u.gia_edge_point_lists[2].empty() && h.u.gia_edge_point_lists[3].empty());
    // The halves are the two-hop bands; side 1 has no seeds and no key (and no log count).
    const std::set<uint> cut = {test::edge_id(h.scene.mesh, 6, 7), test::edge_id(h.scene.mesh, 11, 12)};
    const std::set<uint> half0 = band(h.scene.mesh, {6, 11}, cut, 2);
    const std::set<uint> half1 = band(h.scene.mesh, {7, 12}, cut, 2);
    EXPECT_EQ(h.u.gia_face_point_lists[0], half0);
    EXPECT_EQ(h.u.gia_face_point_lists[1], half1);
    EXPECT_LT(half0.size(), nv);  // the band is not the whole grid
    EXPECT_EQ(chosen, (std::vector<std::array<int, 2>>{{0, no_region_key}}));
    // Both halves of the open side carry value 0. Side 1, without a key, takes value 1 on the
    // vertices of the face its pairs cross (20, 21, 15): the filters then still see the
    // crossing vertices' pairs with that face in conflict. Edges and faces take their
    // vertices' unions.
    const auto expected_list = [&](uint v) { return HandContour::values(half0.contains(v) || half1.contains(v), v); };
    for (uint v = 0; v < nv; ++v) EXPECT_EQ(h.vert_list(v), expected_list(v)) << v;
    const auto union_of = [](std::vector<uint> a, const std::vector<uint>& b) {
        a.insert(a.end(), b.begin(), b.end());
        std::sort(a.begin(), a.end());
        a.erase(std::unique(a.begin(), a.end()), a.end());
        return a;
    };
    for (uint e = 0; e < ne; ++e) {
        const uint2 ab = h.scene.mesh.sa_edges[e];
        EXPECT_EQ(csr_list(h.u.edge_region_indices_csr, e), union_of(expected_list(ab.x), expected_list(ab.y))) << e;
    }
    for (uint f = 0; f < h.scene.mesh.num_faces; ++f) {
        const uint3 abc = h.scene.mesh.sa_faces[f];
        EXPECT_EQ(csr_list(h.u.face_region_indices_csr, f),
                  union_of(union_of(expected_list(abc.x), expected_list(abc.y)), expected_list(abc.z)))
            << f;
    }
    EXPECT_TRUE(log.contains(fmt::format(
        "Contour 0 [{}] (mesh_closed=[false,false]): Invalid region pair (0, 4294967295), NumVerts = {} - 0 "
        "(Compared to {} = 0)",
        contour_type_display_string(ContourType::BIBI), half0.size(), half1.size())))
        << log.text();
}

/// The pairs of a cut across the 5 x 5 grid between columns 1 and 2 (the five edges along x
/// and the four diagonals), each with its column-1 vertex given `key`: the grid falls apart
/// into columns 0-1 (10 vertices) and columns 2-4 (15).
std::vector<HandContour::Pair> column_cut(uint key) {
    std::vector<HandContour::Pair> pairs;
    for (uint i = 0; i < 5; ++i) pairs.push_back({5 * i + 1, 5 * i + 2, 0.5f, key});
    for (uint i = 0; i < 4; ++i) pairs.push_back({5 * (i + 1) + 1, 5 * i + 2, 0.5f, key});
    return pairs;
}

/// The pairs of a closed cut around vertex 12 (its six edges), 12 given `key`.
std::vector<HandContour::Pair> vertex_cut(uint key) {
    std::vector<HandContour::Pair> pairs;
    for (const uint w : {7u, 11u, 13u, 17u, 8u, 16u}) pairs.push_back({12, w, 0.5f, key});
    return pairs;
}

// A closed side keeps one half: the smaller, bit 0 on a tie; a BBII contour's closed side
// takes the chosen half's seeds only. An Undefined contour yields no region and no log line.
TEST(IntersectionRegions, ChoiceOfTheClosedHalf) {
    const std::set<uint> column_1 = {1, 6, 11, 16, 21};
    const std::set<uint> column_2 = {2, 7, 12, 17, 22};
    struct Case {
        const char* name;
        std::vector<HandContour::Pair> pairs;
        int key;                 // the chosen key of side 0
        std::set<uint> region;   // the vertices with value 0
        std::size_t flooded;     // the size of the chosen flooded half
    };
    // Seeds only (BBII, closed side 0).
    const Case cases[] = {
        {"tie of the seeds, column 1 in half 0", column_cut(0), 0, column_1, 10},
        {"tie of the seeds, column 2 in half 0", column_cut(1), 0, column_2, 15},
        {"fewer seeds in half 0", vertex_cut(0), 0, {12}, 1},
        {"fewer seeds in half 1", vertex_cut(1), 1, {12}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandContour h(c.pairs, ContourType::BBII, {true, false});
        const auto chosen = h.flood();
        EXPECT_EQ(chosen[0][0], c.key);
        for (uint v = 0; v < h.scene.mesh.num_verts; ++v) {
            EXPECT_EQ(h.vert_list(v), HandContour::values(c.region.contains(v), v)) << v;
        }
        // The flood itself ran without hop limit on the closed side: the whole half.
        EXPECT_EQ(h.u.gia_face_point_lists[static_cast<uint>(c.key)].size(), c.flooded);
        EXPECT_EQ(h.u.gia_face_point_lists[static_cast<uint>(c.key) ^ 1u].size(), 25u - c.flooded);
    }

    // The column cut as a Closed contour: the flooded halves (not the seeds), the smaller one.
    for (const uint key : {0u, 1u}) {
        HandContour closed(column_cut(key), ContourType::Closed, {true, true});
        const auto chosen = closed.flood();
        EXPECT_EQ(chosen[0][0], static_cast<int>(key));
        for (uint v = 0; v < closed.scene.mesh.num_verts; ++v) {
            EXPECT_EQ(closed.vert_list(v), HandContour::values(v % 5 < 2, v)) << v;
        }
    }

    HandContour undefined({{6, 7, 0.5f, 0}, {16, 17, 0.5f, 1}}, ContourType::Undefined, {false, false});
    qrl_test::LogCapture log;
    EXPECT_EQ(undefined.flood(), (std::vector<std::array<int, 2>>{{no_region_key, no_region_key}}));
    EXPECT_FALSE(log.contains("Contour 0"));
    const uint nv = undefined.scene.mesh.num_verts;
    EXPECT_EQ(undefined.u.vert_region_indices_csr, std::vector<uint>(nv + 1, nv + 1));
    EXPECT_EQ(undefined.u.edge_region_indices_csr.size(), undefined.scene.mesh.num_edges + 1);
    EXPECT_EQ(undefined.u.face_region_indices_csr.size(), undefined.scene.mesh.num_faces + 1);
    for (const auto& set : undefined.u.gia_face_point_lists) EXPECT_TRUE(set.empty());
}

// A closed side its contour does not cut in two (two crossed edges of the grid, an open
// chain classified Closed): flooded without limit each half would be the whole grid, so the
// side is treated as open, both halves the two-hop bands around their seeds, never the whole
// grid, whatever the type that called the side closed.
TEST(IntersectionRegions, UncutClosedSideFloodsTwoHops) {
    const std::vector<HandContour::Pair> chain = {{6, 7, 0.5f, 0}, {16, 17, 0.5f, 1}};
    for (const ContourType type : {ContourType::Closed, ContourType::BBII}) {
        SCOPED_TRACE(contour_type_display_string(type));
        HandContour h(chain, type, {true, false});
        h.flood();
        const HostMeshData& mesh = h.scene.mesh;
        const std::set<uint> cut = {test::edge_id(mesh, 6, 7), test::edge_id(mesh, 16, 17)};
        const std::set<uint> half0 = band(mesh, {6, 17}, cut, 2);
        const std::set<uint> half1 = band(mesh, {7, 16}, cut, 2);
        EXPECT_EQ(h.u.gia_face_point_lists[0], half0);
        EXPECT_EQ(h.u.gia_face_point_lists[1], half1);
        ASSERT_LT(half0.size(), mesh.num_verts);
        ASSERT_LT(half1.size(), mesh.num_verts);
        for (uint v = 0; v < mesh.num_verts; ++v) {
            EXPECT_EQ(h.vert_list(v), HandContour::values(half0.contains(v) || half1.contains(v), v)) << v;
        }
    }
}

// Dropping contours' regions: their values leave every vertex list, the other contours'
// values stay, and the edge and face lists are again the unions of their vertices' lists.
TEST(IntersectionRegions, DropContourRegions) {
    const TangledScene s({test::cloth_grid(3, 0.5f)});
    const HostMeshData& mesh = s.mesh;
    std::vector<std::vector<uint>> lists(mesh.num_verts);
    for (uint v = 0; v < mesh.num_verts; ++v) {
        if (v % 2 == 0) lists[v].push_back(0);   // contour 0, side 0
        if (v < 4) lists[v].push_back(3);        // contour 1, side 1
        if (v > 5) lists[v].push_back(4);        // contour 2, side 0
    }
    HostUntanglingData u;
    flatten_to_csr(u.vert_region_indices_csr, lists);
    host_drop_contour_regions(u, mesh, {});  // nothing to drop: the tables stay as they are
    const std::vector<uint> before = u.vert_region_indices_csr;
    EXPECT_TRUE(u.edge_region_indices_csr.empty());
    host_drop_contour_regions(u, mesh, {0, 2});
    ASSERT_EQ(u.vert_region_indices_csr.size(), before.size() - 5 - 3);
    const auto kept = [&](uint v) { return v < 4 ? std::vector<uint>{3} : std::vector<uint>{}; };
    for (uint v = 0; v < mesh.num_verts; ++v) EXPECT_EQ(csr_list(u.vert_region_indices_csr, v), kept(v)) << v;
    for (uint e = 0; e < mesh.num_edges; ++e) {
        const uint2 ab = mesh.sa_edges[e];
        const bool any = ab.x < 4 || ab.y < 4;
        EXPECT_EQ(csr_list(u.edge_region_indices_csr, e), any ? std::vector<uint>{3} : std::vector<uint>{}) << e;
    }
    for (uint f = 0; f < mesh.num_faces; ++f) {
        const uint3 abc = mesh.sa_faces[f];
        const bool any = abc.x < 4 || abc.y < 4 || abc.z < 4;
        EXPECT_EQ(csr_list(u.face_region_indices_csr, f), any ? std::vector<uint>{3} : std::vector<uint>{}) << f;
    }
}

/// The GIA pipeline up to the region tables on a scene's crossings, in the given order.
struct GiaRegions {
    HostRun run;
    std::vector<std::array<int, 2>> chosen;
};
GiaRegions gia_regions(const TangledScene& s, const std::vector<test::EfCrossing>& list) {
    SceneParams params;
    params.use_untangling = true;
    params.use_untangling_GIA = true;
    GiaRegions g{test::preprocess(s, list, params), {}};
    intersection_contour_construction_from_ext_adjacent(g.run.untangling, g.run.collision);
    host_identify_contour_type(g.run.untangling, g.run.collision, s.mesh);
    host_identify_region(g.run.untangling, g.run.collision, s.mesh);
    g.chosen = host_flood_filling(g.run.untangling, g.run.collision, s.mesh, s.sim);
    return g;
}

/// The objects (sorted order) that own vertex v.
uint vertex_mesh(const TangledScene& s, uint v) { return s.mesh.sa_vert_mesh_index[v]; }

// On the fixture scenes: region values of side s lie on the mesh of side s's edges, never on
// a contour's loop vertices; closed sides keep their smaller half; the tables do not depend
// on the order in which the pairs arrived.
TEST(IntersectionRegions, FixtureScenes) {
    const std::pair<const char*, TangledScene> scenes[] = {
        {"crossing grids, BBII", test::crossing_grids(0.11f)},
        {"crossing grids, BIBI", test::crossing_grids(0.51f)},
        {"box through a grid", TangledScene({test::cloth_grid(6, 0.25f), test::cloth_box(0.6f, {0.62f, 0.03f, 0.66f})})},
        {"bowtie", TangledScene({test::bowtie(false)})},
        {"fan", TangledScene({test::bowtie(true)})},
    };
    for (const auto& [name, s] : scenes) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(s.crossings.empty());
        const GiaRegions g = gia_regions(s, s.crossings);
        const HostUntanglingData& u = g.run.untangling;
        const auto& I = g.run.collision.narrow_phase_list_ef_indices;
        bool any = false, defined = false;
        for (uint c = 0; c < u.intersection_contours.size(); ++c) {
            const ContourTypeInfo& info = u.contour_types[c];
            if (info.type == ContourType::Undefined) continue;
            defined = true;
            std::set<uint> loops;
            for (const uint p : info.loop_pairs) loops.insert(g.run.collision.narrow_phase_list_ef[p].indices[0]);
            std::array<std::set<uint>, 2> side_mesh;
            for (const uint p : u.intersection_contours[c]) {
                side_mesh[u.ef_pair_mesh_index[p]].insert(s.edge_mesh(I[p].x));
            }
            for (uint side = 0; side < 2; ++side) {
                const int key = g.chosen[c][side];
                if (key == no_region_key) continue;
                const uint value = 2 * c + side;
                if (info.mesh_closed[side]) {
                    const auto& halves = info.type == ContourType::BBII ? u.gia_edge_point_lists : u.gia_face_point_lists;
                    const auto& mine = halves[static_cast<uint>(key)];
                    const auto& other = halves[static_cast<uint>(key) ^ 1u];
                    EXPECT_TRUE(other.empty() || mine.size() < other.size() ||
                                (mine.size() == other.size() && (key & 1) == 0));
                }
                for (uint v = 0; v < s.mesh.num_verts; ++v) {
                    const auto list = csr_list(u.vert_region_indices_csr, v);
                    if (std::find(list.begin(), list.end(), value) == list.end()) continue;
                    any = true;
                    EXPECT_TRUE(side_mesh[side].contains(vertex_mesh(s, v))) << v;
                    EXPECT_FALSE(loops.contains(v)) << v;
                }
            }
        }
        // Regions exactly when some contour has a defined type (GIA joins the fan's two
        // curves through their shared loop-vertex pair into one Undefined contour).
        EXPECT_EQ(any, defined);
        EXPECT_EQ(defined, std::string(name) != "fan");

        // Shuffled arrival order: the same tables.
        std::vector<test::EfCrossing> shuffled = s.crossings;
        std::mt19937 rng(3);
        for (int round = 0; round < 3; ++round) {
            std::shuffle(shuffled.begin(), shuffled.end(), rng);
            const GiaRegions h = gia_regions(s, shuffled);
            EXPECT_EQ(h.run.untangling.vert_region_indices_csr, u.vert_region_indices_csr);
            EXPECT_EQ(h.run.untangling.edge_region_indices_csr, u.edge_region_indices_csr);
            EXPECT_EQ(h.run.untangling.face_region_indices_csr, u.face_region_indices_csr);
        }
    }
}

// The bands along the curves: every seed of both halves of a side (both ends of its
// crossing edges) gets the side's value, the values the flood gave stay, and the edge and
// face tables are again the unions of their vertices' lists. An Undefined contour, or a
// contour not given, adds none.
TEST(IntersectionRegions, ContourBands) {
    const std::pair<const char*, TangledScene> scenes[] = {
        {"crossing grids, BBII", test::crossing_grids(0.11f)},
        {"box through a grid", TangledScene({test::cloth_grid(6, 0.25f), test::cloth_box(0.6f, {0.62f, 0.03f, 0.66f})})},
        {"fan", TangledScene({test::bowtie(true)})},
    };
    for (const auto& [name, s] : scenes) {
        SCOPED_TRACE(name);
        GiaRegions g = gia_regions(s, s.crossings);
        HostUntanglingData& u = g.run.untangling;
        const HostUntanglingData flooded = u;
        // No contour given: nothing added.
        host_add_contour_bands(u, g.run.collision, s.mesh, {});
        EXPECT_EQ(u.vert_region_indices_csr, flooded.vert_region_indices_csr);
        std::vector<uint> all(u.intersection_contours.size());
        std::iota(all.begin(), all.end(), 0u);
        host_add_contour_bands(u, g.run.collision, s.mesh, all);
        bool defined = false;
        for (uint v = 0; v < s.mesh.num_verts; ++v) {
            const auto before = csr_list(flooded.vert_region_indices_csr, v);
            std::set<uint> expected(before.begin(), before.end());
            for (uint c = 0; c < u.intersection_contours.size(); ++c) {
                if (u.contour_types[c].type == ContourType::Undefined) continue;
                defined = true;
                for (uint side = 0; side < 2; ++side) {
                    for (const uint half : {4 * c + 2 * side, 4 * c + 2 * side + 1}) {
                        if (u.gia_edge_point_lists[half].contains(v)) expected.insert(2 * c + side);
                    }
                }
            }
            const auto after = csr_list(u.vert_region_indices_csr, v);
            EXPECT_TRUE(std::includes(after.begin(), after.end(), expected.begin(), expected.end())) << v;
            EXPECT_TRUE(std::is_sorted(after.begin(), after.end())) << v;
        }
        for (uint f = 0; f < s.mesh.num_faces; ++f) {
            std::set<uint> of_vertices;
            for (const uint v : {s.mesh.sa_faces[f].x, s.mesh.sa_faces[f].y, s.mesh.sa_faces[f].z}) {
                for (const uint value : csr_list(u.vert_region_indices_csr, v)) of_vertices.insert(value);
            }
            EXPECT_EQ(csr_list(u.face_region_indices_csr, f), std::vector<uint>(of_vertices.begin(), of_vertices.end()))
                << f;
        }
        if (!defined) {
            EXPECT_EQ(u.vert_region_indices_csr, flooded.vert_region_indices_csr);
        } else {
            EXPECT_NE(u.vert_region_indices_csr, flooded.vert_region_indices_csr);
        }
    }
}

/// An n x n grid of spacing h in the plane y = y0, shifted by (dx, dz) in x and z.
Initializer::WorldData shifted_grid(uint n, float h, float dx, float y0, float dz) {
    Initializer::WorldData g = test::cloth_grid(n, h);
    for (auto& x : g.mesh.positions) {
        x[0] += dx;
        x[1] += y0;
        x[2] += dz;
    }
    return g;
}

// A closed curve on a mesh: every crossing edge has one end in each half, so the seeds of
// the two halves of a side never share a vertex, and on a closed side the two flooded halves
// are disjoint too, whatever the order in which the pairs of the curve got their ids.
TEST(IntersectionRegions, ClosedCurveHalvesAreDisjoint) {
    const std::pair<const char*, TangledScene> scenes[] = {
        {"box through a grid", TangledScene({test::cloth_grid(6, 0.25f), test::cloth_box(0.6f, {0.62f, 0.03f, 0.66f})})},
        {"cube through a 16 x 16 grid",
         TangledScene({shifted_grid(16, 1.6f / 15.0f, -0.787f, 0.11f, -0.8f), test::cloth_box(1.0f, {0.0f, 0.0f, 0.0f})})},
    };
    for (const auto& [name, s] : scenes) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(s.crossings.empty());
        const GiaRegions g = gia_regions(s, s.crossings);
        const HostUntanglingData& u = g.run.untangling;
        ASSERT_EQ(u.intersection_contours.size(), 1u);
        ASSERT_EQ(u.contour_types[0].type, ContourType::Closed);
        for (uint side = 0; side < 2; ++side) {
            SCOPED_TRACE(side);
            for (const auto* sets : {&u.gia_edge_point_lists, &u.gia_face_point_lists}) {
                const auto& a = (*sets)[2 * side];
                const auto& b = (*sets)[2 * side + 1];
                EXPECT_FALSE(a.empty());
                EXPECT_FALSE(b.empty());
                for (const uint v : a) EXPECT_FALSE(b.contains(v)) << v;
            }
        }
    }
}

// Without pairs every set is empty and every table holds only its offsets.
TEST(IntersectionRegions, NoPairs) {
    const TangledScene s({test::cloth_grid(4, 0.25f)});
    HostCollisionData collision = TangledScene::collision_with({});
    HostUntanglingData u;
    host_identify_region(u, collision, s.mesh);
    EXPECT_TRUE(u.ef_pair_region_bit.empty());
    EXPECT_TRUE(host_flood_filling(u, collision, s.mesh, s.sim).empty());
    EXPECT_TRUE(u.gia_face_point_lists.empty());
    EXPECT_EQ(u.vert_region_indices_csr, std::vector<uint>(s.mesh.num_verts + 1, s.mesh.num_verts + 1));
    EXPECT_EQ(u.edge_region_indices_csr, std::vector<uint>(s.mesh.num_edges + 1, s.mesh.num_edges + 1));
    EXPECT_EQ(u.face_region_indices_csr, std::vector<uint>(s.mesh.num_faces + 1, s.mesh.num_faces + 1));
}

}  // namespace
}  // namespace qrl
