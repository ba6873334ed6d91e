#include "Solver/Core/rank_one_hessian.h"

#include "Solver/Core/element_hessian_blocks.h"
#include "Solver/Energies/bending_energy_kernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace qrl {
namespace {

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

bool same_bits(const float3& a, const float3& b) {
    return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z);
}

bool same_bits(const float3x3& a, const float3x3& b) {
    return same_bits(a[0], b[0]) && same_bits(a[1], b[1]) && same_bits(a[2], b[2]);
}

/// On a table of random hinges (the gradient vectors of their dihedral angles, random
/// scales of either sign, some hinges nearly degenerate), every gradient and every one of
/// the sixteen blocks read from the rank-one factors has the bits of the stored form: the
/// gradients c·gₐ and the ten blocks K·gₐ g_bᵀ, a <= b, with the lower blocks read as
/// transposes.
TEST(RankOneHessian, FactorsReadAsTheStoredBlocks) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coord(-1.0f, 1.0f);
    std::uniform_real_distribution<float> scale(-3.0f, 3.0f);
    for (int hinge = 0; hinge < 500; ++hinge) {
        float4 p[4];
        for (float4& v : p) v = float4(coord(rng), coord(rng), coord(rng), 0.0f);
        if (hinge % 10 == 0) p[3] = p[0] + 1e-4f * (p[1] - p[0]);  // a wing nearly on the hinge line
        float4 g[4];
        padded_bending_angle_gradient(p[0], p[1], p[2], p[3], g);
        const float k = scale(rng), c = hinge % 7 == 0 ? 0.0f : scale(rng);

        // The stored form: gradients c·gₐ and the upper blocks K·(gₐ g_bᵀ).
        float3 stored_gradients[4];
        float3x3 stored_blocks[10];
        for (uint a = 0; a < 4; ++a) {
            store_padded(stored_gradients[a], c * g[a]);
            for (uint b = a; b < 4; ++b)
                store_padded(stored_blocks[hessian_block_slot(4, true, a, b)], k * padded_outer(1.0f, g[a], g[b]));
        }

        const float4x4 f = pack_rank_one_factors(g, k, c);
        EXPECT_TRUE(same_bits(rank_one_hessian_scale(f), k));
        EXPECT_TRUE(same_bits(rank_one_gradient_scale(f), c));
        for (uint a = 0; a < 4; ++a) {
            EXPECT_TRUE(same_bits(rank_one_gradient(f, a), stored_gradients[a])) << hinge << " " << a;
            for (uint b = 0; b < 4; ++b) {
                EXPECT_TRUE(same_bits(rank_one_block(f, a, b), element_hessian_block<4, true>(stored_blocks, 0, a, b)))
                    << "hinge " << hinge << " block (" << a << ", " << b << ")";
            }
        }
    }
}

}  // namespace
}  // namespace qrl
