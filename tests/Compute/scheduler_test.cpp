// Block loops on every scheduler shape: each block of a loop runs exactly once, whatever the
// number of blocks (workers claim several consecutive blocks at a time in long loops); a block
// of one loop that runs a loop of its own (a kernel dispatch, and a CPU loop inside that
// kernel's blocks) completes.

#include "Compute/compute.h"

#include "support/kernel_test_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

using namespace compute;

namespace {

struct SchedulerShape {
    std::string name;
    uint workers;  // 0: serial mode
    uint64 shuffle_seed;
};

class BlockLoops : public ::testing::TestWithParam<SchedulerShape>, protected qrl::test::KernelTestDevice {
protected:
    void SetUp() override {
        if (GetParam().workers == 0) {
            set_serial_mode(true);
            set_serial_block_shuffle(GetParam().shuffle_seed);
        } else {
            scheduler = std::make_unique<Scheduler>(GetParam().workers);
            scheduler->bind();
        }
    }
    void TearDown() override {
        set_serial_block_shuffle(0);
        set_serial_mode(false);
        if (scheduler) scheduler->unbind();
    }
    std::unique_ptr<Scheduler> scheduler;
};

// Depth of the outer loop's body on this thread: a thread that waits for a nested loop must
// not start another outer block meanwhile.
thread_local uint t_outer_depth = 0;

}  // namespace

// Three levels: 40 outer blocks, each dispatching a block kernel over 1000 threads on the
// shared stream; each of those blocks runs a CPU loop of 4 blocks over its 256 threads.
// Every output slot is written exactly once, and no outer block starts on a thread that is
// inside another outer block.
TEST_P(BlockLoops, ABlockThatDispatchesAKernelWithItsOwnLoopCompletes) {
    const uint outer = 40, threads = 1000;
    auto hits = device.create_buffer<uint>(outer * threads);
    auto reentered = device.create_buffer<uint>(1);
    auto fill = device.compile(block_kernel([](BlockContext& b, BufferView<uint> out) {
        const uint per_part = block_size / 4;
        parallel_blocks(4, [&](uint64 part) {
            for (uint t = static_cast<uint>(part) * per_part; t < (static_cast<uint>(part) + 1) * per_part; ++t) {
                if (t < b.num_threads()) atomic_fetch_add(out[b.dispatch_index(t)], 1u);
            }
        });
    }));
    BufferView<uint> flag = reentered.view();
    parallel_blocks(outer, [&](uint64 k) {
        if (t_outer_depth != 0) atomic_fetch_add(flag[0], 1u);
        ++t_outer_depth;
        stream << fill(hits.view(static_cast<uint>(k) * threads, threads)).dispatch(threads);
        --t_outer_depth;
    });
    std::vector<uint> h(outer * threads);
    uint r = 0;
    stream << hits.copy_to(h.data()) << reentered.copy_to(&r) << synchronize();
    for (uint i = 0; i < outer * threads; ++i) ASSERT_EQ(h[i], 1u) << "slot " << i;
    EXPECT_EQ(r, 0u);
}

// Loop lengths around the sizes where a claim grows past one block (32 blocks per worker
// and claim), up to claims of the largest size with a short last claim.
TEST_P(BlockLoops, EveryBlockRunsExactlyOnce) {
    for (const uint64 num_blocks : {0ull, 1ull, 9ull, 511ull, 512ull, 513ull, 16383ull, 16421ull, 70001ull}) {
        std::vector<std::atomic<uint>> runs(num_blocks);
        parallel_blocks(num_blocks, [&](uint64 k) { runs[k].fetch_add(1u, std::memory_order_relaxed); });
        for (uint64 k = 0; k < num_blocks; ++k) {
            ASSERT_EQ(runs[k].load(), 1u) << "block " << k << " of " << num_blocks;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BlockLoops,
                         ::testing::Values(SchedulerShape{"one_worker", 1, 0}, SchedulerShape{"eight_workers", 8, 0},
                                           SchedulerShape{"serial", 0, 0}, SchedulerShape{"shuffled_serial", 0, 5}),
                         [](const auto& info) { return info.param.name; });
