#include "Compute/compute.h"
#include "Solver/Utils/reduce_helper.h"

#include "support/kernel_test_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

using namespace compute;
namespace PI = qrl::ParallelIntrinsic;

namespace {

struct SumOp {
    template <typename T>
    T operator()(const T* lanes, std::uint32_t mask) const { return PI::warp_reduce_op_sum(lanes, mask); }
};
struct MinOp {
    float3 operator()(const float3* lanes, std::uint32_t mask) const { return PI::warp_reduce_op_min(lanes, mask); }
};
struct MaxOp {
    float3 operator()(const float3* lanes, std::uint32_t mask) const { return PI::warp_reduce_op_max(lanes, mask); }
};

class ReduceHelperTest : public ::testing::Test, protected qrl::test::KernelTestDevice {
protected:
    template <typename T>
    Buffer<T> upload(const std::vector<T>& h) {
        auto b = device.create_buffer<T>(h.size());
        stream << b.copy_from(h.data());
        return b;
    }
    template <typename T>
    std::vector<T> download(const Buffer<T>& b) {
        std::vector<T> out(b.size());
        stream << b.copy_to(out.data()) << synchronize();
        return out;
    }
};

}  // namespace

TEST_F(ReduceHelperTest, BlockReduceSumsExactlyTheDispatchedThreads) {
    // The thread with t = 0 writes the block result into the block's slot, as every user does.
    auto k = device.compile(block_kernel([](BlockContext& b, BufferView<float> v, BufferView<float> out) {
        PerThread<float> x;
        b.for_each_thread([&](uint t) { x[t] = v[b.dispatch_index(t)]; });
        out[b.block_index()] = PI::block_reduce(b, x, SumOp{});
    }));
    for (uint n : {40u, 256u, 37u, 300u, 1000u}) {
        std::vector<float> ones(n, 1.0f);
        auto v = upload(ones);
        const uint blocks = (n + 255) / 256;
        auto out = device.create_buffer<float>(blocks);
        stream << k(v.view(), out.view()).dispatch(n);
        auto r = download(out);
        for (uint blk = 0; blk < blocks; ++blk) {
            EXPECT_EQ(r[blk], static_cast<float>(std::min(256u, n - 256 * blk))) << "n=" << n << " block " << blk;
        }
    }
}

TEST_F(ReduceHelperTest, FortyThreadBlockCountsTwoArrivingWarps) {
    // Distinct values per warp show that both warps, and only they, enter the result.
    BlockContext b(0, 0, 40);
    PerThread<float> x{};
    std::fill(x.begin(), x.end(), 1000.0f);  // values beyond the block's threads must not count
    for (uint t = 0; t < 40; ++t) x[t] = t < 32 ? 1.0f : 10.0f;
    EXPECT_EQ(b.num_warps(), 2u);
    EXPECT_EQ(PI::block_reduce(b, x, SumOp{}), 32.0f + 80.0f);
}

TEST_F(ReduceHelperTest, Float2ReductionSumsBothComponents) {
    BlockContext b(0, 0, 256);
    PerThread<float2> x;
    for (uint t = 0; t < 256; ++t) x[t] = make_float2(1.0f, static_cast<float>(t));
    EXPECT_EQ(PI::block_reduce(b, x, SumOp{}), make_float2(256.0f, 255.0f * 256.0f / 2.0f));
}

TEST_F(ReduceHelperTest, Float3MinMaxGiveTheBoxCorners) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-10.0f, 10.0f);
    for (uint n : {37u, 256u}) {
        BlockContext b(0, 0, n);
        PerThread<float3> p;
        float3 lo(1e30f), hi(-1e30f);
        for (uint t = 0; t < n; ++t) {
            p[t] = make_float3(d(rng), d(rng), d(rng));
            lo = glm::min(lo, p[t]);
            hi = glm::max(hi, p[t]);
        }
        EXPECT_EQ(PI::block_reduce(b, p, MinOp{}), lo) << n;
        EXPECT_EQ(PI::block_reduce(b, p, MaxOp{}), hi) << n;
    }
}

TEST_F(ReduceHelperTest, ExclusiveScanOfOnes) {
    for (uint n : {256u, 37u, 1u, 100u}) {
        BlockContext b(3, 768, n);
        PerThread<uint> ones;
        ones.fill(1u);
        PerThread<uint> offsets{};
        const uint total = PI::block_exclusive_scan(b, ones, offsets);
        EXPECT_EQ(total, n);
        for (uint t = 0; t < n; ++t) ASSERT_EQ(offsets[t], t) << "n=" << n;
    }
}

TEST_F(ReduceHelperTest, ExclusiveScanCompactsIntoGlobalOffsets) {
    // The typical use: t = 0 reserves the block's range with an atomic add, every thread
    // writes at base + its offset. The result must be a permutation of the selected items.
    const uint n = 5000;
    auto k = device.compile(block_kernel([](BlockContext& b, BufferView<uint> counter, BufferView<uint> out) {
        PerThread<uint> flag, offset;
        b.for_each_thread([&](uint t) { flag[t] = (b.dispatch_index(t) % 7 == 0) ? 1u : 0u; });
        const uint total = PI::block_exclusive_scan(b, flag, offset);
        const uint base = atomic_fetch_add(counter[0], total);
        b.for_each_thread([&](uint t) {
            if (flag[t]) out[base + offset[t]] = b.dispatch_index(t);
        });
    }));
    auto counter = device.create_buffer<uint>(1);
    auto out = device.create_buffer<uint>(n);
    stream << k(counter.view(), out.view()).dispatch(n);
    const uint count = download(counter)[0];
    ASSERT_EQ(count, (n + 6) / 7);
    auto h = download(out);
    std::vector<uint> got(h.begin(), h.begin() + count);
    std::sort(got.begin(), got.end());
    for (uint j = 0; j < count; ++j) ASSERT_EQ(got[j], 7 * j);
}

TEST_F(ReduceHelperTest, BitonicSortAscendingDescendingAndDuplicates) {
    BlockContext b(0, 0, 256);
    std::array<std::uint16_t, 256> values;
    std::array<std::uint64_t, 256> keys;
    auto reset_sorted = [&] {
        for (uint t = 0; t < 256; ++t) {
            keys[t] = 1000 + t;
            values[t] = static_cast<std::uint16_t>(t);
        }
    };
    reset_sorted();
    PI::block_bitonic_sort(b, values, keys, true);
    for (uint t = 0; t < 256; ++t) ASSERT_EQ(keys[t], 1000u + t);  // already ascending: unchanged
    for (uint t = 0; t < 256; ++t) ASSERT_EQ(values[t], t);
    PI::block_bitonic_sort(b, values, keys, false);
    for (uint t = 0; t < 256; ++t) ASSERT_EQ(keys[t], 1000u + 255 - t);  // descending: reversed
    for (uint t = 0; t < 256; ++t) ASSERT_EQ(values[t], 255 - t);

    // Random keys with many duplicates: sorted, and each value still travels with its key.
    std::mt19937_64 rng(9);
    std::array<std::uint64_t, 256> original;
    for (uint t = 0; t < 256; ++t) {
        original[t] = rng() % 17;
        keys[t] = original[t];
        values[t] = static_cast<std::uint16_t>(t);
    }
    for (bool ascending : {true, false}) {
        auto k = keys;
        auto v = values;
        PI::block_bitonic_sort(b, v, k, ascending);
        EXPECT_TRUE(ascending ? std::is_sorted(k.begin(), k.end()) : std::is_sorted(k.rbegin(), k.rend()));
        std::vector<std::uint16_t> seen(v.begin(), v.end());
        std::sort(seen.begin(), seen.end());
        for (uint t = 0; t < 256; ++t) {
            ASSERT_EQ(seen[t], t);                   // a permutation of the values
            ASSERT_EQ(k[t], original[v[t]]);         // each value sits with its own key
        }
    }
}

struct RadixCase {
    const char* name;
    uint n;
    uint first_bit;
    uint key_bits;
    std::uint64_t sparse;  // of the key bits, those that may differ between keys
};

// The radix sort equals a stable sort by the key bits: the payload below first_bit keeps
// the input order among equal keys. Keys that share some digits (skipped scatters) and the
// bits above the key (equal in all keys) come out unchanged.
TEST(BlockRadixSort, EqualsAStableSortOfTheKeyBits) {
    const std::vector<RadixCase> cases = {
        {"empty", 0, 8, 56, ~0ull},
        {"one key", 1, 8, 56, ~0ull},
        {"two keys", 2, 8, 56, ~0ull},
        {"full block, 64 key bits, no payload", 256, 0, 64, ~0ull},
        {"full block, 56 key bits above a payload", 256, 8, 56, ~0ull},
        {"partial block, an odd key width", 37, 8, 13, ~0ull},
        {"many duplicates", 256, 8, 20, 0x0000000000000F03ull},
        {"only the top key digit differs", 200, 8, 24, 0x0000000000FF0000ull},
        {"all keys equal", 256, 8, 30, 0ull},
        {"no key bits", 256, 8, 0, ~0ull},
    };
    std::mt19937_64 rng(17);
    for (const RadixCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t payload_mask = c.first_bit == 0 ? 0ull : (1ull << c.first_bit) - 1ull;
        const std::uint64_t key_mask =
            c.key_bits == 64 ? ~0ull : (((1ull << c.key_bits) - 1ull) & c.sparse) << c.first_bit;
        const std::uint64_t fixed = 0xA5A5A5A5A5A5A5A5ull & ~key_mask & ~payload_mask;
        std::array<std::uint64_t, 256> keys;
        std::vector<std::uint64_t> expected(c.n);
        for (uint i = 0; i < c.n; ++i) {
            // The payload numbers the keys, so a lost order among equal keys shows.
            keys[i] = fixed | (rng() & key_mask) | (i & payload_mask);
            expected[i] = keys[i];
        }
        std::stable_sort(expected.begin(), expected.end(), [&](std::uint64_t a, std::uint64_t b) {
            return (a & key_mask) < (b & key_mask);
        });
        PI::block_radix_sort(keys, c.n, c.first_bit, c.key_bits);
        for (uint i = 0; i < c.n; ++i) ASSERT_EQ(keys[i], expected[i]) << "position " << i;
    }
}
