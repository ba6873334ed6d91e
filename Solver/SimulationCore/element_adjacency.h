#pragma once
// Record heads of the element families and the DOF adjacency they induce. Runs once the
// element arrays of all seven records and `num_dof` are filled: for each non-empty family,
// in the order soft inertia, springs, stretch faces, bending edges, tetrahedra, affine
// inertia, affine orthogonality, it logs the family, sizes its zero `gradients` (n*k) and
// `hessians` (n times the blocks an element keeps), lists per DOF the family's elements touching it
// (`vert_adj_elements`, ascending, and its CSR form) and adds the element's DOF pairs to
// `vert_adj_dofs`; then it builds the Hessian layout from that adjacency.

#include "Solver/SimulationCore/element_dofs.h"
#include "Solver/SimulationCore/simulation_data.h"

#include <cstddef>
#include <type_traits>

namespace qrl::Initializer {

/// The length of a family's Newton scratch member: n*k for `gradients`, n times the blocks
/// an element keeps (hessian_blocks_of) for `hessians` (n elements of stride k), or, for a
/// factored family, n for `hessian_factors` and 0 for the other two; 0 for any other member
/// of the record.
template <typename Record>
std::size_t newton_scratch_length(const Record& record, const void* member) {
    const std::size_t n = element_dofs(record).size(), k = Record::stride;
    if constexpr (Record::factored_hessian) {
        return member == &record.hessian_factors ? n : 0;
    } else {
        if (member == &record.gradients) return n * k;
        if (member == &record.hessians) return n * Constitutions::hessian_blocks_of<Record>;
        return 0;
    }
}

/// Sizes one family record's Newton scratch members (visit_newton_scratch) to their
/// lengths, zero-filled, where a member's length is not the one it needs; nothing for a
/// family without elements.
template <typename Record>
void size_newton_scratch(Record& record) {
    if (element_dofs(record).empty()) return;
    Record::visit_newton_scratch(
        [&](auto& member) {
            using T = typename std::remove_cvref_t<decltype(member)>::value_type;
            const std::size_t n = newton_scratch_length(record, &member);
            if (member.size() != n) {
                if constexpr (std::is_constructible_v<T, float>) member.assign(n, T(0.0f));
                else member.assign(n, T{});  // a plain struct of floats: all zero
            }
        },
        record);
}

/// Sizes the host record's Newton scratch, the arrays that the host frame writes and reads
/// within one Newton iteration and the device frame never touches: every non-empty family's
/// `gradients` and `hessians` (or Hessian factors), zero-filled, and the off-diagonal triplets
/// `sa_cgA_offdiag_triplet`, created from the layout (index words, zero blocks: one per slot
/// of `sa_cgA_offdiag_triplet_info`, or, once that is released, of the layout the CSR list
/// `vert_adj_dofs_csr` gives), wherever a member's length is not the one it needs. Members of
/// the right length keep their contents.
void size_host_newton_scratch(HostSimulationData& sim);

/// Frees the host Newton scratch (size_host_newton_scratch sizes it again).
void release_host_newton_scratch(HostSimulationData& sim);

/// Fills every family's head members, `vert_adj_dofs`, `vert_adj_dofs_csr`, the triplet
/// info and the offset maps. The Newton scratch (the families' gradients and Hessians, the
/// triplets) is left empty: size_host_newton_scratch creates it where a host frame needs it,
/// and the device records are created from the lengths alone, so a large scene never holds
/// a host copy it does not use. Topology errors of the input (an element listing one DOF
/// twice, a DOF with more than 255 neighbours) throw std::runtime_error.
void init_element_adjacency(HostSimulationData* sim);

}  // namespace qrl::Initializer
