#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/upload_host_vector.h"

#include "Compute/context.h"

#include <gtest/gtest.h>

// Both instances of the records are plain aggregates: empty vectors and handle-less buffers.
TEST(SimulationRecords, DefaultInstancesAreEmpty) {
    qrl::HostMeshData host_mesh;
    qrl::DeviceMeshData device_mesh;
    qrl::HostSimulationData host_sim;
    qrl::DeviceSimulationData device_sim;
    EXPECT_TRUE(host_mesh.sa_rest_x.empty());
    EXPECT_FALSE(device_mesh.sa_rest_x.valid());
    EXPECT_TRUE(host_sim.soft_inertia.gradients.empty());
    EXPECT_FALSE(device_sim.sa_cgA_offdiag_triplet.valid());
    EXPECT_EQ(host_sim.num_dof, 0u);
    EXPECT_EQ(qrl::Constitutions::AbdInertia<std::vector>::stride, 4u);
}

TEST(UploadHostVector, CreatesReusesAndRecreatesOnLengthChange) {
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
}
