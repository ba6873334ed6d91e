#include "Solver/CollisionDetector/ContactAssembly/contact_hessian_kernel.h"

#include "support/contact_scene.h"
#include "support/fd_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace qrl {
namespace {

constexpr float kEps = friction_mollifier_eps;

struct TermsCase {
    const char* name;
    float k1;
    float k2;
    float p;  // friction scale
    float3 n;
    float3 dx;
};

/// A unit tangent of n.
float3 tangent(const float3& n) { return glm::normalize(glm::cross(n, float3(0.3f, -0.2f, 1.0f))); }

std::vector<TermsCase> terms_cases() {
    const float3 n = glm::normalize(float3(0.3f, 0.8f, -0.5f));
    const float3 t = tangent(n);
    const float3 up(0, 1, 0);
    return {
        {"sliding beyond eps", -3.0f, 40.0f, 2.5f, n, 5.0f * kEps * t + 0.3f * kEps * n},
        {"sliding below eps", -0.5f, 7.0f, 1.5f, n, 0.4f * kEps * t - 2.0f * kEps * n},
        {"sliding exactly eps", -1.0f, 3.0f, 2.0f, up, float3(kEps, 0.3f, 0.0f)},
        {"resting: tangential length below the threshold", -2.0f, 5.0f, 3.0f, up, float3(0.99e-6f, 0.7f, 0.0f)},
        {"resting: no displacement", -2.0f, 5.0f, 3.0f, n, float3(0.0f)},
        {"no friction", -4.0f, 9.0f, 0.0f, n, 3.0f * kEps * t},
        // k2 equals p·q = p / y: the normal direction's terms cancel.
        {"k2 cancels p q", -1.0f, 2.5f / (5.0f * kEps), 2.5f, up, float3(5.0f * kEps, 0.0f, 0.0f)},
        {"no normal potential", 0.0f, 0.0f, 2.0f, n, 2.0f * kEps * t},
    };
}

CollisionPair::CollisionPairTemplate pair_of(const TermsCase& c) {
    CollisionPair::CollisionPairTemplate p;
    p.normal_area = float4(c.n, 1.0f);
    p.stiffness_bary = float4(c.k1, c.k2, 0.25f, 0.5f);
    p.friction = float4(c.dx, c.p);
    return p;
}

/// g = k1·n + friction gradient and H = k2·n nᵀ + friction Hessian in double, from the
/// friction energy's definition: q = f1(y)/y, H_f = p·(q·P + (f1′ − q)·û ûᵀ), and p·q·P
/// without sliding.
void oracle_terms(const TermsCase& c, Eigen::Vector3d& g, Eigen::Matrix3d& h) {
    const Eigen::Vector3d n = test::to_eigen(c.n);
    const Eigen::Matrix3d proj = Eigen::Matrix3d::Identity() - n * n.transpose();
    const Eigen::Vector3d u = proj * test::to_eigen(c.dx);
    const double s = u.squaredNorm();
    const double y = std::sqrt(s);
    const double eps = kEps;
    const double q = y < eps ? 2.0 / eps - y / (eps * eps) : 1.0 / y;
    g = c.k1 * n;
    h = c.k2 * n * n.transpose() + c.p * q * proj;
    if (s >= 1e-12) {
        const Eigen::Vector3d u_hat = u / y;
        const double f1_prime = y < eps ? 2.0 / eps - 2.0 * y / (eps * eps) : 0.0;
        g += c.p * q * u;
        h += c.p * (f1_prime - q) * u_hat * u_hat.transpose();
    }
}

TEST(ContactPairGradientHessian, MatchesTheDoublePrecisionFormula) {
    for (const TermsCase& c : terms_cases()) {
        SCOPED_TRACE(c.name);
        const ContactPairGradientHessian gh = contact_pair_gradient_hessian(pair_of(c));
        Eigen::Vector3d g;
        Eigen::Matrix3d h;
        oracle_terms(c, g, h);
        EXPECT_LE((test::to_eigen(gh.gradient) - g).cwiseAbs().maxCoeff(),
                  1e-6 * std::max(1.0, g.cwiseAbs().maxCoeff()));
        const Eigen::Matrix3d hf = test::to_eigen(gh.hessian);
        EXPECT_LE((hf - h).cwiseAbs().maxCoeff(), 1e-6 * std::max(1.0, h.cwiseAbs().maxCoeff())) << hf << "\n" << h;
        // Symmetric bit for bit: the off-diagonal assembly adds H and never Hᵀ.
        for (int col = 0; col < 3; ++col) {
            for (int row = 0; row < 3; ++row) EXPECT_EQ(gh.hessian[col][row], gh.hessian[row][col]);
        }
    }
}

/// Equal bits, or NaN in both.
bool same_value(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof(float)) == 0;
}

bool same_lanes(const float4& a, const float3& b) {
    return same_value(a.x, b.x) && same_value(a.y, b.y) && same_value(a.z, b.z) && same_value(a.w, 0.0f);
}

// Four pairs at once, one per lane, with neighbours that take other branches (sliding
// beyond and below ε, resting, no friction, non-finite values): every lane carries the
// bits of the one-pair form, and the fourth lane of each vector is 0.
TEST(ContactPairGradientHessian, FourAtOnceEqualsOneAtATimeInEveryLane) {
    std::vector<CollisionPair::CollisionPairTemplate> pairs;
    for (const TermsCase& c : terms_cases()) pairs.push_back(pair_of(c));
    CollisionPair::CollisionPairTemplate nan_normal = pairs[0];
    nan_normal.normal_area.y = std::numeric_limits<float>::quiet_NaN();
    pairs.push_back(nan_normal);
    CollisionPair::CollisionPairTemplate infinite_k2 = pairs[1];
    infinite_k2.stiffness_bary.y = std::numeric_limits<float>::infinity();
    pairs.push_back(infinite_k2);
    const std::size_t n = pairs.size();
    for (std::size_t first = 0; first < n; ++first) {
        const CollisionPair::CollisionPairTemplate* group[4];
        for (std::size_t i = 0; i < 4; ++i) group[i] = &pairs[(first + 3 * i) % n];
        const ContactPairTerms4 terms = contact_pair_gradient_hessian_4(group);
        for (std::size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(testing::Message() << "pair " << (first + 3 * i) % n << " in lane " << i);
            const ContactPairGradientHessian one = contact_pair_gradient_hessian(*group[i]);
            EXPECT_TRUE(same_lanes(terms.gradient[i], one.gradient));
            for (int col = 0; col < 3; ++col) EXPECT_TRUE(same_lanes(terms.hessian[col][i], one.hessian[col]));
        }
    }
}

// The walk over a pair's entries forms an affine side's four coefficients at once; the
// kernels that take one entry at a time form each alone. Both must give the same bits for
// every entry of every kind of pair, soft and affine sides mixed.
TEST(PairEntryCoefficients, WalkAndSingleEntryGiveTheSameBits) {
    std::mt19937 rng(17);
    test::ContactScene s = test::make_contact_scene(50, 4, 6, rng);
    test::add_random_pairs(s, 400, {1, 2, 4, 8}, 0.5f, rng);
    uint affine_entries = 0;
    for (const CollisionPair::CollisionPairTemplate& pair : s.pairs) {
        const uint4 idx = CollisionPair::mask_pair_indices(pair);
        const uint2 bodies(s.body_id[idx.x], s.body_id[idx.z]);
        const PairDofEntries entries = get_pair_dof_entries(pair, bodies, s.num_verts_soft);
        PairEntryCoefficients one_at_a_time(pair);
        uint e = 0;
        for_each_pair_entry(pair, bodies, s.model_x, s.num_verts_soft, [&](uint d, float coef, bool side_b) {
            ASSERT_LT(e, entries.count());
            EXPECT_EQ(d, dof_entry_dof(entries.word[e]));
            EXPECT_EQ(side_b, e >= entries.count_a);
            const float single = one_at_a_time(entries.word[e], side_b, s.model_x, s.num_verts_soft);
            EXPECT_EQ(std::memcmp(&coef, &single, sizeof(float)), 0)
                << "entry " << e << ": " << coef << " vs " << single;
            affine_entries += d >= s.num_verts_soft ? 1u : 0u;
            ++e;
        });
        EXPECT_EQ(e, entries.count());
    }
    EXPECT_GT(affine_entries, 100u);
}

}  // namespace
}  // namespace qrl
