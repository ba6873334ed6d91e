// The per-task edge-face tables of the device PRP path (the pairs' vertices and their
// records), their cache, and the entry of a chunk's evaluation.

#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_batched_evaluation.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_exact_filtering.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_ray_casting.h"
#include "prp_device_batch_fixtures.h"
#include "support/scoped_scene_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace qrl {
namespace {

using test::PrpDevicePass;
using test::TangledScene;

// Enqueues a copy of the first n elements of a device buffer into a host vector on the pass's
// stream, then waits on the stream so the vector is filled before it is returned; with n = 0 no
// copy is enqueued and an empty vector comes back.
template <typename T>
std::vector<T> download(PrpDevicePass& p, const compute::Buffer<T>& b, std::size_t n) {
    std::vector<T> out(n);
    if (n != 0) p.kd.stream << b.view(0, n).copy_to(out.data());
    p.kd.stream.synchronize();
    return out;
}

/// A batch of the listed runtimes as the stages see it after the entry.
PrpDeviceBatch batch_of(PrpDevicePass& p, const std::vector<uint>& chunk) {
    PrpDeviceBatch b;
    // The combo is the first active combo of the chunk's first task, so every other runtime in the
    // chunk must also have it active and unconverged, or the entry stops the process (see the
    // death test below).
    prp_device_begin_batch(p.ctx, b, p.host.runtimes, chunk, p.host.runtimes[chunk[0]].active_combos.front());
    return b;
}

// Each task lists its pairs' vertices once, ascending; a record names its vertices by their
// position there, which must lead back to the pair's vertex ids (bit 31 cleared).
TEST(PrpDeviceExactFiltering, TaskTablesHoldEachTasksPairsByTheirVertices) {
    test::ScopedSceneParams params;
    const TangledScene scene = test::grid_through_two_boxes();
    PrpDevicePass p(scene);
    ASSERT_EQ(p.host.runtimes.size(), 2u);
    const std::vector<uint> chunk = {1, 0};  // task order differs from the runtime order
    PrpDeviceBatch b = batch_of(p, chunk);
    // Builds the host-side tables only; nothing is uploaded or cast here, so the checks below read
    // the batch's host vectors.
    prp_build_task_tables(p.ctx, b, p.host.runtimes);

    const auto& pairs = p.host.run.collision.narrow_phase_list_ef;
    const auto& sides = p.host.run.untangling.ef_pair_mesh_index;
    ASSERT_EQ(b.task_ef_prefix.size(), 3u);
    ASSERT_EQ(b.task_ef_vert_prefix.size(), 3u);
    uint largest = 0;
    for (uint t = 0; t < 2; ++t) {
        const PrpStandardContourRuntime& rt = p.host.runtimes[chunk[t]];
        ASSERT_FALSE(rt.ef_pairs.empty());
        std::set<uint> expected_verts;
        for (const uint e : rt.ef_pairs) {
            // A std::set both sorts and removes duplicates, so pairs sharing a vertex list it
            // once; the mask drops bit 31 so flagged ids compare equal to plain vertex ids.
            for (const uint w : pairs[e].indices) expected_verts.insert(w & 0x7FFFFFFFu);
        }
        const uint first = b.task_ef_vert_prefix[t];
        // Task t's vertices are the slice between its two prefix entries; with T = 2 tasks the
        // prefix holds 3 entries.
        const std::vector<uint> verts(b.task_ef_verts.begin() + first, b.task_ef_verts.begin() + b.task_ef_vert_prefix[t + 1]);
        EXPECT_EQ(verts, std::vector<uint>(expected_verts.begin(), expected_verts.end())) << t;
        largest = std::max(largest, static_cast<uint>(verts.size()));

        // Records follow the task's ef_pairs order, one per pair, so record k of task t sits at
        // task_ef_prefix[t] + k.
        ASSERT_EQ(b.task_ef_prefix[t + 1] - b.task_ef_prefix[t], rt.ef_pairs.size());
        for (std::size_t k = 0; k < rt.ef_pairs.size(); ++k) {
            const uint e = rt.ef_pairs[k];
            const uint* w = pairs[e].indices;
            // The x and y of an edge record, and all three of a face record, are positions in the
            // task's own vertex list, not mesh ids; edge.z carries the pair's side from
            // ef_pair_mesh_index.
            const uint3 edge = b.task_ef_edges[b.task_ef_prefix[t] + k];
            const uint3 face = b.task_ef_faces[b.task_ef_prefix[t] + k];
            EXPECT_EQ(verts.at(edge.x), w[0] & 0x7FFFFFFFu);
            EXPECT_EQ(verts.at(edge.y), w[1] & 0x7FFFFFFFu);
            EXPECT_EQ(edge.z, sides[e]);
            EXPECT_EQ(verts.at(face.x), w[2] & 0x7FFFFFFFu);
            EXPECT_EQ(verts.at(face.y), w[3] & 0x7FFFFFFFu);
            EXPECT_EQ(verts.at(face.z), w[4] & 0x7FFFFFFFu);
        }
    }
    // The row length is the longest task list, e.g. tasks with 5 and 8 vertices give 8.
    EXPECT_EQ(b.task_ef_row_verts, largest);
    EXPECT_LT(largest, scene.mesh.num_verts) << "a row follows the pairs, not the mesh";
    EXPECT_EQ(b.task_locality_max_hop, std::vector<uint>(2, 0xFFFFFFFFu));
    // The key is a leading all-ones word followed by the runtime ids in task order, so {1, 0} and
    // {0, 1} give different keys.
    EXPECT_EQ(prp_task_table_key(chunk), (std::vector<std::uint64_t>{0xFFFFFFFFull, 1, 0}));
}

TEST(PrpDeviceExactFiltering, TaskTablesAreUploadedOncePerChunkAndRebuiltForAnotherOrder) {
    test::ScopedSceneParams params;
    const TangledScene scene = test::grid_through_two_boxes();
    PrpDevicePass p(scene);
    const std::vector<uint> chunk = {0, 1};
    // Packs, enters the batch, casts rays and filters; the exact filter is where the task tables
    // are built and uploaded, or skipped when the cache key matches.
    const auto evaluate = [&](const std::vector<uint>& ids) {
        const uint combo = p.host.runtimes[ids[0]].active_combos.front();
        p.pack(ids, combo);
        PrpDeviceBatch b;
        prp_device_begin_batch(p.ctx, b, p.host.runtimes, ids, combo);
        EXPECT_TRUE(prp_device_batched_ray_casting(p.ctx, b));
        EXPECT_TRUE(prp_device_exact_filtering(p.ctx, b, p.host.runtimes));
        return b;
    };
    const PrpDeviceBatch first = evaluate(chunk);
    ASSERT_FALSE(first.task_ef_edges.empty());
    EXPECT_TRUE(p.ctx.task_table_cache.valid);
    const uint records = first.task_ef_prefix.back();
    // T + 1 = 3 prefix entries are on the device.
    EXPECT_EQ(download(p, p.untangling.prp_batch_task_ef_prefix, 3), first.task_ef_prefix);
    EXPECT_EQ(download(p, p.untangling.prp_batch_task_ef_verts, first.task_ef_verts.size()), first.task_ef_verts);
    EXPECT_EQ(first.coverage_row_verts, first.task_ef_row_verts);
    const auto device_edges = download(p, p.untangling.prp_batch_task_ef_edges, records);
    for (uint i = 0; i < records; ++i) EXPECT_EQ(device_edges[i], first.task_ef_edges[i]);

    const PrpDeviceBatch again = evaluate(chunk);
    // The same chunk gives the same cache key, so the host tables are not rebuilt and stay empty,
    // while the cached row length is still copied into coverage_row_verts.
    EXPECT_TRUE(again.task_ef_prefix.empty()) << "an unchanged chunk keeps the uploaded tables";
    EXPECT_EQ(again.coverage_row_verts, first.task_ef_row_verts) << "and their row length";

    // The reversed order changes the key, so the tables are rebuilt and uploaded again.
    const PrpDeviceBatch swapped = evaluate({1, 0});
    ASSERT_EQ(swapped.task_ef_prefix.size(), 3u);
    EXPECT_EQ(download(p, p.untangling.prp_batch_task_ef_prefix, 3), swapped.task_ef_prefix);
    EXPECT_EQ(p.ctx.task_table_cache.key, prp_task_table_key({1, 0}));
}

TEST(PrpDeviceExactFiltering, AChunkWithoutHitsEndsWithHeaderOnlyResults) {
    test::ScopedSceneParams params;
    const TangledScene scene = test::grid_through_two_boxes();
    PrpDevicePass p(scene);
    // With every level's candidates cleared, runtime 1 produces no hits.
    for (auto& list : p.host.runtimes[1].level_candidates) list.clear();
    PrpStandardContourRuntime& r = p.host.runtimes[1];
    const uint combo = r.active_combos.back();
    // Distinct k-ring values show that the header copies them from the runtime.
    r.k_src = 4;
    r.k_dst = 5;
    p.pack({1}, combo);
    // The result holds one record per runtime (2 here); only the chunk's task gets a header.
    const auto results = evaluate_batched_combos(p.ctx, p.host.runtimes, {1}, combo, true);
    ASSERT_EQ(results.size(), 2u);
    const PRPMinContourHitInfo& rec = results[1];
    EXPECT_EQ(rec.contour_idx, 1u);
    EXPECT_EQ(rec.combo_idx, combo);
    EXPECT_EQ(rec.sep_dir, r.combo_dirs[combo]);
    EXPECT_EQ(rec.kring_src, 4u);
    EXPECT_EQ(rec.kring_dst, 5u);
    EXPECT_TRUE(rec.hits.empty());
    EXPECT_EQ(rec.hit_count, 0u);
    EXPECT_EQ(rec.unculled, 0u);
    EXPECT_FALSE(p.ctx.task_table_cache.valid) << "no later table is built without hits";
    const PRPMinContourHitInfo untouched;
    // Runtime 0 is not in the chunk, so its record keeps the default values.
    EXPECT_EQ(results[0].kring_src, untouched.kring_src);
    EXPECT_EQ(results[0].combo_idx, 0u);
}

using PrpDeviceExactFilteringDeathTest = ::testing::Test;

TEST(PrpDeviceExactFilteringDeathTest, EntryAndTableInvariantsAreFatal) {
    // The threadsafe style re-runs the test binary for each death assertion, so state set up
    // before each EXPECT_DEATH is rebuilt in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<PrpStandardContourRuntime> runtimes(2);
    for (auto& r : runtimes) {
        r.combo_dirs.assign(3, float3(0.0f, 1.0f, 0.0f));
        // Combo 1 is left out of the active list, and runtime 1 marks combo 2 converged, so each
        // of the first two calls fails its own check.
        r.active_combos = {0, 2};
        r.combo_done = {0, 0, 0};
    }
    runtimes[1].combo_done[2] = 1;
    DevicePRPEvalContext ctx;
    PrpDeviceBatch b;
    EXPECT_DEATH(prp_device_begin_batch(ctx, b, runtimes, {0, 1}, 1), "Combo idx 1 is not active for contour 0");
    EXPECT_DEATH(prp_device_begin_batch(ctx, b, runtimes, {0, 1}, 2), "Combo idx 2 is already converged for contour 1");
    EXPECT_DEATH(prp_device_begin_batch(ctx, b, runtimes, {2}, 0), "GPU PRP contour 2 is out of range for 2 runtimes.");

    // Three default pairs make index 3 one past the end of the pair list.
    const std::vector<CollisionPair::EfPair> pairs(3);
    HostUntanglingData untangling;
    untangling.ef_pair_mesh_index.assign(3, 0u);
    ctx.narrow_phase_list_ef = &pairs;
    ctx.host_untangling = &untangling;
    b.contour_ids = {0};
    b.T = 1;
    // The message names the runtime's contour_idx (7), not its position 0 in the runtime vector.
    runtimes[0].contour_idx = 7;
    runtimes[0].ef_pairs = {0, 3};
    EXPECT_DEATH(prp_build_task_tables(ctx, b, runtimes), "GPU PRP contour 7 lists EF pair 3 beyond the 3 pairs");
}

}  // namespace
}  // namespace qrl
