#pragma once
// The share of one contact pair in the Newton system, on plain values: which degrees of
// freedom the pair touches (its DOF entry words), with which weight (its entry
// coefficients), and the pair's gradient and Hessian along the contact. The adjacency,
// triplet, assembly and matrix-free product kernels and their host twins all call these
// functions, so both paths compute the same numbers.
//
// Sides. The four slots of a pair split into side A (the point, or the first edge) and
// side B (the other primitive); all vertices of one side belong to one object:
//   type 1 point–point     A = {0}     B = {2}
//   type 2 point–edge      A = {0}     B = {2, 3}
//   type 4 point–triangle  A = {0}     B = {1, 2, 3}
//   type 8 edge–edge       A = {0, 1}  B = {2, 3}
// Any other type (no bit or several) has no sides and touches nothing.
//
// DOF entry words. A soft side gives one entry per slot: the vertex index (its own DOF)
// with the slot in bits 30–31. A side on affine body b (decided by its first slot's vertex)
// gives four entries, one per DOF point k of the body: (first affine DOF + 4b + k) with k in
// bits 28–29. Bits 0–27 always hold the DOF index. Side A's entries come first.
//
// Coefficients. The pair's difference vector is r = Σ w_i x_i (weights of collision_pair.h).
// A soft entry's coefficient is w_slot. A body vertex with body-frame position X moves as
// t + X.x·a1 + X.y·a2 + X.z·a3, so r depends on DOF point k of a body side through
// W_k = Σ over the side's slots of w_i·c_k(X_i), c(X) = (1, X.x, X.y, X.z). Every caller
// sums W_k in ascending slot order, so device and host coefficients agree bit for bit.
//
// Derivatives. With the normal n, k1 and k2 of the pair (first and second derivative of
// its potential along n) and its lagged friction (weight fw, displacement dx, width 1e-4):
//   g = k1·n + f_g,   H = k2·n nᵀ + f_H.
// An entry e with coefficient c_e receives −c_e·g in the right-hand side and c_e²·H on its
// diagonal block; each ordered pair of entries (e, f) with different DOFs receives the
// off-diagonal block c_e·c_f·H. The pair's geometry (normal, weights) is held fixed: the
// curvature of the normal is not part of H, which keeps H positive semi-definite.

#include "Solver/SimulationCore/friction_kernel.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_pair.h"

#include <cmath>

namespace qrl {

inline constexpr uint dof_entry_mask_dof = 0x0FFFFFFFu;
inline constexpr uint dof_entry_shift_point = 28u;
inline constexpr uint dof_entry_shift_slot = 30u;
/// The body word of a soft vertex in sa_vert_affine_body_id.
inline constexpr uint soft_vertex_body = 0xFFFFFFFFu;
/// Two affine bodies: 4 + 4 entries.
inline constexpr uint max_pair_dof_entries = 8;

/// Inclusive slot range [first, last] of one side of a pair.
struct PairSlotRange {
    uint first = 0;
    uint last = 0;
};

struct PairSides {
    PairSlotRange a;
    PairSlotRange b;
    bool valid = false;  // false for a type without sides
};

inline PairSides pair_sides(uint type) {
    switch (type) {
        case CollisionPair::pair_type_point_point: return {{0, 0}, {2, 2}, true};
        case CollisionPair::pair_type_point_edge: return {{0, 0}, {2, 3}, true};
        case CollisionPair::pair_type_point_triangle: return {{0, 0}, {1, 3}, true};
        case CollisionPair::pair_type_edge_edge: return {{0, 1}, {2, 3}, true};
        default: return {};
    }
}

/// The DOF entry words of a pair: side A's count_a entries, then side B's count_b.
struct PairDofEntries {
    uint word[max_pair_dof_entries] = {0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u};
    uint count_a = 0;
    uint count_b = 0;
    uint count() const { return count_a + count_b; }
};

/// DOF index of an entry word.
inline uint dof_entry_dof(uint word) { return word & dof_entry_mask_dof; }
/// Slot (0–3) of a soft entry word.
inline uint dof_entry_slot(uint word) { return word >> dof_entry_shift_slot; }
/// DOF point k (0–3) of an affine entry word.
inline uint dof_entry_point(uint word) { return (word >> dof_entry_shift_point) & 3u; }

/// The entry words of a pair whose side A lies on body side_bodies.x and side B on
/// side_bodies.y (soft_vertex_body for soft sides); affine DOFs start at first_affine_dof.
inline PairDofEntries get_pair_dof_entries(const CollisionPair::CollisionPairTemplate& pair, uint2 side_bodies,
                                           uint first_affine_dof) {
    PairDofEntries e;
    const PairSides sides = pair_sides(CollisionPair::pair_type_from_indices(pair));
    if (!sides.valid) return e;
    const uint4 idx = CollisionPair::mask_pair_indices(pair);
    uint n = 0;
    const auto append_side = [&](const PairSlotRange& range, uint body) {
        if (body == soft_vertex_body) {
            for (uint s = range.first; s <= range.last; ++s) e.word[n++] = idx[s] | (s << dof_entry_shift_slot);
        } else {
            for (uint k = 0; k < 4; ++k) e.word[n++] = (first_affine_dof + 4u * body + k) | (k << dof_entry_shift_point);
        }
    };
    append_side(sides.a, side_bodies.x);
    e.count_a = n;
    append_side(sides.b, side_bodies.y);
    e.count_b = n - e.count_a;
    return e;
}

/// c_k(X) = (1, X.x, X.y, X.z)[k].
inline float affine_dof_coefficient(const float3& model_x, uint k) {
    return k == 0 ? 1.0f : model_x[static_cast<int>(k - 1)];
}

/// The coefficient of one entry word of a pair: w_slot for a soft DOF (DOF index below
/// num_verts_soft), W_k over the entry's side for a DOF point of an affine body.
/// model_x holds the body-frame positions (sa_scaled_model_x) by vertex.
template <typename ModelPositions>
float pair_entry_coefficient(const uint4& idx, const float4& w, const PairSides& sides, uint word, bool side_b,
                             const ModelPositions& model_x, uint num_verts_soft) {
    if (dof_entry_dof(word) < num_verts_soft) return w[static_cast<int>(dof_entry_slot(word))];
    const PairSlotRange range = side_b ? sides.b : sides.a;
    const uint k = dof_entry_point(word);
    float c = 0.0f;
    for (uint s = range.first; s <= range.last; ++s) {
        c += w[static_cast<int>(s)] * affine_dof_coefficient(model_x[idx[s]], k);
    }
    return c;
}

/// The coefficients W_0 … W_3 of the four DOF points of an affine body on one side of a
/// pair, at once: lane k holds the sum pair_entry_coefficient forms for point k, slot by
/// slot in the same order, so the same bits.
template <typename ModelPositions>
float4 affine_side_coefficients(const uint4& idx, const float4& w, const PairSlotRange& range,
                                const ModelPositions& model_x) {
    float4 c(0.0f);
    for (uint s = range.first; s <= range.last; ++s) {
        const float3& X = model_x[idx[static_cast<int>(s)]];
        c += w[static_cast<int>(s)] * float4(affine_dof_coefficient(X, 0), affine_dof_coefficient(X, 1),
                                             affine_dof_coefficient(X, 2), affine_dof_coefficient(X, 3));
    }
    return c;
}

/// Gradient g and Hessian H of one pair along its contact (see the header comment).
struct ContactPairGradientHessian {
    float3 gradient;
    float3x3 hessian;
};

inline ContactPairGradientHessian contact_pair_gradient_hessian(const CollisionPair::CollisionPairTemplate& pair) {
    const float4& n = pair.normal_area;
    const float4& f = pair.friction;
    const FrictionGradientHessian v = as_vectors(friction_terms<float>(
        f.w, {n.x, n.y, n.z}, {f.x, f.y, f.z}, friction_mollifier_eps, pair.stiffness_bary.x, pair.stiffness_bary.y));
    return {v.gradient, v.hessian};
}

/// g and H of four pairs at once, each as four-wide vectors with the fourth lane 0: the
/// gradient, and the Hessian's three columns. Lane by lane the same bits as
/// contact_pair_gradient_hessian.
struct ContactPairTerms4 {
    float4 gradient[4];
    float4 hessian[3][4];  // [column][pair]
};

inline ContactPairTerms4 contact_pair_gradient_hessian_4(
    const CollisionPair::CollisionPairTemplate* const (&pairs)[4]) {
    FloatLanes n[4], k[4], f[4];
    transpose_lanes({pairs[0]->normal_area, pairs[1]->normal_area, pairs[2]->normal_area, pairs[3]->normal_area}, n);
    transpose_lanes({pairs[0]->stiffness_bary, pairs[1]->stiffness_bary, pairs[2]->stiffness_bary,
                     pairs[3]->stiffness_bary},
                    k);
    transpose_lanes({pairs[0]->friction, pairs[1]->friction, pairs[2]->friction, pairs[3]->friction}, f);
    const FrictionTerms<FloatLanes> t =
        friction_terms<FloatLanes>(f[3], {n[0], n[1], n[2]}, {f[0], f[1], f[2]}, friction_mollifier_eps, k[0], k[1]);
    ContactPairTerms4 r;
    transpose_lanes({t.gradient[0], t.gradient[1], t.gradient[2], FloatLanes(0.0f)}, r.gradient);
    for (int c = 0; c < 3; ++c) {
        transpose_lanes({t.hessian[c][0], t.hessian[c][1], t.hessian[c][2], FloatLanes(0.0f)}, r.hessian[c]);
    }
    return r;
}

/// Whether (k1·k2)·n has a NaN or infinite component: the pair's values would carry it
/// into the Newton system.
inline bool contact_pair_is_nonfinite(const CollisionPair::CollisionPairTemplate& pair) {
    const float3 v = (pair.stiffness_bary.x * pair.stiffness_bary.y) * float3(pair.normal_area);
    return !(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z));
}

/// Calls add(dof, coefficient, side_b) for every entry of the pair, side A first, in entry
/// order. side_bodies are the bodies of slot 0 and slot 2 (soft_vertex_body when soft).
template <typename ModelPositions, typename Add>
void for_each_pair_entry(const CollisionPair::CollisionPairTemplate& pair, uint2 side_bodies,
                         const ModelPositions& model_x, uint num_verts_soft, Add&& add) {
    const PairSides sides = pair_sides(CollisionPair::pair_type_from_indices(pair));
    if (!sides.valid) return;
    const uint4 idx = CollisionPair::mask_pair_indices(pair);
    const float4 w = CollisionPair::get_pair_vertex_weights(pair);
    if (side_bodies.x == soft_vertex_body && side_bodies.y == soft_vertex_body) {
        // Two soft sides, the common case: one entry per slot, its vertex and weight.
        const float weights[4] = {w.x, w.y, w.z, w.w};
        for (uint s = sides.a.first; s <= sides.a.last; ++s) add(dof_entry_dof(idx[s]), weights[s], false);
        for (uint s = sides.b.first; s <= sides.b.last; ++s) add(dof_entry_dof(idx[s]), weights[s], true);
        return;
    }
    // An affine side's four coefficients are formed together, once per side.
    const PairDofEntries entries = get_pair_dof_entries(pair, side_bodies, num_verts_soft);
    const float4 body_a = side_bodies.x != soft_vertex_body ? affine_side_coefficients(idx, w, sides.a, model_x)
                                                            : float4(0.0f);
    const float4 body_b = side_bodies.y != soft_vertex_body ? affine_side_coefficients(idx, w, sides.b, model_x)
                                                            : float4(0.0f);
    for (uint e = 0; e < entries.count(); ++e) {
        const bool side_b = e >= entries.count_a;
        const uint word = entries.word[e];
        const float c = dof_entry_dof(word) < num_verts_soft
                            ? w[static_cast<int>(dof_entry_slot(word))]
                            : (side_b ? body_b : body_a)[static_cast<int>(dof_entry_point(word))];
        add(dof_entry_dof(word), c, side_b);
    }
}

/// What the entry coefficients of one pair read (its sides, masked indices and vertex
/// weights), formed once for kernels that take several coefficients of the same pair.
struct PairEntryCoefficients {
    PairSides sides;
    uint4 idx;
    float4 w;

    explicit PairEntryCoefficients(const CollisionPair::CollisionPairTemplate& pair)
        : sides(pair_sides(CollisionPair::pair_type_from_indices(pair))),
          idx(CollisionPair::mask_pair_indices(pair)),
          w(CollisionPair::get_pair_vertex_weights(pair)) {}

    /// The coefficient of entry word `word` on side B (side_b) or A; 0 for a pair without sides.
    template <typename ModelPositions>
    float operator()(uint word, bool side_b, const ModelPositions& model_x, uint num_verts_soft) const {
        if (!sides.valid) return 0.0f;
        return pair_entry_coefficient(idx, w, sides, word, side_b, model_x, num_verts_soft);
    }
};

/// The pair's off-diagonal coupling applied slot by slot (vertex-indexed, no DOF mapping):
/// r_i = Σ over j ≠ i of (w_i·w_j·H)·v_j, with v_j the vector at the pair's vertex j.
inline void contact_pair_spmv_terms(const CollisionPair::CollisionPairTemplate& pair, const float3 (&v)[4],
                                    float3 (&r)[4]) {
    const float4 w = CollisionPair::get_pair_vertex_weights(pair);
    const float3x3 h = contact_pair_gradient_hessian(pair).hessian;
    for (int i = 0; i < 4; ++i) {
        r[i] = float3(0.0f);
        for (int j = 0; j < 4; ++j) {
            if (j != i) r[i] += ((w[i] * w[j]) * h) * v[j];
        }
    }
}

}  // namespace qrl
