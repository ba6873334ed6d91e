// evaluate_batched_combos, the whole device chain of one chunk, against the host evaluation
// of the same candidate direction for the same contours.

#include "Solver/CollisionDetector/prp_batched_evaluation.h"
#include "Solver/CollisionDetector/prp_device_batched_evaluation.h"
#include "support/prp_device_batch_fixtures.h"
#include "support/scoped_scene_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

namespace qrl {
namespace {

using test::PrpDevicePass;
using test::TangledScene;

// With an empty task list, the result still holds one default record per runtime (3 here), with an
// absent kring source and no hits, and the context is default-constructed with no device set up.
TEST(PrpDeviceBatchedEvaluation, AnEmptyListReturnsDefaultRecordsWithoutDeviceWork) {
    DevicePRPEvalContext ctx;  // no device: nothing may be touched
    const std::vector<PrpStandardContourRuntime> runtimes(3);
    const auto results = evaluate_batched_combos(ctx, runtimes, {}, 0, true);
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) {
        EXPECT_EQ(r.kring_src, absent_index);
        EXPECT_TRUE(r.hits.empty());
    }
}

/// Hits in a fixed order: by kind and primitives.
std::vector<RayCasting::HitInfo> sorted_hits(std::vector<RayCasting::HitInfo> hits) {
    // Orders hits by type and then by source and destination primitive, so the comparison does not
    // depend on the order in which device and host emit their hits.
    std::sort(hits.begin(), hits.end(), [](const RayCasting::HitInfo& a, const RayCasting::HitInfo& b) {
        return std::tie(a.type, a.src_prim, a.dst_prim) < std::tie(b.type, b.src_prim, b.dst_prim);
    });
    return hits;
}

void expect_near_relative(float device, float host, const char* what) {
    // The tolerance is 1e-5 absolute for host values up to 1 in magnitude and 1e-5 relative above
    // that; for example, a host value of 200 allows a difference of ±0.002.
    EXPECT_NEAR(device, host, 1e-5f * std::max(1.0f, std::abs(host))) << what;
}

// Counts, indices and flags must match exactly, floating aggregates within the relative tolerance,
// and hits after sorting, with 1e-6 on barycentrics and distance and an exact direction.
void expect_same_result(const PRPMinContourHitInfo& d, const PRPMinContourHitInfo& h) {
    EXPECT_EQ(d.contour_idx, h.contour_idx);
    EXPECT_EQ(d.combo_idx, h.combo_idx);
    EXPECT_EQ(d.sep_dir, h.sep_dir);
    EXPECT_EQ(d.kring_src, h.kring_src);
    EXPECT_EQ(d.kring_dst, h.kring_dst);
    EXPECT_EQ(d.unculled, h.unculled);
    EXPECT_EQ(d.hit_count, h.hit_count);
    EXPECT_EQ(d.covered_anchor_count, h.covered_anchor_count);
    EXPECT_EQ(d.anchor_count, h.anchor_count);
    EXPECT_EQ(d.max_frontier_hop_src, h.max_frontier_hop_src);
    EXPECT_EQ(d.max_frontier_hop_dst, h.max_frontier_hop_dst);
    EXPECT_EQ(d.frontier_converged, h.frontier_converged);
    expect_near_relative(d.coverage, h.coverage, "coverage");
    expect_near_relative(d.depth, h.depth, "depth");
    expect_near_relative(d.volume, h.volume, "volume");
    expect_near_relative(d.area, h.area, "area");
    expect_near_relative(d.objective, h.objective, "objective");
    expect_near_relative(d.cost, h.cost, "cost");
    const auto dh = sorted_hits(d.hits), hh = sorted_hits(h.hits);
    ASSERT_EQ(dh.size(), hh.size());
    for (std::size_t i = 0; i < hh.size(); ++i) {
        EXPECT_EQ(std::tie(dh[i].type, dh[i].src_prim, dh[i].dst_prim),
                  std::tie(hh[i].type, hh[i].src_prim, hh[i].dst_prim));
        EXPECT_TRUE(std::equal(std::begin(dh[i].src_verts), std::end(dh[i].src_verts), std::begin(hh[i].src_verts)));
        EXPECT_TRUE(std::equal(std::begin(dh[i].dst_verts), std::end(dh[i].dst_verts), std::begin(hh[i].dst_verts)));
        EXPECT_NEAR(dh[i].bary.x, hh[i].bary.x, 1e-6f);
        EXPECT_NEAR(dh[i].bary.y, hh[i].bary.y, 1e-6f);
        EXPECT_NEAR(dh[i].dist, hh[i].dist, 1e-6f);
        EXPECT_EQ(dh[i].dir, hh[i].dir);
    }
}

// For each of three scenes, every combo index is run on the contours that list it among their
// active combos, a check that relies on active_combos being sorted for binary_search. pack
// prepares the device side for those tasks and that combo before evaluate_batched_combos runs, and
// the host evaluates the same contours and combo.
TEST(PrpDeviceBatchedEvaluation, EveryDirectionMatchesTheHostEvaluation) {
    test::ScopedSceneParams params;
    for (const TangledScene& scene :
         {test::grid_through_two_boxes(), test::crossing_grids(), TangledScene(test::crossing_unit_sheets(8))}) {
        PrpDevicePass p(scene);
        const std::vector<uint> contours = p.host.all_contours();
        uint combos = 0;
        // Takes the largest combo_dirs size over all contours, so every combo index any contour
        // has is tried.
        for (const uint c : contours) combos = std::max(combos, static_cast<uint>(p.host.runtimes[c].combo_dirs.size()));
        uint kept = 0;
        for (uint combo = 0; combo < combos; ++combo) {
            std::vector<uint> tasks;
            for (const uint c : contours) {
                const auto& active = p.host.runtimes[c].active_combos;
                if (std::binary_search(active.begin(), active.end(), combo)) tasks.push_back(c);
            }
            if (tasks.empty()) continue;
            SCOPED_TRACE(testing::Message() << "combo " << combo);
            p.pack(tasks, combo);
            const auto device = evaluate_batched_combos(p.ctx, p.host.runtimes, tasks, combo, true);
            const auto host = evaluate_batched_contours_of_single_combo(p.host.context(), p.host.runtimes, tasks, combo,
                                                                        true);
            // Device output is indexed by contour and sized to all runtimes; only the contours in
            // tasks are compared.
            ASSERT_EQ(device.size(), p.host.runtimes.size());
            for (const uint c : tasks) {
                SCOPED_TRACE(testing::Message() << "contour " << c);
                expect_same_result(device[c], host[c]);
                kept += device[c].hit_count;
            }
        }
        // kept restarts at zero for each scene, so every scene must keep at least one hit;
        // otherwise the comparisons could pass on empty records alone.
        EXPECT_GT(kept, 0u) << "the scene must keep hits for the comparison to mean anything";
    }
}

}  // namespace
}  // namespace qrl
