/*
 * Moves the simulation state along its Newton step, on the device and on the host. compile stores
 * views of the simulation's iterate, iteration-start and step buffers and builds four kernels. The
 * device methods then only enqueue those kernels on the caller's stream, so compile must run
 * before any of them. The host functions apply the same per-element rules to HostSimulationData
 * with CPU parallel loops.
 */
#include "Solver/SimulationSolver/step_application.h"

#include "Compute/log.h"
#include "Solver/SimulationCore/q_to_x.h"
#include "Solver/SimulationSolver/step_application_kernel.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qrl {

using compute::BufferView;

void StepApplication::compile(AsyncCompiler& compiler, const compute::ShaderOption& option,
                              const DeviceSimulationData& sim) {
    // The interpolation methods take only alpha and read these stored views, so they always act on
    // the buffers of the sim passed here.
    q_ = sim.sa_q.view();
    q_iter_start_ = sim.sa_q_iter_start.view();
    dq_ = sim.sa_dq.view();
    x_ = sim.sa_x.view();
    x_iter_start_ = sim.sa_x_iter_start.view();
    dx_ = sim.sa_dx.view();
    vert_to_dof_ = sim.sa_vert_to_dof.view();
    dof_property_ = sim.sa_dof_property.view();

    // A local copy of the view lets the [=] lambda capture the view by value instead of capturing
    // this.
    const BufferView<VertexToDofMap> vert_to_dof = vert_to_dof_;
    const Float3View body_frame_x = sim.sa_scaled_model_x.view();
    fn_apply_q_to_x = compiler.device.compile(compute::thread_kernel([=](uint v, Float3View q, Float3View x) {
                                                  // q and x are kernel arguments, not bound views, so
                                                  // the same kernel maps positions, steps or
                                                  // velocities.
                                                  x[v] = q_to_x(q, vert_to_dof[v], body_frame_x[v]);
                                              }),
                                              option);
    fn_interpolate_from_scalar = compiler.device.compile(
        compute::thread_kernel([](uint i, Float3View out, Float3View start, Float3View step, float alpha) {
            out[i] = start[i] + alpha * step[i];
        }),
        option);
    fn_interpolate_per_vertex = compiler.device.compile(
        compute::thread_kernel([](uint v, Float3View out, Float3View start, Float3View step, BufferView<float> alpha,
                                  BufferView<VertexToDofMap> map) {
            // Each vertex reads the length of the DOF its map entry names, so vertices share their
            // DOF's length.
            out[v] = start[v] + alpha[map[v].dof_index()] * step[v];
        }),
        option);
    fn_interpolate_per_dof = compiler.device.compile(
        compute::thread_kernel([](uint i, Float3View out, Float3View start, Float3View step, BufferView<float> alpha,
                                  BufferView<DofProperty> property) {
            // Example: DOF i = 7 with body_slot 3 reads alpha[4], its body's first DOF, so the
            // whole body moves by one length.
            out[i] = start[i] + alpha[step_length_dof(i, property[i])] * step[i];
        }),
        option);
}

void StepApplication::device_apply_q_to_x(compute::Stream& stream, const compute::Buffer<float3>& q,
                                          compute::Buffer<float3>& x) const {
    // An empty x skips the dispatch rather than launching zero threads.
    if (x.size() == 0) return;
    stream << fn_apply_q_to_x(q.view(), x.view()).dispatch(static_cast<uint>(x.size()));
}

void StepApplication::device_interpulate_dx_dq_from_scalar(compute::Stream& stream, float alpha) const {
    // NaN fails both comparisons in is_safe_step_length, so it is fatal here too.
    if (!is_safe_step_length(alpha)) compute::log_fatal("Alpha is not safe : {}", alpha);
    if (!q_.empty()) stream << fn_interpolate_from_scalar(q_, q_iter_start_, dq_, alpha).dispatch(static_cast<uint>(q_.size()));
    if (!x_.empty()) stream << fn_interpolate_from_scalar(x_, x_iter_start_, dx_, alpha).dispatch(static_cast<uint>(x_.size()));
}

void StepApplication::device_interpulate_dx_dq_from_array(compute::Stream& stream,
                                                          const compute::Buffer<float>& alpha) const {
    // alpha is indexed by DOF, so it needs at least one entry per DOF. A buffer without storage is
    // also fatal.
    if (!alpha.valid() || alpha.size() < q_.size()) compute::log_fatal("Alpha buffer is not safe");
    if (!x_.empty()) {
        stream << fn_interpolate_per_vertex(x_, x_iter_start_, dx_, alpha.view(), vert_to_dof_)
                      .dispatch(static_cast<uint>(x_.size()));
    }
    if (!q_.empty()) {
        stream << fn_interpolate_per_dof(q_, q_iter_start_, dq_, alpha.view(), dof_property_)
                      .dispatch(static_cast<uint>(q_.size()));
    }
}

void host_apply_q_to_x(const HostSimulationData& sim, const std::vector<float3>& q, std::vector<float3>& x) {
    // x is written by index up to num_verts_total and never resized, so its length must already
    // match.
    if (x.size() != sim.num_verts_total) {
        compute::log_fatal("Output x size mismatch {} != {}", x.size(), sim.num_verts_total);
    }
    CpuParallel::parallel_for(0, sim.num_verts_total, [&](uint v) {
        x[v] = q_to_x(q, sim.sa_vert_to_dof[v], sim.sa_scaled_model_x[v]);
    });
}

void host_interpulate_dx_dq_from_scalar(HostSimulationData& sim, float alpha) {
    if (!is_safe_step_length(alpha)) compute::log_fatal("Alpha is not safe : {}", alpha);
    // The DOF loop and the vertex loop write disjoint vectors and read only start and step values,
    // so their order does not matter.
    CpuParallel::parallel_for(0, sim.num_dof,
                              [&](uint i) { sim.sa_q[i] = sim.sa_q_iter_start[i] + alpha * sim.sa_dq[i]; });
    CpuParallel::parallel_for(0, sim.num_verts_total,
                              [&](uint v) { sim.sa_x[v] = sim.sa_x_iter_start[v] + alpha * sim.sa_dx[v]; });
}

void host_interpulate_dx_dq_from_array(HostSimulationData& sim, const std::vector<float>& alpha) {
    // Only the DOF count is checked. Vertex lookups through dof_index also index alpha.
    if (alpha.size() < sim.num_dof) compute::log_fatal("Alpha buffer is not safe");
    CpuParallel::parallel_for(0, sim.num_dof, [&](uint i) {
        sim.sa_q[i] = sim.sa_q_iter_start[i] + alpha[step_length_dof(i, sim.sa_dof_property[i])] * sim.sa_dq[i];
    });
    CpuParallel::parallel_for(0, sim.num_verts_total, [&](uint v) {
        // Same rule as the per-vertex kernel: each vertex uses the length at its map's dof_index.
        sim.sa_x[v] = sim.sa_x_iter_start[v] + alpha[sim.sa_vert_to_dof[v].dof_index()] * sim.sa_dx[v];
    });
}

}  // namespace qrl
