#pragma once
// Energy assembly: moves the per-element gradients and 3x3 Hessian blocks that the elastic
// and inertial energies wrote into their element records into the Newton system of the
// iteration: the right-hand side `sa_cgB` (minus the gradients), the diagonal blocks
// `sa_cgA_diag` and the off-diagonal triplets `sa_cgA_offdiag_triplet` (values only; the
// index words come from the layout). Six families take part, in the fixed order soft-body
// inertia, springs, stretch faces, bending edges, affine-body inertia, affine-body
// orthogonality; tetrahedra are never assembled, and the ground contact reaches the system
// through the two inertia records it adds into.
//
// Device: one scatter kernel per family with one thread per off-diagonal slot of an element
// (slot q = ii*(s-1) + k, jj the k-th local index other than ii), adding with float atomics;
// the slot with k = 0 also adds the gradient and the diagonal block of its element vertex.
// Soft inertia has no slots and is gathered per DOF. Host: a gather per DOF over the
// family's element adjacency, without atomics or locks, in a fixed order, so its result is
// bitwise the same for any thread count and with or without `consistent_solve`.
//
// Each slot's triplet must hold exactly the pair (row = the slot's DOF, column = the other
// DOF); anything else is a broken layout invariant: fatal on the host, a kernel assertion
// (and no addition) on the device.

#include "Compute/buffer.h"
#include "Compute/shader.h"
#include "Compute/stream.h"
#include "Solver/SimulationCore/constitution_views.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/Utils/async_compiler.h"

namespace qrl {

class EnergyAssembly {
public:
    using TripletInfoView = compute::BufferView<uint3>;

    /// Builds the six assembly kernels (springs, faces, bending, soft inertia, affine inertia,
    /// affine orthogonality, in that order) and the three reset kernels, binding the device
    /// system arrays of `sim`, which must not be re-created afterwards.
    void compile(AsyncCompiler& compiler, const DeviceSimulationData& sim);

    /// Zeroes `sa_cgB` and `sa_cgA_diag` and resets every triplet to its layout's index words
    /// with a zero block. Enqueued, no synchronisation.
    void device_reset(compute::Stream& stream) const;

    /// Enqueues the assembly of one family's device record; nothing for a family without
    /// elements.
    void device_assemble(compute::Stream& stream, const Constitutions::SoftInertia<compute::Buffer>& record) const;
    void device_assemble(compute::Stream& stream, const Constitutions::StretchSpring<compute::Buffer>& record) const;
    void device_assemble(compute::Stream& stream, const Constitutions::StretchFace<compute::Buffer>& record) const;
    void device_assemble(compute::Stream& stream, const Constitutions::BendingEdge<compute::Buffer>& record) const;
    void device_assemble(compute::Stream& stream, const Constitutions::AbdInertia<compute::Buffer>& record,
                         uint first_affine_dof) const;
    void device_assemble(compute::Stream& stream, const Constitutions::AbdOrthogonality<compute::Buffer>& record,
                         uint first_affine_dof) const;

    compute::Shader<Constitutions::StretchSpringView> fn_assemble_stretch_spring;
    compute::Shader<Constitutions::StretchFaceView> fn_assemble_stretch_face;
    compute::Shader<Constitutions::BendingEdgeView> fn_assemble_bending;
    compute::Shader<Constitutions::SoftInertiaView> fn_assemble_soft_inertia;
    compute::Shader<Constitutions::AbdInertiaView, uint> fn_assemble_abd_inertia;
    compute::Shader<Constitutions::AbdOrthogonalityView, uint> fn_assemble_abd_orthogonality;
    compute::Shader<compute::BufferView<float3>> fn_reset_float3;
    compute::Shader<compute::BufferView<float3x3>> fn_reset_float3x3;
    compute::Shader<> fn_reset_offdiag_triplets;

private:
    compute::BufferView<float3> cg_b_;
    compute::BufferView<float3x3> cg_a_diag_;
    uint num_triplets_ = 0;
};

/// Zeroes the host `sa_cgB` and `sa_cgA_diag` and resets every triplet to its layout's index
/// words with a zero block (parallel fills).
void host_reset_linear_system(HostSimulationData& sim);

/// The host assembly of all six families into the host system arrays (which it only adds
/// into). With `consistent` every family's DOF range runs in order on the calling thread,
/// otherwise in parallel blocks of 256 DOFs; the result is bitwise the same either way. A
/// non-finite gradient, a DOF missing from its element, an out-of-range slot or a slot whose
/// triplet holds another pair is fatal.
void host_material_energy_assembly(HostSimulationData& sim, bool consistent);

}  // namespace qrl
