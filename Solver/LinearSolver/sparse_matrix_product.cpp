#include "Solver/LinearSolver/sparse_matrix_product.h"

#include "Compute/atomic.h"
#include "Compute/block.h"
#include "Compute/log.h"
#include "Solver/Utils/cpu_parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>

namespace qrl {

using compute::BlockContext;
using T3 = MatrixTriplet3x3;

namespace {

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

/// How a segment end adds into a row that other segments add into too (flag bit 2): plainly
/// (one thread walks everything), under the row's spin lock (host tasks) or with float
/// atomics (kernel threads, which also assert that the sum is not NaN).
enum class SharedRowAdd { plain, locked, atomic };

/// Walks the triplets [first, last) with a running sum that a segment end adds into its row
/// and then restarts from zero, so every segment's sum is formed from its own products only.
template <SharedRowAdd mode>
void walk_triplet_range(const T3* triplets, uint first, uint last, const float3* x, float3* y, uint* locks) {
    float3 sum(0.0f);
    for (uint p = first; p < last; ++p) {
        const T3& t = triplets[p];
        const uint flags = t.indices[2];
        if (flags & T3::flag_has_block) sum += matrix_triplet_product(t, x[t.indices[1]]);
        if (!(flags & T3::flag_segment_end)) continue;
        const uint row = t.indices[0];
        if constexpr (mode == SharedRowAdd::atomic) {
            compute::device_assert(!any_is_nan(sum), "Error NaN detected in SpMV block rbk!");
        }
        if (mode != SharedRowAdd::plain && (flags & T3::flag_atomic_row)) {
            if constexpr (mode == SharedRowAdd::locked) {
                locked_add(locks[row], y[row], sum);
            } else {
                for (int c = 0; c < 3; ++c) compute::atomic_fetch_add(y[row][c], sum[c]);
            }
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
        walk_triplet_range<SharedRowAdd::plain>(t, 0, num_triplets, xs, ys, nullptr);
        return;
    }
    uint* locks = row_locks.data();
    const uint num_blocks = (num_triplets + 255u) / 256u;
    CpuParallel::parallel_for(
        0, num_blocks,
        [&](uint k) {
            // A segment still open at the block's end is dropped: the layout ends every
            // segment inside its block.
            walk_triplet_range<SharedRowAdd::locked>(t, 256u * k, std::min(256u * k + 256u, num_triplets), xs, ys, locks);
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

namespace {

/// The merged contact-triplet count of the host mirror (0 before the counters exist).
uint contact_triplet_count(const HostCollisionData& collision) {
    return collision.narrow_phase_count.size() > narrow_phase_slot_triplets
               ? collision.narrow_phase_count[narrow_phase_slot_triplets]
               : 0u;
}

}  // namespace

void host_spmv(HostSimulationData& sim, const HostCollisionData& collision, const std::vector<float3>& x,
               std::vector<float3>& y, bool consistent) {
    host_spmv(sim, collision.triplet.sa_cgA_contact_offdiag_triplet, contact_triplet_count(collision), x, y, consistent);
}

void SparseMatrixProduct::compile(AsyncCompiler& compiler, const DeviceSimulationData& sim) {
    const compute::BufferView<float3x3> diag = sim.sa_cgA_diag.view();
    material_triplets_ = sim.sa_cgA_offdiag_triplet.valid() ? sim.sa_cgA_offdiag_triplet.view() : TripletView{};

    fn_spmv_diag = compiler.device.compile(
        compute::thread_kernel([diag](uint i, VectorView in, VectorView out) { out[i] = diag[i] * in[i]; }),
        compiler.option);

    // One block of 256 triplets per block of threads. Every segment lies inside its block,
    // so the block walks its triplets in order with a running segment sum, as the host does;
    // rows whose segments lie in several blocks (bit 2) are added with float atomics, every
    // other row by its one segment end alone. Keep the ordered walk rather than a block-wide
    // prefix sum with segment sums taken as differences: in a block that mixes contact
    // blocks with material blocks orders of magnitude smaller, those differences lose the
    // small ones, and the conjugate gradient then solves a different system.
    fn_spmv_offdiag_triplets = compiler.device.compile(
        compute::block_kernel([](BlockContext& b, TripletView triplets, VectorView x, VectorView y, bool /*reserved*/) {
            walk_triplet_range<SharedRowAdd::atomic>(triplets.data(), b.first_index(), b.first_index() + b.num_threads(),
                                                     x.data(), y.data(), nullptr);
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

void SparseMatrixProduct::device_spmv(compute::Stream& stream, VectorView x, VectorView y,
                                      const DeviceCollisionData& collision, const HostCollisionData& host_collision) const {
    const auto& triplets = collision.triplet.sa_cgA_contact_offdiag_triplet;
    device_spmv(stream, x, y, triplets.valid() ? triplets.view() : TripletView{}, contact_triplet_count(host_collision));
}

}  // namespace qrl
