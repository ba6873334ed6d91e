/*
 * Checks the per-contour PRP runtime set-up: the initial ring level, identity and geometry
 * initialisation for an empty contour and for the contours of fixture scenes, boundary anchors
 * with side flips, contour point gathering, the parallel candidate build across contours, and the
 * fatal null-mesh path. Real contours come from `contours_of`, which yields the collision and
 * untangling data of a `TangledScene`. Each contour's runtime is then checked against oracles
 * rebuilt from its edge-face pairs. Parallel runs bind a scheduler with 1 and 8 workers and must
 * match the serial build.
 */
#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"

#include "Compute/scheduler.h"
#include "Solver/CollisionDetector/Intersections/intersection_contours.h"
#include "Solver/CollisionDetector/PrpCore/prp_candidate_primitives.h"
#include "support/intersection_fixtures.h"
#include "support/prp_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <stdexcept>

namespace {

using namespace qrl;
using qrl::test::HostRun;
using qrl::test::TangledScene;

using qrl::test::contours_of;

TEST(PrpContourRuntime, InitialRingLevels) {
    const struct {
        uint kmax, anchors, k;
    } cases[] = {{0, 100, 3}, {2, 100, 3}, {50, 100, 10}, {50, 10, 4}, {50, 4, 3}, {50, 17, 5}, {4, 1000, 4},
                 {1, 0, 3}};
    // The table pins a floor of 3 even when kmax is lower (kmax 0 or 2 gives 3). When kmax is at
    // least 3 it caps the level, so 1000 anchors with kmax 4 give 4, and the level grows with the
    // anchor count below that cap.
    for (const auto& c : cases) EXPECT_EQ(prp_initial_ring_level(c.kmax, c.anchors), c.k) << c.kmax << " " << c.anchors;
}

TEST(PrpContourRuntime, DefaultAndEmptyContour) {
    const TangledScene s = test::crossing_grids();
    HostRun run = contours_of(s);
    PrpStandardContourRuntime r;
    // An empty pair list leaves the defaults: the index 7 is kept, object ids are 0 and topology
    // ids absent, the ring levels are absent, there are no candidates or combos, the BVH pointer
    // is null and the deformed distance minimum is float max.
    prp_initialize_runtime_identity_and_geometry(r, 7, {}, run.collision, run.untangling, s.mesh, s.sim);
    EXPECT_EQ(r.contour_idx, 7u);
    EXPECT_TRUE(r.ef_pairs.empty());
    EXPECT_EQ(r.object_ids, (std::array<uint, 2>{0u, 0u}));
    EXPECT_EQ(r.topology_ids, (std::array<uint, 2>{absent_index, absent_index}));
    EXPECT_EQ(r.k_src, absent_index);
    EXPECT_EQ(r.k_dst0, absent_index);
    EXPECT_TRUE(r.base_candidates[0].empty());
    EXPECT_TRUE(r.combo_dirs.empty());
    EXPECT_EQ(r.bvh_target_faces, nullptr);
    EXPECT_EQ(r.deformed_dist_min[0], std::numeric_limits<float>::max());
}

// Full set-up against oracles built from the pairs: identity, ranges, anchors, fields, combos.
TEST(PrpContourRuntime, InitialisationOfTangledScenes) {
    const TangledScene grids = test::crossing_grids();
    const TangledScene boxes({test::cloth_grid(10, 0.25f), test::cloth_box(0.6f, {0.62f, 0.03f, 0.66f}, "box0"),
                              test::cloth_box(0.6f, {1.62f, 0.03f, 1.66f}, "box1")});
    const TangledScene bowtie({test::bowtie(false)});
    // The three fixtures cover two crossing grids, a grid with two boxes, and a single bowtie
    // whose contour must have loop pairs.
    for (const TangledScene* s : {&grids, &boxes, &bowtie}) {
        HostRun run = contours_of(*s);
        const auto& contours = run.untangling.intersection_contours;
        ASSERT_FALSE(contours.empty());
        std::vector<uint2> object_ids(contours.size(), uint2(absent_index)), topology_ids = object_ids;
        for (uint c = 0; c < contours.size(); ++c) {
            SCOPED_TRACE(c);
            PrpStandardContourRuntime r;
            // The optional output vectors receive the contour's object and topology ids at index
            // c.
            prp_initialize_runtime_identity_and_geometry(r, c, contours[c], run.collision, run.untangling, s->mesh,
                                                         s->sim, nullptr, &object_ids, &topology_ids);
            // The expected side identity comes from the contour's first pair alone.
            const uint first = contours[c][0];
            const uint4 id = prp_get_contour_side_identity(run.collision.narrow_phase_list_ef[first],
                                                           run.untangling.ef_pair_mesh_index[first], &s->mesh);
            EXPECT_EQ(r.object_ids, (std::array<uint, 2>{id.x, id.y}));
            EXPECT_EQ(object_ids[c], uint2(id.x, id.y));
            EXPECT_EQ(topology_ids[c], uint2(id.z, id.w));
            EXPECT_EQ(r.ef_pairs, contours[c]);

            // Anchors: edge vertices on the pair's side, face vertices on the other.
            std::array<std::set<uint>, 2> anchors;
            for (const uint p : contours[c]) {
                const uint side = run.untangling.ef_pair_mesh_index[p];
                const auto& w = run.collision.narrow_phase_list_ef[p].indices;
                // The first two words are edge vertices and go to the pair's own side; the last
                // three are face vertices and go to the other side. The mask drops bit 31 to
                // recover the vertex id.
                for (uint k = 0; k < 5; ++k) anchors[k < 2 ? side : 1 - side].insert(w[k] & 0x7FFFFFFFu);
            }
            for (uint side = 0; side < 2; ++side) {
                // The runtime's anchor list must equal the set's contents, so it is sorted and
                // holds no duplicates.
                EXPECT_EQ(r.side_boundary_verts[side], std::vector<uint>(anchors[side].begin(), anchors[side].end()));
                const uint o = r.object_ids[side];
                // Consecutive prefix entries bound the object's vertex span, which the vertex
                // candidate range must cover exactly.
                const uint vb = s->mesh.prefix_num_verts[o], ve = s->mesh.prefix_num_verts[o + 1];
                EXPECT_EQ(r.candidate_ranges[prp_family_verts + side].begin, vb);
                EXPECT_EQ(r.candidate_ranges[prp_family_verts + side].count, ve - vb);
                EXPECT_EQ(r.base_candidates[prp_family_faces + side].size(),
                          s->mesh.prefix_num_faces[o + 1] - s->mesh.prefix_num_faces[o]);
                EXPECT_EQ(r.base_candidates[prp_family_edges + side].front(), s->mesh.prefix_num_edges[o]);
                EXPECT_EQ(r.hop_dist[side].size(), s->mesh.num_verts);
                for (const uint a : r.side_boundary_verts[side]) EXPECT_EQ(r.hop_dist[side][a], 0u);
            }
            EXPECT_EQ(r.has_loop_pairs, !run.untangling.contour_types[c].loop_pair_boundary_flags.empty());
            if (s == &bowtie) {
                EXPECT_TRUE(r.has_loop_pairs);
            }
            if (s == &grids) {
                EXPECT_FALSE(r.has_loop_pairs);
            }

            // Between 6 and 10 unit combo directions. All start active in index order, with done,
            // pruned and evaluated flags clear and results marked unconverged-free (kring_src
            // absent, frontier_converged true).
            const std::size_t m = r.combo_dirs.size();
            EXPECT_GE(m, 6u);
            EXPECT_LE(m, 10u);
            for (const float3& d : r.combo_dirs) EXPECT_NEAR(glm::length(d), 1.0f, 1e-5f);
            ASSERT_EQ(r.active_combos.size(), m);
            for (uint k = 0; k < m; ++k) EXPECT_EQ(r.active_combos[k], k);
            EXPECT_EQ(r.combo_done, std::vector<std::uint8_t>(m, 0));
            EXPECT_EQ(r.combo_pruned, std::vector<std::uint8_t>(m, 0));
            EXPECT_EQ(r.combo_evaluated, std::vector<std::uint8_t>(m, 0));
            ASSERT_EQ(r.combo_results.size(), m);
            EXPECT_EQ(r.combo_results[0].kring_src, absent_index);
            EXPECT_TRUE(r.combo_results[0].frontier_converged);

            EXPECT_EQ(r.anchor_count_src, r.side_boundary_verts[0].size());
            EXPECT_EQ(r.anchor_count_dst, r.side_boundary_verts[1].size());
            // The candidate count is the total over every base candidate list.
            uint total = 0;
            for (const auto& list : r.base_candidates) total += static_cast<uint>(list.size());
            EXPECT_EQ(r.candidate_count, total);
            EXPECT_EQ(r.kmax_src, r.side_max_hop[0]);
            EXPECT_EQ(r.k_src0, prp_initial_ring_level(r.kmax_src, r.anchor_count_src));
            EXPECT_EQ(r.k_dst0, prp_initial_ring_level(r.kmax_dst, r.anchor_count_dst));
            EXPECT_EQ(r.k_src, r.k_src0);
            EXPECT_EQ(r.k_dst, r.k_dst0);

            // Flipping every pair's side swaps the anchors.
            PrpStandardContourRuntime flipped;
            // One flip flag per pair, all set, so every pair's side is swapped.
            const std::vector<std::uint8_t> flips(contours[c].size(), 1);
            prp_initialize_runtime_boundary_primitives(flipped, contours[c], run.collision, run.untangling, &flips);
            EXPECT_EQ(flipped.side_boundary_verts[0], r.side_boundary_verts[1]);
            EXPECT_EQ(flipped.side_boundary_verts[1], r.side_boundary_verts[0]);
        }
    }
}

TEST(PrpContourRuntime, ContourPoints) {
    HostUntanglingData u;
    u.ef_pair_pos_3D = {float3(1, 0, 0), float3(0, 2, 0), float3(0, 0, 3)};
    u.ef_pair_length = {0.5f, 0.25f, 0.125f};
    std::vector<float3> points = {float3(9.0f)};
    std::vector<float> weights;
    // The output is replaced, not appended to (the earlier 9.0 entry is gone). Points and weights
    // follow the given pair order, 2 then 0, with weights taken from ef_pair_length.
    prp_build_runtime_contour_points({2u, 0u}, u, points, weights);
    EXPECT_EQ(points, (std::vector<float3>{float3(0, 0, 3), float3(1, 0, 0)}));
    EXPECT_EQ(weights, (std::vector<float>{0.125f, 0.5f}));
}

// Several contours' candidates rebuilt in parallel equal the serial builds, for 1 and 8
// workers; an id past the list throws.
TEST(PrpContourRuntime, BuildCandidatesForContoursIsWorkerCountIndependent) {
    test::SceneParamsScope scope;
    const TangledScene s({test::cloth_grid(10, 0.25f), test::cloth_box(0.6f, {0.62f, 0.03f, 0.66f}, "box0"),
                          test::cloth_box(0.6f, {1.62f, 0.03f, 1.66f}, "box1")});
    HostRun run = contours_of(s);
    const auto& contours = run.untangling.intersection_contours;
    // The grid-and-boxes scene yields exactly two contours, one per box.
    ASSERT_EQ(contours.size(), 2u);
    std::vector<PrpStandardContourRuntime> base(contours.size());
    for (uint c = 0; c < contours.size(); ++c) {
        prp_initialize_runtime_identity_and_geometry(base[c], c, contours[c], run.collision, run.untangling, s.mesh,
                                                     s.sim);
    }
    std::vector<PrpStandardContourRuntime> serial = base;
    // The serial reference builds each runtime at its current k_src and k_dst levels.
    for (auto& r : serial) build_standard_candidates_at_level(r, r.k_src, r.k_dst, s.mesh, &s.sim);
    for (const uint workers : {1u, 8u}) {
        compute::Scheduler scheduler(workers);
        scheduler.bind();
        std::vector<PrpStandardContourRuntime> parallel = base;
        // The ids come in reverse order; each runtime must still match its own serial build.
        prp_build_candidates_for_contours(parallel, {1u, 0u}, s.mesh, s.sim);
        scheduler.unbind();
        for (uint c = 0; c < contours.size(); ++c) {
            EXPECT_EQ(parallel[c].level_candidates, serial[c].level_candidates) << workers;
            EXPECT_EQ(parallel[c].candidate_count, serial[c].candidate_count);
            EXPECT_EQ(parallel[c].deformed_dist_cache, serial[c].deformed_dist_cache);
            EXPECT_TRUE(parallel[c].intrinsic_candidates_active);
        }
    }
    // Id 2 is past the two-contour list, so the call throws std::out_of_range.
    EXPECT_THROW(prp_build_candidates_for_contours(base, {0u, 2u}, s.mesh, s.sim), std::out_of_range);
    // An empty id list must return without throwing.
    prp_build_candidates_for_contours(base, {}, s.mesh, s.sim);
}

using PrpContourRuntimeDeathTest = ::testing::Test;

TEST(PrpContourRuntimeDeathTest, NullMeshIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PrpStandardContourRuntime r;
    // The expected message is matched against the dying process's stderr.
    EXPECT_DEATH(prp_initialize_runtime_candidate_ranges(r, nullptr),
                 "Mesh data is null while initializing PRP candidate ranges.");
}

}  // namespace
