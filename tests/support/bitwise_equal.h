#pragma once
// Bit-for-bit comparison of float3 lists, component by component (float3 has a padding lane
// whose bytes carry no value).

#include "Solver/Core/float_n.h"

#include <bit>
#include <vector>

namespace qrl::test {

inline bool bitwise_equal(const std::vector<float3>& a, const std::vector<float3>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            if (std::bit_cast<uint>(a[i][k]) != std::bit_cast<uint>(b[i][k])) return false;
        }
    }
    return true;
}

}  // namespace qrl::test
