/*
 * Compiles and dispatches the solver's pair filters and the untangling coupling built on the EF
 * (edge-face) intersection pairs. The two invalid-pair kernels share the per-vertex flag buffer
 * `pervert_intersection_count`: the first sets flags from contact pairs that fail the validity
 * test, the second zeroes the stiffness of every pair touching a flagged vertex. The broad-phase
 * candidate kernels read the same flags. The region kernels read the three CSR region tables and
 * neutralize or mark pairs whose primitives are in region conflict. The coupling kernels (product,
 * gradient/diagonal terms, energy) loop over the EF list, and the host functions mirror the
 * product and energy. `compile_resolve` must run before any dispatch here.
 */
#include "Solver/CollisionDetector/IcmGia/resolver_pair_filters.h"

#include "Compute/atomic.h"
#include "Compute/log.h"
#include "Solver/CollisionDetector/BroadPhase/contact_pair_filter.h"
#include "Solver/CollisionDetector/IcmGia/icm_coupling_kernel.h"
#include "Solver/CollisionDetector/NarrowPhase/narrow_phase.h"
#include "Solver/CollisionDetector/IcmGia/resolver_pair_filters_kernel.h"
#include "Solver/Energies/energy.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/spin_lock.h"

#include <algorithm>
#include <cstdint>

namespace qrl {

using CollisionPair::CollisionPairTemplate;
using CollisionPair::EfPair;
using compute::BufferView;

namespace {

/// The smaller of a host count and a device list's length: no dispatch reads past a list.
uint clamp_to(uint count, std::size_t length) {
    // The minimum is taken in 64 bits so a `size_t` length is never narrowed first; the result is
    // at most `count`, so it fits a uint again (count 10, length 6 gives 6; count 10, length 2^33
    // gives 10).
    return static_cast<uint>(std::min<std::uint64_t>(count, length));
}

/// Marks candidate i of a two-word list of pair type `type` with bit 31 when its two
/// primitives are in region conflict and bit 30 when one of the four vertices that
/// verts_of(first id, second id) lists is flagged; the ids are read without earlier marks.
template <typename VertsOf>
void mark_candidate(uint i, BufferView<uint> list, BufferView<uint> flags, BufferView<uint> vert_csr,
                    BufferView<uint> edge_csr, BufferView<uint> face_csr, uint type, VertsOf&& verts_of) {
    const uint2 p(list[2 * i] & candidate_mask_id, list[2 * i + 1] & candidate_mask_id);
    const bool conflict = classify_region_pair(vert_csr, edge_csr, face_csr, p, type) == region_pair_conflict;
    // Both words of the candidate get the same marks, so either word alone shows whether the pair
    // was marked.
    const uint marks = candidate_marks(conflict, flags, verts_of(p.x, p.y));
    // An unmarked candidate is not written back, so the list keeps its old words.
    if (marks == 0u) return;
    // OR keeps the id bits and any marks already present; a candidate is never unmarked here.
    list[2 * i] = list[2 * i] | marks;
    list[2 * i + 1] = list[2 * i + 1] | marks;
}

/// Four vertex ids, returned by value from the vertex lists of the candidate kernels.
struct FourVerts {
    // `begin`/`end` let the four ids be walked as a range by `candidate_marks` without a heap
    // allocation inside the kernel.
    uint v[4];
    const uint* begin() const { return v; }
    const uint* end() const { return v + 4; }
};

}  // namespace

// The coupling runs for ICM, or for GIA only when its EF response is enabled; GIA without EF
// response adds nothing.
bool untangling_coupling_active(const SceneParams& params) {
    return params.use_untangling_ICM || (params.use_untangling_GIA && params.GIA_use_EF_response);
}

float untangling_term_sign(const SceneParams& params) {
    // ICM is tested first, so when both ICM and GIA are enabled the sign is +1. A result of 0
    // means no coupling, and every caller treats it as "skip".
    if (params.use_untangling_ICM) return 1.0f;
    if (params.use_untangling_GIA && params.GIA_use_EF_response) return -1.0f;
    return 0.0f;
}

uint filtered_contact_pair_count(const HostCollisionData& host_collision, const HostUntanglingData& host_untangling) {
    const uint m = host_collision.narrow_phase_count[narrow_phase_slot_pairs];
    // `target_point_template_pairs` holds the PRP response pairs, counted inside the narrow-phase
    // total `m`.
    const std::size_t r = host_untangling.target_point_template_pairs.size();
    // Failing here instead of subtracting keeps the unsigned difference from wrapping (m 5, r 8
    // would give about 4·10^9).
    if (m < r) compute::log_fatal("PRP response pair count {} exceeds narrow-phase pair count {}.", r, m);
    // Example: 100 narrow-phase pairs with 8 response pairs leave 92 contact pairs to filter.
    return m - static_cast<uint>(r);
}

void ResolverPairFilters::compile_resolve(AsyncCompiler& compiler) {
    fn_filter_invalid_pairs_0 = compiler.device.compile(
        compute::thread_kernel([](uint t, const CollisionDataView& c, View<float3> x, View<float> thickness) {
            // One thread per contact pair; a flagged vertex stays flagged because nothing in this
            // kernel clears it.
            const CollisionPairTemplate pair = c.narrow_phase_list[t];
            if (!is_invalid_contact_pair(pair, x, thickness)) return;
            // Several threads may store 1 into one flag at once: an atomic store, so the
            // concurrent writes are defined (they all store the same value).
            for_each_used_pair_vertex(pair, [&](uint v) { compute::atomic_store(c.pervert_intersection_count[v], 1u); });
        }),
        compiler.option);
    // Reads the flags written by the previous kernel. It is a separate dispatch so that every flag
    // is set before any pair tests them; merged into one kernel, a pair could miss a flag another
    // thread sets later.
    fn_filter_invalid_pairs_1 = compiler.device.compile(compute::thread_kernel([](uint t, const CollisionDataView& c) {
                                                            CollisionPairTemplate pair = c.narrow_phase_list[t];
                                                            if (!touches_flagged_vertex(pair, c.pervert_intersection_count)) return;
                                                            zero_contact_pair_stiffness(pair);
                                                            // The pair is copied, changed and stored back; it
                                                            // stays in the list, so counts and indices are
                                                            // unchanged.
                                                            c.narrow_phase_list[t] = pair;
                                                        }),
                                                        compiler.option);
    fn_filter_pairs_by_region = compiler.device.compile(
        compute::thread_kernel([](uint t, View<CollisionPairTemplate> list, View<uint2> indices, View<uint> vert_csr,
                                  View<uint> edge_csr, View<uint> face_csr) {
            CollisionPairTemplate pair = list[t];
            // The pair type is taken from the pair's own index data, so one kernel handles all
            // contact pair types in the list.
            const uint type = CollisionPair::pair_type_from_indices(pair);
            // `indices[t]` gives the two primitive ids that the region tables are looked up with
            // for pair `t`.
            if (classify_region_pair(vert_csr, edge_csr, face_csr, indices[t], type) != region_pair_conflict) return;
            zero_contact_pair_stiffness(pair);
            list[t] = pair;
        }),
        compiler.option);
    fn_filter_vf_broad_phase_by_region = compiler.device.compile(
        compute::thread_kernel([](uint t, View<uint> list, View<uint> flags, View<uint> vert_csr, View<uint> edge_csr,
                                  View<uint> face_csr, View<uint3> faces, uint offset) {
            // `offset` is added because large counts are dispatched in chunks, and `t` counts from
            // zero within each chunk.
            mark_candidate(t + offset, list, flags, vert_csr, edge_csr, face_csr,
                           CollisionPair::pair_type_point_triangle, [&](uint v, uint f) {
                               const uint3 abc = faces[f];
                               return FourVerts{{v, abc.x, abc.y, abc.z}};
                           });
        }),
        compiler.option);
    fn_filter_ee_broad_phase_by_region = compiler.device.compile(
        compute::thread_kernel([](uint t, View<uint> list, View<uint> flags, View<uint> vert_csr, View<uint> edge_csr,
                                  View<uint> face_csr, View<uint2> edges, uint offset) {
            mark_candidate(t + offset, list, flags, vert_csr, edge_csr, face_csr, CollisionPair::pair_type_edge_edge,
                           [&](uint e0, uint e1) { return FourVerts{{edges[e0].x, edges[e0].y, edges[e1].x, edges[e1].y}}; });
        }),
        compiler.option);
    fn_icm_spmv = compiler.device.compile(
        compute::thread_kernel([](uint p, const CollisionDataView& c, View<VertexToDofMap> vert_to_dof,
                                  View<float3> model_x, View<float3> x, View<float3> y) {
            // One thread per EF pair; it adds the pair's product into `y`, which this kernel never
            // clears, so the caller's `y` is accumulated into.
            const EfPair pair = c.narrow_phase_list_ef[p];
            const IcmPairRows rows = icm_pair_rows(pair, vert_to_dof, model_x);
            icm_pair_product(
                rows, icm_unit_direction(pair), pair.scale, [&](uint row) { return x[row]; },
                [&](uint row, const float3& value) {
                    // Pairs sharing a DOF row add into the same `y[row]`, hence one atomic add per
                    // component.
                    for (int k = 0; k < 3; ++k) compute::atomic_fetch_add(y[row][k], value[k]);
                });
        }),
        compiler.option);
    fn_add_untangling_terms = compiler.device.compile(
        compute::thread_kernel([](uint p, const CollisionDataView& c, View<VertexToDofMap> vert_to_dof,
                                  View<float3> model_x, View<float3> cgB, View<float3x3> cgA_diag, float sign) {
            const EfPair pair = c.narrow_phase_list_ef[p];
            // A zero-scale pair contributes nothing, so it is skipped before its rows are
            // computed.
            if (pair.scale == 0.0f) return;
            const IcmPairRows rows = icm_pair_rows(pair, vert_to_dof, model_x);
            icm_pair_terms(rows, ef_pair_dir(pair), icm_unit_direction(pair), pair.scale, sign,
                           [&](uint row, const float3& g, const float3x3& h) {
                               // The gradient goes into `cgB` and the 3×3 block into the row's
                               // diagonal block of `cgA_diag`, each entry by atomic add because
                               // rows are shared across pairs.
                               for (int k = 0; k < 3; ++k) compute::atomic_fetch_add(cgB[row][k], g[k]);
                               for (int col = 0; col < 3; ++col) {
                                   for (int k = 0; k < 3; ++k) compute::atomic_fetch_add(cgA_diag[row][col][k], h[col][k]);
                               }
                           });
        }),
        compiler.option);
    fn_untangling_energy = compiler.device.compile(
        compute::block_kernel([](compute::BlockContext& block, const CollisionDataView& c,
                                 View<VertexToDofMap> vert_to_dof, View<float3> model_x, View<float3> q,
                                 View<float3> q_ref, float sign) {
            // The per-pair energies are summed within each block and added into the untangling
            // slot of `contact_energy`; zero-scale pairs give 0.
            add_block_energy(block, c.contact_energy, contact_energy_slot_untangling, [&](uint p) {
                const EfPair pair = c.narrow_phase_list_ef[p];
                if (pair.scale == 0.0f) return 0.0f;
                return icm_pair_energy(icm_pair_rows(pair, vert_to_dof, model_x), ef_pair_dir(pair),
                                       icm_unit_direction(pair), pair.scale, sign,
                                       [&](uint row) { return q[row] - q_ref[row]; });
            });
        }),
        compiler.option);
}

double ResolverPairFilters::device_untangling_energy(compute::Stream& stream, const SceneParams& params,
                                                     DeviceCollisionData& collision, HostCollisionData& host_collision,
                                                     const DeviceSimulationData& sim, View<float3> q,
                                                     View<float3> q_ref) const {
    // The EF count is clamped to the device list so the dispatch never reads past it.
    const uint n = clamp_to(host_collision.narrow_phase_count[narrow_phase_slot_ef], collision.narrow_phase_list_ef.size());
    const float sign = untangling_term_sign(params);
    if (n == 0 || sign == 0.0f) return 0.0;
    const compute::BufferView<float> slot = collision.contact_energy.view(contact_energy_slot_untangling, 1);
    float& sum = host_collision.contact_energy[contact_energy_slot_untangling];
    // `sum` refers to the host copy of the slot; it is zeroed and uploaded first because the
    // kernel only adds into the slot.
    sum = 0.0f;
    stream << slot.copy_from(&sum)
           << fn_untangling_energy(encode_collision_data_arguments(collision), sim.sa_vert_to_dof.view(),
                                   sim.sa_scaled_model_x.view(), q, q_ref, sign)
                  .dispatch(n)
           << slot.copy_to(&sum) << compute::synchronize();
    return static_cast<double>(sum);
}

void ResolverPairFilters::device_add_untangling_terms(compute::Stream& stream, const SceneParams& params,
                                                      const DeviceCollisionData& collision,
                                                      const HostCollisionData& host_collision,
                                                      const DeviceSimulationData& sim, View<float3> cgB,
                                                      View<float3x3> cgA_diag) const {
    const uint n = clamp_to(host_collision.narrow_phase_count[narrow_phase_slot_ef], collision.narrow_phase_list_ef.size());
    const float sign = untangling_term_sign(params);
    // No synchronize here: the terms are queued after earlier work on `stream` and add onto
    // whatever `cgB` and `cgA_diag` already hold.
    if (n == 0 || sign == 0.0f) return;
    stream << fn_add_untangling_terms(encode_collision_data_arguments(collision), sim.sa_vert_to_dof.view(),
                                      sim.sa_scaled_model_x.view(), cgB, cgA_diag, sign)
                  .dispatch(n);
}

void ResolverPairFilters::filter_invalid_pairs(compute::Stream& stream, DeviceCollisionData& collision,
                                               const HostCollisionData& host_collision,
                                               const DeviceUntanglingData& untangling,
                                               const HostUntanglingData& host_untangling,
                                               const DeviceSimulationData& sim, bool use_untangling) const {
    const uint pairs = filtered_contact_pair_count(host_collision, host_untangling);
    // With no EF pairs there is no intersection, and both filters are skipped.
    if (pairs == 0 || host_collision.narrow_phase_count[narrow_phase_slot_ef] == 0) return;
    // Both the pair list and its index list are read per thread, so `n` is bounded by the shorter
    // of the two.
    const uint n = clamp_to(pairs, std::min(collision.narrow_phase_list.size(), collision.narrow_phase_list_indices.size()));
    if (n == 0) return;
    const CollisionDataView c = encode_collision_data_arguments(collision);
    stream << fn_filter_invalid_pairs_0(c, sim.sa_x.view(), sim.sa_vert_thickness.view()).dispatch(n)
           << fn_filter_invalid_pairs_1(c).dispatch(n);
    // An empty vertex table means no regions were built, so the region filter would find no
    // conflict and is not dispatched.
    if (!use_untangling || host_untangling.vert_region_indices_csr.empty()) return;
    stream << fn_filter_pairs_by_region(collision.narrow_phase_list.view(), collision.narrow_phase_list_indices.view(),
                                        untangling.vert_region_indices_csr.view(),
                                        untangling.edge_region_indices_csr.view(),
                                        untangling.face_region_indices_csr.view())
                  .dispatch(n);
}

void ResolverPairFilters::filter_broad_phase_pairs(compute::Stream& stream, DeviceCollisionData& collision,
                                                   const HostCollisionData& host_collision,
                                                   const DeviceUntanglingData& untangling,
                                                   const HostUntanglingData& host_untangling,
                                                   const DeviceMeshData& mesh) const {
    // Candidate marking needs intersections and region tables; without either the broad-phase
    // lists are left as they are.
    if (host_collision.narrow_phase_count[narrow_phase_slot_ef] == 0 || host_untangling.vert_region_indices_csr.empty()) {
        return;
    }
    // Each candidate occupies two words in its list, so the list holds at most `size() / 2`
    // candidates.
    const uint n_vf = clamp_to(host_collision.broad_phase_count[broad_phase_slot_vf], collision.broad_phase_list_vf.size() / 2);
    const uint n_ee = clamp_to(host_collision.broad_phase_count[broad_phase_slot_ee], collision.broad_phase_list_ee.size() / 2);
    const auto flags = collision.pervert_intersection_count.view();
    const auto vert_csr = untangling.vert_region_indices_csr.view();
    const auto edge_csr = untangling.edge_region_indices_csr.view();
    const auto face_csr = untangling.face_region_indices_csr.view();
    // The dispatch helper splits `n_vf` into chunks and passes each chunk's `count` and `offset`
    // to the lambda.
    NarrowPhasesDetector::dispatch_large_thread_template(
        [&](uint count, uint offset) {
            stream << fn_filter_vf_broad_phase_by_region(collision.broad_phase_list_vf.view(), flags, vert_csr,
                                                         edge_csr, face_csr, mesh.sa_faces.view(), offset)
                          .dispatch(count);
        },
        n_vf);
    NarrowPhasesDetector::dispatch_large_thread_template(
        [&](uint count, uint offset) {
            stream << fn_filter_ee_broad_phase_by_region(collision.broad_phase_list_ee.view(), flags, vert_csr,
                                                         edge_csr, face_csr, mesh.sa_edges.view(), offset)
                          .dispatch(count);
        },
        n_ee);
}

void ResolverPairFilters::device_spmv_ICM(compute::Stream& stream, const DeviceCollisionData& collision,
                                          const HostCollisionData& host_collision, const DeviceSimulationData& sim,
                                          View<float3> x, View<float3> y) const {
    const uint n = clamp_to(host_collision.narrow_phase_count[narrow_phase_slot_ef], collision.narrow_phase_list_ef.size());
    // Nothing is queued when there are no EF pairs, leaving `y` untouched.
    if (n == 0) return;
    stream << fn_icm_spmv(encode_collision_data_arguments(collision), sim.sa_vert_to_dof.view(),
                          sim.sa_scaled_model_x.view(), x, y)
                  .dispatch(n);
}

void ResolverPairFilters::device_spmv(compute::Stream& stream, const SceneParams& params,
                                      const DeviceCollisionData& collision, const HostCollisionData& host_collision,
                                      const DeviceSimulationData& sim, View<float3> x, View<float3> y) const {
    // Without an active coupling the product adds nothing to `y`.
    if (untangling_coupling_active(params)) device_spmv_ICM(stream, collision, host_collision, sim, x, y);
}

void host_spmv_ICM(const HostCollisionData& collision, HostSimulationData& sim, const std::vector<float3>& x,
                   std::vector<float3>& y, bool consistent) {
    const uint n = clamp_to(collision.narrow_phase_count[narrow_phase_slot_ef], collision.narrow_phase_list_ef.size());
    if (n == 0) return;
    const std::size_t rows_needed = sim.num_dof;
    // Every row index of a pair must be valid in `x`, `y` and the lock array, so a short vector is
    // fatal before any access.
    if (x.size() < rows_needed || y.size() < rows_needed || sim.sa_dof_locks.size() < rows_needed) {
        compute::log_fatal("Untangling product over {} DOFs with x of {}, y of {} and {} row locks", rows_needed,
                           x.size(), y.size(), sim.sa_dof_locks.size());
    }
    const EfPair* pairs = collision.narrow_phase_list_ef.data();
    uint* locks = sim.sa_dof_locks.data();
    float3* ys = y.data();
    const auto product = [&](uint p, auto&& add) {
        const IcmPairRows rows = icm_pair_rows(pairs[p], sim.sa_vert_to_dof, sim.sa_scaled_model_x);
        icm_pair_product(rows, icm_unit_direction(pairs[p]), pairs[p].scale, [&](uint row) { return x[row]; }, add);
    };
    if (consistent) {
        // The consistent path adds pairs serially in list order, so the float sums come out the
        // same on every run.
        for (uint p = 0; p < n; ++p) product(p, [&](uint row, const float3& value) { ys[row] += value; });
        return;
    }
    // The parallel path guards each row's addition with that row's spin lock, because pairs
    // sharing a row would otherwise race on `ys[row]`; the summation order, and so the rounding,
    // can vary.
    CpuParallel::parallel_for(0, n, [&](uint p) {
        product(p, [&](uint row, const float3& value) { with_spin_lock(locks[row], [&] { ys[row] += value; }); });
    });
}

double host_untangling_energy(const HostCollisionData& collision, const HostSimulationData& sim,
                              const std::vector<float3>& q, const std::vector<float3>& q_ref, float sign) {
    const uint n = clamp_to(collision.narrow_phase_count[narrow_phase_slot_ef], collision.narrow_phase_list_ef.size());
    // Returns 0 without checking sizes when there are no pairs or no coupling.
    if (n == 0 || sign == 0.0f) return 0.0;
    if (q.size() < sim.num_dof || q_ref.size() < sim.num_dof) {
        compute::log_fatal("Untangling energy over {} DOFs with q of {} and q_ref of {}", sim.num_dof, q.size(),
                           q_ref.size());
    }
    // Per-pair energies are accumulated in double, unlike the device path, which sums into a float
    // slot.
    double total = 0.0;
    for (uint p = 0; p < n; ++p) {
        const EfPair& pair = collision.narrow_phase_list_ef[p];
        if (pair.scale == 0.0f) continue;
        total += icm_pair_energy(icm_pair_rows(pair, sim.sa_vert_to_dof, sim.sa_scaled_model_x), ef_pair_dir(pair),
                                 icm_unit_direction(pair), pair.scale, sign,
                                 [&](uint row) { return q[row] - q_ref[row]; });
    }
    return total;
}

void host_spmv(const SceneParams& params, const HostCollisionData& collision, HostSimulationData& sim,
               const std::vector<float3>& x, std::vector<float3>& y) {
    // `consistent_solve` selects the serial, reproducible product over the locked parallel one.
    if (untangling_coupling_active(params)) host_spmv_ICM(collision, sim, x, y, params.consistent_solve);
}

}  // namespace qrl
