// The union kernels on hand-made hits: which hit the solid-interior union picks as the exit
// of an entering hit (nearest beyond the distance threshold, ties to the lower index, only
// if the ray leaves there), the ray and object it requires, and a raised convergence flag
// or an empty batch leaving every parent as it was.
#include "support/prp_hit_csr_harness.h"
#include "support/scoped_scene_params.h"

#include <gtest/gtest.h>

namespace qrl::test {
namespace {

using RayCasting::HitInfo;

/// A sheet above a rigid unit box (same layout as the hit-CSR stage test, smaller).
PrpHitScene sheet_and_box(bool rigid) {
    WorldData sheet = cloth_grid(3, 0.5f, "sheet");
    for (auto& p : sheet.mesh.positions) p[1] += 2.0f;
    return PrpHitScene({sheet, rigid ? rigid_cube("box") : cloth_box(1.0f, {0.0f, 0.0f, 0.0f})});
}

/// Box faces and edges by the direction of their normal.
struct BoxPrimitives {
    std::vector<uint> top_faces, bottom_faces, side_faces, top_edges, bottom_edges;
    BoxPrimitives(const PrpHitCsrHarness& h) {
        const HostMeshData& m = h.host_mesh;
        for (uint f = 0; f < m.num_faces; ++f) {
            if (m.sa_face_mesh_index[f] != 1) continue;
            const float y = h.face_normals[f].y;
            (y > 0.9f ? top_faces : y < -0.9f ? bottom_faces : side_faces).push_back(f);
        }
        for (uint e = 0; e < m.num_edges; ++e) {
            if (m.sa_vert_mesh_index[m.sa_edges[e].x] != 1) continue;
            const float y = h.edge_normals[e].y;
            if (y > 0.9f) top_edges.push_back(e);
            if (y < -0.9f) bottom_edges.push_back(e);
        }
    }
};

/// One dispatch of the solid-interior union over one task's hits from identity parents;
/// returns every hit's root.
std::vector<uint> solid_interior_roots(PrpHitCsrHarness& h, const std::vector<PrpTaskHits>& tasks, uint converged,
                                       uint all_meshes = 0) {
    std::vector<uint2> words, ranges;
    std::vector<float4> attrs;
    std::vector<uint> task_ids;
    std::vector<float3> dirs;
    for (uint t = 0; t < tasks.size(); ++t) {
        ranges.push_back(uint2(static_cast<uint>(words.size()), static_cast<uint>(tasks[t].hits.size())));
        dirs.push_back(tasks[t].dir);
        for (const HitInfo& hit : tasks[t].hits) {
            words.push_back(prp_hit_word(hit.type, hit.src_prim, hit.dst_prim));
            attrs.push_back(float4(0.0f, 0.0f, hit.dist, 0.0f));
            task_ids.push_back(t);
        }
    }
    const uint n = static_cast<uint>(words.size());
    std::vector<uint> identity(std::max(n, 1u));
    std::iota(identity.begin(), identity.end(), 0u);
    auto parent = h.upload(identity);
    auto flags = h.upload(std::vector<uint>{0u, converged});
    auto w = h.upload(words);
    auto a = h.upload(attrs);
    auto ids = h.upload(task_ids);
    auto r = h.upload(ranges);
    auto d = h.upload(dirs);
    const SceneParams defaults;
    h.kd.stream << h.shaders
                       .fn_union_solid_interior(w.view(), a.view(), ids.view(), r.view(), d.view(), parent.view(),
                                                flags.view(0, 1), flags.view(1, 1), h.mesh.sa_faces.view(),
                                                h.mesh.sa_edges.view(), h.mesh.sa_face_mesh_index.view(),
                                                h.mesh.sa_vert_mesh_index.view(), h.mesh.sa_vert_simulation_type.view(),
                                                h.u.prp_face_normals.view(), h.u.prp_edge_normals.view(), n,
                                                all_meshes, defaults.PRP_solid_interior_adjacency_normal_eps,
                                                defaults.PRP_solid_interior_adjacency_dist_eps)
                       .dispatch(static_cast<uint>(prp_hit_csr_dispatch_size(n)));
    const std::vector<uint> changed = h.download(flags, 2);
    HostUnionFind uf(n);
    uf.parent = h.download(parent, n);
    const std::vector<uint> roots = uf.roots();
    // The changed word is raised exactly when some parent was lowered.
    EXPECT_EQ(changed[0] != 0u, roots != std::vector<uint>(identity.begin(), identity.begin() + n));
    return roots;
}

TEST(PrpUnionFindKernels, SolidInteriorUnitesAnEntryWithItsNearestExit) {
    ScopedSceneParams params;
    PrpHitCsrHarness h(sheet_and_box(true));
    const BoxPrimitives box(h);
    ASSERT_FALSE(box.top_faces.empty() || box.bottom_faces.empty() || box.side_faces.empty());
    ASSERT_EQ(box.top_edges.size(), 1u);  // the top square's diagonal
    ASSERT_EQ(box.bottom_edges.size(), 1u);
    const uint top = box.top_faces[0], bottom = box.bottom_faces[0], bottom2 = box.bottom_faces[1];
    const uint side = box.side_faces[0];
    const float3 down(0.0f, -1.0f, 0.0f);
    const float eps = SceneParams{}.PRP_solid_interior_adjacency_dist_eps;
    const uint v = 0, u = 1;  // sheet vertices: two rays
    struct Case {
        const char* name;
        std::vector<PrpTaskHits> tasks;
        std::vector<uint> roots;
    };
    const std::vector<Case> cases = {
        {"entry then exit", {{down, {prp_hit(0, v, top, 1.0f), prp_hit(0, v, bottom, 2.0f)}}}, {0, 0}},
        {"exit listed first", {{down, {prp_hit(0, v, bottom, 2.0f), prp_hit(0, v, top, 1.0f)}}}, {0, 0}},
        {"nearest does not leave",
         {{down, {prp_hit(0, v, top, 1.0f), prp_hit(0, v, side, 1.5f), prp_hit(0, v, bottom, 2.0f)}}},
         {0, 1, 2}},
        {"candidate within the distance threshold is skipped",
         {{down, {prp_hit(0, v, top, 1.0f), prp_hit(0, v, bottom, 1.0f + 0.5f * eps), prp_hit(0, v, bottom2, 2.0f)}}},
         {0, 1, 0}},
        {"equal distances take the lower index",
         {{down, {prp_hit(0, v, top, 1.0f), prp_hit(0, v, side, 2.0f), prp_hit(0, v, bottom, 2.0f)}}},
         {0, 1, 2}},
        {"equal distances, the lower index leaves",
         {{down, {prp_hit(0, v, top, 1.0f), prp_hit(0, v, bottom, 2.0f), prp_hit(0, v, side, 2.0f)}}},
         {0, 0, 2}},
        {"another ray", {{down, {prp_hit(0, v, top, 1.0f), prp_hit(0, u, bottom, 2.0f)}}}, {0, 1}},
        {"another task",
         {{down, {prp_hit(0, v, top, 1.0f)}}, {down, {prp_hit(0, v, bottom, 2.0f)}}},
         {0, 1}},
        {"a ray along the normals enters nothing", {{-down, {prp_hit(0, v, top, 1.0f), prp_hit(0, v, bottom, 2.0f)}}},
         {0, 1}},
        {"face-vertex rays run against the direction",
         {{down, {prp_hit(2, bottom, v, 1.0f), prp_hit(2, top, v, 2.0f), prp_hit(2, top, u, 3.0f)}}},
         {0, 0, 2}},
        {"edge-edge rays",
         {{down, {prp_hit(1, 0, box.top_edges[0], 1.0f), prp_hit(1, 0, box.bottom_edges[0], 2.0f)}}},
         {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(solid_interior_roots(h, c.tasks, 0), c.roots);
        // A raised convergence flag turns the kernel into a no-op.
        const std::vector<uint> untouched = solid_interior_roots(h, c.tasks, 1);
        for (uint i = 0; i < untouched.size(); ++i) EXPECT_EQ(untouched[i], i);
    }
}

TEST(PrpUnionFindKernels, SolidInteriorSkipsClothUnlessAllMeshesAreSolids) {
    PrpHitCsrHarness h(sheet_and_box(false));
    const BoxPrimitives box(h);
    const std::vector<PrpTaskHits> tasks = {
        {float3(0.0f, -1.0f, 0.0f), {prp_hit(0, 0, box.top_faces[0], 1.0f), prp_hit(0, 0, box.bottom_faces[0], 2.0f)}}};
    EXPECT_EQ(solid_interior_roots(h, tasks, 0, 0), (std::vector<uint>{0, 1}));
    EXPECT_EQ(solid_interior_roots(h, tasks, 0, 1), (std::vector<uint>{0, 0}));
}

/// One dispatch of the product-adjacency union over the keyed CSR and compact hits the last
/// stage run left on the device, from identity parents, with only the first `threads` hits
/// acting; returns every hit's root and the changed word.
std::pair<std::vector<uint>, uint> product_union_roots(PrpHitCsrHarness& h, uint n, uint threads, uint converged) {
    auto& u = h.u;
    std::vector<uint> identity(n);
    std::iota(identity.begin(), identity.end(), 0u);
    const std::vector<uint> flags = {0u, converged};
    const HostMeshData& m = h.host_mesh;
    h.kd.stream << u.prp_runtime_cc_parent.view(0, n).copy_from(identity.data())
                << u.prp_runtime_cc_changed.view(0, 1).copy_from(&flags[0])
                << u.prp_runtime_cc_aux_flag.view(0, 1).copy_from(&flags[1])
                << h.shaders
                       .fn_union_components(u.prp_keyed_csr_count_src.view(), u.prp_keyed_csr_prefix_src.view(),
                                            u.prp_keyed_csr_data_src.view(), u.prp_keyed_csr_hash_keys.view(),
                                            u.prp_runtime_uint2_indices.view(), u.prp_runtime_hit_attrs.view(),
                                            u.prp_batch_compact_task_id.view(), u.prp_runtime_cc_parent.view(),
                                            u.prp_runtime_cc_changed.view(), u.prp_runtime_cc_aux_flag.view(),
                                            m.num_verts, m.num_edges, m.num_verts + m.num_edges + m.num_faces,
                                            static_cast<uint>(prp_keyed_csr_capacity(n)), threads,
                                            prp_keyed_csr_max_probes)
                       .dispatch(256)
                << compute::synchronize();
    HostUnionFind uf(n);
    uf.parent = h.download(u.prp_runtime_cc_parent, n);
    return {uf.roots(), h.download(u.prp_runtime_cc_changed, 1)[0]};
}

TEST(PrpUnionFindKernels, EveryProductAdjacencyRowUnitesFromEitherHitAlone) {
    // Pairs of hits that are neighbours through one row of the product adjacency (and its
    // mirror row from the other hit). With only the first hit's thread acting, the pair
    // must still be united, in both orders: every row is reached from its own side.
    ScopedSceneParams params;
    PrpHitCsrHarness h(sheet_and_box(true));
    const HostMeshData& m = h.host_mesh;
    const BoxPrimitives box(h);
    const uint v = 4;                                 // the sheet's centre vertex
    const uint u_ = m.vert_adj_verts[v][0];           // a neighbour of v
    const uint e = m.vert_adj_edges[v][0];            // a sheet edge at v
    const uint e2 = m.edge_adj_edges[e][0];           // a sheet edge sharing a face with e
    const uint g = m.edge_adj_faces[e][0];            // a sheet face of e
    const uint g_v = m.vert_adj_faces[v][0];          // a sheet face at v
    const uint F = box.top_faces[0];                  // a box face
    const uint ep = m.sa_face_adj_edges[F].x;         // a box edge of F
    const uint c = m.sa_edges[ep].x, c2 = m.sa_edges[ep].y;  // its endpoints, corners of F
    const uint epp = m.edge_adj_edges[ep][0];         // a box edge sharing a face with ep
    struct Pair {
        const char* rows;
        HitInfo a, b;
    };
    const Pair pairs[] = {
        {"vertex-face: neighbouring vertices onto one face", prp_hit(0, v, F), prp_hit(0, u_, F)},
        {"vertex-face / face-vertex", prp_hit(0, v, F), prp_hit(2, g_v, c)},
        {"vertex-face / edge-edge", prp_hit(0, v, F), prp_hit(1, e, ep)},
        {"face-vertex: one face onto neighbouring vertices", prp_hit(2, g, c), prp_hit(2, g, c2)},
        {"face-vertex / edge-edge", prp_hit(2, g, c), prp_hit(1, e, ep)},
        {"edge-edge: one edge onto edges of a face", prp_hit(1, e, ep), prp_hit(1, e, epp)},
        {"edge-edge: edges of a face onto one edge", prp_hit(1, e, ep), prp_hit(1, e2, ep)},
    };
    for (const Pair& p : pairs) {
        for (const bool swapped : {false, true}) {
            SCOPED_TRACE(testing::Message() << p.rows << (swapped ? ", swapped" : ""));
            const std::vector<PrpTaskHits> tasks = {{float3(0.0f, -1.0f, 0.0f), {swapped ? p.b : p.a, swapped ? p.a : p.b}}};
            ASSERT_EQ(h.run(tasks).parent, (std::vector<uint>{0, 0}));
            const auto [roots, changed] = product_union_roots(h, 2, 1, 0);
            EXPECT_EQ(roots, (std::vector<uint>{0, 0}));
            EXPECT_EQ(changed, 1u);
        }
    }
    // The same vertex onto two faces sharing an edge is no pair; nor are hits of two tasks.
    const uint F2 = box.top_faces[1];
    EXPECT_EQ(h.run({{float3(0.0f, -1.0f, 0.0f), {prp_hit(0, v, F), prp_hit(0, v, F2)}}}).parent,
              (std::vector<uint>{0, 1}));
    EXPECT_EQ(h.run({{float3(0.0f, -1.0f, 0.0f), {prp_hit(0, v, F)}}, {float3(0.0f, -1.0f, 0.0f), {prp_hit(0, u_, F)}}})
                  .parent,
              (std::vector<uint>{0, 1}));
}

TEST(PrpUnionFindKernels, EmptyBatchAndRaisedConvergenceFlagChangeNothing) {
    ScopedSceneParams params;
    PrpHitCsrHarness h(sheet_and_box(true));
    EXPECT_TRUE(solid_interior_roots(h, {{float3(0.0f, -1.0f, 0.0f), {}}}, 0).empty());
    // Build the keyed CSR of hits that are all neighbours, then run the product union once
    // more from identity parents with the flag raised.
    const BoxPrimitives box(h);
    const uint f = box.top_faces[0];
    const std::vector<PrpTaskHits> tasks = {
        {float3(0.0f, -1.0f, 0.0f), {prp_hit(0, 0, f), prp_hit(0, 1, f), prp_hit(0, 3, f), prp_hit(0, 4, f)}}};
    ASSERT_EQ(h.run(tasks).parent, (std::vector<uint>{0, 0, 0, 0}));
    const auto [stopped, stopped_changed] = product_union_roots(h, 4, 4, 1);
    EXPECT_EQ(stopped, (std::vector<uint>{0, 1, 2, 3}));
    EXPECT_EQ(stopped_changed, 0u);
    const auto [united, united_changed] = product_union_roots(h, 4, 4, 0);
    EXPECT_EQ(united, (std::vector<uint>{0, 0, 0, 0}));  // sheet vertices 0, 1, 3, 4 span a quad
    EXPECT_EQ(united_changed, 1u);
}

}  // namespace
}  // namespace qrl::test
