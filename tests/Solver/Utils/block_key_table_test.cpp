#include "Solver/Utils/block_key_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace qrl {
namespace {

using Table = BlockKeyTable<uint, 64>;

// Checks the table against a map of key -> (dense index, count of inserts): every key keeps
// the dense index of its first insertion, in insertion order, until the table is full.
void insert_and_check(Table& table, const std::vector<uint>& keys) {
    std::map<uint, uint> index;
    std::vector<uint> order;
    for (const uint key : keys) {
        const uint k = table.find_or_insert(key, 0u);
        const auto it = index.find(key);
        if (it != index.end()) {
            ASSERT_EQ(k, it->second) << "key " << key;
        } else if (order.size() == 64u) {
            ASSERT_EQ(k, Table::full) << "key " << key;
            continue;
        } else {
            ASSERT_EQ(k, order.size()) << "key " << key;
            index.emplace(key, k);
            order.push_back(key);
        }
        ++table.value(k);
    }
    ASSERT_EQ(table.size(), order.size());
    for (uint k = 0; k < order.size(); ++k) {
        EXPECT_EQ(table.key(k), order[k]);
        EXPECT_EQ(table.value(k), static_cast<uint>(std::count(keys.begin(), keys.end(), order[k])));
    }
}

// Rounds of inserts with clear() between them, from few keys (slots cleared one by one) to
// a full table (all slots cleared): no key of an earlier round is found again, and keys
// that collide in the hash (multiples of the hash size) still land on their own entries.
TEST(BlockKeyTable, ClearForgetsEveryKeyWhateverTheFill) {
    std::mt19937 rng(5);
    Table table;
    for (const uint distinct : {1u, 3u, 9u, 15u, 16u, 40u, 64u, 100u}) {
        for (const uint spread : {128u, 100000u}) {
            std::uniform_int_distribution<uint> pick(0, distinct - 1);
            std::vector<uint> keys;
            for (uint i = 0; i < 3 * distinct; ++i) keys.push_back(pick(rng) * spread + 7u);
            table.clear();
            insert_and_check(table, keys);
            if (HasFatalFailure()) return;
        }
    }
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.find_or_insert(7u, 0u), 0u);
}

}  // namespace
}  // namespace qrl
