#pragma once
// The index word of one raw or compact PRP hit (uint2), written by the scatter ray
// traversals and kept unchanged by every later stage:
//   x = source-side primitive | type << 30, type 0 vertex–face (the casting vertex),
//       1 edge–edge (the moving edge), 2 face–vertex (the hit face); type 3 is never written;
//   y = target-side primitive: the hit face, the hit edge, or the casting vertex.
// Primitive ids stay below 2^30; readers mask both words to 30 bits.

#include "Solver/Core/float_n.h"

namespace qrl {

inline constexpr uint prp_hit_kind_vf = 0;
inline constexpr uint prp_hit_kind_ee = 1;
inline constexpr uint prp_hit_kind_fv = 2;
inline constexpr uint prp_hit_kind_shift = 30;
/// The primitive bits of either word.
inline constexpr uint prp_hit_prim_mask = 0x3FFFFFFFu;

/// The index word of a hit; src must stay below 2^30 (the type is ORed in unmasked).
inline uint2 prp_hit_word(uint type, uint src, uint dst) { return uint2(src | (type << prp_hit_kind_shift), dst); }
/// The raw type bits of x: 0, 1, 2, or 3 for a word no traversal wrote.
inline uint prp_hit_word_type(const uint2& w) { return w.x >> prp_hit_kind_shift; }
inline uint prp_hit_word_src(const uint2& w) { return w.x & prp_hit_prim_mask; }
inline uint prp_hit_word_dst(const uint2& w) { return w.y & prp_hit_prim_mask; }

}  // namespace qrl
