/*
 * Compacts passing indices in two parallel passes: a sum sizes the result, then a scan places each
 * index.
 */
#include "Solver/SimulationCore/active_indices.h"

#include "Solver/Utils/cpu_parallel.h"

namespace qrl::Initializer {

std::vector<uint> fn_get_active_indices(const std::function<bool(uint)>& pred, uint n) {
    const uint count = CpuParallel::parallel_for_and_reduce_sum<uint>(0, n, [&](uint i) { return pred(i) ? 1u : 0u; });
    std::vector<uint> result(count);
    CpuParallel::parallel_for_and_scan<int>(
        0, n, [&](uint i) { return pred(i) ? 1 : 0; },
        [&](uint i, int before, int through) {
            // A passing index raises the running count by one, so its slot is the number of
            // passing indices before it.
            if (through - before == 1) result[static_cast<uint>(through - 1)] = i;
        },
        0, 256);
    return result;
}

}  // namespace qrl::Initializer
