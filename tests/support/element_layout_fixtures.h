#pragma once
// Small host simulation records for the element-adjacency, layout, colouring and upload
// tests: DOF counts and element index arrays only (plus what a test adds), and a capture
// of the solver log.

#include "Compute/buffer.h"
#include "Compute/log.h"
#include "Compute/stream.h"
#include "Solver/SimulationCore/simulation_data.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace qrl::test {

/// A record of `num_soft` soft DOFs (each with a soft-inertia element) followed by
/// `num_bodies` affine bodies of four DOFs (each with its inertia and orthogonality element).
inline HostSimulationData make_layout_record(uint num_soft, uint num_bodies = 0) {
    HostSimulationData sim;
    sim.num_verts_soft = num_soft;
    sim.num_affine_bodies = num_bodies;
    sim.num_dof = num_soft + 4 * num_bodies;
    sim.soft_inertia.vertices.resize(num_soft);
    std::iota(sim.soft_inertia.vertices.begin(), sim.soft_inertia.vertices.end(), 0u);
    for (uint b = 0; b < num_bodies; ++b) {
        const uint d = num_soft + 4 * b;
        sim.abd_inertia.dofs.push_back(uint4(d, d + 1, d + 2, d + 3));
        sim.abd_orthogonality.dofs.push_back(uint3(d + 1, d + 2, d + 3));
    }
    return sim;
}

/// k distinct DOFs among the first n.
template <std::size_t K>
std::array<uint, K> distinct_dofs(std::mt19937& rng, uint n) {
    std::array<uint, K> d{};
    std::uniform_int_distribution<uint> pick(0, n - 1);
    for (std::size_t i = 0; i < K; ++i) {
        do d[i] = pick(rng);
        while (std::find(d.begin(), d.begin() + i, d[i]) != d.begin() + i);
    }
    return d;
}

/// Collects what the solver logs while alive.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_st>(stream_)) {
        sink_->set_pattern("%v");
        compute::logger().sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = compute::logger().sinks();
        std::erase(sinks, sink_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return stream_.str(); }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
};

/// Whether the device buffer exists and holds exactly the bytes of the host vector.
template <typename T>
::testing::AssertionResult device_equals_host(compute::Stream& stream, const compute::Buffer<T>& buffer,
                                              const std::vector<T>& host) {
    if (!buffer.valid()) return ::testing::AssertionFailure() << "no device buffer";
    if (buffer.size() != host.size())
        return ::testing::AssertionFailure() << "device length " << buffer.size() << ", host length " << host.size();
    std::vector<T> out(buffer.size());
    stream << buffer.copy_to(out.data()) << compute::synchronize();
    if (std::memcmp(out.data(), host.data(), host.size() * sizeof(T)) != 0)
        return ::testing::AssertionFailure() << "contents differ";
    return ::testing::AssertionSuccess();
}

}  // namespace qrl::test
