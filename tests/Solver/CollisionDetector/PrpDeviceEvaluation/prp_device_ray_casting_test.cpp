// Device ray casting with capacity retries and the exact count/scatter into compact hits,
// against the hits that the host evaluation gathers before its cluster culling.

#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_batched_evaluation.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_exact_filtering.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_ray_casting.h"
#include "Compute/scheduler.h"
#include "prp_device_batch_fixtures.h"
#include "support/scoped_scene_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>

namespace qrl {
namespace {

using test::PrpDevicePass;
using test::TangledScene;

// The floor depends on the task count: 4096 up to 8 tasks, 1024 from 9 to 23 and 8192 from 24. The
// average request count per task is rounded up, and the result never passes 2^20.
TEST(PrpDeviceRayCasting, InitialCapacityTable) {
    struct Case {
        uint T;
        std::uint64_t requests;
        uint max_task;
        uint capacity;
    };
    // Each row gives the task count, the total request count and the largest single-task count.
    // The last two rows feed counts beyond what the capacity can hold, one of them wider than 32
    // bits, and still expect exactly 2^20.
    const Case cases[] = {
        {1, 0, 0, 4096},                      // no request: the floor
        {4, 3000, 1000, 8000},                // max(750, 1000) << 3 beats 750 << 2
        {8, 0, 0, 4096},                      // floor 4096 up to 8 tasks
        {8, 8 * 900, 900, 7200},              // 900 << 3
        {8, 8 * 3000, 100, 24000},            // the average drives both shifts: 3000 << 3
        {9, 0, 0, 1024},                      // floor 1024 from 9 tasks
        {9, 9 * 300, 300, 1200},              // 300 << 2
        {9, 9 * 1000, 10, 4000},              // avg 1000: 1000 << 2 beats 1000 << 1
        {23, 0, 0, 1024},
        {23, 23 * 400, 400, 1600},
        {24, 0, 0, 8192},                     // floor 8192 from 24 tasks
        {24, 24 * 600, 600, 9600},            // 600 << 4
        {10, 21, 3, 1024},                    // avg rounds up: ⌈21 / 10⌉ = 3
        {1, 1u << 20, 1u << 20, 1u << 20},    // clamped to 2^20
        {1, 1ull << 40, 0xFFFFFFFFu, 1u << 20},  // huge counts stay clamped, never wrap
    };
    for (const Case& c : cases) {
        EXPECT_EQ(prp_initial_ray_capacity(c.T, c.requests, c.max_task), c.capacity)
            << "T " << c.T << " requests " << c.requests << " max " << c.max_task;
    }
}

// The next capacity is the larger of twice the current one and the largest task count, clamped to
// 2^20. For example, 1024 with 1025 gives 2048, and 1024 with 5000 gives 5000. Doubling 600000
// gives 1200000, which clamps to 1048576. Doubling 0x80000000 would wrap in 32 bits, yet the
// result is still 2^20.
TEST(PrpDeviceRayCasting, CapacityGrowthFitsTheLargestCountUpTo2Pow20) {
    struct Case {
        uint capacity, largest, next;
    };
    const Case cases[] = {
        {1024, 1025, 2048},     {3000, 3001, 6000},          {1024, 5000, 5000},
        {600000, 600001, 1u << 20}, {4096, 3u << 20, 1u << 20}, {0x80000000u, 0xFFFFFFFFu, 1u << 20},
    };
    for (const Case& c : cases) EXPECT_EQ(prp_next_ray_capacity(c.capacity, c.largest), c.next) << c.capacity;
    // With a third argument of 16, capacity 4 and largest 100 give 16 rather than 100, so that
    // argument acts as the clamp in place of 2^20.
    EXPECT_EQ(prp_next_ray_capacity(4, 100, 16), 16u);
}

// Every task count from 1 to 249 rounds to 256 slots. The counts table for 256 slots is 7 * 256 +
// 8 = 1800 words. A size of 32 * 2^20 passes the 32-bit check unchanged.
TEST(PrpDeviceRayCasting, TaskSlotsAndRequestCounts) {
    EXPECT_EQ(prp_task_slot_count(1), 256u);
    EXPECT_EQ(prp_task_slot_count(32), 256u);
    EXPECT_EQ(prp_task_slot_count(249), 256u);
    EXPECT_EQ(prp_total_counts_size(256), 7u * 256u + 8u);
    EXPECT_EQ(prp_checked_table_size(32ull << 20, "t"), 32u << 20);
    std::vector<uint> counts(3, 0u);
    // Ids {0, 2, 2, 1, 2} tally to 1, 1, 3, and the following call with an empty list leaves those
    // tallies as they are.
    count_requests_per_task(3, counts, {0, 2, 2, 1, 2});
    count_requests_per_task(3, counts, {});
    EXPECT_EQ(counts, (std::vector<uint>{1, 1, 3}));
}

using PrpDeviceRayCastingDeathTest = ::testing::Test;

// The threadsafe style runs each dying statement in a freshly started process, which gtest advises
// when threads may be live, as with the compute scheduler. Each message is matched as a regular
// expression against the fatal output.
TEST(PrpDeviceRayCastingDeathTest, BrokenInvariantsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<uint> counts(3, 0u);
    EXPECT_DEATH(count_requests_per_task(3, counts, {0, 3}), "GPU PRP request task id 3 out of range for 3 active tasks.");
    EXPECT_DEATH(prp_task_slot_count(250), "exceeds the 249 task slots of one scan block");
    EXPECT_DEATH(prp_checked_table_size(1ull << 31, "prp_batch_uint2_indices"),
                 "prp_batch_uint2_indices needs 2147483648 elements, beyond 32-bit indexing");
}

/// One hit as the host records it: kind and primitives, the two weights and the travel.
struct HitKey {
    // The kind and both primitive ids come from the device's packed words after the top two type
    // bits are removed.
    uint type, src, dst;
    // These are the host's two weights and the travel; the device values are converted into this
    // form before the comparison.
    float b0, b1, dist;
    // Ordering uses only kind and primitives, so the float fields are compared with a tolerance
    // after both sides are sorted.
    bool operator<(const HitKey& o) const { return std::tie(type, src, dst) < std::tie(o.type, o.src, o.dst); }
};

// The list is taken by value and sorted as a copy, so callers can pass a moved list.
std::vector<HitKey> sorted_keys(std::vector<HitKey> keys) {
    std::sort(keys.begin(), keys.end());
    return keys;
}

/// The compact hits of every task, read back, after checking that they stand grouped by
/// task in task order at the read-back slot offsets.
std::vector<std::vector<HitKey>> device_task_hits(PrpDevicePass& p, const PrpDeviceBatch& b) {
    std::vector<uint2> words(b.N);
    std::vector<float4> attrs(b.N);
    std::vector<uint> tasks(b.N);
    // No copies are queued when the batch has no hits; the synchronize below still runs, so the
    // stream is idle before returning.
    if (b.N != 0) {
        p.kd.stream << p.untangling.prp_runtime_uint2_indices.view(0, b.N).copy_to(words.data())
                    << p.untangling.prp_runtime_hit_attrs.view(0, b.N).copy_to(attrs.data())
                    << p.untangling.prp_batch_compact_task_id.view(0, b.N).copy_to(tasks.data());
    }
    // The copies only run when the stream is synchronized, so the host vectors must not be read
    // before this line.
    p.kd.stream.synchronize();
    // Any overflow would mean the compact arrays miss hits, which would make the comparison below
    // meaningless.
    EXPECT_EQ(b.compact_overflow, 0u);
    std::vector<std::vector<HitKey>> out(b.T);
    uint offset = 0;
    for (uint t = 0; t < b.T; ++t) {
        // Offsets must be the running sum of the exact counts: counts 2, 0, 3 give offsets 0, 2,
        // 2.
        EXPECT_EQ(b.exact_offsets[t], offset);
        for (uint i = offset; i < offset + b.exact_counts[t]; ++i) {
            EXPECT_EQ(tasks[i], t);
            // The top two bits of the first word hold the hit type; the low 30 bits of each word
            // hold the source and destination primitive.
            const uint type = words[i].x >> 30;
            const float4 a = attrs[i];
            // The attributes hold two weights in x and y and the travel in z. For hits that are
            // not edge-edge, the host's first weight is 1 - x - y.
            HitKey k{type, words[i].x & 0x3FFFFFFFu, words[i].y & 0x3FFFFFFFu, 1.0f - a.x - a.y, a.x, a.z};
            // Edge-edge hits store complements, so the host weights are recovered as 1 - x and 1 -
            // y.
            if (type == RayCasting::hit_type_ee) k.b0 = 1.0f - a.x, k.b1 = 1.0f - a.y;
            out[t].push_back(k);
        }
        offset += b.exact_counts[t];
    }
    // The per-task ranges together must cover all N compact hits, leaving no gap and no tail.
    EXPECT_EQ(offset, b.N);
    // The order within a task depends on which block claimed a slot first, so each task's list is
    // sorted before comparing.
    for (auto& list : out) list = sorted_keys(std::move(list));
    return out;
}

std::vector<std::vector<HitKey>> host_task_hits(PrpDevicePass& p, const std::vector<uint>& chunk, uint combo) {
    // The result holds one hit list per task, in chunk order, so its indices line up with the
    // device task indices.
    const auto slots = prp_gather_batched_hits(p.host.context(), p.host.runtimes, chunk, combo, true);
    std::vector<std::vector<HitKey>> out;
    for (const auto& hits : slots) {
        std::vector<HitKey> keys;
        for (const RayCasting::HitInfo& h : hits) keys.push_back({h.type, h.src_prim, h.dst_prim, h.bary.x, h.bary.y, h.dist});
        out.push_back(sorted_keys(std::move(keys)));
    }
    return out;
}

void expect_same_hits(const std::vector<std::vector<HitKey>>& device, const std::vector<std::vector<HitKey>>& host) {
    // ASSERT stops at the first size mismatch, so the loops below never index past a shorter list.
    ASSERT_EQ(device.size(), host.size());
    for (std::size_t t = 0; t < host.size(); ++t) {
        ASSERT_EQ(device[t].size(), host[t].size()) << "task " << t;
        for (std::size_t i = 0; i < host[t].size(); ++i) {
            const HitKey& d = device[t][i];
            const HitKey& h = host[t][i];
            EXPECT_EQ(std::tie(d.type, d.src, d.dst), std::tie(h.type, h.src, h.dst)) << "task " << t << " hit " << i;
            EXPECT_NEAR(d.b0, h.b0, 1e-6f);
            EXPECT_NEAR(d.b1, h.b1, 1e-6f);
            EXPECT_NEAR(d.dist, h.dist, 1e-6f);
        }
    }
}

/// Runs ray casting and the exact scatter for one chunk and combo, within the given limits.
PrpDeviceBatch run_chunk(PrpDevicePass& p, const std::vector<uint>& chunk, uint combo,
                         const PrpDeviceLimits& limits = {}) {
    // The limits apply only to this batch and are reset right after the cast. This means a later
    // run on the same pass, and the exact filtering, start from the default limits.
    p.pack(chunk, combo);
    p.ctx.limits = limits;
    PrpDeviceBatch b;
    prp_device_begin_batch(p.ctx, b, p.host.runtimes, chunk, combo);
    const bool any = prp_device_batched_ray_casting(p.ctx, b);
    p.ctx.limits = {};
    // Once a limit is met, casting reports no hits and the exact scatter is skipped, so only the
    // named limit is checked.
    if (b.limit != PrpDeviceLimit::none) {
        EXPECT_FALSE(any);
        return b;
    }
    // Both stages report whether any compact hit exists.
    EXPECT_EQ(any, b.N != 0);
    EXPECT_EQ(prp_device_exact_filtering(p.ctx, b, p.host.runtimes), b.N != 0);
    return b;
}

std::vector<TangledScene> scenes() {
    std::vector<TangledScene> out;
    out.push_back(test::grid_through_two_boxes());
    out.push_back(test::crossing_grids());
    out.push_back(TangledScene(test::crossing_unit_sheets(8)));
    return out;
}

/// Serial mode with blocks in a shuffled order while it lives (hits then claim their slots in
/// another order than on the workers).
struct ScopedShuffledSerialBlocks {
    // Both members capture the current settings before the constructor body changes them. The
    // destructor restores them in reverse order of setting.
    bool serial = compute::serial_mode();
    compute::uint64 seed = compute::serial_block_shuffle();
    explicit ScopedShuffledSerialBlocks(compute::uint64 shuffle) {
        compute::set_serial_mode(true);
        compute::set_serial_block_shuffle(shuffle);
    }
    ~ScopedShuffledSerialBlocks() {
        compute::set_serial_block_shuffle(seed);
        compute::set_serial_mode(serial);
    }
};

class PrpDeviceRayCastingOrder : public ::testing::TestWithParam<compute::uint64> {};

TEST_P(PrpDeviceRayCastingOrder, CompactHitsOfEveryDirectionEqualTheHostGatheredHits) {
    test::ScopedSceneParams params;
    std::optional<ScopedShuffledSerialBlocks> shuffled;
    // The guard is held in an optional so it lives for the whole test, and only when the seed is
    // nonzero.
    if (GetParam() != 0) shuffled.emplace(GetParam());
    for (const TangledScene& scene : scenes()) {
        PrpDevicePass p(scene);
        ASSERT_FALSE(p.host.runtimes.empty());
        uint hit_total = 0;
        for (const auto& [combo, tasks] : p.chunks_by_combo()) {
            SCOPED_TRACE(testing::Message() << "combo " << combo);
            const PrpDeviceBatch b = run_chunk(p, tasks, combo);
            const auto device = device_task_hits(p, b);
            expect_same_hits(device, host_task_hits(p, tasks, combo));
            for (uint t = 0; t < b.T; ++t) {
                // In these scenes the exact scatter keeps every raw hit, and no task ends a pass
                // with more hits than the final capacity.
                EXPECT_EQ(b.raw_counts[t], b.exact_counts[t]);
                EXPECT_LE(b.raw_counts[t], b.capacity);
            }
            // Every compact hit belongs to exactly one of the three kinds.
            EXPECT_EQ(b.kind_totals[0] + b.kind_totals[1] + b.kind_totals[2], b.N);
            hit_total += b.N;
        }
        EXPECT_GT(hit_total, 0u) << "the scene must give hits for the comparison to mean anything";
    }
}

// 0: blocks on all workers; otherwise serial mode with blocks shuffled by that seed.
INSTANTIATE_TEST_SUITE_P(WorkersAndShuffledBlocks, PrpDeviceRayCastingOrder, ::testing::Values(0u, 7u, 1234u));

// A start capacity of 1 grows to max(2 * 1, largest) in one step, so one retry fits every task and
// the capacity equals max(2, largest).
TEST(PrpDeviceRayCasting, ASmallStartCapacityRetriesOnceAndGivesTheSameHits) {
    test::ScopedSceneParams params;
    const TangledScene scene = test::grid_through_two_boxes();
    PrpDevicePass p(scene);
    uint retried = 0;
    for (const auto& [combo, tasks] : p.chunks_by_combo()) {
        const PrpDeviceBatch planned = run_chunk(p, tasks, combo);
        const auto expected = device_task_hits(p, planned);
        const uint largest = *std::max_element(planned.raw_counts.begin(), planned.raw_counts.end());
        // With at most one hit per task, a capacity of 1 already fits and no retry would happen.
        if (largest < 2) continue;
        auto& stats = params->prp_debug_info.uint_stats;
        // The retry count is a running total over the scene parameters, so the check is against
        // its value before this run.
        const uint before = stats["prp_ray_retry_count"];
        const PrpDeviceBatch forced = run_chunk(p, tasks, combo, {.start_capacity = 1});
        EXPECT_EQ(stats["prp_ray_retry_count"], before + 1) << "one retry fits every task";
        EXPECT_EQ(forced.capacity, std::max(2u, largest));
        EXPECT_EQ(forced.raw_counts, planned.raw_counts);
        expect_same_hits(device_task_hits(p, forced), expected);
        EXPECT_GE(stats["prp_ray_max_task_hits"], largest);
        EXPECT_GE(stats["prp_ray_max_task_capacity"], planned.capacity);
        ++retried;
    }
    EXPECT_GT(retried, 0u);
}

TEST(PrpDeviceRayCasting, NoRequestsGiveOnePassAtTheFloorAndNoHit) {
    test::ScopedSceneParams params;
    const TangledScene scene = test::crossing_grids();
    PrpDevicePass p(scene);
    // Clearing every candidate list leaves the single task with no requests, so its capacity is
    // the one-task floor of 4096 from the table.
    for (auto& list : p.host.runtimes[0].level_candidates) list.clear();
    const PrpDeviceBatch b = run_chunk(p, {0}, p.host.runtimes[0].active_combos.front());
    EXPECT_EQ(b.capacity, 4096u);
    EXPECT_EQ(b.raw_total, 0u);
    EXPECT_EQ(b.N, 0u);
    EXPECT_EQ(b.raw_counts, std::vector<uint>{0u});
    EXPECT_EQ(params->prp_debug_info.uint_stats["prp_ray_retry_count"], 0u);
    EXPECT_EQ(params->prp_debug_info.uint_stats["prp_ray_max_task_capacity"], 4096u);
}

// A task with more hits than the largest capacity, or a traversal that meets its stack depth
// or its node budget, is a limit of the chunk: the stage stops without a fault, naming it.
TEST(PrpDeviceRayCasting, LimitsOfTheCastStopTheChunk) {
    test::ScopedSceneParams params;
    const TangledScene scene = test::grid_through_two_boxes();
    PrpDevicePass p(scene);
    const std::vector<uint> chunk = p.host.all_contours();
    const uint combo = p.host.runtimes[0].active_combos.front();
    const PrpDeviceBatch planned = run_chunk(p, {chunk[0]}, combo);
    // The contour needs at least two hits, so a raw hit cap of 1 is certainly exceeded.
    ASSERT_GE(planned.raw_counts[0], 2u);
    EXPECT_EQ(planned.limit, PrpDeviceLimit::none);
    struct Case {
        const char* name;
        PrpDeviceLimits limits;
        PrpDeviceLimit met;
    };
    const Case cases[] = {
        {"raw hit capacity", {.start_capacity = 1, .max_task_raw_hits = 1}, PrpDeviceLimit::raw_hit_capacity},
        {"stack", {.traversal_stack_depth = 1}, PrpDeviceLimit::traversal_stack},
        {"node budget", {.traversal_node_budget = 1}, PrpDeviceLimit::traversal_node_budget},
        {"the largest capacity holds every hit", {.max_task_raw_hits = planned.raw_counts[0]}, PrpDeviceLimit::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PrpDeviceBatch b = run_chunk(p, {chunk[0]}, combo, c.limits);
        EXPECT_EQ(b.limit, c.met);
        if (c.met == PrpDeviceLimit::none) {
            EXPECT_EQ(b.raw_counts, planned.raw_counts);
        }
    }
    // The pass after a limit starts afresh: its flags and counts are its own.
    EXPECT_EQ(run_chunk(p, {chunk[0]}, combo).raw_counts, planned.raw_counts);
}

}  // namespace
}  // namespace qrl
