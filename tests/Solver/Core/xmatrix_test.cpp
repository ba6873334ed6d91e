/*
 * Checks XMatrix memory layout and arithmetic: columns sit at the stride of the kernel vector
 * type, default construction zeroes every column, a device-built value reads back unchanged on the
 * host, and the product, sum, scale and transpose match hand-worked numbers. The first template
 * argument is the column count and the second the row count.
 */
#include "Solver/Core/xmatrix.h"

#include "support/kernel_test_device.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

namespace qrl {
namespace {

TEST(XMatrixLayout, ColumnsUseTheKernelVectorLayout) {
    XMatrix<2, 3> a;
    XMatrix<4, 3> b;
    XMatrix<3, 2> c;
    auto offset = [](const void* base, const void* member) {
        return static_cast<std::size_t>(static_cast<const char*>(member) - static_cast<const char*>(base));
    };
    // A float3 column takes a 16-byte slot, so column 1 starts at 16 and column 3 of a four-column
    // matrix at 3 * 16 = 48; float2 columns take 8 bytes.
    EXPECT_EQ(offset(&a, &a.cols[1]), 16u);
    EXPECT_EQ(offset(&b, &b.cols[3]), 48u);
    EXPECT_EQ(offset(&c, &c.cols[1]), 8u);
    EXPECT_EQ(offset(&c, &c.cols[2]), 16u);
    EXPECT_EQ((XMatrix<2, 3>::num_columns), 2u);
    EXPECT_EQ((XMatrix<2, 3>::num_rows), 3u);
}

TEST(XMatrixLayout, FreshLocalsStartAsZeroColumnsWhateverTheMemoryHeld) {
    // Placement-new over 0xFF bytes proves the default constructor writes the zeros itself rather
    // than inheriting them from the memory.
    alignas(XMatrix<4, 3>) unsigned char storage[sizeof(XMatrix<4, 3>)];
    std::memset(storage, 0xFF, sizeof(storage));
    auto* m = new (storage) XMatrix<4, 3>;
    for (uint k = 0; k < 4; ++k) EXPECT_EQ(m->cols[k], float3(0.0f)) << "column " << k;

    XMatrix<2, 3> box;
    box.cols[0] = float3(1, 2, 3);
    box.cols[1] = float3(4, 5, 6);
    xmatrix_set_zero(box);
    EXPECT_EQ(box.cols[0], float3(0.0f));
    EXPECT_EQ(box.cols[1], float3(0.0f));
}

TEST(XMatrixLayout, BufferRoundTripKeepsTheColumns) {
    // A kernel builds a box from two points; the host reads the same bytes back.
    test::KernelTestDevice dev;
    const std::vector<float3> lo = {float3(1, -2, 3), float3(0.5f, 0.5f, -7)};
    const std::vector<XMatrix<2, 3>> boxes = dev.map<XMatrix<2, 3>>(lo, [](const float3& p) {
        XMatrix<2, 3> box;
        box.cols[0] = glm::min(p, float3(0.0f));
        box.cols[1] = glm::max(p, float3(0.0f));
        return box;
    });
    // Each point splits against the origin: (1, -2, 3) gives lower corner min = (0, -2, 0) and
    // upper corner max = (1, 0, 3).
    EXPECT_EQ(boxes[0].cols[0], float3(0, -2, 0));
    EXPECT_EQ(boxes[0].cols[1], float3(1, 0, 3));
    EXPECT_EQ(boxes[1].cols[0], float3(0, 0, -7));
    EXPECT_EQ(boxes[1].cols[1], float3(0.5f, 0.5f, 0));
}

TEST(XMatrixOps, ProductWithTwoByTwoIsAB) {
    XMatrix<2, 3> a;
    a.cols[0] = float3(1, 2, 3);
    a.cols[1] = float3(4, 5, 6);
    float2x2 b;
    b[0] = float2(1, 2);  // column 0
    b[1] = float2(3, 4);  // column 1
    const XMatrix<2, 3> r = a * b;
    // Column c = a.col0 * b[c][0] + a.col1 * b[c][1].
    EXPECT_EQ(r.cols[0], float3(1 + 8, 2 + 10, 3 + 12));
    // Column 1 uses b[1] = (3, 4): 3 * (1, 2, 3) + 4 * (4, 5, 6) = (19, 26, 33).
    EXPECT_EQ(r.cols[1], float3(3 + 16, 6 + 20, 9 + 24));
}

TEST(XMatrixOps, AddScaleAndTranspose) {
    XMatrix<2, 3> a;
    a.cols[0] = float3(1, 2, 3);
    a.cols[1] = float3(4, 5, 6);
    const XMatrix<2, 3> sum = a + 2.0f * a;
    EXPECT_EQ(sum.cols[0], float3(3, 6, 9));
    EXPECT_EQ(sum.cols[1], float3(12, 15, 18));

    // Transposing a three-row, two-column matrix yields two-row float2 columns, each one a row of
    // a.
    const XMatrix<3, 2> t = transpose(a);
    EXPECT_EQ(t.cols[0], float2(1, 4));
    EXPECT_EQ(t.cols[1], float2(2, 5));
    EXPECT_EQ(t.cols[2], float2(3, 6));
    const XMatrix<2, 3> back = transpose(t);
    EXPECT_EQ(back.cols[0], a.cols[0]);
    EXPECT_EQ(back.cols[1], a.cols[1]);
}

}  // namespace
}  // namespace qrl
