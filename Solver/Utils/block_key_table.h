#pragma once
// A block-local table from uint keys to values: a block kernel gathers the contributions of
// its threads per key (a DOF, a merged triplet) and then writes each key's total to global
// memory once, so a key that many threads of the block touch costs one atomic instead of
// one per thread, and rows that hundreds of threads hit (the DOFs of an affine body) stop
// being fought over.
//
// The keys live in an open-addressing hash of 2 × Capacity entries; the values in a dense
// array in insertion order, so walking the table visits keys in the order the block first
// met them. When Capacity keys are present, insert reports `full` and the caller writes
// that contribution directly. The table is block shared memory: a local of the kernel body.

#include "Compute/types.h"

#include <array>
#include <bit>
#include <cstdint>

namespace qrl {

template <typename Value, compute::uint Capacity>
class BlockKeyTable {
    static_assert(std::has_single_bit(Capacity) && Capacity <= 32768u, "capacity: a power of two up to 32768");
    static constexpr compute::uint hash_size = 2u * Capacity;
    static constexpr compute::uint hash_shift = 32u - static_cast<compute::uint>(std::countr_zero(hash_size));

public:
    using uint = compute::uint;
    static constexpr uint capacity = Capacity;
    static constexpr uint full = 0xFFFFFFFFu;

    BlockKeyTable() { slot_.fill(0u); }

    /// The dense index of key, inserted with value `initial` when new; `full` when the key
    /// is new and the table already holds Capacity keys.
    uint find_or_insert(uint key, const Value& initial) {
        uint h = home(key);
        while (true) {
            const uint s = slot_[h];
            if (s == 0u) break;
            if (keys_[s - 1u] == key) return s - 1u;
            h = (h + 1u) & (hash_size - 1u);
        }
        if (size_ == Capacity) return full;
        keys_[size_] = key;
        values_[size_] = initial;
        slot_[h] = static_cast<std::uint16_t>(size_ + 1u);
        return size_++;
    }

    /// Empties the table; a table holding few keys clears just their hash slots.
    void clear() {
        if (8u * size_ >= hash_size) {
            slot_.fill(0u);
        } else {
            for (uint i = 0; i < size_; ++i) {
                uint h = home(keys_[i]);
                while (slot_[h] != i + 1u) h = (h + 1u) & (hash_size - 1u);
                slot_[h] = 0u;
            }
        }
        size_ = 0;
    }

    uint size() const { return size_; }
    uint key(uint i) const { return keys_[i]; }
    Value& value(uint i) { return values_[i]; }
    const Value& value(uint i) const { return values_[i]; }

private:
    static uint home(uint key) { return (key * 0x9E3779B1u) >> hash_shift; }

    std::array<std::uint16_t, hash_size> slot_;  // dense index + 1, 0 when empty
    std::array<uint, Capacity> keys_;
    std::array<Value, Capacity> values_;
    uint size_ = 0;
};

}  // namespace qrl
