#include "Solver/CollisionDetector/PrpDeviceKernels/prp_cluster_culling_kernel.h"

#include "Compute/scheduler.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_device_shaders.h"
#include "support/kernel_test_device.h"
#include "support/prp_cluster_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>

namespace {

using namespace qrl;
using qrl::test::ClusterHit;
using qrl::test::ClusterScene;
using qrl::test::download_list;
using qrl::test::upload_list;

struct ClusterKernels {
    qrl::test::KernelTestDevice dev;
    DevicePRPPrecomputeShaders shaders;
    ClusterKernels() {
        AsyncCompiler compiler(dev.device);
        shaders.compile_cluster_culling(compiler);
    }
};

ClusterKernels& kernels() {
    static ClusterKernels k;
    return k;
}

using ClusterResult = qrl::test::ClusterTables;

/// Runs the cluster kernels on the scene in stage order, the clears and start values
/// uploaded from the host, with `workers` workers and the given number of coverage rows.
ClusterResult run_cluster_kernels(const ClusterScene& s, uint converged, uint cap, uint workers) {
    compute::Scheduler scheduler(workers);
    scheduler.bind();
    ClusterKernels& k = kernels();
    const compute::Device& device = k.dev.device;
    compute::Stream& stream = k.dev.stream;
    const DevicePRPPrecomputeShaders& sh = k.shaders;
    DeviceUntanglingData u;
    DeviceMeshData mesh;
    qrl::test::upload_cluster_scene(s, device, stream, u, mesh, converged);
    const uint N = s.N(), T = s.T, U = s.ef_row_verts();
    const uint stride = static_cast<uint>(prp_coverage_row_words(U));
    // Per-root tables start as garbage: the reset kernel must cover them.
    const std::vector<uint> garbage(N, 0xA5A5A5A5u);
    for (compute::Buffer<uint>* t :
         {&u.prp_runtime_root_task_idx, &u.prp_runtime_root_hit_count, &u.prp_runtime_root_kept_hit_count,
          &u.prp_runtime_root_boundary_attached, &u.prp_runtime_root_coverage_count, &u.prp_runtime_root_canonical_key,
          &u.prp_runtime_root_canonical_key_high, &u.prp_runtime_root_dense_id}) {
        *t = upload_list(device, stream, garbage);
    }
    u.prp_runtime_valid_root_count = upload_list(device, stream, std::vector<uint>{0u});
    u.prp_runtime_coverage_dense_mask = upload_list(device, stream, std::vector<uint>(std::size_t(cap) * stride, 0u));
    u.prp_batch_selected_roots = device.create_buffer<uint>(T);
    auto best_coverage = upload_list(device, stream, std::vector<uint>(T, 0u));
    auto best_kept = upload_list(device, stream, std::vector<uint>(T, 0u));
    auto best_high = upload_list(device, stream, std::vector<uint>(T, absent_index));
    auto best_low = upload_list(device, stream, std::vector<uint>(T, absent_index));
    auto best_root = upload_list(device, stream, std::vector<uint>(T, N));
    const auto v = [](const auto& b) { return b.view(); };
    const auto error = v(u.prp_runtime_cc_changed);
    const auto task_idx = v(u.prp_runtime_root_task_idx), hits = v(u.prp_runtime_root_hit_count),
               kept = v(u.prp_runtime_root_kept_hit_count), attached = v(u.prp_runtime_root_boundary_attached),
               coverage = v(u.prp_runtime_root_coverage_count), key_low = v(u.prp_runtime_root_canonical_key),
               key_high = v(u.prp_runtime_root_canonical_key_high), dense = v(u.prp_runtime_root_dense_id),
               mask = v(u.prp_runtime_coverage_dense_mask), selected = v(u.prp_batch_selected_roots);
    stream << sh.fn_cc_compress(v(u.prp_runtime_cc_parent), v(u.prp_runtime_cc_aux_flag), N).dispatch(N)
           << sh.fn_reset_root_stats(task_idx, hits, kept, attached, coverage, key_low, key_high, dense, N).dispatch(N)
           << sh.fn_accumulate_root_stats(v(u.prp_runtime_uint2_indices), v(u.prp_batch_compact_task_id),
                                          v(u.prp_runtime_flags), v(u.prp_runtime_cc_parent), v(mesh.sa_faces),
                                          v(mesh.sa_edges), v(u.prp_vert_adj_contours_csr),
                                          v(u.prp_batch_task_contour_idx), v(u.prp_batch_task_hop_prefix),
                                          v(u.prp_batch_task_hop_verts), v(u.prp_batch_task_hop_values),
                                          v(u.prp_batch_task_locality_max_hop), task_idx, hits, kept, attached,
                                          key_high, error, N)
                  .dispatch(N)
           << sh.fn_assign_dense_root_ids(hits, attached, dense, v(u.prp_runtime_valid_root_count), error, N, cap)
                  .dispatch(N)
           << sh.fn_mark_root_coverage(v(u.prp_runtime_uint2_indices), v(u.prp_batch_compact_task_id),
                                       v(u.prp_runtime_flags), v(u.prp_runtime_cc_parent), v(mesh.sa_faces),
                                       v(mesh.sa_edges), v(u.prp_batch_task_hop_prefix),
                                       v(u.prp_batch_task_hop_verts), v(u.prp_batch_task_hop_values),
                                       v(u.prp_batch_task_locality_max_hop), v(u.prp_batch_task_ef_vert_prefix),
                                       v(u.prp_batch_task_ef_verts), dense, mask, N, U, stride, cap)
                  .dispatch(N)
           << sh.fn_count_root_coverage(task_idx, hits, attached, dense, v(u.prp_batch_task_ef_prefix),
                                        v(u.prp_batch_task_ef_edges), v(u.prp_batch_task_ef_faces), mask, coverage, U,
                                        stride, cap, N)
                  .dispatch(N)
           << sh.fn_root_canonical_key_low(v(u.prp_runtime_uint2_indices), v(u.prp_runtime_flags),
                                           v(u.prp_runtime_cc_parent), key_low, key_high, error, N)
                  .dispatch(N);
    for (uint pass = 0; pass < 5; ++pass) {
        stream << sh.fn_select_task_root(task_idx, hits, attached, coverage, kept, key_low, key_high, v(best_coverage),
                                         v(best_kept), v(best_high), v(best_low), v(best_root), pass, N)
                      .dispatch(N);
    }
    stream << sh.fn_write_task_selection(v(best_root), selected, T).dispatch(256)
           << sh.fn_cull_to_selected_component(v(u.prp_runtime_uint2_indices), v(u.prp_batch_compact_task_id),
                                               v(u.prp_runtime_cc_parent), v(mesh.sa_faces), v(mesh.sa_edges),
                                               v(u.prp_batch_task_hop_prefix), v(u.prp_batch_task_hop_verts),
                                               v(u.prp_batch_task_hop_values), v(u.prp_batch_task_locality_max_hop),
                                               selected, v(u.prp_runtime_flags), N)
                  .dispatch(N);
    stream.synchronize();
    ClusterResult r = qrl::test::download_cluster_tables(stream, u, N, T);
    scheduler.unbind();
    return r;
}

TEST(PrpClusterCullingKernels, InitParentIsTheIdentityBelowItsCount) {
    ClusterKernels& k = kernels();
    auto parent = upload_list(k.dev.device, k.dev.stream, std::vector<uint>(600, 7u));
    k.dev.stream << k.shaders.fn_cc_init_parent(parent.view(), 300u).dispatch(600);
    const std::vector<uint> out = download_list(k.dev.stream, parent, 600);
    for (uint i = 0; i < 600; ++i) EXPECT_EQ(out[i], i < 300 ? i : 7u) << i;
}

// Random forests whose parents point anywhere (up or down the index order, long chains):
// compression replaces every entry by its root unless the convergence flag is set, on one
// worker and on eight.
TEST(PrpClusterCullingKernels, CompressReplacesEveryParentByItsRoot) {
    ClusterKernels& k = kernels();
    for (const uint seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        const uint n = 3000;
        std::vector<uint> order(n);
        std::iota(order.begin(), order.end(), 0u);
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<uint> parent(n);
        for (uint k2 = 0; k2 < n; ++k2) {
            // A root now and then; otherwise a node placed earlier in the shuffled order,
            // often the one just before (chains).
            const uint pick = std::uniform_int_distribution<uint>(0, 9)(rng);
            const uint node = order[k2];
            if (k2 == 0 || pick == 0) {
                parent[node] = node;
            } else {
                parent[node] = pick < 6 ? order[k2 - 1] : order[std::uniform_int_distribution<uint>(0, k2 - 1)(rng)];
            }
        }
        std::vector<uint> roots(n);
        for (uint i = 0; i < n; ++i) {
            uint p = i;
            while (parent[p] != p) p = parent[p];
            roots[i] = p;
        }
        for (const uint workers : {1u, 8u}) {
            for (const uint converged : {0u, 1u}) {
                compute::Scheduler scheduler(workers);
                scheduler.bind();
                auto table = upload_list(k.dev.device, k.dev.stream, parent);
                auto flag = upload_list(k.dev.device, k.dev.stream, std::vector<uint>{converged});
                k.dev.stream << k.shaders.fn_cc_compress(table.view(), flag.view(), n).dispatch(n + 100);
                EXPECT_EQ(download_list(k.dev.stream, table, n), converged ? parent : roots)
                    << seed << " " << workers << " " << converged;
                scheduler.unbind();
            }
        }
    }
}

// A table that is no forest: a chain leaving the table stops at the index it left by, a
// cycle ends as all ones; both stay out of range for the statistics to report.
TEST(PrpClusterCullingKernels, CompressStopsOnParentsOutOfRangeAndCycles) {
    ClusterKernels& k = kernels();
    const std::vector<uint> parent = {0, 0, 1, 20, 3, 4, 7, 6, 6};
    const std::vector<uint> expected = {0, 0, 0, 20, 20, 20, absent_index, absent_index, absent_index};
    for (const uint workers : {1u, 8u}) {
        compute::Scheduler scheduler(workers);
        scheduler.bind();
        auto table = upload_list(k.dev.device, k.dev.stream, parent);
        auto flag = upload_list(k.dev.device, k.dev.stream, std::vector<uint>{0u});
        k.dev.stream << k.shaders.fn_cc_compress(table.view(), flag.view(), 9u).dispatch(9);
        EXPECT_EQ(download_list(k.dev.stream, table, 9), expected) << workers;
        scheduler.unbind();
    }
}

TEST(PrpClusterCullingKernels, CheckConvergedSetsTheFlagOnlyAfterAQuietRound) {
    ClusterKernels& k = kernels();
    const struct {
        uint changed, converged, expected;
    } cases[] = {{0, 0, 1}, {1, 0, 0}, {1, 1, 1}, {0, 1, 1}, {5, 0, 0}};
    for (const auto& c : cases) {
        auto changed = upload_list(k.dev.device, k.dev.stream, std::vector<uint>{c.changed});
        auto converged = upload_list(k.dev.device, k.dev.stream, std::vector<uint>{c.converged});
        k.dev.stream << k.shaders.fn_cc_check_converged(changed.view(), converged.view()).dispatch(1);
        EXPECT_EQ(download_list(k.dev.stream, converged, 1)[0], c.expected) << c.changed << " " << c.converged;
        EXPECT_EQ(download_list(k.dev.stream, changed, 1)[0], 0u);
    }
}

// Random batches with chained parents, finite hop limits and hits culled before the stage:
// every per-root statistic, the selection and the final flags equal a host recomputation,
// on one worker and on eight.
TEST(PrpClusterCullingKernels, StatisticsSelectionAndCullingMatchHostRecomputation) {
    uint selected_tasks = 0, empty_tasks = 0;
    for (uint seed = 1; seed <= 24; ++seed) {
        for (const uint T : {1u, 7u, 32u}) {
            const ClusterScene s = qrl::test::random_cluster_scene(seed * 100 + T, T, seed % 2 == 0, seed % 3 == 0);
            if (s.N() == 0) continue;
            const qrl::test::ClusterExpectation e = qrl::test::expected_cluster_culling(s);
            for (const uint t : e.selected) (t == s.N() ? empty_tasks : selected_tasks) += 1;
            for (const uint workers : {1u, 8u}) {
                const ClusterResult r = run_cluster_kernels(s, 0u, static_cast<uint>(prp_max_dense_roots(T)), workers);
                qrl::test::expect_cluster_tables(s, r, "seed " + std::to_string(seed) + " T " + std::to_string(T) + " workers " +
                                              std::to_string(workers));
            }
        }
    }
    // The cases reach both outcomes many times.
    EXPECT_GT(selected_tasks, 100u);
    EXPECT_GT(empty_tasks, 20u);
}

// The key words of a few literal hits and the rule that the low word is taken only over the
// hits holding the least high word.
TEST(PrpClusterCullingKernels, CanonicalKeyWords) {
    const struct {
        uint type, a, b, high, low;
    } words[] = {
        {0, 5, 7, 2u, 0x80000007u},
        {2, 0, 0, 0x80000000u, 0u},
        {1, 0x3FFFFFFF, 0x3FFFFFFF, 0x5FFFFFFFu, 0xBFFFFFFFu},
    };
    for (const auto& w : words) {
        const uint2 h((w.type << 30) | w.a, w.b);
        EXPECT_EQ(prp_canonical_key_high(h), w.high) << w.type << " " << w.a << " " << w.b;
        EXPECT_EQ(prp_canonical_key_low(h), w.low) << w.type << " " << w.a << " " << w.b;
    }

    ClusterScene s = qrl::test::empty_cluster_scene(4, 1);
    // Same high word 2 for A = 4 and A = 5; the edge–edge hit has a larger high word but the
    // least low word, and must not lower the cluster's.
    qrl::test::add_cluster(s, 0, {{0, 4, 9}, {0, 5, 3}, {1, 0, 0}});
    qrl::test::add_cluster(s, 0, {{2, 0, 0}});
    const ClusterResult r = run_cluster_kernels(s, 0u, 2048u, 1u);
    EXPECT_EQ(r.key_high[0], 2u);
    EXPECT_EQ(r.key_low[0], 9u);
    EXPECT_EQ(r.key_high[3], 0x80000000u);
    EXPECT_EQ(r.key_low[3], 0u);
}

// Failure flags: more candidate roots than coverage rows, and a parent beyond the hit count.
TEST(PrpClusterCullingKernels, ErrorFlag) {
    // Three attached single-hit clusters of one task, two coverage rows.
    ClusterScene s = qrl::test::empty_cluster_scene(4, 1);
    for (uint v = 0; v < s.V(); ++v) qrl::test::touch(s, v, 0, 0), qrl::test::touch(s, v, 0, 1);
    s.task_ef[0].push_back({0, 1, 4, 5, 8, 0});
    for (uint k = 0; k < 3; ++k) qrl::test::add_cluster(s, 0, {{0, k, k}});
    {
        const ClusterResult r = run_cluster_kernels(s, 0u, 2u, 8u);
        EXPECT_EQ(r.error, 1u);
        EXPECT_EQ(r.valid_roots, 3u);
        EXPECT_EQ(std::count(r.dense_id.begin(), r.dense_id.end(), absent_index), 1);
        for (uint i = 0; i < 3; ++i) {
            if (r.dense_id[i] == absent_index) {
                EXPECT_EQ(r.coverage_count[i], 0u);
            }
        }
    }
    // A hit whose parent is out of range raises the flag and adds nothing; it is culled.
    ClusterScene bad = s;
    bad.parent[1] = bad.root[1] = 40;
    {
        const ClusterResult r = run_cluster_kernels(bad, 1u, 2048u, 1u);
        EXPECT_EQ(r.error, 1u);
        EXPECT_EQ(r.hit_count[1], 0u);
        EXPECT_EQ(r.valid_roots, 2u);
        EXPECT_EQ(r.flags[1], 0u);
    }
}

}  // namespace
