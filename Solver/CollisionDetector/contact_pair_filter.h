#pragma once
// Which candidate pairs the narrow phase tests at all, shared by continuous collision
// detection and the barrier pairs, in kernels and host twins.
//
// Candidate lists hold two words per pair; their top bits carry marks: bits 31 and 30 a pair
// excluded by the intersection resolver's region filter, bit 29 a pair whose time of impact
// fell below 1 in the last CCD pass. The primitive ids sit in the low 29 bits.
//
// A pair is never tested when its primitives share a vertex, when both primitives are
// fixed (a primitive is fixed only when every one of its vertices is pinned), or when every
// vertex of both primitives belongs to one affine body (that body cannot collide with
// itself). A primitive with one free vertex can still move into the other one, so the
// test looks at all vertices, not at a representative one.

#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/vertex_dof_flags.h"

#include <cstddef>

namespace qrl {

/// Bits 31 and 30 of a candidate word: the pair was excluded by the region filter.
inline constexpr uint candidate_mark_excluded = 0xC0000000u;
/// Bit 29 of a candidate word: the pair's time of impact was below 1.
inline constexpr uint candidate_mark_toi = 0x20000000u;
/// The primitive id of a candidate word.
inline constexpr uint candidate_mask_id = 0x1FFFFFFFu;

/// Whether either word of a candidate pair carries an exclusion mark.
inline bool candidate_is_excluded(uint first, uint second) {
    return ((first | second) & candidate_mark_excluded) != 0u;
}

/// Whether the primitives with vertex lists a and b (NA, NB vertices) must not be tested:
/// both fixed, or all their vertices on one affine body.
template <std::size_t NA, std::size_t NB>
bool is_invalid_combo(const VertexProperty (&a)[NA], const VertexProperty (&b)[NB]) {
    bool a_fixed = true;
    bool b_fixed = true;
    for (const VertexProperty& p : a) a_fixed = a_fixed && p.is_fixed();
    for (const VertexProperty& p : b) b_fixed = b_fixed && p.is_fixed();
    if (a_fixed && b_fixed) return true;
    const uint body = a[0].body_id();
    bool one_body = true;
    for (const VertexProperty& p : a) one_body = one_body && p.is_rigid_body() && p.body_id() == body;
    for (const VertexProperty& p : b) one_body = one_body && p.is_rigid_body() && p.body_id() == body;
    return one_body;
}

/// The two-vertex form: both pinned, or both on the same affine body.
inline bool is_invalid_combo(VertexProperty a, VertexProperty b) {
    const VertexProperty pa[1] = {a};
    const VertexProperty pb[1] = {b};
    return is_invalid_combo(pa, pb);
}

/// Whether vertex v is a corner of face f.
inline bool vf_shares_vertex(uint v, const uint3& f) { return v == f.x || v == f.y || v == f.z; }

/// Whether edges a and b have a common vertex.
inline bool ee_shares_vertex(const uint2& a, const uint2& b) {
    return a.x == b.x || a.x == b.y || a.y == b.x || a.y == b.y;
}

}  // namespace qrl
