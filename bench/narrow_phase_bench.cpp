// Narrow-phase throughput on the broad-phase benchmark's crumpled cloth (225 x 225
// vertices, about 100k faces, its motion, contact offsets and d_hat): the vertex–face and
// edge–edge candidate lists of the face and edge LBVHs feed the CCD queries, the
// barrier-pair stage and the contact energy, timed on all workers in pairs per second next
// to the memory floor: the bytes each pair touches (candidate words, element indices and
// the gathered per-vertex data, counted as if nothing were cached) over the measured
// bandwidth of a large buffer copy.

#include "Compute/compute.h"
#include "bench/bench_support.h"
#include "Solver/CollisionDetector/BroadPhase/lbvh.h"
#include "Solver/CollisionDetector/NarrowPhase/narrow_phase_kernels.h"
#include "Solver/SimulationCore/collision_data.h"
#include "tests/support/broad_phase_scenes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace qrl;
using qrl::bench::best_seconds;

namespace {

// Copies a host vector into a new device buffer and waits for the copy to finish, so the vector
// may be freed as soon as this returns. An empty vector still gets a one-element buffer, and then
// nothing is copied.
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
    // Device-to-device copy of the two 256 MiB float buffers, timed five times through
    // best_seconds.
    const double t_copy = best_seconds(5, [&] { stream << dst.copy_from(src) << compute::synchronize(); });
    // Counts both the read and the write: 2 × 2^26 × 4 B = 512 MiB per copy. For example, 0.05 s
    // gives about 10.7 GB/s.
    const double bandwidth = 2.0 * nb * sizeof(float) / t_copy;
    std::printf("copy bandwidth: %.1f GB/s\n", bandwidth / 1e9);

    const uint grid = 225;
    const test::TriangleScene c = test::crumpled_cloth(grid);
    // Grid spacing, 1/224 for 225 vertices per side. The contact offset (0.1 h) and d_hat (0.2 h)
    // are set relative to it.
    const float h = 1.0f / static_cast<float>(grid - 1);
    const float thickness = 0.1f * h, d_hat = 0.2f * h;
    // End positions of the motion, from test::moved with 0.1 h, so the queries run on a motion
    // from x to x_moved.
    const std::vector<float3> x_moved = test::moved(c.x, 0.1f * h, 1);
    const uint nv = static_cast<uint>(c.x.size());
    const uint ne = static_cast<uint>(c.edges.size());

    auto x = upload(device, stream, c.x), x_end = upload(device, stream, x_moved);
    auto faces = upload(device, stream, c.faces);
    auto edges = upload(device, stream, c.edges);
    // Default-constructed properties, one per vertex.
    auto props = upload(device, stream, std::vector<VertexProperty>(nv));
    std::vector<VertexToDofMap> v2d(nv);
    // Identity map: vertex v is DOF v.
    for (uint v = 0; v < nv; ++v) v2d[v].value = v;
    auto vert_to_dof = upload(device, stream, v2d);
    auto offsets = upload(device, stream, std::vector<float>(nv, thickness));
    auto d_hats = upload(device, stream, std::vector<float>(nv, d_hat));
    // Vertex area h², face area half a grid cell (0.5 h²), edge area 0.67 h².
    auto vert_area = upload(device, stream, std::vector<float>(nv, h * h));
    auto face_area = upload(device, stream, std::vector<float>(c.faces.size(), 0.5f * h * h));
    auto edge_area = upload(device, stream, std::vector<float>(ne, 0.67f * h * h));

    DeviceCollisionData record;
    HostCollisionData host;
    record.broad_phase_count = device.create_buffer<uint>(broad_phase_count_size);
    record.narrow_phase_count = device.create_buffer<uint>(narrow_phase_count_size);
    // 64 words per vertex and per edge. With two words per candidate, as the check after the
    // queries assumes, that is room for 32 candidates each.
    record.broad_phase_list_vf = device.create_buffer<uint>(64 * std::size_t(nv));
    record.broad_phase_list_ee = device.create_buffer<uint>(64 * std::size_t(ne));
    record.toi_per_vert = device.create_buffer<float>(nv);
    record.contact_energy = device.create_buffer<float>(contact_energy_size);
    host.broad_phase_count.assign(broad_phase_count_size, 0u);
    host.narrow_phase_count.assign(narrow_phase_count_size, 0u);
    // The broad-phase counters are cleared on the device before the queries write their counts
    // into their slots.
    stream << record.broad_phase_count.copy_from(host.broad_phase_count.data()) << compute::synchronize();

    // The candidate lists of the motion from x to x_end, from the face and edge trees.
    DeviceLbvhData face_data, edge_data;
    allocate_lbvh_data(face_data, device, static_cast<uint>(c.faces.size()), lbvh_tree_kind_face);
    allocate_lbvh_data(edge_data, device, ne, lbvh_tree_kind_edge);
    // Pushes each tree's host leaf count to its device copy before the kernels that read it.
    stream << face_data.device_num_leaves.copy_from(&face_data.num_leaves)
           << edge_data.device_num_leaves.copy_from(&edge_data.num_leaves);
    LBVH face_tree, edge_tree;
    face_tree.lbvh_data = &face_data;
    edge_tree.lbvh_data = &edge_data;
    // Each tree's kernels are compiled before any of its stages run.
    AsyncCompiler tree_compiler(device);
    face_tree.compile(tree_compiler);
    edge_tree.compile(tree_compiler);
    // Order matters: the scene box is reduced at x, the tree is built, then the leaf boxes are
    // updated over x → x_end with the offsets and refit. Only then do the queries see the whole
    // motion.
    face_tree.reduce_face_tree_aabb(stream, x, faces);
    edge_tree.reduce_edge_tree_aabb(stream, x, edges);
    face_tree.construct_tree(stream);
    edge_tree.construct_tree(stream);
    face_tree.update_face_tree_leave_aabb(stream, offsets, x, x_end, faces);
    face_tree.refit(stream);
    edge_tree.update_edge_tree_leave_aabb(stream, offsets, x, x_end, edges);
    edge_tree.refit(stream);
    // Vertex-against-face candidates go to the VF slot of the counter; the next call does
    // edge-against-edge into the EE slot.
    face_tree.broad_phase_query_from_verts(stream, x, x_end, faces, record.broad_phase_count.view(broad_phase_slot_vf, 1),
                                           record.broad_phase_list_vf, d_hats, offsets);
    edge_tree.broad_phase_query_from_edges(stream, x, x_end, edges,
                                           record.broad_phase_count.view(broad_phase_slot_ee, 1),
                                           record.broad_phase_list_ee, d_hats, offsets);
    stream << record.broad_phase_count.copy_to(host.broad_phase_count.data()) << compute::synchronize();
    const uint n_vf = host.broad_phase_count[broad_phase_slot_vf], n_ee = host.broad_phase_count[broad_phase_slot_ee];
    // Stops if either count needs more than its list holds (two words per candidate), rather than
    // timing truncated lists.
    if (2 * std::size_t(n_vf) > record.broad_phase_list_vf.size() ||
        2 * std::size_t(n_ee) > record.broad_phase_list_ee.size()) {
        std::printf("candidate lists overflow\n");
        return 1;
    }
    std::printf("crumpled cloth: %u vertices, %zu faces, %u edges; candidates VF %u, EE %u\n", nv, c.faces.size(),
                ne, n_vf, n_ee);
    // Room for one narrow-phase record and one index pair per candidate of both lists.
    const std::size_t capacity = std::size_t(n_vf) + n_ee;
    record.narrow_phase_list = device.create_buffer<CollisionPair::CollisionPairTemplate>(capacity);
    record.narrow_phase_list_indices = device.create_buffer<uint2>(capacity);

    NarrowPhaseKernels kernels;
    AsyncCompiler compiler(device);
    kernels.compile(compiler);
    const CcdKernelInputs ccd{x.view(), x_end.view(), props.view(), vert_to_dof.view(), offsets.view()};
    const std::vector<float> ones(nv, 1.0f);
    const std::vector<uint> zero_counts(narrow_phase_count_size, 0u);

    const auto report = [&](const char* name, double seconds, uint pairs, double bytes_per_pair) {
        // Time the pairs would take if only memory traffic counted. For example, 1e6 pairs × 184 B
        // at 10 GB/s takes 18.4 ms, a floor of about 54 Mpairs/s.
        const double floor_seconds = pairs * bytes_per_pair / bandwidth;
        std::printf("%-22s %9u pairs  %8.3f ms  %7.1f Mpairs/s  (memory floor %7.1f Mpairs/s at %.0f B/pair)\n",
                    name, pairs, seconds * 1e3, pairs / seconds / 1e6, pairs / floor_seconds / 1e6, bytes_per_pair);
    };
    // Per vertex gathered: start and end position (2 x 16 B), flags (4 B), offset (4 B).
    const double vf_ccd_bytes = 8 + 8 + 16 + 4 * (32 + 4) + 2 * 4;
    // Candidate words, two edge index pairs, four gathered vertices of 36 B and 8 B more: 8 + 8 +
    // 16 + 144 + 8 = 184 B, the same total as VF.
    const double ee_ccd_bytes = 8 + 8 + 2 * 8 + 4 * (32 + 4) + 2 * 4;
    const double t_vf_ccd = best_seconds(5, [&] {
        // The per-vertex time of impact is reset to 1 before each run, so every timed run starts
        // from the same state.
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
    // Reads only the first entry, left by the last EE run, and prints it as the global time of
    // impact.
    stream << record.toi_per_vert.view(0, 1).copy_to(toi.data()) << compute::synchronize();
    std::printf("global time of impact: %g\n", toi[0]);

    const ContactSettings settings{1e8f, 1u};
    const DcdKernelInputs vf_in{x.view(), vert_area.view(), face_area.view(), props.view(), d_hats.view(), offsets.view()};
    // EE pairs take the edge area for both area inputs.
    const DcdKernelInputs ee_in{x.view(), edge_area.view(), edge_area.view(), props.view(), d_hats.view(), offsets.view()};
    // Per vertex gathered: position, flags, offset, d_hat; plus the areas and the record
    // written for the active pairs (counted for every pair: an upper bound).
    const double vf_dcd_bytes = 8 + 16 + 4 * (16 + 4) + 2 * 8 + 8 + 64 + 8;
    // 8 + 16 + 4 × 20 + 16 + 8 + 64 + 8 = 200 B per pair, the same as VF.
    const double ee_dcd_bytes = 8 + 2 * 8 + 4 * (16 + 4) + 2 * 8 + 8 + 64 + 8;
    const double t_vf_dcd = best_seconds(5, [&] {
        // The stages append to the pair list, so the count is cleared before each run. Without
        // this, repeated runs would grow past the n_vf + n_ee capacity.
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
    // No clearing between the two calls: EE pairs are appended after the VF pairs, giving one
    // combined list.
    kernels.vf_dcd_query_repulsion(stream, record, host, vf_in, faces.view(), settings, 1);
    kernels.ee_dcd_query_repulsion(stream, record, host, ee_in, edges.view(), settings);
    // Slot 0 of the narrow-phase count is read back as the size of the combined list.
    stream << record.narrow_phase_count.view(0, 1).copy_to(host.narrow_phase_count.data()) << compute::synchronize();
    const uint pairs = host.narrow_phase_count[0];
    std::printf("active contact pairs: %u\n", pairs);
    // The 64 B record, four vertices at two 16 B positions each, and 16 B more: 64 + 128 + 16 =
    // 208 B.
    const double energy_bytes = 64 + 4 * (2 * 16) + 2 * 8;
    const double t_energy = best_seconds(5, [&] {
        // Energy of the list built at x, evaluated with x_end and x passed as the first and second
        // position views.
        kernels.compute_contact_energy_from_iter_start_list(stream, record, host, x_end.view(), x.view(),
                                                            d_hats.view(), offsets.view(), settings);
        stream << compute::synchronize();
    });
    report("contact energy", t_energy, pairs, energy_bytes);
    return 0;
}
