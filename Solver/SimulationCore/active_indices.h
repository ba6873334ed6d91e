#pragma once
// Index compaction used by the Initializer: the indices whose predicate holds, ascending.

#include "Solver/Core/float_n.h"

#include <functional>
#include <vector>

namespace qrl::Initializer {

/// Every i in [0, n) with pred(i) true, in ascending order. The predicate is evaluated
/// twice per index, concurrently, and must give the same answer both times.
std::vector<uint> fn_get_active_indices(const std::function<bool(uint)>& pred, uint n);

}  // namespace qrl::Initializer
