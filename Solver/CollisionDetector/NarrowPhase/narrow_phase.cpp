/*
 * Drives the narrow phase for the solver. It compiles the stage kernels and the fill kernels,
 * forwards CCD, DCD, friction, energy, adjacency, triplet, assembly and SpMV work to its member
 * helpers on the shared device and host collision data, and keeps the pair counters. A typical
 * iteration resets the counts, then runs detection under run_with_buffer_growth, then calls
 * snapshot_friction_pair_count. Next come the friction refresh and the gradient/Hessian assembly,
 * and after that the energy passes of the line search. At nonzero iterations the iteration-0 head
 * of the pair list is kept: the reset puts the pair count back to the snapshot taken at iteration
 * 0.
 */
#include "Solver/CollisionDetector/NarrowPhase/narrow_phase.h"

#include "Compute/log.h"
#include "Solver/SimulationCore/scene_params.h"

namespace qrl {

// Compiles every kernel group. compile_ccd also builds the fill kernels that the reset methods,
// the adjacency prescan and the triplet sort use, so none of those can be called before compile.
void NarrowPhasesDetector::compile(AsyncCompiler& compiler) {
    compile_ccd(compiler);
    compile_dcd(compiler);
    compile_friction(compiler);
    compile_energy(compiler);
    compile_construct_pervert_adj_collision_list(compiler);
    compile_make_contact_triplet(compiler);
    compile_assemble_atomic(compiler);
    compile_SpMV(compiler);
}

void NarrowPhasesDetector::compile_construct_pervert_adj_collision_list(AsyncCompiler& compiler) {
    contact_adjacency.compile(compiler);
}

void NarrowPhasesDetector::compile_make_contact_triplet(AsyncCompiler& compiler) { contact_triplets.compile(compiler); }

void NarrowPhasesDetector::compile_assemble_atomic(AsyncCompiler& compiler) { contact_assembly.compile(compiler); }

void NarrowPhasesDetector::compile_SpMV(AsyncCompiler& compiler) { contact_spmv.compile(compiler); }

void NarrowPhasesDetector::prescan_pervert_adj_list(const compute::Device& device, compute::Stream& stream,
                                                    View<uint> vert_affine_body_id, uint first_affine_dof) {
    contact_adjacency.prescan_pervert_adj_list(device, stream, *collision_data, *host_collision_data, fill_uint_zero,
                                               vert_affine_body_id, first_affine_dof);
}

void NarrowPhasesDetector::construct_pervert_adj_list(compute::Stream& stream, View<uint> vert_affine_body_id,
                                                      uint first_affine_dof) {
    contact_adjacency.construct_pervert_adj_list(stream, *collision_data, *host_collision_data, vert_affine_body_id,
                                                 first_affine_dof);
}

void NarrowPhasesDetector::device_sort_contact_triplet(compute::Stream& stream) {
    contact_triplets.device_sort_contact_triplet(stream, *collision_data, *host_collision_data, fill_uint_zero);
}

void NarrowPhasesDetector::download_contact_triplet(compute::Stream& stream) {
    qrl::download_contact_triplet(stream, *collision_data, *host_collision_data);
}

void NarrowPhasesDetector::device_perPair_evaluate_gradient_hessian(
    compute::Stream& stream, const compute::Buffer<float3>& x, const compute::Buffer<float3>& x_step_start,
    const compute::Buffer<float>& friction_mu, const compute::Buffer<float>& d_hat,
    const compute::Buffer<float>& contact_offset, const compute::Buffer<uint>& vert_affine_body_id,
    const compute::Buffer<float3>& scaled_model_x, uint num_verts_soft, compute::Buffer<float3>& cgB,
    compute::Buffer<float3x3>& diag) {
    // The friction lanes are refreshed before assembly. At iteration 0 this derives fw from each
    // pair's barrier k1. At later iterations it zeroes k1 and k2 of the head pairs, so the
    // assembly below sees them as friction-only. d_hat and contact_offset are not used by this
    // pass.
    device_process_collision_friction(stream, x, x_step_start, friction_mu, d_hat, contact_offset);
    // Accumulates each pair's gradient into cgB and its diagonal Hessian blocks into diag.
    // Vertices with a nonzero body id past num_verts_soft are mapped through scaled_model_x by the
    // assembly helper.
    contact_assembly.device_perPair_evaluate_gradient_hessian(stream, *collision_data, *host_collision_data, x.view(),
                                                              vert_affine_body_id.view(), scaled_model_x.view(),
                                                              num_verts_soft, cgB.view(), diag.view());
}

void NarrowPhasesDetector::device_assemble_contact_triplet(compute::Stream& stream, View<float3> scaled_model_x,
                                                           uint num_verts_soft) {
    contact_assembly.device_assemble_contact_triplet(stream, *collision_data, *host_collision_data, contact_triplets,
                                                     scaled_model_x, num_verts_soft);
}

void NarrowPhasesDetector::host_perPair_evaluate_gradient_hessian(const std::vector<uint>& vert_affine_body_id,
                                                                  const std::vector<float3>& scaled_model_x,
                                                                  uint num_verts_soft, std::vector<float3>& cgB,
                                                                  std::vector<float3x3>& diag) {
    qrl::host_perPair_evaluate_gradient_hessian(*host_collision_data, vert_affine_body_id, scaled_model_x,
                                                num_verts_soft, cgB, diag);
}

void NarrowPhasesDetector::host_assemble_contact_triplet(compute::Stream& stream,
                                                         const std::vector<uint>& vert_affine_body_id,
                                                         const std::vector<float3>& scaled_model_x,
                                                         uint num_verts_soft) {
    qrl::host_assemble_contact_triplet(stream, *collision_data, *host_collision_data, vert_affine_body_id,
                                       scaled_model_x, num_verts_soft);
}

void NarrowPhasesDetector::device_perPair_spmv(compute::Stream& stream, View<float3> x, View<float3> y) {
    contact_spmv.device_perPair_spmv(stream, *collision_data, *host_collision_data, x, y);
}

void NarrowPhasesDetector::host_perPair_spmv(const std::vector<float3>& x, std::vector<float3>& y) {
    qrl::host_perPair_spmv(*host_collision_data, x, y);
}

// Besides the CCD stage kernels, this builds the three element-wise fill kernels (float 1, float
// 0, uint 0), each dispatched with one thread per element.
void NarrowPhasesDetector::compile_ccd(AsyncCompiler& compiler) {
    const compute::Device& device = compiler.device;
    fill_float_one =
        device.compile(compute::thread_kernel([](uint i, View<float> v) { v[i] = 1.0f; }), compiler.option);
    fill_float_zero =
        device.compile(compute::thread_kernel([](uint i, View<float> v) { v[i] = 0.0f; }), compiler.option);
    fill_uint_zero = device.compile(compute::thread_kernel([](uint i, View<uint> v) { v[i] = 0u; }), compiler.option);
    stage_kernels.compile_ccd(compiler);
}

void NarrowPhasesDetector::compile_dcd(AsyncCompiler& compiler) { stage_kernels.compile_dcd(compiler); }

void NarrowPhasesDetector::compile_friction(AsyncCompiler& compiler) { stage_kernels.compile_friction(compiler); }

void NarrowPhasesDetector::compile_energy(AsyncCompiler& compiler) { stage_kernels.compile_energy(compiler); }

// The unnamed float buffer is not read. The query uses the per-vertex contact offset and the
// scene's use_global_ccd flag.
void NarrowPhasesDetector::vf_ccd_query(compute::Stream& stream, const compute::Buffer<float3>& x_start,
                                        const compute::Buffer<float3>& x_end, const compute::Buffer<uint3>& faces,
                                        const compute::Buffer<VertexProperty>& vert_property,
                                        const compute::Buffer<VertexToDofMap>& vert_to_dof,
                                        const compute::Buffer<float>&, const compute::Buffer<float>& contact_offset) {
    const CcdKernelInputs in{x_start.view(), x_end.view(), vert_property.view(), vert_to_dof.view(),
                             contact_offset.view()};
    stage_kernels.vf_ccd_query(stream, *collision_data, *host_collision_data, in, faces.view(),
                               get_scene_params().use_global_ccd);
}

void NarrowPhasesDetector::ee_ccd_query(compute::Stream& stream, const compute::Buffer<float3>& x_start,
                                        const compute::Buffer<float3>& x_end, const compute::Buffer<uint2>& edges,
                                        const compute::Buffer<VertexProperty>& vert_property,
                                        const compute::Buffer<VertexToDofMap>& vert_to_dof,
                                        const compute::Buffer<float>&, const compute::Buffer<float>& contact_offset) {
    const CcdKernelInputs in{x_start.view(), x_end.view(), vert_property.view(), vert_to_dof.view(),
                             contact_offset.view()};
    stage_kernels.ee_ccd_query(stream, *collision_data, *host_collision_data, in, edges.view(),
                               get_scene_params().use_global_ccd);
}

// Only the vertex–face query receives the current nonlinear iteration, so the stage can tell
// iteration 0 from later iterations. The unnamed position buffer is not read.
void NarrowPhasesDetector::vf_dcd_query_repulsion(compute::Stream& stream, const compute::Buffer<float3>& x,
                                                  const compute::Buffer<float3>&,
                                                  const compute::Buffer<float>& rest_vert_area,
                                                  const compute::Buffer<float>& rest_face_area,
                                                  const compute::Buffer<uint3>& faces,
                                                  const compute::Buffer<VertexProperty>& vert_property,
                                                  const compute::Buffer<float>& d_hat,
                                                  const compute::Buffer<float>& contact_offset, float kappa) {
    const SceneParams& params = get_scene_params();
    const DcdKernelInputs in{x.view(),           rest_vert_area.view(), rest_face_area.view(),
                             vert_property.view(), d_hat.view(),        contact_offset.view()};
    stage_kernels.vf_dcd_query_repulsion(stream, *collision_data, *host_collision_data, in, faces.view(),
                                         ContactSettings{kappa, params.contact_energy_type},
                                         params.current_nonlinear_iter);
}

void NarrowPhasesDetector::ee_dcd_query_repulsion(compute::Stream& stream, const compute::Buffer<float3>& x,
                                                  const compute::Buffer<float3>&,
                                                  const compute::Buffer<float>& rest_edge_area,
                                                  const compute::Buffer<uint2>& edges,
                                                  const compute::Buffer<VertexProperty>& vert_property,
                                                  const compute::Buffer<float>& d_hat,
                                                  const compute::Buffer<float>& contact_offset, float kappa) {
    // Edge–edge pairs have one area per edge, so rest_edge_area fills both area slots of the
    // inputs.
    const DcdKernelInputs in{x.view(),           rest_edge_area.view(), rest_edge_area.view(),
                             vert_property.view(), d_hat.view(),        contact_offset.view()};
    stage_kernels.ee_dcd_query_repulsion(stream, *collision_data, *host_collision_data, in, edges.view(),
                                         ContactSettings{kappa, get_scene_params().contact_energy_type});
}

void NarrowPhasesDetector::device_process_collision_friction(compute::Stream& stream,
                                                             const compute::Buffer<float3>& x,
                                                             const compute::Buffer<float3>& x_step_start,
                                                             const compute::Buffer<float>& friction_mu,
                                                             const compute::Buffer<float>&,
                                                             const compute::Buffer<float>&) {
    stage_kernels.device_process_collision_friction(stream, *collision_data, *host_collision_data, x.view(),
                                                    x_step_start.view(), friction_mu.view(),
                                                    get_scene_params().current_nonlinear_iter);
}

// Accumulates the barrier and friction energy of the listed pairs at trial positions x into
// contact_energy. The accumulation adds to whatever is there, so reset_energy is expected first.
// The unnamed friction buffer is not read.
void NarrowPhasesDetector::compute_contact_energy_from_iter_start_list(
    compute::Stream& stream, const compute::Buffer<float3>& x, const compute::Buffer<float3>& x_step_start,
    const compute::Buffer<float>& d_hat, const compute::Buffer<float>& contact_offset, const compute::Buffer<float>&,
    float kappa) {
    stage_kernels.compute_contact_energy_from_iter_start_list(
        stream, *collision_data, *host_collision_data, x.view(), x_step_start.view(), d_hat.view(),
        contact_offset.view(), ContactSettings{kappa, get_scene_params().contact_energy_type});
}

// Same as the overload above, plus the quadratic energy of the PRP response pairs about
// x_iter_start. The line search then sees the energy whose gradient and Hessian the Newton system
// assembled.
void NarrowPhasesDetector::compute_contact_energy_from_iter_start_list(
    compute::Stream& stream, const compute::Buffer<float3>& x, const compute::Buffer<float3>& x_step_start,
    const compute::Buffer<float3>& x_iter_start, const compute::Buffer<float>& d_hat,
    const compute::Buffer<float>& contact_offset, const compute::Buffer<float>& friction_mu, float kappa) {
    compute_contact_energy_from_iter_start_list(stream, x, x_step_start, d_hat, contact_offset, friction_mu, kappa);
    stage_kernels.compute_response_energy(stream, *collision_data, *host_collision_data, x.view(), x_iter_start.view());
}

void NarrowPhasesDetector::host_vf_ccd_query(compute::Stream&, const std::vector<float3>& vert_start,
                                             const std::vector<float3>& face_vert_start,
                                             const std::vector<float3>& vert_end,
                                             const std::vector<float3>& face_vert_end,
                                             const std::vector<uint3>& faces, float thickness_a, float thickness_b) {
    qrl::host_vf_ccd_query(*host_collision_data, vert_start, face_vert_start, vert_end, face_vert_end, faces,
                           thickness_a, thickness_b);
}

void NarrowPhasesDetector::host_ee_ccd_query(compute::Stream&, const std::vector<float3>& first_start,
                                             const std::vector<float3>& second_start,
                                             const std::vector<float3>& first_end,
                                             const std::vector<float3>& second_end,
                                             const std::vector<uint2>& first_edges,
                                             const std::vector<uint2>& second_edges, float thickness_a,
                                             float thickness_b) {
    qrl::host_ee_ccd_query(*host_collision_data, first_start, second_start, first_end, second_end, first_edges,
                           second_edges, thickness_a, thickness_b);
}

void NarrowPhasesDetector::unit_test(const compute::Device&, compute::Stream&) {}

// Zeroes every broad-phase counter, one thread per counter.
void NarrowPhasesDetector::reset_broadphase_count(compute::Stream& stream) {
    const auto& counts = collision_data->broad_phase_count;
    stream << fill_uint_zero(counts.view()).dispatch(static_cast<uint>(counts.size()));
}

void NarrowPhasesDetector::reset_narrowphase_count(compute::Stream& stream) {
    DeviceCollisionData& d = *collision_data;
    stream << fill_uint_zero(d.narrow_phase_count.view()).dispatch(static_cast<uint>(d.narrow_phase_count.size()));
    // At later iterations the pair counter restarts at the iteration-0 pair count. New pairs are
    // therefore appended after the friction head, whose friction lanes stay in place. Example: 120
    // pairs snapshotted at iteration 0 means detection at iteration 3 writes from index 120.
    if (get_scene_params().current_nonlinear_iter != 0) {
        stream << d.narrow_phase_count.view(narrow_phase_slot_pairs, 1).copy_from(d.friction_pair_count.view());
    }
}

void NarrowPhasesDetector::reset_pervert_collision_count(compute::Stream& stream) {
    DeviceCollisionData& d = *collision_data;
    // Both per-vertex counters are cleared in one submission. The second dispatch is ordered after
    // the first on the same stream.
    stream << fill_uint_zero(d.pervert_collision_count.view()).dispatch(static_cast<uint>(d.pervert_collision_count.size()))
           << fill_uint_zero(d.pervert_collision_count2.view())
                  .dispatch(static_cast<uint>(d.pervert_collision_count2.size()));
}

void NarrowPhasesDetector::reset_energy(compute::Stream& stream) {
    const auto& energy = collision_data->contact_energy;
    stream << fill_float_zero(energy.view()).dispatch(static_cast<uint>(energy.size()));
}

// Blocks until the copy completes, then returns the two accumulated energy lanes in the order they
// are stored.
std::pair<float, float> NarrowPhasesDetector::download_energy(compute::Stream& stream) {
    std::vector<float>& h = host_collision_data->contact_energy;
    stream << collision_data->contact_energy.copy_to(h.data()) << compute::synchronize();
    return {h[0], h[1]};
}

bool NarrowPhasesDetector::download_broadphase_collision_count(compute::Stream& stream) {
    const DeviceCollisionData& d = *collision_data;
    std::vector<uint>& h = host_collision_data->broad_phase_count;
    stream << d.broad_phase_count.copy_to(h.data()) << compute::synchronize();
    // Each broad-phase count is checked against half its list's length. Example: a 2000-entry
    // vertex–face list accepts counts up to 1000. False means at least one list overflowed and the
    // stage must be rerun.
    return h[broad_phase_slot_vf] <= d.broad_phase_list_vf.size() / 2 &&
           h[broad_phase_slot_ee] <= d.broad_phase_list_ee.size() / 2 &&
           h[broad_phase_slot_ef] <= d.broad_phase_list_ef.size() / 2;
}

bool NarrowPhasesDetector::download_narrowphase_collision_count(compute::Stream& stream) {
    const DeviceCollisionData& d = *collision_data;
    std::vector<uint>& h = host_collision_data->narrow_phase_count;
    stream << d.narrow_phase_count.copy_to(h.data()) << compute::synchronize();
    // Checks four bounds: the pair count, the edge–face count, the raw off-diagonal entry count
    // and the triplet count, each against its buffer. A failure sends run_with_buffer_growth into
    // a resize and retry.
    return h[narrow_phase_slot_pairs] <= d.narrow_phase_list.size() &&
           h[narrow_phase_slot_ef] <= d.narrow_phase_list_ef.size() &&
           h[narrow_phase_slot_raw_entries] <= d.triplet.sa_cgA_contact_offdiag_triplet_indices.size() &&
           h[narrow_phase_slot_triplets] <= d.triplet.sa_cgA_contact_offdiag_triplet.size();
}

void NarrowPhasesDetector::snapshot_friction_pair_count(compute::Stream& stream) {
    // The snapshot is taken only at iteration 0, after detection, and later iterations reuse it.
    // The host copy is not synchronized here, so the host value is valid only after the stream
    // next synchronizes.
    if (get_scene_params().current_nonlinear_iter != 0) return;
    DeviceCollisionData& d = *collision_data;
    stream << d.friction_pair_count.copy_from(d.narrow_phase_count.view(narrow_phase_slot_pairs, 1))
           << d.friction_pair_count.copy_to(host_collision_data->friction_pair_count.data());
}

void NarrowPhasesDetector::resize_buffers(const compute::Device& device, compute::Stream& stream) {
    // The resize receives the host data, whose counts were just downloaded, and the current
    // iteration.
    resize_collision_buffers(device, stream, *collision_data, *host_collision_data,
                             get_scene_params().current_nonlinear_iter);
}

void NarrowPhasesDetector::download_narrow_phase_list(compute::Stream& stream) {
    HostCollisionData& h = *host_collision_data;
    const DeviceCollisionData& d = *collision_data;
    // Relies on the host pair count from an earlier download_narrowphase_collision_count. An empty
    // list returns without a synchronize.
    const std::size_t n = h.narrow_phase_count[narrow_phase_slot_pairs];
    if (n == 0) return;
    // The host vectors only grow, so entries beyond n may hold data from earlier calls.
    if (h.narrow_phase_list.size() < n) h.narrow_phase_list.resize(n);
    if (h.narrow_phase_list_indices.size() < n) h.narrow_phase_list_indices.resize(n);
    stream << d.narrow_phase_list.view(0, n).copy_to(h.narrow_phase_list.data())
           << d.narrow_phase_list_indices.view(0, n).copy_to(h.narrow_phase_list_indices.data())
           << compute::synchronize();
}

void NarrowPhasesDetector::run_with_buffer_growth(const compute::Device& device, compute::Stream& stream,
                                                  DetectionStage stage, const std::function<void()>& run_stage) {
    // Both broad-phase stages share the broad-phase counters and their check; only
    // DetectionStage::narrow_phase uses the narrow-phase ones.
    const bool broad = stage != DetectionStage::narrow_phase;
    const auto download = [&] {
        return broad ? download_broadphase_collision_count(stream) : download_narrowphase_collision_count(stream);
    };
    run_stage();
    bool fits = download();
    // Each retry grows the buffers, resets the matching counters and reruns the whole stage. The
    // counters must be reset because the stage accumulates into them. With N =
    // max_buffer_resize_attempts, the stage runs at most N + 1 times.
    for (uint attempt = 1; !fits && attempt <= max_buffer_resize_attempts; ++attempt) {
        if (stage == DetectionStage::ccd_broad_phase) {
            compute::log_info("Broadphase collision count out of range, reallocate buffers and retry (attempt {}).",
                              attempt);
        }
        resize_buffers(device, stream);
        // For the narrow phase, the reset restores the friction head count at nonzero iterations,
        // so a retry keeps the iteration-0 pairs at the front.
        if (broad) reset_broadphase_count(stream);
        else reset_narrowphase_count(stream);
        run_stage();
        fits = download();
    }
    if (fits) return;
    // Reached only when the counts still overflow after every attempt. The fatal message names the
    // stage that could not fit.
    switch (stage) {
        case DetectionStage::broad_phase:
            compute::log_fatal("Broadphase collision count still out of range after {} buffer resize attempts.",
                               max_buffer_resize_attempts);
        case DetectionStage::narrow_phase:
            compute::log_fatal("Narrowphase collision count still out of range after {} buffer resize attempts.",
                               max_buffer_resize_attempts);
        case DetectionStage::ccd_broad_phase:
            compute::log_fatal("CCD broadphase collision count still out of range after {} buffer resize attempts.",
                               max_buffer_resize_attempts);
    }
}

}  // namespace qrl
