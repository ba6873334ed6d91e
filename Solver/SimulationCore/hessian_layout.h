#pragma once
// Block-sparse layout of the Newton system's off-diagonal 3x3 blocks.
//
// Every pair of DOFs that share an element of any family gets one block per ordering.
// `vert_adj_dofs` lists, per DOF, its neighbours ascending; `vert_adj_dofs_csr` flattens
// them (N + 1 offsets, then the lists), and the CSR value positions are the triplet slots:
// block (r, c) sits at slot o[r] + (index of c in r's list). The triplet arrays are padded
// to a multiple of 256 slots; `sa_cgA_offdiag_triplet_info` holds {row, column, flag word}
// per slot (flag words: triplet_segment_flags), padding {0xFFFFFFFF, 0xFFFFFFFF, 0}. The
// triplets carry the same words from their creation on, so the info is only needed where
// triplets are created; the solver releases it once the device triplets exist (the host
// frame derives it again from the CSR list when it first sizes its own triplets). Each
// family's `offdiag_triplet_offsets` maps element e's ordered local pair q (row-major over
// (ii, jj), ii != jj) to its slot's position within the row of v_ii (one byte) at
// e*k*(k-1) + q; soft inertia holds the single entry 0.

#include "Solver/Core/float_n.h"
#include "Solver/Core/matrix_triplet.h"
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
/// and fills the triplet info (the triplets themselves are Newton scratch, created by
/// size_host_newton_scratch), checks the layout and fills every family's
/// `offdiag_triplet_offsets`. A DOF with more than 255 neighbours is a topology error of the
/// input: std::runtime_error "Adjacent count out of range {}" (its neighbour count).
void build_hessian_layout(HostSimulationData* sim);

/// {row, column, flag word} of every slot of the layout over `csr` (the offsets and lists
/// of `vert_adj_dofs_csr` for `num_dof` DOFs): the CSR length rounded up to whole blocks of
/// 256 slots, padding {0xFFFFFFFF, 0xFFFFFFFF, 0}.
std::vector<uint3> triplet_layout_info(const std::vector<uint>& csr, uint num_dof);

/// The number of slots of that layout: the CSR length rounded up to a multiple of 256.
std::size_t triplet_layout_slots(const std::vector<uint>& csr);

/// A triplet as the layout creates it: the index words of its info and a zero block. The
/// index words are written only here; the Newton iterations clear and sum the blocks.
inline MatrixTriplet3x3 layout_triplet(const uint3& info) {
    return make_matrix_triplet(info.x, info.y, info.z, float3x3(0.0f));
}

/// The triplets of a layout, one per info entry.
std::vector<MatrixTriplet3x3> layout_triplets(const std::vector<uint3>& info);

/// Verifies the segment structure of the triplet info against the CSR list it was built
/// from (csr.size() = L slots; info holds whole blocks of 256). Any inconsistency is a
/// broken invariant and fatal.
void check_triplet_layout(const std::vector<uint3>& info, const std::vector<uint>& csr);

}  // namespace qrl::Initializer
