#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_cluster_selection.h"

#include "Compute/scheduler.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_cluster_culling_kernel.h"
#include "Solver/CollisionDetector/PrpHost/prp_hit_clusters.h"
#include "support/kernel_test_device.h"
#include "support/prp_cluster_scene.h"
#include "support/scoped_scene_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace qrl;
using qrl::test::ClusterHit;
using qrl::test::ClusterScene;
using qrl::test::download_list;
using qrl::test::upload_list;

/// A device with the buffer utilities and the cluster culling kernels, and one untangling
/// record that every run of a test reuses, so stale contents of the stage's tables would
/// show.
struct SelectionRig {
    qrl::test::KernelTestDevice dev;
    DevicePRPPrecomputeShaders shaders;
    DeviceUntanglingData untangling;
    DeviceMeshData mesh;
    DeviceSimulationData sim;

    SelectionRig() {
        AsyncCompiler compiler(dev.device);
        shaders.compile_buffer_utils(compiler);
        shaders.compile_hit_compaction(compiler);
        shaders.compile_cluster_culling(compiler);
    }

    /// Zeroed tables that the debug summary reads besides the scene's (positions, areas,
    /// masses, normals, directions, hit attributes).
    void add_summary_inputs(const ClusterScene& s) {
        const auto zeros = [&](auto tag, std::size_t n) {
            return dev.device.create_buffer<decltype(tag)>(std::max<std::size_t>(n, 1));
        };
        sim.sa_x = zeros(float3(), s.V());
        mesh.sa_rest_vert_area = zeros(0.0f, s.V());
        mesh.sa_rest_edge_area = zeros(0.0f, s.mesh.num_edges);
        mesh.sa_rest_face_area = zeros(0.0f, s.mesh.num_faces);
        mesh.sa_vert_mass = zeros(0.0f, s.V());
        untangling.prp_vert_normals = zeros(float3(), s.V());
        untangling.prp_edge_normals = zeros(float3(), s.mesh.num_edges);
        untangling.prp_face_normals = zeros(float3(), s.mesh.num_faces);
        untangling.prp_batch_combo_dirs = zeros(float3(), s.T);
        untangling.prp_runtime_hit_attrs = zeros(float4(), s.N());
    }

    /// What one selection leaves.
    struct Result : qrl::test::ClusterTables {
        PrpDeviceBatch batch;
        SceneParams::PRPDebugInfo debug_info;
    };

    /// Uploads the scene (the keyed-CSR words and the exact filter's overflow flag as given)
    /// and runs the selection on `workers` workers; row_verts replaces the coverage row's
    /// local vertex count of the scene's task tables when not 0.
    Result run(const ClusterScene& s, uint workers, uint converged = 1, uint compact_overflow = 0,
               std::array<uint, 3> keyed_csr_words = {0, 0, 0}, uint row_verts = 0, bool debug = false,
               const PrpDeviceLimits& limits = {}) {
        qrl::test::ScopedSceneParams params;
        params->prp_debug = debug;
        compute::Scheduler scheduler(workers);
        scheduler.bind();
        qrl::test::upload_cluster_scene(s, dev.device, dev.stream, untangling, mesh, converged);
        if (debug) add_summary_inputs(s);
        dev.stream << untangling.prp_total_counts.view(s.T + 4, 3).copy_from(keyed_csr_words.data())
                   << compute::synchronize();
        DevicePRPEvalContext ctx;
        ctx.device = &dev.device;
        ctx.stream = &dev.stream;
        ctx.untangling = &untangling;
        ctx.mesh = &mesh;
        ctx.sim = &sim;
        ctx.shaders = &shaders;
        ctx.num_verts = s.V();
        ctx.limits = limits;
        Result r;
        r.batch.coverage_row_verts = row_verts != 0 ? row_verts : s.ef_row_verts();
        r.batch.T = s.T;
        r.batch.R = (s.T + 255) & ~255u;
        r.batch.N = s.N();
        r.batch.compact_overflow = compact_overflow;
        r.batch.union_find_rounds = 23;
        r.batch.keyed_csr_capacity = 1280;
        prp_device_select_clusters(ctx, r.batch);
        static_cast<qrl::test::ClusterTables&>(r) =
            qrl::test::download_cluster_tables(dev.stream, untangling, s.N(), s.T);
        r.debug_info = params->prp_debug_info;
        scheduler.unbind();
        return r;
    }
};

SelectionRig& rig() {
    static SelectionRig r;
    return r;
}

/// The host path's culling of the scene: per hit, 1 for the kept cluster. The clusters
/// become chains of adjacency links; every hit's boundary flag comes from the host test.
std::vector<uint> host_kept(const ClusterScene& s) {
    const uint N = s.N();
    std::vector<RayCasting::HitInfo> hits;
    for (uint i = 0; i < N; ++i) hits.push_back(s.host_hit(i));
    std::vector<uint> offset(s.T, 0u), count(s.T, 0u);
    for (uint i = N; i-- > 0;) offset[s.task_of[i]] = i, ++count[s.task_of[i]];
    std::vector<std::uint8_t> boundary(N, 0);
    std::vector<std::vector<uint>> adjacency(N);
    std::vector<uint> last_of_root(N, absent_index);
    for (uint i = 0; i < N; ++i) {
        boundary[i] = is_hit_adj_contour(hits[i], s.vert_adj_contours, s.task_contour[s.task_of[i]]);
        const uint prev = last_of_root[s.root[i]];
        if (prev != absent_index) {
            adjacency[prev].push_back(i);
            adjacency[i].push_back(prev);
        }
        last_of_root[s.root[i]] = i;
    }
    std::vector<uint> ids(N, absent_index);
    std::vector<std::uint8_t> kept(N, 0);
    const ClusterScene::HostPairs pairs = s.host_pairs();
    const PrpHitClusterContext ctx{hits,  offset, count, s.task_contour, boundary, adjacency, ids, kept,
                                   pairs.runtimes, s.mesh, pairs.untangling, pairs.collision};
    for (uint t = 0; t < s.T; ++t) prp_cull_hit_clusters(ctx, t);
    return std::vector<uint>(kept.begin(), kept.end());
}

/// The selections of a batch: one task per case, each over a 5 × 5 grid where every
/// vertex lies on both sides of its contour unless a case says otherwise.
struct TieCase {
    const char* name;
    std::vector<std::vector<ClusterHit>> clusters;
    std::vector<qrl::test::ClusterEfPair> pairs;
    int kept_cluster;  // index into clusters, −1 for none
    bool detached = false;  // no vertex touches the contour
};

std::vector<TieCase> tie_cases(const HostMeshData& mesh) {
    const uint3 f0 = mesh.sa_faces[0];  // (0, 1, 6)
    const uint3 f4 = mesh.sa_faces[4];  // (2, 3, 8)
    // Edge (0, 1) on side 0 against face 4: covered by a vertex–face hit from vertex 0 or 1
    // onto a face holding 2, 3 or 8.
    const qrl::test::ClusterEfPair pair_a{0, 1, f4.x, f4.y, f4.z, 0};
    // Edge (2, 3) on side 1 against face 0, looked up on side 0: covered by a face–vertex
    // hit from face 0 onto vertex 2, not by vertex–face hits from 2 and 3 onto face 0 (those
    // would cover it were the edge on side 0).
    const qrl::test::ClusterEfPair pair_b{f4.x, f4.y, f0.x, f0.y, f0.z, 1};
    return {
        {"coverage beats a larger cluster", {{{0, 6, 9}, {0, 7, 9}, {0, 8, 9}}, {{0, 0, 4}}}, {pair_a}, 1},
        {"kept count beats a smaller key", {{{0, 1, 1}}, {{0, 9, 9}, {0, 10, 9}}}, {pair_a}, 1},
        {"high word decides against the low word", {{{0, 4, 0}}, {{0, 2, 30}}}, {}, 1},
        {"low word decides", {{{0, 3, 1}}, {{0, 2, 9}}}, {}, 1},
        {"type is the highest key part", {{{1, 0, 0}}, {{0, 20, 30}}}, {}, 1},
        {"full tie keeps the smaller root", {{{0, 1, 1}, {0, 5, 5}}, {{0, 1, 1}, {0, 6, 6}}}, {}, 0},
        {"zero coverage everywhere still selects", {{{2, 20, 24}}, {{2, 20, 23}}}, {pair_a}, 1},
        {"the pair's edge side decides its coverage", {{{0, 2, 0}, {0, 3, 0}}, {{2, 0, 2}}}, {pair_b}, 1},
        {"nothing attached", {{{0, 1, 1}}, {{0, 2, 2}}}, {pair_a}, -1, true},
    };
}

ClusterScene tie_scene(const std::vector<TieCase>& cases) {
    ClusterScene s = qrl::test::empty_cluster_scene(5, static_cast<uint>(cases.size()));
    for (uint t = 0; t < s.T; ++t) {
        const TieCase& c = cases[t];
        if (!c.detached) {
            for (uint v = 0; v < s.V(); ++v) qrl::test::touch(s, v, t, 0), qrl::test::touch(s, v, t, 1);
        }
        s.task_ef[t] = c.pairs;
        for (const auto& cluster : c.clusters) qrl::test::add_cluster(s, t, cluster);
    }
    s.flatten_parents();
    return s;
}

// Constructed ties over the fixed order of comparison: the device keeps, for every task,
// the cluster the case names and the host path's culling keeps.
TEST(PrpDeviceClusterSelection, TiesFollowTheFixedOrder) {
    const std::vector<TieCase> cases = tie_cases(qrl::test::cluster_grid_mesh(5));
    const ClusterScene s = tie_scene(cases);
    const std::vector<uint> host = host_kept(s);
    for (const uint workers : {1u, 8u}) {
        const SelectionRig::Result r = rig().run(s, workers);
        EXPECT_EQ(r.flags, host) << workers;
        for (uint t = 0; t < s.T; ++t) {
            const TieCase& c = cases[t];
            for (uint i = 0; i < s.N(); ++i) {
                if (s.task_of[i] != t) continue;
                // Cluster index of hit i: count the roots of the task up to its root.
                int cluster = -1;
                for (uint j = 0; j <= s.root[i]; ++j) cluster += s.task_of[j] == t && s.root[j] == j;
                EXPECT_EQ(r.flags[i], cluster == c.kept_cluster ? 1u : 0u) << c.name << " hit " << i;
            }
            if (c.kept_cluster < 0) {
                EXPECT_EQ(r.selected[t], s.N()) << c.name;
            }
        }
    }
}

// Random batches: the kept hits of every task are the cluster that the host path keeps, the
// statistics equal a host recomputation, and one worker and eight give the same tables. The
// untangling record is reused from batch to batch.
TEST(PrpDeviceClusterSelection, KeptHitsEqualHostCullingOnRandomBatches) {
    uint kept_hits = 0, culled_hits = 0;
    for (uint seed = 1; seed <= 30; ++seed) {
        const uint T = seed % 3 == 0 ? 32u : (seed % 3 == 1 ? 1u : 9u);
        ClusterScene s = qrl::test::random_cluster_scene(seed, T, false, false);
        if (s.N() == 0) continue;
        s.flatten_parents();
        const std::vector<uint> host = host_kept(s);
        const SelectionRig::Result one = rig().run(s, 1);
        const SelectionRig::Result eight = rig().run(s, 8);
        const std::string what = "seed " + std::to_string(seed);
        EXPECT_EQ(one.flags, host) << what;
        qrl::test::expect_cluster_tables(s, one, what);
        EXPECT_EQ(one.batch.valid_root_count, one.valid_roots) << what;
        EXPECT_EQ(one.batch.max_dense_roots, 2048u);
        EXPECT_EQ(one.batch.coverage_stride, (2 * s.ef_row_verts() + 31) / 32);
        for (const auto& [a, b] : {std::pair(&one.flags, &eight.flags), std::pair(&one.selected, &eight.selected),
                                   std::pair(&one.coverage_count, &eight.coverage_count),
                                   std::pair(&one.key_low, &eight.key_low)}) {
            EXPECT_EQ(*a, *b) << what;
        }
        for (const uint f : one.flags) (f ? kept_hits : culled_hits) += 1;
    }
    EXPECT_GT(kept_hits, 100u);
    EXPECT_GT(culled_hits, 100u);
}

// With prp_debug the per-task device summary is read back at the selection's wait: it
// counts exactly the hits the selection kept, by task and kind, and the shadow statistics
// hold their sums. Without it nothing is summarised.
TEST(PrpDeviceClusterSelection, DebugSummaryCountsTheKeptHits) {
    ClusterScene s = qrl::test::random_cluster_scene(11, 9, false, false);
    s.flatten_parents();
    ASSERT_GT(s.N(), 0u);
    const SelectionRig::Result r = rig().run(s, 8, 1, 0, {0, 0, 0}, 0, true);
    std::vector<uint4> expected(s.T, uint4(0u));
    uint4 total(0u);
    for (uint i = 0; i < s.N(); ++i) {
        if (!r.flags[i]) continue;
        uint4 one(1u, s.hits[i].type == 0, s.hits[i].type == 1, s.hits[i].type == 2);
        expected[s.task_of[i]] += one;
        total += one;
    }
    ASSERT_EQ(r.batch.combo_summaries.size(), s.T);
    for (uint t = 0; t < s.T; ++t) EXPECT_EQ(r.batch.combo_summaries[t].counts0, expected[t]) << t;
    EXPECT_GT(total.x, 0u);
    const auto& stats = r.debug_info.uint_stats;
    EXPECT_EQ(stats.at("prp.gpu.shadow_eval.valid_hit_count"), total.x);
    EXPECT_EQ(stats.at("prp.gpu.shadow_eval.vf_hit_count"), total.y);
    EXPECT_EQ(stats.at("prp.gpu.shadow_eval.ee_hit_count"), total.z);
    EXPECT_EQ(stats.at("prp.gpu.shadow_eval.fv_hit_count"), total.w);

    const SelectionRig::Result quiet = rig().run(s, 8);
    EXPECT_TRUE(quiet.batch.combo_summaries.empty());
    EXPECT_TRUE(quiet.debug_info.uint_stats.empty());
    EXPECT_EQ(quiet.flags, r.flags);
}

// A batch where every compact hit is its own boundary-attached cluster of one task: 2049
// clusters ask for a coverage row, one more than the batch has.
ClusterScene too_many_roots() {
    ClusterScene s = qrl::test::empty_cluster_scene(4, 1);
    for (uint v = 0; v < s.V(); ++v) qrl::test::touch(s, v, 0, 0), qrl::test::touch(s, v, 0, 1);
    for (uint k = 0; k < 2049; ++k) qrl::test::add_cluster(s, 0, {{0, k % s.V(), k / s.V() % s.mesh.num_faces}});
    s.flatten_parents();
    return s;
}

// The deferred checks of broken invariants after the one wait, in their fixed order: each
// case raises its own fault and every later one (and the limits' words too), and must stop
// with its own message.
TEST(PrpDeviceClusterSelectionDeathTest, DeferredChecksInOrder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ClusterScene s = qrl::test::random_cluster_scene(5, 4, false, false);
    s.flatten_parents();
    ASSERT_GT(s.N(), 0u);
    ClusterScene bad_parent = s;
    bad_parent.parent[0] = s.N() + 3;
    const uint N = s.N();
    const std::string n = std::to_string(N);
    EXPECT_DEATH(rig().run(bad_parent, 1, 0, 1, {1, N + 1, 1}),
                 "GPU PRP device cluster selection failed: coverage dense mask or valid root count overflow or "
                 "invalid component parent \\(hits=" + n);
    EXPECT_DEATH(rig().run(s, 1, 0, 1, {1, N + 1, 1}),
                 "GPU indexed exact filter wrote past compact hit capacity " + n + " for 4 active contours\\.");
    EXPECT_DEATH(rig().run(s, 1, 0, 0, {1, N + 1, 1}),
                 "GPU PRP keyed primitive CSR count exceeded raw hit count: entries=" + std::to_string(N + 1) +
                     ", raw_hits=" + n);
    EXPECT_DEATH(rig().run(s, 1, 0, 0, {0, N, 1}),
                 "GPU PRP keyed primitive CSR fill lookup failed: hits=" + n + ", hash_capacity=1280");
    // The same batch without faults passes every check.
    const SelectionRig::Result ok = rig().run(s, 1, 1, 0, {0, N, 0});
    EXPECT_EQ(ok.batch.selection_error, 0u);
    EXPECT_EQ(ok.batch.limit, PrpDeviceLimit::none);
}

// The limits a chunk meets in this stage, read at the same wait and named in order: the
// keyed CSR's probe cap (an insertion overflow, whose missing fill is no fault), the
// union-find's round budget, more candidate clusters than coverage rows (2049 clusters for
// the 2048 rows of a chunk, or any two for one row forced by the limits). With prp_debug the
// summary of a chunk that met a limit leaves no statistics.
TEST(PrpDeviceClusterSelection, LimitsMetAreNamedNotFatal) {
    ClusterScene s = qrl::test::random_cluster_scene(5, 4, false, false);
    s.flatten_parents();
    const uint N = s.N();
    ASSERT_GT(N, 0u);
    const SelectionRig::Result probes = rig().run(s, 1, 0, 0, {1, N - 1, 1});
    EXPECT_EQ(probes.batch.limit, PrpDeviceLimit::keyed_csr_probes);
    const SelectionRig::Result rounds = rig().run(s, 1, 0, 0, {0, N, 0});
    EXPECT_EQ(rounds.batch.limit, PrpDeviceLimit::union_find_rounds);
    const SelectionRig::Result rows = rig().run(too_many_roots(), 8);
    EXPECT_EQ(rows.batch.limit, PrpDeviceLimit::coverage_rows);
    EXPECT_EQ(rows.batch.valid_root_count, 2049u);
    EXPECT_EQ(rows.batch.max_dense_roots, 2048u);

    const qrl::test::ClusterExpectation e = qrl::test::expected_cluster_culling(s);
    const uint candidates = static_cast<uint>(std::count(e.candidate.begin(), e.candidate.end(), 1u));
    ASSERT_GE(candidates, 2u);
    const SelectionRig::Result one_row = rig().run(s, 1, 1, 0, {0, N, 0}, 0, true, {.coverage_rows = 1});
    EXPECT_EQ(one_row.batch.limit, PrpDeviceLimit::coverage_rows);
    EXPECT_EQ(one_row.batch.max_dense_roots, 1u);
    EXPECT_EQ(one_row.debug_info.uint_stats.count("prp.gpu.shadow_eval.valid_hit_count"), 0u);
    const SelectionRig::Result enough = rig().run(s, 1, 1, 0, {0, N, 0}, 0, false, {.coverage_rows = candidates});
    EXPECT_EQ(enough.batch.limit, PrpDeviceLimit::none);
    EXPECT_EQ(enough.flags, rig().run(s, 1).flags);
}

// Sizes that do not fit 32 bits stop the stage before any table is resized, with the
// coverage mask's message; a broken task slot layout stops it too.
TEST(PrpDeviceClusterSelectionDeathTest, SizeChecks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ClusterScene s = qrl::test::random_cluster_scene(5, 4, false, false);
    s.flatten_parents();
    // Rows of (2U + 30) >> 5 = 2^21 words, 2048 of them, make 2^32 words.
    EXPECT_DEATH(rig().run(s, 1, 1, 0, {0, 0, 0}, 33554417u),
                 "GPU PRP coverage dense mask exceeds uint range: roots=2048, stride=2097152");
    EXPECT_DEATH(rig().run(s, 1, 1, 0, {0, 0, 0}, 0xFFFFFFFFu),
                 "GPU PRP coverage dense mask exceeds uint range: roots=2048, stride=268435456");
    ClusterScene wide = qrl::test::empty_cluster_scene(4, 250);
    qrl::test::add_cluster(wide, 0, {{0, 0, 0}});
    EXPECT_DEATH(rig().run(wide, 1), "GPU PRP batch of 250 tasks exceeds the 249 task slots of one scan block");
}

}  // namespace
