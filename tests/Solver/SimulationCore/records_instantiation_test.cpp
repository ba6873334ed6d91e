#include "Solver/SimulationCore/constitution_views.h"
#include "Solver/SimulationCore/element_dofs.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/upload_host_vector.h"

#include "Compute/context.h"

#include <gtest/gtest.h>

#include <type_traits>

// Every member of an element record is either the host-only vert_adj_elements or listed in
// its visitor. A member added without its visitor entry would be left out of kernel views,
// uploads and test scenes; the byte count catches it (each host member is one std::vector).
TEST(ElementRecords, TheVisitorListsEveryMember) {
    qrl::HostSimulationData sim;
    qrl::visit_element_families(
        [](auto& record) {
            std::size_t bytes = sizeof(record.vert_adj_elements);
            std::size_t members = 0;
            qrl::Constitutions::for_each_device_member(
                [&](auto& member) {
                    bytes += sizeof(member);
                    ++members;
                },
                record);
            EXPECT_EQ(bytes, sizeof(record)) << std::remove_cvref_t<decltype(record)>::log_name;
            EXPECT_GE(members, 7u);  // the head's four device members and at least three own
        },
        sim);
}

// A kernel view holds, member by member, the buffer of the device record it was made from,
// and an empty view where the record has no buffer.
TEST(ElementRecords, KernelViewsSeeEveryDeviceBuffer) {
    compute::Context context("");
    auto device = context.create_device("cpu");
    auto stream = device.create_stream();
    qrl::Constitutions::StretchSpring<std::vector> host;
    host.edges = {uint2(0, 1), uint2(1, 2)};
    host.rest_length = {1.0f, 2.0f};
    host.stiffness = {3.0f, 4.0f};
    host.gradients.assign(4, make_float3(0.0f));
    qrl::Constitutions::StretchSpring<compute::Buffer> record;
    qrl::Constitutions::for_each_device_member(
        [&](auto& buffer, const auto& values) {
            if (!values.empty()) stream << qrl::upload_host_vector(device, buffer, values);
        },
        record, host);
    stream << compute::synchronize();
    const auto view = qrl::Constitutions::kernel_view(record);
    std::size_t with_buffer = 0;
    qrl::Constitutions::for_each_device_member(
        [&](const auto& v, const auto& buffer) {
            if (buffer.valid()) {
                ++with_buffer;
                EXPECT_EQ(v.data(), buffer.data());
                EXPECT_EQ(v.size(), buffer.size());
            } else {
                EXPECT_TRUE(v.empty());
            }
        },
        view, record);
    EXPECT_EQ(with_buffer, 4u);
    EXPECT_EQ(view.rest_length[1], 2.0f);
    EXPECT_EQ(view.edges[1], uint2(1, 2));
}

TEST(UploadHostVector, CreatesReusesAndRecreatesOnLengthChangeOrForeignStorage) {
    compute::Context context("");
    auto device = context.create_device("cpu");
    auto stream = device.create_stream();
    compute::Buffer<float3> buffer;
    std::vector<float3> host = {make_float3(1, 2, 3), make_float3(4, 5, 6)};
    stream << qrl::upload_host_vector(device, buffer, host) << compute::synchronize();
    ASSERT_EQ(buffer.size(), 2u);
    const float3* first_storage = buffer.data();
    host[1] = make_float3(7.0f);
    stream << qrl::upload_host_vector(device, buffer, host) << compute::synchronize();
    EXPECT_EQ(buffer.data(), first_storage);  // same length: the buffer is reused
    EXPECT_EQ(buffer.data()[1], make_float3(7.0f));
    host.push_back(make_float3(9.0f));
    stream << qrl::upload_host_vector(device, buffer, host) << compute::synchronize();
    ASSERT_EQ(buffer.size(), 3u);  // other length: re-created at the host length
    EXPECT_EQ(buffer.data()[2], make_float3(9.0f));

    // A buffer over another vector's storage gets storage of its own instead of
    // overwriting that vector; one over the uploaded vector itself is kept.
    std::vector<float3> other = {make_float3(-1.0f), make_float3(-2.0f), make_float3(-3.0f)};
    buffer = device.share_host_storage(other.data(), other.size());
    stream << qrl::upload_host_vector(device, buffer, host) << compute::synchronize();
    EXPECT_FALSE(buffer.shares_storage());
    EXPECT_EQ(buffer.data()[2], make_float3(9.0f));
    EXPECT_EQ(other[2], make_float3(-3.0f));
    buffer = device.share_host_storage(host.data(), host.size());
    stream << qrl::upload_host_vector(device, buffer, host) << compute::synchronize();
    EXPECT_TRUE(buffer.shares_storage());
    EXPECT_EQ(buffer.data(), host.data());
}
