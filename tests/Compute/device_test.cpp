#include "Compute/compute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <vector>

using namespace compute;

TEST(Context, CpuIsTheOnlyBackendWithDevices) {
    Context context("/some/binary/path");
    EXPECT_EQ(context.binary_path(), "/some/binary/path");
    EXPECT_EQ(context.backend_device_names("cpu").size(), 1u);
    for (const char* name : {"metal", "cuda", "dx", "", "CPU"}) {
        EXPECT_TRUE(context.backend_device_names(name).empty()) << name;
    }
    EXPECT_THROW((void)context.create_device("metal"), std::runtime_error);
    Device d = context.create_device();  // empty name: the default backend
    EXPECT_TRUE(d.valid());
    EXPECT_EQ(d.backend_name(), "cpu");
}

TEST(Device, RegistryKnowsLiveDevicesAndStreams) {
    Context context("");
    auto device = std::make_unique<Device>(context.create_device("cpu"));
    auto stream = std::make_unique<Stream>(device->create_stream());
    const auto dev_addr = reinterpret_cast<uint64>(device.get());
    const auto str_addr = reinterpret_cast<uint64>(stream.get());
    EXPECT_TRUE(Device::is_live(dev_addr));
    EXPECT_TRUE(Stream::is_live(str_addr));
    EXPECT_FALSE(Device::is_live(str_addr));  // a stream is not a device
    EXPECT_FALSE(Stream::is_live(dev_addr));
    EXPECT_FALSE(Device::is_live(0));
    int local = 0;
    EXPECT_FALSE(Device::is_live(reinterpret_cast<uint64>(&local)));

    Device moved = std::move(*device);
    EXPECT_FALSE(Device::is_live(dev_addr));  // a moved-from device holds no backend
    EXPECT_TRUE(Device::is_live(reinterpret_cast<uint64>(&moved)));
    device.reset();
    stream.reset();
    EXPECT_FALSE(Device::is_live(dev_addr));
    EXPECT_FALSE(Stream::is_live(str_addr));
}

TEST(Device, DefaultConstructedThenAssignedObjectsAreLive) {
    // The front end keeps a device and a stream as members and assigns them later.
    Context context("");
    Device device;
    Stream stream;
    EXPECT_FALSE(Device::is_live(reinterpret_cast<uint64>(&device)));  // no backend yet
    EXPECT_FALSE(Stream::is_live(reinterpret_cast<uint64>(&stream)));
    device = context.create_device("cpu");
    stream = device.create_stream();
    EXPECT_TRUE(Device::is_live(reinterpret_cast<uint64>(&device)));
    EXPECT_TRUE(Stream::is_live(reinterpret_cast<uint64>(&stream)));
}

TEST(Device, BuffersShadersAndStreamsOutliveTheDevice) {
    Context context("");
    auto device = std::make_unique<Device>(context.create_device("cpu"));
    Stream stream = device->create_stream();
    Buffer<uint> buf = device->create_buffer<uint>(1000);
    auto fill = device->compile(thread_kernel([](uint i, BufferView<uint> v) { v[i] = 3 * i; }));
    device.reset();
    stream << fill(buf.view()).dispatch(1000) << synchronize();
    std::vector<uint> out(1000);
    stream << buf.copy_to(out.data()) << synchronize();
    for (uint i = 0; i < 1000; ++i) ASSERT_EQ(out[i], 3 * i);
}

class BufferTest : public ::testing::Test {
protected:
    Context context{""};
    Device device = context.create_device("cpu");
    Stream stream = device.create_stream();
};

TEST_F(BufferTest, DefaultBufferHoldsNoResource) {
    Buffer<float> b;
    EXPECT_FALSE(b.valid());
    EXPECT_FALSE(static_cast<bool>(b));
    EXPECT_EQ(b.size(), 0u);
    b = device.create_buffer<float>(4);
    EXPECT_TRUE(b.valid());
    Buffer<float> c = std::move(b);
    EXPECT_FALSE(b.valid());  // NOLINT(bugprone-use-after-move): moved-from buffer is empty by contract
    EXPECT_EQ(c.size(), 4u);
}

TEST_F(BufferTest, StorageIsAlignedAndZeroFilled) {
    for (std::size_t n : {1u, 3u, 17u, 1000u}) {
        auto b = device.create_buffer<float3>(n);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 64, 0u);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(b.data()[i], float3(0.0f));
    }
}

// An empty host vector hands its null data pointer to an empty copy: nothing is read or
// written, and the sanitizer build sees no null pointer reach the byte copy.
TEST_F(BufferTest, EmptyCopiesAcceptNullHostPointers) {
    auto a = device.create_buffer<uint>(4);
    std::vector<uint> host = {1, 2, 3, 4};
    stream << a.copy_from(host.data()) << synchronize();
    std::vector<uint> empty;
    stream << a.view(2, 0).copy_from(empty.data()) << a.view(2, 0).copy_to(empty.data()) << synchronize();
    std::vector<uint> back(4);
    stream << a.copy_to(back.data()) << synchronize();
    EXPECT_EQ(back, host);
}

TEST_F(BufferTest, UploadDownloadAndCopyRoundTrips) {
    const uint n = 1031;
    std::vector<float3x3> host(n);
    for (uint i = 0; i < n; ++i) host[i] = float3x3(static_cast<float>(i)) + float3x3(float3(1, 2, 3), float3(4, 5, 6), float3(7, 8, 9));
    auto a = device.create_buffer<float3x3>(n);
    auto b = device.create_buffer<float3x3>(n);
    stream << a.copy_from(host.data()) << b.copy_from(a) << synchronize();
    std::vector<float3x3> back(n);
    stream << b.copy_to(back.data()) << synchronize();
    EXPECT_EQ(std::memcmp(back.data(), host.data(), n * sizeof(float3x3)), 0);

    // Views: upload into the middle, download a sub-range.
    std::vector<float3x3> patch(10, float3x3(-1.0f));
    stream << a.view(500, 10).copy_from(patch.data());
    std::vector<float3x3> part(12);
    stream << a.view(499, 12).copy_to(part.data()) << synchronize();
    EXPECT_EQ(part[0], host[499]);
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(part[i], float3x3(-1.0f));
    EXPECT_EQ(part[11], host[510]);
}

// Streams run every command when it is submitted: an upload has read its host memory when
// the `<<` returns (a temporary may die right after it) and a download has written its host
// memory, before any synchronisation. Sizes below and above the 1 MiB chunk of the split copy.
TEST_F(BufferTest, CopiesAreCompleteWhenSubmissionReturns) {
    for (const std::size_t n : {std::size_t{1000}, (std::size_t{3} << 20) / sizeof(uint) + 7}) {
        SCOPED_TRACE(n);
        const auto values = [n](uint salt) {
            std::vector<uint> v(n);
            std::iota(v.begin(), v.end(), salt);
            return v;
        };
        auto a = device.create_buffer<uint>(n);
        stream << a.copy_from(values(17).data());  // the temporary dies at the end of this statement
        std::vector<uint> reused = values(900000);  // may take the freed memory
        std::vector<uint> host = values(5);
        auto b = device.create_buffer<uint>(n);
        stream << b.copy_from(host.data());
        std::fill(host.begin(), host.end(), 0u);  // changing the source afterwards changes nothing
        std::vector<uint> back_a(n), back_b(n);
        stream << a.copy_to(back_a.data()) << b.copy_to(back_b.data());
        EXPECT_EQ(back_a, values(17));  // read before any synchronize
        EXPECT_EQ(back_b, values(5));
        EXPECT_EQ(reused, values(900000));
        stream << synchronize();
    }
}

TEST_F(BufferTest, LargeTransfersSplitOverWorkersRoundTrip) {
    // Several MiB, not a multiple of the 1 MiB chunk: the chunked paths of creation, upload,
    // download and buffer copy, and an overlapping copy within one buffer.
    const std::size_t n = (5u << 20) / sizeof(uint) + 12345;
    std::vector<uint> host(n);
    for (std::size_t i = 0; i < n; ++i) host[i] = static_cast<uint>(i * 2654435761u);
    auto a = device.create_buffer<uint>(n);
    auto b = device.create_buffer<uint>(n);
    EXPECT_EQ(a.data()[n - 1], 0u);  // zero-filled
    stream << a.copy_from(host.data()) << b.copy_from(a);
    std::vector<uint> back(n, 0u);
    stream << b.copy_to(back.data()) << synchronize();
    EXPECT_EQ(back, host);
    // Shift the buffer's tail down by 1000 elements within the same buffer (overlapping ranges).
    const std::size_t m = n - 1000;
    stream << b.view(0, m).copy_from(b.view(1000, m)) << b.copy_to(back.data()) << synchronize();
    for (std::size_t i = 0; i < m; ++i) ASSERT_EQ(back[i], host[i + 1000]) << i;
}

// A shared buffer is a window on host storage: host writes reach kernels without an
// upload, kernel writes reach the host without a download, an upload from its own storage
// leaves it as it is, and neither release nor a move frees the storage (the sanitizer build
// would report a double free when the vector dies).
TEST_F(BufferTest, SharedBufferSeesHostStorageBothWaysAndNeverFreesIt) {
    const uint n = 3000;
    std::vector<uint> host(n);
    for (uint i = 0; i < n; ++i) host[i] = i;
    auto b = device.share_host_storage(host.data(), host.size());
    EXPECT_TRUE(b.shares_storage());
    EXPECT_EQ(b.data(), host.data());
    EXPECT_EQ(b.size(), n);
    EXPECT_FALSE(device.create_buffer<uint>(1).shares_storage());

    auto doubled = device.create_buffer<uint>(n);
    auto twice = device.compile(thread_kernel([](uint i, BufferView<uint> in, BufferView<uint> out) { out[i] = 2 * in[i]; }));
    host[7] = 1000;  // a host write after sharing, no upload
    stream << twice(b.view(), doubled.view()).dispatch(n) << synchronize();
    std::vector<uint> back(n);
    stream << doubled.copy_to(back.data()) << synchronize();
    EXPECT_EQ(back[7], 2000u);
    EXPECT_EQ(back[n - 1], 2 * (n - 1));

    auto bump = device.compile(thread_kernel([](uint i, BufferView<uint> v) { v[i] += 1; }));
    stream << bump(b.view()).dispatch(n) << b.copy_from(host.data()) << synchronize();
    for (uint i = 0; i < n; ++i) ASSERT_EQ(host[i], (i == 7 ? 1000u : i) + 1) << i;

    // A download into other memory and a buffer-to-buffer copy read the shared bytes.
    auto copy = device.create_buffer<uint>(n);
    stream << copy.copy_from(b) << copy.copy_to(back.data()) << synchronize();
    EXPECT_EQ(back, host);

    Buffer<uint> moved = std::move(b);
    EXPECT_TRUE(moved.shares_storage());
    EXPECT_FALSE(b.valid());
    moved.release();
    EXPECT_FALSE(moved.valid());
    EXPECT_FALSE(moved.shares_storage());
    EXPECT_EQ(host[0], 1u);  // still the caller's, still readable

    // A moved-from shared buffer assigned an owning one frees that one normally.
    moved = device.create_buffer<uint>(4);
    EXPECT_FALSE(moved.shares_storage());
}

using BufferDeathTest = BufferTest;

TEST_F(BufferDeathTest, ZeroElementBufferIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)device.create_buffer<float>(0), "0 elements");
}

TEST_F(BufferDeathTest, OverflowingSizeIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)device.create_buffer<float3x3>(SIZE_MAX / 16), "overflows");
}

TEST_F(BufferDeathTest, OutOfRangeViewIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto b = device.create_buffer<uint>(10);
    EXPECT_DEATH((void)b.view(5, 6), "out of range");
    EXPECT_DEATH((void)b.view(11, 0), "out of range");
    EXPECT_EQ(b.view(10, 0).size(), 0u);  // an empty view at the end is in range
    EXPECT_EQ(b.view(4, 6).size(), 6u);
}

TEST_F(BufferDeathTest, SharingNoOrMisalignedStorageIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<float3> host(4);
    EXPECT_DEATH((void)device.share_host_storage(host.data(), 0), "0 elements");
    EXPECT_DEATH((void)device.share_host_storage<float3>(nullptr, 4), "null or misaligned");
    auto* misaligned = reinterpret_cast<float3*>(reinterpret_cast<char*>(host.data()) + 4);
    EXPECT_DEATH((void)device.share_host_storage(misaligned, 2), "null or misaligned");
}
