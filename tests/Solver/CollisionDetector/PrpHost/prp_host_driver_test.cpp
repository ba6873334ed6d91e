// The host PRP driver's helpers: the per-object element-id lists (built once, shared by
// concurrent set-ups, stable) and the fingerprint log line, printed only with prp_debug.

#include "Solver/CollisionDetector/PrpHost/prp_batched_evaluation.h"
#include "Solver/CollisionDetector/PrpHost/prp_host_driver.h"
#include "support/log_capture.h"
#include "support/scoped_scene_params.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qrl::test {
namespace {

TEST(PrpHostDriver, ElementIdListsAreTheObjectRangesBuiltOnce) {
    const std::vector<uint> prefix = {0, 3, 3, 7};  // objects of 3, 0 and 4 elements
    MeshElementIdCache cache;
    EXPECT_EQ(cache.get_or_build(prefix, 0), (std::vector<uint>{0, 1, 2}));
    EXPECT_TRUE(cache.get_or_build(prefix, 1).empty());
    const std::vector<uint>& last = cache.get_or_build(prefix, 2);
    EXPECT_EQ(last, (std::vector<uint>{3, 4, 5, 6}));
    // Later requests, also from several threads at once, return the same list.
    std::vector<const std::vector<uint>*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (uint t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] { seen[t] = &cache.get_or_build(prefix, t % 3); });
    }
    for (std::thread& t : threads) t.join();
    for (uint t = 0; t < seen.size(); ++t) {
        EXPECT_EQ(seen[t], &cache.get_or_build(prefix, t % 3));
    }
    EXPECT_EQ(&last, &cache.get_or_build(prefix, 2));
    EXPECT_EQ(last, (std::vector<uint>{3, 4, 5, 6}));
}

TEST(PrpHostDriver, FingerprintLinesOnlyWithPrpDebug) {
    ScopedSceneParams scoped;
    for (const bool debug : {false, true}) {
        scoped.params->prp_debug = debug;
        qrl_test::LogCapture log;
        prp_log_det_hash("P5_response_pairs", 0x00ab0000000000cdull);
        EXPECT_EQ(log.contains("[DET] P5_response_pairs 00ab0000000000cd"), debug);
    }
}

}  // namespace
}  // namespace qrl::test
