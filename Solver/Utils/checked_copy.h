#pragma once
// Whole-vector copies between host vectors whose lengths are fixed by data initialisation.
// A length mismatch is a broken invariant, not an input error: it is fatal.

#include "Compute/log.h"
#include "Solver/Utils/cpu_parallel.h"

#include <vector>

namespace CpuParallel {

/// dst = src element by element, in parallel; fatal "Buffer size mismatch {} != {}" when
/// the two lengths differ.
template <typename T>
void checked_copy(const std::vector<T>& src, std::vector<T>& dst) {
    if (src.size() != dst.size()) compute::log_fatal("Buffer size mismatch {} != {}", src.size(), dst.size());
    parallel_copy(src, dst);
}

}  // namespace CpuParallel
