#pragma once
// The narrow-phase stage kernels over the collision record's lists, and their dispatch:
// continuous collision detection over the candidate pairs (lowering the times of impact),
// barrier pairs from the candidate pairs (appending contact pairs), the friction data of
// the iteration-0 head of the contact list, and the contact energy of the contact list at
// trial positions. The per-pair math lives in accd.h, barrier_pair_kernel.h,
// contact_friction_data_kernel.h and contact_energy_kernel.h; the kernels here gather,
// filter, call it and scatter. The narrow-phase detector owns one NarrowPhaseKernels and
// forwards its stage operations to it with the scene's settings; here they are explicit
// arguments (global CCD, energy type, Newton iteration), so the kernels can be driven and
// tested without the process-wide scene parameters.
//
// Candidate pair k of a list occupies words 2k and 2k + 1 (vertex, face) or (edge, edge);
// marked words are handled as contact_pair_filter.h says. Dispatches over pair lists are
// split into chunks of at most 16,776,960 threads, each kernel thread adding its chunk's
// offset to its dispatch index.

#include "Compute/buffer.h"
#include "Compute/shader.h"
#include "Compute/stream.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/collision_pair.h"
#include "Solver/SimulationCore/vertex_dof_flags.h"
#include "Solver/Utils/async_compiler.h"

#include <vector>

namespace qrl {

/// The contact settings of the scene that the stages read.
struct ContactSettings {
    float kappa;                // stiffness_collision
    uint contact_energy_type;   // 0 quadratic penalty, 1 log barrier, other: no potential
};

/// Per-vertex inputs of the CCD kernels: the motion from x_start to x_end.
struct CcdKernelInputs {
    compute::BufferView<float3> x_start;
    compute::BufferView<float3> x_end;
    compute::BufferView<VertexProperty> vert_property;
    compute::BufferView<VertexToDofMap> vert_to_dof;
    compute::BufferView<float> contact_offset;
};

/// Per-element inputs of the barrier-pair kernels. area_first is the rest area weight of
/// the first primitive (vertex or edge), area_second that of the second (face or edge).
struct DcdKernelInputs {
    compute::BufferView<float3> x;
    compute::BufferView<float> area_first;
    compute::BufferView<float> area_second;
    compute::BufferView<VertexProperty> vert_property;
    compute::BufferView<float> d_hat;
    compute::BufferView<float> contact_offset;
};

class NarrowPhaseKernels {
public:
    template <typename T>
    using View = compute::BufferView<T>;

    compute::Shader<View<VertexProperty>> fn_reset_vert_property_flag;
    compute::Shader<View<uint>, View<float>, CcdKernelInputs, View<uint3>, bool, uint> fn_query_vf_ccd;
    compute::Shader<View<uint>, View<float>, CcdKernelInputs, View<uint2>, bool, uint> fn_query_ee_ccd;
    compute::Shader<CollisionDataView, DcdKernelInputs, View<uint3>, ContactSettings, uint> fn_query_vf_dcd;
    compute::Shader<CollisionDataView, DcdKernelInputs, View<uint2>, ContactSettings, uint> fn_query_ee_dcd;
    compute::Shader<CollisionDataView, View<float3>, View<float3>, View<float>, bool> fn_process_friction;
    compute::Shader<CollisionDataView, View<float3>, View<float3>, View<float>, View<float>, ContactSettings>
        fn_contact_energy;
    /// Response-pair energy: the list, x, x_ref, the index of the first response pair.
    compute::Shader<CollisionDataView, View<float3>, View<float3>, uint> fn_response_energy;

    /// The vertex-flag reset and the two CCD kernels.
    void compile_ccd(AsyncCompiler& compiler);
    /// The two barrier-pair kernels.
    void compile_dcd(AsyncCompiler& compiler);
    /// The friction-data kernel.
    void compile_friction(AsyncCompiler& compiler);
    /// The contact-energy kernel.
    void compile_energy(AsyncCompiler& compiler);
    /// All of the above.
    void compile(AsyncCompiler& compiler);

    /// CCD of the host-counted vertex–face candidates (broad_phase_count slot 2) over the
    /// motion in `in`: lowers toi_per_vert (entry 0 only when use_global_ccd) and marks the
    /// pairs whose time of impact is below 1 with bit 29. With use_global_ccd a pair's
    /// iteration stops, unmarked, once it reaches the smallest time found so far, which it
    /// can no longer lower. Does not wait.
    void vf_ccd_query(compute::Stream& stream, DeviceCollisionData& record, const HostCollisionData& host,
                      const CcdKernelInputs& in, View<uint3> faces, bool use_global_ccd) const;
    /// The same for the edge–edge candidates (slot 3).
    void ee_ccd_query(compute::Stream& stream, DeviceCollisionData& record, const HostCollisionData& host,
                      const CcdKernelInputs& in, View<uint2> edges, bool use_global_ccd) const;

    /// Barrier pairs from the host-counted vertex–face candidates, appended to
    /// narrow_phase_list after narrow_phase_count slot 0. At Newton iteration 0 the vertex
    /// flags' bit 6 is cleared first. Does not wait.
    void vf_dcd_query_repulsion(compute::Stream& stream, DeviceCollisionData& record, const HostCollisionData& host,
                                const DcdKernelInputs& in, View<uint3> faces, const ContactSettings& settings,
                                uint current_nonlinear_iter) const;
    /// The same for the edge–edge candidates.
    void ee_dcd_query_repulsion(compute::Stream& stream, DeviceCollisionData& record, const HostCollisionData& host,
                                const DcdKernelInputs& in, View<uint2> edges, const ContactSettings& settings) const;

    /// Friction data of the host friction_pair_count head pairs (nothing when it is 0).
    void device_process_collision_friction(compute::Stream& stream, DeviceCollisionData& record,
                                           const HostCollisionData& host, View<float3> x, View<float3> x_step_start,
                                           View<float> friction_mu, uint current_nonlinear_iter) const;

    /// Adds the barrier and friction energy of the host-counted contact pairs at positions
    /// x to contact_energy entries 0 and 1 (not cleared here). The PRP response pairs at the
    /// end of the list (host narrow_phase_count[2]) are left out. Does not wait.
    void compute_contact_energy_from_iter_start_list(compute::Stream& stream, DeviceCollisionData& record,
                                                     const HostCollisionData& host, View<float3> x,
                                                     View<float3> x_step_start, View<float> d_hat,
                                                     View<float> contact_offset,
                                                     const ContactSettings& settings) const;
    /// Adds the energy of the host-counted PRP response pairs at positions x about x_ref
    /// (the positions they were built at) to contact_energy entry 0. Does not wait.
    void compute_response_energy(compute::Stream& stream, DeviceCollisionData& record, const HostCollisionData& host,
                                 View<float3> x, View<float3> x_ref) const;
};

/// Host CCD twin: every vertex of the first set against every face of the second (the
/// index pair i = v·|faces| + f), with thickness thickness_a + thickness_b, on the CPU;
/// lowers host toi_per_vert[0] to the smallest time of impact (and to at most 1).
void host_vf_ccd_query(HostCollisionData& host, const std::vector<float3>& vert_start,
                       const std::vector<float3>& face_vert_start, const std::vector<float3>& vert_end,
                       const std::vector<float3>& face_vert_end, const std::vector<uint3>& faces, float thickness_a,
                       float thickness_b);

/// Host CCD twin: every edge of the first list against every edge of the second.
void host_ee_ccd_query(HostCollisionData& host, const std::vector<float3>& first_start,
                       const std::vector<float3>& second_start, const std::vector<float3>& first_end,
                       const std::vector<float3>& second_end, const std::vector<uint2>& first_edges,
                       const std::vector<uint2>& second_edges, float thickness_a, float thickness_b);

}  // namespace qrl
