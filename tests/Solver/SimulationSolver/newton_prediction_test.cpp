// Prediction and velocity update: a table of settings over one system with a free soft DOF,
// a pinned soft DOF and an affine body (translation and three columns), each case checked
// against the closed-form targets and run on the host loop and the kernels alike.

#include "Solver/SimulationSolver/newton_prediction.h"
#include "support/newton_step_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace qrl {
namespace {

using test::StepSystem;

// DOF indices in the fixture's order: the free and pinned soft DOFs first, then the affine body's
// translation; indices 3 to 5, its columns, get no gravity in the expected targets below.
constexpr uint kFree = 0, kPinned = 1, kTranslation = 2;  // columns are 3, 4, 5

// One prediction setting: name only labels failures, and the defaults give a dynamic run with a
// single substep.
struct ModeCase {
    std::string name;
    bool quasi_static = false;
    bool static_mode = false;
    uint num_substep = 1;
};

/// The system with distinct start, initial and velocity values per DOF.
StepSystem make_system() {
    StepSystem s(2, 3);
    for (uint d = 0; d < s.host.num_dof; ++d) {
        // Counting from 1 keeps DOF 0 off zero, so each DOF's start, initial and velocity values
        // differ and a mix-up shows; DOF 2 gets start (3, 6, -3), initial (-3, 0.5, 3), velocity
        // (0.3, -0.2, 0.3).
        const float f = static_cast<float>(d + 1);
        s.host.sa_q_step_start[d] = float3(f, 2.0f * f, -f);
        s.host.sa_q_initial[d] = float3(-f, 0.5f, f);
        s.host.sa_v[d] = float3(0.1f * f, -0.2f, 0.3f);
    }
    // Pinned before the upload so the device copy carries the pin too.
    s.pin_dof(kPinned);
    s.upload();
    return s;
}

void expect_near3(const float3& a, const float3& b, const std::string& what) {
    // Relative tolerance 1e-5 * (1 + |b|): a target of 6 allows 7e-5, a target near 0 about 1e-5.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], 1e-5f * (1.0f + std::fabs(b[k]))) << what << " component " << k;
}

TEST(NewtonPrediction, TargetsPerDofKindAndModeOnHostAndDevice) {
    // When both switches are set, the expectation below takes the static branch: the initial
    // position as base and no velocity term.
    const ModeCase setups[] = {{"dynamic"}, {"quasi-static", true}, {"static", false, true},
                            {"both switches act as static", true, true}, {"two substeps", false, false, 2}};
    for (const ModeCase& setup : setups) {
        StepSystem s = make_system();
        SceneParams params;
        params.implicit_dt = 0.02f;
        params.num_substep = setup.num_substep;
        params.gravity = float3(0.0f, -9.8f, 0.5f);
        params.use_quasi_static_mode = setup.quasi_static;
        params.use_static_mode = setup.static_mode;
        // The substep length: 0.02 / 2 = 0.01 for two substeps, so the gravity term h * h * g.y is
        // -9.8e-5 * 0.98... i.e. 1e-4 * -9.8 = -0.00098.
        const float h = 0.02f / static_cast<float>(setup.num_substep);
        const float3 g = params.gravity;

        host_predict_position(s.host, params);
        NewtonPrediction prediction;
        AsyncCompiler compiler(s.gpu.device);
        // The kernels must be compiled against the device arrays before device_predict_position
        // can run.
        prediction.compile(compiler, compiler.option, s.dev);
        prediction.device_predict_position(s.gpu.stream, params, s.host.num_dof);
        const std::vector<float3> device_tilde = s.download(s.dev.sa_q_tilde);

        for (uint d = 0; d < s.host.num_dof; ++d) {
            // Dynamic DOF 0 with h = 0.02: (1, 2, -1) + 0.02 * (0.1, -0.2, 0.3) + 0.0004 * (0,
            // -9.8, 0.5) = (1.002, 1.99208, -0.9938).
            const float3 base = setup.static_mode ? s.host.sa_q_initial[d] : s.host.sa_q_step_start[d];
            // The pinned DOF and the affine columns get no gravity term.
            const bool gravity_acts = d == kFree || d == kTranslation;
            // Both quasi-static and static mode drop the velocity term.
            const bool with_velocity = !setup.quasi_static && !setup.static_mode;
            const float3 expected =
                base + (with_velocity ? h * s.host.sa_v[d] : float3(0.0f)) + (gravity_acts ? h * h * g : float3(0.0f));
            const std::string what = setup.name + ", DOF " + std::to_string(d);
            expect_near3(s.host.sa_q_tilde[d], expected, what + " (host)");
            // Bitwise, not within tolerance: the kernel must give exactly the host loop's numbers.
            EXPECT_EQ(device_tilde[d], s.host.sa_q_tilde[d]) << what << ": kernel and host loop differ";
        }
    }
}

// Quasi-static drops velocity and the pin drops gravity, so nothing is added and the start must
// come back to the bit.
TEST(NewtonPrediction, PinnedDofInQuasiStaticModeStaysExactlyAtItsStart) {
    StepSystem s = make_system();
    SceneParams params;
    params.use_quasi_static_mode = true;
    host_predict_position(s.host, params);
    EXPECT_EQ(s.host.sa_q_tilde[kPinned], s.host.sa_q_step_start[kPinned]);
}

struct VelocityCase {
    std::string name;
    float damping;
    uint num_substep;
    bool fix_scene;
};

TEST(NewtonPrediction, VelocityUpdateOnHostAndDevice) {
    const VelocityCase cases[] = {
        {"damped", 2.0f, 1, false}, {"damping 0", 0.0f, 1, false}, {"two substeps", 2.0f, 2, false},
        {"fix_scene", 2.0f, 1, true}};
    for (const VelocityCase& c : cases) {
        StepSystem s = make_system();
        for (uint d = 0; d < s.host.num_dof; ++d) {
            // Displacement from the step start: (0.01 * d, -0.02, 0), so DOF 3 moved by (0.03,
            // -0.02, 0) and DOF 0 only in y.
            s.host.sa_q[d] = s.host.sa_q_step_start[d] + float3(0.01f * static_cast<float>(d), -0.02f, 0.0f);
        }
        // Uploaded after setting sa_q so the kernels see the same moved positions.
        s.upload();
        // Copy of the state before the update, the oracle for every expectation.
        const HostSimulationData before = s.host;
        SceneParams params;
        params.implicit_dt = 0.02f;
        params.num_substep = c.num_substep;
        params.damping_rate = c.damping;
        params.fix_scene = c.fix_scene;
        const float h = 0.02f / static_cast<float>(c.num_substep);

        host_update_velocity(s.host, params);
        NewtonPrediction prediction;
        AsyncCompiler compiler(s.gpu.device);
        prediction.compile(compiler, compiler.option, s.dev);
        prediction.device_update_velocity(s.gpu.stream, params, s.host.num_dof);
        const auto dev_q = s.download(s.dev.sa_q);
        const auto dev_v = s.download(s.dev.sa_v);
        const auto dev_start = s.download(s.dev.sa_q_step_start);

        for (uint d = 0; d < s.host.num_dof; ++d) {
            const std::string what = c.name + ", DOF " + std::to_string(d);
            if (c.fix_scene) {
                // With fix_scene the positions fall back to the step start and velocity and step
                // start stay as they were.
                EXPECT_EQ(s.host.sa_q[d], before.sa_q_step_start[d]) << what;
                EXPECT_EQ(s.host.sa_v[d], before.sa_v[d]) << what;
                EXPECT_EQ(s.host.sa_q_step_start[d], before.sa_q_step_start[d]) << what;
            } else {
                const float3 displacement = before.sa_q[d] - before.sa_q_step_start[d];
                // DOF 1, damped: (0.01, -0.02, 0) / 0.02 = (0.5, -1, 0), times exp(-0.04) ≈
                // 0.9608, gives about (0.4804, -0.9608, 0).
                const float3 expected = displacement / h * std::exp(-c.damping * h);
                expect_near3(s.host.sa_v[d], expected, what);
                // exp(0) is exactly 1, so without damping the velocity must equal the plain
                // quotient to the bit.
                if (c.damping == 0.0f) {
                    EXPECT_EQ(s.host.sa_v[d], displacement / h) << what;
                }
                // The step start moves to the new positions, which themselves stay put.
                EXPECT_EQ(s.host.sa_q_step_start[d], before.sa_q[d]) << what;
                EXPECT_EQ(s.host.sa_q[d], before.sa_q[d]) << what;
            }
            // The device result must match the host loop's to the bit in every case, fix_scene
            // included.
            EXPECT_EQ(dev_q[d], s.host.sa_q[d]) << what;
            EXPECT_EQ(dev_v[d], s.host.sa_v[d]) << what;
            EXPECT_EQ(dev_start[d], s.host.sa_q_step_start[d]) << what;
        }
    }
}

}  // namespace
}  // namespace qrl
