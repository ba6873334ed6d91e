// Animation targets and frame bookkeeping: targets built from the pinned vertices, the
// velocities the step before a frame derives from them, the refused updates, and the
// copies around a frame and at a restart.

#include "solver_fixture.h"
#include "Solver/SimulationCore/rest_transform.h"
#include "Solver/Utils/non_finite_error.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qrl::test {
namespace {

// A rigid cube with five pinned corners registered before a cloth with two pinned corners,
// so the two id spaces differ: cloth sorted 0 (registration 1), cube sorted 1 (registration 0).
struct PinnedScene : SolverFixture {
    PinnedScene() : SolverFixture(objects()) { init(); }
    static std::vector<WorldData> objects() {
        WorldData cube = rigid_cube("cube");
        cube.translation = float3(0.0f, 2.0f, 0.0f);
        cube.rotation = float3(0.1f, 0.2f, 0.3f);
        cube.set_pinned_verts_from_indices({6, 1, 2, 3, 4}, 1e3f, {});
        WorldData cloth = cloth_grid(3, 0.1f, "cloth");
        cloth.set_pinned_verts_from_indices({0, 8}, 1e3f, {});
        return {cube, cloth};
    }
    HostSimulationData& sim() { return *solver->host_sim_data; }
};

constexpr uint cube_id = 0, cloth_id = 1;

TEST(Animation, TargetsComeFromThePinnedVertices) {
    PinnedScene s;
    // Cloth: one target per pinned vertex at its initial position.
    ASSERT_EQ(s->per_vertex_animations.size(), 2u);
    for (uint i = 0; i < 2; ++i) {
        const Animation::PerVertexAnimation& a = s->per_vertex_animations[i];
        EXPECT_EQ(a.vid, i == 0 ? 0u : 8u);
        EXPECT_EQ(s->per_vertex_animation_index.at(a.vid), i);
        EXPECT_EQ(a.position, arr(s.sim().sa_x_initial[a.vid]));
    }
    // Cube: five pins, one body target at the body's translation DOF.
    ASSERT_EQ(s->per_body_animations.size(), 1u);
    const Animation::PerBodyAnimation& b = s->per_body_animations[0];
    EXPECT_EQ(b.dof_index, s.sim().num_verts_soft);
    EXPECT_EQ(b.translation, (std::array<float, 3>{0.0f, 2.0f, 0.0f}));
    EXPECT_EQ(b.rotation, (std::array<float, 3>{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(b.scale, (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(s->per_body_animation_index.at(1), 0u);

    // Untouched targets give every pinned DOF zero velocity at the first frame.
    s->physics_step_prev_operation();
    for (const uint v : {0u, 8u}) EXPECT_EQ(s.sim().sa_v[v], float3(0.0f));
    for (uint j = 0; j < 4; ++j) EXPECT_LT(glm::length(s.sim().sa_v[b.dof_index + j]), 1e-4f);
}

TEST(Animation, MovedTargetsGiveTheirVelocityOverImplicitDt) {
    PinnedScene s;
    s->scene_params->implicit_dt = 0.02f;
    s->scene_params->num_substep = 3;  // the velocity uses the whole frame's implicit_dt
    const float3 d(0.01f, -0.02f, 0.03f);
    const float3 start = s.sim().sa_q_frame[8];
    s->update_per_vertex_animation(cloth_id, 8, arr(start + d));
    const float3 t(1.0f, 2.5f, -1.0f);
    s->update_per_body_animation(cube_id, arr(t), {0.0f, 0.0f, 0.0f});
    s->physics_step_prev_operation();

    const HostSimulationData& sim = s.sim();
    const float3 v = sim.sa_v[8];
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(v[c], d[c] / 0.02f, 1e-3f);
    EXPECT_EQ(sim.sa_v[0], float3(0.0f));
    EXPECT_EQ(sim.sa_v[4], float3(0.0f));  // not pinned: velocity from the frame state
    // Body target without rotation: the matrix DOFs head for the identity columns.
    const uint bd = s->per_body_animations[0].dof_index;
    const float3 expected_t = (t - sim.sa_q_frame[bd]) / 0.02f;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(sim.sa_v[bd][c], expected_t[c], 1e-3f);
    for (uint j = 1; j <= 3; ++j) {
        float3 e(0.0f);
        e[static_cast<int>(j - 1)] = 1.0f;
        const float3 expected = (e - sim.sa_q_frame[bd + j]) / 0.02f;
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(sim.sa_v[bd + j][c], expected[c], 1e-3f);
        EXPECT_GT(glm::length(expected), 1.0f);  // the rest rotation is not the identity
    }
    // The step start and the working velocity are the persistent state.
    EXPECT_EQ(sim.sa_q_step_start, sim.sa_q_frame);
    EXPECT_EQ(sim.sa_v, sim.sa_v_frame);
}

TEST(Animation, RefusedUpdatesChangeNothing) {
    PinnedScene s;
    const auto vertices = s->per_vertex_animations;
    const auto bodies = s->per_body_animations;
    const float nan = std::nanf("");
    struct Case {
        std::string name;
        std::function<void(SolverInterface&)> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"vertex not pinned", [](SolverInterface& x) { x.update_per_vertex_animation(cloth_id, 4, {0, 0, 0}); },
         "Vertex 4 in mesh 1 (Sorted = 0) is not a pinned vertex. Cannot update position."},
        {"vertex of the rigid body", [](SolverInterface& x) { x.update_per_vertex_animation(cube_id, 6, {0, 0, 0}); },
         "Vertex 6 in mesh 0 (Sorted = 1) is not a pinned vertex. Cannot update position."},
        {"local id into the next object",
         [](SolverInterface& x) { x.update_per_vertex_animation(cloth_id, 9, {0, 0, 0}); },
         "Invalid local_vid 9 for registration_id 1. Out of range."},
        {"registration id out of range",
         [](SolverInterface& x) { x.update_per_vertex_animation(2, 0, {0, 0, 0}); },
         "Invalid registration_id 2. Out of range."},
        {"body update on cloth", [](SolverInterface& x) { x.update_per_body_animation(cloth_id, {0, 0, 0}, {0, 0, 0}); },
         "Mesh 1 (SortedIdx = 0) is not a pinned rigid body. Cannot update state."},
        {"body registration id out of range",
         [](SolverInterface& x) { x.update_per_body_animation(7, {0, 0, 0}, {0, 0, 0}); },
         "Invalid registration_id 7. Out of range."},
        {"non-finite vertex target",
         [nan](SolverInterface& x) { x.update_per_vertex_animation(cloth_id, 8, {0, nan, 0}); }, "The target position"},
        {"non-finite body rotation",
         [nan](SolverInterface& x) { x.update_per_body_animation(cube_id, {0, 0, 0}, {nan, 0, 0}); },
         "The target rotation"},
        // Whole-object updates are all or nothing: the first pin's good row is not taken.
        {"object rows with a non-finite second pin",
         [nan](SolverInterface& x) {
             SolverInterface::Positions rows(9, {1, 1, 1});
             rows[8] = {0, nan, 0};
             x.update_object_vertex_animation_targets(cloth_id, rows);
         },
         "The target position"},
        {"object rows of the wrong count",
         [](SolverInterface& x) { x.update_object_vertex_animation_targets(cloth_id, SolverInterface::Positions(8)); },
         "positions vertex count does not match registered object vertex count"},
        {"object rows for the pinned rigid body",
         [](SolverInterface& x) { x.update_object_vertex_animation_targets(cube_id, SolverInterface::Positions(8)); },
         "Vertex 6 in mesh 0 (Sorted = 1) is not a pinned vertex. Cannot update position."},
        {"object rows for an unknown id",
         [](SolverInterface& x) { x.update_object_vertex_animation_targets(5, SolverInterface::Positions(9)); },
         "Invalid registration_id 5. Out of range."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call(*s);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        ASSERT_EQ(s->per_vertex_animations.size(), vertices.size());
        for (std::size_t i = 0; i < vertices.size(); ++i) EXPECT_EQ(s->per_vertex_animations[i].position, vertices[i].position);
        EXPECT_EQ(s->per_body_animations[0].translation, bodies[0].translation);
        EXPECT_EQ(s->per_body_animations[0].rotation, bodies[0].rotation);
    }
}

TEST(Animation, FrameCopiesAndRestartKeepTheFrameCounter) {
    PinnedScene s;
    HostSimulationData& sim = s.sim();
    for (uint frame = 0; frame < 10; ++frame) {
        s->physics_step_prev_operation();
        // Stand-in for the step's result: every DOF and vertex moved by a known amount.
        for (float3& q : sim.sa_q) q = q + float3(0.0f, -0.01f, 0.0f);
        sim.sa_x = sim.sa_x_initial;
        for (float3& x : sim.sa_x) x = x + float3(0.0f, -0.01f * static_cast<float>(frame + 1), 0.0f);
        sim.sa_vert_v = sim.sa_vert_v_initial;
        sim.sa_v = sim.sa_v_frame;
        s->physics_step_post_operation();
    }
    EXPECT_EQ(s->scene_params->current_frame, 10u);
    EXPECT_EQ(sim.sa_x_frame, sim.sa_x);
    EXPECT_EQ(sim.sa_q_frame, sim.sa_q);
    EXPECT_NE(sim.sa_x_frame, sim.sa_x_initial);
    s->restart_system();
    EXPECT_EQ(s->scene_params->current_frame, 10u);
    EXPECT_EQ(sim.sa_x_frame, sim.sa_x_initial);
    EXPECT_EQ(sim.sa_q_frame, sim.sa_q_initial);
    EXPECT_EQ(sim.sa_v_frame, sim.sa_v_initial);
    EXPECT_EQ(sim.sa_vert_v_frame, sim.sa_vert_v_initial);
    // The restart leaves the working state and the targets alone.
    EXPECT_NE(sim.sa_q, sim.sa_q_initial);
    EXPECT_EQ(s->per_vertex_animations.size(), 2u);
}

// A frame records its path in use_gpu as it starts; a frame that is undone (here by a target
// written past the update checks, which puts a non-finite value into the Newton system)
// leaves use_gpu, the pinned velocities and the frame counter as they were.
TEST(Animation, AnUndoneFrameLeavesUseGpuAsItWas) {
    for (const bool gpu : {false, true}) {
        SCOPED_TRACE(gpu ? "device frame" : "host frame");
        PinnedScene s;
        SceneParams& p = *s->scene_params;
        p.use_self_collision = false;
        p.print_pcg_info = p.print_collision_info = false;
        const auto step = [&] { gpu ? s->physics_step_GPU() : s->physics_step_CPU(); };
        p.use_gpu = !gpu;
        const std::vector<float3> v = s.sim().sa_v_frame;
        const std::array<float, 3> target = s->per_vertex_animations[1].position;
        s->per_vertex_animations[1].position = {1e30f, 0.0f, 0.0f};
        EXPECT_THROW(step(), NonFiniteSystemError);
        EXPECT_EQ(p.use_gpu, !gpu);
        EXPECT_EQ(s.sim().sa_v_frame, v);
        EXPECT_EQ(p.current_frame, 0u);
        // A frame that completes keeps the path it took.
        s->per_vertex_animations[1].position = target;
        step();
        EXPECT_EQ(p.use_gpu, gpu);
        EXPECT_EQ(p.current_frame, 1u);
    }
}

TEST(Animation, DefaultAnimationsMoveTheTargetsAlongTheirScripts) {
    Initializer::FixedPointDefaultAnimation slide;
    slide.use_translate = true;
    slide.translate = float3(0.5f, 0.0f, -1.0f);  // length per time unit
    WorldData cloth = cloth_grid(3, 0.1f, "cloth");
    cloth.set_pinned_verts_from_indices({2, 6}, 1e3f, slide);
    WorldData cube = rigid_cube("cube");
    cube.translation = float3(0.0f, 2.0f, 0.0f);
    cube.set_pinned_verts_from_indices({0}, 1e3f, slide);
    SolverFixture f({cube, cloth});
    f.init();
    f->scene_params->implicit_dt = 0.1f;
    f->scene_params->current_frame = 3;  // t = 0.3
    const auto rest = f->per_vertex_animations;
    f->update_default_animations();
    ASSERT_EQ(f->per_vertex_animations.size(), 2u);
    for (uint i = 0; i < 2; ++i) {
        const float3 moved = float3(rest[i].position[0], rest[i].position[1], rest[i].position[2]) + 0.3f * slide.translate;
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(f->per_vertex_animations[i].position[c], moved[c], 1e-6f);
    }
    const auto& body = f->per_body_animations.at(0);
    EXPECT_NEAR(body.translation[0], 0.15f, 1e-6f);
    EXPECT_NEAR(body.translation[1], 2.0f, 1e-6f);
    EXPECT_NEAR(body.translation[2], -0.3f, 1e-6f);
}

TEST(Animation, BookkeepingBeforeInitialisationIsRefused) {
    NewtonSolver solver;
    EXPECT_THROW(solver.physics_step_prev_operation(), std::runtime_error);
    EXPECT_THROW(solver.physics_step_post_operation(), std::runtime_error);
    EXPECT_THROW(solver.update_per_vertex_animation(0, 0, {0, 0, 0}), std::runtime_error);
    EXPECT_NO_THROW(solver.restart_system());
}

}  // namespace
}  // namespace qrl::test
