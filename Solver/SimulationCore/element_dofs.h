#pragma once
// The DOFs each element of a family touches, as the host stages that walk all families
// see them: the family's index array (soft-inertia vertices, spring edges, faces, hinges,
// tetrahedra, affine-body DOFs), one entry as an array of `stride` DOF indices, and a walk
// over the seven host records in the order the record heads are built.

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

/// The index array of a family: one entry per element, holding the element's DOFs. Works
/// on host records, device records and their kernel views alike.
#define QRL_ELEMENT_DOFS(Record, member)                                                   \
    template <template <typename...> class C>                                              \
    auto& element_dofs(const Constitutions::Record<C>& r) { return r.member; }             \
    template <template <typename...> class C>                                              \
    auto& element_dofs(Constitutions::Record<C>& r) { return r.member; }
QRL_ELEMENT_DOFS(SoftInertia, vertices)
QRL_ELEMENT_DOFS(StretchSpring, edges)
QRL_ELEMENT_DOFS(StretchFace, faces)
QRL_ELEMENT_DOFS(BendingEdge, edges)
QRL_ELEMENT_DOFS(StressTet, tets)
QRL_ELEMENT_DOFS(AbdInertia, dofs)
QRL_ELEMENT_DOFS(AbdOrthogonality, dofs)
#undef QRL_ELEMENT_DOFS

/// Calls f(record) for the seven host records in the order soft inertia, springs, stretch
/// faces, bending edges, tetrahedra, affine inertia, affine orthogonality (const or not).
template <typename Sim, typename F>
void for_each_element_family(Sim& sim, F&& f) {
    f(sim.soft_inertia);
    f(sim.stretch_springs);
    f(sim.stretch_faces);
    f(sim.bending_edges);
    f(sim.stress_tets);
    f(sim.abd_inertia);
    f(sim.abd_orthogonality);
}

}  // namespace qrl
