// The cluster culling group of the device PRP kernel set: union-find start, compression and
// convergence, cluster statistics, per-task selection and culling. The bodies live in
// prp_cluster_culling_kernel.h.
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_cluster_culling_kernel.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_device_shaders.h"

namespace qrl {

// Builds the twelve cluster culling kernels and stores each in its matching fn_ member; each comes
// from a default-constructed kernel functor defined in the included kernel header, and all use the
// compiler's shader option.
void DevicePRPPrecomputeShaders::compile_cluster_culling(AsyncCompiler& compiler) {
    const compute::Device& device = compiler.device;
    const compute::ShaderOption& option = compiler.option;
    // These three are the union-find steps: parent initialisation, path compression and the
    // convergence test.
    fn_cc_init_parent = device.compile(compute::thread_kernel(PrpCcInitParentKernel{}), option);
    fn_cc_compress = device.compile(compute::thread_kernel(PrpCcCompressKernel{}), option);
    fn_cc_check_converged = device.compile(compute::thread_kernel(PrpCcCheckConvergedKernel{}), option);
    // The root statistics kernels: reset, accumulation, then dense ids for the roots.
    fn_reset_root_stats = device.compile(compute::thread_kernel(PrpResetRootStatsKernel{}), option);
    fn_accumulate_root_stats = device.compile(compute::thread_kernel(PrpAccumulateRootStatsKernel{}), option);
    fn_assign_dense_root_ids = device.compile(compute::thread_kernel(PrpAssignDenseRootIdsKernel{}), option);
    // Coverage is first marked, then counted, per candidate root.
    fn_mark_root_coverage = device.compile(compute::thread_kernel(PrpMarkRootCoverageKernel{}), option);
    fn_count_root_coverage = device.compile(compute::thread_kernel(PrpCountRootCoverageKernel{}), option);
    // Root keys feed the per-task root choice, whose result is written out once per task.
    fn_root_canonical_key_low = device.compile(compute::thread_kernel(PrpRootCanonicalKeyLowKernel{}), option);
    fn_select_task_root = device.compile(compute::thread_kernel(PrpSelectTaskRootKernel{}), option);
    fn_write_task_selection = device.compile(compute::thread_kernel(PrpWriteTaskSelectionKernel{}), option);
    // The last step culls each task's hits to its selected component.
    fn_cull_to_selected_component =
        device.compile(compute::thread_kernel(PrpCullToSelectedComponentKernel{}), option);
}

}  // namespace qrl
