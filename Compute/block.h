#pragma once
// Block kernels: a body runs once per block of up to 256 threads and is written as phases
// over the block's threads. Locals of the body are the block's shared memory; a
// PerThread<T> array is one register per thread; the boundary between two phases
// (two for_each_thread loops) is a block barrier.

#include "types.h"

#include <array>

namespace compute {

inline constexpr uint block_size = 256;
inline constexpr uint warp_size = 32;
inline constexpr uint warps_per_block = block_size / warp_size;

/// One value per thread of a block.
template <typename T>
using PerThread = std::array<T, block_size>;

class BlockContext {
public:
    BlockContext(uint block_index, uint first_index, uint num_threads)
        : block_index_(block_index), first_index_(first_index), num_threads_(num_threads) {}

    uint block_index() const { return block_index_; }
    /// Number of threads of this block that exist (the last block may be partial).
    uint num_threads() const { return num_threads_; }
    /// Dispatch index of the block's thread t.
    uint dispatch_index(uint t) const { return first_index_ + t; }
    uint first_index() const { return first_index_; }
    /// Number of warps holding at least one existing thread.
    uint num_warps() const { return (num_threads_ + warp_size - 1) / warp_size; }
    /// Lanes of warp w whose threads exist, as a 32-bit mask.
    std::uint32_t warp_mask(uint w) const {
        uint first = w * warp_size;
        if (first >= num_threads_) return 0u;
        uint n = num_threads_ - first;
        return n >= warp_size ? 0xFFFFFFFFu : ((1u << n) - 1u);
    }

    /// One phase: f(t) for every existing thread t in ascending order.
    template <typename F>
    void for_each_thread(F&& f) const {
        for (uint t = 0; t < num_threads_; ++t) f(t);
    }
    /// One phase per warp: f(w, mask) for every warp holding existing threads.
    template <typename F>
    void for_each_warp(F&& f) const {
        for (uint w = 0, n = num_warps(); w < n; ++w) f(w, warp_mask(w));
    }

private:
    uint block_index_;
    uint first_index_;
    uint num_threads_;
};

}  // namespace compute
