// Whole frames through the Newton solver on both paths, against closed forms where they
// exist (free fall is implicit Euler) and physical outcomes where they do not (a pinned
// cloth comes to rest at its pins, a cloth and a cube stop on the floor, a rod hangs), plus
// the bitwise reproducibility of `consistent_solve`.

#include "Compute/scheduler.h"
#include "Solver/SimulationSolver/newton_solver.h"
#include "Solver/Utils/non_finite_error.h"
#include "solver_fixture.h"
#include "support/bitwise_equal.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <string>

namespace qrl::test {
namespace {

// Runs whole frames through the Newton solver on the device and host paths and checks the results
// against a recurrence computed in the test, or against bounds on speed, height, energy and pin
// distance. Each test builds a SolverFixture from WorldData, applies base_settings and any other
// settings before f.init(), then advances frames through step(). The helpers read the frame
// records the solver leaves in host_sim_data: per-vertex positions and velocities (sa_x_frame,
// sa_vert_v_frame) and per-DOF values (sa_q_frame, sa_v_frame). The later tests snapshot
// current_frame and the positions before a step that must be refused, and require both unchanged
// afterwards.
enum class Path { device, host };

const char* path_name(Path p) { return p == Path::device ? "device path" : "host path"; }

// Each call advances one frame; with consistent_solve set, physics_step_GPU is expected to log a
// notice and take the host path instead, as consistent_run checks.
void step(NewtonSolver& s, Path p) {
    if (p == Path::device) {
        s.physics_step_GPU();
    } else {
        s.physics_step_CPU();
    }
}

/// Settings every scene here starts from: no self-collision, quiet logs.
void base_settings(SceneParams& p) {
    // Applied before f.init() in every test, so later per-test settings override these and init
    // sees them.
    p.use_self_collision = false;
    p.print_pcg_info = false;
    p.print_collision_info = false;
}

/// A cloth grid moved to height y.
WorldData raised(WorldData w, float y) {
    w.translation = float3(0.0f, y, 0.0f);
    return w;
}

// Uses the per-vertex velocities, not the per-DOF sa_v_frame, so affine bodies are measured at
// their vertices.
float max_speed(const HostSimulationData& sim) {
    float m = 0.0f;
    for (const float3& v : sim.sa_vert_v_frame) m = std::max(m, glm::length(v));
    return m;
}

float min_height(const HostSimulationData& sim) {
    // Starts at infinity so any vertex lowers it; an empty record would return infinity.
    float m = INFINITY;
    for (const float3& x : sim.sa_x_frame) m = std::min(m, x.y);
    return m;
}

TEST(FrameStep, FreeFallIsImplicitEulerOnBothPaths) {
    std::vector<std::vector<float3>> finals;
    for (Path path : {Path::device, Path::host}) {
        SolverFixture f({raised(cloth_grid(5, 0.1f), 10.0f)});
        SceneParams& p = *f->scene_params;
        base_settings(p);
        f.init();
        // The expected state runs the same recurrence beside the solver, one application per step
        // call, starting from the initial DOFs at rest.
        const float h = p.get_substep_dt();
        std::vector<float3> q = f->host_sim_data->sa_q_frame;
        std::vector<float3> v(q.size(), float3(0.0f));
        for (uint frame = 0; frame < 5; ++frame) {
            step(*f, path);
            for (uint i = 0; i < q.size(); ++i) {
                // Implicit Euler under gravity alone: from rest with h = 0.01 and gravity.y =
                // -9.8, y drops by 9.8e-4 in the first step.
                const float3 q1 = q[i] + h * v[i] + h * h * p.gravity;
                // Velocity is the finite difference of the step, scaled by the damping factor
                // exp(-damping_rate h); its tolerance is wider because dividing by h magnifies
                // position error.
                v[i] = (q1 - q[i]) / h * std::exp(-p.damping_rate * h);
                q[i] = q1;
                const float3 got = f->host_sim_data->sa_q_frame[i];
                for (int k = 0; k < 3; ++k) {
                    ASSERT_NEAR(got[k], q[i][k], 2e-5f) << path_name(path) << ", frame " << frame << ", DOF " << i;
                    ASSERT_NEAR(f->host_sim_data->sa_v_frame[i][k], v[i][k], 2e-3f)
                        << path_name(path) << ", frame " << frame << ", DOF " << i;
                }
            }
        }
        // use_gpu records which path the last step took.
        EXPECT_EQ(p.use_gpu, path == Path::device);
        EXPECT_EQ(p.current_frame, 5u);
        finals.push_back(f->host_sim_data->sa_x_frame);
    }
    // The two paths must also agree with each other, vertex by vertex, within 1e-5.
    for (uint i = 0; i < finals[0].size(); ++i) {
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(finals[0][i][k], finals[1][i][k], 1e-5f) << "vertex " << i;
    }
}

/// Kinetic, gravitational and elastic energy of the frame result.
double mechanical_energy(NewtonSolver& s) {
    const HostSimulationData& sim = *s.host_sim_data;
    const HostMeshData& mesh = *s.host_mesh_data;
    const float3 g = s.scene_params->gravity;
    double e = 0.0;
    for (uint v = 0; v < sim.num_verts_total; ++v) {
        const double m = mesh.sa_vert_mass[v];
        // Kinetic energy minus m g·x, the gravitational term with g as the acceleration vector.
        e += 0.5 * m * glm::dot(sim.sa_vert_v_frame[v], sim.sa_vert_v_frame[v]) - m * glm::dot(g, sim.sa_x_frame[v]);
    }
    std::map<std::string, double> terms;
    s.device_compute_elastic_energy(*s.stream_ptr, terms);
    // Only these three elastic terms are summed; operator[] yields 0 for a term the computation
    // did not write.
    return e + terms["Stretch Face"] + terms["Cloth Bending"] + terms["Stretch Spring"];
}

TEST(FrameStep, PinnedClothHangsToRestAndFollowsItsPins) {
    for (Path path : {Path::device, Path::host}) {
        SCOPED_TRACE(path_name(path));
        WorldData cloth = raised(cloth_grid(6, 0.1f), 1.0f);
        // Pins vertices 0 and 5 with stiffness 1e9 to fixed targets at their start positions.
        cloth.set_pinned_verts_from_indices({0, 5}, 1e9f, Initializer::FixedPointDefaultAnimation{});
        SolverFixture f({cloth});
        SceneParams& p = *f->scene_params;
        base_settings(p);
        p.nonlinear_iter_count = 3;
        f.init();
        const std::vector<float3> pins = {f->host_sim_data->sa_x_frame[0], f->host_sim_data->sa_x_frame[5]};

        double previous = mechanical_energy(*f);
        for (uint frame = 0; frame < 400; ++frame) {
            step(*f, path);
            const double e = mechanical_energy(*f);
            // Energy may not rise by more than a relative 1e-6 plus an absolute 1e-9 per frame;
            // any larger gain fails at that frame.
            ASSERT_LE(e, previous + 1e-6 * std::fabs(previous) + 1e-9) << "frame " << frame;
            previous = e;
        }
        EXPECT_LT(max_speed(*f->host_sim_data), 1e-2f);
        for (uint k = 0; k < 2; ++k) {
            EXPECT_LT(glm::length(f->host_sim_data->sa_x_frame[k == 0 ? 0 : 5] - pins[k]), 1e-3f);
        }
        // A sag below 0.9 from the start height 1.0 shows the unpinned part fell.
        EXPECT_LT(min_height(*f->host_sim_data), 0.9f);  // the free corner sagged

        // Moving one pin drags the cloth after it.
        const float3 before = f->host_sim_data->sa_x_frame[35];
        // Moves the first pin's target 0.2 along x; after 60 frames the pin must sit at the new
        // target and vertex 35 must have moved more than 0.02 in x.
        f->update_per_vertex_animation(0, 0, arr(pins[0] + float3(0.2f, 0.0f, 0.0f)));
        for (uint frame = 0; frame < 60; ++frame) step(*f, path);
        EXPECT_LT(glm::length(f->host_sim_data->sa_x_frame[0] - (pins[0] + float3(0.2f, 0.0f, 0.0f))), 1e-3f);
        EXPECT_GT(f->host_sim_data->sa_x_frame[35].x, before.x + 0.02f);
    }
}

TEST(FrameStep, ClothStopsOnTheFloorAndOneCreatedOnItSteps) {
    for (Path path : {Path::device, Path::host}) {
        // 0.3 drops the grid; 0.0 places it at that height before the first frame, covering a
        // cloth that starts at the floor.
        for (const float start : {0.3f, 0.0f}) {
            SCOPED_TRACE(std::string(path_name(path)) + (start > 0.0f ? ", dropped" : ", created on the floor"));
            SolverFixture f({raised(cloth_grid(6, 0.1f), start)});
            SceneParams& p = *f->scene_params;
            base_settings(p);
            p.nonlinear_iter_count = 3;
            f.init();
            const float thickness = f->host_sim_data->sa_vert_thickness[0];
            for (uint frame = 0; frame < 90; ++frame) {
                step(*f, path);
                // No vertex may pass more than its thickness below the floor in any frame.
                ASSERT_GE(min_height(*f->host_sim_data), p.floor.y - thickness) << "frame " << frame;
            }
            EXPECT_LT(max_speed(*f->host_sim_data), 5e-2f);
        }
    }
}

TEST(FrameStep, AffineCubeFallsOntoTheFloorStaysAffineAndRests) {
    for (Path path : {Path::device, Path::host}) {
        SCOPED_TRACE(path_name(path));
        WorldData cube = rigid_cube();
        cube.translation = float3(0.0f, 1.0f, 0.0f);
        SolverFixture f({cube});
        SceneParams& p = *f->scene_params;
        base_settings(p);
        p.nonlinear_iter_count = 3;
        f.init();
        for (uint frame = 0; frame < 120; ++frame) step(*f, path);
        const HostSimulationData& sim = *f->host_sim_data;
        // The affine DOFs follow the soft ones; the columns of the body's matrix are read from
        // DOFs d+1 to d+3.
        const uint d = sim.num_verts_soft;
        const float3x3 a(sim.sa_q_frame[d + 1], sim.sa_q_frame[d + 2], sim.sa_q_frame[d + 3]);
        // AᵀA within 1e-2 of the identity means the body stayed close to a rotation after contact.
        const float3x3 ata = glm::transpose(a) * a;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(ata[i][j], i == j ? 1.0f : 0.0f, 1e-2f) << i << "," << j;
        }
        const float thickness = sim.sa_vert_thickness[0];
        EXPECT_GE(min_height(sim), p.floor.y - thickness);
        EXPECT_LT(min_height(sim), 0.1f);  // it reached the floor
        EXPECT_LT(max_speed(sim), 5e-2f);
    }
}

TEST(FrameStep, RodHangsFromItsPinnedEnd) {
    for (Path path : {Path::device, Path::host}) {
        SCOPED_TRACE(path_name(path));
        WorldData rod = rod_strip(8);
        rod.translation = float3(0.0f, 1.0f, 0.0f);
        // Both of the first two vertices are pinned; vertex 0 must stay at its pin and the last
        // vertex must end at least 0.3 below it.
        rod.set_pinned_verts_from_indices({0, 1}, 1e9f, Initializer::FixedPointDefaultAnimation{});
        SolverFixture f({rod});
        SceneParams& p = *f->scene_params;
        base_settings(p);
        p.nonlinear_iter_count = 3;
        f.init();
        const float3 pin = f->host_sim_data->sa_x_frame[0];
        for (uint frame = 0; frame < 600; ++frame) step(*f, path);
        const HostSimulationData& sim = *f->host_sim_data;
        EXPECT_LT(glm::length(sim.sa_x_frame[0] - pin), 1e-3f);
        const float3 tip = sim.sa_x_frame[sim.num_verts_total - 1];
        EXPECT_LT(tip.y, pin.y - 0.3f);  // the free end hangs below the pin
        EXPECT_LT(max_speed(sim), 2e-2f);
    }
}

/// Frame results of `frames` consistent frames of a pinned cloth and a cube.
std::vector<float3> consistent_run(uint frames, bool serial) {
    // Serial mode runs with one worker; it is switched off again right after the frames so later
    // runs use all workers.
    compute::set_serial_mode(serial);
    WorldData cloth = raised(cloth_grid(8, 0.1f), 1.0f);
    cloth.set_pinned_verts_from_indices({0, 7}, 1e9f, Initializer::FixedPointDefaultAnimation{});
    WorldData cube = rigid_cube();
    cube.translation = float3(2.0f, 0.7f, 0.0f);
    SolverFixture f({cloth, cube});
    SceneParams& p = *f->scene_params;
    base_settings(p);
    p.nonlinear_iter_count = 2;
    p.consistent_solve = true;
    f.init();
    qrl_test::LogCapture log;
    // Steps through the GPU entry, yet the log must show the routing and use_gpu must end false.
    for (uint frame = 0; frame < frames; ++frame) f->physics_step_GPU();
    compute::set_serial_mode(false);
    EXPECT_TRUE(log.contains("consistent_solve is enabled: routing physics_step_GPU to the deterministic CPU path"));
    EXPECT_FALSE(p.use_gpu);
    std::vector<float3> out = f->host_sim_data->sa_x_frame;
    // Positions followed by DOF velocities, so one bitwise comparison covers both.
    out.insert(out.end(), f->host_sim_data->sa_v_frame.begin(), f->host_sim_data->sa_v_frame.end());
    return out;
}

TEST(FrameStep, ConsistentSolveIsBitwiseReproducibleAcrossRunsAndWorkerCounts) {
    const std::vector<float3> first = consistent_run(20, false);
    EXPECT_TRUE(bitwise_equal(first, consistent_run(20, false))) << "two runs on all workers";
    EXPECT_TRUE(bitwise_equal(first, consistent_run(20, true))) << "one worker against all";
}

TEST(FrameStep, LoopCountsAndRefusedSettings) {
    SolverFixture f({raised(cloth_grid(4, 0.1f), 5.0f)});
    SceneParams& p = *f->scene_params;
    base_settings(p);
    // Stepping before init must throw rather than run on unset records.
    EXPECT_THROW(f->physics_step_GPU(), std::runtime_error);  // before init_solver
    f.init();

    p.nonlinear_iter_count = 0;
    f->physics_step_GPU();
    // current_nonlinear_iter holds the zero-based index of the last iteration, so 0 means one ran
    // even with a count of 0.
    EXPECT_EQ(p.current_nonlinear_iter, 0u);  // exactly one iteration

    // Free fall converges in the second iteration: the first step is exact.
    p.nonlinear_iter_count = 100;
    f->physics_step_CPU();
    // Index 1 means the second iteration ended the loop.
    EXPECT_EQ(p.current_nonlinear_iter, 1u);

    // Untangling with self-collision needs settings its pass can run with (GIA has no device
    // pass): refused before anything changes.
    p.use_untangling = true;
    p.use_self_collision = true;
    p.use_untangling_GIA = true;
    p.use_gpu_untangling = true;
    // Snapshot taken so the refusal can be shown to happen before the frame counter or positions
    // change.
    const uint frame = p.current_frame;
    const std::vector<float3> x = f->host_sim_data->sa_x_frame;
    EXPECT_THROW(f->physics_step_GPU(), std::runtime_error);
    EXPECT_THROW(f->physics_step_CPU(), std::runtime_error);
    EXPECT_EQ(p.current_frame, frame);
    EXPECT_TRUE(bitwise_equal(f->host_sim_data->sa_x_frame, x));
}

TEST(FrameStep, AFrameAfterANewInitDataWaitsForCompile) {
    SolverFixture f({raised(cloth_grid(4, 0.1f), 5.0f)});
    SceneParams& p = *f->scene_params;
    base_settings(p);
    f.init();
    f->physics_step_GPU();
    // New records: the kernels built so far bind the buffers init_data released.
    f->init_data(*f->device_ptr, *f->stream_ptr);
    f->restart_system();
    const uint frame = p.current_frame;
    const std::vector<float3> x = f->host_sim_data->sa_x_frame;
    for (Path path : {Path::device, Path::host}) {
        SCOPED_TRACE(path_name(path));
        try {
            step(*f, path);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Solver kernels not compiled for the current data: call compile after init_data before stepping.");
        }
        EXPECT_EQ(p.current_frame, frame);
        EXPECT_TRUE(bitwise_equal(f->host_sim_data->sa_x_frame, x));
    }
    // Compiled again over the new records, both paths step.
    {
        AsyncCompiler compiler(*f->device_ptr);
        f->compile(compiler);
        // Waits for the compile group to finish before stepping.
        compiler.wait_group.wait();
    }
    for (Path path : {Path::device, Path::host}) step(*f, path);
    // One frame per path ran, and the grid fell below its start height.
    EXPECT_EQ(p.current_frame, frame + 2);
    EXPECT_LT(min_height(*f->host_sim_data), x[0].y);
}

TEST(FrameStep, AFrameThatMeetsANonFiniteSystemThrowsAndLeavesItsStartState) {
    for (Path path : {Path::device, Path::host}) {
        SCOPED_TRACE(path_name(path));
        WorldData cloth = raised(cloth_grid(4, 0.1f), 1.0f);
        // Pins vertices 0 and 3 with stiffness 1e6; the target replaced below is animation entry
        // 1.
        cloth.set_pinned_verts_from_indices({0, 3}, 1e6f, Initializer::FixedPointDefaultAnimation{});
        SolverFixture f({cloth});
        SceneParams& p = *f->scene_params;
        base_settings(p);
        f.init();
        // One frame first, so the state to restore differs from the initial state.
        step(*f, path);  // velocities and positions away from their initial values
        const HostSimulationData& sim = *f->host_sim_data;
        // Vertex positions, vertex velocities, DOF positions and DOF velocities, compared bitwise
        // after the failed frame.
        const auto state = [&] { return std::vector{sim.sa_x_frame, sim.sa_vert_v_frame, sim.sa_q_frame, sim.sa_v_frame}; };
        const auto before = state();
        const uint frame = p.current_frame;

        // A target far beyond what the update operations accept, written past their checks:
        // the pinned velocity is finite, the right-hand side's norm is not.
        const std::array<float, 3> target = f->per_vertex_animations[1].position;
        // Writing the target straight into per_vertex_animations bypasses the update operations'
        // checks; the step must throw NonFiniteSystemError naming frame 1 and restore all four
        // records.
        f->per_vertex_animations[1].position = {1e30f, 0.0f, 0.0f};
        try {
            step(*f, path);
            ADD_FAILURE() << "no exception";
        } catch (const NonFiniteSystemError& e) {
            EXPECT_NE(std::string(e.what()).find("Frame 1 met a non-finite value and was undone"), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(p.current_frame, frame);
        const auto after = state();
        for (std::size_t k = 0; k < before.size(); ++k) EXPECT_TRUE(bitwise_equal(after[k], before[k])) << "record " << k;

        // With the target back, the next frame runs from there.
        f->per_vertex_animations[1].position = target;
        // With the old target back, the next frame advances the counter and leaves every position
        // finite.
        step(*f, path);
        EXPECT_EQ(p.current_frame, frame + 1);
        for (const float3& x : sim.sa_x_frame) EXPECT_TRUE(std::isfinite(x.x) && std::isfinite(x.y) && std::isfinite(x.z));
    }
}

TEST(FrameStep, SettingsAndAFloorChangedSinceTheLastFrameAreCheckedBeforeIt) {
    SolverFixture f({raised(cloth_grid(4, 0.1f), 0.5f)});
    SceneParams& p = *f->scene_params;
    base_settings(p);
    f.init();
    f->physics_step_CPU();
    const HostSimulationData& sim = *f->host_sim_data;
    const std::vector<float3> x = sim.sa_x_frame;
    const uint frame = p.current_frame;
    // A change applied to the settings and the prefix of the error it must raise; an empty message
    // marks the case that runs a frame first.
    struct Case {
        std::string name;
        std::function<void(SceneParams&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"NaN written into the shared record", [](SceneParams& q) { q.damping_rate = NAN; }, "SceneParams.damping_rate = nan"},
        {"gravity component", [](SceneParams& q) { q.gravity.y = 1e30f; }, "SceneParams.gravity.y = 1e+30"},
        {"floor raised above the cloth", [](SceneParams& q) { q.floor.y = 10.0f; }, "Vertex 0 of object 'grid' is below the floor"},
        {"floor switched on under a raised floor",
         [](SceneParams& q) {
             q.use_floor = false;
             q.floor.y = 1.0f;
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SceneParams saved = p;
        c.change(p);
        // With use_floor off a raised floor is ignored and the frame runs; switching the floor on
        // under the cloth is then refused.
        if (c.message.empty()) {  // no floor: the frame runs; switching the floor on is then refused
            f->physics_step_CPU();
            p.use_floor = true;
            EXPECT_THROW(f->physics_step_GPU(), std::runtime_error);
            // Restores the settings from the copy taken before the change, so the next case starts
            // from the same state.
            p = saved;
            continue;
        }
        for (Path path : {Path::device, Path::host}) {
            try {
                step(*f, path);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                // rfind at position 0 tests that the message begins with the expected text.
                EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            }
            EXPECT_EQ(p.current_frame, frame);
            EXPECT_TRUE(bitwise_equal(sim.sa_x_frame, x));
        }
        p = saved;
    }
    // With the settings restored, this frame must run without throwing.
    f->physics_step_GPU();  // the settings restored, frames run again
}

TEST(FrameStep, FixSceneKeepsTheStartStateAndReadBackShowsIt) {
    for (Path path : {Path::device, Path::host}) {
        SCOPED_TRACE(path_name(path));
        SolverFixture f({raised(cloth_grid(4, 0.1f), 5.0f)});
        SceneParams& p = *f->scene_params;
        base_settings(p);
        // With fix_scene set, two frames on either path must leave both the frame positions and
        // sa_x bitwise at their start values.
        p.fix_scene = true;
        f.init();
        const std::vector<float3> x0 = f->host_sim_data->sa_x_frame;
        step(*f, path);
        step(*f, path);
        EXPECT_TRUE(bitwise_equal(f->host_sim_data->sa_x_frame, x0));
        EXPECT_TRUE(bitwise_equal(f->host_sim_data->sa_x, x0));
    }
}

}  // namespace
}  // namespace qrl::test
