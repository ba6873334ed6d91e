/*
 * Checks the collision-pair records that host code and device kernels share. CollisionPairTemplate
 * keeps its pair type as one bit in the top bit of each of its four index slots. EfPair holds five
 * indices, three barycentrics, a direction and a scale. Tests set a type, read it back and mask it
 * off, and compare the vertex weights that combine the four or five vertices into a closest-point
 * difference. They also run the same functions inside a kernel through KernelTestDevice and
 * require results identical to the host's byte for byte.
 */
#include "Solver/SimulationCore/collision_pair.h"

#include "support/kernel_test_device.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <new>
#include <vector>

namespace qrl {
namespace {

using CollisionPair::CollisionPairTemplate;
using CollisionPair::EfPair;

// Builds a record whose first two stiffness_bary entries (-3, 7) are non-zero values the weights
// must ignore, and whose last two carry the barycentrics a and b. set_pair_type runs last because
// it writes bits into the indices assigned just above.
CollisionPairTemplate make_pair(uint4 vertices, uint type, float a, float b) {
    CollisionPairTemplate p;
    p.indices = vertices;
    p.normal_area = float4(0, 1, 0, 0.5f);
    p.stiffness_bary = float4(-3.0f, 7.0f, a, b);
    CollisionPair::set_pair_type(p, type);
    return p;
}

TEST(CollisionPairLayout, FreshRecordsAreZero) {
    // The storage is filled with 0xCD before a default-initialising placement new, so a zero read
    // back can only come from the members' own initialisers and not from leftover memory.
    alignas(CollisionPairTemplate) unsigned char storage[sizeof(CollisionPairTemplate)];
    std::memset(storage, 0xCD, sizeof(storage));
    const auto* p = new (storage) CollisionPairTemplate;
    EXPECT_EQ(p->indices, uint4(0u));
    EXPECT_EQ(p->normal_area, float4(0.0f));
    EXPECT_EQ(p->stiffness_bary, float4(0.0f));
    EXPECT_EQ(p->friction, float4(0.0f));

    alignas(EfPair) unsigned char ef_storage[sizeof(EfPair)];
    std::memset(ef_storage, 0xCD, sizeof(ef_storage));
    const auto* ef = new (ef_storage) EfPair;
    for (uint k = 0; k < 5; ++k) EXPECT_EQ(ef->indices[k], 0u);
    for (uint k = 0; k < 3; ++k) EXPECT_EQ(ef->bary[k], 0.0f);
    for (uint k = 0; k < 3; ++k) EXPECT_EQ(ef->dir[k], 0.0f);
    EXPECT_EQ(ef->scale, 0.0f);
}

TEST(CollisionPairType, EveryTypeSetsAndReadsBack) {
    // All 16 four-bit values are tried, including those that are not a single bit and so get zero
    // weights in the table below.
    for (uint type = 0; type < 16; ++type) {
        SCOPED_TRACE(type);
        // 0x7fffffff is the largest vertex index that survives masking: vertex indices must fit in
        // 31 bits because bit 31 of each slot holds a type bit.
        const uint4 vertices(11, 22, 33, 0x7fffffffu);
        const CollisionPairTemplate p = make_pair(vertices, type, 0.1f, 0.2f);
        EXPECT_EQ(CollisionPair::pair_type_from_indices(p), type);
        EXPECT_EQ(CollisionPair::mask_pair_indices(p), vertices);
        // Bit k of the type lands in bit 31 of slot k; for example, type 5 sets the top bits of
        // slots 0 and 2.
        for (uint k = 0; k < 4; ++k) EXPECT_EQ(p.indices[k] >> 31, (type >> k) & 1u);
    }
}

TEST(CollisionPairType, TypeBitSitsInTheTopBitOfItsSlot) {
    CollisionPairTemplate p;
    // Only slot 2 carries a top bit, so the type is 1 << 2 = 4, the point-triangle type, and
    // masking restores the index 5.
    p.indices = uint4(1, 2, 0x80000005u, 3);
    EXPECT_EQ(CollisionPair::pair_type_from_indices(p), CollisionPair::pair_type_point_triangle);
    EXPECT_EQ(CollisionPair::mask_pair_indices(p), uint4(1, 2, 5, 3));
}

struct WeightCase {
    uint type;
    float a;
    float b;
    float4 weights;
};

// The single-bit rows fit type 4 = (1, -a, -b, -(1 - a - b)) and type 8 = (a, 1 - a, -b, -(1 -
// b)), and type 1 ignores a and b. For example, type 8 with a = 0.25 and b = 0.5 gives (0.25,
// 0.75, -0.5, -0.5). Every row sums to zero.
const std::vector<WeightCase>& weight_table() {
    // The table is built once and returned by reference, so index i in the kernel test refers to
    // the same row on every call.
    static const std::vector<WeightCase> cases = {
        {1, 0.2f, 0.3f, float4(1, 0, -1, 0)},
        {2, 0.25f, 0.75f, float4(1, 0, -0.25f, -0.75f)},
        {4, 0.2f, 0.3f, float4(1, -0.2f, -0.3f, -0.5f)},
        {4, 0.0f, 0.0f, float4(1, 0, 0, -1)},
        {8, 1.0f, 0.0f, float4(1, 0, 0, -1)},
        {8, 0.25f, 0.5f, float4(0.25f, 0.75f, -0.5f, -0.5f)},
        // Types that are not exactly one bit have zero weights.
        {0, 0.2f, 0.3f, float4(0)},
        {3, 0.2f, 0.3f, float4(0)},
        {5, 0.2f, 0.3f, float4(0)},
        {6, 0.2f, 0.3f, float4(0)},
        {12, 0.2f, 0.3f, float4(0)},
        {15, 0.2f, 0.3f, float4(0)},
    };
    return cases;
}

TEST(CollisionPairWeights, KernelAndHostFollowTheTable) {
    std::vector<CollisionPairTemplate> pairs;
    // Every case uses the vertices (4, 5, 6, 7), so only the type and the barycentrics vary
    // between records.
    for (const WeightCase& c : weight_table()) pairs.push_back(make_pair(uint4(4, 5, 6, 7), c.type, c.a, c.b));

    test::KernelTestDevice dev;
    // map runs the lambda once per record on the device; the loop below relies on the results
    // coming back in input order.
    const std::vector<float4> in_kernel =
        dev.map<float4>(pairs, [](const CollisionPairTemplate& p) { return CollisionPair::get_pair_vertex_weights(p); });
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const WeightCase& c = weight_table()[i];
        SCOPED_TRACE(testing::Message() << "type " << c.type << " a " << c.a << " b " << c.b);
        const float4 host = CollisionPair::host_get_pair_vertex_weights(pairs[i]);
        for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(host[k], c.weights[k]) << "weight " << k;
        // Besides matching the table within EXPECT_FLOAT_EQ's tolerance, host and kernel must
        // agree bit for bit, so even a last-bit rounding difference fails here.
        EXPECT_EQ(std::memcmp(&host, &in_kernel[i], sizeof(float4)), 0) << "host and kernel differ";
    }
}

TEST(CollisionPairWeights, WeightsFormTheDifferenceOfTheClosestPoints) {
    // Point-triangle: d = x_p − (a·x_t0 + b·x_t1 + (1 − a − b)·x_t2).
    const float3 x[4] = {float3(0.3f, 0.4f, 1.0f), float3(0, 0, 0), float3(1, 0, 0), float3(0, 1, 0)};
    const float a = 0.3f, b = 0.4f;  // barycentrics of t0 and t1: closest point (b, 1 − a − b, 0)
    const float4 w = CollisionPair::host_get_pair_vertex_weights(make_pair(uint4(0, 1, 2, 3), 4, a, b));
    // With w = (1, -0.3, -0.4, -0.3) this gives (0.3, 0.4, 1) - 0.4·(1, 0, 0) - 0.3·(0, 1, 0) =
    // (-0.1, 0.1, 1), the values the three checks expect.
    const float3 d = w[0] * x[0] + w[1] * x[1] + w[2] * x[2] + w[3] * x[3];
    EXPECT_NEAR(d.x, 0.3f - b, 1e-6f);
    EXPECT_NEAR(d.y, 0.4f - (1 - a - b), 1e-6f);
    EXPECT_NEAR(d.z, 1.0f, 1e-6f);
}

TEST(EfPairRecord, WeightsMaskingAndZeroing) {
    EfPair ef;
    // Slots 0, 2 and 4 carry top bits; masking clears bit 31 of all five slots, so 0xFFFFFFFF
    // becomes 0x7fffffff.
    const uint raw[5] = {0x80000001u, 2u, 0x80000003u, 4u, 0xFFFFFFFFu};
    for (uint k = 0; k < 5; ++k) ef.indices[k] = raw[k];
    EXPECT_EQ(CollisionPair::mask_ef_pair_indices(ef), (std::array<uint, 5>{1u, 2u, 3u, 4u, 0x7fffffffu}));

    ef.bary[0] = 1.0f;  // t
    ef.bary[1] = 1.0f;  // u
    ef.bary[2] = 0.0f;  // v
    // Both cases fit weights (t, 1 - t, -u, -v, -(1 - u - v)), which sum to zero; the -0.0f entry
    // compares equal to 0 under float ==.
    EXPECT_EQ(CollisionPair::get_ef_pair_vertex_weights(ef), (std::array<float, 5>{1, 0, -1, -0.0f, 0}));
    ef.bary[0] = 0.25f;
    ef.bary[1] = 0.5f;
    ef.bary[2] = 0.125f;
    // With t = 0.25, u = 0.5 and v = 0.125 the last weight is -(1 - 0.5 - 0.125) = -0.375.
    EXPECT_EQ(CollisionPair::get_ef_pair_vertex_weights(ef), (std::array<float, 5>{0.25f, 0.75f, -0.5f, -0.125f, -0.375f}));

    // Non-zero dir and scale values show that zero_ef_pair clears those members too, not only the
    // indices and barycentrics.
    ef.dir[1] = 2.0f;
    ef.scale = 3.0f;
    CollisionPair::zero_ef_pair(ef);
    for (uint k = 0; k < 5; ++k) EXPECT_EQ(ef.indices[k], 0u);
    for (uint k = 0; k < 3; ++k) {
        EXPECT_EQ(ef.bary[k], 0.0f);
        EXPECT_EQ(ef.dir[k], 0.0f);
    }
    EXPECT_EQ(ef.scale, 0.0f);
}

TEST(EfPairRecord, KernelWritesTheHostLayout) {
    // A detection kernel writes pairs the host reads back member by member.
    std::vector<uint> ids = {0u, 1u, 2u};
    test::KernelTestDevice dev;
    // Each lane zeroes its record first, so members it never writes, such as dir, read back as
    // zero on the host.
    const std::vector<EfPair> pairs = dev.map<EfPair>(ids, [](uint id) {
        EfPair p;
        CollisionPair::zero_ef_pair(p);
        // The values 10·id + k give every slot of every record a distinct value, so a slot shifted
        // within the layout would show up.
        for (uint k = 0; k < 5; ++k) p.indices[k] = 10 * id + k;
        p.bary[0] = 0.5f * float(id);
        p.scale = float(id) + 0.25f;
        return p;
    });
    for (uint id = 0; id < 3; ++id) {
        EXPECT_EQ(pairs[id].indices[4], 10 * id + 4);
        EXPECT_EQ(pairs[id].bary[0], 0.5f * float(id));
        EXPECT_EQ(pairs[id].dir[2], 0.0f);
        EXPECT_EQ(pairs[id].scale, float(id) + 0.25f);
    }
}

}  // namespace
}  // namespace qrl
