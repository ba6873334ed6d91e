#pragma once
// The intersection resolver's pair filters and the device product of the untangling
// coupling (per-pair math in resolver_pair_filters_kernel.h and icm_coupling_kernel.h).
//
// Contact barriers and CCD keep primitives from passing through each other; where meshes
// already intersect they would hold the intersection in place. Once per Newton iteration,
// after the untangling pass:
//   filter_invalid_pairs      flags the vertices of every contact pair closer than its
//                             thicknesses (invalid_vert_flags, the collision record's
//                             pervert_intersection_count, cleared by the EF detection), then
//                             zeroes k1 and k2 of every contact pair touching a flagged
//                             vertex and, with region tables, of every pair whose primitives
//                             lie in the regions of the two sides of one contour;
//   filter_broad_phase_pairs  after each CCD broad phase, marks the vertex–face and
//                             edge–edge candidates that touch a flagged vertex (bit 30) or
//                             are in region conflict (bit 31) on both words, so CCD skips
//                             them. A list must not be filtered twice.
// The PRP response pairs at the end of the contact list (their number is the length of
// target_point_template_pairs) are never filtered. Nothing is waited for.
//
// The coupling product y += C x (C the off-diagonal part of the ICM/GIA coupling) is applied
// matrix-free from the edge–face pair records: device_spmv on the device, host_spmv on the
// host, both through the vertex → DOF map (x and y are per DOF). The coupling's energy, the
// potential whose gradient and Hessian those terms are, is evaluated for the line search by
// device_untangling_energy (host twin host_untangling_energy).

#include "Compute/buffer.h"
#include "Compute/shader.h"
#include "Compute/stream.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "Solver/Utils/async_compiler.h"

#include <vector>

namespace qrl {

/// Whether the linear solve applies the untangling coupling: ICM, or GIA with its EF response.
bool untangling_coupling_active(const SceneParams& params);

/// The sign of the untangling gradient terms: +1 ICM, −1 GIA with its EF response, else 0.
float untangling_term_sign(const SceneParams& params);

/// The contact pairs the narrow-phase filters process: m − r, m the host count of contact
/// pairs (narrow_phase_count[0]) and r the PRP response pairs at the end of the list. r > m
/// is fatal ("PRP response pair count {} exceeds narrow-phase pair count {}.").
uint filtered_contact_pair_count(const HostCollisionData& host_collision, const HostUntanglingData& host_untangling);

/// The resolver's filter kernels and the coupling product kernel, with the operations that
/// record them. The records are passed in (the resolver holds them).
class ResolverPairFilters {
public:
    template <typename T>
    using View = compute::BufferView<T>;

    /// Per contact pair: (collision record, sa_x, sa_vert_thickness); flags the used vertices
    /// of invalid pairs.
    compute::Shader<CollisionDataView, View<float3>, View<float>> fn_filter_invalid_pairs_0;
    /// Per contact pair: (collision record); zeroes k1, k2 of pairs touching a flagged vertex.
    compute::Shader<CollisionDataView> fn_filter_invalid_pairs_1;
    /// Per contact pair: (narrow_phase_list, narrow_phase_list_indices, vertex, edge and face
    /// region tables); zeroes k1, k2 of pairs in region conflict.
    compute::Shader<View<CollisionPair::CollisionPairTemplate>, View<uint2>, View<uint>, View<uint>, View<uint>>
        fn_filter_pairs_by_region;
    /// Per candidate of one chunk: (broad_phase_list_vf, flags, three region tables, sa_faces,
    /// chunk offset).
    compute::Shader<View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint3>, uint>
        fn_filter_vf_broad_phase_by_region;
    /// The same over broad_phase_list_ee with sa_edges.
    compute::Shader<View<uint>, View<uint>, View<uint>, View<uint>, View<uint>, View<uint2>, uint>
        fn_filter_ee_broad_phase_by_region;
    /// Per EF pair: (collision record, sa_vert_to_dof, sa_scaled_model_x, x, y); y += C x with
    /// float atomics.
    compute::Shader<CollisionDataView, View<VertexToDofMap>, View<float3>, View<float3>, View<float3>> fn_icm_spmv;

    /// Per EF pair: (collision record, sa_vert_to_dof, sa_scaled_model_x, cgB, cgA_diag, sign);
    /// adds the pair's gradient and diagonal terms with float atomics.
    compute::Shader<CollisionDataView, View<VertexToDofMap>, View<float3>, View<float3>, View<float3x3>, float>
        fn_add_untangling_terms;

    /// Per EF pair, in blocks: (collision record, sa_vert_to_dof, sa_scaled_model_x, q, q_ref,
    /// sign); adds the pairs' coupling energy at q about q_ref (icm_pair_energy) into
    /// contact_energy[contact_energy_slot_untangling], one float atomic add per block.
    compute::Shader<CollisionDataView, View<VertexToDofMap>, View<float3>, View<float3>, View<float3>, float>
        fn_untangling_energy;

    /// Builds the eight kernels on the compiler's device.
    void compile_resolve(AsyncCompiler& compiler);

    /// Records the narrow-phase filters (see the header comment): nothing when the host EF
    /// count (narrow_phase_count[1]) is 0 or no contact pair is left after the response
    /// pairs; the region filter only when use_untangling is set and the host
    /// vert_region_indices_csr is not empty (the device tables then hold the uploaded ones).
    void filter_invalid_pairs(compute::Stream& stream, DeviceCollisionData& collision,
                              const HostCollisionData& host_collision, const DeviceUntanglingData& untangling,
                              const HostUntanglingData& host_untangling, const DeviceSimulationData& sim,
                              bool use_untangling) const;

    /// Records the broad-phase filters over the host-counted candidates (broad_phase_count[2]
    /// and [3]) in chunks of at most 16,776,960: nothing when the host EF count is 0 or the
    /// host vert_region_indices_csr is empty. The caller checks use_untangling.
    void filter_broad_phase_pairs(compute::Stream& stream, DeviceCollisionData& collision,
                                  const HostCollisionData& host_collision, const DeviceUntanglingData& untangling,
                                  const HostUntanglingData& host_untangling, const DeviceMeshData& mesh) const;

    /// Records y += C x over the host-counted EF pairs (x, y per DOF); nothing without pairs.
    void device_spmv_ICM(compute::Stream& stream, const DeviceCollisionData& collision,
                         const HostCollisionData& host_collision, const DeviceSimulationData& sim,
                         View<float3> x, View<float3> y) const;

    /// Records the device twin of add_untangling_terms over the host-counted EF pairs (the
    /// records host_resolve uploaded) into cgB and cgA_diag (per DOF), with the sign of
    /// untangling_term_sign(params); nothing without pairs or sign. Record it after the
    /// assembly that resets the system.
    void device_add_untangling_terms(compute::Stream& stream, const SceneParams& params,
                                     const DeviceCollisionData& collision, const HostCollisionData& host_collision,
                                     const DeviceSimulationData& sim, View<float3> cgB, View<float3x3> cgA_diag) const;

    /// The coupling energy of the host-counted EF pairs (the records host_resolve uploaded) at
    /// the DOF values q about q_ref, the Newton iteration's start where the terms were
    /// assembled, with the sign of untangling_term_sign(params): the line search's
    /// "Untangling Coupling" term. 0 without pairs or sign; otherwise records the kernel,
    /// downloads the sum and waits.
    double device_untangling_energy(compute::Stream& stream, const SceneParams& params, DeviceCollisionData& collision,
                                    HostCollisionData& host_collision, const DeviceSimulationData& sim,
                                    View<float3> q, View<float3> q_ref) const;

    /// device_spmv_ICM when untangling_coupling_active(params), else nothing.
    void device_spmv(compute::Stream& stream, const SceneParams& params, const DeviceCollisionData& collision,
                     const HostCollisionData& host_collision, const DeviceSimulationData& sim, View<float3> x,
                     View<float3> y) const;
};

/// Host twin of the coupling product: y += C x over the host EF pairs counted in
/// narrow_phase_count[1], x and y per DOF (sim.num_dof entries at least). Parallel over
/// pairs, each row added under its lock in sim.sa_dof_locks; with `consistent` one pass in
/// pair order on the calling thread (the same bits for any thread count).
void host_spmv_ICM(const HostCollisionData& collision, HostSimulationData& sim, const std::vector<float3>& x,
                   std::vector<float3>& y, bool consistent);

/// Host twin of device_untangling_energy: the coupling energy of the host EF pairs at the DOF
/// values q about q_ref with the given sign, each pair's share from icm_pair_energy, summed
/// in pair order in double precision; 0 for sign 0.
double host_untangling_energy(const HostCollisionData& collision, const HostSimulationData& sim,
                              const std::vector<float3>& q, const std::vector<float3>& q_ref, float sign);

/// host_spmv_ICM when untangling_coupling_active(params), else nothing; consistent with the
/// scene's consistent_solve.
void host_spmv(const SceneParams& params, const HostCollisionData& collision, HostSimulationData& sim,
               const std::vector<float3>& x, std::vector<float3>& y);

}  // namespace qrl
