#include "Solver/CollisionDetector/PrpCore/prp_hit_compaction_kernel.h"

#include "Compute/scheduler.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_device_shaders.h"
#include "support/kernel_test_device.h"
#include "support/prp_cluster_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

namespace {

using namespace qrl;
using Summary = PRPDeviceComboSummary;

/// A synthetic batch: a soup of faces and edges over V vertices, per-element area weights,
/// masses and normals, T task directions, a hop table with unreached entries, and N compact
/// hits of all kinds with kept flags (any nonzero value keeps).
struct SyntheticBatch {
    uint V = 40, T = 5, N = 0;
    std::vector<float3> x;
    std::vector<uint3> faces;
    std::vector<uint2> edges;
    std::vector<float> vert_area, edge_area, face_area, vert_mass;
    std::vector<float3> vert_normals, edge_normals, face_normals, dirs;
    std::vector<uint> hops;
    std::vector<uint2> words;
    std::vector<float4> attrs;
    std::vector<uint> tasks, flags;

    explicit SyntheticBatch(uint seed, uint n) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(0.0f, 1.0f), s(-1.0f, 1.0f);
        const auto unit = [&] { return glm::normalize(float3(s(rng), s(rng), s(rng)) + float3(1e-3f)); };
        const auto vert = [&] { return static_cast<uint>(rng() % V); };
        for (uint v = 0; v < V; ++v) {
            x.push_back(float3(s(rng), s(rng), s(rng)));
            vert_area.push_back(0.1f + u(rng));
            // Some masses below the 1e-8 floor.
            vert_mass.push_back(v % 7 == 0 ? 1e-12f : 0.5f + u(rng));
            vert_normals.push_back(unit());
        }
        for (uint f = 0; f < 30; ++f) {
            faces.push_back(uint3(vert(), vert(), vert()));
            face_area.push_back(0.1f + u(rng));
            face_normals.push_back(unit());
        }
        for (uint e = 0; e < 50; ++e) {
            edges.push_back(uint2(vert(), vert()));
            edge_area.push_back(0.1f + u(rng));
            edge_normals.push_back(unit());
        }
        for (uint t = 0; t < T; ++t) dirs.push_back(float3(s(rng), s(rng), s(rng)));
        for (uint k = 0; k < 2 * T * V; ++k) hops.push_back(rng() % 4 == 0 ? absent_index : rng() % 9);
        for (uint i = 0; i < n; ++i) {
            // Task T − 1 keeps no hit (all its flags are 0); task 0 has only negative depths.
            const uint task = static_cast<uint>(rng() % T);
            const uint type = static_cast<uint>(rng() % 4);  // 3 is read as face–vertex
            const uint src = type == 0 ? vert() : static_cast<uint>(rng() % (type == 1 ? edges.size() : faces.size()));
            const uint dst = type == 2 || type == 3 ? vert()
                                                    : static_cast<uint>(rng() % (type == 1 ? edges.size() : faces.size()));
            const float a = u(rng), b = u(rng) * (1.0f - a);
            const float depth = task == 0 ? -u(rng) : s(rng);
            words.push_back(uint2((type << 30) | src, dst | (rng() % 2 == 0 ? 0u : 0xC0000000u)));
            attrs.push_back(float4(a, b, depth, u(rng)));
            tasks.push_back(task);
            flags.push_back(task == T - 1 ? 0u : (rng() % 3 == 0 ? 0u : 1u + rng() % 5));
        }
        N = n;
    }

    /// A host table as the kernel body reads it.
    template <typename E>
    static compute::BufferView<E> view(std::vector<E>& v) {
        return compute::BufferView<E>(v.data(), v.size());
    }
};

struct Kernels {
    test::KernelTestDevice dev;
    DevicePRPPrecomputeShaders shaders;
    Kernels() {
        AsyncCompiler compiler(dev.device);
        shaders.compile_hit_compaction(compiler);
    }
    template <typename T>
    compute::Buffer<T> upload(const std::vector<T>& v) {
        auto b = dev.device.create_buffer<T>(std::max<std::size_t>(v.size(), 1));
        if (!v.empty()) dev.stream << b.view(0, v.size()).copy_from(v.data());
        return b;
    }
    template <typename T>
    std::vector<T> download(const compute::Buffer<T>& b, std::size_t n) {
        std::vector<T> v(n);
        if (n != 0) dev.stream << b.view(0, n).copy_to(v.data()) << compute::synchronize();
        return v;
    }
};

using HitKey = std::tuple<uint, uint, uint, float, float, float, float>;
HitKey key_of(const uint2& w, const float4& a, uint task) { return {task, w.x, w.y, a.x, a.y, a.z, a.w}; }

// The compaction keeps exactly the flagged hits, each once with its words and task id, in
// entries 0 to K − 1; entries at and past K keep what they held. Any worker count, and n = 0
// (nothing written, counter 0).
TEST(PrpHitCompactionKernels, CompactionKeepsExactlyTheFlaggedHits) {
    Kernels k;
    for (const uint n : {0u, 1u, 300u, 2000u}) {
        for (const uint workers : {1u, 8u}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " workers " << workers);
            compute::Scheduler scheduler(workers);
            scheduler.bind();
            SyntheticBatch b(7 + n, n);
            auto words = k.upload(b.words);
            auto attrs = k.upload(b.attrs);
            auto tasks = k.upload(b.tasks);
            auto flags = k.upload(b.flags);
            const std::size_t cap = std::max(n, 1u) + 5;
            auto out_words = k.upload(std::vector<uint2>(cap, uint2(0xABCDu)));
            auto out_attrs = k.upload(std::vector<float4>(cap, float4(-7.0f)));
            auto out_tasks = k.upload(std::vector<uint>(cap, 0xABCDu));
            auto counter = k.upload(std::vector<uint>{0u});
            k.dev.stream << k.shaders
                                .fn_compact_valid_hits(words.view(), attrs.view(), tasks.view(), flags.view(),
                                                       out_words.view(), out_attrs.view(), out_tasks.view(),
                                                       counter.view(), n)
                                .dispatch(n)
                         << compute::synchronize();
            scheduler.unbind();

            std::vector<HitKey> expected;
            for (uint i = 0; i < n; ++i) {
                if (b.flags[i] != 0) expected.push_back(key_of(b.words[i], b.attrs[i], b.tasks[i]));
            }
            const uint K = k.download(counter, 1)[0];
            ASSERT_EQ(K, expected.size());
            const auto w = k.download(out_words, cap);
            const auto a = k.download(out_attrs, cap);
            const auto t = k.download(out_tasks, cap);
            std::vector<HitKey> got;
            for (uint m = 0; m < K; ++m) got.push_back(key_of(w[m], a[m], t[m]));
            std::sort(expected.begin(), expected.end());
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, expected);
            for (std::size_t m = K; m < cap; ++m) {
                EXPECT_EQ(w[m], uint2(0xABCDu));
                EXPECT_EQ(t[m], 0xABCDu);
                EXPECT_EQ(a[m].x, -7.0f);
            }
        }
    }
}

/// The summary of every task recomputed on the host in double precision, straight from the
/// definitions: counts by type, Σ A·|n·dir|·d, max(0, d), Σ A, Σ A(d + 0.003)², Σ cost and
/// the hop ranges of the hits' source and target vertices.
struct OracleSummary {
    uint counts[4] = {0, 0, 0, 0};
    double volume = 0, max_depth = 0, area = 0, objective = 0, cost = 0;
    uint lo[4] = {absent_index, absent_index, absent_index, absent_index};
    uint hi[4] = {0, 0, 0, 0};
};

std::vector<OracleSummary> oracle_summaries(const SyntheticBatch& b) {
    std::vector<OracleSummary> out(b.T);
    for (uint i = 0; i < b.N; ++i) {
        if (b.flags[i] == 0) continue;
        const uint2 w = b.words[i];
        const float4 a = b.attrs[i];
        uint type = w.x >> 30;
        if (type == 3) type = 2;
        const uint A = w.x & 0x3FFFFFFF, B = w.y & 0x3FFFFFFF;
        OracleSummary& s = out[b.tasks[i]];
        const double x = a.x, y = a.y, d = a.z;
        const auto inv = [&](uint v) { return 1.0 / std::max<double>(b.vert_mass[v], 1e-8); };
        std::vector<uint> src, dst;
        double area = 0, M = 0;
        float3 n;
        if (type == 0) {
            const uint3 f = b.faces[B];
            src = {A};
            dst = {f.x, f.y, f.z};
            area = b.vert_area[A];
            n = b.vert_normals[A];
            M = inv(A) + (1 - x - y) * (1 - x - y) * inv(f.x) + x * x * inv(f.y) + y * y * inv(f.z);
        } else if (type == 1) {
            const uint2 p = b.edges[A], q = b.edges[B];
            src = {p.x, p.y};
            dst = {q.x, q.y};
            area = b.edge_area[A];
            n = b.edge_normals[A];
            M = (1 - x) * (1 - x) * inv(p.x) + x * x * inv(p.y) + (1 - y) * (1 - y) * inv(q.x) + y * y * inv(q.y);
        } else {
            const uint3 f = b.faces[A];
            src = {f.x, f.y, f.z};
            dst = {B};
            area = b.face_area[A];
            n = b.face_normals[A];
            M = (1 - x - y) * (1 - x - y) * inv(f.x) + x * x * inv(f.y) + y * y * inv(f.z) + inv(B);
        }
        const float3 dir = b.dirs[b.tasks[i]];
        const double c = std::fabs(double(n.x) * dir.x + double(n.y) * dir.y + double(n.z) * dir.z);
        const double e = d + 0.003;
        s.counts[0] += 1;
        s.counts[1 + type] += 1;
        s.volume += area * c * d;
        s.max_depth = std::max(s.max_depth, d);
        s.area += area;
        s.objective += area * e * e;
        if (M > 1e-8) s.cost += e * e / M;
        const uint t = b.tasks[i];
        const auto take = [&](uint lane, uint side, uint v) {
            const uint h = b.hops[(2 * t + side) * b.V + v];
            if (h == absent_index) return;
            s.lo[lane] = std::min(s.lo[lane], h);
            s.hi[lane] = std::max(s.hi[lane], h);
        };
        for (const uint v : src) {
            take(0, 0, v);
            take(2, 1, v);
        }
        for (const uint v : dst) {
            take(1, 1, v);
            take(3, 0, v);
        }
    }
    return out;
}

void expect_close(double expected, float got, const char* what) {
    EXPECT_NEAR(got, expected, 1e-5 * std::max(1.0, std::fabs(expected))) << what;
}

// The per-task summaries equal the host recomputation: counts and hop ranges exactly, the
// largest depth exactly (0 for a task of negative depths), the sums up to rounding; a task
// without kept hits keeps the reset record; lanes z and w of eval0 and y and z of eval1 agree
// and eval1.w stays 0. For 1 and 8 workers.
TEST(PrpHitCompactionKernels, SummaryEqualsHostRecomputation) {
    Kernels k;
    for (const uint workers : {1u, 8u}) {
        SCOPED_TRACE(testing::Message() << "workers " << workers);
        compute::Scheduler scheduler(workers);
        scheduler.bind();
        SyntheticBatch b(42, 3000);
        auto words = k.upload(b.words);
        auto attrs = k.upload(b.attrs);
        auto tasks = k.upload(b.tasks);
        auto flags = k.upload(b.flags);
        auto dirs = k.upload(b.dirs);
        const test::HopTable table = test::sparse_hop_table(b.hops, b.T, b.V);
        auto hop_prefix = k.upload(table.prefix);
        auto hop_verts = k.upload(table.verts);
        auto hop_values = k.upload(table.values);
        auto faces = k.upload(b.faces);
        auto edges = k.upload(b.edges);
        auto x = k.upload(b.x);
        auto va = k.upload(b.vert_area), ea = k.upload(b.edge_area), fa = k.upload(b.face_area);
        auto mass = k.upload(b.vert_mass);
        auto vn = k.upload(b.vert_normals), en = k.upload(b.edge_normals), fn = k.upload(b.face_normals);
        // Stale records from an earlier batch must not leak into this one.
        auto summaries = k.upload(std::vector<Summary>(b.T + 2, Summary{uint4(9u), float4(9.0f), float4(9.0f),
                                                                        uint4(9u), uint4(9u)}));
        k.dev.stream << k.shaders.fn_reset_combo_summary(summaries.view(), b.T).dispatch(b.T)
                     << k.shaders
                            .fn_combo_summary(words.view(), attrs.view(), tasks.view(), flags.view(), dirs.view(),
                                              hop_prefix.view(), hop_verts.view(), hop_values.view(),
                                              faces.view(), edges.view(), x.view(), va.view(), ea.view(), fa.view(),
                                              mass.view(), vn.view(), en.view(), fn.view(), summaries.view(), b.N)
                            .dispatch(b.N)
                     << compute::synchronize();
        scheduler.unbind();
        const auto got = k.download(summaries, b.T + 2);
        const auto want = oracle_summaries(b);
        for (uint t = 0; t < b.T; ++t) {
            SCOPED_TRACE(testing::Message() << "task " << t);
            const Summary& s = got[t];
            const OracleSummary& o = want[t];
            EXPECT_EQ(s.counts0, uint4(o.counts[0], o.counts[1], o.counts[2], o.counts[3]));
            EXPECT_EQ(s.eval0.y, static_cast<float>(o.max_depth));
            expect_close(o.volume, s.eval0.x, "volume");
            expect_close(o.area, s.eval0.z, "area");
            expect_close(o.objective, s.eval1.x, "objective");
            expect_close(o.cost, s.eval1.y, "cost");
            EXPECT_NEAR(s.eval0.z, s.eval0.w, 1e-5f * std::max(1.0f, s.eval0.z));
            EXPECT_NEAR(s.eval1.y, s.eval1.z, 1e-5f * std::max(1.0f, s.eval1.y));
            EXPECT_EQ(s.eval1.w, 0.0f);
            EXPECT_EQ(s.frontier0, uint4(o.lo[0], o.lo[1], o.lo[2], o.lo[3]));
            EXPECT_EQ(s.frontier1, uint4(o.hi[0], o.hi[1], o.hi[2], o.hi[3]));
        }
        EXPECT_GT(got[1].counts0.x, 0u);
        EXPECT_EQ(got[0].eval0.y, 0.0f) << "task 0 has only negative depths";
        EXPECT_LT(got[0].eval0.x, 0.0f);
        EXPECT_GT(got[0].eval1.x, 0.0f);
        // The task without kept hits, and the records past the task count, as reset / untouched.
        const Summary& empty = got[b.T - 1];
        EXPECT_EQ(empty.counts0, uint4(0u));
        EXPECT_EQ(empty.eval0, float4(0.0f));
        EXPECT_EQ(empty.eval1, float4(0.0f));
        EXPECT_EQ(empty.frontier0, uint4(absent_index));
        EXPECT_EQ(empty.frontier1, uint4(0u));
        EXPECT_EQ(got[b.T].counts0, uint4(9u));
    }
}

// Single hits through the kernel body: the effective inverse mass with every mass below the
// floor, the hop lanes of an unreached entry and of a zero hop, a hit whose flag is 0, and
// the cost cut-off at an effective inverse mass of 1e-8 (or NaN).
TEST(PrpHitCompactionKernels, SingleHitCases) {
    std::vector<uint3> faces = {uint3(1, 2, 3)};
    std::vector<uint2> edges = {uint2(0, 1), uint2(2, 3)};
    std::vector<float> area = {2.0f, 2.0f, 2.0f, 2.0f};
    std::vector<float> tiny_mass(4, 1e-20f);
    std::vector<float3> normals(4, float3(0, 0, 1));
    std::vector<float3> dirs = {float3(0, 0, 0.5f)};
    std::vector<float3> x(4, float3(0.0f));
    // Side 0 row, then side 1 row (V = 4); every vertex has a hop on one side at least.
    const test::HopTable hops =
        test::sparse_hop_table({absent_index, 0u, 5u, absent_index, 3u, absent_index, absent_index, 1u}, 1, 4);
    std::vector<uint> hop_prefix = hops.prefix, hop_verts = hops.verts;
    std::vector<uint2> hop_values = hops.values;
    std::vector<uint2> words = {uint2(0u << 30 | 0u, 0u)};  // vertex 0 onto face 0
    std::vector<float4> attrs = {float4(0.2f, 0.3f, 0.1f, 0.0f)};
    std::vector<uint> tasks = {0u}, flags = {1u};
    std::vector<Summary> out(1, prp_empty_combo_summary());
    using SB = SyntheticBatch;
    const PrpComboSummaryTables<compute::BufferView> t{
        SB::view(words),     SB::view(attrs),     SB::view(tasks),      SB::view(flags),   SB::view(dirs),
        SB::view(hop_prefix), SB::view(hop_verts), SB::view(hop_values), SB::view(faces),   SB::view(edges),
        SB::view(x),         SB::view(area),      SB::view(area),       SB::view(area),    SB::view(tiny_mass),
        SB::view(normals),   SB::view(normals),   SB::view(normals),    SB::view(out)};
    prp_accumulate_combo_summary(0, t, 1);
    const float b0 = 0.5f, b1 = 0.2f, b2 = 0.3f;
    const float M = (1.0f + b0 * b0 + b1 * b1 + b2 * b2) * 1e8f;
    EXPECT_NEAR(out[0].eval1.y, 0.103f * 0.103f / M, 1e-6f * 0.103f * 0.103f / M);
    EXPECT_FLOAT_EQ(out[0].eval0.x, 2.0f * 0.5f * 0.1f);
    EXPECT_FLOAT_EQ(out[0].eval1.x, 2.0f * 0.103f * 0.103f);
    // Source vertex 0: side 0 unreached, side 1 hop 3. Targets 1, 2, 3: side 1 hops
    // (unreached, unreached, 1), side 0 hops (0, 5, unreached).
    EXPECT_EQ(out[0].frontier0, uint4(absent_index, 1u, 3u, 0u));
    EXPECT_EQ(out[0].frontier1, uint4(0u, 1u, 3u, 5u));
    EXPECT_EQ(out[0].counts0, uint4(1u, 1u, 0u, 0u));

    // A kept flag of 0 adds nothing.
    flags[0] = 0u;
    std::vector<Summary> none(1, prp_empty_combo_summary());
    PrpComboSummaryTables<compute::BufferView> t2 = t;
    t2.summaries = SB::view(none);
    prp_accumulate_combo_summary(0, t2, 1);
    EXPECT_EQ(none[0].counts0, uint4(0u));
    EXPECT_EQ(none[0].frontier0, uint4(absent_index));

    EXPECT_EQ(prp_hit_cost_term(0.5f, 1e-8f), 0.0f);
    EXPECT_EQ(prp_hit_cost_term(0.5f, std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_FLOAT_EQ(prp_hit_cost_term(0.997f, 2.0f), 0.5f);
}

}  // namespace
