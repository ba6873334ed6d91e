#pragma once
// Contact assembly: every pair of the contact list adds its gradient to the right-hand side
// sa_cgB (negated), its diagonal blocks to sa_cgA_diag and its off-diagonal blocks to the
// merged contact triplets laid out by the triplet stage (contact_hessian_kernel.h gives
// the per-pair numbers).
//
// Device path: one thread per run of up to 16 consecutive pairs forms the gradient and
// diagonal terms (the pairs' derivatives four at a time, one pair per vector lane), one
// thread per raw contact entry forms c_row·c_col·H of its pair for its merged triplet.
// Each block first sums its threads' terms per DOF or per merged triplet
// (block_key_table.h), then adds each sum once (under the DOF's lock word, or with float
// atomics), so the rows of an affine body that every pair against it touches take one add
// per block instead of one per pair, and a cloth vertex that neighbouring pairs share takes
// one add per block; a merged triplet whose row's
// raw entries all lie in one block (pervert_adj_offsets and pervert_collision_count as the
// adjacency fill left them) is stored whole by that block (contact_triplets.h). The order
// of the additions is not fixed. Host path (consistent_solve): the pairs are visited in a total
// order (pair type, the four vertex indices, then the record's 64 bytes compared as
// unsigned bytes), the off-diagonal blocks are emitted per ordered DOF pair, sorted by
// (row, column, rank of the pair) and merged run by run, so the result does not depend on
// scheduling; the merged host triplets are mirrored to the device.
//
// The friction data of the iteration-0 pairs must be current before either path runs (the
// detector runs its friction pass first); the pair types 1, 2, 4 and 8 are all assembled
// through their sides, any other type adds nothing.

#include "Compute/buffer.h"
#include "Compute/shader.h"
#include "Compute/stream.h"
#include "Solver/CollisionDetector/ContactAssembly/contact_triplets.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/Utils/async_compiler.h"

#include <vector>

namespace qrl {

/// Whether pair a comes before pair b in the total pair order of the host path.
bool contact_pair_total_order_less(const CollisionPair::CollisionPairTemplate& a,
                                   const CollisionPair::CollisionPairTemplate& b);

/// The indices 0 .. count − 1 of the pair list sorted by the total pair order.
std::vector<uint> order_pairs_by_total_order(const std::vector<CollisionPair::CollisionPairTemplate>& pairs,
                                             uint count);

/// The per-pair kernel's table: a block with more distinct DOFs than this adds the rest
/// directly.
inline constexpr uint perpair_dof_table_capacity = 4096;

class ContactAssembly {
public:
    template <typename T>
    using View = compute::BufferView<T>;

    /// Per block of runs of pairs: (record, x, vert_affine_body_id, scaled_model_x,
    /// num_verts_soft, cgB, diag, number of pairs, pairs per thread).
    compute::Shader<CollisionDataView, View<float3>, View<uint>, View<float3>, uint, View<float3>, View<float3x3>, uint,
                    uint>
        fn_perpair_gradient_hessian;
    /// Per block of raw entries: (record, scaled_model_x, num_verts_soft, offset).
    compute::Shader<CollisionDataView, View<float3>, uint, uint> fn_scatter_contact_hessian;

    /// Builds the two kernels (the detector's compile_assemble_atomic).
    void compile(AsyncCompiler& compiler);

    /// Adds the gradient and diagonal terms of the host-counted pairs (narrow_phase_count[0])
    /// into cgB and diag; x serves only the diagnostic of a pair with non-finite values.
    /// Nothing is synchronised.
    void device_perPair_evaluate_gradient_hessian(compute::Stream& stream, DeviceCollisionData& record,
                                                  const HostCollisionData& host, View<float3> x,
                                                  View<uint> vert_affine_body_id, View<float3> scaled_model_x,
                                                  uint num_verts_soft, View<float3> cgB, View<float3x3> diag) const;

    /// Slot initialisation and padding of the merged triplets (triplet stage), then the
    /// accumulation of every raw entry's block. Nothing when there are no raw entries; the
    /// triplet list must hold M rounded up to 256. Nothing is synchronised.
    void device_assemble_contact_triplet(compute::Stream& stream, DeviceCollisionData& record,
                                         const HostCollisionData& host, const ContactTriplets& triplets,
                                         View<float3> scaled_model_x, uint num_verts_soft) const;
};

/// Host twin of the gradient and diagonal terms, over the host pair list (which must hold
/// narrow_phase_count[0] pairs with current friction data), in the total pair order.
void host_perPair_evaluate_gradient_hessian(const HostCollisionData& host, const std::vector<uint>& vert_affine_body_id,
                                            const std::vector<float3>& scaled_model_x, uint num_verts_soft,
                                            std::vector<float3>& cgB, std::vector<float3x3>& diag);

/// Host twin of the off-diagonal assembly: merged host triplets (flag word 8, plus 1 on the
/// first and 2 on the last triplet of a row; rows ascending) into the host triplet list,
/// their count into host narrow_phase_count[5], and a copy at the start of the device list
/// when it is large enough (otherwise a warning). Waits for the stream unless there are no
/// pairs.
void host_assemble_contact_triplet(compute::Stream& stream, DeviceCollisionData& record, HostCollisionData& host,
                                   const std::vector<uint>& vert_affine_body_id,
                                   const std::vector<float3>& scaled_model_x, uint num_verts_soft);

}  // namespace qrl
