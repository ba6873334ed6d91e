#pragma once
// NarrowPhasesDetector: the host-side object of the narrow phase. It points at the device
// and host collision records (owned by the solver) and holds the narrow-phase kernels; it
// offers the operations the Newton solver drives once or more per Newton iteration:
// counter resets, count downloads with capacity tests, buffer growth and the retry rule
// around a detection stage, the snapshot of the iteration-0 pair count, the list download
// for the deterministic host path, and chunked dispatch of kernels over pair lists; and
// the contact stages: continuous collision detection, barrier pairs, friction data and
// contact energy (their kernels in NarrowPhaseKernels, driven here with the scene's
// settings), and the host CCD twin.
//
// Two facts carry state across the Newton iterations of one time step: the scene's
// current_nonlinear_iter and friction_pair_count. At iteration 0 the pair stages fill
// narrow_phase_list from slot 0 and the snapshot records the count; at every later
// iteration the counter reset restores slot 0 to that count, so the iteration-0 pairs
// (which carry the lagged friction data) stay at the head of the list and growth keeps them.

#include "Compute/buffer.h"
#include "Compute/device.h"
#include "Compute/shader.h"
#include "Compute/stream.h"
#include "Solver/CollisionDetector/ContactAssembly/contact_adjacency.h"
#include "Solver/CollisionDetector/ContactAssembly/contact_assembly.h"
#include "Solver/CollisionDetector/ContactAssembly/contact_spmv.h"
#include "Solver/CollisionDetector/ContactAssembly/contact_triplets.h"
#include "Solver/CollisionDetector/NarrowPhase/narrow_phase_kernels.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/vertex_dof_flags.h"
#include "Solver/Utils/async_compiler.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace qrl {

/// Largest number of threads of one dispatch over a pair list (65,535 blocks of 256).
inline constexpr uint large_dispatch_chunk = 16776960u;

/// Extra attempts of the retry rule before a count that still does not fit is fatal.
inline constexpr uint max_buffer_resize_attempts = 10;

/// The detection stages the retry rule runs around; each has its counter reset, its count
/// download and its fatal message.
enum class DetectionStage { broad_phase, narrow_phase, ccd_broad_phase };

class NarrowPhasesDetector {
public:
    template <typename T>
    using View = compute::BufferView<T>;

    DeviceCollisionData* collision_data = nullptr;
    HostCollisionData* host_collision_data = nullptr;

    // Fill kernels: element dispatch_id of the buffer gets the constant; dispatched over
    // the buffer's whole length.
    compute::Shader<View<float>> fill_float_one;
    compute::Shader<View<float>> fill_float_zero;
    compute::Shader<View<uint>> fill_uint_zero;

    /// The kernels of the contact stages.
    NarrowPhaseKernels stage_kernels;
    // The stages between the final contact list and the linear solve.
    ContactAdjacency contact_adjacency;
    ContactTriplets contact_triplets;
    ContactAssembly contact_assembly;
    ContactSpmv contact_spmv;

    /// Builds the detector's kernels. Both record pointers must be set.
    void compile(AsyncCompiler& compiler);
    /// Builds the per-DOF contact adjacency kernels.
    void compile_construct_pervert_adj_collision_list(AsyncCompiler& compiler);
    /// Builds the contact triplet kernels.
    void compile_make_contact_triplet(AsyncCompiler& compiler);
    /// Builds the per-pair gradient/Hessian and triplet accumulation kernels.
    void compile_assemble_atomic(AsyncCompiler& compiler);
    /// Builds the matrix-free per-pair product kernel.
    void compile_SpMV(AsyncCompiler& compiler);
    /// Builds the continuous-collision stage's kernels, the vertex-flag reset and the fill
    /// kernels.
    void compile_ccd(AsyncCompiler& compiler);
    /// Builds the barrier-pair kernels.
    void compile_dcd(AsyncCompiler& compiler);
    /// Builds the friction-data kernel.
    void compile_friction(AsyncCompiler& compiler);
    /// Builds the contact-energy kernel.
    void compile_energy(AsyncCompiler& compiler);
    /// The solver's start-up self test of the detector; it checks nothing and changes nothing.
    void unit_test(const compute::Device& device, compute::Stream& stream);

    /// Zeroes the 8 broad-phase counters.
    void reset_broadphase_count(compute::Stream& stream);
    /// Zeroes the 12 narrow-phase counters; from Newton iteration 1 on, slot 0 then starts
    /// from friction_pair_count, so new pairs follow the kept iteration-0 pairs.
    void reset_narrowphase_count(compute::Stream& stream);
    /// Zeroes both per-DOF contact counters.
    void reset_pervert_collision_count(compute::Stream& stream);
    /// Zeroes the contact energy accumulator.
    void reset_energy(compute::Stream& stream);
    /// Downloads the contact energy and waits: (barrier energy, friction energy).
    std::pair<float, float> download_energy(compute::Stream& stream);

    /// Downloads broad_phase_count and waits; true when the vertex-face, edge-edge and
    /// edge-face counts each fit half their list (pairs of two words).
    bool download_broadphase_collision_count(compute::Stream& stream);
    /// Downloads narrow_phase_count and waits; true when the contact pairs, the edge-face
    /// pairs, the raw contact entries and the merged contact blocks fit their lists.
    bool download_narrowphase_collision_count(compute::Stream& stream);
    /// At Newton iteration 0 only: records narrow_phase_count slot 0 as friction_pair_count
    /// and downloads it (valid on the host after the next wait on the stream).
    void snapshot_friction_pair_count(compute::Stream& stream);
    /// Grows the device lists to the counts last downloaded (see resize_collision_buffers).
    void resize_buffers(const compute::Device& device, compute::Stream& stream);
    /// Downloads the first narrow_phase_count[0] contact pairs and their index pairs into
    /// the host record (enlarging its lists when needed, never shrinking them) and waits.
    void download_narrow_phase_list(compute::Stream& stream);

    /// Per-DOF contact adjacency: counts and offsets of the raw contact entries of the
    /// host-counted pairs (then download the counts and grow), and their fill
    /// (contact_adjacency.h), which must follow the count over the same pairs; the count
    /// grows its scratch on `device`. vert_affine_body_id is per vertex; affine DOFs start
    /// at first_affine_dof (num_verts_soft).
    void prescan_pervert_adj_list(const compute::Device& device, compute::Stream& stream,
                                  View<uint> vert_affine_body_id, uint first_affine_dof);
    void construct_pervert_adj_list(compute::Stream& stream, View<uint> vert_affine_body_id, uint first_affine_dof);
    /// Sorts and merges the raw entries into row-segmented contact triplets; waits
    /// (contact_triplets.h). The caller grows the triplet list afterwards.
    void device_sort_contact_triplet(compute::Stream& stream);
    /// Copies the merged contact triplets to the host mirror and waits.
    void download_contact_triplet(compute::Stream& stream);
    /// Device assembly (contact_assembly.h): the friction pass over the iteration-0 pairs
    /// (always), then the gradient and diagonal terms of every pair into cgB and diag; the
    /// merged off-diagonal blocks follow with device_assemble_contact_triplet.
    void device_perPair_evaluate_gradient_hessian(
        compute::Stream& stream, const compute::Buffer<float3>& x, const compute::Buffer<float3>& x_step_start,
        const compute::Buffer<float>& friction_mu, const compute::Buffer<float>& d_hat,
        const compute::Buffer<float>& contact_offset, const compute::Buffer<uint>& vert_affine_body_id,
        const compute::Buffer<float3>& scaled_model_x, uint num_verts_soft, compute::Buffer<float3>& cgB,
        compute::Buffer<float3x3>& diag);
    void device_assemble_contact_triplet(compute::Stream& stream, View<float3> scaled_model_x, uint num_verts_soft);
    /// Host assembly in the total pair order (consistent_solve), over the downloaded pair list.
    void host_perPair_evaluate_gradient_hessian(const std::vector<uint>& vert_affine_body_id,
                                                const std::vector<float3>& scaled_model_x, uint num_verts_soft,
                                                std::vector<float3>& cgB, std::vector<float3x3>& diag);
    void host_assemble_contact_triplet(compute::Stream& stream, const std::vector<uint>& vert_affine_body_id,
                                       const std::vector<float3>& scaled_model_x, uint num_verts_soft);
    /// The matrix-free per-pair contact product, adding into y (contact_spmv.h).
    void device_perPair_spmv(compute::Stream& stream, View<float3> x, View<float3> y);
    void host_perPair_spmv(const std::vector<float3>& x, std::vector<float3>& y);

    /// The retry rule around a detection stage: runs it and downloads its counts; while
    /// they do not fit, up to 10 more times, grows the buffers, resets the stage's counters
    /// and reruns it. A count that still does not fit after the tenth growth is fatal.
    /// The contact broad phase and the barrier pairs expect their counters zeroed by the
    /// caller before the first run; the CCD broad phase logs each retry.
    void run_with_buffer_growth(const compute::Device& device, compute::Stream& stream, DetectionStage stage,
                                const std::function<void()>& run_stage);

    /// CCD of the vertex–face candidates over the motion from x_start to x_end (the scene's
    /// use_global_ccd decides between entry 0 and the pairs' DOF entries of toi_per_vert).
    /// d_hat is accepted and not read. Does not wait.
    void vf_ccd_query(compute::Stream& stream, const compute::Buffer<float3>& x_start,
                      const compute::Buffer<float3>& x_end, const compute::Buffer<uint3>& faces,
                      const compute::Buffer<VertexProperty>& vert_property,
                      const compute::Buffer<VertexToDofMap>& vert_to_dof, const compute::Buffer<float>& d_hat,
                      const compute::Buffer<float>& contact_offset);
    /// The same for the edge–edge candidates.
    void ee_ccd_query(compute::Stream& stream, const compute::Buffer<float3>& x_start,
                      const compute::Buffer<float3>& x_end, const compute::Buffer<uint2>& edges,
                      const compute::Buffer<VertexProperty>& vert_property,
                      const compute::Buffer<VertexToDofMap>& vert_to_dof, const compute::Buffer<float>& d_hat,
                      const compute::Buffer<float>& contact_offset);
    /// Barrier pairs of the vertex–face candidates at positions x with stiffness kappa and
    /// the scene's contact_energy_type (rest_x is accepted and not read). Does not wait.
    void vf_dcd_query_repulsion(compute::Stream& stream, const compute::Buffer<float3>& x,
                                const compute::Buffer<float3>& rest_x, const compute::Buffer<float>& rest_vert_area,
                                const compute::Buffer<float>& rest_face_area, const compute::Buffer<uint3>& faces,
                                const compute::Buffer<VertexProperty>& vert_property,
                                const compute::Buffer<float>& d_hat, const compute::Buffer<float>& contact_offset,
                                float kappa);
    /// The same for the edge–edge candidates.
    void ee_dcd_query_repulsion(compute::Stream& stream, const compute::Buffer<float3>& x,
                                const compute::Buffer<float3>& rest_x, const compute::Buffer<float>& rest_edge_area,
                                const compute::Buffer<uint2>& edges,
                                const compute::Buffer<VertexProperty>& vert_property,
                                const compute::Buffer<float>& d_hat, const compute::Buffer<float>& contact_offset,
                                float kappa);
    /// Friction data of the iteration-0 head of the contact list (d_hat and contact_offset
    /// are accepted and not read). Does not wait.
    void device_process_collision_friction(compute::Stream& stream, const compute::Buffer<float3>& x,
                                           const compute::Buffer<float3>& x_step_start,
                                           const compute::Buffer<float>& friction_mu,
                                           const compute::Buffer<float>& d_hat,
                                           const compute::Buffer<float>& contact_offset);
    /// Adds the contact energy of the contact list at positions x to contact_energy (after
    /// reset_energy; read with download_energy). friction_mu is accepted and not read. PRP
    /// response pairs at the end of the list are left out.
    void compute_contact_energy_from_iter_start_list(compute::Stream& stream, const compute::Buffer<float3>& x,
                                                     const compute::Buffer<float3>& x_step_start,
                                                     const compute::Buffer<float>& d_hat,
                                                     const compute::Buffer<float>& contact_offset,
                                                     const compute::Buffer<float>& friction_mu, float kappa);
    /// The same, plus the energy of the PRP response pairs about x_iter_start, the positions
    /// of the Newton iteration's start at which they were built (contact_energy_kernel.h).
    void compute_contact_energy_from_iter_start_list(compute::Stream& stream, const compute::Buffer<float3>& x,
                                                     const compute::Buffer<float3>& x_step_start,
                                                     const compute::Buffer<float3>& x_iter_start,
                                                     const compute::Buffer<float>& d_hat,
                                                     const compute::Buffer<float>& contact_offset,
                                                     const compute::Buffer<float>& friction_mu, float kappa);
    /// Host CCD twin over every vertex–face pair of two position sets; lowers the host
    /// toi_per_vert[0] (see host_vf_ccd_query in narrow_phase_kernels.h).
    void host_vf_ccd_query(compute::Stream& stream, const std::vector<float3>& vert_start,
                           const std::vector<float3>& face_vert_start, const std::vector<float3>& vert_end,
                           const std::vector<float3>& face_vert_end, const std::vector<uint3>& faces,
                           float thickness_a, float thickness_b);
    /// Host CCD twin over every pair of edges of two lists.
    void host_ee_ccd_query(compute::Stream& stream, const std::vector<float3>& first_start,
                           const std::vector<float3>& second_start, const std::vector<float3>& first_end,
                           const std::vector<float3>& second_end, const std::vector<uint2>& first_edges,
                           const std::vector<uint2>& second_edges, float thickness_a, float thickness_b);

    /// Runs function(count, offset) over consecutive chunks of at most 16,776,960 of the
    /// n threads; nothing for n = 0.
    template <typename F>
    static void dispatch_large_thread_template(F&& function, uint n) {
        const uint chunks = n / large_dispatch_chunk + (n % large_dispatch_chunk != 0 ? 1u : 0u);
        for (uint i = 0; i < chunks; ++i) {
            const uint offset = i * large_dispatch_chunk;
            const uint count = std::min(n - offset, large_dispatch_chunk);
            function(count, offset);
        }
    }
};

}  // namespace qrl
