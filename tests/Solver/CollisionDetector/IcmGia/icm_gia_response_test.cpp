#include "Solver/CollisionDetector/IcmGia/icm_gia_response.h"

#include "Compute/scheduler.h"
#include "Solver/CollisionDetector/IcmGia/icm_coupling_kernel.h"
#include "Solver/CollisionDetector/Intersections/intersection_contours.h"
#include "Solver/CollisionDetector/IcmGia/intersection_regions.h"
#include "Solver/CollisionDetector/IcmGia/resolver_pair_filters.h"
#include "Solver/Utils/non_finite_error.h"
#include "support/expect_error.h"
#include "support/fd_helpers.h"
#include "support/intersection_fixtures.h"
#include "support/log_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string_view>
#include <vector>

namespace qrl {
namespace {

using CollisionPair::EfPair;
using test::HostRun;
using test::TangledScene;

/// A face f = (0 1 2) in the plane y = 0 (normal −y) and an edge a-b through it, with the
/// faces of the edge given by their third vertices (each face wound (a b c)).
struct EdgeThroughFace {
    HostMeshData mesh;
    std::vector<float3> x;
    EdgeThroughFace(const float3& a, const float3& b, const std::vector<float3>& apexes, bool first_apex_reversed = false) {
        x = {float3(0, 0, 0), float3(1, 0, 0), float3(0, 0, 1), a, b};
        mesh.sa_faces = {uint3(0, 1, 2)};
        mesh.sa_edges = {uint2(3, 4)};
        mesh.edge_adj_faces = {{}};
        for (std::size_t k = 0; k < apexes.size(); ++k) {
            const uint c = static_cast<uint>(x.size());
            x.push_back(apexes[k]);
            const bool reversed = k == 1 || (k == 0 && first_apex_reversed);
            mesh.sa_faces.push_back(reversed ? uint3(4, 3, c) : uint3(3, 4, c));
            mesh.edge_adj_faces[0].push_back(static_cast<uint>(mesh.sa_faces.size() - 1));
        }
    }
};

// The ICM direction sum by hand: a vertical edge through a horizontal face with one face on
// the +x side gives τ = +x; the d·τ term tilts it for a slanted edge; two mirrored faces
// cancel; an edge in the face's plane gives nothing.
TEST(IcmGiaResponse, IcmEdgeFaceGradientByHand) {
    const float3 a(0.2f, -0.5f, 0.2f);
    struct Case {
        const char* name;
        float3 b;
        std::vector<float3> apexes;
        float3 expected;
    };
    const Case cases[] = {
        {"one face", float3(0.2f, 0.5f, 0.2f), {float3(1.2f, 0.0f, 0.2f)}, float3(1, 0, 0)},
        // d = (0.3, 1, 0), H = d·n = −1: g = τ − 2(d·τ)/H n = (1, 0, 0) + 0.6 (0, −1, 0).
        {"slanted edge", float3(0.5f, 0.5f, 0.2f), {float3(1.2f, 0.0f, 0.2f)}, float3(1, -0.6f, 0)},
        {"mirrored faces", float3(0.2f, 0.5f, 0.2f), {float3(1.2f, 0.0f, 0.2f), float3(-0.8f, 0.0f, 0.2f)},
         float3(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EdgeThroughFace s(a, c.b, c.apexes);
        const float3 g = icm_edge_face_gradient(s.mesh, s.x, 0, 0);
        EXPECT_LT(glm::length(g - c.expected), 1e-5f) << fmt::format("{}", g);
    }
    // The winding of the edge's face does not matter: (b a c) gives the same direction.
    const EdgeThroughFace flipped(a, float3(0.2f, 0.5f, 0.2f), {float3(1.2f, 0.0f, 0.2f)}, true);
    EXPECT_LT(glm::length(icm_edge_face_gradient(flipped.mesh, flipped.x, 0, 0) - float3(1, 0, 0)), 1e-5f);
    // An edge in the face's plane (d·n = 0 exactly) gives nothing.
    const EdgeThroughFace flat(a, float3(0.8f, -0.5f, 0.2f), {float3(0.5f, 0.0f, 0.9f)});
    EXPECT_EQ(icm_edge_face_gradient(flat.mesh, flat.x, 0, 0), float3(0));

    // The scaled direction: along g, length 0.01·|g|/sqrt(|g|² + 1) < 0.01; zero for zero.
    for (const float3 g : {float3(1, -0.6f, 0), float3(300, 0, 0), float3(1e-3f, 0, 0)}) {
        const float3 d = icm_scaled_direction(g);
        const float len = glm::length(g);
        EXPECT_NEAR(glm::length(d), 0.01f * len / std::sqrt(len * len + 1.0f), 1e-7f);
        EXPECT_LT(glm::length(d), 0.01f);
        EXPECT_NEAR(glm::dot(d, g), glm::length(d) * len, 1e-5f * len);
    }
    EXPECT_EQ(icm_scaled_direction(float3(0)), float3(0));
}

// The GIA closest point: inside, the barycentric projection (checked against dense
// sampling); outside, the projection on the edge opposite the first negative weight. The
// push is 0.001 + min(|Δ|, 0.001) long, zero for a point on the face or a non-finite one.
TEST(IcmGiaResponse, GiaClosestPointAndPush) {
    const float3 a(0, 0, 0), b(1, 0, 0), c(0, 0, 1);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.05f, 0.45f);
    for (int i = 0; i < 20; ++i) {
        const float3 p(u(rng), u(rng) - 0.25f, u(rng));
        const float3 q = gia_closest_point_on_triangle(a, b, c, p);
        // No sample of the triangle is closer.
        float best = std::numeric_limits<float>::max();
        for (int s = 0; s <= 100; ++s) {
            for (int t = 0; s + t <= 100; ++t) {
                const float3 y = a + (static_cast<float>(s) / 100.0f) * (b - a) + (static_cast<float>(t) / 100.0f) * (c - a);
                best = std::min(best, glm::length(p - y));
            }
        }
        EXPECT_GE(best, glm::length(p - q) - 1e-6f);
        EXPECT_EQ(q.y, 0.0f);
        EXPECT_NEAR(q.x, p.x, 1e-6f);
        EXPECT_NEAR(q.z, p.z, 1e-6f);
    }
    struct Case {
        float3 p, closest;
    };
    const Case outside[] = {
        {float3(1, 0.1f, 1), float3(0.5f, 0, 0.5f)},  // α < 0: edge b-c
        {float3(-1, 0, 0.5f), float3(0, 0, 0.5f)},    // β < 0: edge a-c
        {float3(0.5f, 0, -1), float3(0.5f, 0, 0)},    // γ < 0: edge a-b
        {float3(3, 0, -1), float3(1, 0, 0)},          // β > 1: clamped to b on b-c
    };
    for (const Case& k : outside) EXPECT_LT(glm::length(gia_closest_point_on_triangle(a, b, c, k.p) - k.closest), 1e-6f);

    const float3 centre(0.25f, 0.0f, 0.25f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::pair<float3, float3> pushes[] = {
        {centre + float3(0, 0.0005f, 0), float3(0, 0.0015f, 0)},
        {centre + float3(0, -0.003f, 0), float3(0, -0.002f, 0)},
        {centre, float3(0)},
        {float3(nan, 0, 0), float3(0)},
    };
    for (const auto& [p, expected] : pushes) EXPECT_LT(glm::length(gia_push(a, b, c, p) - expected), 1e-7f) << fmt::format("{}", p);
}

/// The dense vertex → DOF Jacobian of a simulation record (x_v = Σ_d J(v, d) q_d).
Eigen::MatrixXd dof_jacobian(const HostSimulationData& sim) {
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(sim.sa_vert_to_dof.size()), sim.num_dof);
    for (uint v = 0; v < sim.sa_vert_to_dof.size(); ++v) {
        const uint d = sim.sa_vert_to_dof[v].dof_index();
        J(v, d) = 1.0;
        if (!sim.sa_vert_to_dof[v].is_rigid_body()) continue;
        for (int k = 0; k < 3; ++k) J(v, d + 1 + k) = sim.sa_scaled_model_x[v][k];
    }
    return J;
}

/// The untangling terms a solve would get, with arbitrary earlier contents that the terms
/// must be added to.
struct System {
    std::vector<float3> cgB;
    std::vector<float3x3> diag;
    explicit System(uint n) : cgB(n, float3(0.5f)), diag(n, float3x3(2.0f)) {}
    UntanglingSystemTerms terms() { return {cgB, diag}; }
};

/// The dense oracle of the terms of the final records: sign·s·c·dir into the right-hand side
/// and c²·s·n̂ n̂ᵀ on the diagonal, c = Jᵀ w over the DOFs.
void expect_terms_of_records(const HostCollisionData& collision, const HostSimulationData& sim, const System& before,
                             const System& after, float sign) {
    const Eigen::MatrixXd J = dof_jacobian(sim);
    const uint n = sim.num_dof;
    Eigen::VectorXd b = Eigen::VectorXd::Zero(3 * n);
    Eigen::MatrixXd d = Eigen::MatrixXd::Zero(3 * n, 3);
    for (const EfPair& e : collision.narrow_phase_list_ef) {
        Eigen::VectorXd w = Eigen::VectorXd::Zero(J.rows());
        const auto weights = CollisionPair::get_ef_pair_vertex_weights(e);
        const auto idx = CollisionPair::mask_ef_pair_indices(e);
        for (uint k = 0; k < 5; ++k) w[idx[k]] += weights[k];
        const Eigen::VectorXd c = J.transpose() * w;
        const Eigen::Vector3d dir = test::to_eigen(ef_pair_dir(e));
        const Eigen::Vector3d n_hat = dir.normalized();
        for (uint r = 0; r < n; ++r) {
            b.segment<3>(3 * r) += sign * e.scale * c[r] * dir;
            d.block<3, 3>(3 * r, 0) += c[r] * c[r] * e.scale * n_hat * n_hat.transpose();
        }
    }
    Eigen::VectorXd got_b(3 * n);
    Eigen::MatrixXd got_d(3 * n, 3);
    for (uint r = 0; r < n; ++r) {
        got_b.segment<3>(3 * r) = test::to_eigen(after.cgB[r]) - test::to_eigen(before.cgB[r]);
        got_d.block<3, 3>(3 * r, 0) = test::to_eigen(after.diag[r]) - test::to_eigen(before.diag[r]);
    }
    EXPECT_LT(test::fd_relative_error(got_b, b), 1e-4);
    EXPECT_LT(test::fd_relative_error(got_d, d), 1e-4);
    EXPECT_GT(b.norm(), 0.0);
}

/// A scene's pairs preprocessed for a method, with contours (and for GIA the classification
/// and the regions); the simulation record maps every vertex of the objects listed in
/// `affine` to one affine body (DOFs after the soft ones), the others to their own DOFs.
struct ResponseRun {
    HostRun run;
    HostSimulationData sim;
    ResponseRun(const TangledScene& s, bool gia, const std::vector<uint>& affine = {}) {
        SceneParams params;
        params.use_untangling = true;
        params.use_untangling_GIA = gia;
        params.use_untangling_ICM = !gia;
        run = test::preprocess(s, s.crossings, params);
        intersection_contour_construction_from_ext_adjacent(run.untangling, run.collision);
        if (gia) {
            host_identify_contour_type(run.untangling, run.collision, s.mesh);
            host_identify_region(run.untangling, run.collision, s.mesh);
            host_flood_filling(run.untangling, run.collision, s.mesh, s.sim);
        }
        sim.sa_x = s.sim.sa_x;
        const uint nv = s.mesh.num_verts;
        sim.sa_vert_to_dof.resize(nv);
        sim.sa_scaled_model_x.assign(nv, float3(0.0f));
        uint soft = 0;
        for (uint v = 0; v < nv; ++v) {
            if (std::find(affine.begin(), affine.end(), s.mesh.sa_vert_mesh_index[v]) == affine.end()) {
                sim.sa_vert_to_dof[v].value = soft++;
            }
        }
        for (uint v = 0; v < nv; ++v) {
            if (std::find(affine.begin(), affine.end(), s.mesh.sa_vert_mesh_index[v]) == affine.end()) continue;
            sim.sa_vert_to_dof[v].value = soft | VertexToDofMap::flag_is_rigid_body;
            sim.sa_scaled_model_x[v] = s.sim.sa_x[v] - float3(0.3f, 0.1f, 0.5f);
        }
        sim.num_dof = soft + (affine.empty() ? 0u : 4u);
    }
};

// ICM on the crossing grids, soft and with the wall as an affine body: every record gets its
// direction (shared by the contour, negated where the side differs from the first pair's)
// and stiffness; the terms equal the dense oracle over the DOFs, and an affine vertex adds
// into its body's four rows only (the system has fewer rows than vertices).
TEST(IcmGiaResponse, IcmResponseOnCrossingGrids) {
    const TangledScene s = test::crossing_grids(0.51f);
    for (const bool with_body : {false, true}) {
        SCOPED_TRACE(with_body);
        ResponseRun r(s, false, with_body ? std::vector<uint>{1u} : std::vector<uint>{});
        if (with_body) {
            ASSERT_LT(r.sim.num_dof, s.mesh.num_verts);
        }
        System before(r.sim.num_dof);
        System after = before;
        host_resolve_ICM(r.run.collision, r.run.untangling, s.mesh, r.sim, true);
        add_untangling_terms(r.run.collision, r.sim, 1.0f, after.terms());
        const auto& P = r.run.collision.narrow_phase_list_ef;
        const auto& I = r.run.collision.narrow_phase_list_ef_indices;
        const auto& u = r.run.untangling;
        ASSERT_EQ(u.intersection_contours.size(), 1u);
        const uint first = u.intersection_contours[0][0];
        const float3 shared = ef_pair_dir(P[first]);
        EXPECT_GT(glm::length(shared), 0.0f);
        EXPECT_LT(glm::length(shared), 0.01f);
        // The contour's direction is its pairs' unscaled gradients summed (negated where the
        // side differs from the first pair's) and scaled once, so a long contour is not
        // shrunk to a hundredth of its summed lengths.
        float3 sum(0.0f);
        for (const uint p : u.intersection_contours[0]) {
            const float3 g = icm_edge_face_gradient(s.mesh, r.sim.sa_x, I[p].x, I[p].y);
            const bool end = P[p].bary[0] == 0.0f || P[p].bary[0] == 1.0f;
            if (end) continue;
            sum += u.ef_pair_mesh_index[p] == u.ef_pair_mesh_index[first] ? g : -g;
        }
        const float3 expected = icm_scaled_direction(sum);
        EXPECT_LE(glm::length(shared - expected), 1e-6f * glm::length(expected)) << "|expected| " << glm::length(expected);
        EXPECT_GT(glm::length(shared), 1e-3f);
        for (uint p = 0; p < P.size(); ++p) {
            const bool agrees = u.ef_pair_mesh_index[p] == u.ef_pair_mesh_index[first];
            EXPECT_EQ(ef_pair_dir(P[p]), agrees ? shared : -shared) << p;
            const bool end = P[p].bary[0] == 0.0f || P[p].bary[0] == 1.0f;
            EXPECT_EQ(P[p].scale, end ? 0.0f : ef_pair_response_scale(s.mesh, I[p].x, I[p].y)) << p;
        }
        expect_terms_of_records(r.run.collision, r.sim, before, after, 1.0f);
    }

    // Without the contour average each pair keeps its own direction; a pair whose edge lies
    // in its face's plane ends as (0, 1, 0) with stiffness 0.
    ResponseRun r(s, false);
    r.run.collision.narrow_phase_list_ef[0].bary[0] = 1.0f;  // at an edge end: stiffness 0
    // Lay the edge of a pair through a grid face (the plane y = 0) into that plane.
    const auto& I = r.run.collision.narrow_phase_list_ef_indices;
    uint flat = 1;
    while (flat < I.size() && s.mesh.sa_face_mesh_index[I[flat].y] != s.mesh.sa_vert_mesh_index[0]) ++flat;
    ASSERT_LT(flat, I.size());
    const uint2 ab = s.mesh.sa_edges[I[flat].x];
    r.sim.sa_x[ab.y].y = r.sim.sa_x[ab.x].y;
    ASSERT_EQ(r.sim.sa_x[s.mesh.sa_faces[I[flat].y].x].y, 0.0f);
    System before(r.sim.num_dof);
    System after = before;
    host_resolve_ICM(r.run.collision, r.run.untangling, s.mesh, r.sim, false);
    add_untangling_terms(r.run.collision, r.sim, 1.0f, after.terms());
    const auto& P = r.run.collision.narrow_phase_list_ef;
    EXPECT_EQ(P[0].scale, 0.0f);
    EXPECT_EQ(ef_pair_dir(P[flat]), float3(0, 1, 0));
    EXPECT_EQ(P[flat].scale, 0.0f);
    expect_terms_of_records(r.run.collision, r.sim, before, after, 1.0f);
}

/// A 6 x 6 grid (spacing 0.25, y = 0.35) over a box of side 0.6 (top face at y = 0.3) with
/// the four grid vertices over the top face's middle lowered to y = 0.2, into the box: one
/// closed curve on the top face around the dent.
TangledScene grid_dented_into_box() {
    Initializer::WorldData grid = test::cloth_grid(6, 0.25f);
    for (auto& x : grid.mesh.positions) {
        x[1] = std::hypot(x[0] - 0.62f, x[2] - 0.62f) < 0.22f ? 0.2f : 0.35f;
    }
    return TangledScene({grid, test::cloth_box(0.6f, {0.62f, 0.0f, 0.62f})});
}

/// The same grid flat at y = 0, through the box's four walls: one closed curve around it.
TangledScene grid_through_box() {
    return TangledScene({test::cloth_grid(6, 0.25f), test::cloth_box(0.6f, {0.62f, 0.03f, 0.66f})});
}

// GIA: pushes of at most 0.004 per pair on closed contours; on a BIBI contour every pair
// takes ±D (0.001 ≤ |D| ≤ 0.002) along the line between the boundary crossings, +D on side 1.
// The gradient terms have the sign opposite to ICM's (dense oracle), also with a body.
TEST(IcmGiaResponse, GiaResponse) {
    const TangledScene bibi = test::crossing_grids(0.51f);
    for (const bool with_body : {false, true}) {
        SCOPED_TRACE(with_body);
        ResponseRun r(bibi, true, with_body ? std::vector<uint>{0u} : std::vector<uint>{});
        const auto& u = r.run.untangling;
        ASSERT_EQ(u.contour_types.size(), 1u);
        ASSERT_EQ(u.contour_types[0].type, ContourType::BIBI);
        System before(r.sim.num_dof);
        System after = before;
        host_resolve_GIA(r.run.collision, u, bibi.mesh, r.sim);
        add_untangling_terms(r.run.collision, r.sim, -1.0f, after.terms());
        const auto& P = r.run.collision.narrow_phase_list_ef;
        uint l = u.contour_types[0].boundary_pairs[0], m = u.contour_types[0].boundary_pairs[1];
        if (u.ef_pair_mesh_index[l] == 1 && u.ef_pair_mesh_index[m] == 0) std::swap(l, m);
        const auto point = [&](uint p) {
            const auto idx = CollisionPair::mask_ef_pair_indices(P[p]);
            return P[p].bary[0] * r.sim.sa_x[idx[0]] + (1.0f - P[p].bary[0]) * r.sim.sa_x[idx[1]];
        };
        const float3 v = point(m) - point(l);
        const float3 D = glm::normalize(v) * std::min(glm::length(v) + 0.001f, 0.002f);
        EXPECT_GE(glm::length(D), 0.001f);
        EXPECT_LE(glm::length(D), 0.002f + 1e-7f);
        for (uint p = 0; p < P.size(); ++p) {
            EXPECT_LT(glm::length(ef_pair_dir(P[p]) - (u.ef_pair_mesh_index[p] != 0 ? D : -D)), 1e-7f) << p;
        }
        expect_terms_of_records(r.run.collision, r.sim, before, after, -1.0f);
    }

    const TangledScene dent = grid_dented_into_box();
    ResponseRun r(dent, true);
    ASSERT_EQ(r.run.untangling.contour_types.size(), 1u);
    ASSERT_EQ(r.run.untangling.contour_types[0].type, ContourType::Closed);
    System before(r.sim.num_dof);
    System after = before;
    EXPECT_TRUE(host_resolve_GIA(r.run.collision, r.run.untangling, dent.mesh, r.sim).empty());
    add_untangling_terms(r.run.collision, r.sim, -1.0f, after.terms());
    uint pushed = 0;
    for (const EfPair& e : r.run.collision.narrow_phase_list_ef) {
        const float len = glm::length(ef_pair_dir(e));
        if (e.scale == 0.0f) {
            EXPECT_EQ(ef_pair_dir(e), float3(0, 1, 0));
            continue;
        }
        // Two edge-vertex pushes of 0.001 to 0.002 each, possibly opposed.
        ++pushed;
        EXPECT_GT(len, 0.0f);
        EXPECT_LE(len, 0.004f + 1e-6f);
    }
    EXPECT_GT(pushed, 0u);
    expect_terms_of_records(r.run.collision, r.sim, before, after, -1.0f);
}

// Which contours have opposed pushes: the pairs' pushes taken as the motion of one side
// against the other (negated on the pairs of the side the contour's first pair is not on),
// summed over the contour, against a share of the sum of their lengths: half for GIA (other
// contours apart; BIBI and Undefined contours and contours without pushes are not tested),
// icm_min_push_agreement for ICM (pushes that cancel to rounding).
TEST(IcmGiaResponse, ContoursWithOpposedPushes) {
    struct Case {
        const char* name;
        ContourType type;
        std::vector<std::pair<uint, float3>> pairs;  // (side, push)
        bool held;      // by GIA
        bool icm_held;  // at ICM's agreement
    };
    const float3 up(0, 0.002f, 0), side_x(0.002f, 0, 0), side_z(0, 0, 0.002f);
    const Case cases[] = {
        {"aligned", ContourType::Closed, {{0, up}, {0, up}, {1, -up}}, false, false},
        {"opposed on side 0", ContourType::Closed, {{0, side_x}, {0, -side_x}, {1, -up}}, true, false},
        // Side 1's pairs outweigh side 0's opposed ones: 0.008 against 0.012.
        {"opposed on the lighter side", ContourType::BBII, {{0, side_x}, {0, -side_x}, {1, up}, {1, up}, {1, up}, {1, up}},
         false, false},
        {"both sides pushed the same way", ContourType::Closed, {{0, up}, {1, up}}, true, true},
        // Four walls and one push up: |Σ| = 0.00283 against 0.008.
        {"four walls", ContourType::Closed, {{0, side_x}, {0, -side_x}, {0, side_z}, {0, up}}, true, false},
        // Exactly half: 0.004 against 0.008.
        {"half", ContourType::Eight, {{0, side_x}, {0, -side_x}, {0, up}, {0, up}}, false, false},
        // |Σ| is 1e-5 and 1e-3 of the summed lengths.
        {"cancelled to 1e-5", ContourType::Closed, {{0, side_x}, {0, -side_x * (1.0f - 2e-5f)}}, true, true},
        {"cancelled to 1e-3", ContourType::Closed, {{0, side_x}, {0, -side_x * (1.0f - 2e-3f)}}, true, false},
        {"no push", ContourType::Closed, {{0, float3(0.0f)}, {1, float3(0.0f)}}, false, false},
        {"BIBI is not tested by GIA", ContourType::BIBI, {{0, side_x}, {0, -side_x}}, false, true},
        {"Undefined is not tested by GIA", ContourType::Undefined, {{0, side_x}, {0, -side_x}}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Contour 0 is the case, contour 1 a pair of opposed pushes that must not leak into it.
        HostUntanglingData u;
        std::vector<float3> pushes;
        u.intersection_contours.resize(2);
        u.contour_types.resize(2);
        u.contour_types[0].type = c.type;
        u.contour_types[1].type = ContourType::LL;
        const auto add = [&](uint contour, uint side, const float3& push) {
            u.intersection_contours[contour].push_back(static_cast<uint>(pushes.size()));
            pushes.push_back(push);
            u.ef_pair_mesh_index.push_back(side);
            u.ef_pair_contour_index.push_back(contour);
        };
        add(1, 0, up);
        add(1, 0, -up);
        for (const auto& [side, push] : c.pairs) add(0, side, push);
        const std::vector<uint> expected = c.held ? std::vector<uint>{0u, 1u} : std::vector<uint>{1u};
        EXPECT_EQ(gia_contours_with_opposed_pushes(u, pushes), expected);
        EXPECT_EQ(pushes_oppose(sum_contour_pushes(u, 0, pushes), icm_min_push_agreement), c.icm_held);
        // Pairs past the list (contours of an earlier one) are left out.
        u.intersection_contours[0].push_back(static_cast<uint>(pushes.size()));
        u.ef_pair_mesh_index.push_back(1);
        EXPECT_EQ(gia_contours_with_opposed_pushes(u, pushes), expected);
    }
}

// A grid through the four walls of a box: the pushes of the grid's pairs pull it toward
// opposite walls, so GIA leaves the contour without response (every record scale 0, no
// term); the grid dented into the box's top face keeps its response (GiaResponse above).
TEST(IcmGiaResponse, GiaLeavesAContourWithOpposedPushes) {
    const TangledScene box = grid_through_box();
    ResponseRun r(box, true);
    const auto& u = r.run.untangling;
    ASSERT_EQ(u.contour_types.size(), 1u);
    ASSERT_EQ(u.contour_types[0].type, ContourType::Closed);
    System before(r.sim.num_dof);
    System after = before;
    EXPECT_EQ(host_resolve_GIA(r.run.collision, u, box.mesh, r.sim), std::vector<uint>{0u});
    for (const EfPair& e : r.run.collision.narrow_phase_list_ef) {
        EXPECT_EQ(e.scale, 0.0f);
        EXPECT_EQ(ef_pair_dir(e), float3(0, 1, 0));
    }
    add_untangling_terms(r.run.collision, r.sim, -1.0f, after.terms());
    EXPECT_EQ(after.cgB, before.cgB);
    EXPECT_EQ(after.diag, before.diag);
}

// A contour touches a closed body when an edge or a face of one of its pairs lies on a mesh
// object with faces and no open edge: the grid through the box and the grid dented into it
// do, the crossing grids do not (GIA holds a contour with opposed pushes only there).
TEST(IcmGiaResponse, ContoursMeetingAClosedBody) {
    const std::pair<const char*, TangledScene> cases[] = {
        {"grid through a box", grid_through_box()},
        {"grid dented into a box", grid_dented_into_box()},
        {"crossing grids, BBII", test::crossing_grids(0.11f)},
        {"crossing grids, BIBI", test::crossing_grids(0.51f)},
    };
    for (const auto& [name, scene] : cases) {
        SCOPED_TRACE(name);
        ResponseRun r(scene, true);
        ASSERT_EQ(r.run.untangling.intersection_contours.size(), 1u);
        EXPECT_EQ(contour_meets_closed_body(r.run.untangling, r.run.collision, scene.mesh, closed_mesh_objects(scene.mesh), 0),
                  std::string_view(name).find("box") != std::string_view::npos);
    }
}

// The contours without response: every current pair of the contour has scale 0 (a pair past
// the pair count is not current); one pair with a response keeps the contour out.
TEST(IcmGiaResponse, ContoursWithoutResponse) {
    HostUntanglingData u;
    u.intersection_contours = {{0, 1}, {2}, {3, 4}, {}};
    HostCollisionData collision;
    collision.narrow_phase_count.assign(narrow_phase_slot_ef + 1, 0u);
    for (const float scale : {0.0f, 0.0f, 1.0f, 0.0f, 2.0f}) {
        EfPair e;
        e.scale = scale;
        collision.narrow_phase_list_ef.push_back(e);
        collision.narrow_phase_list_ef_indices.push_back(uint2(0u));
    }
    collision.narrow_phase_count[narrow_phase_slot_ef] = 5;
    EXPECT_EQ(contours_without_response(u, collision), (std::vector<uint>{0, 3}));
    collision.narrow_phase_count[narrow_phase_slot_ef] = 4;
    EXPECT_EQ(contours_without_response(u, collision), (std::vector<uint>{0, 2, 3}));
}

// ICM on the same grid through the box: its pairs' gradients cancel over the contour (the
// box's section does not change as the grid shifts), so ICM leaves the contour without
// response (every record scale 0, no term) and returns it, with the contour average or
// without (the pairs' own pushes would pull the grid toward opposite walls). The grid dented
// into the box and the crossing grids keep their response.
TEST(IcmGiaResponse, IcmLeavesAContourWhoseGradientsCancel) {
    const TangledScene box = grid_through_box();
    for (const bool accumulate : {true, false}) {
        SCOPED_TRACE(fmt::format("accumulate {}", accumulate));
        {
            ResponseRun r(box, false);
            ASSERT_EQ(r.run.untangling.intersection_contours.size(), 1u);
            // Each pair has a direction of its own: the hold, not a zero gradient, leaves it out.
            const auto& I = r.run.collision.narrow_phase_list_ef_indices;
            ASSERT_TRUE(std::any_of(I.begin(), I.end(), [&](const uint2& ef) {
                return glm::length(icm_edge_face_gradient(box.mesh, r.sim.sa_x, ef.x, ef.y)) > 0.1f;
            }));
            System before(r.sim.num_dof);
            System after = before;
            EXPECT_EQ(host_resolve_ICM(r.run.collision, r.run.untangling, box.mesh, r.sim, accumulate),
                      std::vector<uint>{0u});
            for (const EfPair& e : r.run.collision.narrow_phase_list_ef) {
                EXPECT_EQ(e.scale, 0.0f);
                EXPECT_EQ(ef_pair_dir(e), float3(0, 1, 0));
            }
            add_untangling_terms(r.run.collision, r.sim, 1.0f, after.terms());
            EXPECT_EQ(after.cgB, before.cgB);
            EXPECT_EQ(after.diag, before.diag);
        }
        for (const TangledScene& freed : {grid_dented_into_box(), test::crossing_grids(0.51f)}) {
            ResponseRun r(freed, false);
            EXPECT_TRUE(host_resolve_ICM(r.run.collision, r.run.untangling, freed.mesh, r.sim, accumulate).empty());
            const auto& P = r.run.collision.narrow_phase_list_ef;
            EXPECT_TRUE(std::any_of(P.begin(), P.end(), [](const EfPair& e) { return e.scale > 0.0f; }));
        }
    }
}

// A contour with pairs on both sides (a horizontal grid's edges through a vertical grid's
// faces and the other way round), built by hand with either side's pair first. A pair moves
// its own edge against its own face, so without the contour average its direction is that of
// its own edge through its own face on both sides, never negated; with the average it is the
// contour's direction, negated on the side the first pair is not on. In both modes the
// records do not depend on which side's pair the contour lists first (to rounding: the
// contour's sum is taken in another order).
TEST(IcmGiaResponse, IcmDirectionsDoNotDependOnTheContoursFirstPair) {
    const TangledScene s = test::crossing_grids(0.51f);
    const ResponseRun base(s, false);
    const auto& I = base.run.collision.narrow_phase_list_ef_indices;
    const uint n = static_cast<uint>(I.size());
    // Side 0: the edge is the horizontal grid's (object 0), side 1: the vertical grid's.
    std::vector<uint> sides(n);
    for (uint p = 0; p < n; ++p) sides[p] = s.mesh.sa_edge_mesh_index[I[p].x] == 0u ? 0u : 1u;
    ASSERT_TRUE(std::count(sides.begin(), sides.end(), 0u) > 0 && std::count(sides.begin(), sides.end(), 1u) > 0);
    for (const bool accumulate : {false, true}) {
        SCOPED_TRACE(fmt::format("accumulate {}", accumulate));
        std::vector<std::vector<EfPair>> records;
        for (const uint first_side : {0u, 1u}) {
            SCOPED_TRACE(fmt::format("first pair on side {}", first_side));
            ResponseRun r(s, false);
            HostUntanglingData& u = r.run.untangling;
            std::vector<uint> contour(n);
            for (uint p = 0; p < n; ++p) contour[p] = p;
            std::stable_partition(contour.begin(), contour.end(), [&](uint p) { return sides[p] == first_side; });
            u.intersection_contours = {contour};
            u.ef_pair_contour_index.assign(n, 0u);
            u.ef_pair_mesh_index = sides;
            EXPECT_TRUE(host_resolve_ICM(r.run.collision, u, s.mesh, r.sim, accumulate).empty());
            const auto& P = r.run.collision.narrow_phase_list_ef;
            if (!accumulate) {
                uint responding[2] = {0, 0};
                for (uint p = 0; p < n; ++p) {
                    const float3 own = icm_scaled_direction(icm_edge_face_gradient(s.mesh, r.sim.sa_x, I[p].x, I[p].y));
                    if (P[p].scale == 0.0f) continue;
                    ++responding[sides[p]];
                    EXPECT_EQ(ef_pair_dir(P[p]), own) << "pair " << p << " on side " << sides[p];
                }
                EXPECT_GT(responding[0], 0u);
                EXPECT_GT(responding[1], 0u);
            }
            records.push_back(P);
        }
        // The two orders sum the contour's gradients in different orders: equal to rounding.
        for (uint p = 0; p < n; ++p) {
            const float3 d = ef_pair_dir(records[0][p]);
            EXPECT_LE(glm::length(d - ef_pair_dir(records[1][p])), 1e-5f * glm::length(d)) << "pair " << p;
            EXPECT_EQ(records[0][p].scale, records[1][p].scale) << "pair " << p;
        }
    }
}

// The solved system: with a mass-like diagonal m·I, the untangling diagonal blocks and the
// coupling product (applied column by column) form a symmetric positive definite matrix, and
// its solution for the untangling right-hand side moves every responding pair along its
// direction (ICM, with the contour average or with the pairs' own directions) or against it
// (GIA), with an affine body among the vertices too.
TEST(IcmGiaResponse, SolvedSystemMovesPairsAlongTheirResponse) {
    const TangledScene s = test::crossing_grids(0.51f);
    struct Mode {
        const char* name;
        bool gia;
        bool accumulate;  // ICM's contour average
    };
    for (const Mode mode : {Mode{"ICM", false, true}, Mode{"ICM per pair", false, false}, Mode{"GIA", true, true}}) {
        const bool gia = mode.gia;
        for (const bool with_body : {false, true}) {
            SCOPED_TRACE(testing::Message() << mode.name << (with_body ? " with a body" : ""));
            ResponseRun r(s, gia, with_body ? std::vector<uint>{1u} : std::vector<uint>{});
            const uint n = r.sim.num_dof;
            r.sim.sa_dof_locks.assign(n, 0u);
            const float m = 1e3f;
            System sys(n);
            sys.cgB.assign(n, float3(0.0f));
            sys.diag.assign(n, float3x3(m));
            if (gia) {
                host_resolve_GIA(r.run.collision, r.run.untangling, s.mesh, r.sim);
            } else {
                host_resolve_ICM(r.run.collision, r.run.untangling, s.mesh, r.sim, mode.accumulate);
            }
            add_untangling_terms(r.run.collision, r.sim, gia ? -1.0f : 1.0f, sys.terms());
            Eigen::MatrixXd A = Eigen::MatrixXd::Zero(3 * n, 3 * n);
            for (uint col = 0; col < n; ++col) {
                for (int k = 0; k < 3; ++k) {
                    std::vector<float3> x(n, float3(0.0f)), y(n, float3(0.0f));
                    x[col][k] = 1.0f;
                    y[col] = sys.diag[col] * x[col];
                    host_spmv_ICM(r.run.collision, r.sim, x, y, true);
                    for (uint row = 0; row < n; ++row) A.block<3, 1>(3 * row, 3 * col + k) = test::to_eigen(y[row]);
                }
            }
            EXPECT_LT(test::fd_relative_error(A, A.transpose()), 1e-6);
            Eigen::VectorXd b(3 * n);
            for (uint row = 0; row < n; ++row) b.segment<3>(3 * row) = test::to_eigen(sys.cgB[row]);
            const Eigen::LLT<Eigen::MatrixXd> llt(A);
            ASSERT_EQ(llt.info(), Eigen::Success);
            const Eigen::VectorXd dq = llt.solve(b);
            const Eigen::MatrixXd J = dof_jacobian(r.sim);
            uint responding = 0;
            for (const EfPair& e : r.run.collision.narrow_phase_list_ef) {
                if (e.scale == 0.0f) continue;
                ++responding;
                const auto idx = CollisionPair::mask_ef_pair_indices(e);
                const auto w = CollisionPair::get_ef_pair_vertex_weights(e);
                Eigen::Vector3d dr = Eigen::Vector3d::Zero();
                for (uint k = 0; k < 5; ++k)
                    for (uint d = 0; d < n; ++d) dr += w[k] * J(idx[k], d) * dq.segment<3>(3 * d);
                const double along = dr.dot(test::to_eigen(icm_unit_direction(e)));
                EXPECT_GT(gia ? -along : along, 0.0);
            }
            EXPECT_GT(responding, 0u);
        }
    }
}

// With no pairs neither method touches the system.
TEST(IcmGiaResponse, NoPairsNoTerms) {
    const TangledScene s = test::crossing_grids(0.51f);
    for (const bool gia : {false, true}) {
        ResponseRun r(s, gia);
        r.run.collision.narrow_phase_count[narrow_phase_slot_ef] = 0;
        System before(r.sim.num_dof);
        System after = before;
        if (gia) {
            host_resolve_GIA(r.run.collision, r.run.untangling, s.mesh, r.sim);
            add_untangling_terms(r.run.collision, r.sim, -1.0f, after.terms());
        } else {
            host_resolve_ICM(r.run.collision, r.run.untangling, s.mesh, r.sim, true);
            add_untangling_terms(r.run.collision, r.sim, 1.0f, after.terms());
        }
        EXPECT_EQ(after.cgB, before.cgB);
        EXPECT_EQ(after.diag, before.diag);
    }
}

// A NaN ICM direction follows from positions: a non-finite one, or an edge so long and so
// nearly in its face's plane (here 2e13 long, 2e-7 across the plane) that the square of its
// gradient passes the float range. It is the frame's non-finite error on any worker count,
// with or without the contour average.
TEST(IcmGiaResponse, NonFiniteIcmDirectionIsTheFramesError) {
    const TangledScene s = test::crossing_grids(0.51f);
    for (const bool accumulate : {true, false}) {
        for (const uint workers : {1u, 8u}) {
            SCOPED_TRACE(fmt::format("accumulate {}, workers {}", accumulate, workers));
            compute::Scheduler scheduler(workers);
            scheduler.bind();
            ResponseRun r(s, false);
            r.sim.sa_x[r.run.collision.narrow_phase_list_ef[0].indices[2]].x = std::numeric_limits<float>::quiet_NaN();
            qrl_test::expect_error<NonFiniteSystemError>(
                [&] { host_resolve_ICM(r.run.collision, r.run.untangling, s.mesh, r.sim, accumulate); },
                "ICM gradient exists NAN");

            // One pair: the edge (a, b) through the face y = 0, its face (a b c) upright.
            EdgeThroughFace long_edge(float3(-1e13f, -1e-7f, 0.25f), float3(1e13f, 1e-7f, 0.25f),
                                      {float3(0.0f, 1.0f, 0.25f)});
            const float3 g = icm_edge_face_gradient(long_edge.mesh, long_edge.x, 0, 0);
            ASSERT_TRUE(std::isfinite(g.x) && std::isfinite(g.y) && std::isfinite(g.z));
            ASSERT_FALSE(std::isfinite(glm::dot(g, g)));
            long_edge.mesh.sa_rest_face_area = {0.5f, 1.0f};
            long_edge.mesh.sa_rest_edge_area = {0.3f};
            HostSimulationData sim;
            sim.sa_x = long_edge.x;
            EfPair e;
            const uint vertices[5] = {3u, 4u, 0u, 1u, 2u};
            std::copy(std::begin(vertices), std::end(vertices), e.indices);
            e.bary[0] = 0.5f;
            HostCollisionData collision = TangledScene::collision_with({});
            collision.narrow_phase_list_ef = {e};
            collision.narrow_phase_list_ef_indices = {uint2(0u, 0u)};
            collision.narrow_phase_count[narrow_phase_slot_ef] = 1;
            HostUntanglingData u;
            u.intersection_contours = {{0u}};
            u.ef_pair_contour_index = {0u};
            u.ef_pair_mesh_index = {0u};
            qrl_test::expect_error<NonFiniteSystemError>(
                [&] { host_resolve_ICM(collision, u, long_edge.mesh, sim, accumulate); }, "ICM gradient exists NAN");
            scheduler.unbind();
        }
    }
}

// GIA's stiffness comes from rest areas the scene's bounds keep finite, and its directions
// are reset when not finite: a non-finite stiffness is a broken invariant.
TEST(IcmGiaResponseDeathTest, NonFiniteGiaStiffnessIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TangledScene s = test::crossing_grids(0.51f);
    EXPECT_DEATH(
        {
            ResponseRun r(s, true);
            HostMeshData mesh = s.mesh;
            mesh.sa_rest_face_area.assign(mesh.sa_rest_face_area.size(), std::numeric_limits<float>::infinity());
            host_resolve_GIA(r.run.collision, r.run.untangling, mesh, r.sim);
        },
        "GIA-ICM gradient exists NAN");
}

}  // namespace
}  // namespace qrl
