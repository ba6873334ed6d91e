// The device PRP kernel set: compile builds its kernels once, and the buffer utilities
// (clear, fill, bounded copy, slot allocation by block scan) against direct expectations.

#include "Solver/CollisionDetector/PrpDeviceKernels/prp_device_shaders.h"

#include "Compute/scheduler.h"
#include "support/test_scenes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace qrl {
namespace {

/// A scene's device records and a compiled kernel set.
struct KernelSetFixture {
    test::DeviceScene scene{{test::unit_square()}};
    AsyncCompiler compiler{scene.device};
    DevicePRPPrecomputeShaders shaders;
    KernelSetFixture() { shaders.compile(compiler, &scene.device_mesh); }

    compute::Buffer<uint> upload(const std::vector<uint>& values) {
        auto b = scene.device.create_buffer<uint>(values.size());
        scene.stream << b.copy_from(values.data());
        return b;
    }
    std::vector<uint> download(const compute::Buffer<uint>& b) { return scene.download(b); }
};

TEST(PrpDeviceShaders, CompileBuildsTheKernelsOnceAndASecondCallCompilesNothing) {
    test::DeviceScene scene({test::unit_square()});
    AsyncCompiler compiler(scene.device);
    DevicePRPPrecomputeShaders shaders;
    EXPECT_FALSE(shaders.compiled);
    EXPECT_FALSE(shaders.fn_face_normals.valid());
    shaders.compile(compiler, &scene.device_mesh);
    EXPECT_TRUE(shaders.compiled);
    EXPECT_TRUE(shaders.fn_face_normals.valid());
    EXPECT_TRUE(shaders.fn_accumulate_normals_a.valid());
    EXPECT_TRUE(shaders.fn_accumulate_normals_b.valid());
    EXPECT_TRUE(shaders.fn_clear_uint.valid());
    EXPECT_TRUE(shaders.fn_fill_uint.valid());
    EXPECT_TRUE(shaders.fn_buffer_util_2.valid());
    EXPECT_TRUE(shaders.fn_buffer_util_3.valid());
    // Emptied members stay empty through a second compile: it builds nothing.
    shaders.fn_face_normals = {};
    shaders.fn_buffer_util_3 = {};
    shaders.compile(compiler, &scene.device_mesh);
    EXPECT_TRUE(shaders.compiled);
    EXPECT_FALSE(shaders.fn_face_normals.valid());
    EXPECT_FALSE(shaders.fn_buffer_util_3.valid());
    EXPECT_TRUE(shaders.fn_clear_uint.valid());
}

TEST(PrpDeviceShaders, ClearAndFillWriteExactlyTheDispatchedElements) {
    KernelSetFixture k;
    for (const uint n : {1u, 255u, 256u, 257u, 1000u}) {
        SCOPED_TRACE(n);
        auto b = k.upload(std::vector<uint>(n + 5, 7u));
        k.scene.stream << k.shaders.fn_fill_uint(b.view(), 0xFFFFFFFFu).dispatch(n);
        std::vector<uint> want(n + 5, 7u);
        std::fill(want.begin(), want.begin() + n, 0xFFFFFFFFu);
        EXPECT_EQ(k.download(b), want);
        k.scene.stream << k.shaders.fn_clear_uint(b.view()).dispatch(n);
        std::fill(want.begin(), want.begin() + n, 0u);
        EXPECT_EQ(k.download(b), want);
    }
}

// Bounded copy: threads below n copy their element; the dispatch may be larger, and the
// destination at and beyond n keeps what it held.
TEST(PrpDeviceShaders, BoundedCopyLeavesEntriesAtAndBeyondTheCountUntouched) {
    KernelSetFixture k;
    const uint size = 700;
    std::vector<uint> source(size);
    std::iota(source.begin(), source.end(), 100u);
    auto src = k.upload(source);
    struct Case {
        uint n, dispatch;
    };
    for (const Case c : {Case{0, 600}, Case{1, 600}, Case{255, 600}, Case{256, 600}, Case{300, 600}, Case{600, 600},
                         Case{513, 700}}) {
        SCOPED_TRACE(std::to_string(c.n) + " of " + std::to_string(c.dispatch));
        auto dst = k.upload(std::vector<uint>(size, 0xDEADu));
        k.scene.stream << k.shaders.fn_buffer_util_2(src.view(), dst.view(), c.n).dispatch(c.dispatch);
        const std::vector<uint> got = k.download(dst);
        for (uint i = 0; i < size; ++i) ASSERT_EQ(got[i], i < c.n ? 100u + i : 0xDEADu) << i;
    }
}

struct SlotCase {
    std::string name;
    std::vector<uint> input;
    uint counter;                 // counters[k] before
    std::vector<uint> expected;   // empty: every output equals the counter before
    uint counter_after;
};

TEST(PrpDeviceShaders, SlotAllocationCases) {
    KernelSetFixture k;
    const std::vector<SlotCase> cases = {
        {"one block", {1, 2, 3}, 10, {10, 11, 13}, 16},
        {"zeros in one block: every output is the block base", std::vector<uint>(200, 0u), 7, {}, 7},
        {"zeros over three blocks", std::vector<uint>(700, 0u), 7, {}, 7},
        {"a full block of ones", std::vector<uint>(256, 1u), 0,
         [] { std::vector<uint> v(256); std::iota(v.begin(), v.end(), 0u); return v; }(), 256},
        {"a partial block of ones", std::vector<uint>(33, 1u), 5,
         [] { std::vector<uint> v(33); std::iota(v.begin(), v.end(), 5u); return v; }(), 38},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint n = static_cast<uint>(c.input.size());
        auto input = k.upload(c.input);
        auto output = k.upload(std::vector<uint>(n, 0xDEADu));
        // The counter is word 2 of four; the others stay as they are.
        auto counters = k.upload({1u, 2u, c.counter, 4u});
        k.scene.stream << k.shaders.fn_buffer_util_3(input.view(), output.view(), counters.view(), 2u).dispatch(n);
        const std::vector<uint> want = c.expected.empty() ? std::vector<uint>(n, c.counter) : c.expected;
        EXPECT_EQ(k.download(output), want);
        EXPECT_EQ(k.download(counters), (std::vector<uint>{1u, 2u, c.counter_after, 4u}));
    }
}

struct SchedulerShape {
    std::string name;
    uint workers;  // 0: serial mode with shuffled block order
};

class PrpSlotAllocationShapes : public ::testing::TestWithParam<SchedulerShape> {
protected:
    void SetUp() override {
        if (GetParam().workers == 0) {
            compute::set_serial_mode(true);
            compute::set_serial_block_shuffle(23);
        } else {
            scheduler = std::make_unique<compute::Scheduler>(GetParam().workers);
            scheduler->bind();
        }
    }
    void TearDown() override {
        compute::set_serial_block_shuffle(0);
        compute::set_serial_mode(false);
        if (scheduler) scheduler->unbind();
    }
    std::unique_ptr<compute::Scheduler> scheduler;
};

// Many blocks allocate at once: the ranges [output[i], output[i] + input[i]) tile
// [start, start + sum) without gap or overlap, follow thread order inside each block, and
// the counter ends at start + sum.
TEST_P(PrpSlotAllocationShapes, RangesOfManyBlocksAreDisjointAndTileTheCounter) {
    KernelSetFixture k;
    const uint n = 40 * 256 + 77, start = 3;
    std::vector<uint> counts(n);
    std::mt19937 rng(5);
    std::uniform_int_distribution<uint> dist(0, 5);
    for (uint& c : counts) c = dist(rng);
    const uint sum = std::accumulate(counts.begin(), counts.end(), 0u);
    auto input = k.upload(counts);
    auto output = k.upload(std::vector<uint>(n, 0u));
    auto counters = k.upload({start});
    k.scene.stream << k.shaders.fn_buffer_util_3(input.view(), output.view(), counters.view(), 0u).dispatch(n);
    const std::vector<uint> out = k.download(output);
    EXPECT_EQ(k.download(counters)[0], start + sum);
    std::vector<uint> owner(start + sum, 0xFFFFFFFFu);
    for (uint i = 0; i < n; ++i) {
        if (i % 256 != 0) {
            ASSERT_EQ(out[i], out[i - 1] + counts[i - 1]) << "thread order inside the block, " << i;
        }
        for (uint s = out[i]; s < out[i] + counts[i]; ++s) {
            ASSERT_GE(s, start);
            ASSERT_LT(s, start + sum);
            ASSERT_EQ(owner[s], 0xFFFFFFFFu) << "slot " << s << " owned twice";
            owner[s] = i;
        }
    }
    EXPECT_EQ(std::count(owner.begin() + start, owner.end(), 0xFFFFFFFFu), 0);
    if (GetParam().workers == 0) {
        // The shuffled block order shows in the ranges: block 0 does not start at the base.
        EXPECT_NE(out[0], start);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PrpSlotAllocationShapes,
                         ::testing::Values(SchedulerShape{"one_worker", 1}, SchedulerShape{"eight_workers", 8},
                                           SchedulerShape{"shuffled_serial", 0}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qrl
