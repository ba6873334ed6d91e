// The scatter ray traversals and the indexed exact filter, dispatched directly: stored hits
// against a brute-force enumeration of the same leaf tests over real trees, the capacity
// windows, the requirements of a traversal that cannot finish, and the exact filter's
// counts, order and overflow flag.
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_device_shaders.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_exact_filter_kernel.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_scatter_raycast_kernel.h"

#include "support/broad_phase_harness.h"
#include "support/broad_phase_scenes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <tuple>
#include <vector>

namespace qrl {
namespace {

using test::BroadPhase;
using test::download;
using test::KernelTestDevice;
using test::TriangleScene;
using test::upload;

// Sentinel written into the raw index and combo tables before a pass, so a slot that no kernel
// wrote can be told apart from a stored hit in the checks below.
constexpr uint raw_sentinel = 0xDEADBEEFu;

// ----- scene: two crumpled sheets that pass through each other -----

TriangleScene two_sheets(uint n) {
    // Two copies of one crumpled sheet. The second copy has its axes swapped and is scaled and
    // shifted, so that the two sheets cross and produce hits of every kind.
    TriangleScene a = test::crumpled_cloth(n);
    TriangleScene s = a;
    const uint nv = static_cast<uint>(a.x.size());
    // Each vertex (x, y, z) of the first sheet gives a second-sheet vertex (0.9z + 0.05, 0.8y +
    // 0.02, 0.9x + 0.04). Swapping x and z turns the copy across the original.
    for (const float3& p : a.x) s.x.emplace_back(0.9f * p.z + 0.05f, 0.8f * p.y + 0.02f, 0.9f * p.x + 0.04f);
    // Indices are offset by the first sheet's vertex count. With nv = 64, face (0, 1, 2) of the
    // copy becomes (64, 65, 66) and points at the copied vertices.
    for (const uint3& f : a.faces) s.faces.emplace_back(f.x + nv, f.y + nv, f.z + nv);
    // The edge list is rebuilt from the faces of both sheets, replacing the one copied from the
    // first sheet, so the edge tree covers both.
    s.edges = test::unique_edges(s.faces);
    return s;
}

// One hit as stored: index word and attribute bits.
using Hit = std::tuple<uint, uint, uint, uint, uint, uint>;
// Attribute floats are compared by their bits, so multisets of hits order and match exactly. For
// example, 0.0f and -0.0f count as different hits, and a NaN still sorts.
Hit make_hit(const uint2& w, const float4& a) {
    return {w.x, w.y, std::bit_cast<uint>(a.x), std::bit_cast<uint>(a.y), std::bit_cast<uint>(a.z),
            std::bit_cast<uint>(a.w)};
}
using TaskHits = std::vector<std::multiset<Hit>>;

// A task-indexed sorted list in host form.
struct HostList {
    // The leading 0 lets row t span ids[prefix[t], prefix[t + 1]). An empty row repeats the
    // previous prefix value.
    std::vector<uint> prefix{0};
    std::vector<uint> ids;
    // The row is taken by value and sorted before it is appended, so the ids list holds each
    // task's row in ascending order.
    void add_row(std::vector<uint> row) {
        std::sort(row.begin(), row.end());
        ids.insert(ids.end(), row.begin(), row.end());
        prefix.push_back(static_cast<uint>(ids.size()));
    }
    // The oracle asks task_list_contains over the same prefix and ids vectors that are uploaded
    // for the kernels, so host and device read identical lists.
    bool contains(uint t, uint key) const { return task_list_contains(prefix, ids, t, key); }
};

// Tasks, their candidates and their requests, drawn at random over the two sheets.
struct Batch {
    // Number of tasks. Every per-task vector below has T entries, and each HostList has T rows.
    uint T = 0;
    // Per-task ray direction, used for VF and EE requests as is and negated for FV requests.
    std::vector<float3> dirs;
    // Per-task index ranges, interpreted by index_in_range together with the matching list: a
    // primitive counts only if it passes both.
    std::vector<uint2> face_range_dst, edge_range_dst, face_range_src;
    HostList dst_faces, dst_edges, src_faces;
    // Per task, the lowest dot product of an endpoint of the task's target edges with its
    // direction. It stays INFINITY when the task has no target edges.
    std::vector<float> edge_proj_min;
    // Parallel request arrays: request i of a kind is the primitive at index i paired with the
    // task at index i.
    std::vector<uint> vf_verts, vf_tasks, ee_edges, ee_tasks, fv_verts, fv_tasks;
    // Per-EE-request travel. It is clamped into [0, max_travel] by the oracle, and a request with
    // no positive travel is skipped.
    std::vector<float> ee_max_dist;
};

// Each index in [0, n) is kept with chance percent/100, and the output stays ascending. A percent
// of 100 keeps every index.
std::vector<uint> random_subset(uint n, std::mt19937& rng, uint percent) {
    std::vector<uint> out;
    for (uint k = 0; k < n; ++k)
        if (rng() % 100 < percent) out.push_back(k);
    return out;
}

// One call in four gives the whole range; one in four starts at a random first value with a second
// value up to n - first; the rest give a pair around n / 2.
uint2 random_range(uint n, std::mt19937& rng) {
    switch (rng() % 4) {
        case 0: return {0u, n};
        case 1: {
            const uint first = rng() % n;
            return {first, rng() % (n - first + 1)};
        }
        default: return {n / 2 - rng() % (n / 4), n / 2 + rng() % (n / 4)};
    }
}

// The draws are made in a fixed order from one seeded engine, so a seed always rebuilds the same
// batch.
Batch random_batch(const TriangleScene& s, uint T, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g;
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const uint nv = static_cast<uint>(s.x.size()), nf = static_cast<uint>(s.faces.size()),
               ne = static_cast<uint>(s.edges.size());
    Batch b;
    b.T = T;
    for (uint t = 0; t < T; ++t) {
        // A random unit direction scaled to a length in [0.1, 0.4).
        b.dirs.push_back(glm::normalize(float3(g(rng), g(rng), g(rng))) * (0.1f + 0.3f * u(rng)));
        b.face_range_dst.push_back(random_range(nf, rng));
        b.edge_range_dst.push_back(random_range(ne, rng));
        b.face_range_src.push_back(random_range(nf, rng));
        // Task 1 gets every primitive in its lists, and the other tasks get about 70%.
        b.dst_faces.add_row(random_subset(nf, rng, t == 1 ? 100 : 70));
        b.dst_edges.add_row(random_subset(ne, rng, t == 1 ? 100 : 70));
        b.src_faces.add_row(random_subset(nf, rng, t == 1 ? 100 : 70));
        // The lowest x·d over the task's target edges' endpoints.
        float lo = INFINITY;
        for (uint k = b.dst_edges.prefix[t]; k < b.dst_edges.prefix[t + 1]; ++k) {
            const uint2 e = s.edges[b.dst_edges.ids[k]];
            // The projection is taken over both endpoints of each edge in the task's row.
            lo = std::min({lo, glm::dot(s.x[e.x], b.dirs[t]), glm::dot(s.x[e.y], b.dirs[t])});
        }
        b.edge_proj_min.push_back(lo);
        // The comma expression pushes the vertex and its task together, keeping the two arrays
        // parallel.
        for (const uint v : random_subset(nv, rng, 60)) b.vf_verts.push_back(v), b.vf_tasks.push_back(t);
        for (const uint v : random_subset(nv, rng, 60)) b.fv_verts.push_back(v), b.fv_tasks.push_back(t);
        for (const uint e : random_subset(ne, rng, 50)) {
            b.ee_edges.push_back(e);
            b.ee_tasks.push_back(t);
            // Some travels not positive, some beyond the maximum of 1.
            const uint k = rng() % 10;
            // One in ten is -0.5 and one in ten is 0 (both skipped), one in ten is 3.0 (clamped to
            // 1.0), and the rest fall in [0, 1.2).
            b.ee_max_dist.push_back(k == 0 ? -0.5f : (k == 1 ? 0.0f : (k == 2 ? 3.0f : 1.2f * u(rng))));
        }
    }
    // A task with an empty face range and an empty edge range although its lists are full.
    if (T > 3) b.face_range_dst[3].y = 0, b.edge_range_dst[3].y = 0, b.face_range_src[3].y = 0;
    return b;
}

// Segment length of the vertex rays, and upper clamp of the EE travel, shared by the oracle and
// the device pass.
constexpr float max_travel = 1.0f;

// ----- the brute-force oracle: every candidate primitive, the same leaf tests -----

struct Oracle {
    // Expected hits per task, as multisets so that order within a task does not matter.
    TaskHits hits;
    // Counters of leaf-test hits that the oracle drops because the two primitives share a vertex.
    // The test uses them to prove the skip was exercised.
    uint incident_ee_hits = 0;  // shared-vertex edge pairs the sweep test alone would accept
    uint incident_face_hits = 0;
};

// Runs the same leaf tests as the kernels, but over every face or edge instead of a tree
// traversal, applying the range, list and shared-vertex rules in the kernels' order.
Oracle brute_force(const TriangleScene& s, const Batch& b) {
    Oracle o;
    o.hits.resize(b.T);
    const auto vertex_rays = [&](const std::vector<uint>& verts, const std::vector<uint>& tasks, bool reversed,
                                 const std::vector<uint2>& ranges, const HostList& list) {
        for (std::size_t i = 0; i < verts.size(); ++i) {
            const uint v = verts[i], t = tasks[i];
            const float3 p = s.x[v];
            // FV requests cast from the vertex against the source faces in the opposite direction.
            const float3 d = reversed ? -b.dirs[t] : b.dirs[t];
            const float3 e = p + d * max_travel;
            for (uint f = 0; f < s.faces.size(); ++f) {
                // Both the range and the task's list must admit the face. This mirrors the
                // kernel's filter, so pruning by the tree alone cannot make a difference.
                if (!index_in_range(f, ranges[t].x, ranges[t].y) || !list.contains(t, f)) continue;
                const uint3 F = s.faces[f];
                const float4 h = segment_face_hit(p, e, s.x[F.x], s.x[F.y], s.x[F.z]);
                // Only results with h.w > 0.5 and h.z >= 0 count as hits.
                if (!(h.w > 0.5f && h.z >= 0.0f)) continue;
                // A face that contains the ray's own vertex is not stored. It is only counted.
                if (F.x == v || F.y == v || F.z == v) {
                    ++o.incident_face_hits;
                    continue;
                }
                // VF words put the vertex first and FV words put the face first, matching the
                // words the kernels store.
                const uint2 w = reversed ? prp_hit_word(prp_hit_kind_fv, f, v) : prp_hit_word(prp_hit_kind_vf, v, f);
                // The third attribute is the hit parameter scaled by max_travel, and the fourth is
                // 0.
                o.hits[t].insert(make_hit(w, float4(h.x, h.y, h.z * max_travel, 0.0f)));
            }
        }
    };
    vertex_rays(b.vf_verts, b.vf_tasks, false, b.face_range_dst, b.dst_faces);
    vertex_rays(b.fv_verts, b.fv_tasks, true, b.face_range_src, b.src_faces);
    for (std::size_t i = 0; i < b.ee_edges.size(); ++i) {
        const uint e = b.ee_edges[i], t = b.ee_tasks[i];
        // Travel is clamped into [0, max_travel]. For example, -0.5 becomes 0 and is skipped, 3.0
        // becomes 1.0, and 0.7 stays 0.7.
        const float reach = std::min(std::max(b.ee_max_dist[i], 0.0f), max_travel);
        if (reach <= 0.0f) continue;
        const uint2 E = s.edges[e];
        // The sweep is built with the task's lowest edge projection, as the EE kernel receives it
        // in edge_proj_min.
        const PrpEdgeSweep sw = make_prp_edge_sweep(s.x[E.x], s.x[E.y], b.dirs[t], reach, b.edge_proj_min[t]);
        for (uint g = 0; g < s.edges.size(); ++g) {
            if (!index_in_range(g, b.edge_range_dst[t].x, b.edge_range_dst[t].y) || !b.dst_edges.contains(t, g))
                continue;
            const uint2 G = s.edges[g];
            const float4 h = edge_sweep_hit(sw.a, sw.b, s.x[G.x], s.x[G.y], sw.sweep_min, sw.sweep_max, sw.d, reach);
            if (!(h.w > 0.5f)) continue;
            // Edge pairs sharing any endpoint are counted and dropped, like incident faces.
            if (E.x == G.x || E.x == G.y || E.y == G.x || E.y == G.y) {
                ++o.incident_ee_hits;
                continue;
            }
            // EE attributes are reordered to (h.y, h.z, h.x, 0) to match the layout the EE kernel
            // stores.
            o.hits[t].insert(make_hit(prp_hit_word(prp_hit_kind_ee, e, g), float4(h.y, h.z, h.x, 0.0f)));
        }
    }
    return o;
}

// ----- the device run -----

struct DeviceBatch {
    // Device copies of a Batch. The field order must match the brace list in upload_batch.
    compute::Buffer<float3> dirs;
    compute::Buffer<uint2> face_range_dst, edge_range_dst, face_range_src;
    compute::Buffer<uint> dst_face_prefix, dst_face_ids, dst_edge_prefix, dst_edge_ids, src_face_prefix, src_face_ids;
    compute::Buffer<float> edge_proj_min, ee_max_dist;
    compute::Buffer<uint> vf_verts, vf_tasks, ee_edges, ee_tasks, fv_verts, fv_tasks;
};

// An id list of at least one element (a buffer cannot be empty).
template <typename T>
compute::Buffer<T> upload_nonempty(KernelTestDevice& kd, std::vector<T> v) {
    // An empty vector gets one default element so a buffer can be made. The real lengths are still
    // passed to the kernels as request counts.
    if (v.empty()) v.push_back(T{});
    return upload(kd, v);
}

DeviceBatch upload_batch(KernelTestDevice& kd, const Batch& b) {
    // The aggregate is filled positionally, so each entry must stay in the order of DeviceBatch's
    // fields.
    return {upload(kd, b.dirs),
            upload(kd, b.face_range_dst),
            upload(kd, b.edge_range_dst),
            upload(kd, b.face_range_src),
            upload(kd, b.dst_faces.prefix),
            upload_nonempty(kd, b.dst_faces.ids),
            upload(kd, b.dst_edges.prefix),
            upload_nonempty(kd, b.dst_edges.ids),
            upload(kd, b.src_faces.prefix),
            upload_nonempty(kd, b.src_faces.ids),
            upload(kd, b.edge_proj_min),
            upload_nonempty(kd, b.ee_max_dist),
            upload_nonempty(kd, b.vf_verts),
            upload_nonempty(kd, b.vf_tasks),
            upload_nonempty(kd, b.ee_edges),
            upload_nonempty(kd, b.ee_tasks),
            upload_nonempty(kd, b.fv_verts),
            upload_nonempty(kd, b.fv_tasks)};
}

// Read-back of one pass: per-task counters and the full raw tables of T × capacity slots.
struct RawResult {
    std::vector<uint> counts;
    std::vector<uint2> indices;
    std::vector<float4> attrs;
    std::vector<uint> combo_id;
};

// Only the exact-filter and raycast group is compiled, which is all these tests dispatch.
DevicePRPPrecomputeShaders compiled_shaders(KernelTestDevice& kd) {
    DevicePRPPrecomputeShaders shaders;
    AsyncCompiler compiler(kd.device);
    shaders.compile_exact_filter_and_raycast(compiler);
    return shaders;
}

// One traversal pass as the batched ray casting runs it: counters cleared, VF, EE, FV.
// The raw tables start filled with a sentinel so that untouched slots can be told apart.
// Overrides of a pass that must produce nothing: replacement health flags of the trees, and
// a request count of 0 given to kernels that still get one thread per request.
struct PassOverrides {
    // When set, this one buffer replaces the health flags of both the face tree and the edge tree.
    const compute::Buffer<uint>* health = nullptr;
    // When true, the kernels receive a request count of 0 while still being dispatched one thread
    // per request.
    bool zero_request_count = false;
};

RawResult run_pass(BroadPhase& bp, const DevicePRPPrecomputeShaders& sh, const Batch& b, uint capacity,
                   const PassOverrides& overrides = {}) {
    KernelTestDevice& kd = bp.kd;
    const DeviceBatch db = upload_batch(kd, b);
    // Task t owns the window of slots [t × capacity, (t + 1) × capacity).
    const std::size_t slots = std::size_t(b.T) * capacity;
    auto counts = upload(kd, std::vector<uint>(b.T, 0u));
    // Indices, attributes and combo ids start as sentinels (-7 for attributes), so slots that were
    // never written can be detected.
    auto indices = upload(kd, std::vector<uint2>(slots, uint2(raw_sentinel)));
    auto attrs = upload(kd, std::vector<float4>(slots, float4(-7.0f)));
    auto combo = upload(kd, std::vector<uint>(slots, raw_sentinel));
    // One shared limit-flags word. Each kernel sets its bits there when a traversal cannot finish.
    auto limit_flags = upload(kd, std::vector<uint>{0u});
    const DeviceLbvhData& ft = bp.face_data;
    const DeviceLbvhData& et = bp.edge_data;
    const auto face_healthy = overrides.health ? overrides.health->view() : ft.is_healthy.view();
    const auto edge_healthy = overrides.health ? overrides.health->view() : et.is_healthy.view();
    // The scale only changes the count argument. The dispatch sizes below stay nvf, nee and nfv.
    const uint count_scale = overrides.zero_request_count ? 0u : 1u;
    const auto nvf = static_cast<uint>(b.vf_verts.size()), nee = static_cast<uint>(b.ee_edges.size()),
               nfv = static_cast<uint>(b.fv_verts.size());
    // Each kind is dispatched only if it has requests. All three write into the same counters and
    // windows, in VF, EE, FV order.
    if (nvf > 0)
        kd.stream << sh.fn_raycast_vf_scatter(bp.x0.view(), bp.faces.view(), ft.node_aabbs.view(), ft.children.view(),
                                              ft.node_prim_index.view(), face_healthy, db.vf_verts.view(),
                                              db.vf_tasks.view(), db.face_range_dst.view(), db.dst_face_prefix.view(),
                                              db.dst_face_ids.view(), db.dirs.view(), max_travel, counts.view(),
                                              indices.view(), attrs.view(), combo.view(), limit_flags.view(), capacity,
                                              count_scale * nvf, prp_traversal_stack_entries,
                                              prp_traversal_iteration_budget)
                         .dispatch(nvf);
    if (nee > 0)
        kd.stream << sh.fn_raycast_ee_scatter(bp.x0.view(), bp.edges.view(), et.node_aabbs.view(), et.children.view(),
                                              et.node_prim_index.view(), edge_healthy, db.ee_edges.view(),
                                              db.ee_max_dist.view(), db.ee_tasks.view(), db.edge_range_dst.view(),
                                              db.edge_proj_min.view(), db.dst_edge_prefix.view(),
                                              db.dst_edge_ids.view(), db.dirs.view(), max_travel, counts.view(),
                                              indices.view(), attrs.view(), combo.view(), limit_flags.view(), capacity,
                                              count_scale * nee, prp_traversal_stack_entries,
                                              prp_traversal_iteration_budget)
                         .dispatch(nee);
    if (nfv > 0)
        kd.stream << sh.fn_raycast_fv_scatter(bp.x0.view(), bp.faces.view(), ft.node_aabbs.view(), ft.children.view(),
                                              ft.node_prim_index.view(), face_healthy, db.fv_verts.view(),
                                              db.fv_tasks.view(), db.face_range_src.view(), db.src_face_prefix.view(),
                                              db.src_face_ids.view(), db.dirs.view(), max_travel, counts.view(),
                                              indices.view(), attrs.view(), combo.view(), limit_flags.view(), capacity,
                                              count_scale * nfv, prp_traversal_stack_entries,
                                              prp_traversal_iteration_budget)
                         .dispatch(nfv);
    // The host waits here before reading the flags, counters and raw tables.
    kd.stream.synchronize();
    // The real trees must traverse within the default stack depth and node budget. Otherwise the
    // hit comparison would be meaningless.
    EXPECT_EQ(download(kd, limit_flags)[0], 0u) << "the scene's trees fit the default limits";
    return {download(kd, counts), download(kd, indices), download(kd, attrs), download(kd, combo)};
}

// The counter can exceed the capacity, so only the first min(count, capacity) slots of each window
// hold hits.
TaskHits stored_hits(const RawResult& r, uint T, uint capacity) {
    TaskHits out(T);
    for (uint t = 0; t < T; ++t)
        for (uint k = 0; k < std::min(r.counts[t], capacity); ++k)
            out[t].insert(make_hit(r.indices[t * capacity + k], r.attrs[t * capacity + k]));
    return out;
}

// Two sheets with their face and edge trees built and refitted, and the kernels.
struct SheetTrees {
    BroadPhase bp;
    DevicePRPPrecomputeShaders sh;
    // The trees are built and then refitted before any traversal reads their boxes.
    explicit SheetTrees(uint n) : bp(two_sheets(n)) {
        bp.build();
        bp.refit();
        sh = compiled_shaders(bp.kd);
    }
};

struct SceneCase {
    // Resolution passed to crumpled_cloth for each sheet.
    uint n;  // sheet resolution
    uint T;
    std::uint32_t seed;
};
// Three resolutions, task counts and seeds. Two cases have more than three tasks, so the
// empty-range task 3 appears.
constexpr SceneCase scene_cases[] = {{7, 5, 11}, {10, 8, 12}, {12, 4, 13}};

TEST(PrpScatterRaycast, StoredHitsEqualTheBruteForceLeafTests) {
    uint total_hits = 0, incident_ee = 0;
    std::set<uint> kinds_seen;
    for (const SceneCase& c : scene_cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " seed " << c.seed);
        SheetTrees st(c.n);
        BroadPhase& bp = st.bp;
        const DevicePRPPrecomputeShaders& sh = st.sh;
        const Batch b = random_batch(bp.scene, c.T, c.seed);
        const Oracle oracle = brute_force(bp.scene, b);
        // The capacity is set to the largest expected task count (at least 1), so no window
        // overflows and every hit is stored.
        uint capacity = 1;
        for (const auto& h : oracle.hits) capacity = std::max<uint>(capacity, static_cast<uint>(h.size()));
        const RawResult r = run_pass(bp, sh, b, capacity);
        const TaskHits got = stored_hits(r, c.T, capacity);
        for (uint t = 0; t < c.T; ++t) {
            SCOPED_TRACE(testing::Message() << "task " << t);
            EXPECT_EQ(r.counts[t], oracle.hits[t].size());
            EXPECT_EQ(got[t], oracle.hits[t]);
            uint last_kind = 0;
            for (uint k = 0; k < r.counts[t]; ++k) {
                const uint slot = t * capacity + k;
                // Every stored slot records the task that owns its window.
                EXPECT_EQ(r.combo_id[slot], t);
                // VF hits first, then EE, then FV: the kernels run in that order.
                const uint kind = prp_hit_word_type(r.indices[slot]);
                EXPECT_GE(kind, last_kind);
                last_kind = kind;
                kinds_seen.insert(kind);
            }
            // Slots past the count keep the sentinel combo id.
            for (uint k = r.counts[t]; k < capacity; ++k) EXPECT_EQ(r.combo_id[t * capacity + k], raw_sentinel);
            total_hits += r.counts[t];
        }
        // The task with empty ranges records nothing.
        if (c.T > 3) {
            EXPECT_EQ(r.counts[3], 0u);
        }
        incident_ee += oracle.incident_ee_hits;
    }
    // The cases reach every kind, and the shared-vertex skip had edges to skip.
    EXPECT_GT(total_hits, 100u);
    EXPECT_EQ(kinds_seen, (std::set<uint>{0, 1, 2}));
    EXPECT_GT(incident_ee, 0u);
}

// The second run with eight workers checks that the result repeats under the same worker count.
// Counts and multisets are compared, since slot order may differ.
TEST(PrpScatterRaycast, SameHitSetsOnOneWorkerAndOnEight) {
    SheetTrees st(12);
    BroadPhase& bp = st.bp;
    const DevicePRPPrecomputeShaders& sh = st.sh;
    const Batch b = random_batch(bp.scene, 6, 21);
    std::vector<std::pair<std::vector<uint>, TaskHits>> runs;
    for (const uint workers : {1u, 8u, 8u}) {
        compute::Scheduler scheduler(workers);
        scheduler.bind();
        // 4096 slots per task is taken to exceed any task's hit count on this 12-resolution scene.
        const RawResult r = run_pass(bp, sh, b, 4096);
        scheduler.unbind();
        runs.emplace_back(r.counts, stored_hits(r, b.T, 4096));
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(runs[0], runs[2]);
}

// A window smaller than a task's hit count: the counter counts every hit, exactly capacity
// slots are written with hits of the task, and no other slot changes.
TEST(PrpScatterRaycast, SmallWindowsCountPastTheCapacityAndWriteOnlyTheirSlots) {
    // This case checks the counter and window writes when the capacity is below the hit count.
    SheetTrees st(10);
    BroadPhase& bp = st.bp;
    const DevicePRPPrecomputeShaders& sh = st.sh;
    const Batch b = random_batch(bp.scene, 6, 31);
    const Oracle oracle = brute_force(bp.scene, b);
    for (const uint capacity : {1u, 3u, 17u}) {
        SCOPED_TRACE(testing::Message() << "capacity " << capacity);
        const RawResult r = run_pass(bp, sh, b, capacity);
        uint overfull = 0;
        for (uint t = 0; t < b.T; ++t) {
            EXPECT_EQ(r.counts[t], oracle.hits[t].size()) << t;
            // Counts tasks whose counter went past the window. The check at the end requires at
            // least one such task at every capacity.
            overfull += r.counts[t] > capacity;
            for (uint k = 0; k < capacity; ++k) {
                const uint slot = t * capacity + k;
                if (k < r.counts[t]) {
                    EXPECT_EQ(r.combo_id[slot], t);
                    // Every written slot must be one of the task's expected hits, although which
                    // ones fill the window is not fixed.
                    EXPECT_TRUE(oracle.hits[t].count(make_hit(r.indices[slot], r.attrs[slot])));
                } else {
                    // Unwritten slots keep all three sentinels. A write past capacity would land
                    // in the next task's window and change them.
                    EXPECT_EQ(r.combo_id[slot], raw_sentinel);
                    EXPECT_EQ(r.indices[slot], uint2(raw_sentinel));
                    EXPECT_EQ(r.attrs[slot], float4(-7.0f));
                }
            }
        }
        EXPECT_GT(overfull, 0u);
    }
}

TEST(PrpScatterRaycast, UnhealthyTreesAndZeroRequestCountsYieldNothing) {
    SheetTrees st(8);
    BroadPhase& bp = st.bp;
    const DevicePRPPrecomputeShaders& sh = st.sh;
    const Batch b = random_batch(bp.scene, 4, 41);
    const Oracle oracle = brute_force(bp.scene, b);
    // The oracle must have hits in the first tasks; otherwise an empty result would prove nothing.
    ASSERT_GT(oracle.hits[0].size() + oracle.hits[1].size(), 0u);
    // A health word of 0 is passed to both trees to make them unhealthy.
    const auto unhealthy = upload(bp.kd, std::vector<uint>{0u});
    for (const PassOverrides& o : {PassOverrides{&unhealthy, false}, PassOverrides{nullptr, true}}) {
        // Capacity 64 per task. In both override cases every counter must stay 0 and every combo
        // slot untouched.
        const RawResult r = run_pass(bp, sh, b, 64, o);
        EXPECT_EQ(r.counts, std::vector<uint>(b.T, 0u)) << o.zero_request_count;
        EXPECT_EQ(r.combo_id, std::vector<uint>(r.combo_id.size(), raw_sentinel));
    }
}

// ----- traversals that cannot finish -----

// A hand-made tree whose boxes all hold the whole scene. A "comb" hangs a leaf and the next
// inner node off every inner node: pushed (leaf, inner), the inner node is popped first and
// every level leaves one more leaf on the stack. A "chain" pushes (inner, leaf): the stack
// stays short but the nodes are many.
struct SyntheticTree {
    // Node boxes, children pairs, and per-node primitive ids, in the layout the kernels read from
    // a real LBVH.
    compute::Buffer<LbvhNodeBox> boxes;
    compute::Buffer<uint2> children;
    // A one-element health flag set to 1, so the traversal runs.
    compute::Buffer<uint> leaf_index, healthy;
};

// Inner nodes are 0 to inner_count - 1 and leaves are inner_count to 2 × inner_count. For
// inner_count 3 as a comb: children are (3,1), (4,2), (5,6), and node 6 is the final leaf.
SyntheticTree synthetic_tree(KernelTestDevice& kd, uint inner_count, bool comb) {
    const uint nodes = 2 * inner_count + 1;
    std::vector<LbvhNodeBox> boxes(nodes, LbvhNodeBox{float4(-10.0f), float4(10.0f)});
    std::vector<uint2> children(nodes, uint2(0u));
    // absent_index marks inner nodes. Only the leaf slots get a primitive id.
    std::vector<uint> leaf(nodes, absent_index);
    for (uint i = 0; i < inner_count; ++i) {
        const uint next = i + 1 < inner_count ? i + 1 : nodes - 1;
        const uint own_leaf = inner_count + i;
        children[i] = comb ? uint2(own_leaf, next) : uint2(next, own_leaf);
    }
    // Every leaf names primitive 0, the one face or the first edge of the tiny scene.
    for (uint k = inner_count; k < nodes; ++k) leaf[k] = 0;
    return {upload(kd, boxes), upload(kd, children), upload(kd, leaf), upload(kd, std::vector<uint>{1u})};
}

// One request of the given kind over the synthetic tree with the given stack depth and node
// budget; returns the limit flags word it leaves.
uint traverse_synthetic(KernelTestDevice& kd, const DevicePRPPrecomputeShaders& sh, const SyntheticTree& tree,
                        uint kind, uint stack_depth = prp_traversal_stack_entries,
                        uint node_budget = prp_traversal_iteration_budget) {
    // Four points, one face (1, 2, 3), and edges (2, 3) and (0, 1). The rays start at vertex 0,
    // which is not on the face.
    const std::vector<float3> x{{0, 0, 0}, {0.1f, 0, 0}, {0, 0.1f, 0}, {0, 0, 0.1f}};
    auto pos = upload(kd, x);
    auto faces = upload(kd, std::vector<uint3>{{1, 2, 3}});
    auto edges = upload(kd, std::vector<uint2>{{2, 3}, {0, 1}});
    // The {0} buffer serves as the vertex id and the task id of the single request.
    auto one = upload(kd, std::vector<uint>{0u});
    // Task 0 has range (0, 1) and a list holding only primitive 0, so every leaf passes the
    // filter.
    auto range = upload(kd, std::vector<uint2>{{0u, 1u}});
    auto prefix = upload(kd, std::vector<uint>{0u, 1u});
    auto ids = upload(kd, std::vector<uint>{0u});
    auto dirs = upload(kd, std::vector<float3>{{0.3f, 0.2f, 0.1f}});
    auto travel = upload(kd, std::vector<float>{1.0f});
    // A projection minimum of -INFINITY places no bound on the edge sweep.
    auto proj_min = upload(kd, std::vector<float>{-INFINITY});
    auto counts = upload(kd, std::vector<uint>{0u});
    // Four-slot windows with uninitialized tables. Only the returned flags word is checked.
    auto indices = kd.device.create_buffer<uint2>(4);
    auto attrs = kd.device.create_buffer<float4>(4);
    auto combo = kd.device.create_buffer<uint>(4);
    auto flags = upload(kd, std::vector<uint>{0u});
    // The single EE request sweeps edge 1, the pair (0, 1), which shares no vertex with edge 0 at
    // the leaves.
    auto edge_request = upload(kd, std::vector<uint>{1u});
    if (kind == prp_hit_kind_ee) {
        kd.stream << sh.fn_raycast_ee_scatter(pos.view(), edges.view(), tree.boxes.view(), tree.children.view(),
                                              tree.leaf_index.view(), tree.healthy.view(), edge_request.view(),
                                              travel.view(), one.view(), range.view(), proj_min.view(), prefix.view(),
                                              ids.view(), dirs.view(), 1.0f, counts.view(), indices.view(),
                                              attrs.view(), combo.view(), flags.view(), 4u, 1u, stack_depth,
                                              node_budget)
                         .dispatch(1);
    } else {
        // VF and FV take the same arguments, so the same call serves both.
        const auto& shader = kind == prp_hit_kind_vf ? sh.fn_raycast_vf_scatter : sh.fn_raycast_fv_scatter;
        kd.stream << shader(pos.view(), faces.view(), tree.boxes.view(), tree.children.view(), tree.leaf_index.view(),
                            tree.healthy.view(), one.view(), one.view(), range.view(), prefix.view(), ids.view(),
                            dirs.view(), 1.0f, counts.view(), indices.view(), attrs.view(), combo.view(),
                            flags.view(), 4u, 1u, stack_depth, node_budget)
                         .dispatch(1);
    }
    kd.stream.synchronize();
    return download(kd, flags)[0];
}

// A traversal that needs more stack entries or pops more nodes than it may raises its bit of
// the limit flags word (the chunk then goes to the host evaluator), at the default 64
// entries and 200000 nodes and at depths and budgets forced smaller; one level short of each
// limit it finishes without a flag: 63 pending leaves fit 64 entries, 99999 chain levels pop
// 199999 nodes, and likewise for the forced limits.
TEST(PrpScatterRaycast, FullStackAndSpentBudgetRaiseTheirFlags) {
    KernelTestDevice kd;
    const DevicePRPPrecomputeShaders sh = compiled_shaders(kd);
    struct Case {
        bool comb;
        uint inner;
        uint stack_depth, node_budget;
        uint flags;
    };
    const uint S = prp_traversal_stack_entries, B = prp_traversal_iteration_budget;
    // A comb of i levels leaves about i leaves pending, so 63 fits 64 entries and 80 does not. A
    // chain of i levels pops 2i + 1 nodes: 49 pops 99 < 100 and 60 pops 121 > 100.
    const Case cases[] = {
        {true, 80, S, B, prp_traversal_stack_full},
        {true, 63, S, B, 0u},
        {false, 100001, S, B, prp_traversal_budget_spent},
        {false, 99999, S, B, 0u},
        {true, 8, 8, B, prp_traversal_stack_full},
        {true, 7, 8, B, 0u},
        {false, 60, S, 100, prp_traversal_budget_spent},
        {false, 49, S, 100, 0u},
        {true, 80, 100, B, prp_traversal_stack_full},  // a depth beyond the stack's 64 entries uses 64
    };
    // Every case runs for each of the three kernels, which must enforce the same limits.
    for (const uint kind : {prp_hit_kind_vf, prp_hit_kind_ee, prp_hit_kind_fv}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << (c.comb ? " comb " : " chain ") << c.inner
                                            << " depth " << c.stack_depth << " budget " << c.node_budget);
            const SyntheticTree tree = synthetic_tree(kd, c.inner, c.comb);
            EXPECT_EQ(traverse_synthetic(kd, sh, tree, kind, c.stack_depth, c.node_budget), c.flags);
        }
    }
    // No device failure was recorded, so the flags came from the limit checks and not from a
    // failed dispatch.
    EXPECT_EQ(compute::take_device_failure(), "");
}

// ----- the indexed exact filter -----

struct FilterInput {
    // capacity is the per-task window size of the raw tables, as in the scatter pass.
    uint T = 0, capacity = 0;
    std::vector<uint> raw_count, raw_prefix;
    std::vector<uint2> raw_indices;
    std::vector<float4> raw_attrs;
    HostList dst_faces, dst_edges, src_faces;
};

// Raw windows with every kind (3 included), ids inside and outside the domains, high bits
// set in y, an empty task between full ones and one task counted past its capacity.
FilterInput random_filter_input(uint T, uint capacity, std::uint32_t seed) {
    std::mt19937 rng(seed);
    FilterInput in;
    in.T = T;
    in.capacity = capacity;
    // All T × capacity slots start as sentinels. Only the counted slots below get hits.
    in.raw_indices.assign(std::size_t(T) * capacity, uint2(raw_sentinel));
    in.raw_attrs.assign(std::size_t(T) * capacity, float4(0.0f));
    uint prefix = 0;
    for (uint t = 0; t < T; ++t) {
        // A count is drawn in [0, capacity]. Tasks with t % 4 == 1 are forced empty, and task T -
        // 2 is counted five past its capacity; the later assignment wins when both apply.
        uint count = rng() % (capacity + 1);
        if (t % 4 == 1) count = 0;
        if (t == T - 2) count = capacity + 5;
        in.raw_count.push_back(count);
        in.raw_prefix.push_back(prefix);
        // Raw prefixes accumulate the raw counts, including the over-capacity ones.
        prefix += count;
        in.dst_faces.add_row(random_subset(40, rng, 50));
        in.dst_edges.add_row(random_subset(40, rng, 50));
        in.src_faces.add_row(random_subset(40, rng, 50));
        // Slots are written only up to the capacity, matching a window whose counter overflowed.
        for (uint k = 0; k < std::min(count, capacity); ++k) {
            // About one slot in seven gets kind 3, which the filter must drop. Kinds sit in bits
            // 30 and 31 of x.
            const uint kind = rng() % 7 == 0 ? 3u : rng() % 3;
            // The y id is below 40, with random bits in 30 and 31, so the filter must mask with
            // prp_hit_prim_mask before the lookup.
            const uint y = (rng() % 40) | (rng() % 4 << 30);
            in.raw_indices[t * capacity + k] = uint2((rng() % 40) | (kind << 30), y);
            // The attributes encode task and slot, so every kept hit is unique and traceable.
            in.raw_attrs[t * capacity + k] = float4(float(t), float(k), 0.5f * float(rng() % 100), 0.0f);
        }
    }
    return in;
}

struct FilterExpect {
    // Expected kept count per task. kind_totals has one entry per kind 0 to 2 plus the grand total
    // at index 3.
    std::vector<uint> kept;  // per task
    std::vector<uint> kind_totals{0, 0, 0, 0};
    TaskHits hits;
};

// VF words are looked up by their masked y in the destination faces, EE by masked y in the
// destination edges, and FV by masked x in the source faces. Kind 3 matches none.
FilterExpect expected_filter(const FilterInput& in) {
    FilterExpect e;
    e.kept.assign(in.T, 0);
    e.hits.resize(in.T);
    for (uint t = 0; t < in.T; ++t) {
        for (uint k = 0; k < std::min(in.raw_count[t], in.capacity); ++k) {
            const uint2 w = in.raw_indices[t * in.capacity + k];
            const uint kind = w.x >> 30;
            const bool kept = (kind == 0 && in.dst_faces.contains(t, w.y & prp_hit_prim_mask)) ||
                              (kind == 1 && in.dst_edges.contains(t, w.y & prp_hit_prim_mask)) ||
                              (kind == 2 && in.src_faces.contains(t, w.x & prp_hit_prim_mask));
            if (!kept) continue;
            ++e.kept[t];
            ++e.kind_totals[kind];
            ++e.kind_totals[3];
            e.hits[t].insert(make_hit(w, in.raw_attrs[t * in.capacity + k]));
        }
    }
    return e;
}

struct FilterRun {
    // Filled from the count pass, the per-task kept counts before the buffer is overwritten with
    // offsets.
    std::vector<uint> kept_after_count, kind_totals, overflow, task_ids;
    std::vector<uint2> indices;
    std::vector<float4> attrs;
};

// The count pass over task count × capacity threads, the host scan, then the scatter pass
// over the raw total with the given compact capacity (the scan total when none is given).
FilterRun run_filter(KernelTestDevice& kd, const DevicePRPPrecomputeShaders& sh, const FilterInput& in,
                     std::optional<uint> compact_capacity = std::nullopt) {
    auto raw_indices = upload_nonempty(kd, in.raw_indices);
    auto raw_attrs = upload_nonempty(kd, in.raw_attrs);
    auto raw_count = upload_nonempty(kd, in.raw_count);
    auto raw_prefix = upload_nonempty(kd, in.raw_prefix);
    auto dfp = upload(kd, in.dst_faces.prefix), dfi = upload_nonempty(kd, in.dst_faces.ids);
    auto dep = upload(kd, in.dst_edges.prefix), dei = upload_nonempty(kd, in.dst_edges.ids);
    auto sfp = upload(kd, in.src_faces.prefix), sfi = upload_nonempty(kd, in.src_faces.ids);
    // At least one element, so a task count of 0 still has a buffer.
    auto task_kept = upload(kd, std::vector<uint>(std::max(in.T, 1u), 0u));
    auto totals = upload(kd, std::vector<uint>(4, 0u));
    auto overflow = upload(kd, std::vector<uint>{0u});
    // Mode 0 counts kept hits per task and per kind. Mode 1 scatters them into the compact tables,
    // of which cap entries are available.
    const auto filter = [&](auto& ci, auto& ca, auto& ct, uint threads, uint cap, uint mode) {
        kd.stream << sh.fn_indexed_exact_filter(raw_indices.view(), raw_attrs.view(), raw_count.view(),
                                                raw_prefix.view(), dfp.view(), dfi.view(), dep.view(), dei.view(),
                                                sfp.view(), sfi.view(), task_kept.view(), totals.view(),
                                                overflow.view(), ci.view(), ca.view(), ct.view(), in.capacity, in.T,
                                                threads, cap, mode)
                         .dispatch(threads);
        kd.stream.synchronize();
    };
    auto none_i = kd.device.create_buffer<uint2>(1);
    auto none_a = kd.device.create_buffer<float4>(1);
    auto none_t = kd.device.create_buffer<uint>(1);
    // Task count 0 still gets threads, which must all stop at once.
    filter(none_i, none_a, none_t, std::max(in.T, 1u) * in.capacity, 0, 0);
    FilterRun run;
    run.kept_after_count = download(kd, task_kept);
    run.kind_totals = download(kd, totals);
    std::vector<uint> scan(run.kept_after_count.size(), 0);
    uint total = 0;
    // Exclusive scan on the host. Kept counts {2, 0, 3} give offsets {0, 2, 2} and a total of 5.
    for (std::size_t t = 0; t < in.T; ++t) scan[t] = total, total += run.kept_after_count[t];
    // By default the compact capacity is the scan total, so nothing overflows.
    const uint cap = compact_capacity.value_or(total);
    // The compact tables hold at least one element and start with sentinels, so entries past cap
    // can be checked.
    const std::size_t size = std::max<std::size_t>(total, 1);
    auto ci = upload(kd, std::vector<uint2>(size, uint2(raw_sentinel)));
    auto ca = upload(kd, std::vector<float4>(size, float4(-1.0f)));
    auto ct = upload(kd, std::vector<uint>(size, raw_sentinel));
    // The counts were downloaded above before this copy replaces them with the offsets the scatter
    // pass reads.
    kd.stream << task_kept.copy_from(scan.data());
    uint raw_total = 0;
    // The scatter pass gets one thread per counted hit, including counts past the capacity. For
    // example, capacity + 5 gives five extra threads.
    for (const uint c : in.raw_count) raw_total += c;
    if (raw_total > 0) filter(ci, ca, ct, raw_total, cap, 1);
    run.overflow = download(kd, overflow);
    run.indices = download(kd, ci);
    run.attrs = download(kd, ca);
    run.task_ids = download(kd, ct);
    // Any padding element is dropped, so the tables hold exactly the scanned total.
    run.indices.resize(total);
    run.attrs.resize(total);
    run.task_ids.resize(total);
    return run;
}

// The cases include a capacity of 1, more tasks than the random draws fill, and windows of 300.
TEST(PrpIndexedExactFilter, KeepsTheHitsInsideEachTasksDomainGroupedByTask) {
    KernelTestDevice kd;
    const DevicePRPPrecomputeShaders sh = compiled_shaders(kd);
    for (const auto& [T, capacity, seed] : {std::tuple{6u, 16u, 1u}, std::tuple{31u, 40u, 2u}, std::tuple{3u, 1u, 3u},
                                            std::tuple{32u, 300u, 4u}}) {
        SCOPED_TRACE(testing::Message() << "T " << T << " capacity " << capacity);
        const FilterInput in = random_filter_input(T, capacity, seed);
        const FilterExpect e = expected_filter(in);
        std::vector<FilterRun> runs;
        for (const uint workers : {1u, 8u}) {
            compute::Scheduler scheduler(workers);
            scheduler.bind();
            runs.push_back(run_filter(kd, sh, in));
            scheduler.unbind();
        }
        for (const FilterRun& r : runs) {
            // Only the first T entries are compared, since the buffer was padded to at least one.
            EXPECT_EQ(std::vector<uint>(r.kept_after_count.begin(), r.kept_after_count.begin() + T), e.kept);
            EXPECT_EQ(r.kind_totals, e.kind_totals);
            EXPECT_EQ(r.overflow[0], 0u);
            // Task t's hits fill [prefix of t, prefix of t + kept of t).
            TaskHits got(T);
            uint pos = 0;
            for (uint t = 0; t < T; ++t) {
                for (uint k = 0; k < e.kept[t]; ++k, ++pos) {
                    EXPECT_EQ(r.task_ids[pos], t);
                    got[t].insert(make_hit(r.indices[pos], r.attrs[pos]));
                }
            }
            EXPECT_EQ(got, e.hits);
        }
    }
}

// Task 0: slot 0 is VF face 5 and is kept, slot 1 is kind 3, slot 2 is edge 7 (not listed), and
// slot 3 is edge 6 and is kept. Task 1: slot 4 is FV face 8 and is kept, slot 5 is face 5 (its
// list is empty), and slot 6 is kind 3.
TEST(PrpIndexedExactFilter, DropsKindThreeAndOutOfDomainHits) {
    KernelTestDevice kd;
    const DevicePRPPrecomputeShaders sh = compiled_shaders(kd);
    FilterInput in;
    in.T = 2;
    in.capacity = 4;
    in.raw_count = {4, 3};
    in.raw_prefix = {0, 4};
    in.dst_faces.add_row({5}), in.dst_faces.add_row({});
    in.dst_edges.add_row({6}), in.dst_edges.add_row({7});
    in.src_faces.add_row({}), in.src_faces.add_row({8});
    // Kind 3 in bits 30 and 31 of x.
    const uint kind3 = 3u << 30;
    in.raw_indices = {uint2(1, 5 | 0xC0000000u), uint2(kind3 | 5, 5), uint2(0x40000000u | 2, 7), uint2(0x40000000u | 9, 6),
                      uint2(0x80000000u | 8, 1), uint2(8, 5), uint2(kind3 | 8, 7), uint2(0)};
    // Each slot has its own attribute, so each kept hit can be traced to its slot.
    for (uint s = 0; s < 8; ++s) in.raw_attrs.push_back(float4(float(s)));
    const FilterRun r = run_filter(kd, sh, in);
    // Kept: (task 0, slot 0) VF face 5 with high y bits, (0, 3) EE edge 6, (1, 4) FV face 8.
    EXPECT_EQ(std::vector<uint>(r.kept_after_count.begin(), r.kept_after_count.begin() + 2), (std::vector<uint>{2, 1}));
    EXPECT_EQ(r.kind_totals, (std::vector<uint>{1, 1, 1, 3}));
    ASSERT_EQ(r.indices.size(), 3u);
    const std::set<Hit> task0{make_hit(r.indices[0], r.attrs[0]), make_hit(r.indices[1], r.attrs[1])};
    EXPECT_EQ(task0, (std::set<Hit>{make_hit(in.raw_indices[0], in.raw_attrs[0]),
                                    make_hit(in.raw_indices[3], in.raw_attrs[3])}));
    EXPECT_EQ(make_hit(r.indices[2], r.attrs[2]), make_hit(in.raw_indices[4], in.raw_attrs[4]));
    // Task 0's two hits come before task 1's single hit.
    EXPECT_EQ(r.task_ids, (std::vector<uint>{0, 0, 1}));
}

TEST(PrpIndexedExactFilter, ATooSmallCompactCapacityRaisesTheOverflowFlag) {
    KernelTestDevice kd;
    const DevicePRPPrecomputeShaders sh = compiled_shaders(kd);
    // Eight tasks with windows of 20. The total kept count must exceed 4, so that total - 3 is a
    // nonzero capacity.
    const FilterInput in = random_filter_input(8, 20, 9);
    const FilterExpect e = expected_filter(in);
    const uint total = e.kind_totals[3];
    ASSERT_GT(total, 4u);
    // Capacity 0 rejects every entry, and total - 3 rejects the last three.
    for (const uint cap : {0u, total - 3}) {
        const FilterRun r = run_filter(kd, sh, in, cap);
        EXPECT_EQ(r.overflow[0], 1u) << cap;
        for (uint p = 0; p < total; ++p) {
            // Exactly the positions below cap were written, and every one at or past cap keeps its
            // sentinel.
            EXPECT_EQ(r.task_ids[p] == raw_sentinel, p >= cap) << p;
            if (p >= cap) {
                EXPECT_EQ(r.indices[p], uint2(raw_sentinel)) << p;
            }
        }
    }
}

TEST(PrpIndexedExactFilter, NoTaskNoWork) {
    KernelTestDevice kd;
    const DevicePRPPrecomputeShaders sh = compiled_shaders(kd);
    FilterInput in = random_filter_input(4, 8, 5);
    // The raw counts of four tasks remain while T is 0. The scatter pass still runs with compact
    // capacity 0, and the expected overflow of 0 shows it stops before any write.
    in.T = 0;
    const FilterRun r = run_filter(kd, sh, in);
    EXPECT_EQ(r.kind_totals, (std::vector<uint>{0, 0, 0, 0}));
    EXPECT_EQ(r.overflow[0], 0u);
}

}  // namespace
}  // namespace qrl
