// The contact stages of the Newton frame step: the tree rebuild at the start of a frame,
// the contact-list update of every Newton iteration (broad phase, barrier pairs, buffer
// growth with retries, the iteration-0 friction snapshot), the contact assembly on the
// device or, with consistent_solve, on the host, the swept CCD that bounds a step and the
// contact energy of the energy line search. All of it runs only with use_self_collision.
// With use_untangling the contact-list update also finds the edge-face intersections, the
// untangling pass and the resolver's pair filters run before the contact assembly, whose
// system takes the untangling terms, and the CCD broad phase is filtered by the resolver.

#include "Solver/SimulationSolver/newton_solver.h"

#include "Compute/log.h"
#include "Solver/CollisionDetector/IcmGia/icm_gia_response.h"
#include "Solver/Utils/checked_copy.h"

#include <stdexcept>

namespace qrl {

void NewtonSolver::device_construct_lbvh(compute::Stream& stream) {
    StageClock clock(stage_times.collision);
    lbvh_face->reduce_face_tree_aabb(stream, sim_data->sa_x_step_start, mesh_data->sa_faces);
    lbvh_edge->reduce_edge_tree_aabb(stream, sim_data->sa_x_step_start, mesh_data->sa_edges);
    lbvh_face->construct_tree(stream);
    lbvh_edge->construct_tree(stream);
}

void NewtonSolver::device_reset_contact_counters(compute::Stream& stream) {
    narrow_phase_detector->reset_broadphase_count(stream);
    narrow_phase_detector->reset_narrowphase_count(stream);
    narrow_phase_detector->reset_pervert_collision_count(stream);
    if (!scene_params->use_self_collision) reset_contact_counters();
}

void NewtonSolver::device_broadphase(compute::Stream& stream, const compute::Buffer<float3>& start) {
    const DeviceSimulationData& d = *sim_data;
    DeviceCollisionData& c = *collision_data;
    lbvh_face->update_face_tree_leave_aabb(stream, d.sa_vert_thickness, start, d.sa_x, mesh_data->sa_faces);
    lbvh_face->refit(stream);
    lbvh_face->broad_phase_query_from_verts(stream, start, d.sa_x, mesh_data->sa_faces,
                                            c.broad_phase_count.view(broad_phase_slot_vf, 1),
                                            c.broad_phase_list_vf, d.sa_vert_d_hat, d.sa_vert_thickness);
    lbvh_edge->update_edge_tree_leave_aabb(stream, d.sa_vert_thickness, start, d.sa_x, mesh_data->sa_edges);
    lbvh_edge->refit(stream);
    lbvh_edge->broad_phase_query_from_edges(stream, start, d.sa_x, mesh_data->sa_edges,
                                            c.broad_phase_count.view(broad_phase_slot_ee, 1),
                                            c.broad_phase_list_ee, d.sa_vert_d_hat, d.sa_vert_thickness);
}

void NewtonSolver::device_broadphase_dcd(compute::Stream& stream) {
    const DeviceSimulationData& d = *sim_data;
    device_broadphase(stream, d.sa_x);
    // Every edge against the face tree (its leaf boxes are those of the current positions
    // just refitted): the candidates of the edge-face intersection detection.
    if (scene_params->use_untangling) {
        lbvh_face->broad_phase_query_from_edges_unculled(
            stream, d.sa_x, d.sa_x, mesh_data->sa_edges, collision_data->broad_phase_count.view(broad_phase_slot_ef, 1),
            collision_data->broad_phase_list_ef, d.sa_vert_d_hat, d.sa_vert_thickness);
    }
}

void NewtonSolver::device_broadphase_ccd(compute::Stream& stream) {
    narrow_phase_detector->reset_broadphase_count(stream);
    device_broadphase(stream, sim_data->sa_x_iter_start);
}

void NewtonSolver::device_narrowphase_dcd(compute::Stream& stream) {
    const DeviceSimulationData& d = *sim_data;
    const DeviceMeshData& m = *mesh_data;
    const float kappa = scene_params->stiffness_collision;
    narrow_phase_detector->vf_dcd_query_repulsion(stream, d.sa_x, m.sa_rest_x, m.sa_rest_vert_area, m.sa_rest_face_area,
                                                  m.sa_faces, d.sa_vert_property, d.sa_vert_d_hat,
                                                  d.sa_vert_thickness, kappa);
    narrow_phase_detector->ee_dcd_query_repulsion(stream, d.sa_x, m.sa_rest_x, m.sa_rest_edge_area, m.sa_edges,
                                                  d.sa_vert_property, d.sa_vert_d_hat, d.sa_vert_thickness, kappa);
    // Inside the retried stage, so a growth of the edge-face lists reruns the detection too.
    if (scene_params->use_untangling) {
        intersection_resolver->detection.ef_dcd_intersection_query(
            stream, d.sa_x, m.sa_edges, m.sa_faces, m.sa_rest_x, d.sa_x_step_start, m.sa_rest_edge_area,
            m.sa_rest_face_area, d.sa_vert_property, d.sa_vert_d_hat, d.sa_vert_thickness, kappa);
    }
}

void NewtonSolver::device_update_contact_list(compute::Device& device, compute::Stream& stream) {
    if (!scene_params->use_self_collision) return;
    StageClock clock(stage_times.collision);
    NarrowPhasesDetector& np = *narrow_phase_detector;
    np.run_with_buffer_growth(device, stream, DetectionStage::broad_phase, [&] { device_broadphase_dcd(stream); });
    np.run_with_buffer_growth(device, stream, DetectionStage::narrow_phase, [&] { device_narrowphase_dcd(stream); });
    np.snapshot_friction_pair_count(stream);
    stream.synchronize();
}

void NewtonSolver::device_ccd_self_collision(compute::Device& device, compute::Stream& stream) {
    const DeviceSimulationData& d = *sim_data;
    NarrowPhasesDetector& np = *narrow_phase_detector;
    np.run_with_buffer_growth(device, stream, DetectionStage::ccd_broad_phase, [&] { device_broadphase_ccd(stream); });
    // Once per broad phase (after its retries): the candidates touching a vertex of an invalid
    // pair or in region conflict are marked, so the CCD queries skip them.
    if (scene_params->use_untangling) {
        intersection_resolver->filters.filter_broad_phase_pairs(stream, *collision_data, *host_collision_data,
                                                                *untangling_data, *host_untangling_data, *mesh_data);
    }
    np.vf_ccd_query(stream, d.sa_x_iter_start, d.sa_x, mesh_data->sa_faces, d.sa_vert_property, d.sa_vert_to_dof,
                    d.sa_vert_d_hat, d.sa_vert_thickness);
    np.ee_ccd_query(stream, d.sa_x_iter_start, d.sa_x, mesh_data->sa_edges, d.sa_vert_property, d.sa_vert_to_dof,
                    d.sa_vert_d_hat, d.sa_vert_thickness);
}

void NewtonSolver::resolve_intersections(compute::Device& device, compute::Stream& stream) {
    if (!scene_params->use_untangling) return;
    intersection_resolver->host_resolve(device, stream);
    // After the pass and before the contact adjacency reads the pair list.
    intersection_resolver->filters.filter_invalid_pairs(stream, *collision_data, *host_collision_data,
                                                        *untangling_data, *host_untangling_data, *sim_data,
                                                        scene_params->use_untangling);
}

void NewtonSolver::detect_intersections() {
    require_initialised();
    SceneParams& p = *scene_params;
    if (!p.use_self_collision || !p.use_untangling) {
        throw std::runtime_error("Intersection detection needs use_self_collision and use_untangling.");
    }
    size_untangling_records(*device_ptr);
    compute::Device& device = *device_ptr;
    compute::Stream& stream = *stream_ptr;
    DeviceSimulationData& d = *sim_data;
    HostSimulationData& host = *host_sim_data;
    // The working positions on both sides take the persistent ones (the preprocessing reads
    // the host copy); the next frame starts from the persistent state again.
    CpuParallel::checked_copy(host.sa_x_frame, host.sa_x);
    if (host.sa_x.size() != d.sa_x.size()) {
        compute::log_fatal("buffer_upload size mismatch {} != {}", host.sa_x.size(), d.sa_x.size());
    }
    stream << d.sa_x.copy_from(host.sa_x.data());
    lbvh_face->reduce_face_tree_aabb(stream, d.sa_x, mesh_data->sa_faces);
    lbvh_edge->reduce_edge_tree_aabb(stream, d.sa_x, mesh_data->sa_edges);
    lbvh_face->construct_tree(stream);
    lbvh_edge->construct_tree(stream);
    p.current_nonlinear_iter = 0;
    device_reset_contact_counters(stream);
    device_update_contact_list(device, stream);
    if (intersection_resolver->host_prepare_pairs(device, stream) != 0) intersection_resolver->host_build_contours();
}

void NewtonSolver::device_contact_adjacency(compute::Device& device, compute::Stream& stream) {
    NarrowPhasesDetector& np = *narrow_phase_detector;
    const compute::BufferView<uint> body_id = sim_data->sa_vert_affine_body_id.view();
    const uint num_verts_soft = sim_data->num_verts_soft;
    np.prescan_pervert_adj_list(device, stream, body_id, num_verts_soft);
    np.download_narrowphase_collision_count(stream);
    np.resize_buffers(device, stream);
    np.construct_pervert_adj_list(stream, body_id, num_verts_soft);
    np.device_sort_contact_triplet(stream);
    np.resize_buffers(device, stream);
}

void NewtonSolver::device_contact_assembly(compute::Device& device, compute::Stream& stream) {
    if (!scene_params->use_self_collision) return;
    StageClock clock(stage_times.assembly);
    DeviceSimulationData& d = *sim_data;
    NarrowPhasesDetector& np = *narrow_phase_detector;
    resolve_intersections(device, stream);
    // The energies assembled (and reset) the device system before the contact update; the
    // untangling terms of the records the pass uploaded go on top, where the solve reads them.
    if (scene_params->use_untangling) {
        intersection_resolver->filters.device_add_untangling_terms(stream, *scene_params, *collision_data,
                                                                   *host_collision_data, d, d.sa_cgB.view(),
                                                                   d.sa_cgA_diag.view());
    }
    device_contact_adjacency(device, stream);
    np.device_perPair_evaluate_gradient_hessian(stream, d.sa_x, d.sa_x_step_start, d.sa_vert_friction_mu,
                                                d.sa_vert_d_hat, d.sa_vert_thickness, d.sa_vert_affine_body_id,
                                                d.sa_scaled_model_x, d.num_verts_soft, d.sa_cgB, d.sa_cgA_diag);
    np.device_assemble_contact_triplet(stream, d.sa_scaled_model_x.view(), d.num_verts_soft);
}

void NewtonSolver::host_contact_assembly(compute::Device& device, compute::Stream& stream) {
    if (!scene_params->use_self_collision) return;
    StageClock clock(stage_times.assembly);
    DeviceSimulationData& d = *sim_data;
    HostSimulationData& host = *host_sim_data;
    NarrowPhasesDetector& np = *narrow_phase_detector;
    resolve_intersections(device, stream);
    // The host system was assembled before this stage; the untangling terms go into it before
    // it is uploaded, so both contact branches below carry them to the solve.
    if (scene_params->use_untangling) {
        add_untangling_terms(*host_collision_data, host, untangling_term_sign(*scene_params),
                             {host.sa_cgB, host.sa_cgA_diag});
    }
    device_contact_adjacency(device, stream);
    stream << d.sa_cgB.copy_from(host.sa_cgB.data()) << d.sa_cgA_diag.copy_from(host.sa_cgA_diag.data());
    if (scene_params->consistent_solve) {
        np.device_process_collision_friction(stream, d.sa_x, d.sa_x_step_start, d.sa_vert_friction_mu,
                                             d.sa_vert_d_hat, d.sa_vert_thickness);
        np.download_narrow_phase_list(stream);
        np.host_perPair_evaluate_gradient_hessian(host.sa_vert_affine_body_id, host.sa_scaled_model_x,
                                                  host.num_verts_soft, host.sa_cgB, host.sa_cgA_diag);
        np.host_assemble_contact_triplet(stream, host.sa_vert_affine_body_id, host.sa_scaled_model_x,
                                         host.num_verts_soft);
        stream << d.sa_cgB.copy_from(host.sa_cgB.data()) << d.sa_cgA_diag.copy_from(host.sa_cgA_diag.data())
               << compute::synchronize();
    } else {
        np.device_perPair_evaluate_gradient_hessian(stream, d.sa_x, d.sa_x_step_start, d.sa_vert_friction_mu,
                                                    d.sa_vert_d_hat, d.sa_vert_thickness, d.sa_vert_affine_body_id,
                                                    d.sa_scaled_model_x, d.num_verts_soft, d.sa_cgB, d.sa_cgA_diag);
        np.device_assemble_contact_triplet(stream, d.sa_scaled_model_x.view(), d.num_verts_soft);
        np.download_contact_triplet(stream);
        stream << d.sa_cgB.copy_to(host.sa_cgB.data()) << d.sa_cgA_diag.copy_to(host.sa_cgA_diag.data())
               << compute::synchronize();
    }
}

std::pair<double, double> NewtonSolver::device_compute_contact_energy(compute::Stream& stream) {
    if (!scene_params->use_self_collision) return {0.0, 0.0};
    const DeviceSimulationData& d = *sim_data;
    NarrowPhasesDetector& np = *narrow_phase_detector;
    np.reset_energy(stream);
    // The untangling response pairs count too, about the iteration start they were built at,
    // so the line search sees the energy whose gradient the Newton step followed.
    np.compute_contact_energy_from_iter_start_list(stream, d.sa_x, d.sa_x_step_start, d.sa_x_iter_start,
                                                   d.sa_vert_d_hat, d.sa_vert_thickness, d.sa_vert_friction_mu,
                                                   scene_params->stiffness_collision);
    const auto [contact, friction] = np.download_energy(stream);
    return {static_cast<double>(contact), static_cast<double>(friction)};
}

}  // namespace qrl
