#pragma once
// Greedy colouring of the springs, the bending edges and the DOFs into clusters whose
// members share no vertex (elements) or are not adjacent (DOFs), so that one cluster can
// be processed in parallel without write conflicts; the springs and bending edges are
// stored again cluster by cluster. Reads the element records, their per-DOF element lists
// and `vert_adj_dofs`, so it runs after the element adjacency is built.

#include "Compute/device.h"
#include "Compute/stream.h"
#include "Solver/SimulationCore/simulation_data.h"

#include <string_view>
#include <vector>

namespace qrl::Initializer {

/// Fills the colouring members of the host record (cluster counts, CSR lists and prefixes,
/// the reordered springs and bending edges, the DOF cluster index and the zero aux arrays).
void init_colored_data(HostSimulationData* host_sim);

/// Copies the cluster counts and uploads the non-empty groups of colouring members, then
/// synchronises the stream.
void upload_colored_data(const compute::Device& device, compute::Stream& stream, HostSimulationData* host_sim,
                         DeviceSimulationData* device_sim);

/// Rounds over the elements in index order: each round takes every remaining element that
/// shares no vertex with an element taken earlier in the same round. `vert_adj_elements`
/// lists per vertex the elements touching it; the first `vertices_per_element` components
/// of each element are its vertices. Appends one cluster per round and logs the count.
template <typename Element>
void color_elements_by_vertices(std::string_view name, std::vector<std::vector<uint>>& clusters,
                                const std::vector<std::vector<uint>>& vert_adj_elements,
                                const std::vector<Element>& elements, uint vertices_per_element);

/// The same rounds over nodes 0 .. n-1 of a graph given by its neighbour lists; `prefix`
/// gets clusters + 1 entries, entry k the total size of the clusters before k.
void color_nodes_by_adjacency(const std::vector<std::vector<uint>>& adjacency, std::vector<std::vector<uint>>& clusters,
                              std::vector<uint>& prefix);

}  // namespace qrl::Initializer
