#pragma once
// The untangling coupling of one edge–face pair in the Newton system, on plain values: the
// solver rows the pair touches with their coefficients, its gradient and diagonal terms, its
// off-diagonal product and its energy. The host terms, product and energy and their kernels
// all call these functions, so both paths compute the same numbers.
//
// Rows. The pair's vertices (edge 0, edge 1, face 0, 1, 2) carry the weights
// w = (t, 1 − t, −u, −v, u + v − 1), so r = Σ w_k x_k is the vector from the face point to
// the edge point. A soft vertex is its own DOF row. A vertex of an affine body with
// body-frame position X moves as t_b + X.x·a1 + X.y·a2 + X.z·a3, so it reaches the body's
// four DOF rows (translation first) with the factors (1, X.x, X.y, X.z). Equal rows are
// merged, their coefficients summed in vertex order: the pair touches at most 20 rows, and
// r = Σ c_e q_e over its distinct rows e (q the DOF values). For soft vertices with five
// distinct ids this is c = w.
//
// Coupling. With the pair's stiffness s, its direction dir, the unit direction n̂ = dir/|dir|
// and the sign σ (+1 ICM, −1 GIA, which pushes the other way) the pair's potential is
//   E = ½·s·(n̂·(r − r₀) − σ·|dir|)²,
// r₀ = r at the Newton iteration's start q₀, where the terms are assembled. Its negative
// gradient there puts σ·c_e·s·dir into row e; its Hessian is the symmetric block matrix
// s·(c cᵀ) ⊗ (n̂ n̂ᵀ). The diagonal blocks c_e²·s·n̂ n̂ᵀ are assembled with the other diagonal
// blocks; the off-diagonal blocks are never stored: the product applies them pair by pair,
// y_e += c_e·s·n̂ Σ_{f≠e} c_f (n̂·x_f), the sum over f in increasing order.
//
// Energy. The line search evaluates E at trial DOF values q less its constant value
// ½·s·|dir|² at q₀: with Δr = Σ_e c_e (q_e − q₀_e),
//   E(q) − E(q₀) = ½·s·(n̂·Δr)² − σ·s·(dir·Δr),
// so every trial sees exactly the quadratic whose gradient and Hessian the solve used, and
// the small differences between trials are not lost beside a large constant.

#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_pair.h"
#include "Solver/SimulationCore/vertex_dof_flags.h"

#include <cmath>

namespace qrl {

/// Five vertices of up to four DOF rows each.
inline constexpr uint icm_pair_max_rows = 20;

/// Below this squared length a pair's direction is no direction.
inline constexpr float icm_min_direction_squared = 1e-12f;

/// The distinct solver rows of a pair and their coefficients.
struct IcmPairRows {
    uint row[icm_pair_max_rows] = {};
    float coef[icm_pair_max_rows] = {};
    uint count = 0;

    /// Adds coefficient c to row r (a new entry when r is not listed yet).
    void add(uint r, float c) {
        for (uint e = 0; e < count; ++e) {
            if (row[e] == r) {
                coef[e] += c;
                return;
            }
        }
        row[count] = r;
        coef[count] = c;
        ++count;
    }
};

/// Calls f(row, factor) for each solver row of vertex v: its own DOF with factor 1 for a soft
/// vertex, the body's four DOFs with (1, X.x, X.y, X.z) for a vertex of an affine body.
/// vert_to_dof and model_x (body-frame positions) are indexed by vertex.
template <typename VertToDof, typename ModelPositions, typename F>
void for_each_vertex_row(uint v, const VertToDof& vert_to_dof, const ModelPositions& model_x, F&& f) {
    const VertexToDofMap map = vert_to_dof[v];
    const uint dof = map.dof_index();
    if (!map.is_rigid_body()) {
        f(dof, 1.0f);
        return;
    }
    const float3 X = model_x[v];
    f(dof, 1.0f);
    f(dof + 1u, X.x);
    f(dof + 2u, X.y);
    f(dof + 3u, X.z);
}

/// The rows and coefficients of an edge–face pair (header comment).
template <typename VertToDof, typename ModelPositions>
IcmPairRows icm_pair_rows(const CollisionPair::EfPair& pair, const VertToDof& vert_to_dof,
                          const ModelPositions& model_x) {
    IcmPairRows rows;
    const auto idx = CollisionPair::mask_ef_pair_indices(pair);
    const auto w = CollisionPair::get_ef_pair_vertex_weights(pair);
    for (uint k = 0; k < 5; ++k) {
        for_each_vertex_row(idx[k], vert_to_dof, model_x, [&](uint r, float factor) { rows.add(r, w[k] * factor); });
    }
    return rows;
}

inline float3 ef_pair_dir(const CollisionPair::EfPair& pair) { return float3(pair.dir[0], pair.dir[1], pair.dir[2]); }

inline void set_ef_pair_dir(CollisionPair::EfPair& pair, const float3& d) {
    pair.dir[0] = d.x;
    pair.dir[1] = d.y;
    pair.dir[2] = d.z;
}

/// The pair's unit direction: dir/|dir|, or zero when |dir|² is not above 1e-12.
inline float3 icm_unit_direction(const CollisionPair::EfPair& pair) {
    const float3 d = ef_pair_dir(pair);
    const float q = dot(d, d);
    return q > icm_min_direction_squared ? d / std::sqrt(q) : float3(0.0f);
}

/// Calls add(row, gradient, diagonal block) for every row of the pair: sign·c_e·s·dir into
/// the right-hand side (sign +1 ICM, −1 GIA) and c_e²·s·n̂ n̂ᵀ on the diagonal.
template <typename Add>
void icm_pair_terms(const IcmPairRows& rows, const float3& dir, const float3& n_hat, float s, float sign, Add&& add) {
    const float3x3 nn = outer_product(n_hat, n_hat);
    for (uint e = 0; e < rows.count; ++e) {
        const float c = rows.coef[e];
        add(rows.row[e], (sign * c * s) * dir, ((c * c) * s) * nn);
    }
}

/// The pair's energy at the DOF values q less its value at q₀ (header comment), the offsets
/// q_e − q₀_e read through delta_at(row); 0 for a pair with stiffness 0 or without direction.
template <typename DeltaAt>
float icm_pair_energy(const IcmPairRows& rows, const float3& dir, const float3& n_hat, float s, float sign,
                      DeltaAt&& delta_at) {
    if (s == 0.0f || dot(n_hat, n_hat) == 0.0f) return 0.0f;
    float3 delta_r(0.0f);
    for (uint e = 0; e < rows.count; ++e) delta_r += rows.coef[e] * float3(delta_at(rows.row[e]));
    const float u = dot(n_hat, delta_r);
    return 0.5f * s * u * u - sign * s * dot(dir, delta_r);
}

/// Calls add(row, value) with the pair's off-diagonal product for every row it touches,
/// x read through x_at(row). Nothing for a pair with stiffness 0 or without direction.
template <typename XAt, typename Add>
void icm_pair_product(const IcmPairRows& rows, const float3& n_hat, float s, XAt&& x_at, Add&& add) {
    if (s == 0.0f || dot(n_hat, n_hat) == 0.0f) return;
    float projected[icm_pair_max_rows];
    for (uint f = 0; f < rows.count; ++f) projected[f] = dot(n_hat, float3(x_at(rows.row[f])));
    for (uint e = 0; e < rows.count; ++e) {
        float sum = 0.0f;
        for (uint f = 0; f < rows.count; ++f) {
            if (f != e) sum += rows.coef[f] * projected[f];
        }
        add(rows.row[e], (rows.coef[e] * s * sum) * n_hat);
    }
}

}  // namespace qrl
