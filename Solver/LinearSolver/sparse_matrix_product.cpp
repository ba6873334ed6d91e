#include "Solver/LinearSolver/sparse_matrix_product.h"

#include "Compute/atomic.h"
#include "Compute/block.h"
#include "Compute/log.h"
#include "Compute/warp.h"
#include "Solver/Utils/cpu_parallel.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cstdint>

namespace qrl {

using compute::BlockContext;
using compute::PerThread;
using compute::warp_size;
using T3 = MatrixTriplet3x3;

namespace {

/// block * x[column] when the triplet holds a block, else zero.
inline float3 triplet_contribution(const T3& t, const float3* x) {
    return (t.indices[2] & T3::flag_has_block) ? matrix_triplet_product(t, x[t.indices[1]]) : float3(0.0f);
}

/// Adds a segment's sum into y[row] under the row's byte-sized spin lock: the lock word is
/// swapped to 1 until the old value was 0, yielding the thread while it reads 1.
inline void locked_add(uint& lock, float3& out, const float3& sum) {
    std::atomic_ref<uint> word(lock);
    while (word.exchange(1u, std::memory_order_acquire) != 0u) {
        while (word.load(std::memory_order_relaxed) != 0u) sched_yield();
    }
    out += sum;
    word.store(0u, std::memory_order_release);
}

/// Walks the triplets [first, last) with a running sum that a segment end adds into its row.
template <bool kLocked>
void walk_triplet_range(const T3* triplets, uint first, uint last, const float3* x, float3* y, uint* locks) {
    float3 sum(0.0f);
    for (uint p = first; p < last; ++p) {
        const T3& t = triplets[p];
        const uint flags = t.indices[2];
        if (flags & T3::flag_has_block) sum += matrix_triplet_product(t, x[t.indices[1]]);
        if (!(flags & T3::flag_segment_end)) continue;
        const uint row = t.indices[0];
        if (kLocked && (flags & T3::flag_atomic_row)) {
            locked_add(locks[row], y[row], sum);
        } else {
            y[row] += sum;
        }
        sum = float3(0.0f);
    }
}

}  // namespace

void host_triplet_spmv(const std::vector<T3>& triplets, uint num_triplets, const std::vector<float3>& x,
                       std::vector<float3>& y, std::vector<uint>& row_locks, bool consistent) {
    if (num_triplets > triplets.size()) {
        compute::log_fatal("Triplet product over {} triplets of a list of {}", num_triplets, triplets.size());
    }
    if (num_triplets == 0) return;
    const T3* t = triplets.data();
    const float3* xs = x.data();
    float3* ys = y.data();
    if (consistent) {
        walk_triplet_range<false>(t, 0, num_triplets, xs, ys, nullptr);
        return;
    }
    uint* locks = row_locks.data();
    const uint num_blocks = (num_triplets + 255u) / 256u;
    CpuParallel::parallel_for(
        0, num_blocks,
        [&](uint k) {
            // A segment still open at the block's end is dropped: the layout ends every
            // segment inside its block.
            walk_triplet_range<true>(t, 256u * k, std::min(256u * k + 256u, num_triplets), xs, ys, locks);
        },
        1);
}

void host_spmv(HostSimulationData& sim, const std::vector<T3>& contact_triplets, uint num_contact_triplets,
               const std::vector<float3>& x, std::vector<float3>& y, bool consistent) {
    const float3x3* diag = sim.sa_cgA_diag.data();
    const float3* xs = x.data();
    float3* ys = y.data();
    CpuParallel::parallel_for(0, static_cast<uint>(x.size()), [&](uint i) { ys[i] = diag[i] * xs[i]; });
    host_triplet_spmv(sim.sa_cgA_offdiag_triplet, static_cast<uint>(sim.sa_cgA_offdiag_triplet.size()), x, y,
                      sim.sa_dof_locks, consistent);
    host_triplet_spmv(contact_triplets, num_contact_triplets, x, y, sim.sa_dof_locks, consistent);
}

void SparseMatrixProduct::compile(AsyncCompiler& compiler, const DeviceSimulationData& sim) {
    const compute::BufferView<float3x3> diag = sim.sa_cgA_diag.view();
    material_triplets_ = sim.sa_cgA_offdiag_triplet.valid() ? sim.sa_cgA_offdiag_triplet.view() : TripletView{};

    fn_spmv_diag = compiler.device.compile(
        compute::thread_kernel([diag](uint i, VectorView in, VectorView out) { out[i] = diag[i] * in[i]; }),
        compiler.option);

    // One thread per triplet. Each block forms the exclusive prefix sum of its threads'
    // products (warp prefix sums, then the warp totals' prefix); a segment's sum is then the
    // difference between its end's inclusive prefix and its first triplet's exclusive prefix.
    // A segment inside one warp reads its first triplet's prefix by a warp lane read; a
    // segment that spans warps finds it in its first triplet's warp entry of a shared array.
    fn_spmv_offdiag_triplets = compiler.device.compile(
        compute::block_kernel([](BlockContext& b, TripletView triplets, VectorView x, VectorView y, bool /*reserved*/) {
            PerThread<float3> product;
            PerThread<float3> exclusive;
            PerThread<uint> flags;
            std::array<float3, 32> warp_base{};
            std::array<float3, 32> segment_start{};
            const T3* block_triplets = triplets.data() + b.first_index();
            const float3* xs = x.data();
            b.for_each_thread([&](uint t) {
                const T3& tr = block_triplets[t];
                flags[t] = tr.indices[2];
                product[t] = triplet_contribution(tr, xs);
            });
            // Warp exclusive prefix sums; the warp's total goes to its slot.
            b.for_each_warp([&](uint w, std::uint32_t mask) {
                const uint base = w * warp_size;
                compute::warp_prefix_sum(&product[base], mask, &exclusive[base]);
                const uint last = 31u - static_cast<uint>(std::countl_zero(mask));
                warp_base[w] = exclusive[base + last] + product[base + last];
            });
            // The first warp turns the warp totals into their exclusive prefix sums.
            const uint num_warps = b.num_warps();
            const std::array<float3, 32> totals = warp_base;
            compute::warp_prefix_sum(totals.data(), num_warps >= 32 ? 0xFFFFFFFFu : ((1u << num_warps) - 1u),
                                     warp_base.data());
            // Block-exclusive prefix; the first triplet of a segment that spans warps
            // publishes it in its warp's entry.
            b.for_each_thread([&](uint t) {
                exclusive[t] = warp_base[t / warp_size] + exclusive[t];
                if ((flags[t] & T3::flag_segment_start) && !(flags[t] & T3::flag_in_one_warp))
                    segment_start[t / warp_size] = exclusive[t];
            });
            b.for_each_thread([&](uint t) {
                const uint f = flags[t];
                if (!(f & T3::flag_segment_end)) return;
                const uint field = triplet_start_lane_or_warp(f);
                const float3 start = (f & T3::flag_in_one_warp)
                                         ? compute::warp_read_lane(&exclusive[(t / warp_size) * warp_size], field)
                                         : segment_start[field];
                const float3 sum = (exclusive[t] - start) + product[t];
                compute::device_assert(!any_is_nan(sum), "Error NaN detected in SpMV block rbk!");
                float3& out = y[block_triplets[t].indices[0]];
                if (f & T3::flag_atomic_row) {
                    for (int c = 0; c < 3; ++c) compute::atomic_fetch_add(out[c], sum[c]);
                } else {
                    out = out + sum;
                }
            });
        }),
        compiler.option);
}

void SparseMatrixProduct::device_spmv(compute::Stream& stream, VectorView x, VectorView y, TripletView contact_triplets,
                                      uint num_contact_triplets) const {
    stream << fn_spmv_diag(x, y).dispatch(static_cast<uint>(x.size()));
    if (material_triplets_.size() > 0) {
        stream << fn_spmv_offdiag_triplets(material_triplets_, x, y, false).dispatch(static_cast<uint>(material_triplets_.size()));
    }
    if (num_contact_triplets != 0) {
        const uint n = triplet_dispatch_size(num_contact_triplets);
        if (n > contact_triplets.size()) {
            compute::log_fatal("Contact triplet product over {} slots of a buffer of {}", n, contact_triplets.size());
        }
        stream << fn_spmv_offdiag_triplets(contact_triplets, x, y, false).dispatch(n);
    }
}

}  // namespace qrl
