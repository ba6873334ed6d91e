#pragma once
// Regions around the intersection contours (GIA): for every contour and each of its two
// sides, the part of that side's mesh next to the intersection, found by flood filling the
// mesh from the crossing edges. The results are the region tables (per vertex, edge and
// face the ascending values 2·c + s of the regions it lies in, CSR) that the GIA response
// and the resolver's pair filters read.
//
// Keys and values. Inside the flood a region key k = 4·c + 2·s + b names one half of side s
// of contour c: the two keys that differ in b lie on the two sides of the intersection curve
// on that mesh. The tables store the value 2·c + s.
//
// Bits. host_identify_region gives every pair its key: pairs split by side, each contour
// walked along its curve (pairs ids need not follow the curve), and the bit flips from one
// pair of a group to the next unless the two pairs' mesh edges share exactly one endpoint in
// the same position (or the current edge is degenerate); the first pair of a group has bit 1.
// Consecutive crossing edges along the curve share the vertex on one side of it, so the
// halves come out consistent. Without adjacency lists the walk is the increasing id order.
//
// Flood. Each crossing edge seeds its first end into the half of the pair's key and its
// second end into the other half (an edge crossed several times is cut into sub-edges that
// meet at the midpoints of consecutive crossings, so only its extreme pieces seed). Each
// half then grows over mesh edges, never across the contour's own crossing edges nor into its
// loop vertices, at most two hops from the seeds, or without limit on a closed side. A closed
// side keeps only its smaller half (the bit-0 half on a tie; a BBII contour's closed side only
// the seeds of it); an open side keeps both halves. A closed side whose two flooded halves
// share a vertex is not cut in two by its contour (an open chain, where a crossing was lost):
// it is treated as open, its halves flooded two hops only, so no region spans a whole mesh.
// Contours of type Undefined get no region.

#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"

#include <array>
#include <vector>

namespace qrl {

/// No region key (a side without region).
inline constexpr int no_region_key = -1;

/// Writes ef_pair_region_bit (one key per current pair) from the pairs' sides, contours and
/// mesh edges. The pairs are the host EF pairs counted in narrow_phase_count[1].
void host_identify_region(HostUntanglingData& untangling, const HostCollisionData& collision,
                          const HostMeshData& mesh);

/// Builds the augmented geometry (gia_augmented_points, gia_augmented_edges,
/// gia_pair_split_edges), the half-region sets (gia_face_point_lists, gia_edge_point_lists)
/// and the three region tables from the contours, their types and ef_pair_region_bit; logs
/// one line per contour of a defined type. Returns per contour the chosen key of each side
/// (no_region_key when none).
std::vector<std::array<int, 2>> host_flood_filling(HostUntanglingData& untangling, const HostCollisionData& collision,
                                                   const HostMeshData& mesh, const HostSimulationData& sim);

/// Adds to the region tables, for each of the given contours (ascending ids) of a defined
/// type and each of its sides, the band along its curve: both ends of the side's crossing
/// edges (the seeds of both halves, gia_edge_point_lists) and the vertices of the side's faces
/// that the other side's edges cross (loop vertices left out). Nothing without tables or
/// seeds.
void host_add_contour_bands(HostUntanglingData& untangling, const HostCollisionData& collision,
                            const HostMeshData& mesh, const std::vector<uint>& contours);

/// Removes the region values of the given contours (ascending ids) from the three region
/// tables, so the pair filters keep contact and CCD on around them.
void host_drop_contour_regions(HostUntanglingData& untangling, const HostMeshData& mesh,
                               const std::vector<uint>& contours);

}  // namespace qrl
