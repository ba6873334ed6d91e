/*
 * Records one edge–face detection pass on a stream without waiting: it zeroes the per-vertex
 * intersection counters, then runs the crossing query over the host-counted broad-phase EF
 * candidates, then, unless the scene ignores near-zero-distance pairs, runs the touching query
 * over the contact list. Both kernels are dispatched in chunks and append to the same EF list
 * through the atomic counter in narrow_phase_count slot 1. Host counts only bound the dispatch
 * sizes; the kernels re-check the device counts and the capacities, which are the smaller of each
 * list's and its index list's lengths.
 */
#include "Solver/CollisionDetector/Intersections/ef_intersection_detection.h"

#include "Compute/atomic.h"
#include "Solver/CollisionDetector/BroadPhase/contact_pair_filter.h"
#include "Solver/CollisionDetector/Intersections/ef_intersection_detection_kernel.h"
#include "Solver/CollisionDetector/NarrowPhase/narrow_phase.h"
#include "Solver/SimulationCore/scene_params.h"

#include <algorithm>
#include <cstdint>

namespace qrl {

using CollisionPair::EfPair;
using compute::BufferView;

namespace {

/// Takes the next EF slot through narrow_phase_count slot 1 and writes the record and its
/// (edge, face) ids there while the slot is below the capacity; past it the pair is only
/// counted, so the count tells the host how much to grow.
inline void append_ef_pair(BufferView<uint> counts, BufferView<EfPair> list, BufferView<uint2> indices, uint capacity,
                           uint edge, uint face, const EfPair& record) {
    // atomic_fetch_add returns the value before the increment, so the counter still grows past the
    // capacity. With capacity 100 and the counter at 100, slot 100 is not written but the counter
    // becomes 101, telling the host how far to grow.
    const uint slot = compute::atomic_fetch_add(counts[narrow_phase_slot_ef], 1u);
    // The single check guards both the index write and the record write, which is enough because
    // the capacity is the shorter of the two lists.
    if (slot >= capacity) return;
    indices[slot] = uint2(edge, face);
    list[slot] = record;
}

/// The smaller of a count and a length, as a 32-bit count.
inline uint clamp_count(std::uint64_t count, std::uint64_t length) {
    // The 0xFFFFFFFF bound keeps the cast to 32 bits exact: a count of 10 and a length of 3 give
    // 3, while lengths beyond 2^32 − 1 give 0xFFFFFFFF.
    return static_cast<uint>(std::min<std::uint64_t>({count, length, 0xFFFFFFFFull}));
}

}  // namespace

void EfIntersectionDetection::compile_reset_counters(AsyncCompiler& compiler) {
    fn_reset_counters =
        compiler.device.compile(compute::thread_kernel([](uint i, View<uint> v) { v[i] = 0u; }), compiler.option);
}

void EfIntersectionDetection::compile_detection(AsyncCompiler& compiler) {
    // One thread per EF candidate: cheap rejections first (marks, shared vertex, fixed or
    // one-body primitives, no activation distance), then the crossing test.
    fn_ef_dcd_query = compiler.device.compile(
        compute::thread_kernel([](uint tid, View<uint> candidates, View<uint> counts, View<EfPair> list,
                                  View<uint2> indices, View<float3> x, View<uint2> edges, View<uint3> faces,
                                  View<VertexProperty> props, View<float> d_hat, uint ef_capacity, uint offset) {
            // tid counts within the chunk, and offset is that chunk's first candidate.
            const uint i = tid + offset;
            // Each candidate takes two words, the edge then the face; the high bits carry marks,
            // which candidate_is_excluded reads and candidate_mask_id strips below.
            const uint w0 = candidates[2 * i];
            const uint w1 = candidates[2 * i + 1];
            if (candidate_is_excluded(w0, w1)) return;
            const uint e = w0 & candidate_mask_id;
            const uint f = w1 & candidate_mask_id;
            const uint2 edge = edges[e];
            const uint3 face = faces[f];
            const VertexProperty edge_props[2] = {props[edge.x], props[edge.y]};
            const VertexProperty face_props[3] = {props[face.x], props[face.y], props[face.z]};
            // Only the first vertex's d_hat of the edge and of the face is passed to the skip
            // test.
            if (ef_candidate_is_skipped(edge, face, edge_props, face_props, d_hat[edge.x], d_hat[face.x])) return;
            EfPair record;
            if (!ef_crossing_pair(x[edge.x], x[edge.y], x[face.x], x[face.y], x[face.z], edge, face, record)) return;
            append_ef_pair(counts, list, indices, ef_capacity, e, f, record);
        }),
        compiler.option);
    // One thread per contact pair below the device's pair count (final when this runs, in
    // stream order after the barrier pairs) and the contact-pair capacity.
    fn_narrow_phase_ef = compiler.device.compile(
        compute::thread_kernel([](uint tid, const CollisionDataView& lists, View<float3> x, View<uint2> edges,
                                  View<uint3> faces, View<uint> vert_adj_edges_csr, View<uint> edge_adj_faces_csr,
                                  uint pair_capacity, uint ef_capacity, uint offset) {
            const uint i = tid + offset;
            // The dispatch is sized from host counts, so threads past the device's final pair
            // count or the contact-pair capacity exit without reading.
            if (i >= std::min(lists.narrow_phase_count[narrow_phase_slot_pairs], pair_capacity)) return;
            const CollisionPair::CollisionPairTemplate pair = lists.narrow_phase_list[i];
            if (!is_touching_contact_pair(pair, x)) return;
            for_each_touching_ef_pair(pair, lists.narrow_phase_list_indices[i], edges, faces, vert_adj_edges_csr,
                                      edge_adj_faces_csr, [&](uint e, uint f, const EfPair& record) {
                                          append_ef_pair(lists.narrow_phase_count, lists.narrow_phase_list_ef,
                                                         lists.narrow_phase_list_ef_indices, ef_capacity, e, f,
                                                         record);
                                      });
        }),
        compiler.option);
}

uint EfIntersectionDetection::ef_capacity(const DeviceCollisionData& record) {
    return clamp_count(record.narrow_phase_list_ef.size(), record.narrow_phase_list_ef_indices.size());
}

uint EfIntersectionDetection::contact_pair_capacity(const DeviceCollisionData& record) {
    return clamp_count(record.narrow_phase_list.size(), record.narrow_phase_list_indices.size());
}

uint EfIntersectionDetection::touching_dispatch_count(const HostCollisionData& host,
                                                      const DeviceCollisionData& record) {
    // Each held VF or EE candidate adds at most one contact pair after the kept head.
    const std::uint64_t head = host.friction_pair_count.empty() ? 0u : host.friction_pair_count.front();
    // The division by 2 turns list words into candidates, and the clamp ignores a host count
    // larger than the list holds.
    const std::uint64_t vf =
        clamp_count(host.broad_phase_count[broad_phase_slot_vf], record.broad_phase_list_vf.size() / 2);
    const std::uint64_t ee =
        clamp_count(host.broad_phase_count[broad_phase_slot_ee], record.broad_phase_list_ee.size() / 2);
    // The sum is taken in 64 bits before the clamp: a head of 10 with 20 VF and 5 EE candidates
    // and a capacity of 30 gives 30 threads.
    return clamp_count(head + vf + ee, contact_pair_capacity(record));
}

void EfIntersectionDetection::ef_dcd_intersection_query(
    compute::Stream& stream, const compute::Buffer<float3>& sa_x, const compute::Buffer<uint2>& sa_edges,
    const compute::Buffer<uint3>& sa_faces, const compute::Buffer<float3>&, const compute::Buffer<float3>&,
    const compute::Buffer<float>&, const compute::Buffer<float>&, const compute::Buffer<VertexProperty>& sa_vert_property,
    const compute::Buffer<float>& sa_vert_d_hat, const compute::Buffer<float>&, float) {
    DeviceCollisionData& d = *collision_data;
    const HostCollisionData& h = *host_collision_data;
    // The counters are cleared before the early return below, so a scene without edges or faces
    // still leaves them zeroed.
    const uint num_flags = static_cast<uint>(d.pervert_intersection_count.size());
    if (num_flags != 0) stream << fn_reset_counters(d.pervert_intersection_count.view()).dispatch(num_flags);
    // An edge-face pair needs an edge and a face.
    if (sa_edges.size() == 0 || sa_faces.size() == 0) return;

    const uint ef_cap = ef_capacity(d);
    const uint num_candidates = clamp_count(h.broad_phase_count[broad_phase_slot_ef], d.broad_phase_list_ef.size() / 2);
    // The helper splits num_candidates into chunks and calls the lambda once per chunk with its
    // size and first index.
    NarrowPhasesDetector::dispatch_large_thread_template(
        [&](uint count, uint offset) {
            stream << fn_ef_dcd_query(d.broad_phase_list_ef.view(), d.narrow_phase_count.view(),
                                      d.narrow_phase_list_ef.view(), d.narrow_phase_list_ef_indices.view(), sa_x.view(),
                                      sa_edges.view(), sa_faces.view(), sa_vert_property.view(), sa_vert_d_hat.view(),
                                      ef_cap, offset)
                          .dispatch(count);
        },
        num_candidates);

    // This return comes after the crossing pass, so only the touching pass depends on the setting.
    if (get_scene_params().ignore_near_zero_dist_pairs) return;
    const uint num_pairs = touching_dispatch_count(h, d);
    if (num_pairs == 0) return;
    // The record is encoded once and reused for every chunk of the touching dispatch.
    const CollisionDataView lists = encode_collision_data_arguments(d);
    const uint pair_cap = contact_pair_capacity(d);
    NarrowPhasesDetector::dispatch_large_thread_template(
        [&](uint count, uint offset) {
            stream << fn_narrow_phase_ef(lists, sa_x.view(), sa_edges.view(), sa_faces.view(),
                                         mesh_data->vert_adj_edges_csr.view(), mesh_data->edge_adj_faces_csr.view(),
                                         pair_cap, ef_cap, offset)
                          .dispatch(count);
        },
        num_pairs);
}

}  // namespace qrl
