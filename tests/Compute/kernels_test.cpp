/*
 * Exercises the compute kernel layer on the CPU device: thread and block kernels dispatched in
 * blocks of 256 threads, parallel versus serial execution, atomics on scalars and on components of
 * vector and matrix elements, warp helpers over an active lane mask, device logging and
 * requirements, the wait group, and the seeded serial block shuffle. Each test compiles a lambda
 * with device.compile, submits uploads, dispatches and downloads on the fixture's stream with <<,
 * and reads results after a synchronize. Tests that switch serial mode or the shuffle seed set
 * them back before returning, so later tests start in parallel mode with ascending order.
 */
#include "Compute/compute.h"

#include "support/kernel_test_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

using namespace compute;

class KernelTest : public ::testing::Test, protected qrl::test::KernelTestDevice {
protected:
    // Sizes the host vector from the whole buffer and ends with a synchronize, so the copy holds
    // the effect of every command submitted before it.
    template <typename T>
    std::vector<T> download(const Buffer<T>& b) {
        std::vector<T> out(b.size());
        stream << b.copy_to(out.data()) << synchronize();
        return out;
    }
};

// Runs a test body once in parallel mode and once in serial mode.
class SerialModeParam : public KernelTest, public ::testing::WithParamInterface<bool> {
protected:
    // The parameter true selects serial mode; TearDown puts parallel mode back so that tests after
    // this suite do not inherit serial execution.
    void SetUp() override { set_serial_mode(GetParam()); }
    void TearDown() override { set_serial_mode(false); }
};

TEST_P(SerialModeParam, ThreadKernelVisitsEveryIndexOnce) {
    auto count = device.compile(thread_kernel([](uint i, BufferView<uint> hits) { atomic_fetch_add(hits[i], 1u); }));
    // Sizes straddle the 256-thread block: 255 is one partial block, 256 exactly one full block,
    // 257 a full block plus one thread, and 1000000 many blocks.
    for (uint n : {1u, 255u, 256u, 257u, 1000000u}) {
        // The atomic add makes a repeated visit show up as 2, and the seven words past n catch any
        // thread run beyond the dispatch size.
        auto hits = device.create_buffer<uint>(n + 7);  // slack past n must stay untouched
        stream << count(hits.view()).dispatch(n) << synchronize();
        auto h = download(hits);
        for (uint i = 0; i < n; ++i) ASSERT_EQ(h[i], 1u) << "n=" << n << " i=" << i;
        for (uint i = n; i < n + 7; ++i) ASSERT_EQ(h[i], 0u) << "n=" << n << " i=" << i;
    }
}

TEST_P(SerialModeParam, BlockKernelLastBlockHoldsTheRemainder) {
    auto shape = device.compile(block_kernel([](BlockContext& b, BufferView<uint> threads, BufferView<uint> first) {
        threads[b.block_index()] = b.num_threads();
        first[b.block_index()] = b.dispatch_index(0);
    }));
    for (uint n : {1u, 255u, 256u, 257u, 1000u}) {
        // Ceiling division: n = 1000 gives (1000 + 255) / 256 = 4 blocks.
        const uint blocks = (n + 255) / 256;
        auto threads = device.create_buffer<uint>(blocks);
        auto first = device.create_buffer<uint>(blocks);
        stream << shape(threads.view(), first.view()).dispatch(n) << synchronize();
        auto t = download(threads);
        auto f = download(first);
        for (uint k = 0; k < blocks; ++k) {
            EXPECT_EQ(f[k], 256 * k);
            // Every block but the last has 256 threads; the last holds the remainder, e.g. n =
            // 1000 gives 1000 - 3 * 256 = 232 threads in block 3, and n = 256 gives one full
            // block.
            EXPECT_EQ(t[k], k + 1 < blocks ? 256u : n - 256 * (blocks - 1)) << "n=" << n << " block " << k;
        }
    }
}

TEST_P(SerialModeParam, ContendedFloatAtomicAddIsExact) {
    // Every partial sum is an integer below 2^24, so each addition of 1.0 is exact and any lost
    // update would leave the total below 1000000.
    auto add = device.compile(thread_kernel([](uint, BufferView<float> acc) { atomic_fetch_add(acc[0], 1.0f); }));
    auto acc = device.create_buffer<float>(1);
    stream << add(acc.view()).dispatch(1000000) << synchronize();
    EXPECT_EQ(download(acc)[0], 1000000.0f);
}

INSTANTIATE_TEST_SUITE_P(Modes, SerialModeParam, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "serial" : "parallel"; });

TEST_F(KernelTest, AtomicsOnComponentsOfVectorAndMatrixElements) {
    const uint n = 100000;
    auto v = device.create_buffer<float3>(2);
    auto m = device.create_buffer<float3x3>(1);
    std::vector<float3> init_v = {make_float3(0.0f), make_float3(5.0f)};
    stream << v.copy_from(init_v.data());
    auto k = device.compile(thread_kernel([n](uint i, BufferView<float3> vv, BufferView<float3x3> mm) {
        // Each x is an integer from -50000 to 49999, exactly representable in float, so the
        // expected minimum and maximum are exact.
        const float x = static_cast<float>(i) - n / 2.0f;  // from -n/2 to n/2 - 1
        atomic_fetch_min(vv[0].y, x);
        atomic_fetch_max(vv[0].z, x);
        atomic_fetch_min(mm[0][2][1], x);  // column 2, row 1
        atomic_fetch_max(mm[0][1][2], x);
        // The sum 100000 * 0.5 = 50000 is exact because every partial sum is a multiple of 0.5 far
        // below 2^24.
        atomic_fetch_add(mm[0][0][0], 0.5f);
        if (i == 1234) atomic_exchange(vv[1].x, 42.0f);
        // Only the thread that sees the expected value wins the compare-exchange.
        float old = atomic_compare_exchange(vv[1].z, 5.0f, static_cast<float>(i));
        // The returned old value decides the winner; counting winners into vv[0].x lets the test
        // check there was exactly one.
        if (old == 5.0f) atomic_fetch_add(vv[0].x, 1.0f);
    }));
    stream << k(v.view(), m.view()).dispatch(n) << synchronize();
    auto hv = download(v);
    auto hm = download(m);
    EXPECT_EQ(hv[0].y, -static_cast<float>(n) / 2);
    EXPECT_EQ(hv[0].z, static_cast<float>(n) / 2 - 1);
    EXPECT_EQ(hm[0][2][1], -static_cast<float>(n) / 2);
    EXPECT_EQ(hm[0][1][2], static_cast<float>(n) / 2 - 1);
    EXPECT_EQ(hm[0][0][0], n * 0.5f);
    // The neighbouring components [2][1] and [1][2] were updated atomically; [1][1] staying zero
    // shows the atomics did not spill into adjacent components.
    EXPECT_EQ(hm[0][1][1], 0.0f);  // untouched components stay
    EXPECT_EQ(hv[1].x, 42.0f);
    EXPECT_EQ(hv[1].y, 5.0f);
    EXPECT_EQ(hv[0].x, 1.0f);  // exactly one winner
    EXPECT_NE(hv[1].z, 5.0f);
}

TEST_F(KernelTest, UintAtomicsReturnTheOldValue) {
    struct Case {
        const char* name;
        uint start, operand, expected_old, expected_new;
        uint (*op)(uint&, uint);
    };
    // The operations run directly on a host uint without a dispatch; each case gives start,
    // operand, expected return and final value. The cas miss starts at 6, which differs from the
    // expected 5, so the word keeps 6 and 6 is returned.
    const Case cases[] = {
        {"add", 5, 3, 5, 8, [](uint& r, uint v) { return atomic_fetch_add(r, v); }},
        {"sub", 5, 3, 5, 2, [](uint& r, uint v) { return atomic_fetch_sub(r, v); }},
        {"min", 5, 3, 5, 3, [](uint& r, uint v) { return atomic_fetch_min(r, v); }},
        {"max", 5, 3, 5, 5, [](uint& r, uint v) { return atomic_fetch_max(r, v); }},
        {"or", 5, 2, 5, 7, [](uint& r, uint v) { return atomic_fetch_or(r, v); }},
        {"and", 5, 4, 5, 4, [](uint& r, uint v) { return atomic_fetch_and(r, v); }},
        {"exchange", 5, 9, 5, 9, [](uint& r, uint v) { return atomic_exchange(r, v); }},
        {"cas hit", 5, 11, 5, 11, [](uint& r, uint v) { return atomic_compare_exchange(r, 5u, v); }},
        {"cas miss", 6, 11, 6, 6, [](uint& r, uint v) { return atomic_compare_exchange(r, 5u, v); }},
    };
    for (const auto& c : cases) {
        uint value = c.start;
        EXPECT_EQ(c.op(value, c.operand), c.expected_old) << c.name;
        EXPECT_EQ(value, c.expected_new) << c.name;
    }
}

TEST_F(KernelTest, SerialModeGivesTheSameResults) {
    const uint n = 100003;
    auto in = device.create_buffer<float>(n);
    std::vector<float> h(n);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (auto& x : h) x = dist(rng);
    stream << in.copy_from(h.data());
    // n = 100003 gives 391 blocks, the last holding 100003 - 390 * 256 = 163 threads.
    auto sums = device.create_buffer<float>((n + 255) / 256);
    auto partial = device.compile(block_kernel([](BlockContext& b, BufferView<float> v, BufferView<float> out) {
        float s = 0.0f;
        b.for_each_thread([&](uint t) { s += std::sin(v[b.dispatch_index(t)]); });
        out[b.block_index()] = s;
    }));
    stream << partial(in.view(), sums.view()).dispatch(n) << synchronize();
    auto parallel = download(sums);
    set_serial_mode(true);
    stream << partial(in.view(), sums.view()).dispatch(n) << synchronize();
    set_serial_mode(false);
    auto serial = download(sums);
    // Each block sums its own threads in for_each_thread order, so the sums match bit for bit only
    // if serial mode keeps the same per-block order.
    EXPECT_EQ(std::memcmp(parallel.data(), serial.data(), parallel.size() * sizeof(float)), 0);
}

TEST_F(KernelTest, ShaderOptionIsRecorded) {
    ShaderOption option;
    option.name = "scale";
    auto k = device.compile(thread_kernel([](uint i, BufferView<float> v, float a) { v[i] *= a; }), option);
    EXPECT_TRUE(k.valid());
    EXPECT_EQ(k.option().name, "scale");
    auto b = device.create_buffer<float>(3);
    std::vector<float> h = {1, 2, 3};
    stream << b.copy_from(h.data()) << k(b.view(), 2.0f).dispatch(3);
    EXPECT_EQ(download(b), (std::vector<float>{2, 4, 6}));
    // An empty dispatch runs nothing.
    stream << k(b.view(), 100.0f).dispatch(0);
    EXPECT_EQ(download(b), (std::vector<float>{2, 4, 6}));
}

TEST(Warp, OperationsRespectTheActiveMask) {
    float lanes[32];
    for (int i = 0; i < 32; ++i) lanes[i] = static_cast<float>(i + 1);
    // Lane values are 1 to 32, so all lanes sum to 528; 0x7FFFFFFF drops lane 31 (value 32);
    // 0b1010 keeps lanes 1 and 3, values 2 and 4.
    EXPECT_EQ(warp_active_sum(lanes, 0xFFFFFFFFu), 528.0f);
    EXPECT_EQ(warp_active_sum(lanes, 0x7FFFFFFFu), 528.0f - 32.0f);
    EXPECT_EQ(warp_active_sum(lanes, 0b1010u), 2.0f + 4.0f);
    EXPECT_EQ(warp_active_sum(lanes, 0u), 0.0f);
    EXPECT_EQ(warp_active_count(0b1011u), 3u);
    EXPECT_EQ(warp_active_min(lanes, 0xF0u), 5.0f);
    EXPECT_EQ(warp_active_max(lanes, 0xF0u), 8.0f);
    float prefix[32] = {};
    prefix[1] = -7.0f;
    // Mask 0b1101 keeps lanes 0, 2 and 3; the exclusive prefix over active lanes gives 0, then 1
    // (lane 0's value), then 1 + 3, and inactive lane 1 keeps its -7.
    warp_prefix_sum(lanes, 0b1101u, prefix);
    EXPECT_EQ(prefix[0], 0.0f);
    EXPECT_EQ(prefix[1], -7.0f);  // inactive lane untouched
    EXPECT_EQ(prefix[2], 1.0f);
    EXPECT_EQ(prefix[3], 1.0f + 3.0f);
    EXPECT_EQ(warp_read_lane(lanes, 17), 18.0f);

    float3 p[32];
    for (int i = 0; i < 32; ++i) p[i] = make_float3(static_cast<float>(i), -static_cast<float>(i), static_cast<float>(i % 5));
    // Min and max are taken per component: y runs from 0 down to -31 and z = i % 5 spans 0 to 4.
    EXPECT_EQ(warp_active_min(p, 0xFFFFFFFFu), make_float3(0, -31, 0));
    EXPECT_EQ(warp_active_max(p, 0xFFFFFFFFu), make_float3(31, 0, 4));
}

TEST(Logging, DeviceAssertContinues) {
    int after = 0;
    // device_assert reports the failed condition but returns, so the following assignment still
    // runs.
    device_assert(false, "value {} is bad", 3);
    after = 1;
    EXPECT_EQ(after, 1);
}

using DeviceRequireDeathTest = KernelTest;

TEST_F(DeviceRequireDeathTest, FailedRequirementInAKernelIsFatalAtTheNextSynchronize) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto k = device.compile(thread_kernel([](uint i, BufferView<uint> v) {
        device_require(i != 700, "stack full in thread {}", i);
        v[i] = i;
    }));
    auto buf = device.create_buffer<uint>(1024);
    // The child must print "dispatch returned" before the requirement message, showing the failure
    // surfaces only at synchronize; the pattern lets other stderr lines lie between them.
    EXPECT_DEATH(
        {
            stream << k(buf.view()).dispatch(1024);
            // Every thread still ran; the failure waits for the synchronisation.
            std::vector<uint> host(1024);
            stream << buf.copy_to(host.data());
            if (host[1023] != 1023u || host[0] != 0u) std::abort();
            std::fprintf(stderr, "dispatch returned\n");
            stream << synchronize();
            std::fprintf(stderr, "synchronize returned\n");
        },
        "dispatch returned(.|\n)*stack full in thread 700");
}

TEST_F(KernelTest, PassedRequirementsLeaveSynchronizeQuiet) {
    auto k = device.compile(thread_kernel([](uint i, BufferView<uint> v) {
        device_require(i < 1024, "out of range {}", i);
        v[i] = 1;
    }));
    auto buf = device.create_buffer<uint>(1024);
    stream << k(buf.view()).dispatch(1024) << synchronize();
    // take_device_failure yields an empty string when no requirement failed.
    EXPECT_EQ(take_device_failure(), "");
}

TEST(LoggingDeathTest, FatalAbortsWithMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(log_fatal("broken invariant {}", 42), "broken invariant 42");
}

TEST(WaitGroup, CountsTasksAndReturnsAtZero) {
    WaitGroup wg;
    wg.wait();  // count 0: returns at once
    wg.add(2);
    // done() marks one task finished on the shared count and reports whether it reached zero: 2 to
    // 1 gives false, 1 to 0 gives true.
    WaitGroup copy = wg;  // copies share the counter
    EXPECT_FALSE(copy.done());
    EXPECT_TRUE(wg.done());
    EXPECT_EQ(wg.count(), 0u);
    wg.wait();
}

// Shuffled serial order: every block runs once, in a permutation fixed by the seed; seed 0
// is ascending order again. An append through an atomic counter records the order.
TEST_F(KernelTest, SerialBlockShuffleRunsEveryBlockOnceInASeededOrder) {
    const uint blocks = 64;
    auto counter = device.create_buffer<uint>(1);
    auto order = device.create_buffer<uint>(blocks);
    auto append = device.compile(block_kernel([](BlockContext& b, BufferView<uint> c, BufferView<uint> out) {
        // The counter's old value is the slot, so the k-th block to run writes its index into
        // out[k], recording the run order.
        out[atomic_fetch_add(c[0], 1u)] = b.block_index();
    }));
    // Each run turns on serial mode and the seed, then restores both before downloading, which the
    // final check of serial_block_shuffle relies on.
    const auto run = [&](uint64 seed) {
        set_serial_mode(true);
        set_serial_block_shuffle(seed);
        const uint zero = 0;
        stream << counter.copy_from(&zero) << append(counter.view(), order.view()).dispatch(blocks * 256)
               << synchronize();
        set_serial_block_shuffle(0);
        set_serial_mode(false);
        return download(order);
    };
    std::vector<uint> ascending(blocks);
    for (uint k = 0; k < blocks; ++k) ascending[k] = k;
    EXPECT_EQ(run(0), ascending);
    // The same seed twice must give the same order and another seed a different one; sorting each
    // order back to ascending shows every block ran exactly once.
    const std::vector<uint> a = run(11), b = run(11), c = run(12);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, ascending);
    EXPECT_NE(a, c);
    for (const auto& v : {a, c}) {
        std::vector<uint> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, ascending);
    }
    // The run put the default order back.
    EXPECT_EQ(serial_block_shuffle(), 0u);
}
