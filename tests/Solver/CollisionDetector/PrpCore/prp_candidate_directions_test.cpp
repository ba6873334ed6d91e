#include "Solver/CollisionDetector/PrpCore/prp_candidate_directions.h"

#include "support/log_capture.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

using namespace qrl;

const float nan_f = std::numeric_limits<float>::quiet_NaN();

/// Vertices at `x` with rest areas `area`.
struct DirectionScene {
    HostMeshData mesh;
    HostSimulationData sim;
    DirectionScene(std::vector<float3> x, std::vector<float> area) {
        mesh.num_verts = static_cast<uint>(x.size());
        mesh.sa_rest_vert_area = std::move(area);
        sim.sa_x = std::move(x);
    }
};

void expect_vec_near(const float3& a, const float3& b, float tol = 1e-5f) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

float3x3 symmetric(const Eigen::Matrix3f& m) {
    float3x3 out;
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) out[c][r] = m(r, c);
    }
    return out;
}

TEST(PrpWeightedMean, Table) {
    const std::vector<float3> v = {float3(1, 0, 0), float3(0, 2, 0), float3(0, 0, 4)};
    expect_vec_near(get_weighted_mean(v, {}), float3(1.0f / 3, 2.0f / 3, 4.0f / 3));
    expect_vec_near(get_weighted_mean(v, {0, 0, 0}), float3(1.0f / 3, 2.0f / 3, 4.0f / 3));
    expect_vec_near(get_weighted_mean(v, {1, 1, 2}), float3(0.25f, 0.5f, 2.0f));
    expect_vec_near(get_weighted_mean(v, {0, 0, 5}), float3(0, 0, 4));
}

using PrpCandidateDirectionsDeathTest = ::testing::Test;

TEST(PrpCandidateDirectionsDeathTest, EmptyOrMismatchedInputsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(get_weighted_mean({}, {}), "get_weighted_mean requires at least one value.");
    EXPECT_DEATH(get_weighted_mean({float3(0.0f)}, {1.0f, 2.0f}), "get_weighted_mean value count 1 != weight count 2.");
    EXPECT_DEATH(compute_inner_lda_direction({}, {}), "Cannot compute LDA direction with zero points.");
}

// Random symmetric matrices: unit, mutually orthogonal eigenvectors with ascending
// eigenvalues that satisfy M v = λ v.
TEST(PrpEigenvectors, RandomSymmetricMatrices) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int trial = 0; trial < 50; ++trial) {
        Eigen::Matrix3f A;
        for (int i = 0; i < 9; ++i) A(i / 3, i % 3) = u(rng);
        const Eigen::Matrix3f M = A * A.transpose() + 0.01f * Eigen::Matrix3f::Identity();
        const std::array<float3, 3> e = compute_all_eigenvectors(symmetric(M));
        float previous = -1.0f;
        for (int k = 0; k < 3; ++k) {
            const Eigen::Vector3f v(e[k].x, e[k].y, e[k].z);
            EXPECT_NEAR(v.norm(), 1.0f, 1e-5f);
            const float lambda = v.dot(M * v);
            EXPECT_LT((M * v - lambda * v).norm(), 1e-4f * (1.0f + M.norm()));
            EXPECT_GE(lambda, previous - 1e-5f);
            previous = lambda;
            for (int j = 0; j < k; ++j) EXPECT_NEAR(glm::dot(e[k], e[j]), 0.0f, 1e-4f);
        }
    }
    // A diagonal matrix: the axes in ascending order of the diagonal.
    Eigen::Matrix3f D = Eigen::Vector3f(3.0f, 1.0f, 2.0f).asDiagonal();
    const std::array<float3, 3> e = compute_all_eigenvectors(symmetric(D));
    EXPECT_NEAR(std::fabs(e[0].y), 1.0f, 1e-6f);
    EXPECT_NEAR(std::fabs(e[1].z), 1.0f, 1e-6f);
    EXPECT_NEAR(std::fabs(e[2].x), 1.0f, 1e-6f);
}

// Degenerate and non-finite matrices give the fallback axes; a NaN entry does so silently.
TEST(PrpEigenvectors, FallbacksWithoutWarning) {
    const std::array<float3, 3> fallback = {float3(0, 1, 0), float3(1, 0, 0), float3(0, 0, 1)};
    Eigen::Matrix3f with_nan = Eigen::Matrix3f::Identity();
    with_nan(1, 2) = with_nan(2, 1) = nan_f;
    Eigen::Matrix3f negative_trace = -Eigen::Matrix3f::Identity();
    qrl_test::LogCapture log;
    testing::internal::CaptureStdout();
    for (const Eigen::Matrix3f& m : {Eigen::Matrix3f(Eigen::Matrix3f::Zero()), with_nan, negative_trace,
                                     Eigen::Matrix3f(1e-12f * Eigen::Matrix3f::Identity())}) {
        EXPECT_EQ(compute_all_eigenvectors(symmetric(m)), fallback);
    }
    Eigen::Matrix3f vectors = Eigen::Matrix3f::Random();
    Eigen::Vector3f values = Eigen::Vector3f::Random();
    EXPECT_FALSE(eigen_decomposition_symmetric(with_nan, vectors, values));
    EXPECT_EQ(vectors, Eigen::Matrix3f(Eigen::Matrix3f::Identity()));
    EXPECT_EQ(values, Eigen::Vector3f(Eigen::Vector3f::Zero()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(log.text(), "");
}

// Plane normals: collinear points give a direction perpendicular to their line; a single
// point or zero weights give (0, 1, 0); points in a tilted plane give its normal.
TEST(PrpPlaneNormal, Table) {
    const float3 line = glm::normalize(float3(1, 2, 0.5f));
    const std::vector<float3> collinear = {0.0f * line, 1.0f * line, 2.5f * line};
    const float3 n = compute_inner_lda_direction(collinear, {1, 2, 1});
    EXPECT_NEAR(glm::length(n), 1.0f, 1e-5f);
    EXPECT_NEAR(glm::dot(n, line), 0.0f, 1e-4f);
    EXPECT_EQ(compute_inner_lda_direction({float3(1, 2, 3)}, {1}), float3(0, 1, 0));
    EXPECT_EQ(compute_inner_lda_direction(collinear, {0, 0, 0}), float3(0, 1, 0));
    const float3 normal = glm::normalize(float3(0.3f, -1.0f, 0.2f));
    const float3 t0 = glm::normalize(glm::cross(normal, float3(1, 0, 0)));
    const float3 t1 = glm::cross(normal, t0);
    std::vector<float3> plane;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 3; ++j) plane.push_back(float(i) * t0 + float(j) * 0.7f * t1 + float3(1, 1, 1));
    }
    const float3 m = compute_inner_lda_direction(plane, {});
    EXPECT_NEAR(std::fabs(glm::dot(m, normal)), 1.0f, 1e-4f);
}

// Anchors all at the contour's centre: zero scatter, so the six fallback axes come first
// and the two side directions fall back to (1,0,0) and (0,0,1); the mesh centroid also
// sits at the centre, so there is no global pair.
TEST(PrpCandidateDirections, ZeroScatterFallsBackToTheAxes) {
    const float3 p(0.2f, 0.4f, -0.1f);
    const DirectionScene s({p, p, p}, {0.5f, 0.25f, 1.0f});
    const std::vector<float3> dirs = get_raycasting_direction({p, p}, {1.0f, 3.0f}, {0u, 2u}, {1u}, s.sim, s.mesh);
    const std::vector<float3> expected = {float3(0, 1, 0),  float3(0, -1, 0), float3(1, 0, 0), float3(-1, 0, 0),
                                          float3(0, 0, 1),  float3(0, 0, -1), float3(1, 0, 0), float3(0, 0, 1)};
    EXPECT_EQ(dirs, expected);
}

// The general case against an oracle in double precision: axes up to sign, the side
// directions and the global pair, every entry of unit length.
TEST(PrpCandidateDirections, AgreeWithADoublePrecisionOracle) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f), a(0.0f, 0.3f);
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        std::vector<float3> x(12);
        std::vector<float> area(12);
        for (uint v = 0; v < 12; ++v) {
            x[v] = float3(u(rng), 0.3f * u(rng), u(rng)) + float3(trial % 3 == 0 ? 2.0f : 0.0f);
            area[v] = a(rng);
        }
        const DirectionScene s(x, area);
        const std::vector<float3> points = {float3(0.1f, 0.0f, 0.2f), float3(-0.2f, 0.05f, 0.1f)};
        const std::vector<float> weights = {0.5f, 1.5f};
        const std::vector<uint> side0 = {0, 1, 2, 3}, side1 = {4, 5, 6};
        const std::vector<float3> dirs = get_raycasting_direction(points, weights, side0, side1, s.sim, s.mesh);
        ASSERT_EQ(dirs.size(), 10u);
        for (const float3& d : dirs) EXPECT_NEAR(glm::length(d), 1.0f, 1e-5f);

        const auto dvec = [](const float3& v) { return Eigen::Vector3d(v.x, v.y, v.z); };
        const Eigen::Vector3d b = (0.5 * dvec(points[0]) + 1.5 * dvec(points[1])) / 2.0;
        Eigen::Matrix3d S = Eigen::Matrix3d::Zero();
        std::array<Eigen::Vector3d, 2> centroid;
        for (int side = 0; side < 2; ++side) {
            Eigen::Vector3d sum = Eigen::Vector3d::Zero();
            double W = 0.0;
            for (const uint v : side == 0 ? side0 : side1) {
                const double w = std::max(double(area[v]), 1e-8);
                S += w * (dvec(x[v]) - b) * (dvec(x[v]) - b).transpose();
                sum += w * dvec(x[v]);
                W += w;
            }
            centroid[side] = sum / W;
        }
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(S);
        for (int k = 0; k < 3; ++k) {
            const Eigen::Vector3d e = solver.eigenvectors().col(k);
            EXPECT_NEAR(std::fabs(dvec(dirs[2 * k]).dot(e)), 1.0, 1e-3);
            expect_vec_near(dirs[2 * k + 1], -dirs[2 * k], 0.0f);
        }
        for (int side = 0; side < 2; ++side) {
            const Eigen::Vector3d d = (b - centroid[side]).normalized();
            EXPECT_NEAR(dvec(dirs[6 + side]).dot(d), 1.0, 1e-4);
        }
        Eigen::Vector3d g = Eigen::Vector3d::Zero();
        double W = 0.0;
        for (uint v = 0; v < 12; ++v) {
            const double w = std::max(double(area[v]), 1e-8);
            g += w * dvec(x[v]);
            W += w;
        }
        const Eigen::Vector3d d = (b - g / W).normalized();
        EXPECT_NEAR(dvec(dirs[8]).dot(d), 1.0, 1e-4);
        expect_vec_near(dirs[9], -dirs[8], 0.0f);
    }
}

// A side without anchors has its centroid at the centre: its direction is the fallback
// eigenvector (e2 for side 1). A mesh whose total weight is not above 1e-8 adds no global
// pair.
TEST(PrpCandidateDirections, SideWithoutAnchorsAndWeightlessMesh) {
    const DirectionScene s({float3(1, 0, 0), float3(0, 2, 0), float3(0, 0, 3)}, {1.0f, 1.0f, 1.0f});
    const std::vector<float3> dirs =
        get_raycasting_direction({float3(0.5f, 0.5f, 0.5f)}, {1.0f}, {0u, 1u, 2u}, {}, s.sim, s.mesh);
    ASSERT_EQ(dirs.size(), 10u);
    EXPECT_EQ(dirs[7], dirs[4]);  // +e2

    const DirectionScene light({float3(4, 4, 4)}, {0.0f});
    const std::vector<float3> few =
        get_raycasting_direction({float3(0, 0, 0), float3(1, 0, 0)}, {}, {0u}, {0u}, light.sim, light.mesh);
    EXPECT_EQ(few.size(), 8u);
}

// A non-finite anchor position makes the scatter matrix non-finite: the fallback axes and
// side directions, and no warning or matrix print.
TEST(PrpCandidateDirections, NaNScatterFallsBackSilently) {
    const DirectionScene s({float3(nan_f, 0, 0), float3(0, 1, 0)}, {1.0f, 1.0f});
    qrl_test::LogCapture log;
    testing::internal::CaptureStdout();
    const std::vector<float3> dirs = get_raycasting_direction({float3(0.0f)}, {1.0f}, {0u}, {1u}, s.sim, s.mesh);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(log.text(), "");
    ASSERT_EQ(dirs.size(), 8u);  // the global centroid is not finite either
    EXPECT_EQ(dirs[0], float3(0, 1, 0));
    EXPECT_EQ(dirs[6], float3(1, 0, 0));  // side 0's centroid is not finite: e1
    EXPECT_EQ(dirs[7], float3(0, -1, 0));  // side 1: from (0, 1, 0) toward the centre
}

}  // namespace
