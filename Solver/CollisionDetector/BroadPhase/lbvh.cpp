#include "Solver/CollisionDetector/BroadPhase/lbvh.h"

#include "Compute/atomic.h"
#include "Compute/block.h"
#include "Compute/log.h"
#include "Solver/CollisionDetector/BroadPhase/contact_pair_filter.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/reduce_helper.h"

#include <tbb/parallel_sort.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

namespace qrl {

using compute::atomic_load;
using compute::BlockContext;
using compute::BufferView;
using compute::PerThread;

namespace {

const char* tree_kind_word(uint kind) {
    if (kind == lbvh_tree_kind_vert) return "Vert";
    if (kind == lbvh_tree_kind_face) return "Face";
    return "Edge";
}

/// Reduces the per-thread corners of one block and stores the block's box at its index.
void reduce_block_aabb(const BlockContext& block, const PerThread<float3>& lo, const PerThread<float3>& hi,
                       BufferView<Aabb> block_aabbs) {
    const float3 mn = ParallelIntrinsic::block_reduce(block, lo, ParallelIntrinsic::warp_reduce_op_min);
    const float3 mx = ParallelIntrinsic::block_reduce(block, hi, ParallelIntrinsic::warp_reduce_op_max);
    block_aabbs[block.block_index()] = aabb_of_two_points(mn, mx);
}

LbvhNodeBox make_node_box(const Aabb& box, float lo_w, float hi_w) {
    return LbvhNodeBox{float4(box.cols[0], lo_w), float4(box.cols[1], hi_w)};
}

/// Waits for the ready flag of child c (1.0: its box is final) and marks it read (2.0).
/// The climb only reaches a node once both children's threads have passed it, so the flag
/// is found set on the first try in a sound refit; a flag that never shows within 1002
/// tries (a refit without a fresh leaf update) marks the tree unhealthy. Only the thread
/// that merges the parent touches the flag once it is set, so a load and a store replace a
/// locked compare-exchange.
void wait_child_ready(uint thread, uint c, BufferView<LbvhNodeBox> boxes, BufferView<uint> is_healthy) {
    for (uint tries = 0;; ++tries) {
        const float old = compute::atomic_load(boxes[c].hi.w);
        if (old == 1.0f) {
            std::atomic_thread_fence(std::memory_order_acquire);
            compute::atomic_store(boxes[c].hi.w, 2.0f);
            return;
        }
        if (tries > 1000) {
            is_healthy[0] = 0u;
            compute::device_log("Thread {} read last flag {}", thread, old);
            return;
        }
    }
}

/// The candidate pairs found by the threads of one block, staged locally and reserved in
/// the output list with one atomic add per flush instead of one per pair: the counter still
/// advances by exactly the number of pairs, and a reservation stores only its slots below
/// the capacity. A single counter shared by every pair would otherwise serialise the cores.
class BlockPairWriter {
public:
    BlockPairWriter(uint& counter, BufferView<uint> pair_list, uint capacity)
        : counter_(counter), list_(pair_list), capacity_(capacity) {}
    ~BlockPairWriter() { flush(); }
    BlockPairWriter(const BlockPairWriter&) = delete;
    BlockPairWriter& operator=(const BlockPairWriter&) = delete;

    void push(uint q, uint p) {
        if (size_ == staged_pairs) flush();
        staged_[2 * size_] = q;
        staged_[2 * size_ + 1] = p;
        ++size_;
    }
    void flush() {
        if (size_ == 0) return;
        const uint k = compute::atomic_fetch_add(counter_, size_);
        if (k < capacity_) {
            const uint stored = std::min(size_, capacity_ - k);
            std::memcpy(list_.data() + 2 * static_cast<std::size_t>(k), staged_, 2 * sizeof(uint) * stored);
        }
        size_ = 0;
    }

private:
    static constexpr uint staged_pairs = 1024;
    uint& counter_;
    BufferView<uint> list_;
    uint capacity_;
    uint size_ = 0;
    uint staged_[2 * staged_pairs];
};

/// Depth-first traversal of a packet of up to lbvh_packet_width query boxes against a tree,
/// calling visit(lane, node) for every leaf node whose box strictly overlaps the query box
/// of that lane. keep(node) gives the lanes for which a node (and its subtree) is wanted at
/// all; a node is skipped for the others. The root's own box is not tested unless the root
/// is the tree's only leaf, which is then visited once per overlapping lane.
///
/// Each node's box is loaded once and tested against every lane still interested in it,
/// so the queries of a packet (neighbours, whose traversals share most of their nodes) share
/// the walk through the upper tree; each lane sees exactly the leaves its own traversal
/// would.
///
/// Leaf hits are visited in the order found, but a few hits late: a hit first prefetches
/// its primitive number, four hits later prepare(node) may prefetch what visit will read
/// (the primitive's vertex indices), and eight hits later it is visited.
template <typename Visit, typename Keep, typename Prepare>
void traverse_leaves(const Aabb* queries, uint count, BufferView<LbvhNodeBox> boxes, BufferView<uint2> children,
                     BufferView<uint> node_prim_index, Visit&& visit, Keep&& keep, Prepare&& prepare) {
    if (node_prim_index[0] != lbvh_invalid_index) {
        for (uint lane = 0; lane < count; ++lane)
            if (aabb_overlap(node_box_aabb(boxes[0]), queries[lane])) visit(lane, 0u);
        return;
    }
    const LbvhQueryPacket packet = make_query_packet(queries, count);
    uint2 stack[lbvh_traversal_stack_size];  // (node, lanes still interested)
    uint size = 0;
    stack[size++] = uint2(0u, (1u << count) - 1u);
    // Nodes from num_inner on are the leaves, so an inner child needs no primitive read.
    const uint num_inner = static_cast<uint>(boxes.size() / 2);
    // In a sound tree every inner node is popped at most once.
    const std::size_t max_iterations = boxes.size();
    std::size_t iterations = 0;
    constexpr uint ring = 8, lag = 4;
    uint2 hits[ring];  // (leaf node, lanes), the last `ring` hits
    uint found = 0, visited = 0;
    const auto visit_oldest = [&] {
        const uint2 h = hits[visited++ % ring];
        for (uint lanes = h.y; lanes != 0u; lanes &= lanes - 1u)
            visit(static_cast<uint>(std::countr_zero(lanes)), h.x);
    };
    while (size > 0) {
        const uint2 top = stack[--size];
        const uint2 c = children[top.x];
        for (const uint child : {c.x, c.y}) {
            uint lanes = top.y & keep(child);
            if (lanes == 0u) continue;
            const LbvhNodeBox& box = boxes[child];
            lanes &= lbvh_packet_overlap(float3(box.lo), float3(box.hi), packet);
            if (lanes == 0u) continue;
            if (child >= num_inner) {
                if (found - visited == ring) visit_oldest();
                __builtin_prefetch(&node_prim_index[child]);
                hits[found++ % ring] = uint2(child, lanes);
                if (found > lag) prepare(hits[(found - 1 - lag) % ring].x);
            } else {
                if (size == lbvh_traversal_stack_size) compute::log_fatal("LBVH query stack overflow");
                // Start loading what the child's turn tests, so a node waiting on the stack
                // has its boxes on hand when popped.
                const uint2 grandchildren = children[child];
                __builtin_prefetch(&boxes[grandchildren.x]);
                __builtin_prefetch(&boxes[grandchildren.y]);
                stack[size++] = uint2(child, lanes);
            }
        }
        if (++iterations > max_iterations) compute::log_fatal("LBVH query exceed max iteration");
    }
    while (visited < found) visit_oldest();
}

/// Runs per_packet(t, count) over a block's threads in packets of lbvh_packet_width
/// consecutive threads t .. t + count - 1.
template <typename PerPacket>
void for_each_packet(const BlockContext& b, PerPacket&& per_packet) {
    for (uint t = 0; t < b.num_threads(); t += lbvh_packet_width)
        per_packet(t, std::min(lbvh_packet_width, b.num_threads() - t));
}

/// Every node wanted by every lane.
constexpr auto every_lane = [](uint) { return ~0u; };

bool tree_is_healthy(BufferView<uint> is_healthy) {
    if (is_healthy[0] != 0u) return true;
    compute::device_assert(false, "LBVH is unhealthy during query");
    return false;
}

/// The box of an edge query: both end points at both positions, grown by the reach of its
/// first vertex.
Aabb edge_query_box(uint2 e, BufferView<float3> start, BufferView<float3> end, BufferView<float> d_hat,
                    BufferView<float> offsets, float d_hat_max) {
    const Aabb box = aabb_union(aabb_of_two_points(start[e.x], start[e.y]), aabb_of_two_points(end[e.x], end[e.y]));
    return aabb_expand(box, lbvh_query_radius(d_hat[e.x], offsets[e.x], d_hat_max));
}

float largest_value(BufferView<float> values) {
    const float* v = values.data();
    return CpuParallel::parallel_for_and_reduce<float>(
        0, static_cast<uint>(values.size()), [&](uint i) { return v[i]; },
        [](float a, float b) { return std::max(a, b); }, 0.0f);
}

/// The inputs of an edge query, as its kernel receives them.
struct EdgeQueryInputs {
    BufferView<LbvhNodeBox> boxes;
    BufferView<uint2> children;
    BufferView<uint> prim;
    BufferView<float3> start, end;
    BufferView<uint2> edges;
    BufferView<float> d_hat, offsets;
    float d_hat_max;
};

/// The kernel of an edge query: on a healthy tree, per_block(block, inputs, writer), the
/// pairs of a block staged in one writer.
template <typename PerBlock>
auto edge_query_kernel(PerBlock per_block) {
    return compute::block_kernel([per_block](BlockContext& b, BufferView<LbvhNodeBox> boxes, BufferView<uint2> ch,
                                              BufferView<uint> pi, BufferView<float3> start, BufferView<float3> end,
                                              BufferView<uint2> edges, BufferView<uint> counter,
                                              BufferView<uint> list, BufferView<uint> health,
                                              BufferView<float> d_hat, BufferView<float> offsets, uint capacity,
                                              float d_hat_max) {
        if (!tree_is_healthy(health)) return;
        BlockPairWriter writer(counter[0], list, capacity);
        const EdgeQueryInputs in{boxes, ch, pi, start, end, edges, d_hat, offsets, d_hat_max};
        per_block(b, in, writer);
    });
}

/// Edges against a face tree, one dispatch index per edge (traversed in packets), every
/// overlap reported.
auto edge_face_query_kernel() {
    return edge_query_kernel([](const BlockContext& b, const EdgeQueryInputs& in, BlockPairWriter& writer) {
        for_each_packet(b, [&](uint t, uint count) {
            Aabb boxes[lbvh_packet_width];
            for (uint j = 0; j < count; ++j)
                boxes[j] = edge_query_box(in.edges[b.dispatch_index(t + j)], in.start, in.end, in.d_hat, in.offsets,
                                          in.d_hat_max);
            traverse_leaves(
                boxes, count, in.boxes, in.children, in.prim,
                [&](uint lane, uint node) { writer.push(b.dispatch_index(t + lane), in.prim[node]); }, every_lane,
                [](uint) {});
        });
    });
}

/// The edge tree against itself, one dispatch index per sorted position i (a packet takes
/// neighbouring edges, whose traversals share their nodes).
///
/// A pair (e, g), e < g, is a candidate when the query box of e overlaps the leaf box of g
/// and the two share no vertex. The edge at position i looks only at the leaves after it (a
/// subtree whose last position is not after i is skipped whole), so each unordered pair is
/// visited by one traversal. That traversal may be the higher edge's, so it uses a box that
/// covers both directions (grown by the edge's offset plus the scene's largest d_hat, not
/// less than either query reach), then applies the exact test of the pair: the lower edge's
/// query box against the higher edge's leaf box.
auto edge_edge_query_kernel(BufferView<uint> sorted_order, BufferView<uint> last_position) {
    return edge_query_kernel([sorted_order, last_position](const BlockContext& b, const EdgeQueryInputs& in,
                                                           BlockPairWriter& writer) {
        const uint num_inner = static_cast<uint>(in.boxes.size() / 2);
        for_each_packet(b, [&](uint t, uint count) {
            const uint i0 = b.dispatch_index(t);  // the sorted position of lane 0; lane j has i0 + j
            uint q[lbvh_packet_width];
            uint2 eq[lbvh_packet_width];
            Aabb own_query[lbvh_packet_width], reach[lbvh_packet_width];
            for (uint j = 0; j < count; ++j) {
                q[j] = sorted_order[i0 + j];
                eq[j] = in.edges[q[j]];
                const Aabb swept = aabb_union(aabb_of_two_points(in.start[eq[j].x], in.start[eq[j].y]),
                                              aabb_of_two_points(in.end[eq[j].x], in.end[eq[j].y]));
                own_query[j] =
                    aabb_expand(swept, lbvh_query_radius(in.d_hat[eq[j].x], in.offsets[eq[j].x], in.d_hat_max));
                reach[j] = aabb_expand(swept, in.offsets[eq[j].x] + std::max(in.d_hat[eq[j].x], in.d_hat_max));
            }
            // Lane j wants a node whose last position is after i0 + j.
            const auto after_lane = [&](uint node) {
                const uint last = node >= num_inner ? node - num_inner : last_position[node];
                if (last <= i0) return 0u;
                return last - i0 >= 32u ? ~0u : (1u << (last - i0)) - 1u;
            };
            traverse_leaves(
                reach, count, in.boxes, in.children, in.prim,
                [&](uint j, uint node) {
                    const uint p = in.prim[node];
                    if (ee_shares_vertex(eq[j], in.edges[p])) return;
                    const bool candidate =
                        q[j] < p ? aabb_overlap(own_query[j], node_box_aabb(in.boxes[node]))
                                 : aabb_overlap(edge_query_box(in.edges[p], in.start, in.end, in.d_hat, in.offsets,
                                                               in.d_hat_max),
                                                node_box_aabb(in.boxes[num_inner + i0 + j]));
                    if (candidate) writer.push(std::min(q[j], p), std::max(q[j], p));
                },
                after_lane, [&](uint node) { __builtin_prefetch(&in.edges[in.prim[node]]); });
        });
    });
}

/// Enqueues one query dispatch over n query primitives; the scene's largest d_hat, which
/// widens every query box, is read when the command runs, in stream order.
template <typename MakeCall>
void enqueue_query(compute::Stream& stream, uint n, BufferView<float> d_hat, MakeCall make_call) {
    stream << compute::Command([n, d_hat, make_call] { make_call(largest_value(d_hat)).dispatch(n)(); });
}

}  // namespace

void allocate_lbvh_data(DeviceLbvhData& d, const compute::Device& device, uint num_leaves, uint tree_kind) {
    d.num_leaves = num_leaves;
    d.num_nodes = 2u * num_leaves - 1u;
    d.num_inner = num_leaves - 1u;
    d.tree_kind = tree_kind;
    compute::log_info("Allocate for {}-LBVH data : num_leaves = {}", tree_kind_word(tree_kind), num_leaves);
    const std::size_t n = num_leaves;
    const std::size_t nodes = d.num_nodes;
    d.device_num_leaves = device.create_buffer<uint>(1);
    d.block_aabbs = device.create_buffer<Aabb>((n + compute::block_size - 1) / compute::block_size);
    // The key kernel writes the keys into host_morton_keys, the host sorts them there, and
    // the hierarchy kernels read the sorted keys from there: the three share one array. The
    // order the host derives from them is shared the same way.
    d.host_morton_keys.assign(n, 0);
    d.morton_keys = device.share_host_storage(d.host_morton_keys.data(), n);
    d.sorted_morton_keys = device.share_host_storage(d.host_morton_keys.data(), n);
    d.host_sorted_order.assign(n, 0u);
    d.sorted_order = device.share_host_storage(d.host_sorted_order.data(), n);
    d.parents = device.create_buffer<uint>(nodes);
    d.children = device.create_buffer<uint2>(nodes);
    d.node_prim_index = device.create_buffer<uint>(nodes);
    d.node_last_position = device.create_buffer<uint>(std::max<std::size_t>(d.num_inner, 1));
    d.node_aabbs = device.create_buffer<LbvhNodeBox>(nodes);
    d.is_healthy = device.create_buffer<uint>(1);
    // No host stage reads the node arrays, so their host members stay empty (about 80
    // bytes per node that nothing would fill).
    d.host_parents.clear();
    d.host_children.clear();
    d.host_node_prim_index.clear();
    d.host_node_aabbs.clear();
    d.host_node_bounds.clear();
    d.host_is_healthy.assign(1, 0u);
}

void LBVH::compile(AsyncCompiler& compiler) {
    const compute::Device& device = compiler.device;
    const compute::ShaderOption& option = compiler.option;
    DeviceLbvhData& d = *lbvh_data;
    // Between the scene-box reduction and the key computation, node box i holds primitive
    // i's representative point (in lo): the boxes are written again by the leaf update and
    // the refit that precede every query, so they serve as that scratch instead of an array
    // of their own.
    const BufferView<LbvhNodeBox> centers = d.node_aabbs.view();
    const BufferView<Aabb> blocks = d.block_aabbs.view();
    const BufferView<std::uint64_t> keys = d.morton_keys.view();
    const BufferView<std::uint64_t> sorted_keys = d.sorted_morton_keys.view();
    const BufferView<uint> sorted_order = d.sorted_order.view();
    const BufferView<uint> parents = d.parents.view();
    const BufferView<uint2> children = d.children.view();
    const BufferView<uint> prim = d.node_prim_index.view();
    const BufferView<uint> last_position = d.node_last_position.view();
    const BufferView<uint> healthy = d.is_healthy.view();
    const BufferView<uint> num_leaves = d.device_num_leaves.view();

    // Second stage of the scene box: one block merges up to 255 block boxes into element 0.
    fn_reduce_block_aabbs = device.compile(compute::block_kernel([blocks](BlockContext& b) {
        PerThread<float3> lo, hi;
        b.for_each_thread([&](uint t) {
            const Aabb box = blocks[b.dispatch_index(t)];
            lo[t] = box.cols[0];
            hi[t] = box.cols[1];
        });
        const float3 mn = ParallelIntrinsic::block_reduce(b, lo, ParallelIntrinsic::warp_reduce_op_min);
        const float3 mx = ParallelIntrinsic::block_reduce(b, hi, ParallelIntrinsic::warp_reduce_op_max);
        blocks[0] = aabb_of_two_points(mn, mx);
    }), option);
    // Second stage for 256 or more block boxes: each block merges its boxes, then folds the
    // result into element 0 with atomic minima and maxima. Every value merged is a bound of
    // real primitives, so element 0 ends as the scene box in any order.
    fn_reduce_block_aabbs_atomic = device.compile(compute::block_kernel([blocks](BlockContext& b) {
        PerThread<float3> lo, hi;
        b.for_each_thread([&](uint t) {
            const uint i = b.dispatch_index(t);
            Aabb& box = blocks[i];
            if (i == 0) {  // other blocks may be folding into element 0 meanwhile
                lo[t] = float3(atomic_load(box.cols[0].x), atomic_load(box.cols[0].y), atomic_load(box.cols[0].z));
                hi[t] = float3(atomic_load(box.cols[1].x), atomic_load(box.cols[1].y), atomic_load(box.cols[1].z));
            } else {
                lo[t] = box.cols[0];
                hi[t] = box.cols[1];
            }
        });
        const float3 mn = ParallelIntrinsic::block_reduce(b, lo, ParallelIntrinsic::warp_reduce_op_min);
        const float3 mx = ParallelIntrinsic::block_reduce(b, hi, ParallelIntrinsic::warp_reduce_op_max);
        Aabb& scene = blocks[0];
        for (int k = 0; k < 3; ++k) {
            compute::atomic_fetch_min(scene.cols[0][k], mn[k]);
            compute::atomic_fetch_max(scene.cols[1][k], mx[k]);
        }
    }), option);
    fn_reduce_edge_aabb = device.compile(
        compute::block_kernel([centers, blocks](BlockContext& b, BufferView<float3> x, BufferView<uint2> edges) {
            PerThread<float3> lo, hi;
            b.for_each_thread([&](uint t) {
                const uint i = b.dispatch_index(t);
                const uint2 e = edges[i];
                const float3 p0 = x[e.x], p1 = x[e.y];
                centers[i].lo = float4(0.5f * (p0 + p1), 0.0f);
                lo[t] = glm::min(p0, p1);
                hi[t] = glm::max(p0, p1);
            });
            reduce_block_aabb(b, lo, hi, blocks);
        }),
        option);
    fn_reduce_face_aabb = device.compile(
        compute::block_kernel([centers, blocks](BlockContext& b, BufferView<float3> x, BufferView<uint3> faces) {
            PerThread<float3> lo, hi;
            b.for_each_thread([&](uint t) {
                const uint i = b.dispatch_index(t);
                const uint3 f = faces[i];
                const float3 p0 = x[f.x], p1 = x[f.y], p2 = x[f.z];
                centers[i].lo = float4(lbvh_one_third * ((p0 + p1) + p2), 0.0f);
                const Aabb box = aabb_of_three_points(p0, p1, p2);
                lo[t] = box.cols[0];
                hi[t] = box.cols[1];
            });
            reduce_block_aabb(b, lo, hi, blocks);
        }),
        option);
    fn_reset_tree = device.compile(compute::thread_kernel([healthy, parents, prim](uint t) {
        if (t == 0) {
            healthy[0] = 1u;
            parents[0] = lbvh_invalid_index;
        }
        prim[t] = lbvh_invalid_index;
    }), option);
    fn_morton_keys = device.compile(compute::thread_kernel([centers, blocks, keys](uint t) {
        const Aabb scene = blocks[0];
        const float3 q = normalise_to_scene_box(float3(centers[t].lo), scene.cols[0], scene.cols[1]);
        keys[t] = compute_morton64(q, t);
    }), option);
    fn_reorder_leaves = device.compile(
        compute::thread_kernel([sorted_order, num_leaves, children, prim](uint i) {
            const uint p = sorted_order[i];
            const uint node = num_leaves[0] - 1u + i;
            children[node] = uint2(p, p);
            prim[node] = p;
        }),
        option);
    fn_make_hierarchy = device.compile(
        compute::thread_kernel([num_leaves, sorted_keys, parents, children, last_position](uint i) {
            const uint2 c = lbvh_inner_children(i, sorted_keys.data(), num_leaves[0]);
            parents[c.x] = i;
            parents[c.y] = i;
            children[i] = c;
            last_position[i] = lbvh_inner_last_position(i, sorted_keys.data(), num_leaves[0]);
        }),
        option);
    fn_verify_tree = device.compile(compute::thread_kernel([children, parents, healthy](uint i) {
        const uint2 c = children[i];
        const bool inside = c.x < parents.size() && c.y < parents.size();
        const bool left_ok = inside && parents[c.x] == i;
        const bool right_ok = inside && parents[c.y] == i;
        if (!(left_ok && right_ok)) healthy[0] = 0u;
    }), option);
    compiler.wait_group.wait();

    fn_update_edge_leave_aabb = device.compile(
        compute::thread_kernel([num_leaves](uint i, BufferView<uint> order, BufferView<LbvhNodeBox> boxes,
                                            BufferView<float3> start, BufferView<float3> end,
                                            BufferView<uint2> edges, BufferView<float> offsets) {
            const uint2 e = edges[order[i]];
            const Aabb box = aabb_union(aabb_of_two_points(start[e.x], start[e.y]),
                                        aabb_of_two_points(end[e.x], end[e.y]));
            boxes[num_leaves[0] - 1u + i] = make_node_box(aabb_expand(box, offsets[e.x]), 0.0f, 1.0f);
        }),
        option);
    fn_update_face_leave_aabb = device.compile(
        compute::thread_kernel([num_leaves](uint i, BufferView<uint> order, BufferView<LbvhNodeBox> boxes,
                                            BufferView<float3> start, BufferView<float3> end,
                                            BufferView<uint3> faces, BufferView<float> offsets) {
            const uint3 f = faces[order[i]];
            const Aabb box = aabb_union(aabb_of_three_points(start[f.x], start[f.y], start[f.z]),
                                        aabb_of_three_points(end[f.x], end[f.y], end[f.z]));
            boxes[num_leaves[0] - 1u + i] = make_node_box(aabb_expand(box, offsets[f.x]), 0.0f, 1.0f);
        }),
        option);
    fn_refit_reset = device.compile(compute::thread_kernel([](uint i, BufferView<LbvhNodeBox> boxes) {
        boxes[i] = LbvhNodeBox{float4(1e8f, 1e8f, 1e8f, 0.0f), float4(-1e8f, -1e8f, -1e8f, 0.0f)};
    }), option);
    // Bottom-up climb, one thread per leaf. At each inner node the first arriving thread
    // stops and the second carries on: it is the only one that can know both children are
    // final, since each child's thread published its box (release) before arriving. So no
    // thread ever waits for work that has not run, whatever the scheduling, and every inner
    // node is merged exactly once.
    fn_refit_climb = device.compile(
        compute::thread_kernel([num_leaves, parents, children, healthy](uint t, BufferView<LbvhNodeBox> boxes) {
            uint node = num_leaves[0] - 1u + t;
            uint current = parents[node];
            uint iterations = 0;
            while (current != lbvh_invalid_index) {
                if (++iterations > 100000u) {
                    healthy[0] = 0u;
                    compute::device_assert(false, "LBVH refit exceed max iteration");
                    break;
                }
                std::atomic_thread_fence(std::memory_order_release);
                const float old = compute::atomic_compare_exchange(boxes[current].lo.w, 0.0f, 1.0f);
                if (old == 0.0f) break;  // first arrival: the sibling's thread finishes this node
                if (old != 1.0f) {       // a third arrival: the links are not a tree
                    healthy[0] = 0u;
                    break;
                }
                std::atomic_thread_fence(std::memory_order_acquire);
                compute::atomic_store(boxes[current].lo.w, 2.0f);  // no other thread arrives any more
                const uint2 c = children[current];
                wait_child_ready(t, c.x, boxes, healthy);
                wait_child_ready(t, c.y, boxes, healthy);
                const LbvhNodeBox& l = boxes[c.x];
                const LbvhNodeBox& r = boxes[c.y];
                const float3 mn = glm::min(float3(l.lo.x, l.lo.y, l.lo.z), float3(r.lo.x, r.lo.y, r.lo.z));
                const float3 mx = glm::max(float3(l.hi.x, l.hi.y, l.hi.z), float3(r.hi.x, r.hi.y, r.hi.z));
                LbvhNodeBox& out = boxes[current];
                out.lo = float4(mn, 0.0f);
                out.hi.x = mx.x;
                out.hi.y = mx.y;
                out.hi.z = mx.z;
                std::atomic_thread_fence(std::memory_order_release);
                compute::atomic_store(out.hi.w, 1.0f);
                node = current;
                current = parents[current];
            }
        }),
        option);

    // Queries, one dispatch index per query primitive, traversed in packets; the pairs of a
    // block are reserved together.
    fn_query_vf = device.compile(
        compute::block_kernel([](BlockContext& b, BufferView<LbvhNodeBox> boxes, BufferView<uint2> ch,
                                 BufferView<uint> pi, BufferView<float3> start, BufferView<float3> end,
                                 BufferView<uint3> faces, BufferView<uint> counter, BufferView<uint> list,
                                 BufferView<uint> health, BufferView<float> d_hat, BufferView<float> offsets,
                                 uint capacity, float d_hat_max) {
            if (!tree_is_healthy(health)) return;
            BlockPairWriter writer(counter[0], list, capacity);
            for_each_packet(b, [&](uint t, uint count) {
                Aabb boxes_of[lbvh_packet_width];
                for (uint j = 0; j < count; ++j) {
                    const uint q = b.dispatch_index(t + j);
                    boxes_of[j] = aabb_expand(aabb_of_two_points(start[q], end[q]),
                                              lbvh_query_radius(d_hat[q], offsets[q], d_hat_max));
                }
                traverse_leaves(
                    boxes_of, count, boxes, ch, pi,
                    [&](uint lane, uint node) {
                        const uint q = b.dispatch_index(t + lane);
                        const uint p = pi[node];
                        if (!vf_shares_vertex(q, faces[p])) writer.push(q, p);
                    },
                    every_lane, [&](uint node) { __builtin_prefetch(&faces[pi[node]]); });
            });
        }),
        option);
    fn_query_ee = device.compile(edge_edge_query_kernel(sorted_order, last_position), option);
    fn_query_ef = device.compile(edge_face_query_kernel(), option);
}

void LBVH::reduce_blocks(compute::Stream& stream, uint num_primitives) {
    const uint blocks = (num_primitives + compute::block_size - 1) / compute::block_size;
    if (blocks <= 255) stream << fn_reduce_block_aabbs().dispatch(blocks);
    else stream << fn_reduce_block_aabbs_atomic().dispatch(blocks);
}

void LBVH::reduce_face_tree_aabb(compute::Stream& stream, const Buffer<float3>& positions, const Buffer<uint3>& faces) {
    const uint n = static_cast<uint>(faces.size());
    stream << fn_reduce_face_aabb(positions.view(), faces.view()).dispatch(n);
    reduce_blocks(stream, n);
}

void LBVH::reduce_edge_tree_aabb(compute::Stream& stream, const Buffer<float3>& positions, const Buffer<uint2>& edges) {
    const uint n = static_cast<uint>(edges.size());
    stream << fn_reduce_edge_aabb(positions.view(), edges.view()).dispatch(n);
    reduce_blocks(stream, n);
}

void LBVH::construct_tree(compute::Stream& stream) {
    DeviceLbvhData& d = *lbvh_data;
    // The keys land in host_morton_keys (morton_keys shares it). The tree reset clears the
    // node's primitive indices, not the boxes holding the representative points.
    stream << fn_reset_tree().dispatch(d.num_nodes) << fn_morton_keys().dispatch(d.num_leaves)
           << compute::synchronize();
    // The keys are unique and carry their primitive index in the low word, so sorting the
    // keys themselves gives the order of the primitives.
    tbb::parallel_sort(d.host_morton_keys.begin(), d.host_morton_keys.end());
    const std::uint64_t* sorted = d.host_morton_keys.data();
    uint* order = d.host_sorted_order.data();
    CpuParallel::parallel_for(0, d.num_leaves, [&](uint i) { order[i] = static_cast<uint>(sorted[i] & 0xFFFFFFFFu); });
    stream << fn_reorder_leaves().dispatch(d.num_leaves)
           << fn_make_hierarchy().dispatch(d.num_inner) << fn_verify_tree().dispatch(d.num_inner)
           << d.is_healthy.copy_to(d.host_is_healthy.data());
}

void LBVH::update_face_tree_leave_aabb(compute::Stream& stream, const Buffer<float>& offsets,
                                       const Buffer<float3>& start_positions, const Buffer<float3>& end_positions,
                                       const Buffer<uint3>& faces) {
    DeviceLbvhData& d = *lbvh_data;
    stream << fn_update_face_leave_aabb(d.sorted_order.view(), d.node_aabbs.view(), start_positions.view(),
                                        end_positions.view(), faces.view(), offsets.view())
                  .dispatch(static_cast<uint>(faces.size()));
}

void LBVH::update_edge_tree_leave_aabb(compute::Stream& stream, const Buffer<float>& offsets,
                                       const Buffer<float3>& start_positions, const Buffer<float3>& end_positions,
                                       const Buffer<uint2>& edges) {
    DeviceLbvhData& d = *lbvh_data;
    stream << fn_update_edge_leave_aabb(d.sorted_order.view(), d.node_aabbs.view(), start_positions.view(),
                                        end_positions.view(), edges.view(), offsets.view())
                  .dispatch(static_cast<uint>(edges.size()));
}

void LBVH::refit(compute::Stream& stream) {
    DeviceLbvhData& d = *lbvh_data;
    stream << fn_refit_reset(d.node_aabbs.view()).dispatch(d.num_inner)
           << fn_refit_climb(d.node_aabbs.view()).dispatch(d.num_leaves)
           << d.is_healthy.copy_to(d.host_is_healthy.data()) << compute::synchronize();
    check_health();
}

void LBVH::check_health() const {
    if (lbvh_data->host_is_healthy.front() != 1u) {
        compute::log_fatal(
            "Assertion 'lbvh_data->host_is_healthy.front() == 1' failed: LBVH is unhealthy "
            "[Solver/CollisionDetector/lbvh:1084]");
    }
}

void LBVH::broad_phase_query_from_verts(compute::Stream& stream, const Buffer<float3>& start_positions,
                                        const Buffer<float3>& end_positions, const Buffer<uint3>& faces,
                                        View<uint> counter, const Buffer<uint>& pair_list, const Buffer<float>& d_hat,
                                        const Buffer<float>& offsets) {
    check_health();
    const DeviceLbvhData& d = *lbvh_data;
    enqueue_query(stream, static_cast<uint>(start_positions.size()), d_hat.view(),
                  [this, &d, x0 = start_positions.view(), x1 = end_positions.view(), f = faces.view(), counter,
                   list = pair_list.view(), dh = d_hat.view(), off = offsets.view()](float d_hat_max) {
                      return fn_query_vf(d.node_aabbs.view(), d.children.view(), d.node_prim_index.view(), x0, x1, f,
                                         counter, list, d.is_healthy.view(), dh, off,
                                         static_cast<uint>(list.size() / 2), d_hat_max);
                  });
}

void LBVH::broad_phase_query_from_edges(compute::Stream& stream, const Buffer<float3>& start_positions,
                                        const Buffer<float3>& end_positions, const Buffer<uint2>& edges,
                                        View<uint> counter, const Buffer<uint>& pair_list, const Buffer<float>& d_hat,
                                        const Buffer<float>& offsets) {
    enqueue_edge_query(fn_query_ee, stream, start_positions, end_positions, edges, counter, pair_list, d_hat, offsets);
}

void LBVH::broad_phase_query_from_edges_unculled(compute::Stream& stream, const Buffer<float3>& start_positions,
                                                 const Buffer<float3>& end_positions, const Buffer<uint2>& edges,
                                                 View<uint> counter, const Buffer<uint>& pair_list,
                                                 const Buffer<float>& d_hat, const Buffer<float>& offsets) {
    enqueue_edge_query(fn_query_ef, stream, start_positions, end_positions, edges, counter, pair_list, d_hat, offsets);
}

void LBVH::enqueue_edge_query(const EdgeQueryShader& shader, compute::Stream& stream,
                              const Buffer<float3>& start_positions, const Buffer<float3>& end_positions,
                              const Buffer<uint2>& edges, View<uint> counter, const Buffer<uint>& pair_list,
                              const Buffer<float>& d_hat, const Buffer<float>& offsets) {
    check_health();
    const DeviceLbvhData& d = *lbvh_data;
    enqueue_query(stream, static_cast<uint>(edges.size()), d_hat.view(),
                  [&shader, &d, x0 = start_positions.view(), x1 = end_positions.view(), e = edges.view(), counter,
                   list = pair_list.view(), dh = d_hat.view(), off = offsets.view()](float d_hat_max) {
                      return shader(d.node_aabbs.view(), d.children.view(), d.node_prim_index.view(), x0, x1, e,
                                    counter, list, d.is_healthy.view(), dh, off, static_cast<uint>(list.size() / 2),
                                    d_hat_max);
                  });
}

}  // namespace qrl
