// Id queries and read-back in registration order with local indices, on a scene whose
// sorted order differs from its registration order, and the overwrite of one object's
// positions.

#include "solver_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace qrl::test {
namespace {

// Registered: cloth A (id 0, 4 vertices), rigid cube (id 1, 8), cloth grid B (id 2, 9).
// Sorted: A, B, cube; vertex offsets 0, 4, 13.
struct QueryScene : SolverFixture {
    QueryScene() : SolverFixture(objects()) { init(); }
    // Registered order square, cube, grid; the cube is raised to y = 2 and the grid shifted to x =
    // 3.
    static std::vector<WorldData> objects() {
        WorldData cube = rigid_cube("cube");
        cube.translation = float3(0.0f, 2.0f, 0.0f);
        WorldData grid = cloth_grid(3, 0.1f, "grid");
        grid.translation = float3(3.0f, 0.0f, 0.0f);
        return {unit_square("square"), cube, grid};
    }
    // The registered object's own mesh as the oracle of its local topology.
    static const WorldData& registered(uint id) {
        // Built once from the same factory, independently of the solver, so it holds each object's
        // local topology.
        static const std::vector<WorldData> o = objects();
        return o[id];
    }
};

// 2^32 - 1, what every query returns for an id out of range.
constexpr uint all_ones = 4294967295u;

TEST(Queries, IdTranslationsAndTheirOutOfRangeAnswers) {
    QueryScene s;
    qrl_test::LogCapture log;
    // Registration 1 (cube) sits at sorted index 2, and sorted index 1 holds registration 2
    // (grid).
    EXPECT_EQ(s->query_sorted_index_from_registration_id(1), 2u);
    EXPECT_EQ(s->query_registration_id_from_sorted_index(1), 2u);
    EXPECT_EQ(s->query_registration_id_from_sorted_index(2), 1u);
    // The grid starts at global vertex 4, so its local 0 is 4; the cube starts at 13, so its local
    // 7 is 20.
    EXPECT_EQ(s->query_global_vid_from_registration_id_and_local_vid(2, 0), 4u);
    EXPECT_EQ(s->query_global_vid_from_registration_id_and_local_vid(1, 7), 20u);
    EXPECT_EQ(s->query_local_vid_from_global_vid(20), 7u);
    EXPECT_EQ(s->query_registration_id_from_global_vid(20), 1u);
    // Global 5 lies in the grid's range 4 to 12.
    EXPECT_EQ(s->query_registration_id_from_global_vid(5), 2u);
    // Valid queries log nothing.
    EXPECT_TRUE(log.text().empty());

    struct Case {
        std::string name;
        std::function<uint()> query;
        std::string warning;  // empty: no log line
    };
    // Global 21 is one past the last vertex (4 + 9 + 8 = 21). The local-vid query fails silently;
    // the registration query passes the all-ones sorted index on and warns about that. Local vid 4
    // equals the square's count.
    const std::vector<Case> cases = {
        {"registration id", [&] { return s->query_sorted_index_from_registration_id(3); },
         "Invalid registration_id 3. Out of range."},
        {"sorted index", [&] { return s->query_registration_id_from_sorted_index(3); },
         "Invalid sorted index 3. Out of range."},
        {"local vid of global", [&] { return s->query_local_vid_from_global_vid(21); }, ""},
        {"registration of global", [&] { return s->query_registration_id_from_global_vid(21); },
         "Invalid sorted index 4294967295. Out of range."},
        {"local vid equal to the count",
         [&] { return s->query_global_vid_from_registration_id_and_local_vid(0, 4); },
         "Invalid local_vid 4 for registration_id 0. Out of range."},
        {"global of a bad registration",
         [&] { return s->query_global_vid_from_registration_id_and_local_vid(9, 0); },
         "Invalid registration_id 9. Out of range."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(c.query(), all_ones);
        if (c.warning.empty()) {
            EXPECT_TRUE(log.text().empty()) << log.text();
        } else {
            EXPECT_TRUE(log.contains(c.warning)) << log.text();
        }
    }
    log.clear();
    // Out of range gives an empty list plus a warning.
    EXPECT_TRUE(s->query_vert_adj_edges(21).empty());
    EXPECT_TRUE(log.contains("Invalid global_vid 21. Out of range."));
    // Adjacent edges of the square's corner 1: edges (0,1) and (1,2).
    const std::vector<uint> adj = s->query_vert_adj_edges(1);
    EXPECT_EQ(adj.size(), 2u);
    for (const uint e : adj) {
        const uint2 ends = s->host_mesh_data->sa_edges[e];
        // The square starts at global 0, so its local vertex 1 is global 1 and each adjacent edge
        // must have it as one end.
        EXPECT_TRUE(ends.x == 1u || ends.y == 1u);
    }
}

TEST(Queries, ReadBackIsInRegistrationOrderWithLocalIndices) {
    QueryScene s;
    std::vector<SolverInterface::Positions> current, rest;
    std::vector<SolverInterface::Triangles> triangles;
    std::vector<SolverInterface::Edges> edges;
    s->get_curr_vertices_to_host(current);
    s->get_rest_vertices_to_host(rest);
    s->get_triangles_to_host(triangles);
    s->get_edges_to_host(edges);
    // One entry per registered object, indexed by registration id, not sorted index.
    ASSERT_EQ(current.size(), 3u);
    for (uint id = 0; id < 3; ++id) {
        SCOPED_TRACE(id);
        const WorldData& w = QueryScene::registered(id);
        const auto expected_rest = w.get_rest_positions();
        ASSERT_EQ(current[id].size(), w.mesh.positions.size());
        for (std::size_t v = 0; v < expected_rest.size(); ++v) {
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(rest[id][v][c], expected_rest[v][c], 1e-6f);
                EXPECT_NEAR(current[id][v][c], expected_rest[v][c], 1e-6f);  // after the restart
            }
        }
        ASSERT_EQ(triangles[id].size(), w.mesh.faces.size());
        for (std::size_t f = 0; f < w.mesh.faces.size(); ++f) {
            // Face indices equal the registered mesh's, so they are local, not offset by the
            // object's global start.
            EXPECT_EQ(triangles[id][f][0], w.mesh.faces[f][0]);
            EXPECT_EQ(triangles[id][f][1], w.mesh.faces[f][1]);
            EXPECT_EQ(triangles[id][f][2], w.mesh.faces[f][2]);
        }
        ASSERT_EQ(edges[id].size(), w.mesh.edges.size());
        for (const auto& e : edges[id]) {
            // Only the bound is checked: edges use local indices but their order is not compared.
            EXPECT_LT(e[0], w.mesh.positions.size());
            EXPECT_LT(e[1], w.mesh.positions.size());
        }
    }
    SolverInterface::Positions vertices;
    SolverInterface::Triangles faces;
    s->get_object_sim_result_by_registration_id(1, vertices, faces);
    // The single-object read must match that object's entry of the bulk read.
    EXPECT_EQ(vertices, current[1]);
    EXPECT_EQ(faces, triangles[1]);
    // An invalid id is refused and the outputs stay as they were.
    try {
        s->get_object_sim_result_by_registration_id(3, vertices, faces);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // The registration id is first turned into a sorted index, so the error names the all-ones
        // index.
        EXPECT_EQ(std::string(e.what()), "Invalid sorted index 4294967295. Out of range.");
    }
    // The failed call left the outputs untouched.
    EXPECT_EQ(vertices, current[1]);
}

TEST(Queries, OverwritingPositions) {
    QueryScene s;
    HostSimulationData& sim = *s->host_sim_data;
    // Nine positions, the grid's vertex count.
    SolverInterface::Positions moved(9);
    for (uint v = 0; v < 9; ++v) moved[v] = {0.5f * static_cast<float>(v), 1.0f, -2.0f};
    s->set_object_sim_result_by_registration_id(2, moved);
    SolverInterface::Positions back;
    SolverInterface::Triangles faces;
    s->get_object_sim_result_by_registration_id(2, back, faces);
    EXPECT_EQ(back, moved);
    // The grid's soft DOFs start at sorted offset 4, and each takes the new vertex position.
    for (uint v = 0; v < 9; ++v) EXPECT_EQ(arr(sim.sa_q_frame[4 + v]), moved[v]);  // soft DOFs follow

    // Snapshots to show that every refused write leaves both frame arrays unchanged.
    const auto x_before = sim.sa_x_frame;
    const auto q_before = sim.sa_q_frame;
    struct Case {
        std::string name;
        uint id;
        SolverInterface::Positions positions;
        std::string message;
    };
    const float inf = INFINITY;
    // Messages are prefixes: the write is refused for a count mismatch, an unknown id, a rigid
    // body, a non-finite coordinate, one beyond +-10000 m, or a vertex below the floor at y = 0.
    const std::vector<Case> cases = {
        {"wrong count", 0, SolverInterface::Positions(3),
         "Input vertex count 3 does not match the number of vertices 4 for the mesh with registration id 0."},
        {"invalid id", 5, SolverInterface::Positions(4), "Invalid sorted index 4294967295. Out of range."},
        {"rigid body", 1, SolverInterface::Positions(8), "Mesh 1 is a rigid body"},
        {"non-finite", 0, SolverInterface::Positions{{0, 0, 0}, {0, 0, 0}, {0, inf, 0}, {0, 0, 0}},
         "Vertex 2 of object 'square' is at (0, inf, 0): every coordinate must be finite and within +-10000 m."},
        {"beyond the coordinate range", 0, SolverInterface::Positions{{0, 0, 0}, {0, 0, 1e30f}, {0, 0, 0}, {0, 0, 0}},
         "Vertex 1 of object 'square' is at (0, 0, 1e+30)"},
        {"below the floor", 0, SolverInterface::Positions{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, -0.5f, 0}},
         "Vertex 3 of object 'square' is below the floor (y = -0.5 < floor.y = 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            s->set_object_sim_result_by_registration_id(c.id, c.positions);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // rfind at position 0 tests that the message starts with the expected text.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_EQ(sim.sa_x_frame, x_before);
        EXPECT_EQ(sim.sa_q_frame, q_before);
    }
}

TEST(Queries, NoIntersectionCurvesWithoutUntangling) {
    QueryScene s;
    // Outputs are pre-filled so the test shows they are cleared, not just left alone.
    SolverInterface::Positions points = {{1, 2, 3}}, colours = {{0, 0, 1}};
    SolverInterface::Edges segments = {{0, 0}};
    s->get_visualize_curves(points, segments, colours);
    EXPECT_TRUE(points.empty());
    EXPECT_TRUE(segments.empty());
    EXPECT_TRUE(colours.empty());
}

TEST(Queries, BeforeInitialisationEveryIdIsOutOfRange) {
    // A solver never initialised: it knows no object, so every id is out of range.
    NewtonSolver solver;
    EXPECT_EQ(solver.query_sorted_index_from_registration_id(0), all_ones);
    EXPECT_EQ(solver.query_local_vid_from_global_vid(0), all_ones);
    EXPECT_EQ(solver.query_global_vid_from_registration_id_and_local_vid(0, 0), all_ones);
    std::vector<SolverInterface::Positions> out(2);
    // The two pre-sized entries are cleared, leaving no object to read back.
    solver.get_curr_vertices_to_host(out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace qrl::test
