#pragma once
// Block-sparse layout of the Newton system's off-diagonal 3x3 blocks.
//
// Every pair of DOFs that share an element of any family gets one block per ordering.
// `vert_adj_dofs` lists, per DOF, its neighbours ascending; `vert_adj_dofs_csr` flattens
// them (N + 1 offsets, then the lists), and the CSR value positions are the triplet slots:
// block (r, c) sits at slot o[r] + (index of c in r's list). The triplet arrays are padded
// to a multiple of 256 slots; `sa_cgA_offdiag_triplet_info` holds {row, column, flag word}
// per slot (flag words: triplet_segment_flags), padding {0xFFFFFFFF, 0xFFFFFFFF, 0}. Each
// family's `offdiag_triplet_offsets` maps element e's ordered local pair q (row-major over
// (ii, jj), ii != jj) to its slot's position within the row of v_ii (one byte) at
// e*k*(k-1) + q; soft inertia holds the single entry 0.

#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/simulation_data.h"

#include <span>
#include <vector>

namespace qrl::Initializer {

/// Largest number of neighbours one DOF may have.
inline constexpr uint max_adjacent_dofs = 255;

/// Adds, for every ordered pair (ii, jj), ii != jj, of one element's DOFs in row-major
/// order, DOF dofs[jj] to the list of dofs[ii] unless it is there already. An element that
/// lists one DOF twice is a topology error of the input: std::runtime_error
/// "Constraint topology contains a self adjacency at vertex {}.".
void insert_element_dof_pairs(std::vector<std::vector<uint>>& vert_adj_dofs, std::span<const uint> dofs);

/// Builds the layout from the collected `vert_adj_dofs` (one list per DOF) and the
/// families' element arrays: sorts the lists, flattens them to `vert_adj_dofs_csr`, sizes
/// and fills the triplets and their info, checks the layout and fills every family's
/// `offdiag_triplet_offsets`. A DOF with more than 255 neighbours is a topology error of the
/// input: std::runtime_error "Adjacent count out of range {}" (its neighbour count).
void build_hessian_layout(HostSimulationData* sim);

/// Verifies the segment structure of the triplet info against the CSR list it was built
/// from (csr.size() = L slots; info holds whole blocks of 256). Any inconsistency is a
/// broken invariant and fatal.
void check_triplet_layout(const std::vector<uint3>& info, const std::vector<uint>& csr);

}  // namespace qrl::Initializer
