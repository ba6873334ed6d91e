// Broad phase plus continuous collision detection on a cloth folded into three crumpled
// layers that cross during the step (edges of 5 mm, about 10k, 100k and optionally 1M
// triangles): per size and worker count, the time of the whole pass that bounds a step
// with one global time of impact — both trees built from the start positions, their leaf
// boxes swept over the step and refitted, the vertex–face and edge–edge queries, and the
// additive CCD of both lists (best of the repeats) — with its breakdown, the candidate counts (and how many share
// a vertex) and the time of impact.
//
// Leaf boxes and queries both reach 1e-3 (contact offset 1e-3, d_hat 0), so two primitives
// are candidates when their swept boxes come within 2e-3, and the CCD keeps pairs 2e-3
// apart. With --dump DIR the arrays of each size are written as .npy files (x0, x1 as
// float64, edges and faces as int32, named <size>_<array>.npy), so that a peer library can
// run on the same data (bench/broad_phase_ccd_vs_ipctk.py does).
//
//   bench_broad_phase_ccd [--sizes 10000,100000] [--workers 8,1] [--repeats 5] [--dump DIR]
//
// One line per run starts with "RESULT" and lists key=value fields for scripts.

#include "Compute/compute.h"
#include "bench/bench_support.h"
#include "Solver/CollisionDetector/BroadPhase/contact_pair_filter.h"
#include "Solver/CollisionDetector/BroadPhase/lbvh.h"
#include "Solver/CollisionDetector/NarrowPhase/narrow_phase_kernels.h"
#include "Solver/SimulationCore/collision_data.h"
#include "tests/support/broad_phase_scenes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace qrl;

namespace {

constexpr float reach = 1e-3f;

// Reads decimal numbers separated by commas and stops at the first text that does not parse. For
// example, "8,1" gives {8, 1}, and "8,x" gives {8}, because strtoul leaves end at p on "x".
std::vector<uint> parse_list(const char* text) {
    std::vector<uint> v;
    for (const char* p = text; *p;) {
        char* end = nullptr;
        const unsigned long x = std::strtoul(p, &end, 10);
        if (end == p) break;
        v.push_back(static_cast<uint>(x));
        p = *end == ',' ? end + 1 : end;
    }
    return v;
}

/// Writes a C-order .npy array of `rows` x `cols` values of the numpy type `descr`.
void write_npy(const std::string& path, const char* descr, std::size_t rows, std::size_t cols, const void* data,
               std::size_t item_bytes) {
    // npy format 1.0 needs the magic, version, length field and header together to fill a multiple
    // of 64 bytes. Those first three parts take 10 bytes, and the newline adds 1. For example, a
    // 70-byte dict gives 81 bytes, 81 % 64 = 17, so 47 spaces are added, making 10 + 118 = 128
    // bytes.
    std::string header = "{'descr': '" + std::string(descr) + "', 'fortran_order': False, 'shape': (" +
                         std::to_string(rows) + ", " + std::to_string(cols) + "), }";
    const std::size_t unpadded = 10 + header.size() + 1;
    header.append((64 - unpadded % 64) % 64, ' ');
    header.push_back('\n');
    std::ofstream out(path, std::ios::binary);
    const unsigned char magic[8] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
    out.write(reinterpret_cast<const char*>(magic), 8);
    // This length counts the dict, its padding and the closing newline, but not the 10 leading
    // bytes.
    const unsigned short len = static_cast<unsigned short>(header.size());
    out.write(reinterpret_cast<const char*>(&len), 2);
    out << header;
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(rows * cols * item_bytes));
}

// The float positions are widened to float64 and the indices narrowed to int32. Each array has one
// row per vertex, edge or face, so the rows of x0 and x1 line up vertex by vertex.
void dump(const std::string& dir, uint size, const test::LayeredCloth& c) {
    const std::string prefix = dir + "/" + std::to_string(size) + "_";
    const auto positions = [](const std::vector<float3>& x) {
        std::vector<double> v;
        for (const float3& p : x) v.insert(v.end(), {double(p.x), double(p.y), double(p.z)});
        return v;
    };
    const std::vector<double> x0 = positions(c.mesh.x), x1 = positions(c.x_end);
    std::vector<int> e, f;
    for (const uint2& a : c.mesh.edges) e.insert(e.end(), {int(a.x), int(a.y)});
    for (const uint3& a : c.mesh.faces) f.insert(f.end(), {int(a.x), int(a.y), int(a.z)});
    write_npy(prefix + "x0.npy", "<f8", c.mesh.x.size(), 3, x0.data(), 8);
    write_npy(prefix + "x1.npy", "<f8", c.x_end.size(), 3, x1.data(), 8);
    write_npy(prefix + "edges.npy", "<i4", c.mesh.edges.size(), 2, e.data(), 4);
    write_npy(prefix + "faces.npy", "<i4", c.mesh.faces.size(), 3, f.data(), 4);
}

// Holds one scene's device arrays, both trees and the compiled kernels. main builds one Workload
// per size and reuses it for every worker count. run depends on the buffers, leaf counts and
// compiled kernels that the constructor sets up.
struct Workload {
    compute::Device& device;
    compute::Stream& stream;
    test::LayeredCloth cloth;
    uint nv = 0, nf = 0, ne = 0;
    compute::Buffer<float3> x0, x1;
    compute::Buffer<uint3> faces;
    compute::Buffer<uint2> edges;
    compute::Buffer<float> offsets, d_hat;
    compute::Buffer<VertexProperty> props;
    compute::Buffer<VertexToDofMap> vert_to_dof;
    DeviceCollisionData record;
    HostCollisionData host;
    DeviceLbvhData face_data, edge_data;
    LBVH face_tree, edge_tree;
    NarrowPhaseKernels kernels;

    template <typename T>
    compute::Buffer<T> upload(const std::vector<T>& v) {
        // The buffer gets at least one element, so an empty vector still yields a valid buffer;
        // only v.size() elements are copied.
        auto b = device.create_buffer<T>(std::max<std::size_t>(v.size(), 1));
        stream << b.view(0, v.size()).copy_from(v.data()) << compute::synchronize();
        return b;
    }

    Workload(compute::Device& d, compute::Stream& s, uint size) : device(d), stream(s), cloth(test::layered_cloth(size)) {
        nv = static_cast<uint>(cloth.mesh.x.size());
        nf = static_cast<uint>(cloth.mesh.faces.size());
        ne = static_cast<uint>(cloth.mesh.edges.size());
        x0 = upload(cloth.mesh.x);
        x1 = upload(cloth.x_end);
        faces = upload(cloth.mesh.faces);
        edges = upload(cloth.mesh.edges);
        offsets = upload(std::vector<float>(nv, reach));
        // d_hat is zero for every vertex, so only the offsets widen the boxes and queries.
        d_hat = upload(std::vector<float>(nv, 0.0f));
        props = upload(std::vector<VertexProperty>(nv));
        std::vector<VertexToDofMap> v2d(nv);
        // Each vertex maps to a DOF of its own index, an identity map.
        for (uint v = 0; v < nv; ++v) v2d[v].value = v;
        vert_to_dof = upload(v2d);
        record.broad_phase_count = device.create_buffer<uint>(broad_phase_count_size);
        // Capacity is counted in uint entries, two per candidate, so each list starts with room
        // for eight candidates per vertex or per edge.
        record.broad_phase_list_vf = device.create_buffer<uint>(16 * std::size_t(nv));
        record.broad_phase_list_ee = device.create_buffer<uint>(16 * std::size_t(ne));
        record.toi_per_vert = device.create_buffer<float>(nv);
        host.broad_phase_count.assign(broad_phase_count_size, 0u);
        allocate_lbvh_data(face_data, device, nf, lbvh_tree_kind_face);
        allocate_lbvh_data(edge_data, device, ne, lbvh_tree_kind_edge);
        // The leaf counts reach the device before any tree pass reads them.
        stream << face_data.device_num_leaves.copy_from(&face_data.num_leaves)
               << edge_data.device_num_leaves.copy_from(&edge_data.num_leaves) << compute::synchronize();
        face_tree.lbvh_data = &face_data;
        edge_tree.lbvh_data = &edge_data;
        // One compiler is shared by both trees and the narrow-phase kernels.
        AsyncCompiler compiler(device);
        face_tree.compile(compiler);
        edge_tree.compile(compiler);
        kernels.compile(compiler);
    }

    // Stage times of the last run, in seconds.
    double t_build = 0, t_refit = 0, t_query_vf = 0, t_query_ee = 0, t_ccd_vf = 0, t_ccd_ee = 0;

    /// One whole pass; false when a candidate list overflowed (it is grown for the next run).
    bool run(float& toi) {
        using bench::seconds;
        // The trees are built from the start positions only; the swept boxes are added in the
        // refit stage below.
        t_build = seconds([&] {
            face_tree.reduce_face_tree_aabb(stream, x0, faces);
            edge_tree.reduce_edge_tree_aabb(stream, x0, edges);
            face_tree.construct_tree(stream);
            edge_tree.construct_tree(stream);
            stream << compute::synchronize();
        });
        t_refit = seconds([&] {
            // Each leaf box is widened to cover its primitive from x0 to x1 plus the per-vertex
            // offsets, and then the inner boxes are refitted.
            face_tree.update_face_tree_leave_aabb(stream, offsets, x0, x1, faces);
            face_tree.refit(stream);
            edge_tree.update_edge_tree_leave_aabb(stream, offsets, x0, x1, edges);
            edge_tree.refit(stream);
        });
        // The counters are zeroed outside the timed stages. Without this, each run would append
        // after the previous run's candidates.
        const std::vector<uint> zeros(broad_phase_count_size, 0u);
        stream << record.broad_phase_count.copy_from(zeros.data()) << compute::synchronize();
        t_query_vf = seconds([&] {
            face_tree.broad_phase_query_from_verts(stream, x0, x1, faces,
                                                   record.broad_phase_count.view(broad_phase_slot_vf, 1),
                                                   record.broad_phase_list_vf, d_hat, offsets);
            stream << compute::synchronize();
        });
        t_query_ee = seconds([&] {
            edge_tree.broad_phase_query_from_edges(stream, x0, x1, edges,
                                                   record.broad_phase_count.view(broad_phase_slot_ee, 1),
                                                   record.broad_phase_list_ee, d_hat, offsets);
            // The count readback happens inside the EE stage, so that stage's time includes the
            // download that the overflow check below needs.
            stream << record.broad_phase_count.copy_to(host.broad_phase_count.data()) << compute::synchronize();
        });
        // Each candidate takes two entries. For example, with nv = 5000 the VF list holds 80000
        // entries; 50000 candidates need 100000, so the list is recreated at 100000 entries and
        // run returns false.
        const std::size_t need_vf = 2 * std::size_t(host.broad_phase_count[broad_phase_slot_vf]);
        const std::size_t need_ee = 2 * std::size_t(host.broad_phase_count[broad_phase_slot_ee]);
        if (need_vf > record.broad_phase_list_vf.size() || need_ee > record.broad_phase_list_ee.size()) {
            // max keeps the list that did not overflow at its current size. The old contents are
            // not kept because the whole pass runs again.
            record.broad_phase_list_vf = device.create_buffer<uint>(std::max(need_vf, record.broad_phase_list_vf.size()));
            record.broad_phase_list_ee = device.create_buffer<uint>(std::max(need_ee, record.broad_phase_list_ee.size()));
            return false;
        }
        const CcdKernelInputs in{x0.view(), x1.view(), props.view(), vert_to_dof.view(), offsets.view()};
        const float one = 1.0f;
        t_ccd_vf = seconds([&] {
            // Slot 0 starts at 1, the full step, before the VF query. After the EE query the same
            // slot is read back as the pass's time of impact.
            stream << record.toi_per_vert.view(0, 1).copy_from(&one);
            kernels.vf_ccd_query(stream, record, host, in, faces.view(), true);
            stream << compute::synchronize();
        });
        t_ccd_ee = seconds([&] {
            kernels.ee_ccd_query(stream, record, host, in, edges.view(), true);
            stream << record.toi_per_vert.view(0, 1).copy_to(&toi) << compute::synchronize();
        });
        return true;
    }

    /// Candidates of each list whose primitives share a vertex.
    uint2 shared_vertex_pairs() {
        // These are the counts downloaded by the last run, so this must follow a run that did not
        // overflow.
        const uint n_vf = host.broad_phase_count[broad_phase_slot_vf], n_ee = host.broad_phase_count[broad_phase_slot_ee];
        std::vector<uint> vf(2 * std::size_t(n_vf)), ee(2 * std::size_t(n_ee));
        stream << record.broad_phase_list_vf.view(0, vf.size()).copy_to(vf.data())
               << record.broad_phase_list_ee.view(0, ee.size()).copy_to(ee.data()) << compute::synchronize();
        uint2 shared(0u);
        // Only the bits under candidate_mask_id are used as indices. A VF entry is a vertex
        // followed by a face, and an EE entry is two edges.
        for (uint i = 0; i < n_vf; ++i)
            shared.x += vf_shares_vertex(vf[2 * i] & candidate_mask_id, cloth.mesh.faces[vf[2 * i + 1] & candidate_mask_id]);
        for (uint i = 0; i < n_ee; ++i)
            shared.y += ee_shares_vertex(cloth.mesh.edges[ee[2 * i] & candidate_mask_id],
                                         cloth.mesh.edges[ee[2 * i + 1] & candidate_mask_id]);
        return shared;
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<uint> sizes{10000, 100000}, workers{8, 1};
    int repeats = 5;
    std::string dump_dir;
    // Flags are read in pairs with their values; a final flag that has no value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--sizes") sizes = parse_list(argv[i + 1]);
        else if (key == "--workers") workers = parse_list(argv[i + 1]);
        else if (key == "--repeats") repeats = std::max(1, std::atoi(argv[i + 1]));
        else if (key == "--dump") dump_dir = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    compute::Context context("");
    compute::Device device = context.create_device("cpu");
    compute::Stream stream = device.create_stream();
    for (const uint size : sizes) {
        // Each size builds its scene, buffers and kernels once and reuses them for every worker
        // count.
        Workload w(device, stream, size);
        if (!dump_dir.empty()) dump(dump_dir, size, w.cloth);
        std::printf("layered cloth %u: %u vertices, %u faces, %u edges\n", size, w.nv, w.nf, w.ne);
        for (const uint nw : workers) {
            // The scheduler with nw workers stays bound for the warm-up and the repeats, and is
            // unbound before the printing.
            compute::Scheduler scheduler(nw);
            scheduler.bind();
            float toi = 1.0f;
            // Runs repeat until neither list overflows. Because the data does not change
            // afterwards, the timed runs below fit, and these runs also serve as warm-up.
            while (!w.run(toi)) {
            }
            double best = 1e30;
            std::vector<double> parts;
            for (int r = 0; r < repeats; ++r) {
                w.run(toi);
                const std::vector<double> stages{w.t_build,    w.t_refit,  w.t_query_vf,
                                                 w.t_query_ee, w.t_ccd_vf, w.t_ccd_ee};
                double total = 0.0;
                for (const double t : stages) total += t;
                // The best total is kept together with its own stage times, so the printed
                // breakdown adds up to the printed total.
                if (total < best) {
                    best = total;
                    parts = stages;
                }
            }
            scheduler.unbind();
            // The counts and toi are those of the last repeat, which match every repeat because
            // the input is identical.
            const uint n_vf = w.host.broad_phase_count[broad_phase_slot_vf];
            const uint n_ee = w.host.broad_phase_count[broad_phase_slot_ee];
            const uint2 shared = w.shared_vertex_pairs();
            std::printf("  %u worker(s): total %8.2f ms = build %7.2f + refit %7.2f + query VF %7.2f + EE %7.2f + CCD VF"
                        " %7.2f + EE %7.2f; VF %u (%u share a vertex), EE %u (%u share a vertex); toi %.6g\n",
                        nw, best * 1e3, parts[0] * 1e3, parts[1] * 1e3, parts[2] * 1e3, parts[3] * 1e3, parts[4] * 1e3,
                        parts[5] * 1e3, n_vf, shared.x, n_ee, shared.y, toi);
            std::printf("RESULT size=%u workers=%u total_ms=%.4f build_ms=%.4f refit_ms=%.4f query_vf_ms=%.4f "
                        "query_ee_ms=%.4f ccd_vf_ms=%.4f ccd_ee_ms=%.4f vf=%u vf_shared=%u ee=%u ee_shared=%u toi=%.9g\n",
                        size, nw, best * 1e3, parts[0] * 1e3, parts[1] * 1e3, parts[2] * 1e3, parts[3] * 1e3,
                        parts[4] * 1e3, parts[5] * 1e3, n_vf, shared.x, n_ee, shared.y, toi);
            // Flushing makes each RESULT line reach a pipe as soon as its run ends.
            std::fflush(stdout);
        }
    }
    return 0;
}
