#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_host_evaluation.h"

#include "Compute/scheduler.h"
#include "Solver/CollisionDetector/PrpCore/prp_candidate_primitives.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_candidate_upload.h"
#include "Solver/CollisionDetector/PrpCore/prp_hit_compaction_kernel.h"
#include "Solver/Utils/resize_device_buffer.h"
#include "support/kernel_test_device.h"
#include "prp_device_batch_fixtures.h"
#include "support/prp_fixtures.h"
#include "prp_result_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

namespace {

using namespace qrl;
using RayCasting::HitInfo;
using test::PrpPass;
using test::TangledScene;
using test::expect_matches_host;
using test::expect_rel;

/// One compact hit as the exact filter leaves it, with its kept flag.
struct CompactHit {
    uint2 word;
    float4 attr;
    uint task;
    uint flag;
};

/// The compact hit of a host hit record: the inverse of the rebuild (face weights of the
/// second and third face vertex, edge parameters from each edge's first vertex).
CompactHit encode(const HitInfo& h, uint task, uint flag) {
    CompactHit c{prp_hit_word(h.type, h.src_prim, h.dst_prim), float4(0.0f), task, flag};
    if (h.type == RayCasting::hit_type_ee) {
        c.attr = float4(1.0f - h.bary.x, 1.0f - h.bary.y, h.dist, 0.0f);
    } else {
        c.attr = float4(h.bary.y, 1.0f - h.bary.x - h.bary.y, h.dist, 0.0f);
    }
    return c;
}

/// Whether a record is in the default state.
void expect_default(const PRPMinContourHitInfo& r) {
    const PRPMinContourHitInfo d;
    EXPECT_EQ(r.contour_idx, d.contour_idx);
    EXPECT_EQ(r.unculled, 0u);
    EXPECT_EQ(r.kring_src, absent_index);
    EXPECT_EQ(r.kring_dst, absent_index);
    EXPECT_EQ(r.hit_count, 0u);
    EXPECT_TRUE(r.frontier_converged);
    EXPECT_TRUE(std::isinf(r.response_objective));
    EXPECT_TRUE(r.hits.empty());
}

/// A task's record with its header written and every score at its default.
void expect_header_only(const PRPMinContourHitInfo& r, const PrpStandardContourRuntime& rt, uint combo,
                        uint unculled) {
    EXPECT_EQ(r.contour_idx, rt.contour_idx);
    EXPECT_EQ(r.combo_idx, combo);
    EXPECT_EQ(0, std::memcmp(&r.sep_dir, &rt.combo_dirs[combo], 12));
    EXPECT_EQ(r.unculled, unculled);
    EXPECT_EQ(r.kring_src, rt.k_src);
    EXPECT_EQ(r.kring_dst, rt.k_dst);
    EXPECT_EQ(r.hit_count, 0u);
    EXPECT_EQ(r.depth, 0.0f);
    EXPECT_EQ(r.objective, 0.0f);
    EXPECT_EQ(r.anchor_count, 0u);
    EXPECT_TRUE(std::isinf(r.response_objective));
    EXPECT_TRUE(std::isinf(r.cost_per_covered));
    EXPECT_TRUE(r.frontier_converged);
    EXPECT_TRUE(r.hits.empty());
}

/// The grid through two boxes on the CPU device (mesh, positions, normals, untangling tables
/// and the kernel set, with the evaluation context over them) and its host pass.
struct PrpDeviceHostEvaluationTest : ::testing::Test {
    test::SceneParamsScope scope;
    const TangledScene s = test::grid_through_two_boxes();
    test::PrpDevicePass device_pass{s};
    PrpPass& pass = device_pass.host;
    test::KernelTestDevice& dev = device_pass.kd;
    DeviceUntanglingData& du = device_pass.untangling;
    DevicePRPEvalContext& ctx = device_pass.ctx;

    /// Puts the batch's compact hits, directions and task hop table (every vertex with a hop
    /// on either side of the task's contour) on the device, as the stages before the host
    /// evaluation leave them.
    PrpDeviceBatch load(const std::vector<uint>& contour_ids, uint combo, const std::vector<CompactHit>& hits,
                        const std::vector<uint>& unculled) {
        PrpDeviceBatch b;
        b.contour_ids = contour_ids;
        b.combo_idx = combo;
        b.T = static_cast<uint>(contour_ids.size());
        b.R = 256;
        b.N = static_cast<uint>(hits.size());
        b.exact_counts = unculled;
        std::vector<uint2> words;
        std::vector<float4> attrs;
        std::vector<uint> tasks, flags, hop_prefix = {0u}, hop_verts;
        std::vector<uint2> hop_values;
        std::vector<float3> dirs;
        for (const CompactHit& h : hits) {
            words.push_back(h.word);
            attrs.push_back(h.attr);
            tasks.push_back(h.task);
            flags.push_back(h.flag);
        }
        for (const uint c : contour_ids) {
            const PrpStandardContourRuntime& r = pass.runtimes[c];
            dirs.push_back(r.combo_dirs[combo]);
            for (uint v = 0; v < s.mesh.num_verts; ++v) {
                const uint2 h(r.hop_dist[0][v], r.hop_dist[1][v]);
                if (h.x == absent_index && h.y == absent_index) continue;
                hop_verts.push_back(v);
                hop_values.push_back(h);
            }
            hop_prefix.push_back(static_cast<uint>(hop_verts.size()));
        }
        const compute::Device& d = dev.device;
        const uint n = std::max(b.N, 1u);
        resize_device_buffer(d, du.prp_runtime_uint2_indices, n, "prp_runtime_uint2_indices");
        resize_device_buffer(d, du.prp_runtime_hit_attrs, n, "prp_runtime_hit_attrs");
        resize_device_buffer(d, du.prp_batch_compact_task_id, n, "prp_batch_compact_task_id");
        resize_device_buffer(d, du.prp_runtime_flags, n, "prp_runtime_flags");
        resize_device_buffer(d, du.prp_batch_combo_dirs, b.T, "prp_batch_combo_dirs");
        upload_prp_table(d, dev.stream, du.prp_batch_task_hop_prefix, hop_prefix, "prp_batch_task_hop_prefix");
        upload_prp_table(d, dev.stream, du.prp_batch_task_hop_verts, hop_verts, "prp_batch_task_hop_verts");
        upload_prp_table(d, dev.stream, du.prp_batch_task_hop_values, hop_values, "prp_batch_task_hop_values");
        dev.stream << du.prp_runtime_uint2_indices.view(0, b.N).copy_from(words.data())
                   << du.prp_runtime_hit_attrs.view(0, b.N).copy_from(attrs.data())
                   << du.prp_batch_compact_task_id.view(0, b.N).copy_from(tasks.data())
                   << du.prp_runtime_flags.view(0, b.N).copy_from(flags.data())
                   << du.prp_batch_combo_dirs.view(0, b.T).copy_from(dirs.data())
                   << compute::synchronize();
        return b;
    }

    /// The compact hits of a host run: every kept hit of each task with flag 1 and, for each,
    /// a culled twin (flag 0, another depth), shuffled.
    static std::vector<CompactHit> compact_hits_of(const std::vector<PRPMinContourHitInfo>& host,
                                                   const std::vector<uint>& contour_ids, uint seed) {
        std::vector<CompactHit> out;
        for (uint t = 0; t < contour_ids.size(); ++t) {
            for (const HitInfo& h : host[contour_ids[t]].hits) {
                out.push_back(encode(h, t, 1u));
                HitInfo culled = h;
                culled.dist += 0.25f;
                out.push_back(encode(culled, t, 0u));
            }
        }
        std::mt19937 rng(seed);
        std::shuffle(out.begin(), out.end(), rng);
        return out;
    }

    std::vector<PRPMinContourHitInfo> host_eval(const std::vector<uint>& ids, uint combo) {
        return evaluate_batched_contours_of_single_combo(pass.context(), pass.runtimes, ids, combo, true);
    }

    uint combo_count() const {
        return static_cast<uint>(std::min(pass.runtimes[0].combo_dirs.size(), pass.runtimes[1].combo_dirs.size()));
    }
};

// For every combo of the two contours (tasks in the order {1, 0}), the stage on compact hits
// taken from the host evaluator (kept hits mixed with culled twins, shuffled) gives the host
// evaluator's records: the same sorted hit sets and vertex lists, the scalars within 1e-5
// relative and the same convergence flags; with 1 and 8 workers.
TEST_F(PrpDeviceHostEvaluationTest, MatchesTheHostEvaluator) {
    const std::vector<uint> ids = {1u, 0u};
    ASSERT_GT(combo_count(), 0u);
    uint scored = 0;
    for (uint j = 0; j < combo_count(); ++j) {
        const auto host = host_eval(ids, j);
        const auto hits = compact_hits_of(host, ids, 100 + j);
        std::vector<std::vector<PRPMinContourHitInfo>> runs;
        for (const uint workers : {1u, 8u}) {
            SCOPED_TRACE(testing::Message() << "combo " << j << " workers " << workers);
            compute::Scheduler scheduler(workers);
            scheduler.bind();
            PrpDeviceBatch batch = load(ids, j, hits, {host[1].unculled, host[0].unculled});
            runs.push_back(prp_device_evaluate_kept_hits(ctx, batch, pass.runtimes));
            scheduler.unbind();
            ASSERT_EQ(runs.back().size(), pass.runtimes.size());
            EXPECT_EQ(batch.compacted_hit_count, host[0].hits.size() + host[1].hits.size());
            for (const uint c : ids) {
                SCOPED_TRACE(testing::Message() << "contour " << c);
                expect_matches_host(host[c], runs.back()[c]);
                scored += runs.back()[c].hits.empty() ? 0u : 1u;
            }
        }
        // The two worker counts agree with each other as closely as with the host.
        for (const uint c : ids) expect_matches_host(runs[0][c], runs[1][c]);
    }
    EXPECT_GT(scored, 0u) << "some combo should keep hits";
}

// A task whose hits were all culled returns its header only; a batch without any kept hit
// (K = 0) reads nothing back and returns headers only; records of runtimes not in the batch
// stay default.
TEST_F(PrpDeviceHostEvaluationTest, TasksWithoutKeptHitsGetTheirHeaderOnly) {
    const uint j = 0;
    const auto host = host_eval({0u, 1u}, j);
    std::vector<CompactHit> hits = compact_hits_of(host, {0u, 1u}, 3);
    for (CompactHit& h : hits) {
        if (h.task == 1) h.flag = 0;
    }
    PrpDeviceBatch batch = load({0u, 1u}, j, hits, {7u, 9u});
    auto r = prp_device_evaluate_kept_hits(ctx, batch, pass.runtimes);
    expect_header_only(r[1], pass.runtimes[1], j, 9u);
    EXPECT_EQ(r[0].hits.size(), host[0].hits.size());

    for (CompactHit& h : hits) h.flag = 0;
    batch = load({0u, 1u}, j, hits, {7u, 9u});
    r = prp_device_evaluate_kept_hits(ctx, batch, pass.runtimes);
    EXPECT_EQ(batch.compacted_hit_count, 0u);
    expect_header_only(r[0], pass.runtimes[0], j, 7u);
    expect_header_only(r[1], pass.runtimes[1], j, 9u);

    // Only contour 1 in the batch: contour 0's record stays default.
    const auto host1 = host_eval({1u}, j);
    batch = load({1u}, j, compact_hits_of(host1, {1u}, 5), {host1[1].unculled});
    r = prp_device_evaluate_kept_hits(ctx, batch, pass.runtimes);
    expect_default(r[0]);
    expect_matches_host(host1[1], r[1]);
}

// With prp_debug the device summary counts the kept hits by type and takes the largest
// depth, and the host keys add the compact and kept counts, saturating; without it no key
// is written.
TEST_F(PrpDeviceHostEvaluationTest, DebugStatistics) {
    const std::vector<uint> ids = {0u, 1u};
    for (uint j = 0; j < combo_count(); ++j) {
        const auto host = host_eval(ids, j);
        if (host[0].hits.empty() && host[1].hits.empty()) continue;
        const auto hits = compact_hits_of(host, ids, 11);
        SceneParams& params = get_scene_params();
        auto& info = params.prp_debug_info;

        params.prp_debug = false;
        info = {};
        PrpDeviceBatch batch = load(ids, j, hits, {0u, 0u});
        prp_device_evaluate_kept_hits(ctx, batch, pass.runtimes);
        prp_device_store_shadow_eval_stats(std::vector<PRPDeviceComboSummary>(2, prp_empty_combo_summary()));
        EXPECT_TRUE(info.uint_stats.empty());
        EXPECT_TRUE(info.float_stats.empty());

        params.prp_debug = true;
        info.uint_stats["prp.gpu.host_eval.raw_hit_count"] = 0xFFFFFFF0u;
        info.uint_stats["prp.gpu.host_eval.valid_hit_count"] = 5u;
        batch = load(ids, j, hits, {0u, 0u});
        prp_device_record_combo_summary(ctx, batch);
        dev.stream << compute::synchronize();
        prp_device_store_shadow_eval_stats(batch.combo_summaries);
        prp_device_evaluate_kept_hits(ctx, batch, pass.runtimes);

        uint by_type[3] = {0, 0, 0};
        float depth = 0.0f;
        for (const uint c : ids) {
            for (const HitInfo& h : host[c].hits) ++by_type[h.type];
            depth = std::max(depth, host[c].depth);
        }
        const uint kept = by_type[0] + by_type[1] + by_type[2];
        ASSERT_EQ(batch.combo_summaries.size(), 2u);
        EXPECT_EQ(batch.combo_summaries[0].counts0.x, host[0].hits.size());
        EXPECT_EQ(batch.combo_summaries[1].counts0.x, host[1].hits.size());
        EXPECT_EQ(info.uint_stats["prp.gpu.shadow_eval.valid_hit_count"], kept);
        EXPECT_EQ(info.uint_stats["prp.gpu.shadow_eval.vf_hit_count"], by_type[0]);
        EXPECT_EQ(info.uint_stats["prp.gpu.shadow_eval.ee_hit_count"], by_type[1]);
        EXPECT_EQ(info.uint_stats["prp.gpu.shadow_eval.fv_hit_count"], by_type[2]);
        EXPECT_EQ(info.float_stats["prp.gpu.shadow_eval.max_penetration_depth"], depth);
        EXPECT_EQ(info.uint_stats["prp.gpu.host_eval.raw_hit_count"], 0xFFFFFFFFu);
        EXPECT_EQ(info.uint_stats["prp.gpu.host_eval.valid_hit_count"], 5u + kept);
        // The summary's area and volume sums agree with the host scores of the same hits, and
        // its hop ranges, read from the task hop table, with the host's frontier hops.
        for (const uint t : {0u, 1u}) {
            expect_rel(host[ids[t]].area, batch.combo_summaries[t].eval0.z, "summary area");
            expect_rel(host[ids[t]].volume, batch.combo_summaries[t].eval0.x, "summary volume");
            const PrpHitHopRange hops = compute_hit_min_max_frontier_hop(pass.runtimes[ids[t]], host[ids[t]].hits);
            EXPECT_EQ(batch.combo_summaries[t].frontier0, hops.min) << "task " << t;
            EXPECT_EQ(batch.combo_summaries[t].frontier1, hops.max) << "task " << t;
        }
        params.prp_debug = false;
        return;
    }
    FAIL() << "no combo keeps hits";
}

// A kept hit whose task id is not below the task count stops the process.
TEST_F(PrpDeviceHostEvaluationTest, InvalidTaskIdIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HitInfo h;
    h.type = RayCasting::hit_type_vf;
    h.src_prim = 0;
    h.dst_prim = 0;
    PrpDeviceBatch batch = load({0u, 1u}, 0, {encode(h, 0u, 1u), encode(h, 2u, 1u)}, {0u, 0u});
    EXPECT_DEATH(prp_device_evaluate_kept_hits(ctx, batch, pass.runtimes),
                 "Compacted PRP hit has invalid task id 2 for 2 active contours.");
}

// The rebuilt hit records by type: vertex lists in mesh order padded with all ones, the
// weights of the first face vertices or of each edge's first vertex, the direction and the
// attribute word's distance; a type word of 3 is read as face–vertex.
TEST(PrpRebuildHitInfo, RecordsByType) {
    const std::vector<uint3> faces = {uint3(4, 5, 6), uint3(7, 8, 9)};
    const std::vector<uint2> edges = {uint2(1, 2), uint2(3, 4)};
    const float3 dir(0.0f, 1.0f, 0.0f);
    struct Case {
        uint2 word;
        float4 attr;
        uint type, src, dst;
        std::array<uint, 3> src_verts, dst_verts;
        float2 bary;
    };
    const uint X = absent_index;
    const std::vector<Case> cases = {
        {uint2(3u, 1u), float4(0.2f, 0.3f, 0.5f, 0), 0, 3, 1, {3, X, X}, {7, 8, 9}, float2(0.5f, 0.2f)},
        {uint2(1u << 30 | 1u, 0xC0000000u), float4(0.25f, 0.75f, 0.1f, 0), 1, 1, 0, {3, 4, X}, {1, 2, X},
         float2(0.75f, 0.25f)},
        {uint2(2u << 30 | 0u, 6u), float4(0.1f, 0.6f, -0.2f, 0), 2, 0, 6, {4, 5, 6}, {6, X, X}, float2(0.3f, 0.1f)},
        {uint2(3u << 30 | 1u, 2u), float4(0.5f, 0.5f, 0.3f, 0), 2, 1, 2, {7, 8, 9}, {2, X, X}, float2(0.0f, 0.5f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " src " << c.src);
        const HitInfo h = prp_rebuild_hit_info(c.word, c.attr, dir, faces, edges);
        EXPECT_EQ(h.type, c.type);
        EXPECT_EQ(h.group, 0u);
        EXPECT_EQ(h.flag, 0u);
        EXPECT_EQ(h.src_prim, c.src);
        EXPECT_EQ(h.dst_prim, c.dst);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(h.src_verts[k], c.src_verts[k]);
            EXPECT_EQ(h.dst_verts[k], c.dst_verts[k]);
        }
        EXPECT_FLOAT_EQ(h.bary.x, c.bary.x);
        EXPECT_FLOAT_EQ(h.bary.y, c.bary.y);
        EXPECT_EQ(h.dir, dir);
        EXPECT_EQ(h.dist, c.attr.z);
    }
}

}  // namespace
