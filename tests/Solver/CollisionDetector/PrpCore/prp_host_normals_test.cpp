/*
 * Tests two host routines. The first computes face, edge and vertex normals. The second builds,
 * for each vertex, a sorted list of contour keys from edge–face pairs. Normals are checked against
 * a double-precision recomputation, on a small hand-built mesh with a flipped orientation and a
 * degenerate face, and for bit-identical output under several scheduler worker counts. Contour
 * keys are checked against a table of cases, against a std::set oracle on random pairs, through
 * the collision and untangling records, and for a fatal error on an out-of-range vertex.
 */
#include "Solver/CollisionDetector/PrpCore/prp_host_normals.h"

#include "Compute/scheduler.h"
#include "support/bitwise_equal.h"
#include "support/test_scenes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <bit>
#include <random>
#include <set>
#include <vector>

namespace qrl {
namespace {

// The three output arrays of one normal computation, one entry per face, edge and vertex.
struct Normals {
    std::vector<float3> face, edge, vert;
};

// Wraps prp_compute_host_normals so that each call starts from fresh, empty vectors.
Normals compute_normals(const HostMeshData& mesh, const HostSimulationData& sim) {
    Normals n;
    prp_compute_host_normals(mesh, sim, n.face, n.edge, n.vert);
    return n;
}


// A cloth grid and a cube whose positions are jittered, so that sums and normalisations
// are not exact.
test::SimScene jittered_scene(uint seed) {
    // Each coordinate moves by up to 0.02 either way. The fixed seed gives every run the same
    // positions, which the worker-count test relies on.
    test::SimScene s({test::cloth_grid(24, 0.05f), test::rigid_cube()});
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> jitter(-0.02f, 0.02f);
    for (float3& p : s.sim.sa_x) p += float3(jitter(rng), jitter(rng), jitter(rng));
    return s;
}

using dvec = std::array<double, 3>;

// Euclidean length in double, used both to normalise and to scale the tolerance.
double norm(const dvec& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

dvec unit(const dvec& v) {
    const double l = norm(v);
    // Vectors shorter than 1e-10 map to the zero vector, matching the zero normal the code under
    // test gives a degenerate face.
    return l > 1e-10 ? dvec{v[0] / l, v[1] / l, v[2] / l} : dvec{0, 0, 0};
}

// tol grows where a sum nearly cancels: single-precision rounding of its terms is amplified
// by (sum of term lengths) / |sum| in the normalised result.
void expect_near(const float3& got, const dvec& want, const char* what, uint id, double tol = 1e-5) {
    // Each component is compared on its own, and the label and id go into the failure message.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], tol) << what << " " << id;
}

// Every normal against a double-precision recomputation from the definitions.
TEST(PrpHostNormals, MatchDoublePrecisionOracle) {
    test::SimScene s = jittered_scene(3);
    HostMeshData& m = s.mesh;
    // Mesh 1 is the cube, because faces reach their mesh through sa_face_mesh_index. Using 2
    // instead of 1 shows that any non-zero word flips.
    m.sa_mesh_face_orientation[1] = 2;  // the cube's faces flip
    const Normals n = compute_normals(m, s.sim);
    ASSERT_EQ(n.face.size(), m.num_faces);
    ASSERT_EQ(n.edge.size(), m.num_edges);
    ASSERT_EQ(n.vert.size(), m.num_verts);
    std::vector<dvec> face(m.num_faces);
    for (uint f = 0; f < m.num_faces; ++f) {
        const auto& x = s.sim.sa_x;
        const uint3 t = m.sa_faces[f];
        // Positions are widened to double before subtracting, so the oracle shares only the stored
        // float positions with the code under test.
        const dvec e1{double(x[t.y].x) - x[t.x].x, double(x[t.y].y) - x[t.x].y, double(x[t.y].z) - x[t.x].z};
        const dvec e2{double(x[t.z].x) - x[t.x].x, double(x[t.z].y) - x[t.x].y, double(x[t.z].z) - x[t.x].z};
        dvec c{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        // The flip is looked up per mesh, not per face.
        if (m.sa_mesh_face_orientation[m.sa_face_mesh_index[f]] != 0) c = {-c[0], -c[1], -c[2]};
        face[f] = unit(c);
        expect_near(n.face[f], face[f], "face", f);
    }
    // Edge and vertex normals are the normalised sum of adjacent face normals, weighted by rest
    // area (not current area). The tolerance scales by total weight over the sum's length: two
    // faces of area 1 whose sum has length 0.01 get 1e-5 × 2 / 0.01 = 2e-3.
    const auto check_weighted = [&](const float3& got, const std::vector<uint>& faces, const char* what, uint id) {
        dvec s3{0, 0, 0};
        double weights = 0.0;
        for (uint g : faces) {
            for (int k = 0; k < 3; ++k) s3[k] += m.sa_rest_face_area[g] * face[g][k];
            weights += m.sa_rest_face_area[g];
        }
        expect_near(got, unit(s3), what, id, 1e-5 * weights / norm(s3));
    };
    for (uint e = 0; e < m.num_edges; ++e) check_weighted(n.edge[e], m.edge_adj_faces[e], "edge", e);
    for (uint v = 0; v < m.num_verts; ++v) check_weighted(n.vert[v], m.vert_adj_faces[v], "vert", v);
}

TEST(PrpHostNormals, OrientationDegenerateAndIsolatedCases) {
    // Faces: 0 a proper triangle, 1 a degenerate one (three collinear points), both of
    // object 0; edges: 0 shared by both faces, 1 only on the degenerate face, 2 on no face.
    HostMeshData m;
    m.num_verts = 6;
    m.num_faces = 2;
    m.num_edges = 3;
    m.sa_faces = {uint3(0, 1, 2), uint3(3, 4, 5)};
    m.sa_face_mesh_index = {0, 0};
    // The degenerate face keeps a non-zero rest area, so its zero contribution must come from its
    // zero normal, not from a zero weight. Rest area is an input and is not recomputed from
    // positions, so face 0 can carry 0.5.
    m.sa_rest_face_area = {0.5f, 1e-7f};
    m.edge_adj_faces = {{0, 1}, {1}, {}};
    m.vert_adj_faces = {{0}, {0}, {0}, {1}, {1}, {1}};
    HostSimulationData sim;
    // Face 0 gives e1 = (2,0,0) and e2 = (0,3,0), so e1 × e2 = (0,0,6) and the normal is (0,0,1).
    // Face 1 gives e1 = (1,1,0) and e2 = (2,2,0), which are parallel, so the cross product is
    // zero.
    sim.sa_x = {float3(0, 0, 0), float3(2, 0, 0), float3(0, 3, 0), float3(0, 0, 1), float3(1, 1, 1), float3(2, 2, 1)};
    for (const uint word : {0u, 1u, 2u}) {
        SCOPED_TRACE(word);
        m.sa_mesh_face_orientation = {word};
        // Stale content of the right size must be overwritten.
        Normals n{std::vector<float3>(2, float3(9.0f)), std::vector<float3>(3, float3(9.0f)),
                  std::vector<float3>(6, float3(9.0f))};
        prp_compute_host_normals(m, sim, n.face, n.edge, n.vert);
        const float sign = word == 0 ? 1.0f : -1.0f;
        // Every value here is exact, so the test compares with EXPECT_EQ rather than a tolerance.
        EXPECT_EQ(n.face[0], float3(0, 0, sign)) << "any non-zero orientation word flips e1 × e2";
        EXPECT_EQ(n.face[1], float3(0.0f)) << "a degenerate face has the zero normal";
        // Edge 0 is 0.5·(0,0,±1) + 1e-7·(0,0,0), normalised to (0,0,±1).
        EXPECT_EQ(n.edge[0], float3(0, 0, sign)) << "a degenerate neighbour adds nothing";
        EXPECT_EQ(n.edge[1], float3(0.0f)) << "all adjacent faces degenerate";
        EXPECT_EQ(n.edge[2], float3(0.0f)) << "no adjacent face";
        for (uint v = 0; v < 3; ++v) EXPECT_EQ(n.vert[v], float3(0, 0, sign));
        for (uint v = 3; v < 6; ++v) EXPECT_EQ(n.vert[v], float3(0.0f));
    }
}

// Worker counts 1, 8 and 3 are run in turn. Each scheduler is bound around the call so the
// computation runs on it. Every run must match the first bit for bit, so no summation order may
// depend on how work is split.
TEST(PrpHostNormals, BitIdenticalForAnyWorkerCount) {
    const test::SimScene s = jittered_scene(11);
    std::vector<Normals> runs;
    for (const uint workers : {1u, 8u, 3u}) {
        compute::Scheduler scheduler(workers);
        scheduler.bind();
        runs.push_back(compute_normals(s.mesh, s.sim));
        scheduler.unbind();
    }
    for (const Normals& r : runs) {
        EXPECT_TRUE(test::bitwise_equal(r.face, runs[0].face));
        EXPECT_TRUE(test::bitwise_equal(r.edge, runs[0].edge));
        EXPECT_TRUE(test::bitwise_equal(r.vert, runs[0].vert));
    }
}

// ----- vertex contour keys -----

CollisionPair::EfPair ef_pair(uint e0, uint e1, uint f0, uint f1, uint f2) {
    CollisionPair::EfPair p;
    const uint idx[5] = {e0, e1, f0, f1, f2};
    // The slots hold the two edge vertices followed by the three face vertices, in the argument
    // order.
    std::copy(idx, idx + 5, p.indices);
    return p;
}

using Keys = std::vector<std::vector<uint>>;

Keys build_keys(const std::vector<CollisionPair::EfPair>& pairs, const std::vector<uint>& contour,
                const std::vector<uint>& side, uint num_verts) {
    // Pre-filled with a dummy entry so that any result equal to the expected one proves the output
    // was replaced, not appended to.
    Keys keys = {{12345}};  // previous content is discarded
    prp_build_vertex_boundary_flags(pairs, contour, side, num_verts, keys);
    return keys;
}

TEST(PrpVertexContourKeys, TableOfCases) {
    // Bit 31 marks an index; the key builder clears it before using the index as a vertex.
    constexpr uint flag = 0x80000000u;
    struct Case {
        const char* label;
        std::vector<CollisionPair::EfPair> pairs;
        std::vector<uint> contour, side;
        Keys expected;
    };
    // Edge vertices get key 2·contour + side and face vertices get that key xor 1. Contour 1, side
    // 0 gives 2 to vertices 0 and 1 and 3 to vertices 2, 3 and 4. The loop test compares whole
    // words, so 1|flag against 1 is not a loop. In the last case contour 3, side 1 gives 7 and 6,
    // and the repeated pair adds nothing new.
    const std::vector<Case> cases = {
        {"no pairs: every list empty", {}, {}, {}, Keys(4)},
        {"one pair on side 0 of contour 1", {ef_pair(0, 1, 2, 3, 4)}, {1}, {0}, {{2}, {2}, {3}, {3}, {3}}},
        {"one pair on side 1, flag bits cleared",
         {ef_pair(0 | flag, 1, 2, 3 | flag, 4)},
         {1},
         {1},
         {{3}, {3}, {2}, {2}, {2}}},
        {"a loop pair adds nothing", {ef_pair(1, 1, 1, 1, 1)}, {0}, {0}, Keys(3)},
        {"equal words only with bit 31 included: not a loop pair",
         {ef_pair(1 | flag, 1, 0, 2, 3)},
         {0},
         {0},
         {{1}, {0}, {1}, {1}}},
        {"edge side of one pair and face side of another: both keys, sorted, once",
         {ef_pair(0, 1, 2, 3, 4), ef_pair(2, 5, 0, 1, 3), ef_pair(0, 1, 2, 3, 4)},
         {3, 3, 3},
         {1, 1, 1},
         {{6, 7}, {6, 7}, {6, 7}, {6}, {6}, {7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The vertex count is taken from the expected list, so the trailing empty lists are
        // checked too.
        EXPECT_EQ(build_keys(c.pairs, c.contour, c.side, static_cast<uint>(c.expected.size())), c.expected);
    }
}

// Random pairs against a std::set oracle, and the same lists for 1 and 8 workers.
TEST(PrpVertexContourKeys, MatchSetOracleForAnyWorkerCount) {
    constexpr uint num_verts = 300, n = 5000;
    std::mt19937 rng(17);
    std::vector<CollisionPair::EfPair> pairs;
    std::vector<uint> contour, side;
    std::vector<std::set<uint>> oracle(num_verts);
    for (uint i = 0; i < n; ++i) {
        uint v[5];
        for (uint& x : v) x = rng() % num_verts;
        // Every 50th pair is a loop pair. The flag is put on a face slot, so clearing is tested
        // there as well.
        if (i % 50 == 0) v[1] = v[0];
        pairs.push_back(ef_pair(v[0], v[1], v[2] | 0x80000000u, v[3], v[4]));
        contour.push_back(rng() % 40);
        side.push_back(rng() % 2);
        // The flag sits only on v[2], so this plain comparison matches the builder's whole-word
        // loop test.
        if (v[0] == v[1]) continue;
        const uint k = 2 * contour.back() + side.back();
        // std::set gives each vertex its keys sorted and without duplicates, which is what the
        // builder must produce.
        for (int j = 0; j < 5; ++j) oracle[v[j]].insert(j < 2 ? k : (k ^ 1u));
    }
    Keys expected;
    for (const auto& s : oracle) expected.emplace_back(s.begin(), s.end());
    for (const uint workers : {1u, 8u}) {
        compute::Scheduler scheduler(workers);
        scheduler.bind();
        EXPECT_EQ(build_keys(pairs, contour, side, num_verts), expected) << workers << " workers";
        scheduler.unbind();
    }
}

// Through the records: only the counted pairs take part.
TEST(PrpVertexContourKeys, ReadTheCountedPairsOfTheRecords) {
    HostCollisionData collision;
    collision.narrow_phase_count.assign(narrow_phase_count_size, 0u);
    // Only one pair is counted, so the second listed pair, which touches vertices 0 to 4, must be
    // ignored.
    collision.narrow_phase_count[narrow_phase_slot_ef] = 1;
    collision.narrow_phase_list_ef = {ef_pair(0, 1, 2, 3, 4), ef_pair(4, 3, 2, 1, 0)};
    HostUntanglingData untangling;
    // The side comes from ef_pair_mesh_index. Contour 2, side 1 gives key 5 to edge vertices 0 and
    // 1 and key 4 to face vertices 2, 3 and 4, while vertex 5 stays empty.
    untangling.ef_pair_contour_index = {2, 5};
    untangling.ef_pair_mesh_index = {1, 0};
    HostMeshData mesh;
    mesh.num_verts = 6;
    Keys keys;
    prp_build_vertex_boundary_flags(collision, untangling, mesh, keys);
    EXPECT_EQ(keys, (Keys{{5}, {5}, {4}, {4}, {4}, {}}));
}

TEST(PrpVertexContourKeysDeathTest, VertexOutOfRangeIsFatal) {
    // The threadsafe style re-runs the test binary for the death check, so scheduler threads
    // created by other tests do not interfere with the fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Face vertex 7 exceeds num_verts 5, and the process must stop with this exact message.
    EXPECT_DEATH(build_keys({ef_pair(0, 1, 2, 3, 7)}, {0}, {0}, 5), "ConcurrentNestedVector index 7 out of range 5\\.");
}

}  // namespace
}  // namespace qrl
