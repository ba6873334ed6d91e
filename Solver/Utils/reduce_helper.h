#pragma once
// In-kernel cooperative building blocks for block kernels of 256 threads (8 warps of 32
// lanes): warp sums, minima and maxima, a block reduction built on them, a block
// exclusive scan with the block total, range allocation with one atomic per block on top
// of the scan, an in-block bitonic sort of 256 keys with companion values and a radix sort
// of a block's keys. Each helper is written as the block's phases: the caller passes the
// per-thread values of the block and gets back what the block's threads would hold.

#include "Compute/atomic.h"
#include "Compute/block.h"
#include "Compute/buffer.h"
#include "Compute/warp.h"
#include "Solver/Core/float_n.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace qrl::ParallelIntrinsic {

using compute::BlockContext;
using compute::PerThread;
using compute::warp_size;

/// Sum over the active lanes (float, float2, ...).
template <typename T>
T warp_reduce_op_sum(const T* lanes, std::uint32_t mask) {
    return compute::warp_active_sum(lanes, mask);
}
/// Component-wise minimum over the active lanes.
inline float3 warp_reduce_op_min(const float3* lanes, std::uint32_t mask) { return compute::warp_active_min(lanes, mask); }
/// Component-wise maximum over the active lanes.
inline float3 warp_reduce_op_max(const float3* lanes, std::uint32_t mask) { return compute::warp_active_max(lanes, mask); }

/// Reduction of values[t] over the block's existing threads with a warp operation: each
/// warp reduces its lanes, the warps that arrive store their partial, then the first
/// `arrived` lanes of warp 0 reduce the partials. Returns what thread t = 0 holds. The
/// number of partials is counted, not assumed, so a partial block combines exactly its
/// warps.
template <typename T, typename WarpOp>
T block_reduce(const BlockContext& block, const PerThread<T>& values, WarpOp&& warp_op) {
    std::array<T, 32> partials{};  // 32 entries although a block has only 8 warps
    uint arrived = 0;
    block.for_each_warp([&](uint w, std::uint32_t mask) {
        T v = warp_op(values.data() + w * warp_size, mask);
        if (mask & 1u) {  // lane 0 of the warp stores the warp's partial
            partials[w] = v;
            ++arrived;
        }
    });
    if (arrived == 0) return T(0);
    const std::uint32_t mask = arrived >= 32 ? 0xFFFFFFFFu : ((1u << arrived) - 1u);
    return warp_op(partials.data(), mask);
}

/// Exclusive prefix sum of values[t] over the block: offsets[t] = sum of values of the
/// threads before t. Returns the block total (what every thread's output local holds).
inline uint block_exclusive_scan(const BlockContext& block, const PerThread<uint>& values, PerThread<uint>& offsets) {
    std::array<uint, 32> warp_sums{};
    uint arrived = 0;
    // Warp prefix sums; the warp's last active lane stores the warp's sum.
    block.for_each_warp([&](uint w, std::uint32_t mask) {
        const uint base = w * warp_size;
        compute::warp_prefix_sum(values.data() + base, mask, offsets.data() + base);
        const uint last = 31u - static_cast<uint>(std::countl_zero(mask));
        warp_sums[w] = offsets[base + last] + values[base + last];
        ++arrived;
    });
    // Warp 0 turns the warp sums into their exclusive prefix; the last one adds the total.
    uint total = 0;
    if (arrived > 0) {
        std::array<uint, 32> sums = warp_sums;
        const std::uint32_t mask = arrived >= 32 ? 0xFFFFFFFFu : ((1u << arrived) - 1u);
        compute::warp_prefix_sum(sums.data(), mask, warp_sums.data());
        total = warp_sums[arrived - 1] + sums[arrived - 1];
    }
    block.for_each_thread([&](uint t) { offsets[t] += warp_sums[t / warp_size]; });
    return total;
}

/// Sorts the 256 keys of the block in place (ascending or descending) with a bitonic
/// network, moving each value with its key. k runs 2, 4, ..., 256 and j from k/2 down to
/// 1; each compare-exchange step is one phase, acted on by the lower thread of each pair.
/// Equal keys are never exchanged, so the sort is not stable.
inline void block_bitonic_sort(const BlockContext& block, std::array<std::uint16_t, 256>& values,
                               std::array<std::uint64_t, 256>& keys, bool ascending) {
    for (uint k = 2; k <= 256; k *= 2) {
        for (uint j = k / 2; j > 0; j /= 2) {
            block.for_each_thread([&](uint t) {
                const uint q = t ^ j;
                if (q <= t) return;
                const bool up = (t & k) == 0;
                const bool swap = (up == ascending) ? keys[t] > keys[q] : keys[t] < keys[q];
                if (swap) {
                    std::swap(keys[t], keys[q]);
                    std::swap(values[t], values[q]);
                }
            });
        }
    }
}

/// Sorts keys[0, n) (n ≤ 256) ascending by their bits [first_bit, first_bit + key_bits);
/// the bits below first_bit travel with their keys as payload, the bits above must be equal
/// in all keys. An LSD radix sort in 8-bit digits: one pass counts every digit, then one
/// scatter per digit in which the keys differ. Stable. Run by one thread of the block.
inline void block_radix_sort(std::array<std::uint64_t, 256>& keys, uint n, uint first_bit, uint key_bits) {
    constexpr uint max_digits = 8;
    const uint digits = std::min((key_bits + 7u) / 8u, max_digits);
    if (n < 2 || digits == 0) return;
    std::array<std::array<uint, 256>, max_digits> start;
    for (uint d = 0; d < digits; ++d) start[d].fill(0u);
    for (uint i = 0; i < n; ++i) {
        const std::uint64_t k = keys[i] >> first_bit;
        for (uint d = 0; d < digits; ++d) ++start[d][(k >> (8u * d)) & 255u];
    }
    std::array<std::uint64_t, 256> other;
    std::uint64_t* src = keys.data();
    std::uint64_t* dst = other.data();
    for (uint d = 0; d < digits; ++d) {
        const uint shift = first_bit + 8u * d;
        // A digit that all keys share moves nothing.
        if (start[d][(src[0] >> shift) & 255u] == n) continue;
        uint sum = 0;
        for (uint& c : start[d]) sum += std::exchange(c, sum);
        for (uint i = 0; i < n; ++i) dst[start[d][(src[i] >> shift) & 255u]++] = src[i];
        std::swap(src, dst);
    }
    if (src != keys.data()) std::copy(src, src + n, keys.data());
}

}  // namespace qrl::ParallelIntrinsic

namespace qrl {

/// One block of a range allocation: every thread d of the block owns the range
/// [offsets[d], offsets[d] + count_of(d)). The ranges of the block are consecutive in thread
/// order from a base reserved by one atomic add of the block's total on `allocator`; the
/// order of the blocks' ranges is that of their atomic adds.
template <typename CountOf>
void reserve_block_ranges_of(const compute::BlockContext& block, CountOf&& count_of, compute::BufferView<uint> offsets,
                             uint& allocator) {
    compute::PerThread<uint> values;
    compute::PerThread<uint> prefix;
    block.for_each_thread([&](uint t) { values[t] = count_of(block.dispatch_index(t)); });
    const uint total = ParallelIntrinsic::block_exclusive_scan(block, values, prefix);
    const uint base = compute::atomic_fetch_add(allocator, total);
    block.for_each_thread([&](uint t) { offsets[block.dispatch_index(t)] = base + prefix[t]; });
}

/// The same with the count of thread d read from counts[d].
inline void reserve_block_ranges(const compute::BlockContext& block, compute::BufferView<uint> counts,
                                 compute::BufferView<uint> offsets, uint& allocator) {
    reserve_block_ranges_of(block, [&](uint d) { return counts[d]; }, offsets, allocator);
}

}  // namespace qrl
