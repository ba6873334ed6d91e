#pragma once
// ConcurrentNestedVector: one growable uint list per element (vertex, edge or face) that
// many tasks may append to at once. Each list has its own one-byte spin lock, so appends to
// different elements never wait on each other; appends to one element are serialised in
// whatever order the tasks arrive, which callers make irrelevant by sorting afterwards.

#include "Compute/log.h"
#include "Solver/Core/float_n.h"

#include <memory>
#include <utility>
#include <vector>

#include <tbb/spin_mutex.h>

namespace qrl {

class ConcurrentNestedVector {
public:
    /// count empty lists.
    explicit ConcurrentNestedVector(uint count) : rows_(count), locks_(std::make_unique<tbb::spin_mutex[]>(count)) {}

    uint size() const { return static_cast<uint>(rows_.size()); }

    /// Appends value to list i under i's lock. An index at or beyond the element count is a
    /// broken invariant of the caller and fatal.
    void push_back(uint i, uint value) {
        if (i >= rows_.size()) [[unlikely]] {
            compute::log_fatal("ConcurrentNestedVector index {} out of range {}.", i, rows_.size());
        }
        tbb::spin_mutex::scoped_lock lock(locks_[i]);
        rows_[i].push_back(value);
    }

    /// List i; read it only when no append is running.
    const std::vector<uint>& operator[](uint i) const { return rows_[i]; }

    /// Moves the lists out, leaving none behind.
    std::vector<std::vector<uint>> take() { return std::exchange(rows_, {}); }

private:
    std::vector<std::vector<uint>> rows_;
    std::unique_ptr<tbb::spin_mutex[]> locks_;
};

}  // namespace qrl
