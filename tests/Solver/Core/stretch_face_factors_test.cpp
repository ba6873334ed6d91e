#include "Solver/Core/stretch_face_factors.h"

#include "Solver/Core/element_hessian_blocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace qrl {
namespace {

bool same_bits(const float3& a, const float3& b) {
    return std::memcmp(&a.x, &b.x, sizeof(float)) == 0 && std::memcmp(&a.y, &b.y, sizeof(float)) == 0 &&
           std::memcmp(&a.z, &b.z, sizeof(float)) == 0;
}

bool same_bits(const float3x3& a, const float3x3& b) {
    return same_bits(a[0], b[0]) && same_bits(a[1], b[1]) && same_bits(a[2], b[2]);
}

/// On a table of random triangles (rest data, F-space derivative and Hessian blocks, H_00
/// and H_11 not exactly symmetric, as rounding leaves them), every gradient and every one of
/// the nine blocks read from the factors has the bits of the vertex form: the gradients
/// W_{v,0}·p0 + W_{v,1}·p1 and the six blocks a <= b summed term by term as the element
/// kernel stored them, the lower blocks read as transposes.
TEST(StretchFaceFactors, FactorsReadAsTheStoredBlocks) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    const auto vec = [&] { return float4(u(rng), u(rng), u(rng), 0.0f); };
    const auto block = [&] { return PaddedBlock{{vec(), vec(), vec()}}; };
    for (int face = 0; face < 500; ++face) {
        const float2x2 rest_inverse(u(rng), u(rng), u(rng), u(rng));
        const float area = std::abs(u(rng));
        const float4 p0 = vec(), p1 = vec();
        const PaddedBlock h00 = block(), h11 = block(), h01 = block();

        // The vertex form.
        const float a = rest_inverse[0][0], b = rest_inverse[0][1];
        const float c = rest_inverse[1][0], d = rest_inverse[1][1];
        const float w[3][2] = {{-(a + b), -(c + d)}, {a, c}, {b, d}};
        float3 gradients[3];
        float3x3 blocks[6];
        const PaddedBlock h10 = transpose(h01);
        const PaddedBlock h01_sym = h01 + h10;
        for (uint i = 0; i < 3; ++i) {
            store_padded(gradients[i], w[i][0] * p0 + w[i][1] * p1);
            const float ai0 = area * w[i][0], ai1 = area * w[i][1];
            store_padded(blocks[hessian_block_slot(3, true, i, i)],
                         (ai0 * w[i][0]) * h00 + (ai1 * w[i][1]) * h11 + (ai0 * w[i][1]) * h01_sym);
            for (uint j = i + 1; j < 3; ++j) {
                store_padded(blocks[hessian_block_slot(3, true, i, j)],
                             (ai0 * w[j][0]) * h00 + (ai1 * w[j][1]) * h11 + (ai0 * w[j][1]) * h01 +
                                 (ai1 * w[j][0]) * h10);
            }
        }

        const StretchFaceFactors f = pack_stretch_face_factors(p0, p1, h00, h11, h01);
        for (uint i = 0; i < 3; ++i) {
            EXPECT_TRUE(same_bits(stretch_face_gradient(f, rest_inverse, i), gradients[i])) << face << " " << i;
            for (uint j = 0; j < 3; ++j) {
                EXPECT_TRUE(same_bits(stretch_face_block(f, rest_inverse, area, i, j),
                                      element_hessian_block<3, true>(blocks, 0, i, j)))
                    << "face " << face << " block (" << i << ", " << j << ")";
            }
        }
    }
}

}  // namespace
}  // namespace qrl
