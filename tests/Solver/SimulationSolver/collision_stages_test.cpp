// The CCD pass without self-collision: the floor time of impact of single vertices (a table
// of moves against the offset plane, including starts on and below it), pinned vertices,
// the per-DOF and global slots, the 0.9 safety factor and the switches.

#include "Solver/SimulationSolver/collision_stages.h"
#include "Solver/SimulationSolver/floor_ccd_kernel.h"
#include "support/newton_step_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qrl {
namespace {

using test::StepSystem;

struct FloorCase {
    std::string name;
    float start_y, end_y, thickness;
    float expected;  // time of impact before the safety factor; 1 for none
};

// A bounded move stops where 1% of the clearance above the offset plane (less the rounding
// margin, 2^-19 of the coordinates: 1.9e-6 at y = 1) is left, as the pair CCD does: a step
// never ends on the plane, where the ground barrier is unbounded.
TEST(FloorCcd, TimeOfImpactOfOneMove) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const FloorCase cases[] = {
        {"crosses from above", 1.0f, -1.0f, 0.0f, 0.99f / 2.0f},
        {"crosses with thickness", 1.0f, -1.0f, 0.5f, 0.495f / 2.0f},
        {"ends exactly on the offset plane", 1.0f, 0.5f, 0.5f, 0.495f / 0.5f},
        {"ends above the offset plane within the last 1% of the clearance", 1.0f, 0.503f, 0.5f, 0.495f / 0.497f},
        {"ends above the last 1% of the clearance", 1.0f, 0.51f, 0.5f, 1.0f},
        {"stays above", 2.0f, 1.0f, 0.5f, 1.0f},
        {"starts exactly on the offset plane and moves below", 0.5f, -1.0f, 0.5f, 1.0f},
        {"starts below and moves further down", -0.5f, -1.0f, 0.0f, 1.0f},
        {"starts below and moves up", -1.0f, -0.5f, 0.0f, 1.0f},
        {"starts below without vertical motion", -1.0f, -1.0f, 0.0f, 1.0f},
        {"NaN end position", 1.0f, nan, 0.0f, 1.0f},
        {"NaN start position", nan, -1.0f, 0.0f, 1.0f},
        {"just above, far below", 1e-7f, -1e3f, 0.0f, 0.99e-10f},
    };
    for (const FloorCase& c : cases) {
        const float t = floor_time_of_impact(c.start_y, c.end_y, c.thickness, 0.0f);
        EXPECT_GE(t, 0.0f) << c.name;
        EXPECT_LE(t, 1.0f) << c.name;
        EXPECT_NEAR(t, c.expected, 1e-5f * c.expected) << c.name;
    }
    // A raised floor shifts the plane.
    EXPECT_NEAR(floor_time_of_impact(3.0f, 1.0f, 0.0f, 2.0f), 0.495f, 1e-5f);
    // A vertex within the rounding margin of its plane (thickness 0, 2^-21 above a floor at
    // y = 1, where the margin is 2^-19) may not move toward it at all, and may move away.
    const float near = 1.0f + std::ldexp(1.0f, -21);
    EXPECT_EQ(floor_time_of_impact(near, 0.0f, 0.0f, 1.0f), 0.0f);
    EXPECT_EQ(floor_time_of_impact(near, 2.0f, 0.0f, 1.0f), 1.0f);
}

/// Two soft vertices and an affine body of three vertices, all moving from y = 1 to y = -1
/// unless a case changes them.
struct CcdScene {
    StepSystem s{2, 3};
    compute::Buffer<float> toi;
    CollisionStages stages;
    SceneParams params;
    int self_collision_calls = 0;  // calls of the self-collision CCD hook

    CcdScene() {
        for (uint v = 0; v < s.host.num_verts_total; ++v) {
            s.host.sa_x_iter_start[v] = float3(0.0f, 1.0f, 0.0f);
            s.host.sa_x[v] = float3(0.0f, -1.0f, 0.0f);
        }
        params.use_self_collision = false;
        params.floor = float3(0.0f);
    }
    std::vector<float> run() {
        s.upload();
        toi = s.gpu.device.create_buffer<float>(s.host.num_dof);
        std::vector<float> garbage(s.host.num_dof, 0.123f);
        s.gpu.stream << toi.copy_from(garbage.data());
        AsyncCompiler compiler(s.gpu.device);
        stages.compile(compiler, compiler.option, s.dev, s.dev_mesh, toi);
        stages.device_ccd_line_search(s.gpu.device, s.gpu.stream, params, [this] { ++self_collision_calls; });
        return s.download(toi);
    }
};

TEST(FloorCcd, PassWritesPerDofOrGlobalSlotsWithTheSafetyFactor) {
    {
        CcdScene scene;  // per DOF: soft vertex 0 stops at 0.495, vertex 1 starts below (no bound)
        scene.params.use_global_ccd = false;
        scene.s.host.sa_x_iter_start[1] = float3(0.0f, -0.5f, 0.0f);
        // Body vertices stop at 0.495, 0.2475 and never: the body's first DOF takes the smallest.
        scene.s.host.sa_x_iter_start[3] = float3(0.0f, 0.333333f, 0.0f);
        scene.s.host.sa_x[3] = float3(0.0f, -1.0f, 0.0f);
        scene.s.host.sa_x[4] = float3(0.0f, 0.5f, 0.0f);
        const std::vector<float> toi = scene.run();
        EXPECT_NEAR(toi[0], 0.9f * 0.495f, 1e-5f);
        EXPECT_EQ(toi[1], 1.0f);
        EXPECT_NEAR(toi[2], 0.9f * (0.99f * 0.333333f / 1.333333f), 1e-5f);
        EXPECT_EQ(toi[3], 1.0f);
        EXPECT_EQ(toi[4], 1.0f);
        EXPECT_EQ(toi[5], 1.0f);
    }
    {
        CcdScene scene;  // global: the smallest time over all vertices ends in slot 0
        scene.params.use_global_ccd = true;
        scene.s.host.sa_x_iter_start[4] = float3(0.0f, 0.2f, 0.0f);  // 1% above at 0.198 / 1.2
        const std::vector<float> toi = scene.run();
        EXPECT_NEAR(toi[0], 0.9f * (0.198f / 1.2f), 1e-5f);
        for (uint d = 1; d < toi.size(); ++d) EXPECT_EQ(toi[d], 1.0f);
    }
}

TEST(FloorCcd, PinnedVerticesAndSwitchedOffFloorNeverBound) {
    {
        CcdScene scene;
        scene.params.use_global_ccd = false;
        scene.s.pin_dof(0);
        scene.s.pin_dof(1);
        for (uint v = 2; v < 5; ++v) scene.s.host_mesh.sa_vert_is_fixed[v] = 1u;
        for (float t : scene.run()) EXPECT_EQ(t, 1.0f);
    }
    {
        CcdScene scene;
        scene.params.use_floor = false;
        for (float t : scene.run()) EXPECT_EQ(t, 1.0f);
        EXPECT_EQ(scene.self_collision_calls, 0);
    }
    {
        CcdScene scene;  // the self-collision CCD runs once per pass when switched on
        scene.params.use_floor = false;
        scene.params.use_self_collision = true;
        for (float t : scene.run()) EXPECT_EQ(t, 1.0f);
        EXPECT_EQ(scene.self_collision_calls, 1);
    }
}

TEST(FloorCcd, SafetyFactorKeepsOnlyExactOnes) {
    StepSystem s(3, 0);
    auto values = s.gpu.device.create_buffer<float>(3);
    const std::vector<float> in = {1.0f, 0.5f, 0.0f};
    s.gpu.stream << values.copy_from(in.data());
    CollisionStages stages;
    AsyncCompiler compiler(s.gpu.device);
    stages.compile(compiler, compiler.option, s.dev, s.dev_mesh, values);
    s.gpu.stream << stages.fn_scale_float_except_one(values.view(), 0.9f).dispatch(3);
    const std::vector<float> out = s.download(values);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_FLOAT_EQ(out[1], 0.45f);
    EXPECT_EQ(out[2], 0.0f);
}

}  // namespace
}  // namespace qrl
