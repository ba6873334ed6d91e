/*
 * Compiles three kernels bound to the simulation's buffers and enqueues them for the CCD pass. The
 * order is fill with 1, floor CCD, the caller's self-collision CCD, then the 0.9 scaling. Because
 * every step lowers values with a minimum, the order of the lowering steps does not change the
 * result. compile must run before device_ccd_line_search.
 */
#include "Solver/SimulationSolver/collision_stages.h"

#include "Compute/atomic.h"
#include "Solver/SimulationSolver/floor_ccd_kernel.h"

namespace qrl {

using compute::BufferView;

void CollisionStages::compile(AsyncCompiler& compiler, const compute::ShaderOption& option,
                              const DeviceSimulationData& sim, const DeviceMeshData& mesh,
                              const compute::Buffer<float>& toi_per_vert) {
    // Kept as a view so the pass can fill and scale the same array the floor kernel writes into.
    toi_ = toi_per_vert.view();
    num_verts_ = static_cast<uint>(sim.sa_x.size());

    fn_fill_float = compiler.device.compile(
        compute::thread_kernel([](uint i, BufferView<float> view, float value) { view[i] = value; }), option);
    fn_scale_float_except_one = compiler.device.compile(
        compute::thread_kernel([](uint i, BufferView<float> view, float factor) {
            const float v = view[i];
            // An untouched 1 keeps a full step for unconstrained DOFs; for example, a time of
            // impact of 0.5 becomes 0.45.
            if (v != 1.0f) view[i] = factor * v;
        }),
        option);

    const BufferView<float3> x = sim.sa_x.view();
    const BufferView<float3> x_iter_start = sim.sa_x_iter_start.view();
    const BufferView<float> thickness = sim.sa_vert_thickness.view();
    const BufferView<VertexToDofMap> vert_to_dof = sim.sa_vert_to_dof.view();
    const BufferView<uint> is_fixed = mesh.sa_vert_is_fixed.view();
    const BufferView<float> toi = toi_;
    fn_floor_ccd = compiler.device.compile(
        compute::thread_kernel([=](uint v, float floor_y, bool use_floor, bool use_global_ccd) {
            if (!use_floor || is_fixed[v] != 0u) return;
            const float t = floor_time_of_impact(x_iter_start[v].y, x[v].y, thickness[v], floor_y);
            // A value of 1 cannot lower the minimum, so the atomic is skipped.
            if (t == 1.0f) return;
            // Several vertices can write one slot (a shared DOF, or element 0 under global CCD),
            // so the minimum is taken atomically.
            compute::atomic_fetch_min(toi[use_global_ccd ? 0u : vert_to_dof[v].dof_index()], t);
        }),
        option);
}

void CollisionStages::device_ccd_line_search(compute::Device& /*device*/, compute::Stream& stream,
                                             const SceneParams& params,
                                             const std::function<void()>& self_collision_ccd) const {
    // Before compile the view is empty and the pass enqueues nothing.
    if (toi_.empty()) return;
    const uint n = static_cast<uint>(toi_.size());
    stream << fn_fill_float(toi_, 1.0f).dispatch(n);
    if (params.use_floor && num_verts_ > 0) {
        stream << fn_floor_ccd(params.floor.y, params.use_floor, params.use_global_ccd).dispatch(num_verts_);
    }
    if (params.use_self_collision) self_collision_ccd();
    stream << fn_scale_float_except_one(toi_, 0.9f).dispatch(n);
}

}  // namespace qrl
