#pragma once
// Which contact and candidate pairs the intersection resolver switches off, on plain values:
// the filter kernels and their host twins (tests) call these functions.
//
// Invalid pairs. A contact pair is invalid when its two closest points are nearer than the
// two primitives' contact thicknesses together: |Σ w_k x_k|² < (ξ_slot0 + ξ_slot2)² + 1e-10
// (strictly), slot 0 holding a vertex of the first primitive and slot 2 one of the second
// in every pair type. Only the slots the pair's type uses are read or flagged (a point–point
// pair leaves slots 1 and 3 unused, and their words need not be vertex ids).
//
// Regions. The region tables list per vertex, edge and face the contour-side keys 2·c + s
// of the intersection regions around it (CSR: n + 1 absolute offsets, then the keys). Two
// keys conflict when they name the two sides of one contour (k_a = k_b XOR 1). A primitive
// pair is in conflict when some key of the first conflicts with some key of the second; a
// point–triangle pair compares its vertex's list with its face's, an edge–edge pair its two
// edges' lists. The key lists are short, so the test is a plain double loop and needs no
// order.

#include "Solver/CollisionDetector/ContactAssembly/contact_hessian_kernel.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_pair.h"

namespace qrl {

/// classify_region_pair results.
inline constexpr uint region_pair_no_regions = 0u;   // neither primitive has region keys
inline constexpr uint region_pair_conflict = 1u;     // keys of the two sides of one contour
inline constexpr uint region_pair_no_conflict = 2u;  // keys, but no conflicting ones

/// The marks a broad-phase filter ORs into both words of a candidate pair.
inline constexpr uint candidate_mark_region_conflict = 0x80000000u;
inline constexpr uint candidate_mark_flagged_vertex = 0x40000000u;

/// The squared-distance slack of the invalid-pair test (a distance of 1e-5 at zero thickness).
inline constexpr float invalid_pair_distance_slack = 1e-10f;

/// Whether list A[a_begin, a_end) holds a key that conflicts with one of B[b_begin, b_end).
template <typename TableA, typename TableB>
bool has_opposite_region_key(const TableA& a, uint a_begin, uint a_end, const TableB& b, uint b_begin, uint b_end) {
    for (uint i = a_begin; i < a_end; ++i) {
        const uint ka = a[i];
        for (uint j = b_begin; j < b_end; ++j) {
            if (ka == (b[j] ^ 1u)) return true;
        }
    }
    return false;
}

/// The region relation of element pa of CSR table a and element pb of CSR table b.
template <typename TableA, typename TableB>
uint classify_region_lists(const TableA& a, uint pa, const TableB& b, uint pb) {
    const uint a_begin = a[pa];
    const uint a_end = a[pa + 1];
    const uint b_begin = b[pb];
    const uint b_end = b[pb + 1];
    if (a_begin == a_end && b_begin == b_end) return region_pair_no_regions;
    return has_opposite_region_key(a, a_begin, a_end, b, b_begin, b_end) ? region_pair_conflict
                                                                        : region_pair_no_conflict;
}

/// The region relation of primitive pair p = (vertex, face) for a point–triangle pair
/// (type 4) or (edge, edge) for an edge–edge pair (type 8); no regions for other types.
template <typename Table>
uint classify_region_pair(const Table& vert_csr, const Table& edge_csr, const Table& face_csr, const uint2& p,
                          uint type) {
    if (type == CollisionPair::pair_type_point_triangle) return classify_region_lists(vert_csr, p.x, face_csr, p.y);
    if (type == CollisionPair::pair_type_edge_edge) return classify_region_lists(edge_csr, p.x, edge_csr, p.y);
    return region_pair_no_regions;
}

/// Calls f(vertex) for the vertex of every slot the pair's type uses, side A then side B;
/// nothing for a type without sides.
template <typename F>
void for_each_used_pair_vertex(const CollisionPair::CollisionPairTemplate& pair, F&& f) {
    const PairSides sides = pair_sides(CollisionPair::pair_type_from_indices(pair));
    if (!sides.valid) return;
    const uint4 idx = CollisionPair::mask_pair_indices(pair);
    for (uint s = sides.a.first; s <= sides.a.last; ++s) f(idx[s]);
    for (uint s = sides.b.first; s <= sides.b.last; ++s) f(idx[s]);
}

/// Whether a contact pair lies closer than its primitives' thicknesses (header comment).
/// x and thickness are indexed by vertex.
template <typename Positions, typename Thickness>
bool is_invalid_contact_pair(const CollisionPair::CollisionPairTemplate& pair, const Positions& x,
                             const Thickness& thickness) {
    const PairSides sides = pair_sides(CollisionPair::pair_type_from_indices(pair));
    if (!sides.valid) return false;
    const uint4 idx = CollisionPair::mask_pair_indices(pair);
    const float4 w = CollisionPair::get_pair_vertex_weights(pair);
    float3 d(0.0f);
    for (uint s = sides.a.first; s <= sides.a.last; ++s) d += w[static_cast<int>(s)] * float3(x[idx[s]]);
    for (uint s = sides.b.first; s <= sides.b.last; ++s) d += w[static_cast<int>(s)] * float3(x[idx[s]]);
    const float s = thickness[idx[0]] + thickness[idx[2]];
    return dot(d, d) < s * s + invalid_pair_distance_slack;
}

/// Whether any vertex the pair's type uses is flagged (non-zero in flags).
template <typename Flags>
bool touches_flagged_vertex(const CollisionPair::CollisionPairTemplate& pair, const Flags& flags) {
    bool touched = false;
    for_each_used_pair_vertex(pair, [&](uint v) { touched = touched || flags[v] != 0u; });
    return touched;
}

/// Switches a contact pair's barrier off in place: k1 = k2 = 0, everything else kept.
inline void zero_contact_pair_stiffness(CollisionPair::CollisionPairTemplate& pair) {
    pair.stiffness_bary.x = 0.0f;
    pair.stiffness_bary.y = 0.0f;
}

/// The marks of one broad-phase candidate: region conflict and/or a flagged vertex among
/// `verts` (the pair's four vertices).
template <typename Flags, typename Verts>
uint candidate_marks(bool conflict, const Flags& flags, const Verts& verts) {
    bool touched = false;
    for (const uint v : verts) touched = touched || flags[v] != 0u;
    return (conflict ? candidate_mark_region_conflict : 0u) | (touched ? candidate_mark_flagged_vertex : 0u);
}

}  // namespace qrl
