#include "Solver/SimulationSolver/energy_assembly.h"

#include "Compute/atomic.h"
#include "Compute/log.h"
#include "Solver/SimulationCore/element_dofs.h"
#include "Solver/Utils/cpu_parallel.h"

#include <fmt/format.h>

#include <array>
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

/// Adds the block into the triplet's nine values in value order (value 3c + r is row r,
/// column c), each with a float atomic.
inline void atomic_add_block(T3& triplet, const float3x3& block) {
    for (uint c = 0; c < 3; ++c)
        for (uint r = 0; r < 3; ++r) compute::atomic_fetch_add(triplet.values[3 * c + r], block[c][r]);
}

inline void atomic_add_diag(float3x3& diag, const float3x3& block) {
    for (uint c = 0; c < 3; ++c)
        for (uint r = 0; r < 3; ++r) compute::atomic_fetch_add(diag[c][r], block[c][r]);
}

inline void atomic_sub_vector(float3& b, const float3& g) {
    for (uint c = 0; c < 3; ++c) compute::atomic_fetch_add(b[c], -g[c]);
}

/// Device scatter of one off-diagonal slot t of a family of stride s (s(s-1) slots per element).
template <uint s, typename View>
void scatter_slot(uint t, const View& rec, float3* cg_b, float3x3* cg_a_diag, T3* triplets) {
    constexpr uint P = s * (s - 1);
    const uint e = t / P;
    const uint q = t - e * P;
    const uint ii = q / (s - 1);
    const uint k = q - ii * (s - 1);
    const auto d = element_dof_tuple(element_dofs(rec)[e]);
    const uint vid = d[ii];
    const uint jj = k < ii ? k : k + 1;
    const uint adj = d[jj];
    if (k == 0) {
        atomic_sub_vector(cg_b[vid], rec.gradients[e * s + ii]);
        atomic_add_diag(cg_a_diag[vid], rec.hessians[e * s * s + ii * s + ii]);
    }
    T3& triplet = triplets[rec.offdiag_triplet_offsets[e * P + q]];
    if (triplet.indices[0] != vid || triplet.indices[1] != adj) {
        compute::device_assert(false, kTripletMismatch);
        return;
    }
    atomic_add_block(triplet, rec.hessians[e * s * s + ii * s + jj]);
}

template <typename Shader, typename Record, typename... Extra>
void dispatch_scatter(compute::Stream& stream, const Shader& shader, const Record& record, Extra... extra) {
    if (!element_dofs(record).valid()) return;
    stream << shader(Constitutions::kernel_view(record), extra...)
                  .dispatch(static_cast<uint>(record.offdiag_triplet_offsets.size()));
}

/// Host gather of one DOF over the family's elements containing it, in adjacency order.
template <typename Record>
void gather_dof(uint vid, Record& rec, HostSimulationData& sim) {
    constexpr uint s = Record::stride;
    const auto& csr = rec.vert_adj_elements_csr;
    const auto& elements = element_dofs(rec);
    float3& b = sim.sa_cgB[vid];
    float3x3& diag = sim.sa_cgA_diag[vid];
    auto& triplets = sim.sa_cgA_offdiag_triplet;
    const std::size_t num_triplets = triplets.size();
    for (uint p = csr[vid], end = csr[vid + 1]; p < end; ++p) {
        const uint e = csr[p];
        if constexpr (s == 1) {
            const float3 g = rec.gradients[e];
            if (!all_finite(g)) {
                compute::log_fatal("NaN/INF detected in assembly: grad of constraint {} (eid = {}, vertex = {}) is {}",
                                   Record::log_name, e, vid, format_tuple<3>("float", g));
            }
            b -= g;
            diag += rec.hessians[e];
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
                compute::log_fatal("Error in assembly: Can not find vertex {} in constraint {}, eid = {}, elements = {}",
                                   vid, Record::log_name, e, format_tuple<s>("uint", d));
            }
            const uint ii = static_cast<uint>(found);
            const float3 g = rec.gradients[e * s + ii];
            if (!all_finite(g)) {
                compute::log_fatal("NaN/INF detected in assembly: grad of constraint {} (eid = {}, vertex = {}) is {}",
                                   Record::log_name, e, vid, format_tuple<3>("float", g));
            }
            b -= g;
            diag += rec.hessians[e * s * s + ii * s + ii];
            uint k = 0;
            for (uint jj = 0; jj < s; ++jj) {
                if (jj == ii) continue;
                const uint slot = rec.offdiag_triplet_offsets[e * s * (s - 1) + ii * (s - 1) + k++];
                if (slot >= num_triplets) {
                    compute::log_fatal("Error in assembly: triplet_idx {} out of range (size = {})", slot, num_triplets);
                }
                T3& triplet = triplets[slot];
                if (triplet.indices[0] != vid || triplet.indices[1] != d[jj]) {
                    compute::log_fatal("Error in assembly: triplet_idx {} points to ({}, {}), but expected pair ({}, {})",
                                       slot, triplet.indices[0], triplet.indices[1], vid, d[jj]);
                }
                const float3x3& block = rec.hessians[e * s * s + ii * s + jj];
                for (uint c = 0; c < 3; ++c)
                    for (uint r = 0; r < 3; ++r) triplet.values[3 * c + r] += block[c][r];
            }
        }
    }
}

template <typename Record>
void gather_family(Record& rec, HostSimulationData& sim, uint first_dof, uint end_dof, bool consistent) {
    if (element_dofs(rec).empty()) return;
    if (consistent) {
        for (uint vid = first_dof; vid < end_dof; ++vid) gather_dof(vid, rec, sim);
    } else {
        CpuParallel::parallel_for(first_dof, end_dof, [&](uint vid) { gather_dof(vid, rec, sim); });
    }
}

}  // namespace

void EnergyAssembly::compile(AsyncCompiler& compiler, const DeviceSimulationData& sim) {
    using namespace Constitutions;
    cg_b_ = sim.sa_cgB.view();
    cg_a_diag_ = sim.sa_cgA_diag.view();
    num_triplets_ = static_cast<uint>(sim.sa_cgA_offdiag_triplet.size());
    float3* const b = sim.sa_cgB.data();
    float3x3* const diag = sim.sa_cgA_diag.data();
    T3* const triplets = sim.sa_cgA_offdiag_triplet.data();
    const uint3* const info = sim.sa_cgA_offdiag_triplet_info.data();
    // Assembly kernels use the default options whatever the compiler's are.
    const compute::ShaderOption option;

    fn_assemble_stretch_spring = compiler.device.compile(
        compute::thread_kernel([=](uint t, const StretchSpringView& rec) { scatter_slot<2>(t, rec, b, diag, triplets); }),
        option);
    fn_assemble_stretch_face = compiler.device.compile(
        compute::thread_kernel([=](uint t, const StretchFaceView& rec) { scatter_slot<3>(t, rec, b, diag, triplets); }),
        option);
    fn_assemble_bending = compiler.device.compile(
        compute::thread_kernel([=](uint t, const BendingEdgeView& rec) { scatter_slot<4>(t, rec, b, diag, triplets); }),
        option);
    // One thread per soft DOF; no other thread of the dispatch writes its entries, so the
    // additions need no atomics.
    fn_assemble_soft_inertia = compiler.device.compile(compute::thread_kernel([=](uint vid, const SoftInertiaView& rec) {
        const auto& csr = rec.vert_adj_elements_csr;
        for (uint p = csr[vid], end = csr[vid + 1]; p < end; ++p) {
            const uint e = csr[p];
            b[vid] = b[vid] - rec.gradients[e];
            diag[vid] = diag[vid] + rec.hessians[e];
        }
    }),
                                                       option);
    fn_assemble_abd_inertia = compiler.device.compile(compute::thread_kernel([=](uint t, const AbdInertiaView& rec, uint) {
        scatter_slot<4>(t, rec, b, diag, triplets);
    }),
                                                      option);
    fn_assemble_abd_orthogonality = compiler.device.compile(
        compute::thread_kernel([=](uint t, const AbdOrthogonalityView& rec, uint) { scatter_slot<3>(t, rec, b, diag, triplets); }),
        option);

    fn_reset_float3 = compiler.device.compile(
        compute::thread_kernel([](uint i, BufferView<float3> v) { v[i] = float3(0.0f); }), compiler.option);
    fn_reset_float3x3 = compiler.device.compile(
        compute::thread_kernel([](uint i, BufferView<float3x3> v) { v[i] = float3x3(0.0f); }), compiler.option);
    fn_reset_offdiag_triplets = compiler.device.compile(compute::thread_kernel([=](uint i) {
        const uint3 w = info[i];
        triplets[i] = make_matrix_triplet(w.x, w.y, w.z, float3x3(0.0f));
    }),
                                                        compiler.option);
}

void EnergyAssembly::device_reset(compute::Stream& stream) const {
    stream << fn_reset_float3(cg_b_).dispatch(static_cast<uint>(cg_b_.size()))
           << fn_reset_float3x3(cg_a_diag_).dispatch(static_cast<uint>(cg_a_diag_.size()));
    if (num_triplets_ != 0) stream << fn_reset_offdiag_triplets().dispatch(num_triplets_);
}

void EnergyAssembly::device_assemble(compute::Stream& stream, const Constitutions::SoftInertia<compute::Buffer>& record) const {
    if (!record.vertices.valid()) return;
    // One thread per soft DOF (every soft vertex has exactly one element of this family).
    stream << fn_assemble_soft_inertia(Constitutions::kernel_view(record)).dispatch(static_cast<uint>(record.vertices.size()));
}

void EnergyAssembly::device_assemble(compute::Stream& stream, const Constitutions::StretchSpring<compute::Buffer>& record) const {
    dispatch_scatter(stream, fn_assemble_stretch_spring, record);
}

void EnergyAssembly::device_assemble(compute::Stream& stream, const Constitutions::StretchFace<compute::Buffer>& record) const {
    dispatch_scatter(stream, fn_assemble_stretch_face, record);
}

void EnergyAssembly::device_assemble(compute::Stream& stream, const Constitutions::BendingEdge<compute::Buffer>& record) const {
    dispatch_scatter(stream, fn_assemble_bending, record);
}

void EnergyAssembly::device_assemble(compute::Stream& stream, const Constitutions::AbdInertia<compute::Buffer>& record,
                                     uint first_affine_dof) const {
    dispatch_scatter(stream, fn_assemble_abd_inertia, record, first_affine_dof);
}

void EnergyAssembly::device_assemble(compute::Stream& stream,
                                     const Constitutions::AbdOrthogonality<compute::Buffer>& record,
                                     uint first_affine_dof) const {
    dispatch_scatter(stream, fn_assemble_abd_orthogonality, record, first_affine_dof);
}

void host_reset_linear_system(HostSimulationData& sim) {
    CpuParallel::parallel_set(sim.sa_cgB, float3(0.0f));
    CpuParallel::parallel_set(sim.sa_cgA_diag, float3x3(0.0f));
    const uint3* info = sim.sa_cgA_offdiag_triplet_info.data();
    T3* triplets = sim.sa_cgA_offdiag_triplet.data();
    CpuParallel::parallel_for(0, static_cast<uint>(sim.sa_cgA_offdiag_triplet.size()), [&](uint i) {
        triplets[i] = make_matrix_triplet(info[i].x, info[i].y, info[i].z, float3x3(0.0f));
    });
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

}  // namespace qrl
