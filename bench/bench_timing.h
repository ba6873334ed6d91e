#pragma once
// Timing helpers shared by the benchmarks: the best wall time of repeated runs and the
// measured copy bandwidth that memory floors are computed against.

#include "Compute/compute.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace qrl::bench {

/// The shortest of `repetitions` runs of f, in seconds.
template <typename F>
double best_seconds(int repetitions, F&& f) {
    double best = 1e30;
    for (int r = 0; r < repetitions; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

/// Bytes per second of a large parallel copy (read + write counted).
inline double measure_bandwidth() {
    const std::size_t bytes = std::size_t(1) << 29;
    std::vector<char> a(bytes, 1), b(bytes, 2);
    const double s = best_seconds(5, [&] { compute::parallel_copy_bytes(b.data(), a.data(), bytes); });
    return 2.0 * static_cast<double>(bytes) / s;
}

}  // namespace qrl::bench
