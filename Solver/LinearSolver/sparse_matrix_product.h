#pragma once
// y = A x for the Newton system, one float3 per DOF, where A is the sum of the diagonal
// blocks `sa_cgA_diag`, the off-diagonal blocks of the energies `sa_cgA_offdiag_triplet`
// and the off-diagonal contact blocks (a second triplet list with its own count). Each
// triplet holds the block of one ordered pair (row, column) and is used once, as
// block * x[column] added into y[row]; no block is ever used transposed.
//
// Both triplet lists are walked with the segmented row sums of their flag words (see
// matrix_triplet.h): the triplets of a row form consecutive segments, no segment crosses a
// multiple of 256, and entries that hold no block have the flag word 0. Each block of 256
// triplets (one kernel block on the device, one task on the host) is walked in order with a
// running sum that a segment end adds into its row and restarts. A segment's sum is thus
// formed from its own products only; differences of block-wide prefix sums, the usual form
// on a wide machine, cancel catastrophically when a block mixes large (contact) and small
// blocks. Rows with more than one segment (bit 2) are added with float atomics on the
// device and under the row's spin lock on the host; every other row is written by its one
// segment end. The untangling coupling term is not part of this product: the caller adds
// it.

#include "Compute/buffer.h"
#include "Compute/shader.h"
#include "Compute/stream.h"
#include "Solver/Core/float_n.h"
#include "Solver/Core/matrix_triplet.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/Utils/async_compiler.h"

#include <vector>

namespace qrl {

/// Number of triplet slots one product dispatch covers for `count` valid triplets: the count
/// rounded up to a multiple of 256 (0 for none).
inline uint triplet_dispatch_size(uint count) { return count == 0 ? 0u : ((count - 1u) & ~255u) + 256u; }

/// Adds the segment sums of the first `num_triplets` triplets into y: per triplet in index
/// order, block * x[column] joins a running sum, which a segment end adds into y[row]. With
/// `consistent` one pass on the calling thread with plain adds (bitwise reproducible);
/// otherwise one task per block of 256 triplets, the running sum starting at 0 in every
/// block, and rows marked with bit 2 added under the spin lock `row_locks[row]`.
void host_triplet_spmv(const std::vector<MatrixTriplet3x3>& triplets, uint num_triplets, const std::vector<float3>& x,
                       std::vector<float3>& y, std::vector<uint>& row_locks, bool consistent);

/// The host product: y[i] = D[i] x[i] for every DOF (a plain store that also clears y), then
/// every material triplet, then the first `num_contact_triplets` contact triplets. x and y
/// hold `num_dof` elements; the row locks are `sa_dof_locks` of the host record.
void host_spmv(HostSimulationData& sim, const std::vector<MatrixTriplet3x3>& contact_triplets, uint num_contact_triplets,
               const std::vector<float3>& x, std::vector<float3>& y, bool consistent);

/// The host product with the contact blocks of the collision record: its merged contact
/// triplets, as many as the host mirror's `narrow_phase_count`[5].
void host_spmv(HostSimulationData& sim, const HostCollisionData& collision, const std::vector<float3>& x,
               std::vector<float3>& y, bool consistent);

/// The device product's two kernels, built once against the device record's diagonal blocks
/// and material triplets.
class SparseMatrixProduct {
public:
    using TripletView = compute::BufferView<MatrixTriplet3x3>;
    using VectorView = compute::BufferView<float3>;

    /// Builds the kernels with the compiler's options and binds the device `sa_cgA_diag` and
    /// `sa_cgA_offdiag_triplet`, which must not be re-created afterwards.
    void compile(AsyncCompiler& compiler, const DeviceSimulationData& sim);

    /// Enqueues y = A x: the diagonal product over x's elements, the material triplets over
    /// their whole (padded) length, and the contact triplets over `num_contact_triplets`
    /// rounded up to 256 when there are any (entries up to that length must lie in the
    /// buffer, the ones past the count with the flag word 0). No synchronisation.
    void device_spmv(compute::Stream& stream, VectorView x, VectorView y, TripletView contact_triplets,
                     uint num_contact_triplets) const;

    /// The same with the collision record's merged contact triplets, as many as the host
    /// mirror's `narrow_phase_count`[5] says.
    void device_spmv(compute::Stream& stream, VectorView x, VectorView y, const DeviceCollisionData& collision,
                     const HostCollisionData& host_collision) const;

    /// y[i] = D[i] x[i] (plain store).
    compute::Shader<VectorView, VectorView> fn_spmv_diag;
    /// The segmented triplet product, adding into y; the bool is reserved and always false.
    compute::Shader<TripletView, VectorView, VectorView, bool> fn_spmv_offdiag_triplets;

private:
    TripletView material_triplets_;
};

}  // namespace qrl
