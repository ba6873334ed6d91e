#include "Solver/Core/matrix_triplet.h"

#include "support/kernel_test_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

namespace qrl {
namespace {

using T3 = MatrixTriplet3x3;

TEST(MatrixTripletLayout, FreshTripletIsAllZero) {
    alignas(T3) unsigned char storage[sizeof(T3)];
    std::memset(storage, 0xAB, sizeof(storage));
    const T3* t = new (storage) T3;
    for (uint k = 0; k < 3; ++k) EXPECT_EQ(t->indices[k], 0u);
    for (uint k = 0; k < 9; ++k) EXPECT_EQ(t->values[k], 0.0f);
}

TEST(MatrixTripletLayout, MakeStoresTheBlockColumnByColumn) {
    const T3 id = make_matrix_triplet(4, 9, 25, identity_float3x3());
    EXPECT_EQ(id.indices[0], 4u);
    EXPECT_EQ(id.indices[1], 9u);
    EXPECT_EQ(id.indices[2], 25u);
    const float expected_id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (uint k = 0; k < 9; ++k) EXPECT_EQ(id.values[k], expected_id[k]);

    // Row r, column c holds 10r + c.
    float3x3 m;
    for (uint c = 0; c < 3; ++c)
        for (uint r = 0; r < 3; ++r) m[c][r] = float(10 * r + c);
    const T3 t = make_matrix_triplet(0, 1, 8, m);
    for (uint c = 0; c < 3; ++c)
        for (uint r = 0; r < 3; ++r) EXPECT_EQ(t.values[3 * c + r], float(10 * r + c));
    EXPECT_EQ(matrix_triplet_block(t), m);
    const float3 x(1, -2, 0.5f);
    EXPECT_EQ(matrix_triplet_product(t, x), m * x);
}

// ---- Flag words ----

constexpr uint kStart = T3::flag_segment_start;
constexpr uint kEnd = T3::flag_segment_end;
constexpr uint kAtomic = T3::flag_atomic_row;
constexpr uint kBlock = T3::flag_has_block;
constexpr uint kWarp = T3::flag_in_one_warp;

uint start_fields(uint lane_or_warp, uint position) {
    return (lane_or_warp << T3::shift_start_lane_or_warp) | (position << T3::shift_start_in_block);
}

TEST(MatrixTripletFlags, BitValuesAndFieldReaders) {
    EXPECT_EQ(kStart, 1u);
    EXPECT_EQ(kEnd, 2u);
    EXPECT_EQ(kAtomic, 4u);
    EXPECT_EQ(kBlock, 8u);
    EXPECT_EQ(kWarp, 16u);
    const uint single = 1 + 2 + 8 + 16 + (37 % 32) * 256 + 37 * 65536;
    EXPECT_EQ(single, kStart | kEnd | kBlock | kWarp | start_fields(5, 37));
    EXPECT_EQ(triplet_start_lane_or_warp(single), 5u);
    EXPECT_EQ(triplet_start_in_block(single), 37u);
    EXPECT_EQ(triplet_start_lane_or_warp(0xFFFFFFFFu), 255u);
    EXPECT_EQ(triplet_start_in_block(0xFFFFFFFFu), 255u);
}

// The segmented row sum the flag words encode: one thread per triplet in blocks of 256,
// warp prefix sums plus lower-warp totals give each thread its block-exclusive prefix; the
// last triplet of a piece adds prefix + own − first's prefix into its row.
auto make_segmented_sum_shader(compute::Device& device) {
    using namespace compute;
    return device.compile(block_kernel([](BlockContext& b, BufferView<T3> trip, BufferView<float3> x,
                                          BufferView<float3> y) {
        PerThread<float3> contrib;
        PerThread<float3> prefix;
        float3 warp_total[warps_per_block];
        float3 warp_first_prefix[warps_per_block];
        b.for_each_thread([&](uint t) {
            const T3& tr = trip[b.dispatch_index(t)];
            contrib[t] = (tr.indices[2] & kBlock) ? matrix_triplet_product(tr, x[tr.indices[1]]) : float3(0.0f);
        });
        b.for_each_warp([&](uint w, std::uint32_t mask) {
            warp_prefix_sum(&contrib[w * warp_size], mask, &prefix[w * warp_size]);
            warp_total[w] = warp_active_sum(&contrib[w * warp_size], mask);
        });
        b.for_each_thread([&](uint t) {
            float3 lower(0.0f);
            for (uint w = 0; w < t / warp_size; ++w) lower = lower + warp_total[w];
            prefix[t] = prefix[t] + lower;
        });
        b.for_each_thread([&](uint t) {
            const uint flag = trip[b.dispatch_index(t)].indices[2];
            if ((flag & kStart) && !(flag & kWarp)) warp_first_prefix[t / warp_size] = prefix[t];
        });
        b.for_each_thread([&](uint t) {
            const T3& tr = trip[b.dispatch_index(t)];
            const uint flag = tr.indices[2];
            if (!(flag & kEnd)) return;
            const uint field = triplet_start_lane_or_warp(flag);
            const float3 first = (flag & kWarp) ? warp_read_lane(&prefix[(t / warp_size) * warp_size], field)
                                                : warp_first_prefix[field];
            const float3 sum = prefix[t] + contrib[t] - first;
            float3& out = y[tr.indices[0]];
            if (flag & kAtomic) {
                atomic_fetch_add(out.x, sum.x);
                atomic_fetch_add(out.y, sum.y);
                atomic_fetch_add(out.z, sum.z);
            } else {
                out = out + sum;
            }
        });
    }));
}

// The sequential twin: accumulate blocks, add into the row at every piece end.
std::vector<float3> host_segmented_sum(const std::vector<T3>& trip, const std::vector<float3>& x, std::size_t rows) {
    std::vector<float3> y(rows, float3(0.0f));
    float3 acc(0.0f);
    for (const T3& t : trip) {
        if (t.indices[2] & kBlock) acc = acc + matrix_triplet_product(t, x[t.indices[1]]);
        if (t.indices[2] & kEnd) {
            y[t.indices[0]] = y[t.indices[0]] + acc;
            acc = float3(0.0f);
        }
    }
    return y;
}

struct Placed {
    uint slot;
    uint row;
    uint flag;
};

TEST(MatrixTripletFlags, ExampleRunsSumTheirRows) {
    // Two blocks of 256 slots; slots not listed carry flag word 0 (and garbage values).
    std::vector<Placed> placed;
    // Row 0: a single block at position 37.
    placed.push_back({37, 0, 1 + 2 + 8 + 16 + (37 % 32) * 256 + 37 * 65536});
    // Row 1: three blocks from position 69 (69 mod 32 = 5), all in one warp.
    placed.push_back({69, 1, 25});
    placed.push_back({70, 1, 8});
    placed.push_back({71, 1, 2 + 8 + 16 + 5 * 256 + 69 * 65536});
    // Row 2: 33 blocks from position 100 (warp 3) to 132 (warp 4): reduced through the
    // shared per-warp slot of warp 3.
    placed.push_back({100, 2, kStart | kBlock});
    for (uint p = 101; p < 132; ++p) placed.push_back({p, 2, kBlock});
    placed.push_back({132, 2, kEnd | kBlock | start_fields(3, 100)});
    // Row 3: 40 blocks from slot 250 to 289, crossing into the second block. Piece [250, 255]
    // lies in one warp (lane 26); piece [256, 289] crosses a warp (start in warp 0). Both
    // ends carry bit 2.
    placed.push_back({250, 3, kStart | kBlock | kWarp});
    for (uint p = 251; p < 255; ++p) placed.push_back({p, 3, kBlock});
    placed.push_back({255, 3, kEnd | kAtomic | kBlock | kWarp | start_fields(26, 250)});
    placed.push_back({256, 3, kStart | kBlock});
    for (uint p = 257; p < 289; ++p) placed.push_back({p, 3, kBlock});
    placed.push_back({289, 3, kEnd | kAtomic | kBlock | start_fields(0, 0)});

    const std::size_t rows = 4;
    const std::size_t cols = 16;
    std::vector<float3> x(cols);
    for (uint c = 0; c < cols; ++c) x[c] = float3(float(c + 1), float(2 * c) - 5.0f, 0.5f * float(c));

    // Small integer blocks keep every sum exact, whatever the summation order.
    std::vector<T3> trip(512);
    for (uint p = 0; p < 512; ++p) {
        float3x3 junk(float(p % 7) + 1.0f);
        trip[p] = make_matrix_triplet(0xFFFFFFFFu, 0xFFFFFFFFu, 0u, junk);  // no bit 3: contributes nothing
    }
    std::vector<float3> expected(rows, float3(0.0f));
    for (const Placed& pl : placed) {
        const uint col = (pl.slot * 5) % cols;
        float3x3 m;
        for (uint c = 0; c < 3; ++c)
            for (uint r = 0; r < 3; ++r) m[c][r] = float(int((pl.slot + 3 * c + r) % 5) - 2);
        trip[pl.slot] = make_matrix_triplet(pl.row, col, pl.flag, m);
        expected[pl.row] = expected[pl.row] + m * x[col];
    }
    // A non-block slot between runs still holds a valid column but its flag lacks bit 3.
    trip[300] = make_matrix_triplet(1, 2, 0u, float3x3(100.0f));

    // The decoded start fields agree with the slots the runs start at.
    EXPECT_EQ(triplet_start_in_block(trip[71].indices[2]), 69u);
    EXPECT_EQ(triplet_start_lane_or_warp(trip[71].indices[2]), 5u);
    EXPECT_EQ(triplet_start_lane_or_warp(trip[132].indices[2]), (100u >> 5) & 7u);
    EXPECT_EQ(triplet_start_in_block(trip[289].indices[2]), 256u & 255u);

    EXPECT_EQ(host_segmented_sum(trip, x, rows), expected);

    test::KernelTestDevice dev;
    auto shader = make_segmented_sum_shader(dev.device);
    auto tb = dev.device.create_buffer<T3>(trip.size());
    auto xb = dev.device.create_buffer<float3>(x.size());
    auto yb = dev.device.create_buffer<float3>(rows);
    std::vector<float3> y(rows);
    dev.stream << tb.copy_from(trip.data()) << xb.copy_from(x.data())
               << shader(tb.view(), xb.view(), yb.view()).dispatch(static_cast<uint>(trip.size()))
               << yb.copy_to(y.data()) << compute::synchronize();
    for (std::size_t r = 0; r < rows; ++r) EXPECT_EQ(y[r], expected[r]) << "row " << r;
}

}  // namespace
}  // namespace qrl
