#pragma once
// Energy assembly: moves the per-element gradients and 3x3 Hessian blocks that the elastic
// and inertial energies wrote into their element records into the Newton system of the
// iteration: the right-hand side `sa_cgB` (minus the gradients), the diagonal blocks
// `sa_cgA_diag` and the off-diagonal triplets `sa_cgA_offdiag_triplet` (blocks only: the
// layout wrote every triplet's index words when the triplets were created, and nothing
// rewrites them). Six families take part, in the fixed order soft-body
// inertia, springs, stretch faces, bending edges, affine-body inertia, affine-body
// orthogonality; tetrahedra are never assembled, and the ground contact reaches the system
// through the two inertia records it adds into.
//
// Both paths gather per DOF over the family's element adjacency (`vert_adj_elements_csr`):
// a DOF adds, element by element in adjacency order, its negated gradient, its diagonal
// block and its row's off-diagonal blocks, whose triplet slots come precomputed from
// `offdiag_triplet_offsets` (the layout puts the slot of (ii, jj) in row v_ii). Every DOF
// writes only its own entries, so no atomics or locks are needed and the sums have one
// order: the host result is bitwise the same for any thread count and with or without
// `consistent_solve`, and the kernels (one thread per DOF) give the same bits. A gather
// rather than a scatter of element slots with float atomics: on this backend a float atomic
// is a compare-exchange loop, which made the scatter several times slower.
//
// The frame step uses the fused form of reset and assembly: one pass over all DOFs in which
// every DOF resets its own entries and gathers all its families (`device_assemble_system`,
// `host_assemble_system`). It adds in the same order, so it gives the same bits as the reset
// followed by the six family assemblies, but reads and writes each system entry once instead
// of once per family plus once for the reset.
//
// Each slot's triplet must hold exactly the pair (row = the DOF, column = the other DOF);
// the gather checks the index words it finds, so a triplet array that lost its layout is
// caught rather than summed into the wrong rows;
// anything else is a broken layout invariant: fatal on the host, a kernel assertion (and
// the element left out) on the device. The host also refuses non-finite gradients.

#include "Compute/buffer.h"
#include "Compute/shader.h"
#include "Compute/stream.h"
#include "Solver/SimulationCore/constitution_views.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/Utils/async_compiler.h"

namespace qrl {

/// The kernel views of the six assembled families, named like the members of `SimulationData`.
struct MaterialFamilyViews {
    Constitutions::SoftInertiaView soft_inertia;
    Constitutions::StretchSpringView stretch_springs;
    Constitutions::StretchFaceView stretch_faces;
    Constitutions::BendingEdgeView bending_edges;
    Constitutions::AbdInertiaView abd_inertia;
    Constitutions::AbdOrthogonalityView abd_orthogonality;
};

class EnergyAssembly {
public:

    /// Builds the six assembly kernels (springs, faces, bending, soft inertia, affine inertia,
    /// affine orthogonality, in that order) and the three reset kernels, binding the device
    /// system arrays of `sim`, which must not be re-created afterwards.
    void compile(AsyncCompiler& compiler, const DeviceSimulationData& sim);

    /// Zeroes `sa_cgB`, `sa_cgA_diag` and every triplet's block (its index words stay).
    /// Enqueued, no synchronisation.
    void device_reset(compute::Stream& stream) const;

    /// Enqueues the assembly of one family's device record over its DOF range (the soft DOFs,
    /// or the affine DOFs from `first_affine_dof` on); nothing for a family without elements.
    void device_assemble(compute::Stream& stream, const Constitutions::SoftInertia<compute::Buffer>& record) const;
    void device_assemble(compute::Stream& stream, const Constitutions::StretchSpring<compute::Buffer>& record) const;
    void device_assemble(compute::Stream& stream, const Constitutions::StretchFace<compute::Buffer>& record) const;
    void device_assemble(compute::Stream& stream, const Constitutions::BendingEdge<compute::Buffer>& record) const;
    void device_assemble(compute::Stream& stream, const Constitutions::AbdInertia<compute::Buffer>& record,
                         uint first_affine_dof) const;
    void device_assemble(compute::Stream& stream, const Constitutions::AbdOrthogonality<compute::Buffer>& record,
                         uint first_affine_dof) const;

    /// Enqueues the fused reset and assembly of all six families of `sim` (the data the
    /// kernels were compiled against): every DOF zeroes its right-hand side and diagonal block
    /// and the blocks of its row of triplets before it gathers. On every slot of a row the same bits as `device_reset` and the six
    /// `device_assemble` calls; slots outside the rows (flag word 0, never read by the
    /// product) are not written.
    void device_assemble_system(compute::Stream& stream, const DeviceSimulationData& sim) const;

    /// Each kernel takes the family's record and the first DOF of its range; thread i
    /// gathers DOF first + i.
    compute::Shader<Constitutions::StretchSpringView, uint> fn_assemble_stretch_spring;
    compute::Shader<Constitutions::StretchFaceView, uint> fn_assemble_stretch_face;
    compute::Shader<Constitutions::BendingEdgeView, uint> fn_assemble_bending;
    compute::Shader<Constitutions::SoftInertiaView, uint> fn_assemble_soft_inertia;
    compute::Shader<Constitutions::AbdInertiaView, uint> fn_assemble_abd_inertia;
    compute::Shader<Constitutions::AbdOrthogonalityView, uint> fn_assemble_abd_orthogonality;
    /// Thread i sets DOF i from zero; the uint is the first affine DOF.
    compute::Shader<MaterialFamilyViews, uint> fn_assemble_system;
    compute::Shader<compute::BufferView<float3>> fn_reset_float3;
    compute::Shader<compute::BufferView<float3x3>> fn_reset_float3x3;
    compute::Shader<> fn_reset_offdiag_triplets;

private:
    compute::BufferView<float3> cg_b_;
    compute::BufferView<float3x3> cg_a_diag_;
    uint num_triplets_ = 0;
    uint num_verts_soft_ = 0;
    uint num_dof_ = 0;
    bool layout_rows_ = false;  // the bound `vert_adj_dofs_csr` holds the row offsets
};

/// Zeroes the host `sa_cgB`, `sa_cgA_diag` and every triplet's block, keeping the index
/// words (parallel fills).
void host_reset_linear_system(HostSimulationData& sim);

/// The host assembly of all six families into the host system arrays (which it only adds
/// into). With `consistent` every family's DOF range runs in order on the calling thread,
/// otherwise in parallel blocks of 256 DOFs; the result is bitwise the same either way. A
/// non-finite gradient throws NonFiniteSystemError naming the lowest such DOF after the
/// family's pass; a DOF missing from its element, an out-of-range slot or a slot whose
/// triplet holds another pair is fatal.
void host_material_energy_assembly(HostSimulationData& sim, bool consistent);

/// The fused host reset and assembly: every DOF zeroes its `sa_cgB` and `sa_cgA_diag`,
/// zeroes the blocks of its row of triplets and gathers its families (the four soft ones for
/// a soft DOF, the two affine ones for an affine DOF), sequentially with `consistent`,
/// otherwise in parallel blocks of 256 DOFs. The same bits (on the rows' slots) and the same
/// checks as `host_reset_linear_system` followed by `host_material_energy_assembly`.
void host_assemble_system(HostSimulationData& sim, bool consistent);

}  // namespace qrl
