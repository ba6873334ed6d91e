#pragma once
// The contact coupling of the Newton matrix applied pair by pair, without triplets:
// y[idx_i] += Σ over j ≠ i of (w_i·w_j·H)·x[idx_j] for the four vertex slots of every pair
// (contact_pair_spmv_terms). It is indexed by vertex, not by DOF, and leaves out the
// diagonal terms, so it equals the off-diagonal contact blocks only for pairs whose
// vertices are all soft; it serves as an oracle for the merged contact triplets. The
// Newton solve itself uses the triplet product.

#include "Compute/buffer.h"
#include "Compute/shader.h"
#include "Compute/stream.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/Utils/async_compiler.h"

#include <vector>

namespace qrl {

class ContactSpmv {
public:
    template <typename T>
    using View = compute::BufferView<T>;

    /// Per pair: (record, x, y); adds into y with float atomics.
    compute::Shader<CollisionDataView, View<float3>, View<float3>> fn_perpair_spmv;

    /// Builds the kernel (the detector's compile_SpMV).
    void compile(AsyncCompiler& compiler);

    /// Adds the coupling of the host-counted pairs (narrow_phase_count[0]) into y; nothing
    /// when there are none. Nothing is synchronised.
    void device_perPair_spmv(compute::Stream& stream, const DeviceCollisionData& record, const HostCollisionData& host,
                             View<float3> x, View<float3> y) const;
};

/// Host twin over the host pair list, in list order, with plain additions.
void host_perPair_spmv(const HostCollisionData& host, const std::vector<float3>& x, std::vector<float3>& y);

}  // namespace qrl
