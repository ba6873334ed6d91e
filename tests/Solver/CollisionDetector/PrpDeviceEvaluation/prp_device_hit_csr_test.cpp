// The hit-CSR stage: its sizes and range checks, the union-find components it computes
// against the host PRP path's hit adjacency (product adjacency and solid-interior links)
// on ray hits between a cloth sheet and a box, the same result on 1 and 8 workers, and
// adversarial label orders that settle well within the round budget.
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_union_find_kernel.h"
#include "support/prp_hit_csr_harness.h"
#include "support/scoped_scene_params.h"

#include <gtest/gtest.h>

#include <glm/glm.hpp>

#include <random>

namespace qrl::test {
namespace {

using RayCasting::HitInfo;

TEST(PrpDeviceHitCsr, SizesFollowTheHitCount) {
    struct Case {
        uint n;
        std::uint64_t dispatch, capacity;
    };
    for (const Case c : {Case{0, 256, 1024}, Case{1, 256, 1024}, Case{256, 256, 1024}, Case{257, 512, 1024},
                         Case{512, 512, 1024}, Case{513, 768, 1280}, Case{640, 768, 1280},
                         Case{prp_keyed_csr_max_hits, 0x80000000ull, 0xFFFFFF00ull},
                         Case{0xFFFFFFFFu, 0x100000000ull, 0x200000000ull}}) {
        EXPECT_EQ(prp_hit_csr_dispatch_size(c.n), c.dispatch) << c.n;
        EXPECT_EQ(prp_keyed_csr_capacity(c.n), c.capacity) << c.n;
    }
}

TEST(PrpDeviceHitCsr, RoundBudgetGrowsWithTheLogOfTheLargestTask) {
    struct Case {
        uint m, rounds;
    };
    for (const Case c : {Case{0, 20}, Case{1, 20}, Case{1u << 18, 20}, Case{(1u << 18) + 1, 21}, Case{1u << 20, 22},
                         Case{0xFFFFFFFFu, 34}}) {
        EXPECT_EQ(prp_union_find_round_budget(c.m), c.rounds) << c.m;
    }
}

// The key space is a limit of the chunk (T·E = 0xFFFFFFFE is the largest that fits, or a
// smaller space forced by the limits); a hash capacity beyond 32 bits, which the raw hit
// capacity rules out, stops the process.
TEST(PrpDeviceHitCsr, KeySpaceIsALimitOfTheChunk) {
    EXPECT_TRUE(prp_keyed_csr_keys_fit(2, 0x7FFFFFFFull, 1));
    EXPECT_TRUE(prp_keyed_csr_keys_fit(1, 0xFFFFFFFEull, prp_keyed_csr_max_hits));
    EXPECT_FALSE(prp_keyed_csr_keys_fit(1, 0xFFFFFFFFull, 1));
    EXPECT_FALSE(prp_keyed_csr_keys_fit(32, 0x3FFFFFFFFull, 1));
    EXPECT_TRUE(prp_keyed_csr_keys_fit(4, 25, 1, 100));
    EXPECT_FALSE(prp_keyed_csr_keys_fit(4, 26, 1, 100));
    EXPECT_FALSE(prp_keyed_csr_keys_fit(1, 0xFFFFFFFFull, 1, 0xFFFFFFFFFull)) << "a wider space is not honoured";
}

TEST(PrpDeviceHitCsrDeathTest, HashCapacityBeyond32BitsStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(prp_keyed_csr_keys_fit(1, 10, prp_keyed_csr_max_hits + 1),
                 "GPU PRP keyed hash capacity exceeds uint range: raw_hits=2147483521");
}

// After the wait: an insertion overflow is the probe-cap limit, then an unsettled union-find
// the round-budget limit; more entries than hits, or a fill failure without an insertion
// overflow, stop the process.
TEST(PrpDeviceHitCsr, ReadBackWordsGiveTheLimitOrPass) {
    struct Case {
        uint converged, overflow, entries, fill_failure;
        PrpDeviceLimit limit;
    };
    const Case cases[] = {
        {1, 0, 10, 0, PrpDeviceLimit::none},
        {0, 0, 10, 0, PrpDeviceLimit::union_find_rounds},
        {1, 1, 9, 1, PrpDeviceLimit::keyed_csr_probes},
        {0, 1, 9, 1, PrpDeviceLimit::keyed_csr_probes},
    };
    for (const Case& c : cases) {
        const PrpDeviceBatch batch = hit_csr_read_back(10, 1024, c.converged, c.overflow, c.entries, c.fill_failure);
        prp_check_keyed_csr_results(batch);
        EXPECT_EQ(prp_hit_csr_limit(batch), c.limit);
    }
}

TEST(PrpDeviceHitCsrDeathTest, BrokenReadBackWordsStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        uint overflow, entries, fill_failure;
        const char* message;
    };
    const Case cases[] = {
        {1, 11, 1, "GPU PRP keyed primitive CSR count exceeded raw hit count: entries=11, raw_hits=10"},
        {0, 10, 1, "GPU PRP keyed primitive CSR fill lookup failed: hits=10, hash_capacity=1024"},
    };
    for (const Case& c : cases) {
        EXPECT_DEATH(prp_check_keyed_csr_results(hit_csr_read_back(10, 1024, 1, c.overflow, c.entries, c.fill_failure)),
                     c.message);
    }
}

TEST(PrpDeviceHitCsrDeathTest, ATaskRangeBeyondTheCompactHitsStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ScopedSceneParams params;
            PrpHitCsrHarness h(PrpHitScene({cloth_grid(3, 0.5f)}));
            h.run({{float3(0.0f, 0.0f, 1.0f), {prp_hit(0, 0, 0), prp_hit(0, 1, 0)}}},
                  [](PrpDeviceBatch& batch) { batch.exact_offsets[0] = 1; });
        },
        "GPU PRP task 0 hit range \\[1, 3\\) exceeds the 2 compact hits\\.");
}

// ---------------------------------------------------------------------------------------
// Ray hits between a cloth sheet and a box.

/// A 7 × 7 cloth sheet at height 1 over a unit box centred at the origin (rigid, or a
/// closed cloth surface).
PrpHitScene sheet_over_box(bool rigid_box) {
    WorldData sheet = cloth_grid(7, 0.2f, "sheet");
    for (auto& p : sheet.mesh.positions) {
        p[0] -= 0.63f;
        p[1] += 1.0f;
        p[2] -= 0.57f;
    }
    WorldData box = rigid_box ? rigid_cube("box") : cloth_box(1.0f, {0.0f, 0.0f, 0.0f});
    return PrpHitScene({sheet, box});
}

/// Rays of the scene: the primitives a ray from p along d crosses, with their distances
/// along d, on one object. Hits closer than 1e-3 to a kept hit of the same ray are dropped,
/// so that the ordering of a ray's hits is never a tie.
struct SceneRays {
    const HostMeshData& mesh;
    const std::vector<float3>& x;

    glm::dvec3 at(uint v) const { return glm::dvec3(x[v].x, x[v].y, x[v].z); }

    static std::vector<std::pair<uint, double>> separated(std::vector<std::pair<uint, double>> hits) {
        std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        std::vector<std::pair<uint, double>> kept;
        for (const auto& h : hits) {
            if (kept.empty() || h.second - kept.back().second > 1e-3) kept.push_back(h);
        }
        return kept;
    }

    std::vector<std::pair<uint, double>> faces(glm::dvec3 p, glm::dvec3 d, uint object) const {
        constexpr double reach = 10.0;
        std::vector<std::pair<uint, double>> hits;
        for (uint f = 0; f < mesh.num_faces; ++f) {
            if (mesh.sa_face_mesh_index[f] != object) continue;
            const uint3 t = mesh.sa_faces[f];
            if (const auto h = segment_triangle(p, p + reach * d, at(t.x), at(t.y), at(t.z))) {
                hits.emplace_back(f, h->s * reach);
            }
        }
        return separated(hits);
    }

    /// Edges passing within `near` of the ray (the edge–edge hits of a ray cast from an edge).
    std::vector<std::pair<uint, double>> edges(glm::dvec3 p, glm::dvec3 d, uint object, double near) const {
        std::vector<std::pair<uint, double>> hits;
        for (uint e = 0; e < mesh.num_edges; ++e) {
            if (mesh.sa_vert_mesh_index[mesh.sa_edges[e].x] != object) continue;
            const glm::dvec3 a = at(mesh.sa_edges[e].x), u = at(mesh.sa_edges[e].y) - a;
            // Closest points of the line p + t·d and the segment a + s·u.
            const glm::dvec3 w = p - a;
            const double dd = glm::dot(d, d), du = glm::dot(d, u), uu = glm::dot(u, u);
            const double den = dd * uu - du * du;
            if (den < 1e-12) continue;
            const double t = (du * glm::dot(w, u) - uu * glm::dot(w, d)) / den;
            const double s = (dd * glm::dot(w, u) - du * glm::dot(w, d)) / den;
            if (t <= 0.0 || s <= 0.0 || s >= 1.0) continue;
            if (glm::length(p + t * d - (a + s * u)) < near) hits.emplace_back(e, t);
        }
        return separated(hits);
    }
};

/// The hits of one task whose source side is object `src` and target side object `dst`:
/// vertex–face rays from the source vertices along dir, edge–edge rays from the source
/// edges' midpoints along dir, face–vertex rays from the target vertices against dir.
PrpTaskHits cast_task(const PrpHitScene& s, uint src, uint dst, glm::dvec3 dir) {
    const SceneRays rays{s.mesh, s.sim.sa_x};
    PrpTaskHits task{float3(static_cast<float>(dir.x), static_cast<float>(dir.y), static_cast<float>(dir.z)), {}};
    const HostMeshData& m = s.mesh;
    for (uint v = 0; v < m.num_verts; ++v) {
        if (m.sa_vert_mesh_index[v] == src) {
            for (const auto& [f, t] : rays.faces(rays.at(v), dir, dst)) {
                task.hits.push_back(prp_hit(prp_hit_kind_vf, v, f, static_cast<float>(t)));
            }
        }
        if (m.sa_vert_mesh_index[v] == dst) {
            for (const auto& [f, t] : rays.faces(rays.at(v), -dir, src)) {
                task.hits.push_back(prp_hit(prp_hit_kind_fv, f, v, static_cast<float>(t)));
            }
        }
    }
    for (uint e = 0; e < m.num_edges; ++e) {
        if (m.sa_vert_mesh_index[m.sa_edges[e].x] != src) continue;
        const glm::dvec3 mid = 0.5 * (rays.at(m.sa_edges[e].x) + rays.at(m.sa_edges[e].y));
        for (const auto& [g, t] : rays.edges(mid, dir, dst, 0.08)) {
            task.hits.push_back(prp_hit(prp_hit_kind_ee, e, g, static_cast<float>(t)));
        }
    }
    return task;
}

/// Three tasks over the sheet and the box: sheet → box downwards, box → sheet upwards, and
/// the first again (its hits must never join those of the first task). Each hit is kept
/// with probability keep and each task's hits are shuffled.
std::vector<PrpTaskHits> sheet_box_batch(const PrpHitScene& s, double keep, std::uint32_t seed) {
    const glm::dvec3 down = glm::normalize(glm::dvec3(0.13, -1.0, 0.07));
    std::vector<PrpTaskHits> tasks = {cast_task(s, 0, 1, down), cast_task(s, 1, 0, -down), cast_task(s, 0, 1, down)};
    std::mt19937 rng(seed);
    std::bernoulli_distribution kept(keep);
    for (PrpTaskHits& t : tasks) {
        std::vector<HitInfo> hits;
        for (const HitInfo& h : t.hits) {
            if (kept(rng)) hits.push_back(h);
        }
        std::shuffle(hits.begin(), hits.end(), rng);
        t.hits = hits;
    }
    return tasks;
}

/// Hit counts per type over the batch.
std::array<uint, 3> type_counts(const std::vector<PrpTaskHits>& tasks) {
    std::array<uint, 3> n{};
    for (const PrpTaskHits& t : tasks) {
        for (const HitInfo& h : t.hits) ++n[h.type];
    }
    return n;
}

struct ComponentCase {
    const char* name;
    bool rigid_box;
    bool solid_interior;
    bool all_meshes;
    bool expect_solid_links;
};

TEST(PrpDeviceHitCsr, ComponentsEqualTheHostHitAdjacency) {
    for (const ComponentCase c : {ComponentCase{"rigid box", true, true, false, true},
                                  ComponentCase{"rigid box, solid links off", true, false, false, false},
                                  ComponentCase{"cloth box", false, true, false, false},
                                  ComponentCase{"cloth box, all meshes", false, true, true, true}}) {
        SCOPED_TRACE(c.name);
        ScopedSceneParams params;
        params->PRP_solid_interior_adjacency = c.solid_interior;
        params->PRP_solid_interior_adjacency_all_meshes = c.all_meshes;
        const PrpHitScene scene = sheet_over_box(c.rigid_box);
        PrpHitCsrHarness h(scene);
        for (const auto& [keep, seed] : {std::pair{1.0, 1u}, std::pair{0.7, 2u}, std::pair{0.4, 3u}}) {
            const std::vector<PrpTaskHits> tasks = sheet_box_batch(scene, keep, seed);
            const auto counts = type_counts(tasks);
            ASSERT_GT(counts[0], 10u);
            ASSERT_GT(counts[1], 10u);
            ASSERT_GT(counts[2], 10u);
            uint solid_links = 0;
            const std::vector<uint> expected =
                prp_host_hit_components(tasks, scene.mesh, h.face_normals, h.edge_normals, c.solid_interior,
                                        PrpSolidInteriorOptions::from(*params), &solid_links);
            if (keep == 1.0) {
                EXPECT_EQ(solid_links > 0, c.expect_solid_links);
            }
            const PrpHitCsrHarness::Result r = h.run(tasks);
            EXPECT_EQ(r.converged, 1u);
            EXPECT_EQ(r.insert_overflow, 0u);
            EXPECT_EQ(r.fill_failure, 0u);
            EXPECT_EQ(r.entry_count, expected.size());
            EXPECT_EQ(r.rows, prp_host_keyed_rows(tasks, scene.mesh));
            EXPECT_EQ(r.parent, expected);
            // The batch has structure: several components, some of more than one hit.
            const std::set<uint> roots(expected.begin(), expected.end());
            EXPECT_GT(roots.size(), 3u);
            EXPECT_LT(roots.size(), expected.size());
        }
    }
}

TEST(PrpDeviceHitCsr, SolidInteriorLinksJoinEntryAndExitHits) {
    // Vertex–face hits of the downward rays: the product adjacency joins the hits on the
    // top of the rigid box and those on its bottom, but not the two; with the solid links
    // on, a ray's entry and exit join them.
    ScopedSceneParams params;
    const PrpHitScene scene = sheet_over_box(true);
    PrpHitCsrHarness h(scene);
    std::vector<PrpTaskHits> tasks = {sheet_box_batch(scene, 1.0, 1)[0]};
    std::erase_if(tasks[0].hits, [](const HitInfo& hit) { return hit.type != prp_hit_kind_vf; });
    const std::vector<uint> with_links = h.run(tasks).parent;
    params->PRP_solid_interior_adjacency = false;
    const std::vector<uint> without_links = h.run(tasks).parent;
    EXPECT_EQ(std::set<uint>(with_links.begin(), with_links.end()).size(), 1u);
    EXPECT_GE(std::set<uint>(without_links.begin(), without_links.end()).size(), 2u);
}

TEST(PrpDeviceHitCsr, ResultsAreTheSameOnOneAndEightWorkers) {
    ScopedSceneParams params;
    const PrpHitScene scene = sheet_over_box(true);
    PrpHitCsrHarness h(scene);
    const std::vector<PrpTaskHits> tasks = sheet_box_batch(scene, 0.8, 5);
    const auto run_on = [&](uint workers) {
        compute::Scheduler scheduler(workers);
        scheduler.bind();
        PrpHitCsrHarness::Result r = h.run(tasks);
        scheduler.unbind();
        return r;
    };
    const PrpHitCsrHarness::Result one = run_on(1);
    const PrpHitCsrHarness::Result eight = run_on(8);
    EXPECT_EQ(one.parent, eight.parent);
    EXPECT_EQ(one.rows, eight.rows);
    EXPECT_EQ(one.converged, eight.converged);
    EXPECT_EQ(one.entry_count, eight.entry_count);
}

// ---------------------------------------------------------------------------------------
// Adversarial label orders: one component spread over many hits whose compact indices
// are ordered against the hooking rule.

/// A strip of n × 2 vertices; the vertices of its first row form a path in the vertex
/// adjacency. Vertex–face hits from every path vertex onto one face of a second object form
/// a path of neighbouring hits.
PrpHitScene strip_and_target(uint n) {
    return PrpHitScene({vertical_grid(n, 2, 0.01f, 0.0f, 0.0f, 0.0f, "strip"), unit_square("target")});
}

/// A fan of n triangles around vertex 0: vertex 0 is adjacent to every rim vertex.
PrpHitScene fan_and_target(uint n) {
    Positions p = {{0.0f, 0.0f, 0.0f}};
    Triangles t;
    for (uint i = 0; i <= n; ++i) {
        const float a = 6.0f * static_cast<float>(i) / static_cast<float>(n);
        p.push_back({std::cos(a), std::sin(a), 0.0f});
        if (i > 0) t.push_back({0u, i, i + 1});
    }
    return PrpHitScene({make_object("fan", p, t), unit_square("target")});
}

/// The order of n labels: position k of the path gets compact index order[k].
std::vector<uint> label_order(const std::string& kind, uint n) {
    std::vector<uint> order(n);
    std::iota(order.begin(), order.end(), 0u);
    if (kind == "descending") std::reverse(order.begin(), order.end());
    if (kind == "zigzag") {
        // Path positions alternate between the low and the high end of the labels.
        for (uint k = 0; k < n; ++k) order[k] = k % 2 == 0 ? k / 2 : n - 1 - k / 2;
    }
    if (kind == "random") std::shuffle(order.begin(), order.end(), std::mt19937(9));
    return order;
}

TEST(PrpDeviceHitCsr, AdversarialLabelOrdersSettleWithinTheRoundBudget) {
    ScopedSceneParams params;
    constexpr uint path_length = 1u << 16;
    const PrpHitScene strip = strip_and_target(path_length);
    const PrpHitScene fan = fan_and_target(4096);
    struct Setting {
        const PrpHitScene* scene;
        uint vertices;  // the hits' source vertices are 0 .. vertices − 1
    };
    for (const auto& [name, setting] : {std::pair{"path", Setting{&strip, path_length}},
                                        std::pair{"star", Setting{&fan, 4097u}}}) {
        PrpHitCsrHarness h(*setting.scene);
        const uint target_face = setting.scene->mesh.num_faces - 1;
        for (const std::string kind : {"ascending", "descending", "zigzag", "random"}) {
            SCOPED_TRACE(std::string(name) + " " + kind);
            std::vector<uint> order = label_order(kind, setting.vertices);
            // Star: the hub (vertex 0) takes the highest label.
            if (std::string(name) == "star") std::swap(order[0], *std::max_element(order.begin(), order.end()));
            PrpTaskHits task{float3(0.0f, 0.0f, 1.0f), std::vector<HitInfo>(setting.vertices)};
            for (uint v = 0; v < setting.vertices; ++v) task.hits[order[v]] = prp_hit(prp_hit_kind_vf, v, target_face);
            const PrpHitCsrHarness::Result r = h.run({task});
            EXPECT_EQ(r.rounds, prp_union_find_min_rounds);
            EXPECT_EQ(r.converged, 1u);
            EXPECT_EQ(r.parent, std::vector<uint>(setting.vertices, 0u));
        }
    }
}

}  // namespace
}  // namespace qrl::test
