/*
 * Tests ConcurrentNestedVector: parallel appends to a few rows must all survive take(), which
 * empties the vector, and an out-of-range row must end the process with a message.
 */
#include "Solver/Utils/concurrent_nested_vector.h"

#include "Solver/Utils/cpu_parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qrl {
namespace {

// Many tasks append to few rows at once: no append is lost or duplicated.
TEST(ConcurrentNestedVector, ConcurrentAppendsAreAllKept) {
    constexpr uint rows = 7, n = 100000;
    ConcurrentNestedVector v(rows);
    ASSERT_EQ(v.size(), rows);
    CpuParallel::parallel_for(0, n, [&](uint i) { v.push_back(i % rows, i); }, 64);
    std::vector<std::vector<uint>> lists = v.take();
    ASSERT_EQ(lists.size(), rows);
    EXPECT_EQ(v.size(), 0u);
    for (uint r = 0; r < rows; ++r) {
        // Appends arrive in no fixed order, so each row is sorted before comparing; row r must
        // hold r, r + 7, r + 14 and so on below n.
        std::sort(lists[r].begin(), lists[r].end());
        std::vector<uint> expected;
        for (uint i = r; i < n; i += rows) expected.push_back(i);
        EXPECT_EQ(lists[r], expected) << r;
    }
}

TEST(ConcurrentNestedVectorDeathTest, IndexOutOfRangeIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ConcurrentNestedVector v(3);
    EXPECT_DEATH(v.push_back(3, 1), "ConcurrentNestedVector index 3 out of range 3\\.");
}

}  // namespace
}  // namespace qrl
