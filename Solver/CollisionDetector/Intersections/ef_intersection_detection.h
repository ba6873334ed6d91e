#pragma once
// EfIntersectionDetection: finds, on the device, the edge-face pairs of the current
// configuration in which a mesh edge passes through a triangle, and appends them to the
// collision record's narrow_phase_list_ef (with their (edge, face) ids in
// narrow_phase_list_ef_indices), counted in narrow_phase_count slot 1. They are the input
// of every untangling pass of the intersection resolver, which owns this stage.
//
// Two kernels feed the one list (per-pair math in ef_intersection_detection_kernel.h):
//   fn_ef_dcd_query     crossing pairs, one thread per edge-face candidate of the broad
//                       phase (broad_phase_list_ef);
//   fn_narrow_phase_ef  touching pairs, one thread per contact pair of narrow_phase_list
//                       (skipped with the scene's ignore_near_zero_dist_pairs).
// Both append through the counter as collision_data.h describes: a slot at or beyond the
// capacity is counted and not written, and the narrow phase's retry rule grows the lists
// (the pair list and its index list together) and reruns the pass. The capacity handed to
// the kernels is the smaller of the two lists' lengths, so neither is written past its end.
//
// The order of the appended pairs depends on thread scheduling; readers order them. The
// stage keeps no state between calls.

#include "Compute/buffer.h"
#include "Compute/shader.h"
#include "Compute/stream.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/collision_pair.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/vertex_dof_flags.h"
#include "Solver/Utils/async_compiler.h"

namespace qrl {

class EfIntersectionDetection {
public:
    template <typename T>
    using View = compute::BufferView<T>;

    /// The records the stage reads and writes, owned by the solver; set before use.
    DeviceCollisionData* collision_data = nullptr;
    HostCollisionData* host_collision_data = nullptr;
    /// The device mesh record: vert_adj_edges_csr and edge_adj_faces_csr.
    const DeviceMeshData* mesh_data = nullptr;

    /// Writes 0 to element i of a uint buffer, one thread per element.
    compute::Shader<View<uint>> fn_reset_counters;
    /// Crossing pairs. Arguments: candidate list, narrow_phase_count, EF list, EF index list,
    /// positions, edges, faces, vertex properties, per-vertex d_hat, EF capacity, the chunk's
    /// first candidate.
    compute::Shader<View<uint>, View<uint>, View<CollisionPair::EfPair>, View<uint2>, View<float3>, View<uint2>,
                    View<uint3>, View<VertexProperty>, View<float>, uint, uint>
        fn_ef_dcd_query;
    /// Touching pairs. Arguments: the device collision record, positions, edges, faces,
    /// vert_adj_edges_csr, edge_adj_faces_csr, contact-pair capacity, EF capacity, the
    /// chunk's first contact pair.
    compute::Shader<CollisionDataView, View<float3>, View<uint2>, View<uint3>, View<uint>, View<uint>, uint, uint, uint>
        fn_narrow_phase_ef;

    /// Builds fn_reset_counters.
    void compile_reset_counters(AsyncCompiler& compiler);
    /// Builds fn_ef_dcd_query, then fn_narrow_phase_ef; needs nothing but the context.
    void compile_detection(AsyncCompiler& compiler);

    /// One detection pass, enqueued on the stream without a wait, after the narrow phase's
    /// barrier pairs of the same pass: clears pervert_intersection_count (the resolver's
    /// per-vertex flags), then appends the crossing pairs of the host-counted EF
    /// candidates and, unless the scene's ignore_near_zero_dist_pairs is set, the touching
    /// pairs of the contact list. A scene without edges or without faces dispatches
    /// neither kernel. sa_rest_x, sa_x_step_start, the rest areas, sa_vert_thickness and
    /// the stiffness are accepted and not read.
    void ef_dcd_intersection_query(compute::Stream& stream, const compute::Buffer<float3>& sa_x,
                                   const compute::Buffer<uint2>& sa_edges, const compute::Buffer<uint3>& sa_faces,
                                   const compute::Buffer<float3>& sa_rest_x,
                                   const compute::Buffer<float3>& sa_x_step_start,
                                   const compute::Buffer<float>& sa_rest_edge_area,
                                   const compute::Buffer<float>& sa_rest_face_area,
                                   const compute::Buffer<VertexProperty>& sa_vert_property,
                                   const compute::Buffer<float>& sa_vert_d_hat,
                                   const compute::Buffer<float>& sa_vert_thickness, float stiffness_collision);

    /// The number of EF records a pass may write: the smaller of the EF list's and its
    /// index list's lengths.
    static uint ef_capacity(const DeviceCollisionData& record);
    /// The number of contact pairs the touching kernel may read: the smaller of the contact
    /// list's and its index list's lengths.
    static uint contact_pair_capacity(const DeviceCollisionData& record);
    /// Threads of the touching kernel: the contact pairs the list can hold at most after the
    /// barrier pairs (the kept iteration-start pairs plus one per VF and EE candidate), at
    /// most the contact-pair capacity. 64-bit sums, never wrapped.
    static uint touching_dispatch_count(const HostCollisionData& host, const DeviceCollisionData& record);
};

}  // namespace qrl
