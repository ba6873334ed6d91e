#include "Solver/SimulationCore/pcg_data.h"

namespace qrl::Initializer {

namespace {

constexpr std::size_t kPcgReduceResultLength = 10240;

}  // namespace

void resize_pcg_data(const compute::Device& device, compute::Stream& /*stream*/, HostMeshData* /*host_mesh*/,
                     HostSimulationData* host_sim, DeviceSimulationData* device_sim) {
    HostSimulationData& h = *host_sim;
    DeviceSimulationData& d = *device_sim;
    const std::size_t n = h.num_dof;
    const std::size_t block_partials = 2 * ((n + 255) / 256);

    for (auto* v : {&h.sa_cgX, &h.sa_cgB}) v->resize(n, float3(0.0f));
    h.sa_cgA_diag.resize(n, float3x3(0.0f));
    h.sa_dof_locks.resize(n, 0u);
    h.sa_cgMinv.resize(n, float3x3(0.0f));
    for (auto* v : {&h.sa_cgP, &h.sa_cgQ, &h.sa_cgR, &h.sa_cgZ}) v->resize(n, float3(0.0f));
    h.sa_block_result.resize(block_partials, 0.0f);
    h.sa_pcg_reduce_result.resize(kPcgReduceResultLength, 0.0f);

    d.sa_cgX = device.create_buffer<float3>(n);
    d.sa_cgB = device.create_buffer<float3>(n);
    d.sa_cgA_diag = device.create_buffer<float3x3>(n);
    d.sa_cgMinv = device.create_buffer<float3x3>(n);
    for (auto* b : {&d.sa_cgP, &d.sa_cgQ, &d.sa_cgR, &d.sa_cgZ}) *b = device.create_buffer<float3>(n);
    d.sa_block_result = device.create_buffer<float>(block_partials);
    d.sa_pcg_reduce_result = device.create_buffer<float>(kPcgReduceResultLength);
}

}  // namespace qrl::Initializer
