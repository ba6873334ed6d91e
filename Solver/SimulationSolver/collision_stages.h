#pragma once
// The collision stages of a Newton iteration that the solver drives itself.
//
// CCD pass (`device_ccd_line_search`): the time of impact of the move from the iteration's
// start positions `sa_x_iter_start` to the trial positions in `sa_x`, per DOF in
// `toi_per_vert` (1 where nothing limits the DOF; with `use_global_ccd` the single value in
// element 0). The pass fills the array with 1, lowers it by the floor (when `use_floor` is
// set, with the pair CCD's slack, floor_ccd_kernel.h; pinned vertices never limit the step,
// a vertex of an affine body lowers its body's first DOF), then multiplies every value that is not exactly 1 by 0.9 so a step never goes
// all the way to a contact.
//
// With self-collision the swept broad phase and the vertex-face and edge-edge CCD of the
// contact detector lower the values after the floor (the solver passes them in, since it
// owns the trees and the detector), after the intersection resolver's broad-phase filter
// when untangling is on.

#include "Compute/buffer.h"
#include "Compute/device.h"
#include "Compute/shader.h"
#include "Compute/stream.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/Utils/async_compiler.h"

#include <functional>

namespace qrl {

class CollisionStages {
public:
    /// Builds the fill, scale and floor kernels. The floor kernel binds `sa_x`,
    /// `sa_x_iter_start`, `sa_vert_thickness`, `sa_vert_to_dof` of `sim`, `sa_vert_is_fixed`
    /// of `mesh` and `toi_per_vert` (one float per DOF), none re-created afterwards.
    void compile(AsyncCompiler& compiler, const compute::ShaderOption& option, const DeviceSimulationData& sim,
                 const DeviceMeshData& mesh, const compute::Buffer<float>& toi_per_vert);

    /// The CCD pass into `toi_per_vert`; enqueued, no synchronisation. With
    /// `use_self_collision` the swept vertex-face and edge-edge CCD (`self_collision_ccd`)
    /// lowers the values after the floor.
    void device_ccd_line_search(compute::Device& device, compute::Stream& stream, const SceneParams& params,
                                const std::function<void()>& self_collision_ccd) const;

    /// (view, value): view[i] = value.
    compute::Shader<compute::BufferView<float>, float> fn_fill_float;
    /// (view, factor): view[i] *= factor unless it is exactly 1.
    compute::Shader<compute::BufferView<float>, float> fn_scale_float_except_one;
    /// (floor height, use_floor, use_global_ccd), one thread per vertex.
    compute::Shader<float, bool, bool> fn_floor_ccd;

private:
    compute::BufferView<float> toi_;
    uint num_verts_ = 0;
};

}  // namespace qrl
