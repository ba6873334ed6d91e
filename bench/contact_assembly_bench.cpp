// Contact-assembly benchmark: the stages between the contact list and the linear solve
// (per-DOF adjacency, triplet sorting and merging, per-pair gradient/Hessian, triplet
// accumulation, and the consistent_solve host path) on all workers, for a 100x100 and a
// 300x300 cloth lying on an affine box with self-contact: per cloth vertex one point-
// triangle pair against the box, one against the cloth and one cloth edge-edge pair.
// Beside each stage its memory floor: the compulsory bytes it moves over the measured
// copy bandwidth (a lower bound: the per-pair evaluation and the sorts also compute).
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
            d.prescan_pervert_adj_list(pipe.dev.device, st, pipe.body_id.view(), s.num_verts_soft);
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
        // DOFs some pair touches: each receives its gradient and diagonal sums once.
        std::vector<char> touched(s.num_dof(), 0);
        for (const auto& pair : s.pairs) {
            const uint4 idx = CollisionPair::mask_pair_indices(pair);
            for_each_pair_entry(pair, uint2(s.body_id[idx.x], s.body_id[idx.z]), s.model_x, s.num_verts_soft,
                                [&](uint dof, float, bool) { touched[dof] = 1; });
        }
        const double touched_dofs = static_cast<double>(std::count(touched.begin(), touched.end(), 1));
        // Compulsory traffic per stage (bytes), at the sizes the records have in memory:
        // pairs 64 B, float3 16 B, float3x3 48 B, merged triplets 48 B, raw entries 8 B of
        // words and 4 B of info, property words 4 B; the partially merged count (between
        // raw and merged) is taken as the merged one, so each floor is a lower bound.
        //  adjacency: pairs read by the count and by the fill, raw words and info written,
        //    per-DOF count and offset written and read.
        //  sort: pass 1 reads the raw words and writes a property word; the merge reads both
        //    and writes the property word and the leaders' words; pass 2 reads the partially
        //    merged words and writes their property words; per-DOF counts and offsets.
        //  pair: pairs read once; gradient and diagonal block of each touched DOF read and
        //    written once.
        //  accumulation: raw words, info and property read and the final slot written; the
        //    partially merged words and property read; pairs read; merged triplets written.
        const double adj_bytes = 2 * 64 * pairs + 12 * raw + 2 * 12 * dofs;
        const double sort_bytes = (8 + 4) * raw + (8 + 4 + 4) * raw + 8 * merged + (8 + 4) * merged + 2 * 16 * dofs;
        const double pair_bytes = 64 * pairs + 2 * (16 + 48) * touched_dofs;
        const double accum_bytes = (8 + 4 + 4 + 4) * raw + (8 + 4) * merged + 64 * pairs + 48 * merged;
        std::printf("%3ux%-4u %9.0f %10.0f %9.0f | %9.2f %9.2f %9.2f %9.2f %9.2f | %9.2f %9.2f %9.2f %9.2f\n", n, n,
                    pairs, raw, merged, 1e3 * t_adj, 1e3 * t_sort, 1e3 * t_pair, 1e3 * t_accum, 1e3 * t_host,
                    1e3 * adj_bytes / bandwidth, 1e3 * sort_bytes / bandwidth, 1e3 * pair_bytes / bandwidth,
                    1e3 * accum_bytes / bandwidth);
    }
    return 0;
}
