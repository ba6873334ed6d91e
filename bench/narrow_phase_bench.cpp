// Narrow-phase throughput on a crumpled cloth: a 200 x 200 grid folded into a stack of
// close layers with noise, its vertex–face and edge–edge candidate pairs (inflated boxes
// that overlap, from a uniform grid), and a small random motion. Times the CCD queries,
// the barrier-pair stage and the contact energy on all workers, in pairs per second, next
// to the memory floor: the bytes each pair touches (candidate words, element indices and
// the gathered per-vertex data, counted as if nothing were cached) over the measured
// bandwidth of a large buffer copy.

#include "Compute/compute.h"
#include "bench/bench_timing.h"
#include "Solver/CollisionDetector/narrow_phase_kernels.h"
#include "Solver/SimulationCore/collision_data.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <unordered_map>
#include <vector>

using namespace qrl;
using qrl::bench::best_seconds;

namespace {

struct Cloth {
    std::vector<float3> x, x_end;
    std::vector<uint3> faces;
    std::vector<uint2> edges;
};

// An n x n grid of side 1 folded every 1/layers along z into a stack of layers `spacing`
// apart, with vertical noise, and a random motion of up to `motion` per coordinate.
Cloth crumpled_cloth(uint n, uint layers, float spacing, float motion) {
    Cloth c;
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const float fold = 1.0f / layers;
    for (uint i = 0; i < n; ++i)
        for (uint j = 0; j < n; ++j) {
            const float s = float(i) / (n - 1), t = float(j) / (n - 1);
            const uint layer = std::min(layers - 1, static_cast<uint>(t / fold));
            const float local = t - layer * fold;
            const float z = layer % 2 == 0 ? local : fold - local;
            const float y = layer * spacing + 0.3f * spacing * std::sin(17.0f * s) * std::sin(23.0f * t) +
                            0.1f * spacing * u(rng);
            c.x.push_back(float3(s, y, z));
            c.x_end.push_back(c.x.back() + motion * float3(u(rng), u(rng), u(rng)));
        }
    for (uint i = 0; i + 1 < n; ++i)
        for (uint j = 0; j + 1 < n; ++j) {
            const uint a = i * n + j, b = a + 1, d = a + n, e = d + 1;
            c.faces.push_back(uint3(a, b, d));
            c.faces.push_back(uint3(b, e, d));
            c.edges.push_back(uint2(a, b));
            c.edges.push_back(uint2(a, d));
            c.edges.push_back(uint2(b, d));
        }
    return c;
}

struct Box {
    float3 lo, hi;
};

// Candidate pairs of inflated boxes that overlap, found through a uniform grid: each pair
// is reported once, from the cell holding the lower corner of the boxes' intersection.
template <typename BoxA, typename BoxB, typename Accept>
std::vector<uint> overlapping_pairs(uint na, BoxA&& box_a, uint nb, BoxB&& box_b, float cell, Accept&& accept) {
    const auto key = [&](int x, int y, int z) {
        return (static_cast<long long>(x) * 73856093LL) ^ (static_cast<long long>(y) * 19349663LL) ^
               (static_cast<long long>(z) * 83492791LL);
    };
    const auto cell_of = [&](float v) { return static_cast<int>(std::floor(v / cell)); };
    std::unordered_map<long long, std::vector<uint>> grid;
    for (uint b = 0; b < nb; ++b) {
        const Box bb = box_b(b);
        for (int x = cell_of(bb.lo.x); x <= cell_of(bb.hi.x); ++x)
            for (int y = cell_of(bb.lo.y); y <= cell_of(bb.hi.y); ++y)
                for (int z = cell_of(bb.lo.z); z <= cell_of(bb.hi.z); ++z) grid[key(x, y, z)].push_back(b);
    }
    std::vector<uint> list;
    for (uint a = 0; a < na; ++a) {
        const Box ba = box_a(a);
        for (int x = cell_of(ba.lo.x); x <= cell_of(ba.hi.x); ++x)
            for (int y = cell_of(ba.lo.y); y <= cell_of(ba.hi.y); ++y)
                for (int z = cell_of(ba.lo.z); z <= cell_of(ba.hi.z); ++z) {
                    const auto it = grid.find(key(x, y, z));
                    if (it == grid.end()) continue;
                    for (uint b : it->second) {
                        if (!accept(a, b)) continue;
                        const Box bb = box_b(b);
                        const float3 lo = glm::max(ba.lo, bb.lo), hi = glm::min(ba.hi, bb.hi);
                        if (lo.x > hi.x || lo.y > hi.y || lo.z > hi.z) continue;
                        if (cell_of(lo.x) != x || cell_of(lo.y) != y || cell_of(lo.z) != z) continue;
                        list.insert(list.end(), {a, b});
                    }
                }
    }
    return list;
}

template <typename T>
compute::Buffer<T> upload(compute::Device& device, compute::Stream& stream, const std::vector<T>& v) {
    auto buf = device.create_buffer<T>(std::max<std::size_t>(v.size(), 1));
    stream << buf.view(0, v.size()).copy_from(v.data()) << compute::synchronize();
    return buf;
}

}  // namespace

int main() {
    compute::Context context("");
    compute::Device device = context.create_device("cpu");
    compute::Stream stream = device.create_stream();
    std::printf("workers: %u\n", compute::worker_count());

    // Bandwidth: a copy of 2^26 floats (256 MiB read, 256 MiB written).
    const std::size_t nb = std::size_t(1) << 26;
    auto src = device.create_buffer<float>(nb);
    auto dst = device.create_buffer<float>(nb);
    const double t_copy = best_seconds(5, [&] { stream << dst.copy_from(src) << compute::synchronize(); });
    const double bandwidth = 2.0 * nb * sizeof(float) / t_copy;
    std::printf("copy bandwidth: %.1f GB/s\n", bandwidth / 1e9);

    const float thickness = 0.001f, d_hat = 0.002f, spacing = 0.004f;
    const Cloth c = crumpled_cloth(200, 8, spacing, 0.5f * spacing);
    const uint nv = static_cast<uint>(c.x.size());
    const float reach = 2.0f * thickness + d_hat;
    const auto motion_box = [&](std::initializer_list<uint> vs) {
        Box b{float3(1e30f), float3(-1e30f)};
        for (uint v : vs) {
            b.lo = glm::min(b.lo, glm::min(c.x[v], c.x_end[v]));
            b.hi = glm::max(b.hi, glm::max(c.x[v], c.x_end[v]));
        }
        b.lo -= float3(0.5f * reach);
        b.hi += float3(0.5f * reach);
        return b;
    };
    const float cell = 2.0f / 199.0f;
    const std::vector<uint> vf = overlapping_pairs(
        nv, [&](uint v) { return motion_box({v}); }, static_cast<uint>(c.faces.size()),
        [&](uint f) { return motion_box({c.faces[f].x, c.faces[f].y, c.faces[f].z}); }, cell,
        [&](uint v, uint f) { return v != c.faces[f].x && v != c.faces[f].y && v != c.faces[f].z; });
    const uint ne = static_cast<uint>(c.edges.size());
    const auto edge_box = [&](uint e) { return motion_box({c.edges[e].x, c.edges[e].y}); };
    const std::vector<uint> ee = overlapping_pairs(ne, edge_box, ne, edge_box, cell, [&](uint a, uint b) {
        const uint2 ea = c.edges[a], eb = c.edges[b];
        return a < b && ea.x != eb.x && ea.x != eb.y && ea.y != eb.x && ea.y != eb.y;
    });
    const uint n_vf = static_cast<uint>(vf.size() / 2), n_ee = static_cast<uint>(ee.size() / 2);
    std::printf("crumpled cloth: %u vertices, %zu faces, %u edges; candidates VF %u, EE %u\n", nv, c.faces.size(),
                ne, n_vf, n_ee);

    auto x = upload(device, stream, c.x), x_end = upload(device, stream, c.x_end);
    auto faces = upload(device, stream, c.faces);
    auto edges = upload(device, stream, c.edges);
    auto props = upload(device, stream, std::vector<VertexProperty>(nv));
    std::vector<VertexToDofMap> v2d(nv);
    for (uint v = 0; v < nv; ++v) v2d[v].value = v;
    auto vert_to_dof = upload(device, stream, v2d);
    auto offsets = upload(device, stream, std::vector<float>(nv, thickness));
    auto d_hats = upload(device, stream, std::vector<float>(nv, d_hat));
    auto vert_area = upload(device, stream, std::vector<float>(nv, 2.5e-5f));
    auto face_area = upload(device, stream, std::vector<float>(c.faces.size(), 1.25e-5f));
    auto edge_area = upload(device, stream, std::vector<float>(ne, 1.7e-5f));

    DeviceCollisionData record;
    HostCollisionData host;
    record.broad_phase_count = device.create_buffer<uint>(broad_phase_count_size);
    record.narrow_phase_count = device.create_buffer<uint>(narrow_phase_count_size);
    record.broad_phase_list_vf = upload(device, stream, vf);
    record.broad_phase_list_ee = upload(device, stream, ee);
    record.toi_per_vert = device.create_buffer<float>(nv);
    record.contact_energy = device.create_buffer<float>(contact_energy_size);
    const std::size_t capacity = n_vf + n_ee;
    record.narrow_phase_list = device.create_buffer<CollisionPair::CollisionPairTemplate>(capacity);
    record.narrow_phase_list_indices = device.create_buffer<uint2>(capacity);
    host.broad_phase_count.assign(broad_phase_count_size, 0u);
    host.broad_phase_count[broad_phase_slot_vf] = n_vf;
    host.broad_phase_count[broad_phase_slot_ee] = n_ee;
    host.narrow_phase_count.assign(narrow_phase_count_size, 0u);
    stream << record.broad_phase_count.copy_from(host.broad_phase_count.data()) << compute::synchronize();

    NarrowPhaseKernels kernels;
    AsyncCompiler compiler(device);
    kernels.compile(compiler);
    const CcdKernelInputs ccd{x.view(), x_end.view(), props.view(), vert_to_dof.view(), offsets.view()};
    const std::vector<float> ones(nv, 1.0f);
    const std::vector<uint> zero_counts(narrow_phase_count_size, 0u);

    const auto report = [&](const char* name, double seconds, uint pairs, double bytes_per_pair) {
        const double floor_seconds = pairs * bytes_per_pair / bandwidth;
        std::printf("%-22s %9u pairs  %8.3f ms  %7.1f Mpairs/s  (memory floor %7.1f Mpairs/s at %.0f B/pair)\n",
                    name, pairs, seconds * 1e3, pairs / seconds / 1e6, pairs / floor_seconds / 1e6, bytes_per_pair);
    };
    // Per vertex gathered: start and end position (2 x 16 B), flags (4 B), offset (4 B).
    const double vf_ccd_bytes = 8 + 8 + 16 + 4 * (32 + 4) + 2 * 4;
    const double ee_ccd_bytes = 8 + 8 + 2 * 8 + 4 * (32 + 4) + 2 * 4;
    const double t_vf_ccd = best_seconds(5, [&] {
        stream << record.toi_per_vert.copy_from(ones.data());
        kernels.vf_ccd_query(stream, record, host, ccd, faces.view(), true);
        stream << compute::synchronize();
    });
    report("VF CCD", t_vf_ccd, n_vf, vf_ccd_bytes);
    const double t_ee_ccd = best_seconds(5, [&] {
        stream << record.toi_per_vert.copy_from(ones.data());
        kernels.ee_ccd_query(stream, record, host, ccd, edges.view(), true);
        stream << compute::synchronize();
    });
    report("EE CCD", t_ee_ccd, n_ee, ee_ccd_bytes);
    std::vector<float> toi(1);
    stream << record.toi_per_vert.view(0, 1).copy_to(toi.data()) << compute::synchronize();
    std::printf("global time of impact: %g\n", toi[0]);

    const ContactSettings settings{1e8f, 1u};
    const DcdKernelInputs vf_in{x.view(), vert_area.view(), face_area.view(), props.view(), d_hats.view(), offsets.view()};
    const DcdKernelInputs ee_in{x.view(), edge_area.view(), edge_area.view(), props.view(), d_hats.view(), offsets.view()};
    // Per vertex gathered: position, flags, offset, d_hat; plus the areas and the record
    // written for the active pairs (counted for every pair: an upper bound).
    const double vf_dcd_bytes = 8 + 16 + 4 * (16 + 4) + 2 * 8 + 8 + 64 + 8;
    const double ee_dcd_bytes = 8 + 2 * 8 + 4 * (16 + 4) + 2 * 8 + 8 + 64 + 8;
    const double t_vf_dcd = best_seconds(5, [&] {
        stream << record.narrow_phase_count.copy_from(zero_counts.data());
        kernels.vf_dcd_query_repulsion(stream, record, host, vf_in, faces.view(), settings, 1);
        stream << compute::synchronize();
    });
    report("VF barrier pairs", t_vf_dcd, n_vf, vf_dcd_bytes);
    const double t_ee_dcd = best_seconds(5, [&] {
        stream << record.narrow_phase_count.copy_from(zero_counts.data());
        kernels.ee_dcd_query_repulsion(stream, record, host, ee_in, edges.view(), settings);
        stream << compute::synchronize();
    });
    report("EE barrier pairs", t_ee_dcd, n_ee, ee_dcd_bytes);

    // Both stages into one list, then the energy of that list at the end positions.
    stream << record.narrow_phase_count.copy_from(zero_counts.data());
    kernels.vf_dcd_query_repulsion(stream, record, host, vf_in, faces.view(), settings, 1);
    kernels.ee_dcd_query_repulsion(stream, record, host, ee_in, edges.view(), settings);
    stream << record.narrow_phase_count.view(0, 1).copy_to(host.narrow_phase_count.data()) << compute::synchronize();
    const uint pairs = host.narrow_phase_count[0];
    std::printf("active contact pairs: %u\n", pairs);
    const double energy_bytes = 64 + 4 * (2 * 16) + 2 * 8;
    const double t_energy = best_seconds(5, [&] {
        kernels.compute_contact_energy_from_iter_start_list(stream, record, host, x_end.view(), x.view(),
                                                            d_hats.view(), offsets.view(), settings);
        stream << compute::synchronize();
    });
    report("contact energy", t_energy, pairs, energy_bytes);
    return 0;
}
