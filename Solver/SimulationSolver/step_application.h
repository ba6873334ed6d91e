#pragma once
// Moving the Newton iterate along its step, on host and device: the state becomes
//     sa_q = sa_q_iter_start + alpha·sa_dq,   sa_x = sa_x_iter_start + alpha·sa_dx
// with one uniform length alpha in [0, 1] (the `_from_scalar` forms) or one length per DOF
// (the `_from_array` forms, which read each affine body's length at its first DOF). Also the
// DOF-to-vertex map `apply_q_to_x` that turns DOF values into vertex values (positions,
// steps or velocities). Rules per element are in step_application_kernel.h.
//
// A uniform length outside [0, 1] (or NaN) is fatal "Alpha is not safe : {}"; a vertex
// output of the wrong length is fatal "Output x size mismatch {} != {}". Both can only come
// from a broken caller.

#include "Compute/buffer.h"
#include "Compute/shader.h"
#include "Compute/stream.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/Utils/async_compiler.h"

#include <vector>

namespace qrl {

class StepApplication {
public:
    using Float3View = compute::BufferView<float3>;

    /// Builds the four kernels with `option`, binding `sa_vert_to_dof`, `sa_scaled_model_x`,
    /// `sa_dof_property` and the iterate, iteration-start and step vectors of `sim`.
    void compile(AsyncCompiler& compiler, const compute::ShaderOption& option, const DeviceSimulationData& sim);

    /// Enqueues x = the vertex image of the DOF values q, over x's length; no synchronisation.
    void device_apply_q_to_x(compute::Stream& stream, const compute::Buffer<float3>& q,
                             compute::Buffer<float3>& x) const;
    /// Enqueues the uniform interpolation, DOF vectors then vertex vectors.
    void device_interpulate_dx_dq_from_scalar(compute::Stream& stream, float alpha) const;
    /// Enqueues the per-DOF interpolation with lengths `alpha` (one per DOF), vertex vectors
    /// then DOF vectors. A buffer without storage is fatal "Alpha buffer is not safe".
    void device_interpulate_dx_dq_from_array(compute::Stream& stream, const compute::Buffer<float>& alpha) const;

    /// (q per DOF, x per vertex).
    compute::Shader<Float3View, Float3View> fn_apply_q_to_x;
    /// (out, start, step, alpha): out[i] = start[i] + alpha·step[i].
    compute::Shader<Float3View, Float3View, Float3View, float> fn_interpolate_from_scalar;
    /// (out, start, step, alpha per DOF, vertex-to-DOF map), one thread per vertex.
    compute::Shader<Float3View, Float3View, Float3View, compute::BufferView<float>,
                    compute::BufferView<VertexToDofMap>>
        fn_interpolate_per_vertex;
    /// (out, start, step, alpha per DOF, DOF properties), one thread per DOF.
    compute::Shader<Float3View, Float3View, Float3View, compute::BufferView<float>, compute::BufferView<DofProperty>>
        fn_interpolate_per_dof;

private:
    Float3View q_, q_iter_start_, dq_;
    Float3View x_, x_iter_start_, dx_;
    compute::BufferView<VertexToDofMap> vert_to_dof_;
    compute::BufferView<DofProperty> dof_property_;
};

/// x = the vertex image of the DOF values q on the host; x must hold `num_verts_total`
/// elements.
void host_apply_q_to_x(const HostSimulationData& sim, const std::vector<float3>& q, std::vector<float3>& x);
/// The uniform interpolation on the host record.
void host_interpulate_dx_dq_from_scalar(HostSimulationData& sim, float alpha);
/// The per-DOF interpolation on the host record; `alpha` holds one length per DOF.
void host_interpulate_dx_dq_from_array(HostSimulationData& sim, const std::vector<float>& alpha);

}  // namespace qrl
