// Step application: the DOF-to-vertex map, uniform and per-DOF interpolation on host and
// device over a system of soft vertices and one affine body, and the fatal checks.

#include "Solver/SimulationSolver/step_application.h"
#include "support/newton_step_fixtures.h"

#include <gtest/gtest.h>

#include <random>

namespace qrl {
namespace {

using test::StepSystem;

// There are three soft DOFs, each driving one vertex, followed by one affine body with four DOFs
// (translation and three columns) and four vertices. That gives 7 DOFs and 7 vertices in total.
constexpr uint kSoft = 3, kBodyVerts = 4;
// The body's DOFs are kBody through kBody + 3.
constexpr uint kBody = kSoft;  // first DOF of the body

/// Random DOF values, steps and body-frame coordinates.
StepSystem random_system(unsigned seed) {
    // Host arrays are filled from a fixed seed, then upload copies them to the device, so host
    // loops and kernels start from equal inputs.
    StepSystem s(kSoft, kBodyVerts);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    auto r3 = [&] { return float3(u(rng), u(rng), u(rng)); };
    for (uint d = 0; d < s.host.num_dof; ++d) {
        s.host.sa_q_iter_start[d] = r3();
        s.host.sa_dq[d] = r3();
    }
    for (uint v = 0; v < s.host.num_verts_total; ++v) {
        s.host.sa_scaled_model_x[v] = r3();
        s.host.sa_x_iter_start[v] = r3();
        s.host.sa_dx[v] = r3();
    }
    s.upload();
    return s;
}

// Compiles the step kernels against the device buffers of `s`, so it must be called after those
// buffers exist.
StepApplication compiled(StepSystem& s) {
    StepApplication step;
    AsyncCompiler compiler(s.gpu.device);
    step.compile(compiler, compiler.option, s.dev);
    return step;
}

TEST(StepApplication, QToXMapsSoftVerticesAndAffineBodies) {
    StepSystem s = random_system(1);
    // Identity body at the origin: every body vertex lands on its body-frame coordinates.
    s.host.sa_q[kBody] = float3(0.0f);
    s.host.sa_q[kBody + 1] = float3(1, 0, 0);
    s.host.sa_q[kBody + 2] = float3(0, 1, 0);
    s.host.sa_q[kBody + 3] = float3(0, 0, 1);
    host_apply_q_to_x(s.host, s.host.sa_q, s.host.sa_x);
    for (uint v = 0; v < kSoft; ++v) EXPECT_EQ(s.host.sa_x[v], s.host.sa_q[v]);
    for (uint v = kSoft; v < kSoft + kBodyVerts; ++v) EXPECT_EQ(s.host.sa_x[v], s.host.sa_scaled_model_x[v]);

    // A general affine map against A·X + t with A's columns from the three column DOFs,
    // and the kernel against the host loop.
    s.host.sa_q = s.host.sa_q_iter_start;
    // Random DOFs give a general affine map. The host result is checked against A·X + t within
    // 1e-5, because the two may sum in a different order.
    host_apply_q_to_x(s.host, s.host.sa_q, s.host.sa_x);
    const float3x3 a(s.host.sa_q[kBody + 1], s.host.sa_q[kBody + 2], s.host.sa_q[kBody + 3]);
    for (uint v = kSoft; v < kSoft + kBodyVerts; ++v) {
        const float3 expected = a * s.host.sa_scaled_model_x[v] + s.host.sa_q[kBody];
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(s.host.sa_x[v][k], expected[k], 1e-5f);
    }
    s.upload();
    StepApplication step = compiled(s);
    // The kernel is expected to match the host loop exactly.
    step.device_apply_q_to_x(s.gpu.stream, s.dev.sa_q, s.dev.sa_x);
    EXPECT_EQ(s.download(s.dev.sa_x), s.host.sa_x);
}

TEST(StepApplication, UniformInterpolationOnHostAndDevice) {
    // The values 0, 0.375 and 1 are exact in binary. A fresh system is built for each value
    // because both the host and the device overwrite q and x.
    for (float alpha : {0.0f, 0.375f, 1.0f}) {
        StepSystem s = random_system(2);
        StepApplication step = compiled(s);
        host_interpulate_dx_dq_from_scalar(s.host, alpha);
        step.device_interpulate_dx_dq_from_scalar(s.gpu.stream, alpha);
        for (uint d = 0; d < s.host.num_dof; ++d) {
            EXPECT_EQ(s.host.sa_q[d], s.host.sa_q_iter_start[d] + alpha * s.host.sa_dq[d]) << "alpha " << alpha;
        }
        for (uint v = 0; v < s.host.num_verts_total; ++v) {
            EXPECT_EQ(s.host.sa_x[v], s.host.sa_x_iter_start[v] + alpha * s.host.sa_dx[v]) << "alpha " << alpha;
        }
        EXPECT_EQ(s.download(s.dev.sa_q), s.host.sa_q);
        EXPECT_EQ(s.download(s.dev.sa_x), s.host.sa_x);
    }
}

TEST(StepApplication, PerDofLengthsMoveEachSoftDofByItsOwnAndABodyByItsFirstDof) {
    StepSystem s = random_system(3);
    // Soft DOFs get their own lengths; the body's column entries hold values that must be
    // ignored in favour of the translation DOF's 0.25.
    const std::vector<float> alpha = {1.0f, 0.5f, 0.0f, 0.25f, 0.9f, 0.8f, 0.7f};
    ASSERT_EQ(alpha.size(), s.host.num_dof);
    auto alpha_buffer = s.gpu.device.create_buffer<float>(alpha.size());
    // The copy is queued on the same stream as the kernel that reads the buffer, so it runs first.
    s.gpu.stream << alpha_buffer.copy_from(alpha.data());
    StepApplication step = compiled(s);
    host_interpulate_dx_dq_from_array(s.host, alpha);
    step.device_interpulate_dx_dq_from_array(s.gpu.stream, alpha_buffer);

    for (uint d = 0; d < s.host.num_dof; ++d) {
        const float a = d < kSoft ? alpha[d] : alpha[kBody];
        EXPECT_EQ(s.host.sa_q[d], s.host.sa_q_iter_start[d] + a * s.host.sa_dq[d]) << "DOF " << d;
    }
    for (uint v = 0; v < s.host.num_verts_total; ++v) {
        // Soft vertex v is driven by soft DOF v, so the two share an index.
        const float a = v < kSoft ? alpha[v] : alpha[kBody];
        EXPECT_EQ(s.host.sa_x[v], s.host.sa_x_iter_start[v] + a * s.host.sa_dx[v]) << "vertex " << v;
    }
    EXPECT_EQ(s.download(s.dev.sa_q), s.host.sa_q);
    EXPECT_EQ(s.download(s.dev.sa_x), s.host.sa_x);

    // The body stays affine: its vertices are the map of its interpolated DOFs.
    std::vector<float3> mapped(s.host.num_verts_total);
    // The DOF-to-vertex map is linear in the DOFs (t + Σ u_k·c_k). Mapping q_start + 0.25·dq
    // therefore equals the map of q_start plus 0.25 times the map of dq, which shows the body's
    // vertices remain an affine image.
    const std::vector<float3> x_from_iter_start = [&] {
        std::vector<float3> x(s.host.num_verts_total);
        host_apply_q_to_x(s.host, s.host.sa_q_iter_start, x);
        return x;
    }();
    std::vector<float3> dx_mapped(s.host.num_verts_total);
    host_apply_q_to_x(s.host, s.host.sa_dq, dx_mapped);
    host_apply_q_to_x(s.host, s.host.sa_q, mapped);
    for (uint v = kSoft; v < s.host.num_verts_total; ++v) {
        const float3 expected = x_from_iter_start[v] + 0.25f * dx_mapped[v];
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(mapped[v][k], expected[k], 1e-5f);
    }
}

using StepApplicationDeathTest = ::testing::Test;

TEST(StepApplicationDeathTest, UnsafeLengthsAndSizesAreFatal) {
    // Each death statement runs in a child process, so each builds its own system. The values 1.5,
    // -0.5 and NaN are fatal, while 0 and 1 pass in the uniform test. An empty alpha buffer is
    // fatal, and so is an output array of 2 against 7 vertices.
    EXPECT_DEATH(
        {
            StepSystem s = random_system(4);
            host_interpulate_dx_dq_from_scalar(s.host, 1.5f);
        },
        "Alpha is not safe : 1.5");
    EXPECT_DEATH(
        {
            StepSystem s = random_system(4);
            host_interpulate_dx_dq_from_scalar(s.host, std::numeric_limits<float>::quiet_NaN());
        },
        "Alpha is not safe");
    EXPECT_DEATH(
        {
            StepSystem s = random_system(4);
            StepApplication step = compiled(s);
            step.device_interpulate_dx_dq_from_scalar(s.gpu.stream, -0.5f);
        },
        "Alpha is not safe : -0.5");
    EXPECT_DEATH(
        {
            StepSystem s = random_system(4);
            StepApplication step = compiled(s);
            step.device_interpulate_dx_dq_from_array(s.gpu.stream, compute::Buffer<float>());
        },
        "Alpha buffer is not safe");
    EXPECT_DEATH(
        {
            StepSystem s = random_system(4);
            std::vector<float3> x(2);
            host_apply_q_to_x(s.host, s.host.sa_q, x);
        },
        "Output x size mismatch 2 != 7");
}

}  // namespace
}  // namespace qrl
