/*
 * Sizes the conjugate-gradient work vectors for num_dof DOFs. resize_pcg_data resizes the host
 * vectors and creates the device buffers. The two scratch helpers free or zero-size only the seven
 * host vectors named once in for_each_host_pcg_scratch.
 */
#include "Solver/SimulationCore/pcg_data.h"

#include "Solver/Utils/release_storage.h"

#include <type_traits>

namespace qrl::Initializer {

namespace {

// Fixed length, independent of num_dof, on both host and device.
constexpr std::size_t kPcgReduceResultLength = 10240;

// Keeping this one list means release and sizing always touch the same seven vectors.
template <typename F>
void for_each_host_pcg_scratch(HostSimulationData& h, F&& f) {
    f(h.sa_cgB);
    f(h.sa_cgA_diag);
    f(h.sa_cgMinv);
    f(h.sa_cgR);
    f(h.sa_cgZ);
    f(h.sa_cgP);
    f(h.sa_cgQ);
}

}  // namespace

void release_host_pcg_scratch(HostSimulationData& sim) {
    for_each_host_pcg_scratch(sim, [](auto& v) { release_storage(v); });
}

void size_host_pcg_scratch(HostSimulationData& sim) {
    const std::size_t n = sim.num_dof;
    for_each_host_pcg_scratch(sim, [n](auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        // Only a length mismatch reassigns, so a vector already num_dof long keeps its contents.
        if (v.size() != n) v.assign(n, T(0.0f));
    });
}

void resize_pcg_data(const compute::Device& device, compute::Stream& /*stream*/, HostMeshData* /*host_mesh*/,
                     HostSimulationData* host_sim, DeviceSimulationData* device_sim) {
    HostSimulationData& h = *host_sim;
    DeviceSimulationData& d = *device_sim;
    const std::size_t n = h.num_dof;
    // Two partial sums per 256-DOF block, rounding up: n = 600 gives 2 * 3 = 6 entries, and n = 0
    // gives none.
    const std::size_t block_partials = 2 * ((n + 255) / 256);

    h.sa_cgX.resize(n, float3(0.0f));
    h.sa_dof_locks.resize(n, 0u);
    for_each_host_pcg_scratch(h, [n](auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        v.resize(n, T(0.0f));
    });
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
