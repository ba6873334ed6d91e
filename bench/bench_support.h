#pragma once
// Shared pieces of the benchmarks: best-of-n timing, the all-worker memcpy bandwidth that
// the memory floors are measured against, and the benchmark scene (an n x n cloth grid with
// FEM stretch and dihedral bending plus a rigid cube).

#include "Compute/compute.h"
#include "Solver/SimulationCore/world_data.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace qrl::bench {

using Clock = std::chrono::steady_clock;

/// Seconds one call of f takes.
template <typename F>
double seconds(F&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

/// The shortest of `repeats` timed calls of f.
template <typename F>
double best_seconds(int repeats, F&& f) {
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) best = std::min(best, seconds(f));
    return best;
}

/// The shortest of `repeats` timed calls of f, each after the caches were flushed by
/// writing `evict_bytes` bytes over all workers (what a first touch of the data costs).
template <typename F>
double best_seconds_cold(int repeats, F&& f, std::size_t evict_bytes = std::size_t(768) << 20) {
    std::vector<char> evict(evict_bytes);
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
        compute::parallel_fill_bytes(evict.data(), r + 1, evict.size());
        best = std::min(best, seconds(f));
    }
    return best;
}

/// Bytes per second (read + write counted) of copying `bytes` bytes in 1 MiB chunks over all
/// workers: the bandwidth a memory-bound kernel can reach on this machine.
inline double all_worker_memcpy_bandwidth(std::size_t bytes = std::size_t(160) << 20) {
    std::vector<char> src(bytes, 1), dst(bytes, 0);
    const std::size_t chunk = std::size_t(1) << 20;
    const double t = best_seconds(10, [&] {
        compute::parallel_blocks((bytes + chunk - 1) / chunk, [&](compute::uint64 k) {
            const std::size_t off = k * chunk, len = std::min(chunk, bytes - off);
            std::memcpy(dst.data() + off, src.data() + off, len);
        });
    });
    return 2.0 * static_cast<double>(bytes) / t;
}

/// A field of /proc/self/status in kB ("VmHWM:" the peak resident memory, "VmRSS:" the
/// current one), 0 when absent (Linux).
inline std::uint64_t status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return 0;
}

/// An n x n cloth grid of spacing h at height 0.1, FEM stretch and dihedral bending.
inline Initializer::WorldData cloth_grid(uint n, float h) {
    std::vector<std::array<float, 3>> p;
    std::vector<std::array<uint, 3>> t;
    for (uint i = 0; i < n; ++i)
        for (uint j = 0; j < n; ++j) p.push_back({h * static_cast<float>(j), 0.1f, h * static_cast<float>(i)});
    for (uint i = 0; i + 1 < n; ++i)
        for (uint j = 0; j + 1 < n; ++j) {
            const uint a = i * n + j, b = a + 1, c = a + n, d = c + 1;
            t.push_back({a, c, b});
            t.push_back({b, c, d});
        }
    Initializer::WorldData w;
    w.name = "cloth";
    ClothMaterial m;
    m.stretch_model = Material::ConstitutiveStretchModelCloth::FEM_BW98;
    m.bending_model = Material::ConstitutiveBendingModelCloth::DihedralAngle;
    w.physics_material = m;
    w.simulation_type = Material::MaterialType::Cloth;
    w.load_mesh_from_array(p, t);
    return w;
}

/// A solid unit rigid cube two units above the origin.
inline Initializer::WorldData rigid_cube() {
    Initializer::WorldData w;
    w.name = "cube";
    RigidMaterial m;
    m.is_shell = false;
    m.thickness = 0.0f;
    w.physics_material = m;
    w.simulation_type = Material::MaterialType::Rigid;
    w.load_mesh_from_array({{-0.5f, -0.5f, -0.5f}, {0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, -0.5f}, {-0.5f, 0.5f, -0.5f},
                            {-0.5f, -0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {-0.5f, 0.5f, 0.5f}},
                           {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                            {2, 3, 7}, {2, 7, 6}, {1, 2, 6}, {1, 6, 5}, {0, 4, 7}, {0, 7, 3}});
    w.translation = float3(0.0f, 2.0f, 0.0f);
    return w;
}

/// The benchmark scene's objects, registered and sorted in list order.
inline std::vector<Initializer::WorldData> cloth_and_cube(uint n) {
    std::vector<Initializer::WorldData> objects = {cloth_grid(n, 1.0f / static_cast<float>(n)), rigid_cube()};
    for (uint k = 0; k < objects.size(); ++k) objects[k].registration_id = objects[k].sorted_index = k;
    return objects;
}

}  // namespace qrl::bench
