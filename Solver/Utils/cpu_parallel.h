#pragma once
// CPU parallel loops used by every host stage: a block-wise parallel for, fill and copy,
// a reduction whose per-block partials are combined in block order (so a float sum has the
// same bits for any thread count), and a two-pass scan. Blocks are handed out dynamically
// to at most one task per worker; the indices of one block run in ascending order on one
// thread. Loops run on the scheduler bound to the calling thread, or on the default one.

#include "Compute/scheduler.h"
#include "Solver/Core/float_n.h"

#include <vector>

namespace CpuParallel {

/// Calls body(i) for every i in [begin, end), in blocks of block_size indices.
template <typename Body>
void parallel_for(uint begin, uint end, Body&& body, uint block_size = 256) {
    if (end <= begin) return;
    const uint64 n = end - begin;
    const uint64 blocks = (n + block_size - 1) / block_size;
    compute::parallel_blocks(blocks, [&](uint64 k) {
        const uint first = begin + static_cast<uint>(k * block_size);
        const uint last = static_cast<uint>(std::min<uint64>(first + static_cast<uint64>(block_size), end));
        for (uint i = first; i < last; ++i) body(i);
    });
}

/// Assigns value to every element of v.
template <typename T>
void parallel_set(std::vector<T>& v, const T& value) {
    T* data = v.data();
    parallel_for(0, static_cast<uint>(v.size()), [&](uint i) { data[i] = value; });
}

/// dst[i] = src[i] for every i < src.size(); dst must hold at least as many elements.
template <typename T>
void parallel_copy(const std::vector<T>& src, std::vector<T>& dst) {
    const T* s = src.data();
    T* d = dst.data();
    parallel_for(0, static_cast<uint>(src.size()), [&](uint i) { d[i] = s[i]; });
}

/// The combination of init and every value(i), i in [begin, end): each block folds its
/// values in index order starting from init, then the partials are folded in block order
/// starting from init. init must be the identity of op.
template <typename T, bool kOrdered = true, typename ValueFn, typename Op>
T parallel_for_and_reduce(uint begin, uint end, ValueFn&& value, Op&& op, const T& init, uint block_size = 256) {
    if (end <= begin) return init;
    const uint64 n = end - begin;
    const uint64 blocks = (n + block_size - 1) / block_size;
    std::vector<T> partials(blocks, init);
    compute::parallel_blocks(blocks, [&](uint64 k) {
        const uint first = begin + static_cast<uint>(k * block_size);
        const uint last = static_cast<uint>(std::min<uint64>(first + static_cast<uint64>(block_size), end));
        T p = init;
        for (uint i = first; i < last; ++i) p = op(p, value(i));
        partials[k] = p;
    });
    T result = init;
    for (uint64 k = 0; k < blocks; ++k) result = op(result, partials[k]);
    return result;
}

/// Sum of value(i) over [begin, end) in blocks of 256.
template <typename T, bool kOrdered = true, typename ValueFn>
T parallel_for_and_reduce_sum(uint begin, uint end, ValueFn&& value) {
    return parallel_for_and_reduce<T, kOrdered>(
        begin, end, std::forward<ValueFn>(value), [](const T& a, const T& b) { return a + b; }, T(0), 256);
}

/// Running total of value(i) over [begin, end) starting from init; calls
/// writer(i, total before i, total through i) once per index.
template <typename T, typename ValueFn, typename Writer>
void parallel_for_and_scan(uint begin, uint end, ValueFn&& value, Writer&& writer, const T& init, uint block_size = 256) {
    if (end <= begin) return;
    const uint n = end - begin;
    std::vector<T> counts(n, T(0));
    parallel_for(begin, end, [&](uint i) { counts[i - begin] = value(i); }, block_size);
    T s = init;
    for (uint j = 0; j < n; ++j) {
        s = s + counts[j];
        counts[j] = s;
    }
    parallel_for(
        begin, end,
        [&](uint i) {
            const uint j = i - begin;
            writer(i, j == 0 ? init : counts[j - 1], counts[j]);
        },
        block_size);
}

}  // namespace CpuParallel
