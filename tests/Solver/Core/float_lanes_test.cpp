/*
 * Tests the four-lane float type FloatLanes: transposing four 4-float records into four lanes and
 * back, loads and stores at any float offset, and per-lane choice by masks. The helper lane reads
 * one lane by transposing back into records. Every test therefore reads its results through
 * transpose_lanes, which the first test checks against known records.
 */
#include "Solver/Core/float_lanes.h"

#include <gtest/gtest.h>

namespace qrl {
namespace {

// Puts v in the first slot and zeros in the others, so after the transpose, record i's x holds
// lane i of v.
float lane(const FloatLanes& v, int i) {
    float4 rows[4];
    transpose_lanes({v, FloatLanes(0.0f), FloatLanes(0.0f), FloatLanes(0.0f)}, rows);
    return rows[i].x;
}

TEST(FloatLanes, TransposeTurnsRecordsIntoLanesAndBack) {
    const float4 records[4] = {float4(0, 1, 2, 3), float4(10, 11, 12, 13), float4(20, 21, 22, 23),
                               float4(30, 31, 32, 33)};
    FloatLanes lanes[4];
    transpose_lanes(records, lanes);
    for (int member = 0; member < 4; ++member) {
        // Lane r of member m equals member m of record r: for example, lane(lanes[2], 1) is 12.
        for (int record = 0; record < 4; ++record) EXPECT_EQ(lane(lanes[member], record), records[record][member]);
    }
    float4 back[4];
    transpose_lanes(lanes, back);
    for (int record = 0; record < 4; ++record) EXPECT_EQ(back[record], records[record]);
}

TEST(FloatLanes, LoadAndStoreAtAnyAlignment) {
    // A triplet's nine values start 12 bytes into their record: every offset must work, and
    // a store must touch its four floats only.
    float memory[12];
    for (int i = 0; i < 12; ++i) memory[i] = static_cast<float>(i);
    // Offsets 0 to 3 cover every position of a float within a 16-byte group.
    for (int offset = 0; offset < 4; ++offset) {
        const FloatLanes v = load_lanes(memory + offset);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(lane(v, i), static_cast<float>(offset + i)) << "offset " << offset;
    }
    // Negates floats 3 to 6 in place; the loop below expects floats 0 to 2 and 7 to 11 to keep
    // their values.
    store_lanes(memory + 3, load_lanes(memory + 3) * FloatLanes(-1.0f));
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(memory[i], (i >= 3 && i < 7 ? -1.0f : 1.0f) * static_cast<float>(i)) << "float " << i;
    }
}

TEST(FloatLanes, SelectAndChooseKeepOneSidePerLane) {
    FloatLanes a[4];
    transpose_lanes({float4(1, 0, 0, 0), float4(5, 0, 0, 0), float4(-2, 0, 0, 0), float4(9, 0, 0, 0)}, a);
    const FloatLanes x = a[0];
    // x holds 1, 5, -2 and 9 in lanes 0 to 3, so the mask is true in lanes 0 and 2.
    const LaneMask below_three = x < FloatLanes(3.0f);
    const FloatLanes picked =
        choose(below_three, [&] { return x * FloatLanes(10.0f); }, [&] { return x / FloatLanes(2.0f); });
    // Lanes 0 and 2 take x*10 (10 and -20); lanes 1 and 3 take x/2 (2.5 and 4.5).
    const float expected[4] = {10.0f, 2.5f, -20.0f, 4.5f};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(lane(picked, i), expected[i]) << "lane " << i;
    const FloatLanes inverted = select(!below_three, FloatLanes(1.0f), FloatLanes(0.0f));
    const float inverted_expected[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(lane(inverted, i), inverted_expected[i]) << "lane " << i;
    EXPECT_EQ(lane(lane_sqrt(FloatLanes(2.25f)), 3), 1.5f);

    // For one value only the chosen side runs.
    int calls = 0;
    const float one = choose(true, [&] { ++calls; return 1.0f; }, [&] { ++calls; return 2.0f; });
    EXPECT_EQ(one, 1.0f);
    // Both lambdas increment calls, so a count of 1 shows that the second never ran.
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qrl
