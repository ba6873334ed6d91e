// The Jacobi-preconditioned conjugate gradient on host and device: an SPD block system (a
// grid Laplacian plus a diagonal mass) against a dense solve, matching host and device
// iterates, the table of early outcomes, the statistics, the fatal checks as death tests,
// and the two-stage device reductions for more than 65536 DOFs.

#include "Solver/LinearSolver/precond_cg.h"

#include "Solver/LinearSolver/precond_cg_kernel.h"
#include "Solver/LinearSolver/sparse_matrix_product.h"
#include "Solver/SimulationSolver/energy_assembly.h"
#include "support/linear_system_fixtures.h"
#include "support/test_scenes.h"
#include "Solver/Utils/non_finite_error.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qrl {
namespace {

using T3 = MatrixTriplet3x3;

/// A k x k grid of DOFs coupled to their grid neighbours (and, with `diagonal_only`, to
/// nothing), with both solver forms compiled and the real sparse product as the callback.
struct PcgScene : test::LinearSystemScene {
    // Holds the scene parameters that the solver reads. Tests change pcg_iter_count,
    // print_pcg_info, current_nonlinear_iter and collect_iteration_debug through it before calling
    // solve.
    test::SceneParamsScope params;
    ConjugateGradientSolver solver;
    SparseMatrixProduct product;
    // Stays empty. It goes to host_spmv with a count of 0, so the host product uses only the
    // material blocks, just as the device product does with its empty triplet view.
    std::vector<T3> no_contacts;

    // DOF i·k + j is joined by a spring to its right and lower neighbours, so an interior DOF has
    // four neighbours. For k = 24 that gives 576 DOFs and 2·24·23 = 1104 springs. With
    // diagonal_only there are no springs, so the system is block diagonal.
    static HostSimulationData grid(uint k, bool diagonal_only) {
        HostSimulationData h = test::make_layout_record(k * k);
        if (!diagonal_only) {
            for (uint i = 0; i < k; ++i)
                for (uint j = 0; j < k; ++j) {
                    if (j + 1 < k) h.stretch_springs.edges.push_back(uint2(i * k + j, i * k + j + 1));
                    if (i + 1 < k) h.stretch_springs.edges.push_back(uint2(i * k + j, (i + 1) * k + j));
                }
        }
        return h;
    }

    /// Off-diagonal blocks -I, diagonal blocks (degree + mass_i) I with masses in [0.05, 0.5],
    /// b random in [-1, 1].
    PcgScene(uint k, bool diagonal_only = false, uint seed = 1) : test::LinearSystemScene(grid(k, diagonal_only)) {
        // Builds the layout whose adjacency CSR gives each DOF's degree below. The triplets must
        // exist before the loop at 295 can overwrite their blocks.
        lay_out();
        host_reset_linear_system(host);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> mass(0.05f, 0.5f), value(-1.0f, 1.0f);
        const auto& csr = host.vert_adj_dofs_csr;
        for (uint i = 0; i < host.num_dof; ++i) {
            // Uses degree + mass on the diagonal against −1 for each neighbour. Each row's
            // diagonal then exceeds the sum of the magnitudes of its off-diagonal entries by the
            // mass, so the system stays positive definite.
            host.sa_cgA_diag[i] = (float(csr[i + 1] - csr[i]) + mass(rng)) * identity_float3x3();
            host.sa_cgB[i] = float3(value(rng), value(rng), value(rng));
        }
        // Only triplets flagged as holding a block receive −I. Padding keeps its flag word
        // untouched, and every triplet keeps its original indices.
        for (auto& t : host.sa_cgA_offdiag_triplet)
            if (t.indices[2] & T3::flag_has_block) t = make_matrix_triplet(t.indices[0], t.indices[1], t.indices[2], -identity_float3x3());
        // Turns off the info line so it does not clutter the log. StatisticsAndInfoLine turns it
        // back on.
        params.params->print_pcg_info = false;
        // Runs last, so the upload carries the filled diagonal, right-hand side and off-diagonal
        // blocks.
        finish();
    }

    /// Uploads the system and compiles both the solver and the product.
    void finish() {
        upload();
        solver.host_sim_data = &host;
        solver.sim_data = &dev;
        // Compiles the solver and the product through one compiler. The product is given dev, so
        // upload has already run when it is compiled.
        AsyncCompiler compiler(device);
        solver.compile(compiler);
        product.compile(compiler, dev);
    }

    // Calls host_spmv in its non-consistent (parallel) form, with no contact triplets.
    ConjugateGradientSolver::HostProduct host_product() {
        return [this](const std::vector<float3>& p, std::vector<float3>& q) { host_spmv(host, no_contacts, 0, p, q, false); };
    }
    // Calls device_spmv with an empty triplet view and a contact count of 0.
    ConjugateGradientSolver::DeviceProduct device_product() {
        return [this](const compute::Buffer<float3>& p, compute::Buffer<float3>& q) {
            product.device_spmv(stream, p.view(), q.view(), {}, 0);
        };
    }

    // Re-sends only b and the diagonal blocks. Tests and table setups edit these on the host after
    // construction. Changes to off-diagonal triplets made after finish() would not reach the
    // device.
    void upload_system() {
        stream << dev.sa_cgB.copy_from(host.sa_cgB.data()) << dev.sa_cgA_diag.copy_from(host.sa_cgA_diag.data())
               << compute::synchronize();
    }

    // The energy callback always returns 0. The device path uploads first, so it sees any host
    // edits made since the last solve. The returned result is a copy of last_result.
    PcgSolveResult solve(bool on_device, std::optional<float> lambda = std::nullopt) {
        const std::function<double()> energy = [] { return 0.0; };
        if (on_device) {
            upload_system();
            solver.device_solve(stream, device_product(), energy, lambda);
        } else {
            solver.host_solve(stream, host_product(), energy, lambda);
        }
        return solver.last_result;
    }

    /// The dense matrix A + λS and the dense solution of (A + λS) x = b.
    Eigen::VectorXd dense_solution(float lambda = 0.0f) const {
        Eigen::MatrixXd a = test::dense_system(host.sa_cgA_diag, host.sa_cgA_offdiag_triplet,
                                               static_cast<uint>(host.sa_cgA_offdiag_triplet.size()));
        for (uint i = 0; i < host.num_dof; ++i)
            for (int c = 0; c < 3; ++c) a(3 * i + c, 3 * i + c) += lambda * pcg_regularization_scale(host.sa_cgA_diag[i]);
        return a.ldlt().solve(test::to_dense(host.sa_cgB));
    }
};

// Measures the difference relative to the norm of b, so b must not be zero.
double relative_difference(const Eigen::VectorXd& a, const Eigen::VectorXd& b) { return (a - b).norm() / b.norm(); }

TEST(ConjugateGradientSolver, SolvesTheGridSystemOnHostAndDevice) {
    PcgScene scene(24);
    for (const float lambda : {0.0f, 0.5f}) {
        SCOPED_TRACE(lambda);
        // Maps λ = 0 to nullopt, so the unregularised call is checked too. That call must still
        // report a regularization_factor of 0.
        const std::optional<float> l = lambda > 0.0f ? std::optional<float>(lambda) : std::nullopt;
        const Eigen::VectorXd expected = scene.dense_solution(lambda);
        const PcgSolveResult host = scene.solve(false, l);
        const Eigen::VectorXd host_x = test::to_dense(scene.host.sa_cgX);
        EXPECT_TRUE(host.converged) << host.reason;
        EXPECT_LE(host.relative_residual, 1e-6f);
        EXPECT_GT(host.iterations, 5u);
        EXPECT_EQ(host.reason, "");
        EXPECT_EQ(host.regularization_factor, lambda);
        EXPECT_LT(relative_difference(host_x, expected), 1e-4);
        double max_norm = 0.0;
        // Takes the largest Euclidean norm of any DOF's 3-vector, not the largest single
        // component. This is what infinity_norm is compared against.
        for (const float3& x : scene.host.sa_cgX) max_norm = std::max(max_norm, std::sqrt(double(glm::dot(x, x))));
        EXPECT_NEAR(host.infinity_norm, max_norm, 1e-6 * max_norm);

        const PcgSolveResult dev = scene.solve(true, l);
        EXPECT_TRUE(dev.converged) << dev.reason;
        EXPECT_LE(dev.relative_residual, 1e-6f);
        // Host and device may differ by one iteration, since their float sums are rounded
        // differently.
        EXPECT_NEAR(double(dev.iterations), double(host.iterations), 1.0);
        EXPECT_LT(relative_difference(test::to_dense(scene.host.sa_cgX), host_x), 1e-4);
        EXPECT_EQ(scene.download(scene.dev.sa_cgX), scene.host.sa_cgX);
    }
    // The iterates match, not only the solutions: stop both after five updates.
    scene.params.params->pcg_iter_count = 5;
    scene.solve(false);
    const Eigen::VectorXd host5 = test::to_dense(scene.host.sa_cgX);
    const PcgSolveResult r = scene.solve(true);
    EXPECT_EQ(r.iterations, 5u);
    EXPECT_EQ(r.reason.rfind("plateau: relative residual ", 0), 0u);
    EXPECT_LT(relative_difference(test::to_dense(scene.host.sa_cgX), host5), 1e-5);
}

// One row of the outcome table. reason is matched as a prefix. relative_residual < 0 skips its
// check. iterations is compared exactly. x_zero requires a zero solution and a zero infinity_norm.
// warns requires the "PCG did not converge" log line.
struct OutcomeCase {
    const char* name;
    std::function<void(PcgScene&)> setup;
    std::optional<float> lambda;
    bool use_negative_product;
    bool converged;
    std::string reason;  // a prefix
    float relative_residual;  // < 0: not checked
    uint iterations;
    bool x_zero;
    bool warns;
};

// Makes gtest print the case name instead of the struct's raw bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class ConjugateGradientOutcomes : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(ConjugateGradientOutcomes, HostAndDeviceReportTheSameOutcome) {
    const OutcomeCase& c = GetParam();
    for (const bool on_device : {false, true}) {
        SCOPED_TRACE(on_device ? "device" : "host");
        // Builds a fresh scene for each side, so a setup's edits to parameters or to b never leak
        // into the other run.
        PcgScene scene(6);
        if (c.setup) c.setup(scene);
        const std::function<double()> energy = [] { return 0.0; };
        test::LogCapture log;
        // Negating q turns the product into −A. The first curvature pᵀ(A+λS)p is then negative,
        // and the solver must stop before its first update.
        if (c.use_negative_product) {
            if (on_device) {
                scene.upload_system();
                scene.solver.device_solve(
                    scene.stream,
                    [&](const compute::Buffer<float3>& p, compute::Buffer<float3>& q) {
                        scene.product.device_spmv(scene.stream, p.view(), q.view(), {}, 0);
                        // Downloads q, negates it on the host and copies it back on the same
                        // stream, so the solver sees −A·p.
                        std::vector<float3> v = scene.download(q);
                        for (float3& e : v) e = -e;
                        scene.stream << q.copy_from(v.data());
                    },
                    energy, c.lambda);
            } else {
                scene.solver.host_solve(
                    scene.stream,
                    [&](const std::vector<float3>& p, std::vector<float3>& q) {
                        // Uses the consistent host form here, unlike host_product().
                        host_spmv(scene.host, scene.no_contacts, 0, p, q, true);
                        for (float3& e : q) e = -e;
                    },
                    energy, c.lambda);
            }
        } else {
            scene.solve(on_device, c.lambda);
        }
        const PcgSolveResult& r = scene.solver.last_result;
        EXPECT_EQ(r.converged, c.converged);
        // rfind(prefix, 0) == 0 holds exactly when the reason starts with the expected prefix.
        EXPECT_EQ(r.reason.rfind(c.reason, 0), 0u) << r.reason;
        if (c.relative_residual >= 0.0f) {
            EXPECT_EQ(r.relative_residual, c.relative_residual);
        }
        EXPECT_EQ(r.iterations, c.iterations);
        // None of the table's cases may trigger a regularization retry or the adaptive retry.
        EXPECT_EQ(r.regularization_retries, 0u);
        EXPECT_FALSE(r.adaptive_retry_used);
        if (c.x_zero) {
            EXPECT_EQ(r.infinity_norm, 0.0f);
            for (const float3& x : scene.host.sa_cgX) EXPECT_EQ(x, float3(0.0f));
        }
        EXPECT_EQ(log.text().find("PCG did not converge") != std::string::npos, c.warns) << log.text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConjugateGradientOutcomes,
    ::testing::Values(
        OutcomeCase{"zero_rhs", [](PcgScene& s) { std::fill(s.host.sa_cgB.begin(), s.host.sa_cgB.end(), float3(0.0f)); },
                    std::nullopt, false, true, "", 0.0f, 0, true, false},
        OutcomeCase{"iteration_cap_zero", [](PcgScene& s) { s.params.params->pcg_iter_count = 0; }, std::nullopt, false, false,
                    "pcg_iter_count is zero; linear solve skipped", 1.0f, 0, true, true},
        OutcomeCase{"iteration_cap_one", [](PcgScene& s) { s.params.params->pcg_iter_count = 1; }, std::nullopt, false, false,
                    "plateau: relative residual ", -1.0f, 1, false, true},
        OutcomeCase{"negative_curvature", nullptr, std::nullopt, true, false, "non-positive pT(A+lambda S)p", 1.0f, 0, true, true},
        OutcomeCase{"rhs_only_in_dropped_components",
                    [](PcgScene& s) {
                        // Sets every diagonal block's (2,2) entry to −1 and keeps only the z
                        // component of b. The only right-hand side then lies in components whose
                        // diagonal is negative, and the expected outcome is "non-positive rTz"
                        // with zero iterations.
                        for (auto& d : s.host.sa_cgA_diag) d[2][2] = -1.0f;
                        for (auto& b : s.host.sa_cgB) b = float3(0.0f, 0.0f, b.z);
                    },
                    std::nullopt, false, false, "non-positive rTz", 1.0f, 0, true, true}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

TEST(ConjugateGradientSolver, NegativeZeroLambdaSolvesTheUnregularisedSystem) {
    PcgScene scene(6);
    // −0.0 passes the non-negative check, so the solution must match the unregularised dense
    // solve.
    const PcgSolveResult r = scene.solve(false, -0.0f);
    EXPECT_TRUE(r.converged);
    EXPECT_GT(r.iterations, 0u);
    EXPECT_LT(relative_difference(test::to_dense(scene.host.sa_cgX), scene.dense_solution()), 1e-4);
}

// Uses default-constructed records, so num_dof is not set by any layout. Both solve forms must
// converge at once without ever calling the product.
TEST(ConjugateGradientSolver, NoDofsConvergesWithoutCallingTheProduct) {
    test::SceneParamsScope params;
    HostSimulationData host;
    DeviceSimulationData dev;
    compute::Context context("");
    compute::Device device = context.create_device("cpu");
    compute::Stream stream = device.create_stream();
    ConjugateGradientSolver solver;
    solver.host_sim_data = &host;
    solver.sim_data = &dev;
    AsyncCompiler compiler(device);
    solver.compile(compiler);
    bool called = false;
    solver.host_solve(
        stream, [&](const std::vector<float3>&, std::vector<float3>&) { called = true; }, [] { return 0.0; }, std::nullopt);
    EXPECT_TRUE(solver.last_result.converged);
    EXPECT_EQ(solver.last_result.iterations, 0u);
    // Clears the result so the checks below can only pass if device_solve writes its own result.
    solver.last_result = {};
    solver.device_solve(
        stream, [&](const compute::Buffer<float3>&, compute::Buffer<float3>&) { called = true; }, [] { return 0.0; }, 0.25f);
    EXPECT_TRUE(solver.last_result.converged);
    EXPECT_EQ(solver.last_result.relative_residual, 0.0f);
    EXPECT_EQ(solver.last_result.infinity_norm, 0.0f);
    // Even without DOFs, the device result reports the λ it was given.
    EXPECT_EQ(solver.last_result.regularization_factor, 0.25f);
    EXPECT_FALSE(called);
}

TEST(ConjugateGradientSolver, StatisticsAndInfoLine) {
    PcgScene scene(6);
    SceneParams& p = *scene.params.params;
    p.print_pcg_info = true;
    p.current_nonlinear_iter = 3;
    test::LogCapture log;
    scene.solve(false);
    const PcgSolveResult second = scene.solve(true, 0.5f);
    // The current nonlinear iteration is printed padded to width 2, hence the two spaces before 3.
    EXPECT_NE(log.text().find("  In newton iter  3, CPU PCG steps = "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("  In newton iter  3, GPU PCG steps = "), std::string::npos);
    EXPECT_NE(log.text().find("lambda = 5.0e-01 (0 retries)"), std::string::npos);
    auto& info = p.prp_debug_info;
    // The count covers both solves, while the iteration, residual and λ statistics come from the
    // second (device) solve.
    EXPECT_EQ(info.uint_stats["pcg_solve_total_count"], 2u);
    EXPECT_EQ(info.uint_stats["pcg_iterations"], second.iterations);
    EXPECT_EQ(info.uint_stats["nonlinear_iter"], 3u);
    EXPECT_EQ(info.uint_stats["pcg_solve_upgraded_count"], 0u);
    EXPECT_EQ(info.float_stats["pcg_regularization_factor"], 0.5f);
    EXPECT_EQ(info.float_stats["pcg_relative_residual"], second.relative_residual);
    EXPECT_TRUE(info.bool_stats["pcg_converged"]);

    // With collect_iteration_debug off, a solve records no statistics. info is cleared first so
    // that any entry would show.
    p.collect_iteration_debug = false;
    info = {};
    scene.solve(false);
    EXPECT_TRUE(info.uint_stats.empty() && info.float_stats.empty() && info.bool_stats.empty());
}

TEST(ConjugateGradientSolverDeathTest, BadRegularizationIsFatalNonFiniteSystemsThrow) {
    // The threadsafe style re-runs the test binary for each death test, so the stream and device
    // threads created before it do not interfere.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const bool on_device : {false, true}) {
        // A negative, NaN or infinite λ is fatal on both sides. Non-finite system data, in
        // contrast, throws NonFiniteSystemError.
        for (const float lambda : {-1.0f, nan, std::numeric_limits<float>::infinity()}) {
            PcgScene scene(4);
            EXPECT_DEATH(scene.solve(on_device, lambda), "Invalid PCG regularization factor .*must be finite and non-negative");
        }
        PcgScene scene(4);
        // The NaN sits off the block's diagonal, yet it still makes the Jacobi preconditioner
        // non-finite, reported at λ = 0.
        scene.host.sa_cgA_diag[5][1][0] = nan;  // off the diagonal of the block
        qrl_test::expect_error<NonFiniteSystemError>([&] { scene.solve(on_device); },
                                                     on_device ? "GPU PCG cannot construct a finite Jacobi preconditioner at lambda=0.0e+00"
                                                               : "CPU PCG cannot construct a finite Jacobi preconditioner at lambda=0.0e+00");
    }
    // The device builds the preconditioner before it looks at b.
    PcgScene scene(4);
    // b is zero, which in the table converges at once. The infinite diagonal entry still raises
    // the preconditioner error on the device.
    std::fill(scene.host.sa_cgB.begin(), scene.host.sa_cgB.end(), float3(0.0f));
    scene.host.sa_cgA_diag[0][0][0] = std::numeric_limits<float>::infinity();
    qrl_test::expect_error<NonFiniteSystemError>([&] { scene.solve(true); }, "GPU PCG cannot construct");
    // Restores the diagonal, so that the only fault left is the NaN in b. The CPU names the
    // right-hand side, while the GPU reports the initial residual.
    scene.host.sa_cgA_diag[0][0][0] = 1.0f;
    scene.host.sa_cgB[3].y = nan;
    qrl_test::expect_error<NonFiniteSystemError>([&] { scene.solve(false); }, "CPU PCG right-hand side contains NaN or Inf.");
    qrl_test::expect_error<NonFiniteSystemError>([&] { scene.solve(true); }, "GPU PCG initial residual is invalid");
}

// More than 65536 DOFs: 274 first-stage blocks, so the second stage's threads each sum
// several partials. The reduced r·r, r·z and p·q equal double-precision sums to float
// rounding, and a diagonal system is solved in one update.
TEST(ConjugateGradientSolver, TwoStageReductionsBeyond65536Dofs) {
    const uint k = 265;  // 70225 DOFs
    PcgScene scene(k, true, 9);
    ASSERT_GT(scene.host.num_dof, 65536u);
    auto& s = scene.solver;
    const uint n = scene.host.num_dof;
    const uint reduce_threads = 256;
    // Runs one setup step by hand. It zeroes result slot 3, initialises with x = 0 so r = b,
    // builds Jacobi at λ = 0, and sets z = D⁻¹r. It reduces r·r and r·z, sets p = z with β = 0,
    // copies r into q, and reduces p·q.
    scene.stream << s.fn_reset_float(scene.dev.sa_pcg_reduce_result.view(3, 1)).dispatch(1) << s.fn_pcg_init().dispatch(n)
                 << s.fn_build_jacobi(0.0f).dispatch(n) << s.fn_apply_jacobi().dispatch(n)
                 << s.fn_reduce_rr_rz().dispatch(reduce_threads) << s.fn_update_p(0.0f).dispatch(n)
                 << scene.dev.sa_cgQ.copy_from(scene.dev.sa_cgR.view()) << s.fn_block_dot_pq().dispatch(n)
                 << s.fn_reduce_dot_pq().dispatch(reduce_threads);
    const std::vector<float> scalars = scene.download(scene.dev.sa_pcg_reduce_result);
    // Forms the reference sums in double. With x = 0, r = b and z = b / diagonal entry, because
    // all three diagonal entries of a block are equal.
    double rr = 0.0, rz = 0.0;
    for (uint i = 0; i < n; ++i) {
        const float3 b = scene.host.sa_cgB[i];
        const double inv = 1.0 / double(scene.host.sa_cgA_diag[i][0][0]);
        for (int c = 0; c < 3; ++c) {
            rr += double(b[c]) * b[c];
            rz += double(b[c]) * b[c] * inv;
        }
    }
    EXPECT_NEAR(scalars[0], rr, 1e-5 * rr);
    EXPECT_NEAR(scalars[1], rz, 1e-5 * rz);
    EXPECT_NEAR(scalars[2], rz, 1e-5 * rz);  // p = z and q = r give p·q = r·z
    // Slot 3 was reset at the start and must still be zero after the reductions.
    EXPECT_EQ(scalars[3], 0.0f);

    // Jacobi is the exact inverse here, so the first update reaches the solution and the solve
    // stops after one iteration.
    const PcgSolveResult r = scene.solve(true);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.iterations, 1u);
    double error = 0.0, norm = 0.0;
    for (uint i = 0; i < n; ++i) {
        const double inv = 1.0 / double(scene.host.sa_cgA_diag[i][0][0]);
        for (int c = 0; c < 3; ++c) {
            const double x = scene.host.sa_cgB[i][c] * inv;
            error += (scene.host.sa_cgX[i][c] - x) * (scene.host.sa_cgX[i][c] - x);
            norm += x * x;
        }
    }
    // The relative error against x = b / diagonal, summed over all components, must stay below
    // 1e-6.
    EXPECT_LT(std::sqrt(error / norm), 1e-6);
}

}  // namespace
}  // namespace qrl
