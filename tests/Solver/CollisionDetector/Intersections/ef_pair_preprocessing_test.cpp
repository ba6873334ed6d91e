#include "Solver/CollisionDetector/Intersections/ef_pair_preprocessing.h"

#include "Compute/scheduler.h"
#include "support/intersection_fixtures.h"
#include "support/kernel_test_device.h"
#include "support/log_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace {

using namespace qrl;
using qrl::test::EfCrossing;
using qrl::test::TangledScene;
using qrl::test::crossing_grids;
using qrl::test::edge_id;
using qrl::test::HostRun;
using qrl::test::preprocess;
using CollisionPair::EfPair;

/// A pair far from the crossing curve of crossing_grids: the grid's first edge against the
/// wall's first face, 5e-5 from the edge's end, so it is degenerate and has no neighbour.
EfCrossing isolated_degenerate_pair(const TangledScene& s) {
    EfCrossing c;
    const uint e = edge_id(s.mesh, 0, 1);
    const uint f = s.mesh.prefix_num_faces[1];
    c.index = uint2(e, f);
    const uint3 face = s.mesh.sa_faces[f];
    const uint words[5] = {0u, 1u, face.x, face.y, face.z};
    std::copy(std::begin(words), std::end(words), c.pair.indices);
    c.pair.bary[0] = 5e-5f;
    c.pair.bary[1] = 0.3f;
    c.pair.bary[2] = 0.3f;
    return c;
}

uint count_of(const HostCollisionData& c) { return c.narrow_phase_count[narrow_phase_slot_ef]; }

template <typename T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

/// The device side of one pass: the detected pairs sit in the device lists (capacity
/// `capacity`), their count in the host mirror; the growth records its calls.
struct DeviceRun {
    test::KernelTestDevice gpu;
    DeviceCollisionData device;
    HostCollisionData host;
    HostUntanglingData untangling;
    EfPairPreprocessReport report;
    std::vector<std::pair<std::string, uint>> grow_calls;

    DeviceRun(const TangledScene& s, const std::vector<EfCrossing>& list, uint capacity) {
        device.narrow_phase_count = gpu.device.create_buffer<uint>(narrow_phase_count_size);
        device.narrow_phase_list_ef = gpu.device.create_buffer<EfPair>(capacity);
        device.narrow_phase_list_ef_indices = gpu.device.create_buffer<uint2>(capacity);
        const HostCollisionData detected = TangledScene::collision_with(list);
        const std::size_t n = list.size();
        if (n > 0) {
            gpu.stream << device.narrow_phase_list_ef.view(0, n).copy_from(detected.narrow_phase_list_ef.data())
                       << device.narrow_phase_list_ef_indices.view(0, n).copy_from(
                              detected.narrow_phase_list_ef_indices.data())
                       << compute::synchronize();
        }
        host.narrow_phase_count = detected.narrow_phase_count;
        init_untangling_data(untangling, s.mesh.num_verts, s.mesh.num_faces, s.mesh.num_edges);
    }

    void run(const TangledScene& s, const SceneParams& params) {
        download_intersection_list(gpu.stream, device, host, s.mesh);
        auto grow = [&](compute::Buffer<EfPair>& list, compute::Buffer<uint2>& indices, uint n, std::string_view name) {
            grow_calls.emplace_back(std::string(name), n);
            if (list.size() < n) list = gpu.device.create_buffer<EfPair>(2 * n);
            if (indices.size() < n) indices = gpu.device.create_buffer<uint2>(2 * n);
        };
        report = host_preprocess_ef_pairs(gpu.stream, device, host, untangling, s.mesh, s.sim, params, grow);
    }

    template <typename T>
    std::vector<T> download(const compute::Buffer<T>& buffer, std::size_t n) {
        std::vector<T> out(n);
        gpu.stream << buffer.view(0, n).copy_to(out.data()) << compute::synchronize();
        return out;
    }
};

std::vector<EfCrossing> shuffled(std::vector<EfCrossing> list, unsigned seed) {
    std::mt19937 rng(seed);
    std::shuffle(list.begin(), list.end(), rng);
    return list;
}

}  // namespace

// Adjacent pairs are the two ends of one curve segment: they lie on one pair of triangles.
// Checked against that rule on the crossing grids, both ways the curve can end.
TEST(EfPairPreprocessing, AdjacencyLinksThePairsOfOneTrianglePair) {
    // Crossings along the curve y = 0, z = 0.53: the wall's side edges and diagonals (every
    // 0.1 in x from x0) inside the grid, and the grid's edges along z (x = 0.25, 0.5, 0.75,
    // 1) and diagonals (x = 0.22, 0.47, 0.72, 0.97) inside the wall.
    const std::pair<float, std::size_t> cases[] = {{0.11f, 9u + 6u}, {0.51f, 5u + 4u}};
    for (const auto& [x0, crossings] : cases) {
        SCOPED_TRACE(x0);
        const TangledScene s = crossing_grids(x0);
        ASSERT_EQ(s.crossings.size(), crossings);
        const HostRun r = preprocess(s, s.crossings, SceneParams{});
        const auto& I = r.collision.narrow_phase_list_ef_indices;
        const auto& A = r.untangling.ef_pair_adj_pairs_ext;
        ASSERT_EQ(A.size(), I.size());
        uint ends = 0;
        for (uint i = 0; i < I.size(); ++i) {
            std::vector<uint> expected;
            const auto mine = test::triangle_pairs_of(s.mesh, I[i]);
            for (uint j = 0; j < I.size(); ++j) {
                if (j == i) continue;
                const auto theirs = test::triangle_pairs_of(s.mesh, I[j]);
                const bool shared =
                    std::any_of(mine.begin(), mine.end(), [&](const auto& p) { return theirs.count(p); });
                if (shared) expected.push_back(j);
            }
            std::vector<uint> got = A[i];
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, expected) << "pair " << i;
            ends += A[i].size() == 1 ? 1u : 0u;
        }
        EXPECT_EQ(ends, 2u);  // one open curve
        EXPECT_TRUE(r.untangling.loop_vertex_pairs.empty());
        EXPECT_EQ(r.report.loop_pair_count, 0u);
    }
}

// Two passes over the same pairs appended in different orders (one of them with a duplicate
// in another place, one run serial) hand back byte-identical lists, the same adjacency,
// points and lengths, and the same fingerprints, on the host and on the device.
TEST(EfPairPreprocessing, AppendOrderDoesNotChangeTheResult) {
    const TangledScene s = crossing_grids();
    std::vector<EfCrossing> list = s.crossings;
    list.push_back(list[3]);  // both detection kernels may report one pair
    SceneParams params;
    params.prp_debug = true;
    qrl_test::LogCapture log;
    DeviceRun first(s, shuffled(list, 1), 64);
    first.run(s, params);
    compute::set_serial_mode(true);
    std::vector<EfCrossing> reversed = shuffled(list, 2);
    std::reverse(reversed.begin(), reversed.end());
    DeviceRun second(s, reversed, 64);
    second.run(s, params);
    compute::set_serial_mode(false);

    const auto& I = first.host.narrow_phase_list_ef_indices;
    ASSERT_EQ(count_of(first.host), list.size());
    EXPECT_TRUE(std::is_sorted(I.begin(), I.end(), [](const uint2& a, const uint2& b) {
        return a.x != b.x ? a.x < b.x : a.y < b.y;
    }));
    EXPECT_TRUE(same_bytes(first.host.narrow_phase_list_ef, second.host.narrow_phase_list_ef));
    EXPECT_TRUE(same_bytes(I, second.host.narrow_phase_list_ef_indices));
    EXPECT_EQ(first.untangling.ef_pair_adj_pairs_ext, second.untangling.ef_pair_adj_pairs_ext);
    EXPECT_TRUE(same_bytes(first.untangling.ef_pair_id_pairs, second.untangling.ef_pair_id_pairs));
    EXPECT_TRUE(same_bytes(first.untangling.ef_pair_pos_3D, second.untangling.ef_pair_pos_3D));
    EXPECT_TRUE(same_bytes(first.untangling.ef_pair_pos_2d, second.untangling.ef_pair_pos_2d));
    EXPECT_TRUE(same_bytes(first.untangling.ef_pair_length, second.untangling.ef_pair_length));

    ASSERT_TRUE(first.report.has_fingerprints);
    EXPECT_EQ(first.report.sorted_ef, second.report.sorted_ef);
    EXPECT_EQ(first.report.sorted_indices, second.report.sorted_indices);
    EXPECT_EQ(first.report.canonical_multiset, second.report.canonical_multiset);
    EXPECT_EQ(first.report.duplicate_keys, 1u);
    EXPECT_TRUE(log.contains(fmt::format("[DET] P0_sorted_ef {:016x}", first.report.sorted_ef)));
    EXPECT_TRUE(log.contains(fmt::format("[DET] P0a_sorted_indices {:016x} (duplicate_keys=1)",
                                         first.report.sorted_indices)));
    EXPECT_TRUE(log.contains(fmt::format("[DET] P0b_canonical_multiset {:016x}", first.report.canonical_multiset)));
    // The interleaved multiset and the list-by-list hash are different byte streams.
    EXPECT_NE(first.report.sorted_ef, first.report.canonical_multiset);

    // The device holds what the host holds.
    const uint n = count_of(first.host);
    EXPECT_EQ(first.download(first.device.narrow_phase_count, narrow_phase_count_size)[narrow_phase_slot_ef], n);
    EXPECT_TRUE(same_bytes(first.download(first.device.narrow_phase_list_ef, n), first.host.narrow_phase_list_ef));
    EXPECT_TRUE(same_bytes(second.download(second.device.narrow_phase_list_ef, n), first.host.narrow_phase_list_ef));
}

// Without prp_debug nothing is fingerprinted; with GIA the pairs take the same canonical
// order as without (so GIA results do not depend on the device append order), without
// fingerprints.
TEST(EfPairPreprocessing, GiaSortsTooAndFingerprintsNeedDebug) {
    const TangledScene s = crossing_grids();
    const std::vector<EfCrossing> list = shuffled(s.crossings, 7);
    qrl_test::LogCapture log;
    const HostRun plain = preprocess(s, list, SceneParams{});
    EXPECT_FALSE(plain.report.has_fingerprints);
    SceneParams gia;
    gia.use_untangling_GIA = true;
    gia.prp_debug = true;
    const HostRun sorted = preprocess(s, list, gia);
    EXPECT_FALSE(sorted.report.has_fingerprints);
    EXPECT_FALSE(log.contains("[DET]"));
    ASSERT_EQ(sorted.collision.narrow_phase_list_ef_indices.size(), list.size());
    EXPECT_EQ(sorted.collision.narrow_phase_list_ef_indices, plain.collision.narrow_phase_list_ef_indices);
    EXPECT_TRUE(std::is_sorted(sorted.collision.narrow_phase_list_ef_indices.begin(),
                               sorted.collision.narrow_phase_list_ef_indices.end(),
                               [](const uint2& a, const uint2& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; }));
    for (uint k = 0; k < list.size(); ++k) {
        EXPECT_EQ(std::memcmp(&sorted.collision.narrow_phase_list_ef[k], &plain.collision.narrow_phase_list_ef[k],
                              sizeof(EfPair)),
                  0);
    }
}

// The bowtie: the edges 3-4 and 4-5 pierce the face (0 1 2), and their triangles' apex 0
// is a vertex of that face, so each curve runs into vertex 0. Without GIA each pair gets its
// own loop-vertex pair; with GIA both share one.
TEST(EfPairPreprocessing, LoopVertexPairsCloseCurvesThroughASharedVertex) {
    const TangledScene s({test::bowtie(true)});
    ASSERT_EQ(s.crossings.size(), 2u);
    const uint e34 = edge_id(s.mesh, 3, 4);
    const uint e03 = edge_id(s.mesh, 0, 3), e04 = edge_id(s.mesh, 0, 4);
    const float3 x0 = s.sim.sa_x[0];
    const float2 X0 = s.mesh.sa_material_x[0];
    const auto expected_loop_edge = [&](uint pair_edge) { return pair_edge == e34 ? e03 : e04; };

    qrl_test::LogCapture log;
    const HostRun r = preprocess(s, s.crossings, SceneParams{});
    EXPECT_TRUE(log.contains("EF pairs count = 4 (= 2 orig pairs + 2 loop vertex pairs)"));
    ASSERT_EQ(count_of(r.collision), 4u);
    EXPECT_EQ(r.report.count_before_augmentation, 2u);
    EXPECT_EQ(r.report.loop_pair_count, 2u);
    const auto& I = r.collision.narrow_phase_list_ef_indices;
    const auto& P = r.collision.narrow_phase_list_ef;
    const auto& A = r.untangling.ef_pair_adj_pairs_ext;
    EXPECT_EQ(r.untangling.loop_vertex_pairs, (std::vector<uint2>{uint2(0u, 0u), uint2(0u, 1u)}));
    for (uint src = 0; src < 2; ++src) {
        const uint loop = 2 + src;
        SCOPED_TRACE(src);
        for (const uint w : P[loop].indices) EXPECT_EQ(w, 0u);
        EXPECT_EQ(P[loop].bary[0], 1.0f);
        EXPECT_EQ(P[loop].bary[1], 1.0f);
        EXPECT_EQ(P[loop].bary[2], 0.0f);
        EXPECT_EQ(I[loop], uint2(expected_loop_edge(I[src].x), 0u));
        EXPECT_EQ(A[loop], std::vector<uint>{src});
        EXPECT_EQ(A[src], std::vector<uint>{loop});
        EXPECT_EQ(r.untangling.ef_pair_id_pairs[src], uint2(loop, absent_index));
        EXPECT_EQ(r.untangling.ef_pair_pos_3D[loop], x0);
        EXPECT_EQ(r.untangling.ef_pair_pos_2d[loop], float4(X0.x, X0.y, X0.x, X0.y));
        const float half = 0.5f * glm::length(r.untangling.ef_pair_pos_3D[src] - x0);
        EXPECT_FLOAT_EQ(r.untangling.ef_pair_length[src], half);
        EXPECT_FLOAT_EQ(r.untangling.ef_pair_length[loop], half);
    }
    const uint at34 = I[0].x == e34 ? 0u : 1u;
    EXPECT_EQ(r.untangling.ef_pair_pos_3D[at34], float3(1.5f, 0.0f, 0.0f));  // the crossing of edge 3-4

    // With GIA the pairs are sorted too (the input here is reversed) and the one loop-vertex
    // pair takes the index pair of the first sorted record and links both sources.
    SceneParams gia;
    gia.use_untangling_GIA = true;
    const std::vector<EfCrossing> reversed = {s.crossings[1], s.crossings[0]};
    log.clear();
    const HostRun g = preprocess(s, reversed, gia);
    EXPECT_TRUE(log.contains("EF pairs count = 3 (= 2 orig pairs + 1 loop vertex pairs)"));
    ASSERT_EQ(count_of(g.collision), 3u);
    EXPECT_EQ(g.collision.narrow_phase_list_ef_indices[0], s.crossings[0].index);
    EXPECT_EQ(g.collision.narrow_phase_list_ef_indices[2], uint2(expected_loop_edge(s.crossings[0].index.x), 0u));
    EXPECT_EQ(g.untangling.ef_pair_adj_pairs_ext,
              (std::vector<std::vector<uint>>{{2u}, {2u}, {0u, 1u}}));
    EXPECT_EQ(g.untangling.loop_vertex_pairs, std::vector<uint2>{uint2(0u, 0u)});
    EXPECT_EQ(g.untangling.ef_pair_id_pairs[2], uint2(0u, 1u));
}

TEST(EfPairPreprocessing, DegeneratePairs) {
    struct Case {
        float t, u, v;
        bool degenerate;
    };
    const Case cases[] = {
        {0.5f, 0.3f, 0.3f, false},    {5e-5f, 0.3f, 0.3f, true},  {1.0f - 5e-5f, 0.3f, 0.3f, true},
        {2e-4f, 0.3f, 0.3f, false},   {0.5f, 5e-5f, 0.3f, true},  {0.5f, 0.3f, 5e-5f, true},
        {0.5f, 0.5f, 0.49995f, true}, {0.5f, 0.5f, 0.4998f, false},
    };
    for (const Case& c : cases) {
        EfPair p;
        p.bary[0] = c.t;
        p.bary[1] = c.u;
        p.bary[2] = c.v;
        EXPECT_EQ(is_degenerate_ef_pair(p), c.degenerate) << c.t << " " << c.u << " " << c.v;
    }
}

// With ignore_near_zero_dist_pairs cleared, a degenerate pair survives next to a regular
// one and an isolated one is removed; a list of isolated degenerate pairs stays whole.
// With the flag set (the default) nothing is filtered.
TEST(EfPairPreprocessing, TheDegenerateFilterRemovesOnlyIsolatedPairs) {
    const TangledScene s = crossing_grids();
    std::vector<EfCrossing> list = s.crossings;
    const uint middle = static_cast<uint>(list.size() / 2);
    list[middle].pair.bary[0] = 5e-5f;
    const EfCrossing isolated = isolated_degenerate_pair(s);
    list.push_back(isolated);

    SceneParams filter;
    filter.ignore_near_zero_dist_pairs = false;
    qrl_test::LogCapture log;
    const HostRun r = preprocess(s, list, filter);
    EXPECT_TRUE(log.contains(
        "Degenerate EF candidates from proximity search: 2 total, 1 adjacent to non-degenerate EF pairs, 1 isolated "
        "and removed"));
    EXPECT_EQ(r.report.degenerate_count, 2u);
    EXPECT_EQ(r.report.degenerate_kept, 1u);
    ASSERT_EQ(count_of(r.collision), s.crossings.size());
    const auto& I = r.collision.narrow_phase_list_ef_indices;
    EXPECT_EQ(std::count(I.begin(), I.end(), isolated.index), 0);
    EXPECT_EQ(std::count(I.begin(), I.end(), list[middle].index), 1);
    // The adjacency was rebuilt for the compacted list.
    EXPECT_EQ(r.untangling.ef_pair_adj_pairs_ext, build_ef_pair_adjacency(I, s.mesh));

    log.clear();
    const HostRun unfiltered = preprocess(s, list, SceneParams{});
    EXPECT_FALSE(log.contains("Degenerate EF candidates"));
    ASSERT_EQ(count_of(unfiltered.collision), list.size());
    // The isolated pair stays, alone.
    const auto& J = unfiltered.collision.narrow_phase_list_ef_indices;
    const auto at = static_cast<uint>(std::find(J.begin(), J.end(), isolated.index) - J.begin());
    ASSERT_LT(at, J.size());
    EXPECT_TRUE(unfiltered.untangling.ef_pair_adj_pairs_ext[at].empty());
    EXPECT_EQ(unfiltered.untangling.ef_pair_id_pairs[at], uint2(absent_index, absent_index));
    EXPECT_EQ(unfiltered.untangling.ef_pair_length[at], 0.0f);

    log.clear();
    const HostRun only_isolated = preprocess(s, {isolated}, filter);
    EXPECT_TRUE(log.contains("All 1 EF pairs are boundary/degenerate (pure boundary intersection complex); retaining "
                             "all pairs for contour solver."));
    EXPECT_EQ(count_of(only_isolated.collision), 1u);
}

// The hand-back grows the device list (with its index list) before the augmented list is
// uploaded, and the device count follows the host count.
TEST(EfPairPreprocessing, TheAugmentedListIsHandedBackToTheDevice) {
    const TangledScene s({test::bowtie(true)});
    DeviceRun run(s, s.crossings, 2);
    run.run(s, SceneParams{});
    ASSERT_EQ(run.grow_calls.size(), 1u);
    EXPECT_EQ(run.grow_calls[0], (std::pair<std::string, uint>{"narrow_phase_list_ef (augmented)", 4u}));
    EXPECT_GE(run.device.narrow_phase_list_ef_indices.size(), 4u);
    EXPECT_EQ(run.download(run.device.narrow_phase_count, narrow_phase_count_size)[narrow_phase_slot_ef], 4u);
    EXPECT_TRUE(same_bytes(run.download(run.device.narrow_phase_list_ef, 4), run.host.narrow_phase_list_ef));
}

// A pass without pairs empties the per-pair arrays and hands back only the zero count.
TEST(EfPairPreprocessing, AnEmptyListEmptiesThePerPairArrays) {
    const TangledScene s({test::bowtie(true)});
    DeviceRun run(s, {}, 2);
    const uint stale = 9;
    run.gpu.stream << run.device.narrow_phase_count.view(narrow_phase_slot_ef, 1).copy_from(&stale)
                   << compute::synchronize();
    run.untangling.loop_vertex_pairs = {uint2(0u, 0u)};
    run.untangling.ef_pair_adj_pairs_ext = {{1u}, {0u}};
    run.run(s, SceneParams{});
    EXPECT_TRUE(run.grow_calls.empty());
    EXPECT_EQ(run.download(run.device.narrow_phase_count, narrow_phase_count_size)[narrow_phase_slot_ef], 0u);
    EXPECT_TRUE(run.host.narrow_phase_list_ef.empty());
    EXPECT_TRUE(run.host.narrow_phase_list_ef_indices.empty());
    EXPECT_TRUE(run.untangling.loop_vertex_pairs.empty());
    EXPECT_TRUE(run.untangling.ef_pair_adj_pairs_ext.empty());
    EXPECT_TRUE(run.untangling.ef_pair_id_pairs.empty());
    EXPECT_TRUE(run.untangling.ef_pair_pos_2d.empty());
    EXPECT_TRUE(run.untangling.ef_pair_pos_3D.empty());
    EXPECT_TRUE(run.untangling.ef_pair_length.empty());
}

// A count beyond what the device lists hold is clamped (with a warning) rather than read
// past the lists.
TEST(EfPairPreprocessing, TheDownloadReadsNoFurtherThanTheDeviceLists) {
    const TangledScene s = crossing_grids();
    DeviceRun run(s, s.crossings, static_cast<uint>(s.crossings.size()));
    const uint n = static_cast<uint>(s.crossings.size());
    run.host.narrow_phase_count[narrow_phase_slot_ef] = n + 5;
    qrl_test::LogCapture log;
    download_intersection_list(run.gpu.stream, run.device, run.host, s.mesh);
    EXPECT_TRUE(log.contains(
        fmt::format("EF pair count {} exceeds the {} pairs the device lists hold; reading {} pairs.", n + 5, n, n)));
    EXPECT_EQ(count_of(run.host), n);
    EXPECT_EQ(run.host.narrow_phase_list_ef.size(), n);
    for (uint k = 0; k < n; ++k) EXPECT_EQ(run.host.narrow_phase_list_ef_indices[k], s.crossings[k].index);
}

using EfPairPreprocessingDeathTest = ::testing::Test;

// A downloaded pair that names an edge, face or vertex outside the mesh is a broken
// detection: fatal, naming the first such pair.
TEST(EfPairPreprocessingDeathTest, OutOfRangeDownloadedPairsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TangledScene s({test::bowtie(true)});
    const uint2 pair_index = s.crossings[1].index;
    struct Case {
        const char* what;
        uint2 index;
        uint face_vertex;  // the pair's last vertex word
    };
    const Case cases[] = {
        {"edge", uint2(s.mesh.num_edges, pair_index.y), 2u},
        {"face", uint2(pair_index.x, s.mesh.num_faces), 2u},
        {"vertex (bit 31 set)", pair_index, s.mesh.num_verts | 0x80000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<EfCrossing> list = s.crossings;
        list[1].index = c.index;
        list[1].pair.indices[4] = c.face_vertex;
        EXPECT_DEATH(
            {
                DeviceRun run(s, list, 4);
                download_intersection_list(run.gpu.stream, run.device, run.host, s.mesh);
            },
            fmt::format("Invalid EF pair: pair_idx = 1, edge_id = {}, face_id = {}", list[1].index.x, list[1].index.y));
    }
}
