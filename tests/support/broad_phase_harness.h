/*
 * Runs a triangle scene through two LBVHs (one over faces, one over edges) on a CPU test device.
 * The constructor uploads the geometry, allocates both trees and compiles their kernels. build()
 * builds the trees from the start positions x0. set_end_positions and refit then widen the leaf
 * boxes over the motion from x0 to x1, padded by the offsets. query() runs one broad-phase query
 * and reads back its results. x0 and x1 both start as scene.x, so a refit without new end
 * positions gives boxes of a static scene.
 */
#pragma once
// A face tree and an edge tree over one triangle scene on a CPU device, with per-vertex
// contact offsets and d_hat, start and end positions, and helpers to build, refit and run
// one query into a fresh list.

#include "Solver/CollisionDetector/BroadPhase/lbvh.h"
#include "support/broad_phase_scenes.h"
#include "support/kernel_test_device.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qrl::test {

using Pair = std::pair<uint, uint>;

// Blocking copy of the whole buffer to the host; the synchronize also drains any earlier work
// queued on the stream.
template <typename T>
std::vector<T> download(KernelTestDevice& kd, const compute::Buffer<T>& b) {
    std::vector<T> out(b.size());
    kd.stream << b.copy_to(out.data()) << compute::synchronize();
    return out;
}
template <typename T>
compute::Buffer<T> upload(KernelTestDevice& kd, const std::vector<T>& v) {
    auto b = kd.device.create_buffer<T>(v.size());
    kd.stream << b.copy_from(v.data()) << compute::synchronize();
    return b;
}

// face_tree and edge_tree point into face_data and edge_data of this same object. After
// construction the object must not be copied or moved, or the copy's trees would point at the old
// data.
struct BroadPhase {
    KernelTestDevice kd;
    TriangleScene scene;
    compute::Buffer<float3> x0, x1;
    compute::Buffer<uint3> faces;
    compute::Buffer<uint2> edges;
    compute::Buffer<float> offsets, d_hat;
    DeviceLbvhData face_data, edge_data;
    LBVH face_tree, edge_tree;

    explicit BroadPhase(TriangleScene s, std::vector<float> offset_values = {}, std::vector<float> d_hat_values = {})
        : scene(std::move(s)) {
        const std::size_t nv = scene.x.size();
        // An empty list becomes one zero per vertex: a 4-vertex scene gives {0, 0, 0, 0}. A
        // non-empty list is uploaded as given, with no size check.
        if (offset_values.empty()) offset_values.assign(nv, 0.0f);
        if (d_hat_values.empty()) d_hat_values.assign(nv, 0.0f);
        x0 = upload(kd, scene.x);
        x1 = upload(kd, scene.x);
        faces = upload(kd, scene.faces);
        edges = upload(kd, scene.edges);
        offsets = upload(kd, offset_values);
        d_hat = upload(kd, d_hat_values);
        allocate_lbvh_data(face_data, kd.device, static_cast<uint>(scene.faces.size()), lbvh_tree_kind_face);
        allocate_lbvh_data(edge_data, kd.device, static_cast<uint>(scene.edges.size()), lbvh_tree_kind_edge);
        // The leaf counts set on the host at allocation are copied to the device so the kernels
        // can read them. Stream order puts this copy before every later command.
        kd.stream << face_data.device_num_leaves.copy_from(&face_data.num_leaves)
                  << edge_data.device_num_leaves.copy_from(&edge_data.num_leaves);
        AsyncCompiler compiler(kd.device);
        face_tree.lbvh_data = &face_data;
        edge_tree.lbvh_data = &edge_data;
        face_tree.compile(compiler);
        edge_tree.compile(compiler);
    }

    // Leaf boxes are reduced from x0 before each tree is constructed over them. The final
    // synchronize makes the trees ready before build returns.
    void build() {
        face_tree.reduce_face_tree_aabb(kd.stream, x0, faces);
        edge_tree.reduce_edge_tree_aabb(kd.stream, x0, edges);
        face_tree.construct_tree(kd.stream);
        edge_tree.construct_tree(kd.stream);
        kd.stream.synchronize();
    }
    // x must have exactly one entry per vertex, since it is copied into the existing x1 buffer.
    void set_end_positions(const std::vector<float3>& x) { kd.stream << x1.copy_from(x.data()) << compute::synchronize(); }
    // Recomputes leaf boxes from x0, x1 and the offsets, then refits an existing tree, so it
    // follows build. It does not synchronize; the download in query() does.
    void refit() {
        face_tree.update_face_tree_leave_aabb(kd.stream, offsets, x0, x1, faces);
        face_tree.refit(kd.stream);
        edge_tree.update_edge_tree_leave_aabb(kd.stream, offsets, x0, x1, edges);
        edge_tree.refit(kd.stream);
    }

    // vf queries vertices against the face tree, ee edges against the edge tree, and ef edges
    // against the face tree without culling.
    enum class Query { vf, ee, ef };
    // Runs one query with a list of `capacity` pairs; returns the count and the stored pairs.
    std::pair<uint, std::vector<Pair>> query(Query which, uint capacity) {
        auto counter = kd.device.create_buffer<uint>(1);
        // Each pair takes two words, so capacity 3 gives 6 words. The max keeps one word when
        // capacity is 0.
        auto list = kd.device.create_buffer<uint>(std::max<std::size_t>(2 * capacity, 1));
        if (which == Query::vf) {
            face_tree.broad_phase_query_from_verts(kd.stream, x0, x1, faces, counter.view(), list, d_hat, offsets);
        } else if (which == Query::ee) {
            edge_tree.broad_phase_query_from_edges(kd.stream, x0, x1, edges, counter.view(), list, d_hat, offsets);
        } else {
            face_tree.broad_phase_query_from_edges_unculled(kd.stream, x0, x1, edges, counter.view(), list, d_hat,
                                                            offsets);
        }
        // The count is every pair found and may exceed capacity; only the first min(count,
        // capacity) are read back. With count 5 and capacity 3, three pairs are returned alongside
        // the count 5.
        const uint count = download(kd, counter)[0];
        const std::vector<uint> words = download(kd, list);
        std::vector<Pair> pairs;
        for (uint k = 0; k < std::min(count, capacity); ++k) pairs.emplace_back(words[2 * k], words[2 * k + 1]);
        return {count, pairs};
    }
};

}  // namespace qrl::test
