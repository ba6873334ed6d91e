#include "Solver/CollisionDetector/Intersections/intersection_contours.h"

#include "support/intersection_fixtures.h"
#include "support/log_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace {

using namespace qrl;
using CollisionPair::EfPair;
using qrl::test::HostRun;
using qrl::test::TangledScene;

using Closed = std::array<bool, 2>;

/// A contour written as the curve's pairs in order: 'r' regular, 'b' on a boundary edge,
/// 'L' loop-vertex pair, 'B' loop-vertex pair on a boundary edge; `sides` holds each pair's
/// side in the same order. Regular pairs take the ids 0, 1, … in curve order, loop pairs the
/// ids after them (as the preprocessing appends them).
struct ContourCase {
    const char* name;
    std::string curve;
    bool ring;  // the curve closes on itself
    std::string sides;
    ContourType gia;
    Closed mesh_closed;
    ContourType prp;
};

const ContourCase contour_cases[] = {
    {"closed", "rrrr", true, "0110", ContourType::Closed, {true, true}, ContourType::Closed},
    {"eight", "rrLrr", true, "00100", ContourType::Eight, {true, true}, ContourType::Eight},
    {"two loops", "rLrrLr", true, "010010", ContourType::LL, {true, true}, ContourType::LL},
    {"three loops", "rLrLrL", true, "010101", ContourType::Undefined, {false, false}, ContourType::Undefined},
    {"boundary and loop", "brrL", false, "0001", ContourType::BLI, {false, false}, ContourType::BLI},
    {"cross", "brLrb", false, "10101", ContourType::Cross, {false, true}, ContourType::Cross},
    {"cross, loop on a boundary edge", "brB", false, "001", ContourType::Cross, {true, false}, ContourType::Cross},
    {"boundaries on both sides", "brrb", false, "0011", ContourType::BIBI, {false, false}, ContourType::BIBI},
    {"boundaries on side 0", "brrb", false, "0110", ContourType::BBII, {true, false}, ContourType::BBII},
    {"boundaries on side 1", "brrb", false, "1001", ContourType::BBII, {false, true}, ContourType::BBII},
    {"three boundary pairs", "brbrb", false, "00000", ContourType::Undefined, {false, false}, ContourType::Undefined},
    {"two boundaries, two loops", "bLLb", false, "0000", ContourType::Undefined, {false, false},
     ContourType::Undefined},
    // An open chain without boundary pairs: GIA does not look at the ends, PRP does.
    {"open chain", "rrrr", false, "0000", ContourType::Closed, {true, true}, ContourType::Undefined},
    {"open chain through a loop", "rLr", false, "010", ContourType::Eight, {true, true}, ContourType::Undefined},
};

struct ContourFixture {
    std::vector<EfPair> pairs;
    std::vector<std::vector<uint>> adjacency;
    std::vector<std::uint8_t> boundary;
    std::vector<uint> sides;
    std::vector<uint> contour;  // ids in curve order
    uint regular = 0;           // pairs before the loop-vertex pairs
};

ContourFixture build(const ContourCase& c) {
    ContourFixture f;
    const auto is_loop = [](char k) { return k == 'L' || k == 'B'; };
    const uint n = static_cast<uint>(c.curve.size());
    f.regular = static_cast<uint>(std::count_if(c.curve.begin(), c.curve.end(), [&](char k) { return !is_loop(k); }));
    uint next_regular = 0, next_loop = f.regular;
    for (const char k : c.curve) f.contour.push_back(is_loop(k) ? next_loop++ : next_regular++);
    f.pairs.resize(n);
    f.adjacency.resize(n);
    f.boundary.resize(n);
    f.sides.resize(n);
    for (uint k = 0; k < n; ++k) {
        const uint id = f.contour[k];
        const uint words[5] = {0u, 1u, 2u, 3u, 4u};
        std::copy(std::begin(words), std::end(words), f.pairs[id].indices);
        if (is_loop(c.curve[k])) std::fill(std::begin(f.pairs[id].indices), std::end(f.pairs[id].indices), 9u);
        f.boundary[id] = (c.curve[k] == 'b' || c.curve[k] == 'B') ? 1 : 0;
        f.sides[id] = static_cast<uint>(c.sides[k] - '0');
        if (k > 0 || c.ring) f.adjacency[id].push_back(f.contour[(k + n - 1) % n]);
        if (k + 1 < n || c.ring) f.adjacency[id].push_back(f.contour[(k + 1) % n]);
    }
    return f;
}

}  // namespace

// One fixture per contour type, through both classifications.
TEST(IntersectionContours, ClassificationTable) {
    for (const ContourCase& c : contour_cases) {
        SCOPED_TRACE(c.name);
        const ContourFixture f = build(c);
        const ContourTypeInfo info = identify_contour_type(f.boundary, f.sides, {f.contour}, f.regular, 0);
        EXPECT_EQ(info.type, c.gia);
        EXPECT_EQ(info.mesh_closed, c.mesh_closed);
        EXPECT_EQ(info.pair_count, f.contour.size());
        std::vector<uint> loops, boundaries;
        std::vector<std::uint8_t> loop_flags;
        for (const uint id : f.contour) {
            if (id >= f.regular) {
                loops.push_back(id);
                loop_flags.push_back(f.boundary[id]);
            }
            if (f.boundary[id]) boundaries.push_back(id);
        }
        EXPECT_EQ(info.loop_pairs, loops);
        EXPECT_EQ(info.boundary_pairs, boundaries);
        EXPECT_EQ(info.loop_pair_boundary_flags, loop_flags);

        // The PRP classification appends the loop pairs' flags to what the list holds.
        std::vector<std::uint8_t> appended = {7};
        EXPECT_EQ(classify_contour_type(f.pairs, f.sides, f.adjacency, f.boundary, appended, f.contour), c.prp);
        loop_flags.insert(loop_flags.begin(), 7);
        EXPECT_EQ(appended, loop_flags);
    }
}

// Components in order of their smallest pair; inside one, depth-first discovery with
// neighbours marked when pushed (0, 1, 2, 4, 3 here, where breadth-first gives 0, 1, 2, 3,
// 4); sides are the flip sums modulo 2.
TEST(IntersectionContours, FloodFillingOrderAndSides) {
    const std::vector<std::vector<uint>> adjacency = {{1, 2}, {0, 3}, {0, 4}, {1}, {2}, {6}, {5}};
    const std::vector<std::vector<uint>> flips = {{1, 1}, {1, 1}, {1, 0}, {1}, {0}, {1}, {1}};
    std::vector<uint> sides = {5u};
    const auto components = contour_flood_filling_template(adjacency, flips, sides);
    EXPECT_EQ(components, (std::vector<std::vector<uint>>{{0, 1, 2, 4, 3}, {5, 6}}));
    EXPECT_EQ(sides, (std::vector<uint>{0, 1, 1, 0, 1, 0, 1}));
}

namespace {

/// Preprocesses the scene's crossings and builds the contours.
HostRun contours_of(const TangledScene& s, const SceneParams& params = SceneParams{}) {
    HostRun r = test::preprocess(s, s.crossings, params);
    intersection_contour_construction_from_ext_adjacent(r.untangling, r.collision);
    return r;
}

/// Side check: along a contour the side changes exactly where the edge changes mesh, so a
/// pair's side tells whether its edge lies on the mesh of the contour's first pair's edge.
void expect_sides_follow_the_edge_mesh(const TangledScene& s, const HostRun& r) {
    const auto& I = r.collision.narrow_phase_list_ef_indices;
    for (const auto& contour : r.untangling.intersection_contours) {
        const uint first_mesh = s.edge_mesh(I[contour[0]].x);
        for (const uint p : contour) {
            EXPECT_EQ(r.untangling.ef_pair_mesh_index[p], s.edge_mesh(I[p].x) == first_mesh ? 0u : 1u) << p;
        }
    }
}

/// Two boxes through a 10 x 10 grid: two closed curves.
TangledScene two_boxes_through_a_grid() {
    return TangledScene({test::cloth_grid(10, 0.25f), test::cloth_box(0.6f, {0.62f, 0.03f, 0.66f}, "box0"),
                         test::cloth_box(0.6f, {1.62f, 0.03f, 1.66f}, "box1")});
}

ContourType prp_type(const TangledScene& s, const HostRun& r, uint contour) {
    std::vector<std::uint8_t> loop_flags;
    return classify_contour_type(
        r.collision.narrow_phase_list_ef, r.untangling.ef_pair_mesh_index, r.untangling.ef_pair_adj_pairs_ext,
        compute_ef_pair_boundary_flags(r.collision, s.mesh), loop_flags, r.untangling.intersection_contours[contour]);
}

/// One contour through every pair, each pair with two neighbours, sides following the edge
/// mesh, Closed for both classifications with both sides closed.
void expect_one_closed_contour(const TangledScene& s, HostRun& r) {
    ASSERT_EQ(r.untangling.intersection_contours.size(), 1u);
    EXPECT_EQ(r.untangling.intersection_contours[0].size(), r.collision.narrow_phase_list_ef.size());
    for (const auto& adjacent : r.untangling.ef_pair_adj_pairs_ext) EXPECT_EQ(adjacent.size(), 2u);
    expect_sides_follow_the_edge_mesh(s, r);
    host_identify_contour_type(r.untangling, r.collision, s.mesh);
    EXPECT_EQ(r.untangling.contour_types[0].type, ContourType::Closed);
    EXPECT_EQ(r.untangling.contour_types[0].mesh_closed, (Closed{true, true}));
    EXPECT_EQ(prp_type(s, r, 0), ContourType::Closed);
}

}  // namespace

// Crossing grids: one open curve ending on two side edges of the wall (BBII, mesh_closed set
// for the side whose pairs have their edge on the wall) or on the wall and on the grid (BIBI).
TEST(IntersectionContours, CrossingGridsGiveOneOpenContour) {
    const std::pair<float, ContourType> cases[] = {{0.11f, ContourType::BBII}, {0.51f, ContourType::BIBI}};
    for (const auto& [x0, type] : cases) {
        SCOPED_TRACE(x0);
        const TangledScene s = test::crossing_grids(x0);
        HostRun r = contours_of(s);
        const uint n = static_cast<uint>(r.collision.narrow_phase_list_ef.size());
        ASSERT_EQ(r.untangling.intersection_contours.size(), 1u);
        EXPECT_EQ(r.untangling.intersection_contours[0].size(), n);
        EXPECT_EQ(r.untangling.ef_pair_contour_index, std::vector<uint>(n, 0u));
        expect_sides_follow_the_edge_mesh(s, r);
        // A link flips exactly where the two pairs' faces differ.
        for (uint i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < r.untangling.ef_pair_adj_pairs_ext[i].size(); ++k) {
                const uint j = r.untangling.ef_pair_adj_pairs_ext[i][k];
                const bool same_face =
                    r.collision.narrow_phase_list_ef_indices[i].y == r.collision.narrow_phase_list_ef_indices[j].y;
                EXPECT_EQ(r.untangling.ef_pair_adj_pairs_ext_flip[i][k], same_face ? 0u : 1u);
            }
        }
        qrl_test::LogCapture log;
        host_identify_contour_type(r.untangling, r.collision, s.mesh);
        EXPECT_EQ(r.untangling.num_contours, std::vector<uint>{1u});
        ASSERT_EQ(r.untangling.contour_types.size(), 1u);
        const ContourTypeInfo& info = r.untangling.contour_types[0];
        EXPECT_EQ(info.type, type);
        EXPECT_EQ(info.boundary_pairs.size(), 2u);
        if (type == ContourType::BBII) {
            // Both ends are the wall's side edges: closed on the wall's side only.
            const uint wall_side = r.untangling.ef_pair_mesh_index[info.boundary_pairs[0]];
            EXPECT_EQ(s.edge_mesh(r.collision.narrow_phase_list_ef_indices[info.boundary_pairs[0]].x), 1u);
            EXPECT_EQ(info.mesh_closed, (Closed{wall_side == 0, wall_side == 1}));
        } else {
            EXPECT_EQ(info.mesh_closed, (Closed{false, false}));
        }
        EXPECT_TRUE(log.contains(fmt::format("Contour type {:10} count: 1", contour_type_display_string(type))));
        EXPECT_EQ(prp_type(s, r, 0), type);
    }
}

// A box through a grid cuts one closed curve; two boxes cut two, numbered by their smallest
// pair id.
TEST(IntersectionContours, BoxesThroughAGridGiveClosedContours) {
    const TangledScene one({test::cloth_grid(6, 0.25f), test::cloth_box(0.6f, {0.62f, 0.03f, 0.66f})});
    HostRun r = contours_of(one);
    ASSERT_FALSE(r.collision.narrow_phase_list_ef.empty());
    expect_one_closed_contour(one, r);

    const TangledScene two = two_boxes_through_a_grid();
    HostRun q = contours_of(two);
    const auto& contours = q.untangling.intersection_contours;
    ASSERT_EQ(contours.size(), 2u);
    EXPECT_EQ(contours[0].front(), 0u);
    uint smallest_of_second = absent_index;
    for (const uint p : contours[1]) smallest_of_second = std::min(smallest_of_second, p);
    EXPECT_EQ(contours[1].front(), smallest_of_second);
    for (uint c = 0; c < 2; ++c) {
        for (const uint p : contours[c]) EXPECT_EQ(q.untangling.ef_pair_contour_index[p], c);
    }
    expect_sides_follow_the_edge_mesh(two, q);
    qrl_test::LogCapture log;
    host_identify_contour_type(q.untangling, q.collision, two.mesh);
    EXPECT_TRUE(log.contains("Contour type Closed     count: 2"));
    EXPECT_EQ(q.untangling.num_contours, std::vector<uint>{2u});
}

// Two identical grids with a disc of the upper one pushed through the lower one, centred and
// half a cell off centre: every crossing lies on an edge of the other grid, and the pairs
// the detection's rule reports on one face each link up into one closed curve around the
// disc (every pair with two neighbours), Closed for both classifications.
TEST(IntersectionContours, LayeredSheetsGiveOneClosedContour) {
    const float h = 0.4f / 19.0f;
    for (const float shift : {0.0f, 0.5f * h}) {
        SCOPED_TRACE(shift);
        const TangledScene s(test::layered_sheets_with_dent(20, 0.4f, shift));
        const std::vector<test::EfCrossing> pairs = test::detected_ef_crossings(s.mesh.sa_edges, s.mesh.sa_faces, s.sim.sa_x);
        ASSERT_EQ(pairs.size(), test::layered_sheet_crossing_count(s.mesh, s.sim.sa_x));
        HostRun r = test::preprocess(s, pairs, SceneParams{});
        EXPECT_EQ(r.report.loop_pair_count, 0u);
        intersection_contour_construction_from_ext_adjacent(r.untangling, r.collision);
        expect_one_closed_contour(s, r);
    }
}

// Curves into a shared vertex: the bowtie's edge 3-4 curve ends on boundary edges at both
// ends (its loop-vertex pair sits on the boundary edge 0-3): Cross. The fan's 4-5 curve ends
// on the boundary edge 4-5 and at a loop-vertex pair on the inner edge 0-4: BLI.
TEST(IntersectionContours, LoopVertexCurves) {
    const TangledScene single({test::bowtie(false)});
    HostRun r = contours_of(single);
    ASSERT_EQ(r.untangling.intersection_contours.size(), 1u);
    host_identify_contour_type(r.untangling, r.collision, single.mesh);
    EXPECT_EQ(r.untangling.contour_types[0].type, ContourType::Cross);
    EXPECT_EQ(r.untangling.contour_types[0].loop_pairs, std::vector<uint>{1u});
    EXPECT_EQ(prp_type(single, r, 0), ContourType::Cross);

    const TangledScene fan({test::bowtie(true)});
    HostRun f = contours_of(fan);
    ASSERT_EQ(f.untangling.intersection_contours.size(), 2u);
    host_identify_contour_type(f.untangling, f.collision, fan.mesh);
    const uint e34 = test::edge_id(fan.mesh, 3, 4);
    for (uint c = 0; c < 2; ++c) {
        const uint source = f.untangling.intersection_contours[c][0];
        const ContourType expected =
            f.collision.narrow_phase_list_ef_indices[source].x == e34 ? ContourType::Cross : ContourType::BLI;
        EXPECT_EQ(f.untangling.contour_types[c].type, expected) << c;
        EXPECT_EQ(prp_type(fan, f, c), expected) << c;
    }
}

namespace {

using Points = std::vector<std::array<float, 3>>;
using Segments = std::vector<std::array<uint, 2>>;

struct Curves {
    Points points, colours;
    Segments segments;
};

Curves curves_of(const HostRun& r, const TangledScene& s, uint process_contours_count = 256) {
    Curves c;
    get_intersection_curve_data(c.points, c.segments, c.colours, r.untangling, r.collision, s.sim,
                                process_contours_count);
    return c;
}

std::array<float, 3> arr(const float3& v) { return {v.x, v.y, v.z}; }

}  // namespace

// Every pair's point, and one segment per adjacency entry (each link from both ends) in
// its contour's colour; contours at or above the processed count draw no segment.
TEST(IntersectionContours, DisplayCurvesOfTheContours) {
    const TangledScene two = two_boxes_through_a_grid();
    HostRun r = contours_of(two);
    const uint n = static_cast<uint>(r.collision.narrow_phase_list_ef.size());
    const auto& A = r.untangling.ef_pair_adj_pairs_ext;
    const Curves all = curves_of(r, two);
    ASSERT_EQ(all.points.size(), n);
    for (uint k = 0; k < n; ++k) EXPECT_EQ(all.points[k], arr(r.untangling.ef_pair_pos_3D[k]));
    std::map<std::array<uint, 2>, int> links;
    std::size_t expected_segments = 0;
    for (uint k = 0; k < n; ++k) {
        expected_segments += A[k].size();
        for (const uint j : A[k]) ++links[{k, j}];
    }
    ASSERT_EQ(all.segments.size(), expected_segments);
    ASSERT_EQ(all.colours.size(), expected_segments);
    for (std::size_t i = 0; i < all.segments.size(); ++i) {
        const auto [k, j] = all.segments[i];
        const std::array<uint, 2> back = {j, k};
        EXPECT_EQ(links[all.segments[i]], links[back]);
        EXPECT_EQ(all.colours[i], intersection_curve_palette[r.untangling.ef_pair_contour_index[k]]);
    }

    const Curves first = curves_of(r, two, 1);
    EXPECT_EQ(first.points.size(), n);
    std::size_t first_segments = 0;
    for (const uint p : r.untangling.intersection_contours[0]) first_segments += A[p].size();
    EXPECT_EQ(first.segments.size(), first_segments);
    for (const auto& seg : first.segments) EXPECT_EQ(r.untangling.ef_pair_contour_index[seg[0]], 0u);
    EXPECT_TRUE(curves_of(r, two, 0).segments.empty());

    // Without contour indices every segment is grey.
    r.untangling.ef_pair_contour_index.clear();
    const Curves grey = curves_of(r, two);
    EXPECT_EQ(grey.segments.size(), expected_segments);
    for (const auto& colour : grey.colours) EXPECT_EQ(colour, (std::array<float, 3>{0.8f, 0.8f, 0.8f}));
}

// A pair without neighbours is a point (a zero-length segment) with an info line.
TEST(IntersectionContours, DisplayCurvesOfALonePair) {
    const TangledScene s = test::crossing_grids();
    HostRun r = test::preprocess(s, {s.crossings[0]}, SceneParams{});
    intersection_contour_construction_from_ext_adjacent(r.untangling, r.collision);
    qrl_test::LogCapture log;
    const Curves c = curves_of(r, s);
    EXPECT_EQ(c.segments, (Segments{{0u, 0u}}));
    EXPECT_EQ(c.colours, (Points{intersection_curve_palette[0]}));
    const auto v = CollisionPair::mask_ef_pair_indices(s.crossings[0].pair);
    EXPECT_TRUE(log.contains(fmt::format(
        "Pair idx 0: Contour idx = 0, is_loop_vertex = false, EF = [{}, {}] / [{}, {}, {}], no adjacent pair", v[0],
        v[1], v[2], v[3], v[4])));
}

// Response pairs come first: point-triangle from the vertex to the weighted face point,
// edge-edge between the two weighted edge points, other types at the origin; black when
// closer than the two first vertices' thicknesses (+1e-6), else the colour of their index
// record's third word.
TEST(IntersectionContours, DisplayCurvesOfResponsePairs) {
    const TangledScene s({test::cloth_grid(3, 1.0f)}, 0.1f);
    const auto& x = s.sim.sa_x;
    HostRun r;
    r.collision = TangledScene::collision_with({});
    init_untangling_data(r.untangling, s.mesh.num_verts, s.mesh.num_faces, s.mesh.num_edges);
    const auto pair_of = [](uint4 q, uint type, float a, float b) {
        CollisionPair::CollisionPairTemplate p;
        p.indices = q;
        p.stiffness_bary = float4(0.0f, 0.0f, a, b);
        CollisionPair::set_pair_type(p, type);
        return p;
    };
    // Vertex 4 (the grid's centre) against the face (0 1 3): 1.0 apart in x + z, far.
    r.untangling.target_point_template_pairs.push_back(pair_of(uint4(4, 0, 1, 3), 4u, 0.2f, 0.3f));
    // Vertex 1 against a face through it (1 2 4) at weight 1 on vertex 1: touching.
    r.untangling.target_point_template_pairs.push_back(pair_of(uint4(1, 1, 2, 4), 4u, 1.0f, 0.0f));
    // Edge 0-1 against edge 3-4, at a = 0.25, b = 0.5.
    r.untangling.target_point_template_pairs.push_back(pair_of(uint4(0, 1, 3, 4), 8u, 0.25f, 0.5f));
    // A point-point pair draws nothing but a point at the origin.
    r.untangling.target_point_template_pairs.push_back(pair_of(uint4(0, 0, 5, 0), 1u, 0.0f, 0.0f));
    r.untangling.target_point_template_pairs_indices = {uint4(0, 0, 5, 0), uint4(0, 0, 5, 0), uint4(0, 0, 16, 0),
                                                        uint4(0, 0, 0, 0)};
    const Curves c = curves_of(r, s);
    const Points expected_points = {
        arr(x[4]), arr(0.2f * x[0] + 0.3f * x[1] + 0.5f * x[3]),
        arr(x[1]), arr(1.0f * x[1] + 0.0f * x[2] + 0.0f * x[4]),
        arr(0.25f * x[0] + 0.75f * x[1]), arr(0.5f * x[3] + 0.5f * x[4]),
        {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f},
    };
    ASSERT_EQ(c.points.size(), expected_points.size());
    for (std::size_t k = 0; k < expected_points.size(); ++k) {
        for (int d = 0; d < 3; ++d) EXPECT_FLOAT_EQ(c.points[k][d], expected_points[k][d]) << k;
    }
    EXPECT_EQ(c.segments, (Segments{{0, 1}, {2, 3}, {4, 5}, {6, 7}}));
    const std::array<float, 3> black = {0.0f, 0.0f, 0.0f};
    // z = 5: entry 3; z = 16: entry 9; the point-point pair is at zero distance: black.
    EXPECT_EQ(c.colours, (Points{intersection_curve_palette[3], black, intersection_curve_palette[9], black}));
}

// Before any pass has rewritten the per-pair arrays (a count just downloaded, say), only
// what the arrays hold is drawn: nothing.
TEST(IntersectionContours, DisplayCurvesBeforeAnyPass) {
    const TangledScene s = test::crossing_grids();
    HostRun r;
    r.collision = TangledScene::collision_with(s.crossings);
    init_untangling_data(r.untangling, s.mesh.num_verts, s.mesh.num_faces, s.mesh.num_edges);
    const Curves c = curves_of(r, s);
    EXPECT_TRUE(c.points.empty());
    EXPECT_TRUE(c.segments.empty());
    EXPECT_TRUE(c.colours.empty());
}

using IntersectionContoursDeathTest = ::testing::Test;

TEST(IntersectionContoursDeathTest, AnAdjacencyEntryOutsideThePairsIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TangledScene s = test::crossing_grids();
    HostRun r = test::preprocess(s, {s.crossings[0], s.crossings[1]}, SceneParams{});
    r.untangling.ef_pair_adj_pairs_ext[1].push_back(7u);
    Points points, colours;
    Segments segments;
    EXPECT_DEATH(get_intersection_curve_data(points, segments, colours, r.untangling, r.collision, s.sim, 256),
                 "Adj pair idx 7 out of range 2");
}
