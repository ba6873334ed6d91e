#pragma once
// Intersection contours: the connected pieces of the intersection between two surfaces,
// built from the adjacency of the preprocessed edge-face (EF) pairs; every pair gets a side
// (0 or 1) inside its contour, and every contour a topological type (ContourType).
//
// Sides: an adjacency link between two pairs whose faces differ (any of the three face
// vertex words, bit 31 cleared) swaps the roles of the two meshes (the edge now lies on the
// mesh whose face it crossed), so it flips the side; a link between pairs of one face keeps
// it. Side 0 is the side of the edge of the contour's first pair.
//
// Classification: boundary pairs are pairs whose mesh edge has fewer than two faces; loop
// pairs are the loop-vertex pairs of the preprocessing. The GIA classification finds loop
// pairs by their id (at least the count before augmentation); the PRP classification by
// vertex word 0 equal to word 1, and it also calls an open chain without boundary pairs
// (a pair outside the loop pairs with a single neighbour) Undefined where GIA says Closed.

#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"

#include <array>
#include <cstdint>
#include <vector>

namespace qrl {

/// The components of the pair graph `adjacency` (per pair, its adjacent pairs) with per-link
/// flips `flips` (same shape): components in order of their smallest pair, pairs in
/// depth-first discovery order (neighbours marked when pushed). `sides` is resized to the
/// pair count and receives every pair's side (its flip sum from the component's first pair,
/// modulo 2).
std::vector<std::vector<uint>> contour_flood_filling_template(const std::vector<std::vector<uint>>& adjacency,
                                                              const std::vector<std::vector<uint>>& flips,
                                                              std::vector<uint>& sides);

/// Builds the contours of the current pairs (count in element 1 of the host
/// narrow_phase_count) from ef_pair_adj_pairs_ext: writes ef_pair_adj_pairs_ext_flip,
/// intersection_contours, ef_pair_mesh_index (sides) and ef_pair_contour_index (per pair
/// its contour). num_contours is not touched.
void intersection_contour_construction_from_ext_adjacent(HostUntanglingData& untangling,
                                                         const HostCollisionData& collision);

/// Per current pair, 1 when its mesh edge (first word of its index pair) has fewer than two
/// adjacent faces, else 0.
std::vector<std::uint8_t> compute_ef_pair_boundary_flags(const HostCollisionData& collision,
                                                         const HostMeshData& mesh);

/// The GIA classification of contour `contour`: loop pairs are the pairs with id at least
/// count_before_augmentation; boundary pairs those flagged in boundary_flags (loop pairs
/// included); s0, s1 the sides of the first two boundary pairs.
///   no boundary pair: Closed, Eight, LL for 0, 1, 2 loop pairs, mesh_closed (true, true);
///     more loop pairs Undefined, (false, false);
///   no loop pair, two boundary pairs: BBII when s0 = s1, mesh_closed true for side s0
///     only; else BIBI, (false, false);
///   one loop pair, one boundary pair: BLI, (false, false);
///   one loop pair, two boundary pairs: Cross, mesh_closed true for side s0 only;
///   anything else: Undefined, (false, false).
ContourTypeInfo identify_contour_type(const std::vector<std::uint8_t>& boundary_flags,
                                      const std::vector<uint>& ef_pair_mesh_index,
                                      const std::vector<std::vector<uint>>& intersection_contours,
                                      uint count_before_augmentation, uint contour);

/// The GIA classification of all contours: sets num_contours (one element) and
/// contour_types, and logs "Contour type {:10} count: {}" per type present.
void host_identify_contour_type(HostUntanglingData& untangling, const HostCollisionData& collision,
                                const HostMeshData& mesh);

/// The PRP classification of one contour (pair list `contour`): loop pairs are the pairs
/// whose vertex word 0 equals word 1 (their boundary flags are appended to
/// loop_boundary_flags, which the caller may keep across contours); with boundary pairs the
/// rules of identify_contour_type; without, Closed, Eight, LL for 0, 1, 2 loop pairs only
/// when no pair outside the loop pairs has exactly one adjacent pair, else Undefined.
ContourType classify_contour_type(const std::vector<CollisionPair::EfPair>& pairs,
                                  const std::vector<uint>& ef_pair_mesh_index,
                                  const std::vector<std::vector<uint>>& adjacency,
                                  const std::vector<std::uint8_t>& boundary_flags,
                                  std::vector<std::uint8_t>& loop_boundary_flags, const std::vector<uint>& contour);

/// The display colours of contours and response pairs, in palette order.
inline constexpr std::array<std::array<float, 3>, 10> intersection_curve_palette = {{{1.0f, 0.0f, 0.0f},
                                                                                     {0.0f, 1.0f, 0.0f},
                                                                                     {0.0f, 0.0f, 1.0f},
                                                                                     {1.0f, 1.0f, 0.0f},
                                                                                     {1.0f, 0.0f, 1.0f},
                                                                                     {0.0f, 1.0f, 1.0f},
                                                                                     {1.0f, 0.5f, 0.0f},
                                                                                     {0.5f, 0.0f, 1.0f},
                                                                                     {0.0f, 0.5f, 1.0f},
                                                                                     {0.5f, 1.0f, 0.0f}}};

/// The polylines that display the PRP response pairs and the contours:
///   - per response pair, its two closest points A, B (point-triangle: the vertex and the
///     weighted face point; edge-edge: the two weighted edge points; other types the
///     origin twice) as one segment, black when |A − B| is below the two first vertices'
///     contact thicknesses plus 1e-6, else palette entry (z / 2 + 1) mod 10, z the third
///     word of its index record;
///   - every pair's edge point ef_pair_pos_3D, then per pair of a contour below
///     process_contours_count one segment to each adjacent pair (so every link appears from
///     both ends), or a zero-length segment with an info line when it has none, coloured
///     by palette entry contour mod 10 (grey without contour indices).
/// Pairs are read up to the count clamped to the per-pair arrays present. An adjacency
/// entry that is not a pair id is fatal.
void get_intersection_curve_data(std::vector<std::array<float, 3>>& points, std::vector<std::array<uint, 2>>& segments,
                                 std::vector<std::array<float, 3>>& colours, const HostUntanglingData& untangling,
                                 const HostCollisionData& collision, const HostSimulationData& sim,
                                 uint process_contours_count);

}  // namespace qrl
