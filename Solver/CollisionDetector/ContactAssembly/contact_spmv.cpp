/*
 * Applies the contact coupling pair by pair: for each of the host-counted narrow-phase pairs it
 * gathers x at the pair's four vertices, forms four partial results through
 * contact_pair_spmv_terms and adds them into y at those vertices. The device kernel and the host
 * loop share pair_spmv, so both compute the same per-pair terms. compile must run before
 * device_perPair_spmv. Both add into y and never clear it.
 */
#include "Solver/CollisionDetector/ContactAssembly/contact_spmv.h"

#include "Compute/atomic.h"
#include "Compute/log.h"
#include "Solver/CollisionDetector/ContactAssembly/contact_hessian_kernel.h"

namespace qrl {

using compute::BufferView;

namespace {

/// Gathers x at the pair's four vertices and forms the four partial results.
template <typename Vectors>
void pair_spmv(const CollisionPair::CollisionPairTemplate& pair, const Vectors& x, uint4 idx, float3 (&r)[4]) {
    const float3 v[4] = {x[idx.x], x[idx.y], x[idx.z], x[idx.w]};
    contact_pair_spmv_terms(pair, v, r);
}

}  // namespace

void ContactSpmv::compile(AsyncCompiler& compiler) {
    fn_perpair_spmv = compiler.device.compile(
        compute::thread_kernel([](uint p, const CollisionDataView& c, BufferView<float3> x, BufferView<float3> y) {
            const CollisionPair::CollisionPairTemplate& pair = c.narrow_phase_list[p];
            const uint4 idx = CollisionPair::mask_pair_indices(pair);
            float3 r[4];
            pair_spmv(pair, x, idx, r);
            // Pairs sharing a vertex hit the same y entry concurrently, so each component is added
            // atomically; the summation order then varies, unlike the host loop.
            for (int i = 0; i < 4; ++i)
                for (int k = 0; k < 3; ++k) compute::atomic_fetch_add(y[idx[i]][k], r[i][k]);
        }),
        compiler.option);
}

void ContactSpmv::device_perPair_spmv(compute::Stream& stream, const DeviceCollisionData& record,
                                      const HostCollisionData& host, View<float3> x, View<float3> y) const {
    // The count comes from the host copy, so it must have been downloaded before this call.
    const uint n = host.narrow_phase_count[narrow_phase_slot_pairs];
    if (n == 0) return;
    stream << fn_perpair_spmv(encode_collision_data_arguments(record), x, y).dispatch(n);
}

void host_perPair_spmv(const HostCollisionData& host, const std::vector<float3>& x, std::vector<float3>& y) {
    const uint n = host.narrow_phase_count[narrow_phase_slot_pairs];
    // A host list shorter than the count is fatal before any pair is indexed.
    if (host.narrow_phase_list.size() < n) {
        compute::log_fatal("host_perPair_spmv: pair list size {} < count {}", host.narrow_phase_list.size(), n);
    }
    for (uint p = 0; p < n; ++p) {
        const CollisionPair::CollisionPairTemplate& pair = host.narrow_phase_list[p];
        const uint4 idx = CollisionPair::mask_pair_indices(pair);
        float3 r[4];
        pair_spmv(pair, x, idx, r);
        // Sequential, in list order, so no atomics are needed.
        for (int i = 0; i < 4; ++i) y[idx[i]] += r[i];
    }
}

}  // namespace qrl
