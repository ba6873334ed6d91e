/*
 * Builds, for one chunk's compact hits, the connected components that the cluster selection reads,
 * entirely as enqueued device work with no wait. prp_device_build_hit_csr checks the key-space
 * limit first, sizes every buffer from N, T and the mesh's element count, then chains the keyed
 * primitive CSR (hash insert, row counts, scan, row offsets, fill) into a fixed number of
 * union-find rounds on one stream. Its scalar results sit in counter slots past the first T
 * entries of prp_total_counts and in the convergence flag. prp_device_download_hit_csr_flags is
 * enqueued after it and before the caller's wait; prp_hit_csr_limit and
 * prp_check_keyed_csr_results read the batch only after that wait.
 */
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_hit_csr.h"

#include "Compute/log.h"
#include "Solver/CollisionDetector/PrpCore/prp_profiler.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/resize_device_buffer.h"

#include <algorithm>
#include <cmath>

namespace qrl {

namespace {

// Slots of prp_total_counts this stage uses, relative to the task count.
constexpr uint slot_touched_rows = 1u;       // number of claimed keyed-CSR rows
// Slot 3 past the tasks is the valid-hit compaction's counter in the host evaluation, so these
// slot numbers must not reuse it.
constexpr uint slot_insert_overflow = 4u;    // a hit found no slot within the probe cap
constexpr uint slot_entry_count = 5u;        // scan total of the touched counts
constexpr uint slot_fill_failure = 6u;       // a hit's row was not found while filling

// Integer ceiling to a multiple of 256: 1 becomes 256, 256 stays 256, 257 becomes 512. Callers
// pass at most 2·prp_keyed_csr_max_hits, far below the point where the addition could wrap.
std::uint64_t round_up_256(std::uint64_t x) { return (x + 255u) / 256u * 256u; }

/// A count known to fit 32 bits (the range checks ran before).
uint narrow(std::uint64_t x) { return static_cast<uint>(x); }

}  // namespace

// Never zero: n = 0 still gives 256, so the hit-parallel kernels below are dispatched at a
// multiple of 256 whose threads past N have no hit.
std::uint64_t prp_hit_csr_dispatch_size(uint n) { return round_up_256(std::max<std::uint64_t>(n, 1u)); }

// Example: n = 600 doubles to 1200 and rounds to 1280; any n up to 512 gives the 1024 floor. With
// n at most prp_keyed_csr_max_hits the result is 0xFFFFFF00, still within 32 bits.
std::uint64_t prp_keyed_csr_capacity(uint n) {
    const std::uint64_t doubled = 2u * std::max<std::uint64_t>(n, 1u);
    return round_up_256(std::max<std::uint64_t>(doubled, 1024u));
}

// m = 0 or 1 gives log2 1 = 0 and so 2 rounds, raised to the 20-round floor; the floor governs up
// to m = 2^18 (18 + 2), while m = 2^20 + 1 gives 21 + 2 = 23.
uint prp_union_find_round_budget(uint m) {
    const double levels = std::ceil(std::log2(static_cast<double>(std::max(m, 1u))));
    return std::max(static_cast<uint>(levels) + 2u, prp_union_find_min_rounds);
}

// The hit check runs first, so an oversized N stops the process even when the keys would fit.
// Example: T = 3 tasks over a mesh of 1000 elements need 3000 keys, which must not exceed the
// smaller of key_space and prp_keyed_csr_max_key_space.
bool prp_keyed_csr_keys_fit(uint task_count, std::uint64_t elements_per_task, uint hit_count,
                            std::uint64_t key_space) {
    if (hit_count > prp_keyed_csr_max_hits) {
        compute::log_fatal("GPU PRP keyed hash capacity exceeds uint range: raw_hits={}", hit_count);
    }
    // elements_per_task is a sum of three 32-bit counts, so the product fits 64 bits.
    return static_cast<std::uint64_t>(task_count) * elements_per_task <=
           std::min(key_space, prp_keyed_csr_max_key_space);
}

void prp_device_build_hit_csr(DevicePRPEvalContext& context, PrpDeviceBatch& batch) {
    const DevicePRPPrecomputeShaders& k = *context.shaders;
    const compute::Device& device = *context.device;
    compute::Stream& stream = *context.stream;
    DeviceUntanglingData& u = *context.untangling;
    DeviceMeshData& mesh = *context.mesh;
    const SceneParams& params = get_scene_params();
    const uint T = batch.T;
    const uint N = batch.N;

    // Every size below is derived from these two limits; checking them first means no size
    // is formed from a count that would wrap.
    const PrpDeviceLimits& limits = context.limits;
    const std::uint64_t elements = std::uint64_t(context.num_verts) + context.num_edges + context.num_faces;
    // Returning here enqueues nothing, so the batch's hit-CSR fields keep whatever values they
    // held; batch.limit is what tells the caller this stage did not run.
    if (!prp_keyed_csr_keys_fit(T, elements, N, limits.keyed_csr_key_space)) {
        batch.limit = PrpDeviceLimit::keyed_csr_key_space;
        return;
    }
    // The offsets and counts come from the exact filtering's scan; fewer than T of either would
    // make the range loop below read past them.
    if (batch.exact_offsets.size() < T || batch.exact_counts.size() < T) {
        compute::log_fatal("GPU PRP hit CSR needs the hit range of each of the {} tasks; got {} offsets and {} counts.",
                           T, batch.exact_offsets.size(), batch.exact_counts.size());
    }

    resize_device_buffer(device, u.prp_runtime_flags, N, "prp_runtime_flags");
    // Every compact hit starts valid (1); the combo summary and the valid-hit compaction read
    // these flags later.
    stream << k.fn_fill_uint(u.prp_runtime_flags.view(), 1u).dispatch(N);

    batch.elements_per_task = narrow(elements);
    // N ≤ prp_keyed_csr_max_hits, checked above, keeps the rounded dispatch size within 32 bits.
    batch.hit_csr_dispatch_size = narrow(prp_hit_csr_dispatch_size(N));
    const uint Rh = batch.hit_csr_dispatch_size;
    const uint E = batch.elements_per_task;
    // M feeds only the default round budget; with T = 0 it stays 0, which the budget treats like
    // 1.
    uint M = 0;  // the largest per-task hit count
    for (uint t = 0; t < T; ++t) M = std::max(M, batch.exact_counts[t]);

    ScopedPRPProfile whole("evaluate_batched_combos.build_csr_for_cluster_culling");
    resize_device_buffer(device, u.prp_csr_touched_rows, Rh, "prp_csr_touched_rows");
    resize_device_buffer(device, u.prp_csr_touched_counts, Rh, "prp_csr_touched_counts");
    resize_device_buffer(device, u.prp_csr_touched_prefix, Rh, "prp_csr_touched_prefix");
    resize_device_buffer(device, u.prp_runtime_cc_parent, N, "prp_runtime_cc_parent");
    resize_device_buffer(device, u.prp_runtime_cc_changed, 1u, "prp_runtime_cc_changed");

    // The solid-interior union scans each task's range, so a range must lie inside the
    // compact hits.
    batch.task_hit_range.resize(T);
    // Example: offsets {0, 5} with counts {5, 2} and N = 7 pass; a count of 3 for the second task
    // reaches 8 and stops the process. The end is formed in 64 bits so a large offset cannot wrap
    // past the check.
    for (uint t = 0; t < T; ++t) {
        const uint first = batch.exact_offsets[t], count = batch.exact_counts[t];
        if (std::uint64_t(first) + count > N) {
            compute::log_fatal("GPU PRP task {} hit range [{}, {}) exceeds the {} compact hits.", t, first,
                               std::uint64_t(first) + count, N);
        }
        batch.task_hit_range[t] = uint2(first, count);
    }
    // At least one element so the buffer exists for T = 0; the upload is skipped then.
    resize_device_buffer(device, u.prp_batch_task_hit_range, std::max(T, 1u), "prp_batch_task_hit_range");
    if (T > 0) stream << u.prp_batch_task_hit_range.view(0, T).copy_from(batch.task_hit_range.data());

    // Enqueued before the rounds below, which read and merge these parents.
    stream << k.fn_cc_init_parent(u.prp_runtime_cc_parent.view(), N).dispatch(N);

    ScopedPRPProfile direct_union("evaluate_batched_combos.build_csr_for_cluster_culling.direct_union");
    batch.keyed_csr_capacity = narrow(prp_keyed_csr_capacity(N));
    const uint C = batch.keyed_csr_capacity;
    resize_device_buffer(device, u.prp_keyed_csr_hash_keys, C, "prp_keyed_csr_hash_keys");
    resize_device_buffer(device, u.prp_keyed_csr_count_src, C, "prp_keyed_csr_count_src");
    resize_device_buffer(device, u.prp_keyed_csr_prefix_src, C, "prp_keyed_csr_prefix_src");
    resize_device_buffer(device, u.prp_keyed_csr_data_src, std::max(N, 1u), "prp_keyed_csr_data_src");
    resize_device_buffer(device, u.prp_keyed_csr_fill_counts, C, "prp_keyed_csr_fill_counts");

    // Counter slots lie after the T per-task entries of prp_total_counts, which this stage leaves
    // alone.
    const auto counter = [&](uint slot) { return u.prp_total_counts.view(T + slot, 1); };
    const auto hash_keys = u.prp_keyed_csr_hash_keys.view(0, C);
    const auto count_src = u.prp_keyed_csr_count_src.view(0, C);
    {
        ScopedPRPProfile keyed("evaluate_batched_combos.build_csr_for_cluster_culling.keyed_primitive_csr");
        const uint nv = context.num_verts;
        const uint ne = context.num_edges;
        // A dependency chain on one stream: keys are reset to the reserved empty key 0xFFFFFFFF
        // and the counters zeroed before insertion; row counts are gathered before the scan; the
        // scan's prefixes become per-slot row offsets and the cursors are cleared before the fill
        // writes each hit into its row of data_src. slot_entry_count is cleared just before the
        // scan that writes the total into it.
        stream << k.fn_fill_uint(hash_keys, 0xFFFFFFFFu).dispatch(C) << k.fn_clear_uint(count_src).dispatch(C)
               << k.fn_clear_uint(counter(slot_touched_rows)).dispatch(1)
               << k.fn_clear_uint(counter(slot_insert_overflow)).dispatch(1)
               << k.fn_clear_uint(counter(slot_fill_failure)).dispatch(1)
               << k.fn_keyed_csr_insert_count(u.prp_runtime_uint2_indices.view(), u.prp_batch_compact_task_id.view(),
                                              hash_keys, count_src, u.prp_csr_touched_rows.view(),
                                              counter(slot_touched_rows), counter(slot_insert_overflow), nv, ne, E, C,
                                              N, limits.keyed_csr_probes)
                      .dispatch(Rh)
               << k.fn_keyed_csr_gather_row_counts(count_src, u.prp_csr_touched_rows.view(),
                                                   u.prp_csr_touched_counts.view(), counter(slot_touched_rows), Rh)
                      .dispatch(Rh)
               << k.fn_clear_uint(counter(slot_entry_count)).dispatch(1)
               << k.fn_buffer_util_3(u.prp_csr_touched_counts.view(0, Rh), u.prp_csr_touched_prefix.view(0, Rh),
                                     counter(slot_entry_count), 0u)
                      .dispatch(Rh)
               << k.fn_keyed_csr_scatter_row_offsets(u.prp_keyed_csr_prefix_src.view(), u.prp_csr_touched_rows.view(),
                                                     u.prp_csr_touched_prefix.view(), counter(slot_touched_rows), Rh)
                      .dispatch(Rh)
               << k.fn_keyed_csr_clear_row_cursors(u.prp_keyed_csr_fill_counts.view(), u.prp_csr_touched_rows.view(),
                                                   counter(slot_touched_rows), Rh)
                      .dispatch(Rh)
               << k.fn_keyed_csr_fill(u.prp_runtime_uint2_indices.view(), u.prp_batch_compact_task_id.view(),
                                      hash_keys, u.prp_keyed_csr_prefix_src.view(), u.prp_keyed_csr_fill_counts.view(),
                                      u.prp_keyed_csr_data_src.view(), counter(slot_fill_failure), nv, ne, E, C, N,
                                      limits.keyed_csr_probes)
                      .dispatch(Rh);
    }

    // A nonzero limits.union_find_rounds replaces the budget derived from M.
    batch.union_find_rounds = limits.union_find_rounds != 0 ? limits.union_find_rounds : prp_union_find_round_budget(M);
    const auto changed = u.prp_runtime_cc_changed.view(0, 1);
    const auto converged = u.prp_runtime_cc_aux_flag.view(0, 1);
    // Cleared once before the first round, not per round.
    stream << k.fn_clear_uint(changed).dispatch(1) << k.fn_clear_uint(converged).dispatch(1);
    const bool solid_interior = params.PRP_solid_interior_adjacency;
    const uint all_meshes = params.PRP_solid_interior_adjacency_all_meshes ? 1u : 0u;
    // The host cannot read the convergence flag without a wait, so every round of the budget is
    // enqueued whether or not the components settle early.
    for (uint round = 0; round < batch.union_find_rounds; ++round) {
        stream << k.fn_union_components(count_src, u.prp_keyed_csr_prefix_src.view(), u.prp_keyed_csr_data_src.view(),
                                        hash_keys, u.prp_runtime_uint2_indices.view(),
                                        u.prp_runtime_hit_attrs.view(), u.prp_batch_compact_task_id.view(),
                                        u.prp_runtime_cc_parent.view(), changed, converged, context.num_verts,
                                        context.num_edges, E, C, N, limits.keyed_csr_probes)
                      .dispatch(Rh);
        // Only with PRP_solid_interior_adjacency set; this pass reads each task's hit range
        // uploaded above.
        if (solid_interior) {
            stream << k.fn_union_solid_interior(
                              u.prp_runtime_uint2_indices.view(), u.prp_runtime_hit_attrs.view(),
                              u.prp_batch_compact_task_id.view(), u.prp_batch_task_hit_range.view(),
                              u.prp_batch_combo_dirs.view(), u.prp_runtime_cc_parent.view(), changed, converged,
                              mesh.sa_faces.view(), mesh.sa_edges.view(), mesh.sa_face_mesh_index.view(),
                              mesh.sa_vert_mesh_index.view(), mesh.sa_vert_simulation_type.view(),
                              u.prp_face_normals.view(), u.prp_edge_normals.view(), N, all_meshes,
                              params.PRP_solid_interior_adjacency_normal_eps,
                              params.PRP_solid_interior_adjacency_dist_eps)
                          .dispatch(Rh);
        }
        // Compression follows both union passes of the round, and the convergence check comes
        // last.
        stream << k.fn_cc_compress(u.prp_runtime_cc_parent.view(), converged, N).dispatch(N)
               << k.fn_cc_check_converged(changed, converged).dispatch(1);
    }
}

// Only copies are enqueued: the batch fields hold this chunk's values after the caller's wait, and
// only when prp_device_build_hit_csr enqueued its kernels.
void prp_device_download_hit_csr_flags(DevicePRPEvalContext& context, PrpDeviceBatch& batch) {
    DeviceUntanglingData& u = *context.untangling;
    const auto counter = [&](uint slot) { return u.prp_total_counts.view(batch.T + slot, 1); };
    *context.stream << u.prp_runtime_cc_aux_flag.view(0, 1).copy_to(&batch.cc_converged)
                    << counter(slot_insert_overflow).copy_to(&batch.keyed_csr_overflow)
                    << counter(slot_entry_count).copy_to(&batch.keyed_csr_entries)
                    << counter(slot_fill_failure).copy_to(&batch.keyed_csr_fill_failed);
}

PrpDeviceLimit prp_hit_csr_limit(const PrpDeviceBatch& batch) {
    // Checked in this order, so a chunk that met both limits reports only keyed_csr_probes.
    if (batch.keyed_csr_overflow != 0u) return PrpDeviceLimit::keyed_csr_probes;
    if (batch.cc_converged == 0u) return PrpDeviceLimit::union_find_rounds;
    return PrpDeviceLimit::none;
}

void prp_check_keyed_csr_results(const PrpDeviceBatch& batch) {
    // The fill writes into data_src, which holds max(N, 1) entries, so a scan total above N could
    // not fit it.
    if (batch.keyed_csr_entries > batch.N) {
        compute::log_fatal("GPU PRP keyed primitive CSR count exceeded raw hit count: entries={}, raw_hits={}",
                           batch.keyed_csr_entries, batch.N);
    }
    // A hit that found no slot is also missing from the fill; every other hit must be found.
    if (batch.keyed_csr_fill_failed != 0u && batch.keyed_csr_overflow == 0u) {
        compute::log_fatal("GPU PRP keyed primitive CSR fill lookup failed: hits={}, hash_capacity={}", batch.N,
                           batch.keyed_csr_capacity);
    }
}

}  // namespace qrl
