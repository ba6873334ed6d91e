#pragma once
// Which candidate pairs the narrow phase tests at all, shared by continuous collision
// detection and the barrier pairs, in kernels and host twins.
//
// Candidate lists hold two words per pair; their top bits carry marks: bits 31 and 30 a pair
// excluded by the intersection resolver's region filter, bit 29 a pair whose time of impact
// fell below 1 in the last CCD pass (with one global time of impact, a pair whose iteration
// stopped at the running minimum is not marked). The primitive ids sit in the low 29 bits.
//
// A pair is never tested when its primitives share a vertex, or when every vertex of both
// primitives belongs to one affine body (that body cannot collide with itself). A primitive
// with one vertex elsewhere can still move into the other one, so the test looks at all
// vertices, not at a representative one.
//
// Pinned primitives are tested like any other: a pin is a stiff spring towards its target,
// not a prescribed position, and the line search scales a pinned vertex's step like every
// other. Pinned vertices that lag behind fast targets are pulled along straight chords
// (through the axis of a twisted cloth, for one), so two pinned primitives can move into
// each other.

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
/// all their vertices on one affine body.
template <std::size_t NA, std::size_t NB>
bool is_invalid_combo(const VertexProperty (&a)[NA], const VertexProperty (&b)[NB]) {
    const uint body = a[0].body_id();
    bool one_body = true;
    for (const VertexProperty& p : a) one_body = one_body && p.is_rigid_body() && p.body_id() == body;
    for (const VertexProperty& p : b) one_body = one_body && p.is_rigid_body() && p.body_id() == body;
    return one_body;
}

/// Whether every vertex of both primitives is pinned. The contact stages test such pairs
/// (see above); the intersection detection of the untangling pass skips them.
template <std::size_t NA, std::size_t NB>
bool both_primitives_fixed(const VertexProperty (&a)[NA], const VertexProperty (&b)[NB]) {
    bool fixed = true;
    for (const VertexProperty& p : a) fixed = fixed && p.is_fixed();
    for (const VertexProperty& p : b) fixed = fixed && p.is_fixed();
    return fixed;
}

/// The two-vertex form: both on the same affine body.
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
