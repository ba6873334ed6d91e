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
using StressTetView = StressTet<compute::BufferView>;
using AbdInertiaView = AbdInertia<compute::BufferView>;
using AbdOrthogonalityView = AbdOrthogonality<compute::BufferView>;

/// The view of every device member of `record`.
template <template <template <typename...> class> class Record>
Record<compute::BufferView> kernel_view(const Record<compute::Buffer>& record) {
    Record<compute::BufferView> view;
    for_each_device_member([](auto& v, const auto& buffer) { v = buffer.view(); }, view, record);
    return view;
}

}  // namespace qrl::Constitutions
