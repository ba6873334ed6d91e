// evaluate_batched_combos, the whole device chain of one chunk, against the host evaluation
// of the same candidate direction for the same contours.

#include "Solver/CollisionDetector/PrpHost/prp_batched_evaluation.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_batched_evaluation.h"
#include "prp_device_batch_fixtures.h"
#include "prp_result_compare.h"
#include "support/scoped_scene_params.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qrl {
namespace {

using test::PrpDevicePass;
using test::TangledScene;

TEST(PrpDeviceBatchedEvaluation, AnEmptyListReturnsDefaultRecordsWithoutDeviceWork) {
    DevicePRPEvalContext ctx;  // no device: nothing may be touched
    const std::vector<PrpStandardContourRuntime> runtimes(3);
    // With an empty task list the call returns one default record per runtime (three here) and
    // does no device work, so the empty context is never dereferenced.
    const auto results = evaluate_batched_combos(ctx, runtimes, {}, 0, true);
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) {
        EXPECT_EQ(r.kring_src, absent_index);
        EXPECT_TRUE(r.hits.empty());
    }
}

// Each scene's chunks are compared combo by combo; the host evaluation of the same tasks and combo
// is the reference for every listed contour.
TEST(PrpDeviceBatchedEvaluation, EveryDirectionMatchesTheHostEvaluation) {
    test::ScopedSceneParams params;
    for (const TangledScene& scene :
         {test::grid_through_two_boxes(), test::crossing_grids(), TangledScene(test::crossing_unit_sheets(8))}) {
        PrpDevicePass p(scene);
        uint kept = 0;
        for (const auto& [combo, tasks] : p.chunks_by_combo()) {
            SCOPED_TRACE(testing::Message() << "combo " << combo);
            // The pack of this combo's tasks comes before the device call that evaluates the same
            // tasks and combo.
            p.pack(tasks, combo);
            const auto device = evaluate_batched_combos(p.ctx, p.host.runtimes, tasks, combo, true);
            const auto host = evaluate_batched_contours_of_single_combo(p.host.context(), p.host.runtimes, tasks, combo,
                                                                        true);
            // Device results are indexed by contour id over all runtimes, not by position in the
            // task list, so only the listed contours are compared below.
            ASSERT_EQ(device.size(), p.host.runtimes.size());
            for (const uint c : tasks) {
                SCOPED_TRACE(testing::Message() << "contour " << c);
                // Host and device records must agree to within 1e-6 in their float values.
                test::expect_matches_host(host[c], device[c], 1e-6f);
                kept += device[c].hit_count;
            }
        }
        // kept sums hit counts over every combo of the scene; if it stayed 0, only empty records
        // would have been compared.
        EXPECT_GT(kept, 0u) << "the scene must keep hits for the comparison to mean anything";
    }
}

}  // namespace
}  // namespace qrl
