/*
 * Implements the per-DOF prediction and velocity update twice: as device kernels that capture
 * buffer views when compiled, and as host parallel loops over the host record. Both paths call the
 * same inline formulas, so they follow one rule. The device methods only enqueue work onto a
 * stream. compile must run before them, and the kernels keep reading the buffers that existed at
 * that call.
 */
#include "Solver/SimulationSolver/newton_prediction.h"

#include "Solver/SimulationSolver/newton_prediction_kernel.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qrl {

using compute::BufferView;

namespace {

/// One DOF of the velocity update: the shared rule of kernel and host loop.
inline void update_velocity_of_dof(uint i, float3* q, float3* v, float3* q_step_start, float h, bool fix_scene,
                                   float damping_rate) {
    if (fix_scene) {
        q[i] = q_step_start[i];
        return;
    }
    // The velocity is computed before q_step_start is overwritten, because it needs the frame's
    // start position; after the overwrite it would be zero. For example, a move of 0.001 over h =
    // 0.01 with damping 0 gives v = 0.1.
    v[i] = updated_velocity(q[i], q_step_start[i], h, damping_rate);
    q_step_start[i] = q[i];
}

}  // namespace

void NewtonPrediction::compile(AsyncCompiler& compiler, const compute::ShaderOption& option,
                               const DeviceSimulationData& sim) {
    // The [=] lambdas below copy these views into each kernel, so the kernels stay bound to the
    // buffers as they are now.
    const BufferView<DofProperty> property = sim.sa_dof_property.view();
    const BufferView<float3> q_step_start = sim.sa_q_step_start.view();
    const BufferView<float3> v = sim.sa_v.view();
    const BufferView<float3> q_initial = sim.sa_q_initial.view();
    const BufferView<float3> q_tilde = sim.sa_q_tilde.view();
    const BufferView<float3> q = sim.sa_q.view();

    fn_predict_position = compiler.device.compile(
        compute::thread_kernel([=](uint i, float h, float3 gravity, bool quasi_static, bool static_mode) {
            q_tilde[i] =
                predict_position(q_step_start[i], q_initial[i], v[i], property[i], h, gravity, quasi_static, static_mode);
        }),
        option);
    fn_update_velocity = compiler.device.compile(
        compute::thread_kernel([=](uint i, float h, bool fix_scene, float damping_rate) {
            update_velocity_of_dof(i, q.data(), v.data(), q_step_start.data(), h, fix_scene, damping_rate);
        }),
        option);
}

void NewtonPrediction::device_predict_position(compute::Stream& stream, const SceneParams& params,
                                               uint num_dof) const {
    // Skips enqueuing anything when there are no DOFs.
    if (num_dof == 0) return;
    stream << fn_predict_position(params.get_substep_dt(), params.gravity, params.use_quasi_static_mode,
                                  params.use_static_mode)
                  .dispatch(num_dof);
}

void NewtonPrediction::device_update_velocity(compute::Stream& stream, const SceneParams& params,
                                              uint num_dof) const {
    if (num_dof == 0) return;
    stream << fn_update_velocity(params.get_substep_dt(), params.fix_scene, params.damping_rate).dispatch(num_dof);
}

void host_predict_position(HostSimulationData& sim, const SceneParams& params) {
    // The parameters are read into locals once, outside the parallel loop, and every worker
    // captures these locals by reference.
    const float h = params.get_substep_dt();
    const float3 gravity = params.gravity;
    const bool quasi_static = params.use_quasi_static_mode;
    const bool static_mode = params.use_static_mode;
    CpuParallel::parallel_for(0, sim.num_dof, [&](uint i) {
        sim.sa_q_tilde[i] = predict_position(sim.sa_q_step_start[i], sim.sa_q_initial[i], sim.sa_v[i],
                                             sim.sa_dof_property[i], h, gravity, quasi_static, static_mode);
    });
}

void host_update_velocity(HostSimulationData& sim, const SceneParams& params) {
    const float h = params.get_substep_dt();
    const bool fix_scene = params.fix_scene;
    const float damping_rate = params.damping_rate;
    CpuParallel::parallel_for(0, sim.num_dof, [&](uint i) {
        update_velocity_of_dof(i, sim.sa_q.data(), sim.sa_v.data(), sim.sa_q_step_start.data(), h, fix_scene,
                               damping_rate);
    });
}

}  // namespace qrl
