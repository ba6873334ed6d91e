#pragma once
// The DOFs each element of a family touches, as the host stages that walk all families
// see them: the family's index array (soft-inertia vertices, spring edges, faces, hinges,
// tetrahedra, affine-body DOFs), one entry as an array of `stride` DOF indices, and a walk
// over the seven records in the order the record heads are built.

#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/simulation_data.h"

#include <array>
#include <vector>

namespace qrl {

/// One element's DOFs in local order.
inline std::array<uint, 1> element_dof_tuple(uint v) { return {v}; }
inline std::array<uint, 2> element_dof_tuple(const uint2& v) { return {v.x, v.y}; }
inline std::array<uint, 3> element_dof_tuple(const uint3& v) { return {v.x, v.y, v.z}; }
inline std::array<uint, 4> element_dof_tuple(const uint4& v) { return {v.x, v.y, v.z, v.w}; }

/// The index array of a family: one entry per element, holding the element's DOFs (host
/// records, device records and kernel views alike).
template <typename Record>
    requires requires { Record::element_indices; }
const auto& element_dofs(const Record& record) {
    return record.*Record::element_indices;
}
template <typename Record>
    requires requires { Record::element_indices; }
auto& element_dofs(Record& record) {
    return record.*Record::element_indices;
}

/// Calls f(sims.r...) for the seven records r of the simulation data (host, device, or a
/// host and a device record side by side), in the order soft inertia, springs, stretch
/// faces, bending edges, tetrahedra, affine inertia, affine orthogonality.
template <typename F, typename... Sims>
void visit_element_families(F&& f, Sims&... sims) {
    f(sims.soft_inertia...);
    f(sims.stretch_springs...);
    f(sims.stretch_faces...);
    f(sims.bending_edges...);
    f(sims.stress_tets...);
    f(sims.abd_inertia...);
    f(sims.abd_orthogonality...);
}

/// Calls f(record) for the seven records of one simulation data (const or not), in the
/// order of visit_element_families.
template <typename Sim, typename F>
void for_each_element_family(Sim& sim, F&& f) {
    visit_element_families(f, sim);
}

}  // namespace qrl
