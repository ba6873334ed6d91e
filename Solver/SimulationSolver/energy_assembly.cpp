#include "Solver/SimulationSolver/energy_assembly.h"

#include "Compute/log.h"
#include "Solver/SimulationCore/element_dofs.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/non_finite_error.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>

namespace qrl {

using compute::BufferView;
using T3 = MatrixTriplet3x3;

namespace {

constexpr const char* kTripletMismatch = "Error in assembly: triplet index does not match expected (vid, adj_vid) pair.";

/// A tuple or vector as "<type><width>(a, b, ...)".
template <std::size_t N, typename V>
std::string format_tuple(const char* type, const V& v) {
    std::string s = fmt::format("{}{}(", type, N);
    for (std::size_t i = 0; i < N; ++i) s += (i ? ", " : "") + fmt::format("{}", v[i]);
    return s + ")";
}

/// The first non-finite gradient a host gather met: the lowest DOF and its message. Gathers
/// on any thread offer theirs; after the loop the assembly throws NonFiniteSystemError with
/// it. The lowest DOF wins, so the message does not depend on the thread count.
class NonFiniteGradient {
public:
    void offer(uint vid, std::string message) {
        std::lock_guard lock(mutex_);
        if (vid < vid_) {
            vid_ = vid;
            message_ = std::move(message);
        }
    }
    void throw_if_found() const {
        if (vid_ != kNone) throw_non_finite("{}", message_);
    }

private:
    static constexpr uint kNone = 0xFFFFFFFFu;
    std::mutex mutex_;
    uint vid_ = kNone;
    std::string message_;
};

/// The system arrays one assembly adds into; `non_finite` collects the host gathers'
/// non-finite gradients (null in kernels).
struct SystemArrays {
    float3* b;
    float3x3* diag;
    T3* triplets;
    std::size_t num_triplets;
    const uint* rows;  // the first slot of every DOF's row (the offsets of `vert_adj_dofs_csr`)
    NonFiniteGradient* non_finite = nullptr;
};

/// What the gather does with a broken invariant: the host stops with a fatal error naming
/// it; a kernel reports it with an assertion and leaves the offending element out. The host
/// also reports a non-finite gradient (a consequence of the scene's values, not a broken
/// invariant) through SystemArrays::non_finite.
enum class AssemblyChecks { fatal, kernel_assert };

/// Requests the cache lines of element e's gradient and Hessian row for the DOF vid (all of
/// the element's blocks where it keeps only the upper ones: the row's lower blocks are
/// transposes of blocks in other rows; the factors of a factored family).
template <uint s, typename Record>
inline void prefetch_element_row(uint vid, uint e, const Record& rec) {
    uint ii = 0;
    if constexpr (s > 1) {
        const auto d = element_dof_tuple(element_dofs(rec)[e]);
        for (uint i = 0; i < s; ++i)
            if (d[i] == vid) ii = i;
    }
    if constexpr (Record::factored_hessian) {
        const char* factors = reinterpret_cast<const char*>(&rec.hessian_factors[e]);
        for (uint offset = 0; offset < sizeof(rec.hessian_factors[e]); offset += 64) __builtin_prefetch(factors + offset);
        __builtin_prefetch(factors + sizeof(rec.hessian_factors[e]) - 1);
    } else {
        constexpr bool upper = Record::upper_hessian_blocks;
        constexpr uint blocks = Constitutions::hessian_blocks_of<Record>;
        const char* row = reinterpret_cast<const char*>(&rec.hessians[e * blocks + (upper ? 0 : ii * s)]);
        const uint row_bytes = (upper ? blocks : s) * sizeof(float3x3);
        for (uint offset = 0; offset < row_bytes; offset += 64) __builtin_prefetch(row + offset);
        __builtin_prefetch(&rec.gradients[e * s + ii]);
    }
    if constexpr (s > 1) __builtin_prefetch(&rec.offdiag_triplet_offsets[e * s * (s - 1) + ii * (s - 1)]);
}

/// How far ahead of the element being added the gather requests an element's index tuple
/// and, once that has arrived, its row of gradient, Hessian blocks and triplet slots.
inline constexpr uint kTupleLookahead = 4;
inline constexpr uint kRowLookahead = 2;

/// The 16 bytes of a float3 slot as one float4 (the fourth lane is the slot's padding).
inline float4 slot_lanes(const float3& v) {
    float4 x;
    std::memcpy(&x, &v, sizeof(x));
    return x;
}

/// One DOF's right-hand side and diagonal block while its families are gathered, held in
/// whole 4-lane registers: a float3 slot (16 bytes) is read as one float4, whose fourth lane
/// (the slot's padding) is carried along but never stored. Adding lane by lane gives the same
/// bits as the float3 sums; the 3-lane form was split into a pair and a single lane and its
/// partial stores stalled every following full-width load.
struct DofSums {
    float4 b;
    float4 diag[3];

    static DofSums load(const float3& b, const float3x3& diag) {
        return {slot_lanes(b), {slot_lanes(diag[0]), slot_lanes(diag[1]), slot_lanes(diag[2])}};
    }
    void subtract(const float3& g) { b -= slot_lanes(g); }
    void add(const float3x3& h) {
        for (int c = 0; c < 3; ++c) diag[c] += slot_lanes(h[c]);
    }
    void store(float3& b_out, float3x3& diag_out) const {
        b_out = float3(b);
        diag_out = float3x3(float3(diag[0]), float3(diag[1]), float3(diag[2]));
    }
};
static_assert(sizeof(float3) == sizeof(float4) && sizeof(float3x3) == 3 * sizeof(float4));

/// Adds a block into a triplet's nine values (value 3c + r += entry (r, c)) as two 4-lane
/// additions and one single one instead of nine: the block's columns, 16-byte slots, are
/// packed into the values' order first. Each value receives exactly one addition, so the
/// bits are those of the entry-by-entry sum.
inline void add_block_to_triplet(T3& triplet, const float3x3& block) {
    const float4 c0 = slot_lanes(block[0]), c1 = slot_lanes(block[1]), c2 = slot_lanes(block[2]);
    float4 v0, v1;
    std::memcpy(&v0, &triplet.values[0], sizeof(v0));
    std::memcpy(&v1, &triplet.values[4], sizeof(v1));
    v0 += float4(c0.x, c0.y, c0.z, c1.x);
    v1 += float4(c1.y, c1.z, c2.x, c2.y);
    std::memcpy(&triplet.values[0], &v0, sizeof(v0));
    std::memcpy(&triplet.values[4], &v1, sizeof(v1));
    triplet.values[8] += c2.z;
}

/// Gathers one DOF's contributions of one family: for every element of the family that
/// contains the DOF, in the order of its adjacency list, the negated gradient into b, the
/// diagonal block into the DOF's diagonal block and each off-diagonal block (ii, jj) into its
/// triplet, whose (row, column) must be exactly (vid, v_jj). Only the DOF's own entries are
/// written, so DOFs gather in parallel without atomics, in an order that does not depend on
/// the thread count. Works on host records and kernel views alike.
template <AssemblyChecks checks, uint s, typename Record>
void gather_dof(uint vid, const Record& rec, const char* log_name, const SystemArrays& sys, DofSums& sums) {
    constexpr bool fatal = checks == AssemblyChecks::fatal;
    const auto& csr = rec.vert_adj_elements_csr;
    const auto& elements = element_dofs(rec);
    const uint first = csr[vid], end = csr[vid + 1];
    // The elements of a DOF lie scattered in memory and each adds little work, so the gather
    // would stall on every first touch; the loop therefore requests index tuples
    // kTupleLookahead elements ahead and the DOF's rows (whose position needs the tuple)
    // kRowLookahead elements ahead.
    for (uint p = first; p < end && p < first + kTupleLookahead; ++p) __builtin_prefetch(&elements[csr[p]]);
    for (uint p = first; p < end && p < first + kRowLookahead; ++p) prefetch_element_row<s>(vid, csr[p], rec);
    for (uint p = first; p < end; ++p) {
        const uint e = csr[p];
        if (p + kTupleLookahead < end) __builtin_prefetch(&elements[csr[p + kTupleLookahead]]);
        if (p + kRowLookahead < end) prefetch_element_row<s>(vid, csr[p + kRowLookahead], rec);
        if constexpr (s == 1) {
            const float3 g = rec.gradients[e];
            if (fatal && !all_finite(g)) {
                sys.non_finite->offer(vid, fmt::format("NaN/INF detected in assembly: grad of constraint {} (eid = {}, vertex = {}) is {}",
                                                       log_name, e, vid, format_tuple<3>("float", g)));
            }
            sums.subtract(g);
            sums.add(rec.hessians[e]);
        } else {
            const auto d = element_dof_tuple(elements[e]);
            int found = -1;
            for (int i = static_cast<int>(s) - 1; i >= 0; --i) {
                if (d[i] == vid) {
                    found = i;
                    break;
                }
            }
            if (found < 0) {
                if constexpr (fatal) {
                    compute::log_fatal("Error in assembly: Can not find vertex {} in constraint {}, eid = {}, elements = {}",
                                       vid, log_name, e, format_tuple<s>("uint", d));
                } else {
                    compute::device_assert(false, "Error in assembly: Can not find vertex {} in constraint {}, eid = {}", vid,
                                           log_name, e);
                    continue;
                }
            }
            const uint ii = static_cast<uint>(found);
            const float3 g = Constitutions::element_gradient(rec, e, ii);
            if (fatal && !all_finite(g)) {
                sys.non_finite->offer(vid, fmt::format("NaN/INF detected in assembly: grad of constraint {} (eid = {}, vertex = {}) is {}",
                                                       log_name, e, vid, format_tuple<3>("float", g)));
            }
            sums.subtract(g);
            sums.add(Constitutions::element_block(rec, e, ii, ii));
            uint k = 0;
            const uint row_start = sys.rows[vid];
            for (uint jj = 0; jj < s; ++jj) {
                if (jj == ii) continue;
                const uint slot = Constitutions::offdiag_triplet_slot(rec, row_start, e, ii * (s - 1) + k++);
                if (slot >= sys.num_triplets) {
                    if constexpr (fatal) {
                        compute::log_fatal("Error in assembly: triplet_idx {} out of range (size = {})", slot, sys.num_triplets);
                    } else {
                        compute::device_assert(false, "Error in assembly: triplet_idx {} out of range (size = {})", slot,
                                               sys.num_triplets);
                        continue;
                    }
                }
                T3& triplet = sys.triplets[slot];
                if (triplet.indices[0] != vid || triplet.indices[1] != d[jj]) {
                    if constexpr (fatal) {
                        compute::log_fatal("Error in assembly: triplet_idx {} points to ({}, {}), but expected pair ({}, {})",
                                           slot, triplet.indices[0], triplet.indices[1], vid, d[jj]);
                    } else {
                        compute::device_assert(false, kTripletMismatch);
                        continue;
                    }
                }
                add_block_to_triplet(triplet, Constitutions::element_block(rec, e, ii, jj));
            }
        }
    }
}

/// One family's gather for DOF vid, added to the DOF's right-hand side and diagonal block.
template <AssemblyChecks checks, uint s, typename Record>
void gather_dof_into_system(uint vid, const Record& rec, const char* log_name, const SystemArrays& sys) {
    DofSums sums = DofSums::load(sys.b[vid], sys.diag[vid]);
    gather_dof<checks, s>(vid, rec, log_name, sys, sums);
    sums.store(sys.b[vid], sys.diag[vid]);
}

/// Gathers one DOF's contributions of a family when the family has elements.
template <AssemblyChecks checks, typename Record>
void gather_dof_if_present(uint vid, const Record& rec, const SystemArrays& sys, DofSums& sums) {
    if (element_dofs(rec).size() != 0) gather_dof<checks, Record::stride>(vid, rec, Record::log_name, sys, sums);
}

/// Sets one DOF's system entries from scratch: zeroes its right-hand side, its diagonal block
/// and the blocks of its row of triplets (rows[vid] .. rows[vid + 1] - 1; their index words
/// stay), then gathers the given families in order. The sums have the same order as a reset
/// followed by the family-by-family gathers, so the bits are the same. Slots outside every
/// row (the CSR offsets' positions and the padding) keep their flag word 0 and are never
/// read by the product.
template <AssemblyChecks checks, typename... Records>
void assemble_dof_from_zero(uint vid, const SystemArrays& sys, const Records&... records) {
    for (uint p = sys.rows[vid], end = sys.rows[vid + 1]; p < end; ++p) clear_matrix_triplet_block(sys.triplets[p]);
    // The right-hand side and the diagonal block stay in registers across the families and
    // are stored once.
    DofSums sums{float4(0.0f), {float4(0.0f), float4(0.0f), float4(0.0f)}};
    (gather_dof_if_present<checks>(vid, records, sys, sums), ...);
    sums.store(sys.b[vid], sys.diag[vid]);
}

/// The whole material system for DOF vid: the four soft families for a soft DOF, the two
/// affine families for an affine one. `Records` is a host `SimulationData` or the kernel's
/// bundle of family views; both name the families alike.
template <AssemblyChecks checks, typename Records>
void assemble_system_dof(uint vid, uint first_affine_dof, const SystemArrays& sys, const Records& r) {
    if (vid < first_affine_dof) {
        assemble_dof_from_zero<checks>(vid, sys, r.soft_inertia, r.stretch_springs, r.stretch_faces, r.bending_edges);
    } else {
        assemble_dof_from_zero<checks>(vid, sys, r.abd_inertia, r.abd_orthogonality);
    }
}

template <typename Record>
void gather_family(Record& rec, HostSimulationData& sim, uint first_dof, uint end_dof, bool consistent) {
    if (element_dofs(rec).empty()) return;
    NonFiniteGradient non_finite;
    const SystemArrays sys{sim.sa_cgB.data(), sim.sa_cgA_diag.data(), sim.sa_cgA_offdiag_triplet.data(),
                           sim.sa_cgA_offdiag_triplet.size(), sim.vert_adj_dofs_csr.data(), &non_finite};
    auto body = [&](uint vid) { gather_dof_into_system<AssemblyChecks::fatal, Record::stride>(vid, rec, Record::log_name, sys); };
    if (consistent) {
        for (uint vid = first_dof; vid < end_dof; ++vid) body(vid);
    } else {
        CpuParallel::parallel_for(first_dof, end_dof, body);
    }
    non_finite.throw_if_found();
}

/// Dispatches a family's gather over the DOFs [first_dof, end_dof); nothing for a family
/// without elements.
template <typename Shader, typename Record>
void dispatch_gather(compute::Stream& stream, const Shader& shader, const Record& record, uint first_dof, uint end_dof) {
    if (!element_dofs(record).valid() || end_dof <= first_dof) return;
    stream << shader(Constitutions::kernel_view(record), first_dof).dispatch(end_dof - first_dof);
}

/// A kernel that gathers DOFs first_dof + i, i = the thread index, of one family.
template <typename View>
auto gather_kernel(const SystemArrays& sys) {
    return compute::thread_kernel([sys](uint i, const View& rec, uint first_dof) {
        gather_dof_into_system<AssemblyChecks::kernel_assert, View::stride>(first_dof + i, rec, View::log_name, sys);
    });
}

}  // namespace

void EnergyAssembly::compile(AsyncCompiler& compiler, const DeviceSimulationData& sim) {
    using namespace Constitutions;
    cg_b_ = sim.sa_cgB.view();
    cg_a_diag_ = sim.sa_cgA_diag.view();
    num_triplets_ = static_cast<uint>(sim.sa_cgA_offdiag_triplet.size());
    num_verts_soft_ = sim.num_verts_soft;
    num_dof_ = sim.num_dof;
    const SystemArrays sys{sim.sa_cgB.data(), sim.sa_cgA_diag.data(), sim.sa_cgA_offdiag_triplet.data(), num_triplets_,
                           sim.vert_adj_dofs_csr.data()};
    T3* const triplets = sim.sa_cgA_offdiag_triplet.data();
    // Assembly kernels use the default options whatever the compiler's are.
    const compute::ShaderOption option;
    fn_assemble_stretch_spring = compiler.device.compile(gather_kernel<StretchSpringView>(sys), option);
    fn_assemble_stretch_face = compiler.device.compile(gather_kernel<StretchFaceView>(sys), option);
    fn_assemble_bending = compiler.device.compile(gather_kernel<BendingEdgeView>(sys), option);
    fn_assemble_soft_inertia = compiler.device.compile(gather_kernel<SoftInertiaView>(sys), option);
    fn_assemble_abd_inertia = compiler.device.compile(gather_kernel<AbdInertiaView>(sys), option);
    fn_assemble_abd_orthogonality = compiler.device.compile(gather_kernel<AbdOrthogonalityView>(sys), option);

    layout_rows_ = sim.vert_adj_dofs_csr.size() > num_dof_;
    fn_assemble_system = compiler.device.compile(
        compute::thread_kernel([sys](uint vid, const MaterialFamilyViews& families, uint first_affine_dof) {
            assemble_system_dof<AssemblyChecks::kernel_assert>(vid, first_affine_dof, sys, families);
        }),
        option);

    fn_reset_float3 = compiler.device.compile(
        compute::thread_kernel([](uint i, BufferView<float3> v) { v[i] = float3(0.0f); }), compiler.option);
    fn_reset_float3x3 = compiler.device.compile(
        compute::thread_kernel([](uint i, BufferView<float3x3> v) { v[i] = float3x3(0.0f); }), compiler.option);
    fn_reset_offdiag_triplets = compiler.device.compile(
        compute::thread_kernel([=](uint i) { clear_matrix_triplet_block(triplets[i]); }), compiler.option);
}

void EnergyAssembly::device_reset(compute::Stream& stream) const {
    stream << fn_reset_float3(cg_b_).dispatch(static_cast<uint>(cg_b_.size()))
           << fn_reset_float3x3(cg_a_diag_).dispatch(static_cast<uint>(cg_a_diag_.size()));
    if (num_triplets_ != 0) stream << fn_reset_offdiag_triplets().dispatch(num_triplets_);
}

void EnergyAssembly::device_assemble(compute::Stream& stream, const Constitutions::SoftInertia<compute::Buffer>& record) const {
    dispatch_gather(stream, fn_assemble_soft_inertia, record, 0, num_verts_soft_);
}

void EnergyAssembly::device_assemble(compute::Stream& stream, const Constitutions::StretchSpring<compute::Buffer>& record) const {
    dispatch_gather(stream, fn_assemble_stretch_spring, record, 0, num_verts_soft_);
}

void EnergyAssembly::device_assemble(compute::Stream& stream, const Constitutions::StretchFace<compute::Buffer>& record) const {
    dispatch_gather(stream, fn_assemble_stretch_face, record, 0, num_verts_soft_);
}

void EnergyAssembly::device_assemble(compute::Stream& stream, const Constitutions::BendingEdge<compute::Buffer>& record) const {
    dispatch_gather(stream, fn_assemble_bending, record, 0, num_verts_soft_);
}

void EnergyAssembly::device_assemble(compute::Stream& stream, const Constitutions::AbdInertia<compute::Buffer>& record,
                                     uint first_affine_dof) const {
    dispatch_gather(stream, fn_assemble_abd_inertia, record, first_affine_dof, num_dof_);
}

void EnergyAssembly::device_assemble(compute::Stream& stream,
                                     const Constitutions::AbdOrthogonality<compute::Buffer>& record,
                                     uint first_affine_dof) const {
    dispatch_gather(stream, fn_assemble_abd_orthogonality, record, first_affine_dof, num_dof_);
}

// The frame step's assembly. Keep it fused: the assembly is bound by memory traffic, and
// one pass that resets and gathers each DOF's entries touches every system entry once, where
// the reset followed by the family passes touches it once for the reset and once per family;
// the separate kernels stay as the reference the fused pass is tested against, bit for bit.
void EnergyAssembly::device_assemble_system(compute::Stream& stream, const DeviceSimulationData& sim) const {
    if (num_dof_ == 0) return;
    if (!layout_rows_) compute::log_fatal("Fused assembly compiled without the DOF adjacency of {} DOFs", num_dof_);
    using Constitutions::kernel_view;
    const MaterialFamilyViews families{kernel_view(sim.soft_inertia),   kernel_view(sim.stretch_springs),
                                       kernel_view(sim.stretch_faces),  kernel_view(sim.bending_edges),
                                       kernel_view(sim.abd_inertia),    kernel_view(sim.abd_orthogonality)};
    stream << fn_assemble_system(families, num_verts_soft_).dispatch(num_dof_);
}

void host_reset_linear_system(HostSimulationData& sim) {
    CpuParallel::parallel_set(sim.sa_cgB, float3(0.0f));
    CpuParallel::parallel_set(sim.sa_cgA_diag, float3x3(0.0f));
    T3* triplets = sim.sa_cgA_offdiag_triplet.data();
    CpuParallel::parallel_for(0, static_cast<uint>(sim.sa_cgA_offdiag_triplet.size()),
                              [&](uint i) { clear_matrix_triplet_block(triplets[i]); });
}

void host_material_energy_assembly(HostSimulationData& sim, bool consistent) {
    const uint soft = sim.num_verts_soft;
    const uint all = sim.num_dof;
    gather_family(sim.soft_inertia, sim, 0, soft, consistent);
    gather_family(sim.stretch_springs, sim, 0, soft, consistent);
    gather_family(sim.stretch_faces, sim, 0, soft, consistent);
    gather_family(sim.bending_edges, sim, 0, soft, consistent);
    gather_family(sim.abd_inertia, sim, soft, all, consistent);
    gather_family(sim.abd_orthogonality, sim, soft, all, consistent);
}

void host_assemble_system(HostSimulationData& sim, bool consistent) {
    NonFiniteGradient non_finite;
    const SystemArrays sys{sim.sa_cgB.data(), sim.sa_cgA_diag.data(), sim.sa_cgA_offdiag_triplet.data(),
                           sim.sa_cgA_offdiag_triplet.size(), sim.vert_adj_dofs_csr.data(), &non_finite};
    const uint soft = sim.num_verts_soft;
    auto body = [&](uint vid) { assemble_system_dof<AssemblyChecks::fatal>(vid, soft, sys, sim); };
    if (consistent) {
        for (uint vid = 0; vid < sim.num_dof; ++vid) body(vid);
    } else {
        CpuParallel::parallel_for(0, sim.num_dof, body);
    }
    non_finite.throw_if_found();
}

}  // namespace qrl
