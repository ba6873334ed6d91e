#pragma once
// Kernel arguments of the element records. A kernel binds a whole device record as one
// structured argument; on this compute layer that argument is the same record over buffer
// views (Constitutions::X<compute::BufferView>), made from the device record by
// `kernel_view`. Members without a device buffer (a family without elements, or the
// host-only lists) become empty views; the view does not own anything and stays valid
// while the device record's buffers are not re-created.

#include "Compute/buffer.h"
#include "Solver/SimulationCore/constitutions.h"

namespace qrl::Constitutions {

using SoftInertiaView = SoftInertia<compute::BufferView>;
using StretchSpringView = StretchSpring<compute::BufferView>;
using StretchFaceView = StretchFace<compute::BufferView>;
using BendingEdgeView = BendingEdge<compute::BufferView>;
using AbdInertiaView = AbdInertia<compute::BufferView>;
using AbdOrthogonalityView = AbdOrthogonality<compute::BufferView>;

namespace detail {

/// The four device members every record begins with (vert_adj_elements is host-only).
template <template <template <typename...> class> class Record>
void fill_head_view(const Record<compute::Buffer>& record, Record<compute::BufferView>& view) {
    view.offdiag_triplet_offsets = record.offdiag_triplet_offsets.view();
    view.gradients = record.gradients.view();
    view.hessians = record.hessians.view();
    view.vert_adj_elements_csr = record.vert_adj_elements_csr.view();
}

}  // namespace detail

inline SoftInertiaView kernel_view(const SoftInertia<compute::Buffer>& record) {
    SoftInertiaView v;
    detail::fill_head_view(record, v);
    v.vertices = record.vertices.view();
    v.mass = record.mass.view();
    v.pin_stiffness = record.pin_stiffness.view();
    return v;
}

inline StretchSpringView kernel_view(const StretchSpring<compute::Buffer>& record) {
    StretchSpringView v;
    detail::fill_head_view(record, v);
    v.edges = record.edges.view();
    v.rest_length = record.rest_length.view();
    v.stiffness = record.stiffness.view();
    return v;
}

inline StretchFaceView kernel_view(const StretchFace<compute::Buffer>& record) {
    StretchFaceView v;
    detail::fill_head_view(record, v);
    v.faces = record.faces.view();
    v.rest_area = record.rest_area.view();
    v.mu_lambda = record.mu_lambda.view();
    v.rest_inverse = record.rest_inverse.view();
    return v;
}

inline BendingEdgeView kernel_view(const BendingEdge<compute::Buffer>& record) {
    BendingEdgeView v;
    detail::fill_head_view(record, v);
    v.edges = record.edges.view();
    v.rest_angle = record.rest_angle.view();
    v.bending_stiffness = record.bending_stiffness.view();
    v.quadratic_bending_matrix = record.quadratic_bending_matrix.view();
    v.bending_weight = record.bending_weight.view();
    return v;
}

inline AbdInertiaView kernel_view(const AbdInertia<compute::Buffer>& record) {
    AbdInertiaView v;
    detail::fill_head_view(record, v);
    v.dofs = record.dofs.view();
    v.pin_stiffness = record.pin_stiffness.view();
    v.mass_matrix = record.mass_matrix.view();
    return v;
}

inline AbdOrthogonalityView kernel_view(const AbdOrthogonality<compute::Buffer>& record) {
    AbdOrthogonalityView v;
    detail::fill_head_view(record, v);
    v.dofs = record.dofs.view();
    v.stiffness = record.stiffness.view();
    v.volume = record.volume.view();
    return v;
}

}  // namespace qrl::Constitutions
