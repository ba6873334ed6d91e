#pragma once
// MatrixTriplet3x3: one off-diagonal 3x3 block of the global Hessian with its row DOF,
// column DOF and the flag word that drives the segmented row sum of the sparse
// matrix-vector product.
//
// Triplets are sorted by row and fill whole blocks of 256 (warps of 32). The triplets of one
// row form a run; each block's piece of a run has a first and a last triplet. One thread per
// triplet forms block * x[column]; the last triplet of a piece adds the piece's sum (its
// block-exclusive prefix plus its own contribution minus the first triplet's prefix) into the
// row, atomically when the row's run spans several blocks. The flag word says which role a
// triplet plays:
//   bit 0  first triplet of its row's piece in this block
//   bit 1  last triplet of the piece; it adds the piece's sum into the row
//   bit 2  (on the last) the row's run spans several blocks: add atomically
//   bit 3  the slot carries a block; slots without it contribute nothing
//   bit 4  (on the first and the last) the piece lies inside one warp
//   bits 8-15   (on the last) with bit 4: lane of the piece's first triplet;
//               without bit 4: warp (0-7) within the block that holds the first triplet
//   bits 16-23  (on the last) position (0-255) of the first triplet within the block
// A one-triplet piece carries bits 0, 1, 3 and 4 together.

#include "Solver/Core/float_n.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>

namespace qrl {

struct MatrixTriplet3x3 {
    static constexpr uint flag_segment_start = 1u;
    static constexpr uint flag_segment_end = 2u;
    static constexpr uint flag_atomic_row = 4u;
    static constexpr uint flag_has_block = 8u;
    static constexpr uint flag_in_one_warp = 16u;
    static constexpr uint shift_start_lane_or_warp = 8u;
    static constexpr uint shift_start_in_block = 16u;
    static constexpr uint mask_field = 255u;

    /// [0] row DOF, [1] column DOF, [2] flag word.
    uint indices[3] = {0u, 0u, 0u};
    /// The block column by column: values[3c + r] is row r, column c.
    float values[9] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
};

static_assert(sizeof(MatrixTriplet3x3) == 48 && alignof(MatrixTriplet3x3) == 4);
static_assert(offsetof(MatrixTriplet3x3, indices) == 0 && offsetof(MatrixTriplet3x3, values) == 12);
static_assert(std::is_trivially_copyable_v<MatrixTriplet3x3> && std::is_standard_layout_v<MatrixTriplet3x3>);

/// A triplet with indices (row, column, flag word) and the block stored column by column.
/// Built in one aggregate initialisation: filling a default-constructed triplet member by
/// member made the compiler assemble it on the stack with overlapping stores and reload it,
/// which stalled store forwarding and made resetting a triplet array five times slower.
inline MatrixTriplet3x3 make_matrix_triplet(uint row, uint column, uint flag_word, const float3x3& block) {
    return MatrixTriplet3x3{{row, column, flag_word},
                            {block[0][0], block[0][1], block[0][2], block[1][0], block[1][1], block[1][2], block[2][0],
                             block[2][1], block[2][2]}};
}

/// Zeroes the block and keeps the index words: the layout writes a triplet's row, column
/// and flag word once, and every Newton iteration only clears and sums the blocks.
inline void clear_matrix_triplet_block(MatrixTriplet3x3& t) {
    for (float& v : t.values) v = 0.0f;
}

/// The block as a column-major 3x3 matrix.
inline float3x3 matrix_triplet_block(const MatrixTriplet3x3& t) {
    return float3x3(t.values[0], t.values[1], t.values[2], t.values[3], t.values[4], t.values[5],
                    t.values[6], t.values[7], t.values[8]);
}

/// block * x, component r = values[r]·x0 + values[3 + r]·x1 + values[6 + r]·x2.
inline float3 matrix_triplet_product(const MatrixTriplet3x3& t, const float3& x) {
    return float3(t.values[0] * x.x + t.values[3] * x.y + t.values[6] * x.z,
                  t.values[1] * x.x + t.values[4] * x.y + t.values[7] * x.z,
                  t.values[2] * x.x + t.values[5] * x.y + t.values[8] * x.z);
}

/// Bits 8-15 of a flag word: the lane (with bit 4) or the warp (without) of the piece's first triplet.
inline uint triplet_start_lane_or_warp(uint flag_word) {
    return (flag_word >> MatrixTriplet3x3::shift_start_lane_or_warp) & MatrixTriplet3x3::mask_field;
}

/// Bits 16-23 of a flag word: the position within its block of the piece's first triplet.
inline uint triplet_start_in_block(uint flag_word) {
    return (flag_word >> MatrixTriplet3x3::shift_start_in_block) & MatrixTriplet3x3::mask_field;
}

/// The flag word of slot p of a row whose triplets occupy the slots [s, e] (s <= p <= e).
/// The row's piece inside p's block of 256 is [s', e'] = [max(s, B), min(e, B + 255)],
/// B = p rounded down to a multiple of 256; its first slot gets bit 0, its last bit 1 and the
/// start fields, both get bit 4 when the piece lies in one warp, and the last gets bit 2
/// when the whole row spans more than one block. Every slot of the row carries bit 3.
inline uint triplet_segment_flags(uint p, uint s, uint e) {
    using T = MatrixTriplet3x3;
    const uint block_first = p & ~255u;
    const uint piece_first = std::max(s, block_first);
    const uint piece_last = std::min(e, block_first | 255u);
    const bool in_one_warp = (piece_first ^ piece_last) < 32u;
    uint flags = T::flag_has_block;
    if (p == piece_first) {
        flags |= T::flag_segment_start;
        if (in_one_warp) flags |= T::flag_in_one_warp;
    }
    if (p == piece_last) {
        flags |= T::flag_segment_end;
        if (in_one_warp) flags |= T::flag_in_one_warp;
        if ((s ^ e) >= 256u) flags |= T::flag_atomic_row;
        const uint lane_or_warp = in_one_warp ? (piece_first & 31u) : ((piece_first >> 5) & 7u);
        flags |= lane_or_warp << T::shift_start_lane_or_warp;
        flags |= (piece_first & 255u) << T::shift_start_in_block;
    }
    return flags;
}

}  // namespace qrl
