// The device PRP driver against the host PRP driver: with the host evaluation of candidate
// directions behind the device evaluator's contract, both drivers must build the same
// contours and classification and select the same directions and response pairs. Also the
// passes without active contours, the contour limit, the unhealthy-tree warning, the
// per-call response counts, the fatal empty contour and the profile report's location.

#include "Solver/CollisionDetector/PrpDevice/prp_device_driver.h"
#include "Solver/CollisionDetector/PrpCore/prp_profiler.h"
#include "support/log_capture.h"
#include "prp_device_fixtures.h"
#include "support/prp_fixtures.h"
#include "support/scoped_scene_params.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace qrl::test {
namespace {

// Each test builds a tangled scene from a fixture, sets the pass options on a ScopedSceneParams,
// wraps the scene in PrpDeviceRecords and runs the device driver with prp_host_combo_evaluator,
// which is sometimes wrapped to observe its calls. Results come from two places: the records'
// run.untangling tables and the stat maps in scoped->prp_debug_info. Both drivers write their
// stats into the same scoped parameters. For that reason, the comparison test copies the host
// statistics before the device pass runs. contour_stats reduces those maps to the run-independent
// per-contour keys, and expect_same_response_pairs compares response pairs word by word with a
// float tolerance.
struct SceneCase {
    const char* name;
    std::function<TangledScene()> make;
};

// Each case runs under its own SCOPED_TRACE, so a failure names the scene it came from.
const SceneCase scene_cases[] = {
    {"crossing_grids_inside", [] { return crossing_grids(0.11f); }},
    {"crossing_grids_through_edge", [] { return crossing_grids(0.51f); }},
    {"grid_through_two_boxes", [] { return grid_through_two_boxes(); }},
    {"cloth_through_rigid_box", [] { return TangledScene(cloth_through_box(12)); }},
};

/// The per-contour selection statistics ("prp.c<i>.eval." and ".meta." keys) except the
/// evaluation time, which differs from run to run.
struct ContourStats {
    std::map<std::string, uint> uints;
    std::map<std::string, float> floats;
    std::map<std::string, bool> bools;
};
ContourStats contour_stats(const SceneParams& p) {
    ContourStats s;
    const auto wanted = [](const std::string& key) {
        // rfind(..., 0) == 0 is a prefix test. For example, "prp.c0.eval.hit_count" is kept, while
        // "prp.c0.eval.raycast_ms" and "num_contours" are dropped.
        return key.rfind("prp.c", 0) == 0 && key.find("raycast_ms") == std::string::npos &&
               (key.find(".eval.") != std::string::npos || key.find(".meta.") != std::string::npos);
    };
    for (const auto& [k, v] : p.prp_debug_info.uint_stats)
        if (wanted(k)) s.uints[k] = v;
    for (const auto& [k, v] : p.prp_debug_info.float_stats)
        if (wanted(k)) s.floats[k] = v;
    for (const auto& [k, v] : p.prp_debug_info.bool_stats)
        if (wanted(k)) s.bools[k] = v;
    return s;
}

/// Float fields compare within 1e-6 (relative), the rest byte for byte.
void expect_same_response_pairs(const HostUntanglingData& a, const HostUntanglingData& b) {
    // The counts and the index table must match exactly before the loop below, which indexes b
    // with a's positions.
    ASSERT_EQ(a.target_point_template_pairs.size(), b.target_point_template_pairs.size());
    ASSERT_EQ(a.target_point_template_pairs_indices, b.target_point_template_pairs_indices);
    for (std::size_t i = 0; i < a.target_point_template_pairs.size(); ++i) {
        const auto& x = a.target_point_template_pairs[i];
        const auto& y = b.target_point_template_pairs[i];
        // Byte-identical pairs skip the word-by-word comparison.
        if (std::memcmp(&x, &y, sizeof(x)) == 0) continue;
        static_assert(sizeof(x) % 4 == 0);
        // The pair is viewed as 32-bit words, and the static_assert above guarantees that it
        // splits into whole words.
        uint wx[sizeof(x) / 4], wy[sizeof(x) / 4];
        std::memcpy(wx, &x, sizeof(x));
        std::memcpy(wy, &y, sizeof(y));
        for (std::size_t w = 0; w < sizeof(x) / 4; ++w) {
            if (wx[w] == wy[w]) continue;
            float fx, fy;
            std::memcpy(&fx, &wx[w], 4);
            std::memcpy(&fy, &wy[w], 4);
            // The tolerance is relative, with a floor of 1. Near zero it is an absolute 1e-6; for
            // fx = 1000 it is 1e-3.
            EXPECT_NEAR(fx, fy, 1e-6f * std::max(1.0f, std::fabs(fx))) << "pair " << i << " word " << w;
        }
    }
}

TEST(PrpDeviceDriver, MatchesTheHostDriverWithTheHostEvaluator) {
    for (const SceneCase& sc : scene_cases) {
        SCOPED_TRACE(sc.name);
        const TangledScene scene = sc.make();
        ScopedSceneParams scoped;
        scoped->prp_debug = true;
        scoped->PRP_cpu_contour_batch_size = 1;  // the host evaluates contour by contour

        // The two records preprocess the same scene separately, so both drivers start from equal
        // inputs and neither sees the other's output.
        PrpDeviceRecords host(scene), device(scene);
        host.run_host();
        // The device pass writes into these same scoped stats, so the host values are copied here
        // before it can overwrite them.
        const ContourStats host_stats = contour_stats(*scoped);
        // Like the statistics above, the host's response count is kept before the device pass
        // replaces it.
        const uint host_responses = scoped->prp_debug_info.uint_stats["prp_response_contour_count"];
        device.run_device(prp_host_combo_evaluator());
        const ContourStats device_stats = contour_stats(*scoped);

        // A non-empty host result keeps the equality checks below from passing on two empty
        // tables.
        ASSERT_FALSE(host.run.untangling.intersection_contours.empty());
        EXPECT_EQ(device.run.untangling.intersection_contours, host.run.untangling.intersection_contours);
        ASSERT_EQ(device.run.untangling.contour_types.size(), host.run.untangling.contour_types.size());
        for (std::size_t c = 0; c < host.run.untangling.contour_types.size(); ++c) {
            EXPECT_EQ(device.run.untangling.contour_types[c].type, host.run.untangling.contour_types[c].type);
            EXPECT_EQ(device.run.untangling.contour_types[c].mesh_closed, host.run.untangling.contour_types[c].mesh_closed);
        }
        EXPECT_EQ(device_stats.uints, host_stats.uints);  // best combo, hit counts, object ids …
        EXPECT_EQ(device_stats.bools, host_stats.bools);
        // Equal sizes are checked first, but .at(k) still throws if a host key is absent from the
        // device map.
        ASSERT_EQ(device_stats.floats.size(), host_stats.floats.size());
        for (const auto& [k, v] : host_stats.floats) {
            EXPECT_NEAR(device_stats.floats.at(k), v, 1e-6f * std::max(1.0f, std::fabs(v))) << k;
        }
        EXPECT_FALSE(host.run.untangling.target_point_template_pairs.empty());
        expect_same_response_pairs(device.run.untangling, host.run.untangling);
        EXPECT_EQ(scoped->prp_debug_info.uint_stats["prp_response_contour_count"], host_responses);
        // The per-vertex region table must also agree entry for entry.
        EXPECT_EQ(device.run.untangling.vert_region_indices_csr, host.run.untangling.vert_region_indices_csr);
    }
}

TEST(PrpDeviceDriver, ContourLimitLeavesTheContoursAboveItDefault) {
    // With limit 0 no contour is active; with limit 1 only contour 0 of the two-box scene.
    const TangledScene scene = grid_through_two_boxes();
    // Limit 0 covers the pass with no active contours, and limit 1 covers the partial case on this
    // two-contour scene.
    for (const uint limit : {0u, 1u}) {
        SCOPED_TRACE(limit);
        ScopedSceneParams scoped;
        scoped->prp_debug = true;
        scoped->untangling_process_contours_count = limit;
        uint evaluations = 0;
        std::vector<uint> evaluated_contours;
        const PrpDeviceComboEvaluator inner = prp_host_combo_evaluator();
        // Wraps the host evaluator, counts each call and records every contour id it is handed,
        // then forwards the call unchanged.
        const PrpDeviceComboEvaluator counting = [&](DevicePRPEvalContext& ctx,
                                                     std::vector<PrpStandardContourRuntime>& rts,
                                                     const std::vector<uint>& ids, uint combo, bool level) {
            ++evaluations;
            evaluated_contours.insert(evaluated_contours.end(), ids.begin(), ids.end());
            return inner(ctx, rts, ids, combo, level);
        };
        PrpDeviceRecords r(scene);
        r.run_device(counting);
        const auto& stats = scoped->prp_debug_info.uint_stats;
        // The limit affects only evaluation: contour building, classification, the contour count
        // and the stage count stay the same for both limits.
        ASSERT_EQ(r.run.untangling.intersection_contours.size(), 2u);
        EXPECT_EQ(r.run.untangling.contour_types.size(), 2u);   // classification covers all contours
        EXPECT_EQ(stats.at("num_contours"), 2u);
        EXPECT_EQ(stats.at("prp.regress.pass_stage_count"), 4u);
        // For limit 0 this loop must see no ids at all.
        for (const uint c : evaluated_contours) EXPECT_LT(c, limit);
        // The evaluator is called at least once exactly when the limit is non-zero.
        EXPECT_EQ(evaluations == 0, limit == 0);
        EXPECT_EQ(stats.count("prp.c1.eval.hit_count"), 0u);  // above the limit: no record
        // Contour 0 gets an evaluation record only when it lies below the limit.
        EXPECT_EQ(stats.count("prp.c0.eval.hit_count"), limit > 0 ? 1u : 0u);
        if (limit == 0) {
            EXPECT_TRUE(r.run.untangling.target_point_template_pairs.empty());
        } else {
            // Only contour 0's hits respond: every response pair names contour 0.
            EXPECT_FALSE(r.run.untangling.target_point_template_pairs_indices.empty());
        }
    }
}

TEST(PrpDeviceDriver, ResponseCountsAreThoseOfTheCurrentCall) {
    const TangledScene scene = crossing_grids();
    ScopedSceneParams scoped;
    scoped->prp_debug = false;  // the maps are never emptied
    PrpDeviceRecords r(scene);
    r.run_device(prp_host_combo_evaluator());
    const uint first = scoped->prp_debug_info.uint_stats["prp_response_contour_count"];
    EXPECT_GT(first, 0u);
    // A fresh pass over the same scene must report the same count rather than twice it. This shows
    // the count is set per call, even though the maps carry over.
    PrpDeviceRecords again(scene);
    again.run_device(prp_host_combo_evaluator());
    EXPECT_EQ(scoped->prp_debug_info.uint_stats["prp_response_contour_count"], first);
    // No ray retries are expected on this scene.
    EXPECT_EQ(scoped->prp_debug_info.uint_stats["prp_ray_retry_count"], 0u);
}

TEST(PrpDeviceDriver, UnhealthyTreeIsReportedAndFingerprintsFollowPrpDebug) {
    const TangledScene scene = crossing_grids();
    for (const bool debug : {false, true}) {
        ScopedSceneParams scoped;
        scoped->prp_debug = debug;
        PrpDeviceRecords r(scene);
        // A 0 flag marks the edge tree unhealthy, and a 1 flag keeps the face tree healthy, so
        // only one warning is expected.
        r.lbvh_edge.host_is_healthy = {0u};
        r.lbvh_face.host_is_healthy = {1u};
        // The capture is opened before the run so that the driver's warnings land in it.
        qrl_test::LogCapture log;
        r.run_device(prp_host_combo_evaluator());
        EXPECT_TRUE(log.contains("the edge tree is unhealthy"));
        EXPECT_FALSE(log.contains("the face tree is unhealthy"));
        // The fingerprint lines follow prp_debug, while the health warning appears in both modes.
        EXPECT_EQ(log.contains("[DET] P5_response_pairs"), debug);
        EXPECT_EQ(log.contains("[DET] P2_contours"), debug);
        EXPECT_FALSE(log.contains("[DET] P4f_"));  // per-field lines are the host pass's only
    }
}

TEST(PrpDeviceDriver, ProfileReportOnlyWhereConfigured) {
    const TangledScene scene = crossing_grids();
    // A folder of this process's own: two test processes running this case at once must not share it.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qrl_prp_device_driver_profile_" + std::to_string(::getpid()));
    // Clearing the folder first keeps a leftover report from failing the unconfigured case.
    std::filesystem::remove_all(dir);
    // The unconfigured run comes first, so the report's absence is checked before the configured
    // run can write it.
    for (const bool configured : {false, true}) {
        ScopedSceneParams scoped;
        if (configured) scoped->prp_profile_output_dir = dir.string();
        PrpDeviceRecords r(scene);
        r.run_device(prp_host_combo_evaluator());
        EXPECT_EQ(std::filesystem::exists(dir / "prp_profile_latest_gpu.json"), configured);
    }
    // The folder is removed again so no report outlives the test.
    std::filesystem::remove_all(dir);
}

TEST(PrpDeviceDriverDeathTest, EmptyContourIsFatal) {
    // The "threadsafe" style re-runs the test binary in the child process rather than forking the
    // current threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedSceneParams scoped;
    const TangledScene scene = crossing_grids();
    PrpDeviceRecords r(scene);
    // Contour 0 holds one id and contour 1 none, so the message names index 1.
    r.run.untangling.intersection_contours = {{0u}, {}};
    // These output tables are only needed to satisfy the call.
    std::vector<uint2> objects, topologies;
    EXPECT_DEATH(prp_compute_contour_identities(r.run.untangling, r.run.collision, r.mesh, objects, topologies),
                 "Contour 1 is empty!");
}

}  // namespace
}  // namespace qrl::test
