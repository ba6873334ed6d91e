#include "Solver/CollisionDetector/IcmGia/resolver_pair_filters.h"

#include "Solver/CollisionDetector/BroadPhase/contact_pair_filter.h"
#include "Solver/CollisionDetector/IcmGia/icm_gia_response.h"
#include "Solver/CollisionDetector/IcmGia/icm_coupling_kernel.h"
#include "Solver/CollisionDetector/IcmGia/resolver_pair_filters_kernel.h"
#include "Solver/Utils/csr_list.h"
#include "support/fd_helpers.h"
#include "support/kernel_test_device.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <random>
#include <vector>

namespace qrl {
namespace {

using CollisionPair::CollisionPairTemplate;
using CollisionPair::EfPair;

/// A contact pair of the given type over four vertex words with weights a, b and k1 = 3,
/// k2 = 5.
CollisionPairTemplate contact_pair(uint type, uint4 words, float a = 0.0f, float b = 0.0f) {
    CollisionPairTemplate p;
    p.indices = words;
    CollisionPair::set_pair_type(p, type);
    p.normal_area = float4(0.0f, 1.0f, 0.0f, 0.5f);
    p.stiffness_bary = float4(3.0f, 5.0f, a, b);
    p.friction = float4(0.1f, 0.2f, 0.3f, 0.4f);
    return p;
}

std::vector<uint> csr(const std::vector<std::vector<uint>>& lists) {
    std::vector<uint> out;
    flatten_to_csr(out, lists);
    return out;
}

/// Hand-made region tables: 4 vertices, 3 edges, 3 faces.
struct RegionTables {
    std::vector<uint> vert = csr({{6}, {}, {7, 8}, {6}});
    std::vector<uint> edge = csr({{6}, {7}, {8}});
    std::vector<uint> face = csr({{7}, {6}, {}});
};

// The region relation of primitive pairs by type, from the hand-made tables.
TEST(ResolverPairFilters, RegionClassificationTable) {
    const RegionTables t;
    struct Case {
        uint2 p;
        uint type;
        uint expected;
    };
    const Case cases[] = {
        {{0, 0}, CollisionPair::pair_type_point_triangle, region_pair_conflict},     // 6 against 7
        {{3, 1}, CollisionPair::pair_type_point_triangle, region_pair_no_conflict},  // 6 against 6
        {{1, 0}, CollisionPair::pair_type_point_triangle, region_pair_no_conflict},  // none against 7
        {{1, 2}, CollisionPair::pair_type_point_triangle, region_pair_no_regions},   // none against none
        {{2, 1}, CollisionPair::pair_type_point_triangle, region_pair_conflict},     // 7, 8 against 6
        {{1, 2}, CollisionPair::pair_type_edge_edge, region_pair_no_conflict},       // 7 against 8
        {{0, 1}, CollisionPair::pair_type_edge_edge, region_pair_conflict},          // 6 against 7
        {{0, 0}, CollisionPair::pair_type_point_point, region_pair_no_regions},
        {{0, 0}, CollisionPair::pair_type_point_edge, region_pair_no_regions},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.p.x << "," << c.p.y << " type " << c.type);
        EXPECT_EQ(classify_region_pair(t.vert, t.edge, t.face, c.p, c.type), c.expected);
    }
}

// The invalid-pair test: strict, with the 1e-10 slack, from the used slots only.
TEST(ResolverPairFilters, InvalidPairThreshold) {
    // A point–point pair at distance 0.5 with thickness 0.25 on both sides: d² = s², and the
    // slack 1e-10 is below the float spacing at 0.25, so d² = s² + 1e-10 exactly: not invalid.
    const std::vector<float3> x = {float3(0.0f), float3(0.5f, 0.0f, 0.0f), float3(0.4999f, 0.0f, 0.0f)};
    const std::vector<float> thick = {0.25f, 0.25f, 0.25f};
    EXPECT_FALSE(is_invalid_contact_pair(contact_pair(1, uint4(0, 7, 1, 7)), x, thick));
    EXPECT_TRUE(is_invalid_contact_pair(contact_pair(1, uint4(0, 7, 2, 7)), x, thick));
    // Zero thickness: invalid only below a distance of 1e-5.
    const std::vector<float> none = {0.0f, 0.0f, 0.0f, 0.0f};
    const std::vector<float3> close = {float3(0.0f), float3(0.9e-5f, 0.0f, 0.0f), float3(1.1e-5f, 0.0f, 0.0f)};
    EXPECT_TRUE(is_invalid_contact_pair(contact_pair(1, uint4(0, 0, 1, 0)), close, none));
    EXPECT_FALSE(is_invalid_contact_pair(contact_pair(1, uint4(0, 0, 2, 0)), close, none));
    // A pair without a single type is never invalid.
    EXPECT_FALSE(is_invalid_contact_pair(contact_pair(0, uint4(0, 0, 0, 0)), close, none));
    EXPECT_FALSE(is_invalid_contact_pair(contact_pair(5, uint4(0, 0, 0, 0)), close, none));
}

/// The filters on a CPU device over one collision record.
struct FilterHarness {
    test::KernelTestDevice kd;
    ResolverPairFilters filters;
    HostCollisionData host;
    DeviceCollisionData dev;
    HostUntanglingData host_untangling;
    DeviceUntanglingData dev_untangling;
    DeviceSimulationData sim;
    DeviceMeshData mesh;

    FilterHarness() {
        AsyncCompiler compiler(kd.device);
        filters.compile_resolve(compiler);
        host.narrow_phase_count.assign(narrow_phase_count_size, 0u);
        host.broad_phase_count.assign(broad_phase_count_size, 0u);
    }

    template <typename T>
    compute::Buffer<T> upload(const std::vector<T>& v, std::size_t min_length = 1) {
        auto b = kd.device.create_buffer<T>(std::max(v.size(), min_length));
        if (!v.empty()) kd.stream << b.view(0, v.size()).copy_from(v.data()) << compute::synchronize();
        return b;
    }

    template <typename T>
    std::vector<T> download(const compute::Buffer<T>& b) {
        std::vector<T> out(b.size());
        kd.stream << b.copy_to(out.data()) << compute::synchronize();
        return out;
    }

    void set_regions(const RegionTables& t) {
        host_untangling.vert_region_indices_csr = t.vert;
        host_untangling.edge_region_indices_csr = t.edge;
        host_untangling.face_region_indices_csr = t.face;
        dev_untangling.vert_region_indices_csr = upload(t.vert);
        dev_untangling.edge_region_indices_csr = upload(t.edge);
        dev_untangling.face_region_indices_csr = upload(t.face);
    }
};

/// Contact pairs over 10 vertices: vertex 0 just above face (1 2 3), vertices 7 and 8 almost
/// on each other, everything else far apart (thickness 1e-3 everywhere).
struct InvalidPairScene {
    std::vector<float3> x = {{0.2f, 0.001f, 0.2f}, {0, 0, 0},    {1, 0, 0},        {0, 0, 1},
                             {5, 5, 5},            {6, 5, 5},    {5, 7, 5},        {5, 5, 7},
                             {5.0005f, 5, 7},      {10, 10, 10}};
    std::vector<float> thickness = std::vector<float>(10, 1e-3f);
    std::vector<CollisionPairTemplate> pairs = {
        contact_pair(4, uint4(0, 1, 2, 3), 0.6f, 0.2f),  // invalid: flags 0 1 2 3
        contact_pair(8, uint4(4, 5, 6, 1), 0.5f, 0.5f),  // touches 1
        contact_pair(1, uint4(7, 9, 8, 9)),              // invalid: flags 7 8, not the unused 9
        contact_pair(2, uint4(4, 0, 5, 6), 0.5f, 0.5f),  // slot 1 (unused) names flagged 0: kept
        contact_pair(4, uint4(9, 4, 5, 6), 0.3f, 0.3f),  // far from everything: kept
        contact_pair(4, uint4(0, 1, 2, 3), 0.6f, 0.2f),  // a response pair: never filtered
    };
};

// The invalid-pair filters: the used vertices of invalid pairs are flagged, every contact
// pair touching one loses k1 and k2 (nothing else changes), response pairs keep theirs.
// Nothing is recorded without EF pairs or when only response pairs are listed.
TEST(ResolverPairFilters, InvalidPairsAndTheirNeighbours) {
    const InvalidPairScene s;
    struct Case {
        uint pairs, ef, responses;
        std::vector<uint> flags;
        std::vector<bool> zeroed;
    };
    const std::vector<bool> none(6, false);
    const Case cases[] = {
        {6, 1, 1, {1, 1, 1, 1, 0, 0, 0, 1, 1, 0}, {true, true, true, false, false, false}},
        {6, 0, 0, std::vector<uint>(10, 0u), none},  // no EF pair
        {2, 1, 2, std::vector<uint>(10, 0u), none},  // response pairs only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pairs << " pairs, " << c.ef << " EF, " << c.responses << " responses");
        FilterHarness h;
        h.host.narrow_phase_count[narrow_phase_slot_pairs] = c.pairs;
        h.host.narrow_phase_count[narrow_phase_slot_ef] = c.ef;
        h.host_untangling.target_point_template_pairs.resize(c.responses);
        h.dev.narrow_phase_list = h.upload(s.pairs);
        h.dev.narrow_phase_list_indices = h.upload(std::vector<uint2>(6, uint2(0u)));
        h.dev.pervert_intersection_count = h.upload(std::vector<uint>(10, 0u));
        h.sim.sa_x = h.upload(s.x);
        h.sim.sa_vert_thickness = h.upload(s.thickness);
        h.filters.filter_invalid_pairs(h.kd.stream, h.dev, h.host, h.dev_untangling, h.host_untangling, h.sim, true);
        EXPECT_EQ(h.download(h.dev.pervert_intersection_count), c.flags);
        const auto out = h.download(h.dev.narrow_phase_list);
        for (uint i = 0; i < 6; ++i) {
            CollisionPairTemplate expected = s.pairs[i];
            if (c.zeroed[i]) zero_contact_pair_stiffness(expected);
            EXPECT_EQ(std::memcmp(&out[i], &expected, sizeof(expected)), 0) << i;
        }
    }
}

// More response pairs than pairs is fatal.
TEST(ResolverPairFiltersDeathTest, MoreResponsePairsThanPairsIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HostCollisionData host;
    host.narrow_phase_count.assign(narrow_phase_count_size, 0u);
    host.narrow_phase_count[narrow_phase_slot_pairs] = 1;
    HostUntanglingData u;
    u.target_point_template_pairs.resize(2);
    EXPECT_DEATH(filtered_contact_pair_count(host, u), "PRP response pair count 2 exceeds narrow-phase pair count 1.");
}

// The region filter zeroes the pairs in conflict by the hand-made tables, only with
// untangling on and tables present; it never touches point–point or point–edge pairs.
TEST(ResolverPairFilters, RegionFilterOfContactPairs) {
    // Far-apart vertices: no pair is invalid.
    std::vector<float3> x;
    for (uint v = 0; v < 4; ++v) x.push_back(float3(10.0f * static_cast<float>(v), 0.0f, 0.0f));
    const std::vector<CollisionPairTemplate> pairs = {
        contact_pair(4, uint4(0, 1, 2, 3), 0.3f, 0.3f), contact_pair(4, uint4(3, 0, 1, 2), 0.3f, 0.3f),
        contact_pair(8, uint4(1, 2, 2, 3), 0.5f, 0.5f), contact_pair(8, uint4(0, 1, 1, 2), 0.5f, 0.5f),
        contact_pair(4, uint4(1, 0, 2, 3), 0.3f, 0.3f), contact_pair(1, uint4(0, 0, 1, 0)),
        contact_pair(2, uint4(0, 0, 1, 2), 0.5f, 0.5f)};
    // (vertex, face) or (edge, edge) per pair.
    const std::vector<uint2> prims = {{0, 0}, {3, 1}, {1, 2}, {0, 1}, {1, 0}, {0, 0}, {0, 0}};
    const bool conflict[] = {true, false, false, true, false, false, false};
    for (const auto& [use_untangling, with_tables] : {std::pair{true, true}, {false, true}, {true, false}}) {
        SCOPED_TRACE(testing::Message() << use_untangling << with_tables);
        FilterHarness h;
        h.host.narrow_phase_count[narrow_phase_slot_pairs] = static_cast<uint>(pairs.size());
        h.host.narrow_phase_count[narrow_phase_slot_ef] = 1;
        h.dev.narrow_phase_list = h.upload(pairs);
        h.dev.narrow_phase_list_indices = h.upload(prims);
        h.dev.pervert_intersection_count = h.upload(std::vector<uint>(4, 0u));
        h.sim.sa_x = h.upload(x);
        h.sim.sa_vert_thickness = h.upload(std::vector<float>(4, 0.0f));
        if (with_tables) h.set_regions(RegionTables{});
        else h.set_regions(RegionTables{{}, {}, {}});
        if (!with_tables) {
            // The device tables still hold conflicting keys: only the host table decides.
            h.dev_untangling.vert_region_indices_csr = h.upload(RegionTables{}.vert);
            h.dev_untangling.edge_region_indices_csr = h.upload(RegionTables{}.edge);
            h.dev_untangling.face_region_indices_csr = h.upload(RegionTables{}.face);
        }
        h.filters.filter_invalid_pairs(h.kd.stream, h.dev, h.host, h.dev_untangling, h.host_untangling, h.sim,
                                       use_untangling);
        const auto out = h.download(h.dev.narrow_phase_list);
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const bool zero = use_untangling && with_tables && conflict[i];
            EXPECT_EQ(out[i].stiffness_bary.x, zero ? 0.0f : 3.0f) << i;
            EXPECT_EQ(out[i].stiffness_bary.y, zero ? 0.0f : 5.0f) << i;
        }
    }
}

// Broad-phase marks: bit 30 for a candidate touching a flagged vertex, bit 31 for a region
// conflict, both words; a TOI mark already on a word stays and does not disturb the ids.
TEST(ResolverPairFilters, BroadPhaseMarks) {
    FilterHarness h;
    // Vertices 0..3 with the hand-made tables; faces 0..2 and edges 0..2 over them.
    const std::vector<uint3> faces = {{1, 2, 3}, {0, 1, 2}, {1, 2, 3}};
    const std::vector<uint2> edges = {{0, 1}, {1, 2}, {2, 3}};
    const std::vector<uint> flags = {0, 0, 0, 1};  // vertex 3 flagged
    h.set_regions(RegionTables{});
    h.mesh.sa_faces = h.upload(faces);
    h.mesh.sa_edges = h.upload(edges);
    h.dev.pervert_intersection_count = h.upload(flags);
    // VF: (0, f0) conflict 6/7 and touches 3 -> both; (3, f1) 6/6 touches 3 -> bit 30;
    // (1, f1) no keys vs 6, face 1 without 3 -> none; (0, f0) with a TOI mark -> both.
    const std::vector<uint> vf = {0, 0, 3, 1, 1, 1, 0 | candidate_mark_toi, 0};
    // EE: (e0, e1) 6/7 conflict, no flag -> bit 31; (e1, e2) 7/8, touches 3 -> bit 30.
    const std::vector<uint> ee = {0, 1, 1, 2};
    h.dev.broad_phase_list_vf = h.upload(vf);
    h.dev.broad_phase_list_ee = h.upload(ee);
    h.host.broad_phase_count[broad_phase_slot_vf] = 4;
    h.host.broad_phase_count[broad_phase_slot_ee] = 2;
    h.host.narrow_phase_count[narrow_phase_slot_ef] = 1;
    h.filters.filter_broad_phase_pairs(h.kd.stream, h.dev, h.host, h.dev_untangling, h.host_untangling, h.mesh);
    const uint both = candidate_mark_region_conflict | candidate_mark_flagged_vertex;
    EXPECT_EQ(h.download(h.dev.broad_phase_list_vf),
              (std::vector<uint>{0 | both, 0 | both, 3 | candidate_mark_flagged_vertex,
                                 1 | candidate_mark_flagged_vertex, 1, 1, 0 | candidate_mark_toi | both, 0 | both}));
    EXPECT_EQ(h.download(h.dev.broad_phase_list_ee),
              (std::vector<uint>{0 | candidate_mark_region_conflict, 1 | candidate_mark_region_conflict,
                                 1 | candidate_mark_flagged_vertex, 2 | candidate_mark_flagged_vertex}));
    for (uint k = 0; k < 4; k += 2) EXPECT_TRUE(candidate_is_excluded(h.download(h.dev.broad_phase_list_ee)[k], 0u));

    // Without EF pairs or without region tables nothing is marked.
    for (const bool no_pairs : {true, false}) {
        FilterHarness g;
        g.set_regions(no_pairs ? RegionTables{} : RegionTables{{}, {}, {}});
        g.mesh.sa_faces = g.upload(faces);
        g.mesh.sa_edges = g.upload(edges);
        g.dev.pervert_intersection_count = g.upload(flags);
        g.dev.broad_phase_list_vf = g.upload(vf);
        g.dev.broad_phase_list_ee = g.upload(ee);
        g.host.broad_phase_count[broad_phase_slot_vf] = 4;
        g.host.broad_phase_count[broad_phase_slot_ee] = 2;
        g.host.narrow_phase_count[narrow_phase_slot_ef] = no_pairs ? 0u : 1u;
        g.filters.filter_broad_phase_pairs(g.kd.stream, g.dev, g.host, g.dev_untangling, g.host_untangling, g.mesh);
        EXPECT_EQ(g.download(g.dev.broad_phase_list_vf), vf);
        EXPECT_EQ(g.download(g.dev.broad_phase_list_ee), ee);
    }
}

// ---------------------------------------------------------------------------------------
// The coupling product.

/// Random EF records over a scene of soft vertices and affine bodies: the DOF layout
/// (soft DOFs first, then four per body), body-frame positions and the dense vertex → DOF
/// Jacobian J (x_v = Σ_d J(v, d) q_d) as an independent oracle of the row mapping.
struct CouplingScene {
    uint num_soft = 0;
    uint num_bodies = 0;
    std::vector<uint> body_of;  // per vertex, all ones for a soft vertex
    HostSimulationData sim;
    Eigen::MatrixXd J;
    std::vector<EfPair> pairs;

    CouplingScene(uint soft, uint body_a, uint body_b, uint num_pairs, unsigned seed, bool distinct = true) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        num_soft = soft;
        num_bodies = (body_a > 0) + (body_b > 0);
        const uint nv = soft + body_a + body_b;
        body_of.assign(nv, 0xFFFFFFFFu);
        for (uint v = soft; v < soft + body_a; ++v) body_of[v] = 0;
        for (uint v = soft + body_a; v < nv; ++v) body_of[v] = body_a > 0 ? 1u : 0u;
        sim.num_dof = soft + 4 * num_bodies;
        sim.sa_vert_to_dof.resize(nv);
        sim.sa_scaled_model_x.assign(nv, float3(0.0f));
        J = Eigen::MatrixXd::Zero(nv, sim.num_dof);
        for (uint v = 0; v < nv; ++v) {
            if (body_of[v] == 0xFFFFFFFFu) {
                sim.sa_vert_to_dof[v].value = v;
                J(v, v) = 1.0;
                continue;
            }
            const uint t = soft + 4 * body_of[v];
            sim.sa_vert_to_dof[v].value = t | VertexToDofMap::flag_is_rigid_body;
            const float3 X(u(rng), u(rng), u(rng));
            sim.sa_scaled_model_x[v] = X;
            J(v, t) = 1.0;
            for (int k = 0; k < 3; ++k) J(v, t + 1 + k) = X[k];
        }
        sim.sa_dof_locks.assign(sim.num_dof, 0u);
        std::uniform_int_distribution<uint> pick(0, nv - 1);
        for (uint p = 0; p < num_pairs; ++p) {
            EfPair e;
            std::vector<uint> chosen;
            while (chosen.size() < 5) {
                const uint v = pick(rng);
                if (!distinct || std::find(chosen.begin(), chosen.end(), v) == chosen.end()) chosen.push_back(v);
            }
            for (uint k = 0; k < 5; ++k) e.indices[k] = chosen[k];
            e.bary[0] = 0.5f + 0.4f * u(rng);
            e.bary[1] = 0.3f + 0.2f * u(rng);
            e.bary[2] = 0.3f + 0.2f * u(rng);
            set_ef_pair_dir(e, float3(u(rng), u(rng), u(rng)));
            e.scale = 2.0f + u(rng);
            pairs.push_back(e);
        }
    }

    HostCollisionData collision() const {
        HostCollisionData c;
        c.narrow_phase_count.assign(narrow_phase_count_size, 0u);
        c.narrow_phase_count[narrow_phase_slot_ef] = static_cast<uint>(pairs.size());
        c.narrow_phase_list_ef = pairs;
        c.narrow_phase_list_ef_indices.assign(pairs.size(), uint2(0u));
        return c;
    }

    /// The dense oracle of one pair's full coupling over the DOFs: s (c cᵀ) ⊗ (n̂ n̂ᵀ),
    /// c = Jᵀ w.
    Eigen::MatrixXd pair_operator(const EfPair& e) const {
        Eigen::VectorXd w = Eigen::VectorXd::Zero(J.rows());
        const auto weights = CollisionPair::get_ef_pair_vertex_weights(e);
        for (uint k = 0; k < 5; ++k) w[e.indices[k]] += weights[k];
        const Eigen::VectorXd c = J.transpose() * w;
        const Eigen::Vector3d n = test::to_eigen(icm_unit_direction(e));
        const Eigen::MatrixXd cc = c * c.transpose();
        const Eigen::Matrix3d nn = n * n.transpose();
        Eigen::MatrixXd out(3 * cc.rows(), 3 * cc.cols());
        for (Eigen::Index i = 0; i < cc.rows(); ++i)
            for (Eigen::Index j = 0; j < cc.cols(); ++j) out.block<3, 3>(3 * i, 3 * j) = cc(i, j) * nn;
        return static_cast<double>(e.scale) * out;
    }
};

Eigen::VectorXd flat(const std::vector<float3>& v) {
    Eigen::VectorXd out(3 * v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        for (int k = 0; k < 3; ++k) out[static_cast<Eigen::Index>(3 * i + k)] = v[i][k];
    return out;
}

std::vector<float3> random_vector(uint n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float3> v(n);
    for (auto& e : v) e = float3(u(rng), u(rng), u(rng));
    return v;
}

/// The assembled operator of one pair: its diagonal terms plus the product's columns.
Eigen::MatrixXd assembled_operator(const CouplingScene& s, const EfPair& e) {
    const uint n = s.sim.num_dof;
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(3 * n, 3 * n);
    const IcmPairRows rows = icm_pair_rows(e, s.sim.sa_vert_to_dof, s.sim.sa_scaled_model_x);
    icm_pair_terms(rows, ef_pair_dir(e), icm_unit_direction(e), e.scale, 1.0f,
                   [&](uint row, const float3&, const float3x3& h) { A.block<3, 3>(3 * row, 3 * row) += test::to_eigen(h); });
    for (uint col = 0; col < n; ++col) {
        for (int k = 0; k < 3; ++k) {
            std::vector<float3> x(n, float3(0.0f));
            x[col][k] = 1.0f;
            icm_pair_product(
                rows, icm_unit_direction(e), e.scale, [&](uint r) { return x[r]; },
                [&](uint r, const float3& v) {
                    for (int i = 0; i < 3; ++i) A(3 * r + i, 3 * col + k) += v[i];
                });
        }
    }
    return A;
}

// Diagonal terms plus the product equal s·(c cᵀ) ⊗ (n̂ n̂ᵀ) on random records: c = w for five
// distinct soft vertices (the 5 × 5 block form), c = Jᵀ w with affine bodies and with repeated
// vertices.
TEST(ResolverPairFilters, AssembledCouplingOperator) {
    struct Case {
        const char* name;
        uint soft, body_a, body_b;
        bool distinct;
    };
    const Case cases[] = {{"soft", 7, 0, 0, true},
                          {"soft, repeated vertices", 4, 0, 0, false},
                          {"one body", 5, 6, 0, true},
                          {"two bodies", 3, 4, 5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CouplingScene s(c.soft, c.body_a, c.body_b, 20, 17u, c.distinct);
        for (const EfPair& e : s.pairs) {
            const Eigen::MatrixXd expected = s.pair_operator(e);
            EXPECT_LT(test::fd_relative_error(assembled_operator(s, e), expected), 1e-5);
        }
        if (c.body_a == 0 && c.distinct) {
            // Five distinct soft vertices: rows are the vertices with coefficients w.
            const EfPair& e = s.pairs[0];
            const IcmPairRows rows = icm_pair_rows(e, s.sim.sa_vert_to_dof, s.sim.sa_scaled_model_x);
            const auto w = CollisionPair::get_ef_pair_vertex_weights(e);
            ASSERT_EQ(rows.count, 5u);
            for (uint k = 0; k < 5; ++k) {
                EXPECT_EQ(rows.row[k], e.indices[k]);
                EXPECT_EQ(rows.coef[k], w[k]);
            }
        }
    }
}

// The gradient term is the negative gradient of E = ½ s (n̂·(r − r₀) − |dir|)² at r = r₀ over
// the DOFs (ICM sign; GIA the opposite), checked by finite differences.
TEST(ResolverPairFilters, GradientTermsAreEnergyGradients) {
    const CouplingScene s(4, 5, 0, 6, 29u);
    const uint n = s.sim.num_dof;
    for (const EfPair& e : s.pairs) {
        const IcmPairRows rows = icm_pair_rows(e, s.sim.sa_vert_to_dof, s.sim.sa_scaled_model_x);
        for (const float sign : {1.0f, -1.0f}) {
            Eigen::VectorXd term = Eigen::VectorXd::Zero(3 * n);
            icm_pair_terms(rows, ef_pair_dir(e), icm_unit_direction(e), e.scale, sign,
                           [&](uint row, const float3& g, const float3x3&) { term.segment<3>(3 * row) += test::to_eigen(g); });
            const Eigen::Vector3d n_hat = test::to_eigen(icm_unit_direction(e));
            const double len = test::to_eigen(ef_pair_dir(e)).norm();
            const auto weights = CollisionPair::get_ef_pair_vertex_weights(e);
            const test::FdScalarFunction energy = [&](const Eigen::VectorXd& q) {
                // r − r₀ = Σ_k w_k (x_k(q) − x_k(0)) with x = J q per coordinate.
                Eigen::Vector3d r = Eigen::Vector3d::Zero();
                for (uint k = 0; k < 5; ++k) {
                    for (uint d = 0; d < n; ++d) r += weights[k] * s.J(e.indices[k], d) * q.segment<3>(3 * d);
                }
                const double gap = n_hat.dot(r) - sign * len;
                return 0.5 * e.scale * gap * gap;
            };
            const Eigen::VectorXd grad = test::fd_gradient(energy, Eigen::VectorXd::Zero(3 * n), 1e-3);
            EXPECT_LT(test::fd_relative_error(term, -grad), 1e-5);
        }
    }
}

// Host and device products agree on random records with affine bodies; the product is
// symmetric (xᵀ C y = yᵀ C x) and adds nothing on the diagonal or for a pair of scale 0.
TEST(ResolverPairFilters, ProductHostDeviceParityAndSymmetry) {
    CouplingScene s(30, 12, 9, 60, 5u);
    s.pairs[3].scale = 0.0f;
    s.pairs[4].indices[0] |= CollisionPair::flag_pair_type_bit;  // bit 31 is ignored
    const HostCollisionData host = s.collision();
    const uint n = s.sim.num_dof;
    const std::vector<float3> x = random_vector(n, 1u);
    const std::vector<float3> y0 = random_vector(n, 2u);

    std::vector<float3> y_host = y0;
    host_spmv_ICM(host, s.sim, x, y_host, false);
    EXPECT_EQ(s.sim.sa_dof_locks, std::vector<uint>(n, 0u));
    // One pass in pair order: the same sums up to the order of the additions.
    std::vector<float3> y_consistent = y0;
    host_spmv_ICM(host, s.sim, x, y_consistent, true);
    EXPECT_LT(test::fd_relative_error(flat(y_consistent) - flat(y0), flat(y_host) - flat(y0)), 1e-5);

    test::KernelTestDevice kd;
    ResolverPairFilters filters;
    AsyncCompiler compiler(kd.device);
    filters.compile_resolve(compiler);
    DeviceCollisionData dev;
    DeviceSimulationData dsim;
    const auto upload = [&](const auto& v) {
        auto b = kd.device.create_buffer<typename std::decay_t<decltype(v)>::value_type>(v.size());
        kd.stream << b.copy_from(v.data()) << compute::synchronize();
        return b;
    };
    dev.narrow_phase_list_ef = upload(host.narrow_phase_list_ef);
    dsim.sa_vert_to_dof = upload(s.sim.sa_vert_to_dof);
    dsim.sa_scaled_model_x = upload(s.sim.sa_scaled_model_x);
    auto xb = upload(x);
    auto yb = upload(y0);
    SceneParams params;
    params.use_untangling_ICM = true;
    filters.device_spmv(kd.stream, params, dev, host, dsim, xb.view(), yb.view());
    std::vector<float3> y_dev(n);
    kd.stream << yb.copy_to(y_dev.data()) << compute::synchronize();
    EXPECT_LT(test::fd_relative_error(flat(y_dev) - flat(y0), flat(y_host) - flat(y0)), 1e-5);

    // The gradient and diagonal terms: the device kernel against the host pass, both signs.
    for (const bool gia : {false, true}) {
        SceneParams p;
        p.use_untangling_ICM = !gia;
        p.use_untangling_GIA = gia;
        const std::vector<float3> b0 = random_vector(n, 3u);
        const std::vector<float3x3> d0(n, float3x3(1.5f));
        std::vector<float3> b_host = b0;
        std::vector<float3x3> d_host = d0;
        add_untangling_terms(host, s.sim, untangling_term_sign(p), {b_host, d_host});
        auto bb = upload(b0);
        auto db = upload(d0);
        filters.device_add_untangling_terms(kd.stream, p, dev, host, dsim, bb.view(), db.view());
        std::vector<float3> b_dev(n);
        std::vector<float3x3> d_dev(n);
        kd.stream << bb.copy_to(b_dev.data()) << db.copy_to(d_dev.data()) << compute::synchronize();
        EXPECT_LT(test::fd_relative_error(flat(b_dev) - flat(b0), flat(b_host) - flat(b0)), 1e-5);
        EXPECT_GT((flat(b_host) - flat(b0)).norm(), 0.0);
        for (uint r = 0; r < n; ++r) {
            EXPECT_LT((test::to_eigen(d_dev[r]) - test::to_eigen(d_host[r])).norm(),
                      1e-5 * std::max(1.0, test::to_eigen(d_host[r]).norm()));
        }
    }
    EXPECT_EQ(untangling_term_sign(SceneParams{}), 0.0f);

    // The dense oracle of the whole product: every pair's operator without its diagonal
    // blocks of merged rows.
    Eigen::MatrixXd C = Eigen::MatrixXd::Zero(3 * n, 3 * n);
    for (const EfPair& e : s.pairs) {
        EfPair clean = e;
        clean.indices[0] &= CollisionPair::mask_vertex_index;
        Eigen::MatrixXd op = s.pair_operator(clean);
        for (uint d = 0; d < n; ++d) op.block<3, 3>(3 * d, 3 * d).setZero();
        C += op;
    }
    EXPECT_LT(test::fd_relative_error(flat(y_host) - flat(y0), C * flat(x)), 1e-5);

    // Symmetry through the host product itself.
    const auto apply = [&](const std::vector<float3>& v) {
        std::vector<float3> out(n, float3(0.0f));
        host_spmv_ICM(host, s.sim, v, out, true);
        return flat(out);
    };
    const Eigen::VectorXd xv = flat(x), yv = flat(y0);
    const double xCy = xv.dot(apply(y0));
    const double yCx = yv.dot(apply(x));
    EXPECT_NEAR(xCy, yCx, 1e-5 * std::max(1.0, std::abs(xCy)));

    // The switch: nothing with GIA unless its EF response is on; nothing without pairs.
    for (const auto& [gia, response, applies] : {std::tuple{true, false, false}, {true, true, true}, {false, false, false}}) {
        SceneParams p;
        p.use_untangling_GIA = gia;
        p.GIA_use_EF_response = response;
        std::vector<float3> y = y0;
        host_spmv(p, host, s.sim, x, y);
        EXPECT_EQ(flat(y) != flat(y0), applies);
    }
    HostCollisionData empty = host;
    empty.narrow_phase_count[narrow_phase_slot_ef] = 0;
    std::vector<float3> y = y0;
    host_spmv_ICM(empty, s.sim, x, y, false);
    EXPECT_EQ(flat(y), flat(y0));
}

// The line search's coupling energy is the potential of the assembled terms: by finite
// differences over the DOFs its gradient is minus the right-hand-side terms at q_ref and
// −g + (D + C)·Δq at q = q_ref + Δq, with D the diagonal terms and C the product the solver
// applies (so its Hessian is the solve's matrix), for both signs, with affine bodies and
// repeated vertices. The device kernel matches the host twin; a pair of scale 0 adds
// nothing and without a sign (PRP) there is no energy.
TEST(ResolverPairFilters, CouplingEnergyIsThePotentialOfTheAssembledTerms) {
    CouplingScene s(6, 5, 4, 12, 41u, false);
    s.pairs[2].scale = 0.0f;
    const HostCollisionData host = s.collision();
    const uint n = s.sim.num_dof;
    const std::vector<float3> q_ref = random_vector(n, 7u);
    std::vector<float3> q = q_ref;
    const std::vector<float3> offset = random_vector(n, 8u);
    for (uint d = 0; d < n; ++d) q[d] += 0.3f * offset[d];

    const auto unflat = [](const Eigen::VectorXd& v) {
        std::vector<float3> out(static_cast<std::size_t>(v.size() / 3));
        for (std::size_t i = 0; i < out.size(); ++i) {
            for (int k = 0; k < 3; ++k) out[i][k] = static_cast<float>(v[static_cast<Eigen::Index>(3 * i + k)]);
        }
        return out;
    };
    for (const float sign : {1.0f, -1.0f}) {
        SCOPED_TRACE(sign > 0.0f ? "ICM" : "GIA");
        std::vector<float3> g(n, float3(0.0f));
        std::vector<float3x3> diag(n, float3x3(0.0f));
        add_untangling_terms(host, s.sim, sign, {g, diag});
        const test::FdScalarFunction energy = [&](const Eigen::VectorXd& at) {
            return host_untangling_energy(host, s.sim, unflat(at), q_ref, sign);
        };
        EXPECT_EQ(energy(flat(q_ref)), 0.0);
        // The quadratic has no truncation error: a wide step keeps float rounding small.
        const Eigen::VectorXd grad_ref = test::fd_gradient(energy, flat(q_ref), 0.1);
        EXPECT_LT(test::fd_relative_error(grad_ref, -flat(g)), 1e-4);

        std::vector<float3> delta(n), product(n, float3(0.0f));
        for (uint d = 0; d < n; ++d) delta[d] = q[d] - q_ref[d];
        host_spmv_ICM(host, s.sim, delta, product, true);
        Eigen::VectorXd expected = -flat(g) + flat(product);
        for (uint d = 0; d < n; ++d) expected.segment<3>(3 * d) += test::to_eigen(diag[d]) * test::to_eigen(delta[d]);
        const Eigen::VectorXd grad = test::fd_gradient(energy, flat(q), 0.1);
        EXPECT_LT(test::fd_relative_error(grad, expected), 1e-4);
    }

    test::KernelTestDevice kd;
    ResolverPairFilters filters;
    AsyncCompiler compiler(kd.device);
    filters.compile_resolve(compiler);
    const auto upload = [&](const auto& v) {
        auto b = kd.device.create_buffer<typename std::decay_t<decltype(v)>::value_type>(v.size());
        kd.stream << b.copy_from(v.data()) << compute::synchronize();
        return b;
    };
    HostCollisionData host_mirror = host;
    host_mirror.contact_energy.assign(contact_energy_size, 5.0f);
    DeviceCollisionData dev;
    dev.narrow_phase_list_ef = upload(host.narrow_phase_list_ef);
    dev.contact_energy = upload(host_mirror.contact_energy);  // stale sums: the pass starts from 0
    DeviceSimulationData dsim;
    dsim.sa_vert_to_dof = upload(s.sim.sa_vert_to_dof);
    dsim.sa_scaled_model_x = upload(s.sim.sa_scaled_model_x);
    auto qb = upload(q);
    auto q_refb = upload(q_ref);
    for (const bool gia : {false, true}) {
        SceneParams p;
        p.use_untangling_ICM = !gia;
        p.use_untangling_GIA = gia;
        const double expected = host_untangling_energy(host, s.sim, q, q_ref, untangling_term_sign(p));
        ASSERT_GT(std::abs(expected), 1e-3);
        const double on_device =
            filters.device_untangling_energy(kd.stream, p, dev, host_mirror, dsim, qb.view(), q_refb.view());
        EXPECT_NEAR(on_device, expected, 1e-5 * std::abs(expected)) << (gia ? "GIA" : "ICM");
    }
    SceneParams prp;
    prp.use_untangling_PRP = true;
    EXPECT_EQ(filters.device_untangling_energy(kd.stream, prp, dev, host_mirror, dsim, qb.view(), q_refb.view()), 0.0);
    EXPECT_EQ(host_untangling_energy(host, s.sim, q, q_ref, 0.0f), 0.0);
    // The pair of scale 0 adds nothing: without it the sum is the same.
    HostCollisionData without = host;
    without.narrow_phase_list_ef.erase(without.narrow_phase_list_ef.begin() + 2);
    without.narrow_phase_count[narrow_phase_slot_ef] -= 1;
    EXPECT_EQ(host_untangling_energy(without, s.sim, q, q_ref, 1.0f), host_untangling_energy(host, s.sim, q, q_ref, 1.0f));
}

}  // namespace
}  // namespace qrl
