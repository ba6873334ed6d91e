#pragma once
// A plain host union-find for test oracles of connected components: path halving, the
// smaller root kept as the representative, so a component's root is its smallest index.

#include "Solver/Core/float_n.h"

#include <numeric>
#include <vector>

namespace qrl::test {

struct HostUnionFind {
    std::vector<uint> parent;
    explicit HostUnionFind(uint n) : parent(n) { std::iota(parent.begin(), parent.end(), 0u); }
    uint find(uint a) {
        while (parent[a] != a) a = parent[a] = parent[parent[a]];
        return a;
    }
    void unite(uint a, uint b) {
        const uint ra = find(a), rb = find(b);
        if (ra < rb) parent[rb] = ra;
        else if (rb < ra) parent[ra] = rb;
    }
    /// Per element the smallest index of its component.
    std::vector<uint> roots() {
        std::vector<uint> out(parent.size());
        for (uint i = 0; i < out.size(); ++i) out[i] = find(i);
        return out;
    }
};

}  // namespace qrl::test
