#pragma once
// The two ends of a frame, per DOF: the prediction of the inertial target `sa_q_tilde`
// before the Newton iterations and the velocity update after them (formulas in
// newton_prediction_kernel.h). The kernels bind the device record's buffers when built;
// the host loops run over the host record. Both read the step length h = implicit_dt /
// num_substep and the mode switches from the scene parameters given to them.
//
// Velocity update with `fix_scene`: `sa_q` is put back to `sa_q_step_start` and `sa_v` keeps
// its start-of-frame value, so every frame starts again from the same state.

#include "Compute/shader.h"
#include "Compute/stream.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/Utils/async_compiler.h"

namespace qrl {

class NewtonPrediction {
public:
    /// Builds both kernels with `option`, binding `sa_dof_property`, `sa_q_step_start`,
    /// `sa_v`, `sa_q_initial`, `sa_q_tilde` and `sa_q` of `sim` (not re-created afterwards).
    void compile(AsyncCompiler& compiler, const compute::ShaderOption& option, const DeviceSimulationData& sim);

    /// Enqueues the prediction over `num_dof` threads; no synchronisation.
    void device_predict_position(compute::Stream& stream, const SceneParams& params, uint num_dof) const;
    /// Enqueues the velocity update over `num_dof` threads; no synchronisation.
    void device_update_velocity(compute::Stream& stream, const SceneParams& params, uint num_dof) const;

    /// (h, gravity, quasi-static, static): writes `sa_q_tilde`.
    compute::Shader<float, float3, bool, bool> fn_predict_position;
    /// (h, fix_scene, damping_rate): writes `sa_q`, or `sa_v` and `sa_q_step_start`.
    compute::Shader<float, bool, float> fn_update_velocity;
};

/// The prediction on the host record: writes `sa_q_tilde` for every DOF.
void host_predict_position(HostSimulationData& sim, const SceneParams& params);
/// The velocity update on the host record: writes `sa_q`, or `sa_v` and `sa_q_step_start`.
void host_update_velocity(HostSimulationData& sim, const SceneParams& params);

}  // namespace qrl
