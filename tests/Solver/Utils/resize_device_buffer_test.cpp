#include "Solver/Utils/resize_device_buffer.h"

#include "Solver/SimulationCore/collision_pair.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "support/kernel_test_device.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <numeric>
#include <string>
#include <vector>

namespace qrl {
namespace {

struct GrowthCase {
    std::string name;
    std::size_t initial;  // 0: a buffer without a resource
    uint requested;
    std::size_t expected;
    std::string log_line;  // empty: nothing may be logged
};

/// Runs every growth case on a buffer of T and checks its length, its log line and that an
/// upload of the requested count fits afterwards.
template <typename T>
void run_growth_cases(const std::vector<GrowthCase>& cases) {
    test::KernelTestDevice kd;
    for (const GrowthCase& c : cases) {
        SCOPED_TRACE(c.name);
        compute::Buffer<T> buffer;
        if (c.initial != 0) buffer = kd.device.create_buffer<T>(c.initial);
        qrl_test::LogCapture log;
        resize_device_buffer(kd.device, buffer, c.requested, "test_buffer");
        EXPECT_EQ(buffer.size(), c.expected);
        if (c.log_line.empty()) EXPECT_EQ(log.text(), "");
        else EXPECT_EQ(log.text(), c.log_line + "\n");
        if (c.requested != 0) {
            std::vector<T> host(c.requested);
            kd.stream << buffer.view(0, c.requested).copy_from(host.data()) << compute::synchronize();
        }
    }
}

TEST(ResizeDeviceBuffer, GrowsToTwiceTheRequestedCountAndLogsOnlyThen) {
    const std::vector<GrowthCase> cases = {
        {"10 asked for 11", 10, 11, 22, "Resize buffer test_buffer : from 10 (< 2*CurrMax = 22) to 22 (0 MB)"},
        {"10 asked for 10", 10, 10, 10, ""},
        {"10 asked for 0", 10, 0, 10, ""},
        {"10 asked for 3", 10, 3, 10, ""},
        {"no resource asked for 3", 0, 3, 6, "Resize buffer test_buffer : from 0 (< 2*CurrMax = 6) to 6 (0 MB)"},
        // 2 * 300000 * 4 bytes = 2.29 MiB: the size is floored.
        {"1 asked for 300000", 1, 300000, 600000,
         "Resize buffer test_buffer : from 1 (< 2*CurrMax = 600000) to 600000 (2 MB)"},
    };
    run_growth_cases<uint>(cases);
}

TEST(ResizeDeviceBuffer, SizeInMebibytesUsesTheElementSize) {
    // 48-byte records: 2 * 20000 * 48 bytes = 1.83 MiB.
    run_growth_cases<CollisionPair::EfPair>(
        {{"edge-face records", 4, 20000, 40000,
          "Resize buffer test_buffer : from 4 (< 2*CurrMax = 40000) to 40000 (1 MB)"}});
    // 16-byte elements: 2 * 40000 * 16 bytes = 1.22 MiB.
    run_growth_cases<uint3>({{"uint3 elements", 3, 40000, 80000,
                              "Resize buffer test_buffer : from 3 (< 2*CurrMax = 80000) to 80000 (1 MB)"}});
    // 80-byte task summaries: 2 * 20000 * 80 bytes = 3.05 MiB.
    run_growth_cases<PRPDeviceComboSummary>(
        {{"task summaries", 2, 20000, 40000,
          "Resize buffer test_buffer : from 2 (< 2*CurrMax = 40000) to 40000 (3 MB)"}});
    // 64-byte records: 2 * 9000 * 64 bytes = 1.10 MiB.
    run_growth_cases<CollisionPair::CollisionPairTemplate>(
        {{"contact records", 8, 9000, 18000,
          "Resize buffer test_buffer : from 8 (< 2*CurrMax = 18000) to 18000 (1 MB)"}});
}

TEST(ResizeDeviceBuffer, GrowthDropsTheOldContents) {
    test::KernelTestDevice kd;
    auto buffer = kd.device.create_buffer<uint>(10);
    std::vector<uint> values(10);
    std::iota(values.begin(), values.end(), 1u);
    kd.stream << buffer.copy_from(values.data()) << compute::synchronize();
    resize_device_buffer(kd.device, buffer, 11, "test_buffer");
    std::vector<uint> after(buffer.size(), 99u);
    kd.stream << buffer.copy_to(after.data()) << compute::synchronize();
    // The new buffer is created zero-filled; none of the old values survive.
    EXPECT_EQ(after, std::vector<uint>(22, 0u));
}

TEST(ResizeDeviceBufferDeathTest, CountWhoseDoublingDoesNotFit32BitsStopsBeforeReleasing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::KernelTestDevice kd;
    auto buffer = kd.device.create_buffer<uint>(4);
    EXPECT_DEATH(resize_device_buffer(kd.device, buffer, 0x80000000u, "huge_buffer"),
                 "Resize buffer huge_buffer : 2147483648 elements requested");
    EXPECT_EQ(buffer.size(), 4u);
}

// Counts whose doubling wraps in 32 bits to a small table (0x80000001 -> 2, 0x80000003 ->
// 6, all ones -> all ones less one) stop with the same message, on every element type the
// device PRP tables use, and the table is left as it was.
TEST(ResizeDeviceBufferDeathTest, DoublingNeverWrapsToASmallTable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::KernelTestDevice kd;
    const auto check = [&](auto tag, uint count) {
        using T = decltype(tag);
        SCOPED_TRACE(count);
        auto buffer = kd.device.create_buffer<T>(8);
        EXPECT_DEATH(resize_device_buffer(kd.device, buffer, count, "wrapping_table"),
                     "Resize buffer wrapping_table : " + std::to_string(count) + " elements requested; twice that "
                     "exceeds the 32-bit element count");
        EXPECT_EQ(buffer.size(), 8u);
    };
    for (const uint count : {0x80000001u, 0x80000003u, 0xFFFFFFFFu}) {
        check(uint{}, count);
        check(uint3{}, count);
        check(PRPDeviceComboSummary{}, count);
    }
}

}  // namespace
}  // namespace qrl
