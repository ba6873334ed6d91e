// Contact-assembly benchmark: the stages between the contact list and the linear solve
// (per-DOF adjacency, triplet sorting and merging, per-pair gradient/Hessian, triplet
// accumulation, and the consistent_solve host path) on all workers, for a 100x100 and a
// 300x300 cloth lying on an affine box with self-contact: per cloth vertex one point-
// triangle pair against the box, one against the cloth and one cloth edge-edge pair.
// Beside each stage its memory floor: the compulsory bytes it moves over the measured
// copy bandwidth.
//
//   bench_contact_assembly [repetitions]

#include "bench/bench_support.h"
#include "support/contact_scene.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace qrl;

namespace {

using bench::best_seconds;

/// An n x n cloth (soft vertices 0 .. n² − 1) and one affine box of 8 vertices, with the
/// pairs described above.
test::ContactScene cloth_on_box(uint n, std::mt19937& rng) {
    test::ContactScene s = test::make_contact_scene(n * n, 1, 8, rng);
    const auto vertex = [n](uint i, uint j) { return i * n + j; };
    for (uint i = 0; i + 1 < n; ++i) {
        for (uint j = 0; j + 1 < n; ++j) {
            const uint v = vertex(i, j);
            s.pairs.push_back(test::make_contact_pair(
                4, uint4(v, s.body_vertex(0, 0), s.body_vertex(0, 1), s.body_vertex(0, 2)), rng));
            // A fold: the vertex against a triangle a few rows away, and an edge pair.
            const uint fi = (i + n / 2) % (n - 1);
            s.pairs.push_back(test::make_contact_pair(
                4, uint4(v, vertex(fi, j), vertex(fi + 1, j), vertex(fi, j + 1)), rng));
            s.pairs.push_back(test::make_contact_pair(8, uint4(v, vertex(i, j + 1), vertex(fi, j), vertex(fi + 1, j)), rng));
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const double bandwidth = bench::all_worker_memcpy_bandwidth();
    std::printf("workers %u, copy bandwidth %.1f GB/s\n", compute::worker_count(), bandwidth * 1e-9);
    std::printf("%-8s %9s %10s %9s | %9s %9s %9s %9s %9s | %9s %9s %9s %9s\n", "cloth", "pairs", "raw", "merged",
                "adj ms", "sort ms", "pair ms", "accum ms", "host ms", "adj fl", "sort fl", "pair fl", "accum fl");
    std::mt19937 rng(1);
    for (const uint n : {100u, 300u}) {
        const test::ContactScene s = cloth_on_box(n, rng);
        test::ContactPipeline pipe;
        pipe.load(s);
        auto& d = pipe.detector;
        auto& st = pipe.dev.stream;
        const double t_adj = best_seconds(repetitions, [&] {
            d.prescan_pervert_adj_list(st, pipe.body_id.view(), s.num_verts_soft);
            pipe.download_counts();
            d.resize_buffers(pipe.dev.device, st);
            d.construct_pervert_adj_list(st, pipe.body_id.view(), s.num_verts_soft);
            st << compute::synchronize();
        });
        const double t_sort = best_seconds(repetitions, [&] {
            d.device_sort_contact_triplet(st);
            d.resize_buffers(pipe.dev.device, st);
        });
        const double t_pair = best_seconds(repetitions, [&] {
            d.device_perPair_evaluate_gradient_hessian(st, pipe.x, pipe.x, pipe.per_vertex, pipe.per_vertex,
                                                       pipe.per_vertex, pipe.body_id, pipe.model_x, s.num_verts_soft,
                                                       pipe.cgB, pipe.diag);
            st << compute::synchronize();
        });
        const double t_accum = best_seconds(repetitions, [&] {
            d.device_assemble_contact_triplet(st, pipe.model_x.view(), s.num_verts_soft);
            st << compute::synchronize();
        });
        const double t_host = best_seconds(std::min(repetitions, 2), [&] {
            d.download_narrow_phase_list(st);
            d.host_perPair_evaluate_gradient_hessian(s.body_id, s.model_x, s.num_verts_soft, pipe.host_cgB,
                                                     pipe.host_diag);
            d.host_assemble_contact_triplet(st, s.body_id, s.model_x, s.num_verts_soft);
        });
        const double pairs = static_cast<double>(s.pairs.size());
        const double raw = pipe.host.narrow_phase_count[narrow_phase_slot_raw_entries];
        // The host assembly rewrote the merged count; the device count is the sort's.
        d.device_sort_contact_triplet(st);
        const double merged = pipe.host.narrow_phase_count[narrow_phase_slot_triplets];
        const double dofs = s.num_dof();
        // Compulsory traffic per stage (bytes): pairs are 64 B, raw entries 12 B (words and
        // info), property words 4 B, merged triplets 48 B, per-DOF rows 12 B (count, offset).
        const double adj_bytes = 2 * 64 * pairs + 12 * raw + 2 * 12 * dofs;
        const double sort_bytes = (8 + 4) * raw + (8 + 4 + 4) * raw + (8 + 4) * raw + 2 * 12 * dofs;
        const double pair_bytes = 64 * pairs + 2 * (12 + 36) * (raw / 4.0);
        const double accum_bytes = (4 + 8 + 4 + 4) * raw + 48 * merged + (4 + 8 + 4) * raw + 64 * pairs + 2 * 36 * merged;
        std::printf("%3ux%-4u %9.0f %10.0f %9.0f | %9.2f %9.2f %9.2f %9.2f %9.2f | %9.2f %9.2f %9.2f %9.2f\n", n, n,
                    pairs, raw, merged, 1e3 * t_adj, 1e3 * t_sort, 1e3 * t_pair, 1e3 * t_accum, 1e3 * t_host,
                    1e3 * adj_bytes / bandwidth, 1e3 * sort_bytes / bandwidth, 1e3 * pair_bytes / bandwidth,
                    1e3 * accum_bytes / bandwidth);
    }
    return 0;
}
