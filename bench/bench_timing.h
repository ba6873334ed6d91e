#pragma once
// Timing helper of the benchmarks: the best wall time of several runs.

#include <algorithm>
#include <chrono>

namespace qrl::bench {

/// The shortest of `repeats` runs of f, in seconds.
template <typename F>
double best_seconds(int repeats, F&& f) {
    using Clock = std::chrono::steady_clock;
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

}  // namespace qrl::bench
