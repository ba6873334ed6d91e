#include "Solver/CollisionDetector/NarrowPhase/narrow_phase_kernels.h"

#include "Compute/atomic.h"
#include "Compute/log.h"
#include "Solver/CollisionDetector/NarrowPhase/accd.h"
#include "Solver/CollisionDetector/NarrowPhase/barrier_pair_kernel.h"
#include "Solver/CollisionDetector/NarrowPhase/contact_energy_kernel.h"
#include "Solver/CollisionDetector/NarrowPhase/contact_friction_data_kernel.h"
#include "Solver/CollisionDetector/BroadPhase/contact_pair_filter.h"
#include "Solver/CollisionDetector/NarrowPhase/distance.h"
#include "Solver/CollisionDetector/NarrowPhase/narrow_phase.h"
#include "Solver/Energies/energy.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/reduce_helper.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qrl {

using compute::BlockContext;
using compute::BufferView;
using CollisionPair::CollisionPairTemplate;

namespace {

/// Bit 6 of the vertex flags, cleared at the first Newton iteration of each step.
constexpr uint vertex_flag_bit6 = 64u;

/// Largest candidate count the barrier stages dispatch (0xFF000100 threads).
constexpr uint max_dcd_candidates = 0xFF000100u;

/// The number of pairs a list of the given capacity holds of the counted ones. Counts past
/// the capacity are grown and rerun by the caller's retry rule; a dispatch never reads past
/// the list meanwhile.
uint pairs_held(uint counted, std::size_t capacity) {
    return static_cast<uint>(std::min<std::size_t>(counted, capacity));
}

/// The number of contact pairs of the list: the host-counted pairs the list holds, without
/// the PRP response pairs at their end.
uint contact_pair_count(const HostCollisionData& host, const DeviceCollisionData& record) {
    const uint held = pairs_held(host.narrow_phase_count[narrow_phase_slot_pairs], record.narrow_phase_list.size());
    const uint responses = host.narrow_phase_count.size() > narrow_phase_slot_response_pairs
                               ? host.narrow_phase_count[narrow_phase_slot_response_pairs]
                               : 0u;
    return held - std::min(held, responses);
}

/// Runs function(count, offset) over consecutive chunks of the n threads.
template <typename F>
void for_each_chunk(uint n, F&& function) {
    NarrowPhasesDetector::dispatch_large_thread_template(std::forward<F>(function), n);
}

// One candidate pair as the kernels see it, for each kind: the primitive ids of its two
// list words, its four vertices (the first primitive's, then the second's), and the per-kind
// calls. The first vertex of each primitive (slot 0 and slot `second`) stands for the
// primitive's thickness and d_hat.

/// Vertex v against face fc = (f.x, f.y, f.z).
struct VfCandidate {
    static constexpr uint num_first = 1;
    static constexpr const char* name = "VF";
    uint first = 0, second = 0;
    uint3 face{0u};
    uint verts[4] = {};

    VfCandidate() = default;
    VfCandidate(uint v, uint fc, BufferView<uint3> faces)
        : first(v), second(fc), face(faces[fc]), verts{v, face.x, face.y, face.z} {}
    bool shares_vertex() const { return vf_shares_vertex(first, face); }
    AccdResult ccd(BufferView<float3> xs, BufferView<float3> xe, float thickness, float t_stop) const {
        return accd_point_triangle(xs[verts[0]], xe[verts[0]], xs[verts[1]], xs[verts[2]], xs[verts[3]], xe[verts[1]],
                                   xe[verts[2]], xe[verts[3]], thickness, t_stop);
    }
    static float distance(BufferView<float3> x, const uint (&v)[4]) {
        return std::sqrt(distance::PointTriangleDistanceSquared(x[v[0]], x[v[1]], x[v[2]], x[v[3]]));
    }
    void log_ccd_failure(const AccdResult& r, BufferView<float3> xs, BufferView<float3> xe, float thickness) const {
        compute::device_log("VF CCD failed : indices = {}-{}, toi = {}, init_dist = {}, end_dist = {}, thickness = {}",
                            first, face, r.toi, distance(xs, verts), distance(xe, verts), thickness);
    }
    BarrierPairResult barrier(BufferView<float3> x, float thickness, float d_hat, float area,
                              const ContactSettings& s) const {
        return vf_barrier_pair(x[verts[0]], x[verts[1]], x[verts[2]], x[verts[3]], first, face, thickness, d_hat,
                               area, s.kappa, s.contact_energy_type);
    }
    void log_non_finite(const BarrierPairResult& r, float thickness, float d_hat) const {
        compute::device_log("NaN/INF stiffness in DCD VF pair {}-{} : d = {} (d2 = {}), thickness = {}, d_hat = {}, "
                            "k1 = {}, k2 = {}",
                            first, face, r.d, r.d2, thickness, d_hat, r.k1, r.k2);
        compute::device_assert(false, "NaN/INF stiffness in DCD VF pair");
    }
};

/// Edge ea = (a.x, a.y) against edge eb = (b.x, b.y).
struct EeCandidate {
    static constexpr uint num_first = 2;
    static constexpr const char* name = "EE";
    uint first = 0, second = 0;
    uint2 a{0u}, b{0u};
    uint verts[4] = {};

    EeCandidate() = default;
    EeCandidate(uint ea, uint eb, BufferView<uint2> edges)
        : first(ea), second(eb), a(edges[ea]), b(edges[eb]), verts{a.x, a.y, b.x, b.y} {}
    bool shares_vertex() const { return ee_shares_vertex(a, b); }
    AccdResult ccd(BufferView<float3> xs, BufferView<float3> xe, float thickness, float t_stop) const {
        return accd_edge_edge(xs[a.x], xs[a.y], xs[b.x], xs[b.y], xe[a.x], xe[a.y], xe[b.x], xe[b.y], thickness,
                              t_stop);
    }
    static float distance(BufferView<float3> x, const uint (&v)[4]) {
        return std::sqrt(distance::EdgeEdgeDistanceSquared(x[v[0]], x[v[1]], x[v[2]], x[v[3]]));
    }
    void log_ccd_failure(const AccdResult& r, BufferView<float3> xs, BufferView<float3> xe, float thickness) const {
        const float ds = distance(xs, verts);
        const float de = distance(xe, verts);
        const float3 u = xs[a.y] - xs[a.x];
        const float3 w = xs[b.y] - xs[b.x];
        const float3 c = glm::cross(u, w);
        const float parallel = glm::dot(c, c) / (glm::dot(u, u) * glm::dot(w, w) + 1e-8f);
        compute::device_log(
            "EE CCD failed : indices = {}-{}, toi = {}, init_dist = {}, end_dist = {}, (Gap = {}/{}) thickness = {}, "
            "parallel_measure = {}",
            a, b, r.toi, ds, de, ds - thickness, de - thickness, thickness, parallel);
    }
    BarrierPairResult barrier(BufferView<float3> x, float thickness, float d_hat, float area,
                              const ContactSettings& s) const {
        return ee_barrier_pair(x[a.x], x[a.y], x[b.x], x[b.y], a, b, thickness, d_hat, area, s.kappa,
                               s.contact_energy_type);
    }
    void log_non_finite(const BarrierPairResult& r, float thickness, float d_hat) const {
        compute::device_log("NaN/INF stiffness in DCD EE pair {}-{} : d = {} (d2 = {}) thickness = {}, d_hat = {}, "
                            "k1 = {}, k2 = {}",
                            a, b, r.d, r.d2, thickness, d_hat, r.k1, r.k2);
        compute::device_assert(false, "NaN/INF stiffness in DCD EE pair");
    }
};

/// Reads candidate pair i of a list: false when the pair is excluded, or its primitives
/// share a vertex or may not collide (all on one affine body).
template <typename Candidate, typename Elements>
bool read_candidate(BufferView<uint> list, uint i, Elements elements, BufferView<VertexProperty> props,
                    Candidate& out) {
    const uint w0 = list[2 * i];
    const uint w1 = list[2 * i + 1];
    if (candidate_is_excluded(w0, w1)) return false;
    out = Candidate(w0 & candidate_mask_id, w1 & candidate_mask_id, elements);
    if (out.shares_vertex()) return false;
    VertexProperty first[Candidate::num_first];
    VertexProperty second[4 - Candidate::num_first];
    for (uint k = 0; k < Candidate::num_first; ++k) first[k] = props[out.verts[k]];
    for (uint k = Candidate::num_first; k < 4; ++k) second[k - Candidate::num_first] = props[out.verts[k]];
    return !is_invalid_combo(first, second);
}

/// The vertex standing for the second primitive; the contact stages read the pair's
/// thickness, d̂ and μ at the same vertices (pair_representative_vertices).
template <typename Candidate>
uint second_representative(const Candidate& c) {
    return c.verts[Candidate::num_first];
}

/// Lowers the time of impact of the vertices [begin, end) of a candidate: the one DOF entry
/// of an affine body, else the vertices' own entries (soft vertices are their own DOFs).
inline void lower_side_toi(BufferView<float> toi, BufferView<VertexToDofMap> vert_to_dof, const uint* verts,
                           uint count, float t) {
    const VertexToDofMap first = vert_to_dof[verts[0]];
    if (first.is_rigid_body()) {
        compute::atomic_fetch_min(toi[first.dof_index()], t);
        return;
    }
    for (uint k = 0; k < count; ++k) compute::atomic_fetch_min(toi[verts[k]], t);
}

/// CCD of candidate pair i: lowers the times of impact and marks the pair with bit 29 when
/// its time of impact is below 1. A failed iteration is reported and its proven-safe time
/// used. With one global time of impact the iteration stops once it has passed the
/// smallest time found so far (see additive_ccd): the pair's own time is then no earlier,
/// so it changes nothing and the pair is left unmarked. The global minimum ends the same as
/// without the stop.
template <typename Candidate, typename Elements>
void ccd_candidate(uint i, BufferView<uint> list, BufferView<float> toi, const CcdKernelInputs& in,
                   Elements elements, bool use_global_ccd) {
    Candidate c;
    if (!read_candidate(list, i, elements, in.vert_property, c)) return;
    const float thickness = in.contact_offset[c.verts[0]] + in.contact_offset[second_representative(c)];
    const float t_stop = use_global_ccd ? compute::atomic_load(toi[0]) : 2.0f;
    const AccdResult r = c.ccd(in.x_start, in.x_end, thickness, t_stop);
    if (accd_failed(r.status)) c.log_ccd_failure(r, in.x_start, in.x_end, thickness);
    if (r.status == AccdStatus::stopped) return;
    if (!(r.toi < 1.0f)) return;
    if (use_global_ccd) {
        compute::atomic_fetch_min(toi[0], r.toi);
    } else {
        lower_side_toi(toi, in.vert_to_dof, c.verts, Candidate::num_first, r.toi);
        lower_side_toi(toi, in.vert_to_dof, c.verts + Candidate::num_first, 4 - Candidate::num_first, r.toi);
    }
    list[2 * i] = list[2 * i] | candidate_mark_toi;
    list[2 * i + 1] = list[2 * i + 1] | candidate_mark_toi;
}

/// Barrier pair of candidate pair t (below the candidate count in broad_phase_count slot
/// `count_slot`). An active pair with finite stiffness takes the next slot of the contact
/// list and is written while the slot is below the list's capacity. A non-finite stiffness
/// (only non-finite inputs give one, the log barrier being continued inside the thickness)
/// is reported and not recorded, so it never reaches the Newton system. It does not bound
/// the step: the CCD pass refills the times of impact before the line search reads them,
/// and bounds the step from the positions on its own.
template <typename Candidate, typename Elements>
void dcd_candidate(uint t, uint count_slot, const CollisionDataView& lists, BufferView<uint> list,
                   const DcdKernelInputs& in, Elements elements, const ContactSettings& s) {
    if (t >= lists.broad_phase_count[count_slot]) return;
    Candidate c;
    if (!read_candidate(list, t, elements, in.vert_property, c)) return;
    const uint rep = second_representative(c);
    const float thickness = in.contact_offset[c.verts[0]] + in.contact_offset[rep];
    const float d_hat = 0.5f * (in.d_hat[c.verts[0]] + in.d_hat[rep]);
    const float area = 0.5f * (in.area_first[c.first] + in.area_second[c.second]);
    const BarrierPairResult res = c.barrier(in.x, thickness, d_hat, area, s);
    if (!res.active) return;
    if (!res.finite) {
        c.log_non_finite(res, thickness, d_hat);
        return;
    }
    const uint slot = compute::atomic_fetch_add(lists.narrow_phase_count[narrow_phase_slot_pairs], 1u);
    if (slot < lists.narrow_phase_list.size()) {
        lists.narrow_phase_list[slot] = res.pair;
        lists.narrow_phase_list_indices[slot] = uint2(c.first, c.second);
    }
}

}  // namespace

void NarrowPhaseKernels::compile_ccd(AsyncCompiler& compiler) {
    fn_reset_vert_property_flag = compiler.device.compile(
        compute::thread_kernel([](uint i, BufferView<VertexProperty> props) { props[i].value &= ~vertex_flag_bit6; }),
        compiler.option);
    fn_query_vf_ccd = compiler.device.compile(
        compute::thread_kernel([](uint tid, BufferView<uint> list, BufferView<float> toi, const CcdKernelInputs& in,
                                  BufferView<uint3> faces, bool use_global_ccd, uint chunk_offset) {
            ccd_candidate<VfCandidate>(tid + chunk_offset, list, toi, in, faces, use_global_ccd);
        }),
        compiler.option);
    fn_query_ee_ccd = compiler.device.compile(
        compute::thread_kernel([](uint tid, BufferView<uint> list, BufferView<float> toi, const CcdKernelInputs& in,
                                  BufferView<uint2> edges, bool use_global_ccd, uint chunk_offset) {
            ccd_candidate<EeCandidate>(tid + chunk_offset, list, toi, in, edges, use_global_ccd);
        }),
        compiler.option);
}

void NarrowPhaseKernels::compile_dcd(AsyncCompiler& compiler) {
    fn_query_vf_dcd = compiler.device.compile(
        compute::thread_kernel([](uint tid, const CollisionDataView& lists, const DcdKernelInputs& in,
                                  BufferView<uint3> faces, const ContactSettings& s, uint chunk_offset) {
            dcd_candidate<VfCandidate>(tid + chunk_offset, broad_phase_slot_vf, lists, lists.broad_phase_list_vf, in,
                                       faces, s);
        }),
        compiler.option);
    fn_query_ee_dcd = compiler.device.compile(
        compute::thread_kernel([](uint tid, const CollisionDataView& lists, const DcdKernelInputs& in,
                                  BufferView<uint2> edges, const ContactSettings& s, uint chunk_offset) {
            dcd_candidate<EeCandidate>(tid + chunk_offset, broad_phase_slot_ee, lists, lists.broad_phase_list_ee, in,
                                       edges, s);
        }),
        compiler.option);
}

void NarrowPhaseKernels::compile_friction(AsyncCompiler& compiler) {
    fn_process_friction = compiler.device.compile(
        compute::thread_kernel([](uint pid, const CollisionDataView& lists, BufferView<float3> x,
                                  BufferView<float3> x_step_start, BufferView<float> mu, bool first_iteration) {
            CollisionPairTemplate pair = lists.narrow_phase_list[pid];
            update_contact_friction_data(pair, x, x_step_start, mu, first_iteration);
            lists.narrow_phase_list[pid] = pair;
        }),
        compiler.option);
}

void NarrowPhaseKernels::compile_energy(AsyncCompiler& compiler) {
    fn_contact_energy = compiler.device.compile(
        compute::block_kernel([](BlockContext& block, const CollisionDataView& lists, BufferView<float3> x,
                                 BufferView<float3> x_step_start, BufferView<float> d_hat,
                                 BufferView<float> contact_offset, const ContactSettings& s) {
            compute::PerThread<float2> values;
            block.for_each_thread([&](uint t) {
                values[t] = contact_pair_energy(lists.narrow_phase_list[block.dispatch_index(t)], x, x_step_start,
                                                d_hat, contact_offset, s.kappa, s.contact_energy_type);
            });
            const float2 total = ParallelIntrinsic::block_reduce(block, values, EnergyWarpSum{});
            compute::atomic_fetch_add(lists.contact_energy[0], total.x);
            compute::atomic_fetch_add(lists.contact_energy[1], total.y);
        }),
        compiler.option);
    fn_response_energy = compiler.device.compile(
        compute::block_kernel([](BlockContext& block, const CollisionDataView& lists, BufferView<float3> x,
                                 BufferView<float3> x_ref, uint first) {
            compute::PerThread<float2> values;
            block.for_each_thread([&](uint t) {
                values[t] = float2(
                    response_pair_energy(lists.narrow_phase_list[first + block.dispatch_index(t)], x, x_ref), 0.0f);
            });
            const float2 total = ParallelIntrinsic::block_reduce(block, values, EnergyWarpSum{});
            compute::atomic_fetch_add(lists.contact_energy[0], total.x);
        }),
        compiler.option);
}

void NarrowPhaseKernels::compile(AsyncCompiler& compiler) {
    compile_ccd(compiler);
    compile_dcd(compiler);
    compile_friction(compiler);
    compile_energy(compiler);
}

void NarrowPhaseKernels::vf_ccd_query(compute::Stream& stream, DeviceCollisionData& record,
                                      const HostCollisionData& host, const CcdKernelInputs& in, View<uint3> faces,
                                      bool use_global_ccd) const {
    const uint n = pairs_held(host.broad_phase_count[broad_phase_slot_vf], record.broad_phase_list_vf.size() / 2);
    for_each_chunk(n, [&](uint count, uint offset) {
        stream << fn_query_vf_ccd(record.broad_phase_list_vf.view(), record.toi_per_vert.view(), in, faces,
                                  use_global_ccd, offset)
                      .dispatch(count);
    });
}

void NarrowPhaseKernels::ee_ccd_query(compute::Stream& stream, DeviceCollisionData& record,
                                      const HostCollisionData& host, const CcdKernelInputs& in, View<uint2> edges,
                                      bool use_global_ccd) const {
    const uint n = pairs_held(host.broad_phase_count[broad_phase_slot_ee], record.broad_phase_list_ee.size() / 2);
    for_each_chunk(n, [&](uint count, uint offset) {
        stream << fn_query_ee_ccd(record.broad_phase_list_ee.view(), record.toi_per_vert.view(), in, edges,
                                  use_global_ccd, offset)
                      .dispatch(count);
    });
}

void NarrowPhaseKernels::vf_dcd_query_repulsion(compute::Stream& stream, DeviceCollisionData& record,
                                                const HostCollisionData& host, const DcdKernelInputs& in,
                                                View<uint3> faces, const ContactSettings& settings,
                                                uint current_nonlinear_iter) const {
    if (current_nonlinear_iter == 0 && !in.vert_property.empty())
        stream << fn_reset_vert_property_flag(in.vert_property).dispatch(static_cast<uint>(in.vert_property.size()));
    const uint n = pairs_held(host.broad_phase_count[broad_phase_slot_vf], record.broad_phase_list_vf.size() / 2);
    if (n > max_dcd_candidates) return;
    const CollisionDataView lists = encode_collision_data_arguments(record);
    for_each_chunk(n, [&](uint count, uint offset) {
        stream << fn_query_vf_dcd(lists, in, faces, settings, offset)
                      .dispatch(count);
    });
}

void NarrowPhaseKernels::ee_dcd_query_repulsion(compute::Stream& stream, DeviceCollisionData& record,
                                                const HostCollisionData& host, const DcdKernelInputs& in,
                                                View<uint2> edges, const ContactSettings& settings) const {
    const uint n = pairs_held(host.broad_phase_count[broad_phase_slot_ee], record.broad_phase_list_ee.size() / 2);
    if (n > max_dcd_candidates) return;
    const CollisionDataView lists = encode_collision_data_arguments(record);
    for_each_chunk(n, [&](uint count, uint offset) {
        stream << fn_query_ee_dcd(lists, in, edges, settings, offset)
                      .dispatch(count);
    });
}

void NarrowPhaseKernels::device_process_collision_friction(compute::Stream& stream, DeviceCollisionData& record,
                                                           const HostCollisionData& host, View<float3> x,
                                                           View<float3> x_step_start, View<float> friction_mu,
                                                           uint current_nonlinear_iter) const {
    const uint p = pairs_held(host.friction_pair_count.empty() ? 0u : host.friction_pair_count[0],
                              record.narrow_phase_list.size());
    if (p == 0) return;
    stream << fn_process_friction(encode_collision_data_arguments(record), x, x_step_start, friction_mu,
                                  current_nonlinear_iter == 0)
                  .dispatch(p);
}

void NarrowPhaseKernels::compute_contact_energy_from_iter_start_list(
    compute::Stream& stream, DeviceCollisionData& record, const HostCollisionData& host, View<float3> x,
    View<float3> x_step_start, View<float> d_hat, View<float> contact_offset, const ContactSettings& settings) const {
    const uint n = contact_pair_count(host, record);
    if (n == 0) return;
    stream << fn_contact_energy(encode_collision_data_arguments(record), x, x_step_start, d_hat, contact_offset, settings)
                  .dispatch(n);
}

void NarrowPhaseKernels::compute_response_energy(compute::Stream& stream, DeviceCollisionData& record,
                                                 const HostCollisionData& host, View<float3> x,
                                                 View<float3> x_ref) const {
    const uint first = contact_pair_count(host, record);
    const uint n = pairs_held(host.narrow_phase_count[narrow_phase_slot_pairs], record.narrow_phase_list.size()) - first;
    if (n == 0) return;
    stream << fn_response_energy(encode_collision_data_arguments(record), x, x_ref, first).dispatch(n);
}

namespace {

/// Runs pair_toi(i) over the n = first × second index pairs on the CPU and lowers host
/// toi_per_vert[0] to the minimum (and to at most 1).
template <typename PairToi>
void host_ccd_reduce(HostCollisionData& host, std::size_t first, std::size_t second, PairToi&& pair_toi) {
    const std::uint64_t n = static_cast<std::uint64_t>(first) * static_cast<std::uint64_t>(second);
    if (n > std::numeric_limits<uint>::max()) {
        compute::log_fatal("Host CCD over {} x {} pairs exceeds the 32-bit pair index", first, second);
    }
    const float result = CpuParallel::parallel_for_and_reduce<float>(
        0, static_cast<uint>(n), pair_toi, [](float a, float b) { return std::min(a, b); }, 1.0f, 256);
    host.toi_per_vert[0] = std::min(host.toi_per_vert[0], std::min(1.0f, result));
}

/// The host twin's failure line: the pass limit or an invalid motion. Its result is still
/// the largest time proven safe, so the query continues.
void log_host_ccd_failure(const AccdResult& r) {
    if (accd_failed(r.status)) {
        compute::log_error(
            "Assertion 'false' failed: CCD iteration not converged in 1000 iteration! "
            "[Solver/CollisionDetector/accd:260]");
    }
}

}  // namespace

void host_vf_ccd_query(HostCollisionData& host, const std::vector<float3>& vert_start,
                       const std::vector<float3>& face_vert_start, const std::vector<float3>& vert_end,
                       const std::vector<float3>& face_vert_end, const std::vector<uint3>& faces, float thickness_a,
                       float thickness_b) {
    const uint num_faces = static_cast<uint>(faces.size());
    host_ccd_reduce(host, vert_start.size(), faces.size(), [&](uint i) {
        const uint v = i / num_faces;
        const uint3 f = faces[i - v * num_faces];
        if (vf_shares_vertex(v, f)) return 1.0f;
        const auto& ts = face_vert_start;
        const auto& te = face_vert_end;
        const AccdResult r = accd_point_triangle(vert_start[v], vert_end[v], ts[f.x], ts[f.y], ts[f.z], te[f.x],
                                                 te[f.y], te[f.z], thickness_a + thickness_b);
        log_host_ccd_failure(r);
        if (r.toi != 1.0f) {
            compute::log_info("VF pair {}/{}: toi = {}, init dist = {}, end dist = {}", v, f, r.toi,
                              std::sqrt(distance::PointTriangleDistanceSquared(vert_start[v], ts[f.x], ts[f.y], ts[f.z])),
                              std::sqrt(distance::PointTriangleDistanceSquared(vert_end[v], te[f.x], te[f.y], te[f.z])));
        }
        return r.toi;
    });
}

void host_ee_ccd_query(HostCollisionData& host, const std::vector<float3>& first_start,
                       const std::vector<float3>& second_start, const std::vector<float3>& first_end,
                       const std::vector<float3>& second_end, const std::vector<uint2>& first_edges,
                       const std::vector<uint2>& second_edges, float thickness_a, float thickness_b) {
    const uint num_second = static_cast<uint>(second_edges.size());
    host_ccd_reduce(host, first_edges.size(), second_edges.size(), [&](uint i) {
        const uint2 a = first_edges[i / num_second];
        const uint2 b = second_edges[i % num_second];
        if (ee_shares_vertex(a, b)) return 1.0f;
        const AccdResult r =
            accd_edge_edge(first_start[a.x], first_start[a.y], second_start[b.x], second_start[b.y], first_end[a.x],
                           first_end[a.y], second_end[b.x], second_end[b.y], thickness_a + thickness_b);
        log_host_ccd_failure(r);
        if (r.toi != 1.0f) {
            compute::log_info("EE pair {}/{}: toi = {}, init dist = {}, end dist = {}", a, b, r.toi,
                              distance::EdgeEdgeDistanceSquared(first_start[a.x], first_start[a.y], second_start[b.x],
                                                                second_start[b.y]),
                              distance::EdgeEdgeDistanceSquared(first_end[a.x], first_end[a.y], second_end[b.x],
                                                                second_end[b.y]));
        }
        return r.toi;
    });
}

}  // namespace qrl
