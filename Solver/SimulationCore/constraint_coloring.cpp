/*
 * Splits springs, bending edges and DOFs into conflict-free clusters by repeated greedy passes in
 * index order, then stores the element data again cluster by cluster on the host and uploads it.
 * greedy_rounds does the colouring both for elements that share vertices and for adjacent DOFs.
 * Its clusters feed cluster_prefix for the start slots and write_in_cluster_order for the
 * reordered arrays, so slot s of a reordered array belongs to cluster k exactly when prefix[k] <=
 * s < prefix[k + 1]. init_colored_data must run before upload_colored_data, which copies only the
 * groups it finds non-empty.
 */
#include "Solver/SimulationCore/constraint_coloring.h"

#include "Compute/log.h"
#include "Solver/SimulationCore/upload_host_vector.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/csr_list.h"

namespace qrl::Initializer {

namespace {

/// Greedy rounds over items 0 .. n-1; block(i, blocked) marks what taking i excludes.
template <typename BlockFn>
void greedy_rounds(std::size_t n, std::vector<std::vector<uint>>& clusters, BlockFn&& block) {
    // done marks items already placed in some cluster; each item is placed exactly once, since a
    // round takes only unblocked items and marks each one done as it takes it.
    std::vector<char> done(n, 0);
    std::vector<char> blocked;
    std::size_t taken = 0;
    while (taken < n) {
        // Each round starts by blocking only the placed items, so an item excluded last round can
        // be taken now. The first unplaced item is never blocked at the start, so each round takes
        // at least one item and the loop ends after at most n rounds; n = 0 gives no clusters.
        blocked = done;
        std::vector<uint> cluster;
        for (std::size_t i = 0; i < n; ++i) {
            if (blocked[i]) continue;
            done[i] = 1;
            // Blocking i itself keeps it out of the rest of this round whether or not block()
            // lists it.
            blocked[i] = 1;
            cluster.push_back(static_cast<uint>(i));
            // block() may only mark indices below n, as blocked has n entries. Example with
            // conflicts 0-1 and 1-2: round one takes 0 and blocks 1, skips 1, then takes 2; round
            // two takes 1, giving clusters {0, 2} then {1}.
            block(static_cast<uint>(i), blocked);
        }
        taken += cluster.size();
        clusters.push_back(std::move(cluster));
    }
}

/// clusters + 1 running sums of the cluster sizes.
std::vector<uint> cluster_prefix(const std::vector<std::vector<uint>>& clusters) {
    std::vector<uint> prefix(clusters.size() + 1, 0u);
    // Entry k + 1 adds cluster k's size to entry k: sizes 3 and 2 give {0, 3, 5}, so the last
    // entry is the total count.
    for (std::size_t k = 0; k < clusters.size(); ++k) prefix[k + 1] = prefix[k] + static_cast<uint>(clusters[k].size());
    return prefix;
}

/// Calls write(slot, member) for every member of every cluster, slot running over the
/// clusters in order; returns the number of slots written.
template <typename Write>
uint write_in_cluster_order(const std::vector<std::vector<uint>>& clusters, Write&& write) {
    // offset is read by reference inside the parallel body, so it advances only after the
    // parallel_for over the current cluster has returned.
    uint offset = 0;
    for (const auto& cluster : clusters) {
        // Members of one cluster go to consecutive slots in parallel, and the clusters are written
        // one after another, matching the prefix that cluster_prefix gives.
        CpuParallel::parallel_for(0, static_cast<uint>(cluster.size()), [&](uint j) { write(offset + j, cluster[j]); });
        offset += static_cast<uint>(cluster.size());
    }
    return offset;
}

}  // namespace

template <typename Element>
void color_elements_by_vertices(std::string_view name, std::vector<std::vector<uint>>& clusters,
                                const std::vector<std::vector<uint>>& vert_adj_elements,
                                const std::vector<Element>& elements, uint vertices_per_element) {
    // Clusters already in the vector are kept; first_cluster lets the log count only the ones
    // appended here.
    const std::size_t first_cluster = clusters.size();
    greedy_rounds(elements.size(), clusters, [&](uint i, std::vector<char>& blocked) {
        for (uint j = 0; j < vertices_per_element; ++j) {
            // Every element that touches any of i's vertices is blocked, so no cluster holds two
            // elements that share a vertex. Each vertex component of elements[i] must be a valid
            // index into vert_adj_elements.
            for (const uint other : vert_adj_elements[elements[i][j]]) blocked[other] = 1;
        }
    });
    compute::log_info("Cluster Count of {} = {}", name, clusters.size() - first_cluster);
}

// Explicit instantiations: uint2 for the two-vertex springs and uint4 for the four-vertex bending
// edges.
template void color_elements_by_vertices<uint2>(std::string_view, std::vector<std::vector<uint>>&,
                                                const std::vector<std::vector<uint>>&, const std::vector<uint2>&, uint);
template void color_elements_by_vertices<uint4>(std::string_view, std::vector<std::vector<uint>>&,
                                                const std::vector<std::vector<uint>>&, const std::vector<uint4>&, uint);

void color_nodes_by_adjacency(const std::vector<std::vector<uint>>& adjacency, std::vector<std::vector<uint>>& clusters,
                              std::vector<uint>& prefix) {
    greedy_rounds(adjacency.size(), clusters, [&](uint i, std::vector<char>& blocked) {
        // The neighbours of i are blocked, so no two adjacent nodes share a cluster; the lists
        // need not contain i itself.
        for (const uint other : adjacency[i]) blocked[other] = 1;
    });
    // The prefix covers every cluster in the vector, including any that were present before the
    // call.
    prefix = cluster_prefix(clusters);
}

void init_colored_data(HostSimulationData* host_sim) {
    HostSimulationData& sim = *host_sim;
    const auto& springs = sim.stretch_springs;
    const auto& hinges = sim.bending_edges;
    const uint num_springs = static_cast<uint>(springs.edges.size());
    const uint num_hinges = static_cast<uint>(hinges.edges.size());
    const uint num_dof = sim.num_dof;

    std::vector<std::vector<uint>> spring_clusters;
    // Spring edges have 2 vertex components and bending edges 4; each family gets its own fresh
    // cluster vector, so its prefix starts at 0.
    color_elements_by_vertices("Distance  Spring Constraint", spring_clusters, springs.vert_adj_elements, springs.edges, 2);
    std::vector<std::vector<uint>> bending_clusters;
    color_elements_by_vertices("Bending   Angle  Constraint", bending_clusters, hinges.vert_adj_elements, hinges.edges, 4);

    sim.num_spring_clusters = static_cast<uint>(spring_clusters.size());
    sim.num_bending_clusters = static_cast<uint>(bending_clusters.size());
    sim.spring_cluster_prefix = cluster_prefix(spring_clusters);
    sim.bending_cluster_prefix = cluster_prefix(bending_clusters);
    flatten_to_csr(sim.spring_clusters_csr, spring_clusters);
    flatten_to_csr(sim.bending_clusters_csr, bending_clusters);

    // 12 floats per DOF, the same count as one XMatrix<4, 3>; both aux arrays start zeroed.
    sim.sa_dof_cluster_aux.assign(static_cast<std::size_t>(num_dof) * 12, 0.0f);
    sim.sa_dof_cluster_aux_matrix.assign(num_dof, XMatrix<4, 3>{});

    std::vector<std::vector<uint>> dof_clusters;
    // DOF colouring reads vert_adj_dofs, so the element adjacency must already have filled it.
    color_nodes_by_adjacency(sim.vert_adj_dofs, dof_clusters, sim.dof_cluster_prefix);
    sim.num_dof_clusters = static_cast<uint>(dof_clusters.size());
    flatten_to_csr(sim.dof_clusters_csr, dof_clusters);
    sim.sa_dof_cluster_index.assign(num_dof, 0u);
    // Each DOF lies in exactly one cluster, so every entry of sa_dof_cluster_index is overwritten
    // with its cluster number, and the parallel writes within one cluster touch distinct entries.
    for (uint k = 0; k < dof_clusters.size(); ++k) {
        const auto& cluster = dof_clusters[k];
        CpuParallel::parallel_for(0, static_cast<uint>(cluster.size()), [&](uint j) { sim.sa_dof_cluster_index[cluster[j]] = k; });
    }

    sim.sa_clustered_spring_edges.assign(num_springs, uint2(0u));
    sim.sa_clustered_spring_rest_length.assign(num_springs, 0.0f);
    sim.sa_clustered_spring_aux.assign(num_springs, 0.0f);
    // Slot order is cluster order, so cluster k's springs sit from spring_cluster_prefix[k] up to
    // the next prefix entry; the aux array stays zero.
    const uint springs_written = write_in_cluster_order(spring_clusters, [&](uint slot, uint spring) {
        sim.sa_clustered_spring_edges[slot] = springs.edges[spring];
        sim.sa_clustered_spring_rest_length[slot] = springs.rest_length[spring];
    });
    // greedy_rounds places each spring once, so the sum of the cluster sizes equals num_springs;
    // any other count is reported through log_fatal.
    if (springs_written != num_springs) compute::log_fatal("Sum of Mass Spring Cluster Is Not Equal  Than Orig");

    sim.sa_clustered_bending_edges.assign(num_hinges, uint4(0u));
    sim.sa_clustered_bending_rest_angle.assign(num_hinges, 0.0f);
    // The quadratic bending matrices follow the record: present only when it holds them.
    const bool quadratic = !hinges.quadratic_bending_matrix.empty();
    // Without quadratic matrices this array stays empty, and upload_colored_data tests that
    // emptiness to skip its upload.
    sim.sa_clustered_bending_q.assign(quadratic ? num_hinges : 0, float4x4(0.0f));
    sim.sa_clustered_bending_aux.assign(num_hinges, 0.0f);
    const uint hinges_written = write_in_cluster_order(bending_clusters, [&](uint slot, uint hinge) {
        sim.sa_clustered_bending_edges[slot] = hinges.edges[hinge];
        sim.sa_clustered_bending_rest_angle[slot] = hinges.rest_angle[hinge];
        if (quadratic) sim.sa_clustered_bending_q[slot] = hinges.quadratic_bending_matrix[hinge];
    });
    // The same count check for the bending edges.
    if (hinges_written != num_hinges) compute::log_fatal("Sum of Bending Cluster Is Not Equal Than Orig");
}

void upload_colored_data(const compute::Device& device, compute::Stream& stream, HostSimulationData* host_sim,
                         DeviceSimulationData* device_sim) {
    const HostSimulationData& h = *host_sim;
    DeviceSimulationData& d = *device_sim;
    // The cluster counts are copied even when the matching arrays are empty.
    d.num_spring_clusters = h.num_spring_clusters;
    d.num_bending_clusters = h.num_bending_clusters;
    d.num_dof_clusters = h.num_dof_clusters;
    // Each group is uploaded only when its first array is non-empty; here the spring edges stand
    // for the whole spring group.
    if (!h.sa_clustered_spring_edges.empty()) {
        stream << upload_host_vector(device, d.sa_clustered_spring_edges, h.sa_clustered_spring_edges)
               << upload_host_vector(device, d.sa_clustered_spring_rest_length, h.sa_clustered_spring_rest_length)
               << upload_host_vector(device, d.spring_clusters_csr, h.spring_clusters_csr)
               << upload_host_vector(device, d.spring_cluster_prefix, h.spring_cluster_prefix)
               << upload_host_vector(device, d.sa_clustered_spring_aux, h.sa_clustered_spring_aux);
    }
    if (!h.sa_clustered_bending_edges.empty()) {
        stream << upload_host_vector(device, d.sa_clustered_bending_edges, h.sa_clustered_bending_edges)
               << upload_host_vector(device, d.sa_clustered_bending_rest_angle, h.sa_clustered_bending_rest_angle)
               << upload_host_vector(device, d.bending_clusters_csr, h.bending_clusters_csr)
               << upload_host_vector(device, d.bending_cluster_prefix, h.bending_cluster_prefix)
               << upload_host_vector(device, d.sa_clustered_bending_aux, h.sa_clustered_bending_aux);
    }
    // The quadratic matrices are uploaded on their own, since they exist only when the bending
    // record holds them.
    if (!h.sa_clustered_bending_q.empty()) {
        stream << upload_host_vector(device, d.sa_clustered_bending_q, h.sa_clustered_bending_q);
    }
    // The DOF group is keyed by dof_cluster_prefix, which has at least one entry once
    // color_nodes_by_adjacency has run.
    if (!h.dof_cluster_prefix.empty()) {
        stream << upload_host_vector(device, d.dof_cluster_prefix, h.dof_cluster_prefix)
               << upload_host_vector(device, d.dof_clusters_csr, h.dof_clusters_csr)
               << upload_host_vector(device, d.sa_dof_cluster_index, h.sa_dof_cluster_index)
               << upload_host_vector(device, d.sa_dof_cluster_aux, h.sa_dof_cluster_aux)
               << upload_host_vector(device, d.sa_dof_cluster_aux_matrix, h.sa_dof_cluster_aux_matrix);
    }
    // The synchronize command is queued on the same stream after all the queued uploads.
    stream << compute::synchronize();
}

}  // namespace qrl::Initializer
