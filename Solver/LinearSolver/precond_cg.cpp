/*
 * Solves the regularised Newton system (A + λS)x = b with Jacobi-preconditioned conjugate
 * gradients, once on the CPU over host vectors and once on the GPU through compiled kernels, with
 * the product by A supplied by the caller. compile must run before device_solve: it captures raw
 * pointers into the device buffers and builds the init, update, regularisation, Jacobi and
 * two-stage dot-product kernels. Both paths start from x = 0 and r = b, take their convergence,
 * breakdown and step decisions from pcg_iteration_head and pcg_step_length, and throw
 * NonFiniteSystemError on a non-finite quantity. The result ends up in last_result, which
 * write_pcg_statistics records in the scene parameters.
 */
#include "Solver/LinearSolver/precond_cg.h"

#include "Compute/atomic.h"
#include "Compute/block.h"
#include "Compute/log.h"
#include "Solver/LinearSolver/precond_cg_kernel.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/non_finite_error.h"
#include "Solver/Utils/reduce_helper.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>

namespace qrl {

using compute::BlockContext;
using compute::BufferView;
using compute::PerThread;

namespace {

// Threshold on |r|/|b|; the GPU path divides by |r0| instead, which is the same number because r0
// = b.
constexpr float kTolerance = 1e-6f;
/// Slots of `sa_cg_scalars`: r·r, r·z, p·(A+λS)p and the preconditioner failure flag.
constexpr uint kSlotRR = 0, kSlotRZ = 1, kSlotPQ = 2, kSlotJacobiFailed = 3;

// Warp-level sum for the block reductions; templated so that the same functor serves the float and
// float2 partials.
struct WarpSum {
    template <typename T>
    T operator()(const T* lanes, std::uint32_t mask) const {
        return ParallelIntrinsic::warp_reduce_op_sum(lanes, mask);
    }
};

/// Sum of a·b over all elements: per block of 256 in element order, the block sums added in
/// block order from 0, so the result does not depend on the number of threads.
float host_dot(const std::vector<float3>& a, const std::vector<float3>& b) {
    return CpuParallel::parallel_for_and_reduce_sum<float>(0, static_cast<uint>(a.size()),
                                                           [&](uint i) { return pcg_dot(a[i], b[i]); });
}

/// Largest Euclidean length of an element.
float host_max_norm(const std::vector<float3>& x) {
    // The seed 0 is the result for an empty vector.
    return CpuParallel::parallel_for_and_reduce<float>(
        0, static_cast<uint>(x.size()), [&](uint i) { return std::sqrt(pcg_dot(x[i], x[i])); },
        [](float a, float b) { return std::max(a, b); }, 0.0f);
}

// True when any element has a NaN or infinite component; false for an empty vector.
bool any_non_finite(const std::vector<float3>& v) {
    return CpuParallel::parallel_for_and_reduce<bool>(
        0, static_cast<uint>(v.size()), [&](uint i) { return !all_finite(v[i]); },
        [](bool a, bool b) { return a || b; }, false);
}

/// λ from the optional (0 when absent); fatal unless finite and not negative (-0 passes).
float validated_lambda(std::optional<float> lambda) {
    const float l = lambda.value_or(0.0f);
    // The isfinite test must come first because NaN < 0 is false and would slip past the sign test
    // alone.
    if (!std::isfinite(l) || l < 0.0f) {
        compute::log_fatal("Invalid PCG regularization factor {}. The internal override must be finite and non-negative.", l);
    }
    return l;
}

/// Throws NonFiniteSystemError unless the scalar is finite: "<tag> PCG <what> became NaN or Inf at lambda=…, step k."
void require_finite(float value, const char* tag, const char* what, float lambda, uint k) {
    if (!std::isfinite(value)) {
        throw_non_finite("{} PCG {} became NaN or Inf at lambda={:.1e}, step {}.", tag, what, lambda, k);
    }
}

/// Throws NonFiniteSystemError when the returned direction holds a NaN or an infinity.
void require_finite_solution(const std::vector<float3>& x, const char* tag, float lambda, uint k) {
    if (any_non_finite(x)) throw_non_finite("{} PCG solution contains NaN or Inf at lambda={:.1e}, step {}.", tag, lambda, k);
}

/// The head of iteration k, shared by both paths: the relative residual |r|/|b| (stored in
/// `relative`), then convergence at the tolerance, or a stop on a non-positive r·z, or the
/// β of the next search direction (0 at k = 0). Returns nullopt when the loop ends here.
std::optional<float> pcg_iteration_head(float rr, float d0, float rz, float rz_old, uint k, const char* tag, float lambda,
                                        float& relative, PcgSolveResult& result) {
    // d0 is positive here because both callers return earlier for a zero right-hand side. Example:
    // rr = 1e-14 and d0 = 10 give relative 1e-8, which converges.
    relative = std::sqrt(rr) / d0;
    require_finite(relative, tag, "relative residual", lambda, k);
    if (relative <= kTolerance) {
        result.converged = true;
        return std::nullopt;
    }
    // r·z = rᵀMr is not positive only if the preconditioner is not positive along r, which breaks
    // the CG recurrences; the loop stops and keeps the current x.
    if (rz <= 0.0f) {
        result.reason = "non-positive rTz";
        return std::nullopt;
    }
    // At k = 0, p is still zero so β·p vanishes anyway; forcing 0 also avoids dividing by rz_old =
    // 0. Example: rz = 2 and rz_old = 8 give β = 0.25.
    const float beta = k == 0 ? 0.0f : rz / rz_old;
    require_finite(beta, tag, "beta", lambda, k);
    return beta;
}

/// The step length α = r·z / pᵀ(A + λS)p of iteration k, or nullopt (and the reason) when the
/// curvature along p is not positive.
std::optional<float> pcg_step_length(float rz, float pq, uint k, const char* tag, float lambda, PcgSolveResult& result) {
    require_finite(pq, tag, "pT(A+lambda S)p", lambda, k);
    // A non-positive curvature would give a step of the wrong sign or an infinite one, so the loop
    // stops with the last x.
    if (pq <= 0.0f) {
        result.reason = "non-positive pT(A+lambda S)p";
        return std::nullopt;
    }
    // Example: rz = 3 and pq = 12 give α = 0.25.
    const float alpha = rz / pq;
    require_finite(alpha, tag, "alpha", lambda, k);
    return alpha;
}

std::string plateau_reason(float relative_residual, uint k) {
    // Both callers use this only when the loop ended unconverged with no reason set, which happens
    // only when the iteration cap is reached.
    return fmt::format("plateau: relative residual {:.9g} after {} iterations", relative_residual, k);
}

void log_pcg_not_converged(const char* tag, const PcgSolveResult& r) {
    // The warning carries the step count, residual, |x|∞ and λ, so an unconverged solve still
    // reports where it stopped.
    compute::log_warning(
        "{} PCG did not converge; returning the last finite direction: steps = {}, relative residual = {:.9g}, |x|_inf = "
        "{:.3e}, lambda = {:.1e} ({} retries), reason = {}",
        tag, r.iterations, r.relative_residual, r.infinity_norm, r.regularization_factor, r.regularization_retries, r.reason);
}

void write_pcg_statistics(const char* tag, const PcgSolveResult& r) {
    // Statistics go into the shared scene parameters: the total counters accumulate across solves,
    // while the other entries are overwritten by each solve.
    SceneParams& params = get_scene_params();
    if (params.collect_iteration_debug) {
        auto& info = params.prp_debug_info;
        info.uint_stats["frame"] = params.current_frame;
        info.uint_stats["nonlinear_iter"] = params.current_nonlinear_iter;
        info.uint_stats["pcg_regularization_retries"] = r.regularization_retries;
        info.uint_stats["pcg_iterations"] = r.iterations;
        info.uint_stats["pcg_solve_total_count"] += 1;
        info.uint_stats["pcg_solve_total_retries"] += r.regularization_retries;
        // A solve counts as upgraded when it needed at least one regularisation retry.
        info.uint_stats["pcg_solve_upgraded_count"] += r.regularization_retries != 0 ? 1u : 0u;
        info.float_stats["pcg_regularization_factor"] = r.regularization_factor;
        info.float_stats["pcg_relative_residual"] = r.relative_residual;
        info.float_stats["pcg_infinity_norm"] = r.infinity_norm;
        info.bool_stats["pcg_converged"] = r.converged;
        info.bool_stats["pcg_adaptive_retry_used"] = r.adaptive_retry_used;
    }
    // Only converged solves are printed here; unconverged ones were already reported through
    // log_pcg_not_converged.
    if (params.print_pcg_info && r.converged) {
        compute::log_info("  In newton iter {:2}, {} PCG steps = {:3}, error = {:7.6f}, |x|_inf = {:.3e}, lambda = {:.1e} ({} retries{})",
                          params.current_nonlinear_iter, tag, r.iterations, r.relative_residual, r.infinity_norm,
                          r.regularization_factor, r.regularization_retries, r.adaptive_retry_used ? ", adaptive" : "");
    }
}

}  // namespace

void ConjugateGradientSolver::compile(AsyncCompiler& compiler) {
    // The kernels below capture raw pointers from these device buffers, so the buffers must exist
    // before compile.
    if (sim_data == nullptr) compute::log_fatal("ConjugateGradientSolver::compile needs the device simulation data");
    const DeviceSimulationData& d = *sim_data;
    const uint* num_dof = d.sa_num_dof.data();
    float3* x = d.sa_cgX.data();
    const float3* b = d.sa_cgB.data();
    const float3x3* diag = d.sa_cgA_diag.data();
    float3x3* minv = d.sa_cgMinv.data();
    float3* p = d.sa_cgP.data();
    float3* q = d.sa_cgQ.data();
    float3* r = d.sa_cgR.data();
    float3* z = d.sa_cgZ.data();
    float* partials = d.sa_block_result.data();
    float* scalars = d.sa_pcg_reduce_result.data();
    // The reset and reduction kernels use default options, while the per-element kernels use the
    // compiler's option.
    const compute::ShaderOption defaults;
    const compute::ShaderOption& option = compiler.option;
    auto& device = compiler.device;

    fn_reset_float3 = device.compile(compute::thread_kernel([](uint i, BufferView<float3> v) { v[i] = float3(0.0f); }), defaults);
    fn_reset_float = device.compile(compute::thread_kernel([](uint i, BufferView<float> v) { v[i] = 0.0f; }), defaults);
    fn_reset_uint = device.compile(compute::thread_kernel([](uint i, BufferView<uint> v) { v[i] = 0u; }), defaults);
    // Same start as the CPU path: x = 0 and r = b, the residual of a zero guess; p, q and z are
    // cleared so that β·p is zero at the first step.
    fn_pcg_init = device.compile(compute::thread_kernel([=](uint i) {
        x[i] = float3(0.0f);
        r[i] = b[i];
        p[i] = float3(0.0f);
        q[i] = float3(0.0f);
        z[i] = float3(0.0f);
    }),
                                 option);
    // First stage of p·q: each block writes the sum over its threads to partials[block], one
    // partial per 256 elements, as the second stage's nb assumes.
    fn_block_dot_pq = device.compile(compute::block_kernel([=](BlockContext& blk) {
        PerThread<float> v;
        blk.for_each_thread([&](uint t) {
            const uint i = blk.dispatch_index(t);
            v[t] = pcg_dot(p[i], q[i]);
        });
        partials[blk.block_index()] = ParallelIntrinsic::block_reduce(blk, v, WarpSum{});
    }),
                                     defaults);
    // Second stages: one block of at most 256 threads; thread t sums the partials of blocks
    // t, t + 256, ... in increasing order, then the block reduction combines the threads.
    fn_reduce_dot_pq = device.compile(compute::block_kernel([=](BlockContext& blk) {
        // nb = ceil(num_dof / 256) partials, read from device memory instead of a dispatch
        // argument; for example, num_dof = 1000 gives 4.
        const uint nb = (num_dof[0] + 255u) / 256u;
        PerThread<float> v;
        blk.for_each_thread([&](uint t) {
            float s = 0.0f;
            for (uint k = blk.dispatch_index(t); k < nb; k += 256u) s += partials[k];
            v[t] = s;
        });
        const float total = ParallelIntrinsic::block_reduce(blk, v, WarpSum{});
        if (blk.block_index() == 0) scalars[kSlotPQ] = total;
    }),
                                      defaults);
    // New search direction p = z + βp; each element reads its old p before overwriting it, so no
    // second buffer is needed.
    fn_update_p = device.compile(compute::thread_kernel([=](uint i, float beta) { p[i] = z[i] + beta * p[i]; }), option);
    // x and r move by the same α, which keeps r = b − (A + λS)x up to rounding when q holds (A +
    // λS)p.
    fn_update_x_r = device.compile(compute::thread_kernel([=](uint i, float alpha) {
        x[i] = x[i] + alpha * p[i];
        r[i] = r[i] - alpha * q[i];
    }),
                                   option);
    fn_add_regularization = device.compile(compute::thread_kernel([=](uint i, float lambda) {
        // For λ = 0 the kernel leaves q unchanged, matching the CPU path, which skips this loop.
        if (lambda > 0.0f) q[i] = q[i] + pcg_regularization_term(diag[i], lambda, p[i]);
    }),
                                           option);
    // Any failing element sets the shared flag to 1 through an atomic exchange; device_solve
    // clears the flag before this kernel and reads it back afterwards.
    fn_build_jacobi = device.compile(compute::thread_kernel([=](uint i, float lambda) {
        bool failed = false;
        minv[i] = pcg_jacobi_block(diag[i], lambda, failed);
        if (failed) compute::atomic_exchange(scalars[kSlotJacobiFailed], 1.0f);
    }),
                                     option);
    // Applies z = M⁻¹r and, in the same pass, stores the per-block sums of r·r and r·z as the pair
    // (2b, 2b + 1); partials is shared with the p·q reduction, which runs at another point in the
    // stream order.
    fn_apply_jacobi = device.compile(compute::block_kernel([=](BlockContext& blk) {
        PerThread<float2> v;
        blk.for_each_thread([&](uint t) {
            const uint i = blk.dispatch_index(t);
            z[i] = minv[i] * r[i];
            v[t] = float2(pcg_dot(r[i], r[i]), pcg_dot(r[i], z[i]));
        });
        const float2 total = ParallelIntrinsic::block_reduce(blk, v, WarpSum{});
        partials[2 * blk.block_index()] = total.x;
        partials[2 * blk.block_index() + 1] = total.y;
    }),
                                     option);
    fn_reduce_rr_rz = device.compile(compute::block_kernel([=](BlockContext& blk) {
        const uint nb = (num_dof[0] + 255u) / 256u;
        PerThread<float2> v;
        blk.for_each_thread([&](uint t) {
            float2 s(0.0f);
            for (uint k = blk.dispatch_index(t); k < nb; k += 256u) s += float2(partials[2 * k], partials[2 * k + 1]);
            v[t] = s;
        });
        const float2 total = ParallelIntrinsic::block_reduce(blk, v, WarpSum{});
        if (blk.block_index() == 0) {
            scalars[kSlotRR] = total.x;
            scalars[kSlotRZ] = total.y;
        }
    }),
                                     defaults);
}

PcgSolveResult ConjugateGradientSolver::host_solve_core(const HostProduct& product, std::optional<float> lambda_opt) {
    // λ is validated before any vector is touched, so an invalid factor stops the solve with the
    // buffers unchanged.
    const float lambda = validated_lambda(lambda_opt);
    HostSimulationData& sim = *host_sim_data;
    SceneParams& params = get_scene_params();
    PcgSolveResult result;
    result.regularization_factor = lambda;
    const uint n = static_cast<uint>(sim.sa_cgX.size());
    // An empty system converges with zero iterations and logs nothing.
    if (n == 0) {
        result.converged = true;
        return result;
    }
    const std::vector<float3>& b = sim.sa_cgB;
    std::vector<float3>& x = sim.sa_cgX;
    std::vector<float3>& r = sim.sa_cgR;
    std::vector<float3>& z = sim.sa_cgZ;
    std::vector<float3>& p = sim.sa_cgP;
    std::vector<float3>& q = sim.sa_cgQ;
    std::vector<float3x3>& minv = sim.sa_cgMinv;
    const std::vector<float3x3>& diag = sim.sa_cgA_diag;

    // Checked before the dot product so that a NaN entry is reported as such; finite entries can
    // still overflow bb to infinity, which the next check catches.
    if (any_non_finite(b)) throw_non_finite("CPU PCG right-hand side contains NaN or Inf.");
    const float bb = host_dot(b, b);
    if (!(bb >= 0.0f) || !std::isfinite(bb)) throw_non_finite("CPU PCG right-hand-side norm is invalid: {}.", bb);

    // The reset comes before the early returns, so a zero right-hand side or a zero iteration cap
    // returns x = 0.
    CpuParallel::parallel_for(0, n, [&](uint i) {
        x[i] = float3(0.0f);
        r[i] = b[i];
        p[i] = float3(0.0f);
        q[i] = float3(0.0f);
        z[i] = float3(0.0f);
    });
    if (bb == 0.0f) {
        result.converged = true;
        return result;
    }
    // With no iterations allowed, x stays 0, and the relative residual of that guess is |b|/|b| =
    // 1.
    if (params.pcg_iter_count == 0) {
        result.relative_residual = 1.0f;
        result.reason = "pcg_iter_count is zero; linear solve skipped";
        log_pcg_not_converged("CPU", result);
        return result;
    }

    std::atomic<bool> failed{false};
    // Each block is inverted on its own; the flag only records whether any inversion failed, so
    // relaxed ordering is enough because it is read after the loop has finished.
    CpuParallel::parallel_for(0, n, [&](uint i) {
        bool f = false;
        minv[i] = pcg_jacobi_block(diag[i], lambda, f);
        if (f) failed.store(true, std::memory_order_relaxed);
    });
    if (failed.load()) {
        throw_non_finite(
            "CPU PCG cannot construct a finite Jacobi preconditioner at lambda={:.1e}; the Hessian diagonal contains NaN or Inf.",
            lambda);
    }

    uint k = 0;
    float rz_old = 0.0f;
    float relative = 1.0f;
    // d0 = |b| is positive here because bb == 0 returned earlier.
    const float d0 = std::sqrt(bb);
    while (true) {
        if (k >= params.pcg_iter_count) break;
        params.current_pcg_it = k;
        // z = M r together with r·r and r·z.
        const float2 rr_rz = CpuParallel::parallel_for_and_reduce_sum<float2>(0, n, [&](uint i) {
            z[i] = minv[i] * r[i];
            return float2(pcg_dot(r[i], r[i]), pcg_dot(r[i], z[i]));
        });
        const float rr = rr_rz.x, rz = rr_rz.y;
        if (!(rr >= 0.0f) || !std::isfinite(rr) || !std::isfinite(rz)) {
            throw_non_finite("CPU PCG residual became invalid at lambda={:.1e}, step {} (rTr={}, rTz={}).", lambda, k, rr, rz);
        }
        // rz_old holds the r·z of the previous completed step and is used only for β when k > 0.
        const std::optional<float> next_beta = pcg_iteration_head(rr, d0, rz, rz_old, k, "CPU", lambda, relative, result);
        if (!next_beta) break;
        const float beta = *next_beta;
        CpuParallel::parallel_for(0, n, [&](uint i) { p[i] = z[i] + beta * p[i]; });
        // product writes A·p into q; the regularisation term is added on top of that result.
        product(p, q);
        if (lambda > 0.0f) {
            CpuParallel::parallel_for(0, n, [&](uint i) { q[i] = q[i] + pcg_regularization_term(diag[i], lambda, p[i]); });
        }
        const std::optional<float> step = pcg_step_length(rz, host_dot(p, q), k, "CPU", lambda, result);
        if (!step) break;
        const float alpha = *step;
        // x, r and the new r·r come from one sweep; the new r·r serves only the early convergence
        // test, and the next head recomputes it together with r·z.
        const float rr_new = CpuParallel::parallel_for_and_reduce_sum<float>(0, n, [&](uint i) {
            x[i] = x[i] + alpha * p[i];
            r[i] = r[i] - alpha * q[i];
            return pcg_dot(r[i], r[i]);
        });
        // k counts completed steps, so the errors and the result below refer to the step just
        // finished.
        ++k;
        if (!(rr_new >= 0.0f) || !std::isfinite(rr_new)) {
            throw_non_finite("CPU PCG updated residual became invalid at lambda={:.1e}, step {} (rTr={}).", lambda, k, rr_new);
        }
        relative = std::sqrt(rr_new) / d0;
        require_finite(relative, "CPU", "updated relative residual", lambda, k);
        if (relative <= kTolerance) {
            result.converged = true;
            break;
        }
        // Updated only when the loop continues, for the β of the next head.
        rz_old = rz;
    }
    if (!result.converged && result.reason.empty()) result.reason = plateau_reason(relative, k);
    // An unconverged solve still returns its direction, but only if every entry is finite.
    require_finite_solution(x, "CPU", lambda, k);
    result.relative_residual = relative;
    result.infinity_norm = host_max_norm(x);
    result.iterations = k;
    if (!result.converged) log_pcg_not_converged("CPU", result);
    return result;
}

void ConjugateGradientSolver::host_solve(compute::Stream& /*stream*/, const HostProduct& product,
                                         const std::function<double()>& /*energy*/, std::optional<float> lambda) {
    // The stream and the energy callback are ignored on the CPU path.
    last_result = host_solve_core(product, lambda);
    write_pcg_statistics("CPU", last_result);
}

void ConjugateGradientSolver::device_solve(compute::Stream& stream, const DeviceProduct& product,
                                           const std::function<double()>& /*energy*/, std::optional<float> lambda_opt) {
    const float lambda = validated_lambda(lambda_opt);
    HostSimulationData& host = *host_sim_data;
    DeviceSimulationData& dev = *sim_data;
    SceneParams& params = get_scene_params();
    PcgSolveResult result;
    result.regularization_factor = lambda;
    const uint n = static_cast<uint>(host.sa_cgX.size());
    if (n == 0) {
        result.converged = true;
        last_result = result;
        write_pcg_statistics("GPU", last_result);
        return;
    }
    // One second-stage thread per first-stage block, capped at 256 because the reduction kernels
    // fold extra partials with a stride of 256. Example: n = 100000 gives 391 blocks, so 256
    // threads, and thread 0 sums partials 0 and 256.
    const uint reduce_threads = std::min((n + 255u) / 256u, 256u);
    float* scalars = host.sa_pcg_reduce_result.data();
    auto& device_scalars = dev.sa_pcg_reduce_result;

    // One batch clears the failure flag, sets x = 0 and r = b, builds the Jacobi blocks, forms z
    // with r·r and r·z, and copies slots 0 to 3 back; the synchronize makes the host copy
    // readable.
    stream << fn_reset_float(device_scalars.view(kSlotJacobiFailed, 1)).dispatch(1) << fn_pcg_init().dispatch(n)
           << fn_build_jacobi(lambda).dispatch(n) << fn_apply_jacobi().dispatch(n) << fn_reduce_rr_rz().dispatch(reduce_threads)
           << device_scalars.view(0, 4).copy_to(scalars) << compute::synchronize();
    if (scalars[kSlotJacobiFailed] != 0.0f) {
        throw_non_finite(
            "GPU PCG cannot construct a finite Jacobi preconditioner at lambda={:.1e}; the Hessian diagonal contains NaN or Inf.",
            lambda);
    }
    // r0 = b, so these initial sums also validate the right-hand side; there is no separate scan
    // of b as on the CPU.
    const float rr0 = scalars[kSlotRR];
    float rz = scalars[kSlotRZ];
    if (!(rr0 >= 0.0f) || !std::isfinite(rr0) || !std::isfinite(rz)) {
        throw_non_finite(
            "GPU PCG initial residual is invalid at lambda={:.1e} (rTr={}, rTz={}); the right-hand side or Hessian diagonal "
            "contains NaN or Inf.",
            lambda, rr0, rz);
    }

    uint k = 0;
    float relative = 0.0f;
    // A zero right-hand side converges with the x = 0 left by the init kernel and a relative
    // residual of 0.
    if (rr0 == 0.0f) {
        result.converged = true;
    } else if (params.pcg_iter_count == 0) {
        relative = 1.0f;
        result.reason = "pcg_iter_count is zero; linear solve skipped";
    } else {
        float rz_old = 0.0f;
        float rr = rr0;
        const float d0 = std::sqrt(rr0);
        // Each iteration synchronises twice: once to read p·q for α, and once to read r·r and r·z
        // for the convergence test and the next β.
        while (true) {
            if (k >= params.pcg_iter_count) break;
            params.current_pcg_it = k;
            // For k > 0 the residual was already tested at the end of the previous step; the head
            // also checks r·z and forms β.
            const std::optional<float> beta = pcg_iteration_head(rr, d0, rz, rz_old, k, "GPU", lambda, relative, result);
            if (!beta) break;
            stream << fn_update_p(*beta).dispatch(n);
            product(dev.sa_cgP, dev.sa_cgQ);
            // The regularisation kernel is dispatched even for λ = 0, where it leaves q unchanged.
            stream << fn_add_regularization(lambda).dispatch(n) << fn_block_dot_pq().dispatch(n)
                   << fn_reduce_dot_pq().dispatch(reduce_threads) << device_scalars.view(kSlotPQ, 1).copy_to(scalars + kSlotPQ)
                   << compute::synchronize();
            const std::optional<float> alpha = pcg_step_length(rz, scalars[kSlotPQ], k, "GPU", lambda, result);
            if (!alpha) break;
            // Unlike the CPU loop, which forms z at the next head, the GPU forms z and both dot
            // products right after the update, so a single readback serves both the convergence
            // test and the next β.
            stream << fn_update_x_r(*alpha).dispatch(n) << fn_apply_jacobi().dispatch(n)
                   << fn_reduce_rr_rz().dispatch(reduce_threads) << device_scalars.view(0, 2).copy_to(scalars)
                   << compute::synchronize();
            rr = scalars[kSlotRR];
            const float rz_new = scalars[kSlotRZ];
            if (!(rr >= 0.0f) || !std::isfinite(rr) || !std::isfinite(rz_new)) {
                throw_non_finite("GPU PCG updated residual became invalid at lambda={:.1e}, step {} (rTr={}, rTz={}).", lambda,
                                   k + 1, rr, rz_new);
            }
            relative = std::sqrt(rr) / d0;
            require_finite(relative, "GPU", "updated relative residual", lambda, k + 1);
            ++k;
            // rz_old and rz advance after every completed step, before the convergence break;
            // neither is used after the loop.
            rz_old = rz;
            rz = rz_new;
            if (relative <= kTolerance) {
                result.converged = true;
                break;
            }
        }
    }
    if (!result.converged && result.reason.empty()) result.reason = plateau_reason(relative, k);
    // The solution is copied back even when unconverged, so that the finite check and |x|∞ run on
    // the host.
    stream << dev.sa_cgX.copy_to(host.sa_cgX.data()) << compute::synchronize();
    require_finite_solution(host.sa_cgX, "GPU", lambda, k);
    result.relative_residual = relative;
    result.infinity_norm = host_max_norm(host.sa_cgX);
    result.iterations = k;
    last_result = result;
    if (!result.converged) log_pcg_not_converged("GPU", last_result);
    write_pcg_statistics("GPU", last_result);
}

}  // namespace qrl
