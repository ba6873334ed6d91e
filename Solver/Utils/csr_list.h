#pragma once
// CSR lists: n lists of uint stored in one vector of length n + 1 + (sum of lengths). The
// first n + 1 entries are absolute offsets into the same vector (o0 = n + 1, o_n = length);
// list i is vector[vector[i] .. vector[i + 1]).

#include "Solver/Core/float_n.h"

#include <span>
#include <vector>

namespace qrl {

/// Writes the CSR form of `lists` into `out` (resized to exactly the CSR length; earlier
/// contents are overwritten) and returns the length of the longest list (0 without lists),
/// the bound callers size per-list work by. A total of 2^32 entries or more is fatal.
uint flatten_to_csr(std::vector<uint>& out, const std::vector<std::vector<uint>>& lists);

/// List i of a CSR table (a host vector or a device buffer view of uint).
template <typename Csr>
std::span<const uint> csr_row(const Csr& csr, uint i) {
    const uint begin = csr[i];
    return std::span<const uint>(csr.data() + begin, csr[i + 1] - begin);
}

}  // namespace qrl
