/*
 * Checks the small vector and matrix types: matrices are stored and indexed by column, with each
 * float3x3 column taking 16 bytes, and the make helpers and fmt formatting give the expected
 * values and text.
 */
#include "Compute/types.h"

#include <gtest/gtest.h>

#include <cstddef>

using namespace compute;

TEST(Types, MatricesAreColumnMajor) {
    float3x3 m = make_float3x3(make_float3(1, 2, 3), make_float3(4, 5, 6), make_float3(7, 8, 9));
    EXPECT_EQ(m[1][0], 4.0f);  // column 1, row 0
    EXPECT_EQ(m[0][2], 3.0f);  // column 0, row 2
    float3 v = m * make_float3(1, 0, 0);
    EXPECT_EQ(v, make_float3(1, 2, 3));  // m * e0 is column 0
    // A float3x3 is three 16-byte columns.
    EXPECT_EQ(reinterpret_cast<const char*>(&m[1]) - reinterpret_cast<const char*>(&m[0]), 16);
}

TEST(Types, MakeHelpersAndFormatting) {
    EXPECT_EQ(make_float3(2.0f), float3(2, 2, 2));
    // The default 3x3 matrix is the identity, equal to the scalar constructor given 1.
    EXPECT_EQ(make_float3x3(), float3x3(1.0f));
    EXPECT_EQ(make_float4(make_float3(1, 2, 3), 4), float4(1, 2, 3, 4));
    EXPECT_EQ(fmt::format("{}", make_float3(1, 2.5f, -3)), "(1, 2.5, -3)");
    EXPECT_EQ(fmt::format("{}", make_uint2(7, 8)), "(7, 8)");
    EXPECT_EQ(fmt::format("{}", make_float2x2(1.0f)), "[(1, 0), (0, 1)]");
}
