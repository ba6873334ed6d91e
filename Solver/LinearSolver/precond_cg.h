#pragma once
// The Newton system's linear solve: a Jacobi-preconditioned conjugate gradient for
// (A + λS) x = b, where A is applied through a matrix-vector product that the caller
// supplies, b is `sa_cgB`, and S is the non-negative diagonal scaling with one third of the
// trace of each DOF's diagonal block (λ optional, 0 when absent). Every solve starts from
// x = 0 and stops at the relative residual 1e-6, at the iteration cap `pcg_iter_count`, or
// when a curvature (r·z or p·(A+λS)p) is not positive; the last iterate is returned as the
// direction in every case. Non-finite numbers anywhere in the iteration (right-hand side,
// preconditioner, scalars, direction) throw NonFiniteSystemError: they follow from the
// scene's values, and the frame step undoes the frame. A regularisation factor that is
// negative or not finite is a broken invariant (fatal): the setting is checked before.
//
// Host form: loops over the host vectors with reductions whose per-block partials are
// combined in block order (reproducible for any thread count). Device form: the twelve
// kernels below on the caller's stream, two-stage block reductions into `sa_cg_scalars`
// (`sa_pcg_reduce_result`), and every decision taken on the host from read-back scalars.
// Vectors used: `sa_cgB`, `sa_cgA_diag` (read), `sa_cgMinv`, `sa_cgX`, `sa_cgR`, `sa_cgZ`,
// `sa_cgP`, `sa_cgQ`, and on the device `sa_block_result` and `sa_num_dof`.

#include "Compute/buffer.h"
#include "Compute/shader.h"
#include "Compute/stream.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/Utils/async_compiler.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qrl {

/// The result of one conjugate-gradient solve.
struct PcgSolveResult {
    float regularization_factor = 0.0f;  // λ used; 0 when none was given
    float relative_residual = 0.0f;      // |r| / |b| at the end of the solve
    float infinity_norm = 0.0f;          // largest Euclidean length of a DOF's step
    std::uint32_t regularization_retries = 0;
    std::uint32_t iterations = 0;        // completed updates
    bool converged = false;
    bool adaptive_retry_used = false;
    std::string reason;                  // empty when converged
};

class ConjugateGradientSolver {
public:
    using HostProduct = std::function<void(const std::vector<float3>&, std::vector<float3>&)>;
    using DeviceProduct = std::function<void(const compute::Buffer<float3>&, compute::Buffer<float3>&)>;

    /// Builds the twelve kernels against the device record's vectors (the data pointers must
    /// be set and the vectors sized; they must not be re-created afterwards).
    void compile(AsyncCompiler& compiler);

    /// Solves on the host into the host `sa_cgX` and stores the result in `last_result`.
    /// The stream and the energy callback are not used.
    void host_solve(compute::Stream& stream, const HostProduct& product, const std::function<double()>& energy,
                    std::optional<float> lambda);
    /// Solves on the device; x ends in the device and the host `sa_cgX`.
    void device_solve(compute::Stream& stream, const DeviceProduct& product, const std::function<double()>& energy,
                      std::optional<float> lambda);
    /// The host iteration itself.
    PcgSolveResult host_solve_core(const HostProduct& product, std::optional<float> lambda);

    // Kernels, in build order.
    compute::Shader<compute::BufferView<float3>> fn_reset_float3;
    compute::Shader<compute::BufferView<float>> fn_reset_float;
    compute::Shader<compute::BufferView<uint>> fn_reset_uint;
    compute::Shader<> fn_pcg_init;
    compute::Shader<> fn_block_dot_pq;
    compute::Shader<> fn_reduce_dot_pq;
    compute::Shader<float> fn_update_p;
    compute::Shader<float> fn_update_x_r;
    compute::Shader<float> fn_add_regularization;
    compute::Shader<float> fn_build_jacobi;
    compute::Shader<> fn_apply_jacobi;
    compute::Shader<> fn_reduce_rr_rz;

    // Non-owning data pointers, set before compile.
    HostMeshData* host_mesh_data = nullptr;
    DeviceMeshData* mesh_data = nullptr;
    HostSimulationData* host_sim_data = nullptr;
    DeviceSimulationData* sim_data = nullptr;

    PcgSolveResult last_result;
};

}  // namespace qrl
