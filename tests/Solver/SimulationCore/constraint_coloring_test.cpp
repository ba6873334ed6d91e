/*
 * Tests the greedy colouring that splits stretch springs, bending hinges and DOFs into clusters
 * whose members share no vertex or adjacency, and then reorders spring and hinge data cluster by
 * cluster. Each record gets its element adjacency built and is then coloured. The results are read
 * as CSR lists of member indices, prefix sums of cluster sizes, reordered copies of edges and rest
 * values, and a DOF-to-cluster index. Small fixed meshes pin exact clusters, a seeded random mesh
 * checks the first-fit property, and a last test uploads everything and compares the device copies
 * with the host.
 */
#include "Solver/SimulationCore/constraint_coloring.h"
#include "Solver/SimulationCore/element_adjacency.h"

#include "support/element_layout_fixtures.h"
#include "support/kernel_test_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace qrl {
namespace {

using Lists = std::vector<std::vector<uint>>;

/// A soft record with the given springs and hinges (each with a distinct rest value), its
/// element adjacency built and then coloured.
HostSimulationData colored_record(uint num_dof, const std::vector<uint2>& springs, const std::vector<uint4>& hinges,
                                  const std::vector<uint3>& faces = {}) {
    // Rest lengths 1, 2, 3, ..., rest angles 0.1, 0.2, ... and matrices filled with 2, 3, ... are
    // distinct per element, so each reordered copy shows which input element moved to which slot.
    HostSimulationData sim = test::make_layout_record(num_dof);
    sim.stretch_springs.edges = springs;
    for (std::size_t i = 0; i < springs.size(); ++i) sim.stretch_springs.rest_length.push_back(1.0f + float(i));
    sim.bending_edges.edges = hinges;
    for (std::size_t i = 0; i < hinges.size(); ++i) {
        sim.bending_edges.rest_angle.push_back(0.1f * float(i + 1));
        sim.bending_edges.quadratic_bending_matrix.push_back(float4x4(float(i + 2)));
    }
    sim.stretch_faces.faces = faces;
    // Adjacency is built before colouring; the DOF check in the random test reads the
    // vert_adj_dofs that this step fills.
    Initializer::init_element_adjacency(&sim);
    Initializer::init_colored_data(&sim);
    return sim;
}

/// The lists stored in a CSR vector.
Lists csr_lists(const std::vector<uint>& csr) {
    // The header at the front holds offsets into the same vector, and csr[0] is both the first
    // list's start and the number of header entries, which is one more than the number of lists.
    // For example, {3, 5, 6, 0, 2, 1} yields the lists {0, 2} and {1}; an empty vector yields no
    // lists.
    Lists lists;
    if (csr.empty()) return lists;
    for (uint i = 0; i + 1 < csr[0]; ++i) lists.emplace_back(csr.begin() + csr[i], csr.begin() + csr[i + 1]);
    return lists;
}

TEST(ConstraintColoring, ChainOfThreeSprings) {
    // LogCapture collects the log while this test runs, so the printed cluster counts can be
    // searched; the strings must match exactly, doubled spaces included.
    test::LogCapture log;
    const HostSimulationData sim = colored_record(4, {uint2(0, 1), uint2(1, 2), uint2(2, 3)}, {});
    EXPECT_NE(log.text().find("Cluster Count of Distance  Spring Constraint = 2"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Cluster Count of Bending   Angle  Constraint = 0"), std::string::npos) << log.text();

    EXPECT_EQ(sim.num_spring_clusters, 2u);
    // This is first fit in index order: spring 0 opens cluster 0, and spring 1 shares vertex 1
    // with it, so it opens cluster 1. Spring 2 shares only vertex 2, with spring 1, so it joins
    // cluster 0.
    EXPECT_EQ(csr_lists(sim.spring_clusters_csr), (Lists{{0, 2}, {1}}));
    // The prefix is the running sum of cluster sizes 2 and 1 starting from zero, so cluster k
    // occupies slots prefix[k] up to prefix[k + 1] of the reordered arrays.
    EXPECT_EQ(sim.spring_cluster_prefix, (std::vector<uint>{0, 2, 3}));
    EXPECT_EQ(sim.sa_clustered_spring_edges, (std::vector<uint2>{uint2(0, 1), uint2(2, 3), uint2(1, 2)}));
    // Rest lengths follow their springs into the reordered slots, so spring 2's length 3 moves to
    // slot 1.
    EXPECT_EQ(sim.sa_clustered_spring_rest_length, (std::vector<float>{1.0f, 3.0f, 2.0f}));
    EXPECT_EQ(sim.sa_clustered_spring_aux, (std::vector<float>(3, 0.0f)));

    // The DOF path 0-1-2-3.
    EXPECT_EQ(sim.num_dof_clusters, 2u);
    EXPECT_EQ(csr_lists(sim.dof_clusters_csr), (Lists{{0, 2}, {1, 3}}));
    EXPECT_EQ(sim.dof_cluster_prefix, (std::vector<uint>{0, 2, 4}));
    EXPECT_EQ(sim.sa_dof_cluster_index, (std::vector<uint>{0, 1, 0, 1}));
    // The DOF auxiliary array holds 12 floats per DOF (48 for 4 DOFs), and the matrix array holds
    // one entry per DOF.
    EXPECT_EQ(sim.sa_dof_cluster_aux.size(), 48u);
    EXPECT_EQ(sim.sa_dof_cluster_aux_matrix.size(), 4u);

    // No hinges: no clusters, an empty CSR list, a prefix of one zero.
    EXPECT_EQ(sim.num_bending_clusters, 0u);
    EXPECT_EQ(sim.bending_cluster_prefix, (std::vector<uint>{0}));
    EXPECT_TRUE(sim.sa_clustered_bending_edges.empty());
}

TEST(ConstraintColoring, DisjointSpringsFormOneCluster) {
    const HostSimulationData sim = colored_record(6, {uint2(0, 1), uint2(2, 3), uint2(4, 5)}, {});
    EXPECT_EQ(sim.num_spring_clusters, 1u);
    // No two springs share a vertex, so all three fit in the first cluster and the reordered edges
    // keep the input order. Each spring links two DOFs, so the DOFs split into 0, 2, 4 and 1, 3,
    // 5.
    EXPECT_EQ(sim.spring_cluster_prefix, (std::vector<uint>{0, 3}));
    EXPECT_EQ(sim.sa_clustered_spring_edges, sim.stretch_springs.edges);
    EXPECT_EQ(sim.dof_cluster_prefix, (std::vector<uint>{0, 3, 6}));
}

TEST(ConstraintColoring, TriangleDofGraphGivesThreeClusters) {
    // A face makes its three DOFs mutually adjacent, so each needs its own cluster; faces create
    // no springs, so there are no spring clusters.
    const HostSimulationData sim = colored_record(3, {}, {}, {uint3(0, 1, 2)});
    EXPECT_EQ(sim.num_dof_clusters, 3u);
    EXPECT_EQ(csr_lists(sim.dof_clusters_csr), (Lists{{0}, {1}, {2}}));
    EXPECT_EQ(sim.dof_cluster_prefix, (std::vector<uint>{0, 1, 2, 3}));
    EXPECT_EQ(sim.sa_dof_cluster_index, (std::vector<uint>{0, 1, 2}));
    EXPECT_EQ(sim.num_spring_clusters, 0u);
}

TEST(ConstraintColoring, BendingEdgesAreReorderedClusterByCluster) {
    // Hinge 1 shares vertex 1 with hinge 0; hinge 2 is free: clusters {0, 2}, {1}.
    const HostSimulationData sim =
        colored_record(11, {}, {uint4(0, 1, 2, 3), uint4(1, 4, 5, 6), uint4(7, 8, 9, 10)});
    EXPECT_EQ(sim.num_bending_clusters, 2u);
    EXPECT_EQ(csr_lists(sim.bending_clusters_csr), (Lists{{0, 2}, {1}}));
    EXPECT_EQ(sim.bending_cluster_prefix, (std::vector<uint>{0, 2, 3}));
    const auto& h = sim.bending_edges;
    // The loop walks the expected slot order {0, 2, 1} and checks that edges, rest angles and
    // bending matrices moved together.
    for (uint slot = 0, order[] = {0, 2, 1}; const uint hinge : order) {
        EXPECT_EQ(sim.sa_clustered_bending_edges[slot], h.edges[hinge]) << slot;
        EXPECT_EQ(sim.sa_clustered_bending_rest_angle[slot], h.rest_angle[hinge]) << slot;
        EXPECT_EQ(sim.sa_clustered_bending_q[slot], h.quadratic_bending_matrix[hinge]) << slot;
        ++slot;
    }
    EXPECT_EQ(sim.sa_clustered_bending_aux, (std::vector<float>(3, 0.0f)));
}

/// Each cluster is a partition class with no internal conflict, and every member of a later
/// cluster conflicts with some member of each earlier one (it was blocked in every round).
void expect_greedy_partition(const Lists& clusters, std::size_t n, const auto& conflict) {
    // cluster_of records each element's cluster and flags duplicates; ASSERT_LT returns from this
    // helper on an out-of-range index before that index is used as a subscript.
    std::vector<int> cluster_of(n, -1);
    for (std::size_t k = 0; k < clusters.size(); ++k)
        for (uint i : clusters[k]) {
            ASSERT_LT(i, n);
            EXPECT_EQ(cluster_of[i], -1) << i << " in two clusters";
            cluster_of[i] = int(k);
        }
    for (std::size_t i = 0; i < n; ++i) EXPECT_NE(cluster_of[i], -1) << i << " in no cluster";
    for (std::size_t k = 0; k < clusters.size(); ++k) {
        // Members must be listed in ascending order within each cluster.
        EXPECT_TRUE(std::is_sorted(clusters[k].begin(), clusters[k].end()));
        for (uint a : clusters[k]) {
            for (uint b : clusters[k]) {
                if (a != b) {
                    EXPECT_FALSE(conflict(a, b)) << a << " and " << b << " share cluster " << k;
                }
            }
            // This is the first-fit property: a member that conflicted with nothing in an earlier
            // cluster would have been placed there by a greedy pass in index order.
            for (std::size_t j = 0; j < k; ++j)
                EXPECT_TRUE(std::any_of(clusters[j].begin(), clusters[j].end(), [&](uint b) { return conflict(a, b); }))
                    << a << " of cluster " << k << " could have joined cluster " << j;
        }
    }
}

TEST(ConstraintColoring, RandomSpringsAndHingesAreGreedyPartitions) {
    // The fixed seed keeps the mesh the same on every run: 40 vertices, 120 springs with two
    // distinct endpoints (repeated pairs allowed) and 40 hinges with four distinct vertices.
    std::mt19937 rng(11);
    std::uniform_int_distribution<uint> pick(0, 39);
    std::vector<uint2> springs;
    while (springs.size() < 120) {
        const uint a = pick(rng), b = pick(rng);
        if (a != b) springs.push_back(uint2(a, b));
    }
    std::vector<uint4> hinges;
    while (hinges.size() < 40) {
        const uint4 h(pick(rng), pick(rng), pick(rng), pick(rng));
        if (std::set<uint>{h.x, h.y, h.z, h.w}.size() == 4) hinges.push_back(h);
    }
    const HostSimulationData sim = colored_record(40, springs, hinges);

    const Lists spring_clusters = csr_lists(sim.spring_clusters_csr);
    // Springs conflict when they share any endpoint; hinges below conflict when they share any of
    // their four vertices.
    expect_greedy_partition(spring_clusters, springs.size(), [&](uint a, uint b) {
        return springs[a].x == springs[b].x || springs[a].x == springs[b].y || springs[a].y == springs[b].x ||
               springs[a].y == springs[b].y;
    });
    EXPECT_EQ(sim.spring_cluster_prefix.back(), springs.size());
    const Lists hinge_clusters = csr_lists(sim.bending_clusters_csr);
    expect_greedy_partition(hinge_clusters, hinges.size(), [&](uint a, uint b) {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                if (hinges[a][i] == hinges[b][j]) return true;
        return false;
    });
    EXPECT_EQ(sim.bending_cluster_prefix.back(), hinges.size());
    const Lists dof_clusters = csr_lists(sim.dof_clusters_csr);
    expect_greedy_partition(dof_clusters, 40, [&](uint a, uint b) {
        const auto& adj = sim.vert_adj_dofs[a];
        // binary_search requires each vert_adj_dofs list to be sorted in ascending order.
        return std::binary_search(adj.begin(), adj.end(), b);
    });
    EXPECT_EQ(sim.dof_cluster_prefix.back(), 40u);
    // Each DOF's cluster index must name the CSR list that contains it.
    for (std::size_t k = 0; k < dof_clusters.size(); ++k)
        for (uint d : dof_clusters[k]) EXPECT_EQ(sim.sa_dof_cluster_index[d], k);
}

TEST(ConstraintColoring, UploadCopiesTheNonEmptyGroups) {
    HostSimulationData host = colored_record(4, {uint2(0, 1), uint2(1, 2), uint2(2, 3)}, {});
    DeviceSimulationData device;
    test::KernelTestDevice dev;
    // The upload copies each host group that has elements; the hinge group is empty here.
    Initializer::upload_colored_data(dev.device, dev.stream, &host, &device);
    EXPECT_EQ(device.num_spring_clusters, 2u);
    EXPECT_EQ(device.num_bending_clusters, 0u);
    EXPECT_EQ(device.num_dof_clusters, 2u);
    EXPECT_TRUE(test::device_equals_host(dev.stream, device.sa_clustered_spring_edges, host.sa_clustered_spring_edges));
    EXPECT_TRUE(test::device_equals_host(dev.stream, device.sa_clustered_spring_rest_length, host.sa_clustered_spring_rest_length));
    EXPECT_TRUE(test::device_equals_host(dev.stream, device.spring_clusters_csr, host.spring_clusters_csr));
    EXPECT_TRUE(test::device_equals_host(dev.stream, device.spring_cluster_prefix, host.spring_cluster_prefix));
    EXPECT_TRUE(test::device_equals_host(dev.stream, device.sa_clustered_spring_aux, host.sa_clustered_spring_aux));
    EXPECT_TRUE(test::device_equals_host(dev.stream, device.dof_cluster_prefix, host.dof_cluster_prefix));
    EXPECT_TRUE(test::device_equals_host(dev.stream, device.dof_clusters_csr, host.dof_clusters_csr));
    EXPECT_TRUE(test::device_equals_host(dev.stream, device.sa_dof_cluster_index, host.sa_dof_cluster_index));
    EXPECT_TRUE(test::device_equals_host(dev.stream, device.sa_dof_cluster_aux, host.sa_dof_cluster_aux));
    EXPECT_TRUE(test::device_equals_host(dev.stream, device.sa_dof_cluster_aux_matrix, host.sa_dof_cluster_aux_matrix));
    // No hinges: the bending group is not uploaded.
    EXPECT_FALSE(device.sa_clustered_bending_edges.valid());
    EXPECT_FALSE(device.bending_cluster_prefix.valid());
    EXPECT_FALSE(device.sa_clustered_bending_q.valid());
}

}  // namespace
}  // namespace qrl
