// The row-position kernels of the keyed primitive CSR: gather the counts of the touched
// rows, scatter their scanned offsets back to the slots, and reset their fill cursors.
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_device_shaders.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_keyed_csr_kernel.h"

namespace qrl {

void DevicePRPPrecomputeShaders::compile_batch_keyed_csr(AsyncCompiler& compiler) {
    using compute::thread_kernel;
    const compute::Device& device = compiler.device;
    const compute::ShaderOption& option = compiler.option;
    fn_keyed_csr_gather_row_counts = device.compile(
        thread_kernel([](uint i, VU slot_values, VU rows, VU out, VU counter, uint n) {
            prp_keyed_csr_gather_row_counts(i, slot_values, rows, out, counter, n);
        }),
        option);
    fn_keyed_csr_scatter_row_offsets = device.compile(
        thread_kernel([](uint i, VU slot_values, VU rows, VU in, VU counter, uint n) {
            prp_keyed_csr_scatter_row_offsets(i, slot_values, rows, in, counter, n);
        }),
        option);
    fn_keyed_csr_clear_row_cursors = device.compile(
        thread_kernel([](uint i, VU slot_values, VU rows, VU counter, uint n) {
            prp_keyed_csr_clear_row_cursors(i, slot_values, rows, counter, n);
        }),
        option);
}

}  // namespace qrl
