// The frame step of the Newton solver: physics_step_GPU keeps the iterate on the device and
// runs every stage as kernels, physics_step_CPU keeps it in the host record and runs the
// prediction, energies, assembly, linear solve and velocity update as host loops, while the
// CCD pass and the line-search energy run on the device in both. With `consistent_solve`
// the device call takes the host path, whose result is the same bit for bit for any number
// of workers.

#include "Solver/SimulationSolver/newton_solver.h"

#include "Compute/log.h"
#include "Solver/Energies/abd_inertia_energy.h"
#include "Solver/Energies/abd_ortho_energy.h"
#include "Solver/Energies/bending_energy.h"
#include "Solver/Energies/ground_collision_energy.h"
#include "Solver/Energies/soft_inertia_energy.h"
#include "Solver/Energies/spring_energy.h"
#include "Solver/Energies/stretch_face_energy.h"
#include "Solver/SimulationCore/element_adjacency.h"
#include "Solver/SimulationCore/pcg_data.h"
#include "Solver/Utils/checked_copy.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/non_finite_error.h"

#include <fmt/format.h>

#include <stdexcept>

namespace qrl {

namespace {

// The downcast is unchecked: each call pairs a member with the type compile_compute_energy created
// it as, and the member must already hold an object, which it does only after compile.
template <typename Derived>
Derived& energy_of(const std::unique_ptr<Energy>& energy) {
    return static_cast<Derived&>(*energy);
}

/// Enqueues the upload of a whole host vector into its device twin.
template <typename T>
void upload(compute::Stream& stream, const std::vector<T>& host, compute::Buffer<T>& buffer) {
    // The copy is only enqueued, so the host vector must stay alive and unchanged until the stream
    // is next synchronized.
    if (!buffer.valid()) compute::log_fatal("buffer_upload failed: destination buffer is invalid");
    if (host.size() != buffer.size()) compute::log_fatal("buffer_upload size mismatch {} != {}", host.size(), buffer.size());
    stream << buffer.copy_from(host.data());
}

/// Enqueues the download of a whole device buffer into its host twin.
template <typename T>
void download(compute::Stream& stream, const compute::Buffer<T>& buffer, std::vector<T>& host) {
    if (!buffer.valid()) compute::log_fatal("buffer_download failed: source buffer is invalid");
    if (host.size() != buffer.size()) compute::log_fatal("buffer_download size mismatch {} != {}", host.size(), buffer.size());
    stream << buffer.copy_to(host.data());
}

/// Device-to-device copy of a whole buffer.
template <typename T>
void device_copy(compute::Stream& stream, const compute::Buffer<T>& src, compute::Buffer<T>& dst) {
    if (src.size() != dst.size()) compute::log_fatal("Buffer size mismatch {} != {}", src.size(), dst.size());
    // A zero-length buffer is skipped rather than enqueued, so an empty record costs nothing.
    if (dst.size() > 0) stream << dst.copy_from(src);
}

/// A solve found a direction unless it stopped before its first update with a non-zero
/// right-hand side.
NewtonSolveOutcome outcome_of(const PcgSolveResult& r) { return {r.infinity_norm, r.converged || r.iterations > 0}; }

}  // namespace

// Rebuilds every kernel over the current buffers: the base call compiles the energies, the two
// trees, the narrow phase, the PCG solver and the resolver and clears `compiled`, then the Newton
// stages follow. `compiled` turns true only after the last of them, so a throw anywhere leaves the
// solver refusing to step.
void NewtonSolver::compile(AsyncCompiler& compiler) {
    SolverInterface::compile(compiler);
    const compute::ShaderOption option = compiler.option;
    prediction.compile(compiler, option, *sim_data);
    energy_assembly.compile(compiler, *sim_data);
    collision_stages.compile(compiler, option, *sim_data, *mesh_data, collision_data->toi_per_vert);
    sparse_product.compile(compiler, *sim_data);
    step_application.compile(compiler, option, *sim_data);
    compiled = true;
}

void NewtonSolver::require_initialised() const {
    require_live_device();
    // host_sim_data is set by init_data and the prediction kernel by compile, so this catches a
    // solver that never had either.
    if (host_sim_data == nullptr || !prediction.fn_predict_position.valid()) {
        throw std::runtime_error("Solver not initialized: call init_solver before stepping.");
    }
    // init_data clears `compiled` when it replaces the device buffers; stepping before compile
    // would run kernels bound to released buffers.
    if (!compiled) {
        throw std::runtime_error(
            "Solver kernels not compiled for the current data: call compile after init_data before stepping.");
    }
}

void NewtonSolver::require_ready_for_step() const {
    require_initialised();
    // The record is shared and written in place, so a setting made since the last frame,
    // through any solver or reference, is checked here, before the frame changes anything;
    // the untangling settings too, rather than inside the untangling pass in the middle of a
    // Newton iteration.
    scene_params->validate_step_settings();
    // Which untangling methods are available depends on the scene's vertex count, so this check
    // needs the host mesh record.
    require_untangling_method_available(*scene_params, host_mesh_data->num_verts);
}

// The stages are rebuilt on every call and capture `this`, so they read the settings and buffers
// as they are at that moment.
LineSearchStages NewtonSolver::line_search_stages() {
    LineSearchStages s;
    s.host_sim = host_sim_data;
    s.step = &step_application;
    s.toi_per_vert = &collision_data->toi_per_vert;
    s.host_toi_per_vert = &host_collision_data->toi_per_vert;
    s.host_collision = host_collision_data;
    // The self-collision CCD is passed in as a callback, so the collision stages decide when
    // within the pass it runs.
    s.ccd_pass = [this](compute::Device& device, compute::Stream& stream) {
        collision_stages.device_ccd_line_search(device, stream, *scene_params,
                                                [&] { device_ccd_self_collision(device, stream); });
    };
    s.elastic_energy = [this](compute::Stream& stream, std::map<std::string, double>& terms) {
        device_compute_elastic_energy(stream, terms);
    };
    // The contact energy sums over the contact pairs of the iteration (0 without self-collision).
    s.contact_energy = [this](compute::Stream& stream) { return device_compute_contact_energy(stream); };
    // The ICM/GIA coupling's potential, whose gradient and Hessian the iteration's system
    // holds: without it a step that pulls intersecting meshes apart only raises the energy.
    s.untangling_energy = [this](compute::Stream& stream) {
        const SceneParams& p = *scene_params;
        // Same condition as device_SpMV's coupling term, so the energy the line search measures
        // matches the system that produced the direction.
        if (!p.use_self_collision || !p.use_untangling) return 0.0;
        return intersection_resolver->filters.device_untangling_energy(
            stream, p, *collision_data, *host_collision_data, *sim_data, sim_data->sa_q.view(),
            sim_data->sa_q_iter_start.view());
    };
    return s;
}

void NewtonSolver::line_search(compute::Device& device, compute::Stream& stream, bool& pinned_ok, bool& converged) {
    StageClock clock(stage_times.line_search);
    qrl::line_search(line_search_stages(), device, stream, *scene_params, pinned_ok, converged);
}

void NewtonSolver::reset_contact_counters() {
    // Without self-collision no contact list is built; the host counters read zero.
    HostCollisionData& c = *host_collision_data;
    std::fill(c.broad_phase_count.begin(), c.broad_phase_count.end(), 0u);
    std::fill(c.narrow_phase_count.begin(), c.narrow_phase_count.end(), 0u);
    std::fill(c.friction_pair_count.begin(), c.friction_pair_count.end(), 0u);
}

uint NewtonSolver::num_contact_triplets() const {
    const std::vector<uint>& counts = host_collision_data->narrow_phase_count;
    // Before the counters are allocated the vector can be shorter than the slot index; the count
    // then reads 0 instead of indexing past the end.
    return counts.size() > narrow_phase_slot_triplets ? counts[narrow_phase_slot_triplets] : 0u;
}

// The triplet count comes from the host counters, so the product uses whatever contact count was
// last copied there.
void NewtonSolver::device_SpMV(compute::Stream& stream, const compute::Buffer<float3>& x, compute::Buffer<float3>& y) {
    sparse_product.device_spmv(stream, x.view(), y.view(),
                               collision_data->triplet.sa_cgA_contact_offdiag_triplet.view(), num_contact_triplets());
    // The coupling adds its terms into y after the base product has written it; order matters
    // because the base product does not accumulate into an earlier y.
    if (scene_params->use_untangling && scene_params->use_self_collision) {
        intersection_resolver->filters.device_spmv(stream, *scene_params, *collision_data, *host_collision_data,
                                                   *sim_data, x.view(), y.view());
    }
}

void NewtonSolver::host_SpMV(const std::vector<float3>& x, std::vector<float3>& y) {
    // consistent_solve is forwarded so the host product can choose a summation order that does not
    // depend on the worker count.
    host_spmv(*host_sim_data, host_collision_data->triplet.sa_cgA_contact_offdiag_triplet, num_contact_triplets(), x, y,
              scene_params->consistent_solve);
    if (scene_params->use_untangling && scene_params->use_self_collision) {
        qrl::host_spmv(*scene_params, *host_collision_data, *host_sim_data, x, y);
    }
}

template <typename Frame>
void NewtonSolver::run_frame(const Frame& frame) {
    // Throws before anything changes when use_floor was switched on or floor.y moved since the
    // last check and a vertex now lies below the floor.
    check_positions_against_changed_floor();
    // Returns at once without untangling; otherwise it builds the adjacency lists and records the
    // first time, so turning untangling on between frames works.
    size_untangling_records(*device_ptr);
    physics_step_prev_operation();
    // Any exception restores the frame's start. Non-finite and line-search failures are rethrown
    // with the frame number, and anything else is rethrown unchanged. physics_step_post_operation
    // runs only when the frame finished.
    try {
        frame();
    } catch (const NonFiniteSystemError& e) {
        undo_physics_step_prev_operation();
        throw NonFiniteSystemError(fmt::format(
            "Frame {} met a non-finite value and was undone ({}); positions and velocities are those of the frame's "
            "start. Check the scene's settings, materials, positions and targets.",
            scene_params->current_frame, e.what()));
    } catch (const LineSearchFailedError& e) {
        undo_physics_step_prev_operation();
        throw LineSearchFailedError(fmt::format(
            "Frame {} was undone: the energy line search found no step length that lowers the energy ({}); positions "
            "and velocities are those of the frame's start.",
            scene_params->current_frame, e.what()));
    } catch (...) {
        undo_physics_step_prev_operation();
        throw;
    }
    physics_step_post_operation();
}

// ---- device path ----

void NewtonSolver::device_build_system() {
    compute::Stream& stream = *stream_ptr;
    DeviceSimulationData& d = *sim_data;
    HostSimulationData& host = *host_sim_data;
    const SceneParams& p = *scene_params;
    const float h = p.get_substep_dt();

    // Snapshots the iterate at the start of this Newton iteration; the host copies are read by the
    // line search through the host record.
    device_copy(stream, d.sa_x, d.sa_x_iter_start);
    device_copy(stream, d.sa_q, d.sa_q_iter_start);
    download(stream, d.sa_x_iter_start, host.sa_x_iter_start);
    download(stream, d.sa_q_iter_start, host.sa_q_iter_start);
    // Waits here so the host snapshots are complete before any stage reads them.
    stream.synchronize();

    {
        StageClock clock(stage_times.assembly);
        // The zero-size guard avoids dispatching a kernel over an empty CG vector.
        if (d.sa_cgX.size() > 0) {
            stream << pcg_solver->fn_reset_float3(d.sa_cgX.view()).dispatch(static_cast<uint>(d.sa_cgX.size()));
        }
    }
    // Every family only when its record holds elements. All evaluations run first; then one
    // pass over the DOFs resets and assembles the whole system from the records. The ground
    // contact adds into the inertia records, so their assembly carries it into the system.
    {
        StageClock clock(stage_times.energies);
        // The soft ground term is evaluated only inside this block and receives use_floor as an
        // argument rather than being skipped when the floor is off.
        if (d.soft_inertia.vertices.valid()) {
            energy_of<SoftInertiaEnergy>(soft_inertia_energy)
                .device_evaluate(stream, d.soft_inertia, d.sa_q, h, d.num_verts_soft);
            energy_of<GroundCollisionEnergy>(ground_collision_energy)
                .device_compute_energy(stream, d.soft_inertia, p.floor.y, p.use_floor, p.stiffness_collision,
                                       p.contact_energy_type, d.num_verts_soft);
        }
        if (d.stretch_springs.edges.valid()) {
            energy_of<SpringEnergy>(spring_energy)
                .device_evaluate(stream, d.stretch_springs, d.sa_x, d.stretch_springs.edges.size());
        }
        if (d.stretch_faces.faces.valid()) {
            energy_of<StretchFaceEnergy>(stretch_face_energy)
                .device_evaluate(stream, d.stretch_faces, d.sa_x, d.stretch_faces.faces.size());
        }
        if (d.bending_edges.edges.valid()) {
            energy_of<BendingEnergy>(bending_energy)
                .device_evaluate(stream, d.bending_edges, d.sa_x, p.stiffness_bending_ui, d.bending_edges.edges.size());
        }
        if (d.abd_inertia.dofs.valid()) {
            energy_of<AbdInertiaEnergy>(abd_inertia_energy)
                .device_evaluate(stream, d.abd_inertia, d.sa_q, h, d.abd_inertia.dofs.size());
            // The rigid call also gets num_verts_soft, where rigid vertices begin, since the
            // layout numbers soft vertices first.
            energy_of<GroundCollisionEnergy>(ground_collision_energy)
                .device_compute_energy(stream, d.abd_inertia, p.floor.y, p.use_floor, p.stiffness_collision,
                                       d.num_verts_soft, p.contact_energy_type, d.num_verts_rigid);
        }
        if (d.abd_orthogonality.dofs.valid()) {
            energy_of<AbdOrthoEnergy>(abd_ortho_energy)
                .device_evaluate(stream, d.abd_orthogonality, d.sa_q, d.abd_orthogonality.dofs.size());
        }
    }
    {
        StageClock clock(stage_times.assembly);
        // Runs after every evaluation because it resets the system and gathers from all records in
        // one pass.
        energy_assembly.device_assemble_system(stream, d);
    }

    // The counters must be reset before the contact list is rebuilt from the current positions.
    // Contact assembly then adds the pair terms on top of the assembled system.
    device_reset_contact_counters(stream);
    device_update_contact_list(*device_ptr, stream);
    device_contact_assembly(*device_ptr, stream);
    stream.synchronize();
}

NewtonSolveOutcome NewtonSolver::device_solve_step(std::optional<float> regularization) {
    compute::Stream& stream = *stream_ptr;
    DeviceSimulationData& d = *sim_data;
    HostSimulationData& host = *host_sim_data;
    {
        StageClock clock(stage_times.linear_solve);
        // The Newton loop passes the damping as `regularization` (nullopt for none); the second
        // callback contributes a constant 0.
        pcg_solver->device_solve(
            stream, [&](const compute::Buffer<float3>& x, compute::Buffer<float3>& y) { device_SpMV(stream, x, y); },
            [] { return 0.0; }, regularization);
    }
    // The solver's x is the DOF step; mapping it to per-vertex dx gives the CCD and line search
    // both forms.
    device_copy(stream, d.sa_cgX, d.sa_dq);
    step_application.device_apply_q_to_x(stream, d.sa_dq, d.sa_dx);
    download(stream, d.sa_dq, host.sa_dq);
    download(stream, d.sa_dx, host.sa_dx);
    // The host copies of dq and dx must be complete before the line search reads them.
    stream.synchronize();
    return outcome_of(pcg_solver->last_result);
}

void NewtonSolver::physics_step_GPU() {
    SceneParams& p = *scene_params;
    // The check comes before require_ready_for_step, so the CPU path runs its own checks;
    // host_frame is what sets use_gpu to false.
    if (p.consistent_solve) {
        compute::log_warning(
            "consistent_solve is enabled: routing physics_step_GPU to the deterministic CPU path (use_gpu forced to 0).");
        physics_step_CPU();
        return;
    }
    // Checked before the clock starts, so a refused frame is neither timed nor counted.
    require_ready_for_step();
    StageClock clock(stage_times.frame);
    ++stage_times.frames;
    run_frame([this] { device_frame(); });
}

void NewtonSolver::device_frame() {
    SceneParams& p = *scene_params;
    // Written into the shared record, so other readers of SceneParams see which path ran last.
    p.use_gpu = true;

    compute::Device& device = *device_ptr;
    compute::Stream& stream = *stream_ptr;
    DeviceSimulationData& d = *sim_data;
    HostSimulationData& host = *host_sim_data;

    // Between frames the host record holds the state, so each device frame starts by uploading the
    // step-start DOFs and velocities.
    upload(stream, host.sa_q_step_start, d.sa_q_step_start);
    upload(stream, host.sa_v, d.sa_v);
    // Vertex positions are derived from the DOFs, then copied as the first iterate for both x and
    // q.
    step_application.device_apply_q_to_x(stream, d.sa_q_step_start, d.sa_x_step_start);
    device_copy(stream, d.sa_x_step_start, d.sa_x);
    device_copy(stream, d.sa_q_step_start, d.sa_q);
    download(stream, d.sa_x, host.sa_x);
    download(stream, d.sa_q, host.sa_q);
    stream.synchronize();

    // The broad-phase trees are built once per frame, before the prediction moves any state.
    if (p.use_self_collision) device_construct_lbvh(stream);
    prediction.device_predict_position(stream, p, d.num_dof);
    // The prediction is downloaded without waiting; the synchronize in the first
    // device_build_system completes it.
    download(stream, d.sa_q_tilde, host.sa_q_tilde);
    compute::log_info("=== In frame {} ===", p.current_frame);

    NewtonLoopStages stages;
    stages.build_system = [this] { device_build_system(); };
    stages.solve = [this](std::optional<float> lambda) { return device_solve_step(lambda); };
    stages.line_search = [&](bool& pinned_ok, bool& converged) { line_search(device, stream, pinned_ok, converged); };
    run_newton_loop(p, stages);

    // Velocities are derived from the final iterate after the Newton loop.
    prediction.device_update_velocity(stream, p, d.num_dof);
    // With fix_scene the DOFs went back to the start of the frame; the vertices follow.
    if (p.fix_scene) step_application.device_apply_q_to_x(stream, d.sa_q, d.sa_x);
    // The DOF velocities go through the same DOF-to-vertex map as positions, giving vertex
    // velocities.
    step_application.device_apply_q_to_x(stream, d.sa_v, d.sa_vert_v);
    // Kernels must finish before the results are downloaded; the second synchronize completes the
    // downloads before the frame returns.
    stream.synchronize();
    download(stream, d.sa_q, host.sa_q);
    download(stream, d.sa_v, host.sa_v);
    download(stream, d.sa_x, host.sa_x);
    download(stream, d.sa_vert_v, host.sa_vert_v);
    stream.synchronize();
}

// ---- host path ----

void NewtonSolver::host_build_system() {
    compute::Stream& stream = *stream_ptr;
    DeviceSimulationData& d = *sim_data;
    HostSimulationData& host = *host_sim_data;
    HostMeshData& mesh = *host_mesh_data;
    const SceneParams& p = *scene_params;

    // Sizes the host Newton and PCG scratch, which init_data leaves empty, on first use.
    Initializer::size_host_newton_scratch(host);
    Initializer::size_host_pcg_scratch(host);
    CpuParallel::checked_copy(host.sa_x, host.sa_x_iter_start);
    CpuParallel::checked_copy(host.sa_q, host.sa_q_iter_start);
    // The device keeps twins of the iterate because the CCD, contact detection and line-search
    // energy run there even on this path.
    upload(stream, host.sa_x_iter_start, d.sa_x_iter_start);
    upload(stream, host.sa_q_iter_start, d.sa_q_iter_start);
    upload(stream, host.sa_x, d.sa_x);

    {
        StageClock clock(stage_times.assembly);
        // The CG starting guess is zero each iteration.
        CpuParallel::parallel_set(host.sa_cgX, float3(0.0f));
    }
    // The device counters are reset even without self-collision, so the contact assembly sees no
    // stale pairs.
    device_reset_contact_counters(stream);
    if (p.use_self_collision) {
        upload(stream, host.sa_x, d.sa_x);
        device_update_contact_list(*device_ptr, stream);
    }
    {
        StageClock clock(stage_times.energies);
        // Every family's host evaluation is called, unlike the device path; the floor term alone
        // is skipped when use_floor is off.
        energy_of<SpringEnergy>(spring_energy).host_evaluate(host, mesh);
        energy_of<StretchFaceEnergy>(stretch_face_energy).host_evaluate(host, mesh);
        energy_of<BendingEnergy>(bending_energy).host_evaluate(host, mesh);
        energy_of<SoftInertiaEnergy>(soft_inertia_energy).host_evaluate(host, mesh);
        energy_of<AbdInertiaEnergy>(abd_inertia_energy).host_evaluate(host, mesh);
        energy_of<AbdOrthoEnergy>(abd_ortho_energy).host_evaluate(host, mesh);
        if (p.use_floor) energy_of<GroundCollisionEnergy>(ground_collision_energy).host_evaluate(host, mesh);
    }
    {
        StageClock clock(stage_times.assembly);
        // Assembly follows all evaluations; consistent_solve selects a summation order independent
        // of the worker count.
        host_assemble_system(host, p.consistent_solve);
    }
    host_contact_assembly(*device_ptr, stream);
}

NewtonSolveOutcome NewtonSolver::host_solve_step(std::optional<float> regularization) {
    compute::Stream& stream = *stream_ptr;
    DeviceSimulationData& d = *sim_data;
    HostSimulationData& host = *host_sim_data;
    {
        StageClock clock(stage_times.linear_solve);
        pcg_solver->host_solve(
            stream, [this](const std::vector<float3>& x, std::vector<float3>& y) { host_SpMV(x, y); },
            [] { return 0.0; }, regularization);
    }
    // The host solution becomes dq and, through the DOF map, per-vertex dx.
    CpuParallel::checked_copy(host.sa_cgX, host.sa_dq);
    host_apply_q_to_x(host, host.sa_dq, host.sa_dx);
    // Uploaded for the device CCD and line search, which run next on the same stream, after these
    // copies.
    upload(stream, host.sa_dq, d.sa_dq);
    upload(stream, host.sa_dx, d.sa_dx);
    return outcome_of(pcg_solver->last_result);
}

void NewtonSolver::physics_step_CPU() {
    require_ready_for_step();
    StageClock clock(stage_times.frame);
    ++stage_times.frames;
    run_frame([this] { host_frame(); });
}

void NewtonSolver::host_frame() {
    SceneParams& p = *scene_params;
    p.use_gpu = false;
    // The warning is logged every frame while both settings are on.
    if (p.consistent_solve && p.use_energy_linesearch) {
        compute::log_warning(
            "consistent_solve with use_energy_linesearch: the line-search energy is reduced on the device with atomic "
            "adds, so run-to-run bitwise determinism is not guaranteed.");
    }

    compute::Device& device = *device_ptr;
    compute::Stream& stream = *stream_ptr;
    DeviceSimulationData& d = *sim_data;
    HostSimulationData& host = *host_sim_data;

    // The host record already holds the state, so no upload is needed; the step start becomes the
    // first iterate.
    host_apply_q_to_x(host, host.sa_q_step_start, host.sa_x_step_start);
    CpuParallel::checked_copy(host.sa_q_step_start, host.sa_q);
    CpuParallel::checked_copy(host.sa_x_step_start, host.sa_x);
    compute::log_info("=== In frame {} ===", p.current_frame);
    host_predict_position(host, p);
    if (p.use_energy_linesearch || p.use_self_collision) {
        // The device line-search energy reads the prediction and, for the ground and contact
        // friction, the start-of-frame positions; the trees are built over the latter.
        upload(stream, host.sa_q_tilde, d.sa_q_tilde);
        upload(stream, host.sa_x_step_start, d.sa_x_step_start);
    }
    // Built over the device step-start positions uploaded just above.
    if (p.use_self_collision) device_construct_lbvh(stream);

    NewtonLoopStages stages;
    stages.build_system = [this] { host_build_system(); };
    stages.solve = [this](std::optional<float> lambda) { return host_solve_step(lambda); };
    stages.line_search = [&](bool& pinned_ok, bool& converged) { line_search(device, stream, pinned_ok, converged); };
    run_newton_loop(p, stages);

    // The results stay in the host record; unlike the device path, nothing is downloaded.
    host_update_velocity(host, p);
    if (p.fix_scene) host_apply_q_to_x(host, host.sa_q, host.sa_x);
    host_apply_q_to_x(host, host.sa_v, host.sa_vert_v);
}

}  // namespace qrl
