#pragma once
// NewtonSolver: the solver object behind a Python NewtonSolver. It derives from
// SolverInterface, which holds every record, component, device member and the scene
// parameters; the Newton solver adds its own kernel set after them, so construction
// builds the front end first and destruction releases the Newton kernels first.
//
// One solver object lives per thread at a time: its scheduler is bound to the thread that
// constructed it, and it is destroyed on that thread.

#include "Solver/LinearSolver/sparse_matrix_product.h"
#include "Solver/SimulationSolver/collision_stages.h"
#include "Solver/SimulationSolver/energy_assembly.h"
#include "Solver/SimulationSolver/frame_stage_times.h"
#include "Solver/SimulationSolver/line_search.h"
#include "Solver/SimulationSolver/newton_loop.h"
#include "Solver/SimulationSolver/newton_prediction.h"
#include "Solver/SimulationSolver/solver_interface.h"
#include "Solver/SimulationSolver/step_application.h"

#include <optional>
#include <utility>
#include <vector>

namespace qrl {

class NewtonSolver : public SolverInterface {
public:
    NewtonSolver();
    ~NewtonSolver();

    /// Builds the front end's kernels (SolverInterface::compile, the linear solver among
    /// them), then the Newton solver's own: prediction and velocity update, assembly, the
    /// CCD pass, the sparse product and the step application; then sets `compiled`.
    void compile(AsyncCompiler& compiler);

    /// One frame on the device path (the host path when `consistent_solve` is set).
    void physics_step_GPU();
    /// One frame on the host path.
    void physics_step_CPU();

    /// The line search of the current Newton iteration (see line_search.h).
    void line_search(compute::Device& device, compute::Stream& stream, bool& pinned_ok, bool& converged);
    /// y = A x of the current Newton system on the device (enqueued) and on the host.
    void device_SpMV(compute::Stream& stream, const compute::Buffer<float3>& x, compute::Buffer<float3>& y);
    void host_SpMV(const std::vector<float3>& x, std::vector<float3>& y);

    /// The untangling pass's detection at the persistent positions sa_x_frame, without a
    /// response and outside a frame: copies them into the working positions sa_x (host and
    /// device), rebuilds the trees over them, runs the
    /// contact-list update (with the edge-face detection) as Newton iteration 0, downloads
    /// and preprocesses the edge-face pairs and builds and classifies their contours, which
    /// the exports and get_visualize_curves then read. Needs an initialised solver with
    /// use_self_collision and use_untangling (std::runtime_error otherwise). For inspection.
    void detect_intersections();

    NewtonPrediction prediction;
    EnergyAssembly energy_assembly;
    CollisionStages collision_stages;
    SparseMatrixProduct sparse_product;
    StepApplication step_application;
    FrameStageTimes stage_times;  // per-stage seconds of the frame steps

private:
    /// Throws std::runtime_error unless a device is set (and, when borrowed, still alive),
    /// the solver initialised and its kernels compiled after the last init_data.
    void require_initialised() const;
    /// require_initialised, then the settings: every setting in its range
    /// (SceneParams::validate_step_settings) and the untangling settings valid, with a method
    /// this build holds (the record is left unchanged by a refusal).
    void require_ready_for_step() const;
    LineSearchStages line_search_stages();
    void reset_contact_counters();
    uint num_contact_triplets() const;
    // Contact stages (newton_solver_contact.cpp); each is a no-op without use_self_collision
    // except the counter reset.
    void device_construct_lbvh(compute::Stream& stream);
    void device_reset_contact_counters(compute::Stream& stream);
    void device_broadphase(compute::Stream& stream, const compute::Buffer<float3>& start);
    void device_broadphase_dcd(compute::Stream& stream);
    void device_broadphase_ccd(compute::Stream& stream);
    void device_narrowphase_dcd(compute::Stream& stream);
    void device_update_contact_list(compute::Device& device, compute::Stream& stream);
    void device_ccd_self_collision(compute::Device& device, compute::Stream& stream);
    /// The untangling pass of the iteration (with use_untangling), before the contact adjacency.
    void resolve_intersections(compute::Device& device, compute::Stream& stream);
    void device_contact_adjacency(compute::Device& device, compute::Stream& stream);
    void device_contact_assembly(compute::Device& device, compute::Stream& stream);
    void host_contact_assembly(compute::Device& device, compute::Stream& stream);
    std::pair<double, double> device_compute_contact_energy(compute::Stream& stream);
    /// Runs one frame between the bookkeeping before and after it (physics_step_prev_operation,
    /// physics_step_post_operation). The persistent state changes only in the bookkeeping, so
    /// when the frame throws, undoing the bookkeeping before it leaves the state as the frame
    /// found it; the error goes on to the caller, a non-finite one with the frame's number.
    template <typename Frame>
    void run_frame(const Frame& frame);
    /// The work of one frame on the device path and on the host path.
    void device_frame();
    void host_frame();
    void device_build_system();
    NewtonSolveOutcome device_solve_step(std::optional<float> regularization);
    void host_build_system();
    NewtonSolveOutcome host_solve_step(std::optional<float> regularization);
};

}  // namespace qrl
