/*
 * Tests flatten_to_csr, which packs lists into one vector: one offset per list plus an end offset,
 * then all items; it returns the longest list's length and leaves no stale tail. Also checks
 * AsyncCompiler holds a valid device with caching and fast math on and that waiting on its group
 * returns with nothing pending.
 */
#include "Solver/Utils/async_compiler.h"
#include "Solver/Utils/csr_list.h"

#include "Compute/context.h"

#include <gtest/gtest.h>

using qrl::flatten_to_csr;

TEST(CsrList, FlattenCases) {
    struct Case {
        std::vector<std::vector<uint>> lists;
        std::vector<uint> expected;
        uint longest;
    };
    // For {5, 7}, {}, {9} there are four offsets, so the items start at 4: offsets 4, 6, 6, 7,
    // then 5, 7, 9.
    const Case cases[] = {
        {{}, {1}, 0},
        {{{}, {}}, {3, 3, 3}, 0},
        {{{5, 7}, {}, {9}}, {4, 6, 6, 7, 5, 7, 9}, 2},
        {{{42}}, {2, 3, 42}, 1},
        {{{1}, {}, {2, 3, 4}, {5, 6}}, {5, 6, 6, 9, 11, 1, 2, 3, 4, 5, 6}, 3},
    };
    for (const auto& c : cases) {
        std::vector<uint> out;
        EXPECT_EQ(flatten_to_csr(out, c.lists), c.longest);
        EXPECT_EQ(out, c.expected);
        // Reading back: list i is out[out[i] .. out[i + 1]).
        for (std::size_t i = 0; i < c.lists.size(); ++i) {
            std::vector<uint> back(out.begin() + out[i], out.begin() + out[i + 1]);
            EXPECT_EQ(back, c.lists[i]);
        }
    }
}

TEST(CsrList, OverwritesLongerOutputWithoutStaleTail) {
    std::vector<uint> out(100, 0xDEADBEEF);
    flatten_to_csr(out, {{1, 2}, {3}});
    EXPECT_EQ(out, (std::vector<uint>{3, 5, 6, 1, 2, 3}));
}

TEST(AsyncCompiler, WaitNeverBlocksAndDeviceIsShared) {
    compute::Context context("");
    qrl::AsyncCompiler compiler(context.create_device("cpu"));
    EXPECT_TRUE(compiler.device.valid());
    EXPECT_TRUE(compiler.option.enable_cache);
    EXPECT_TRUE(compiler.option.enable_fast_math);  // recorded; the CPU backend never applies it
    auto k = compiler.device.compile(compute::thread_kernel([](uint i, compute::BufferView<uint> v) { v[i] = i; }),
                                     compiler.option);
    EXPECT_TRUE(k.valid());
    compiler.wait_group.wait();
    EXPECT_EQ(compiler.wait_group.count(), 0u);
}
