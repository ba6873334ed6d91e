/*
 * Tests the sorted-list set helpers, the mesh adjacency predicates and the vector-to-list
 * conversion. The set helpers are checked against a fixed table and against a counting oracle on
 * random sorted multisets. The predicates are checked two ways: over every id pair of a small
 * two-object scene, against answers rebuilt only from the face and edge vertex lists, and on a
 * hand-built mesh with empty adjacency lists.
 */
#include "Solver/CollisionDetector/Intersections/intersection_resolver_helper.h"

#include "support/test_scenes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace qrl {
namespace {

using List = std::vector<uint>;

// Each row holds inputs a and b, their expected intersection and a minus b. In the multiset row, 1
// occurs three times in a and once in b, so the intersection keeps one 1 and the difference keeps
// two.
TEST(SetOperation, TableOfCases) {
    struct Case {
        List a, b, both, a_minus_b;
    };
    const std::vector<Case> cases = {
        {{1, 3, 5}, {3, 4, 5}, {3, 5}, {1}},
        {{1, 3, 5}, {}, {}, {1, 3, 5}},
        {{}, {1, 2}, {}, {}},
        {{}, {}, {}, {}},
        {{2, 4}, {2, 4}, {2, 4}, {}},
        {{0, 7, 0xFFFFFFFFu}, {0xFFFFFFFFu}, {0xFFFFFFFFu}, {0, 7}},
        {{1, 1, 1, 2}, {1, 2, 2}, {1, 2}, {1, 1}},  // multiset: min(m, n) and max(0, m − n) copies
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SetOperation::get_elements_in_both_A_and_B(c.a, c.b), c.both);
        EXPECT_EQ(SetOperation::A_remove_B(c.a, c.b), c.a_minus_b);
    }
}

// Against a counting oracle on random sorted multisets.
TEST(SetOperation, MatchesCountingOracle) {
    // The fixed seed makes every round reproducible when a comparison fails.
    std::mt19937 rng(5);
    for (int round = 0; round < 200; ++round) {
        const auto random_list = [&] {
            // Lengths 0 to 19 and values 0 to 11 make empty lists and repeated values common; each
            // list is sorted before use.
            List v(rng() % 20);
            for (uint& x : v) x = rng() % 12;
            std::sort(v.begin(), v.end());
            return v;
        };
        const List a = random_list(), b = random_list();
        std::map<uint, int> ca, cb;
        for (uint x : a) ++ca[x];
        for (uint x : b) ++cb[x];
        List both, diff;
        // The map walks keys in ascending order, so the oracle lists come out sorted. Values found
        // only in b add nothing, since both results are bounded by a's counts.
        for (const auto& [x, m] : ca) {
            const int n = cb.count(x) ? cb[x] : 0;
            both.insert(both.end(), std::min(m, n), x);
            diff.insert(diff.end(), std::max(0, m - n), x);
        }
        EXPECT_EQ(SetOperation::get_elements_in_both_A_and_B(a, b), both);
        EXPECT_EQ(SetOperation::A_remove_B(a, b), diff);
    }
}

// Every predicate over every id pair of a small two-object scene, against answers derived
// from the face and edge vertex lists alone.
TEST(MeshAdjacencyPredicates, MatchTopologyOracle) {
    // Two objects make the id ranges span more than one object.
    test::SimScene scene({test::cloth_grid(4, 0.1f), test::unit_square()});
    const HostMeshData& m = scene.mesh;
    const auto in_face = [&](uint f, uint v) { return m.sa_faces[f].x == v || m.sa_faces[f].y == v || m.sa_faces[f].z == v; };
    const auto edge_in_face = [&](uint e, uint f) { return in_face(f, m.sa_edges[e].x) && in_face(f, m.sa_edges[e].y); };
    for (uint e = 0; e < m.num_edges; ++e) {
        for (uint v = 0; v < m.num_verts; ++v) {
            EXPECT_EQ(edge_contains_vert(&m, e, v), m.sa_edges[e].x == v || m.sa_edges[e].y == v);
        }
        for (uint f = 0; f < m.num_faces; ++f) EXPECT_EQ(face_contains_edge(&m, f, e), edge_in_face(e, f)) << e << " " << f;
        for (uint b = 0; b < m.num_edges; ++b) {
            bool share_face = false;
            // Two distinct edges count as adjacent exactly when one face holds both vertices of
            // each; an edge is never adjacent to itself here.
            for (uint f = 0; f < m.num_faces; ++f) share_face |= e != b && edge_in_face(e, f) && edge_in_face(b, f);
            EXPECT_EQ(edges_adjacent(&m, e, b), share_face) << e << " " << b;
        }
    }
    for (uint f = 0; f < m.num_faces; ++f) {
        for (uint v = 0; v < m.num_verts; ++v) EXPECT_EQ(face_contains_vert(&m, f, v), in_face(f, v));
    }
    for (uint a = 0; a < m.num_verts; ++a) {
        for (uint b = 0; b < m.num_verts; ++b) {
            bool joined = false;
            // Either orientation of a stored edge joins the two vertices.
            for (const uint2 e : m.sa_edges) joined |= (e.x == a && e.y == b) || (e.x == b && e.y == a);
            EXPECT_EQ(verts_adjacent(&m, a, b), joined) << a << " " << b;
        }
    }
}

TEST(MeshAdjacencyPredicates, EmptyListsAndSelfAdjacency) {
    // Vertex 1 lists itself among its neighbours and vertex 0 lists only 1, so self-adjacency
    // follows the lists alone.
    HostMeshData m;
    m.sa_edges = {uint2(0, 1)};
    m.edge_adj_faces = {{}};
    m.edge_adj_edges = {{}};
    m.vert_adj_verts = {{1}, {0, 1}};
    EXPECT_FALSE(face_contains_edge(&m, 0, 0)) << "an edge without adjacent faces is in no face";
    EXPECT_FALSE(edges_adjacent(&m, 0, 0));
    EXPECT_FALSE(verts_adjacent(&m, 0, 0));
    EXPECT_TRUE(verts_adjacent(&m, 1, 1)) << "a vertex that lists itself is adjacent to itself";
}

// The largest uint value must pass through unchanged.
TEST(VecToList, KeepsComponentOrder) {
    EXPECT_EQ(vec_to_list(uint2(7, 3)), (List{7, 3}));
    EXPECT_EQ(vec_to_list(uint3(1, 0xFFFFFFFFu, 2)), (List{1, 0xFFFFFFFFu, 2}));
    EXPECT_EQ(vec_to_list(uint4(4, 3, 2, 1)), (List{4, 3, 2, 1}));
}

}  // namespace
}  // namespace qrl
