/*
 * Tests the packed 32-bit flag words. VertexProperty keeps fixed and rigid bits at the bottom and
 * a 15-bit body id from bit 16. DofProperty adds a translation bit and a per-body slot in its
 * upper bits. VertexToDofMap keeps a DOF index in the low 31 bits and a rigid flag in bit 31. It
 * also checks that a device kernel decodes host words with the same members, and that
 * CpuParallel::parallel_set overwrites whole arrays.
 */
#include "Solver/SimulationCore/vertex_dof_flags.h"

#include "Solver/Utils/cpu_parallel.h"
#include "support/kernel_test_device.h"

#include <gtest/gtest.h>

#include <vector>

namespace qrl {
namespace {

// The literal values fix the layout that the later tests build their words from.
TEST(VertexDofFlags, ConstantsHaveTheirBitValues) {
    EXPECT_EQ(VertexProperty::flag_is_fixex, 1u);
    EXPECT_EQ(VertexProperty::flag_is_rigid_body, 2u);
    EXPECT_EQ(DofProperty::flag_is_fixex, 1u);
    EXPECT_EQ(DofProperty::flag_is_rigid_body, 2u);
    EXPECT_EQ(DofProperty::flag_is_translation_dof, 4u);
    EXPECT_EQ(VertexToDofMap::mask_extract_dof_idx, 0x7fffffffu);
    EXPECT_EQ(VertexToDofMap::flag_is_rigid_body, 0x80000000u);
}

TEST(VertexDofFlags, VertexPropertyWords) {
    const VertexProperty soft{3u << 16};
    EXPECT_FALSE(soft.is_fixed());
    EXPECT_FALSE(soft.is_rigid_body());
    // 3 << 16 sets no low flag bits, so the word decodes as a free soft vertex of body 3.
    EXPECT_EQ(soft.body_id(), 3u);

    const VertexProperty pinned_rigid{VertexProperty::flag_is_fixex | VertexProperty::flag_is_rigid_body |
                                      (0x7fffu << 16)};
    EXPECT_TRUE(pinned_rigid.is_fixed());
    EXPECT_TRUE(pinned_rigid.is_rigid_body());
    EXPECT_EQ(pinned_rigid.body_id(), 0x7fffu);

    // Object indices that differ by 32768 share the 15-bit body id.
    const VertexProperty a{(5u & VertexProperty::mask_body_id) << VertexProperty::shift_body_id};
    const VertexProperty b{((5u + 32768u) & VertexProperty::mask_body_id) << VertexProperty::shift_body_id};
    EXPECT_EQ(a.body_id(), b.body_id());
    EXPECT_EQ(b.value >> 31, 0u);
}

TEST(VertexDofFlags, DofPropertyWordsOfOneAffineBody) {
    struct Case {
        uint value;
        bool fixed;
        bool translation;
        uint slot;
    };
    // Bit 1 is rigid, bit 0 fixed and bit 2 translation, and the slot sits from bit 16. So 6 is a
    // free translation DOF in slot 0, and 0x30003 is a fixed matrix DOF in slot 3.
    const Case cases[] = {
        {6u, false, true, 0},       {0x10002u, false, false, 1}, {0x20002u, false, false, 2},
        {0x30002u, false, false, 3}, {7u, true, true, 0},          {0x30003u, true, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const DofProperty d{c.value};
        EXPECT_TRUE(d.is_rigid_body());
        EXPECT_EQ(d.is_fixed(), c.fixed);
        EXPECT_EQ(d.is_translation_dof(), c.translation);
        EXPECT_EQ(d.body_slot(), c.slot);
    }
    const DofProperty soft{DofProperty::flag_is_fixex};
    EXPECT_TRUE(soft.is_fixed());
    EXPECT_FALSE(soft.is_rigid_body());
    // A soft DOF with only the fixed bit reads slot 0.
    EXPECT_EQ(soft.body_slot(), 0u);
}

TEST(VertexDofFlags, VertexToDofMapWords) {
    const VertexToDofMap soft{17u};
    EXPECT_EQ(soft.dof_index(), 17u);
    EXPECT_FALSE(soft.is_rigid_body());
    // A vertex of affine body k = 2 with 10 soft vertices: DOF 10 + 4k, bit 31 set.
    const VertexToDofMap rigid{(10u + 4u * 2u) | VertexToDofMap::flag_is_rigid_body};
    EXPECT_EQ(rigid.dof_index(), 18u);
    EXPECT_TRUE(rigid.is_rigid_body());
    // The mask drops bit 31 of an all-ones word, leaving 0x7fffffff.
    EXPECT_EQ(VertexToDofMap{0xFFFFFFFFu}.dof_index(), 0x7fffffffu);
}

TEST(VertexDofFlags, KernelReadsTheWordsOfAHostVector) {
    // Words uploaded byte for byte; a kernel decodes them with the same members.
    std::vector<VertexToDofMap> map = {{0u}, {1u}, {5u | VertexToDofMap::flag_is_rigid_body}};
    test::KernelTestDevice dev;
    // Adding 0x1000 for a rigid entry puts index and flag in one uint, so 5 with bit 31 set
    // decodes to 0x1005.
    const std::vector<uint> decoded = dev.map<uint>(map, [](const VertexToDofMap& m) {
        return m.dof_index() | (m.is_rigid_body() ? 0x1000u : 0u);
    });
    EXPECT_EQ(decoded, (std::vector<uint>{0u, 1u, 0x1005u}));
}

TEST(VertexDofFlags, ParallelSetResetsWholeArrays) {
    // The arrays start with bits set (0xFF and 7), so any element parallel_set skipped would fail
    // the checks below.
    std::vector<VertexProperty> vp(1000, VertexProperty{0xFFu});
    std::vector<DofProperty> dp(513, DofProperty{7u});
    CpuParallel::parallel_set(vp, VertexProperty{});
    CpuParallel::parallel_set(dp, DofProperty{DofProperty::flag_is_fixex});
    for (const auto& v : vp) ASSERT_EQ(v.value, 0u);
    for (const auto& d : dp) ASSERT_EQ(d.value, 1u);
}

}  // namespace
}  // namespace qrl
