/*
 * Builds and dispatches the narrow-phase kernels. The continuous queries walk the vertex-face and
 * edge-edge candidate lists, lower either one global time of impact (toi_per_vert[0]) or per-DOF
 * entries, and mark each candidate that hits within the step. The discrete barrier queries append
 * active pairs to narrow_phase_list through an atomic counter, the friction kernel rewrites the
 * kept iteration-0 pairs in place, and the energy kernel block-reduces (barrier, friction) sums
 * into contact_energy. The host methods size every dispatch from the host mirrors of the counters,
 * so those must be downloaded first. The host twins run the continuous queries on the CPU over
 * every pairing of two primitive lists and reduce to a minimum.
 */
#include "Solver/CollisionDetector/narrow_phase_kernels.h"

#include "Compute/atomic.h"
#include "Compute/log.h"
#include "Solver/CollisionDetector/accd.h"
#include "Solver/CollisionDetector/barrier_pair_kernel.h"
#include "Solver/CollisionDetector/contact_energy_kernel.h"
#include "Solver/CollisionDetector/contact_friction_data_kernel.h"
#include "Solver/CollisionDetector/contact_pair_filter.h"
#include "Solver/CollisionDetector/distance.h"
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

// Bundles the six device views the discrete, friction and energy kernels share, so each kernel
// takes them as one argument; the values follow the declaration order of ContactListViews.
ContactListViews contact_list_views(const DeviceCollisionData& record) {
    return {record.broad_phase_count.view(), record.narrow_phase_count.view(), record.toi_per_vert.view(),
            record.contact_energy.view(),    record.narrow_phase_list.view(),  record.narrow_phase_list_indices.view()};
}

namespace {

/// Bit 6 of the vertex flags, cleared at the first Newton iteration of each step.
constexpr uint vertex_flag_bit6 = 64u;

/// Lowers the time of impact of one primitive side: the one DOF entry of an affine body,
/// else the entries of the primitive's N vertices (soft vertices are their own DOFs).
template <std::size_t N>
void lower_side_toi(BufferView<float> toi, VertexToDofMap first, const uint (&verts)[N], float t) {
    // The mapping of the side's first vertex decides for the whole side: an affine body's vertices
    // share one DOF, so one atomic min on that DOF's entry covers the side. For example, a rigid
    // triangle lowers one entry and a cloth triangle lowers three.
    if (first.is_rigid_body()) {
        compute::atomic_fetch_min(toi[first.dof_index()], t);
        return;
    }
    // Soft vertices index toi directly. The atomic min lets threads that lower the same vertex
    // concurrently keep the smallest time.
    for (uint v : verts) compute::atomic_fetch_min(toi[v], t);
}

/// Runs function(count, offset) over consecutive chunks of the n threads.
template <typename F>
void for_each_chunk(uint n, F&& function) {
    // The offset advances by the size of the chunk just run, and n = 0 runs nothing. For example,
    // n = 2C + 5 with chunk size C calls (C, 0), (C, C), (5, 2C).
    for (uint offset = 0; offset < n; offset += std::min(n - offset, NarrowPhaseKernels::chunk_size))
        function(std::min(n - offset, NarrowPhaseKernels::chunk_size), offset);
}

/// Largest candidate count the barrier stages dispatch (0xFF000100 threads).
constexpr uint max_dcd_candidates = 0xFF000100u;

}  // namespace

void NarrowPhaseKernels::compile_ccd(AsyncCompiler& compiler) {
    // Clears bit 6 of every vertex's flags; vf_dcd_query_repulsion dispatches it over all vertices
    // at Newton iteration 0.
    fn_reset_vert_property_flag = compiler.device.compile(
        compute::thread_kernel([](uint i, BufferView<VertexProperty> props) { props[i].value &= ~vertex_flag_bit6; }),
        compiler.option);

    fn_query_vf_ccd = compiler.device.compile(
        compute::thread_kernel([](uint tid, BufferView<uint> list, BufferView<float> toi, const CcdKernelInputs& in,
                                  BufferView<uint3> faces, bool use_global_ccd, uint chunk_offset) {
            // chunk_offset turns the chunk-local thread id into the candidate's index in the whole
            // list.
            const uint i = tid + chunk_offset;
            // Each candidate takes two words, the vertex word and then the face word. Their high
            // flag bits are stripped with candidate_mask_id before indexing.
            const uint v_word = list[2 * i];
            const uint f_word = list[2 * i + 1];
            // Excluded candidates, vertices that belong to the face and invalid property
            // combinations return early. They neither lower any toi nor get marked.
            if (candidate_is_excluded(v_word, f_word)) return;
            const uint v = v_word & candidate_mask_id;
            const uint fc = f_word & candidate_mask_id;
            const uint3 f = faces[fc];
            if (vf_shares_vertex(v, f)) return;
            const VertexProperty pv[1] = {in.vert_property[v]};
            const VertexProperty pf[3] = {in.vert_property[f.x], in.vert_property[f.y], in.vert_property[f.z]};
            if (is_invalid_combo(pv, pf)) return;
            const auto& xs = in.x_start;
            const auto& xe = in.x_end;
            // The face's first vertex stands for the face when the two contact offsets are summed
            // into the thickness.
            const float thickness = in.contact_offset[v] + in.contact_offset[f.x];
            const AccdResult r = accd_point_triangle(xs[v], xe[v], xs[f.x], xs[f.y], xs[f.z], xe[f.x], xe[f.y],
                                                     xe[f.z], thickness);
            // A failed status only logs; r.toi is still used below like any other result.
            if (accd_failed(r.status)) {
                compute::device_log(
                    "VF CCD failed : indices = {}-{}, toi = {}, init_dist = {}, end_dist = {}, thickness = {}", v, f,
                    r.toi, std::sqrt(distance::PointTriangleDistanceSquared(xs[v], xs[f.x], xs[f.y], xs[f.z])),
                    std::sqrt(distance::PointTriangleDistanceSquared(xe[v], xe[f.x], xe[f.y], xe[f.z])), thickness);
            }
            // A toi of 1 or more, or NaN, means no impact before the end of the step, and the
            // candidate stays unmarked.
            if (!(r.toi < 1.0f)) return;
            // In global mode every hit lowers the one scalar toi[0]; otherwise both sides lower
            // their own DOF entries.
            if (use_global_ccd) {
                compute::atomic_fetch_min(toi[0], r.toi);
            } else {
                const uint vs[1] = {v};
                const uint fs[3] = {f.x, f.y, f.z};
                lower_side_toi(toi, in.vert_to_dof[v], vs, r.toi);
                lower_side_toi(toi, in.vert_to_dof[f.x], fs, r.toi);
            }
            // Records in the list itself that this candidate hit within the step; OR-ing leaves an
            // existing mark in place.
            list[2 * i] = v_word | candidate_mark_toi;
            list[2 * i + 1] = f_word | candidate_mark_toi;
        }),
        compiler.option);

    fn_query_ee_ccd = compiler.device.compile(
        compute::thread_kernel([](uint tid, BufferView<uint> list, BufferView<float> toi, const CcdKernelInputs& in,
                                  BufferView<uint2> edges, bool use_global_ccd, uint chunk_offset) {
            const uint i = tid + chunk_offset;
            const uint a_word = list[2 * i];
            const uint b_word = list[2 * i + 1];
            // The same filters as the vertex-face query, applied to the two edge words.
            if (candidate_is_excluded(a_word, b_word)) return;
            const uint2 a = edges[a_word & candidate_mask_id];
            const uint2 b = edges[b_word & candidate_mask_id];
            if (ee_shares_vertex(a, b)) return;
            const VertexProperty pa[2] = {in.vert_property[a.x], in.vert_property[a.y]};
            const VertexProperty pb[2] = {in.vert_property[b.x], in.vert_property[b.y]};
            if (is_invalid_combo(pa, pb)) return;
            const auto& xs = in.x_start;
            const auto& xe = in.x_end;
            // The first vertex of each edge stands for it, as in the barrier pairs.
            const float thickness = in.contact_offset[a.x] + in.contact_offset[b.x];
            const AccdResult r = accd_edge_edge(xs[a.x], xs[a.y], xs[b.x], xs[b.y], xe[a.x], xe[a.y], xe[b.x],
                                                xe[b.y], thickness);
            // On failure the log adds the start and end distances, their gaps to the thickness and
            // a parallel measure. That measure is |u×w|²/(|u|²|w|²+1e-8), the squared sine of the
            // angle between the edges: about 1 for perpendicular edges and near 0 for nearly
            // parallel ones.
            if (accd_failed(r.status)) {
                const float ds = std::sqrt(distance::EdgeEdgeDistanceSquared(xs[a.x], xs[a.y], xs[b.x], xs[b.y]));
                const float de = std::sqrt(distance::EdgeEdgeDistanceSquared(xe[a.x], xe[a.y], xe[b.x], xe[b.y]));
                const float3 u = xs[a.y] - xs[a.x];
                const float3 w = xs[b.y] - xs[b.x];
                const float3 c = glm::cross(u, w);
                const float parallel = glm::dot(c, c) / (glm::dot(u, u) * glm::dot(w, w) + 1e-8f);
                compute::device_log(
                    "EE CCD failed : indices = {}-{}, toi = {}, init_dist = {}, end_dist = {}, (Gap = {}/{}) "
                    "thickness = {}, parallel_measure = {}",
                    a, b, r.toi, ds, de, ds - thickness, de - thickness, thickness, parallel);
            }
            // Same rule as the vertex-face query: only times below 1 lower a toi and mark the
            // candidate.
            if (!(r.toi < 1.0f)) return;
            if (use_global_ccd) {
                compute::atomic_fetch_min(toi[0], r.toi);
            } else {
                const uint as[2] = {a.x, a.y};
                const uint bs[2] = {b.x, b.y};
                // Each edge's first vertex picks the DOF mapping for both of its vertices.
                lower_side_toi(toi, in.vert_to_dof[a.x], as, r.toi);
                lower_side_toi(toi, in.vert_to_dof[b.x], bs, r.toi);
            }
            list[2 * i] = a_word | candidate_mark_toi;
            list[2 * i + 1] = b_word | candidate_mark_toi;
        }),
        compiler.option);
}

namespace {

/// Appends one evaluated barrier pair. A non-finite stiffness (only non-finite inputs give
/// one, the log barrier being continued inside the thickness) is reported through
/// report(), forces the global time of impact to 0 and is not recorded, so it never
/// reaches the Newton system; a finite pair takes the next slot and is written while the
/// slot is below the list's capacity.
template <typename Report>
void append_barrier_pair(const ContactListViews& lists, const BarrierPairResult& res, const uint2& source,
                         Report&& report) {
    // A non-finite result is reported and then lowers toi_per_vert[0] to 0 instead of taking a
    // slot.
    if (!res.finite) {
        report();
        compute::atomic_fetch_min(lists.toi_per_vert[0], 0.0f);
        return;
    }
    // The counter is bumped even past capacity, so it holds the true demand.
    // download_narrowphase_collision_count then sees the overflow and the retry rule grows the
    // list and reruns the stage.
    const uint slot = compute::atomic_fetch_add(lists.narrow_phase_count[narrow_phase_slot_pairs], 1u);
    // Only slots inside the list are written. For example, with capacity 1000 and 1003 active
    // pairs the counter reaches 1003 and the last three pairs are dropped until the rerun.
    if (slot < lists.narrow_phase_list.size()) {
        lists.narrow_phase_list[slot] = res.pair;
        lists.narrow_phase_list_indices[slot] = source;
    }
}

}  // namespace

void NarrowPhaseKernels::compile_dcd(AsyncCompiler& compiler) {
    fn_query_vf_dcd = compiler.device.compile(
        compute::thread_kernel([](uint tid, const ContactListViews& lists, BufferView<uint> list,
                                  const DcdKernelInputs& in, BufferView<uint3> faces, const ContactSettings& s,
                                  uint chunk_offset) {
            // The device-side count bounds the work, so threads of the host-sized dispatch that
            // lie past it do nothing.
            const uint t = tid + chunk_offset;
            if (t >= lists.broad_phase_count[broad_phase_slot_vf]) return;
            const uint v_word = list[2 * t];
            const uint f_word = list[2 * t + 1];
            if (candidate_is_excluded(v_word, f_word)) return;
            const uint v = v_word & candidate_mask_id;
            const uint fc = f_word & candidate_mask_id;
            const uint3 f = faces[fc];
            if (vf_shares_vertex(v, f)) return;
            const VertexProperty pv[1] = {in.vert_property[v]};
            const VertexProperty pf[3] = {in.vert_property[f.x], in.vert_property[f.y], in.vert_property[f.z]};
            if (is_invalid_combo(pv, pf)) return;
            // Thickness and d_hat use the vertex and the face's first vertex. For example, d_hat
            // values 1e-3 and 3e-3 average to 2e-3.
            const float thickness = in.contact_offset[v] + in.contact_offset[f.x];
            const float d_hat = 0.5f * (in.d_hat[v] + in.d_hat[f.x]);
            // area_first is indexed by vertex and area_second by face index, not by face vertex.
            const float area = 0.5f * (in.area_first[v] + in.area_second[fc]);
            const BarrierPairResult res = vf_barrier_pair(in.x[v], in.x[f.x], in.x[f.y], in.x[f.z], v, f, thickness,
                                                          d_hat, area, s.kappa, s.contact_energy_type);
            // Inactive pairs are neither recorded nor counted.
            if (!res.active) return;
            // The source indices stored beside the pair are the vertex and the face index fc, not
            // the face's vertex triple.
            append_barrier_pair(lists, res, uint2(v, fc), [&] {
                compute::device_log("NaN/INF stiffness in DCD VF pair {}-{} : d = {} (d2 = {}), thickness = {}, "
                                    "d_hat = {}, k1 = {}, k2 = {}",
                                    v, f, res.d, res.d2, thickness, d_hat, res.k1, res.k2);
                // The device assertion fires only after the log line, so the diagnostic values are
                // printed first.
                compute::device_assert(false, "NaN/INF stiffness in DCD VF pair");
            });
        }),
        compiler.option);

    fn_query_ee_dcd = compiler.device.compile(
        compute::thread_kernel([](uint tid, const ContactListViews& lists, BufferView<uint> list,
                                  const DcdKernelInputs& in, BufferView<uint2> edges, const ContactSettings& s,
                                  uint chunk_offset) {
            const uint t = tid + chunk_offset;
            if (t >= lists.broad_phase_count[broad_phase_slot_ee]) return;
            const uint a_word = list[2 * t];
            const uint b_word = list[2 * t + 1];
            if (candidate_is_excluded(a_word, b_word)) return;
            const uint ea = a_word & candidate_mask_id;
            const uint eb = b_word & candidate_mask_id;
            const uint2 a = edges[ea];
            const uint2 b = edges[eb];
            if (ee_shares_vertex(a, b)) return;
            const VertexProperty pa[2] = {in.vert_property[a.x], in.vert_property[a.y]};
            const VertexProperty pb[2] = {in.vert_property[b.x], in.vert_property[b.y]};
            if (is_invalid_combo(pa, pb)) return;
            // The edges' first vertices supply thickness and d_hat, while the areas are looked up
            // by edge index (ea, eb).
            const float thickness = in.contact_offset[a.x] + in.contact_offset[b.x];
            const float d_hat = 0.5f * (in.d_hat[a.x] + in.d_hat[b.x]);
            const float area = 0.5f * (in.area_first[ea] + in.area_second[eb]);
            const BarrierPairResult res = ee_barrier_pair(in.x[a.x], in.x[a.y], in.x[b.x], in.x[b.y], a, b,
                                                          thickness, d_hat, area, s.kappa, s.contact_energy_type);
            if (!res.active) return;
            // The source pair stored here holds the two edge indices.
            append_barrier_pair(lists, res, uint2(ea, eb), [&] {
                compute::device_log("NaN/INF stiffness in DCD EE pair {}-{} : d = {} (d2 = {}) thickness = {}, "
                                    "d_hat = {}, k1 = {}, k2 = {}",
                                    a, b, res.d, res.d2, thickness, d_hat, res.k1, res.k2);
                compute::device_assert(false, "NaN/INF stiffness in DCD EE pair");
            });
        }),
        compiler.option);
}

void NarrowPhaseKernels::compile_friction(AsyncCompiler& compiler) {
    fn_process_friction = compiler.device.compile(
        compute::thread_kernel([](uint pid, const ContactListViews& lists, BufferView<float3> x,
                                  BufferView<float3> x_step_start, BufferView<float> mu, bool first_iteration) {
            // Read-modify-write of one kept pair. pid counts from slot 0, and the host dispatches
            // exactly friction_pair_count threads, so only the iteration-0 pairs at the head of
            // the list are touched.
            CollisionPairTemplate pair = lists.narrow_phase_list[pid];
            // first_iteration is true only at Newton iteration 0.
            update_contact_friction_data(pair, x, x_step_start, mu, first_iteration);
            lists.narrow_phase_list[pid] = pair;
        }),
        compiler.option);
}

void NarrowPhaseKernels::compile_energy(AsyncCompiler& compiler) {
    fn_contact_energy = compiler.device.compile(
        compute::block_kernel([](BlockContext& block, const ContactListViews& lists, BufferView<float3> x,
                                 BufferView<float3> x_step_start, BufferView<float> d_hat,
                                 BufferView<float> contact_offset, const ContactSettings& s) {
            compute::PerThread<float2> values;
            block.for_each_thread([&](uint t) {
                // Each thread evaluates the (barrier, friction) energy of the pair at its global
                // dispatch index.
                values[t] = contact_pair_energy(lists.narrow_phase_list[block.dispatch_index(t)], x, x_step_start,
                                                d_hat, contact_offset, s.kappa, s.contact_energy_type);
            });
            // The block is reduced first, so each block issues two atomic adds instead of one per
            // pair.
            const float2 total = ParallelIntrinsic::block_reduce(block, values, EnergyWarpSum{});
            // The sums add onto the stored values, which is why reset_energy must zero the
            // accumulator before this dispatch; slot 0 collects the barrier sum and slot 1 the
            // friction sum.
            compute::atomic_fetch_add(lists.contact_energy[0], total.x);
            compute::atomic_fetch_add(lists.contact_energy[1], total.y);
        }),
        compiler.option);
}

void NarrowPhaseKernels::compile(AsyncCompiler& compiler) {
    // compile_ccd also builds fn_reset_vert_property_flag, which the vertex-face discrete query
    // dispatches.
    compile_ccd(compiler);
    compile_dcd(compiler);
    compile_friction(compiler);
    compile_energy(compiler);
}

void NarrowPhaseKernels::vf_ccd_query(compute::Stream& stream, DeviceCollisionData& record,
                                      const HostCollisionData& host, const CcdKernelInputs& in, View<uint3> faces,
                                      bool use_global_ccd) const {
    // The dispatch size comes from the host mirror, so broad_phase_count must be downloaded after
    // the broad phase and before this call.
    const uint n = host.broad_phase_count[broad_phase_slot_vf];
    for_each_chunk(n, [&](uint count, uint offset) {
        stream << fn_query_vf_ccd(record.broad_phase_list_vf.view(), record.toi_per_vert.view(), in, faces,
                                  use_global_ccd, offset)
                      .dispatch(count);
    });
}

void NarrowPhaseKernels::ee_ccd_query(compute::Stream& stream, DeviceCollisionData& record,
                                      const HostCollisionData& host, const CcdKernelInputs& in, View<uint2> edges,
                                      bool use_global_ccd) const {
    const uint n = host.broad_phase_count[broad_phase_slot_ee];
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
    // At Newton iteration 0 bit 6 of every vertex is cleared before the vertex-face queries run;
    // an empty property list skips that dispatch.
    if (current_nonlinear_iter == 0 && !in.vert_property.empty())
        stream << fn_reset_vert_property_flag(in.vert_property).dispatch(static_cast<uint>(in.vert_property.size()));
    const uint n = host.broad_phase_count[broad_phase_slot_vf];
    // Candidate counts above 0xFF000100 dispatch nothing; the edge-edge query uses the same bound.
    if (n > max_dcd_candidates) return;
    const ContactListViews lists = contact_list_views(record);
    for_each_chunk(n, [&](uint count, uint offset) {
        stream << fn_query_vf_dcd(lists, record.broad_phase_list_vf.view(), in, faces, settings, offset)
                      .dispatch(count);
    });
}

void NarrowPhaseKernels::ee_dcd_query_repulsion(compute::Stream& stream, DeviceCollisionData& record,
                                                const HostCollisionData& host, const DcdKernelInputs& in,
                                                View<uint2> edges, const ContactSettings& settings) const {
    const uint n = host.broad_phase_count[broad_phase_slot_ee];
    if (n > max_dcd_candidates) return;
    const ContactListViews lists = contact_list_views(record);
    for_each_chunk(n, [&](uint count, uint offset) {
        stream << fn_query_ee_dcd(lists, record.broad_phase_list_ee.view(), in, edges, settings, offset)
                      .dispatch(count);
    });
}

void NarrowPhaseKernels::device_process_collision_friction(compute::Stream& stream, DeviceCollisionData& record,
                                                           const HostCollisionData& host, View<float3> x,
                                                           View<float3> x_step_start, View<float> friction_mu,
                                                           uint current_nonlinear_iter) const {
    // An empty friction_pair_count mirror counts as no kept pairs, so the friction update is
    // skipped.
    const uint p = host.friction_pair_count.empty() ? 0u : host.friction_pair_count[0];
    if (p == 0) return;
    // This runs as one dispatch of p threads with no chunking.
    stream << fn_process_friction(contact_list_views(record), x, x_step_start, friction_mu,
                                  current_nonlinear_iter == 0)
                  .dispatch(p);
}

void NarrowPhaseKernels::compute_contact_energy_from_iter_start_list(
    compute::Stream& stream, DeviceCollisionData& record, const HostCollisionData& host, View<float3> x,
    View<float3> x_step_start, View<float> d_hat, View<float> contact_offset, const ContactSettings& settings) const {
    // The pair count is read from the host mirror, so the energy is taken over the list as last
    // downloaded.
    const uint n = host.narrow_phase_count[narrow_phase_slot_pairs];
    if (n == 0) return;
    stream << fn_contact_energy(contact_list_views(record), x, x_step_start, d_hat, contact_offset, settings)
                  .dispatch(n);
}

namespace {

/// Runs pair_toi(i) over the n = first × second index pairs on the CPU and lowers host
/// toi_per_vert[0] to the minimum (and to at most 1).
template <typename PairToi>
void host_ccd_reduce(HostCollisionData& host, std::size_t first, std::size_t second, PairToi&& pair_toi) {
    // The product is formed in 64 bits so it cannot wrap. For example, 70,000 vertices × 70,000
    // faces = 4.9e9 exceeds 2³²−1 and is fatal.
    const std::uint64_t n = static_cast<std::uint64_t>(first) * static_cast<std::uint64_t>(second);
    if (n > std::numeric_limits<uint>::max()) {
        compute::log_fatal("Host CCD over {} x {} pairs exceeds the 32-bit pair index", first, second);
    }
    // A parallel loop over [0, n) with a min reduction, identity 1.0 and grain 256; n = 0 yields
    // 1.0.
    const float result = CpuParallel::parallel_for_and_reduce<float>(
        0, static_cast<uint>(n), pair_toi, [](float a, float b) { return std::min(a, b); }, 1.0f, 256);
    // The result is also capped at 1 and never raises the stored value. For example, a stored 0.4
    // and a result of 0.7 leave 0.4.
    host.toi_per_vert[0] = std::min(host.toi_per_vert[0], std::min(1.0f, result));
}

/// The host twin's failure line: the pass limit or an invalid motion. Its result is still
/// the largest time proven safe, so the query continues.
void log_host_ccd_failure(const AccdResult& r) {
    // Logs one fixed error line for each failed pair; the caller still uses r.toi.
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
        // The flat index splits as v = i / num_faces and face = i − v·num_faces. For example, with
        // 10 faces, i = 23 gives vertex 2 and face 3.
        const uint v = i / num_faces;
        const uint3 f = faces[i - v * num_faces];
        // Returning 1.0, the neutral value of the min reduction, skips pairs that share a vertex
        // index.
        if (vf_shares_vertex(v, f)) return 1.0f;
        const auto& ts = face_vert_start;
        const auto& te = face_vert_end;
        // The two thicknesses are summed, one per side, instead of being read per vertex as on the
        // device.
        const AccdResult r = accd_point_triangle(vert_start[v], vert_end[v], ts[f.x], ts[f.y], ts[f.z], te[f.x],
                                                 te[f.y], te[f.z], thickness_a + thickness_b);
        log_host_ccd_failure(r);
        // Every pair that hits before the end of the step is logged with its start and end
        // distances.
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
        // The flat index splits into first edge i / num_second and second edge i % num_second.
        const uint2 a = first_edges[i / num_second];
        const uint2 b = second_edges[i % num_second];
        if (ee_shares_vertex(a, b)) return 1.0f;
        const AccdResult r =
            accd_edge_edge(first_start[a.x], first_start[a.y], second_start[b.x], second_start[b.y], first_end[a.x],
                           first_end[a.y], second_end[b.x], second_end[b.y], thickness_a + thickness_b);
        // Failures only log; the pair's toi still takes part in the minimum.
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
