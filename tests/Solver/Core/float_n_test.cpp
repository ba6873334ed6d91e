/*
 * Checks small float_n helpers: outer_product and identity_float3x3 by their columns, and dsl_sign
 * against a table of float classes. dsl_sign is evaluated both on the host and through a test
 * kernel device, so the two results can be compared case by case.
 */
#include "Solver/Core/float_n.h"

#include "support/kernel_test_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qrl {
namespace {

TEST(OuterProduct, ColumnKIsATimesBk) {
    // Column k is a scaled by b[k]: b[0] = 4 gives (4, 8, 12).
    const float3x3 m = outer_product(float3(1, 2, 3), float3(4, 5, 6));
    EXPECT_EQ(m[0], float3(4, 8, 12));
    EXPECT_EQ(m[1], float3(5, 10, 15));
    EXPECT_EQ(m[2], float3(6, 12, 18));
    // Entry (row r, column k) is a[r] * b[k]: applied to e_k it gives a * b[k].
    EXPECT_EQ(m * float3(0, 1, 0), float3(5, 10, 15));
}

TEST(IdentityFloat3x3, HasUnitColumns) {
    const float3x3 m = identity_float3x3();
    EXPECT_EQ(m[0], float3(1, 0, 0));
    EXPECT_EQ(m[1], float3(0, 1, 0));
    EXPECT_EQ(m[2], float3(0, 0, 1));
}

TEST(DslSign, HostAndKernelAgreeOnEveryClassOfFloat) {
    using L = std::numeric_limits<float>;
    struct Case {
        float x;
        float sign;
    };
    // Zeros and NaNs of either sign give 0; every other value, subnormals and infinities included,
    // gives its own sign.
    const std::vector<Case> cases = {
        {0.0f, 0.0f},           {-0.0f, 0.0f},          {L::quiet_NaN(), 0.0f}, {-L::quiet_NaN(), 0.0f},
        {L::denorm_min(), 1.0f}, {-L::denorm_min(), -1.0f}, {L::min(), 1.0f},      {2.5f, 1.0f},
        {-2.5f, -1.0f},         {L::infinity(), 1.0f},  {-L::infinity(), -1.0f},
    };
    std::vector<float> inputs;
    for (const Case& c : cases) inputs.push_back(c.x);

    test::KernelTestDevice dev;
    // The results are compared with cases by index, so the device output is read in input order.
    const std::vector<float> in_kernel = dev.map<float>(inputs, [](float x) { return dsl_sign(x); });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "x = " << cases[i].x);
        const float host = dsl_sign(cases[i].x);
        EXPECT_EQ(host, cases[i].sign);
        // EXPECT_EQ treats -0 and +0 as equal, so the sign bit of a zero result is checked
        // separately.
        EXPECT_FALSE(std::signbit(host) && host == 0.0f) << "zero result must be +0";
        EXPECT_EQ(in_kernel[i], cases[i].sign);
    }
}

}  // namespace
}  // namespace qrl
