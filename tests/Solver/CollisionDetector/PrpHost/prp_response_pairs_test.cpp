/*
 * Tests for building the PRP response pairs and handing them to the contact solver. The chain
 * runs: prp_orientation_class and prp_make_response_pair turn one ray hit into a pair and an index
 * tuple; make_response_from_min_hitinfo does this for every contour's hits across scheduler
 * workers; upload_response_pairs_to_gpu appends the pairs after the device contact pairs;
 * host_apply_untangling_constraint builds the per-vertex, per-edge and per-face region tables.
 * Tests that run on workers check results for 1 and 8 workers. The last two tests pass the
 * uploaded pairs through the energy line search and through the friction prefix snapshot.
 */
#include "Solver/CollisionDetector/PrpHost/prp_response_pairs.h"

#include "Compute/scheduler.h"
#include "Solver/CollisionDetector/NarrowPhase/barrier_pair_kernel.h"
#include "Solver/CollisionDetector/ContactAssembly/contact_hessian_kernel.h"
#include "Solver/CollisionDetector/NarrowPhase/narrow_phase.h"
#include "Solver/SimulationSolver/line_search.h"
#include "Solver/Utils/async_compiler.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/non_finite_error.h"
#include "support/kernel_test_device.h"
#include "support/expect_error.h"
#include "support/log_capture.h"

#include "support/scoped_scene_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <random>
#include <set>

namespace {

using namespace qrl;
using test::ScopedSceneParams;
using RayCasting::HitInfo;
using CollisionPair::CollisionPairTemplate;

// Compares every byte of the struct with memcmp. A pair is equal only if it was built the same way
// down to each bit, so NaN fields match themselves and −0 differs from +0, unlike a field-wise ==.
bool same_bytes(const CollisionPairTemplate& a, const CollisionPairTemplate& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Cosines with |c| ≤ 0.1 give class 1, cosines above 0.1 give 2 and cosines below −0.1 give 0. NaN
// and +infinity are expected in class 1.
TEST(PrpResponsePairs, OrientationClassTable) {
    const float nan_f = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float cosine;
        uint expected;
    } cases[] = {{0.0f, 1}, {0.1f, 1}, {-0.1f, 1}, {0.10001f, 2}, {1.0f, 2}, {-0.10001f, 0}, {-1.0f, 0},
                 {nan_f, 1}, {std::numeric_limits<float>::infinity(), 1}};
    for (const auto& c : cases) {
        // Labels a failure with the cosine under test.
        SCOPED_TRACE(c.cosine);
        EXPECT_EQ(prp_orientation_class(c.cosine), c.expected);
    }
}

/// A mesh of seven vertices: a source vertex 0, a target triangle (1, 2, 3), a source
/// triangle (4, 5, 6), positions chosen per case; edges (0, 4) and (1, 2).
struct ResponseMesh {
    // The mesh passed to prp_make_response_pair; its areas are the only per-element data that the
    // pair reads back.
    HostMeshData mesh;
    std::vector<float3> x;
    // Face 0 (the target) faces +z and face 1 (the source) faces −z.
    std::vector<float3> face_normals = {float3(0, 0, 1), float3(0, 0, -1)};
    std::vector<float3> edge_normals = {float3(1, 0, 0), float3(0, 1, 0)};
    // Filled by the constructor: +z for every vertex except source vertex 0, which gets −z.
    std::vector<float3> vert_normals;
    ResponseMesh() {
        mesh.num_verts = 7;
        mesh.num_faces = 2;
        mesh.num_edges = 2;
        mesh.sa_faces = {uint3(1, 2, 3), uint3(4, 5, 6)};
        mesh.sa_edges = {uint2(0, 4), uint2(1, 2)};
        // Every area is distinct, so a pair's area shows which elements it was taken from. For
        // example, VF gives 0.5·(vertex 0's 0.1 + face 0's 1.0) = 0.55.
        mesh.sa_rest_vert_area = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f};
        mesh.sa_rest_face_area = {1.0f, 2.0f};
        mesh.sa_rest_edge_area = {0.25f, 0.75f};
        vert_normals.assign(7, float3(0, 0, 1));
        vert_normals[0] = float3(0, 0, -1);
    }
};

// Copies all three source and destination slots. A brace list such as {0} leaves the other slots
// zero.
HitInfo make_hit(uint type, uint src_prim, uint dst_prim, std::array<uint, 3> src, std::array<uint, 3> dst,
                 float2 bary, float3 dir, float dist, uint flag) {
    HitInfo h;
    h.type = type;
    h.src_prim = src_prim;
    h.dst_prim = dst_prim;
    for (int k = 0; k < 3; ++k) {
        h.src_verts[k] = src[k];
        h.dst_verts[k] = dst[k];
    }
    h.bary = bary;
    h.dir = dir;
    h.dist = dist;
    h.flag = flag;
    return h;
}

// Each layout puts the barycentric weights where the pair's vertex weights read them: at the
// positions of the cast, the pair's difference vector is the hit's offset along its ray
// (−dist·dir from source to target point for VF and EE, +dist·dir from target vertex to source
// face for FV), so its normal component is −dist·|dir|² in every case.
TEST(PrpResponsePairs, LayoutsWeightsAndIndexTuples) {
    // Restores the scene parameters when the test ends.
    ScopedSceneParams scope;
    ResponseMesh m;
    // A unit direction, so |dir|² = 1 and the expected normal component is exactly −dist.
    const float3 dir = glm::normalize(float3(0.3f, -0.2f, 1.0f));
    const float dist = 0.04f;
    const float a = 0.2f, b = 0.3f;
    std::vector<float3> x(7);
    // Target triangle and a source vertex whose ray along dir meets it at weights (a, b).
    x[1] = float3(0, 0, 0.5f);
    x[2] = float3(1, 0, 0.5f);
    x[3] = float3(0, 1, 0.6f);
    // The point on the target triangle at weights (a, b, 1−a−b). Moving vertex 0 back by dist
    // along dir puts it where its ray meets the triangle.
    const float3 on_target = a * x[1] + b * x[2] + (1 - a - b) * x[3];
    x[0] = on_target - dist * dir;
    // Source triangle whose reversed ray from target vertex 1 meets it at weights (a, b).
    x[4] = float3(-1, -1, 0.1f);
    x[5] = float3(2, -1, 0.2f);
    // The point the reversed ray from target vertex 1 reaches. x[6] is solved so that a·x4 + b·x5
    // + (1−a−b)·x6 lands on it.
    const float3 on_source = x[1] - dist * dir;
    x[6] = (on_source - a * x[4] - b * x[5]) / (1 - a - b);

    // The expected layout for each hit type: the masked vertex words, the pair type, the x, y and
    // w entries of the index tuple, the normal, the area and the two orientation classes.
    const struct {
        const char* name;
        HitInfo hit;
        uint4 vertices;
        uint type;
        uint4 tuple_xyw;
        float3 normal;
        float area;
        std::pair<uint, uint> orientation;  // o_src, o_dst
    } cases[] = {
        {"VF", make_hit(0, 0, 0, {0}, {1, 2, 3}, float2(a, b), dir, dist, 1), uint4(0, 1, 2, 3),
         CollisionPair::pair_type_point_triangle, uint4(0, 0, 0, prp_response_kind_vf), dir, 0.5f * (0.1f + 1.0f),
         {0, 2}},
        {"FV", make_hit(2, 1, 1, {4, 5, 6}, {1}, float2(a, b), dir, dist, 0), uint4(1, 4, 5, 6),
         CollisionPair::pair_type_point_triangle, uint4(1, 1, 0, prp_response_kind_fv), -dir, 0.5f * (2.0f + 0.2f),
         {0, 2}},
        {"EE", make_hit(1, 1, 0, {1, 2}, {0, 4}, float2(a, b), dir, dist, 1), uint4(1, 2, 0, 4),
         CollisionPair::pair_type_edge_edge, uint4(1, 0, 0, prp_response_kind_ee), dir, 0.5f * (0.75f + 0.25f),
         {0, 2}},
    };
    // EE: put the target edge (0, 4) where the swept source point meets it.
    std::vector<float3> xe = x;
    {
        // p is the point on source edge (1, 2) at weight a, and q is p swept by dist along dir.
        const float3 p = a * xe[1] + (1 - a) * xe[2];
        const float3 q = p + dist * dir;
        // Both target-edge endpoints lie on a line through q. Then b·xe0 + (1−b)·xe4 = q, so the
        // target edge is met at weight b, as the hit's bary.y says.
        xe[0] = q + (1 - b) * float3(0.3f, 0.1f, 0.0f);
        xe[4] = q - b * float3(0.3f, 0.1f, 0.0f);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Contour 3, depth 0.01, response depth 0.003, stiffness 1e8. The constraint value C is
        // max(−0.003 − depth, −response depth) = max(−0.013, −0.003) = −0.003.
        const PrpResponsePair r =
            prp_make_response_pair(c.hit, 3, 0.01f, 0.003f, 1e8f, m.mesh, m.face_normals, m.edge_normals, m.vert_normals);
        // The vertex words with their high flag bits masked off.
        EXPECT_EQ(CollisionPair::mask_pair_indices(r.pair), c.vertices);
        EXPECT_EQ(CollisionPair::pair_type_from_indices(r.pair), c.type);
        // Bit 31 on exactly one word.
        uint flagged = 0;
        // Counts the words whose bit 31 is set.
        for (uint k = 0; k < 4; ++k) flagged += (r.pair.indices[k] >> 31) & 1u;
        EXPECT_EQ(flagged, 1u);
        EXPECT_EQ(float3(r.pair.normal_area), c.normal);
        EXPECT_FLOAT_EQ(r.pair.normal_area.w, c.area);
        // The y entry is area·stiffness and the x entry is C times that. For VF: 0.55·1e8 and
        // −0.003·0.55·1e8.
        EXPECT_FLOAT_EQ(r.pair.stiffness_bary.y, c.area * 1e8f);
        EXPECT_FLOAT_EQ(r.pair.stiffness_bary.x, -0.003f * c.area * 1e8f);
        EXPECT_EQ(r.pair.stiffness_bary.z, a);
        EXPECT_EQ(r.pair.stiffness_bary.w, b);
        // Response pairs carry no friction data.
        EXPECT_EQ(r.pair.friction, float4(0.0f));
        EXPECT_EQ(r.index.x, c.tuple_xyw.x);
        EXPECT_EQ(r.index.y, c.tuple_xyw.y);
        EXPECT_EQ(r.index.w, c.tuple_xyw.w);
        // z is 512·contour + 2·(3·o_src + o_dst) + hit flag. For VF that is 1536 + 2·(0 + 2) + 1 =
        // 1541.
        EXPECT_EQ(r.index.z, 1536u + 2u * (3u * c.orientation.first + c.orientation.second) + c.hit.flag);
        // The representative vertices are the point (or first edge's first vertex) and the
        // other primitive's first vertex.
        const uint2 rep = pair_representative_vertices(r.pair);
        // Point-triangle pairs give words 0 and 1; edge-edge pairs give words 0 and 2.
        EXPECT_EQ(rep, uint2(c.vertices.x, c.type == CollisionPair::pair_type_point_triangle ? c.vertices.y : c.vertices.z));
        // The EE case is read at the positions where its target edge was placed.
        const float3 diff = pair_difference(r.pair, c.hit.type == 1 ? xe : x);
        // FV points from target vertex to source face, so its difference is +dist·dir; VF and EE
        // give −dist·dir.
        const float3 expected_diff = (c.hit.type == 2 ? 1.0f : -1.0f) * dist * dir;
        EXPECT_NEAR(glm::length(diff - expected_diff), 0.0f, 1e-5f);
        // The normal is ±dir with the sign matching the difference, so n·diff = −dist in all three
        // cases.
        EXPECT_NEAR(glm::dot(float3(r.pair.normal_area), diff), -dist, 1e-5f);
    }
}

TEST(PrpResponsePairs, StiffnessDepthAndAreaTable) {
    // Scene parameters are restored at the end of the test.
    ScopedSceneParams scope;
    ResponseMesh m;
    // Vertex 0 and face 0 get tiny areas: 0.5·(1e-9 + 2e-9) = 1.5e-9, which is below the 3e-6 that
    // the pair is expected to use.
    m.mesh.sa_rest_vert_area[0] = 1e-9f;
    m.mesh.sa_rest_face_area[0] = 2e-9f;
    const HitInfo vf = make_hit(0, 0, 0, {0}, {1, 2, 3}, float2(0.2f, 0.3f), float3(0, 0, 1), 0.1f, 0);
    const struct {
        float depth, response_depth, C;
    } cases[] = {{0.01f, 0.003f, -0.003f}, {0.0f, 0.003f, -0.003f}, {0.01f, 0.1f, -0.013f}, {0.5f, 0.1f, -0.1f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        const PrpResponsePair r = prp_make_response_pair(vf, 0, c.depth, c.response_depth, 2e7f, m.mesh,
                                                         m.face_normals, m.edge_normals, m.vert_normals);
        // Exact equality: the floored area is stored as the same float that the test spells.
        EXPECT_EQ(r.pair.normal_area.w, 3e-6f);  // the floor
        EXPECT_EQ(r.pair.stiffness_bary.y, 3e-6f * 2e7f);
        // Recomputes C in the same float expression, so an exact match is expected.
        EXPECT_EQ(r.pair.stiffness_bary.x, std::max(-0.003f - c.depth, -c.response_depth) * (3e-6f * 2e7f));
    }
}

TEST(PrpResponsePairsDeathTest, UnknownHitType) {
    // Parameters are set up because the death test runs the call in a child process.
    ScopedSceneParams scope;
    ResponseMesh m;
    // Type 3 lies outside the three known hit types 0, 1 and 2, so classification ends the process
    // with the message below.
    const HitInfo bad = make_hit(3, 0, 0, {0}, {1, 2, 3}, float2(0.0f), float3(0, 0, 1), 0.1f, 0);
    EXPECT_DEATH(prp_make_response_pair(bad, 0, 0.0f, 0.003f, 1e8f, m.mesh, m.face_normals, m.edge_normals,
                                        m.vert_normals),
                 "Unknown PRP hit type while classifying RayCasting Solution.");
}

// A VF pair whose stiffness is not finite (settings written past their checks, or a depth
// that is not a number) is the frame's non-finite error, not the end of the process: the
// lists keep what they held, whatever the worker count.
TEST(PrpResponsePairs, NonFiniteVfStiffnessThrowsTheFrameErrorAndLeavesTheLists) {
    // Each row makes one input non-finite. Infinite or NaN stiffness makes area·k non-finite with
    // C still −0.003. A response depth of −inf makes C = +inf. A NaN depth makes C NaN.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* label;
        float stiffness, response_depth, depth;
        const char* C;  // as the message shows it
    } cases[] = {{"stiffness +inf", inf, 0.003f, 0.0f, "-0.003"},
                 {"stiffness NaN", nan, 0.003f, 0.0f, "-0.003"},
                 {"response depth -inf", 1e8f, -inf, 0.0f, "inf"},
                 {"depth NaN", 1e8f, 0.003f, nan, "nan"}};
    ResponseMesh m;
    // EE hit on source edge 0 and target edge 1, stiffness-checked differently from the VF hit
    // below.
    const HitInfo ee = make_hit(1, 0, 1, {0, 4}, {1, 2}, float2(0.5f), float3(0, 0, 1), 0.1f, 0);
    // The VF hit that trips the check. Its message names vertex 0, face 0 and area 0.55 from
    // ResponseMesh.
    const HitInfo vf = make_hit(0, 0, 0, {0}, {1, 2, 3}, float2(0.2f, 0.3f), float3(0, 0, 1), 0.1f, 0);
    for (const auto& c : cases) {
        for (const uint workers : {1u, 8u}) {
            SCOPED_TRACE(std::string(c.label) + ", workers " + std::to_string(workers));
            // Fresh parameters for each row and worker count, so the values written below don't
            // leak into the next run.
            ScopedSceneParams scope;
            scope.params->stiffness_untangling = c.stiffness;
            scope.params->untangling_response_depth = c.response_depth;
            std::vector<PRPMinContourHitInfo> best(2);
            best[0].hits = {ee, ee};  // a contour whose pairs are made first
            // Contour 0 has depth zero and only EE hits, so the failing VF hit sits in contour 1
            // after pairs that were built without error.
            best[0].depth = 0.0f;
            best[1].hits = {ee, vf, ee};
            best[1].depth = c.depth;
            std::vector<CollisionPairTemplate> pairs(1);
            // One entry already in each list, with index tuple uint4(9); it must still be the only
            // entry after the throw.
            std::vector<uint4> indices(1, uint4(9u));
            // The worker count under test; the scheduler must be bound while the call runs and
            // unbound after it.
            compute::Scheduler scheduler(workers);
            scheduler.bind();
            // Passes only if the lambda throws NonFiniteSystemError with this message; the process
            // keeps running.
            qrl_test::expect_error<NonFiniteSystemError>(
                [&] {
                    make_response_from_min_hitinfo(pairs, indices, &m.mesh, m.face_normals, m.edge_normals,
                                                   m.vert_normals, best);
                },
                fmt::format("Invalid stiffness computed for VF pair: vid 0, fid 0, area 0.55, C {}, k1 ", c.C));
            scheduler.unbind();
            // Nothing from contour 0 was appended before the error, whatever the worker count.
            EXPECT_EQ(pairs.size(), 1u);
            EXPECT_EQ(indices, std::vector<uint4>(1, uint4(9u)));
        }
    }
}

/// Results of three contours: many hits on contour 0, none on contour 1, two on contour 2.
std::vector<PRPMinContourHitInfo> results_with_hits() {
    // Fixed seed, so the hit sequence is the same on every run and for every worker count.
    std::mt19937 rng(3);
    std::uniform_int_distribution<uint> type(0, 2), bit(0, 1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<PRPMinContourHitInfo> best(3);
    const auto random_hit = [&] {
        const uint t = type(rng);
        // Primitive ids valid in ResponseMesh: VF uses vertex 0 and face 0, EE uses source edge 1
        // and target edge 0, and FV uses source face 1 and target vertex 1.
        const uint src_prim = t == 0 ? 0u : (t == 1 ? 1u : 1u);
        const uint dst_prim = t == 0 ? 0u : (t == 1 ? 0u : 1u);
        return make_hit(t, src_prim, dst_prim, {0, 4, 5}, {1, 2, 3}, float2(0.25f, 0.5f), float3(u(rng), u(rng), u(rng)),
                        0.01f, bit(rng));
    };
    // Contour 0 gets 100 hits, contour 1 none and contour 2 two, to test empty contours and uneven
    // contour sizes.
    for (int i = 0; i < 100; ++i) best[0].hits.push_back(random_hit());
    best[0].depth = 0.02f;
    best[2].hits = {random_hit(), random_hit()};
    best[2].depth = 0.0f;
    return best;
}

TEST(PrpResponsePairs, MakeResponseAppendsContourByContourForAnyWorkerCount) {
    ScopedSceneParams scope;
    scope.params->untangling_response_depth = 0.01f;
    scope.params->stiffness_untangling = 3e7f;
    ResponseMesh m;
    const auto best = results_with_hits();
    // The expected lists start with the same existing entry that the call must keep in front.
    std::vector<CollisionPairTemplate> expected_pairs(1);  // an entry already present stays first
    std::vector<uint4> expected_indices(1, uint4(9u));
    for (uint c = 0; c < best.size(); ++c) {
        for (const HitInfo& h : best[c].hits) {
            // Serial reference: every hit in contour order, with its contour's index and depth.
            const PrpResponsePair r = prp_make_response_pair(h, c, best[c].depth, 0.01f, 3e7f, m.mesh, m.face_normals,
                                                             m.edge_normals, m.vert_normals);
            expected_pairs.push_back(r.pair);
            expected_indices.push_back(r.index);
        }
    }
    // 1 existing entry + 100 + 0 + 2 hits = 103.
    ASSERT_EQ(expected_pairs.size(), 103u);
    for (const uint workers : {1u, 8u}) {
        compute::Scheduler scheduler(workers);
        scheduler.bind();
        std::vector<CollisionPairTemplate> pairs(1);
        std::vector<uint4> indices(1, uint4(9u));
        make_response_from_min_hitinfo(pairs, indices, &m.mesh, m.face_normals, m.edge_normals, m.vert_normals, best);
        scheduler.unbind();
        ASSERT_EQ(pairs.size(), expected_pairs.size());
        ASSERT_EQ(indices, expected_indices);
        // Compared byte for byte, so parallel construction must give exactly the serial floats.
        for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_TRUE(same_bytes(pairs[i], expected_pairs[i])) << i;
        // Entry 101 is the first pair of contour 2 (after 1 + 100 entries), so its z holds contour
        // 2 in the 512 steps.
        EXPECT_EQ(indices[101].z / 512u, 2u);
    }
}

/// A device and host collision record whose device lists hold `capacity` entries, the first b
/// of which are contact pairs (on the device only; the host lists hold stale entries).
struct UploadFixture {
    // Restores the scene parameters when the fixture goes away.
    ScopedSceneParams scope;
    test::KernelTestDevice dev;
    HostCollisionData host;
    DeviceCollisionData device;
    HostUntanglingData untangling;
    std::vector<CollisionPairTemplate> contact;
    std::vector<uint2> contact_indices;

    // b is the contact pair count, capacity is the device list length and n is the number of
    // response pairs to append.
    UploadFixture(uint b, uint capacity, uint n) {
        host.narrow_phase_count.assign(narrow_phase_count_size, 0u);
        host.narrow_phase_count[narrow_phase_slot_pairs] = b;
        // A value in another slot that the upload must leave alone.
        host.narrow_phase_count[narrow_phase_slot_ef] = 5;
        device.narrow_phase_count = dev.device.create_buffer<uint>(narrow_phase_count_size);
        if (capacity > 0) {  // else the lists hold no buffer
            device.narrow_phase_list = dev.device.create_buffer<CollisionPairTemplate>(capacity);
            device.narrow_phase_list_indices = dev.device.create_buffer<uint2>(capacity);
        }
        // Every entry has distinct words, so a moved or overwritten contact pair shows up in a
        // comparison.
        for (uint i = 0; i < capacity; ++i) {
            CollisionPairTemplate p;
            p.indices = uint4(i, i + 1, i + 2, i + 3);
            p.normal_area = float4(static_cast<float>(i));
            contact.push_back(p);
            contact_indices.push_back(uint2(i, 100 + i));
        }
        // The device counter holds what the narrow phase counted; the host list is stale.
        std::vector<uint> counts = host.narrow_phase_count;
        // Stale host entries: zero templates with indices uint2(7), in place of the b device
        // contact pairs.
        host.narrow_phase_list.assign(b, CollisionPairTemplate{});
        host.narrow_phase_list_indices.assign(b, uint2(7u));
        dev.stream << device.narrow_phase_count.copy_from(counts.data());
        if (capacity > 0) {
            dev.stream << device.narrow_phase_list.copy_from(contact.data())
                       << device.narrow_phase_list_indices.copy_from(contact_indices.data());
        }
        dev.stream << compute::synchronize();
        // Distinct response pairs. Only the x and y of each index tuple reach the uint2 lists, as
        // checked at the upload.
        for (uint i = 0; i < n; ++i) {
            CollisionPairTemplate r;
            r.indices = uint4(1000 + i, 2000 + i, 3000 + i, 4000 + i);
            r.stiffness_bary = float4(-1.0f, 2.0f, 0.25f, 0.5f);
            untangling.target_point_template_pairs.push_back(r);
            untangling.target_point_template_pairs_indices.push_back(uint4(10 + i, 20 + i, 30 + i, 1));
        }
    }

    // Appends the response pairs after the device's counted contact pairs and updates host and
    // device counts.
    void upload() { upload_response_pairs_to_gpu(dev.device, dev.stream, &untangling, &host, &device); }

    template <typename T>
    std::vector<T> download(const compute::Buffer<T>& buffer) {
        // Reads the whole buffer, including entries past the count.
        std::vector<T> out(buffer.size());
        // A zero-length buffer is skipped and yields an empty vector.
        if (!out.empty()) dev.stream << buffer.copy_to(out.data());
        dev.stream << compute::synchronize();
        return out;
    }
};

TEST(PrpResponsePairs, UploadAppendsAfterTheContactPairs) {
    // Growth happens when b + n exceeds capacity. Then the list becomes 2·(b + n): 5 + 4 = 9 > 6
    // gives 18, 0 + 3 > 2 gives 6, and 0 + 2 > 0 gives 4. "fits exactly" has 3 + 4 = 7 = capacity.
    const struct {
        const char* name;
        uint b, capacity, n;
        bool grows;
    } cases[] = {
        {"fits", 3, 10, 4, false},
        {"fits exactly", 3, 7, 4, false},
        {"grows and keeps the contact pairs", 5, 6, 4, true},
        {"grows without contact pairs", 0, 2, 3, true},
        {"grows from no buffer", 0, 0, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UploadFixture f(c.b, c.capacity, c.n);
        // Captures the log from here, so only the resize lines of this upload count.
        qrl_test::LogCapture log;
        f.upload();
        const uint total = c.b + c.n;
        const std::string line = fmt::format("Resize buffer narrow_phase_list : from {} (< 2*CurrMax = {}) to {}",
                                             c.capacity, 2 * total, 2 * total);
        EXPECT_EQ(log.contains(line), c.grows);
        EXPECT_EQ(log.contains("Resize buffer narrow_phase_list_indices"), c.grows);
        EXPECT_EQ(f.device.narrow_phase_list.size(), c.grows ? 2 * total : c.capacity);

        // The host counter now includes the response pairs; the EF slot keeps its 5.
        EXPECT_EQ(f.host.narrow_phase_count[narrow_phase_slot_pairs], total);
        EXPECT_EQ(f.host.narrow_phase_count[narrow_phase_slot_ef], 5u);
        const auto counts = f.download(f.device.narrow_phase_count);
        EXPECT_EQ(counts[narrow_phase_slot_pairs], total);
        const auto list = f.download(f.device.narrow_phase_list);
        const auto indices = f.download(f.device.narrow_phase_list_indices);
        // The host list must reach at least b + n entries for the appended range to be read below.
        ASSERT_GE(f.host.narrow_phase_list.size(), total);
        // The device contact pairs survive, including when the buffers grow.
        for (uint i = 0; i < c.b; ++i) {
            EXPECT_TRUE(same_bytes(list[i], f.contact[i])) << i;
            EXPECT_EQ(indices[i], f.contact_indices[i]) << i;
        }
        for (uint i = 0; i < c.n; ++i) {
            const CollisionPairTemplate& r = f.untangling.target_point_template_pairs[i];
            const uint4 t = f.untangling.target_point_template_pairs_indices[i];
            EXPECT_TRUE(same_bytes(list[c.b + i], r)) << i;
            // Response pairs are also written into the host list after its b stale entries.
            EXPECT_TRUE(same_bytes(f.host.narrow_phase_list[c.b + i], r)) << i;
            EXPECT_EQ(indices[c.b + i], uint2(t.x, t.y));
            EXPECT_EQ(f.host.narrow_phase_list_indices[c.b + i], uint2(t.x, t.y));
        }
        // Past the appended range the device list is untouched.
        for (uint i = total; i < c.capacity && !c.grows; ++i) EXPECT_TRUE(same_bytes(list[i], f.contact[i])) << i;
    }
}

TEST(PrpResponsePairs, UploadWithoutResponsePairsChangesNothing) {
    // Three contact pairs in a buffer of three, and no response pairs.
    UploadFixture f(3, 3, 0);
    f.upload();
    // With no response pairs, neither count, host list (still its stale uint2(7)) nor device
    // buffer size changes.
    EXPECT_EQ(f.host.narrow_phase_count[narrow_phase_slot_pairs], 3u);
    EXPECT_EQ(f.host.narrow_phase_list.size(), 3u);
    EXPECT_EQ(f.host.narrow_phase_list_indices[0], uint2(7u));
    EXPECT_EQ(f.device.narrow_phase_list.size(), 3u);
}

TEST(PrpResponsePairsDeathTest, UploadCountMismatch) {
    UploadFixture f(0, 4, 2);
    // One index fewer than pairs aborts the upload with the counts in the message.
    f.untangling.target_point_template_pairs_indices.pop_back();
    EXPECT_DEATH(f.upload(), "PRP response pair/index count mismatch: 2 pairs vs 1 indices.");
}

/// A random mesh and random response and edge-face pairs for the region tables.
struct RegionScene {
    // A random mesh whose pairs, index tuples and EF pairs feed host_apply_untangling_constraint.
    HostMeshData mesh;
    std::vector<CollisionPairTemplate> pairs;
    std::vector<uint4> indices;
    std::vector<uint2> ef_indices;
    HostUntanglingData untangling;

    explicit RegionScene(uint seed) {
        std::mt19937 rng(seed);
        mesh.num_verts = 40;
        mesh.num_faces = 30;
        mesh.num_edges = 50;
        // Pair words and edges draw only vertices 0–34.
        std::uniform_int_distribution<uint> v(0, 34);  // vertices 35-39 stay free of keys
        for (uint f = 0; f < mesh.num_faces; ++f) mesh.sa_faces.push_back(uint3(v(rng), v(rng), v(rng)));
        // The last face uses vertices 35–37, which no pair or edge touches, so its region list
        // must be empty.
        mesh.sa_faces.back() = uint3(35, 36, 37);  // a face without keys
        for (uint e = 0; e < mesh.num_edges; ++e) mesh.sa_edges.push_back(uint2(v(rng), v(rng)));
        // Face draws for EF pairs stop at 28, so the key-free last face (index 29) is never
        // picked.
        std::uniform_int_distribution<uint> contour(0, 6), kind(0, 2), bit(0, 1), face(0, 28), edge(0, 49);
        for (int i = 0; i < 300; ++i) {
            CollisionPairTemplate p;
            p.indices = uint4(v(rng), v(rng), v(rng), v(rng));
            CollisionPair::set_pair_type(p, CollisionPair::pair_type_point_triangle);
            pairs.push_back(p);
            // z is 512·contour plus two random bits, and w is the kind 0–2. The oracle reads only
            // z/512 and the low bit z & 1.
            indices.push_back(uint4(0, 0, 512 * contour(rng) + 2 * bit(rng) + bit(rng), kind(rng)));
        }
        for (int e = 0; e < 80; ++e) {
            ef_indices.push_back(uint2(edge(rng), face(rng)));
            // Each EF pair gets a contour and a mesh bit, which together form its key.
            untangling.ef_pair_contour_index.push_back(contour(rng));
            untangling.ef_pair_mesh_index.push_back(bit(rng));
        }
    }

    /// The tables built serially with ordered sets.
    std::array<std::vector<std::vector<uint>>, 3> oracle() const {
        // One ordered set of keys per vertex.
        std::vector<std::set<uint>> vs(mesh.num_verts);
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const uint4 t = indices[i];
            // c is the contour and f is the low bit of z.
            const uint c = t.z / 512, f = t.z & 1;
            // Source primitive words: VF word 0, FV words 1-3, EE words 0-1.
            for (uint k = 0; k < 4; ++k) {
                // Source words by kind: VF (w 0) word 0, FV (w 1) words 1–3, EE (w 2) words 0–1.
                const bool source = t.w == 0 ? k == 0 : (t.w == 1 ? k >= 1 : k <= 1);
                // Source words get key 2c + f and the others 2c + 1 − f. For contour 3 with f = 1,
                // the source vertex gets 7 and the rest get 6.
                vs[pairs[i].indices[k] & CollisionPair::mask_vertex_index].insert(2 * c + (source ? f : 1 - f));
            }
        }
        for (std::size_t e = 0; e < ef_indices.size(); ++e) {
            // EF key 2·contour + mesh index. The edge's two vertices get the key and the face's
            // three vertices get key ^ 1.
            const uint key = 2 * untangling.ef_pair_contour_index[e] + untangling.ef_pair_mesh_index[e];
            const uint2 ed = mesh.sa_edges[ef_indices[e].x];
            const uint3 fa = mesh.sa_faces[ef_indices[e].y];
            vs[ed.x].insert(key);
            vs[ed.y].insert(key);
            for (uint k = 0; k < 3; ++k) vs[fa[k]].insert(key ^ 1u);
        }
        // Three tables: per vertex, per edge and per face.
        std::array<std::vector<std::vector<uint>>, 3> out;
        for (const auto& s : vs) out[0].emplace_back(s.begin(), s.end());
        // An edge's list is the sorted union of its two vertices' sets.
        for (const uint2 e : mesh.sa_edges) {
            std::set<uint> s(vs[e.x]);
            s.insert(vs[e.y].begin(), vs[e.y].end());
            out[1].emplace_back(s.begin(), s.end());
        }
        for (const uint3 f : mesh.sa_faces) {
            // A face's list is the sorted union of its three vertices' sets.
            std::set<uint> s(vs[f.x]);
            for (const uint k : {f.y, f.z}) s.insert(vs[k].begin(), vs[k].end());
            out[2].emplace_back(s.begin(), s.end());
        }
        return out;
    }
};

// Splits a CSR array whose header holds n + 1 offsets into the array itself, followed by the
// concatenated lists.
std::vector<std::vector<uint>> from_csr(const std::vector<uint>& csr) {
    std::vector<std::vector<uint>> lists;
    // An empty array yields no lists.
    if (csr.empty()) return lists;
    // The first offset points just past the header, so it equals n + 1. For {3, 3, 5, a, b}: n =
    // 2, list 0 = [3, 3) is empty, and list 1 = [3, 5) = {a, b}.
    const uint n = csr[0] - 1;
    for (uint i = 0; i < n; ++i) lists.emplace_back(csr.begin() + csr[i], csr.begin() + csr[i + 1]);
    return lists;
}

TEST(PrpResponsePairs, RegionTablesMatchASerialOracleForAnyWorkerCount) {
    for (const uint seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        // Each seed gives a different scene with its own oracle.
        RegionScene s(seed);
        const auto expected = s.oracle();
        // The tables from the 1-worker run, kept so the 8-worker run can be compared with them.
        std::vector<uint> first[3];
        for (const uint workers : {1u, 8u}) {
            compute::Scheduler scheduler(workers);
            scheduler.bind();
            HostUntanglingData u = s.untangling;
            // A stale value that the call must replace, not extend.
            u.vert_region_indices_csr = {99u};  // overwritten
            host_apply_untangling_constraint(s.pairs, s.indices, s.ef_indices, &s.mesh, &u);
            scheduler.unbind();
            EXPECT_EQ(from_csr(u.vert_region_indices_csr), expected[0]);
            EXPECT_EQ(from_csr(u.edge_region_indices_csr), expected[1]);
            EXPECT_EQ(from_csr(u.face_region_indices_csr), expected[2]);
            // The last face has no keys, so its list is empty.
            EXPECT_TRUE(from_csr(u.face_region_indices_csr).back().empty());
            const std::vector<uint>* tables[3] = {&u.vert_region_indices_csr, &u.edge_region_indices_csr,
                                                  &u.face_region_indices_csr};
            for (int t = 0; t < 3; ++t) {
                // The 8-worker tables must equal the 1-worker tables in full, offsets and order
                // included.
                if (workers == 1) first[t] = *tables[t];
                else EXPECT_EQ(*tables[t], first[t]);
            }
        }
    }
}

TEST(PrpResponsePairsDeathTest, RegionTableChecks) {
    ScopedSceneParams scope;
    RegionScene s(4);
    // One index tuple short of the 300 pairs.
    std::vector<uint4> short_indices(s.indices.begin(), s.indices.end() - 1);
    EXPECT_DEATH(host_apply_untangling_constraint(s.pairs, short_indices, s.ef_indices, &s.mesh, &s.untangling),
                 "PRP response pair/index count mismatch before CCD cull upload: 300 pairs vs 299 indices.");
    // Two EF indices short of the 80 contour and mesh indices.
    std::vector<uint2> short_ef(s.ef_indices.begin(), s.ef_indices.end() - 2);
    EXPECT_DEATH(host_apply_untangling_constraint(s.pairs, s.indices, short_ef, &s.mesh, &s.untangling),
                 "EF region upload expects 80 pair indices and contour indices, got 78 EF indices and 80 contour "
                 "indices.");
    // Vertex 40 equals num_verts, one past the last valid vertex.
    s.pairs[0].indices.x = 40;
    EXPECT_DEATH(host_apply_untangling_constraint(s.pairs, s.indices, s.ef_indices, &s.mesh, &s.untangling),
                 "ConcurrentNestedVector index 40 out of range 40.");
}

// The energy line search with a vertex that has passed 0.01 through a fixed triangle, held
// at its iteration-start position by a spring (the elastic and inertia terms): the Newton
// step from the spring and the vertex's response pair moves it back through the triangle,
// and the total energy with the response pair's energy decreases along the full step, so the
// search accepts it. Without that energy (or with the pair read as a barrier), only the
// spring's rise is seen and no step length would be accepted.
TEST(PrpResponsePairs, EnergyLineSearchAcceptsAnUntanglingStep) {
    // Scene parameters are restored at the end of the test.
    ScopedSceneParams scope;
    SceneParams& params = *scope.params;
    params.untangling_response_depth = 0.05f;  // one step may cross the whole depth
    params.stiffness_untangling = 1e8f;
    params.contact_energy_type = 1;  // log barrier, d̂ 0.05: the pair would be an active barrier
    test::KernelTestDevice dev;

    HostMeshData mesh;
    mesh.num_verts = 4;
    mesh.num_faces = 1;
    mesh.sa_faces = {uint3(1, 2, 3)};
    // Pair area is 0.5·(0.01 + 0.5) = 0.255, well above the area floor.
    mesh.sa_rest_vert_area = {0.01f, 0.01f, 0.01f, 0.01f};
    mesh.sa_rest_face_area = {0.5f};
    const std::vector<float3> face_normals = {float3(0, 0, 1)}, edge_normals;
    const std::vector<float3> vert_normals(4, float3(0, 0, 1));
    // Vertex 0 sits 0.01 below the triangle in the z = 0 plane.
    const std::vector<float3> x_ref = {float3(0.3f, 0.3f, -0.01f), float3(0, 0, 0), float3(1, 0, 0), float3(0, 1, 0)};
    std::vector<PRPMinContourHitInfo> best(1);
    // The ray from vertex 0 along +z meets the face at (0.3, 0.3, 0): weights 0.4, 0.3, 0.3.
    best[0].hits = {make_hit(0, 0, 0, {0}, {1, 2, 3}, float2(0.4f, 0.3f), float3(0, 0, 1), 0.01f, 0)};
    // The contour depth equals the hit distance, 0.01.
    best[0].depth = 0.01f;

    HostUntanglingData untangling;
    make_response_from_min_hitinfo(untangling.target_point_template_pairs,
                                   untangling.target_point_template_pairs_indices, &mesh, face_normals, edge_normals,
                                   vert_normals, best);
    // The single VF hit must give exactly one response pair.
    ASSERT_EQ(untangling.target_point_template_pairs.size(), 1u);
    const CollisionPairTemplate response = untangling.target_point_template_pairs[0];

    // One contact pair before it: vertex 0 against the triangle, switched off by the pair
    // filters (k1 = k2 = 0) as every contact pair across an intersection is.
    HostCollisionData host;
    DeviceCollisionData device;
    host.narrow_phase_count.assign(narrow_phase_count_size, 0u);
    host.narrow_phase_count[narrow_phase_slot_pairs] = 1;
    host.contact_energy.assign(contact_energy_size, 0.0f);
    CollisionPairTemplate contact = response;
    // k1 = k2 = 0 switches off this contact pair's energy; the weights match the response pair.
    contact.stiffness_bary = float4(0.0f, 0.0f, 0.4f, 0.3f);
    contact.normal_area = float4(0, 0, 1, 1.0f);
    host.narrow_phase_list = {contact};
    host.narrow_phase_list_indices = {uint2(0, 0)};
    // Gives every collision list a device buffer of at least one element and copies in the host
    // contents, so empty lists still have a buffer.
    for_each_collision_data_member(
        [&](const char*, const auto& h, auto& d) {
            using T = typename std::decay_t<decltype(h)>::value_type;
            d = dev.device.create_buffer<T>(std::max<std::size_t>(h.size(), 1));
            if (!h.empty()) dev.stream << d.view(0, h.size()).copy_from(h.data());
        },
        host, device);
    dev.stream << compute::synchronize();
    // Appends the response pair after the one contact pair: 2 pairs in total, 1 of them a response
    // pair.
    upload_response_pairs_to_gpu(dev.device, dev.stream, &untangling, &host, &device);
    ASSERT_EQ(host.narrow_phase_count[narrow_phase_slot_pairs], 2u);
    ASSERT_EQ(host.narrow_phase_count[narrow_phase_slot_response_pairs], 1u);

    NarrowPhasesDetector detector;
    detector.collision_data = &device;
    detector.host_collision_data = &host;
    AsyncCompiler compiler(dev.device);
    // The detector's kernels must be compiled before any energy call below.
    detector.compile(compiler);

    // The Newton step of vertex 0: (k_s I + H) d = −(0 + g) with the assembled g and H.
    const float k_s = 1e6f;
    const ContactPairGradientHessian gh = contact_pair_gradient_hessian(response);
    const float3 n(response.normal_area);
    // The minimiser of ½k_s s² + g·s + ½sᵀHs along n: s = −(g·n)/(k_s + nᵀHn)·n.
    const float3 step = -(glm::dot(gh.gradient, n) / (k_s + glm::dot(n, gh.hessian * n))) * n;
    ASSERT_GT(x_ref[0].z + step.z, 0.0f) << "the full step takes the vertex through the triangle";

    // Uploads a host vector into a new device buffer of the same size and waits for the copy.
    auto buffer = [&](const std::vector<auto>& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        auto b = dev.device.create_buffer<T>(v.size());
        dev.stream << b.copy_from(v.data()) << compute::synchronize();
        return b;
    };
    const auto x_iter_start = buffer(x_ref);
    const auto d_hat = buffer(std::vector<float>(4, 0.05f));
    const auto thickness = buffer(std::vector<float>(4, 0.0f));
    const auto mu = buffer(std::vector<float>(4, 0.0f));
    // Trial positions, overwritten at each step length.
    auto x = buffer(x_ref);
    // Total energy at step length alpha, with or without the response pairs' energy.
    const auto total_energy = [&](float alpha, bool with_response) {
        // Only vertex 0 moves; the triangle stays fixed.
        std::vector<float3> trial = x_ref;
        trial[0] = x_ref[0] + alpha * step;
        dev.stream << x.copy_from(trial.data()) << compute::synchronize();
        detector.reset_energy(dev.stream);
        if (with_response) {
            // This call takes x_iter_start twice and counts the response pairs' energy; the call
            // below leaves them out.
            detector.compute_contact_energy_from_iter_start_list(dev.stream, x, x_iter_start, x_iter_start, d_hat,
                                                                 thickness, mu, 1e4f);
        } else {
            detector.compute_contact_energy_from_iter_start_list(dev.stream, x, x_iter_start, d_hat, thickness, mu,
                                                                 1e4f);
        }
        const auto [contact_energy, friction] = detector.download_energy(dev.stream);
        const float3 s = trial[0] - x_ref[0];
        // Spring energy ½k_s|s|² plus contact and friction energy.
        return 0.5 * k_s * glm::dot(s, s) + contact_energy + friction;
    };
    const double e0 = total_energy(0.0f, true);
    // At zero step the spring is at rest and the pair adds nothing, so the total is exactly 0.
    EXPECT_EQ(e0, 0.0);
    const double e1 = total_energy(1.0f, true);
    EXPECT_TRUE(energy_decrease_accepted(e1, e0)) << e1 << " vs " << e0;
    // The response energy is the assembled quadratic: −½ (g·n)² / (k_s + nᵀHn) in total.
    const double model = -0.5 * double(glm::dot(gh.gradient, n)) * glm::dot(gh.gradient, n) /
                         (k_s + glm::dot(n, gh.hessian * n));
    // Relative tolerance 1e-3 of the model value.
    EXPECT_NEAR(e1, model, 1e-3 * std::abs(model));
    // Left out, the response pair contributes nothing (read as a barrier it would: its
    // distance 0.01 lies within d̂): every step length is rejected.
    EXPECT_EQ(total_energy(0.0f, false), 0.0);
    // Fourteen step lengths, halving from 1 down to 2⁻¹³ (about 1.2e-4).
    for (float alpha = 1.0f; alpha >= 1e-4f; alpha *= 0.5f) {
        EXPECT_FALSE(energy_decrease_accepted(total_energy(alpha, false), total_energy(0.0f, false))) << alpha;
    }
}

// The iteration-start friction prefix is recorded before the response pairs are appended,
// and the next iteration's counter reset restarts after it: the response pairs of one
// iteration never reach the next, and their count goes back to 0.
TEST(PrpResponsePairs, ResponsePairsStayOutOfTheFrictionPrefix) {
    // Three contact pairs in a buffer of eight, with two response pairs to append.
    UploadFixture f(3, 8, 2);
    // The friction prefix counter, on host and device, that the snapshot fills.
    f.host.friction_pair_count.assign(1, 0u);
    f.device.friction_pair_count = f.dev.device.create_buffer<uint>(1);
    NarrowPhasesDetector detector;
    detector.collision_data = &f.device;
    detector.host_collision_data = &f.host;
    AsyncCompiler compiler(f.dev.device);
    // Compiles the detector's kernels before the snapshot and count calls.
    detector.compile(compiler);

    // The snapshot is taken at iteration 0.
    f.scope.params->current_nonlinear_iter = 0;
    detector.snapshot_friction_pair_count(f.dev.stream);
    f.upload();
    f.dev.stream << compute::synchronize();
    // The prefix was recorded before the upload, so it holds only the 3 contact pairs.
    EXPECT_EQ(f.host.friction_pair_count[0], 3u);
    detector.download_narrowphase_collision_count(f.dev.stream);
    // After the upload the device holds 3 + 2 pairs.
    EXPECT_EQ(f.host.narrow_phase_count[narrow_phase_slot_pairs], 5u);
    EXPECT_EQ(f.host.narrow_phase_count[narrow_phase_slot_response_pairs], 2u);

    f.scope.params->current_nonlinear_iter = 1;
    // The reset restarts the pair count at the prefix of 3, which drops the 2 response pairs.
    detector.reset_narrowphase_count(f.dev.stream);
    detector.snapshot_friction_pair_count(f.dev.stream);  // no snapshot after iteration 0
    detector.download_narrowphase_collision_count(f.dev.stream);
    EXPECT_EQ(f.host.narrow_phase_count[narrow_phase_slot_pairs], 3u);
    EXPECT_EQ(f.host.narrow_phase_count[narrow_phase_slot_response_pairs], 0u);
    // The iteration-0 prefix is kept.
    EXPECT_EQ(f.host.friction_pair_count[0], 3u);
}

}  // namespace
