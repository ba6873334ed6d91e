#pragma once
// Download and preprocessing of the edge-face (EF) intersection pairs that the detection
// kernels left on the device, at the start of every untangling pass:
//   - a canonical order (edge id, face id, record bytes), so the result does not depend on
//     the order in which device threads appended the pairs (for every method);
//   - the adjacency between pairs: two pairs are adjacent when they are the two ends of one
//     segment of an intersection curve, that is, when they lie on the same pair of
//     triangles (one of each side);
//   - optionally the removal of near-degenerate pairs that touch no regular pair;
//   - loop-vertex pairs, which close a curve where it passes through a mesh vertex m shared
//     by the intersecting edge's triangle and the intersected face: all five vertex words
//     hold m, bary = (1, 1, 0), dir = 0, scale = 0, index pair (t, F) with t an edge of the
//     edge's side ending at m. Later stages recognise them by vertex word 0 equal to word 1
//     or by an id at least the count before augmentation;
//   - per-pair intersection points and curve lengths.
// The preprocessed list replaces the pair list on the host and on the device (records and
// their index pairs).
//
// "[DET]" fingerprint lines (prp_debug only) let two runs be compared for identical input.

#include "Compute/function_ref.h"
#include "Compute/stream.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace qrl {

/// Below this distance to an end (edge parameter) or to a side (face barycentric) an EF pair
/// is near-degenerate.
inline constexpr float ef_pair_degenerate_threshold = 1e-4f;

/// What one preprocessing pass did; the fingerprints are computed only with prp_debug and
/// without GIA (has_fingerprints).
struct EfPairPreprocessReport {
    uint input_count = 0;                // pairs at entry
    uint degenerate_count = 0;           // near-degenerate pairs (only with the filter on)
    uint degenerate_kept = 0;            // of those, the ones next to a regular pair
    uint count_before_augmentation = 0;  // pairs before the loop-vertex pairs were added
    uint loop_pair_count = 0;            // loop-vertex pairs added
    bool has_fingerprints = false;
    std::uint64_t sorted_ef = 0;           // "[DET] P0_sorted_ef"
    std::uint64_t sorted_indices = 0;      // "[DET] P0a_sorted_indices"
    std::uint64_t canonical_multiset = 0;  // "[DET] P0b_canonical_multiset"
    std::uint64_t duplicate_keys = 0;      // sorted positions whose index pair equals the previous one
};

/// Downloads the EF pairs counted in element 1 of the host narrow_phase_count into the host
/// narrow_phase_list_ef and narrow_phase_list_ef_indices (each host list first takes its
/// device list's length) and waits. The count is clamped to what both device lists hold; a
/// clamped count is written back and logged as a warning. A pair whose edge, face or vertex
/// ids (bit 31 cleared) are out of range is fatal. Nothing happens for a zero count.
void download_intersection_list(compute::Stream& stream, const DeviceCollisionData& device_collision,
                                HostCollisionData& host_collision, const HostMeshData& mesh);

/// True when the pair lies within ef_pair_degenerate_threshold of an end of its edge or of a
/// side of its face: min(t, 1 − t) or min(u, v, 1 − u − v) below it.
bool is_degenerate_ef_pair(const CollisionPair::EfPair& pair);

/// The pairs adjacent to pair `pair` (edge `edge`, face `face`), each listed once per match:
/// first, for every edge e2 of edge_adj_edges[edge] in order, the pairs j ≠ pair of e2 with
/// face F (they cross a triangle next to the edge through the same face); then, for every
/// pair j ≠ pair of face_pairs[face] in order and every face T of edge_adj_faces[edge] in
/// order with face(j) = T, j when edge(j) ≠ edge (j's edge lies on F and pierces a triangle
/// next to the edge). edge_pairs lists per edge its pair ids ascending; face_pairs per face
/// the pairs whose edge lies on the face, its three edges' lists concatenated.
std::vector<uint> compute_adj_pairs(uint edge, uint face, uint pair, const std::vector<std::vector<uint>>& edge_pairs,
                                    const std::vector<std::vector<uint>>& face_pairs,
                                    const std::vector<std::vector<uint>>& edge_adj_edges,
                                    const std::vector<std::vector<uint>>& edge_adj_faces,
                                    const std::vector<uint2>& indices);

/// The adjacency of every pair of the index list (edge id, face id), by compute_adj_pairs
/// over the mesh's per-edge lists (edge_adj_edges, edge_adj_faces) and face edges.
std::vector<std::vector<uint>> build_ef_pair_adjacency(const std::vector<uint2>& indices, const HostMeshData& mesh);

/// Appends the loop records of pair `pair` (edge `edge` = (a, b), face F = `face`): for every
/// face T next to the edge, in order, whose vertex m opposite the edge is a vertex of F, the
/// index pair (t, F) to loop_index_pairs and (m, pair) to loop_records, t being the first
/// edge of T other than the edge that ends at m. An edge that is not an edge of T is fatal.
void find_loop_vertex(uint edge, uint face, uint pair, const HostMeshData& mesh, std::vector<uint2>& loop_index_pairs,
                      std::vector<uint2>& loop_records);

/// The host part of the preprocessing: canonical order ("[DET]" lines with prp_debug,
/// without GIA), adjacency, the degenerate filter (only when ignore_near_zero_dist_pairs is
/// off), loop records and loop-vertex pairs (without GIA one per loop record; with GIA one
/// per distinct loop vertex, ascending, shared by all its source pairs), first neighbours,
/// points and lengths. Rewrites the host count and pair lists, and the untangling members
/// ef_pair_id_pairs, ef_pair_adj_pairs_ext, loop_vertex_pairs, ef_pair_pos_2d,
/// ef_pair_pos_3D and ef_pair_length (all of the new count's length). A zero count empties
/// them all.
EfPairPreprocessReport preprocess_ef_pairs(HostCollisionData& collision, HostUntanglingData& untangling,
                                           const HostMeshData& mesh, const HostSimulationData& sim,
                                           const SceneParams& params);

/// Grows the device EF list and its index list together to hold at least `count` entries
/// before an upload (the detection kernels write both, so their capacities must agree); the
/// resolver passes its device buffer growth here, `name` naming the list in its log line.
using GrowEfPairList = compute::FunctionRef<void(compute::Buffer<CollisionPair::EfPair>& list,
                                                 compute::Buffer<uint2>& indices, uint count, std::string_view name)>;

/// The hand-back of the host pair list: grows the device narrow_phase_list_ef with its index
/// list to the host count (`name` in the growth's log line), uploads the count into element
/// 1 of the device narrow_phase_count, then the records and their (edge, face) index pairs
/// (a grown index list holds nothing of its own, and readers pair the two lists by slot),
/// and waits. With a zero count only the count is uploaded.
void hand_back_ef_pairs(compute::Stream& stream, DeviceCollisionData& device_collision,
                        const HostCollisionData& host_collision, GrowEfPairList grow, std::string_view name);

/// preprocess_ef_pairs, then hand_back_ef_pairs with the name "narrow_phase_list_ef
/// (augmented)".
EfPairPreprocessReport host_preprocess_ef_pairs(compute::Stream& stream, DeviceCollisionData& device_collision,
                                                HostCollisionData& host_collision, HostUntanglingData& untangling,
                                                const HostMeshData& mesh, const HostSimulationData& sim,
                                                const SceneParams& params, GrowEfPairList grow);

}  // namespace qrl
