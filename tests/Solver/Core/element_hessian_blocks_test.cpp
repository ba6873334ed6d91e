/*
 * Checks that a per-element Hessian stored as all k·k 3x3 blocks, and one stored as only the
 * blocks with a ≤ b, give back the same blocks through element_hessian_block, for k of 2, 3 and 4.
 * A helper fills random upper blocks and mirrors each off-diagonal block as its transpose into the
 * full array. It also places each upper block in the upper array at the slot that
 * hessian_block_slot names. Every (a, b) is then read from both layouts and compared bit for bit
 * with the full array.
 */
#include "Solver/Core/element_hessian_blocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace qrl {
namespace {

// Compares bit patterns rather than using ==, so a block read back must hold the very same floats;
// for example, +0 and -0 would count as different.
bool same_bits(const float3x3& a, const float3x3& b) {
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            if (std::memcmp(&a[c][r], &b[c][r], sizeof(float)) != 0) return false;
    return true;
}

// h[c][r] is column c, row r, so writing t[r][c] swaps rows and columns.
float3x3 transposed(const float3x3& h) {
    float3x3 t(0.0f);
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) t[r][c] = h[c][r];
    return t;
}

/// Two elements whose blocks (b, a) are the transposes of blocks (a, b), kept whole and by
/// upper triangle: every block read back from either form is the full element's, bit for bit.
template <uint k>
void expect_both_layouts_give_every_block() {
    // Seeding with k gives each instantiation its own fixed, repeatable values.
    std::mt19937 rng(k);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    constexpr uint elements = 2;
    // full holds k*k blocks per element, at e*k*k + a*k + b; upper holds
    // hessian_blocks_per_element(k, true) blocks per element, for example 10 for k = 4.
    std::vector<float3x3> full(elements * k * k), upper(elements * hessian_blocks_per_element(k, true));
    std::set<uint> slots;
    for (uint e = 0; e < elements; ++e)
        for (uint a = 0; a < k; ++a)
            for (uint b = a; b < k; ++b) {
                float3x3 h(0.0f);
                for (int c = 0; c < 3; ++c) h[c] = float3(value(rng), value(rng), value(rng));
                full[e * k * k + a * k + b] = h;
                if (b != a) full[e * k * k + b * k + a] = transposed(h);
                const uint slot = hessian_block_slot(k, true, a, b);
                EXPECT_LT(slot, hessian_blocks_per_element(k, true));
                // e * 100 + slot keeps the slots of the two elements apart, since slot stays below
                // 100 for k ≤ 4.
                slots.insert(e * 100 + slot);
                upper[e * hessian_blocks_per_element(k, true) + slot] = h;
            }
    EXPECT_EQ(slots.size(), elements * hessian_blocks_per_element(k, true));  // each kept block once
    for (uint e = 0; e < elements; ++e)
        for (uint a = 0; a < k; ++a)
            for (uint b = 0; b < k; ++b) {
                const float3x3& expected = full[e * k * k + a * k + b];
                // For a > b only block (b, a) was stored, so the upper form must give back its
                // transpose.
                EXPECT_TRUE(same_bits(element_hessian_block<k, true>(upper, e, a, b), expected)) << e << a << b;
                EXPECT_TRUE(same_bits(element_hessian_block<k, false>(full, e, a, b), expected)) << e << a << b;
            }
}

TEST(ElementHessianBlocks, UpperAndFullLayoutsGiveTheSameBlocks) {
    expect_both_layouts_give_every_block<2>();
    expect_both_layouts_give_every_block<3>();
    expect_both_layouts_give_every_block<4>();
    // The upper form keeps k(k+1)/2 blocks and the full form keeps k*k: 4·5/2 = 10, 3·4/2 = 6, 4·4
    // = 16.
    EXPECT_EQ(hessian_blocks_per_element(4, true), 10u);
    EXPECT_EQ(hessian_blocks_per_element(3, true), 6u);
    EXPECT_EQ(hessian_blocks_per_element(4, false), 16u);
}

}  // namespace
}  // namespace qrl
