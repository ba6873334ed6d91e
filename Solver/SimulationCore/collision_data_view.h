#pragma once
// The kernel-side view of the device collision record: the same members as CollisionData,
// each a BufferView over the device buffer (empty when the buffer was never created).
// Kernels that work on the contact list, the per-DOF contact arrays and the contact
// triplets take it as one argument, so a member added to the record reaches them through
// the member list of collision_data.h alone.

#include "Compute/buffer.h"
#include "Solver/SimulationCore/collision_data.h"

namespace qrl {

using CollisionDataView = CollisionData<compute::BufferView>;
using ContactTripletView = ContactTripletData<compute::BufferView>;

/// Views of every member of the device record, in member order. Views stay valid until a
/// member's buffer is replaced (growth), so they are taken right before each dispatch.
inline CollisionDataView collision_data_view(const DeviceCollisionData& record) {
    CollisionDataView view;
    for_each_collision_data_member([](const char*, const auto& buffer, auto& member) { member = buffer.view(); },
                                   record, view);
    return view;
}

}  // namespace qrl
