// Packing and upload of the device PRP candidate tables: chunks of at most 32 contours with
// task ids from 0 in each, the tables' contents read back from the device against the
// runtimes' lists (with the hop table of the vertices the lists reach), the static tables
// uploaded again only when the chunk's lists change (also an inner id), the dynamic tables
// for every call, and the results gathered by contour id.

#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_candidate_upload.h"
#include "Solver/CollisionDetector/PrpHost/prp_batched_evaluation.h"
#include "Solver/CollisionDetector/PrpCore/prp_profiler.h"
#include "support/kernel_test_device.h"
#include "support/scoped_scene_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace qrl::test {
namespace {

// Copies the first n elements to the host and waits on the stream, so the vector is filled on
// return; n of 0 skips the copy, which happens when a prefix table ends in 0.
template <typename T>
std::vector<T> read_back(compute::Stream& stream, const compute::Buffer<T>& b, std::size_t n) {
    std::vector<T> out(n);
    if (n != 0) stream << b.view(0, n).copy_to(out.data()) << compute::synchronize();
    return out;
}

/// The tables one chunk evaluation saw on the device.
struct SeenChunk {
    // Contour ids of the chunk in order; task t of every table below refers to chunk[t].
    std::vector<uint> chunk;
    uint combo = 0;
    // Request tables hold one entry per listed side-0 vertex (vf), side-0 edge (ee) or side-1
    // vertex (fv), each paired with its chunk-local task id.
    std::vector<uint> contour_idx, vf_task, ee_task, fv_task, vf_src, ee_src, fv_dst;
    // Each range is (first id, span length) of one task's list.
    std::vector<uint2> target_face_range, target_edge_range, source_face_range;
    // Prefix tables have n + 1 entries; entry t is the number of ids of the tasks before t.
    std::vector<uint> src_face_prefix, src_face_ids, dst_face_prefix, dst_face_ids, dst_edge_prefix, dst_edge_ids;
    std::vector<float> proj_min, ee_max_dist;
    // hop_prefix has n + 1 entries; hop_verts and hop_values share its slots, one per reached
    // vertex.
    std::vector<uint> hop_prefix, hop_verts;
    std::vector<uint2> hop_values;
};

/// A positions, edges and faces table of 200 vertices on a line, edge e joining vertices e and
/// e + 1, face f vertices f, f + 1 and f + 2, and runtimes whose candidate lists are small id
/// sets derived from their index, with hops on side 0 for even vertices and on side 1 for
/// vertices below 30 (so some listed vertices have none on either side).
struct PackFixture {
    ScopedSceneParams scoped;
    KernelTestDevice dev;
    HostMeshData mesh;
    HostSimulationData sim;
    DeviceUntanglingData d_untangling;
    std::vector<PrpStandardContourRuntime> runtimes;
    // Per-contour timings; a listed contour must end with a time above 0.
    std::vector<double> ms;
    // The context points at this object's own members, so a copy of the fixture would still point
    // at the original's tables.
    DevicePRPEvalContext ctx;
    std::vector<SeenChunk> seen;

    explicit PackFixture(uint contours) {
        for (uint v = 0; v < 200; ++v) {
            // Vertex v sits at (0.01 v, 0.5 − 0.003 v, 0.02 (v mod 7)); for v = 10 that is (0.1,
            // 0.47, 0.06).
            sim.sa_x.push_back(float3(0.01f * static_cast<float>(v), 0.5f - 0.003f * static_cast<float>(v),
                                      0.02f * static_cast<float>(v % 7)));
        }
        // 199 edges and 198 faces; the largest id listed for 40 contours, 39 + 12 = 51, stays in
        // range.
        for (uint e = 0; e + 1 < 200; ++e) mesh.sa_edges.push_back(uint2(e, e + 1));
        for (uint f = 0; f + 2 < 200; ++f) mesh.sa_faces.push_back(uint3(f, f + 1, f + 2));
        runtimes.resize(contours);
        for (uint c = 0; c < contours; ++c) {
            PrpStandardContourRuntime& r = runtimes[c];
            r.contour_idx = c;
            r.k_src = 1;
            r.k_dst = 2;
            auto& L = r.level_candidates;
            // For contour 0 the lists are: vertices {0, 3} and {1}, edges {0, 2, 5} and {10, 11},
            // faces {1} and {4, 9, 12}.
            L[prp_family_verts + 0] = {c, c + 3};
            L[prp_family_verts + 1] = {c + 1};
            L[prp_family_edges + 0] = {c, c + 2, c + 5};
            L[prp_family_edges + 1] = {c + 10, c + 11};
            L[prp_family_faces + 0] = {c + 1};
            L[prp_family_faces + 1] = {c + 4, c + 9, c + 12};
            // Each family's range starts at 100 + family; an empty list must fall back to that
            // start with length 0.
            for (uint f = 0; f < prp_family_count; ++f) r.candidate_ranges[f] = {100u + f, 7u};
            // Combo 2 is the zero direction, which gives every source edge a travel of 1.
            r.combo_dirs = {float3(0.3f, -1.0f, 0.2f), float3(1.0f, 0.0f, 0.0f), float3(0.0f)};
            r.hop_dist[0].assign(200, absent_index);
            r.hop_dist[1].assign(200, absent_index);
            // Side 0 has hops (v + c) mod 5 for even v, and side 1 has v + c for v below 30, so
            // odd vertices from 31 on are absent on both sides.
            for (uint v = 0; v < 200; v += 2) r.hop_dist[0][v] = (v + c) % 5;
            for (uint v = 0; v < 30; ++v) r.hop_dist[1][v] = v + c;
        }
        ms.assign(contours, 0.0);
        ctx.contour_count = contours;
        ctx.device = &dev.device;
        ctx.stream = &dev.stream;
        ctx.untangling = &d_untangling;
        ctx.host_mesh = &mesh;
        ctx.host_sim = &sim;
        ctx.contour_raycast_ms = &ms;
    }

    /// Records what the device tables hold and marks each chunk contour's record.
    PrpDeviceComboEvaluator recorder() {
        // Stands in for the device evaluation: it reads back every uploaded table, then fills the
        // records of the chunk's contours so the caller's gathering by contour id can be checked.
        return [this](DevicePRPEvalContext& c, const std::vector<PrpStandardContourRuntime>& rts,
                      const std::vector<uint>& chunk, uint combo, bool) {
            compute::Stream& s = *c.stream;
            const DeviceUntanglingData& d = *c.untangling;
            const std::size_t n = chunk.size();
            SeenChunk k;
            k.chunk = chunk;
            k.combo = combo;
            k.contour_idx = read_back(s, d.prp_batch_task_contour_idx, n);
            k.target_face_range = read_back(s, d.prp_batch_task_target_face_range, n);
            k.target_edge_range = read_back(s, d.prp_batch_task_target_edge_range, n);
            k.source_face_range = read_back(s, d.prp_batch_task_source_face_range, n);
            k.src_face_prefix = read_back(s, d.prp_batch_task_src_face_prefix, n + 1);
            k.dst_face_prefix = read_back(s, d.prp_batch_task_dst_face_prefix, n + 1);
            k.dst_edge_prefix = read_back(s, d.prp_batch_task_dst_edge_prefix, n + 1);
            // The last prefix entry is the total id count of the chunk, so it sizes the flat id
            // tables.
            k.src_face_ids = read_back(s, d.prp_batch_task_src_face_ids, k.src_face_prefix.back());
            k.dst_face_ids = read_back(s, d.prp_batch_task_dst_face_ids, k.dst_face_prefix.back());
            k.dst_edge_ids = read_back(s, d.prp_batch_task_dst_edge_ids, k.dst_edge_prefix.back());
            // Request tables are sized by the context's host vectors of the same names, which hold
            // the chunk's entries.
            k.vf_src = read_back(s, d.prp_batch_vf_request_src_ids, c.prp_batch_vf_request_src_ids.size());
            k.vf_task = read_back(s, d.prp_batch_vf_request_task_id, c.prp_batch_vf_request_task_id.size());
            k.ee_src = read_back(s, d.prp_batch_ee_request_src_ids, c.prp_batch_ee_request_src_ids.size());
            k.ee_task = read_back(s, d.prp_batch_ee_request_task_id, c.prp_batch_ee_request_task_id.size());
            k.fv_dst = read_back(s, d.prp_batch_fv_request_dst_ids, c.prp_batch_fv_request_dst_ids.size());
            k.fv_task = read_back(s, d.prp_batch_fv_request_task_id, c.prp_batch_fv_request_task_id.size());
            k.proj_min = read_back(s, d.prp_batch_task_target_edge_proj_min, n);
            k.ee_max_dist =
                read_back(s, d.prp_batch_ee_request_ray_max_dist, c.prp_batch_ee_request_ray_max_dist.size());
            k.hop_prefix = read_back(s, d.prp_batch_task_hop_prefix, n + 1);
            k.hop_verts = read_back(s, d.prp_batch_task_hop_verts, k.hop_prefix.back());
            k.hop_values = read_back(s, d.prp_batch_task_hop_values, k.hop_prefix.back());
            seen.push_back(std::move(k));
            // The result spans every contour, not just the chunk; contours outside it stay
            // default.
            std::vector<PRPMinContourHitInfo> out(c.contour_count);
            for (const uint id : chunk) {
                // The id-dependent count of 1000 + id shows whether each record reached its own
                // contour.
                out[id].hit_count = 1000 + id;
                out[id].hits.resize(1);
                out[id].hits[0].src_prim = rts[id].contour_idx;
            }
            return out;
        };
    }

    std::vector<PRPMinContourHitInfo> evaluate(const std::vector<uint>& ids, uint combo) {
        return device_evaluate_batched_contours_of_single_combo(ctx, runtimes, ids, combo, true, recorder());
    }
};

/// The number of samples of the profile path ending in `tail`.
uint profile_count(const std::string& tail) {
    // Sums the sample counts of every profile entry whose path ends in tail; a path ending in
    // ".../static" does not match the tail without "/static".
    uint n = 0;
    const nlohmann::ordered_json report = prp_profile_report();
    for (const auto& e : report["entries"]) {
        const std::string path = e["path"];
        if (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0) {
            n += e["count"].get<uint>();
        }
    }
    return n;
}

/// The tables every chunk must show, rebuilt from the runtimes' lists independently of the
/// packing code's order of operations.
void expect_tables_of(const SeenChunk& k, const PackFixture& f) {
    // The expectations are rebuilt task by task in chunk order and appended to flat vectors, then
    // compared with the uploaded tables.
    const std::size_t n = k.chunk.size();
    std::vector<uint> vf_src, vf_task, ee_src, ee_task, fv_dst, fv_task, src_faces, dst_faces, dst_edges;
    std::vector<float> max_dist;
    for (uint t = 0; t < n; ++t) {
        const PrpStandardContourRuntime& r = f.runtimes[k.chunk[t]];
        const auto& L = r.level_candidates;
        EXPECT_EQ(k.contour_idx[t], r.contour_idx);
        // The span of {4, 9, 12} is (4, 12 − 4 + 1) = (4, 9).
        const auto span = [](const std::vector<uint>& ids) {
            const uint lo = *std::min_element(ids.begin(), ids.end());
            const uint hi = *std::max_element(ids.begin(), ids.end());
            return uint2(lo, hi - lo + 1);
        };
        EXPECT_EQ(k.target_face_range[t], span(L[prp_family_faces + 1]));
        EXPECT_EQ(k.target_edge_range[t], span(L[prp_family_edges + 1]));
        EXPECT_EQ(k.source_face_range[t], span(L[prp_family_faces + 0]));
        // Each prefix entry must equal the ids appended by the earlier tasks.
        EXPECT_EQ(k.src_face_prefix[t], src_faces.size());
        EXPECT_EQ(k.dst_face_prefix[t], dst_faces.size());
        EXPECT_EQ(k.dst_edge_prefix[t], dst_edges.size());
        for (const uint v : L[prp_family_verts + 0]) vf_src.push_back(v), vf_task.push_back(t);
        for (const uint e : L[prp_family_edges + 0]) ee_src.push_back(e), ee_task.push_back(t);
        for (const uint v : L[prp_family_verts + 1]) fv_dst.push_back(v), fv_task.push_back(t);
        src_faces.insert(src_faces.end(), L[prp_family_faces + 0].begin(), L[prp_family_faces + 0].end());
        dst_faces.insert(dst_faces.end(), L[prp_family_faces + 1].begin(), L[prp_family_faces + 1].end());
        dst_edges.insert(dst_edges.end(), L[prp_family_edges + 1].begin(), L[prp_family_edges + 1].end());
        // Brute force over the endpoints in double precision.
        const float3 d = r.combo_dirs[k.combo];
        const auto proj = [&](uint v) {
            const float3 x = f.sim.sa_x[v];
            return static_cast<double>(d.x) * x.x + static_cast<double>(d.y) * x.y + static_cast<double>(d.z) * x.z;
        };
        // lo and hi are taken over the endpoints of the side-1 edges; lo is the expected proj_min
        // and hi bounds the edge travel below.
        double lo = std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::lowest();
        for (const uint e : L[prp_family_edges + 1]) {
            for (const uint v : {f.mesh.sa_edges[e].x, f.mesh.sa_edges[e].y}) lo = std::min(lo, proj(v)), hi = std::max(hi, proj(v));
        }
        EXPECT_NEAR(k.proj_min[t], lo, 1e-5);
        // The hop table: every vertex of the six lists once, ascending, with both sides' hops.
        std::set<uint> reach;
        for (uint s = 0; s < 2; ++s) {
            for (const uint v : L[prp_family_verts + s]) reach.insert(v);
            for (const uint e : L[prp_family_edges + s]) reach.insert({f.mesh.sa_edges[e].x, f.mesh.sa_edges[e].y});
            for (const uint g : L[prp_family_faces + s]) {
                reach.insert({f.mesh.sa_faces[g].x, f.mesh.sa_faces[g].y, f.mesh.sa_faces[g].z});
            }
        }
        ASSERT_EQ(k.hop_prefix[t + 1] - k.hop_prefix[t], reach.size());
        uint at = k.hop_prefix[t];
        for (const uint v : reach) {
            EXPECT_EQ(k.hop_verts[at], v);
            // Absent hops are uploaded as they are, so vertices with no hop on a side still
            // appear.
            EXPECT_EQ(k.hop_values[at], uint2(r.hop_dist[0][v], r.hop_dist[1][v])) << v;
            ++at;
        }
        const double d2 = static_cast<double>(d.x) * d.x + static_cast<double>(d.y) * d.y + static_cast<double>(d.z) * d.z;
        for (const uint e : L[prp_family_edges + 0]) {
            const double m = std::min(proj(f.mesh.sa_edges[e].x), proj(f.mesh.sa_edges[e].y));
            // Travel is (hi − m) / |d|² + 1e-5, clamped to [0, 1], where m is the edge's lower
            // endpoint projection. For contour 0 with combo 1, d = (1, 0, 0) and hi = 0.12 (vertex
            // 12); edge 0 has m = 0, which gives 0.12001. A zero direction gives 1.
            max_dist.push_back(d2 <= 1e-12 ? 1.0f : static_cast<float>(std::clamp((hi - m) / d2 + 1e-5, 0.0, 1.0)));
        }
    }
    // The closing prefix entry holds the chunk's total source face count.
    EXPECT_EQ(k.src_face_prefix[n], src_faces.size());
    EXPECT_EQ(k.src_face_ids, src_faces);
    EXPECT_EQ(k.dst_face_ids, dst_faces);
    EXPECT_EQ(k.dst_edge_ids, dst_edges);
    EXPECT_EQ(k.vf_src, vf_src);
    EXPECT_EQ(k.vf_task, vf_task);
    EXPECT_EQ(k.ee_src, ee_src);
    EXPECT_EQ(k.ee_task, ee_task);
    EXPECT_EQ(k.fv_dst, fv_dst);
    EXPECT_EQ(k.fv_task, fv_task);
    // Travel is compared elementwise with float tolerance after the sizes match.
    ASSERT_EQ(k.ee_max_dist.size(), max_dist.size());
    for (std::size_t i = 0; i < max_dist.size(); ++i) EXPECT_NEAR(k.ee_max_dist[i], max_dist[i], 1e-5f) << i;
}

TEST(PrpDeviceCandidateUpload, ThirtyThreeContoursMakeTwoChunksWithTaskIdsFromZero) {
    PackFixture f(40);
    std::vector<uint> ids;
    // 33 contours exceed one chunk of 32, so the split is 32 and 1.
    for (uint c = 0; c < 33; ++c) ids.push_back(c + 5);  // contours 5 … 37
    // Only contour 37 changes, and it is alone in the second chunk, so expect_tables_of shows that
    // chunk uses its own direction.
    f.runtimes[37].combo_dirs[0] = float3(-2.0f, 0.5f, 0.0f);  // the last chunk's own direction
    const std::vector<PRPMinContourHitInfo> out = f.evaluate(ids, 0);
    ASSERT_EQ(f.seen.size(), 2u);
    EXPECT_EQ(f.seen[0].chunk.size(), 32u);
    EXPECT_EQ(f.seen[1].chunk, (std::vector<uint>{37u}));
    for (const SeenChunk& k : f.seen) expect_tables_of(k, f);
    // Task ids restart at 0 per chunk: the first chunk reaches 31, and contour 37's two side-0
    // vertices are both task 0.
    EXPECT_EQ(*std::max_element(f.seen[0].vf_task.begin(), f.seen[0].vf_task.end()), 31u);
    EXPECT_EQ(f.seen[1].vf_task, (std::vector<uint>{0u, 0u}));
    ASSERT_EQ(out.size(), 40u);
    for (uint c = 0; c < 40; ++c) {
        // Contours 0–4 and 38–39 are not listed and must keep zero counts, no hits and no time.
        const bool listed = c >= 5 && c < 38;
        EXPECT_EQ(out[c].hit_count, listed ? 1000 + c : 0u) << c;
        EXPECT_EQ(out[c].hits.size(), listed ? 1u : 0u) << c;
        EXPECT_EQ(f.ms[c] > 0.0, listed) << c;
    }
}

TEST(PrpDeviceCandidateUpload, EmptyListReturnsDefaultsAndUploadsNothing) {
    PackFixture f(3);
    reset_prp_profile_stats();
    // No chunk is evaluated, no pack-upload sample is taken and the device table is never created.
    const std::vector<PRPMinContourHitInfo> out = f.evaluate({}, 0);
    EXPECT_EQ(out.size(), 3u);
    for (const auto& r : out) EXPECT_EQ(r.hit_count, 0u);
    EXPECT_TRUE(f.seen.empty());
    EXPECT_EQ(profile_count("update_runtime_candidates_pack_upload"), 0u);
    EXPECT_FALSE(f.d_untangling.prp_batch_task_contour_idx.valid());
}

TEST(PrpDeviceCandidateUpload, StaticTablesOnlyWhenTheListsChange) {
    struct Case {
        const char* name;
        uint contours;
        void (*between)(PackFixture&);  // changes made between the combo 0 and combo 1 calls
        uint static_uploads;
        uint dynamic_uploads;
    };
    // One call uploads one static and one dynamic set per chunk. Unchanged lists reuse the static
    // tables (1 static, 2 dynamic); an edit or a ring level change forces a second static upload.
    const Case cases[] = {
        {"unchanged", 4, [](PackFixture&) {}, 1, 2},
        // Equal length, first and last id: only the inner id differs.
        {"inner_id_changed", 4, [](PackFixture& f) { f.runtimes[2].level_candidates[prp_family_faces + 1][1] = 10; }, 2, 2},
        {"ring_level_changed", 4, [](PackFixture& f) { f.runtimes[0].k_dst = 3; }, 2, 2},
        // Two chunks alternate, so every chunk uploads its own static tables.
        {"two_chunks", 33, [](PackFixture&) {}, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackFixture f(c.contours);
        std::vector<uint> ids(c.contours);
        for (uint i = 0; i < c.contours; ++i) ids[i] = i;
        // The profile is reset before the first call so that the counts cover both calls.
        reset_prp_profile_stats();
        f.evaluate(ids, 0);
        c.between(f);
        // Only chunks of the second call are checked, since those tables come after the change.
        const std::size_t first_of_second_call = f.seen.size();
        f.evaluate(ids, 1);
        EXPECT_EQ(profile_count("update_runtime_candidates_pack_upload/static"), c.static_uploads);
        EXPECT_EQ(profile_count("update_runtime_candidates_pack_upload/dynamic"), c.dynamic_uploads);
        // Whatever was reused, the device tables are those of the current lists.
        for (std::size_t i = first_of_second_call; i < f.seen.size(); ++i) expect_tables_of(f.seen[i], f);
    }
}

TEST(PrpDeviceCandidateUpload, EmptyListsUseTheSideRangeAndUnitTravel) {
    PackFixture f(2);
    auto& L = f.runtimes[1].level_candidates;
    L[prp_family_faces + 1].clear();
    L[prp_family_edges + 1].clear();
    L[prp_family_faces + 0].clear();
    // Contour 1 keeps its vertex and side-0 edge lists and loses the other three lists.
    f.evaluate({0, 1}, 2);  // combo 2 is the zero direction: every edge travels 1
    ASSERT_EQ(f.seen.size(), 1u);
    const SeenChunk& k = f.seen[0];
    // The empty lists take (100 + family, 0) from candidate_ranges.
    EXPECT_EQ(k.target_face_range[1], uint2(100u + prp_family_faces + 1, 0u));
    EXPECT_EQ(k.target_edge_range[1], uint2(100u + prp_family_edges + 1, 0u));
    EXPECT_EQ(k.source_face_range[1], uint2(100u + prp_family_faces + 0, 0u));
    // Contour 1 adds no target faces, so the final prefix entry equals the one before it.
    EXPECT_EQ(k.dst_face_prefix[2], k.dst_face_prefix[1]);
    // With no target edges, proj_min is 0.
    EXPECT_EQ(k.proj_min[1], 0.0f);
    // Six source edges, {0, 2, 5} and {1, 3, 6}, each get travel 1 under the zero direction.
    EXPECT_EQ(k.ee_max_dist, std::vector<float>(6, 1.0f));
}

TEST(PrpDeviceCandidateUpload, CandidateSpans) {
    // {5, 9, 12} spans 12 − 5 + 1 = 8 ids from 5; an empty list returns the fallback with length
    // 0.
    EXPECT_EQ(prp_candidate_span({5, 9, 12}, 0), uint2(5u, 8u));
    EXPECT_EQ(prp_candidate_span({7}, 0), uint2(7u, 1u));
    EXPECT_EQ(prp_candidate_span({}, 42), uint2(42u, 0u));
}

}  // namespace
}  // namespace qrl::test
