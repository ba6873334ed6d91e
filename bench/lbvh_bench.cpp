// Broad-phase benchmark: build, refit and the three candidate queries of the face and edge
// trees over a crumpled cloth of about 10k, 100k and 1M faces on all workers, beside a
// brute-force pass at 10k and the memory floor (compulsory bytes / measured bandwidth).
//
// When Bullet is installed, its dynamic AABB tree (btDbvt) does the same work as the bar:
// the same leaf and query boxes, built by insertion plus a top-down optimisation, refitted
// by per-leaf updates, queried in parallel over all workers with one node stack per task.
//
//   bench_lbvh [repetitions] [--no-peer]

#include "Compute/compute.h"
#include "bench/bench_support.h"
#include "Solver/CollisionDetector/BroadPhase/contact_pair_filter.h"
#include "Solver/CollisionDetector/BroadPhase/lbvh.h"
#include "Solver/Utils/cpu_parallel.h"
#include "tests/support/broad_phase_scenes.h"

#ifdef QRL_BENCH_WITH_BULLET
#include <BulletCollision/BroadphaseCollision/btDbvt.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace qrl;

namespace {

using bench::best_seconds;

// Scene owns a CPU device, the crumpled cloth, its device buffers and the face and edge trees. The
// constructor uploads and compiles everything. build must run before refit, and refit before the
// queries that read the refitted boxes.
struct Scene {
    // Members are initialised in declaration order: device needs context and stream needs device,
    // so these three must stay first and in this order.
    compute::Context context{""};
    compute::Device device = context.create_device("cpu");
    compute::Stream stream = device.create_stream();
    test::TriangleScene mesh;
    // x0 holds the start positions and x1 a displaced copy. Leaf and query boxes span both.
    compute::Buffer<float3> x0, x1;
    compute::Buffer<uint3> faces;
    compute::Buffer<uint2> edges;
    compute::Buffer<float> offsets, d_hat;
    // counter has 8 slots; the vertex-face, edge-edge and edge-face queries write slots 2, 3 and
    // 4.
    compute::Buffer<uint> counter, list_vf, list_ee, list_ef;
    // The trees reach this storage through the lbvh_data pointers set in the constructor. A copied
    // or moved Scene would leave its trees pointing at the old members.
    DeviceLbvhData face_data, edge_data;
    LBVH face_tree, edge_tree;

    // upload synchronizes before returning, so the source vector may be a temporary, as it is for
    // offsets and d_hat.
    template <typename T>
    compute::Buffer<T> upload(const std::vector<T>& v) {
        auto b = device.create_buffer<T>(v.size());
        stream << b.copy_from(v.data()) << compute::synchronize();
        return b;
    }

    explicit Scene(uint grid) : mesh(test::crumpled_cloth(grid)) {
        const std::size_t nv = mesh.x.size();
        // h is the grid spacing; for grid 72 it is 1/71. offsets are then 0.1h and d_hat 0.2h per
        // vertex.
        const float h = 1.0f / static_cast<float>(grid - 1);
        x0 = upload(mesh.x);
        x1 = upload(test::moved(mesh.x, 0.1f * h, 1));
        faces = upload(mesh.faces);
        edges = upload(mesh.edges);
        offsets = upload(std::vector<float>(nv, 0.1f * h));
        d_hat = upload(std::vector<float>(nv, 0.2f * h));
        counter = device.create_buffer<uint>(8);
        // Each candidate list has room for 64 entries per vertex or per edge.
        list_vf = device.create_buffer<uint>(64 * nv);
        list_ee = device.create_buffer<uint>(64 * mesh.edges.size());
        list_ef = device.create_buffer<uint>(64 * mesh.edges.size());
        allocate_lbvh_data(face_data, device, static_cast<uint>(mesh.faces.size()), lbvh_tree_kind_face);
        allocate_lbvh_data(edge_data, device, static_cast<uint>(mesh.edges.size()), lbvh_tree_kind_edge);
        // The leaf counts set by allocate_lbvh_data are copied to the device. The sources are
        // members, so they outlive the copy.
        stream << face_data.device_num_leaves.copy_from(&face_data.num_leaves)
               << edge_data.device_num_leaves.copy_from(&edge_data.num_leaves);
        AsyncCompiler compiler(device);
        face_tree.lbvh_data = &face_data;
        edge_tree.lbvh_data = &edge_data;
        // The trees are compiled only after their lbvh_data pointers are set.
        face_tree.compile(compiler);
        edge_tree.compile(compiler);
    }

    void build() {
        // Leaf boxes come from x0 alone. The tree is constructed after the box reduction of the
        // same tree.
        face_tree.reduce_face_tree_aabb(stream, x0, faces);
        edge_tree.reduce_edge_tree_aabb(stream, x0, edges);
        face_tree.construct_tree(stream);
        edge_tree.construct_tree(stream);
        stream.synchronize();
    }
    void refit() {
        // Each tree first gets its leaf boxes from x0, x1 and the offsets, then refits.
        face_tree.update_face_tree_leave_aabb(stream, offsets, x0, x1, faces);
        face_tree.refit(stream);
        edge_tree.update_edge_tree_leave_aabb(stream, offsets, x0, x1, edges);
        edge_tree.refit(stream);
    }
    // All 8 slots are downloaded and one is returned. The synchronize makes each timed query
    // include its completion.
    uint read_count(uint slot) {
        uint c[8];
        stream << counter.copy_to(c) << compute::synchronize();
        return c[slot];
    }
    uint query_vf() {
        // The counter is zeroed before every query, so repeated runs do not add up. The query's
        // count slot is a one-element view of the counter.
        stream << counter.copy_from(std::vector<uint>(8, 0u).data());
        face_tree.broad_phase_query_from_verts(stream, x0, x1, faces, counter.view(2, 1), list_vf, d_hat, offsets);
        return read_count(2);
    }
    uint query_ee() {
        stream << counter.copy_from(std::vector<uint>(8, 0u).data());
        edge_tree.broad_phase_query_from_edges(stream, x0, x1, edges, counter.view(3, 1), list_ee, d_hat, offsets);
        return read_count(3);
    }
    uint query_ef() {
        stream << counter.copy_from(std::vector<uint>(8, 0u).data());
        face_tree.broad_phase_query_from_edges_unculled(stream, x0, x1, edges, counter.view(4, 1), list_ef, d_hat,
                                                        offsets);
        return read_count(4);
    }

    /// Brute force over every vertex-face pair with the same boxes and the same tests.
    uint brute_force_vf() {
        const auto& m = mesh;
        std::vector<float3> y(m.x.size());
        stream << x1.copy_to(y.data()) << compute::synchronize();
        // If the cloth has two faces per cell, grid 72 gives 10082 faces, so sqrt(5041) = 71 and
        // r_leaf = 0.1/71 = 0.1h, the same as offsets.
        const float r_leaf = 0.1f / static_cast<float>(std::sqrt(m.faces.size() / 2.0));
        std::vector<Aabb> leaves(m.faces.size());
        CpuParallel::parallel_for(0, static_cast<uint>(m.faces.size()), [&](uint f) {
            const uint3 t = m.faces[f];
            leaves[f] = aabb_expand(aabb_union(aabb_of_three_points(m.x[t.x], m.x[t.y], m.x[t.z]),
                                               aabb_of_three_points(y[t.x], y[t.y], y[t.z])),
                                    r_leaf);
        });
        return CpuParallel::parallel_for_and_reduce_sum<uint>(0, static_cast<uint>(m.x.size()), [&](uint v) {
            // 3 * r_leaf equals 0.3h, the offset plus d_hat (0.1h + 0.2h).
            const Aabb q = aabb_expand(aabb_of_two_points(m.x[v], y[v]), 3.0f * r_leaf);
            uint n = 0;
            for (uint f = 0; f < leaves.size(); ++f)
                n += aabb_overlap(leaves[f], q) && !vf_shares_vertex(v, m.faces[f]) ? 1u : 0u;
            return n;
        });
    }
};

#ifdef QRL_BENCH_WITH_BULLET
/// The leaf and query boxes of one pass, on the host, as the LBVH kernels form them.
struct HostBoxes {
    // The face and edge leaf boxes, and the vertex and edge query boxes, for one pass.
    std::vector<Aabb> face_leaf, edge_leaf, vert_query, edge_query;
};

HostBoxes host_boxes(Scene& s) {
    const auto& m = s.mesh;
    std::vector<float3> y(m.x.size());
    std::vector<float> off(m.x.size()), dh(m.x.size());
    s.stream << s.x1.copy_to(y.data()) << s.offsets.copy_to(off.data()) << s.d_hat.copy_to(dh.data())
             << compute::synchronize();
    // dmax, the largest d_hat, is passed to lbvh_query_radius for every query box.
    const float dmax = *std::max_element(dh.begin(), dh.end());
    HostBoxes b;
    for (const uint3 t : m.faces) {
        // A face leaf spans the triangle at both x0 and x1 and is grown by the offset of its first
        // vertex.
        b.face_leaf.push_back(aabb_expand(aabb_union(aabb_of_three_points(m.x[t.x], m.x[t.y], m.x[t.z]),
                                                     aabb_of_three_points(y[t.x], y[t.y], y[t.z])),
                                          off[t.x]));
    }
    for (const uint2 e : m.edges) {
        const Aabb box = aabb_union(aabb_of_two_points(m.x[e.x], m.x[e.y]), aabb_of_two_points(y[e.x], y[e.y]));
        b.edge_leaf.push_back(aabb_expand(box, off[e.x]));
        // An edge's query box starts from the same box as its leaf but is grown by the query
        // radius instead of the offset.
        b.edge_query.push_back(aabb_expand(box, lbvh_query_radius(dh[e.x], off[e.x], dmax)));
    }
    for (std::size_t v = 0; v < m.x.size(); ++v) {
        b.vert_query.push_back(
            aabb_expand(aabb_of_two_points(m.x[v], y[v]), lbvh_query_radius(dh[v], off[v], dmax)));
    }
    return b;
}

// FromMM takes the minimum and the maximum corner, read here from cols[0] and cols[1].
btDbvtVolume bullet_volume(const Aabb& a) {
    return btDbvtVolume::FromMM(btVector3(a.cols[0].x, a.cols[0].y, a.cols[0].z),
                                btVector3(a.cols[1].x, a.cols[1].y, a.cols[1].z));
}

struct BulletTree {
    btDbvt tree;
    std::vector<btDbvtNode*> leaves;
    // Each box's index is stored as the leaf's user pointer, and its node is kept in leaves, so
    // refit can find the node by index. Build must run before refit.
    void build(const std::vector<Aabb>& boxes) {
        tree.clear();
        leaves.clear();
        for (std::size_t i = 0; i < boxes.size(); ++i)
            leaves.push_back(tree.insert(bullet_volume(boxes[i]), reinterpret_cast<void*>(i)));
        tree.optimizeTopDown();
    }
    // refit assumes the same box count and order as the last build.
    void refit(const std::vector<Aabb>& boxes) {
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            btDbvtVolume v = bullet_volume(boxes[i]);
            tree.update(leaves[i], v);
        }
    }
};

// CollectLeaves turns each hit leaf back into its box index. With lower_only, only pairs whose
// query index is below the leaf index are kept. When queries and leaves are the same edges, this
// drops self-hits and counts each unordered pair once.
struct CollectLeaves : btDbvt::ICollide {
    std::size_t query = 0;
    bool lower_only = false;
    std::vector<std::pair<uint, uint>>* out = nullptr;
    void Process(const btDbvtNode* leaf) override {
        const auto p = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(leaf->data));
        if (!lower_only || query < p) out->emplace_back(static_cast<uint>(query), static_cast<uint>(p));
    }
};

/// Queries every box against the tree on all workers; returns the number of pairs.
std::size_t bullet_query(const btDbvt& tree, const std::vector<Aabb>& queries, bool lower_only) {
    // Each worker appends to its own vector, so the pair lists need no locking. Ranges are split
    // in grains of 256 queries.
    tbb::enumerable_thread_specific<std::vector<std::pair<uint, uint>>> pairs;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, queries.size(), 256), [&](const auto& r) {
        // One node stack per task is reused for every query in its range.
        btNodeStack stack;
        stack.reserve(btDbvt::SIMPLE_STACKSIZE);
        CollectLeaves collect;
        collect.lower_only = lower_only;
        collect.out = &pairs.local();
        for (std::size_t q = r.begin(); q < r.end(); ++q) {
            collect.query = q;
            tree.collideTVNoStackAlloc(tree.m_root, bullet_volume(queries[q]), stack, collect);
        }
    });
    // Only the sum of the per-worker list sizes is returned.
    std::size_t n = 0;
    for (auto& p : pairs) {
        n += p.size();
        p.clear();
    }
    return n;
}

void run_bullet(Scene& s, int reps) {
    const HostBoxes boxes = host_boxes(s);
    BulletTree faces, edges;
    // Its build is slow at a million leaves: timed once.
    const double t_build = best_seconds(1, [&] {
        faces.build(boxes.face_leaf);
        edges.build(boxes.edge_leaf);
    });
    const double t_refit = best_seconds(reps, [&] {
        faces.refit(boxes.face_leaf);
        edges.refit(boxes.edge_leaf);
    });
    std::size_t vf = 0, ee = 0, ef = 0;
    // The vertex-face and edge-face queries use different sets for queries and leaves, so they
    // keep every hit. The edge-edge query uses lower_only.
    const double t_vf = best_seconds(reps, [&] { vf = bullet_query(faces.tree, boxes.vert_query, false); });
    const double t_ee = best_seconds(reps, [&] { ee = bullet_query(edges.tree, boxes.edge_query, true); });
    const double t_ef = best_seconds(reps, [&] { ef = bullet_query(faces.tree, boxes.edge_query, false); });
    std::printf("%9s %9s %9s | %9.2f %9.2f %9.2f %9.2f %9.2f | %9zu %9zu %9zu |   (Bullet btDbvt)\n", "", "", "",
                1e3 * t_build, 1e3 * t_refit, 1e3 * t_vf, 1e3 * t_ee, 1e3 * t_ef, vf, ee, ef);
}
#endif

}  // namespace

// repetitions comes from the first argument. "--no-peer" is recognised only as the second
// argument, so it must follow a repetition count.
int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
    const bool with_peer = !(argc > 2 && std::strcmp(argv[2], "--no-peer") == 0);
    compute::set_log_level(compute::LogLevel::warning);
    const double bandwidth = bench::all_worker_memcpy_bandwidth();
    std::printf("workers %u, copy bandwidth %.1f GB/s\n", compute::worker_count(), bandwidth * 1e-9);
    std::printf("%9s %9s %9s | %9s %9s %9s %9s %9s | %9s %9s %9s | %8s %8s\n", "faces", "edges", "verts", "build ms",
                "refit ms", "VF ms", "EE ms", "EF ms", "VF pairs", "EE pairs", "EF pairs", "floor b", "floor r");
    // Grids 72, 225 and 708 give about 10k, 100k and 1M faces at two faces per cell; for example,
    // 2 * 707² = 999698.
    for (const uint grid : {72u, 225u, 708u}) {
        Scene s(grid);
        const double nf = static_cast<double>(s.mesh.faces.size());
        const double ne = static_cast<double>(s.mesh.edges.size());
        const double nv = static_cast<double>(s.mesh.x.size());
        // Build is timed first so refit has a tree. The queries follow refit and so run on
        // refitted boxes.
        const double t_build = best_seconds(reps, [&] { s.build(); });
        const double t_refit = best_seconds(reps, [&] { s.refit(); });
        uint vf = 0, ee = 0, ef = 0;
        const double t_vf = best_seconds(reps, [&] { vf = s.query_vf(); });
        const double t_ee = best_seconds(reps, [&] { ee = s.query_ee(); });
        const double t_ef = best_seconds(reps, [&] { ef = s.query_ef(); });
        // Compulsory bytes, each array touched once. Build per tree of n leaves: the
        // primitives' indices and positions, centres (write, read, write), keys (write,
        // download, sort in place read+write, reorder read, sorted write), the order
        // (upload, read), children, parents and primitive indices of all nodes (write).
        const auto build_bytes = [&](double n, double index_bytes) {
            // Per leaf this is index_bytes + 48 + 48 + 8 + 32 bytes, plus 16 per vertex. For faces
            // (12-byte indices) that is 148 bytes per face, and for edges 144 bytes per edge.
            return n * index_bytes + nv * 16 + n * 16 * 3 + n * 8 * 6 + n * 4 * 2 + (2 * n) * (8 + 4 + 4);
        };
        const double floor_build = (build_bytes(nf, 12) + build_bytes(ne, 8)) / bandwidth;
        // Refit per tree: order and indices read, start and end positions read, offsets
        // read, every node box written, read by its parent's merge, plus the links read.
        const auto refit_bytes = [&](double n, double index_bytes) {
            // Per leaf this is 4 + index_bytes + 2 * 76 bytes, plus 36 per vertex. A face thus
            // costs 168 bytes and an edge 164.
            return n * (4 + index_bytes) + nv * (16 + 16 + 4) + (2 * n) * (32 * 2 + 4 + 8);
        };
        const double floor_refit = (refit_bytes(nf, 12) + refit_bytes(ne, 8)) / bandwidth;
        std::printf("%9.0f %9.0f %9.0f | %9.2f %9.2f %9.2f %9.2f %9.2f | %9u %9u %9u | %8.2f %8.2f\n", nf, ne, nv,
                    1e3 * t_build, 1e3 * t_refit, 1e3 * t_vf, 1e3 * t_ee, 1e3 * t_ef, vf, ee, ef, 1e3 * floor_build,
                    1e3 * floor_refit);
#ifdef QRL_BENCH_WITH_BULLET
        if (with_peer) run_bullet(s, reps);
#endif
        // The brute-force pass runs only on the smallest grid, with half the repetitions but at
        // least one.
        if (grid == 72u) {
            uint brute = 0;
            const double t_brute = best_seconds(std::max(1, reps / 2), [&] { brute = s.brute_force_vf(); });
            std::printf("brute-force VF over %.0f vertices x %.0f faces: %.2f ms, %u pairs\n", nv, nf, 1e3 * t_brute,
                        brute);
        }
    }
    return 0;
}
