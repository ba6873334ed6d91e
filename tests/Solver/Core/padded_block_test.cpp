#include "Solver/Core/padded_block.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace qrl {
namespace {

float3 lanes3(const float4& v) {
    return float3(v.x, v.y, v.z);
}

/// The block as a float3x3 via its store, over a slot whose padding held NaN.
float3x3 stored(const PaddedBlock& b) {
    float3x3 m(std::numeric_limits<float>::quiet_NaN());
    store_padded(m, b);
    return m;
}

void expect_zero_fourth_lanes(const PaddedBlock& b) {
    for (uint c = 0; c < 3; ++c) EXPECT_EQ(b.col[c].w, 0.0f) << "column " << c;
}

TEST(PaddedBlockOps, MatchTheFloat3x3Forms) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (int trial = 0; trial < 20; ++trial) {
        const float3 x(u(rng), u(rng), u(rng)), y(u(rng), u(rng), u(rng)), z(u(rng), u(rng), u(rng));
        const float k = u(rng), m = u(rng);
        const PaddedBlock xy = padded_outer(k, padded(x), padded(y));
        const PaddedBlock zx = padded_outer(1.0f, padded(z), padded(x));
        expect_zero_fourth_lanes(xy);

        // Entry (row r, column j) of k·x yᵀ is k·x_r·y_j.
        const float3x3 ref_xy = outer_product(x, k * y);
        const float3x3 ref_zx = outer_product(z, x);
        EXPECT_EQ(stored(xy), ref_xy);
        EXPECT_EQ(stored(transpose(xy)), glm::transpose(ref_xy));
        EXPECT_EQ(stored(m * xy + zx), m * ref_xy + ref_zx);
        EXPECT_EQ(stored(padded_diagonal(k) + zx), float3x3(k) + ref_zx);
        expect_zero_fourth_lanes(transpose(m * xy + padded_diagonal(k)));

        EXPECT_EQ(padded_dot(padded(x), padded(y)), glm::dot(x, y));
        const float4 xy_cross = padded_cross(padded(x), padded(y));
        EXPECT_EQ(lanes3(xy_cross), glm::cross(x, y));
        EXPECT_EQ(xy_cross.w, 0.0f);
        EXPECT_EQ(lanes3(padded(z)), z);
    }
}

TEST(PaddedBlockOps, StoresWriteWholeSlotsWithZeroPadding) {
    // A vector store fills the 16-byte float3 slot, its padding lane included.
    float3 v[2] = {float3(7.0f), float3(8.0f)};
    store_padded(v[0], float4(1, 2, 3, 0));
    EXPECT_EQ(v[0], float3(1, 2, 3));
    EXPECT_EQ(v[1], float3(8.0f));  // the neighbouring slot is untouched
    const float* raw = reinterpret_cast<const float*>(&v[0]);
    EXPECT_EQ(raw[3], 0.0f);

    float3x3 blocks[2] = {float3x3(5.0f), float3x3(6.0f)};
    store_padded(blocks[0], padded_diagonal(2.0f));
    EXPECT_EQ(blocks[0], float3x3(2.0f));
    EXPECT_EQ(blocks[1], float3x3(6.0f));
}

}  // namespace
}  // namespace qrl
