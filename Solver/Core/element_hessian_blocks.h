#pragma once
// Where an element's 3x3 Hessian blocks lie in its family's `hessians` array. A family of
// stride k keeps k·k blocks per element, block (a, b) at a·k + b, unless its block (b, a) is
// always the exact transpose of block (a, b) (an "upper" family): that one keeps only the
// k(k+1)/2 blocks a <= b, row by row, and a reader takes block (b, a) as the transpose of
// the kept (a, b), which has the same bits as storing it.

#include "Solver/Core/float_n.h"

namespace qrl {

/// The number of blocks one element keeps.
constexpr uint hessian_blocks_per_element(uint k, bool upper) {
    return upper ? k * (k + 1) / 2 : k * k;
}

/// The position of block (a, b) among its element's blocks; a <= b in an upper family.
constexpr uint hessian_block_slot(uint k, bool upper, uint a, uint b) {
    return upper ? a * (2 * k + 1 - a) / 2 + (b - a) : a * k + b;
}

/// Block (a, b) of element e of a family of stride k: the kept block, or the transpose of
/// the kept block (b, a) of an upper family (fourth lanes of the transposed columns zero).
template <uint k, bool upper, typename Blocks>
float3x3 element_hessian_block(const Blocks& hessians, uint e, uint a, uint b) {
    constexpr uint n = hessian_blocks_per_element(k, upper);
    if (!upper || a <= b) return hessians[e * n + hessian_block_slot(k, upper, a, b)];
    const float3x3 h = hessians[e * n + hessian_block_slot(k, upper, b, a)];
    return float3x3(float3(h[0].x, h[1].x, h[2].x), float3(h[0].y, h[1].y, h[2].y), float3(h[0].z, h[1].z, h[2].z));
}

static_assert(hessian_block_slot(4, true, 1, 1) == 4 && hessian_block_slot(4, true, 2, 2) == 7 &&
              hessian_block_slot(4, true, 3, 3) == 9 && hessian_block_slot(3, true, 2, 2) == 5 &&
              hessian_block_slot(3, true, 1, 2) == 4 && hessian_block_slot(4, false, 3, 1) == 13);

}  // namespace qrl
