#pragma once
// Emptying a vector together with its storage: clear() keeps the capacity, so a record
// member that is no longer read would still hold its bytes.

#include <vector>

namespace qrl {

/// Empties `v` and frees its storage.
template <typename T, typename A>
void release_storage(std::vector<T, A>& v) {
    std::vector<T, A>().swap(v);
}

}  // namespace qrl
