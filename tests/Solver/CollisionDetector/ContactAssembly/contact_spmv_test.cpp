#include "support/contact_scene.h"

#include <gtest/gtest.h>

namespace qrl::test {
namespace {

// For pairs whose vertices are all soft, the matrix-free per-pair product is the
// off-diagonal part of the contact matrix: it equals the merged triplets walked by flag word
// and the oracle, on the device and on the host.
TEST(ContactSpmv, PerPairProductEqualsTheTripletProductForSoftPairs) {
    std::mt19937 rng(101);
    ContactScene s = make_contact_scene(150, 0, 0, rng);
    add_random_pairs(s, 400, {1, 2, 4, 8}, 0.0f, rng);
    ContactPipeline pipe;
    pipe.load(s);
    pipe.run_device();
    const std::vector<float3> x = random_vectors(s.num_dof(), rng);
    const auto expected = oracle_contact_product(s, x, false, true);

    std::vector<float3> triplet_y(x.size(), float3(0.0f));
    std::vector<uint> row_locks(x.size(), 0u);
    host_triplet_spmv(pipe.host.triplet.sa_cgA_contact_offdiag_triplet,
                      pipe.host.narrow_phase_count[narrow_phase_slot_triplets], x, triplet_y, row_locks, false);
    EXPECT_LT(relative_max_error(triplet_y, expected), 1e-5);

    std::vector<float3> host_y(x.size(), float3(0.0f));
    pipe.detector.download_narrow_phase_list(pipe.dev.stream);
    pipe.detector.host_perPair_spmv(x, host_y);
    EXPECT_LT(relative_max_error(host_y, expected), 1e-5);

    auto xb = pipe.dev.device.create_buffer<float3>(x.size());
    auto yb = pipe.dev.device.create_buffer<float3>(x.size());
    pipe.dev.stream << xb.copy_from(x.data());
    pipe.detector.device_perPair_spmv(pipe.dev.stream, xb.view(), yb.view());
    EXPECT_LT(relative_max_error(pipe.download(yb, x.size()), expected), 1e-5);
}

TEST(ContactSpmv, NoPairsLeaveYUnchangedAndZeroWeightSlotsAddNothing) {
    std::mt19937 rng(103);
    ContactScene s = make_contact_scene(8, 0, 0, rng);
    ContactPipeline pipe;
    pipe.load(s);
    const std::vector<float3> x = random_vectors(8, rng);
    std::vector<float3> y = random_vectors(8, rng);
    const std::vector<float3> y0 = y;
    pipe.detector.host_perPair_spmv(x, y);
    EXPECT_EQ(y, y0);

    // A point-edge pair leaves slot 1 unused (weight 0): vertex 7 there gains nothing.
    s.pairs.push_back(make_contact_pair(2, uint4(0, 7, 2, 3), rng));
    pipe.load(s);
    pipe.detector.download_narrow_phase_list(pipe.dev.stream);
    pipe.detector.host_perPair_spmv(x, y);
    EXPECT_EQ(y[7], y0[7]);
    EXPECT_NE(y[0], y0[0]);
}

}  // namespace
}  // namespace qrl::test
