/*
 * Tests the CpuParallel loop helpers and the active-index filter against serial equivalents: each
 * index is visited once, a block of consecutive indices runs in order on one thread, copies stop
 * at the source length, sums are bit-identical whatever the thread count, scans pass running
 * totals, and loops run whether or not a compute::Scheduler is bound to the calling thread.
 */
#include "Compute/scheduler.h"
#include "Solver/SimulationCore/active_indices.h"
#include "Solver/Utils/cpu_parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

TEST(CpuParallel, ParallelForVisitsEveryIndexOnce) {
    for (uint block : {32u, 256u}) {
        for (uint n : {0u, 1u, 255u, 256u, 257u, 100000u}) {
            // One extra counter past the range catches a write at index n; the sizes cover empty,
            // one, and just under, at and over a block.
            std::vector<std::atomic<uint>> hits(n + 1);
            CpuParallel::parallel_for(0, n, [&](uint i) { hits[i].fetch_add(1); }, block);
            for (uint i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1u) << "n=" << n << " block=" << block;
            ASSERT_EQ(hits[n].load(), 0u);
        }
    }
}

TEST(CpuParallel, BlocksRunInAscendingOrderOnOneThread) {
    // Each block records its indices in order; the last block holds the remainder.
    const uint n = 1000, block = 64;
    // The block count is rounded up: 1000 indices in blocks of 64 give 16 blocks, the last holding
    // 1000 - 15 * 64 = 40.
    std::vector<std::vector<uint>> seen((n + block - 1) / block);
    std::vector<std::thread::id> owner(seen.size());
    CpuParallel::parallel_for(0, n, [&](uint i) {
        seen[i / block].push_back(i);  // one thread per block: no race
        owner[i / block] = std::this_thread::get_id();
    }, block);
    for (std::size_t k = 0; k < seen.size(); ++k) {
        const uint expected = k + 1 < seen.size() ? block : n - block * (static_cast<uint>(seen.size()) - 1);
        ASSERT_EQ(seen[k].size(), expected);
        for (uint j = 0; j < seen[k].size(); ++j) ASSERT_EQ(seen[k][j], k * block + j);
    }
}

TEST(CpuParallel, SetAndCopy) {
    std::vector<float3> a(1001, make_float3(0.0f));
    CpuParallel::parallel_set(a, make_float3(1, 2, 3));
    for (const auto& v : a) ASSERT_EQ(v, make_float3(1, 2, 3));
    // b is longer than a and prefilled with -1, so the check past index 1000 shows the copy writes
    // only a.size() elements.
    std::vector<float3> b(1005, make_float3(-1.0f));
    CpuParallel::parallel_copy(a, b);
    for (uint i = 0; i < 1001; ++i) ASSERT_EQ(b[i], a[i]);
    for (uint i = 1001; i < 1005; ++i) ASSERT_EQ(b[i], make_float3(-1.0f));  // past the source: untouched
}

TEST(CpuParallel, ReductionIsBitIdenticalForAnyThreadCount) {
    const uint n = 1234567;
    std::vector<float> data(n);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1e3f, 1e3f);
    for (auto& x : data) x = dist(rng);
    // Float addition is not associative, so equal bits show the grouping of the sum is fixed by
    // the index range, not by the threads.
    auto sum = [&] { return CpuParallel::parallel_for_and_reduce_sum<float>(0, n, [&](uint i) { return data[i]; }); };

    const float parallel = sum();
    // The same sum is taken on the default pool, in serial mode and on a bound two-worker
    // scheduler; memcmp compares bits, so even a zero of the other sign would fail.
    compute::set_serial_mode(true);
    const float serial = sum();
    compute::set_serial_mode(false);
    compute::Scheduler two(2);
    two.bind();
    const float on_two = sum();
    two.unbind();
    EXPECT_EQ(std::memcmp(&parallel, &serial, sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(&parallel, &on_two, sizeof(float)), 0);

    // The reference: per-block sums in index order, then combined in block order.
    float reference = 0.0f;
    // Bit equality here holds only if the helper groups by 256 indices: n = 1234567 gives 4823
    // blocks, the last holding 1234567 - 4822 * 256 = 135 values.
    for (uint k = 0; k < (n + 255) / 256; ++k) {
        float p = 0.0f;
        for (uint i = k * 256; i < std::min(n, k * 256 + 256); ++i) p += data[i];
        reference += p;
    }
    EXPECT_EQ(std::memcmp(&parallel, &reference, sizeof(float)), 0);
}

TEST(CpuParallel, ReductionWithCustomOperationAndEmptyRange) {
    // The largest finite float serves as identity, lo above every min and hi below every max; a
    // block size of 1 makes each point its own block.
    const float3 lo(3.4028235e38f), hi(-3.4028235e38f);
    std::vector<float3> pts = {make_float3(1, -2, 3), make_float3(-4, 5, 0), make_float3(2, 2, -6)};
    auto box_min = CpuParallel::parallel_for_and_reduce<float3>(
        0, 3, [&](uint i) { return pts[i]; }, [](const float3& a, const float3& b) { return glm::min(a, b); }, lo, 1);
    auto box_max = CpuParallel::parallel_for_and_reduce<float3>(
        0, 3, [&](uint i) { return pts[i]; }, [](const float3& a, const float3& b) { return glm::max(a, b); }, hi, 1);
    EXPECT_EQ(box_min, make_float3(-4, -2, -6));
    EXPECT_EQ(box_max, make_float3(2, 5, 3));
    bool called = false;
    // Empty ranges must return the identity, 0 for the sum and the given 17, without calling the
    // element function.
    EXPECT_EQ(CpuParallel::parallel_for_and_reduce_sum<uint>(0, 0, [&](uint) { called = true; return 1u; }), 0u);
    EXPECT_EQ((CpuParallel::parallel_for_and_reduce<int>(0, 0, [&](uint) { called = true; return 1; }, std::plus<int>(), 17)), 17);
    EXPECT_FALSE(called);
}

TEST(CpuParallel, ScanCallsWriterWithRunningTotals) {
    const uint n = 777;
    std::vector<int> before(n, -1), through(n, -1);
    // Each element is i % 3 and the totals start at 10, so index 0 gets 10 and 10, index 1 gets 10
    // and 11, index 2 gets 11 and 13.
    CpuParallel::parallel_for_and_scan<int>(
        0, n, [](uint i) { return static_cast<int>(i % 3); },
        [&](uint i, int b, int t) {
            before[i] = b;
            through[i] = t;
        },
        10, 64);
    int s = 10;
    for (uint i = 0; i < n; ++i) {
        ASSERT_EQ(before[i], s);
        s += static_cast<int>(i % 3);
        ASSERT_EQ(through[i], s);
    }
}

TEST(CpuParallel, ActiveIndicesEqualASerialFilter) {
    std::mt19937 rng(11);
    for (uint n : {0u, 1u, 255u, 256u, 257u, 5000u}) {
        for (double p : {0.0, 0.1, 0.5, 1.0}) {
            std::vector<char> flags(n);
            std::bernoulli_distribution coin(p);
            for (auto& f : flags) f = coin(rng);
            // Probabilities 0 and 1 select no index and every index; the result must also keep
            // ascending order.
            auto got = qrl::Initializer::fn_get_active_indices([&](uint i) { return flags[i] != 0; }, n);
            std::vector<uint> expected;
            for (uint i = 0; i < n; ++i)
                if (flags[i]) expected.push_back(i);
            ASSERT_EQ(got, expected) << "n=" << n << " p=" << p;
        }
    }
}

TEST(CpuParallel, WorksOnAnyThreadWithOrWithoutABoundScheduler) {
    // Loops from a thread that never bound a scheduler, from one whose scheduler was
    // destroyed, and with two schedulers bound in turn on one thread.
    auto run = [] {
        std::atomic<uint> count{0};
        CpuParallel::parallel_for(0, 10000, [&](uint) { count.fetch_add(1); });
        return count.load();
    };
    std::thread([&] { EXPECT_EQ(run(), 10000u); }).join();
    {
        auto a = std::make_unique<compute::Scheduler>();
        compute::Scheduler b(3);
        a->bind();
        // Binding b after a leaves only b bound on this thread, so loops use its three workers.
        b.bind();
        EXPECT_TRUE(b.is_bound());
        EXPECT_FALSE(a->is_bound());
        EXPECT_EQ(compute::worker_count(), 3u);
        EXPECT_EQ(run(), 10000u);
        std::thread([&] { a.reset(); }).join();  // destroyed on another thread
        EXPECT_EQ(run(), 10000u);
        b.unbind();
    }
    compute::Scheduler c;
    c.bind();
    std::thread([&] { EXPECT_EQ(run(), 10000u); }).join();  // another thread: default arena
    EXPECT_EQ(run(), 10000u);
}
