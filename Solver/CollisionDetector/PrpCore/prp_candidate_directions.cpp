/*
 * Builds unit-length candidate ray directions on the CPU from a weighted point set and two vertex
 * sides. The anchor b is the weighted mean of the points. The side vertices' current positions
 * give one area-weighted scatter matrix about b, whose eigen axes are taken in both signs. Each
 * side's centroid gives a direction toward b, and the whole mesh's area-weighted centroid gives a
 * ± direction to b. Eigen's self-adjoint solver does the 3×3 decomposition, with fixed axes
 * standing in when the matrix is non-finite, near zero or fails.
 */
#include "Solver/CollisionDetector/PrpCore/prp_candidate_directions.h"

#include "Compute/log.h"

#include <cmath>
#include <cstdio>
#include <iostream>

namespace qrl {

namespace {

// A vector with squared length at or below this (length 1e-6) is too short to normalize as a
// direction.
constexpr float min_sq_length = 1e-12f;
// A side whose anchor weights sum to at most this gets b as its centroid; since each weight is
// floored at 1e-8, a side of one zero-area vertex lands here too.
constexpr float min_weight_sum = 1e-8f;

const std::array<float3, 3> fallback_axes = {float3(0.0f, 1.0f, 0.0f), float3(1.0f, 0.0f, 0.0f),
                                             float3(0.0f, 0.0f, 1.0f)};

bool usable(const float3& v) {
    return all_finite(v) && glm::dot(v, v) > min_sq_length;
}

void append_single(std::vector<float3>& out, const float3& v) {
    if (usable(v)) out.push_back(v / std::sqrt(glm::dot(v, v)));
}

void append_pair(std::vector<float3>& out, const float3& v) {
    if (!usable(v)) return;
    const float3 u = v / std::sqrt(glm::dot(v, v));
    out.push_back(u);
    out.push_back(-u);
}

// Rest area of vertex v, floored at 1e-8 so a zero-area vertex still counts in the sums.
float anchor_weight(const HostMeshData& mesh, uint v) {
    return std::max(mesh.sa_rest_vert_area[v], 1e-8f);
}

/// S += w (x − b)(x − b)ᵀ.
void add_scatter(float3x3& S, const float3& x, const float3& b, float w) {
    const float3 d = x - b;
    S += outer_product(d * w, d);
}

float3x3 weighted_scatter(const std::vector<float3>& points, const std::vector<float>& weights, const float3& m) {
    float3x3 C(0.0f);
    for (std::size_t i = 0; i < points.size(); ++i) add_scatter(C, points[i], m, weights[i]);
    return C;
}

// glm matrices index column first, so M[c][r] is row r of column c.
Eigen::Matrix3f to_eigen(const float3x3& M) {
    Eigen::Matrix3f E;
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) E(r, c) = M[c][r];
    }
    return E;
}

float trace(const float3x3& M) {
    return M[0][0] + M[1][1] + M[2][2];
}

}  // namespace

float3 get_weighted_mean(const std::vector<float3>& values, const std::vector<float>& weights) {
    if (values.empty()) compute::log_fatal("get_weighted_mean requires at least one value.");
    const auto plain_mean = [&] {
        float3 sum(0.0f);
        for (const float3& v : values) sum += v;
        return sum / static_cast<float>(values.size());
    };
    if (weights.empty()) return plain_mean();
    if (weights.size() != values.size()) {
        compute::log_fatal("get_weighted_mean value count {} != weight count {}.", values.size(), weights.size());
    }
    float W = 0.0f;
    float3 sum(0.0f);
    for (std::size_t i = 0; i < values.size(); ++i) {
        W += weights[i];
        sum += weights[i] * values[i];
    }
    // Weights summing to exactly zero, such as 1 and −1, fall back to the plain mean; otherwise
    // values (0,0,0) and (2,0,0) with weights 1 and 3 give (6,0,0)/4 = (1.5,0,0).
    if (W == 0.0f) return plain_mean();
    return sum / W;
}

// On non-finite input or solver failure the outputs are identity and zeros and false is returned,
// so callers substitute their own axes; on success Eigen sorts eigenvalues ascending, column k
// matching eigenvalues(k).
bool eigen_decomposition_symmetric(const Eigen::Matrix3f& S, Eigen::Matrix3f& eigenvectors,
                                   Eigen::Vector3f& eigenvalues) {
    if (!S.allFinite()) {
        eigenvectors.setIdentity();
        eigenvalues.setZero();
        return false;
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(S, Eigen::ComputeEigenvectors);
    if (solver.info() != Eigen::Success) {
        compute::log_warning("Eigen decomposition failed (status={}), falling back to identity.",
                             static_cast<int>(solver.info()));
        std::cout << "Input matrix S:\n" << S << "\n" << std::flush;
        eigenvectors.setIdentity();
        eigenvalues.setZero();
        return false;
    }
    eigenvectors = solver.eigenvectors();
    eigenvalues = solver.eigenvalues();
    return true;
}

std::array<float3, 3> compute_all_eigenvectors(const float3x3& M) {
    // For the positive semidefinite scatter matrices passed here, a trace below 1e-10 means the
    // points barely spread.
    if (!all_finite(M) || trace(M) < 1e-10f) return fallback_axes;
    float squares = 0.0f;
    for (int c = 0; c < 3; ++c) squares += glm::dot(M[c], M[c]);
    if (squares < 1e-20f) return fallback_axes;
    Eigen::Matrix3f vectors;
    Eigen::Vector3f values;
    if (!eigen_decomposition_symmetric(to_eigen(M), vectors, values)) return fallback_axes;
    std::array<float3, 3> out{};
    for (int k = 0; k < 3; ++k) {
        const float3 v(vectors(0, k), vectors(1, k), vectors(2, k));
        const float sq = glm::dot(v, v);
        // Index 0 is the axis of least spread, since eigenvalues come out ascending.
        out[k] = sq > min_sq_length ? v / std::sqrt(sq) : fallback_axes[k];
    }
    return out;
}

float3 compute_inner_lda_direction(const std::vector<float3>& points, const std::vector<float>& weights) {
    if (points.empty()) compute::log_fatal("Cannot compute LDA direction with zero points.");
    const float3 m = get_weighted_mean(points, weights);
    // An empty weight list weighs every point 1, as the mean does.
    const std::vector<float> w = weights.empty() ? std::vector<float>(points.size(), 1.0f) : weights;
    const float3x3 C = weighted_scatter(points, w, m);
    Eigen::Matrix3f vectors;
    Eigen::Vector3f values;
    if (all_finite(C) && trace(C) >= 1e-10f && eigen_decomposition_symmetric(to_eigen(C), vectors, values)) {
        // Column 0 belongs to the smallest eigenvalue: the direction along which the weighted
        // points spread least.
        const float3 n(vectors(0, 0), vectors(1, 0), vectors(2, 0));
        const float sq = glm::dot(n, n);
        if (sq >= min_sq_length) return n / std::sqrt(sq);
    }
    return float3(0.0f, 1.0f, 0.0f);
}

std::vector<float3> get_raycasting_direction(const std::vector<float3>& points, const std::vector<float>& weights,
                                             const std::vector<uint>& side0, const std::vector<uint>& side1,
                                             const HostSimulationData& sim, const HostMeshData& mesh) {
    const float3 b = get_weighted_mean(points, weights);
    float3x3 S(0.0f);
    std::array<float3, 2> centroid{};
    const std::array<const std::vector<uint>*, 2> sides = {&side0, &side1};
    // Both sides accumulate into one scatter about b, so its axes describe the two sides together.
    for (uint s = 0; s < 2; ++s) {
        float W = 0.0f;
        float3 sum(0.0f);
        for (const uint v : *sides[s]) {
            const float w = anchor_weight(mesh, v);
            const float3 x = sim.sa_x[v];
            W += w;
            sum += w * x;
            add_scatter(S, x, b, w);
        }
        // An empty or near-zero-weight side uses b, which makes b − centroid zero below.
        centroid[s] = W > min_weight_sum ? sum / W : b;
    }
    const std::array<float3, 3> e = compute_all_eigenvectors(S);
    std::vector<float3> dirs;
    dirs.reserve(10);
    // Up to six directions: each eigen axis in both signs.
    for (const float3& axis : e) append_pair(dirs, axis);
    for (uint s = 0; s < 2; ++s) {
        const float3 d = b - centroid[s];
        // Points from each side's centroid toward b; when that is too short, side 0 takes axis 1
        // and side 1 takes axis 2 instead.
        append_single(dirs, usable(d) ? d : e[1 + s]);
    }
    float W = 0.0f;
    float3 sum(0.0f);
    for (uint v = 0; v < mesh.num_verts; ++v) {
        const float w = anchor_weight(mesh, v);
        W += w;
        sum += w * sim.sa_x[v];
    }
    // Both signs of the offset from the whole mesh's area-weighted centroid to b, for at most ten
    // directions in all, matching the reserve.
    if (mesh.num_verts > 0 && W > min_weight_sum) append_pair(dirs, b - sum / W);
    if (dirs.empty()) append_pair(dirs, compute_inner_lda_direction(points, weights));
    return dirs;
}

}  // namespace qrl
